// Running the built dravolin-sim in a fresh temporary directory per test.
// Starting it without waiting, signals and python3 are Linux only.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/run_program.h"

namespace simrun {

namespace fs = std::filesystem;

inline const std::string kBin = testrun::Executable(DV_BIN_DIR, "dravolin-sim");

#ifndef _WIN32
// s as one shell word.
inline std::string Quote(const std::string& s) {
    return testrun::QuoteArgument(s);
}
#endif

inline std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file a program wrote through its C library's text streams, with "\n" line ends.
inline std::string OutputText(const fs::path& p) {
    std::string text = ReadAll(p);
#ifdef _WIN32
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
    text = lf;
#endif
    return text;
}

// err without the lines of the form "dravolin-sim COMMAND: N% (...)", which
// go to progress.
inline std::string WithoutProgress(const std::string& err, std::string* progress) {
    static const std::regex line_form(R"(dravolin-sim [a-z]+: [0-9]+% \(.*\))");
    std::string kept;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        std::string& to = std::regex_match(line, line_form) ? *progress : kept;
        to += line;
        if (!lines.eof()) to += '\n';
    }
    return kept;
}

#ifndef _WIN32
// Reads a JSON file with python3's json module, not the library that wrote
// it, and prints expression (over the document d) as python shows it: "" and
// a failure when the file does not parse.
inline std::string PythonJson(const fs::path& file, const std::string& expression) {
    const std::string cmd =
        "python3 -c 'import json, sys\nd = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
        "print(" +
        expression + ")' " + Quote(file.string()) + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << file << " does not read as JSON with python3:\n"
            << out;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return "";
    } else {
        ADD_FAILURE() << "cannot run python3";
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
#endif

// The session `live` plays, as a script for `run`, which can play it on the
// manual clock: the device's motion playing from the setup on, a capture of
// ms milliseconds ended by Escape and, with fps above 0 (`--record`),
// auto-key on and the time slider playing at fps, so each applied pose is
// keyed at its own time. The same course as `live`, every tick in its place
// whatever the machine's load.
inline std::string LiveSessionScript(const std::string& skeleton, const std::string& motion, int ms,
                                     int fps = 0) {
    std::string s = "skeleton \"" + skeleton + "\"\nmotion \"" + motion + "\" realtime\n";
    s += "page open\nclick \"Bone Settings...\"\nexpect state SetupCompleted\n";
    if (fps > 0) s += "animate on\n";
    s += "click \"Capture Start\"\nexpect state Capturing\n";
    if (fps > 0) s += "play on " + std::to_string(fps) + "\n";
    s += "wait " + std::to_string(ms) + "\nexpect state Capturing\nsnapshot\n";
    s += "key escape\nexpect state Stopped\n";
    if (fps > 0) s += "play off\n";
    return s;
}

struct Outcome {
    int exitCode = -1;
    std::string out, err;
    std::string progress;  // the progress lines, left out of err
};

// A fresh directory per test, removed afterwards; Sim runs the binary in it.
class SimRun : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testrun::MakeScratchDir("dravolin-it-");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The program's output as text (on Windows its lines end "\r\n"), and its
    // error output without the progress lines, which only a run longer than
    // the quiet first second shows, so they depend on the machine's speed.
    Outcome Sim(const std::vector<std::string>& args, const std::string& bin = kBin) {
        Outcome r;
        r.exitCode = testrun::RunProgram(bin, args, dir_, dir_ / "stdout.txt", dir_ / "stderr.txt");
        r.out = OutputText(dir_ / "stdout.txt");
        r.err = WithoutProgress(OutputText(dir_ / "stderr.txt"), &r.progress);
        return r;
    }

#ifndef _WIN32
    // Starts the binary in the test's folder without waiting, stdout and
    // stderr into NAME.out and NAME.err there, SIGINT and SIGTERM at their
    // default; the process id.
    pid_t Start(const std::vector<std::string>& args, const std::string& name) {
        const std::string out = (dir_ / (name + ".out")).string();
        const std::string err = (dir_ / (name + ".err")).string();
        std::vector<std::string> words = {kBin};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
            // Only calls that are safe after fork until the exec; the three files reach the
            // program as 0, 1 and 2 only.
            const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (chdir(dir_.c_str()) != 0 || in < 0 || o < 0 || e < 0) _exit(126);
            dup2(in, 0), dup2(o, 1), dup2(e, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        EXPECT_GT(pid, 0);
        return pid;
    }

    // Waits until the file holds text, at most seconds.
    bool WaitForText(const fs::path& file, const std::string& text, int seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (ReadAll(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Waits for a started process to end, at most seconds: its exit code,
    // 128 + N when a signal N ended it (then *bySignal, when given, is N), -1
    // when it did not end in time (it is then killed).
    int Finish(pid_t pid, int seconds, int* bySignal = nullptr) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (bySignal != nullptr) *bySignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
#endif

    fs::path dir_;
};

}  // namespace simrun
