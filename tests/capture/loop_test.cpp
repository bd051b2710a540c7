// "Capture Start" with its loop on this (the main) thread and the ticks on
// the timer stand-in's own thread: how a capture ends, what a changed
// scene does at the start, a restart, and what each turn applies, redraws
// and runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture_fixture.h"
#include "panel/panel.h"
#include "plugin/DRAVMCUtil.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/faults.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/library.h"
#include "sim/dvpdk/models.h"
#include "sim/dvpdk/pad.h"
#include "sim/dvpdk/rotation.h"
#include "sim/host/notify.h"
#include "sim/host/scene_builder.h"
#include "sim/host/scenefile.h"
#include "sim/win32/win32_control.h"
#include "tests/common/real_time.h"
#include "tests/common/tolerances.h"
#include "tests/win32/gate.h"

namespace {

using capture_test::EveryTurn;
using capture_test::SkeletonCapture;

bool IsZero(const JoyPadEvent& e) {
    const JoyPadEvent zero{};
    return std::memcmp(&e, &zero, sizeof e) == 0;
}

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture.SetUp(util);
        periodMs = util.timerPeriodMs;
    }
    // The utility object outlives the case: a case that changes the tick
    // period must not leave it to the next case run in the same process.
    void TearDown() override { util.timerPeriodMs = periodMs; }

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
    UINT periodMs = 0;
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

// Escape pressed while no capture ran, and released: the next capture runs
// until it is pressed again. One held down still ends it at once.
TEST_F(LoopTest, AnEscapeFromBeforeTheCaptureDoesNotEndIt) {
    int turns = 0;
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held down" : "pressed and released");
        if (held) {
            sim::win32::SetKeyDown(VK_ESCAPE, true);
        } else {
            sim::win32::PressKey(VK_ESCAPE);
        }
        turns = 0;
        EveryTurn([&](int turn) {
            if (util.captureState != Capturing) return false;  // left over from the last run
            turns = turn;
            if (turn == 3) sim::win32::PressKey(VK_ESCAPE);
            return KeepProbing(turn);
        });
        Start(util);
        sim::win32::SetKeyDown(VK_ESCAPE, false);
        EXPECT_EQ(turns, held ? 1 : 3);
        ExpectEnded();
        sim::ui::PumpMessages();  // ends the chain outside the capture
    }
}

TEST_F(LoopTest, StopFromInsideThePumpStillShowsThePendingPose) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    int turns = 0;
    EveryTurn([&](int turn) {
        turns = turn;
        if (turn == 2) {
            // The first tick after a setup always changes the top bone's
            // entry; the stop comes before this turn gets to apply it.
            EXPECT_EQ(sim::win32::AdvanceClockAndWait(50), 1u);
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

// Real ticks, stopped once two of them have run and a pose has reached the
// scene (however long a loaded machine takes for that); none comes after.
TEST_F(LoopTest, RealTicksRunUntilStopAndNoneAfter) {
    dvtest::When(
        [this] { return sim::win32::TimerCallbackCount() >= 2 && capture.RedrawLines() >= 1; },
        [this] { StopCapture(util); });
    Start(util);
    const std::uint64_t ticks = sim::win32::TimerCallbackCount();
    EXPECT_GE(ticks, 2u);
    ExpectEnded();
    EXPECT_GE(capture.RedrawLines(), 1);
    sim::ui::PumpUntil([] { return false; }, 120);
    EXPECT_EQ(sim::win32::TimerCallbackCount(), ticks);
}

// The stop waits for a tick under way: once StopCapture returns, no tick
// runs and none will start, so the lists may be emptied at once.
TEST_F(LoopTest, AStopReturnsOnlyOnceNoTickRunsOrWillStart) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    testgate::Gate entered;
    testgate::Gate release;
    sim::win32::SetCallbackGate([&](UINT) {
        entered.Open();
        release.Wait();
    });
    std::size_t inFlightAfterStop = 99;
    std::uint64_t ticksAfterStop = 99;
    EveryTurn([&](int) {
        EXPECT_EQ(sim::win32::AdvanceClock(50), 1u);
        entered.Wait();  // the tick is under way, held at its start
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            release.Open();
        });
        DiscardOnSceneChange(util);  // stop, then empty the lists the tick reads
        inFlightAfterStop = sim::win32::CallbacksInFlight();
        ticksAfterStop = sim::win32::TimerCallbackCount();
        releaser.join();
        return false;
    });
    Start(util);
    EXPECT_EQ(inFlightAfterStop, 0u);
    EXPECT_EQ(ticksAfterStop, 1u);  // the held tick had ended
    EXPECT_EQ(sim::win32::AdvanceClockAndWait(500), 0u);
    EXPECT_EQ(util.captureState, NotSet);
}

