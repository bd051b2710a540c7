// Inspection and control of the character models the C operations create.
// Every function holds the library's lock for its own duration (library.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "device/dvpdk.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/rotation.h"

namespace simdv {

struct ModelInfo {
    std::vector<std::string> names;
    std::vector<int> parents;
    std::vector<std::array<float, 16>> initial;  // memorised initial pose
    std::vector<std::array<float, 16>> current;  // what DvPdkCharacterGetLocalMatrix answers
    bool initialMemorised = false;
    JointMap mapping{};
    DvPdkHandle device = DVPDK_NO_HANDLE;  // attached device
    // Per bone, the rest alignment DvPdkCopyPose applies (row vectors, the
    // library's world): the shortest arc from the bone's rest direction to
    // its joint's, identity for unmapped bones and undefined directions.
    std::vector<Mat3> alignment;
};
std::vector<DvPdkHandle> Models();  // live models, creation order
std::optional<ModelInfo> InspectModel(DvPdkHandle character);
// Only a model's bone names, mapping and attached device: what a session
// records after every step, without copying the matrices.
struct ModelMapping {
    std::vector<std::string> names;
    JointMap mapping{};
    DvPdkHandle device = DVPDK_NO_HANDLE;
};
std::optional<ModelMapping> InspectMapping(DvPdkHandle character);
// Sets a model's mapping directly; false for a bad handle or a bad map
// (index out of range, a bone twice).
bool SetModelMapping(DvPdkHandle character, const JointMap& map);

}  // namespace simdv
