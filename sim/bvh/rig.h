// Generated character rigs of any size, for benchmarks and long sessions: a
// humanoid with the common motion-capture joint names plus extra bones.
//
// The core humanoid has 20 joints (hips, three spine joints, neck, head,
// shoulder, arm, forearm and hand on each side, up leg, leg and foot on each
// side). Extra bones come in this order, as many as the bone count asks for:
// toes (2), three-segment fingers (15 per hand), twist bones of the upper
// and lower limbs (8), face bones under the head (jaw, eyes, then lips,
// brows and cheeks as needed, up to 60), and then either cloth strands of 8
// segments round the hips (RigShape::Humanoid: wide and shallow, a film
// character's skirt or coat) or long chains under the head (RigShape::Chains:
// hair or tails as deep as chainLength allows).
//
// Y up, centimetres, the character faces +Z with its left at +X, arms out
// sideways, as the built-in humanoid. No motion: the rig is a skeleton.
#pragma once

#include <string>

#include "sim/bvh/bvh.h"

namespace simbvh {

enum class RigShape { Humanoid, Chains };

struct RigOptions {
    int bones = 20;  // total joint count, kRigCoreBones .. kMaxJoints
    RigShape shape = RigShape::Humanoid;
    // Chains only: the most segments one chain takes; at least 1. The
    // default keeps the deepest joint within the reader's depth cap.
    int chainLength = 200;
};

inline constexpr int kRigCoreBones = 20;
// Depth of the head, where the chains hang (the root, Hips, is at depth 1
// as the reader counts it): a chain's last segment is at kRigHeadDepth +
// chainLength.
inline constexpr int kRigHeadDepth = 6;

// The rig's joints in BVH order (each before its children), no frames.
// False (and *error) for a bone count outside kRigCoreBones..kMaxJoints, a
// chain length below 1, or a rig whose deepest joint would pass kMaxDepth
// (so every rig that is made can be written and read back).
bool MakeRig(const RigOptions& options, Motion* rig, std::string* error);

// BVH text of a motion's hierarchy and frames; ParseBvh reads it back with
// the same joints, offsets and channels (numbers are written with enough
// digits to come back exactly as floats).
std::string WriteBvh(const Motion& motion);

}  // namespace simbvh
