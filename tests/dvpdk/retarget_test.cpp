// DvPdkCopyPose: how the device's pose lands on a model's bones.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/models.h"
#include "tests/dvpdk/dvpdk_test_util.h"

using namespace simdv;
using dvtest::ExpectMat3Near;
using dvtest::kDoubleNoise;
using dvtest::kFloatRounding;

namespace {

using M16 = std::array<float, 16>;

M16 Device(const Mat3& r, float tx, float ty, float tz) {
    M16 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m[static_cast<size_t>(4 * i + j)] =
                static_cast<float>(r[static_cast<size_t>(3 * i + j)]);
    m[12] = tx;
    m[13] = ty;
    m[14] = tz;
    m[15] = 1;
    return m;
}

Mat3 Rot(const M16& m) {
    return {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
}

// Four bones in a chain: root -> mid -> upper -> tip, plus a side bone on root.
class RetargetTest : public dvtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        dvtest::SkeletonBuilder b;
        b.Add("root")
            .Add("mid", "root")
            .Add("upper", "mid")
            .Add("tip", "upper")
            .Add("side", "root");
        skeleton = b.s;
        model = dvtest::CreateModel(skeleton);
        initial = {Device(Mul(RotX(0.3), RotZ(0.2)), 1, 2, 3), Device(RotY(0.5), 0, 1, 0),
                   Device(RotZ(-0.4), 0, 1.5f, 0), Device(RotX(0.2), 0.1f, 0.7f, -0.2f),
                   Device(RotY(-1.1), 0.5f, 0, 0)};
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(
                DvPdkCharacterSetLocalMatrix(model, i, initial[static_cast<size_t>(i)].data()),
                DVPDK_OK);
        ASSERT_EQ(DvPdkCharacterMemorizeInitialPose(model), DVPDK_OK);
        JointMap map = EmptyJointMap();
        map[kHips] = 0;   // root
        map[kChest] = 2;  // upper; mid stays unmapped between two mapped bones
        map[kHead] = 3;   // tip
        ASSERT_TRUE(SetModelMapping(model, map));
        ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, model), DVPDK_OK);
    }

    std::vector<M16> Locals() {
        std::vector<M16> out(5);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(DvPdkCharacterGetLocalMatrix(model, i, out[static_cast<size_t>(i)].data()),
                      DVPDK_OK);
        return out;
    }
    // World rotations chained from local matrices with the model's parents,
    // the naive reference of the test.
    std::vector<Mat3> Worlds(const std::vector<M16>& locals) {
        std::vector<Mat3> w(locals.size());
        for (size_t i = 0; i < locals.size(); ++i) {
            const int p = skeleton.parents[i];
            w[i] = p < 0 ? Rot(locals[i]) : Mul(Rot(locals[i]), w[static_cast<size_t>(p)]);
        }
        return w;
    }

    Skeleton skeleton;
    DvPdkHandle model = DVPDK_NO_HANDLE;
    std::vector<M16> initial;
};

TEST_F(RetargetTest, MappedBonesFollowTheirJointsWorldRotationFromRest) {
    std::array<Mat3, kJointCount> pose;
    pose.fill(Identity3());
    pose[kHips] = RotY(0.7);
    pose[kSpine] = Mul(RotX(0.1), RotY(0.7));
    pose[kChest] = Mul(RotX(0.4), RotY(0.7));
    pose[kHead] = Mul(RotZ(1.0), pose[kChest]);
    ASSERT_TRUE(SetStaticPose(device, pose));
    ASSERT_EQ(DvPdkCopyPose(model), DVPDK_OK);

    const std::vector<Mat3> rest = Worlds(initial);
    const std::vector<Mat3> now = Worlds(Locals());
    const auto jointRest = JointRestRotations(device).value();
    const struct {
        int bone;
        int joint;
    } mapped[] = {{0, kHips}, {2, kChest}, {3, kHead}};
    for (const auto& row : mapped) {
        SCOPED_TRACE("bone " + skeleton.names[static_cast<size_t>(row.bone)]);
        const Mat3 expected = Mul(Mul(rest[static_cast<size_t>(row.bone)],
                                      Transpose(jointRest[static_cast<size_t>(row.joint)])),
                                  pose[static_cast<size_t>(row.joint)]);
        ExpectMat3Near(now[static_cast<size_t>(row.bone)], expected);
    }
}

