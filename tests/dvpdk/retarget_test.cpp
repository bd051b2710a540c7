// DvPdkCopyPose: how the device's pose lands on a model's bones.
#include <array>

#include "tests/dvpdk/dvpdk_test_util.h"

using namespace simdv;
using dvtest::ExpectMat3Near;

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

TEST_F(RetargetTest, CopyPoseNeedsAConnectedAttachedDevice) {
    EXPECT_EQ(DvPdkCopyPose(0x12345u), kErrBadHandle);
    ASSERT_EQ(DvPdkDisconnect(), DVPDK_OK);
    EXPECT_EQ(DvPdkCopyPose(model), kErrNoDevice);
    ASSERT_EQ(DvPdkInit(), DVPDK_OK);
    EXPECT_EQ(DvPdkCopyPose(model), DVPDK_OK);  // the attachment survived the disconnect
    ASSERT_TRUE(UnplugDevice(device));
    EXPECT_EQ(DvPdkCopyPose(model), kErrNotAttached);  // unplugging detaches
}

}  // namespace
