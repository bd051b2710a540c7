// Real characters through the whole chain, in process: a skinned sample file through the host's
// character import, "Bone Settings..." with the automatic mapper, and a CMU capture played on the
// device, sampled and applied to the scene frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "device/connection.h"
#include "plugin/DRAVMCUtil.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/dvpdk/models.h"
#include "sim/host/assimp_import.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/importer.h"
#include "skeleton/skeleton.h"
#include "tests/common/character_samples.h"
#include "tests/common/temp_dir.h"
#include "tests/common/tolerances.h"
#include "tests/common/utility_fixture.h"
#include "tests/integration/sim_run.h"

#ifdef DV_HAVE_ASSIMP

namespace {

namespace fs = std::filesystem;
using namespace charsamples;

// The model's initial matrices against the file's bind transforms.
constexpr float kBindTolerance = dvtest::kChainNoise;
// A limb segment's direction against the capture's, in degrees.
constexpr double kDirectionToleranceDeg = 0.5;

// A model matrix back in the host's form; bone 0's rows (x, z, -y) turned back into (x, y, z).
Matrix3 FromDevice(const std::array<float, 16>& d, bool firstBone) {
    // The 16 floats are four rows of four, of which the fourth column is dropped. For bone 0 a
    // host row (1, 2, 3) is stored as (1, 3, -2), and (row[0], -row[2], row[1]) gives (1, 2, 3)
    // again.
    Matrix3 m;
    for (int r = 0; r < 4; ++r) {
        const float* row = &d[static_cast<std::size_t>(r) * 4];
        m.SetRow(r, firstBone ? Point3(row[0], -row[2], row[1]) : Point3(row[0], row[1], row[2]));
    }
    return m;
}

// Works on a copy, so the caller's matrix keeps its translation.
Matrix3 Linear(const Matrix3& m) {
    Matrix3 l = m;
    l.NoTrans();
    return l;
}

double AngleDeg(const Point3& a, const Point3& b) {
    // Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN; the
    // clamp keeps parallel directions at 0 degrees.
    const double c = DotProd(a.Normalize(), b.Normalize());
    return std::acos(std::clamp(c, -1.0, 1.0)) * 57.29577951308232;
}

// The angle of the rotation taking a's rotation rows to b's (rows made unit length first).
double RotationAngleDeg(const Matrix3& a, const Matrix3& b) {
    Matrix3 ua, ub;
    // Unit rows take the scale out, which would otherwise change the trace below.
    for (int r = 0; r < 3; ++r) {
        ua.SetRow(r, a.GetRow(r).Normalize());
        ub.SetRow(r, b.GetRow(r).Normalize());
    }
    const Matrix3 d = Inverse(ua) * ub;
    // The trace of a rotation by t is 1 + 2 cos t. A quarter turn has trace 1, so (1 - 1) / 2 = 0
    // and acos gives 90 degrees.
    const double tr = d.m[0][0] + d.m[1][1] + d.m[2][2];
    return std::acos(std::clamp((tr - 1) / 2, -1.0, 1.0)) * 57.29577951308232;
}

// Turns the motion file's y-up axes into the host's z-up ones: (1, 2, 3) becomes (1, -3, 2). It
// changes no lengths, which is enough for comparing directions.
Point3 BvhPointToHost(const simbvh::Vec3& p) {
    return Point3(static_cast<float>(p.x), static_cast<float>(-p.z), static_cast<float>(p.y));
}

// A name that is not in the list gives -2, which is no valid index, so a missing bone fails the
// caller's check instead of passing for bone 0.
int IndexOf(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -2 : static_cast<int>(it - names.begin());
}

// One sample file to import; the label names it in failure traces and in the recorded results.
struct Character {
    std::string label;
    std::string path;
    float unit;  // host units per file unit
};

class CharacterRun : public ::testing::Test {
  protected:
    // Skipping in SetUp keeps the test body from running without its sample files.
    void SetUp() override {
        if (!Installed()) GTEST_SKIP() << "assimp-testmodels is not installed";
    }

    // The humanoid sample as shipped (X) and written in the other formats.
    std::vector<Character> Humanoids() {
        std::vector<Character> out{{"X", kHumanoid, 1.0f}};
        for (const Written& w : kWrittenFormats) {
            std::string error;
            const std::string path = WriteHumanoid(dir_.string(), w, &error);
            EXPECT_FALSE(path.empty()) << w.label << ": " << error;
            if (!path.empty()) out.push_back({w.label, path, w.unit});
        }
        return out;
    }

