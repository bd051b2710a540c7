// Feeds arbitrary text to the device stand-in's mapping-file reader, directly and through the
// mapping window (the route a mapping file takes when the window opens). A parsed map must name
// each bone at most once and only bones of the skeleton; the window must give the model exactly
// that map, and a refused text must leave the model's mapping as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device/dvpdk.h"
#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/mapping.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/dvpdk/models.h"

namespace {

const char* const kNames[] = {
    "Hips",     "LeftUpLeg",    "LeftLeg",      "LeftFoot", "Spine",       "Spine1",
    "Neck",     "Head",         "LeftShoulder", "LeftArm",  "LeftForeArm", "RightShoulder",
    "RightArm", "RightForeArm", "RightUpLeg",   "RightLeg", "Right Foot"};
const int32_t kParents[] = {-1, 0, 1, 2, 0, 4, 5, 6, 5, 8, 9, 5, 11, 12, 0, 14, 15};
constexpr int32_t kBones = static_cast<int32_t>(sizeof kParents / sizeof kParents[0]);

DvPdkHandle Model() {
    static DvPdkHandle model = [] {
        DvPdkHandle h = DVPDK_NO_HANDLE;
        if (DvPdkInit() != DVPDK_OK ||
            DvPdkCharacterCreate(&h, kBones, kParents, kNames) != DVPDK_OK)
            std::abort();
        return h;
    }();
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    simdv::Skeleton skeleton;
    skeleton.names.assign(std::begin(kNames), std::end(kNames));
    skeleton.parents.assign(std::begin(kParents), std::end(kParents));

    std::string error;
    const auto map = simdv::ParseMappingText(text, skeleton, &error);
    if (!map && error.rfind("line ", 0) != 0) __builtin_trap();  // every refusal says where
    if (map) {
        std::vector<bool> used(kBones, false);
        for (int b : *map) {
            if (b < -1 || b >= kBones) __builtin_trap();
            if (b >= 0 && used[static_cast<std::size_t>(b)]) __builtin_trap();
            if (b >= 0) used[static_cast<std::size_t>(b)] = true;
        }
    }

    // The same text through the mapping window, over a mapping set beforehand.
    const DvPdkHandle model = Model();
    simdv::JointMap before = simdv::EmptyJointMap();
    before[simdv::kHips] = 0;
    if (!simdv::SetModelMapping(model, before)) __builtin_trap();
    simdv::UseMappingText(std::string(text));
    const DvPdkResult r = DvPdkNnbOpenMappingWindow(model, 0);
    const auto info = simdv::InspectModel(model);
    if (!info) __builtin_trap();
    if (map) {
        if (r != DVPDK_OK || info->mapping != *map) __builtin_trap();
        int32_t valid = 0;
        if (DvPdkNnbIsValid(model, &valid) != DVPDK_OK) __builtin_trap();
        if ((valid != 0) != simdv::IsValidMapping(*map, skeleton.parents)) __builtin_trap();
    } else if (r != simdv::kErrMappingFile || info->mapping != before) {
        __builtin_trap();
    }
    return 0;
}
