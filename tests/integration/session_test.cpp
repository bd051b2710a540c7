// dravolin-sim end to end: the built binary runs whole sessions on the
// stand-ins in a temporary directory, and the tests judge them only by the
// files it leaves (and its exit code and error line), working out the
// expected poses from the motion file independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/bvh/bvh.h"
#include "sim/host/host_app.h"
#include "sim/host/scenefile.h"
#include "tests/integration/sim_run.h"

namespace {

namespace fs = std::filesystem;

const std::string kBvhDir = "/usr/share/assimp/models/BVH/";
const std::string kDemoSkeleton = DV_SOURCE_ROOT "/examples/walk.bvh";

using simrun::Outcome;
using simrun::ReadAll;
using simrun::SimRun;

bool HaveBvhFiles() {
    return fs::exists(kBvhDir + "01_01.bvh");
}

// ---- poses.csv --------------------------------------------------------------

struct Row {
    int key = 0, frame = 0;
    long time = 0;
    std::string bone;
    double r[3][3];
    double t[3];
};

std::vector<Row> ReadPoses(const fs::path& p) {
    std::vector<Row> rows;
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "key,frame,time,bone,r00,r01,r02,r10,r11,r12,r20,r21,r22,tx,ty,tz");
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream s(line);
        std::string cell;
        while (std::getline(s, cell, ',')) f.push_back(cell);
        if (f.size() != 16) {
            ADD_FAILURE() << "bad row: " << line;
            continue;
        }
        Row r;
        r.key = std::stoi(f[0]);
        r.frame = std::stoi(f[1]);
        r.time = std::stol(f[2]);
        r.bone = f[3];
        for (int i = 0; i < 9; ++i) r.r[i / 3][i % 3] = std::stod(f[4 + i]);
        for (int i = 0; i < 3; ++i) r.t[i] = std::stod(f[13 + i]);
        rows.push_back(r);
    }
    return rows;
}

// ---- session.json ---------------------------------------------------------

using Json = nlohmann::json;

Json ReadJson(const fs::path& p) {
    const std::string text = ReadAll(p);
    Json j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << p << " is not JSON:\n" << text;
    return j;
}

// A {"joint": "bone" | null, ...} object as pairs; nulls are empty.
std::map<std::string, std::string> Pairs(const Json& object) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : object.items()) out[k] = v.is_null() ? "" : v.get<std::string>();
    return out;
}

std::vector<std::string> Strings(const Json& array) {
    std::vector<std::string> out;
    for (const Json& v : array) out.push_back(v.get<std::string>());
    return out;
}

// ---- rotation arithmetic (row vectors, as the BVH reader's) ----------------

using M3 = simbvh::Mat3;

// Host (x, y, z) = bvh (x, -z, y): p_host = p_bvh * C.
M3 AxisChange() {
    M3 c{};
    c.m[0][0] = 1;
    c.m[1][2] = 1;
    c.m[2][1] = -1;
    return c;
}

M3 ToHost(const M3& bvh) {
    const M3 c = AxisChange();
    return simbvh::Transpose(c) * bvh * c;
}

double AngleDegrees(const M3& a, const M3& b) {
    const M3 d = simbvh::Transpose(a) * b;
    const double tr = d.m[0][0] + d.m[1][1] + d.m[2][2];
    return std::acos(std::clamp((tr - 1) / 2, -1.0, 1.0)) * 57.29577951308232;
}

constexpr double kAngleToleranceDeg = 0.1;

// Rotation rows of a world transform, made orthonormal (the scene's scale
// is not what is compared).
M3 RotationOf(const Row& r) {
    M3 m{};
    for (int i = 0; i < 3; ++i) {
        const double len =
            std::sqrt(r.r[i][0] * r.r[i][0] + r.r[i][1] * r.r[i][1] + r.r[i][2] * r.r[i][2]);
        for (int j = 0; j < 3; ++j) m.m[i][j] = len > 0 ? r.r[i][j] / len : 0;
    }
    return m;
}

using V3 = simbvh::Vec3;

