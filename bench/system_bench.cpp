// The system's stages on generated rigs, one item per bone (or per scene
// node for the walks), named Family/Size. Families ending in "Chain" run on
// the core humanoid with one chain taking every extra bone.
//
// Each ...Reference family is the floor its stage is held against: the
// same host or device-library calls per item, through the same interfaces,
// with nothing of the system's own around them (bench/README.md says what
// each one holds and why).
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
#include "sim/host/host_app.h"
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

// What the device does during the ticks: plays a motion that changes every
// joint at every tick, with the pad's sticks held (Tick), or holds one pose
// with the pad untouched, as `live --hold` has it (TickHold).
enum class Device { Playing, Holding };

bool TickReady(benchmark::State& state, Rig rig, Device mode, bench::Character* c) {
    if (!Ready(state, bench::BuildCharacter(theUtil, rig, static_cast<int>(state.range(0)), c)))
        return false;
    if (mode == Device::Playing) {
        PlayDeviceMotion(c->device);
        bench::HoldSticks();
    }
    return true;
}

void TickBench(benchmark::State& state, Rig rig, Device mode) {
    const int n = static_cast<int>(state.range(0));
    bench::Character c;
    if (!TickReady(state, rig, mode, &c)) return;
    CaptureDrav(theUtil);  // the table as the first sampled tick leaves it
    const long before = bench::HeapAllocations();
    for (auto _ : state) {
        CaptureDrav(theUtil);
        theUtil.poseDirty = false;
    }
    CountAllocations(state, before);
    state.SetItemsProcessed(state.iterations() * n);
}

// The floor for a tick: the device-library calls a tick must make (the
// device's handle and button, the pose copy, one local-matrix read per bone)
// with each matrix read straight into the table, and nothing else: no
// lock, no check, no comparison, no pad.
[[gnu::noinline]] void ReferenceTick(DRAVMCUtil& util) {
    DvPdkHandle device = DVPDK_NO_HANDLE;
    int32_t button = 0;
    DvPdkCharacterGetDravHandle(util.characterHandle, &device);
    DvPdkDravGetButtonState(device, 0, &button);
    DvPdkCopyPose(util.characterHandle);
    const std::size_t n = util.poseTable.size();
    for (std::size_t i = 0; i < n; ++i)
        DvPdkCharacterGetLocalMatrix(util.characterHandle, static_cast<int32_t>(i),
                                     util.poseTable[i].data());
}

void TickReferenceBench(benchmark::State& state, Rig rig, Device mode) {
    const int n = static_cast<int>(state.range(0));
    bench::Character c;
    if (!TickReady(state, rig, mode, &c)) return;
    ReferenceTick(theUtil);
    for (auto _ : state) ReferenceTick(theUtil);
    state.SetItemsProcessed(state.iterations() * n);
}

void Tick(benchmark::State& state, Rig rig) {
    TickBench(state, rig, Device::Playing);
}
void TickReference(benchmark::State& state, Rig rig) {
    TickReferenceBench(state, rig, Device::Playing);
}
void TickHold(benchmark::State& state, Rig rig) {
    TickBench(state, rig, Device::Holding);
}
void TickHoldReference(benchmark::State& state, Rig rig) {
    TickReferenceBench(state, rig, Device::Holding);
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

// The floor for ApplyPose: per bone what every application of a pose that
// keeps each node's present scale and place must ask the host, and nothing
// else: the parent's world transform and the node's, the node's transform
// relative to its parent (Inverse and a product), its scale factors
// (decomp_affine), and the sampled rotation rows scaled by them and moved to
// the node's place, times the parent's world transform (one product),
// written as the node's world transform. Kept out of line so that profiles
// show it as one function.
[[gnu::noinline]] void ReferenceApply(DRAVMCUtil& util) {
    const TimeValue t = util.ip->GetTime();
    const std::size_t n = util.boneList.size();
    for (std::size_t i = 0; i < n; ++i) {
        INode* node = util.boneList[i].node;
        const Matrix3 parentWorld = node->GetParentNode()->GetNodeTM(t);
        const Matrix3 local = node->GetNodeTM(t) * Inverse(parentWorld);
        AffineParts parts;
        decomp_affine(local, &parts);
        const PoseMatrix& m = util.poseTable[i];
        const Matrix3 tm(Point3(m[0], m[1], m[2]) * parts.k.x, Point3(m[4], m[5], m[6]) * parts.k.y,
                         Point3(m[8], m[9], m[10]) * parts.k.z, local.GetTrans());
        node->SetNodeTM(t, tm * parentWorld);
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

// The crowd of the walks' benchmarks in the scene, its node count in *nodes,
// and the interface set; false (the benchmark skipped) if it cannot be built.
bool ReadyCrowd(benchmark::State& state, std::size_t* nodes) {
    if (!Ready(state,
               bench::BuildCrowd(static_cast<int>(state.range(0)), kCrowdCharacterBones, nodes)))
        return false;
    theUtil.ip = GetCOREInterface();
    return true;
}

void ScanBonesBench(benchmark::State& state) {
    std::size_t nodes = 0;
    if (!ReadyCrowd(state, &nodes)) return;
    for (auto _ : state) ScanBones(theUtil);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes));
}

void IsHierarchyChangedBench(benchmark::State& state) {
    std::size_t nodes = 0;
    if (!ReadyCrowd(state, &nodes)) return;
    ScanBones(theUtil);
    bool changed = false;
    for (auto _ : state) changed = IsHierarchyChanged(theUtil) || changed;
    if (changed) state.SkipWithError("the unchanged scene counted as changed");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes));
}

