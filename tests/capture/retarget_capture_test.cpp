// Retargeting across rest poses, end to end on real data: one BVH file's
// skeleton is the scene, another file's motion plays on the device, and
// after each captured frame
// - each mapped limb segment of the scene (from the bone of a joint to the
//   bone of its chain child) points where the motion's segment points, and
// - each mapped bone carries the rule's rotation,
//     W_bone = W_bone,rest x A x W_joint,rest^-1 x W_joint
//   (row vectors, host axes), A being the shortest arc from the bone's rest
//   direction to the motion's, worked out here from the two rest poses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture_fixture.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/models.h"
#include "sim/dvpdk/rotation.h"
#include "sim/host/bvh_import.h"

namespace {

using capture_test::SkeletonCapture;

const std::string kDir = "/usr/share/assimp/models/BVH/";
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = 180.0 / kPi;
constexpr double kMaxDirectionDegrees = 0.01;
constexpr double kMaxRuleDegrees = 0.01;

// The limb joints whose segment to their chain child is compared.
constexpr int kLimbJoints[] = {simdv::kLClavicle, simdv::kLUpperArm, simdv::kLForeArm,
                               simdv::kRClavicle, simdv::kRUpperArm, simdv::kRForeArm,
                               simdv::kLThigh,    simdv::kLCalf,     simdv::kLFoot,
                               simdv::kRThigh,    simdv::kRCalf,     simdv::kRFoot};

// Angles in double precision by formulas that stay exact near zero (the
// arc cosine of a dot product loses about 0.02 degrees there in float).
double Angle(const Point3& a, const Point3& b) {
    const double ax = a.x, ay = a.y, az = a.z, bx = b.x, by = b.y, bz = b.z;
    const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
    return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), ax * bx + ay * by + az * bz) * kDeg;
}

// The angle of the rotation that takes b to a, in degrees: for rotations
// |a - b| (Frobenius) is 2 sqrt(2) sin(angle / 2).
double Angle(const Matrix3& a, const Matrix3& b) {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            const double d = double(a.m[i][k]) - double(b.m[i][k]);
            sum += d * d;
        }
    return 2.0 * std::asin(std::min(1.0, std::sqrt(sum) / (2.0 * std::sqrt(2.0)))) * kDeg;
}

Matrix3 RotationOnly(Matrix3 m) {
    m.NoTrans();
    return m;
}

Matrix3 FromRows(const simdv::Mat3& a) {
    Matrix3 m;
    for (int r = 0; r < 3; ++r)
        m.SetRow(r, Point3(float(a[3 * r]), float(a[3 * r + 1]), float(a[3 * r + 2])));
    m.SetRow(3, Point3(0, 0, 0));
    return m;
}

simbvh::Mat3 ToBvh(const simdv::Mat3& a) {
    simbvh::Mat3 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m.m[r][c] = a[static_cast<std::size_t>(3 * r + c)];
    return m;
}

simdv::Vec3 V(const Point3& p) {
    return {p.x, p.y, p.z};
}

// Worst errors over the frames measured.
struct Figures {
    double direction = 0;  // degrees between a scene limb segment and the motion's
    double rule = 0;       // degrees between a bone's rotation and the rule's
    int segments = 0, bones = 0;
};

