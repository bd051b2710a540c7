// Linux only: session scripts that speed the capture timer up, make
// timeSetEvent fail, or count the ticks of the manual clock exactly, all of
// which need the Windows stand-in; Windows' own timer keeps real time and
// cannot be made to fail.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/script_fixture.h"

namespace {

using namespace scripttest;

TEST_F(Scripts, SpeedScalesTheTimersTime) {
    const Outcome r = RunScript(
        "skeleton {walk}\nmotion {walk} realtime\npage open\nclick \"Bone Settings...\"\n"
        "click \"Capture Start\"\nwait 400\nhold\nsnapshot\nwait 400\nsnapshot\nkey escape\n",
        {"--speed", "4"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.session["captures"].size(), 1u);
    const Json& cap = r.session["captures"][0];
    // 800 ms of script time: about 16 ticks of 50 ms, in about a quarter of
    // the wall time.
    EXPECT_GE(cap["ticks"], 12);
    EXPECT_LE(cap["ticks"], 40);
    EXPECT_LT(cap["seconds"], 0.75);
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
