// Inside the device-library stand-in: retargeting a device's pose onto a
// model by rest alignment (the rule is in README.md). The lock is held by the
// caller of each.
#pragma once

#include <vector>

#include "sim/dvpdk/state.h"

namespace simdv {

// Where each of the model's bones stands at rest, in the library's world:
// its initial local matrices chained through its parents (all at the origin
// for a model never memorised).
std::vector<Vec3> RestPositions(const Model& m);
// The model's inputs changed (mapping, initial pose, attached device): its
// copy cache is rebuilt at its next use.
void Realign(Model& m);
// A device's source changed: its rest is taken again and every model it
// drives is realigned.
void SourceChanged(State& s, Device& d);
// Rebuilds the model's copy cache when it is stale (ModelInfo::alignment
// reads it).
void EnsureAligned(State& s, Model& m);
// Retargets the device's pose now onto the model's current matrices. Reads
// only the cache (building it first when stale); allocates nothing when it
// is fresh.
void CopyPoseInto(State& s, Device& d, Model& m);

}  // namespace simdv
