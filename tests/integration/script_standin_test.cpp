// Linux only: session scripts that speed the capture timer up, make
// timeSetEvent fail, or count the ticks of the manual clock exactly, all of
// which need the Windows stand-in; Windows' own timer keeps real time and
// cannot be made to fail.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/script_fixture.h"

namespace {

using namespace scripttest;

// --speed runs the timer, the device's play and every wait faster than the
// clock on the wall. Checked so that no load can break it: five minutes of
// script time pass in a capture shorter than that (a run that took longer
// would have failed ctest's own timeout first), and the capture's ticks are
// more than a timer at real speed could make in the capture's own wall
// time, and no more than one at the speed asked for could.
TEST_F(Scripts, SpeedScalesTheTimersTime) {
    constexpr double kSpeed = 1000;
    const Outcome r = RunScript(
        "skeleton {walk}\nmotion {walk} realtime\npage open\nclick \"Bone Settings...\"\n"
        "click \"Capture Start\"\nwait 150000\nhold\nsnapshot\nwait 150000\nsnapshot\n"
        "key escape\n",
        {"--speed", "1000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.session["captures"].size(), 1u);
    const Json& cap = r.session["captures"][0];
    const double seconds = cap["seconds"];
    EXPECT_LT(seconds, 300.0);
    const double ticks = cap["ticks"];
    const double periodsPerSecond = 1000.0 / 50;  // the capture timer's 50 ms
    EXPECT_GT(ticks, seconds * periodsPerSecond + 1);
    EXPECT_LE(ticks, seconds * periodsPerSecond * kSpeed + 2);
    // The motion held where it stood (where that is depends on the load: a
    // second of wall time is a thousand of the motion's here).
    const Json& keys = r.session["keys"];
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1]["frame"], keys[0]["frame"]);
}

// The session live plays, on the manual clock, each tick followed by its turn
// of the host: the motion changes between ticks, so every tick writes a pose.
TEST_F(Scripts, EveryTickOfALivePlayingDeviceWritesAPose) {
    const Outcome r = RunScript(simrun::LiveSessionScript(kWalk, kWalk, 1000));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.session["captures"].size(), 1u);
    const Json& capture = r.session["captures"][0];
    const int ticks = capture["ticks"];
    EXPECT_GE(ticks, 2);
    EXPECT_EQ(capture["applies"], ticks);
    EXPECT_EQ(capture["redraws"], ticks);
}

TEST_F(Scripts, OnTheManualClockAWaitForATickIsThatOneTick) {
    // A capture of two `wait tick`s: two ticks, and the pose copies of those
    // two only.
    const Outcome r = RunScript(
        "skeleton {walk}\nmotion {walk}\npage open\nclick \"Bone Settings...\"\n"
        "click \"Capture Start\"\nframe 10\nwait tick\nframe 20\nwait tick\nkey escape\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.session["captures"].size(), 1u);
    EXPECT_EQ(r.session["captures"][0]["ticks"], 2);
    EXPECT_EQ(r.session["captures"][0]["applies"], 2);
}

TEST_F(Scripts, TimerAndPoseCopyFaultsShowInTheRecord) {
    const Outcome r = RunScript(
        "skeleton {walk}\n"                    // 1
        "page open\n"                          // 2
        "click \"Bone Settings...\"\n"         // 3
        "fail timeSetEvent\n"                  // 4
        "click \"Capture Start\"\n"            // 5
        "wait 200\n"                           // 6
        "key escape\n"                         // 7
        "click \"Capture Start\"\n"            // 8
        "fail DvPdkCopyPose after 1 always\n"  // 9
        "wait tick 4\n"                        // 10
        "key escape\n");                       // 11
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(StepAt(r, 3)["state"], "SetupCompleted");
    // No timer: the start ends with its message and a panel that can start
    // again (a stop, which the panel shows as it shows a completed setup).
    EXPECT_EQ(StepAt(r, 5)["state"], "SetupCompleted");
    EXPECT_TRUE(HasDebugLine(StepAt(r, 5), "[Start()] timeSetEvent (0)"));
    ASSERT_EQ(StepAt(r, 5)["messageBoxes"].size(), 1u);
    EXPECT_EQ(StepAt(r, 5)["messageBoxes"][0]["text"], "Capture timer was not created");
    EXPECT_EQ(StepAt(r, 5)["messageBoxes"][0]["caption"], "Start capture again");
    EXPECT_FALSE(HasDebugLine(StepAt(r, 6), "RedrawViews"));
    EXPECT_EQ(StepAt(r, 7)["state"], "SetupCompleted");  // Escape with no capture: nothing
    // One copy let through, then every tick's copy fails.
    EXPECT_EQ(FailedCalls(StepAt(r, 10), "DvPdkCopyPose", -99), 3);
}

}  // namespace
