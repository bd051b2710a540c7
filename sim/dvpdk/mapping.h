// Bone mapping without a model: the automatic humanoid mapper, mapping files,
// the validity rule, NNB data read for inspectors, BVH skeletons. Pure
// functions (ReadBvhSkeleton reads a file): no library state, no lock.
#pragma once

#include <array>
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
// The side a bone's name gives it, as the automatic mapper reads names: 'l',
// 'r', or 0 for none.
char NameSide(std::string_view boneName);

// Sides from the rest pose. The figure's own up runs from its hips to its
// head; its forward from its feet to its toes, else from the bend of its
// knees (forward) or of its elbows (backward), each summed over both limbs so
// that a sideways splay cancels out; its left is up x forward (a right-handed
// world: the library's, the host's or a BVH file's). A pair of limbs (the
// arms: clavicle to hand; the legs: thigh to toe) stands as a map says when
// the limb mapped left stands further to that left, on average over its
// mapped joints, than the one mapped right, by more than 2 % of the figure's
// size. rest holds one position per bone of the skeleton the map indexes
// (any unit); bones beyond it, and positions that are not finite, count as
// unmapped. Up, forward and the size come from frame's joints (the same
// skeleton's), from map's own when frame is null.
enum class Sides {
    NotMapped,  // neither limb of the pair is mapped
    AsMapped,   // the limb mapped left stands on the figure's left
    Swapped,    // the limb mapped left stands on the figure's right
    Unknown,    // the rest pose cannot tell (see SideReading::why)
};
struct SideReading {
    Sides arms = Sides::NotMapped, legs = Sides::NotMapped;
    // For Unknown: what the rest pose lacks ("no feet with toes and no bend
    // in the knees or elbows", "no head above the hips", ...).
    std::string why;
};
SideReading ReadSides(const JointMap& map, std::span<const Vec3> rest,
                      const JointMap* frame = nullptr);
// The map with the left and right joints of the arms (arms true) or of the
// legs exchanged.
JointMap SwapSides(const JointMap& map, bool arms);

// The automatic mapper with the sides from the rest pose: the names' and the
// topology's map (AutoMap), then each pair of limbs that the rest pose puts
// the other way round is exchanged. Where the rest pose cannot tell, the
// names decide. sides is what the rest pose said of the names' map.
struct RestMapping {
    JointMap map{};
    SideReading sides;
};
RestMapping AutoMapFromRest(const Skeleton& skeleton, std::span<const Vec3> rest);

// How a figure's mapping stands against its rest pose, for the people who
// read it: per joint how its bone was matched ("" unmapped; "name",
// "topology", "rest pose, names say the other side" for the automatic
// mapper; "file", "file, the rest pose says the other side" for a mapping
// file), and one warning line for each pair of limbs that the rest pose put
// against the names, that a mapping file maps against the rest pose, or
// whose sides the rest pose cannot confirm. figure names whose mapping it is
// in the lines ("character", "motion").
struct MappingSides {
    std::array<std::string, kJointCount> matched;
    std::vector<std::string> warnings;
};
MappingSides DescribeSides(const Skeleton& skeleton, std::span<const Vec3> rest,
                           const JointMap& map, bool fromFile, std::string_view figure);

// Parses a mapping file: one `joint = bone name` line per mapped joint
// (joint names as JointName; the bone name is the rest of the line, trimmed;
// an empty right side leaves the joint unmapped), '#' starts a comment line,
// blank lines are skipped. Unknown joints, a joint named twice, a bone name
// not in the skeleton or a bone used twice are errors: nullopt and a
// one-line *error ("line 3: no bone named 'Foo'; did you mean 'Foot'?",
// naming the closest joints or bones for an unknown one).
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