    // A fresh host, utility and device with the character imported and a capture loaded.
    void Load(const Character& c) {
        // The device must be plugged in before a motion can be loaded on it, and InitDvPdk comes
        // last, when both scene and device are ready. A failed ASSERT leaves only this function,
        // so callers check HasFatalFailure before going on.
        utiltest::FreshUtility();
        device_ = simdv::PlugDevice();
        std::string error;
        ASSERT_TRUE(sim::ImportFile(c.path, {}, &error, &imported_)) << error;
        ASSERT_TRUE(simdv::LoadMotionFile(device_, kCapture, std::nullopt, &error)) << error;
        ASSERT_TRUE(InitDvPdk(theUtil));
    }

    // Must stay declared before dir_, which is bound to this object's path when the fixture is
    // built.
    testutil::TempDir temp_{"dravolin-character"};
    const fs::path& dir_ = temp_.path();
    DvPdkHandle device_ = DVPDK_NO_HANDLE;
    sim::ImportFileResult imported_;
};

TEST_F(CharacterRun, HumanoidsMapFromTheirBindPoseAndFollowTheCapture) {
    std::string error;
    // The same capture the device plays, read here directly, so that the expected directions do
    // not pass through the plugin.
    auto motion = simbvh::LoadBvhFile(kCapture, &error);
    ASSERT_TRUE(motion) << error;
    std::vector<simbvh::Mat3> rot;
    std::vector<simbvh::Vec3> pos;

    for (const Character& c : Humanoids()) {
        SCOPED_TRACE(c.label);
        Load(c);
        if (HasFatalFailure()) return;
        // Pose the scene away from the binding posture: the frames must not come from it.
        const char* posed[] = {"B_UpperArm_Left", "B_Knee_Right", "B_Spine2"};
        for (const char* name : posed) {
            sim::Node* n = sim::TheHost().FindNode(name);
            ASSERT_NE(n, nullptr) << name;
            // With row vectors, a rotation multiplied in front turns the bone about its own origin
            // and leaves its position alone. 0.7 radians is about 40 degrees, well over the 30
            // asked for below.
            n->SetLocalTM(0, RotateYMatrix(0.7f) * n->LocalTM(0), false);
        }

        ::Setup(theUtil, true);
        ASSERT_EQ(theUtil.captureState, SetupCompleted)
            << ::testing::PrintToString(sim::DebugLines());
        const auto info = simdv::InspectModel(theUtil.characterHandle);
        ASSERT_TRUE(info.has_value());

        // The automatic mapper's result.
        const std::pair<int, const char*> expected[] = {{simdv::kHips, "B_Root_Pelvis_L"},
                                                        {simdv::kSpine, "B_Spine1"},
                                                        {simdv::kChest, "B_Spine4"},
                                                        {simdv::kNeck, "B_Root_Neck_T"},
                                                        {simdv::kHead, "B_Neck"},
                                                        {simdv::kLClavicle, "B_Clavicle_Left"},
                                                        {simdv::kLUpperArm, "B_UpperArm_Left"},
                                                        {simdv::kLForeArm, "B_ForeArm_Left"},
                                                        {simdv::kLHand, "B_Hand_Left"},
                                                        {simdv::kRUpperArm, "B_UpperArm_Right"},
                                                        {simdv::kRForeArm, "B_ForeArm_Right"},
                                                        {simdv::kLThigh, "B_Hip_Left"},
                                                        {simdv::kLCalf, "B_Knee_Left"},
                                                        {simdv::kLFoot, "B_Ankle_Left"},
                                                        {simdv::kRThigh, "B_Hip_Right"},
                                                        {simdv::kRCalf, "B_Knee_Right"},
                                                        {simdv::kRToe, "B_Toe_Right"}};
        // IndexOf gives -2 for a bone the model lacks, so a renamed or dropped bone shows up here
        // as a mismatch.
        for (const auto& [joint, bone] : expected)
            EXPECT_EQ(info->mapping[static_cast<std::size_t>(joint)], IndexOf(info->names, bone))
                << simdv::JointName(joint);

        // Each bone below a bound parent starts from its bind transform relative to the parent's,
        // straight from the file's offset matrices: Inverse(offset_i) * offset_parent, in host
        // axes. The posed bones would give other matrices.
        FileReading file;
        ASSERT_TRUE(ReadFile(c.path, file, &error)) << error;
        // Takes file space to host space: the root node's rotation and scale, then the change of
        // axes and units.
        const Matrix3 k =
            Linear(RowForm(file.scene->mRootNode->mTransformation)) * YUpToHost(c.unit);
        int compared = 0;
        // Bone 0 is left out: its rows are stored in other axes, and it has no parent to be
        // relative to.
        for (std::size_t i = 1; i < info->names.size(); ++i) {
            const int p = info->parents[i];
            if (p < 0) continue;
            // Offsets from one mesh that both bones deform.
            const std::map<std::string, Matrix3>* mesh = nullptr;
            // An offset matrix starts from its own mesh's space. That space cancels out of
            // Inverse(offset_i) * offset_parent only when both offsets belong to the same mesh.
            for (const auto& m : file.offsets)
                if (m.count(info->names[i]) && m.count(info->names[static_cast<std::size_t>(p)]))
                    mesh = &m;
            if (mesh == nullptr) continue;
            SCOPED_TRACE(info->names[i]);
            // Inverse(k) * M * k expresses the relative transform in host axes. A uniform scale in
            // k cancels in the rotation part but stays in the translation, so a factor of 100
            // makes an offset of 0.3 into 30.
            const Matrix3 want = Inverse(k) *
                                 (Inverse(mesh->at(info->names[i])) *
                                  mesh->at(info->names[static_cast<std::size_t>(p)])) *
                                 k;
            utiltest::ExpectMatrixNear(FromDevice(info->initial[i], false), want, kBindTolerance);
            ++compared;
        }
        // Bones without a shared mesh are skipped silently, so this makes sure that enough were
        // compared for the loop to mean something.
        EXPECT_GE(compared, 50);
        // The counter-check: for the bones turned above, the scene's local transform must differ
        // clearly from the initial one, or the comparison could not tell the bind pose from the
        // posed scene.
        for (const char* name : posed) {
            const int i = IndexOf(info->names, name);
            // Rules out both a missing name (-2) and bone 0, for which the parent node and the
            // plain row order used below would not fit.
            ASSERT_GT(i, 0);
            INode* n = theUtil.boneList[static_cast<std::size_t>(i)].node;
            // A node's world matrix times the inverse of its parent's gives its transform relative
            // to the parent.
            const Matrix3 sceneLocal = n->GetNodeTM(0) * Inverse(n->GetParentNode()->GetNodeTM(0));
            EXPECT_GT(
                RotationAngleDeg(sceneLocal,
                                 FromDevice(info->initial[static_cast<std::size_t>(i)], false)),
                30.0)
                << name << " would pass from the scene pose as well";
        }

        // Follow the capture: the device turns each mapped bone from its rest by its joint's turn
        // after lining up the rest directions, so every limb segment of the character points
        // where the capture's does, whatever the two rest poses (this one's arms hang down, the
        // capture's stand out).
        const simdv::JointMap source = simdv::MotionMap(device_);
        // Each pair is a segment's upper and lower joint, by the device's joint numbers;
        // info->mapping turns them into bones and source into joints of the motion.
        const std::pair<int, int> limbs[] = {
            {simdv::kLUpperArm, simdv::kLForeArm}, {simdv::kLForeArm, simdv::kLHand},
            {simdv::kRUpperArm, simdv::kRForeArm}, {simdv::kRForeArm, simdv::kRHand},
            {simdv::kLThigh, simdv::kLCalf},       {simdv::kLCalf, simdv::kLFoot},
            {simdv::kRThigh, simdv::kRCalf},       {simdv::kRCalf, simdv::kRFoot}};
        double worstLimb = 0;
        int checked = 0;
        // Bone indices of the device's model are used for the utility's boneList as well, so both
        // lists must have the same order.
        const auto at = [&](int bone) {
            return theUtil.boneList[static_cast<std::size_t>(bone)].node->GetNodeTM(0).GetTrans();
        };
        for (int frame = 0; frame < motion->frameCount; frame += 250) {
            // The order matters: the device is set to the frame, the plugin samples it, and only
            // then is the sample written to the scene. WorldPose gives the reference for the same
            // frame.
            ASSERT_TRUE(simdv::SetMotionFrame(device_, frame));
            CaptureDrav(theUtil);
            ApplyPose(theUtil);
            simbvh::WorldPose(*motion, frame, rot, pos);
            for (const auto& [from, to] : limbs) {
                const int b0 = info->mapping[static_cast<std::size_t>(from)];
                const int b1 = info->mapping[static_cast<std::size_t>(to)];
                const int m0 = source[static_cast<std::size_t>(from)];
                const int m1 = source[static_cast<std::size_t>(to)];
                // Checked before use, as a negative index cast to size_t would read far outside
                // the lists.
                ASSERT_TRUE(b0 >= 0 && b1 >= 0 && m0 >= 0 && m1 >= 0) << simdv::JointName(from);
                // Only the direction from one joint to the next is compared, so differences in
                // limb length, body size and place in the scene do not count.
                const double error = AngleDeg(
                    at(b1) - at(b0), BvhPointToHost(pos[static_cast<std::size_t>(m1)]) -
                                         BvhPointToHost(pos[static_cast<std::size_t>(m0)]));
                EXPECT_LT(error, kDirectionToleranceDeg)
                    << "frame " << frame << ", " << simdv::JointName(from);
                worstLimb = std::max(worstLimb, error);
                ++checked;
            }
        }
        // Eight limbs at 12 frames, 0 to 2750 in steps of 250. A capture of another length would
        // change this number.
        EXPECT_EQ(checked, 8 * 12);
        std::printf("[ %s ] worst limb direction error %.4f degrees\n", c.label.c_str(), worstLimb);
        RecordProperty(c.label + " worst limb direction error (degrees)",
                       std::to_string(worstLimb));
    }
}

TEST_F(CharacterRun, NonHumanoidSkeletonsGiveTheMappersFailure) {
    // Two bone chains, a stick of two bones and a four-legged animal.
    const Character samples[] = {
        {"FBX two chains", kModels + "FBX/animation_with_skeleton.fbx", 1},
        {"FBX branching chain", kModels + "FBX/huesitos.fbx", 1},
        {"glTF two bones", kModels + "glTF2/simple_skin/simple_skin.gltf", 100},
        {"X quadruped", kModels + "X/Testwuson.X", 1}};
    for (const Character& c : samples) {
        SCOPED_TRACE(c.label);
        Load(c);
        if (HasFatalFailure()) return;
        // Bones were imported, so the failure below comes from the mapping and not from an empty
        // scene.
        EXPECT_FALSE(imported_.bones.empty());
        ::Setup(theUtil, true);
        // A failed mapping must leave the utility as not set up, so that no capture can start from
        // it.
        EXPECT_EQ(theUtil.captureState, NotSet);
        const auto lines = sim::DebugLines();
        // The line is compared whole, its line break included.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "[Setup()] No NNB data\n"), lines.end())
            << ::testing::PrintToString(lines);
        // One Setup opens the mapping window once, also when the mapping fails; the count has to
        // start again for each sample.
        EXPECT_EQ(simdv::MappingWindowOpenCount(), 1);
    }
}

// ---- the command-line host on character files -----------------------------------------

using simrun::SimRun;

// Runs the command-line program on character files in a scratch directory and judges its exit
// code, its error text and the files it writes.
class CharacterSession : public simrun::SimRun {
  protected:
    void SetUp() override {
        // The skip returns from SetUp, so the base class is set up only when the samples are
        // there.
        if (!Installed()) GTEST_SKIP() << "assimp-testmodels is not installed";
        SimRun::SetUp();
    }
};

// World positions per key and bone from poses.csv (key -1: the rest rows).
std::map<int, std::map<std::string, Point3>> KeyPositions(const fs::path& csv) {
    std::map<int, std::map<std::string, Point3>> out;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
        // A row with another number of cells is reported and passed over, since the fixed columns
        // below would not exist in it.
        if (f.size() != 16) {
            ADD_FAILURE() << "bad row: " << line;
            continue;
        }
        // Column 0 is the key, 3 the node's name and 13 to 15 the last matrix row, the position.
        // Where two nodes share a name at one key, the later row replaces the earlier.
        out[std::stoi(f[0])][f[3]] = Point3(std::stof(f[13]), std::stof(f[14]), std::stof(f[15]));
    }
    return out;
}

