// Ctrl-C and SIGTERM during a session: the capture is ended through the
// system as Escape ends it, every result is still written and marked as
// interrupted, the summary is printed and the exit code says which signal;
// a second signal ends the process at once, by the signal, leaving nothing.
// Linux only: SIGINT and SIGTERM are POSIX signals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/integration/sim_run.h"

namespace {

namespace fs = std::filesystem;
using simrun::PythonJson;
using simrun::ReadAll;
using simrun::SimRun;

const std::string kBvh = "/usr/share/assimp/models/BVH/01_01.bvh";

// A glTF model whose triangle's points are in the buffer file model.bin beside it.
constexpr const char* kModel =
    R"({"asset": {"version": "2.0"}, "buffers": [{"uri": "model.bin", "byteLength": 36}],)"
    R"( "bufferViews": [{"buffer": 0, "byteLength": 36}], "accessors": [{"bufferView": 0,)"
    R"( "componentType": 5126, "count": 3, "type": "VEC3", "max": [0, 0, 0], "min": [0, 0, 0]}],)"
    R"( "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}], "nodes": [{"name":)"
    R"( "Plate", "mesh": 0}], "scenes": [{"nodes": [0]}], "scene": 0})";

// Whether the process parent has a child running the model reader.
bool ReaderRunsUnder(pid_t parent) {
    return testrun::ChildRuns(parent, "dravolin-import-reader");
}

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
        // The signal ended the capture through the system, as Escape does (not
        // the end of the 30 s wait), and the scene was saved with the mapping
        // the setup made.
        EXPECT_EQ(j["states"].back(), "Stopped") << j["states"];
        ASSERT_EQ(j["captures"].size(), 1u);
        EXPECT_EQ(j["steps"].back()["text"], std::string("interrupted by ") + c.name +
                                                 ": the capture still runs; Escape pressed");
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

// A signal while a model file is read ends the reading at once and the session as any
// interrupted session ends: the model's buffer is a FIFO nobody writes, so its reader waits in
// opening it, when the script is checked or, once the check has read the model, when its step
// runs. The commands waited for their reader's 120 s, or blamed the file.
TEST_F(SimRun, ASignalWhileAModelIsReadEndsTheSessionAsInterrupted) {
    if (!fs::exists(kBvh)) GTEST_SKIP() << "assimp-testmodels is not installed";
    std::ofstream(dir_ / "model.gltf") << kModel;
    std::ofstream(dir_ / "check.session") << "skeleton model.gltf\npage open\n";
    std::ofstream(dir_ / "step.session") << "wait 1000\nskeleton model.gltf\npage open\n";
    const struct {
        const char* label;
        std::vector<std::string> args;
        bool whileChecked;  // the FIFO is there when the script is checked
        int signal;
    } cases[] = {
        {"run, while checked", {"run", "check.session"}, true, SIGTERM},
        {"run, while its step runs", {"run", "step.session"}, false, SIGINT},
        {"pose, while checked",
         {"pose", "--skeleton", "model.gltf", "--motion", kBvh},
         true,
         SIGTERM},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = "out" + std::to_string(n++);
        fs::remove(dir_ / "model.bin");
        if (c.whileChecked) {
            ASSERT_EQ(mkfifo((dir_ / "model.bin").c_str(), 0600), 0);
        } else {
            std::ofstream(dir_ / "model.bin", std::ios::binary) << std::string(36, '\0');
        }
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", out});
        const pid_t pid = Start(args, out);
        if (!c.whileChecked) {
            // Checked: the session's folder is made; then the file becomes the FIFO.
            bool made = false;
            for (int i = 0; i < 3000 && !made; ++i) {
                for (const auto& e : fs::directory_iterator(dir_))
                    made = made || e.path().filename().string().rfind("." + out + ".", 0) == 0;
                usleep(5000);
            }
            ASSERT_TRUE(made) << ReadAll(dir_ / (out + ".err"));
            ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
            fs::rename(dir_ / "fifo", dir_ / "model.bin");
        }
        bool reading = false;
        for (int i = 0; i < 3000 && !reading; ++i) {
            reading = ReaderRunsUnder(pid);
            usleep(5000);
        }
        ASSERT_TRUE(reading) << ReadAll(dir_ / (out + ".err"));
        usleep(200000);  // into its waiting
        ASSERT_EQ(kill(pid, c.signal), 0);
        EXPECT_EQ(Finish(pid, 30), 128 + c.signal) << ReadAll(dir_ / (out + ".err"));
        EXPECT_FALSE(ReaderRunsUnder(pid));
        const nlohmann::json j =
            nlohmann::json::parse(ReadAll(dir_ / out / "session.json"), nullptr, false);
        ASSERT_TRUE(j.is_object()) << ReadAll(dir_ / (out + ".err"));
        EXPECT_EQ(j["interrupted"], true);
        EXPECT_EQ(j["exitCode"], 128 + c.signal);
        EXPECT_EQ(ReadAll(dir_ / (out + ".err")).find("broke down"), std::string::npos);
        // A step cut short says so.
        if (!c.whileChecked) {
            EXPECT_EQ(j["steps"][1]["error"], "skeleton: model.gltf: reading it was interrupted")
                << j["steps"];
        }
    }
}

}  // namespace
