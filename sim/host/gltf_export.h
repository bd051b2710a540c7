// glTF export: the take of the host's scene (sim/host/take.h) as a binary glTF 2.0 file (.glb),
// written through the tinygltf library (Debian libtinygltf-dev).
//
// What the file holds:
// - The skeleton as nodes, one per joint of the take (named as BVH export names them, JointNames),
//   each with its rest translation and rotation; the root's parent is the scene.
// - Each skinned mesh whose skin's weighted bones are all joints of the take: a mesh (positions,
//   triangle indices, the four strongest influences of each vertex as JOINTS_0 / WEIGHTS_0, their
//   weights summing to one; a vertex without influences follows the root) on a node of its own at
//   the top of the scene, with a skin: the joints and their inverse bind matrices (the bones'
//   world transforms at bind time, scale taken out as the joints carry none). The vertices are
//   the mesh at its bind placement in the world.
// - Without such a mesh, a skin over every joint at its rest pose, used by no mesh: readers make a
//   skeleton (an armature) of a skin's joints only.
// - The clip as one animation, "take": a key per frame of the take (frame k at k times the frame
//   time, in seconds: frame 0 is the take's first key), linear; rotations for every joint,
//   translations for the root and for each joint whose translation moves (TranslationMoves).
// Axes and units: glTF is Y up in metres; a host point (x, y, z) in centimetres, the host's unit,
// is written as (x, z, -y) / 100, the same turn as BVH export. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/host/take.h"

namespace sim {

// Whether this build writes glTF (it needs tinygltf; the Windows build has none).
bool GltfExportAvailable();

struct GltfExportOptions {
    double frameTime = 160.0 / TIME_TICKSPERSEC;  // seconds between frames; finite and > 0
};

// The .glb bytes of the take. False with *error set for an empty take, a bad frame time, a number
// that is not finite, or a build without glTF export.
bool WriteGltfBinary(const Take& take, const GltfExportOptions& options,
                     std::vector<std::uint8_t>& out, std::string* error);

}  // namespace sim
