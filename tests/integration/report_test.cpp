// report.html in a real browser: headless Chromium loads a session's report
// and dumps the DOM after its script ran, so the test sees what a person
// would: which key is shown, that its drawings hold the character, the
// character drawn over its motion, the error strip and the warnings.
// Linux only: the browser is a Linux program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/tolerances.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = DV_BIN_DIR "/dravolin-sim";

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string FindChromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (fs::exists(p)) return p;
    return {};
}

class ReportPage : public ::testing::Test {
  protected:
    void SetUp() override {
        chromium_ = FindChromium();
        if (chromium_.empty())
            GTEST_SKIP() << "chromium is not installed: the report is not checked";
        char tmpl[] = "/tmp/dravolin-report-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    // Runs dravolin-sim with args (results in out/); its exit code.
    int Session(const std::string& args) {
        const std::string cmd = "cd '" + dir_.string() + "' && '" + kBin + "' " + args +
                                " --out out >session.txt 2>&1 </dev/null";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // The DOM after the page's script ran, for report.html + query.
    std::string Dom(const std::string& query) {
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
    }

    std::string chromium_;
    fs::path dir_;
};

int Count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// The part of the DOM from the element with this id to the end of the
// element (the first closing tag of its kind after it).
std::string Element(const std::string& dom, const std::string& tag, const std::string& id) {
    const std::size_t at = dom.find("<" + tag + " ");
    for (std::size_t p = at; p != std::string::npos; p = dom.find("<" + tag + " ", p + 1)) {
        const std::size_t close = dom.find('>', p);
        if (dom.substr(p, close - p).find("id=\"" + id + "\"") == std::string::npos) continue;
        const std::size_t end = dom.find("</" + tag + ">", close);
        return dom.substr(p, end == std::string::npos ? std::string::npos : end - p);
    }
    return {};
}

// The take data the page's player, views and strip draw from (its JSON script element).
nlohmann::json TakeData(const std::string& dom) {
    const std::string element = Element(dom, "script", "take-data");
    const std::size_t open = element.find('>');
    if (open == std::string::npos) return nlohmann::json::object();
    return nlohmann::json::parse(element.substr(open + 1));
}

TEST_F(ReportPage, TheQueryPicksTheKeyShownAndItsDrawingsHoldTheCharacter) {
    ASSERT_EQ(Session("demo"), 0) << ReadAll(dir_ / "session.txt");
    struct Case {
        const char* query;
        int shown;         // -1: the last key
        const char* note;  // what the page says of a key it does not have
    };
    const Case cases[] = {{"?key=2", 2, nullptr},
                          {"", 0, nullptr},
                          {"?key=9999", -1, "There is no key 9999 in this session (keys 0 to "},
                          {"?key=x", 0, "There is no key x in this session"},
                          {"?key=-1", 0, "There is no key -1 in this session"}};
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
        EXPECT_NE(dom.find("<title>dravolin-sim demo session</title>"), std::string::npos);
        const std::string note = Element(dom, "p", "keynote");
        ASSERT_FALSE(note.empty());
        if (c.note == nullptr) {
            EXPECT_NE(note.find("hidden"), std::string::npos) << note;
        } else {
            EXPECT_EQ(note.find("hidden"), std::string::npos) << note;
            EXPECT_NE(note.find(c.note), std::string::npos) << note;
        }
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

const std::string kBvhDir = "/usr/share/assimp/models/BVH/";

TEST_F(ReportPage, APoseSessionDrawsTheCharacterOverItsMotionAndShowsTheErrors) {
    if (!fs::exists(kBvhDir + "01_01.bvh")) GTEST_SKIP() << "assimp-testmodels is not installed";
    ASSERT_EQ(Session("pose --skeleton " + kBvhDir + "Boxing_Toes.bvh --motion " + kBvhDir +
                      "01_01.bvh --frames 0:2400:400"),
              0)
        << ReadAll(dir_ / "session.txt");
    const std::string dom = Dom("?frame=3");
    ASSERT_FALSE(dom.empty());
    // The take's player stands at the frame asked for, one of the six the session keyed.
    EXPECT_NE(dom.find("id=\"take-play\""), std::string::npos);
    EXPECT_NE(dom.find("data-frame=\"3\""), std::string::npos);
    EXPECT_NE(Element(dom, "span", "take-label").find("frame 3 of 6"), std::string::npos)
        << Element(dom, "span", "take-label");
    EXPECT_NE(Element(dom, "span", "take-label").find("motion frame 1200"), std::string::npos);
    // Both views hold the character (thick, 21 bones but the hips) with the motion (thin, over
    // it on a light halo so that a perfect match still shows it), each segment named for the
    // hover.
    for (const char* view : {"view-front", "view-side"}) {
        SCOPED_TRACE(view);
        const std::string svg = Element(dom, "svg", view);
        ASSERT_FALSE(svg.empty());
        EXPECT_EQ(Count(svg, "class=\"char-bone side-"), 20);
        EXPECT_GE(Count(svg, "class=\"motion-bone side-"), 25);
        EXPECT_EQ(Count(svg, "class=\"motion-halo\""), Count(svg, "class=\"motion-bone side-"));
        EXPECT_LT(svg.rfind("class=\"char-bone"), svg.find("class=\"motion-bone"));
        EXPECT_GE(Count(svg, "class=\"char-bone side-l\""), 8);
        EXPECT_GE(Count(svg, "class=\"char-bone side-r\""), 8);
        EXPECT_NE(svg.find("<title>LeftElbow</title>"), std::string::npos);
        EXPECT_NE(svg.find("<title>LeftForeArm</title>"), std::string::npos);
        EXPECT_EQ(svg.find("NaN"), std::string::npos);
    }
    // The error over the whole take: the strip (a canvas, drawn from the page's take data) and
    // its table, a row per segment both figures have (the arms' and legs' twelve, the spine's
    // and the neck's: the motion's hips and chest segments have their ends at one point), each
    // measured at the six keys, the frame shown marked. The limbs follow the motion; the neck
    // does not, as the motion bends between its neck and its head where the character cannot,
    // which the torso's colour shows without failing the take.
    const std::string canvas = Element(dom, "canvas", "error-strip");
    ASSERT_FALSE(canvas.empty());
    EXPECT_NE(canvas.find("data-marked=\"3\""), std::string::npos) << canvas;
    const std::string summary = Element(dom, "table", "error-summary");
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(Count(summary, "<tr data-bone="), 14);
    const nlohmann::json data = TakeData(dom);
    ASSERT_EQ(data["bones"].size(), 14u) << data["bones"];
    EXPECT_EQ(data["threshold"], 5.0);
    for (const nlohmann::json& b : data["bones"]) {
        SCOPED_TRACE(b["label"].get<std::string>());
        ASSERT_EQ(b["dir"].size(), 6u);
        for (const nlohmann::json& d : b["dir"]) {
            ASSERT_TRUE(d.is_number());
            if (b["limb"]) {
                EXPECT_LE(d.get<double>(), 5.0);
            }
        }
    }
    const auto row = [&](const std::string& bone) {
        const std::size_t at = summary.find("<tr data-bone=\"" + bone + "\"");
        return at == std::string::npos ? std::string()
                                       : summary.substr(at, summary.find("</tr>", at) - at);
    };
    for (const char* limb :
         {"LeftCollar", "LeftShoulder", "LeftElbow", "RightHip", "RightKnee", "RightAnkle"}) {
        SCOPED_TRACE(limb);
        ASSERT_FALSE(row(limb).empty());
        EXPECT_NE(row(limb).find("class=\"limb\""), std::string::npos);
        EXPECT_NE(row(limb).find("<td class=\"ok\">0 of 6</td>"), std::string::npos) << row(limb);
    }
    EXPECT_NE(row("Neck").find("class=\"torso\""), std::string::npos);
    EXPECT_NE(row("Neck").find("<td class=\"warn\">"), std::string::npos) << row("Neck");
    EXPECT_EQ(row("Neck").find("<td class=\"warn\">0 of"), std::string::npos) << row("Neck");
    EXPECT_EQ(Count(summary, "class=\"bad\""), 0);
    EXPECT_EQ(summary.find("e-0"), std::string::npos);  // fixed-point degrees, never an exponent
    // The verdict at the top of the page, and no warning.
    const std::string verdict = Element(dom, "p", "verdict");
    EXPECT_NE(verdict.find("class=\"pass\""), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("Verdict: PASS: worst limb segment 0.00"), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("0 of 72 limb bone-keys over 5.00"), std::string::npos) << verdict;
    EXPECT_EQ(Element(dom, "ul", "warnings"), "");
    // Every scene bone in the bone table, each with how it was matched.
    const std::string bones = Element(dom, "table", "scene-bones");
    EXPECT_EQ(Count(bones, "<tr class=\"mapped\">"), 21);
    EXPECT_NE(bones.find("<td>Chest</td><td>mapped</td><td>chest</td><td>name</td>"),
              std::string::npos);
}

// A recorded live take is reviewed whole: the player steps through every frame of
// animation.bvh, the error is measured at each, and a frame the take does not have is said.
TEST_F(ReportPage, ARecordedTakeIsPlayedFrameByFrame) {
    if (!fs::exists(kBvhDir + "01_01.bvh")) GTEST_SKIP() << "assimp-testmodels is not installed";
    // On the real clock a tick that load delays can land while a pose is written, and the review
    // would pair that pose with the later copy: the verdict is not what this case judges
    // (--max-error 180; a keyed take's verdict is judged on the script's clock in session_test).
    ASSERT_EQ(Session("live --skeleton " + kBvhDir + "Boxing_Toes.bvh --motion " + kBvhDir +
                      "01_01.bvh --seconds 2 --record --max-error 180"),
              0)
        << ReadAll(dir_ / "session.txt");
    const nlohmann::json session = nlohmann::json::parse(ReadAll(dir_ / "out" / "session.json"));
    const int frames = session["take"]["frames"];
    ASSERT_GE(frames, 40);  // two seconds at 30 frames a second
    EXPECT_EQ(session["review"]["frames"], frames);
    EXPECT_EQ(session["poseErrors"]["keys"].size(), static_cast<std::size_t>(frames));
    EXPECT_EQ(session["keys"].size(), 1u);  // the one snapshot at the end
    const int last = frames - 1;
    struct Case {
        std::string query;
        int shown;
        bool note;
    };
    for (const Case& c :
         {Case{"?frame=" + std::to_string(last), last, false},
          Case{"?frame=" + std::to_string(frames + 5), last, true}, Case{"?frame=x", 0, true}}) {
        SCOPED_TRACE(c.query);
        const std::string dom = Dom(c.query);
        EXPECT_NE(dom.find("data-frame=\"" + std::to_string(c.shown) + "\""), std::string::npos);
        EXPECT_NE(Element(dom, "span", "take-label")
                      .find("frame " + std::to_string(c.shown) + " of " + std::to_string(frames)),
                  std::string::npos)
            << Element(dom, "span", "take-label");
        EXPECT_EQ(Element(dom, "p", "take-note").find("hidden") == std::string::npos, c.note);
        EXPECT_EQ(Count(Element(dom, "svg", "view-front"), "class=\"char-bone side-"), 20);
    }
    const std::string summary = Element(Dom(""), "table", "error-summary");
    EXPECT_NE(summary.find(" of " + std::to_string(frames) + "</td>"), std::string::npos);
}

// A live capture's latency over its time: the time axis in seconds over the
// whole capture and the two dashed lines, each named with its value. The
// figures depend on the machine's load, so the plot is checked against the
// session's own record of them.
TEST_F(ReportPage, ALiveCapturePlotsItsLatencyOverTime) {
    if (!fs::exists(kBvhDir + "01_01.bvh")) GTEST_SKIP() << "assimp-testmodels is not installed";
    ASSERT_EQ(Session("live --skeleton " + kBvhDir + "01_01.bvh --motion " + kBvhDir +
                      "01_01.bvh --seconds 2"),
              0)
        << ReadAll(dir_ / "session.txt");
    const nlohmann::json record = nlohmann::json::parse(ReadAll(dir_ / "out" / "session.json"));
    ASSERT_EQ(record["captures"].size(), 1u);
    const nlohmann::json& capture = record["captures"][0];
    const nlohmann::json& latency = capture["sampleToSceneMs"];
    ASSERT_TRUE(latency.is_object()) << capture;
    const std::string plot = Element(Dom(""), "svg", "latency");
    ASSERT_FALSE(plot.empty());
    // Tick labels from 0, evenly spaced, reaching to within a step of the
    // capture's end.
    std::vector<double> ticks;
    const std::regex tick("class=\"tick-label\"[^>]*>([0-9.]+) s<");
    for (auto it = std::sregex_iterator(plot.begin(), plot.end(), tick);
         it != std::sregex_iterator(); ++it)
        ticks.push_back(std::stod((*it)[1]));
    ASSERT_GE(ticks.size(), 3u) << plot;
    EXPECT_EQ(ticks[0], 0.0);
    const double step = ticks[1] - ticks[0];
    for (std::size_t i = 1; i < ticks.size(); ++i)
        EXPECT_NEAR(ticks[i] - ticks[i - 1], step, dvtest::kDoubleNoise) << "tick " << i;
    const double seconds = capture["seconds"];
    EXPECT_GT(ticks.back() + step, seconds);
    EXPECT_NE(plot.find("time since Capture Start"), std::string::npos);
    for (const char* line : {"p50", "p99"}) {
        SCOPED_TRACE(line);
        const std::regex dashed("<line class=\"" + std::string(line) + "\"[^>]*stroke-dasharray=");
        EXPECT_TRUE(std::regex_search(plot, dashed)) << plot;
        char label[64];
        std::snprintf(label, sizeof label, ">%s %.2f ms<", line, latency[line].get<double>());
        EXPECT_NE(plot.find(label), std::string::npos) << label << "\n" << plot;
    }
    // One point per pose shown, as many as the record has.
    const std::size_t points = plot.find("points=\"");
    ASSERT_NE(points, std::string::npos);
    EXPECT_EQ(Count(plot.substr(points, plot.find('"', points + 8) - points), ","),
              latency["samples"].get<int>());
    EXPECT_GE(latency["samples"].get<int>(), 1);
    EXPECT_EQ(plot.find("NaN"), std::string::npos);
}

TEST_F(ReportPage, APartialMotionIsWarnedAbout) {
    if (!fs::exists(kBvhDir + "01_01.bvh")) GTEST_SKIP() << "assimp-testmodels is not installed";
    {
        std::ofstream chain(dir_ / "chain.bvh");
        chain << "HIERARCHY\nROOT Hips\n{\n  OFFSET 0 0 0\n  CHANNELS 3 Zrotation Xrotation "
                 "Yrotation\n  JOINT Chest\n  {\n    OFFSET 0 20 0\n    CHANNELS 3 Zrotation "
                 "Xrotation Yrotation\n    JOINT Head\n    {\n      OFFSET 0 20 0\n      "
                 "CHANNELS 3 Zrotation Xrotation Yrotation\n      End Site\n      {\n        "
                 "OFFSET 0 10 0\n      }\n    }\n  }\n}\nMOTION\nFrames: 2\nFrame Time: "
                 "0.1\n0 0 0 0 0 0 0 0 0\n10 0 0 0 20 0 0 0 30\n";
    }
    EXPECT_EQ(Session("pose --skeleton " + kBvhDir + "Boxing_Toes.bvh --motion chain.bvh"), 1)
        << ReadAll(dir_ / "session.txt");
    const std::string dom = Dom("");
    const std::string warnings = Element(dom, "ul", "warnings");
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings.find("the motion leaves 18 of 21 device joints without a source"),
              std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("l_forearm"), std::string::npos);
    EXPECT_NE(Element(dom, "p", "error").find("--allow-partial"), std::string::npos);
}

}  // namespace
