// What the tests of session scripts share: a scratch directory, a script
// run through the built `dravolin-sim run`, and readers of its record.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/sim_run.h"

namespace scripttest {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The built-in humanoid with its walk (60 frames), shipped with the examples.
inline const std::string kWalk = DV_SOURCE_ROOT "/examples/walk.bvh";

using simrun::ReadAll;

struct Outcome : simrun::Outcome {
    Json session;  // null when no session.json was written
};

class Scripts : public simrun::SimRun {
  protected:
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    // Runs text as t.session ({walk} stands for the walk's path) with
    // --out res and the given options (the manual clock by default).
    Outcome RunScript(std::string text,
                      const std::vector<std::string>& options = {"--manual-clock"}) {
        for (std::size_t at = text.find("{walk}"); at != std::string::npos;
             at = text.find("{walk}"))
            text.replace(at, 6, kWalk);
        Write("t.session", text);
        std::vector<std::string> args = {"run", "t.session", "--out", "res"};
        args.insert(args.end(), options.begin(), options.end());
        Outcome r;
        static_cast<simrun::Outcome&>(r) = Sim(args);
        if (fs::exists(dir_ / "res" / "session.json")) {
            r.session = Json::parse(ReadAll(dir_ / "res" / "session.json"), nullptr, false);
            EXPECT_FALSE(r.session.is_discarded()) << "session.json is not JSON";
        }
        return r;
    }
};

// The record of the step on a script line.
inline Json StepAt(const Outcome& r, int line) {
    for (const Json& s : r.session["steps"])
        if (s["line"] == line) return s;
    ADD_FAILURE() << "no step recorded for line " << line;
    return Json::object();
}

inline bool HasDebugLine(const Json& step, const std::string& part) {
    for (const Json& l : step["debugLines"])
        if (l["text"].get<std::string>().find(part) != std::string::npos) return true;
    return false;
}

inline int FailedCalls(const Json& step, const std::string& op, int code) {
    for (const Json& c : step["failedCalls"])
        if (c["operation"] == op && c["code"] == code) return c["count"];
    return 0;
}

// poses.csv rows: key -> bone -> the 12 numbers (rows 0..3 of the world
// matrix).
inline std::map<int, std::map<std::string, std::vector<double>>> Poses(const fs::path& csv) {
    std::map<int, std::map<std::string, std::vector<double>>> out;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream s(line);
        std::string cell;
        while (std::getline(s, cell, ',')) f.push_back(cell);
        if (f.size() != 16) {
            ADD_FAILURE() << "bad row: " << line;
            continue;
        }
        std::vector<double>& m = out[std::stoi(f[0])][f[3]];
        for (int i = 4; i < 16; ++i) m.push_back(std::stod(f[static_cast<std::size_t>(i)]));
    }
    return out;
}

inline double Difference(const std::vector<double>& a, const std::vector<double>& b) {
    double d = 0;
    for (std::size_t i = 0; i < 9 && i < a.size() && i < b.size(); ++i)
        d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

}  // namespace scripttest
