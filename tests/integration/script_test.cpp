// Session scripts through `dravolin-sim run`: each test writes a small
// script, runs the built binary in a temporary directory and judges the run
// by its exit code, its error lines and the record in session.json (what
// every step left and caused), never by the engine's internals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/host/host_app.h"
#include "sim/host/scenefile.h"
#include "tests/common/tolerances.h"
#include "tests/integration/script_fixture.h"

namespace {

using namespace scripttest;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------

TEST_F(Scripts, BadScriptsNameTheirWrongLinesAndNothingRuns) {
    Write("notes.txt", "not a skeleton\n");
    struct Case {
        const char* script;
        int line;
        const char* says;
    };
    const Case cases[] = {
        {"wobble", 1, "unknown step 'wobble'"},
        {"page open\ndevices", 2, "wrong argument count: devices N"},
        {"devices 5", 1, "devices: bad number '5' (a whole number from 0 to 4)"},
        {"wait soon", 1, "wait: bad number 'soon'"},
        {"pad b10", 1, "'b10' is not a button (b0 to b9)"},
        {"pad stick1 70000 0", 1, "pad: bad number '70000'"},
        {"pad for", 1, "for needs MS"},
        {"click \"Capture Stat\"", 1, "no control of the page is labelled \"Capture Stat\""},
        {"expect box \"open", 1, "a quoted word is not closed"},
        {"click Capture\" Start\"", 1, "a quote inside a word"},
        {"fail DvPdkNope", 1, "'DvPdkNope' is not an operation of the device library"},
        {"fail DvPdkInit code 0", 1, "code 0 is success"},
        {"fail DvPdkInit times", 1, "times needs a number"},
        {"fail timeSetEvent after 2", 1, "timeSetEvent takes only times K or always"},
        {"frame 3", 1, "no motion step comes before it"},
        {"motion {walk}\nframe 60", 2, "past the motion's last frame (60 frames, 0 to 59)"},
        {"skeleton missing.bvh", 1, "missing.bvh: not found"},
        {"skeleton notes.txt", 1, "notes.txt: not a format the importer reads (it reads .bvh"},
        {"motion missing.bvh", 1, "missing.bvh: not found"},
        {"mapping missing.map", 1, "missing.map: not found"},
        {"shutdown\n\n# comments are fine\npage open", 4, "no step can follow shutdown (line 1)"},
        {"expect state Running", 1, "'Running' is not a capture state"},
        {"expect colour red", 1, "unknown expectation 'colour'"},
        {"expect keys Hips many", 1, "bad number 'many'"},
        {"scale Hips 1 0 1", 1, "a scale factor of 0"},
        {"move Hips 1 x 2", 1, "move: bad number 'x'"},
        {"move Hips 1 2", 1, "wrong argument count: move NODE X Y Z"},
        {"select none Hips", 1, "none takes nothing after it"},
        {"key enter", 1, "'enter' is not a key"},
        {"page ajar", 1, "'ajar' is not one of open|close"},
        {"play", 1, "wrong argument count: play on [FPS] | play off"},
        {"play fast", 1, "'fast' is not one of on|off"},
        {"play off 30", 1, "play: off takes nothing after it"},
        {"play on 29", 1, "play: 29 frames a second is not a whole number of ticks a frame"},
        {"play on 0", 1, "play: bad number '0'"},
        {"rename Hips \"\"", 1, "a node name cannot be empty"},
        {"snapshot a b", 1, "wrong argument count: snapshot [LABEL]"},
        {"wait tick 2 3", 1, "wrong argument count: wait MS | wait tick [N]"},
        {"wait 100 2", 1, "wrong argument count: wait MS | wait tick [N]"},
        {"wait tick 0", 1, "wait tick: bad number '0' (a count of ticks, at least 1)"},
        {"wait \"tick\"", 1, "wait: bad number 'tick'"},  // a quoted word is no keyword
        {"fail DvPdkInit code -4 times 2 always", 1, "fail: always given twice"},
        {"\"page\" open", 1, "unknown step"},
        // A save goes into the results folder under a plain name, never beside it or into the
        // folder the results replace, and never over one of the session's own results.
        {"page open\nsave ../escape.dvs", 2, "save: '../escape.dvs' is not a plain file name"},
        {"save ../res/keep.dvs", 1, "save: '../res/keep.dvs' is not a plain file name"},
        {"save sub/take.dvs", 1, "is not a plain file name"},
        {"save /tmp/take.dvs", 1, "is not a plain file name"},
        {"save ..", 1, "is not a plain file name"},
        {"save \"\"", 1, "save: the file name is empty"},
        {"save session.json", 1, "'session.json' is the name of one of the session's own results"},
        {"save Scene.DVS", 1, "one of the session's own results"},
        {"save page-Capturing.bmp", 1, "one of the session's own results"},
        // Bytes that are not text become U+FFFD, as in every name the host reads.
        {"# fine\npage \xff\xfe", 2, "page: '\xef\xbf\xbd\xef\xbf\xbd' is not one of open|close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::error_code ec;
        fs::remove_all(dir_ / "res", ec);
        const Outcome r = RunScript(c.script);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("t.session:" + std::to_string(c.line) + ": "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "res")) << "the script ran";
        EXPECT_FALSE(fs::exists(dir_ / "escape.dvs"));
    }
    // Every wrong line is named, not only the first.
    const Outcome r = RunScript("wobble\npage open\ndevices 9\n");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("t.session:1: unknown step"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("t.session:3: devices: bad number"), std::string::npos) << r.err;
    // The first 20 of them, one a line, and then how many more there are: 30 lines, every fifth
    // one sound.
    std::string bad;
    for (int i = 1; i <= 30; ++i) bad += i % 5 == 0 ? "page open\n" : "wobble\n";
    const Outcome many = RunScript(bad);
    EXPECT_EQ(many.exitCode, 2);
    std::istringstream lines(many.err);
    std::vector<std::string> said;
    for (std::string line; std::getline(lines, line);) said.push_back(line);
    ASSERT_EQ(said.size(), 21u) << many.err;
    EXPECT_EQ(said[0], "t.session:1: unknown step 'wobble'");
    EXPECT_EQ(said[19], "t.session:24: unknown step 'wobble'");
    EXPECT_EQ(said[20], "t.session: 4 more problems not shown (24 in all)");
}

// A script past what a session holds in memory is refused before it runs, on the line that passes
// the limit: its steps, its snapshots, and the bone poses its snapshots are sure to take (the last
// skeleton's bones at each). A script at the limits is taken.
TEST_F(Scripts, AScriptPastItsLimitsIsRefusedBeforeItRuns) {
    // 100 snapshots of a 20,000-bone character are 2,000,000 bone poses, the most poses.csv holds.
    ASSERT_EQ(Sim({"rig", "--bones", "20000", "--out", "rig.bvh"}).exitCode, 0);
    const auto times = [](int n, const std::string& line) {
        std::string text;
        for (int i = 0; i < n; ++i) text += line + "\n";
        return text;
    };
    const struct {
        std::string script;
        std::string says;  // empty: taken
    } cases[] = {
        {times(100000, "page open"), ""},
        {times(100001, "page open"),
         "t.session:100001: step 100001 of 100001: a script takes at most 100000 steps"},
        {"page open\n" + times(10000, "snapshot"), ""},
        {"page open\n" + times(10001, "snapshot") + "page close\n",
         "t.session:10002: snapshot 10001 of 10001: a script takes at most 10000 snapshots"},
        {"skeleton rig.bvh\n" + times(100, "snapshot"), ""},
        {"skeleton rig.bvh\n" + times(101, "snapshot"),
         "t.session:102: snapshot: the snapshots up to here hold at least 2020000 bone poses "
         "(every node of the scene at each), past the 2000000 a session's poses.csv holds"},
        // A snapshot counts the bones of the scene it is taken in.
        {"skeleton rig.bvh\n" + times(60, "snapshot") + "new\n" + times(60, "snapshot"), ""},
        {"skeleton rig.bvh\n" + times(60, "snapshot") + "skeleton rig.bvh\n" +
             times(60, "snapshot"),
         "t.session:103: snapshot: the snapshots up to here hold at least 2020000 bone poses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says.empty() ? "taken" : c.says);
        Write("t.session", c.script);
        const simrun::Outcome r = Sim({"run", "t.session", "--check"});
        EXPECT_EQ(r.exitCode, c.says.empty() ? 0 : 2) << r.err;
        if (c.says.empty()) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Run, it is refused the same way, and nothing runs.
        const Outcome run = RunScript(c.script);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, r.err);
        EXPECT_FALSE(fs::exists(dir_ / "res"));
    }
}

// A name whose bytes are not text is the same name in every input: a motion's and a skeleton's
// joints, a script's words, the record. The session runs and its record is JSON.
TEST_F(Scripts, NamesThatAreNotTextAreTheSameNameInEveryInput) {
    std::string walk = ReadAll(kWalk);
    walk.replace(walk.find("JOINT LeftArm"), 13,
                 "JOINT Left\xff"
                 "Arm");
    Write("w.bvh", walk);
    const std::string name =
        "Left\xef\xbf\xbd"
        "Arm";  // U+FFFD in place of the byte
    const Outcome r = RunScript(
        "skeleton w.bvh\n"
        "select \"Left\xfe"
        "Arm\"\n"  // another byte that is not text: the same name
        "rename \"Left\xff"
        "Arm\" Arm\n"
        "snapshot \"take \xff\"\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(StepAt(r, 2)["ok"], true);
    EXPECT_EQ(StepAt(r, 3)["ok"], true);
    const auto poses = Poses(dir_ / "res" / "poses.csv");
    ASSERT_TRUE(poses.count(-1) && poses.count(0));
    EXPECT_TRUE(poses.at(-1).count(name));
    EXPECT_TRUE(poses.at(0).count("Arm"));

    // The same motion drives a pose session, whose report names the joint (it ended the program
    // from its JSON writer).
    const simrun::Outcome posed = Sim({"pose", "--skeleton", kWalk, "--motion", "w.bvh", "--frames",
                                       "0:4", "--allow-partial", "--out", "posed"});
    ASSERT_EQ(posed.exitCode, 0) << posed.err;
    const Json session = Json::parse(ReadAll(dir_ / "posed" / "session.json"), nullptr, false);
    ASSERT_FALSE(session.is_discarded());
    EXPECT_NE(session.dump().find(name), std::string::npos);
    EXPECT_NE(ReadAll(dir_ / "posed" / "report.html").find(name), std::string::npos);
}

TEST_F(Scripts, SceneFileStepsKeepTheMappingAndAFailedOpenIsReportedOnItsLine) {
    // A skeleton of one root whose name the walk does not use, so its keys can be told apart from
    // the humanoid's after the import merges the two.
    Write("stick.bvh",
          "HIERARCHY\nROOT StickA\n{\n OFFSET 0 0 0\n CHANNELS 3 Zrotation Yrotation Xrotation\n"
          " End Site\n {\n  OFFSET 0 1 0\n }\n}\nMOTION\nFrames: 2\nFrame Time: 0.1\n0 0 0\n"
          "10 0 0\n");
    // The numbers in the C++ comments are the script's line numbers, which StepAt looks up. Adding
    // or removing a script line shifts each later number used in the checks.
    const Outcome r = RunScript(
        "skeleton {walk}\n"             // 1
        "page open\n"                   // 2
        "click \"Bone Settings...\"\n"  // 3
        "save take.dvs\n"               // 4
        "new\n"                         // 5
        "open take.dvs\n"               // 6
        "open missing.dvs   # fails\n"  // 7
        "import stick.bvh\n"            // 8
        "expect keys StickA 3\n"        // 9: the rest key and both frames
        "expect keys Hips 0\n"          // 10: merged, the skeleton stays
        "shutdown\n");                  // 11
    ASSERT_EQ(r.exitCode, 1) << r.err;  // the failed open
    EXPECT_NE(r.err.find("t.session:7: open: missing.dvs: "), std::string::npos) << r.err;
    // Failed steps and failed expectations are counted apart. The failed open adds to the first
    // only, and the steps after it still run.
    EXPECT_EQ(r.session["failedSteps"], 1);
    EXPECT_EQ(r.session["failedExpectations"], 0);
    EXPECT_EQ(StepAt(r, 3)["state"], "SetupCompleted");
    EXPECT_EQ(StepAt(r, 3)["mappingWindows"], 1);
    EXPECT_TRUE(fs::exists(dir_ / "res" / "take.dvs"));  // a relative save lands in DIR
    EXPECT_EQ(StepAt(r, 5)["state"], "NotSet");          // a new scene discards the setup
    // The saved mapping is set up again without the mapping window.
    EXPECT_EQ(StepAt(r, 6)["state"], "SetupCompleted");
    EXPECT_EQ(StepAt(r, 6)["mappingWindows"], 0);
    EXPECT_EQ(StepAt(r, 7)["ok"], false);
    EXPECT_EQ(StepAt(r, 8)["state"], "NotSet");  // an import discards it too
    EXPECT_EQ(StepAt(r, 11)["state"], "Closed");
    // The rest pose the skeleton step loaded is poses.csv's key -1.
    const auto poses = Poses(dir_ / "res" / "poses.csv");
    ASSERT_TRUE(poses.count(-1));
    EXPECT_TRUE(poses.at(-1).count("LeftArm"));
    // The whole set of output files must be there even though one step failed and the script ended
    // with shutdown.
    for (const char* f : {"scene.dvs", "poses.csv", "animation.bvh", "session.json", "report.html"})
        EXPECT_TRUE(fs::exists(dir_ / "res" / f)) << f;
}

TEST_F(Scripts, DeviceStepsChooseWhatTheCaptureShows) {
    const Outcome r = RunScript(
        "skeleton {walk}\n"             // 1
        "motion {walk}\n"               // 2
        "devices 2\n"                   // 3
        "page open\n"                   // 4
        "click \"Bone Settings...\"\n"  // 5
        "click \"Capture Start\"\n"     // 6
        "frame 10\n"                    // 7
        "wait tick\n"                   // 8
        "snapshot ten\n"                // 9
        "frame 20\n"                    // 10
        "wait tick\n"                   // 11
        "snapshot\n"                    // 12
        "rest\n"                        // 13
        "wait tick\n"                   // 14
        "snapshot\n"                    // 15
        "unplug\n"                      // 16
        "wait tick\n"                   // 17
        "plug\n"                        // 18
        "frame 30\n"                    // 19
        "wait tick\n"                   // 20
        "snapshot\n"                    // 21
        "button down\n"                 // 22
        "wait tick 6\n"                 // 23: every fifth tick down toggles
        "button up\n"                   // 24
        "click \"Capture Stop\"\n");    // 25
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.session["devices"], 2);
    const Json& keys = r.session["keys"];
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0]["frame"], 10);
    EXPECT_EQ(keys[0]["label"], "ten");
    EXPECT_EQ(keys[1]["frame"], 20);
    EXPECT_EQ(keys[2]["frame"], -1);  // the rest pose
    EXPECT_EQ(keys[3]["frame"], 30);
    for (const Json& k : keys) EXPECT_EQ(k["applied"], true) << k;
    const auto poses = Poses(dir_ / "res" / "poses.csv");
    ASSERT_TRUE(poses.count(-1) && poses.count(0) && poses.count(1) && poses.count(2));
    EXPECT_GT(Difference(poses.at(0).at("LeftArm"), poses.at(1).at("LeftArm")), 0.01);
    EXPECT_LT(Difference(poses.at(2).at("LeftArm"), poses.at(-1).at("LeftArm")),
              dvtest::kChainNoise);
    // Unplugged, the device's calls fail as a missing device's; plugged in
    // again it drives the character as before.
    EXPECT_GE(FailedCalls(StepAt(r, 17), "DvPdkCopyPose", -4), 1);
    EXPECT_TRUE(HasDebugLine(StepAt(r, 17), "[CaptureDrav()] DvPdkCopyPose (-4)"));
    EXPECT_TRUE(StepAt(r, 20)["failedCalls"].empty()) << StepAt(r, 20);
    // On a timer that keeps real time (Windows' own) a tick may fall in the
    // frame step itself, and the wait after it then has nothing new.
    EXPECT_TRUE(HasDebugLine(StepAt(r, 19), "[Start()] RedrawViews") ||
                HasDebugLine(StepAt(r, 20), "[Start()] RedrawViews"));
    EXPECT_TRUE(HasDebugLine(StepAt(r, 23), "Pause ON"));
    EXPECT_EQ(StepAt(r, 25)["state"], "Stopped");
}