V3 Sub(const V3& a, const V3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
double Norm(const V3& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// The rotation of least angle taking direction a onto direction b (row
// vectors: a * R points along b), by Rodrigues' formula.
M3 ShortestArc(V3 a, V3 b) {
    const double la = Norm(a), lb = Norm(b);
    a = {a.x / la, a.y / la, a.z / la};
    b = {b.x / lb, b.y / lb, b.z / lb};
    V3 k{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    const double s = Norm(k), c = a.x * b.x + a.y * b.y + a.z * b.z;
    if (s < 1e-12) return M3::Identity();
    k = {k.x / s, k.y / s, k.z / s};
    const double kv[3] = {k.x, k.y, k.z};
    // Column-vector matrix R = c I + s [k]x + (1 - c) k k^T; the row-vector
    // form is its transpose.
    const double cross[3][3] = {{0, -k.z, k.y}, {k.z, 0, -k.x}, {-k.y, k.x, 0}};
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.m[j][i] = (i == j ? c : 0) + s * cross[i][j] + (1 - c) * kv[i] * kv[j];
    return r;
}

V3 ToHostPoint(const V3& p) {
    return {p.x, -p.z, p.y};
}

// The joint each device joint's rest direction runs to ("" for none).
const std::map<std::string, std::string> kChainChild = {
    {"hips", "spine"},       {"spine", "chest"},           {"chest", "neck"},
    {"neck", "head"},        {"l_clavicle", "l_upperarm"}, {"l_upperarm", "l_forearm"},
    {"l_forearm", "l_hand"}, {"r_clavicle", "r_upperarm"}, {"r_upperarm", "r_forearm"},
    {"r_forearm", "r_hand"}, {"l_thigh", "l_calf"},        {"l_calf", "l_foot"},
    {"l_foot", "l_toe"},     {"r_thigh", "r_calf"},        {"r_calf", "r_foot"},
    {"r_foot", "r_toe"}};

int JointIndex(const simbvh::Motion& m, const std::string& name) {
    for (std::size_t i = 0; i < m.joints.size(); ++i)
        if (m.joints[i].name == name) return static_cast<int>(i);
    return -1;
}

// ---------------------------------------------------------------------------

// Judges a pose session from its files alone: every scene bone that the
// session says is mapped to a device joint driven by a motion joint must
// have, at each key, its rest rotation aligned to the motion's rest and then
// turned by the motion joint's world rotation from rest,
// W_bone = W_bone_rest * A * W_joint_rest^-1 * W_joint (row vectors, host
// axes), where A is the shortest arc from the bone's rest direction (to the
// bone of the joint's chain child) to the motion's (between the two motion
// joints), or the identity when either end is unmapped or a direction is
// shorter than a hundred-thousandth of its skeleton. Returns the number of
// keys and of bone comparisons made.
std::pair<int, int> ExpectMappedBonesFollowTheMotion(const fs::path& res,
                                                     const simbvh::Motion& motion) {
    const Json json = ReadJson(res / "session.json");
    const auto mapping = Pairs(json["mapping"]);      // device joint -> scene bone
    const auto source = Pairs(json["deviceSource"]);  // device joint -> motion joint
    const std::vector<Row> rows = ReadPoses(res / "poses.csv");

    std::map<std::string, Row> rest;
    std::map<int, std::vector<Row>> keys;
    for (const Row& r : rows) {
        if (r.key < 0)
            rest[r.bone] = r;
        else
            keys[r.key].push_back(r);
    }
    std::vector<M3> restRot, nowRot;
    std::vector<simbvh::Vec3> restPos, pos;
    simbvh::WorldPose(motion, -1, restRot, restPos);
    const auto extent = [](const std::vector<V3>& points) {
        V3 lo = points.front(), hi = points.front();
        for (const V3& p : points) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        return Norm(Sub(hi, lo));
    };
    std::vector<V3> scenePoints;
    for (const auto& [bone, r] : rest) scenePoints.push_back({r.t[0], r.t[1], r.t[2]});
    // A segment shorter than 1e-5 of its skeleton's extent has no direction, as the library has it.
    const double sceneEps = 1e-5 * extent(scenePoints), motionEps = 1e-5 * extent(restPos);
    // A per device joint, in host axes.
    std::map<std::string, M3> align;
    for (const auto& [joint, child] : kChainChild) {
        align[joint] = M3::Identity();
        const std::string b0 = mapping.count(joint) ? mapping.at(joint) : "";
        const std::string b1 = mapping.count(child) ? mapping.at(child) : "";
        const int m0 = source.count(joint) ? JointIndex(motion, source.at(joint)) : -1;
        const int m1 = source.count(child) ? JointIndex(motion, source.at(child)) : -1;
        if (!rest.count(b0) || !rest.count(b1) || m0 < 0 || m1 < 0) continue;
        const V3 boneDir = Sub({rest.at(b1).t[0], rest.at(b1).t[1], rest.at(b1).t[2]},
                               {rest.at(b0).t[0], rest.at(b0).t[1], rest.at(b0).t[2]});
        const V3 motionDir = ToHostPoint(
            Sub(restPos[static_cast<std::size_t>(m1)], restPos[static_cast<std::size_t>(m0)]));
        if (Norm(boneDir) > sceneEps && Norm(motionDir) > motionEps)
            align[joint] = ShortestArc(boneDir, motionDir);
    }
    int checked = 0;
    for (const auto& [key, keyRows] : keys) {
        EXPECT_FALSE(keyRows.empty());
        if (keyRows.empty()) continue;
        simbvh::WorldPose(motion, keyRows.front().frame, nowRot, pos);
        for (const Row& r : keyRows) {
            // The device joint this bone is mapped to, and its motion joint.
            std::string joint;
            for (const auto& [j, bone] : mapping)
                if (bone == r.bone) joint = j;
            if (joint.empty() || source.count(joint) == 0 || source.at(joint).empty()) continue;
            const int mj = JointIndex(motion, source.at(joint));
            EXPECT_GE(mj, 0) << source.at(joint);
            EXPECT_TRUE(rest.count(r.bone)) << r.bone;
            if (mj < 0 || rest.count(r.bone) == 0) continue;
            const M3 want = RotationOf(rest.at(r.bone)) *
                            (align.count(joint) ? align.at(joint) : M3::Identity()) *
                            ToHost(simbvh::Transpose(restRot[static_cast<std::size_t>(mj)])) *
                            ToHost(nowRot[static_cast<std::size_t>(mj)]);
            SCOPED_TRACE("key " + std::to_string(key) + ", bone " + r.bone);
            EXPECT_LT(AngleDegrees(RotationOf(r), want), kAngleToleranceDeg);
            ++checked;
        }
    }
    return {static_cast<int>(keys.size()), checked};
}

TEST_F(SimRun, PoseSessionPutsTheMotionsWorldRotationsOnTheMappedBones) {
    if (!HaveBvhFiles()) GTEST_SKIP() << "assimp-testmodels is not installed (" << kBvhDir << ")";
    const std::string bvh = kBvhDir + "01_01.bvh";
    const Outcome run =
        Sim({"pose", "--skeleton", bvh, "--motion", bvh, "--frames", "0:1200:240", "--out", "res"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* f : {"scene.dvs", "poses.csv", "animation.bvh", "session.json", "report.html"})
        EXPECT_TRUE(fs::exists(dir_ / "res" / f)) << f;

    std::string error;
    auto motion = simbvh::LoadBvhFile(bvh, &error);
    ASSERT_TRUE(motion) << error;
    // Frames 0, 240, 480, 720, 960, each as key k at frame 240 k.
    for (const Row& r : ReadPoses(dir_ / "res" / "poses.csv")) {
        if (r.key >= 0) {
            EXPECT_EQ(r.frame, r.key * 240);
        }
    }
    const auto [keys, checked] = ExpectMappedBonesFollowTheMotion(dir_ / "res", *motion);
    EXPECT_EQ(keys, 5);
    // Hips, spine, chest, neck, head, both arms and legs at least.
    EXPECT_GE(checked, 5 * 15);
    const Json json = ReadJson(dir_ / "res" / "session.json");
    EXPECT_EQ(json["reload"]["state"], "SetupCompleted");
    EXPECT_EQ(json["reload"]["mappingWindowOpened"], false);
}

// A generated character of a film's size is written, read back and set up:
// the mapper finds the humanoid among fingers, face and cloth bones.
TEST_F(SimRun, GeneratedRigIsSetUpAndPosedByASession) {
    if (!HaveBvhFiles()) GTEST_SKIP() << "assimp-testmodels is not installed (" << kBvhDir << ")";
    const Outcome made = Sim({"rig", "--bones", "1500", "--out", "rig.bvh"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::string error;
    const auto rig = simbvh::LoadBvhFile((dir_ / "rig.bvh").string(), &error);
    ASSERT_TRUE(rig) << error;
    EXPECT_EQ(rig->joints.size(), 1500u);

    const std::string bvh = kBvhDir + "01_01.bvh";
    const Outcome run = Sim({"pose", "--skeleton", "rig.bvh", "--motion", bvh, "--frames",
                             "0:400:200", "--out", "res"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadJson(dir_ / "res" / "session.json")["reload"]["state"], "SetupCompleted");
}

TEST_F(SimRun, MappingFilesChooseTheSceneBonesAndTheMotionJoints) {
    if (!HaveBvhFiles()) GTEST_SKIP() << "assimp-testmodels is not installed (" << kBvhDir << ")";
    // One skeleton family in the scene (LeftShoulder is its upper arm), the
    // other driving the device (LeftShoulder is its clavicle there).
    const std::map<std::string, std::string> sceneMap = {{"hips", "Hips"},
                                                         {"chest", "Chest"},
                                                         {"head", "Head"},
                                                         {"l_upperarm", "LeftShoulder"},
                                                         {"l_forearm", "LeftElbow"},
                                                         {"r_upperarm", "RightShoulder"},
                                                         {"r_forearm", "RightElbow"},
                                                         {"l_thigh", "LeftHip"},
                                                         {"l_calf", "LeftKnee"},
                                                         {"r_thigh", "RightHip"},
                                                         {"r_calf", "RightKnee"}};
    const std::map<std::string, std::string> deviceMap = {{"hips", "Hips"},
                                                          {"chest", "Spine1"},
                                                          {"head", "Head"},
                                                          {"l_upperarm", "LeftArm"},
                                                          {"l_forearm", "LeftForeArm"},
                                                          {"r_upperarm", "RightArm"},
                                                          {"r_forearm", "RightForeArm"},
                                                          {"l_thigh", "LeftUpLeg"},
                                                          {"l_calf", "LeftLeg"},
                                                          {"r_thigh", "RightUpLeg"},
                                                          {"r_calf", "RightLeg"}};
    const auto write = [&](const char* name, const std::map<std::string, std::string>& m) {
        std::ofstream out(dir_ / name);
        out << "# joint = bone\n";
        for (const auto& [joint, bone] : m) out << joint << " = " << bone << "\n";
    };
    write("scene.map", sceneMap);
    write("device.map", deviceMap);

    const std::string motionFile = kBvhDir + "01_01.bvh";
    // Both mappings leave joints out on purpose, which the session warns
    // about; --allow-partial lets it succeed all the same.
    const Outcome run = Sim({"pose", "--skeleton", kBvhDir + "Boxing_Toes.bvh", "--motion",
                             motionFile, "--frames", "300:1500:400", "--mapping", "scene.map",
                             "--device-mapping", "device.map", "--allow-partial", "--out", "res"});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const Json json = ReadJson(dir_ / "res" / "session.json");
    ASSERT_EQ(json["warnings"].size(), 2u);
    EXPECT_NE(json["warnings"][0].get<std::string>().find("10 of 21 device joints"),
              std::string::npos);
    EXPECT_NE(json["warnings"][1].get<std::string>().find("spine, neck, l_hand"),
              std::string::npos);
    const auto mapping = Pairs(json["mapping"]);
    const auto source = Pairs(json["deviceSource"]);
    for (const auto& [joint, bone] : mapping) {
        SCOPED_TRACE("joint " + joint);
        EXPECT_EQ(bone, sceneMap.count(joint) ? sceneMap.at(joint) : std::string());
    }
    for (const auto& [joint, motionJoint] : deviceMap) {
        SCOPED_TRACE("device joint " + joint);
        ASSERT_TRUE(source.count(joint));
        EXPECT_EQ(source.at(joint), motionJoint);
    }
    std::string error;
    auto motion = simbvh::LoadBvhFile(motionFile, &error);
    ASSERT_TRUE(motion) << error;
    const auto [keys, checked] = ExpectMappedBonesFollowTheMotion(dir_ / "res", *motion);
    EXPECT_EQ(keys, 3);  // frames 300, 700, 1100
    EXPECT_EQ(checked, 3 * static_cast<int>(sceneMap.size()));
}

// session.json tells how far each mapped bone is from its motion, key by
// key: a character with straight legs follows a motion whose rest legs are
// apart, and the other way round, limb for limb. A segment whose two joints
// stand at one point (the chest and the neck of one family) has no direction.
TEST_F(SimRun, PoseSessionGivesEachBonesErrorAgainstItsMotion) {
    if (!HaveBvhFiles()) GTEST_SKIP() << "assimp-testmodels is not installed (" << kBvhDir << ")";
    const std::set<std::string> limbs = {"l_clavicle", "l_upperarm", "l_forearm",  "l_thigh",
                                         "l_calf",     "l_foot",     "r_clavicle", "r_upperarm",
                                         "r_forearm",  "r_thigh",    "r_calf",     "r_foot"};
    for (const auto& [skeleton, motion] :
         {std::pair{"Boxing_Toes.bvh", "01_01.bvh"}, std::pair{"01_01.bvh", "Boxing_Toes.bvh"}}) {
        SCOPED_TRACE(std::string(skeleton) + " by " + motion);
        const Outcome run = Sim({"pose", "--skeleton", kBvhDir + skeleton, "--motion",
                                 kBvhDir + motion, "--frames", "0:2000:250", "--out", "res"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Json json = ReadJson(dir_ / "res" / "session.json");
        EXPECT_TRUE(json["warnings"].empty());
        const Json& errors = json["poseErrors"];
        ASSERT_EQ(errors["keys"].size(), 8u);
        ASSERT_EQ(errors["bones"].size(), 21u);
        int segments = 0;
        for (const Json& b : errors["bones"]) {
            const std::string joint = b["joint"];
            SCOPED_TRACE(joint);
            ASSERT_EQ(b["rule"].size(), 8u);
            ASSERT_EQ(b["direction"].size(), 8u);
            EXPECT_LT(b["worstRule"].get<double>(), 0.01);
            EXPECT_LE(b["medianRule"].get<double>(), b["worstRule"].get<double>());
            if (joint == "chest") {
                for (const Json& d : b["direction"]) EXPECT_TRUE(d.is_null());
                EXPECT_TRUE(b["worstDirection"].is_null());
            }
            if (!limbs.count(joint)) continue;
            for (const Json& d : b["direction"]) {
                ASSERT_TRUE(d.is_number());
                EXPECT_LT(d.get<double>(), 0.01);
                ++segments;
            }
        }
        EXPECT_EQ(segments, 12 * 8);
        // The bone table: the mapped bones found by their names, but for a
        // chest placed by the topology.
        int byName = 0;
        for (const Json& b : json["sceneBones"]) byName += b["matched"] == "name";
        EXPECT_GE(byName, 19);
    }
}

// One BVH frame of n zero channels.
std::string Zeros(int n) {
    std::string out = "0";
    for (int i = 1; i < n; ++i) out += " 0";
    return out;
}

// A mapping that leaves device joints without a motion joint, or key joints
// without a scene bone, is warned about by name and fails the pose session
// unless --allow-partial is given.
TEST_F(SimRun, PartialMappingsAreWarnedAboutAndFailThePoseUnlessAllowed) {
    if (!HaveBvhFiles()) GTEST_SKIP() << "assimp-testmodels is not installed (" << kBvhDir << ")";
    const std::string joint3 = " CHANNELS 3 Zrotation Xrotation Yrotation\n";
    std::ofstream(dir_ / "chain.bvh")
        << "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n" + joint3 +
               " JOINT Chest\n {\n  OFFSET 0 20 0\n" + joint3 +
               "  JOINT Head\n  {\n   OFFSET 0 20 0\n" + joint3 +
               "   End Site\n   {\n    OFFSET 0 10 0\n   }\n  }\n }\n}\n"
               "MOTION\nFrames: 2\nFrame Time: 0.1\n0 0 0 0 0 0 0 0 0\n10 0 0 0 20 0 0 0 30\n";
    // Arms to the elbow, legs to the knee: a valid mapping without spine,
    // hands and feet.
    std::string limbs;
    for (const char* side : {"Left", "Right"}) {
        const std::string x = side[0] == 'L' ? "10" : "-10";
        limbs += std::string("  JOINT ") + side + "Shoulder\n  {\n   OFFSET " + x + " 20 0\n" +
                 joint3 + "   JOINT " + side + "Elbow\n   {\n    OFFSET " + x + " 0 0\n" + joint3 +
                 "    End Site\n    {\n     OFFSET " + x + " 0 0\n    }\n   }\n  }\n";
    }
    std::string legs;
    for (const char* side : {"Left", "Right"}) {
        const std::string x = side[0] == 'L' ? "8" : "-8";
        legs += std::string(" JOINT ") + side + "Hip\n {\n  OFFSET " + x + " 0 0\n" + joint3 +
                "  JOINT " + side + "Knee\n  {\n   OFFSET 0 -40 0\n" + joint3 +
                "   End Site\n   {\n    OFFSET 0 -40 0\n   }\n  }\n }\n";
    }
    std::ofstream(dir_ / "short.bvh")
        << "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n" + joint3 +
               " JOINT Chest\n {\n  OFFSET 0 30 0\n" + joint3 +
               "  JOINT Neck\n  {\n   OFFSET 0 25 0\n" + joint3 +
               "   JOINT Head\n   {\n    OFFSET 0 10 0\n" + joint3 +
               "    End Site\n    {\n     OFFSET 0 10 0\n    }\n   }\n  }\n" + limbs + " }\n" +
               legs + "}\nMOTION\nFrames: 1\nFrame Time: 0.1\n" + Zeros(12 * 3) + "\n";
    struct Case {
        const char* label;
        std::string skeleton, motion;
        const char* warning;
        // A second warning: the short skeleton's straight T and missing feet
        // cannot tell its left from its right.
        const char* alsoWarned;
        // A motion without limbs leaves the verdict nothing to judge: the take
        // is not passed, --allow-partial or not.
        bool judged;
    };
    const Case cases[] = {
        {"a motion of three joints", kBvhDir + "Boxing_Toes.bvh", "chain.bvh",
         "the motion leaves 18 of 21 device joints without a source (they follow their parent "
         "joint): spine, neck, l_clavicle",
         nullptr, false},
        {"a skeleton without spine, hands and feet", "short.bvh", kBvhDir + "01_01.bvh",
         "the skeleton leaves key joints without a bone (nothing in the scene follows them): "
         "spine, l_hand, r_hand, l_foot, r_foot",
         "the sides of the character's arms and legs were not confirmed", true},
    };
    for (const Case& c : cases) {
        for (bool allow : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (allow ? ", allowed" : ""));
            std::vector<std::string> args = {"pose",   "--skeleton", c.skeleton, "--motion",
                                             c.motion, "--out",      "res"};
            if (allow) args.push_back("--allow-partial");
            const Outcome run = Sim(args);
            const bool ok = allow && c.judged;
            EXPECT_EQ(run.exitCode, ok ? 0 : 1) << run.err;
            EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
            if (!allow) {
                EXPECT_NE(run.err.find("--allow-partial accepts this"), std::string::npos);
            }
            EXPECT_NE(run.out.find(c.judged ? "verdict: PASS" : "verdict: FAIL"), std::string::npos)
                << run.out;
            if (!c.judged) {
                EXPECT_NE(run.out.find("no limb segment could be measured"), std::string::npos);
            }
            const Json json = ReadJson(dir_ / "res" / "session.json");
            EXPECT_EQ(json["ok"], ok);
            EXPECT_EQ(json["verdict"]["pass"], c.judged);
            ASSERT_EQ(json["warnings"].size(), c.alsoWarned ? 2u : 1u);
            EXPECT_NE(json["warnings"][0].get<std::string>().find(c.warning), std::string::npos);
            if (c.alsoWarned) {
                EXPECT_NE(json["warnings"][1].get<std::string>().find(c.alsoWarned),
                          std::string::npos);
            }
        }
    }
}

TEST_F(SimRun, DemoWritesAllResultsAndTheKeysFollowTheTimeSlider) {
    const Outcome run = Sim({"demo", "--out", "out"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* f : {"scene.dvs", "poses.csv", "animation.bvh", "session.json", "report.html"})
        EXPECT_GT(fs::file_size(dir_ / "out" / f), 0u) << f;
    const Json json = ReadJson(dir_ / "out" / "session.json");
    // Each key one frame (160 ticks) after the last, each applied.
    int n = 0;
    for (const Json& k : json["keys"]) {
        SCOPED_TRACE("key " + std::to_string(n));
        EXPECT_EQ(k["key"], n);
        EXPECT_EQ(k["time"], 160L * n);
        EXPECT_EQ(k["applied"], true);
        ++n;
    }
    EXPECT_GE(n, 15);
    const std::vector<std::string> course = {"NotSet", "SetupCompleted", "Capturing", "Stopped"};
    EXPECT_EQ(Strings(json["states"]), course);

    // The exported animation reads back with one frame per key, and its
    // frames differ (the walk was keyed, not one pose held).
    std::string error;
    auto anim = simbvh::LoadBvhFile((dir_ / "out" / "animation.bvh").string(), &error);
    ASSERT_TRUE(anim) << error;
    EXPECT_EQ(anim->frameCount, n);
    ASSERT_GE(anim->frameCount, 2);
    const int arm = JointIndex(*anim, "LeftArm");
    ASSERT_GE(arm, 0);
    double widest = 0;
    for (int f = 1; f < anim->frameCount; ++f)
        widest = std::max(widest, AngleDegrees(simbvh::LocalRotation(*anim, arm, 0),
                                               simbvh::LocalRotation(*anim, arm, f)));
    EXPECT_GT(widest, 20.0);  // the arm swings 22 degrees either way
}

// What a good session shows is in the user's terms: its built-in inputs by name (not the
// temporary folder they were written to), the plug-in's normal questions as such, runs of the
// same steps as one row each; the review of its take is in session.json.
TEST_F(SimRun, AGoodSessionsReportSpeaksTheUsersTerms) {
    const Outcome run = Sim({"demo", "--out", "out"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string report = simrun::ReadAll(dir_ / "out" / "report.html");
    const std::string json = simrun::ReadAll(dir_ / "out" / "session.json");
    for (const std::string* text : {&report, &json, &run.out})
        EXPECT_EQ(text->find("dravolin-demo-"), std::string::npos);
    const Json session = Json::parse(json);
    EXPECT_EQ(session["steps"][1]["text"], "skeleton (built-in humanoid)");
    EXPECT_EQ(session["skeleton"], "built-in humanoid");
    // The setup's question whether a device drives the character yet: a normal "no".
    const Json& setup = session["steps"][5];
    ASSERT_EQ(setup["text"], "click \"Bone Settings...\"");
    ASSERT_EQ(setup["failedCalls"].size(), 1u);
    EXPECT_EQ(setup["failedCalls"][0]["expected"], true);
    EXPECT_NE(report.find("<span class=\"normal\""), std::string::npos);
    // The steps table: one row per frame's run of steps is one row for all of them.
    const std::size_t table = report.find("<table id=\"states\">");
    ASSERT_NE(table, std::string::npos);
    const std::string steps = report.substr(table, report.find("</table>", table) - table);
    const std::size_t rows =
        static_cast<std::size_t>(std::count(steps.begin(), steps.end(), '\n')) - 1;
    EXPECT_LT(rows, 30u) << "of " << session["steps"].size() << " steps";
    EXPECT_NE(steps.find(std::to_string(session["keys"].size()) + " &times; "), std::string::npos);
    EXPECT_NE(steps.find("frame 0&hellip;"), std::string::npos);
    // The take, frame by frame: its motion frames are the frames the snapshots showed.
    ASSERT_TRUE(session["review"].is_object());
    std::vector<int> shown;
    for (const Json& k : session["keys"]) shown.push_back(k["frame"]);
    EXPECT_EQ(session["review"]["motionFrames"].get<std::vector<int>>(), shown);
}

// A run whose script keys a take (auto-key on, the time slider playing) gets the same review as
// a recorded live take: every frame measured against its motion frame, in the report's take.
TEST_F(SimRun, ARunThatKeysATakeIsReviewedAndCheckedFrameByFrame) {
    if (!HaveBvhFiles()) GTEST_SKIP() << "assimp-testmodels is not installed (" << kBvhDir << ")";
    std::ofstream(dir_ / "take.session")
        << "skeleton " << kBvhDir << "Boxing_Toes.bvh\nmotion " << kBvhDir
        << "01_01.bvh realtime\npage open\nclick \"Bone Settings...\"\nanimate on\n"
        << "click \"Capture Start\"\nplay on 30\nwait 1000\nkey escape\nplay off\n";
    const Outcome run = Sim({"run", "take.session", "--out", "out", "--manual-clock"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Json session = ReadJson(dir_ / "out" / "session.json");
    const int frames = session["take"]["frames"];
    EXPECT_GE(frames, 25);  // a second at 30 frames a second
    ASSERT_TRUE(session["poseErrors"].is_object());
    EXPECT_EQ(session["poseErrors"]["keys"].size(), static_cast<std::size_t>(frames));
    EXPECT_EQ(session["review"]["motionFrames"].size(), static_cast<std::size_t>(frames));
    // The device played the motion on: the frames the take shows move on with it.
    const std::vector<int> shown = session["review"]["motionFrames"].get<std::vector<int>>();
    EXPECT_GT(shown.back(), shown.front());
    for (const Json& b : session["poseErrors"]["bones"]) {
        SCOPED_TRACE(b["bone"].get<std::string>());
        EXPECT_LT(b["medianRule"].get<double>(), 1.0);
    }
    const std::string report = simrun::ReadAll(dir_ / "out" / "report.html");
    // Frames between two keys are measured and not judged; the verdict counts the limb segments
    // of the keyed frames.
    const auto between = session["poseErrors"]["betweenKeys"].get<std::vector<int>>();
#ifndef _WIN32
    // 20 ticks and 30 frames a second of the script's clock: every third frame lies between two
    // keys. (On Windows the multimedia timer is Windows' own and ticks on the real clock, so
    // where its ticks fall among the script's frames is not the script's to say.)
    EXPECT_NEAR(static_cast<double>(between.size()), frames / 3.0, 2.0);
    EXPECT_NE(report.find(std::to_string(between.size()) + " of its frames lie between two keys"),
              std::string::npos);
#endif
    int keyedLimbs = 0;
    for (const Json& b : session["poseErrors"]["bones"]) {
        if (!b["limb"].get<bool>()) continue;
        for (std::size_t k = 0; k < b["direction"].size(); ++k)
            if (!b["direction"][k].is_null() &&
                std::find(between.begin(), between.end(), session["poseErrors"]["keys"][k]) ==
                    between.end())
                ++keyedLimbs;
    }
    EXPECT_GT(keyedLimbs, 0);
    EXPECT_EQ(session["verdict"]["measured"].get<int>(), keyedLimbs);
#ifndef _WIN32
    EXPECT_EQ(session["verdict"]["pass"], true);  // each keyed frame is the pose it was copied as
#endif
    EXPECT_NE(report.find("id=\"error-summary\""), std::string::npos);
    EXPECT_NE(report.find("id=\"view-front\""), std::string::npos);
    EXPECT_NE(report.find("max=\"" + std::to_string(frames - 1) + "\""), std::string::npos);
    // Where the build writes no animation.glb (Windows), the 3D view says it shows the bones alone.
    if (!fs::exists(dir_ / "out" / "animation.glb")) {
        EXPECT_NE(report.find("This build writes no animation.glb"), std::string::npos);
    }
}

// A large rig's report says what it leaves out to stay a page a browser opens in a moment.
TEST_F(SimRun, ALargeRigsReportSaysWhatItLeavesOut) {
    if (!HaveBvhFiles()) GTEST_SKIP() << "assimp-testmodels is not installed (" << kBvhDir << ")";
    ASSERT_EQ(Sim({"rig", "--bones", "2000", "--out", "rig.bvh"}).exitCode, 0);
    const Outcome run = Sim({"pose", "--skeleton", "rig.bvh", "--motion", kBvhDir + "01_01.bvh",
                             "--frames", "0:2400:100", "--out", "out"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Json session = ReadJson(dir_ / "out" / "session.json");
    EXPECT_EQ(session["review"]["bones"].get<int>() + session["review"]["bonesLeftOut"].get<int>(),
              2000);
    EXPECT_LT(session["review"]["bones"].get<int>(), 40);  // the driven bones and those above
    const std::string report = simrun::ReadAll(dir_ / "out" / "report.html");
    for (const char* said : {"the page leaves out 19", "id=\"pictures-note\"",
                             "pictures of 20 of the 24 snapshots", "id=\"bones-left-out\""})
        EXPECT_NE(report.find(said), std::string::npos) << said;
    // The snapshots whose pictures are left out say so where the picture would be.
    std::size_t leftOut = 0;
    for (std::size_t at = report.find("class=\"left-out\""); at != std::string::npos;
         at = report.find("class=\"left-out\"", at + 1))
        ++leftOut;
    EXPECT_EQ(leftOut, 4u);
}

// A run lists every file its results folder holds, what its save steps wrote too.
TEST_F(SimRun, ARunListsEveryResultFileItsSaveStepsWroteToo) {
    std::ofstream(dir_ / "s.session") << "skeleton " << kDemoSkeleton << "\nsave mine.dvs\n"
                                      << "expect state Capturing\n";
    const Outcome run = Sim({"run", "s.session", "--out", "out", "--manual-clock"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("s.session: 3 steps, 1 expectation failed, 0 steps failed\n"),
              std::string::npos)
        << run.out;
    for (const std::string& name : Strings(ReadJson(dir_ / "out" / "session.json")["files"])) {
        SCOPED_TRACE(name);
        EXPECT_NE(run.out.find("  " + (fs::path("out") / name).string() + "\n"), std::string::npos)
            << run.out;
    }
    EXPECT_NE(run.out.find((fs::path("out") / "mine.dvs").string()), std::string::npos) << run.out;
}

// Bad input: a clear one-line error and a non-zero exit, every time.
// A command line that cannot be run as written exits 2, as --help says,
// with one line naming the program and the command.
TEST_F(SimRun, UsageErrorsExitTwoWithOneLine) {
    const std::string w = kDemoSkeleton;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"bogus"}, "dravolin-sim: unknown command 'bogus'"},
        {{"pose", "--motion", w}, "dravolin-sim pose: --skeleton is required"},
        {{"pose", "--skeleton", w, "--motion"}, "dravolin-sim pose: --motion"},
        {{"demo", "extra"}, "dravolin-sim demo: unexpected argument 'extra'"},
        {{"demo", "--fast"}, "dravolin-sim demo: unknown option --fast"},
        {{"live", "--skeleton", w, "--motion", w, "--fps", "24"},
         "dravolin-sim live: --fps goes with --record"},
        {{"live", "--skeleton", w, "--motion", w, "--record", "--fps", "29"},
         "dravolin-sim live: --fps takes frames a second"},
        {{"live", "--skeleton", w, "--motion", w, "--seconds", "0"},
         "dravolin-sim live: --seconds"},
        {{"run"}, "dravolin-sim run: SCRIPT is required"},
        {{"run", "a", "b"}, "dravolin-sim run: unexpected argument 'b'"},
        {{"bones"}, "dravolin-sim bones: FILE is required"},
        {{"joints", "x"}, "dravolin-sim joints: unexpected argument 'x'"},
        {{"inspect"}, "dravolin-sim inspect: SCENE is required"},
        {{"open", "a", "--force"}, "dravolin-sim open: unknown option --force"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const Outcome r = Sim(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
#ifndef _WIN32
    // A file whose name holds a line break cannot be named by the command's script: refused
    // before anything runs, the break shown as \n (Windows names hold none).
    std::ofstream(dir_ / "wa\nlk.bvh") << ReadAll(w);
    const Case broken[] = {
        {{"pose", "--skeleton", "wa\nlk.bvh", "--motion", w},
         "dravolin-sim pose: --skeleton \"wa\\nlk.bvh\": a name with a line break cannot be used"},
        {{"live", "--skeleton", w, "--motion", "wa\nlk.bvh"},
         "dravolin-sim live: --motion \"wa\\nlk.bvh\": a name with a line break"},
        {{"pose", "--skeleton", w, "--motion", w, "--mapping", "a\rb.map"},
         "dravolin-sim pose: --mapping \"a\\rb.map\": a name with a line break"},
        {{"demo", "--out", "new\nres"}, "dravolin-sim demo: --out \""},
        {{"open", "wa\nlk.bvh"}, "dravolin-sim open: SCENE \"wa\\nlk.bvh\": a name with a line"},
    };
    for (const Case& c : broken) {
        SCOPED_TRACE(c.says);
        const Outcome r = Sim(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("(the session's script names its files one a line); rename it\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const char* results : {"out", "new\nres"})
            EXPECT_FALSE(fs::exists(dir_ / results)) << "the session ran";
        for (const auto& e : fs::directory_iterator(dir_))
            EXPECT_EQ(e.path().filename().string().find(".dravolin-"), std::string::npos);
    }
#endif
    const Outcome none = Sim({});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_NE(none.err.find("Usage: dravolin-sim"), std::string::npos) << none.err;
}

// Progress when stderr is a file: one line per tenth reached, once the
// session has run a second, never a bar drawn in place.
TEST_F(SimRun, ProgressIsOneLinePerTenthWhenStderrIsNotATerminal) {
    std::ofstream(dir_ / "wait.session") << "wait 1500\n";
    const Outcome r = Sim({"run", "wait.session", "--out", "w"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.progress.find('\r'), std::string::npos);
    // From the second on, a line for each tenth reached (a machine that lost
    // the CPU meanwhile reaches several at once and shows the last).
    std::istringstream lines(r.progress);
    // The script's time to 100 %, then the results stage by stage, each counting from 0 % again.
    int last = 0, scriptLast = -1, stage = 0;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        const std::string head = "dravolin-sim run: ";
        ASSERT_EQ(line.rfind(head, 0), 0u);
        const int percent = std::stoi(line.substr(head.size()));
        EXPECT_EQ(percent % 10, 0);
        EXPECT_NE(line.find("% ("), std::string::npos);
        const std::size_t results = line.find("% (results ");
        if (results == std::string::npos) {
            EXPECT_EQ(stage, 0) << "the script's progress after its results";
            EXPECT_GT(percent, last);
            EXPECT_NE(line.find("/1.5 s)"), std::string::npos);
            scriptLast = percent;
        } else {
            const int k = std::stoi(line.substr(results + 11));
            EXPECT_GT(k, stage);
            EXPECT_NE(line.find("/5: "), std::string::npos);  // the engine's four, run's one
            if (stage == 0) last = -1;
            EXPECT_GT(percent, last);
            stage = k;
        }
        last = percent;
    }
    EXPECT_EQ(scriptLast, 100);
    EXPECT_GE(stage, 1);  // the results come after it, each stage said
    // A session over within its first second prints none (a loaded machine
    // may take longer than that to start one).
    std::ofstream(dir_ / "short.session") << "wait 100\n";
    const auto started = std::chrono::steady_clock::now();
    const Outcome quick = Sim({"run", "short.session", "--out", "s"});
    const bool withinASecond = std::chrono::steady_clock::now() - started < std::chrono::seconds(1);
    EXPECT_EQ(quick.exitCode, 0) << quick.err;
    EXPECT_EQ(quick.err, "");
    if (withinASecond) {
        EXPECT_EQ(quick.progress, "");
    }
}

// One rule for every command: 2 when nothing ran (a usage error, or a bad input caught before
// the session), 1 when the session ran and failed, each with one clear line.
TEST_F(SimRun, BadInputGivesOneClearLineAndANonZeroExit) {
    if (!HaveBvhFiles()) GTEST_SKIP() << "assimp-testmodels is not installed (" << kBvhDir << ")";
    const std::string bvh = kBvhDir + "01_01.bvh";
    {
        std::ofstream(dir_ / "broken.bvh") << "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0\n";

        std::ofstream(dir_ / "stick.bvh")
            << "HIERARCHY\nROOT A\n{\n OFFSET 0 0 0\n CHANNELS 3 Zrotation Yrotation Xrotation\n"
               " JOINT B\n {\n  OFFSET 0 1 0\n  CHANNELS 3 Zrotation Yrotation Xrotation\n"
               "  End Site\n  {\n   OFFSET 0 1 0\n  }\n }\n}\nMOTION\nFrames: 1\nFrame Time: 0.1\n"
               "0 0 0 0 0 0\n";
        std::ofstream(dir_ / "noskeleton.session") << "skeleton nope.bvh\n";
        std::ofstream(dir_ / "expects.session") << "expect state Capturing\n";
        std::ofstream stick(dir_ / "long.bvh");
        stick << "HIERARCHY\nROOT A\n{\n OFFSET 0 0 0\n CHANNELS 3 Zrotation Yrotation Xrotation\n"
                 " End Site\n {\n  OFFSET 0 1 0\n }\n}\nMOTION\nFrames: 10001\nFrame Time: 0.01\n";
        for (int i = 0; i < 10001; ++i) stick << "0 0 0\n";
    }
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int exitCode;      // 1 a session that failed, 2 nothing ran
        const char* says;  // part of the error line
    };
    const Case cases[] = {
        {"frames backwards",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--frames", "10:5"},
         2,
         "B must be greater than A"},
        {"frames not numbers",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--frames", "a:b"},
         2,
         "bad frame range"},
        {"step zero",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--frames", "0:10:0"},
         2,
         "STEP must be at least 1"},
        {"frames past the motion",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--frames", "0:99999"},
         2,
         "does not fit the motion's 2752 frames"},
        {"frames past what a session keys",
         {"pose", "--skeleton", "stick.bvh", "--motion", "long.bvh", "--frames", "0:10001:1"},
         2,
         "--frames 0:10001:1 keys 10001 frames: a session keys at most 10000 (give a STEP)"},
        {"missing skeleton",
         {"pose", "--skeleton", "nope.bvh", "--motion", bvh},
         2,
         "nope.bvh: not found"},
        {"missing skeleton, live",
         {"live", "--skeleton", "nope.bvh", "--motion", bvh},
         2,
         "nope.bvh: not found"},
        {"missing skeleton, run", {"run", "noskeleton.session"}, 2, ""},
        {"missing motion", {"pose", "--skeleton", bvh, "--motion", "nope.bvh"}, 2, "nope.bvh"},
        {"broken motion", {"pose", "--skeleton", bvh, "--motion", "broken.bvh"}, 2, "broken.bvh: "},
        {"missing mapping file",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--mapping", "nope.map"},
         2,
         "nope.map: not found"},
        {"path not UTF-8",
         {"pose", "--skeleton", "bad\xff.bvh", "--motion", bvh},
         2,
         "--skeleton: the path is not UTF-8 text"},
        {"missing module",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--module", "nope.dlu"},
         2,
         "the module: nope.dlu: not found"},
        {"missing module, run",
         {"run", "noskeleton.session", "--module", "nope.dlu"},
         2,
         "nope.dlu"},
        {"missing module, info", {"info", "nope.dlu"}, 2, "nope.dlu: not found"},
        {"missing scene, open", {"open", "nope.dvs"}, 2, "nope.dvs: not found"},
        {"missing skeleton, bones", {"bones", "nope.bvh"}, 2, "nope.bvh: not found"},
        {"failed expectation, run", {"run", "expects.session"}, 1, ""},

        {"unmappable skeleton",
         {"pose", "--skeleton", "stick.bvh", "--motion", bvh},
         1,
         "the setup did not complete"},
        {"unmappable skeleton: how to map it",
         {"pose", "--skeleton", "stick.bvh", "--motion", bvh},
         1,
         "are not all mapped to the character's bones (the mapping the setup checks, NNB data, is "
         "missing or not whole): give a mapping file, joint = bone lines (--mapping FILE"},
        {"no device",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--devices", "0"},
         1,
         "no device connected"},
        {"no device, live",
         {"live", "--skeleton", bvh, "--motion", bvh, "--devices", "0"},
         1,
         "no device connected"},
        {"unknown option",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--fast"},
         2,
         "unknown option --fast"},
        {"bad seconds",
         {"live", "--skeleton", bvh, "--motion", bvh, "--seconds", "-1"},
         2,
         "--seconds"},
        {"scene that is not one", {"inspect", "stick.bvh"}, 2, ""},
        {"rig too small", {"rig", "--bones", "19", "--out", "r.bvh"}, 2, "bone count 19 outside"},
        {"rig without a file", {"rig", "--bones", "100"}, 2, "--bones and --out are needed"},
        {"rig of another shape",
         {"rig", "--bones", "100", "--shape", "star", "--out", "r.bvh"},
         2,
         "--shape takes humanoid or chains"},
        {"rig chains past the reader's depth",
         {"rig", "--bones", "500", "--shape", "chains", "--chain-length", "251", "--out", "r.bvh"},
         2,
         "--chain-length is at most 250"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome r = Sim(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.says[0] != 0) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("dravolin-sim"), 0u) << r.err;  // one line, naming the program
        }
    }
}

// A path that cannot serve gets one line with its real cause, and a mapping file is checked
// before anything runs, whichever mapping it is for.
TEST_F(SimRun, EachBadPathSaysItsCauseInOneLine) {
    if (!HaveBvhFiles()) GTEST_SKIP() << "assimp-testmodels is not installed (" << kBvhDir << ")";
    const std::string bvh = kBvhDir + "01_01.bvh";
    fs::create_directory(dir_ / "folder");
    std::ofstream(dir_ / "empty.map").close();
    std::ofstream(dir_ / "notes.txt") << "shopping list\n";
    std::ofstream(dir_ / "notes.bvh") << "shopping list\n";
    std::ofstream(dir_ / "hips_only.map") << "hips = Hips\n";
    std::ofstream(dir_ / "a_file") << "x";
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string says;  // the whole error line after "dravolin-sim COMMAND: "
    };
    const std::vector<Case> cases = {
        {"skeleton missing",
         {"pose", "--skeleton", "nope.bvh", "--motion", bvh},
         "nope.bvh: not found"},
        {"skeleton a folder",
         {"pose", "--skeleton", "folder", "--motion", bvh},
         "folder: is a folder"},
        {"skeleton not a BVH file",
         {"pose", "--skeleton", "notes.bvh", "--motion", bvh},
         "notes.bvh: line 1: not a BVH file (expected HIERARCHY, found 'shopping')"},
        {"motion not a BVH file",
         {"pose", "--skeleton", bvh, "--motion", "notes.txt"},
         "notes.txt: line 1: not a BVH file (expected HIERARCHY, found 'shopping'); a motion is "
         "read from a BVH file (the character may be any format the host's importer reads)"},
        {"motion a folder",
         {"live", "--skeleton", bvh, "--motion", "folder"},
         "folder: is a folder"},
        {"scene a folder", {"open", "folder"}, "folder: is a folder"},
        {"scene missing", {"open", "nope.dvs"}, "nope.dvs: not found"},
        {"device mapping a folder",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--device-mapping", "folder"},
         "folder: is a folder"},
        {"device mapping empty",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--device-mapping", "empty.map"},
         "empty.map: is empty"},
        {"device mapping of one joint",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--device-mapping", "hips_only.map"},
         "hips_only.map: not a whole mapping: no bone for chest, head, l_upperarm, l_forearm, "
         "r_upperarm, r_forearm, l_thigh, l_calf, r_thigh, r_calf (hips, chest, head and both "
         "arms' and legs' upper and lower segments must be mapped, each to its own bone, in one "
         "chain)"},
        {"scene mapping empty",
         {"pose", "--skeleton", bvh, "--motion", bvh, "--mapping", "empty.map"},
         "empty.map: is empty"},
        {"results folder a file", {"demo", "--out", "a_file"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome r = Sim(c.args);
        EXPECT_NE(r.exitCode, 0);
        const std::string head = "dravolin-sim " + c.args[0] + ": ";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        if (!c.says.empty()) {
            EXPECT_EQ(r.err, head + c.says + "\n");
        }
    }
    // A script's own problems are lines of the script checker's form, without the program's name.
    const Outcome script = Sim({"run", "folder"});
    EXPECT_EQ(script.exitCode, 2);
    EXPECT_EQ(script.err, "folder: is a folder\n");
    const Outcome listed = Sim({"inspect", "folder"});
    EXPECT_EQ(listed.exitCode, 2);
    EXPECT_EQ(listed.err, "dravolin-sim inspect: folder: is a folder\n");
}

// A result file that cannot be written fails the command with its one line, whichever file it is;
// the files before it were written whole.
TEST_F(SimRun, AResultFileThatCannotBeWrittenFailsTheCommand) {
    for (const char* blocked : {"scene.dvs", "animation.bvh", "session.json", "report.html"}) {
        SCOPED_TRACE(blocked);
        const std::string out = std::string("res_") + blocked;
        fs::create_directories(dir_ / out / blocked);  // a folder where the file goes
        for (const char* command : {"demo", "run"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args = {command};
            if (std::string(command) == "run") {
                std::ofstream(dir_ / "s.session") << "skeleton " << kDemoSkeleton << "\n";
                args.push_back("s.session");
            }
            args.insert(args.end(), {"--out", out});
            // A folder that is not a session's results is refused before anything runs...
            const Outcome refused = Sim(args);
            EXPECT_EQ(refused.exitCode, 2) << refused.err;
            // ... and when it is taken all the same, the one result it cannot hold fails the
            // command and nothing is moved into it.
            args.push_back("--force");
            const Outcome r = Sim(args);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(r.err, "dravolin-sim " + std::string(command) + ": " +
                                 (dir_ / out / blocked).lexically_relative(dir_).string() +
                                 ": cannot write: is a folder\n");
            EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / out), fs::directory_iterator()),
                      1);
        }
    }
}

TEST_F(SimRun, NoDeviceShowsTheSystemsOwnMessage) {
    if (!HaveBvhFiles()) GTEST_SKIP() << "assimp-testmodels is not installed";
    const std::string bvh = kBvhDir + "01_01.bvh";
    const Outcome r =
        Sim({"pose", "--skeleton", bvh, "--motion", bvh, "--devices", "0", "--out", "nd"});
    EXPECT_EQ(r.exitCode, 1);
    const Json json = ReadJson(dir_ / "nd" / "session.json");
    ASSERT_FALSE(json["messageBoxes"].empty()) << json.dump(2);
    EXPECT_EQ(json["messageBoxes"][0]["caption"], "Connect valid DRAVOLIN");
    EXPECT_EQ(json["ok"], false);
}

// A scene far deeper than a listing can indent: the indentation stops at 32 levels and the
// level is written out below them, so the listing grows with the nodes and not with their depth
// (a 200,000-level scene listed 14 GB).
TEST_F(SimRun, InspectListsADeepSceneInLinesOfBoundedLength) {
    constexpr std::size_t kLevels = 3000;
    sim::ResetHost();
    sim::Node* parent = nullptr;
    for (std::size_t i = 0; i < kLevels; ++i)
        parent = sim::TheHost().CreateNode("n" + std::to_string(i), parent);
    sim::TheHost().CreateNode("tip", parent);
    std::string error;
    ASSERT_TRUE(sim::SaveScene((dir_ / "deep.dvs").string(), &error)) << error;
    const Outcome r = Sim({"inspect", "deep.dvs"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out.substr(r.out.find("each under its parent:\n") + 23));
    std::string line;
    for (std::size_t i = 0; i <= kLevels; ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        const std::string name = i < kLevels ? "n" + std::to_string(i) : "tip";
        const std::size_t spaces = std::min<std::size_t>(i, 32) * 2 + 2;
        const std::string shown = i <= 32 ? name : "(level " + std::to_string(i) + ") " + name;
        ASSERT_EQ(line, std::string(spaces, ' ') + shown) << "node " << i;
    }
}

TEST_F(SimRun, InspectAndOpenShowTheSavedClassData) {
    ASSERT_EQ(Sim({"demo", "--out", "d"}).exitCode, 0);
    const Outcome inspect = Sim({"inspect", "d/scene.dvs"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("CLASSDATA"), std::string::npos) << inspect.out;
    // A 4-byte length and the device library's 112 bytes of mapping data.
    EXPECT_NE(inspect.out.find("plug-in class data chunk: 116 bytes"), std::string::npos)
        << inspect.out;
    // In a person's terms: the nodes under their parents, the mapping by bone name.
    EXPECT_NE(inspect.out.find("nodes (21), each under its parent:\n  Hips\n    LeftUpLeg\n"),
              std::string::npos)
        << inspect.out;
    EXPECT_NE(inspect.out.find("the mapping it holds, for this scene's 21 bones"),
              std::string::npos)
        << inspect.out;
    for (const char* line :
         {"  hips = Hips\n", "  l_forearm = LeftForeArm\n", "  r_toe = RightToeBase\n"})
        EXPECT_NE(inspect.out.find(line), std::string::npos) << line;
    // Bones renamed after the setup: the data no longer names them.
    std::ofstream(dir_ / "rename.session")
        << "open d/scene.dvs\nrename Hips Pelvis\nsave renamed.dvs\n";
    ASSERT_EQ(Sim({"run", "rename.session", "--out", "r"}).exitCode, 0);
    const Outcome renamed = Sim({"inspect", "r/renamed.dvs"});
    ASSERT_EQ(renamed.exitCode, 0) << renamed.err;
    EXPECT_NE(renamed.out.find("is for 21 bones that are not this scene's"), std::string::npos)
        << renamed.out;
    EXPECT_NE(renamed.out.find("  hips = #0\n"), std::string::npos) << renamed.out;
    const Outcome open = Sim({"open", "d/scene.dvs", "--out", "o"});
    ASSERT_EQ(open.exitCode, 0) << open.err;
    const Json shown = Json::parse(open.out, nullptr, false);
    ASSERT_FALSE(shown.is_discarded()) << open.out;
    EXPECT_EQ(shown["state"], "SetupCompleted");
    EXPECT_EQ(shown["mappingWindowOpened"], false);
    EXPECT_TRUE(fs::exists(dir_ / "o" / "scene.svg"));
}

// A short real-time capture: the figures are reported (their values depend
// on the machine), so only their presence, what no load can change between
// them, and the session's course are checked; that every tick writes a pose
// is Scripts.EveryTickOfALivePlayingDeviceWritesAPose, on the manual clock.
TEST_F(SimRun, LiveSessionFollowsThePlayingDeviceAndReportsWhatTheUserFeels) {
    if (!HaveBvhFiles()) GTEST_SKIP() << "assimp-testmodels is not installed (" << kBvhDir << ")";
    const std::string bvh = kBvhDir + "01_01.bvh";
    const Outcome run =
        Sim({"live", "--skeleton", bvh, "--motion", bvh, "--seconds", "1", "--out", "l"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Json json = ReadJson(dir_ / "l" / "session.json");
    // A pose is applied only after a tick sampled it, and each is redrawn;
    // a second of capture holds at least its first tick.
    const int ticks = json["ticks"], applies = json["applies"], redraws = json["redraws"];
    EXPECT_GE(applies, 1);
    EXPECT_LE(applies, ticks);
    EXPECT_GE(redraws, applies);
    EXPECT_TRUE(json["sampleToSceneMs"]["p50"].is_number()) << json["sampleToSceneMs"];
    EXPECT_TRUE(json["cpuShare"].is_number());
    const std::vector<std::string> course = {"NotSet", "SetupCompleted", "Capturing", "Stopped"};
    EXPECT_EQ(Strings(json["states"]), course);
    EXPECT_EQ(json["reload"]["state"], "SetupCompleted");
}

}  // namespace
