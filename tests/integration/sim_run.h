// Running the built dravolin-sim in a fresh temporary directory per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run_program.h"

namespace simrun {

namespace fs = std::filesystem;

inline const std::string kBin = testrun::Executable(DV_BIN_DIR, "dravolin-sim");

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
        dir_ = testrun::MakeScratchDir("dravolin-it-");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    Outcome Sim(const std::vector<std::string>& args) {
        Outcome r;
        r.exitCode = testrun::RunProgram(kBin, args, dir_, dir_ / "stdout.txt", dir_ / "stderr.txt");
        r.out = ReadAll(dir_ / "stdout.txt");
        r.err = ReadAll(dir_ / "stderr.txt");
        return r;
    }

    fs::path dir_;
};

}  // namespace simrun
