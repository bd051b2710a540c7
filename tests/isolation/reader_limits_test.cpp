// The model reader's limits: its memory allowance counts the buffer files a glTF file names, the
// kernel holds the reader process to it, and a stop (a signal ending the session) ends a reading
// in progress at once.
// Linux only: the reader program, its limits and its process are POSIX ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/host/assimp_import.h"
#include "sim/host/importer.h"
#include "sim/host/reader_process.h"
#include "tests/common/run_program.h"
#include "tests/common/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kReader = DV_BIN_DIR "/dravolin-import-reader";

// A glTF file whose one mesh takes its points from buffer 0, a file of bytes bytes (zeros) beside
// it; more buffers may follow.
std::string Gltf(const std::string& uri, std::uint64_t bytes, const std::string& more = "") {
    const std::uint64_t count = bytes / 12;
    return R"({"asset": {"version": "2.0"}, "buffers": [{"uri": ")" + uri + R"(", "byteLength": )" +
           std::to_string(bytes) + "}" + more +
           R"(], "bufferViews": [{"buffer": 0, "byteLength": )" + std::to_string(count * 12) +
           R"(}], "accessors": [{"bufferView": 0, "componentType": 5126, "count": )" +
           std::to_string(count) +
           R"(, "type": "VEC3", "max": [0, 0, 0], "min": [0, 0, 0]}], "meshes": [{"primitives":)"
           R"( [{"attributes": {"POSITION": 0}}]}], "nodes": [{"name": "Plate", "mesh": 0}],)"
           R"( "scenes": [{"nodes": [0]}], "scene": 0})";
}

// A file of n zero bytes that takes no room on the disk.
void Zeros(const fs::path& p, std::uint64_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, n);
}

std::uint64_t Size(const fs::path& p) {
    return fs::file_size(p);
}

TEST(ReaderLimits, TheAllowanceCountsTheBufferFilesAGltfFileNames) {
    testutil::TempDir temp("dravolin-limits");
    const fs::path& d = temp.path();
    Zeros(d / "m" / "big.bin", std::uint64_t{54} << 20);
    Zeros(d / "m" / "sub" / "two.bin", 1000);
    Zeros(d / "m" / "a b.bin", 300);
    Zeros(d / "outside.bin", std::uint64_t{1} << 30);
    const std::string more =
        R"(, {"uri": "sub/two.bin", "byteLength": 1000}, {"uri": "a%20b.bin", "byteLength": 300},)"
        R"( {"uri": "../outside.bin", "byteLength": 1}, {"uri": "missing.bin", "byteLength": 1},)"
        R"( {"uri": "data:application/octet-stream;base64,AAAA", "byteLength": 3})";
    const fs::path gltf = d / "m" / "model.gltf";
    std::ofstream(gltf, std::ios::binary) << Gltf("big.bin", std::uint64_t{54} << 20, more);
    // The file, its buffers in its folder and below; not the one outside it (which the reader may
    // not open), a missing one, or one held in the file.
    const std::uint64_t counted = Size(gltf) + (std::uint64_t{54} << 20) + 1000 + 300;
    EXPECT_EQ(sim::reader::ModelBytes(gltf.string()), counted);
    EXPECT_EQ(sim::ReaderMemoryAllowance(sim::reader::ModelBytes(gltf.string())),
              (std::uint64_t{512} << 20) + 32 * counted);

    // A binary glTF: its JSON chunk names the buffers; its own binary chunk is in the file.
    const std::string json = R"({"asset": {"version": "2.0"}, "buffers": [{"byteLength": 4},)"
                             R"( {"uri": "big.bin", "byteLength": 1}]}  )";
    std::string glb = "glTF";
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) glb.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    u32(2);
    u32(static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + 4));
    u32(static_cast<std::uint32_t>(json.size()));
    u32(0x4E4F534Au);  // JSON
    glb += json;
    u32(4);
    u32(0x004E4942u);  // BIN
    glb += std::string(4, '\0');
    std::ofstream(d / "m" / "model.glb", std::ios::binary) << glb;
    EXPECT_EQ(sim::reader::ModelBytes((d / "m" / "model.glb").string()),
              glb.size() + (std::uint64_t{54} << 20));

    // Other formats, and damaged glTF files, count the file alone.
    std::ofstream(d / "m" / "cut.gltf", std::ios::binary) << Gltf("big.bin", 12).substr(0, 40);
    for (const char* name : {"cut.gltf", "big.bin"})
        EXPECT_EQ(sim::reader::ModelBytes((d / "m" / name).string()), Size(d / "m" / name)) << name;
    EXPECT_EQ(sim::reader::ModelBytes((d / "m" / "missing.gltf").string()), 0u);
}