TEST_F(CharacterSession, PoseSessionsTakeSkinnedCharactersAndTheirLimbsFollowTheCapture) {
    std::string error;
    const std::string character = WriteHumanoid(dir_.string(), kWrittenFormats[0], &error);
    ASSERT_FALSE(character.empty()) << error;
    const simrun::Outcome run = Sim({"pose", "--skeleton", character, "--motion", kCapture,
                                     "--frames", "0:1200:400", "--out", "res"});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const auto json = nlohmann::json::parse(simrun::ReadAll(dir_ / "res" / "session.json"));
    const auto& mapping = json.at("mapping");      // device joint -> scene bone
    const auto& source = json.at("deviceSource");  // device joint -> motion joint
    EXPECT_EQ(mapping.at("l_upperarm"), "B_UpperArm_Left");
    EXPECT_EQ(mapping.at("r_calf"), "B_Knee_Right");
    auto motion = simbvh::LoadBvhFile(kCapture, &error);
    ASSERT_TRUE(motion) << error;
    std::vector<simbvh::Mat3> rot;
    std::vector<simbvh::Vec3> pos;
    const auto keys = KeyPositions(dir_ / "res" / "poses.csv");
    int checked = 0;
    for (const auto& key : json.at("keys")) {
        // The frame is read from the session's own record, so the reference pose is taken at the
        // frame the program says it used.
        const int k = key.at("key"), frame = key.at("frame");
        simbvh::WorldPose(*motion, frame, rot, pos);
        // Finds a motion joint's position by name. An unknown name is reported as a failure, and
        // the origin is returned only so that the loop can go on.
        const auto joint = [&](const std::string& name) {
            for (std::size_t i = 0; i < motion->joints.size(); ++i)
                if (motion->joints[i].name == name) return BvhPointToHost(pos[i]);
            ADD_FAILURE() << "no motion joint " << name;
            return Point3();
        };
        // These are device joint names, the keys of both maps: "l_upperarm" leads through mapping
        // to B_UpperArm_Left in poses.csv and through source to a joint of the motion.
        for (const auto& [from, to] : {std::pair{"l_upperarm", "l_forearm"},
                                       {"r_forearm", "r_hand"},
                                       {"l_thigh", "l_calf"},
                                       {"r_calf", "r_foot"}}) {
            const Point3 character =
                keys.at(k).at(mapping.at(to)) - keys.at(k).at(mapping.at(from));
            const Point3 capture = joint(source.at(to)) - joint(source.at(from));
            EXPECT_LT(AngleDeg(character, capture), kDirectionToleranceDeg)
                << "key " << k << ", " << from;
            ++checked;
        }
    }
    // Three keys with four limbs each; a run that wrote fewer keys would fail here instead of
    // passing with less checked.
    EXPECT_EQ(checked, 3 * 4);
    // The report draws the skinned mesh in every scene picture.
    const std::string report = simrun::ReadAll(dir_ / "res" / "report.html");
    int filled = 0;
    // Counts each occurrence of the marker; searching on from at + 1 moves past the one just
    // found.
    for (std::size_t at = report.find("class=\"mesh\" fill=\"#"); at != std::string::npos;
         at = report.find("class=\"mesh\" fill=\"#", at + 1))
        ++filled;
    // More than 2000 in total, an average of over 500 for each of the four pictures.
    EXPECT_GT(filled, 4 * 500);  // the rest picture and three keys
}