TEST_F(RetargetTest, UnmappedBonesKeepLocalRotationAndEveryBoneKeepsItsTranslation) {
    std::array<Mat3, kJointCount> pose;
    pose.fill(Mul(RotZ(0.9), RotX(-0.6)));
    ASSERT_TRUE(SetStaticPose(device, pose));
    ASSERT_EQ(DvPdkCopyPose(model), DVPDK_OK);
    const std::vector<M16> locals = Locals();
    for (int bone : {1, 4}) {  // mid (between mapped root and upper) and side
        SCOPED_TRACE("unmapped bone " + skeleton.names[static_cast<size_t>(bone)]);
        ExpectMat3Near(Rot(locals[static_cast<size_t>(bone)]),
                       Rot(initial[static_cast<size_t>(bone)]));
    }
    // The mapped bones really moved, or the checks above prove nothing.
    EXPECT_GT(std::fabs(locals[0][1] - initial[0][1]), 0.1f);
    for (int bone = 0; bone < 5; ++bone) {
        SCOPED_TRACE("bone " + std::to_string(bone));
        for (int k = 12; k < 15; ++k)
            EXPECT_FLOAT_EQ(locals[static_cast<size_t>(bone)][static_cast<size_t>(k)],
                            initial[static_cast<size_t>(bone)][static_cast<size_t>(k)]);
        EXPECT_EQ(locals[static_cast<size_t>(bone)][15], 1.0f);
    }
}

TEST_F(RetargetTest, RestPoseReproducesTheInitialPose) {
    ASSERT_EQ(DvPdkCopyPose(model), DVPDK_OK);  // a new device stands in its rest pose
    const std::vector<M16> locals = Locals();
    for (int bone = 0; bone < 5; ++bone) {
        SCOPED_TRACE("bone " + std::to_string(bone));
        ExpectMat3Near(Rot(locals[static_cast<size_t>(bone)]),
                       Rot(initial[static_cast<size_t>(bone)]));
    }
}

TEST_F(RetargetTest, JointRotationsComposeDownTheDeviceTree) {
    // Turning the spine turns the chest and head joints with it.
    ASSERT_TRUE(SetJointRotation(device, kSpine, RotY(0.8)));
    const auto world = JointWorldRotations(device).value();
    ExpectMat3Near(world[kHead], RotY(0.8));
    ExpectMat3Near(world[kHips], Identity3());
    ASSERT_EQ(DvPdkCopyPose(model), DVPDK_OK);
    const std::vector<Mat3> rest = Worlds(initial);
    const std::vector<Mat3> now = Worlds(Locals());
    ExpectMat3Near(now[3], Mul(rest[3], RotY(0.8)));
    ExpectMat3Near(now[0], rest[0]);
}

