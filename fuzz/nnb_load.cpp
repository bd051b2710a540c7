// Fuzzes DvPdkNnbLoadFromMem: any bytes must give a code, never a crash, and
// a rejected load must leave the model's mapping exactly as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/dvpdk.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/models.h"

namespace {

// The skeleton the seed corpus was made for (fuzz/corpus/nnb_load/).
const char* const kNames[] = {
    "Hips",     "LeftUpLeg",    "LeftLeg",      "LeftFoot", "Spine",       "Spine1",
    "Neck",     "Head",         "LeftShoulder", "LeftArm",  "LeftForeArm", "RightShoulder",
    "RightArm", "RightForeArm", "RightUpLeg",   "RightLeg", "RightFoot"};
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

// NNB data ends in an FNV-1a checksum of everything before it. Most mutated
// inputs fail that check; resealing a copy lets the fuzzer reach the
// checks behind it (header, skeleton hash, mapping entries).
constexpr size_t kNnbSize = 112;

void Reseal(uint8_t* bytes) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i + 4 < kNnbSize; ++i) {
        h ^= bytes[i];
        h *= 16777619u;
    }
    for (int i = 0; i < 4; ++i) bytes[kNnbSize - 4 + i] = static_cast<uint8_t>(h >> (8 * i));
}

int LoadOnce(const uint8_t* data, size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LoadOnce(data, size);
    if (size == kNnbSize) {
        uint8_t sealed[kNnbSize];
        std::memcpy(sealed, data, kNnbSize);
        Reseal(sealed);
        LoadOnce(sealed, kNnbSize);
    }
    return 0;
}

namespace {

int LoadOnce(const uint8_t* data, size_t size) {
    const DvPdkHandle model = Model();
    const simdv::JointMap before = simdv::InspectModel(model)->mapping;
    const int32_t length = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(size);
    const DvPdkResult r = DvPdkNnbLoadFromMem(model, size ? data : nullptr, length);
    const simdv::JointMap after = simdv::InspectModel(model)->mapping;
    if (r != DVPDK_OK) {
        if (after != before) std::abort();
        return 0;
    }
    // An accepted mapping names distinct bones of this model, and saving it
    // gives back the same bytes.
    bool used[kBones] = {};
    for (int b : after) {
        if (b < -1 || b >= kBones) std::abort();
        if (b >= 0 && used[b]) std::abort();
        if (b >= 0) used[b] = true;
    }
    uint8_t again[256];
    int32_t n = sizeof again;
    if (DvPdkNnbSaveToMem(model, 1, again, &n) != DVPDK_OK || static_cast<size_t>(n) != size ||
        std::memcmp(again, data, size) != 0)
        std::abort();
    return 0;
}

}  // namespace
