// The mappings a session makes are written in the form --mapping and
// --device-mapping read, and read back give the same session; `joints` and
// `bones` list both sides of a mapping file; a partial mapping file names
// what it leaves out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/bvh/bvh.h"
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

// Ends with a slash because the tests append file names to it directly.
const std::string kBvhDir = "/usr/share/assimp/models/BVH/";

// Splits text into its rows, dropping empty lines and those that start with '#'. Leading spaces
// are kept, which the indentation check on the `bones` listing relies on.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

// "joint = name" lines (an empty name: unmapped).
std::map<std::string, std::string> MappingFile(const fs::path& p) {
    std::map<std::string, std::string> out;
    for (const std::string& line : Lines(ReadAll(p))) {
        // The search leaves out the space after '=', so a line for an unmapped joint is found even
        // when it ends right at the '='.
        const auto eq = line.find(" =");
        EXPECT_NE(eq, std::string::npos) << line;
        // EXPECT records the failure but does not stop the function, so a line without a separator
        // has to be skipped before eq is used as a position.
        if (eq == std::string::npos) continue;
        // In "l_calf = Shin" the separator is at 6 and the name starts at 9. "l_calf =" is only 8
        // long, so the guard yields an empty name where substr(9) would throw; with a trailing
        // space the length is 9 and substr(9) is already empty.
        out[line.substr(0, eq)] = eq + 3 <= line.size() ? line.substr(eq + 3) : "";
    }
    return out;
}

// Turns a joint-to-name object of session.json into the shape MappingFile returns. A null becomes
// an empty name, so an unmapped joint compares equal in both.
std::map<std::string, std::string> Pairs(const Json& object) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : object.items()) out[k] = v.is_null() ? "" : v.get<std::string>();
    return out;
}

// Runs one session three times: with automatic mappings, with the two files that run wrote, and
// with a scene mapping that lacks two joints. Only the mapping options and the output folder
// differ, so a difference between the first two results comes from reading the files back.
TEST_F(SimRun, TheMappingFilesASessionWritesGiveTheSameSessionBack) {
    if (!fs::exists(kBvhDir + "01_01.bvh")) GTEST_SKIP() << "assimp-testmodels is not installed";
    // One skeleton family in the scene, the other driving the device: the
    // automatic mapper chooses on both sides.
    const std::vector<std::string> session = {
        "pose",     "--skeleton", kBvhDir + "Boxing_Toes.bvh", "--motion", kBvhDir + "01_01.bvh",
        "--frames", "0:600:200"};
    std::vector<std::string> first = session;
    first.insert(first.end(), {"--out", "first"});
    ASSERT_EQ(Sim(first).exitCode, 0);
    const Json made = Json::parse(ReadAll(dir_ / "first" / "session.json"));
#ifndef _WIN32
    // Another reader takes it too (python3, where it runs).
    EXPECT_EQ(PythonJson(dir_ / "first" / "session.json", "d[\"mapping\"][\"l_forearm\"]"),
              made["mapping"]["l_forearm"].get<std::string>());
#endif
    const auto scene = MappingFile(dir_ / "first" / "mapping.txt");
    const auto device = MappingFile(dir_ / "first" / "device-mapping.txt");
    // The text files and session.json must agree before the files are fed back in; otherwise the
    // second run would be compared with a different mapping.
    EXPECT_EQ(scene, Pairs(made["mapping"]));
    EXPECT_EQ(device, Pairs(made["deviceSource"]));
    // Counts joints listed, including those with an empty name.
    EXPECT_EQ(scene.size(), 21u);

    std::vector<std::string> again = session;
    again.insert(again.end(), {"--mapping", "first/mapping.txt", "--device-mapping",
                               "first/device-mapping.txt", "--out", "again"});
    const Outcome run = Sim(again);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Json read = Json::parse(ReadAll(dir_ / "again" / "session.json"));
    EXPECT_EQ(read["mapping"], made["mapping"]);
    EXPECT_EQ(read["deviceSource"], made["deviceSource"]);
    // Unmapped bones are passed over, since no line of the file gave them a joint.
    for (const Json& b : read["sceneBones"])
        if (b["status"] == "mapped") {
            EXPECT_EQ(b["matched"], "file") << b;
        }
    // The same mapping poses the character the same way.
    EXPECT_EQ(ReadAll(dir_ / "again" / "poses.csv"), ReadAll(dir_ / "first" / "poses.csv"));
    EXPECT_EQ(ReadAll(dir_ / "again" / "mapping.txt"), ReadAll(dir_ / "first" / "mapping.txt"));

    // A mapping file that leaves key joints out names them.
    std::ofstream partial(dir_ / "partial.txt");
    // Copies the 21 entries except two, one from an arm and one from a leg, so the refusal has to
    // list more than one joint.
    for (const auto& [joint, bone] : scene)
        if (joint != "l_forearm" && joint != "r_calf") partial << joint << " = " << bone << "\n";
    // The stream stays in scope until the test ends, so it is closed here to get its buffered
    // lines into the file before the command reads it.
    partial.close();
    std::vector<std::string> withPartial = session;
    withPartial.insert(withPartial.end(), {"--mapping", "partial.txt", "--out", "partial"});
    const Outcome refused = Sim(withPartial);
    EXPECT_EQ(refused.exitCode, 2);  // a bad input: nothing ran
    EXPECT_NE(refused.err.find("partial.txt: not a whole mapping: no bone for l_forearm, r_calf"),
              std::string::npos)
        << refused.err;
}