class RetargetCapture : public ::testing::Test {
  protected:
    // The scene from skeletonFile (edited by edit), the device playing
    // motionFile; both mapped by the automatic mappers.
    void Load(const std::string& skeletonFile, const std::string& motionFile,
              const std::function<void(sim::BvhImportResult&)>& edit = {}) {
        if (!std::filesystem::exists(kDir + skeletonFile))
            GTEST_SKIP() << "assimp-testmodels is not installed (" << kDir << ")";
        capture.SetUp(util, kDir + skeletonFile, edit);
        if (HasFatalFailure()) return;
        std::string error;
        auto parsed = simbvh::LoadBvhFile(kDir + motionFile, &error);
        ASSERT_TRUE(parsed) << error;
        motion = std::move(*parsed);
        ASSERT_TRUE(simdv::LoadMotionFile(capture.device, kDir + motionFile, std::nullopt, &error))
            << error;
        motionMap = simdv::MotionMap(capture.device);
        const auto info = simdv::InspectModel(util.characterHandle);
        ASSERT_TRUE(info);
        boneMap = info->mapping;
        for (sim::Node* n : capture.scene.joints) restTM.push_back(n->GetNodeTM(0));
        std::vector<simbvh::Mat3> rot;
        simbvh::WorldPose(motion, -1, rot, motionRest);
        jointRest = simdv::JointRestRotations(capture.device).value();

        // A per joint, in host axes, from the scene's and the motion's rest; a
        // segment shorter than 1e-5 of its skeleton's extent has no direction,
        // as the library has it.
        const double sceneEps = 1e-5 * Extent(ScenePositions(restTM));
        const double motionEps = 1e-5 * Extent(MotionPositions(motionRest));
        for (int j = 0; j < simdv::kJointCount; ++j) {
            align[static_cast<std::size_t>(j)] = Matrix3();
            const auto bone = SceneSegment(restTM, j);
            const auto mot = MotionSegment(motionRest, j);
            if (bone && mot && bone->Length() > sceneEps && mot->Length() > motionEps)
                align[static_cast<std::size_t>(j)] =
                    FromRows(simdv::ShortestArc(V(*bone), V(*mot)));
        }
    }

    // From the bone of joint j to the bone of its chain child, host axes.
    std::optional<Point3> SceneSegment(const std::vector<Matrix3>& tms, int j) const {
        const int c = simdv::JointChainChild(j);
        if (c < 0) return std::nullopt;
        const int b0 = boneMap[static_cast<std::size_t>(j)],
                  b1 = boneMap[static_cast<std::size_t>(c)];
        if (b0 < 0 || b1 < 0) return std::nullopt;
        return tms[static_cast<std::size_t>(b1)].GetTrans() -
               tms[static_cast<std::size_t>(b0)].GetTrans();
    }
    std::optional<Point3> MotionSegment(const std::vector<simbvh::Vec3>& pos, int j) const {
        const int c = simdv::JointChainChild(j);
        if (c < 0) return std::nullopt;
        const int m0 = motionMap[static_cast<std::size_t>(j)],
                  m1 = motionMap[static_cast<std::size_t>(c)];
        if (m0 < 0 || m1 < 0) return std::nullopt;
        return sim::BvhToHostPoint(pos[static_cast<std::size_t>(m1)]) -
               sim::BvhToHostPoint(pos[static_cast<std::size_t>(m0)]);
    }
    static std::vector<Point3> ScenePositions(const std::vector<Matrix3>& tms) {
        std::vector<Point3> out;
        for (const Matrix3& m : tms) out.push_back(m.GetTrans());
        return out;
    }
    static std::vector<Point3> MotionPositions(const std::vector<simbvh::Vec3>& pos) {
        std::vector<Point3> out;
        for (const simbvh::Vec3& p : pos) out.push_back(sim::BvhToHostPoint(p));
        return out;
    }
    static double Extent(const std::vector<Point3>& points) {
        Point3 lo = points.front(), hi = points.front();
        for (const Point3& p : points) {
            lo = Point3(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z));
            hi = Point3(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z));
        }
        return (hi - lo).Length();
    }

    std::vector<Matrix3> SceneNow() const {
        std::vector<Matrix3> tms;
        for (sim::Node* n : capture.scene.joints)
            tms.push_back(n->GetNodeTM(sim::TheHost().GetTime()));
        return tms;
    }
    std::vector<simbvh::Vec3> MotionAt(int frame) const {
        std::vector<simbvh::Mat3> rot;
        std::vector<simbvh::Vec3> pos;
        simbvh::WorldPose(motion, frame, rot, pos);
        return pos;
    }

    // The scene's pose now against the motion's at frame, into f.
    void Measure(int frame, Figures& f) {
        const std::vector<Matrix3> now = SceneNow();
        const std::vector<simbvh::Vec3> pos = MotionAt(frame);
        for (int j : kLimbJoints) {
            const auto bone = SceneSegment(now, j);
            const auto mot = MotionSegment(pos, j);
            if (!bone || !mot) continue;
            const double a = Angle(*bone, *mot);
            EXPECT_LT(a, kMaxDirectionDegrees) << simdv::JointName(j);
            f.direction = std::max(f.direction, a);
            ++f.segments;
        }
        const auto joint = simdv::JointWorldRotations(capture.device).value();
        for (int j = 0; j < simdv::kJointCount; ++j) {
            const int b = boneMap[static_cast<std::size_t>(j)];
            if (b < 0 || motionMap[static_cast<std::size_t>(j)] < 0) continue;
            const simdv::Mat3 delta =
                simdv::Mul(simdv::Transpose(jointRest[static_cast<std::size_t>(j)]),
                           joint[static_cast<std::size_t>(j)]);
            const Matrix3 want = RotationOnly(restTM[static_cast<std::size_t>(b)]) *
                                 align[static_cast<std::size_t>(j)] *
                                 sim::BvhToHostRotation(ToBvh(delta));
            const double a = Angle(RotationOnly(now[static_cast<std::size_t>(b)]), want);
            EXPECT_LT(a, kMaxRuleDegrees) << simdv::JointName(j);
            f.rule = std::max(f.rule, a);
            ++f.bones;
        }
    }

    Figures CaptureAndMeasure(const std::vector<int>& frames) {
        Figures f;
        capture.CaptureFrames(util, frames, [&](int frame) { Measure(frame, f); });
        RecordProperty("worst_direction_degrees", std::to_string(f.direction));
        RecordProperty("worst_rule_degrees", std::to_string(f.rule));
        return f;
    }

    // The largest angle from straight down of a leg's two segments.
    double LegLean(const std::function<std::optional<Point3>(int)>& segment, int thigh) const {
        double worst = 0;
        for (int j : {thigh, thigh + 1}) {
            const auto s = segment(j);
            EXPECT_TRUE(s);
            if (s) worst = std::max(worst, Angle(*s, Point3(0, 0, -1)));
        }
        return worst;
    }

    DRAVMCUtil& util = theUtil;
    SkeletonCapture capture;
    simbvh::Motion motion;
    simdv::JointMap motionMap{}, boneMap{};
    std::vector<Matrix3> restTM;
    std::vector<simbvh::Vec3> motionRest;
    std::array<simdv::Mat3, simdv::kJointCount> jointRest{};
    std::array<Matrix3, simdv::kJointCount> align;
};

