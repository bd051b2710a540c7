// The system's stages on generated rigs, one item per bone (or per scene
// node for the walks), named Family/Size. Families ending in "Chain" run on
// the core humanoid with one chain taking every extra bone.
//
// ApplyPoseReference is the floor that ApplyPose is held against: per bone
// only the product of the sampled rotation with the parent's world
// transform and one transform write, through the same host.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "capture/capture.h"
#include "plugin/plugin.h"
#include "sim/dvpdk/devices.h"
#include "sim/host/classdata.h"
#include "sim/host/scenefile.h"
#include "skeleton/skeleton.h"

namespace {

using bench::Rig;

constexpr int kBoneSizes[] = {20, 200, 2000, 10000};
constexpr int kNodeSizes[] = {1000, 10000, 100000};
// Bones of each character of a crowd: a crowd of 1,000 nodes is one.
constexpr int kCrowdCharacterBones = 999;

// allocs_per_call: heap allocations per timed call, stand-ins included.
void CountAllocations(benchmark::State& state, long before) {
    state.counters["allocs_per_call"] =
        static_cast<double>(bench::HeapAllocations() - before) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

bool Ready(benchmark::State& state, bool ok) {
    if (!ok) state.SkipWithError("set-up failed");
    return ok;
}

// A device motion that changes every joint on every tick: the device's
// clock moves one frame per read.
void PlayDeviceMotion(DvPdkHandle device) {
    simbvh::RigOptions o;
    o.bones = simbvh::kRigCoreBones;
    simbvh::Motion m;
    simbvh::MakeRig(o, &m, nullptr);
    m.frameCount = 60;
    m.frameTime = 1.0 / 30.0;
    m.values.assign(static_cast<std::size_t>(m.frameCount * m.channelCount), 0.0f);
    for (int f = 0; f < m.frameCount; ++f) {
        for (int c = 3; c < m.channelCount; ++c) {  // rotations: past the root's position
            m.values[static_cast<std::size_t>(f * m.channelCount + c)] =
                static_cast<float>(20.0 * std::sin(0.1 * f + 0.37 * c));
        }
    }
    simdv::LoadMotion(device, simbvh::WriteBvh(m), std::nullopt, nullptr);
    auto clock = std::make_shared<double>(0.0);
    simdv::SetClock([clock] { return *clock += 1.0 / 30.0; });
    simdv::PlayMotion(device, 0.0, true);
}

void Tick(benchmark::State& state, Rig rig) {
    const int n = static_cast<int>(state.range(0));
    bench::Character c;
    if (!Ready(state, bench::BuildCharacter(theUtil, rig, n, &c))) return;
    PlayDeviceMotion(c.device);
    bench::HoldSticks();
    const long before = bench::HeapAllocations();
    for (auto _ : state) {
        CaptureDrav(theUtil);
        theUtil.poseDirty = false;
    }
    CountAllocations(state, before);
    state.SetItemsProcessed(state.iterations() * n);
}

void ApplyPoseBench(benchmark::State& state, Rig rig) {
    const int n = static_cast<int>(state.range(0));
    bench::Character c;
    if (!Ready(state, bench::BuildCharacter(theUtil, rig, n, &c))) return;
    CaptureDrav(theUtil);  // a sampled pose in the table
    ApplyPose(theUtil);    // buffers as a capture leaves them after its first pose
    const long before = bench::HeapAllocations();
    for (auto _ : state) ApplyPose(theUtil);
    CountAllocations(state, before);
    state.SetItemsProcessed(state.iterations() * n);
}

// Only the unavoidable work per bone: the sampled rotation times the
// parent's world transform, written as the node's world transform.
// Kept out of line so that profiles show it as one function.
[[gnu::noinline]] void ReferenceApply(DRAVMCUtil& util) {
    const TimeValue t = util.ip->GetTime();
    const std::size_t n = util.boneList.size();
    for (std::size_t i = 0; i < n; ++i) {
        INode* node = util.boneList[i].node;
        const PoseMatrix& m = util.poseTable[i];
        const Matrix3 rotation(Point3(m[0], m[1], m[2]), Point3(m[4], m[5], m[6]),
                               Point3(m[8], m[9], m[10]), Point3(m[12], m[13], m[14]));
        node->SetNodeTM(t, rotation * node->GetParentNode()->GetNodeTM(t));
    }
}

void ApplyPoseReference(benchmark::State& state, Rig rig) {
    const int n = static_cast<int>(state.range(0));
    bench::Character c;
    if (!Ready(state, bench::BuildCharacter(theUtil, rig, n, &c))) return;
    CaptureDrav(theUtil);
    for (auto _ : state) ReferenceApply(theUtil);
    state.SetItemsProcessed(state.iterations() * n);
}

void BoneFrames(benchmark::State& state, Rig rig) {
    const int n = static_cast<int>(state.range(0));
    bench::Character c;
    if (!Ready(state, bench::BuildCharacter(theUtil, rig, n, &c))) return;
    for (auto _ : state) {
        // Frames are computed for bones left as the scan leaves them.
        for (BoneRecord& b : theUtil.boneList) b.localTM.IdentityMatrix();
        ComputeBoneFrames(theUtil);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// "Bone Settings..." on a skeleton not seen before, with the mapping taken
// from held NNB data instead of the mapping window.
void SetupBench(benchmark::State& state, Rig rig) {
    const int n = static_cast<int>(state.range(0));
    bench::Character c;
    if (!Ready(state, bench::BuildCharacter(theUtil, rig, n, &c))) return;
    for (auto _ : state) {
        theUtil.boneList.clear();
        Setup(theUtil, false);
    }
    if (theUtil.captureState != SetupCompleted) state.SkipWithError("setup failed");
    state.SetItemsProcessed(state.iterations() * n);
}

// The scene saved and loaded with the plug-in's chunk in its class data.
bool PrepareSceneFile(benchmark::State& state, Rig rig, std::vector<std::uint8_t>* bytes) {
    const int n = static_cast<int>(state.range(0));
    bench::Character c;
    if (!Ready(state, bench::BuildCharacter(theUtil, rig, n, &c))) return false;
    sim::RegisterClassDesc(LibClassDesc(0));
    return Ready(state, sim::SerializeScene(*bytes, nullptr));
}

void SceneChunkSave(benchmark::State& state, Rig rig) {
    std::vector<std::uint8_t> bytes;
    if (!PrepareSceneFile(state, rig, &bytes)) return;
    for (auto _ : state) {
        bytes.clear();
        sim::SerializeScene(bytes, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void SceneChunkLoad(benchmark::State& state, Rig rig) {
    std::vector<std::uint8_t> bytes;
    if (!PrepareSceneFile(state, rig, &bytes)) return;
    bool ok = true;
    for (auto _ : state) ok = sim::LoadSceneBytes(bytes, nullptr) && ok;
    if (!ok || theUtil.nnbData == nullptr) state.SkipWithError("load failed");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ScanBonesBench(benchmark::State& state) {
    std::size_t nodes = 0;
    if (!Ready(state,
               bench::BuildCrowd(static_cast<int>(state.range(0)), kCrowdCharacterBones, &nodes)))
        return;
    theUtil.ip = GetCOREInterface();
    for (auto _ : state) ScanBones(theUtil);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes));
}

void IsHierarchyChangedBench(benchmark::State& state) {
    std::size_t nodes = 0;
    if (!Ready(state,
               bench::BuildCrowd(static_cast<int>(state.range(0)), kCrowdCharacterBones, &nodes)))
        return;
    theUtil.ip = GetCOREInterface();
    ScanBones(theUtil);
    bool changed = false;
    for (auto _ : state) changed = IsHierarchyChanged(theUtil) || changed;
    if (changed) state.SkipWithError("the unchanged scene counted as changed");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes));
}

template <class F>
void RegisterPerBone(const char* family, F fn, Rig rig, bool withSetupGoalSize) {
    auto* b = benchmark::RegisterBenchmark(family, [fn, rig](benchmark::State& s) { fn(s, rig); });
    for (int n : kBoneSizes) {
        // The set-up's own goal is stated for a 1,000-bone character.
        if (withSetupGoalSize && n == 2000) b->Arg(1000);
        b->Arg(n);
    }
    b->Unit(benchmark::kMicrosecond);
}

const bool kRegistered = [] {
    struct Family {
        const char* name;
        const char* chainName;  // null: the humanoid only
        void (*fn)(benchmark::State&, Rig);
    };
    const Family families[] = {
        {"Tick", "TickChain", Tick},
        {"ApplyPose", "ApplyPoseChain", ApplyPoseBench},
        {"ApplyPoseReference", "ApplyPoseReferenceChain", ApplyPoseReference},
        {"BoneFrames", "BoneFramesChain", BoneFrames},
        {"Setup", "SetupChain", SetupBench},
        {"SceneChunkSave", nullptr, SceneChunkSave},
        {"SceneChunkLoad", nullptr, SceneChunkLoad},
    };
    for (const Family& f : families) {
        const bool setup = f.fn == SetupBench;
        RegisterPerBone(f.name, f.fn, Rig::Humanoid, setup);
        if (f.chainName != nullptr) RegisterPerBone(f.chainName, f.fn, Rig::Chain, setup);
    }
    using Walk = void (*)(benchmark::State&);
    const std::pair<const char*, Walk> walks[] = {{"ScanBones", ScanBonesBench},
                                                  {"IsHierarchyChanged", IsHierarchyChangedBench}};
    for (const auto& [name, fn] : walks) {
        auto* b = benchmark::RegisterBenchmark(name, fn);
        for (int n : kNodeSizes) b->Arg(n);
        b->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
