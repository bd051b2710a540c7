// dv-save-loop SCENE: the half of the kill test that gets killed. It sets up a character through
// the module's own code (the mapping window's automatic mapper), saves the scene with its mapping
// once, prints "ready <mapping as hex> <ms to serialise> <ms to write>" and then saves the same
// scene again and again until it is killed (or two minutes pass): each save prints "save" when
// it starts and "write" when the serialised scene starts going to the file.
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
#include "sim/dvpdk/devices.h"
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
    // A save as SaveScene makes it, in its two halves: serialising (nothing on disk changes) and
    // writing the file. Announced, each half starts with a line ("save", "write"), so that the
    // killer knows where a save and its write begin however long either takes on a loaded
    // machine.
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> bytes;
    Clock::time_point serialised;
    const auto save = [&](bool announce) {
        if (announce) std::printf("save\n"), std::fflush(stdout);
        bytes.clear();
        if (!sim::SerializeScene(bytes, &error)) return false;
        serialised = Clock::now();
        if (announce) std::printf("write\n"), std::fflush(stdout);
        return sim::WriteFileReplacing(path, bytes.data(), bytes.size(), &error);
    };
    // The first save, timed: the killer aims inside either half from these times.
    const auto start = Clock::now();
    if (!save(false)) {
        std::fprintf(stderr, "dv-save-loop: %s\n", error.c_str());
        return 1;
    }
    using Ms = std::chrono::duration<double, std::milli>;
    const double serialiseMs = Ms(serialised - start).count();
    const double writeMs = Ms(Clock::now() - serialised).count();
    std::printf("ready ");
    for (int i = 0; i < theUtil.nnbSize; ++i) std::printf("%02x", theUtil.nnbData[i]);
    std::printf(" %.3f %.3f\n", serialiseMs, writeMs);
    std::fflush(stdout);
    // Then saves, announced, until killed. Stops by itself if nobody kills it.
    const auto end = Clock::now() + std::chrono::minutes(2);
    while (Clock::now() < end) {
        if (!save(true)) {
            std::fprintf(stderr, "dv-save-loop: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