TEST_F(RetargetCapture, StraightLeggedCharacterStandsStraightWhenASplayedLegMotionDoes) {
    Load("Boxing_Toes.bvh", "01_01.bvh");
    if (IsSkipped() || HasFatalFailure()) return;
    const auto sceneRest = [&](int j) { return SceneSegment(restTM, j); };
    const auto motionRestSeg = [&](int j) { return MotionSegment(motionRest, j); };
    // The two rests differ: straight legs against legs apart.
    for (int thigh : {simdv::kLThigh, simdv::kRThigh}) {
        EXPECT_LT(LegLean(sceneRest, thigh), 1.0);
        EXPECT_GT(LegLean(motionRestSeg, thigh), 15.0);
    }
    // The motion's frame with the straightest legs.
    int straight = 0;
    double lean = 180;
    for (int f = 0; f < motion.frameCount; f += 5) {
        const std::vector<simbvh::Vec3> pos = MotionAt(f);
        const auto seg = [&](int j) { return MotionSegment(pos, j); };
        const double l = std::max(LegLean(seg, simdv::kLThigh), LegLean(seg, simdv::kRThigh));
        if (l < lean) {
            lean = l;
            straight = f;
        }
    }
    ASSERT_LT(lean, 6.0) << "the motion never stands straight";

    double sceneLean = 0;
    Figures f;
    capture.CaptureFrames(util, {straight}, [&](int frame) {
        Measure(frame, f);
        const std::vector<Matrix3> now = SceneNow();
        const auto seg = [&](int j) { return SceneSegment(now, j); };
        sceneLean = std::max(LegLean(seg, simdv::kLThigh), LegLean(seg, simdv::kRThigh));
    });
    EXPECT_GT(f.segments, 0);
    // As straight as the motion, not crossed by its splayed rest.
    EXPECT_LT(sceneLean, lean + kMaxDirectionDegrees);
    RecordProperty("motion_leg_lean_degrees", std::to_string(lean));
    RecordProperty("character_leg_lean_degrees", std::to_string(sceneLean));
}

