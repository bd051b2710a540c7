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
    // joint has no segment: no chain child, an end without a bone or a
    // motion joint, or ends stacked at one point), and degrees between the
    // rotations.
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
// where unmapped. Keys whose frame is outside the motion are left out. With
// keyPositions, it also receives the motion's world pose (joint positions,
// BVH axes) at each measured key's frame, in the order of the keys.
PoseErrors MeasurePoseErrors(const simbvh::Motion& motion,
                             const std::vector<std::pair<std::string, std::string>>& mapping,
                             const std::vector<std::pair<std::string, std::string>>& deviceSource,
                             const std::vector<PoseSample>& poses,
                             std::vector<std::vector<simbvh::Vec3>>* keyPositions = nullptr);

// One scene node as the mapping table shows it (parents before children).
struct SceneNodeInfo {
    std::string name;
    int parent = -1;        // index in the list, -1 at the top
    bool inModel = false;   // one of the character model's bones
    bool excluded = false;  // left out of the bone scan (on itself or above)
};

// A figure drawn at each key: joint names, parents (-1 at the top), sides
// ('l', 'r' or 'c', taken from the nearest mapped limb joint at or above
// each joint) and positions per key, host axes.
struct Figure {
    std::vector<std::string> names;
    std::vector<int> parents;
    std::vector<char> sides;
    std::vector<std::vector<simbvh::Vec3>> keys;  // in the order of PoseErrors::keys
};

// A row of the report's bone table.
struct SceneBoneRow {
    std::string bone;
    std::string status;   // "mapped", "unmapped" or "excluded"
    std::string joint;    // the device joint, when mapped
    std::string matched;  // "name", "topology" or "file", when mapped
};

// Everything the session's files show about how well the character follows
// its motion.
struct PoseCheck {
    PoseErrors errors;
    std::vector<std::string> warnings;
    std::vector<SceneBoneRow> sceneBones;
    // Per device joint: how its motion joint was found ("name", "topology",
    // "file"; "" without one).
    std::vector<std::pair<std::string, std::string>> sourceMatched;
    // The character's bones, and the motion scaled to the character's
    // height with its hips on the character's hips at every key.
    Figure character, motion;
    double motionScale = 1;
};

struct PoseCheckInput {
    const simbvh::Motion* motion = nullptr;
    std::vector<std::pair<std::string, std::string>> mapping, deviceSource;
    std::vector<PoseSample> poses;
    std::vector<SceneNodeInfo> scene;
    bool mappingFromFile = false, sourceFromFile = false;
};
PoseCheck CheckPose(const PoseCheckInput& in);

// What a session's mappings leave out: device joints without a motion joint,
// and key joints (the torso, both arms from the upper arm to the hand, both
// legs from the thigh to the foot) without a scene bone. One line each,
// naming the joints; none when nothing is missing.
std::vector<std::string> MappingWarnings(
    const std::vector<std::pair<std::string, std::string>>& mapping,
    const std::vector<std::pair<std::string, std::string>>& deviceSource);

}  // namespace app