// A motion playing in real time, on the manual clock: it plays in the
// script's time, as every tick does.
TEST_F(Scripts, RealTimeMotionPlaysUntilHeld) {
    const Outcome r = RunScript(
        "skeleton {walk}\nmotion {walk} realtime\npage open\nclick \"Bone Settings...\"\n"
        "click \"Capture Start\"\nwait 400\nhold\nsnapshot\nwait 400\nsnapshot\nkey escape\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json& keys = r.session["keys"];
    ASSERT_EQ(keys.size(), 2u);
    // It played: 400 ms of the walk's 30 frames a second.
    EXPECT_EQ(keys[0]["frame"], 12);
    EXPECT_EQ(keys[1]["frame"], keys[0]["frame"]);  // and then held
    ASSERT_EQ(r.session["captures"].size(), 1u);
    // 800 ms: a tick for each of its 16 periods of 50 ms (Windows' own timer
    // may run more while the engine waits for each).
    EXPECT_GE(r.session["captures"][0]["ticks"], 16);
}

TEST_F(Scripts, PadButtonsKeyAndStepTheTimeAndSticksTurnTheCharacter) {
    // Each press is held for one tick (the stick for three), as the pose
    // command holds its presses.
    const Outcome r = RunScript(
        "skeleton {walk}\n"             // 1
        "motion {walk}\n"               // 2
        "page open\n"                   // 3
        "click \"Bone Settings...\"\n"  // 4
        "click \"Capture Start\"\n"     // 5
        "wait tick\n"                   // 6
        "pad b1\n"                      // 7: auto-key on
        "wait tick\n"                   // 8
        "pad\n"                         // 9
        "frame 5\n"                     // 10
        "wait tick\n"                   // 11
        "expect keys Hips 1\n"          // 12: applied in auto-key mode
        "pad b4\n"                      // 13: one frame on
        "wait tick\n"                   // 14
        "pad\n"                         // 15
        "wait tick\n"                   // 16
        "snapshot\n"                    // 17
        "select LeftArm\n"              // 18
        "pad b2\n"                      // 19: set key on the selection
        "wait tick\n"                   // 20
        "pad\n"                         // 21
        "wait tick\n"                   // 22
        "expect keys LeftArm 2\n"       // 23
        "expect keys Hips 1\n"          // 24
        "pad stick1 65535 32767\n"      // 25: turn
        "wait tick 3\n"                 // 26
        "pad\n"                         // 27
        "wait tick\n"                   // 28
        "snapshot\n"                    // 29
        "key escape\n");                // 30
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json& keys = r.session["keys"];
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]["time"], 160);
    const auto poses = Poses(dir_ / "res" / "poses.csv");
    ASSERT_TRUE(poses.count(0) && poses.count(1));
    EXPECT_GT(Difference(poses.at(0).at("Hips"), poses.at(1).at("Hips")), 0.05);
}