// Lowers both upper arms of the T-pose skeleton by 40 degrees about the
// front-to-back axis, turning it into an A-pose.
void LowerArms(sim::BvhImportResult& scene) {
    for (sim::Node* n : scene.joints) {
        const std::string name = n->NameUtf8();
        if (name != "LeftShoulder" && name != "RightShoulder") continue;
        const float angle = (name == "LeftShoulder" ? 40.0f : -40.0f) * float(kPi / 180.0);
        Matrix3 tm = n->GetNodeTM(0);
        const Point3 at = tm.GetTrans();
        tm.NoTrans();
        tm = tm * RotateYMatrix(angle);
        tm.SetTrans(at);
        n->SetNodeTM(0, tm);
    }
}

TEST_F(RetargetCapture, APoseCharacterRaisesItsArmsToATPoseMotionsArms) {
    Load("Boxing_Toes.bvh", "01_01.bvh", LowerArms);
    if (IsSkipped() || HasFatalFailure()) return;
    // The scene's arms hang 40 degrees below the motion's level rest arms.
    for (int arm : {simdv::kLUpperArm, simdv::kRUpperArm}) {
        SCOPED_TRACE(simdv::JointName(arm));
        const auto bone = SceneSegment(restTM, arm);
        const auto mot = MotionSegment(motionRest, arm);
        ASSERT_TRUE(bone && mot);
        EXPECT_NEAR(Angle(*bone, Point3(0, 0, -1)), 50.0, 0.5);
        EXPECT_NEAR(Angle(*mot, Point3(0, 0, -1)), 90.0, 2.0);
    }
    const int n = motion.frameCount;
    const Figures f = CaptureAndMeasure({0, n / 4, n / 2, (3 * n) / 4});
    EXPECT_EQ(f.segments, 4 * 12);
}

// Every skeleton by every motion: limb segments point where the motion's
// do, and every mapped bone carries the rule's rotation (so it twists as the
// motion twists); with one file for both the alignment is the identity.
struct Pair {
    const char* skeleton;
    const char* motion;
};

void PrintTo(const Pair& p, std::ostream* os) {
    *os << p.skeleton << " by " << p.motion;
}

class EveryPair : public RetargetCapture, public ::testing::WithParamInterface<Pair> {};

TEST_P(EveryPair, LimbsPointAndTwistAsTheMotions) {
    Load(GetParam().skeleton, GetParam().motion);
    if (IsSkipped() || HasFatalFailure()) return;
    const int n = motion.frameCount;
    const Figures f = CaptureAndMeasure({n / 7, (2 * n) / 7, (4 * n) / 7, n - 1});
    EXPECT_EQ(f.segments, 4 * 12);
    EXPECT_GE(f.bones, 4 * 17);
    if (std::string(GetParam().skeleton) == GetParam().motion) {
        const auto info = simdv::InspectModel(util.characterHandle);
        ASSERT_TRUE(info);
        for (const simdv::Mat3& a : info->alignment)
            for (int i = 0; i < 9; ++i)
                EXPECT_NEAR(a[static_cast<std::size_t>(i)], i % 4 == 0 ? 1.0 : 0.0,
                            dvtest::kFloatNoise);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bvh, EveryPair,
    ::testing::Values(Pair{"01_01.bvh", "01_01.bvh"}, Pair{"01_01.bvh", "01_03.bvh"},
                      Pair{"01_01.bvh", "Boxing_Toes.bvh"}, Pair{"01_03.bvh", "01_01.bvh"},
                      Pair{"01_03.bvh", "01_03.bvh"}, Pair{"01_03.bvh", "Boxing_Toes.bvh"},
                      Pair{"Boxing_Toes.bvh", "01_01.bvh"}, Pair{"Boxing_Toes.bvh", "01_03.bvh"},
                      Pair{"Boxing_Toes.bvh", "Boxing_Toes.bvh"}),
    [](const ::testing::TestParamInfo<Pair>& p) {
        std::string name = std::string(p.param.skeleton) + "_by_" + p.param.motion;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
