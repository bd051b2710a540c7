// "Capture Start" with its loop on this (the main) thread and the ticks on
// the timer stand-in's own thread: how a capture ends, what a changed
// scene does at the start, a restart, and what each turn applies, redraws
// and runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture_fixture.h"
#include "plugin/DRAVMCUtil.h"
#include "sim/dvpdk/dvpdk_control.h"
#include "sim/host/scene_builder.h"
#include "sim/host/scenefile.h"
#include "sim/win32/win32_control.h"

namespace {

using capture_test::EveryTurn;
using capture_test::SkeletonCapture;

bool IsZero(const JoyPadEvent& e) {
    const JoyPadEvent zero{};
    return std::memcmp(&e, &zero, sizeof e) == 0;
}

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override { capture.SetUp(util); }

    void ExpectEnded() {
        EXPECT_EQ(util.captureState, Stopped);
        EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
        EXPECT_FALSE(simdv::PadActive());
        EXPECT_FALSE(simdv::IsConnected());
    }

    // A loop that runs on past its end is stopped here, so the test fails
    // instead of hanging.
    bool KeepProbing(int turn) {
        if (turn < 50) return true;
        ADD_FAILURE() << "the capture is still running after " << turn << " turns";
        StopCapture(util);
        return false;
    }

    DRAVMCUtil& util = theUtil;
    SkeletonCapture capture;
};

// ---- Ending a capture (real-time clock) ------------------------------------

TEST_F(LoopTest, EscapeStopsTheCaptureAtTheEndOfThatTurn) {
    int turns = 0;
    EveryTurn([&](int turn) {
        turns = turn;
        if (turn == 3) sim::win32::SetKeyDown(VK_ESCAPE, true);
        return KeepProbing(turn);
    });
    Start(util);
    sim::win32::SetKeyDown(VK_ESCAPE, false);

    EXPECT_EQ(turns, 3);
    ExpectEnded();
    // The setup stays for the next capture.
    EXPECT_EQ(util.poseTable.size(), capture.scene.joints.size());
}

TEST_F(LoopTest, StopFromInsideThePumpStillShowsThePendingPose) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    int turns = 0;
    EveryTurn([&](int turn) {
        turns = turn;
        if (turn == 2) {
            // The first tick after a setup always changes the top bone's
            // entry; the stop comes before this turn gets to apply it.
            EXPECT_EQ(sim::win32::AdvanceClock(50), 1u);
            EXPECT_TRUE(util.poseDirty);
            StopCapture(util);
        }
        return KeepProbing(turn);
    });
    Start(util);

    EXPECT_EQ(turns, 2);
    ExpectEnded();
    EXPECT_FALSE(util.poseDirty);
    EXPECT_EQ(capture.RedrawLines(), 1);
}

TEST_F(LoopTest, RealTicksRunUntilStopAndNoneAfter) {
    sim::ui::PostCallbackAt(300, [this] { StopCapture(util); });
    Start(util);
    const std::uint64_t ticks = sim::win32::TimerCallbackCount();
    EXPECT_GE(ticks, 2u);  // about six in 300 ms
    ExpectEnded();
    EXPECT_GE(capture.RedrawLines(), 1);
    sim::ui::PumpUntil([] { return false; }, 120);
    EXPECT_EQ(sim::win32::TimerCallbackCount(), ticks);
}

// ---- A changed scene at the start -------------------------------------------