// A device holding still is copied again without the pose being worked out
// anew; whatever else a copy reads, once changed, is copied anew, and a
// matrix written over the copy does not survive the next one.
TEST_F(RetargetTest, ACopyOfTheSamePoseAgainSeesEveryOtherChange) {
    std::array<Mat3, kJointCount> pose;
    pose.fill(Mul(RotZ(0.9), RotX(-0.6)));
    const M16 written = Device(RotY(2.0), 9, 9, 9);
    const struct {
        const char* change;
        std::function<void()> make;
        std::function<void(const std::vector<M16>& first, const std::vector<M16>& now)> check;
    } rows[] = {
        {"nothing: the same matrices, bit for bit", [] {},
         [](const std::vector<M16>& first, const std::vector<M16>& now) {
             for (size_t b = 0; b < now.size(); ++b) EXPECT_EQ(now[b], first[b]) << "bone " << b;
         }},
        {"a matrix written over the copy",
         [&] { ASSERT_EQ(DvPdkCharacterSetLocalMatrix(model, 2, written.data()), DVPDK_OK); },
         [](const std::vector<M16>& first, const std::vector<M16>& now) {
             EXPECT_EQ(now[2], first[2]);
         }},
        {"the initial pose memorised anew",
         [&] {
             ASSERT_EQ(DvPdkCharacterSetLocalMatrix(model, 4, written.data()), DVPDK_OK);
             ASSERT_EQ(DvPdkCharacterMemorizeInitialPose(model), DVPDK_OK);
         },
         [&](const std::vector<M16>&, const std::vector<M16>& now) {
             ExpectMat3Near(Rot(now[4]), RotY(2.0));  // unmapped: the new initial rotation
         }},
        {"another mapping",
         [&] {
             JointMap map = EmptyJointMap();
             map[kHips] = 0;
             ASSERT_TRUE(SetModelMapping(model, map));
         },
         [&](const std::vector<M16>&, const std::vector<M16>& now) {
             ExpectMat3Near(Rot(now[2]), Rot(initial[2]));  // upper is no longer driven
         }},
        {"the device turned",
         [&] {
             std::array<Mat3, kJointCount> other = pose;
             other[kHips] = RotY(0.3);
             ASSERT_TRUE(SetStaticPose(device, other));
         },
         [](const std::vector<M16>& first, const std::vector<M16>& now) {
             EXPECT_GT(std::fabs(now[0][0] - first[0][0]), 0.01f);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        SetUp();
        ASSERT_TRUE(SetStaticPose(device, pose));
        ASSERT_EQ(DvPdkCopyPose(model), DVPDK_OK);
        const std::vector<M16> first = Locals();
        row.make();
        ASSERT_EQ(DvPdkCopyPose(model), DVPDK_OK);
        row.check(first, Locals());
    }
}

TEST_F(RetargetTest, CopyPoseNeedsAConnectedAttachedDevice) {
    EXPECT_EQ(DvPdkCopyPose(0x12345u), kErrBadHandle);
    ASSERT_EQ(DvPdkDisconnect(), DVPDK_OK);
    EXPECT_EQ(DvPdkCopyPose(model), kErrNoDevice);
    ASSERT_EQ(DvPdkInit(), DVPDK_OK);
    EXPECT_EQ(DvPdkCopyPose(model), DVPDK_OK);  // the attachment survived the disconnect
    ASSERT_TRUE(UnplugDevice(device));
    EXPECT_EQ(DvPdkCopyPose(model), kErrNotAttached);  // unplugging detaches
}

// ---- The shortest arc --------------------------------------------------------

double AngleOf(const Vec3& a, const Vec3& b) {
    const double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    return std::acos(std::clamp(d / (la * lb), -1.0, 1.0));
}

Vec3 Times(const Vec3& v, const Mat3& m) {
    return {v[0] * m[0] + v[1] * m[3] + v[2] * m[6], v[0] * m[1] + v[1] * m[4] + v[2] * m[7],
            v[0] * m[2] + v[1] * m[5] + v[2] * m[8]};
}

TEST(ShortestArc, TurnsOneDirectionOntoTheOtherByTheLeastAngle) {
    const struct {
        const char* what;
        Vec3 from, to;
    } cases[] = {
        {"a quarter turn", {1, 0, 0}, {0, 1, 0}},
        {"lengths ignored", {0, 2, 0}, {0, 0, 5}},
        {"general", {1, 2, 3}, {-2, 0.5, 1}},
        {"the same direction", {1, 1, 0}, {3, 3, 0}},
        {"opposite on an axis", {1, 0, 0}, {-1, 0, 0}},
        {"opposite, general", {0, 0.3, -1}, {0, -0.6, 2}},
        {"a hair from opposite", {1, 0, 0}, {-1, 1e-7, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Mat3 r = ShortestArc(c.from, c.to);
        // AngleOf reads the angle through acos, which resolves no finer than
        // about 1e-8 near 0: a bound of 1e-7.
        EXPECT_LT(AngleOf(Times(c.from, r), c.to), 1e-7);
        // A proper rotation: orthonormal rows, determinant +1.
        ExpectMat3Near(Mul(r, Transpose(r)), Identity3(), kDoubleNoise);
        const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                           r[2] * (r[3] * r[7] - r[4] * r[6]);
        EXPECT_NEAR(det, 1.0, kDoubleNoise);
        // Its angle is the angle between the two directions: nothing more (both
        // read through acos, coarse near 0 and a half turn: a bound of 1e-6).
        const double trace = r[0] + r[4] + r[8];
        EXPECT_NEAR(std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)), AngleOf(c.from, c.to), 1e-6);
    }
    const double nan = std::nan("");
    for (const auto& [from, to] : {std::pair<Vec3, Vec3>{{0, 0, 0}, {1, 0, 0}},
                                   {{1, 0, 0}, {0, 0, 0}},
                                   {{nan, 0, 0}, {1, 0, 0}}})
        ExpectMat3Near(ShortestArc(from, to), Identity3(), dvtest::kExact);
}

// ---- Rest alignment ----------------------------------------------------------

constexpr double kS = 0.70710678118654752;  // sin 45 degrees

// The small humanoid in an A-pose: each bone's local translation (the
// library's Y-up world, facing +z, left on +x), all rotations identity.
struct Placed {
    const char* bone;
    float x, y, z;
};
const Placed kAPose[] = {
    {"Hips", 0, 90, 0},
    {"LeftUpLeg", 9, -5, 0},
    {"LeftLeg", 0, -42, 0},
    {"LeftFoot", 0, -42, 0},
    {"LeftToeBase", 0, -6, 12},
    {"RightUpLeg", -9, -5, 0},
    {"RightLeg", 0, -42, 0},
    {"RightFoot", 0, -42, 0},
    {"RightToeBase", 0, -6, 12},
    {"Spine", 0, 10, 0},
    {"Spine1", 0, 20, 0},
    {"Neck", 0, 20, 0},
    {"Head", 0, 10, 0},
    {"LeftShoulder", 4, 18, 0},
    {"LeftArm", 14, 0, 0},
    {"LeftForeArm", float(28 * kS), float(-28 * kS), 0},
    {"LeftHand", float(25 * kS), float(-25 * kS), 0},
    {"RightShoulder", -4, 18, 0},
    {"RightArm", -14, 0, 0},
    {"RightForeArm", float(-28 * kS), float(-28 * kS), 0},
    {"RightHand", float(-25 * kS), float(-25 * kS), 0},
};

// A BVH file of the A-pose figure, as a motion whose rest is that pose, or
// with its calves spread 30 degrees out.
std::string APoseBvh(bool legsApart = false) {
    std::string out = "HIERARCHY\n";
    const dvtest::SkeletonBuilder b = [] {
        dvtest::SkeletonBuilder s;
        s.s = dvtest::SmallHumanoid();
        return s;
    }();
    const std::vector<int>& parents = b.s.parents;
    const auto depth = [&](int i) {
        int d = 0;
        for (int p = parents[static_cast<size_t>(i)]; p >= 0; p = parents[static_cast<size_t>(p)])
            ++d;
        return d;
    };
    const int n = static_cast<int>(parents.size());
    int channels = 0;
    for (int i = 0; i < n; ++i) {
        Placed p = kAPose[i];
        const std::string name = p.bone;
        if (legsApart && (name == "LeftLeg" || name == "RightLeg")) {
            // 42 long, 30 degrees out from straight down.
            p.x = name == "LeftLeg" ? 21.0f : -21.0f;
            p.y = float(-42 * 0.8660254);
        }
        const std::string in(static_cast<size_t>(2 * depth(i)), ' ');
        out += in + (i == 0 ? "ROOT " : "JOINT ") + p.bone + "\n" + in + "{\n";
        out += in + "  OFFSET " + std::to_string(p.x) + " " + std::to_string(p.y) + " " +
               std::to_string(p.z) + "\n";
        out += in + "  CHANNELS 3 Zrotation Xrotation Yrotation\n";
        channels += 3;
        const int next = i + 1 < n ? depth(i + 1) : 0;
        for (int d = depth(i); d >= next; --d)
            out += std::string(static_cast<size_t>(2 * d), ' ') + "}\n";
    }
    out += "MOTION\nFrames: 1\nFrame Time: 0.1\n";
    for (int c = 0; c < channels; ++c) out += c ? " 0" : "0";
    return out + "\n";
}

class AlignmentTest : public dvtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        skeleton = dvtest::SmallHumanoid();
        ASSERT_EQ(skeleton.names.size(), std::size(kAPose));
        model = MakeModel();
        ASSERT_EQ(DvPdkNnbOpenMappingWindow(model, 0), DVPDK_OK);  // the automatic mapper
        ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, model), DVPDK_OK);
    }

    DvPdkHandle MakeModel() {
        const DvPdkHandle h = dvtest::CreateModel(skeleton);
        for (size_t i = 0; i < skeleton.names.size(); ++i) {
            EXPECT_EQ(skeleton.names[i], kAPose[i].bone);
            const M16 m = Device(Identity3(), kAPose[i].x, kAPose[i].y, kAPose[i].z);
            EXPECT_EQ(DvPdkCharacterSetLocalMatrix(h, static_cast<int>(i), m.data()), DVPDK_OK);
        }
        EXPECT_EQ(DvPdkCharacterMemorizeInitialPose(h), DVPDK_OK);
        return h;
    }

    int Bone(const char* name) const { return dvtest::BoneIndex(skeleton, name); }

    // World rotations and positions chained from the delivered local
    // matrices, the naive reference of these tests.
    void Pose(std::vector<Mat3>& rot, std::vector<Vec3>& pos) {
        ASSERT_EQ(DvPdkCopyPose(model), DVPDK_OK);
        const size_t n = skeleton.names.size();
        rot.assign(n, Identity3());
        pos.assign(n, Vec3{});
        for (size_t i = 0; i < n; ++i) {
            M16 m;
            ASSERT_EQ(DvPdkCharacterGetLocalMatrix(model, static_cast<int>(i), m.data()), DVPDK_OK);
            const Vec3 t{m[12], m[13], m[14]};
            const int p = skeleton.parents[i];
            if (p < 0) {
                rot[i] = Rot(m);
                pos[i] = t;
                continue;
            }
            rot[i] = Mul(Rot(m), rot[static_cast<size_t>(p)]);
            const Vec3 d = Times(t, rot[static_cast<size_t>(p)]);
            for (int c = 0; c < 3; ++c) pos[i][c] = pos[static_cast<size_t>(p)][c] + d[c];
        }
    }
    Vec3 Segment(const std::vector<Vec3>& pos, const char* from, const char* to) const {
        const Vec3& a = pos[static_cast<size_t>(Bone(from))];
        const Vec3& b = pos[static_cast<size_t>(Bone(to))];
        return {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    }
    std::vector<Mat3> Alignment(DvPdkHandle h) { return InspectModel(h).value().alignment; }

    Skeleton skeleton;
    DvPdkHandle model = DVPDK_NO_HANDLE;
};