// The test models' humanoid, shipped as X and written as every other format that maps (glTF,
// its binary form, FBX, Collada): each is mapped with its sides confirmed by its rest pose (its
// names agree), and its take passes the verdict, every arm and leg segment within the default
// threshold of the capture's at every key.
TEST_F(CharacterSession, EveryFormatOfTheHumanoidPassesItsVerdict) {
    std::vector<std::pair<std::string, std::string>> characters = {{"X", kHumanoid}};
    for (const Written& w : kWrittenFormats) {
        if (w.via) continue;  // the copies through a second format: ACopyWrittenFrom... below
        std::string error;
        const std::string path = WriteHumanoid(dir_.string(), w, &error);
        ASSERT_FALSE(path.empty()) << error;
        characters.emplace_back(w.label, path);
    }
    ASSERT_EQ(characters.size(), 5u);
    int n = 0;
    for (const auto& [label, path] : characters) {
        SCOPED_TRACE(label);
        const std::string out = "res-" + std::to_string(n++);
        const simrun::Outcome run = Sim({"pose", "--skeleton", path, "--motion", kCapture,
                                         "--frames", "0:2400:300", "--out", out});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string verdict = run.out.substr(run.out.rfind("verdict: "));
        EXPECT_EQ(verdict.rfind("verdict: PASS: worst limb segment ", 0), 0u) << run.out;
        std::printf("[ %s ] %s", label.c_str(), verdict.c_str());
        const auto json = nlohmann::json::parse(simrun::ReadAll(dir_ / out / "session.json"));
        EXPECT_TRUE(json.at("warnings").empty()) << json.at("warnings").dump();
        EXPECT_EQ(json.at("verdict").at("pass"), true);
        EXPECT_EQ(json.at("verdict").at("measured"), 12 * 8);
        EXPECT_LT(json.at("verdict").at("worst").at("degrees").get<double>(),
                  kDirectionToleranceDeg);
    }
}