// The floor for the scene walks: the host calls the walk makes per node
// (the exclusion query, the world state and what the bone test asks of the
// object and the node, the child count and each child) through the host's
// interface, depth first with a plain stack of nodes, and nothing else: no
// parent index, no list. Answers the bones met, so that nothing is left out.
[[gnu::noinline]] std::size_t ReferenceWalk(Interface* ip, std::vector<INode*>& stack) {
    auto excluded = [](INode* node) {
        BOOL yes = FALSE;
        return node->GetUserPropBool(kExcludeUserProperty, yes) && yes;
    };
    auto bone = [](INode* node) {
        Object* obj = node->EvalWorldState(0, TRUE).obj;
        if (obj == nullptr) return false;
        switch (obj->SuperClassID()) {
            case GEOMOBJECT_CLASS_ID: {
                if (obj->ClassID() == BONE_OBJ_CLASSID || node->GetBoneNodeOnOff()) return true;
                if (!obj->CanConvertToType(TRIOBJ_CLASS_ID)) return false;
                Control* tm = node->GetTMController();
                if (tm == nullptr) return false;
                const Class_ID id = tm->ClassID();
                return id == BIPSLAVE_CONTROL_CLASS_ID || id == BIPBODY_CONTROL_CLASS_ID;
            }
            case HELPER_CLASS_ID: {
                const Class_ID id = obj->ClassID();
                return id == DUMMY_CLASS_ID || id == POINTHELP_CLASS_ID || node->GetBoneNodeOnOff();
            }
            default:
                return false;
        }
    };
    std::size_t bones = 0;
    INode* root = ip->GetRootNode();
    if (root == nullptr || excluded(root)) return 0;
    stack.clear();
    for (int i = root->NumberOfChildren(); i-- > 0;) stack.push_back(root->GetChildNode(i));
    while (!stack.empty()) {
        INode* node = stack.back();
        stack.pop_back();
        if (node == nullptr || excluded(node)) continue;
        if (bone(node)) ++bones;
        for (int i = node->NumberOfChildren(); i-- > 0;) stack.push_back(node->GetChildNode(i));
    }
    return bones;
}

// The reference of both walks (ScanBonesReference, IsHierarchyChangedReference):
// they make the same host calls per node.
void WalkReferenceBench(benchmark::State& state) {
    std::size_t nodes = 0;
    if (!ReadyCrowd(state, &nodes)) return;
    ScanBones(theUtil);
    std::vector<INode*> stack;
    std::size_t bones = 0;
    for (auto _ : state) bones = ReferenceWalk(theUtil.ip, stack);
    if (bones != theUtil.boneList.size()) state.SkipWithError("the reference met other bones");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes));
}

// A take recorded: auto-key on, one pose applied and keyed at each of
// kRecordedPoses frames (10 s of ticks), the keys cleared before each
// iteration. One item is one bone-key; bytes_per_key is the heap the
// recording holds per bone-key after the first iteration (the host's keys,
// each node's key list with its spare room), from the C library's own count
// of the bytes in use.
constexpr int kRecordedPoses = 200;

void RecordTake(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    bench::Character c;
    if (!Ready(state, bench::BuildCharacter(theUtil, Rig::Humanoid, n, &c))) return;
    CaptureDrav(theUtil);
    sim::Host& host = sim::TheHost();
    host.SetAnimate(true);
    std::vector<sim::Node*> bones;
    for (const BoneRecord& b : theUtil.boneList) bones.push_back(static_cast<sim::Node*>(b.node));
    double bytesPerKey = 0;
    bool first = true;
    for (auto _ : state) {
        state.PauseTiming();
        for (sim::Node* b : bones) b->Controller()->ClearKeys();
        const std::size_t before = bench::HeapInUse();
        state.ResumeTiming();
        for (int k = 0; k < kRecordedPoses; ++k) {
            host.SetTime(k * 240);  // 20 poses a second
            bench::PoseDevice(c.device, k);
            CaptureDrav(theUtil);
            ApplyPose(theUtil);
        }
        if (first) {
            bytesPerKey = static_cast<double>(bench::HeapInUse() - before) /
                          (static_cast<double>(kRecordedPoses) * n);
            first = false;
        }
    }
    host.SetAnimate(false);
    if (bones.empty() || bones.back()->Controller()->NumKeys() != kRecordedPoses)
        state.SkipWithError("the poses were not keyed");
    state.counters["bytes_per_key"] = bytesPerKey;
    state.SetItemsProcessed(state.iterations() * n * kRecordedPoses);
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
        {"TickReference", nullptr, TickReference},
        {"TickHold", nullptr, TickHold},
        {"TickHoldReference", nullptr, TickHoldReference},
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
    const std::pair<const char*, Walk> walks[] = {
        {"ScanBones", ScanBonesBench},
        {"IsHierarchyChanged", IsHierarchyChangedBench},
        {"ScanBonesReference", WalkReferenceBench},
        {"IsHierarchyChangedReference", WalkReferenceBench}};
    for (const auto& [name, fn] : walks) {
        auto* b = benchmark::RegisterBenchmark(name, fn);
        for (int n : kNodeSizes) b->Arg(n);
        b->Unit(benchmark::kMicrosecond);
    }
    auto* record = benchmark::RegisterBenchmark("RecordTake", RecordTake);
    for (int n : {2000, 10000}) record->Arg(n);
    record->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