// The reader program run as the importer runs it, with its answer thrown away: its exit status
// and the most memory it held.
struct Ran {
    int status = -1;
    long maxResidentKiB = 0;
};
Ran RunReader(const std::string& file, std::uint64_t allowance) {
    const std::string allowanceText = std::to_string(allowance);
    std::vector<char*> argv = {const_cast<char*>(kReader.c_str()), const_cast<char*>("1"),
                               const_cast<char*>(allowanceText.c_str()),
                               const_cast<char*>(file.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    Ran r;
    const int rc = posix_spawn(&pid, kReader.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    rusage usage{};
    int status = 0;
    if (wait4(pid, &status, 0, &usage) == pid) {
        r.status = status;
        r.maxResidentKiB = usage.ru_maxrss;
    }
    return r;
}

TEST(ReaderLimits, TheKernelHoldsTheReaderToItsAllowance) {
    if (!sim::AssimpImportAvailable()) GTEST_SKIP() << "this build reads BVH files only";
    if (!sim::reader::KernelMemoryLimit())
        GTEST_SKIP()
            << "a sanitizer's run-time takes no kernel memory limit: its memory is watched";
    testutil::TempDir temp("dravolin-limits");
    const fs::path& d = temp.path();
    const std::uint64_t allowance = std::uint64_t{96} << 20;
    // A small model reads within the allowance; what it holds is the program's own (its code,
    // libraries and start-up), which the allowance does not count.
    Zeros(d / "small.bin", 36);
    std::ofstream(d / "small.gltf") << Gltf("small.bin", 36);
    const Ran small = RunReader((d / "small.gltf").string(), allowance);
    ASSERT_TRUE(WIFEXITED(small.status) && WEXITSTATUS(small.status) == 0) << small.status;
    // One whose points need more (the buffer, then the mesh made of it) is stopped where the
    // allowance ends, not after it.
    Zeros(d / "big.bin", std::uint64_t{80} << 20);
    std::ofstream(d / "big.gltf") << Gltf("big.bin", std::uint64_t{80} << 20);
    const Ran big = RunReader((d / "big.gltf").string(), allowance);
    ASSERT_TRUE(WIFEXITED(big.status)) << big.status;
    EXPECT_EQ(WEXITSTATUS(big.status), sim::reader::kOutOfMemoryExit);
    EXPECT_LE(big.maxResidentKiB, static_cast<long>(allowance >> 10) + small.maxResidentKiB);

    // Through the importer the same file reads: its allowance counts the buffer (the file alone
    // would give 512 MiB, less than its reading holds).
    std::string error;
    EXPECT_TRUE(sim::CheckImportFile((d / "big.gltf").string(), &error)) << error;
    EXPECT_EQ(error, "");
}

// What the stop must do, in a process of its own (a stop lasts for the rest of the process): a
// reading of path, which waits for ever, ends at once when it is stopped, and the reading of small
// after it is refused the same way. Exits 0 when all held, else says what did not.
[[noreturn]] void StopWhileReading(const std::string& path, const std::string& small) {
    std::atomic<int> failures{0};
    const auto check = [&](bool held, const std::string& what) {
        if (!held) std::fprintf(stderr, "not so: %s\n", what.c_str()), ++failures;
    };
    std::thread stopper([&] {
        for (int i = 0; i < 3000 && !testrun::ChildRuns(getpid(), sim::kReaderProgram); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        check(testrun::ChildRuns(getpid(), sim::kReaderProgram), "the reader started");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its waiting
        sim::StopFileReads();
    });
    std::string error;
    check(!sim::CheckImportFile(path, &error), "the reading failed");
    stopper.join();
    check(error == path + ": reading it was interrupted", "the error was: " + error);
    check(!testrun::ChildRuns(getpid(), sim::kReaderProgram), "the reader is gone");
    check(sim::FileReadsStopped(), "reads are stopped");
    check(!sim::CheckImportFile(small, &error), "a later reading failed");
    check(error == small + ": reading it was interrupted", "the later error was: " + error);
    std::fflush(stderr);
    _exit(failures == 0 ? 0 : 1);
}

// A model whose buffer is a FIFO nobody writes: its reader waits in opening it until it is
// stopped, which ends the reading at once and refuses every later one the same way.
TEST(ReaderLimits, AStopEndsAReadingInProgressAndRefusesLaterOnes) {
    if (!sim::AssimpImportAvailable()) GTEST_SKIP() << "this build reads BVH files only";
    testutil::TempDir temp("dravolin-limits");
    const fs::path& d = temp.path();
    ASSERT_EQ(mkfifo((d / "wait.bin").c_str(), 0600), 0);
    const std::string path = (d / "wait.gltf").string();
    std::ofstream(path) << Gltf("wait.bin", 36);
    Zeros(d / "small.bin", 36);
    std::ofstream(d / "small.gltf") << Gltf("small.bin", 36);
    EXPECT_EXIT(StopWhileReading(path, (d / "small.gltf").string()), ::testing::ExitedWithCode(0),
                "");
    EXPECT_FALSE(sim::FileReadsStopped());  // the stop was the other process's
}

}  // namespace
