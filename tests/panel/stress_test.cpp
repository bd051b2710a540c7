// Many captures in a row on the real-time clock at ten times real speed, as a busy user makes
// them: the pad's sticks and buttons, the device's joints and the "Accelerometer" box change at
// random during each capture, and each capture is ended by Escape or by "Capture Stop" in turn.
// After every one the capture is over, no timer is left, the pad and the connection are closed,
// the page offers what the state allows and the pose table matches the bone list. The randomness
// is seeded; the seed is printed so a failing run can be repeated.
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "panel_fixture.h"
#include "sim/dvpdk/pad.h"
#include "tests/common/real_time.h"

namespace panel_test {
namespace {

using StressTest = PanelTest;

constexpr int kCycles = 500;

// Blocks this (the main) thread until the timer thread has run n more ticks, or the hang guard
// passes: the ticks never wait for this thread.
void LetTicksRun(std::uint64_t n) {
    const std::uint64_t until = sim::win32::TimerCallbackCount() + n;
    const auto deadline = std::chrono::steady_clock::now() + dvtest::kHangGuard;
    while (sim::win32::TimerCallbackCount() < until && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TEST_F(StressTest, FiveHundredCapturesWithRandomTrafficEndCleanly) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    sim::win32::SetClockMode(sim::win32::ClockMode::RealTime, 10.0);
    const unsigned seed = std::random_device{}();
    std::printf("stress seed %u\n", seed);
    ::testing::Test::RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 random(seed);
    const auto uniform = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };
    int poseRedraws = 0, byEscape = 0, byStop = 0, accelerometerClicks = 0;

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", seed " + std::to_string(seed));
        sim::ClearDebugLines();
        const bool escape = cycle % 2 == 0;
        Steps steps;
        const int turns = uniform(1, 6);
        for (int t = 0; t < turns; ++t) {
            steps.push_back([&] {
                JoyPadEvent e{};
                e.stick1X = static_cast<std::uint16_t>(uniform(0, 65535));
                e.stick1Y = static_cast<std::uint16_t>(uniform(0, 65535));
                e.stick2X = static_cast<std::uint16_t>(uniform(0, 65535));
                e.stick2Y = static_cast<std::uint16_t>(uniform(0, 65535));
                e.buttons = static_cast<std::uint64_t>(uniform(0, 1023));
                if (uniform(0, 1) == 0) simdv::PushPadEvent(e);
                const int joint = uniform(0, simdv::kJointCount - 1);
                simdv::SetJointRotation(device, joint,
                                        simdv::RotZ(uniform(-100, 100) / 100.0 * 1.5));
                if (uniform(0, 3) == 0) {
                    EXPECT_TRUE(sim::ui::Click(theUtil.hPanel, IDC_ACCELEROMETER));
                    ++accelerometerClicks;
                }
                LetTicksRun(static_cast<std::uint64_t>(uniform(0, 3)));
            });
        }
        steps.push_back([&, escape] {
            if (escape) {
                sim::win32::PressKey(VK_ESCAPE);
                ++byEscape;
            } else {
                EXPECT_TRUE(sim::ui::Click(theUtil.hPanel, IDC_CAPTURE_STOP));
                ++byStop;
            }
        });
        Capture(page, steps);

        ASSERT_EQ(theUtil.captureState, Stopped) << Diagnostics();
        ASSERT_EQ(sim::win32::ActiveTimerCount(), 0u);
        ASSERT_FALSE(simdv::PadActive());
        ASSERT_FALSE(simdv::IsConnected());
        ASSERT_EQ(ButtonsOf(page), (Buttons{true, true, false, true}));
        ASSERT_EQ(theUtil.poseTable.size(), theUtil.boneList.size());
        ASSERT_EQ(theUtil.boneList.size(), static_cast<std::size_t>(kHumanoidBones));
        for (const std::string& l : sim::DebugLines())
            poseRedraws += l == "[Start()] RedrawViews\n";
        // A press of Escape left over would stop the next capture at once.
        GetAsyncKeyState(VK_ESCAPE);
    }
    std::printf(
        "%d captures (%d by Escape, %d by Capture Stop), %d accelerometer clicks, %d redraws\n",
        kCycles, byEscape, byStop, accelerometerClicks, poseRedraws);
    EXPECT_EQ(byEscape + byStop, kCycles);
    EXPECT_GT(poseRedraws, 0);  // poses did reach the scene
}

}  // namespace
}  // namespace panel_test
