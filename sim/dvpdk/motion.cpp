// BVH motions as a pose source, and BVH skeletons for the mapper.
#include "sim/dvpdk/motion.h"

#include <vector>

#include "sim/dvpdk/mapping.h"

namespace simdv {

namespace {

// Flattens row by row: row 1, column 2 lands at index 5.
Mat3 FromBvh(const simbvh::Mat3& m) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[static_cast<size_t>(3 * i + j)] = m.m[i][j];
    return r;
}

// Keeps the motion's joint order, so a bone index in a map made from this skeleton also indexes
// the motion's joints, and the parent indices stay valid.
Skeleton SkeletonOf(const simbvh::Motion& motion) {
    Skeleton s;
    for (const simbvh::Joint& j : motion.joints) {
        s.names.push_back(j.name);
        s.parents.push_back(j.parent);
    }
    return s;
}

// Where each BVH joint stands at rest.
std::vector<Vec3> RestOf(const simbvh::Motion& motion) {
    std::vector<simbvh::Mat3> rotations;
    std::vector<simbvh::Vec3> positions;
    // Frame -1 asks for the rest pose instead of a recorded frame.
    simbvh::WorldPose(motion, -1, rotations, positions);
    std::vector<Vec3> out;
    out.reserve(positions.size());
    for (const simbvh::Vec3& p : positions) out.push_back({p.x, p.y, p.z});
    return out;
}

}  // namespace

// Works on locals until everything has been checked, so a failed load leaves the previous motion
// and map untouched.
bool MotionSource::Load(std::string_view text, const std::optional<JointMap>& jointMap,
                        std::string* error) {
    std::optional<simbvh::Motion> parsed = simbvh::ParseBvh(text, error);
    if (!parsed) return false;
    const int n = static_cast<int>(parsed->joints.size());
    // A map from the caller is taken as it is, without a look at the rest pose; only without one
    // does the automatic mapper run.
    JointMap m = jointMap ? *jointMap : AutoMapFromRest(SkeletonOf(*parsed), RestOf(*parsed)).map;
    std::vector<bool> used(static_cast<size_t>(n), false);
    for (int b : m) {
        // The range tests must stay ahead of the lookup in used, which has just n entries. With n
        // = 20, index 20 is refused here.
        if (b < -1 || b >= n || (b >= 0 && used[static_cast<size_t>(b)])) {
            if (error) *error = "joint map does not fit the motion's skeleton";
            return false;
        }
        if (b >= 0) used[static_cast<size_t>(b)] = true;
    }
    motion = std::move(*parsed);
    map = m;
    return true;
}

// The caller supplies the two scratch vectors, so stepping through many frames can reuse their
// storage.
void MotionSource::JointWorlds(int frame, std::vector<simbvh::Mat3>& rotations,
                               std::vector<simbvh::Vec3>& positions,
                               std::array<Mat3, kJointCount>& world) const {
    simbvh::WorldPose(motion, frame, rotations, positions);
    // Parents come before their children in the joint order.
    for (int j = 0; j < kJointCount; ++j) {
        // An unmapped joint turns with its parent, whose entry this loop has already filled; a
        // chain of unmapped joints thus inherits from the nearest mapped ancestor, or gets
        // identity when there is none.
        const int b = map[static_cast<size_t>(j)];
        if (b >= 0 && static_cast<size_t>(b) < rotations.size())
            world[static_cast<size_t>(j)] = FromBvh(rotations[static_cast<size_t>(b)]);
        else if (JointParent(j) >= 0)
            world[static_cast<size_t>(j)] = world[static_cast<size_t>(JointParent(j))];
        else
            world[static_cast<size_t>(j)] = Identity3();
    }
}

std::array<Mat3, kJointCount> MotionSource::JointWorlds(int frame) const {
    std::vector<simbvh::Mat3> rotations;
    std::vector<simbvh::Vec3> positions;
    // Left unset here, since the overload below writes an entry for every joint.
    std::array<Mat3, kJointCount> world;
    JointWorlds(frame, rotations, positions, world);
    return world;
}

JointPositions MotionSource::RestPositions() const {
    std::vector<simbvh::Mat3> rotations;
    std::vector<simbvh::Vec3> positions;
    simbvh::WorldPose(motion, -1, rotations, positions);
    JointPositions out;
    for (int j = 0; j < kJointCount; ++j) {
        const int b = map[static_cast<size_t>(j)];
        // Unlike in JointWorlds, an unmapped joint takes nothing from its parent: its entry stays
        // as default initialisation left it.
        if (b < 0 || static_cast<size_t>(b) >= positions.size()) continue;
        const simbvh::Vec3& p = positions[static_cast<size_t>(b)];
        out[static_cast<size_t>(j)] = Vec3{p.x, p.y, p.z};
    }
    return out;
}

std::optional<Skeleton> ReadBvhSkeleton(const std::string& path, std::string* error) {
    std::optional<simbvh::Motion> parsed = simbvh::LoadBvhFile(path, error);
    if (!parsed) return std::nullopt;
    return SkeletonOf(*parsed);
}

}  // namespace simdv
