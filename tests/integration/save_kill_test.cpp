// A process killed at any moment of a save leaves a scene that opens, with its mapping: the
// saving process is killed with SIGKILL at random points of its saves, and each time the file on
// disk is opened through the module's own class data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugin/DRAVMCUtil.h"
#include "plugin/plugin.h"
#include "sim/host/classdata.h"
#include "sim/host/host_app.h"
#include "sim/host/scenefile.h"
#include "tests/common/utility_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kSaveLoop = DV_BIN_DIR "/dv-save-loop";

// The saving process, its stdout on a pipe.
struct Saver {
    pid_t pid = -1;
    FILE* out = nullptr;

    bool Start(const std::string& scene) {
        int fds[2];
        // Both ends close on exec: the saver gets the write end as its standard output only.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv = {const_cast<char*>(kSaveLoop.c_str()),
                                   const_cast<char*>(scene.c_str()), nullptr};
        const int rc =
            posix_spawn(&pid, kSaveLoop.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
        return rc == 0 && out != nullptr;
    }
    // The "ready" line: the mapping as hex and how long the two halves of a save took.
    bool Ready(std::string& mappingHex, double& serialiseMs, double& writeMs) {
        char word[16], hex[8192];
        return std::fscanf(out, "%15s %8191s %lf %lf", word, hex, &serialiseMs, &writeMs) == 4 &&
               std::string(word) == "ready" && (mappingHex = hex, true);
    }
    // Waits for the line word ("save": a save starts; "write": its file starts being written).
    bool Next(const char* word) {
        char got[16];
        while (std::fscanf(out, "%15s", got) == 1)
            if (std::string(got) == word) return true;
        return false;
    }
    int Kill() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::fclose(out);
        return status;
    }
};

std::string Hex(const unsigned char* p, int n) {
    std::string s;
    char b[3];
    for (int i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02x", p[i]), s += b;
    return s;
}

TEST(SaveKillTest, ASceneKilledMidSaveAlwaysOpensWithItsMapping) {
    const fs::path dir =
        fs::path(::testing::TempDir()) / ("save_kill_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path scene = dir / "scene.scn";
    const unsigned seed = std::random_device{}();
    std::printf("kill test seed %u\n", seed);
    ::testing::Test::RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 random(seed);
    sim::RegisterClassDesc(&theClassDesc);

    // Twenty kills, and more while none has yet landed inside a write (a slow disk or a loaded
    // machine can make a kill miss its aim; each run still checks the file).
    constexpr int kRuns = 20;
    constexpr int kMostRuns = 60;
    int killedMidWrite = 0;
    int run = 0;
    for (; run < kRuns || (killedMidWrite == 0 && run < kMostRuns); ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + ", seed " + std::to_string(seed));
        Saver saver;
        ASSERT_TRUE(saver.Start(scene.string()));
        std::string mapping;
        double serialiseMs = 0, writeMs = 0;
        ASSERT_TRUE(saver.Ready(mapping, serialiseMs, writeMs)) << "the saver did not get ready";
        // The first, second or third save from now; then anywhere in it on even runs, and inside
        // its write on odd ones (where the file on disk is at stake), as far as the first save's
        // times tell. The saver says where each half begins, so a loaded machine only delays a
        // kill by how late this thread wakes, not by how much longer the other half took.
        for (int k = std::uniform_int_distribution<int>(1, 3)(random); k > 0; --k)
            ASSERT_TRUE(saver.Next("save"));
        std::uniform_real_distribution<double> share(0.0, 1.0);
        double ms = share(random) * (serialiseMs + writeMs);
        if (run % 2 == 1) {
            ASSERT_TRUE(saver.Next("write"));
            ms = (0.1 + 0.8 * share(random)) * writeMs;
        }
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
        const int status = saver.Kill();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        for (const auto& e : fs::directory_iterator(dir))
            if (e.path() != scene) {
                ++killedMidWrite;  // its temporary file, left by the kill
                fs::remove(e.path());
            }
        utiltest::FreshUtility();
        std::string error;
        ASSERT_TRUE(sim::OpenScene(scene.string(), &error)) << error;
        EXPECT_NE(sim::TheHost().FindNode("Hips"), nullptr);
        ASSERT_TRUE(theUtil.nnbFromScene);
        EXPECT_EQ(Hex(theUtil.nnbData, theUtil.nnbSize), mapping);
        if (HasFailure()) break;
    }
    std::printf("%d of %d kills left a temporary file (killed while writing)\n", killedMidWrite,
                run);
    ::testing::Test::RecordProperty("killed_mid_write", killedMidWrite);
    // The kills did land inside saves, not only between them.
    EXPECT_GT(killedMidWrite, 0);
    sim::UnregisterClassDesc(&theClassDesc);
    fs::remove_all(dir);
}

}  // namespace
