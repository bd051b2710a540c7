// A BVH motion as a device's pose source.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bvh/bvh.h"
#include "sim/dvpdk/joints.h"

namespace simdv {

struct MotionSource {
    simbvh::Motion motion;
    JointMap map = EmptyJointMap();  // device joint -> BVH joint

    // Parses the text and takes the map (the automatic mapper on the BVH
    // skeleton when nullopt). A map entry out of range or a BVH joint used
    // twice is an error. False and *error on failure; *this is then unchanged.
    bool Load(std::string_view text, const std::optional<JointMap>& jointMap, std::string* error);

    // The device joints' world rotations at a frame (frame < 0: the rest
    // pose). A joint without a BVH joint follows its parent joint. The
    // scratch vectors are the caller's, so that a caller that keeps them
    // allocates nothing after the first call.
    void JointWorlds(int frame, std::vector<simbvh::Mat3>& rotationScratch,
                     std::vector<simbvh::Vec3>& positionScratch,
                     std::array<Mat3, kJointCount>& world) const;
    std::array<Mat3, kJointCount> JointWorlds(int frame) const;
    // The mapped joints' rest positions (BVH units and axes); none for a
    // joint without a BVH joint.
    JointPositions RestPositions() const;
};

}  // namespace simdv
