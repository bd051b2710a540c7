// dv-save-loop SCENE: the half of the kill test that gets killed. It sets up a character through
// the module's own code (the mapping window's automatic mapper), saves the scene with its mapping
// once, prints "ready <mapping as hex> <ms to serialise> <ms to write>" and then saves the same
// scene again and again, each save after a line "save", until it is killed (or two minutes pass).
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/connection.h"
#include "plugin/DRAVMCUtil.h"
#include "plugin/plugin.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/dvpdk_control.h"
#include "sim/host/bvh_import.h"
#include "sim/host/classdata.h"
#include "sim/host/file_write.h"
#include "sim/host/host_app.h"
#include "sim/host/scenefile.h"
#include "skeleton/skeleton.h"

namespace {

// Another class's data of a few megabytes that costs next to nothing to serialise, so a save
// spends its time writing the file, where a kill matters, under the sanitizers too.
class Payload : public ClassDesc {
  public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"Payload"; }
    SClass_ID SuperClassID() override { return UTILITY_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x5a5a0001, 0x5a5a0002); }
    const MCHAR* Category() override { return u"Test"; }
    BOOL NeedsToSave() override { return TRUE; }
    IOResult Save(ISave* s) override {
        ULONG n = 0;
        s->BeginChunk(1);
        const IOResult r = s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &n);
        s->EndChunk();
        return r;
    }
    std::vector<char> bytes = std::vector<char>(std::size_t{2} << 20, 'p');
} payload;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dv-save-loop SCENE\n");
        return 2;
    }
    const std::string path = argv[1];
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test that started it
#endif
    // The skeleton of a real capture file (its hierarchy only: the frames would only slow the
    // start down).
    std::string error;
    std::ifstream file("/usr/share/assimp/models/BVH/01_01.bvh", std::ios::binary);
    std::ostringstream all;
    all << file.rdbuf();
    const std::string text = all.str();
    const auto skeleton = simbvh::ParseBvh(text.substr(0, text.find("MOTION")), &error);
    sim::BvhImportOptions opt;
    opt.motion = false;
    if (!skeleton || !sim::ImportBvhMotion(*skeleton, opt, nullptr, &error)) {
        std::fprintf(stderr, "dv-save-loop: %s\n", error.c_str());
        return 1;
    }
    sim::RegisterClassDesc(&payload);
    simdv::PlugDevice();
    sim::RegisterClassDesc(&theClassDesc);
    theUtil.ip = GetCOREInterface();
    if (!InitDvPdk(theUtil)) return 1;
    Setup(theUtil, true);
    if (theUtil.captureState != SetupCompleted || theUtil.nnbSize < 1) {
        std::fprintf(stderr, "dv-save-loop: the setup did not complete\n");
        return 1;
    }
    // The first save in its two halves, timed: serialising (nothing on disk changes) and writing
    // the file. The killer aims at either from these times.
    using Ms = std::chrono::duration<double, std::milli>;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> bytes;
    if (!sim::SerializeScene(bytes, &error)) {
        std::fprintf(stderr, "dv-save-loop: %s\n", error.c_str());
        return 1;
    }
    const auto serialised = std::chrono::steady_clock::now();
    if (!sim::WriteFileReplacing(path, bytes.data(), bytes.size(), &error)) {
        std::fprintf(stderr, "dv-save-loop: %s\n", error.c_str());
        return 1;
    }
    const double serialiseMs = Ms(serialised - start).count();
    const double writeMs = Ms(std::chrono::steady_clock::now() - serialised).count();
    std::printf("ready ");
    for (int i = 0; i < theUtil.nnbSize; ++i) std::printf("%02x", theUtil.nnbData[i]);
    std::printf(" %.3f %.3f\n", serialiseMs, writeMs);
    std::fflush(stdout);
    // Each save starts with a line "save", so the killer knows where a save begins. Stops by
    // itself if nobody kills it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < end) {
        std::printf("save\n");
        std::fflush(stdout);
        if (!sim::SaveScene(path, &error)) {
            std::fprintf(stderr, "dv-save-loop: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
