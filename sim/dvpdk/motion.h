// A BVH motion as a device's pose source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/bvh/bvh.h"
#include "sim/dvpdk/dvpdk_control.h"

namespace simdv {

struct MotionSource {
    simbvh::Motion motion;
    JointMap map = EmptyJointMap();  // device joint -> BVH joint

    // Parses the text and takes the map (the automatic mapper on the BVH
    // skeleton when nullopt). A map entry out of range or a BVH joint used
    // twice is an error. False and *error on failure; *this is then unchanged.
    bool Load(std::string_view text, const std::optional<JointMap>& jointMap, std::string* error);

    // The device joints' world rotations at a frame (frame < 0: the rest
    // pose). A joint without a BVH joint follows its parent joint.
    std::array<Mat3, kJointCount> JointWorlds(int frame) const;
};

}  // namespace simdv