TEST_F(Scripts, FaultsAndMappingAnswersShowInTheRecord) {
    // A mapping of the required joints only: the clavicles stay unmapped.
    Write("m.map",
          "hips = Hips\nchest = Spine1\nhead = Head\nl_upperarm = LeftArm\n"
          "l_forearm = LeftForeArm\nr_upperarm = RightArm\nr_forearm = RightForeArm\n"
          "l_thigh = LeftUpLeg\nl_calf = LeftLeg\nr_thigh = RightUpLeg\nr_calf = RightLeg\n");
    const Outcome r = RunScript(
        "skeleton {walk}\n"                 // 1
        "page open\n"                       // 2
        "mapping cancel\n"                  // 3
        "click \"Bone Settings...\"\n"      // 4
        "mapping fail\n"                    // 5
        "click \"Bone Settings...\"\n"      // 6
        "click \"Bone Settings...\"\n"      // 7: the automatic mapper again
        "fail DvPdkInit code -4 times 2\n"  // 8
        "click \"Bone Settings...\"\n"      // 9
        "click \"Bone Settings...\"\n"      // 10
        "mapping fail\n"                    // 11
        "mapping ok\n"                      // 12: the later answer holds
        "click \"Bone Settings...\"\n"      // 13
        "mapping m.map\n"                   // 14
        "click \"Bone Settings...\"\n");    // 15
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(StepAt(r, 4)["state"], "NotSet");
    EXPECT_EQ(StepAt(r, 4)["mappingWindows"], 1);
    EXPECT_TRUE(HasDebugLine(StepAt(r, 4), "[Setup()] No NNB data"));
    EXPECT_TRUE(HasDebugLine(StepAt(r, 6), "[Setup()] DvPdkNnbOpenMappingWindow (-99)"));
    EXPECT_EQ(StepAt(r, 7)["state"], "SetupCompleted");
    for (int line : {9, 10}) {
        SCOPED_TRACE(line);
        const Json s = StepAt(r, line);
        EXPECT_EQ(FailedCalls(s, "DvPdkInit", -4), 1);
        ASSERT_EQ(s["messageBoxes"].size(), 1u);
        EXPECT_EQ(s["messageBoxes"][0]["text"], "DRAVOLIN device was not initialized");
    }
    EXPECT_EQ(StepAt(r, 13)["state"], "SetupCompleted");
    EXPECT_EQ(StepAt(r, 15)["state"], "SetupCompleted");
    EXPECT_EQ(r.session["mapping"]["l_upperarm"], "LeftArm");
    EXPECT_TRUE(r.session["mapping"]["l_clavicle"].is_null());  // the file's, not the mapper's
}

