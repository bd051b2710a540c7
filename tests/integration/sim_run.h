// Running the built dravolin-sim in a fresh temporary directory per test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace simrun {

namespace fs = std::filesystem;

inline const std::string kBin = DV_BIN_DIR "/dravolin-sim";

// s as one shell word.
inline std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

// A fresh directory per test, removed afterwards; Sim runs the binary in it.
class SimRun : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dravolin-it-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    Outcome Sim(const std::vector<std::string>& args, const std::string& bin = kBin) {
        std::string cmd = "cd " + Quote(dir_.string()) + " && " + Quote(bin);
        for (const std::string& a : args) cmd += " " + Quote(a);
        cmd += " >" + Quote((dir_ / "stdout.txt").string()) + " 2>" +
               Quote((dir_ / "stderr.txt").string()) + " </dev/null";
        const int status = std::system(cmd.c_str());
        Outcome r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadAll(dir_ / "stdout.txt");
        r.err = ReadAll(dir_ / "stderr.txt");
        return r;
    }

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
    // 128 + N when a signal N ended it, -1 when it did not end in time (it is
    // then killed).
    int Finish(pid_t pid, int seconds) {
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
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    fs::path dir_;
};

}  // namespace simrun
