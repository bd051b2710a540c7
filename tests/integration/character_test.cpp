// Real characters through the whole chain, in process: a skinned sample file through the host's
// character import, "Bone Settings..." with the automatic mapper, and a CMU capture played on the
// device, sampled and applied to the scene frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "device/connection.h"
#include "plugin/DRAVMCUtil.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/dvpdk_control.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/importer.h"
#include "skeleton/skeleton.h"
#include "tests/common/character_samples.h"
#include "tests/common/temp_dir.h"
#include "tests/common/utility_fixture.h"

#ifdef DV_HAVE_ASSIMP

namespace {

namespace fs = std::filesystem;
using namespace charsamples;

// The model's initial matrices against the file's bind transforms.
constexpr float kBindTolerance = 1e-4f;
// A limb segment's direction against the capture's, in degrees.
constexpr double kDirectionToleranceDeg = 0.5;

// A model matrix back in the host's form; bone 0's rows (x, z, -y) turned back into (x, y, z).
Matrix3 FromDevice(const std::array<float, 16>& d, bool firstBone) {
    Matrix3 m;
    for (int r = 0; r < 4; ++r) {
        const float* row = &d[static_cast<std::size_t>(r) * 4];
        m.SetRow(r, firstBone ? Point3(row[0], -row[2], row[1]) : Point3(row[0], row[1], row[2]));
    }
    return m;
}

Matrix3 Linear(const Matrix3& m) {
    Matrix3 l = m;
    l.NoTrans();
    return l;
}

double AngleDeg(const Point3& a, const Point3& b) {
    const double c = DotProd(a.Normalize(), b.Normalize());
    return std::acos(std::clamp(c, -1.0, 1.0)) * 57.29577951308232;
}

// The angle of the rotation taking a's rotation rows to b's (rows made unit length first).
double RotationAngleDeg(const Matrix3& a, const Matrix3& b) {
    Matrix3 ua, ub;
    for (int r = 0; r < 3; ++r) {
        ua.SetRow(r, a.GetRow(r).Normalize());
        ub.SetRow(r, b.GetRow(r).Normalize());
    }
    const Matrix3 d = Inverse(ua) * ub;
    const double tr = d.m[0][0] + d.m[1][1] + d.m[2][2];
    return std::acos(std::clamp((tr - 1) / 2, -1.0, 1.0)) * 57.29577951308232;
}

Point3 BvhPointToHost(const simbvh::Vec3& p) {
    return Point3(static_cast<float>(p.x), static_cast<float>(-p.z), static_cast<float>(p.y));
}

int IndexOf(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -2 : static_cast<int>(it - names.begin());
}

struct Character {
    std::string label;
    std::string path;
    float unit;  // host units per file unit
};

class CharacterRun : public ::testing::Test {
  protected:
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
            if (!path.empty())
                out.push_back({w.label, path, std::string(w.label) == "FBX" ? 1.0f : 100.0f});
        }
        return out;
    }

    // A fresh host, utility and device with the character imported and a capture loaded.
    void Load(const Character& c) {
        utiltest::FreshUtility();
        device_ = simdv::PlugDevice();
        std::string error;
        ASSERT_TRUE(sim::ImportFile(c.path, {}, &error, &imported_)) << error;
        ASSERT_TRUE(simdv::LoadMotionFile(device_, kCapture, std::nullopt, &error)) << error;
        ASSERT_TRUE(InitDvPdk(theUtil));
    }

    testutil::TempDir temp_{"dravolin-character"};
    const fs::path& dir_ = temp_.path();
    DvPdkHandle device_ = DVPDK_NO_HANDLE;
    sim::ImportFileResult imported_;
};