TEST_F(Scripts, PanelStepsBoxAnswersAndKeysActAsTheUserWould) {
    const Outcome r = RunScript(
        "skeleton {walk}\n"                    // 1
        "devices 0\n"                          // 2
        "page open\n"                          // 3
        "box cancel\n"                         // 4
        "click \"Bone Settings...\"\n"         // 5
        "expect box \"No DRAVOLIN device\"\n"  // 6
        "expect no-box\n"                      // 7
        "devices 1\n"                          // 8
        "click \"Bone Settings...\"\n"         // 9
        "click \"Accelerometer\"\n"            // 10
        "click \"Capture Start\"\n"            // 11
        "page close\n"                         // 12
        "click \"Capture Stop\"\n"             // 13: not there
        "page open\n"                          // 14
        "key escape down\n"                    // 15
        "key escape up\n"                      // 16
        "click \"Capture Stop\"\n"             // 17: disabled
        "click \"Bone Settings Reset\"\n"      // 18
        "devices 0\n"                          // 19
        "box ok\n"                             // 20
        "box cancel\n"                         // 21: answers queue, one a box
        "click \"Bone Settings...\"\n"         // 22
        "click \"Bone Settings...\"\n");       // 23
    ASSERT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.session["failedSteps"], 2);
    const Json box = StepAt(r, 5)["messageBoxes"];
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0]["caption"], "Connect valid DRAVOLIN");
    EXPECT_EQ(box[0]["answer"], "ok");  // an OK box answers OK whatever is asked
    EXPECT_EQ(StepAt(r, 6)["expectation"]["held"], true);
    EXPECT_EQ(StepAt(r, 10)["panel"]["accelerometer"], true);
    EXPECT_EQ(StepAt(r, 11)["state"], "Capturing");
    // With the page closed the capture goes on.
    EXPECT_EQ(StepAt(r, 12)["state"], "Capturing");
    EXPECT_TRUE(StepAt(r, 12)["panel"].is_null());
    EXPECT_EQ(StepAt(r, 13)["error"], "click: the page is not open");
    EXPECT_EQ(StepAt(r, 14)["state"], "Capturing");
    EXPECT_EQ(StepAt(r, 15)["state"], "Stopped");
    EXPECT_EQ(StepAt(r, 17)["error"], "click: \"Capture Stop\" is disabled");
    EXPECT_NE(r.err.find("t.session:17: click: \"Capture Stop\" is disabled"), std::string::npos)
        << r.err;
    EXPECT_EQ(StepAt(r, 18)["state"], "NotSet");
    // The system's boxes have an OK button only: asked for Cancel, they
    // answer OK, as Windows' boxes do.
    EXPECT_EQ(StepAt(r, 22)["messageBoxes"][0]["answer"], "ok");
    EXPECT_EQ(StepAt(r, 23)["messageBoxes"][0]["answer"], "ok");
}

