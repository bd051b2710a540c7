// What the benchmarks start from: generated rigs in the host's scene, a
// character set up on them as "Bone Settings..." leaves it, crowds of rigs
// for the scene walks, and the device posed.
//
// Every Build* starts from fresh stand-ins and runs on this thread, the
// host's main thread. False means the set-up failed (the benchmark skips
// with an error then, so a broken fixture never reports a figure).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/dvpdk.h"
#include "plugin/DRAVMCUtil.h"
#include "sim/bvh/rig.h"
#include "sim/host/scene.h"

namespace bench {

// Heap allocations so far in the whole process: this binary replaces
// operator new and counts every call, the stand-ins' included. A benchmark
// reads it before and after its timed calls.
long HeapAllocations();
// Bytes of the heap in use now, as the C library counts them (with its own
// overhead per block): what a benchmark holds is the difference.
std::size_t HeapInUse();

// The two rig shapes of every per-bone family: the humanoid with fingers,
// face, twist and cloth bones, and the same core with one chain as deep as
// the bone count allows (the worst case for transform evaluation).
enum class Rig { Humanoid, Chain };

simbvh::RigOptions RigFor(Rig rig, int bones);

// Fresh host, device library, windows and panel stand-ins.
void ResetStandIns();

// Imports the generated rig (skeleton only) into the scene; its joints in
// file order.
bool ImportRig(const simbvh::RigOptions& options, std::vector<sim::Node*>* joints);

// A mesh under the scene root with a skin over the given bones, bound at
// their present pose.
void SkinOver(const std::vector<sim::Node*>& bones);

// A whole set-up on a fresh scene with the rig: a device plugged in and
// started, the rig skinned, Setup run with the automatic mapper, so util is
// SetupCompleted with the bone list, frames, pose table, model, mapping and
// NNB data. The device then shows pose 0 of PoseDevice and the tick reads
// no pad events.
struct Character {
    DvPdkHandle device = DVPDK_NO_HANDLE;
    std::vector<sim::Node*> joints;
};
bool BuildCharacter(DRAVMCUtil& util, Rig rig, int bones, Character* out);

// Gives the device one of two static poses (k even / odd), every joint
// turned, so each sampled tick sees a change on every mapped bone.
void PoseDevice(DvPdkHandle device, int k);

// Starts the pad and pushes one event with the sticks off centre in model
// mode, as a user turning and moving the character would; every tick then
// turns the root and holds an offset.
void HoldSticks();

// A crowd: copies of one humanoid rig of charBones bones, each with a
// skinned mesh, until the scene holds at least nodes nodes.
bool BuildCrowd(int nodes, int charBones, std::size_t* made);

}  // namespace bench