TEST_F(AlignmentTest, TheDevicesZeroPoseIsATPoseStandingStraight) {
    const JointPositions rest = JointRestPositions(device).value();
    const struct {
        int from, to;
        Vec3 direction;
    } segments[] = {
        {kHips, kSpine, {0, 1, 0}},         {kChest, kNeck, {0, 1, 0}},
        {kLUpperArm, kLForeArm, {1, 0, 0}}, {kRForeArm, kRHand, {-1, 0, 0}},
        {kLThigh, kLCalf, {0, -1, 0}},      {kRCalf, kRFoot, {0, -1, 0}},
    };
    for (const auto& s : segments) {
        SCOPED_TRACE(std::string(JointName(s.from)) + " to " + JointName(s.to));
        ASSERT_TRUE(rest[static_cast<size_t>(s.from)] && rest[static_cast<size_t>(s.to)]);
        const Vec3& a = *rest[static_cast<size_t>(s.from)];
        const Vec3& b = *rest[static_cast<size_t>(s.to)];
        EXPECT_LT(AngleOf({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, s.direction), kDoubleNoise);
    }
    const Vec3 toe = *rest[kLToe], foot = *rest[kLFoot];
    EXPECT_GT(toe[2] - foot[2], 0.0);     // facing +z
    EXPECT_GT((*rest[kLThigh])[0], 0.0);  // left on +x
}

TEST_F(AlignmentTest, APoseArmsTakeTheDevicesArmDirectionsAndFollowThem) {
    std::vector<Mat3> rot;
    std::vector<Vec3> pos;
    // At the device's rest the arms stand out sideways, as the device's do.
    Pose(rot, pos);
    EXPECT_LT(AngleOf(Segment(pos, "LeftArm", "LeftForeArm"), {1, 0, 0}), kFloatRounding);
    EXPECT_LT(AngleOf(Segment(pos, "LeftForeArm", "LeftHand"), {1, 0, 0}), kFloatRounding);
    EXPECT_LT(AngleOf(Segment(pos, "RightArm", "RightForeArm"), {-1, 0, 0}), kFloatRounding);
    // The legs, already straight like the device's, stay where they were.
    EXPECT_LT(AngleOf(Segment(pos, "LeftUpLeg", "LeftLeg"), {0, -1, 0}), kFloatRounding);

    // The device lowers its left upper arm by 0.6 rad: the arm and the
    // forearm below it point where the device's do.
    ASSERT_TRUE(SetJointRotation(device, kLUpperArm, RotZ(-0.6)));
    Pose(rot, pos);
    const Vec3 lowered{std::cos(0.6), -std::sin(0.6), 0};
    EXPECT_LT(AngleOf(Segment(pos, "LeftArm", "LeftForeArm"), lowered), kFloatRounding);
    EXPECT_LT(AngleOf(Segment(pos, "LeftForeArm", "LeftHand"), lowered), kFloatRounding);

    // A twist about the arm's own axis leaves it pointing sideways and turns
    // the bone's other axes about it by the same angle.
    ASSERT_TRUE(SetJointRotation(device, kLUpperArm, RotX(0.7)));
    Pose(rot, pos);
    EXPECT_LT(AngleOf(Segment(pos, "LeftArm", "LeftForeArm"), {1, 0, 0}), kFloatRounding);
    const Mat3& arm = rot[static_cast<size_t>(Bone("LeftArm"))];
    // The bone's z axis, (0, 0, 1) after its alignment about z.
    EXPECT_NEAR(arm[6], 0, kFloatRounding);
    EXPECT_NEAR(arm[7], -std::sin(0.7), kFloatRounding);
    EXPECT_NEAR(arm[8], std::cos(0.7), kFloatRounding);
}

TEST_F(AlignmentTest, AlignmentIsTheIdentityWhereADirectionIsUndefined) {
    // Each case makes one bone's direction undefined; a bone of the same
    // set-up whose direction stays defined is aligned, so the case shows
    // that the alignment is at work there.
    const struct {
        const char* what;
        std::function<void(JointMap&, DvPdkHandle&)> change;
        const char* identityBone;
        const char* alignedBone;
    } cases[] = {
        {"the chain child is unmapped", [](JointMap& m, DvPdkHandle&) { m[kLForeArm] = -1; },
         "LeftArm", "RightArm"},
        {"the joint has no chain child", [](JointMap&, DvPdkHandle&) {}, "LeftHand", "LeftForeArm"},
        {"the bones of both ends stand at one point, up to rounding",
         [this](JointMap&, DvPdkHandle& h) {
             // A second model whose right forearm sits on its upper arm, but
             // for an offset of the size of rounding noise.
             h = dvtest::CreateModel(skeleton);
             for (size_t i = 0; i < skeleton.names.size(); ++i) {
                 const bool stacked = skeleton.names[i] == "RightForeArm";
                 const M16 mm = stacked
                                    ? Device(Identity3(), 3e-6f, -2e-6f, 1e-6f)
                                    : Device(Identity3(), kAPose[i].x, kAPose[i].y, kAPose[i].z);
                 ASSERT_EQ(DvPdkCharacterSetLocalMatrix(h, static_cast<int>(i), mm.data()),
                           DVPDK_OK);
             }
             ASSERT_EQ(DvPdkCharacterMemorizeInitialPose(h), DVPDK_OK);
             ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, h), DVPDK_OK);
         },
         "RightArm", "LeftArm"},
        {"the joint has no motion joint",
         [this](JointMap&, DvPdkHandle&) {
             JointMap motionMap = AutoMap(skeleton);
             motionMap[kRThigh] = -1;
             std::string error;
             ASSERT_TRUE(LoadMotion(device, APoseBvh(true), motionMap, &error)) << error;
         },
         "RightUpLeg", "LeftUpLeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(SetJointRotation(device, kHips, Identity3()));  // the device's zero pose
        DvPdkHandle h = model;
        JointMap map = AutoMap(skeleton);
        c.change(map, h);
        ASSERT_TRUE(SetModelMapping(h, map));
        const std::vector<Mat3> a = Alignment(h);
        ExpectMat3Near(a[static_cast<size_t>(Bone(c.identityBone))], Identity3());
        const Mat3& aligned = a[static_cast<size_t>(Bone(c.alignedBone))];
        EXPECT_LT(aligned[0] + aligned[4] + aligned[8], 2.9) << c.alignedBone << " not aligned";
    }
}