TEST_F(Scripts, HostEditsReachTheSceneAndTheSystemSeesThem) {
    const Outcome r = RunScript(
        "skeleton {walk}\n"             // 1
        "time 12\n"                     // 2
        "animate on\n"                  // 3
        "move Hips 10 20 30\n"          // 4: keyed at frame 12
        "expect keys Hips 1\n"          // 5
        "animate off\n"                 // 6
        "scale LeftArm 2 2 2\n"         // 7
        "snapshot\n"                    // 8
        "rename Spine Torso\n"          // 9
        "expect keys Torso 0\n"         // 10
        "select Torso Hips\n"           // 11
        "select Nope\n"                 // 12: fails
        "select none\n"                 // 13
        "delete RightHand\n"            // 14
        "delete RightHand\n"            // 15: fails, it is gone
        "page open\n"                   // 16
        "freeze Hips\n"                 // 17
        "freeze LeftArm\n"              // 18
        "unfreeze Hips\n"               // 19
        "click \"Bone Settings...\"\n"  // 20
        "link LeftUpLeg world\n"        // 21
        "click \"Capture Start\"\n"     // 22
        "expect keys LeftArm 0\n"       // 23: scaled with auto-key off
        "link Hips Spine1\n"            // 24: fails, Spine1 is below Hips
        "link RightUpLeg Torso\n");     // 25
    ASSERT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.session["failedSteps"], 3);
    EXPECT_EQ(r.session["failedExpectations"], 0);
    EXPECT_EQ(StepAt(r, 12)["error"], "select: no node named \"Nope\"");
    EXPECT_NE(StepAt(r, 24)["error"].get<std::string>().find("cannot go under \"Spine1\""),
              std::string::npos);
    EXPECT_EQ(StepAt(r, 25)["ok"], true);
    EXPECT_EQ(StepAt(r, 15)["error"], "delete: no node named \"RightHand\"");
    EXPECT_EQ(r.session["keys"][0]["time"], 12 * 160);
    const auto poses = Poses(dir_ / "res" / "poses.csv");
    ASSERT_TRUE(poses.count(0));
    const std::vector<double>& hips = poses.at(0).at("Hips");
    EXPECT_NEAR(hips[9], 10, dvtest::kChainNoise);
    EXPECT_NEAR(hips[10], 20, dvtest::kChainNoise);
    EXPECT_NEAR(hips[11], 30, dvtest::kChainNoise);
    const std::vector<double>& arm = poses.at(0).at("LeftArm");
    for (int row = 0; row < 3; ++row) {
        const double len =
            std::sqrt(arm[3 * row] * arm[3 * row] + arm[3 * row + 1] * arm[3 * row + 1] +
                      arm[3 * row + 2] * arm[3 * row + 2]);
        EXPECT_NEAR(len, 2, dvtest::kChainNoise) << "row " << row;  // rows hold the scale
    }
    EXPECT_EQ(StepAt(r, 10)["expectation"]["held"], true);
    EXPECT_EQ(StepAt(r, 20)["state"], "SetupCompleted");
    EXPECT_TRUE(r.session["mapping"]["r_hand"].is_null());  // deleted before the setup
    EXPECT_EQ(r.session["mapping"]["spine"], "Torso");
    ASSERT_EQ(StepAt(r, 22)["messageBoxes"].size(), 1u);
    EXPECT_EQ(StepAt(r, 22)["messageBoxes"][0]["text"], "node was changed");
    EXPECT_EQ(StepAt(r, 22)["state"], "NotSet");
    // The frozen states as the scene holds them at the end.
    std::string error;
    ASSERT_TRUE(sim::OpenScene((dir_ / "res" / "scene.dvs").string(), &error)) << error;
    ASSERT_NE(sim::TheHost().FindNode("LeftArm"), nullptr);
    EXPECT_TRUE(sim::TheHost().FindNode("LeftArm")->Frozen());
    EXPECT_FALSE(sim::TheHost().FindNode("Hips")->Frozen());
}

