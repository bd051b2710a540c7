// dv-save-loop SCENE: the half of the kill test that gets killed. It sets up a character through
// the module's own code (the mapping window's automatic mapper), saves the scene with its mapping
// once, prints "ready <mapping as hex> <milliseconds the save took>" and then saves the same scene
// again and again until it is killed (or two minutes have passed).
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "device/connection.h"
#include "plugin/DRAVMCUtil.h"
#include "plugin/plugin.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/dvpdk_control.h"
#include "sim/host/bvh_import.h"
#include "sim/host/classdata.h"
#include "sim/host/host_app.h"
#include "sim/host/objects.h"
#include "sim/host/scenefile.h"
#include "skeleton/skeleton.h"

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
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto skeleton = simbvh::ParseBvh(text.substr(0, text.find("MOTION")), &error);
    sim::BvhImportOptions opt;
    opt.motion = false;
    if (!skeleton || !sim::ImportBvhMotion(*skeleton, opt, nullptr, &error)) {
        std::fprintf(stderr, "dv-save-loop: %s\n", error.c_str());
        return 1;
    }
    // A mesh of a megabyte or so, so that a save spends its time writing.
    auto mesh = std::make_shared<sim::TriMeshObject>();
    std::vector<Point3> verts;
    for (int i = 0; i < 100000; ++i) verts.emplace_back(static_cast<float>(i), 1.0f, 2.0f);
    mesh->SetMesh(std::move(verts), {});
    sim::TheHost().CreateNode(u"Body", nullptr, mesh);
    simdv::PlugDevice();
    sim::RegisterClassDesc(&theClassDesc);
    theUtil.ip = GetCOREInterface();
    if (!InitDvPdk(theUtil)) return 1;
    Setup(theUtil, true);
    if (theUtil.captureState != SetupCompleted || theUtil.nnbSize < 1) {
        std::fprintf(stderr, "dv-save-loop: the setup did not complete\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!sim::SaveScene(path, &error)) {
        std::fprintf(stderr, "dv-save-loop: %s\n", error.c_str());
        return 1;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("ready ");
    for (int i = 0; i < theUtil.nnbSize; ++i) std::printf("%02x", theUtil.nnbData[i]);
    std::printf(" %.3f\n", ms);
    std::fflush(stdout);
    // Stops by itself if nobody kills it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < end) {
        if (!sim::SaveScene(path, &error)) {
            std::fprintf(stderr, "dv-save-loop: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
