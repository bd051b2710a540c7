// What a session leaves in its results folder: one session's files and
// nothing older, never a user's own files lost, and an animation.bvh whose
// timing and root placement are the scene's.
// Linux only: the records are read back with python3, a Linux program here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim/bvh/bvh.h"
#include "sim/host/gltf_export.h"
#include "sim/host/host_app.h"
#include "sim/host/scenefile.h"
#include "tests/common/tolerances.h"
#include "tests/integration/sim_run.h"
#include "tests/integration/take_reading.h"

namespace {

namespace fs = std::filesystem;
using simrun::Outcome;
using simrun::PythonJson;
using simrun::ReadAll;
using simrun::SimRun;

const std::string kBvhDir = "/usr/share/assimp/models/BVH/";

std::set<std::string> Entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// session.json's own list of the files in its folder.
std::set<std::string> Listed(const fs::path& dir) {
    const nlohmann::json j = nlohmann::json::parse(ReadAll(dir / "session.json"));
    return j["files"].get<std::set<std::string>>();
}

TEST_F(SimRun, ASessionReplacesThePreviousResultsWholeAndRefusesOtherFolders) {
    // A demo, then a script that fails before there is a scene: nothing of
    // the demo (its scene, its animation) stays beside the new report.
    ASSERT_EQ(Sim({"demo", "--out", "out"}).exitCode, 0);
    EXPECT_EQ(Entries(dir_ / "out"), Listed(dir_ / "out"));
    std::ofstream(dir_ / "fails.session") << "page open\nexpect state SetupCompleted\n";
    const Outcome failed = Sim({"run", "fails.session", "--out", "out"});
    EXPECT_EQ(failed.exitCode, 1) << failed.err;
    EXPECT_EQ(PythonJson(dir_ / "out" / "session.json", "d[\"command\"], d[\"ok\"]"), "run False");
    EXPECT_FALSE(fs::exists(dir_ / "out" / "animation.bvh"));
    EXPECT_EQ(Entries(dir_ / "out"), Listed(dir_ / "out"));
    // A script's own saves belong to its results and go with them.
    std::ofstream(dir_ / "saves.session") << "skeleton " << kBvhDir << "01_01.bvh\nsave take.dvs\n";
    if (fs::exists(kBvhDir + "01_01.bvh")) {
        ASSERT_EQ(Sim({"run", "saves.session", "--out", "out"}).exitCode, 0);
        EXPECT_TRUE(Listed(dir_ / "out").count("take.dvs"));
        ASSERT_EQ(Sim({"demo", "--out", "out"}).exitCode, 0);
        EXPECT_FALSE(fs::exists(dir_ / "out" / "take.dvs"));
    }

    // A folder of the user's own is refused, and left as it was; --force
    // puts the results beside its files.
    fs::create_directory(dir_ / "mine");
    std::ofstream(dir_ / "mine" / "notes.txt") << "keep me\n";
    const Outcome refused = Sim({"demo", "--out", "mine"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("dravolin-sim demo: mine: holds files that are not a previous "
                               "session's results"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(Entries(dir_ / "mine"), std::set<std::string>{"notes.txt"});
    ASSERT_EQ(Sim({"demo", "--out", "mine", "--force"}).exitCode, 0);
    EXPECT_EQ(ReadAll(dir_ / "mine" / "notes.txt"), "keep me\n");
    EXPECT_TRUE(fs::exists(dir_ / "mine" / "session.json"));
    // The folder now holds more than results: still refused without --force,
    // and with it the notes stay while the previous session's files are
    // replaced.
    EXPECT_EQ(Sim({"demo", "--out", "mine"}).exitCode, 2);
    ASSERT_EQ(Sim({"run", "fails.session", "--out", "mine", "--force"}).exitCode, 1);
    EXPECT_EQ(ReadAll(dir_ / "mine" / "notes.txt"), "keep me\n");
    EXPECT_EQ(PythonJson(dir_ / "mine" / "session.json", "d[\"command\"]"), "run");
    EXPECT_FALSE(fs::exists(dir_ / "mine" / "animation.bvh"));

    // A file where the folder should be.
    std::ofstream(dir_ / "afile") << "x";
    const Outcome notFolder = Sim({"demo", "--out", "afile"});
    EXPECT_EQ(notFolder.exitCode, 2);
    EXPECT_NE(notFolder.err.find("afile: not a folder"), std::string::npos) << notFolder.err;

    // No new folder is left beside the results.
    for (const std::string& e : Entries(dir_))
        EXPECT_EQ(e.find(".dravolin-"), std::string::npos) << e;
}

// Whether a folder holds a previous session's results is read from the head
// of its session.json: "command" (a string) and "exitCode", and the files it
// lists. What follows the head is not read, so a long record costs nothing.
TEST_F(SimRun, APreviousRecordIsKnownByItsHead) {
    std::ofstream(dir_ / "fails.session") << "page open\nexpect state SetupCompleted\n";
    const struct {
        const char* record;
        bool taken;  // the folder is a previous session's results
    } cases[] = {
        {R"({"command":"run","script":"a","files":["take.dvs"],"ok":true,"exitCode":0})", true},
        {R"({"command":"run","files":["take.dvs"],"exitCode":0,"steps":[{"line":)", true},
        {R"({"exitCode":1,"files":[7,"take.dvs",["x"]],"command":"demo"})", true},
        {R"({"command":"run","files":["other.dvs"],"exitCode":0})", false},
        {R"({"command":"run","exitCode":0})", false},
        {R"({"files":["take.dvs"],"exitCode":0})", false},
        {R"({"command":1,"files":["take.dvs"],"exitCode":0})", false},
        {R"({"command":"run","files":["take.dvs"])", false},
        {R"(["command","run","files","take.dvs","exitCode",0])", false},
        {"not json", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string out = "out" + std::to_string(n++);
        fs::create_directory(dir_ / out);
        std::ofstream(dir_ / out / "session.json") << c.record;
        std::ofstream(dir_ / out / "take.dvs") << "scene";
        const Outcome o = Sim({"run", "fails.session", "--out", out});
        EXPECT_EQ(o.exitCode, c.taken ? 1 : 2) << c.record << "\n" << o.err;
        EXPECT_EQ(fs::exists(dir_ / out / "take.dvs"), !c.taken) << c.record;
    }
}

// Keys taken every 100 motion frames stand 100 motion frames apart in time,
// and the top bone keeps the place the scene gives it.
TEST_F(SimRun, AnimationBvhHasTheKeysTimingAndTheRootsPlaceInTheScene) {
    if (!fs::exists(kBvhDir + "01_01.bvh")) GTEST_SKIP() << "assimp-testmodels is not installed";
    // The same skeleton, standing 90 units up and off to the side.
    std::string text = ReadAll(kBvhDir + "01_01.bvh");
    const std::string rootOffset = "OFFSET 0.00000 0.00000 0.00000";
    ASSERT_NE(text.find(rootOffset), std::string::npos);
    text.replace(text.find(rootOffset), rootOffset.size(), "OFFSET 5 90 -3");
    std::ofstream(dir_ / "raised.bvh") << text;
    std::string error;
    const auto motion = simbvh::LoadBvhFile(kBvhDir + "01_01.bvh", &error);
    ASSERT_TRUE(motion) << error;

    const Outcome run = Sim({"pose", "--skeleton", "raised.bvh", "--motion", kBvhDir + "01_01.bvh",
                             "--frames", "0:500:100", "--out", "res"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto anim = simbvh::LoadBvhFile((dir_ / "res" / "animation.bvh").string(), &error);
    ASSERT_TRUE(anim) << error;
    EXPECT_EQ(anim->frameCount, 5);
    EXPECT_NEAR(anim->frameTime, 100 * motion->frameTime, dvtest::kFloatRounding);
    ASSERT_EQ(anim->joints[0].name, "Hips");
    ASSERT_GE(anim->channelCount, 6);
    // The root's OFFSET is its place at rest, and its position channels hold its whole place at
    // each frame (the motion's root channels are not applied to the scene's root here).
    EXPECT_NEAR(anim->joints[0].offset.x, 5, dvtest::kChainNoise);
    EXPECT_NEAR(anim->joints[0].offset.y, 90, dvtest::kChainNoise);
    EXPECT_NEAR(anim->joints[0].offset.z, -3, dvtest::kChainNoise);
    for (int f = 0; f < anim->frameCount; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const float* v = &anim->values[static_cast<std::size_t>(f * anim->channelCount)];
        EXPECT_NEAR(v[0], 5, dvtest::kChainNoise);
        EXPECT_NEAR(v[1], 90, dvtest::kChainNoise);
        EXPECT_NEAR(v[2], -3, dvtest::kChainNoise);
    }

    // The demo keys every third frame of its 30 frames a second walk.
    ASSERT_EQ(Sim({"demo", "--out", "demo"}).exitCode, 0);
    const auto demo = simbvh::LoadBvhFile((dir_ / "demo" / "animation.bvh").string(), &error);
    ASSERT_TRUE(demo) << error;
    EXPECT_NEAR(demo->frameTime, 0.1, dvtest::kFloatRounding);
}

double AngleDegrees(const simbvh::Mat3& a, const simbvh::Mat3& b) {
    const simbvh::Mat3 d = simbvh::Transpose(a) * b;
    const double tr = d.m[0][0] + d.m[1][1] + d.m[2][2];
    return std::acos(std::clamp((tr - 1) / 2, -1.0, 1.0)) * 57.29577951308232;
}

int JointIndex(const simbvh::Motion& m, const std::string& name) {
    for (std::size_t i = 0; i < m.joints.size(); ++i)
        if (m.joints[i].name == name) return static_cast<int>(i);
    return -1;
}

// A recorded take keys every applied pose at its own time: animation.bvh is
// the take, at the frame rate asked for, each frame the motion as the device
// played it then. On the manual clock, so every tick has its place and no
// load on the machine can change where a key falls.
TEST_F(SimRun, ARecordedTakeIsABvhClipOfTheMotionAsItPlayed) {
    const std::string bvh = kBvhDir + "01_01.bvh";
    if (!fs::exists(bvh)) GTEST_SKIP() << "assimp-testmodels is not installed";
    std::string error;
    const auto motion = simbvh::LoadBvhFile(bvh, &error);
    ASSERT_TRUE(motion) << error;
    struct Case {
        int fps;
        int ms;
    };
    for (const Case& c : {Case{30, 3000}, Case{24, 2000}}) {
        SCOPED_TRACE("fps " + std::to_string(c.fps));
        const std::string out = "take" + std::to_string(c.fps);
        std::ofstream(dir_ / (out + ".session"))
            << simrun::LiveSessionScript(bvh, bvh, c.ms, c.fps);
        const Outcome run = Sim({"run", out + ".session", "--manual-clock", "--out", out});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto take = simbvh::LoadBvhFile((dir_ / out / "animation.bvh").string(), &error);
        ASSERT_TRUE(take) << error;
        EXPECT_NEAR(take->frameTime, 1.0 / c.fps, dvtest::kFloatRounding);
        // The keys span the capture: about its length in frames.
        const double seconds = c.ms / 1000.0;
        EXPECT_GE(take->frameCount, static_cast<int>(0.9 * seconds * c.fps));
        EXPECT_LE(take->frameCount, static_cast<int>(seconds * c.fps) + 2);
        // The last frame is the pose of the motion frame the device showed at
        // the end (the session's snapshot), and each frame before it the
        // motion a frame time earlier: found within a tenth of a second.
        const nlohmann::json j = nlohmann::json::parse(ReadAll(dir_ / out / "session.json"));
        const int lastFrame = j["keys"].back()["frame"];
        const double motionPerTake = take->frameTime / motion->frameTime;
        const int tolerance = static_cast<int>(0.1 / motion->frameTime);
        int checked = 0;
        for (int f = take->frameCount - 1; f >= 0; f -= 7) {
            const int expected =
                lastFrame -
                static_cast<int>(std::lround((take->frameCount - 1 - f) * motionPerTake));
            if (expected - tolerance < 0) break;
            SCOPED_TRACE("take frame " + std::to_string(f));
            int best = -1;
            double bestAngle = 1e9;
            for (int m = expected - 3 * tolerance; m <= expected + 3 * tolerance; ++m) {
                if (m < 0 || m >= motion->frameCount) continue;
                double worst = 0;
                for (const char* name : {"LeftArm", "RightArm", "LeftUpLeg", "RightLeg"}) {
                    const int a = JointIndex(*take, name), b = JointIndex(*motion, name);
                    worst = std::max(worst, AngleDegrees(simbvh::LocalRotation(*take, a, f),
                                                         simbvh::LocalRotation(*motion, b, m)));
                }
                if (worst < bestAngle) bestAngle = worst, best = m;
            }
            // A frame that falls between two keys (one a tick, every 50 ms) is
            // their blend, a degree or two from any one motion frame.
            EXPECT_LT(bestAngle, 3.0);
            EXPECT_LE(std::abs(best - expected), tolerance) << "motion frame " << best;
            ++checked;
        }
        EXPECT_GE(checked, 4);
    }
}

// live --record on the real clock: what no load on the machine can change.
// The take is a BVH of the character at the frame rate asked for, and it
// spans no more than the capture's own time; where its keys fall is the
// manual clock's test above.
TEST_F(SimRun, ALiveRecordedTakeIsABvhAtTheRateAskedFor) {
    const std::string bvh = kBvhDir + "01_01.bvh";
    if (!fs::exists(bvh)) GTEST_SKIP() << "assimp-testmodels is not installed";
    const Outcome run = Sim({"live", "--skeleton", bvh, "--motion", bvh, "--seconds", "1",
                             "--record", "--fps", "24", "--max-error", "180", "--out", "take"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string error;
    const auto take = simbvh::LoadBvhFile((dir_ / "take" / "animation.bvh").string(), &error);
    ASSERT_TRUE(take) << error;
    EXPECT_NEAR(take->frameTime, 1.0 / 24, dvtest::kFloatRounding);
    for (const char* name : {"Hips", "LeftArm", "RightArm", "LeftUpLeg", "RightLeg"})
        EXPECT_GE(JointIndex(*take, name), 0) << name;
    const nlohmann::json j = nlohmann::json::parse(ReadAll(dir_ / "take" / "session.json"));
    ASSERT_EQ(j["captures"].size(), 1u);
    const double seconds = j["captures"][0]["seconds"];
    EXPECT_GE(seconds, 1.0);  // the capture lasted the second asked for, or longer
    EXPECT_GE(take->frameCount, 1);
    EXPECT_LE(take->frameCount, static_cast<int>(seconds * 24) + 2);
}

// A chain of n bones named PREFIX0 ... as a BVH skeleton: each joint a little off the line of its
// parent and turned a little in the motion's one frame, so that where each one stands depends on
// every joint above it.
std::string Chain(const std::string& prefix, int n) {
    std::string s = "HIERARCHY\nROOT " + prefix +
                    "0\n{\nOFFSET 0 0 0\n"
                    "CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n";
    std::string frame = "0 0 0 1 0 0";
    for (int i = 1; i < n; ++i) {
        s += "JOINT " + prefix + std::to_string(i) +
             "\n{\nOFFSET 0.2 1 -0.1\n"
             "CHANNELS 3 Zrotation Xrotation Yrotation\n";
        frame += i % 2 ? " 0.5 -0.3 0" : " -0.2 0.4 0.1";
    }
    s += "End Site\n{\nOFFSET 0 1 0\n}\n";
    for (int i = 0; i < n; ++i) s += "}\n";
    return s + "MOTION\nFrames: 1\nFrame Time: 0.0333333\n" + frame + "\n";
}

// A result that cannot be made from what the session holds takes no other result with it. Chains
// of 200 bones linked tip to root make one skeleton deeper than the 256 levels a BVH file nests:
// animation.bvh is left out (and animation.glb past the 512 it holds), named in one line and in
// the record, and every other result, the script's own save included, takes the place of the
// previous results; the exit is 1.
TEST_F(SimRun, AResultThatCannotBeMadeTakesNoOtherResultWithIt) {
    const char* chains = "abc";
    for (int c = 0; c < 3; ++c)
        std::ofstream(dir_ / (std::string(1, chains[c]) + ".bvh"))
            << Chain(std::string(1, chains[c]), 200);
    const std::string bvhLine =
        "dravolin-sim run: out/animation.bvh: not written: joints nested "
        "deeper than 256: a BVH file cannot hold it\n";
    const std::string glbLine =
        "dravolin-sim run: out/animation.glb: not written: joints nested "
        "deeper than 512: more than the readers of glTF files are known "
        "to take\n";
    const bool gltf = sim::GltfExportAvailable();
    const struct {
        int chains;
        std::set<std::string> unwritten;
    } cases[] = {{2, {"animation.bvh"}}, {3, {"animation.bvh", "animation.glb"}}};
    for (const auto& k : cases) {
        const int levels = 200 * k.chains;
        SCOPED_TRACE(levels);
        // The previous results, which the new ones replace.
        std::ofstream(dir_ / "small.session") << "page open\nsnapshot\n";
        ASSERT_EQ(Sim({"run", "small.session", "--manual-clock", "--out", "out"}).exitCode, 0);
        std::string script = "skeleton a.bvh\n";
        for (int c = 1; c < k.chains; ++c)
            script += std::string("import ") + chains[c] + ".bvh\nlink " + chains[c] + "0 " +
                      chains[c - 1] + "199\n";
        std::ofstream(dir_ / "deep.session") << script << "snapshot\nsave mine.dvs\n";
        const Outcome r = Sim({"run", "deep.session", "--manual-clock", "--out", "out"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        std::set<std::string> unwritten = k.unwritten;
        if (!gltf) unwritten.erase("animation.glb");  // not a result of this build
        EXPECT_EQ(r.err, bvhLine + (unwritten.count("animation.glb") ? glbLine : ""));

        std::set<std::string> kept = {"scene.dvs", "poses.csv", "session.json", "report.html",
                                      "mine.dvs"};
        if (gltf && !unwritten.count("animation.glb")) kept.insert("animation.glb");
        EXPECT_EQ(Entries(dir_ / "out"), kept);
        EXPECT_EQ(Listed(dir_ / "out"), kept);
        const nlohmann::json session =
            nlohmann::json::parse(ReadAll(dir_ / "out" / "session.json"));
        EXPECT_EQ(session["ok"], false);
        EXPECT_EQ(session["exitCode"], 1);
        EXPECT_EQ(session["script"], "deep.session");
        EXPECT_EQ(session["error"], bvhLine.substr(18, bvhLine.size() - 19));
        std::set<std::string> named;
        for (const auto& u : session["unwritten"]) {
            named.insert(u["file"].get<std::string>());
            EXPECT_NE(u["error"].get<std::string>().find("joints nested deeper than"),
                      std::string::npos);
        }
        EXPECT_EQ(named, unwritten);

        // The scenes written hold the whole chain, as deep as it was.
        for (const char* scene : {"scene.dvs", "mine.dvs"}) {
            SCOPED_TRACE(scene);
            std::string error;
            ASSERT_TRUE(sim::OpenScene((dir_ / "out" / scene).string(), &error)) << error;
            const std::string tip = std::string(1, chains[k.chains - 1]) + "199";
            int depth = 0;
            for (sim::Node* n = sim::TheHost().FindNode(tip); n != nullptr && !n->IsRoot();
                 n = n->Parent())
                ++depth;
            EXPECT_EQ(depth, levels);
        }
#ifdef DV_HAVE_ASSIMP
        // The glTF take, where it is written, read by a reader we did not write: every bone
        // where poses.csv has it.
        if (!kept.count("animation.glb")) continue;
        std::string error;
        const auto poses = takereading::ReadPoses(dir_ / "out" / "poses.csv", &error);
        ASSERT_TRUE(poses) << error;
        std::vector<std::string> bones;
        for (int c = 0; c < k.chains; ++c)
            for (int i = 0; i < 200; ++i) bones.push_back(chains[c] + std::to_string(i));
        const nlohmann::json& take = session["take"];
        ASSERT_EQ(take["joints"], levels);
        const auto compared =
            takereading::Compare((dir_ / "out" / "animation.glb").string(), *poses, bones,
                                 take["firstKeyTime"].get<int>(), take["step"].get<int>(),
                                 take["frameTime"].get<double>(), true,
                                 [](const takereading::Vec& v) {
                                     return takereading::Vec{100 * v.x, -100 * v.z, 100 * v.y};
                                 },
                                 &error);
        ASSERT_TRUE(compared) << error;
        EXPECT_EQ(compared->bones, levels);
        EXPECT_LE(compared->worst, dvtest::kRelativeDistance) << compared->where;
#endif
    }
}

}  // namespace