TEST_F(AlignmentTest, AlignmentFollowsTheSourcesRestAndTheMapping) {
    const size_t arm = static_cast<size_t>(Bone("LeftArm"));
    const Mat3 toTPose = RotZ(3.14159265358979323846 / 4);  // (s, -s, 0) onto (1, 0, 0)
    ExpectMat3Near(Alignment(model)[arm], toTPose);

    // A motion whose rest is the model's own A-pose: nothing to align.
    std::string error;
    ASSERT_TRUE(LoadMotion(device, APoseBvh(), std::nullopt, &error)) << error;
    for (const Mat3& a : Alignment(model)) ExpectMat3Near(a, Identity3());
    // So a copy gives the model's initial pose back.
    std::vector<Mat3> rot;
    std::vector<Vec3> pos;
    Pose(rot, pos);
    EXPECT_LT(AngleOf(Segment(pos, "LeftArm", "LeftForeArm"), {kS, -kS, 0}), kFloatRounding);

    // Back to set rotations: the device's zero pose again.
    ASSERT_TRUE(SetJointRotation(device, kLUpperArm, Identity3()));
    ExpectMat3Near(Alignment(model)[arm], toTPose);

    // Without the forearm mapped the arm keeps its rest direction; NNB data
    // that maps it again realigns it.
    const JointMap full = InspectModel(model).value().mapping;
    int32_t size = 0;
    ASSERT_EQ(DvPdkNnbSaveToMem(model, 1, nullptr, &size), DVPDK_OK);
    std::vector<uint8_t> saved(static_cast<size_t>(size));
    ASSERT_EQ(DvPdkNnbSaveToMem(model, 1, saved.data(), &size), DVPDK_OK);
    JointMap partial = full;
    partial[kLForeArm] = -1;
    ASSERT_TRUE(SetModelMapping(model, partial));
    ExpectMat3Near(Alignment(model)[arm], Identity3());
    ASSERT_EQ(DvPdkNnbLoadFromMem(model, saved.data(), size), DVPDK_OK);
    ExpectMat3Near(Alignment(model)[arm], toTPose);

    // Detached, a model has nothing to align to.
    ASSERT_EQ(DvPdkDravDetachModel(model), DVPDK_OK);
    ExpectMat3Near(Alignment(model)[arm], Identity3());
}

TEST_F(AlignmentTest, EachModelIsAlignedToItsOwnDevice) {
    const DvPdkHandle second = PlugDevice();
    const DvPdkHandle other = MakeModel();
    ASSERT_EQ(DvPdkNnbOpenMappingWindow(other, 0), DVPDK_OK);
    ASSERT_EQ(DvPdkDravAttachInitPoseModel(second, other), DVPDK_OK);
    std::string error;
    ASSERT_TRUE(LoadMotion(second, APoseBvh(), std::nullopt, &error)) << error;
    const size_t arm = static_cast<size_t>(Bone("LeftArm"));
    ExpectMat3Near(Alignment(other)[arm], Identity3());
    ExpectMat3Near(Alignment(model)[arm], RotZ(3.14159265358979323846 / 4));
    // Changing one device's source leaves the other device's models alone.
    ASSERT_TRUE(LoadMotion(device, APoseBvh(), std::nullopt, &error)) << error;
    ASSERT_TRUE(SetJointRotation(second, kHips, Identity3()));
    ExpectMat3Near(Alignment(model)[arm], Identity3());
    ExpectMat3Near(Alignment(other)[arm], RotZ(3.14159265358979323846 / 4));
}

}  // namespace
