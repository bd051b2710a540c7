// A virtual device's pose from its source.
#include "sim/dvpdk/device_pose.h"

#include <cmath>

namespace simdv {

namespace {

// Each joint's offset from its parent joint in the zero pose.
constexpr double kZeroPoseOffsets[kJointCount][3] = {
    {0, 0, 0},    // hips
    {0, 10, 0},   // spine
    {0, 20, 0},   // chest
    {0, 25, 0},   // neck
    {0, 10, 0},   // head
    {4, 20, 0},   // l_clavicle
    {14, 0, 0},   // l_upperarm
    {28, 0, 0},   // l_forearm
    {25, 0, 0},   // l_hand
    {-4, 20, 0},  // r_clavicle
    {-14, 0, 0},  // r_upperarm
    {-28, 0, 0},  // r_forearm
    {-25, 0, 0},  // r_hand
    {9, -5, 0},   // l_thigh
    {0, -43, 0},  // l_calf
    {0, -43, 0},  // l_foot
    {0, -7, 14},  // l_toe
    {-9, -5, 0},  // r_thigh
    {0, -43, 0},  // r_calf
    {0, -43, 0},  // r_foot
    {0, -7, 14},  // r_toe
};

// Set joint rotations chained down the device's tree.
std::array<Mat3, kJointCount> ChainedWorlds(const std::array<Mat3, kJointCount>& local) {
    std::array<Mat3, kJointCount> w;
    for (int j = 0; j < kJointCount; ++j) {
        const int p = JointParent(j);
        const Mat3& l = local[static_cast<size_t>(j)];
        w[static_cast<size_t>(j)] = p < 0 ? l : Mul(l, w[static_cast<size_t>(p)]);
    }
    return w;
}

}  // namespace

JointPositions ZeroPosePositions() {
    JointPositions out;
    for (int j = 0; j < kJointCount; ++j) {
        const int p = JointParent(j);
        const Vec3 base = p < 0 ? Vec3{0, 0, 0} : *out[static_cast<size_t>(p)];
        out[static_cast<size_t>(j)] =
            Vec3{base[0] + kZeroPoseOffsets[j][0], base[1] + kZeroPoseOffsets[j][1],
                 base[2] + kZeroPoseOffsets[j][2]};
    }
    return out;
}

void TakeRest(Device& d) {
    d.shownMotion = nullptr;  // a new source: nothing of the old one is shown
    if (d.source == Source::Motion && d.motion) {
        d.restWorld = d.motion->JointWorlds(-1);
        d.restPositions = d.motion->RestPositions();
    } else {
        d.restWorld.fill(Identity3());
        d.restPositions = ZeroPosePositions();
    }
}

int CurrentFrame(const Device& d, double now) {
    if (!d.motion) return -1;
    const int count = d.motion->motion.frameCount;
    if (count <= 0) return -1;
    if (!d.playing) return d.frame;
    const double ft = d.motion->motion.frameTime;
    const double t = now - d.playStart;
    if (!(ft > 0) || !(t > 0)) return 0;
    const double f = std::floor(t / ft);
    if (d.loop) return static_cast<int>(std::fmod(f, static_cast<double>(count)));
    return f >= count - 1 ? count - 1 : static_cast<int>(f);
}

std::array<Mat3, kJointCount> Worlds(Device& d, double now) {
    switch (d.source) {
        case Source::Static:
            return d.staticWorld;
        case Source::Joints:
            return ChainedWorlds(d.jointLocal);
        case Source::Motion: {
            const int frame = CurrentFrame(d, now);
            if (d.shownMotion != d.motion.get() || d.shownFrame != frame) {
                d.motion->JointWorlds(frame, d.scratchRotations, d.scratchPositions, d.shownWorld);
                d.shownMotion = d.motion.get();
                d.shownFrame = frame;
            }
            return d.shownWorld;
        }
    }
    std::array<Mat3, kJointCount> w;
    w.fill(Identity3());
    return w;
}

}  // namespace simdv
