// BVH import into the host's scene: each joint becomes a bone node named as the joint; a joint's
// End Site becomes its bone's tip (BaseObject::BoneTip, the bone's length).
//
// Axes: the file is Y-up, the host Z-up; host (x, y, z) = bvh (x, -z, y) for positions, and
// rotations are conjugated by the same change of axes, so world positions map exactly by that rule.
// Lengths are multiplied by a uniform scale.
//
// Time: the rest pose (every rotation zero, every joint at its OFFSET) stands at time 0. With
// motion, each joint's controller gets a key at time 0 holding the rest pose and one key per frame,
// frame i at time (i + 1) * ticksPerFrame; without motion (the skeleton only) the rest pose is each
// controller's constant value and there are no keys. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "host/sdk.h"
#include "sim/bvh/bvh.h"
#include "sim/host/scene.h"

namespace sim {

struct BvhImportOptions {
    bool motion = true;             // false: the skeleton only
    bool endSites = false;          // End Sites become extra nub bones, "<joint> Nub"
    float scale = 1.0f;             // uniform scale of every length; finite and > 0
    TimeValue ticksPerFrame = 160;  // spacing of the motion keys; > 0
    Node* parent = nullptr;         // the node the roots go under (null: top level)
};

struct BvhImportResult {
    std::vector<Node*> joints;  // one node per joint, in file order
    std::vector<Node*> nubs;    // End Site nubs (with endSites), in file order
    int frames = 0;             // motion frames keyed
    TimeValue lastKeyTime = 0;  // time of the last key (0 without motion)
};

// Reads and checks the file first: a file that cannot be read or parsed, bad options, a motion
// too long for the time line, or a length (OFFSET, End Site, position at a frame) that the scale
// carries beyond the float range give false with *error set, and the scene is unchanged (no
// notification). Otherwise broadcasts NOTIFY_PRE_IMPORT (24), adds the nodes, widens the animation
// range to cover the keys, and fills *result (when not null).
bool ImportBvh(const std::string& path, const BvhImportOptions& options, BvhImportResult* result,
               std::string* error);
// The same from a parsed motion (no file access).
bool ImportBvhMotion(const simbvh::Motion& motion, const BvhImportOptions& options,
                     BvhImportResult* result, std::string* error);

// The axis rule, as used by the importer (and undone by the exporter).
Point3 BvhToHostPoint(const simbvh::Vec3& p, float scale = 1.0f);
Matrix3 BvhToHostRotation(const simbvh::Mat3& r);
simbvh::Vec3 HostToBvhPoint(const Point3& p, float scale = 1.0f);
simbvh::Mat3 HostToBvhRotation(const Matrix3& r);  // rows 0 to 2, assumed a pure rotation

}  // namespace sim
