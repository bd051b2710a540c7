// The report's 3D view in a real browser: Chromium with WebGL on SwiftShader opens the page from
// disk (tests/report3d/check_report.js, driven by playwright-core), and the test judges what a
// person would see: no console errors, nothing fetched, a screenshot whose pixels show the
// character (its bones, and its skinned mesh where the character has one), and Play moving the
// frame on.
// Linux only: the browser is a Linux program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

TEST_F(View3d, ShowsTheTakeInThreeDimensionsAndPlaysIt) {
    const std::string capture = kModels + "BVH/01_01.bvh";
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* ready;  // what the view drew: "mesh" (and bones) or "bones"
    };
    const Case cases[] = {
        {"a skinned character, recorded live",
         {"live", "--skeleton", kModels + "X/BCN_Epileptic.X", "--motion", capture, "--seconds",
          "2", "--record"},
         "mesh"},
        {"a BVH skeleton, posed", {"pose", "--skeleton", capture, "--motion", capture}, "bones"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = c.ready;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", out});
        const simrun::Outcome run = Sim(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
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
        // Play runs the take at its own speed: a second later the frame has moved on (and
        // loops at the end of a short take).
        EXPECT_EQ(seen["frameBefore"], 0);
        EXPECT_GT(seen["frameAfter"].get<int>(), 0) << seen.dump();
    }
}

}  // namespace