TEST_F(SimRun, JointsAndBonesListBothSidesOfAMappingFile) {
    if (!fs::exists(kBvhDir + "Boxing_Toes.bvh"))
        GTEST_SKIP() << "assimp-testmodels is not installed";
    const Outcome joints = Sim({"joints"});
    ASSERT_EQ(joints.exitCode, 0) << joints.err;
    std::map<std::string, std::string> parentOf;
    std::vector<std::string> order;
    // Each row begins with a joint and its parent, "-" standing for no parent. Checking the parent
    // against the rows already read proves that parents are listed before their children.
    for (const std::string& line : Lines(joints.out)) {
        std::istringstream in(line);
        std::string joint, parent;
        in >> joint >> parent;
        if (parent != "-") {
            EXPECT_TRUE(parentOf.count(parent)) << joint << " before its parent";
        }
        parentOf[joint] = parent;
        order.push_back(joint);
    }
    ASSERT_EQ(order.size(), 21u);
    EXPECT_EQ(parentOf["hips"], "-");
    EXPECT_EQ(parentOf["l_forearm"], "l_upperarm");
    EXPECT_EQ(parentOf["r_thigh"], "hips");
    EXPECT_EQ(parentOf["l_clavicle"], "chest");

    // bones gives each bone the joint a session's automatic mapping gives it.
    const std::string skeleton = kBvhDir + "Boxing_Toes.bvh";
    const Outcome bones = Sim({"bones", skeleton});
    ASSERT_EQ(bones.exitCode, 0) << bones.err;
    // The scene uses the skeleton just listed, so its recorded mapping is the reference for the
    // joint column of `bones`.
    ASSERT_EQ(Sim({"pose", "--skeleton", skeleton, "--motion", skeleton, "--frames", "0:2", "--out",
                   "res"})
                  .exitCode,
              0);
    const auto mapping = Pairs(Json::parse(ReadAll(dir_ / "res" / "session.json"))["mapping"]);
    std::string error;
    // Loading the file directly gives the expected names, order and parent indices, independent of
    // the printed listing.
    const auto file = simbvh::LoadBvhFile(skeleton, &error);
    ASSERT_TRUE(file) << error;
    const std::vector<std::string> rows = Lines(bones.out);
    // Rows and joints are paired by index below, so unequal counts must stop the test here.
    ASSERT_EQ(rows.size(), file->joints.size());
    std::set<std::string> placed;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::istringstream in(rows[i]);
        std::string bone, joint;
        in >> bone >> joint;
        SCOPED_TRACE(rows[i]);
        EXPECT_EQ(bone, file->joints[i].name);
        // Indented two spaces a level under its parent.
        const std::size_t indent = rows[i].find_first_not_of(' ');
        const int parent = file->joints[i].parent;
        // A negative parent marks a root, which has no row to be indented under. Otherwise a
        // parent at column 4 puts its child at column 6.
        if (parent >= 0) {
            EXPECT_EQ(indent, rows[static_cast<std::size_t>(parent)].find_first_not_of(' ') + 2);
        }
        // A bone may have no joint; its name and indentation have been checked by now.
        if (joint == "-") continue;
        EXPECT_EQ(mapping.at(joint), bone);
        placed.insert(joint);
    }
    // placed is a set, so this requires 21 different joints, not merely 21 rows with a joint.
    EXPECT_EQ(placed.size(), 21u);
    EXPECT_NE(bones.out.find("21 of 21 joints mapped: a whole mapping"), std::string::npos);

    // A skeleton the mapper cannot map whole says what is missing.
    std::ofstream(dir_ / "stick.bvh")
        << "HIERARCHY\nROOT A\n{\n OFFSET 0 0 0\n CHANNELS 3 Zrotation Yrotation Xrotation\n"
           " JOINT B\n {\n  OFFSET 0 1 0\n  CHANNELS 3 Zrotation Yrotation Xrotation\n"
           "  End Site\n  {\n   OFFSET 0 1 0\n  }\n }\n}\nMOTION\nFrames: 1\nFrame Time: 0.1\n"
           "0 0 0 0 0 0\n";
    // An incomplete mapping is a valid answer for a listing, so the exit code is 0, whereas `pose`
    // refuses an incomplete mapping file with 2.
    const Outcome stick = Sim({"bones", "stick.bvh"});
    EXPECT_EQ(stick.exitCode, 0);
    EXPECT_NE(stick.out.find("not a whole mapping, no bone for chest"), std::string::npos)
        << stick.out;
    const Outcome missing = Sim({"bones", "nope.bvh"});
    EXPECT_EQ(missing.exitCode, 2);
    // Compares the whole error output, so any extra line fails the test.
    EXPECT_EQ(missing.err, "dravolin-sim bones: nope.bvh: not found\n");
}

}  // namespace
