// docs/formats.md against the files the sessions really write: every name
// session.json uses is told there, and the poses.csv header, the BVH root's
// channels and the list of result files are the ones written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/sim_run.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using simrun::Outcome;
#ifndef _WIN32
using simrun::PythonJson;
#endif
using simrun::ReadAll;
using simrun::SimRun;

const fs::path kFormats = DV_SOURCE_ROOT "/docs/formats.md";
const std::string kWalk = DV_SOURCE_ROOT "/examples/walk.bvh";
const std::string kBvh = "/usr/share/assimp/models/BVH/01_01.bvh";

// The document's prose (code blocks left out) and the words it shows as
// `code` there, blanks folded, so a name broken over two lines still counts.
struct Doc {
    std::string text;
    std::set<std::string> names;
    std::vector<std::string> blocks;  // the code blocks, in order
};

Doc ReadDoc() {
    Doc d;
    const std::string all = ReadAll(kFormats);
    std::string prose;
    std::size_t at = 0;
    while (true) {
        const std::size_t open = all.find("```", at);
        prose += all.substr(at, open == std::string::npos ? std::string::npos : open - at);
        if (open == std::string::npos) break;
        const std::size_t body = all.find('\n', open) + 1;
        const std::size_t close = all.find("```", body);
        d.blocks.push_back(all.substr(body, close - body));
        at = close + 3;
    }
    d.text = prose;
    static const std::regex code("`([^`]+)`");
    for (std::sregex_iterator i(prose.begin(), prose.end(), code), e; i != e; ++i)
        d.names.insert(std::regex_replace((*i)[1].str(), std::regex("\\s+"), " "));
    return d;
}

// Every object key in v, at any depth, with where it was first seen; the keys
// of the objects that are keyed by device joint are the joints, not names of
// the format.
void Keys(const Json& v, const std::string& where, std::map<std::string, std::string>* out) {
    if (v.is_object()) {
        for (const auto& [k, x] : v.items()) {
            out->emplace(k, where);
            if (k != "mapping" && k != "deviceSource" && k != "deviceSourceMatched")
                Keys(x, where + "." + k, out);
        }
    } else if (v.is_array()) {
        for (const Json& x : v) Keys(x, where + "[]", out);
    }
}

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

TEST_F(SimRun, TheFormatsDocumentTellsWhatTheSessionsWrite) {
    ASSERT_TRUE(fs::exists(kFormats));
    const Doc doc = ReadDoc();

    // One session of each kind; the script reaches message boxes, failed
    // device calls, expectations and a labelled snapshot.
    std::ofstream(dir_ / "faults.session")
        << "skeleton " << kWalk << "\nmotion " << kWalk << "\ndevices 0\npage open\n"
        << "click \"Bone Settings...\"\nexpect box \"No DRAVOLIN device\"\ndevices 1\n"
        << "click \"Bone Settings...\"\nclick \"Capture Start\"\nunplug\nwait 200\nplug\n"
        << "wait 100\nsnapshot \"after the cable\"\nkey escape\nexpect state Stopped\n";
    std::vector<std::vector<std::string>> runs = {
        {"demo", "--out", "demo"},
        {"run", "faults.session", "--manual-clock", "--out", "run"},
        {"live", "--skeleton", kWalk, "--motion", kWalk, "--seconds", "1", "--record",
         "--max-error", "180", "--out", "live"},
    };
    if (fs::exists(kBvh))
        runs.push_back({"pose", "--skeleton", kBvh, "--motion", kBvh, "--out", "pose"});

    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[0]);
        const Outcome o = Sim(args);
        ASSERT_EQ(o.exitCode, 0) << o.err;
        const fs::path out = dir_ / args[args.size() - 1];
#ifndef _WIN32
        // Another reader takes it too (python3, where it runs).
        ASSERT_EQ(PythonJson(out / "session.json", "d[\"command\"]"), args[0]);
#endif
        const Json j = Json::parse(ReadAll(out / "session.json"));

        std::map<std::string, std::string> keys;
        Keys(j, "", &keys);
        for (const auto& [k, where] : keys)
            EXPECT_TRUE(doc.names.count(k))
                << "session.json" << where << "." << k << " is not in docs/formats.md";
        for (const Json& f : j["files"]) {
            const std::string name = f.get<std::string>();
            if (name.size() > 4 && name.substr(name.size() - 4) == ".dvs" && name != "scene.dvs")
                continue;  // a script's own save
            EXPECT_NE(doc.text.find("| [`" + name + "`]"), std::string::npos)
                << name << " is not in the table of docs/formats.md";
        }

        // The poses.csv header is the example's, and so is the BVH root.
        ASSERT_GE(doc.blocks.size(), 3u);
        EXPECT_EQ(FirstLine(ReadAll(out / "poses.csv")), FirstLine(doc.blocks[0]));
        if (fs::exists(out / "animation.bvh")) {
            std::istringstream bvh(ReadAll(out / "animation.bvh"));
            std::string line, offset, channels;
            while (std::getline(bvh, line) && line.rfind("ROOT", 0) != 0) {
            }
            std::getline(bvh, line), std::getline(bvh, offset), std::getline(bvh, channels);
            EXPECT_NE(doc.blocks[2].find(offset + "\n" + channels + "\n"), std::string::npos)
                << offset << "\n"
                << channels;
        }
    }
}

}  // namespace
