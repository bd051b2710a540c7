// Feeds arbitrary text as a BVH file to both of its users: the host's import into a scene, and
// the device stand-in as a motion mapped onto the device's joints by the automatic mapper, which
// then poses a character model built from the imported skeleton. Whatever the reader accepts must
// import into a scene that saves and opens again, map onto distinct bones, and pose the model with
// finite matrices only.
#include "sim/host/bvh_import.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/dvpdk.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/library.h"
#include "sim/dvpdk/mapping.h"
#include "sim/dvpdk/models.h"
#include "sim/dvpdk/rotation.h"
#include "sim/host/host_app.h"
#include "sim/host/scenefile.h"

namespace {

bool Finite(const float* m, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

// A character model of the imported joints (their rest transforms as the initial pose), mapped by
// the automatic mapper and posed by the device at the motion's first and last frames.
void PoseModel(const simbvh::Motion& m, const sim::BvhImportResult& imported, DvPdkHandle device) {
    const int n = static_cast<int>(m.joints.size());
    std::vector<const char*> names;
    std::vector<int32_t> parents;
    std::vector<std::string> nameStore;
    for (const simbvh::Joint& j : m.joints) {
        nameStore.push_back(j.name);
        parents.push_back(j.parent);
    }
    for (const std::string& s : nameStore) names.push_back(s.c_str());
    DvPdkHandle model = DVPDK_NO_HANDLE;
    if (DvPdkCharacterCreate(&model, n, parents.data(), names.data()) != DVPDK_OK) return;
    for (int i = 0; i < n; ++i) {
        const Matrix3 local = imported.joints[static_cast<std::size_t>(i)]->LocalTM(0);
        float d[16] = {};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 3; ++c) d[4 * r + c] = local.m[r][c];
        d[15] = 1;
        if (DvPdkCharacterSetLocalMatrix(model, i, d) != DVPDK_OK) __builtin_trap();
    }
    if (DvPdkCharacterMemorizeInitialPose(model) != DVPDK_OK) __builtin_trap();
    // The sides from where the joints stand at rest, as the mapping window reads them.
    std::vector<simbvh::Mat3> rot;
    std::vector<simbvh::Vec3> pos;
    simbvh::WorldPose(m, -1, rot, pos);
    std::vector<simdv::Vec3> rest;
    for (const simbvh::Vec3& p : pos) rest.push_back({p.x, p.y, p.z});
    const simdv::Skeleton skeleton{nameStore, std::vector<int>(parents.begin(), parents.end())};
    const simdv::JointMap map = simdv::AutoMapFromRest(skeleton, rest).map;
    if (!simdv::SetModelMapping(model, map)) __builtin_trap();  // distinct bones, in range
    const simdv::MappingSides sides = simdv::DescribeSides(skeleton, rest, map, false, "character");
    for (int j = 0; j < simdv::kJointCount; ++j)
        if (sides.matched[static_cast<std::size_t>(j)].empty() !=
            (map[static_cast<std::size_t>(j)] < 0))
            __builtin_trap();  // every mapped joint says how, no other
    if (DvPdkDravAttachInitPoseModel(device, model) != DVPDK_OK) __builtin_trap();
    const int frames = simdv::MotionFrameCount(device);
    for (int frame : {0, frames - 1}) {
        // Without frames the device shows the rest pose.
        if (frames > 0 && !simdv::SetMotionFrame(device, frame)) __builtin_trap();
        if (DvPdkCopyPose(model) != DVPDK_OK) __builtin_trap();
        for (int i = 0; i < n; ++i) {
            float out[16];
            if (DvPdkCharacterGetLocalMatrix(model, i, out) != DVPDK_OK) __builtin_trap();
            if (!Finite(out, 16)) __builtin_trap();
        }
    }
    DvPdkCharacterDestroy(model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto motion = simbvh::ParseBvh(text, &error);
    if (!motion) return 0;  // the reader's own target covers refusals

    // Into a scene, with options taken from the input's length.
    sim::ResetHost();
    sim::BvhImportOptions opt;
    opt.endSites = (size & 1) != 0;
    opt.scale = (size & 2) != 0 ? 100.0f : 1.0f;
    sim::BvhImportResult imported;
    const bool ok = sim::ImportBvhMotion(*motion, opt, &imported, &error);
    if (!ok && error.empty()) __builtin_trap();
    if (ok) {
        std::vector<uint8_t> file;
        if (!sim::SerializeScene(file, &error)) __builtin_trap();  // an import always saves
        if (!sim::LoadSceneBytes(file, &error)) __builtin_trap();
    }

    // As a device motion through the automatic mapper.
    simdv::Reset();
    if (DvPdkInit() != DVPDK_OK) __builtin_trap();
    const DvPdkHandle device = simdv::PlugDevice();
    if (!simdv::LoadMotion(device, text, std::nullopt, &error)) __builtin_trap();
    const auto worlds = simdv::JointWorldRotations(device);
    if (!worlds) __builtin_trap();
    for (const simdv::Mat3& w : *worlds)
        for (double v : w)
            if (!std::isfinite(v)) __builtin_trap();
    if (ok) {
        sim::ResetHost();
        opt.scale = 1.0f;
        opt.endSites = false;
        if (sim::ImportBvhMotion(*motion, opt, &imported, &error))
            PoseModel(*motion, imported, device);
    }
    return 0;
}
