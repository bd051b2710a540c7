// End to end on a real skeleton: the BVH file's skeleton is the scene, the
// same file's motion plays on the device, and after a capture each mapped
// bone's world rotation must match the device joint's rotation from rest:
//   W_bone_now = W_bone_rest x W_joint_rest^-1 x W_joint_now
// in the device's Y-up world, brought into the host's Z-up world by the
// importer's axis rule. (The two rest poses are one, so no bone needs
// aligning to the motion's rest.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "sim/win32/win32_control.h"
#include "tests/common/real_time.h"

namespace {

using capture_test::EveryTurn;
using capture_test::SkeletonCapture;

constexpr double kMaxDegrees = 0.1;

Matrix3 RotationOnly(const Matrix3& m) {
    Matrix3 r = m;
    r.NoTrans();
    return r;
}

simbvh::Mat3 ToBvh(const simdv::Mat3& a) {
    simbvh::Mat3 m{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m.m[r][c] = a[static_cast<std::size_t>(3 * r + c)];
    }
    return m;
}

// The angle of the rotation that takes b to a, in degrees.
double AngleBetween(const Matrix3& a, const Matrix3& b) {
    double trace = 0.0;  // of a x b^T
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) trace += double(a.m[i][k]) * double(b.m[i][k]);
    }
    const double c = std::clamp((trace - 1.0) / 2.0, -1.0, 1.0);
    return std::acos(c) * 180.0 / 3.14159265358979323846;
}

class BvhCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture.SetUp(util);
        std::string error;
        ASSERT_TRUE(
            simdv::LoadMotionFile(capture.device, capture_test::kBvhPath, std::nullopt, &error))
            << error;
        frameCount = simdv::MotionFrameCount(capture.device);
        ASSERT_GT(frameCount, 10);
        for (sim::Node* n : capture.scene.joints) rest.push_back(RotationOnly(n->GetNodeTM(0)));
        const std::optional<simdv::ModelInfo> info = simdv::InspectModel(util.characterHandle);
        ASSERT_TRUE(info.has_value());
        map = info->mapping;
    }

    // Every mapped bone against its joint, for the device's pose now.
    // Returns the number of bones compared.
    int ExpectBonesFollowJoints() {
        const auto now = simdv::JointWorldRotations(capture.device);
        const auto jointRest = simdv::JointRestRotations(capture.device);
        EXPECT_TRUE(now && jointRest);
        if (!now || !jointRest) return 0;
        int compared = 0;
        double worst = 0.0;
        double moved = 0.0;  // how far the pose is from rest at all
        for (int j = 0; j < simdv::kJointCount; ++j) {
            const int bone = map[static_cast<std::size_t>(j)];
            if (bone < 0) continue;
            SCOPED_TRACE(std::string("joint ") + simdv::JointName(j));
            const simdv::Mat3 delta =
                simdv::Mul(simdv::Transpose((*jointRest)[static_cast<std::size_t>(j)]),
                           (*now)[static_cast<std::size_t>(j)]);
            const Matrix3 want =
                rest[static_cast<std::size_t>(bone)] * sim::BvhToHostRotation(ToBvh(delta));
            sim::Node* node = capture.scene.joints[static_cast<std::size_t>(bone)];
            const double angle =
                AngleBetween(RotationOnly(node->GetNodeTM(sim::TheHost().GetTime())), want);
            EXPECT_LT(angle, kMaxDegrees) << node->NameUtf8();
            worst = std::max(worst, angle);
            moved = std::max(moved, AngleBetween(want, rest[static_cast<std::size_t>(bone)]));
            ++compared;
        }
        // A pose close to rest would prove little.
        EXPECT_GT(moved, 5.0);
        RecordProperty("worst_degrees", std::to_string(worst));
        RecordProperty("moved_degrees", std::to_string(moved));
        return compared;
    }

    DRAVMCUtil& util = theUtil;
    SkeletonCapture capture;
    int frameCount = 0;
    std::vector<Matrix3> rest;
    simdv::JointMap map{};
};

TEST_F(BvhCaptureTest, SteppedFramesArePosedOnEveryMappedBone) {
    // The mapper found the humanoid's main joints.
    EXPECT_GE(std::count_if(map.begin(), map.end(), [](int b) { return b >= 0; }), 17);

    const std::vector<int> frames = {1, frameCount / 3, (2 * frameCount) / 3, frameCount - 1};
    std::vector<int> compared;
    capture.CaptureFrames(util, frames,
                          [&](int) { compared.push_back(ExpectBonesFollowJoints()); });

    ASSERT_EQ(compared.size(), frames.size());
    for (int n : compared) EXPECT_GE(n, 17);
}

// The motion plays in real time while real ticks sample it; once two ticks
// have, it is held on one frame, and once two more have seen that frame the
// capture stops (however long a loaded machine takes for either).
TEST_F(BvhCaptureTest, RealTimePlayEndsOnTheHeldFrame) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point origin = Clock::now();
    simdv::SetClock(
        [origin] { return std::chrono::duration<double>(Clock::now() - origin).count(); });
    ASSERT_TRUE(simdv::PlayMotion(capture.device, 0.0, true));

    std::uint64_t ticksAtHold = 0;
    const auto ticks = [] { return sim::win32::TimerCallbackCount(); };
    dvtest::When([&] { return ticks() >= 2; },
                 [&] {
                     EXPECT_TRUE(simdv::SetMotionFrame(capture.device, frameCount / 2));
                     ticksAtHold = ticks();
                     // A tick running while the frame was held may have read
                     // the old frame; the one after it cannot have.
                     dvtest::When([&] { return ticks() >= ticksAtHold + 2; },
                                  [&] { StopCapture(util); });
                 });
    Start(util);
    simdv::SetClock({});

    EXPECT_GE(ticks(), 4u);
    EXPECT_GE(ExpectBonesFollowJoints(), 17);
}

}  // namespace