TEST_F(CharacterRun, HumanoidsMapFromTheirBindPoseAndFollowTheCapture) {
    std::string error;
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
        for (const auto& [joint, bone] : expected)
            EXPECT_EQ(info->mapping[static_cast<std::size_t>(joint)], IndexOf(info->names, bone))
                << simdv::JointName(joint);

        // Each bone below a bound parent starts from its bind transform relative to the parent's,
        // straight from the file's offset matrices: Inverse(offset_i) * offset_parent, in host
        // axes. The posed bones would give other matrices.
        FileReading file;
        ASSERT_TRUE(ReadFile(c.path, file, &error)) << error;
        const Matrix3 k =
            Linear(RowForm(file.scene->mRootNode->mTransformation)) * YUpToHost(c.unit);
        int compared = 0;
        for (std::size_t i = 1; i < info->names.size(); ++i) {
            const int p = info->parents[i];
            if (p < 0) continue;
            // Offsets from one mesh that both bones deform.
            const std::map<std::string, Matrix3>* mesh = nullptr;
            for (const auto& m : file.offsets)
                if (m.count(info->names[i]) && m.count(info->names[static_cast<std::size_t>(p)]))
                    mesh = &m;
            if (mesh == nullptr) continue;
            SCOPED_TRACE(info->names[i]);
            const Matrix3 want = Inverse(k) *
                                 (Inverse(mesh->at(info->names[i])) *
                                  mesh->at(info->names[static_cast<std::size_t>(p)])) *
                                 k;
            utiltest::ExpectMatrixNear(FromDevice(info->initial[i], false), want, kBindTolerance);
            ++compared;
        }
        EXPECT_GE(compared, 50);
        for (const char* name : posed) {
            const int i = IndexOf(info->names, name);
            ASSERT_GT(i, 0);
            INode* n = theUtil.boneList[static_cast<std::size_t>(i)].node;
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
        const std::pair<int, int> limbs[] = {
            {simdv::kLUpperArm, simdv::kLForeArm}, {simdv::kLForeArm, simdv::kLHand},
            {simdv::kRUpperArm, simdv::kRForeArm}, {simdv::kRForeArm, simdv::kRHand},
            {simdv::kLThigh, simdv::kLCalf},       {simdv::kLCalf, simdv::kLFoot},
            {simdv::kRThigh, simdv::kRCalf},       {simdv::kRCalf, simdv::kRFoot}};
        double worstLimb = 0;
        int checked = 0;
        const auto at = [&](int bone) {
            return theUtil.boneList[static_cast<std::size_t>(bone)].node->GetNodeTM(0).GetTrans();
        };
        for (int frame = 0; frame < motion->frameCount; frame += 250) {
            ASSERT_TRUE(simdv::SetMotionFrame(device_, frame));
            CaptureDrav(theUtil);
            ApplyPose(theUtil);
            simbvh::WorldPose(*motion, frame, rot, pos);
            for (const auto& [from, to] : limbs) {
                const int b0 = info->mapping[static_cast<std::size_t>(from)];
                const int b1 = info->mapping[static_cast<std::size_t>(to)];
                const int m0 = source[static_cast<std::size_t>(from)];
                const int m1 = source[static_cast<std::size_t>(to)];
                ASSERT_TRUE(b0 >= 0 && b1 >= 0 && m0 >= 0 && m1 >= 0) << simdv::JointName(from);
                const double error = AngleDeg(
                    at(b1) - at(b0), BvhPointToHost(pos[static_cast<std::size_t>(m1)]) -
                                         BvhPointToHost(pos[static_cast<std::size_t>(m0)]));
                EXPECT_LT(error, kDirectionToleranceDeg)
                    << "frame " << frame << ", " << simdv::JointName(from);
                worstLimb = std::max(worstLimb, error);
                ++checked;
            }
        }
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
        EXPECT_FALSE(imported_.bones.empty());
        ::Setup(theUtil, true);
        EXPECT_EQ(theUtil.captureState, NotSet);
        const auto lines = sim::DebugLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "[Setup()] No NNB data\n"), lines.end())
            << ::testing::PrintToString(lines);
        EXPECT_EQ(simdv::MappingWindowOpenCount(), 1);
    }
}

}  // namespace

#endif  // DV_HAVE_ASSIMP
