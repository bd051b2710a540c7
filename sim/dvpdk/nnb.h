// NNB data: the model's bone mapping as bytes (layout in README.md).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/joints.h"

namespace simdv::nnb {

inline constexpr size_t kSize = 112;
inline constexpr uint16_t kVersion = 1;

// FNV-1a 64 over every name with its terminator and every parent (4 bytes,
// little-endian), in bone order: what ties NNB data to one skeleton.
uint64_t SkeletonHash(std::span<const std::string> names, std::span<const int> parents);

// The kSize bytes for a mapping of a skeleton with boneCount bones and hash.
std::vector<uint8_t> Encode(uint32_t boneCount, uint64_t hash, const JointMap& map);

// Checks bytes strictly and, on success, writes the mapping to *map.
// kErrInvalidNnb for damaged data, kErrMismatchedNnb for sound data of
// another skeleton; *map is untouched then.
DvPdkResult Decode(std::span<const uint8_t> bytes, uint32_t boneCount, uint64_t hash,
                   JointMap* map);

}  // namespace simdv::nnb
