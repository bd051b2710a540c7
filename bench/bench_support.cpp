#include "bench/bench_support.h"

#include <malloc.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "device/connection.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/library.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/dvpdk/pad.h"
#include "sim/dvpdk/rotation.h"
#include "sim/host/bvh_import.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/scene_builder.h"
#include "sim/host/ui.h"
#include "sim/win32/win32_control.h"
#include "skeleton/skeleton.h"

// GCC takes the free() of a pointer from this operator new for a mismatch
// wherever it inlines a standard allocator; the pair below is matched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    // Relaxed order is enough: the counter is only a tally and publishes no other data between
    // threads.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be thrown as bad_alloc here, so an empty request
    // takes one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace bench {

long HeapAllocations() {
    return allocations.load(std::memory_order_relaxed);
}

std::size_t HeapInUse() {
    return mallinfo2().uordblks;
}

simbvh::RigOptions RigFor(Rig rig, int bones) {
    simbvh::RigOptions o;
    o.bones = bones;
    if (rig == Rig::Chain) {
        o.shape = simbvh::RigShape::Chains;
        o.chainLength = bones;  // one chain takes every extra bone
    }
    return o;
}

void ResetStandIns() {
    sim::win32::Reset();
    simdv::Reset();
    sim::ui::Reset();
    sim::ResetHost();
    sim::ClearDebugLines();
}

bool ImportRig(const simbvh::RigOptions& options, std::vector<sim::Node*>* joints) {
    simbvh::Motion rig;
    if (!simbvh::MakeRig(options, &rig, nullptr)) return false;
    sim::BvhImportOptions io;
    io.motion = false;
    sim::BvhImportResult r;
    if (!sim::ImportBvhMotion(rig, io, &r, nullptr)) return false;
    if (joints != nullptr) *joints = std::move(r.joints);
    return true;
}

void SkinOver(const std::vector<sim::Node*>& bones) {
    sim::SceneBuilder b;
    sim::Node* mesh = b.Mesh("Body", nullptr);
    b.Skin({mesh}, bones);
}

bool BuildCharacter(DRAVMCUtil& util, Rig rig, int bones, Character* out) {
    ResetStandIns();
    ResetSetup(util);
    util.characterHandle = DVPDK_NO_HANDLE;
    util.ip = GetCOREInterface();
    util.frameTime = 0;
    Character c;
    if (!ImportRig(RigFor(rig, bones), &c.joints)) return false;
    SkinOver(c.joints);
    c.device = simdv::PlugDevice();
    simdv::UseAutomaticMapper();
    // The device and the automatic mapper are in place before the library starts and Setup runs,
    // since Setup has to find a mapping without a user.
    if (!InitDvPdk(util)) return false;
    Setup(util, true);
    if (util.captureState != SetupCompleted) return false;
    // Benchmarks divide their time by the requested bone count, so a list of any other length,
    // such as one that took in the skinned mesh, fails the build.
    if (util.boneList.size() != static_cast<std::size_t>(bones)) return false;
    PoseDevice(c.device, 0);
    if (DvPdkJoyPadInitialize(reinterpret_cast<void*>(1)) != DVPDK_OK) return false;
    if (out != nullptr) *out = std::move(c);
    return true;
}

void PoseDevice(DvPdkHandle device, int k) {
    // For k = 0, joints 0, 1 and 2 turn 0.15, 0.30 and 0.45 about X and 0.075 about Y; for k = 1
    // they turn -0.1, -0.2 and -0.3, and -0.05. Alternating k therefore changes every joint.
    const double a = (k % 2 == 0) ? 0.15 : -0.1;
    std::array<simdv::Mat3, simdv::kJointCount> worlds;
    for (int j = 0; j < simdv::kJointCount; ++j) {
        worlds[static_cast<std::size_t>(j)] =
            simdv::Mul(simdv::RotX(a * (1 + j % 3)), simdv::RotY(0.5 * a));
    }
    simdv::SetStaticPose(device, worlds);
}

void HoldSticks() {
    JoyPadEvent e{};
    e.stick1X = 40000;  // turn about z
    e.stick1Y = 32767;
    e.stick2X = 40000;  // move along x
    e.stick2Y = 32767;
    simdv::PushPadEvent(e);
}

bool BuildCrowd(int nodes, int charBones, std::size_t* made) {
    ResetStandIns();
    simbvh::RigOptions o;
    o.bones = charBones;
    std::size_t count = 0;
    // Whole rigs are added, so the total can overshoot: with 999 joints plus a mesh per rig,
    // asking for 1000 nodes gives one rig, and 1001 gives two, or 2000 nodes. Callers should use
    // the count in made.
    while (count < static_cast<std::size_t>(nodes)) {
        std::vector<sim::Node*> joints;
        if (!ImportRig(o, &joints)) return false;
        SkinOver(joints);
        count += joints.size() + 1;
    }
    if (made != nullptr) *made = count;
    return true;
}

}  // namespace bench
