// BVH motions as pose sources: stepping, real-time play, mapping.
#include <cmath>
#include <functional>

#include "sim/dvpdk/models.h"
#include "tests/dvpdk/dvpdk_test_util.h"

using namespace simdv;
using dvtest::ExpectMat3Near;

namespace {

// Radians per degree. The motion text gives its angles in degrees, while RotX, RotY and RotZ are
// called with radians.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Three joints; frame 0 at rest, frame 1 turns the hips about y and the
// chest about x, frame 2 turns the head about z.
constexpr const char* kBvh = R"(HIERARCHY
ROOT Pelvis
{
  OFFSET 0 0 0
  CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation
  JOINT Torso
  {
    OFFSET 0 10 0
    CHANNELS 3 Zrotation Xrotation Yrotation
    JOINT Skull
    {
      OFFSET 0 10 0
      CHANNELS 3 Zrotation Xrotation Yrotation
      End Site
      {
        OFFSET 0 5 0
      }
    }
  }
}
MOTION
Frames: 3
Frame Time: 0.5
0 0 0 0 0 0 0 0 0 0 0 0
0 0 0 0 0 90 0 30 0 0 0 0
0 0 0 0 0 0 0 0 0 45 0 0
)";

// The indices follow the order of the joints in kBvh: Pelvis is 0, Torso 1 and Skull 2.
JointMap ThreeJoints() {
    JointMap m = EmptyJointMap();
    m[kHips] = 0;
    m[kChest] = 1;
    m[kHead] = 2;
    return m;
}

// Each test starts with the three-joint motion loaded on the device and a clock that moves only
// when the test assigns now.
class MotionTest : public dvtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        std::string error;
        ASSERT_TRUE(LoadMotion(device, kBvh, ThreeJoints(), &error)) << error;
        // The clock reads the member at each call, so a later assignment to now takes effect at
        // once.
        SetClock([this] { return now; });
    }
    std::array<Mat3, kJointCount> World() { return JointWorldRotations(device).value(); }
    double now = 0;
};

TEST_F(MotionTest, SteppedFramesGiveTheMotionsWorldRotations) {
    EXPECT_EQ(MotionFrameCount(device), 3);
    EXPECT_EQ(MotionFrame(device), 0);
    ExpectMat3Near(World()[kChest], Identity3());
    ASSERT_TRUE(SetMotionFrame(device, 1));
    const Mat3 hips = RotY(90 * kDeg);
    // The local rotation goes first and the parent's second. In frame 1 the hips' last channel is
    // 90, a turn about y, and the chest's second rotation channel is 30, a turn about x. Swapping
    // the factors would give another matrix.
    const Mat3 chest = Mul(RotX(30 * kDeg), hips);
    auto w = World();
    ExpectMat3Near(w[kHips], hips);
    ExpectMat3Near(w[kChest], chest);
    // The head does not turn in frame 1, so it simply carries the chest's rotation.
    ExpectMat3Near(w[kHead], chest);
    ExpectMat3Near(w[kLHand], chest);  // unmapped: follows its parent joints up to the chest
    // Also unmapped, but the leg leads up to the hips, so the chest's turn must not reach it.
    ExpectMat3Near(w[kLToe], hips);
    const auto rest = JointRestRotations(device).value();
    for (const Mat3& r : rest) ExpectMat3Near(r, Identity3());
    ASSERT_TRUE(SetMotionFrame(device, 2));
    // Hips and chest are back at zero in frame 2, so the head's world rotation is its own turn
    // alone.
    ExpectMat3Near(World()[kHead], RotZ(45 * kDeg));
    // Three frames allow 0 to 2. A refused number leaves the current frame at 2, as the last check
    // shows.
    EXPECT_FALSE(SetMotionFrame(device, 3));
    EXPECT_FALSE(SetMotionFrame(device, -1));
    EXPECT_EQ(MotionFrame(device), 2);
}

// The pose of the frame last shown is kept between ticks; a new source at
// the same frame number shows its own pose, also when its motion takes the
// memory of the one before.
TEST_F(MotionTest, ANewMotionAtTheSameFrameShowsItsOwnPose) {
    // Showing frame 1 first makes sure that there is a kept pose which could wrongly be shown
    // again.
    ASSERT_TRUE(SetMotionFrame(device, 1));
    ExpectMat3Near(World()[kHips], RotY(90 * kDeg));
    std::string turned = kBvh;
    const std::string frame1 = "0 0 0 0 0 90 0 30 0 0 0 0";
    // Changes the hips' y angle from 90 to -60 and the chest's x angle from 30 to 0. The searched
    // text has to match the row in kBvh exactly.
    turned.replace(turned.find(frame1), frame1.size(), "0 0 0 0 0 -60 0 0 0 0 0 0");
    // The rounds show -60, 90 and -60 degrees, so each differs from the motion before it, and
    // repeating gives freed memory more chances to be used again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::array<Mat3, kJointCount> still;
        still.fill(Identity3());
        ASSERT_TRUE(SetStaticPose(device, still));  // the old motion is released
        std::string error;
        ASSERT_TRUE(LoadMotion(device, round % 2 == 0 ? turned : kBvh, ThreeJoints(), &error));
        ASSERT_TRUE(SetMotionFrame(device, 1));
        ExpectMat3Near(World()[kHips], RotY((round % 2 == 0 ? -60 : 90) * kDeg));
    }
}