// The humanoid written as Collada from the library's FBX reading (its offsets from the mesh nodes'
// turned spaces) used to come in bound a quarter turn off (its neck 143 degrees off its motion at
// every key, its head bones a fortieth of its height from where they belong): posed by the
// capture, every bone of it stands where the shipped humanoid's does at every
// key (in metres, to a ten-thousandth of its height), and session.json and the report say what
// the importer found in each file.
TEST_F(CharacterSession, ACopyWrittenFromAnotherFormatPosesAsTheShippedCharacter) {
    const Written* copy = nullptr;
    for (const Written& w : kWrittenFormats)
        if (std::string(w.label) == "Collada from FBX") copy = &w;
    ASSERT_NE(copy, nullptr);
    std::string error;
    const std::string character = WriteHumanoid(dir_.string(), *copy, &error);
    ASSERT_FALSE(character.empty()) << error;
    struct Run {
        std::string skeleton, out;
        const char *format, *units, *meshBind;
        double centimetres;
    };
    const Run runs[] = {{kHumanoid, "shipped", "X", "none", "file", 1},
                        {character, "copy", "Collada", "metres", "mesh node", 100}};
    for (const Run& r : runs) {
        SCOPED_TRACE(r.out);
        const simrun::Outcome run = Sim({"pose", "--skeleton", r.skeleton, "--motion", kCapture,
                                         "--frames", "0:1200:400", "--out", r.out});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto json = nlohmann::json::parse(simrun::ReadAll(dir_ / r.out / "session.json"));
        ASSERT_EQ(json.at("imports").size(), 1u);
        const auto& imported = json.at("imports").at(0);
        EXPECT_EQ(imported.at("file"), r.skeleton);
        EXPECT_EQ(imported.at("format"), r.format);
        EXPECT_EQ(imported.at("units"), r.units);
        EXPECT_EQ(imported.at("centimetresPerUnit"), r.centimetres);
        EXPECT_EQ(imported.at("upAxis"), "+Y");
        EXPECT_EQ(imported.at("meshBind"), r.meshBind);
        EXPECT_EQ(imported.at("meshVertices"), "file");
        const std::string report = simrun::ReadAll(dir_ / r.out / "report.html");
        EXPECT_NE(report.find("<tr><td>" + r.skeleton + "</td><td>" + r.format + "</td>"),
                  std::string::npos);
    }
    const auto shipped = KeyPositions(dir_ / "shipped" / "poses.csv");
    const auto posed = KeyPositions(dir_ / "copy" / "poses.csv");
    ASSERT_EQ(posed.size(), 4u);  // the rest and three keys
    Box3 rest;
    for (const auto& [bone, at] : shipped.at(-1)) rest += at;
    const float near = static_cast<float>(dvtest::kRelativeDistance) * (rest.pmax.z - rest.pmin.z);
    ASSERT_GT(near, 0.0f);
    for (const auto& [key, bones] : shipped) {
        ASSERT_TRUE(posed.count(key)) << "key " << key;
        ASSERT_EQ(posed.at(key).size(), bones.size()) << "key " << key;
        for (const auto& [bone, at] : bones) {
            ASSERT_TRUE(posed.at(key).count(bone)) << bone;
            // The shipped file's unit becomes one host unit, the copy's metre 100.
            EXPECT_LE((posed.at(key).at(bone) / 100.0f - at).Length(), near)
                << "key " << key << ", " << bone;
        }
    }
}

