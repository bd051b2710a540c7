// How far a captured character is from its motion: per key and per mapped
// bone, the angle between the bone's segment and the motion's segment, and
// the angle between the bone's rotation and the one the device's
// retargeting rule gives it. Worked out from what a session records (the
// scene's world transforms at rest and at each key, the mappings) and the
// motion file alone, so that it judges the whole chain: setup, device
// library, sampling and pose application.
//
// The rule, in host axes and row vectors: a bone b mapped to device joint j
// driven by motion joint m gets W_b = W_b,rest * A * W_m,rest^-1 * W_m, A
// being the shortest arc from the bone's rest segment (towards the bone of
// j's chain child) onto the motion's rest segment (between the motion joints
// of j and of that child), the identity where either end has no bone or no
// motion joint or a segment is shorter than a hundred-thousandth of its
// figure. A device joint without a motion joint turns with its nearest
// driven parent joint.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/bvh/bvh.h"

namespace app {

// One scene node's world transform (rows, scale included) at one key; key -1
// is the rest pose.
struct PoseSample {
    int key = -1;
    int frame = -1;  // the motion frame shown at that key
    std::string bone;
    float m[4][3] = {};
};

struct BoneError {
    std::string joint, bone;
    // Per key, in key order: degrees between the segments (none where the
    // joint has no segment: no chain child, or an end without a bone or a
    // motion joint), and degrees between the rotations.
    std::vector<std::optional<double>> direction;
    std::vector<double> rule;
    std::optional<double> worstDirection, medianDirection;
    double worstRule = 0, medianRule = 0;
};

struct PoseErrors {
    std::vector<int> keys;         // the keys measured, in order
    std::vector<BoneError> bones;  // one per mapped bone, in device joint order
};

// Pairs are (device joint, scene bone) and (device joint, motion joint), ""
// where unmapped. Keys whose frame is outside the motion are left out.
PoseErrors MeasurePoseErrors(const simbvh::Motion& motion,
                             const std::vector<std::pair<std::string, std::string>>& mapping,
                             const std::vector<std::pair<std::string, std::string>>& deviceSource,
                             const std::vector<PoseSample>& poses);

// What a session's mappings leave out: device joints without a motion joint,
// and key joints (the torso, both arms from the upper arm to the hand, both
// legs from the thigh to the foot) without a scene bone. One line each,
// naming the joints; none when nothing is missing.
std::vector<std::string> MappingWarnings(
    const std::vector<std::pair<std::string, std::string>>& mapping,
    const std::vector<std::pair<std::string, std::string>>& deviceSource);

}  // namespace app
