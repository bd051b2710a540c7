// The report's 3D view in a real browser: Chromium with WebGL on SwiftShader opens the page from
// disk (tests/report3d/check_report.js, driven by playwright-core), and the test judges what a
// person would see: no console errors, nothing fetched, a screenshot whose pixels show the
// character (its bones, and its skinned mesh where the character has one), the error strip's
// colours as the verdict judges the take, and Play moving the frame on.
// Linux only: the browser is a Linux program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/integration/sim_run.h"

namespace {

namespace fs = std::filesystem;
using simrun::Quote;
using simrun::ReadAll;

const std::string kModels = "/usr/share/assimp/models/";

bool HaveChromium() {
    return std::system("command -v chromium >/dev/null 2>&1") == 0;
}

// The checker, installed once per build tree from tests/report3d's package-lock (npm ci), under a
// lock so that cases running side by side install it once; "" and *error when it cannot be.
std::string Checker(std::string* error) {
    const fs::path dir = fs::path(DV_BIN_DIR).parent_path() / "report-checker";
    const fs::path src = fs::path(DV_SOURCE_ROOT) / "tests" / "report3d";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string cmd = "flock " +
                            Quote((dir.parent_path() / ".report-checker.lock").string()) + " sh " +
                            Quote((src / "install.sh").string()) + " " + Quote(dir.string()) +
                            " > " + Quote((dir / "install.log").string()) + " 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        *error =
            "npm could not install playwright-core (see " + (dir / "install.log").string() + ")";
        return {};
    }
    return (dir / "check_report.js").string();
}

class View3d : public simrun::SimRun {
  protected:
    void SetUp() override {
        simrun::SimRun::SetUp();
        if (!HaveChromium())
            GTEST_SKIP() << "chromium is not installed: the 3D view is not checked";
        if (!fs::exists(kModels + "BVH/01_01.bvh")) GTEST_SKIP() << "assimp-testmodels is missing";
        std::string error;
        checker_ = Checker(&error);
        ASSERT_FALSE(checker_.empty()) << error;
    }
    // What the checker saw of out/report.html (query after it).
    nlohmann::json Look(const std::string& out, const std::string& query = "") {
        const fs::path shot = dir_ / (out + "-3d.png");
        const std::string cmd =
            "node " + Quote(checker_) + " " + Quote((dir_ / out / "report.html").string()) + " " +
            Quote(shot.string()) + " " + Quote(query) + " > " +
            Quote((dir_ / "look.json").string()) + " 2> " + Quote((dir_ / "look.err").string());
        EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadAll(dir_ / "look.err");
        const std::string text = ReadAll(dir_ / "look.json");
        return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
    }
    std::string checker_;
};

// A mapping file for Boxing_Toes.bvh by its bones' names, with the legs the other way round: the
// character's right leg follows the motion's left.
std::string LegsSwappedMapping() {
    std::string out = "hips = Hips\nspine = Ab\nchest = Chest\nneck = Neck\nhead = Head\n";
    struct Limb {
        const char *joint, *bone;
        bool leg;
    };
    const Limb limbs[] = {{"clavicle", "Collar", false}, {"upperarm", "Shoulder", false},
                          {"forearm", "Elbow", false},   {"hand", "Wrist", false},
                          {"thigh", "Hip", true},        {"calf", "Knee", true},
                          {"foot", "Ankle", true},       {"toe", "Toes", true}};
    for (const Limb& l : limbs) {
        out += std::string("l_") + l.joint + " = " + (l.leg ? "Right" : "Left") + l.bone + "\n";
        out += std::string("r_") + l.joint + " = " + (l.leg ? "Left" : "Right") + l.bone + "\n";
    }
    return out;
}

TEST_F(View3d, ShowsTheTakeInThreeDimensionsAndPlaysIt) {
    const std::string capture = kModels + "BVH/01_01.bvh";
    std::ofstream(dir_ / "legs-swapped.map") << LegsSwappedMapping();
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* out;
        const char* ready;  // what the view drew: "mesh" (and bones) or "bones"
        int exitCode;       // 1: the verdict fails
        bool torsoOff;      // the motion's neck bends where the character's cannot: orange
    };
    const Case cases[] = {
        {"a skinned character, recorded live",
         // On the real clock a tick that load delays can land while a pose is written, and the
         // review would pair that pose with the later copy: the verdict of a keyed take is
         // judged on the script's clock (session_test), not here.
         {"live", "--skeleton", kModels + "X/BCN_Epileptic.X", "--motion", capture, "--seconds",
          "2", "--record", "--max-error", "180"},
         "live",
         "mesh",
         0,
         false},
        {"a BVH skeleton, posed",
         {"pose", "--skeleton", capture, "--motion", capture},
         "pose",
         "bones",
         0,
         false},
        {"a character whose legs are mapped the other way round",
         {"pose", "--skeleton", kModels + "BVH/Boxing_Toes.bvh", "--motion", capture, "--frames",
          "0:2400:100", "--mapping", (dir_ / "legs-swapped.map").string()},
         "swapped",
         "bones",
         1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = c.out;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", out});
        const simrun::Outcome run = Sim(args);
        ASSERT_EQ(run.exitCode, c.exitCode) << run.err << run.out;
        const nlohmann::json seen = Look(out);
        ASSERT_TRUE(seen.contains("pixels")) << seen.dump();
        EXPECT_EQ(seen["consoleErrors"], nlohmann::json::array()) << seen.dump();
        EXPECT_EQ(seen["pageErrors"], nlohmann::json::array()) << seen.dump();
        EXPECT_EQ(seen["requests"], nlohmann::json::array()) << seen.dump();  // offline
        EXPECT_EQ(seen["ready"], c.ready) << seen.dump();
        // The character's bones (blue and orange) fill a fair part of the view; a skinned one's
        // mesh, more.
        const int total = seen["pixels"]["total"];
        EXPECT_GT(seen["pixels"]["character"].get<int>(), total / 400) << seen.dump();
        if (std::string(c.ready) == "mesh") {
            EXPECT_GT(seen["pixels"]["mesh"].get<int>(), total / 40) << seen.dump();
        }
        // The error strip as drawn: green where a segment follows, red only where the verdict
        // fails (a limb over its threshold), orange where the torso is off.
        ASSERT_TRUE(seen["strip"].is_object()) << seen.dump();
        const nlohmann::json& strip = seen["strip"];
        EXPECT_GT(strip["green"].get<int>(), 0) << strip.dump();
        EXPECT_EQ(strip["red"].get<int>() > 0, c.exitCode == 1) << strip.dump();
        if (c.torsoOff) {
            EXPECT_GT(strip["orange"].get<int>(), 0) << strip.dump();
        }
        // Play runs the take at its own speed: a second later the frame has moved on (and
        // loops at the end of a short take).
        EXPECT_EQ(seen["frameBefore"], 0);
        EXPECT_GT(seen["frameAfter"].get<int>(), 0) << seen.dump();
    }
}

}  // namespace