// The script text of a capture that shows two frames, each for one `wait
// tick`, with a `wait tick` before any capture on line 3.
constexpr const char* kTwoFramesATickEach =
    "skeleton {walk}\n"             // 1
    "motion {walk}\n"               // 2
    "wait tick\n"                   // 3: no capture yet
    "page open\n"                   // 4
    "click \"Bone Settings...\"\n"  // 5
    "click \"Capture Start\"\n"     // 6
    "frame 10\n"                    // 7
    "wait tick\n"                   // 8
    "snapshot\n"                    // 9
    "frame 20\n"                    // 10
    "wait tick\n"                   // 11
    "snapshot\n"                    // 12
    "key escape\n";                 // 13

TEST_F(Scripts, WaitTickEndsOnceATickIsServedAndFailsWithoutACapture) {
    for (const auto& options :
         {std::vector<std::string>{"--manual-clock"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(options.empty() ? "real time" : "manual clock");
        const Outcome r = RunScript(kTwoFramesATickEach, options);
        ASSERT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.session["failedSteps"], 1);
        EXPECT_EQ(StepAt(r, 3)["ok"], false);
        EXPECT_EQ(StepAt(r, 3)["error"], "wait tick: no capture timer runs");
        EXPECT_NE(r.err.find("t.session:3: wait tick: no capture timer runs"), std::string::npos)
            << r.err;
        // After each wait the frame shown has reached the scene.
        const Json& keys = r.session["keys"];
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0]["frame"], 10);
        EXPECT_EQ(keys[1]["frame"], 20);
        EXPECT_TRUE(keys[0]["applied"].get<bool>());
        EXPECT_TRUE(keys[1]["applied"].get<bool>());
        const auto poses = Poses(dir_ / "res" / "poses.csv");
        ASSERT_TRUE(poses.count(-1) && poses.count(0) && poses.count(1));
        EXPECT_GT(Difference(poses.at(-1).at("LeftUpLeg"), poses.at(0).at("LeftUpLeg")), 0.05);
        EXPECT_GT(Difference(poses.at(0).at("LeftUpLeg"), poses.at(1).at("LeftUpLeg")), 0.05);
    }
}