TEST_F(CharacterSession, ANonHumanoidCharacterGetsTheMappersFailureInOneLine) {
    const simrun::Outcome run = Sim(
        {"pose", "--skeleton", kModels + "FBX/huesitos.fbx", "--motion", kCapture, "--out", "res"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(
        run.err.rfind(
            "dravolin-sim pose: " + kModels + "FBX/huesitos.fbx: the setup did not complete", 0),
        0u)
        << run.err;
    EXPECT_NE(run.err.find("the automatic mapper found no bone for spine, chest"),
              std::string::npos)
        << run.err;
    const simrun::Outcome missing = Sim({"pose", "--skeleton", "gone.fbx", "--motion", kCapture});
    EXPECT_EQ(missing.exitCode, 2);  // a bad input: nothing ran
    EXPECT_NE(missing.err.find("gone.fbx: not found"), std::string::npos) << missing.err;
}

TEST_F(CharacterSession, ScriptsReadCharactersWithSkeletonAndImport) {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the program reads it.
    std::ofstream(dir_ / "t.session") << "skeleton \"" << kHumanoid << "\"\nimport \"" << kModels
                                      << "glTF2/simple_skin/simple_skin.gltf\"\nsnapshot\n";
    const simrun::Outcome run = Sim({"run", "t.session", "--out", "res", "--manual-clock"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto keys = KeyPositions(dir_ / "res" / "poses.csv");
    // Stops here if key 0 is missing, because at(0) below would throw.
    ASSERT_TRUE(keys.count(0));
    EXPECT_TRUE(keys.at(0).count("B_Neck"));    // from the skeleton step
    EXPECT_TRUE(keys.at(0).count("nodes[1]"));  // from the import step
}

// An installation of dravolin-sim and the libraries without the importer's reader program refuses
// character files with one line naming the missing program, and reads them once it is there.
TEST_F(SimRun, WithoutItsReaderProgramACharacterFileIsRefusedInOneLine) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // Links the built file into the scratch directory, and copies it where a hard link cannot be
    // made, for instance across file systems.
    const auto install = [&](const std::string& file) {
        std::error_code ec;
        fs::create_hard_link(fs::path(DV_BIN_DIR) / file, bin / file, ec);
        if (ec) fs::copy_file(fs::path(DV_BIN_DIR) / file, bin / file);
    };
    // Everything but the reader program, which is installed only for the second run.
    for (const char* file :
         {"dravolin-sim", "libsimhost.so", "libDvPdkDll.so", "DRAVOLINPlugin.dlu"})
        install(file);
    // A minimal glTF file: a scene of one named node with no mesh, enough to show whether the file
    // was read.
    std::ofstream(dir_ / "plate.gltf")
        << "{\"asset\": {\"version\": \"2.0\"}, \"nodes\": [{\"name\": \"Plate\"}], "
           "\"scenes\": [{\"nodes\": [0]}], \"scene\": 0}";
    std::ofstream(dir_ / "t.session") << "import \"plate.gltf\"\nsnapshot\n";
    // Both runs use the same arguments, so the presence of the reader is all that differs between
    // them.
    const std::vector<std::string> args = {"run", "t.session", "--out", "res", "--manual-clock"};

    const simrun::Outcome missing = Sim(args, (bin / "dravolin-sim").string());
    EXPECT_EQ(missing.exitCode, 1);
    // The expected path lies in bin, beside the program that was started, and not in the build
    // directory where a reader may also be found.
    const std::string line = "t.session:1: import: plate.gltf: cannot start its reader (" +
                             (bin / sim::kReaderProgram).string() + " is missing)\n";
    // Comparing the whole error output also shows that nothing else was printed.
    EXPECT_EQ(missing.err, line);

    install(sim::kReaderProgram);
    const simrun::Outcome read = Sim(args, (bin / "dravolin-sim").string());
    EXPECT_EQ(read.exitCode, 0) << read.err;
    // The node's name in the poses shows that the file really reached the scene, beyond the exit
    // code.
    EXPECT_NE(simrun::ReadAll(dir_ / "res" / "poses.csv").find("Plate"), std::string::npos);
}

}  // namespace

#endif  // DV_HAVE_ASSIMP