// ---- Waiting for work ---------------------------------------------------------

// With nothing to do (no tick on the manual clock, no input) the loop waits
// for a message instead of pumping again at once.
TEST_F(LoopTest, AnIdleCaptureWaitsInsteadOfSpinning) {
    using Clock = std::chrono::steady_clock;
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    std::uint64_t pumps = 0;
    double waitedMs = 0;
    sim::ui::PostCallback([&] {
        const std::uint64_t first = sim::ui::PumpCount();
        const Clock::time_point from = Clock::now();
        sim::ui::PostCallbackAt(250, [&, first, from] {
            pumps = sim::ui::PumpCount() - first;
            waitedMs = std::chrono::duration<double, std::milli>(Clock::now() - from).count();
            StopCapture(util);
        });
    });
    Start(util);
    EXPECT_EQ(util.captureState, Stopped);
    // One turn per tick period at most, however long a loaded machine made
    // the wait (a turn's wait never ends early), and a few for the messages;
    // a loop that does not wait turns thousands of times in 250 ms.
    EXPECT_GT(pumps, 0u);
    EXPECT_LE(pumps, static_cast<std::uint64_t>(waitedMs / util.timerPeriodMs) + 4) << waitedMs;
}

// The wait ends as soon as a tick posts: with a wait that could last a
// minute, the tick's pose still reaches the scene at once.
TEST_F(LoopTest, ATickEndsTheWaitAtOnce) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    util.timerPeriodMs = 60000;  // the loop's longest wait, and the tick period
    sim::TheHost().ResetCounters();
    std::atomic<bool> redrawn{false};
    std::thread clock([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop is waiting
        sim::win32::AdvanceClock(60000);
        const auto until = std::chrono::steady_clock::now() + dvtest::kHangGuard;
        while (sim::TheHost().RedrawCount() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        redrawn = sim::TheHost().RedrawCount() > 0;
        sim::ui::PostCallback([&] { StopCapture(util); });
    });
    Start(util);
    clock.join();
    EXPECT_TRUE(redrawn.load());
    EXPECT_EQ(capture.RedrawLines(), 1);
}

// Ticks overlap the loop's pose application on purpose (the manual clock
// does not wait for its ticks): the last pose sampled is the one the scene
// shows, and no tick's change is lost on the way.
TEST_F(LoopTest, TicksOverlappingThePoseApplicationLoseNoPose) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    const std::optional<simdv::ModelInfo> model = simdv::InspectModel(util.characterHandle);
    ASSERT_TRUE(model.has_value());
    const int bone = model->mapping[simdv::kLForeArm];
    ASSERT_GE(bone, 0);
    INode* node = util.boneList[static_cast<std::size_t>(bone)].node;
    constexpr int kTurns = 20;
    EveryTurn([&](int turn) {
        if (turn <= kTurns) {
            simdv::SetJointRotation(capture.device, simdv::kLForeArm, simdv::RotZ(0.05 * turn));
            sim::win32::AdvanceClock(50);  // runs while this turn applies the last one
            return true;
        }
        if (turn == kTurns + 1) {
            sim::win32::WaitForTicks();  // this turn applies the last tick's pose
            return true;
        }
        Matrix3 expected;
        EXPECT_TRUE(ComputeNodeTM(util, expected, bone));
        capture_test::ExpectMatrixNear(node->GetNodeTM(sim::TheHost().GetTime()), expected,
                                       dvtest::kChainNoise);
        const PoseMatrix last = util.poseTable[static_cast<std::size_t>(bone)];
        const std::optional<simdv::ModelInfo> now = simdv::InspectModel(util.characterHandle);
        dvtest::ExpectDeviceMatrixNear(last, now->current[static_cast<std::size_t>(bone)],
                                       dvtest::kFloatRounding);
        StopCapture(util);
        return false;
    });
    Start(util);
    EXPECT_EQ(sim::win32::TimerCallbackCount(), static_cast<std::uint64_t>(kTurns));
    EXPECT_FALSE(util.poseDirty);
}

