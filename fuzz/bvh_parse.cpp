// Feeds arbitrary bytes to the BVH reader; a parsed motion is then posed at its first, last and an
// out-of-range frame, so the pose arithmetic sees every shape the reader accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bvh/bvh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto m = simbvh::ParseBvh(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!m) {
        if (error.empty()) __builtin_trap();  // every refusal says why
        return 0;
    }
    if (m->values.size() != static_cast<std::size_t>(m->frameCount) * m->channelCount)
        __builtin_trap();
    std::vector<simbvh::Mat3> rot;
    std::vector<simbvh::Vec3> pos;
    for (int f : {-1, 0, m->frameCount - 1, m->frameCount}) simbvh::WorldPose(*m, f, rot, pos);
    return 0;
}
