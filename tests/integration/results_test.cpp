// What a session leaves in its results folder: one session's files and
// nothing older, never a user's own files lost, and an animation.bvh whose
// timing and root placement are the scene's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim/bvh/bvh.h"
#include "tests/integration/sim_run.h"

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
    EXPECT_NEAR(anim->frameTime, 100 * motion->frameTime, 1e-6);
    ASSERT_EQ(anim->joints[0].name, "Hips");
    ASSERT_GE(anim->channelCount, 6);
    for (int f = 0; f < anim->frameCount; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const float* v = &anim->values[static_cast<std::size_t>(f * anim->channelCount)];
        EXPECT_NEAR(anim->joints[0].offset.x + v[0], 5, 1e-4);
        EXPECT_NEAR(anim->joints[0].offset.y + v[1], 90, 1e-4);
        EXPECT_NEAR(anim->joints[0].offset.z + v[2], -3, 1e-4);
    }

    // The demo keys every third frame of its 30 frames a second walk.
    ASSERT_EQ(Sim({"demo", "--out", "demo"}).exitCode, 0);
    const auto demo = simbvh::LoadBvhFile((dir_ / "demo" / "animation.bvh").string(), &error);
    ASSERT_TRUE(demo) << error;
    EXPECT_NEAR(demo->frameTime, 0.1, 1e-6);
}

}  // namespace
