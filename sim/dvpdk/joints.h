// The virtual device's 21 joints, their tree, and joint-to-bone maps. Pure
// functions and types: no library state, no lock.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "sim/dvpdk/rotation.h"

namespace simdv {

inline constexpr int kJointCount = 21;
enum Joint : int {
    kHips,
    kSpine,
    kChest,
    kNeck,
    kHead,
    kLClavicle,
    kLUpperArm,
    kLForeArm,
    kLHand,
    kRClavicle,
    kRUpperArm,
    kRForeArm,
    kRHand,
    kLThigh,
    kLCalf,
    kLFoot,
    kLToe,
    kRThigh,
    kRCalf,
    kRFoot,
    kRToe,
};
// "hips", "spine", ..., "r_toe"; nullptr out of range.
const char* JointName(int joint);
// Index of a joint name (exact, lower case); -1 when unknown.
int JointIndex(std::string_view name);
// The joint's parent in the device's own tree (hips -1, spine hips, chest
// spine, neck chest, head neck, clavicles chest, arms down from their
// clavicle, thighs hips, legs down from their thigh); -1 out of range.
int JointParent(int joint);
// The joint a joint's rest direction runs to (hips->spine, spine->chest,
// chest->neck, neck->head, clavicle->upper arm, upper arm->forearm,
// forearm->hand, thigh->calf, calf->foot, foot->toe); -1 for the head, the
// hands, the toes and out of range.
int JointChainChild(int joint);

// Joint -> bone index of a skeleton, -1 where the joint is unmapped. No bone
// appears twice.
using JointMap = std::array<int, kJointCount>;
JointMap EmptyJointMap();

// A position per joint in the library's Y-up world; none where a source has
// no such joint.
using JointPositions = std::array<std::optional<Vec3>, kJointCount>;

}  // namespace simdv
