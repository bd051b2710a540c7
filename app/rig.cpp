// rig: writes a generated character rig as a BVH skeleton, for sessions on
// characters of any size.
#include "sim/bvh/rig.h"

#include <charconv>
#include <cstdio>
#include <string>

#include "app/commands.h"
#include "sim/host/file_write.h"

namespace app {
namespace {

// A whole number of digits only (no sign, no spaces), as an int.
bool ParseWhole(const std::string& text, int* out) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, *out);
    return !text.empty() && text[0] != '-' && ec == std::errc() && p == end;
}

int Usage(const std::string& what) {
    std::fprintf(stderr, "dravolin-sim rig: %s (try --help)\n", what.c_str());
    return 2;
}

}  // namespace

int RunRig(const RigArgs& a) {
    if (a.bones.empty() || a.out.empty()) return Usage("--bones and --out are needed");
    simbvh::RigOptions o;
    if (a.shape == "chains") {
        o.shape = simbvh::RigShape::Chains;
    } else if (!a.shape.empty() && a.shape != "humanoid") {
        return Usage("--shape takes humanoid or chains");
    }
    if (!ParseWhole(a.bones, &o.bones)) return Usage("--bones takes a whole number");
    if (!a.chainLength.empty() && !ParseWhole(a.chainLength, &o.chainLength))
        return Usage("--chain-length takes a whole number");
    const std::string& out = a.out;
    // A chain below the head must leave the file readable.
    if (o.shape == simbvh::RigShape::Chains &&
        simbvh::kRigHeadDepth + o.chainLength > simbvh::kMaxDepth)
        return Usage("--chain-length is at most " +
                     std::to_string(simbvh::kMaxDepth - simbvh::kRigHeadDepth) +
                     ", so the file stays within the BVH reader's depth of " +
                     std::to_string(simbvh::kMaxDepth));

    simbvh::Motion rig;
    std::string error;
    if (!simbvh::MakeRig(o, &rig, &error)) return Usage(error);
    const std::string text = simbvh::WriteBvh(rig);
    if (!sim::WriteFileReplacing(out, text.data(), text.size(), &error)) {
        std::fprintf(stderr, "dravolin-sim rig: %s\n", error.c_str());
        return 1;
    }
    std::printf("rig: %zu bones written to %s\n", rig.joints.size(), out.c_str());
    return 0;
}

}  // namespace app