// ---- The host's notifications during a capture ----------------------------------

// No page is open here: the capture itself listens to the host for as long
// as it runs, so a scene change ends it and discards its setup, and the
// host's shut-down stops it before the library closes. Afterwards it no
// longer listens (deletions only while a setup still holds bones).
TEST_F(LoopTest, ACaptureStartedWithNoPageOpenHearsTheScene) {
    ASSERT_EQ(util.hPanel, nullptr);
    const int codes[] = {NOTIFY_PRE_FILE_OPEN, NOTIFY_PRE_NEW_SCENE, NOTIFY_PRE_IMPORT,
                         NOTIFY_HOST_SHUTDOWN};
    for (const int code : codes) {
        SCOPED_TRACE(code);
        const bool shutDown = code == NOTIFY_HOST_SHUTDOWN;
        std::size_t callbacks = 0;
        EveryTurn([&](int) {
            callbacks = sim::BroadcastNotification(code);
            if (util.captureState == Capturing) {
                ADD_FAILURE() << "the capture did not hear the notification";
                StopCapture(util);
            }
            return false;
        });
        Start(util);
        EXPECT_EQ(callbacks, 1u);
        EXPECT_EQ(util.captureState, shutDown ? Stopped : NotSet);
        EXPECT_EQ(util.boneList.empty(), !shutDown);
        EXPECT_EQ(simdv::IsInitialised(), !shutDown);
        std::vector<int> heard;
        for (const sim::NotificationRegistration& r : sim::NotificationRegistrations())
            heard.push_back(r.code);
        EXPECT_EQ(heard, shutDown ? std::vector<int>{NOTIFY_PRE_DELETE_NODE} : std::vector<int>{});
        // The next row starts from a fresh setup.
        DiscardOnSceneChange(util);
        if (!shutDown) capture.SetUp(util);
    }
}

// ---- The pose table's hand-over ---------------------------------------------