TEST(LoopStartTest, AChangedHierarchyDiscardsTheSetup) {
    struct Case {
        const char* name;
        bool addBone;  // else delete one
    };
    const Case cases[] = {{"a bone deleted", false}, {"a bone added", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DRAVMCUtil& util = theUtil;
        SkeletonCapture capture;
        capture.SetUp(util);
        ASSERT_NE(util.nnbData, nullptr);
        if (c.addBone) {
            sim::SceneBuilder(sim::TheHost()).Bone("Extra", capture.scene.joints[3]);
        } else {
            ASSERT_TRUE(sim::TheHost().DeleteNode(capture.scene.joints.back()));
        }
        sim::ui::ClearMessageBoxes();
        sim::ClearDebugLines();

        Start(util);

        const std::vector<sim::ui::MessageBoxRecord> boxes = sim::ui::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "node was changed");
        EXPECT_EQ(boxes[0].caption, "Do bone mapping");
        EXPECT_EQ(boxes[0].style, 0x30u);
        EXPECT_EQ(boxes[0].owner, sim::ui::MainWindow());
        EXPECT_EQ(util.captureState, NotSet);
        EXPECT_TRUE(util.boneList.empty());
        EXPECT_TRUE(util.poseTable.empty());
        EXPECT_EQ(util.nnbData, nullptr);
        EXPECT_EQ(util.nnbSize, 0);
        EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
        EXPECT_EQ(capture.RedrawLines(), 0);
    }
}

// ---- Restart ------------------------------------------------------------------

TEST_F(LoopTest, ARestartIsUnpausedWithZeroPadRecordsAndA50msPeriod) {
    EveryTurn([&](int turn) {
        if (turn == 2) StopCapture(util);
        return turn < 2;
    });
    Start(util);
    ASSERT_EQ(util.captureState, Stopped);

    // What an earlier capture may leave behind.
    util.paused = true;
    util.padState.stick1X = 1234;
    util.padPrevState.buttons = 0x3FF;
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    bool checked = false;
    EveryTurn([&](int turn) {
        if (turn == 1) {
            EXPECT_FALSE(util.paused);
            EXPECT_TRUE(IsZero(util.padState));
            EXPECT_TRUE(IsZero(util.padPrevState));
            EXPECT_EQ(sim::win32::AdvanceClock(49), 0u);
            EXPECT_EQ(sim::win32::AdvanceClock(1), 1u);
            EXPECT_EQ(sim::win32::AdvanceClock(50), 1u);
            checked = true;
        }
        if (turn == 2) StopCapture(util);
        return turn < 2;
    });
    Start(util);
    EXPECT_TRUE(checked);
    ExpectEnded();
}

// ---- What a turn does (hand-driven clock) -------------------------------------

TEST_F(LoopTest, AnUnchangingPoseIsAppliedAndRedrawnOnlyOnce) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    sim::ClearDebugLines();
    std::vector<int> redrawsAtTurn;
    EveryTurn([&](int turn) {
        redrawsAtTurn.push_back(capture.RedrawLines());
        if (turn <= 4) {
            EXPECT_EQ(sim::win32::AdvanceClock(50), 1u);
        }
        if (turn == 5) StopCapture(util);
        return turn < 5;
    });
    Start(util);
    // Turn 1's tick changes the table; the later ticks see the same pose.
    EXPECT_EQ(redrawsAtTurn, (std::vector<int>{0, 1, 1, 1, 1}));
    EXPECT_EQ(capture.RedrawLines(), 1);
    EXPECT_EQ(sim::DebugLines().size(), 1u);
}

TEST_F(LoopTest, TheButtonAsksForARedrawEvenWithoutAPoseChange) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    EveryTurn([&](int turn) {
        if (turn == 1) {
            EXPECT_EQ(sim::win32::AdvanceClock(50), 1u);  // the setup's first change
        }
        if (turn == 2) {
            sim::ClearDebugLines();
            sim::TheHost().ResetCounters();
            simdv::SetButton(capture.device, true);
            EXPECT_EQ(sim::win32::AdvanceClock(50), 1u);
            simdv::SetButton(capture.device, false);
        }
        if (turn == 3) StopCapture(util);
        return turn < 3;
    });
    Start(util);
    EXPECT_EQ(capture.RedrawLines(), 1);
    ASSERT_EQ(sim::TheHost().RedrawCount(), 1);
    EXPECT_EQ(sim::TheHost().RedrawCalls()[0].flags, REDRAW_NORMAL);
}

