// Ctrl-C and SIGTERM during a session: the capture is ended through the
// system as Escape ends it, every result is still written and marked as
// interrupted, the summary is printed and the exit code says which signal;
// a second signal ends the process at once, by the signal, leaving nothing.
// Linux only: SIGINT and SIGTERM are POSIX signals.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/integration/sim_run.h"

namespace {

namespace fs = std::filesystem;
using simrun::PythonJson;
using simrun::ReadAll;
using simrun::SimRun;

const std::string kBvh = "/usr/share/assimp/models/BVH/01_01.bvh";

TEST_F(SimRun, ASignalDuringALiveCaptureEndsItAsEscapeWouldAndKeepsTheResults) {
    if (!fs::exists(kBvh)) GTEST_SKIP() << "assimp-testmodels is not installed";
    struct Case {
        int signal;
        int exitCode;
        const char* name;
    };
    for (const Case& c : {Case{SIGINT, 130, "SIGINT"}, Case{SIGTERM, 143, "SIGTERM"}}) {
        SCOPED_TRACE(c.name);
        const std::string out = std::string("live-") + c.name;
        // 30 s asked for; the first progress line (10 %) shows the capture runs.
        const pid_t pid = Start(
            {"live", "--skeleton", kBvh, "--motion", kBvh, "--seconds", "30", "--out", out}, out);
        ASSERT_TRUE(WaitForText(dir_ / (out + ".err"), "dravolin-sim live: 10%", 60))
            << ReadAll(dir_ / (out + ".err"));
        ASSERT_EQ(kill(pid, c.signal), 0);
        ASSERT_EQ(Finish(pid, 60), c.exitCode) << ReadAll(dir_ / (out + ".err"));

        const std::string said = ReadAll(dir_ / (out + ".out"));
        EXPECT_NE(said.find(std::string("live session interrupted by ") + c.name),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("open " + out + "/report.html"), std::string::npos) << said;
        for (const char* f :
             {"scene.dvs", "poses.csv", "animation.bvh", "session.json", "report.html"})
            EXPECT_TRUE(fs::exists(dir_ / out / f)) << f;
        const fs::path json = dir_ / out / "session.json";
        EXPECT_EQ(PythonJson(json, "d[\"interrupted\"], d[\"signal\"], d[\"exitCode\"]"),
                  std::string("True ") + c.name + " " + std::to_string(c.exitCode));
        const nlohmann::json j = nlohmann::json::parse(ReadAll(json));
        // The capture ended through the system, well before the 30 s, and the
        // scene was saved with the mapping the setup made.
        EXPECT_EQ(j["states"].back(), "Stopped") << j["states"];
        ASSERT_EQ(j["captures"].size(), 1u);
        EXPECT_LT(j["captures"][0]["seconds"].get<double>(), 25.0);
        EXPECT_EQ(j["steps"].back()["state"], "Stopped");
        EXPECT_TRUE(j["reload"].is_null());
        const simrun::Outcome open = Sim({"open", out + "/scene.dvs", "--out", out + "-open"});
        EXPECT_EQ(open.exitCode, 0) << open.err;
        EXPECT_NE(open.out.find("\"mappingWindowOpened\": false"), std::string::npos) << open.out;
    }
}

// A 30-second recorded live take (results in out/, its output in live.out and live.err).
class RecordedTake : public SimRun {
  protected:
    void SetUp() override {
        SimRun::SetUp();
        if (!fs::exists(kBvh)) GTEST_SKIP() << "assimp-testmodels is not installed";
    }
    // Starts it and waits until the capture runs (the first progress line, 10 %): its pid, or
    // 0 (with a failure) when it does not come to that.
    pid_t StartCapture() {
        const pid_t pid = Start({"live", "--skeleton", kBvh, "--motion", kBvh, "--seconds", "30",
                                 "--record", "--out", "out"},
                                "live");
        if (WaitForText(dir_ / "live.err", "dravolin-sim live: 10%", 60)) return pid;
        ADD_FAILURE() << ReadAll(dir_ / "live.err");
        kill(pid, SIGKILL);
        Finish(pid, 10);
        return 0;
    }
};

// A recorded take cut short is still reviewed whole: every frame it keyed until the signal is
// in the take files, the review and the pose check, though no snapshot step came.
TEST_F(RecordedTake, AnInterruptedRecordedTakeIsReviewedWhole) {
    const pid_t pid = StartCapture();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    ASSERT_EQ(Finish(pid, 60), 130) << ReadAll(dir_ / "live.err");
    const nlohmann::json j = nlohmann::json::parse(ReadAll(dir_ / "out" / "session.json"));
    EXPECT_TRUE(j["keys"].empty());
    const int frames = j["take"]["frames"];
    EXPECT_GE(frames, 60);  // 3 s at 30 frames a second before the signal
    EXPECT_EQ(j["review"]["frames"], frames);
    ASSERT_TRUE(j["poseErrors"].is_object());
    EXPECT_EQ(j["poseErrors"]["keys"].size(), static_cast<std::size_t>(frames));
    // The same skeleton as the motion: every bone follows it, frame after frame.
    for (const nlohmann::json& b : j["poseErrors"]["bones"]) {
        SCOPED_TRACE(b["bone"].get<std::string>());
        EXPECT_LT(b["medianRule"].get<double>(), 0.5);
    }
    const std::string said = ReadAll(dir_ / "live.out");
    EXPECT_NE(said.find("live session interrupted by SIGINT after a take of " +
                        std::to_string(frames) + " frames"),
              std::string::npos)
        << said;
    const std::string report = ReadAll(dir_ / "out" / "report.html");
    EXPECT_NE(
        report.find("id=\"take-slider\" min=\"0\" max=\"" + std::to_string(frames - 1) + "\""),
        std::string::npos);
    EXPECT_NE(report.find("id=\"interrupted\""), std::string::npos);
}

// The second signal does not wait for anything: here it comes while the
// first one's results, a scene of 65,536 bones, are being written, and the
// folder keeps the results it held.
TEST_F(SimRun, ASecondSignalEndsTheProcessAtOnceAndLeavesThePreviousResults) {
    ASSERT_EQ(Sim({"demo", "--out", "out"}).exitCode, 0);
    ASSERT_EQ(Sim({"rig", "--bones", "65536", "--out", "big.bvh"}).exitCode, 0);
    std::ofstream(dir_ / "big.session") << "skeleton big.bvh\nwait 3000\n";
    const pid_t pid = Start({"run", "big.session", "--out", "out"}, "run");
    // A progress line: the scene is loaded and the script waits.
    ASSERT_TRUE(WaitForText(dir_ / "run.err", "dravolin-sim run: ", 120))
        << ReadAll(dir_ / "run.err");
    ASSERT_EQ(kill(pid, SIGINT), 0);
    ASSERT_TRUE(WaitForText(dir_ / "run.err", "again to quit at once", 30));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    // Told apart from the first signal's exit 130: the process is ended by the signal itself.
    int bySignal = 0;
    EXPECT_EQ(Finish(pid, 60, &bySignal), 130);
    EXPECT_EQ(bySignal, SIGINT);
    EXPECT_NE(ReadAll(dir_ / "run.err").find("SIGINT again: quitting now, nothing is written"),
              std::string::npos)
        << ReadAll(dir_ / "run.err");
    EXPECT_EQ(ReadAll(dir_ / "run.out"), "");  // no summary: it did not finish the session
    EXPECT_EQ(PythonJson(dir_ / "out" / "session.json", "d[\"command\"]"), "demo");
    // Nothing is left beside the results: the folder they were being written into is gone.
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".dravolin-"), std::string::npos) << e.path();
}

// The same for a capture's results: two signals in a row while a live capture runs leave no
// folder behind, and no results folder at all where there was none.
TEST_F(RecordedTake, TwoSignalsInARowDuringACaptureLeaveNothingBehind) {
    const pid_t pid = StartCapture();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    // The second once the first is in (two signals still pending are one).
    ASSERT_TRUE(WaitForText(dir_ / "live.err", "again to quit at once", 30));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int bySignal = 0;
    Finish(pid, 60, &bySignal);
    EXPECT_EQ(bySignal, SIGINT) << ReadAll(dir_ / "live.err");
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".dravolin-"), std::string::npos) << e.path();
}

}  // namespace