// ApplyPose runs on this thread over and over while ticks rewrite the table
// on the timer thread. Each tick gives two bones far apart in the table the
// same new rotation; every pose the scene gets holds them from one tick, so
// no copy of the table mixes two ticks. Without sanitizers: the long walk
// between the two bones leaves a torn copy every chance to happen.
TEST(PoseHandOverTest, EveryAppliedPoseHoldsTheTableOfOneTick) {
    capture_test::ResetStandIns();
    DRAVMCUtil& util = theUtil;
    util.ip = GetCOREInterface();
    util.rootRotation = Quat();
    util.rootOffset = Point3();
    util.poseDirty = false;
    util.paused = false;
    constexpr int kBones = 2000;
    constexpr std::size_t kFirst = 1;
    constexpr std::size_t kLast = kBones - 1;
    sim::SceneBuilder b(sim::TheHost());
    std::vector<INode*> nodes(kBones, nullptr);
    nodes[kFirst] = b.Bone("First", nullptr, sim::Translation(Point3(0, 0, 1)));
    nodes[kLast] = b.Bone("Last", nullptr, sim::Translation(Point3(0, 0, 2)));
    capture_test::ModelFixture model;
    model.Build(util, std::vector<int32_t>(kBones, -1), std::vector<Matrix3>(kBones), nodes);
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    const UINT timer =
        timeSetEvent(50, 4, CaptureTimerProc, 0, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    ASSERT_NE(timer, 0u);

    const auto rotationOf = [](INode* n) {
        Matrix3 m = n->GetNodeTM(0);
        m.NoTrans();
        return m;
    };
    int poses = 0;
    int torn = 0;
    constexpr int kTicks = 20;
    for (int tick = 1; tick <= kTicks; ++tick) {
        const Matrix3 turn = RotateZMatrix(0.1f * static_cast<float>(tick));
        for (std::size_t bone : {kFirst, kLast}) {
            ASSERT_TRUE(simdv::SetLocalMatrixAnswer(model.character, static_cast<int32_t>(bone),
                                                    capture_test::ToDevice(turn)));
        }
        const std::uint64_t before = sim::win32::TimerCallbackCount();
        sim::win32::AdvanceClock(50);
        // Applies while the tick walks the table, and once after it.
        bool last = false;
        while (!last) {
            last =
                sim::win32::TimerCallbackCount() > before && sim::win32::CallbacksInFlight() == 0;
            ApplyPose(util);
            ++poses;
            if (!rotationOf(nodes[kFirst]).Equals(rotationOf(nodes[kLast]), dvtest::kFloatNoise))
                ++torn;
        }
        dvtest::ExpectMatrixNear(rotationOf(nodes[kLast]), turn, dvtest::kFloatNoise);
    }
    timeKillEvent(timer);
    EXPECT_EQ(torn, 0) << "of " << poses << " poses applied";
    EXPECT_GT(poses, kTicks);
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

// The Escape check stops only a capture still running: a scene change
// served by the pump has already ended it and discarded its setup, and a
// setup posted behind it may have attached the device again.
TEST_F(LoopTest, EscapeAfterThePumpEndedTheCaptureChangesNothing) {
    struct Row {
        const char* what;
        bool setUpAgain;
        int32_t state;
    };
    const Row rows[] = {{"a scene change", false, NotSet},
                        {"a scene change, then a new setup", true, SetupCompleted}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SkeletonCapture fresh;
        fresh.SetUp(util);
        EveryTurn([&](int) {
            DiscardOnSceneChange(util);
            if (row.setUpAgain && InitDvPdk(util)) ::Setup(util, true);
            sim::win32::PressKey(VK_ESCAPE);
            return false;
        });
        Start(util);
        EXPECT_EQ(util.captureState, row.state);
        EXPECT_EQ(simdv::IsConnected(), row.setUpAgain);
        EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    }
}

TEST_F(LoopTest, ATimerThatCannotBeMadeEndsTheStartWithAMessage) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    sim::win32::FailTimerCreation(1);
    sim::ui::ClearMessageBoxes();
    sim::ClearDebugLines();
    // Should the start hang on, a capture without ticks ends here.
    sim::ui::PostCallbackAt(2000, [this] {
        ADD_FAILURE() << "the capture ran without a timer";
        StopCapture(util);
    });
    Start(util);

    EXPECT_EQ(util.captureState, Stopped);
    EXPECT_FALSE(simdv::PadActive());
    EXPECT_FALSE(simdv::IsConnected());
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    EXPECT_EQ(sim::DebugLines(), std::vector<std::string>{"[Start()] timeSetEvent (0)\n"});
    const std::vector<sim::ui::MessageBoxRecord> boxes = sim::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Capture timer was not created");
    EXPECT_EQ(boxes[0].caption, "Start capture again");
    EXPECT_EQ(boxes[0].style, 0x30u);
    EXPECT_EQ(boxes[0].owner, sim::ui::MainWindow());
    // The setup stays, and with it the watch on its bones; the scene
    // notifications went with the capture.
    EXPECT_EQ(util.poseTable.size(), capture.scene.joints.size());
    ASSERT_EQ(sim::NotificationRegistrations().size(), 1u);
    EXPECT_EQ(sim::NotificationRegistrations()[0].code, NOTIFY_PRE_DELETE_NODE);

    // The next start works.
    EveryTurn([&](int turn) {
        if (turn == 1) {
            EXPECT_EQ(sim::win32::AdvanceClockAndWait(50), 1u);
        }
        if (turn == 2) StopCapture(util);
        return turn < 2;
    });
    Start(util);
    ExpectEnded();
    EXPECT_EQ(sim::win32::TimerCallbackCount(), 1u);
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
            EXPECT_EQ(sim::win32::AdvanceClockAndWait(49), 0u);
            EXPECT_EQ(sim::win32::AdvanceClockAndWait(1), 1u);
            EXPECT_EQ(sim::win32::AdvanceClockAndWait(50), 1u);
            checked = true;
        }
        if (turn == 2) StopCapture(util);
        return turn < 2;
    });
    Start(util);
    EXPECT_TRUE(checked);
    ExpectEnded();
    // Both starts asked for the same timer: 50 ms, a resolution of 4 ms,
    // user value 0, periodic and killed synchronously.
    const std::vector<sim::win32::TimerRequest> asked = sim::win32::TimerRequests();
    ASSERT_EQ(asked.size(), 2u);
    for (const sim::win32::TimerRequest& r : asked) {
        EXPECT_EQ(r.delayMs, 50u);
        EXPECT_EQ(r.resolutionMs, 4u);
        EXPECT_EQ(r.user, 0u);
        EXPECT_EQ(r.flags, static_cast<UINT>(TIME_PERIODIC | TIME_KILL_SYNCHRONOUS));
    }
}

