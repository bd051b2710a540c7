// An allocation failure ends the session at once, its new results folder removed.
#include "app/out_of_memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>

namespace app::out_of_memory {
namespace {

// The folder held, in buffers of their own: End reads them when the heap may give nothing more.
constexpr std::size_t kPathBytes = 4096;
std::atomic<const void*> g_owner{nullptr};
char g_path[kPathBytes];
char g_shown[kPathBytes];
std::terminate_handler g_previous = nullptr;
// This thread is ending the process: an allocation it makes meanwhile that fails throws, as it
// would without a handler, and End goes on without it.
thread_local bool t_ending = false;

// Removes the folder held, if any; whether one was. Threads of the session may still be writing
// result files into it: it is removed again until it is gone (once it is, they can make none).
bool RemoveHeld() {
    if (g_owner.load(std::memory_order_acquire) == nullptr) return false;
    try {
        const std::filesystem::path path = std::filesystem::u8path(g_path);
        for (int attempt = 0; attempt < 500; ++attempt) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } catch (const std::exception&) {
        // No memory even for that: the next run into DIR removes the folder (no run holds it).
    }
    return true;
}

void NoMemory() {
    if (t_ending) throw std::bad_alloc();
    End();
}

[[noreturn]] void Terminated() {
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            End();
        } catch (const std::system_error& s) {
            if (s.code() == std::errc::resource_unavailable_try_again) End();  // no thread
        } catch (...) {
        }
    }
    if (RemoveHeld())
        std::fprintf(stderr,
                     "dravolin-sim: the session ended at once; %s holds what it held before\n",
                     g_shown);
    if (g_previous != nullptr) g_previous();
    std::abort();
}

}  // namespace

void EndSessionsOnFailure() {
    std::set_new_handler(NoMemory);
    const std::terminate_handler previous = std::set_terminate(Terminated);
    if (previous != Terminated) g_previous = previous;
}

void End() {
    t_ending = true;
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the first caller exits
    if (RemoveHeld())
        std::fprintf(
            stderr,
            "dravolin-sim: out of memory: the session ended at once; %s holds what it held "
            "before\n",
            g_shown);
    else
        std::fputs("dravolin-sim: out of memory: the session ended at once\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

void Hold(const void* owner, const std::string& path, const std::string& shown) {
    g_owner.store(nullptr, std::memory_order_release);
    if (path.size() >= kPathBytes) return;
    std::memcpy(g_path, path.c_str(), path.size() + 1);
    const std::size_t n = std::min(shown.size(), kPathBytes - 1);
    std::memcpy(g_shown, shown.data(), n);
    g_shown[n] = '\0';
    g_owner.store(owner, std::memory_order_release);
}

void Forget(const void* owner) {
    const void* expected = owner;
    g_owner.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

}  // namespace app::out_of_memory