TEST_F(LoopTest, PadCommandsOfATickRunOnTheMainThreadInTheSameTurn) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    sim::TheHost().SetTime(800, FALSE);
    TimeValue seenAfterTurn1 = -1;
    EveryTurn([&](int turn) {
        if (turn == 1) {
            JoyPadEvent ev{};
            ev.stick1X = ev.stick1Y = ev.stick2X = ev.stick2Y = 32767;
            ev.buttons = 0x010;  // step forward
            EXPECT_TRUE(simdv::PushPadEvent(ev));
            EXPECT_EQ(sim::win32::AdvanceClock(50), 1u);
            // Queued by the tick, not yet run: the tick never calls the host.
            EXPECT_EQ(sim::TheHost().GetTime(), 800);
        }
        if (turn == 2) {
            seenAfterTurn1 = sim::TheHost().GetTime();
            StopCapture(util);
        }
        return turn < 2;
    });
    Start(util);
    EXPECT_EQ(seenAfterTurn1, 800 + GetTicksPerFrame());
}

TEST_F(LoopTest, AStopWithPadCommandsQueuedNeitherHangsNorRunsThem) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    sim::TheHost().SetTime(800, FALSE);
    EveryTurn([&](int turn) {
        if (turn == 1) {
            JoyPadEvent ev{};
            ev.stick1X = ev.stick1Y = ev.stick2X = ev.stick2Y = 32767;
            ev.buttons = 0x010 | 0x002;  // step forward, toggle auto-key
            EXPECT_TRUE(simdv::PushPadEvent(ev));
            EXPECT_EQ(sim::win32::AdvanceClock(50), 1u);
            StopCapture(util);
        }
        return false;
    });
    const bool animate = sim::TheHost().Animate();
    Start(util);
    ExpectEnded();
    // They belonged to the capture that has ended.
    EXPECT_EQ(sim::TheHost().GetTime(), 800);
    EXPECT_EQ(sim::TheHost().Animate(), animate);
    std::lock_guard<std::mutex> hold(util.padMutex);
    EXPECT_TRUE(util.padCommands.empty());
}

}  // namespace

// ---- A device delivering matrices it should not ----------------------------------

namespace {

bool Finite(const Matrix3& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(m.m[r][c])) return false;
    return true;
}

}  // namespace

TEST_F(LoopTest, AFaultyMatrixNeverReachesTheSceneAndTheSceneStillSaves) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    const int bone = 2;
    auto* node = static_cast<sim::Node*>(util.boneList[bone].node);
    const Matrix3 kept = node->LocalTM(0);
    PoseMatrix faulty{};
    faulty.fill(0.5f);
    faulty[5] = std::numeric_limits<float>::infinity();
    ASSERT_TRUE(simdv::SetLocalMatrixAnswer(util.characterHandle, bone, faulty));
    sim::ClearDebugLines();
    const auto capture = [&] {
        EveryTurn([&](int turn) {
            EXPECT_EQ(sim::win32::AdvanceClock(50), 1u);
            if (turn == 4) StopCapture(util);
            return turn < 4;
        });
        Start(util);
    };

    capture();
    EXPECT_TRUE(Finite(node->GetNodeTM(0)));
    capture_test::ExpectMatrixNear(node->LocalTM(0), kept, 1e-5f);
    // Each capture reports the stuck bone once.
    capture();
    int lines = 0;
    for (const std::string& l : sim::DebugLines())
        lines += l == "[UpdateRotateMatrix()] matrix out of range idx:2 (1 bones), pose kept\n";
    EXPECT_EQ(lines, 2);

    const std::string path = ::testing::TempDir() + "faulty_device.scn";
    std::string error;
    ASSERT_TRUE(sim::SaveScene(path, &error)) << error;
    EXPECT_TRUE(sim::OpenScene(path, &error)) << error;
    std::remove(path.c_str());
}
