// The host's character import in a process whose other threads hold locks: the import's reader
// must run as a fresh program, because a copy of this process (fork without exec) inherits every
// lock held at the moment of the copy, and nothing in the copy will ever release those that other
// threads held.
//
// This executable's allocator is one that, like many (the sanitizers' among them), was not made
// safe for fork: a single lock around malloc and free. A fork handler makes sure another thread
// holds it at the moment of any fork, which on a busy machine is just a matter of time.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "sim/host/assimp_import.h"
#include "sim/host/host_app.h"
#include "sim/host/importer.h"
#include "tests/common/temp_dir.h"

// ThreadSanitizer's run-time brings its own operators new and delete, which cannot be replaced.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DV_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

std::mutex gHeapLock;

#ifndef DV_SANITIZER_ALLOCATOR
void* Allocate(std::size_t n, std::size_t align = 0) {
    std::lock_guard<std::mutex> lock(gHeapLock);
    if (n == 0) n = 1;
    if (align == 0) return std::malloc(n);
    return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void Release(void* p) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> lock(gHeapLock);
    std::free(p);
}

void* AllocateOrThrow(std::size_t n, std::size_t align = 0) {
    if (void* p = Allocate(n, align)) return p;
    throw std::bad_alloc();
}

#endif

}  // namespace

#ifndef DV_SANITIZER_ALLOCATOR
void* operator new(std::size_t n) {
    return AllocateOrThrow(n);
}
void* operator new[](std::size_t n) {
    return AllocateOrThrow(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    Release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    Release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    Release(p);
}
#endif

namespace {

// A thread that takes the allocator's lock whenever this process forks and gives it back in the
// parent right after: the copy gets the lock held by a thread it does not have. The handshake uses
// atomics only, since the allocator is locked meanwhile.
class HolderAtFork {
  public:
    HolderAtFork() {
        instance_ = this;
        thread_ = std::thread([this] { Run(); });
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(&Prepare, &Parent, nullptr); });
    }
    ~HolderAtFork() {
        stop_ = true;
        thread_.join();
        instance_ = nullptr;
    }
    int forks() const { return forks_; }

  private:
    void Run() {
        while (!stop_) {
            if (!wanted_) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            gHeapLock.lock();
            held_ = true;
            while (wanted_) std::this_thread::yield();
            gHeapLock.unlock();
            held_ = false;
        }
    }
    static void Prepare() {
        HolderAtFork* h = instance_;
        if (h == nullptr) return;
        ++h->forks_;
        h->wanted_ = true;
        while (!h->held_) std::this_thread::yield();
    }
    static void Parent() {
        HolderAtFork* h = instance_;
        if (h == nullptr) return;
        h->wanted_ = false;
        while (h->held_) std::this_thread::yield();
    }

    static inline std::atomic<HolderAtFork*> instance_{nullptr};
    std::atomic<bool> stop_{false}, wanted_{false}, held_{false};
    std::atomic<int> forks_{0};
    std::thread thread_;
};

// A glTF file of two nodes, the second with a triangle.
constexpr const char* kModel =
    "{\"asset\": {\"version\": \"2.0\"}, \"buffers\": [{\"uri\": \"data:application/"
    "octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA\", \"byteLength\": 36}], "
    "\"bufferViews\": [{\"buffer\": 0, \"byteLength\": 36}], \"accessors\": [{\"bufferView\": 0, "
    "\"componentType\": 5126, \"count\": 3, \"type\": \"VEC3\", \"max\": [1, 1, 0], \"min\": [0, "
    "0, "
    "0]}], \"meshes\": [{\"primitives\": [{\"attributes\": {\"POSITION\": 0}}]}], \"nodes\": "
    "[{\"name\": \"Holder\", \"children\": [1]}, {\"name\": \"Plate\", \"mesh\": 0}], \"scenes\": "
    "[{\"nodes\": [0]}], \"scene\": 0}";

TEST(ReaderProcess, ImportsWhileAnotherThreadHoldsTheAllocatorsLockAtEveryFork) {
    if (!sim::AssimpImportAvailable()) GTEST_SKIP() << "this build reads BVH files only";
#ifdef DV_SANITIZER_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator stands in place of this test's";
#endif
    testutil::TempDir temp("dravolin-reader");
    const std::string path = (temp.path() / "plate.gltf").string();
    std::ofstream(path) << kModel;
    HolderAtFork holder;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        sim::ResetHost();
        std::string error;
        ASSERT_TRUE(sim::ImportFile(path, {}, &error)) << error;
        ASSERT_NE(sim::TheHost().FindNode("Plate"), nullptr);
        EXPECT_NE(sim::TheHost().FindNode("Holder"), nullptr);
    }
    // The fork handler is live: a copy of this process made now would start with the lock held.
    const int before = holder.forks();
    const pid_t child = fork();
    if (child == 0) _exit(0);  // only what is safe after fork, as the importer must
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(holder.forks(), before + 1);
}

}  // namespace
