// report.html in a real browser: headless Chromium loads the demo's report
// and dumps the DOM after its script ran, so the test sees what a person
// would: which key is shown and that its drawings hold the character.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/common/run_program.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = testrun::Executable(DV_BIN_DIR, "dravolin-sim");

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A browser this test can start: Chromium, a Linux program.
std::string FindChromium() {
#ifndef _WIN32
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (fs::exists(p)) return p;
#endif
    return {};
}

class ReportPage : public ::testing::Test {
  protected:
    void SetUp() override {
        chromium_ = FindChromium();
        if (chromium_.empty())
            GTEST_SKIP() << "chromium is not installed: the report is not checked";
        dir_ = testrun::MakeScratchDir("dravolin-report-");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(testrun::RunProgram(kBin, {"demo", "--out", "out"}, dir_, dir_ / "demo.txt",
                                      dir_ / "demo-err.txt"),
                  0)
            << ReadAll(dir_ / "demo.txt") << ReadAll(dir_ / "demo-err.txt");
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // The DOM after the page's script ran, for report.html + query.
    std::string Dom(const std::string& query) {
#ifdef _WIN32
        (void)query;
        return {};
#else
        const fs::path dom = dir_ / "dom.html";
        std::string cmd = "'" + chromium_ + "' --headless --disable-gpu";
        if (geteuid() == 0) cmd += " --no-sandbox";
        cmd +=
            " --disable-background-networking --disable-component-update --disable-sync"
            " --no-first-run --user-data-dir='" +
            (dir_ / "profile").string() + "' --dump-dom 'file://" +
            (dir_ / "out" / "report.html").string() + query + "' >'" + dom.string() + "' 2>'" +
            (dir_ / "chromium.txt").string() + "'";
        const int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << ReadAll(dir_ / "chromium.txt");
        return ReadAll(dom);
#endif
    }

    std::string chromium_;
    fs::path dir_;
};

int Count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST_F(ReportPage, TheQueryPicksTheKeyShownAndItsDrawingsHoldTheCharacter) {
    struct Case {
        const char* query;
        int shown;  // -1: the last key
    };
    const Case cases[] = {{"?key=2", 2}, {"", 0}, {"?key=9999", -1}, {"?key=x", 0}};
    const std::regex keyDiv("<div class=\"key\" id=\"key-(\\d+)\"([^>]*)>");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("query '") + c.query + "'");
        const std::string dom = Dom(c.query);
        ASSERT_FALSE(dom.empty());
        int keys = 0, visible = -1, visibleCount = 0;
        std::size_t visibleAt = 0;
        for (auto it = std::sregex_iterator(dom.begin(), dom.end(), keyDiv);
             it != std::sregex_iterator(); ++it) {
            ++keys;
            if (std::string((*it)[2]).find("hidden") == std::string::npos) {
                visible = std::stoi((*it)[1]);
                visibleAt = static_cast<std::size_t>(it->position());
                ++visibleCount;
            }
        }
        ASSERT_GE(keys, 3);
        EXPECT_EQ(visibleCount, 1);
        EXPECT_EQ(visible, c.shown < 0 ? keys - 1 : c.shown);
        EXPECT_NE(dom.find("data-key=\"" + std::to_string(visible) + "\""), std::string::npos);
        EXPECT_NE(dom.find("key " + std::to_string(visible) + " of " + std::to_string(keys)),
                  std::string::npos);

        // The shown key: the scene's bones and the motion's own pose.
        std::size_t end = dom.find("<div class=\"key\"", visibleAt + 1);
        if (end == std::string::npos) end = dom.find("<h2", visibleAt);
        const std::string section = dom.substr(visibleAt, end - visibleAt);
        EXPECT_GE(Count(section, "class=\"bone\""), 15);
        EXPECT_GE(Count(section, "class=\"motion-bone\""), 15);
        EXPECT_EQ(section.find("nan"), std::string::npos);
    }
}

}  // namespace