TEST_F(Scripts, FailedExpectationsSayWhatWasFoundAndTheRunGoesOn) {
    const Outcome r = RunScript(
        "page open\n"                             // 1
        "expect state SetupCompleted\n"           // 2
        "expect enabled \"Capture Start\"\n"      // 3
        "expect disabled \"Bone Settings...\"\n"  // 4
        "expect box \"No bone\"\n"                // 5
        "expect debug \"RedrawViews\"\n"          // 6
        "expect keys Hips 0\n"                    // 7
        "skeleton {walk}\n"                       // 8
        "expect keys Hips 0\n"                    // 9
        "click \"Bone Settings...\"\n"            // 10
        "expect debug \"[BBox\"\n"                // 11
        "expect debug \"[BBox\"\n"                // 12: seen already
        "expect no-box\n"                         // 13
        "page close\n"                            // 14
        "expect enabled \"Capture Start\"\n"      // 15
        "expect state Closed\n");                 // 16
    ASSERT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.session["failedExpectations"], 8);
    EXPECT_EQ(r.session["failedSteps"], 0);
    for (const char* line : {
             "t.session:2: expected state SetupCompleted, found NotSet",
             "t.session:3: expected enabled \"Capture Start\", found disabled",
             "t.session:4: expected disabled \"Bone Settings...\", found enabled",
             "t.session:5: expected box \"No bone\", found no message box",
             "t.session:6: expected debug line containing \"RedrawViews\", found ",
             "t.session:7: expected 0 keys on \"Hips\", found no node named \"Hips\"",
             "t.session:12: expected debug line containing \"[BBox\", found ",
             "t.session:15: expected enabled \"Capture Start\", found the page closed",
         })
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    // What a held expectation found agrees with it: the line that matched, not the lines
    // without it.
    const std::pair<int, std::string> heldFound[] = {
        {9, "0"}, {11, "debug line \"[BBox"}, {13, "no message box"}, {16, "Closed"}};
    for (const auto& [held, found] : heldFound) {
        SCOPED_TRACE("line " + std::to_string(held));
        const nlohmann::json e = StepAt(r, held)["expectation"];
        EXPECT_EQ(e["held"], true);
        EXPECT_EQ(e["found"].get<std::string>().rfind(found, 0), 0u) << e["found"];
        EXPECT_EQ(e["found"].get<std::string>().find("without"), std::string::npos) << e["found"];
    }
    EXPECT_EQ(StepAt(r, 12)["expectation"]["found"], "0 debug lines without it");
    EXPECT_EQ(StepAt(r, 2)["expectation"]["found"], "NotSet");
    EXPECT_EQ(StepAt(r, 10)["state"], "SetupCompleted");  // the run went on
}

}  // namespace
