// The page and the capture on a timer that keeps real time, as the user
// meets them: the same cases run against the Windows stand-in and, in the
// windows build, against Windows itself (real buttons clicked with
// BM_CLICK, Windows' own timer, message boxes and key state). Every wait is
// for what the device library saw (dvtest::When), never for a set time.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "panel_fixture.h"
#include "tests/common/real_time.h"

namespace panel_test {
namespace {

using dvtest::When;

// Ticks so far: each tick starts by reading the device's button, which
// nothing else reads.
int Ticks() {
    return simdv::CallCount("DvPdkDravGetButtonState");
}

int RedrawLines() {
    int n = 0;
    for (const std::string& l : sim::DebugLines()) n += l == "[Start()] RedrawViews\n";
    return n;
}

class RealTimePanel : public PanelTest {
  protected:
    void SetUp() override {
        PanelTest::SetUp();
        UseRealTimeClock();
    }
};

TEST_F(RealTimePanel, CapturePosesUntilCaptureStopAndNoTickComesAfter) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    EXPECT_EQ(ButtonsOf(page), (Buttons{true, true, false, true}));

    const int ticksBefore = Ticks();
    Buttons during;
    When([&] { return Ticks() >= ticksBefore + 3 && RedrawLines() > 0; },
         [&] {
             during = ButtonsOf(page);
             EXPECT_TRUE(sim::ui::Click(page, IDC_CAPTURE_STOP));
         });
    // "Capture Start" returns once the capture has ended.
    ASSERT_TRUE(sim::ui::Click(page, IDC_CAPTURE_START));
    EXPECT_EQ(theUtil.captureState, Stopped) << Diagnostics();
    EXPECT_EQ(during, (Buttons{false, false, true, false}));
    EXPECT_EQ(ButtonsOf(page), (Buttons{true, true, false, true}));

    // The stop killed the timer for good: four periods later no tick has run.
    const int ticksAtStop = Ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim::ui::PumpMessages();
    EXPECT_EQ(Ticks(), ticksAtStop);
}

TEST_F(RealTimePanel, EscapeStopsARunningCapture) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    const int ticksBefore = Ticks();
    When([&] { return Ticks() >= ticksBefore + 2; },
         [] {
             sim::ui::PostKey(VK_ESCAPE, true);
             sim::ui::PostKey(VK_ESCAPE, false);
         });
    ASSERT_TRUE(sim::ui::Click(page, IDC_CAPTURE_START));
    EXPECT_EQ(theUtil.captureState, Stopped) << Diagnostics();
    EXPECT_EQ(ButtonsOf(page), (Buttons{true, true, false, true}));
}

TEST_F(RealTimePanel, AMessageBoxServesWhatWasPendingAndIsRecordedAsShown) {
    HWND page = OpenPage();
    ASSERT_TRUE(simdv::UnplugDevice(device));
    bool served = false;
    sim::ui::PostCallback([&] { served = true; });
    // The command shows its box from inside the click; the box's own loop
    // serves the queue before it is answered.
    ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
    EXPECT_TRUE(served);
    const auto boxes = sim::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, sim::ui::MainWindow());
    EXPECT_EQ(boxes[0].text, "No DRAVOLIN device");
    EXPECT_EQ(boxes[0].caption, "Connect valid DRAVOLIN");
    EXPECT_EQ(boxes[0].style, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
    EXPECT_TRUE(boxes[0].onMainThread);
    EXPECT_EQ(theUtil.captureState, NotSet);
    EXPECT_EQ(ButtonsOf(page), kOnlyBoneSettings);
}

TEST_F(RealTimePanel, TheCaptureGoesOnWithThePageClosedUntilEscape) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    const int ticksBefore = Ticks();
    int ticksClosed = 0;
    When([&] { return Ticks() >= ticksBefore + 2; },
         [&] {
             ClosePage();
             EXPECT_FALSE(sim::ui::IsWindowAlive(page));
             ticksClosed = Ticks();
             When([&] { return Ticks() >= ticksClosed + 3; },
                  [] {
                      sim::ui::PostKey(VK_ESCAPE, true);
                      sim::ui::PostKey(VK_ESCAPE, false);
                  });
         });
    ASSERT_TRUE(sim::ui::Click(page, IDC_CAPTURE_START));
    EXPECT_EQ(theUtil.captureState, Stopped) << Diagnostics();
    EXPECT_GE(Ticks(), ticksClosed + 3);
    EXPECT_EQ(theUtil.hPanel, nullptr);
}

}  // namespace
}  // namespace panel_test
