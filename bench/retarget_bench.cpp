// Cost per bone of the device library's pose copy (DvPdkCopyPose) with rest
// alignment, for a humanoid whose hands carry chains of extra, unmapped
// bones, driven by a BVH motion whose rest differs from the model's,
// stepped between two frames. The counter
// allocs_per_copy counts the heap allocations made inside the timed calls
// (operator new of this binary, bench_support.cpp), which should stay at zero.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "device/dvpdk.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/library.h"

namespace {

// A 21-joint humanoid in the common motion-capture names, in depth-first
// order: as a motion its legs stand apart and its arms out; as a model its
// legs are straight and its arms hang in an A-pose.
struct Joint {
    const char* name;
    int parent;
    float mx, my, mz;  // offset in the motion
    float x, y, z;     // offset in the model
};
const Joint kHumanoid[] = {
    {"Hips", -1, 0, 90, 0, 0, 90, 0},          {"LeftUpLeg", 0, 9, -5, 0, 9, -5, 0},
    {"LeftLeg", 1, 8, -40, 0, 0, -42, 0},      {"LeftFoot", 2, 8, -40, 0, 0, -42, 0},
    {"LeftToeBase", 3, 0, -6, 12, 0, -6, 12},  {"RightUpLeg", 0, -9, -5, 0, -9, -5, 0},
    {"RightLeg", 5, -8, -40, 0, 0, -42, 0},    {"RightFoot", 6, -8, -40, 0, 0, -42, 0},
    {"RightToeBase", 7, 0, -6, 12, 0, -6, 12}, {"Spine", 0, 0, 10, 0, 0, 10, 0},
    {"Spine1", 9, 0, 20, 0, 0, 20, 0},         {"Neck", 10, 0, 20, 0, 0, 20, 0},
    {"Head", 11, 0, 10, 0, 0, 10, 0},          {"LeftShoulder", 10, 4, 18, 0, 4, 18, 0},
    {"LeftArm", 13, 14, 0, 0, 14, 0, 0},       {"LeftForeArm", 14, 28, 0, 0, 20, -20, 0},
    {"LeftHand", 15, 25, 0, 0, 18, -18, 0},    {"RightShoulder", 10, -4, 18, 0, -4, 18, 0},
    {"RightArm", 17, -14, 0, 0, -14, 0, 0},    {"RightForeArm", 18, -28, 0, 0, -20, -20, 0},
    {"RightHand", 19, -25, 0, 0, -18, -18, 0},
};
constexpr int kHumanoidJoints = static_cast<int>(std::size(kHumanoid));

// The motion: two frames, the second turning every joint a little.
std::string MotionText() {
    const auto depth = [](int i) {
        int d = 0;
        for (int p = kHumanoid[i].parent; p >= 0; p = kHumanoid[p].parent) ++d;
        return d;
    };
    const auto indent = [](int d) { return std::string(static_cast<size_t>(2 * d), ' '); };
    std::string out = "HIERARCHY\n";
    for (int i = 0; i < kHumanoidJoints; ++i) {
        const Joint& j = kHumanoid[i];
        const int d = depth(i);
        out += indent(d) + (i ? "JOINT " : "ROOT ") + j.name + "\n" + indent(d) + "{\n";
        out += indent(d + 1) + "OFFSET " + std::to_string(j.mx) + " " + std::to_string(j.my) + " " +
               std::to_string(j.mz) + "\n";
        out += indent(d + 1) + (i ? "CHANNELS 3" : "CHANNELS 6 Xposition Yposition Zposition") +
               " Zrotation Xrotation Yrotation\n";
        const int next = i + 1 < kHumanoidJoints ? depth(i + 1) : 0;
        if (next <= d)
            out += indent(d + 1) + "End Site\n" + indent(d + 1) + "{\n" + indent(d + 2) +
                   "OFFSET 0 1 0\n" + indent(d + 1) + "}\n";
        for (int k = d; k >= next; --k) out += indent(k) + "}\n";
    }
    const int channels = 3 * kHumanoidJoints + 3;
    out += "MOTION\nFrames: 2\nFrame Time: 0.033333\n";
    for (int f = 0; f < 2; ++f) {
        for (int c = 0; c < channels; ++c) out += std::to_string(f * ((c % 7) + 1)) + " ";
        out += "\n";
    }
    return out;
}

// The model: the humanoid with its extra bones split between the two
// hands, n bones in all, mapped by the automatic mapper and attached.
bool BuildModel(int n, DvPdkHandle device, DvPdkHandle* model) {
    if (n < kHumanoidJoints) return false;
    std::vector<std::string> names;
    std::vector<int32_t> parents;
    std::vector<std::array<float, 16>> matrices;
    const auto add = [&](std::string name, int parent, float x, float y, float z) {
        names.push_back(std::move(name));
        parents.push_back(parent);
        matrices.push_back({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1});
    };
    for (const Joint& j : kHumanoid) add(j.name, j.parent, j.x, j.y, j.z);
    int tips[2] = {16, 20};  // the hands
    for (int i = kHumanoidJoints; i < n; ++i) {
        int& tip = tips[i % 2];
        add("Extra" + std::to_string(i), tip, i % 2 ? -1.0f : 1.0f, 0, 0);
        tip = i;
    }
    std::vector<const char*> ptrs;
    for (const std::string& s : names) ptrs.push_back(s.c_str());
    if (DvPdkCharacterCreate(model, n, parents.data(), ptrs.data()) != DVPDK_OK) return false;
    for (int i = 0; i < n; ++i)
        if (DvPdkCharacterSetLocalMatrix(*model, i, matrices[static_cast<size_t>(i)].data()) !=
            DVPDK_OK)
            return false;
    return DvPdkCharacterMemorizeInitialPose(*model) == DVPDK_OK &&
           DvPdkNnbOpenMappingWindow(*model, 0) == DVPDK_OK &&
           DvPdkDravAttachInitPoseModel(device, *model) == DVPDK_OK;
}

void BM_CopyPose(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    simdv::Reset();
    DvPdkHandle model = DVPDK_NO_HANDLE;
    const DvPdkHandle device = simdv::PlugDevice();
    std::string error;
    if (DvPdkInit() != DVPDK_OK || !simdv::LoadMotion(device, MotionText(), std::nullopt, &error) ||
        !BuildModel(n, device, &model)) {
        state.SkipWithError(("set-up failed " + error).c_str());
        return;
    }
    // One copy outside the timing fills the library's scratch.
    if (DvPdkCopyPose(model) != DVPDK_OK) {
        state.SkipWithError("copy failed");
        return;
    }
    long allocs = 0;
    int frame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        simdv::SetMotionFrame(device, frame);
        frame ^= 1;
        const long before = bench::HeapAllocations();
        state.ResumeTiming();
        benchmark::DoNotOptimize(DvPdkCopyPose(model));
        allocs += bench::HeapAllocations() - before;
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["allocs_per_copy"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations());
    simdv::Reset();
}
BENCHMARK(BM_CopyPose)->Name("CopyPose")->Arg(21)->Arg(200)->Arg(2000)->Arg(10000);

}  // namespace
