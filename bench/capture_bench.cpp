// Cost per bone of the tick's table refresh (UpdateRotateMatrix, against the
// device-library stand-in) and of writing a pose into the scene (ApplyPose,
// against the host stand-in), for chains of bones.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "capture/capture.h"
#include "device/dvpdk.h"
#include "sim/dvpdk/dvpdk_control.h"
#include "sim/host/host_app.h"
#include "sim/host/scene_builder.h"
#include "sim/host/ui.h"

namespace {

PoseMatrix DeviceMatrix(const Matrix3& m) {
    PoseMatrix p{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) p[4 * r + c] = m.m[r][c];
        p[4 * r + 3] = r == 3 ? 1.0f : 0.0f;
    }
    return p;
}

// A chain of n bones in the scene and in the device library, the utility
// filled as a setup leaves it.
bool BuildChain(DRAVMCUtil& util, int n) {
    simdv::Reset();
    sim::ui::Reset();
    sim::ResetHost();
    if (DvPdkInit() != DVPDK_OK) return false;
    sim::SceneBuilder b;
    std::vector<int32_t> parents;
    std::vector<std::string> names;
    util.boneList.clear();
    util.poseTable.clear();
    sim::Node* parent = nullptr;
    for (int i = 0; i < n; ++i) {
        const Matrix3 local = sim::RotTrans(Point3(0, 0, 1), 0.05f, Point3(0, 0, 1));
        parent = b.Bone("b" + std::to_string(i), parent, local);
        parents.push_back(i - 1);
        names.push_back("b" + std::to_string(i));
        util.boneList.push_back(BoneRecord{parent, i - 1, Matrix3()});
        util.poseTable.push_back(DeviceMatrix(local));
    }
    std::vector<const char*> ptrs;
    for (const std::string& s : names) ptrs.push_back(s.c_str());
    DvPdkHandle character = DVPDK_NO_HANDLE;
    if (DvPdkCharacterCreate(&character, n, parents.data(), ptrs.data()) != DVPDK_OK) return false;
    for (int i = 0; i < n; ++i) {
        if (DvPdkCharacterSetLocalMatrix(character, i, util.poseTable[i].data()) != DVPDK_OK) {
            return false;
        }
    }
    util.characterHandle = character;
    util.ip = GetCOREInterface();
    return true;
}

void BM_UpdateRotateMatrix(benchmark::State& state) {
    DRAVMCUtil& util = theUtil;
    const int n = static_cast<int>(state.range(0));
    if (!BuildChain(util, n)) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        UpdateRotateMatrix(util);
        util.poseDirty = false;
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UpdateRotateMatrix)->Arg(20)->Arg(60)->Arg(200);

void BM_ApplyPose(benchmark::State& state) {
    DRAVMCUtil& util = theUtil;
    const int n = static_cast<int>(state.range(0));
    if (!BuildChain(util, n)) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) ApplyPose(util);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ApplyPose)->Arg(20)->Arg(60)->Arg(200);

}  // namespace
