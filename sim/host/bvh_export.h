// BVH export: writes the keyed animation of a bone hierarchy of the host's scene as a BVH file, in
// the file format's Y-up axes (the inverse of the import rule: bvh (x, y, z) = host (x, z, -y)).
//
// Every node of the exported subtrees becomes a joint named as the node (control characters become
// '_', an empty name "joint<N>", a repeated name gets "_<N>"). The roots are written with OFFSET 0
// and six channels (Xposition Yposition Zposition Zrotation Yrotation Xrotation) holding their
// whole local translation, so readers that take root positions as absolute and readers that add
// them to the OFFSET agree. Other joints have their local translation at restTime as OFFSET and the
// three rotation channels; a joint whose local translation changes over the exported frames also
// gets the three position channels (the change from its OFFSET). A leaf joint gets a zero End Site,
// unless leavesAsEndSites makes each leaf the End Site of its parent. Main thread only.
#pragma once

#include <optional>
#include <string>

#include "host/sdk.h"
#include "sim/host/scene.h"

namespace sim {

struct BvhExportOptions {
    float scale = 1.0f;              // host lengths are divided by it; finite and > 0
    std::optional<TimeValue> start;  // first frame's time; default: the earliest key of the nodes
    std::optional<TimeValue> end;    // last frame's time at most; default: the latest key
    TimeValue step = 160;            // time between frames; > 0
    // The Frame Time written, in seconds (finite and > 0): for keys that stand for moments further
    // apart than the scene time between them. Default: step / 4800 s, the scene's own timing.
    std::optional<double> frameTime;
    TimeValue restTime = 0;  // the pose whose translations give the OFFSETs
    bool leavesAsEndSites = false;
};

// Writes the BVH text of the subtree under root (the scene's root node: every top-level subtree,
// each a ROOT) into out. Frames run from start to end by step (at least one frame; without keys a
// single frame at start or 0). False with *error set, out untouched, for a null or deleted root, an
// empty tree, bad options, more than 1,000,000 frames, or what the BVH reader would refuse (a tree
// deeper than simbvh::kMaxDepth or larger than simbvh::kMaxJoints, a value beyond the float range).
bool WriteBvhText(Node* root, const BvhExportOptions& options, std::string& out,
                  std::string* error);
// The same, written to path (through a temporary file renamed over it).
bool ExportBvh(const std::string& path, Node* root, const BvhExportOptions& options,
               std::string* error);

}  // namespace sim