// Three frames of 0.5 s make a loop of 1.5 s. At 1.2 s the frame is 2, since 1.2 / 0.5 = 2.4 is
// rounded down. Without a loop, time before the start shows frame 0 and time past the end holds
// frame 2. Looped, 2.0 s is 0.5 s into the second round, which is frame 1.
TEST_F(MotionTest, RealTimePlayAsksTheClock) {
    const struct {
        bool loop;
        double at;  // seconds after the start instant
        int frame;
    } cases[] = {
        {false, -3.0, 0}, {false, 0.0, 0}, {false, 0.49, 0}, {false, 0.5, 1},
        {false, 1.2, 2},  {false, 99, 2},  {true, 1.5, 0},   {true, 2.0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.at) + (c.loop ? " looped" : ""));
        // The start instant is passed in and is not zero, so a play that ignored it would show the
        // wrong frames.
        ASSERT_TRUE(PlayMotion(device, 100.0, c.loop));
        now = 100.0 + c.at;
        EXPECT_EQ(MotionFrame(device), c.frame);
    }
    ASSERT_TRUE(SetMotionFrame(device, 1));  // stepping stops play
    // The clock moves on, but the stepped frame has to stay.
    now += 7;
    EXPECT_EQ(MotionFrame(device), 1);
}

TEST_F(MotionTest, BadMotionsAndMapsAreRefusedAndKeepTheOldSource) {
    std::string error;
    EXPECT_FALSE(LoadMotion(device, "HIERARCHY\nROOT\n", std::nullopt, &error));
    EXPECT_FALSE(error.empty());
    JointMap twice = ThreeJoints();
    // Bone 1 already belongs to the chest, so two joints would share it.
    twice[kNeck] = 1;
    EXPECT_FALSE(LoadMotion(device, kBvh, twice, &error));
    JointMap outside = ThreeJoints();
    // The motion has bones 0 to 2, so 3 is the first index outside.
    outside[kNeck] = 3;
    EXPECT_FALSE(LoadMotion(device, kBvh, outside, &error));
    EXPECT_FALSE(LoadMotion(0xBADu, kBvh, std::nullopt, &error));
    // After all the refusals the device still has the map and the frames that SetUp loaded.
    EXPECT_EQ(MotionMap(device), ThreeJoints());
    EXPECT_EQ(MotionFrameCount(device), 3);
}

TEST_F(MotionTest, ARealCaptureFileMapsAutomaticallyOntoTheDevice) {
    std::string error;
    ASSERT_TRUE(
        LoadMotionFile(device, "/usr/share/assimp/models/BVH/01_01.bvh", std::nullopt, &error))
        << error;
    // Reads the same file again, so the device's automatic map can be compared with one made
    // directly from the skeleton.
    const Skeleton bvh = ReadBvhSkeleton("/usr/share/assimp/models/BVH/01_01.bvh", &error).value();
    EXPECT_EQ(MotionMap(device), AutoMap(bvh));
    EXPECT_TRUE(IsValidMapping(MotionMap(device), bvh.parents));
    // Frame 100 is shown below, and counting starts at 0, so more than 100 frames are needed.
    ASSERT_GT(MotionFrameCount(device), 100);

    // Driving a model built from the same skeleton with identity initial
    // rotations: every mapped bone's world rotation is its joint's.
    const DvPdkHandle model = dvtest::CreateModel(bvh);
    ASSERT_TRUE(SetModelMapping(model, AutoMap(bvh)));
    ASSERT_EQ(DvPdkCharacterMemorizeInitialPose(model), DVPDK_OK);
    ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, model), DVPDK_OK);
    ASSERT_TRUE(SetMotionFrame(device, 100));
    ASSERT_EQ(DvPdkCopyPose(model), DVPDK_OK);
    const ModelInfo info = InspectModel(model).value();
    std::vector<Mat3> world(bvh.names.size());
    // One pass is enough because parents come before their children, so a parent's world rotation
    // is ready when it is needed.
    for (size_t b = 0; b < world.size(); ++b) {
        const auto& m = info.current[b];
        // Takes the 3x3 rotation out of a matrix stored in rows of four, skipping the fourth
        // element of each row.
        const Mat3 local{m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
        world[b] =
            bvh.parents[b] < 0 ? local : Mul(local, world[static_cast<size_t>(bvh.parents[b])]);
    }
    const auto joints = World();
    for (int j : {kHips, kChest, kHead, kLForeArm, kRCalf}) {
        SCOPED_TRACE(JointName(j));
        // The rotations were multiplied up along the bone chain, where rounding adds up, so the
        // comparison is given its own tolerance.
        ExpectMat3Near(world[static_cast<size_t>(AutoMap(bvh)[static_cast<size_t>(j)])],
                       joints[static_cast<size_t>(j)], dvtest::kChainNoise);
    }
}

}  // namespace
