// BVH export: the take of the host's scene (sim/host/take.h: one skeleton, bones only) as a BVH
// file, in the file format's Y-up axes (the inverse of the import rule: bvh (x, y, z) = host
// (x, z, -y)), by the convention that the common readers follow:
//
// - A joint per bone of the take, named as its node (JointNames); one ROOT.
// - OFFSET is the joint's rest translation in its parent (the nodes' constant values, the pose
//   before any key); for the root, its rest position in the world.
// - Position channels hold the joint's whole local translation (for the root, its position in the
//   world), never a change from the OFFSET. The root always has them (Xposition Yposition
//   Zposition first); another joint only when its translation moves during the take by more than a
//   millionth of the skeleton's size (a joint that keeps one translation other than its rest has
//   that as its OFFSET instead).
// - Rotation channels in the order Zrotation Yrotation Xrotation, in degrees (R = Rx * Ry * Rz for
//   row vectors); each curve is unwrapped so it never jumps by a turn.
// - A leaf joint's End Site is where its bone ends: its bone length (BaseObject::BoneTip) or, for
//   a bone without one, its way from its parent carried on as far; leavesAsEndSites makes each
//   leaf the End Site of its parent instead.
// - Frame 0 is the take's first key, frames step ticks apart up to its last key; the Frame Time is
//   their spacing in seconds (frameTime, or step / 4800 s).
// Main thread only.
#pragma once

#include <optional>
#include <string>

#include "host/sdk.h"
#include "sim/host/scene.h"
#include "sim/host/take.h"

namespace sim {

struct BvhExportOptions {
    float scale = 1.0f;              // host lengths are divided by it; finite and > 0
    Node* skeleton = nullptr;        // a bone of the skeleton to write (TakeOptions::skeleton)
    std::optional<TimeValue> start;  // first frame's time; default: the earliest key of the nodes
    std::optional<TimeValue> end;    // last frame's time at most; default: the latest key
    TimeValue step = 160;            // time between frames; > 0
    // The Frame Time written, in seconds (finite and > 0): for keys that stand for moments further
    // apart than the scene time between them. Default: step / 4800 s, the scene's own timing.
    std::optional<double> frameTime;
    bool leavesAsEndSites = false;
};

// Writes the BVH text of the scene's take (root: the scene's root node) into out. False with
// *error set, out untouched, for what SampleTake refuses (no bones, bad options, more than
// 1,000,000 frames, a skeleton deeper than simbvh::kMaxDepth or larger than simbvh::kMaxJoints:
// what the BVH reader would refuse), bad options, or a value beyond the float range.
bool WriteBvhText(Node* root, const BvhExportOptions& options, std::string& out,
                  std::string* error);
// The same from a take already sampled (options' skeleton, start, end and step are the take's);
// a take sampled with wider bounds than a BVH file's (deeper than simbvh::kMaxDepth, more than
// simbvh::kMaxJoints joints) is refused as SampleTake would refuse it.
bool WriteBvhText(const Take& take, const BvhExportOptions& options, std::string& out,
                  std::string* error);
// The same, written to path (through a temporary file renamed over it).
bool ExportBvh(const std::string& path, Node* root, const BvhExportOptions& options,
               std::string* error);

}  // namespace sim
