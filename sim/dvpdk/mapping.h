// Bone mapping without a model: the automatic humanoid mapper, mapping files,
// the validity rule, NNB data read for inspectors, BVH skeletons. Pure
// functions (ReadBvhSkeleton reads a file): no library state, no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/dvpdk/joints.h"

namespace simdv {

// A skeleton by names and parents (parent -1 or below the bone's index).
struct Skeleton {
    std::vector<std::string> names;
    std::vector<int> parents;
};

// The automatic humanoid mapper: finds the joints from bone names of the
// common naming families and the skeleton's topology (chains from the hips,
// branch points, chain lengths). Bones it cannot place stay unmapped. Bad
// input (sizes differ, a bad parent) gives an empty map.
JointMap AutoMap(std::span<const std::string> names, std::span<const int> parents);
JointMap AutoMap(const Skeleton& skeleton);
// True when a bone's name alone says it is this joint (its body word, and
// its side for the limbs), as the automatic mapper reads names; false when
// the mapper can only have placed it there by the skeleton's topology.
bool NameNamesJoint(std::string_view boneName, int joint);

// Parses a mapping file: one `joint = bone name` line per mapped joint
// (joint names as JointName; the bone name is the rest of the line, trimmed;
// an empty right side leaves the joint unmapped), '#' starts a comment line,
// blank lines are skipped. Unknown joints, a joint named twice, a bone name
// not in the skeleton or a bone used twice are errors: nullopt and a
// one-line *error ("line 3: no bone named 'Foo'").
std::optional<JointMap> ParseMappingText(std::string_view text, const Skeleton& skeleton,
                                         std::string* error);

// The validity rule of DvPdkNnbIsValid: hips, chest, head and both arms' and
// legs' upper and lower segments are mapped to distinct bones in a
// consistent chain (chest below hips, head below chest, upper arms below the
// chest, forearms below their upper arm, thighs below the hips but not below
// the chest, calves below their thigh).
bool IsValidMapping(const JointMap& map, std::span<const int> parents);

// What NNB data holds, read without a model (for inspectors): the bone
// count and the hash of the skeleton it was made for, and the mapping.
// Nullopt and a one-line *error for data DvPdkNnbLoadFromMem refuses as
// damaged (kErrInvalidNnb).
struct NnbContents {
    std::uint32_t boneCount = 0;
    std::uint64_t skeletonHash = 0;
    JointMap map{};
};
std::optional<NnbContents> ReadNnb(std::span<const std::uint8_t> bytes, std::string* error);
// The hash NNB data carries: of every bone name with its terminator and every
// parent, in bone order.
std::uint64_t SkeletonHash(const Skeleton& skeleton);

// Reads a BVH file's skeleton (joint names and parents); nullopt and *error
// on failure.
std::optional<Skeleton> ReadBvhSkeleton(const std::string& path, std::string* error);

}  // namespace simdv
