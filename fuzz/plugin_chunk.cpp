// Feeds the module's own scene chunk to the module: each input is the class data section (the
// chunks the class reads through ILoad, checksums resealed) of a scene file holding a humanoid
// skeleton; the file is opened through the host's reader, so the real class descriptor's Load
// runs against the real ILoad. Data it keeps is then used the way a reopened scene uses it: a setup
// without the mapping window hands it to the device library. Any input must give a load result,
// never a crash; a setup that completes must save the same mapping back, and the saved scene must
// open again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/connection.h"
#include "fuzz/scene_seal.h"
#include "plugin/DRAVMCUtil.h"
#include "plugin/plugin.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/library.h"
#include "sim/host/classdata.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/objects.h"
#include "sim/host/scenefile.h"
#include "sim/host/ui.h"
#include "skeleton/skeleton.h"

namespace {

// The skeleton the seed corpus was made for (fuzz/corpus/plugin_chunk/): the mapping in the seeds
// belongs to it.
const char* const kNames[] = {
    "Hips",     "LeftUpLeg",    "LeftLeg",      "LeftFoot", "Spine",       "Spine1",
    "Neck",     "Head",         "LeftShoulder", "LeftArm",  "LeftForeArm", "RightShoulder",
    "RightArm", "RightForeArm", "RightUpLeg",   "RightLeg", "RightFoot"};
const int kParents[] = {-1, 0, 1, 2, 0, 4, 5, 6, 5, 8, 9, 5, 11, 12, 0, 14, 15};
const float kOffsets[][3] = {{0, 0, 90},  {8, 0, -5},  {0, 0, -40}, {0, 0, -40}, {0, 0, 10},
                             {0, 0, 10},  {0, 0, 20},  {0, 0, 10},  {5, 0, 15},  {12, 0, 0},
                             {25, 0, 0},  {-5, 0, 15}, {-12, 0, 0}, {-25, 0, 0}, {-8, 0, -5},
                             {0, 0, -40}, {0, 0, -40}};

// The SCENE chunk of a file holding the skeleton.
const std::vector<uint8_t>& SceneChunk() {
    static const std::vector<uint8_t> chunk = [] {
        sim::ResetHost();
        sim::Host& h = sim::TheHost();
        std::vector<sim::Node*> nodes;
        for (std::size_t i = 0; i < sizeof kParents / sizeof kParents[0]; ++i) {
            sim::Node* n =
                h.CreateNode(kNames[i], kParents[i] < 0 ? nullptr : nodes[kParents[i]],
                             sim::MakeBaseObject(sim::ObjectKind::Bone),
                             TransMatrix(Point3(kOffsets[i][0], kOffsets[i][1], kOffsets[i][2])));
            nodes.push_back(n);
        }
        std::vector<uint8_t> file;
        std::string error;
        if (!sim::SerializeScene(file, &error)) std::abort();
        // The first top-level chunk is SCENE.
        const std::size_t len = static_cast<std::size_t>(
            fuzzseal::Get(file, fuzzseal::kFileHeader + 2, 8) & ~fuzzseal::kContainer);
        return std::vector<uint8_t>(file.begin() + fuzzseal::kFileHeader,
                                    file.begin() + fuzzseal::kFileHeader +
                                        static_cast<std::ptrdiff_t>(fuzzseal::kChunkHeader + len));
    }();
    return chunk;
}

// A scene file: the skeleton, then the class data of the module's class with the given body.
std::vector<uint8_t> SceneFile(std::vector<uint8_t> body) {
    fuzzseal::Reseal(body, 0, body.size(), 8);
    std::vector<uint8_t> ids(12);
    fuzzseal::Set(ids, 0, DRAVMCUTIL_CLASS_ID.PartA(), 4);
    fuzzseal::Set(ids, 4, DRAVMCUTIL_CLASS_ID.PartB(), 4);
    fuzzseal::Set(ids, 8, UTILITY_CLASS_ID, 4);
    std::vector<uint8_t> cls;
    fuzzseal::PutChunk(cls, 0x0012, false, ids);
    fuzzseal::PutChunk(cls, 0x0013, true, body);
    std::vector<uint8_t> all;
    fuzzseal::PutChunk(all, 0x0011, true, cls);
    std::vector<uint8_t> file = {'S', 'I', 'M', 'S', 'C', 'N', 0x1a, '\n', 0, 0,
                                 0,   0,   0,   0,   0,   0,   0,    0,    0, 0};
    fuzzseal::Set(file, 8, sim::kSceneFileVersion, 4);
    file.insert(file.end(), SceneChunk().begin(), SceneChunk().end());
    fuzzseal::PutChunk(file, 0x0010, true, all);
    fuzzseal::Set(file, 12, file.size() - fuzzseal::kFileHeader, 8);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = [] {
        sim::RegisterClassDesc(&theClassDesc);
        SceneChunk();
        return true;
    }();
    (void)registered;
    // Each input starts from fresh stand-ins; their records (debug lines, message boxes, call
    // logs) would otherwise pile up over a run.
    sim::ResetHost();
    sim::ui::Reset();
    sim::ClearDebugLines();
    simdv::Reset();
    theUtil.ip = GetCOREInterface();

    const std::vector<uint8_t> file = SceneFile(std::vector<uint8_t>(data, data + size));
    std::string error;
    const bool loaded = sim::LoadSceneBytes(file, &error);
    if (!loaded && error.empty()) __builtin_trap();  // every refusal says why
    if (theUtil.captureState != NotSet || !theUtil.boneList.empty()) __builtin_trap();
    const bool held = theUtil.nnbData != nullptr && theUtil.nnbSize > 0;
    if (held != theUtil.nnbFromScene && loaded) __builtin_trap();

    if (held) {
        const std::vector<uint8_t> kept(theUtil.nnbData, theUtil.nnbData + theUtil.nnbSize);
        simdv::PlugDevice();
        if (InitDvPdk(theUtil)) Setup(theUtil, false);
        theUtil.nnbFromScene = false;
        if (theUtil.captureState == SetupCompleted) {
            // The mapping came from the scene and goes back into it unchanged.
            if (std::vector<uint8_t>(theUtil.nnbData, theUtil.nnbData + theUtil.nnbSize) != kept)
                __builtin_trap();
            std::vector<uint8_t> again;
            if (!sim::SerializeScene(again, &error)) __builtin_trap();
            if (!sim::LoadSceneBytes(again, &error)) __builtin_trap();
            if (std::vector<uint8_t>(theUtil.nnbData, theUtil.nnbData + theUtil.nnbSize) != kept)
                __builtin_trap();
        } else if (theUtil.captureState != NotSet || theUtil.nnbData != nullptr) {
            __builtin_trap();  // a failed setup discards everything
        }
    }
    ResetSetup(theUtil);
    theUtil.nnbFromScene = false;
    return 0;
}
