// Running the built dravolin-sim in a fresh temporary directory per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

    fs::path dir_;
};

}  // namespace simrun