// The flag may have changed with no device call since the attachment (the
// check box ticked while no model was there, or the flag set on its own):
// each start switches the attached device's accelerometer as it says.
TEST_F(LoopTest, EachStartSwitchesTheAccelerometerAsTheFlagSays) {
    ASSERT_EQ(simdv::AccelerometerState(capture.device), 0);
    for (const bool on : {true, false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        util.accelerometerOn = on;
        int seen = -1;
        EveryTurn([&](int) {
            seen = simdv::AccelerometerState(capture.device);
            StopCapture(util);
            return false;
        });
        Start(util);
        EXPECT_EQ(seen, on ? 1 : 0);
    }
    util.accelerometerOn = false;
}

// ---- What a turn does (hand-driven clock) -------------------------------------

TEST_F(LoopTest, AnUnchangingPoseIsAppliedAndRedrawnOnlyOnce) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    sim::ClearDebugLines();
    std::vector<int> redrawsAtTurn;
    EveryTurn([&](int turn) {
        redrawsAtTurn.push_back(capture.RedrawLines());
        if (turn <= 4) {
            EXPECT_EQ(sim::win32::AdvanceClockAndWait(50), 1u);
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
            EXPECT_EQ(sim::win32::AdvanceClockAndWait(50), 1u);  // the setup's first change
        }
        if (turn == 2) {
            sim::ClearDebugLines();
            sim::TheHost().ResetCounters();
            simdv::SetButton(capture.device, true);
            EXPECT_EQ(sim::win32::AdvanceClockAndWait(50), 1u);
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
            EXPECT_EQ(sim::win32::AdvanceClockAndWait(50), 1u);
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

// A time step pressed on the pad lands before the pose of the same turn is
// written, as the tick ordered them: the pose is keyed at the new time.
TEST_F(LoopTest, PadCommandsRunBeforeThePoseOfTheSameTurn) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    sim::TheHost().SetTime(800, FALSE);
    sim::TheHost().SetAnimate(true);
    sim::Node* hips = capture.scene.joints[0];
    const std::size_t keysBefore = hips->Controller()->Keys().size();
    EveryTurn([&](int turn) {
        if (turn == 1) {
            JoyPadEvent ev{};
            ev.stick1X = ev.stick1Y = ev.stick2X = ev.stick2Y = 32767;
            ev.buttons = 0x010;  // step forward
            EXPECT_TRUE(simdv::PushPadEvent(ev));
            // The setup's first tick changes the top bone, so this turn
            // both steps the time and applies the pose.
            EXPECT_EQ(sim::win32::AdvanceClockAndWait(50), 1u);
        }
        if (turn == 2) StopCapture(util);
        return turn < 2;
    });
    Start(util);
    const sim::PRSKeys& keys = hips->Controller()->Keys();
    ASSERT_EQ(keys.size(), keysBefore + 1);
    bool atNewTime = false;
    for (const sim::PRSKey& k : keys) atNewTime = atNewTime || k.time == 800 + GetTicksPerFrame();
    EXPECT_TRUE(atNewTime);
}

// Pad work of the capture's last moments: a set key or a time step pressed
// just before the stop still runs; after a discarded setup it does not.
TEST_F(LoopTest, PadCommandsQueuedAtAStopRunUnlessTheSetupWasDiscarded) {
    struct Row {
        const char* how;
        bool tickStillRunning;  // the stop comes while the tick is under way
        std::function<void(DRAVMCUtil&)> stop;
        bool run;
    };
    const Row rows[] = {
        {"Capture Stop", false, [](DRAVMCUtil& u) { StopCapture(u); }, true},
        {"Escape", true, [](DRAVMCUtil&) { sim::win32::PressKey(VK_ESCAPE); }, true},
        {"a new scene", false, [](DRAVMCUtil& u) { DiscardOnSceneChange(u); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        SkeletonCapture fresh;
        fresh.SetUp(util);
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
        sim::TheHost().SetTime(800, FALSE);
        const bool animate = sim::TheHost().Animate();
        testgate::Gate entered;
        testgate::Gate release;
        if (row.tickStillRunning) {
            sim::win32::SetCallbackGate([&](UINT) {
                entered.Open();
                release.Wait();
            });
        }
        std::thread releaser;
        EveryTurn([&](int turn) {
            if (turn == 1) {
                JoyPadEvent ev{};
                ev.stick1X = ev.stick1Y = ev.stick2X = ev.stick2Y = 32767;
                ev.buttons = 0x010 | 0x002;  // step forward, toggle auto-key
                EXPECT_TRUE(simdv::PushPadEvent(ev));
                if (row.tickStillRunning) {
                    // The tick is held at its start until after the stop began,
                    // so it queues its work when this turn has run the queue.
                    EXPECT_EQ(sim::win32::AdvanceClock(50), 1u);
                    entered.Wait();
                    releaser = std::thread([&] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        release.Open();
                    });
                } else {
                    EXPECT_EQ(sim::win32::AdvanceClockAndWait(50), 1u);
                }
                // Queued by the tick, not yet run: the tick never calls the host.
                EXPECT_EQ(sim::TheHost().GetTime(), 800);
                row.stop(util);
            }
            return false;
        });
        Start(util);
        if (releaser.joinable()) releaser.join();
        EXPECT_NE(util.captureState, Capturing);
        EXPECT_EQ(sim::win32::CallbacksInFlight(), 0u);
        EXPECT_EQ(sim::TheHost().GetTime(), row.run ? 800 + GetTicksPerFrame() : 800);
        EXPECT_EQ(sim::TheHost().Animate(), row.run ? !animate : animate);
        std::lock_guard<std::mutex> hold(util.padMutex);
        EXPECT_TRUE(util.padCommands.empty());
    }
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
            EXPECT_EQ(sim::win32::AdvanceClockAndWait(50), 1u);
            if (turn == 4) StopCapture(util);
            return turn < 4;
        });
        Start(util);
    };

    capture();
    EXPECT_TRUE(Finite(node->GetNodeTM(0)));
    capture_test::ExpectMatrixNear(node->LocalTM(0), kept, dvtest::kFloatNoise);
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
