// The take of a scene: one skeleton's bones and their motion, sampled at even steps from the
// first key to the last, in the form every animation file the host writes needs (BVH, glTF).
//
// Which nodes: only bones (IsBoneNode: bone objects, the bone switch, biped controllers, dummy and
// point helpers); meshes, cameras, lights and plain helpers are left out. A bone's joint parent is
// its nearest bone ancestor, so the bones form skeletons: a bone with no bone above it is the root
// of one. The take is one skeleton: the one holding options.skeleton when that is a bone, else
// the one with the most bones (the first in scene order among equals). The roots of the others are
// listed in leftOut.
//
// The motion: every joint's transform relative to its joint parent (its world transform for the
// root), taken from the world transforms (in double precision, scale taken out: a file of joints
// holds rotations and translations only), so a joint stands in the world where the scene puts its
// bone even with helpers between bones. Frames run from the first key of the skeleton's bones and
// their ancestors to the last (one frame without keys), options.step ticks apart. The rest pose is
// each node's constant value (the pose before any key was set). Lengths are host units, axes the
// host's. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/sdk.h"
#include "sim/bvh/bvh.h"
#include "sim/host/scene.h"

namespace sim {

struct TakeOptions {
    Node* skeleton = nullptr;        // a bone of the skeleton to take; null: the largest
    std::optional<TimeValue> start;  // first frame's time; default: the earliest key
    std::optional<TimeValue> end;    // last frame's time at most; default: the latest key
    TimeValue step = 160;            // time between frames; > 0
    int maxDepth = simbvh::kMaxDepth;   // joints nested deeper are refused
    int maxJoints = simbvh::kMaxJoints;  // more joints are refused
};

struct TakeJoint {
    Node* node = nullptr;
    int parent = -1;  // index into Take::joints, -1 for the root
    std::vector<int> children;
    simbvh::Vec3 restTranslation;  // relative to the joint parent, in its axes
    simbvh::Mat3 restRotation;
    std::vector<simbvh::Vec3> translations;  // per frame
    std::vector<simbvh::Mat3> rotations;     // per frame
    // Where the bone ends, in its own axes: the bone object's tip, or for a bone without one that
    // has no joint below it, its way from its parent carried on as far (zero for a lone root).
    simbvh::Vec3 tip;
};

struct Take {
    std::vector<TakeJoint> joints;  // depth-first pre-order, the root first
    TimeValue start = 0;            // the time of frame 0 (the first key)
    TimeValue step = 160;
    long long frames = 0;
    bool keyed = false;              // the skeleton has keys (else one frame of the scene as it is)
    double size = 0;  // the skeleton's size: the largest extent of its rest pose (> 0)
    std::vector<Node*> leftOut;  // roots of the other skeletons
};

// Samples the take of the scene (root: the scene's root node, or a node whose subtree alone is
// looked at, placed where the nodes above it put it). False with *error set for a null
// or deleted root, a scene without bones, bad options, more than kMaxTakeFrames frames, or a
// skeleton beyond options.maxDepth or options.maxJoints.
inline constexpr long long kMaxTakeFrames = 1000000;
bool SampleTake(Node* root, const TakeOptions& options, Take& take, std::string* error);

// The joints' names as files hold them: the node's name with control characters as '_', outer
// blanks trimmed, at most 200 bytes, "joint<N>" for an empty one (or "{", "}"), "_<N>" after a
// repeated one.
std::vector<std::string> JointNames(const Take& take);

// The one translation a joint keeps through the take, within a millionth of the skeleton's size:
// its rest translation when it keeps that, else its first frame's; nullopt when it moves (a file
// then needs its translation at every frame). A root always moves: its translation is its place.
std::optional<simbvh::Vec3> HeldTranslation(const Take& take, const TakeJoint& joint);

// The rotation part of a host matrix (rows 0 to 2 made orthonormal, scale taken out), double.
simbvh::Mat3 RotationPart(const Matrix3& m);

}  // namespace sim
