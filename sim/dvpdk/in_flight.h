// Inside the device-library stand-in: one C call at a time. The real library
// is not thread-safe, so the stand-in does not serialise its callers; it
// notices two C operations in flight at once (from any threads), prints both
// on stderr and aborts the process, which fails any test or session run
// however it is run. The check is one atomic word, which also holds the
// library's lock (lock.h): a call's start and end, lock included, cost a
// compare-and-swap and a store.
#pragma once

#include <atomic>
#include <cstdint>

#ifdef _WIN32
#include "host/win32.h"
#endif
#include "sim/dvpdk/operations.h"

namespace simdv {

namespace in_flight {

// The word (in_flight.cpp says what it holds): bits 0-7 depth, bit 8 modal
// loop, bit 9 the lock, bits 16-23 op, bits 32-63 thread number.
inline constexpr std::uint64_t kLockBit = std::uint64_t{1} << 9;
constexpr std::uint64_t Bits(std::uint32_t thread, int op, bool modalLoop, int depth) {
    return std::uint64_t{thread} << 32 | std::uint64_t(op & 0xFF) << 16 |
           std::uint64_t{modalLoop} << 8 | std::uint64_t(depth & 0xFF);
}
extern constinit std::atomic<std::uint64_t> word;
#ifdef _WIN32
// What names this thread in the word: Windows' own id of it, read from the
// thread's own block (its thread-local storage is emulated there, a lookup
// at every access).
inline std::uint32_t Self() {
    return GetCurrentThreadId();
}
#else
// This thread's number, 0 until it first calls in (in_flight.cpp numbers it).
// The library is loaded with the programs that use it, so on Linux its
// thread-local storage is reached directly, not through a lookup per call.
#if defined(__linux__) && defined(__GNUC__)
[[gnu::tls_model("initial-exec")]]
#endif
extern constinit thread_local std::uint32_t thread;
// What names this thread in the word: its number, 0 before its first call.
inline std::uint32_t Self() {
    return thread;
}
#endif

}  // namespace in_flight

// Marks a C call in flight for its lifetime. Aborts when another is in
// flight, unless that one runs a modal loop (ModalLoop) on this same thread:
// then this call is work the loop dispatched. With kLocked the call also
// holds the library's lock from the same step on (waiting for it first, as
// for any holder's), and lets go of it at its end; the call may let go and
// take it again meanwhile (a held call does), and holds it at its end.
class CallInFlight {
  public:
    enum Lock { kUnlocked, kLocked };
    explicit CallInFlight(Op op, Lock lock = kUnlocked) : locked_(lock == kLocked) {
        // Nearly every call: nothing in flight, the lock free, the thread
        // known. Anything else takes the long way (Begin).
        const std::uint32_t self = in_flight::Self();
        std::uint64_t seen = 0;
        if (locked_ && self != 0 &&
            in_flight::word.compare_exchange_strong(
                seen, in_flight::Bits(self, op, false, 1) | in_flight::kLockBit,
                std::memory_order_acq_rel, std::memory_order_acquire)) {
            outer_ = 0;
            return;
        }
        Begin(op);
    }
    ~CallInFlight() {
        // Holding the lock, the call is the only one to change the word.
        if (locked_) {
            in_flight::word.store(outer_, std::memory_order_release);
            return;
        }
        End();
    }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

  private:
    void Begin(Op op);
    void End();

    std::uint64_t outer_;  // what was in flight when this call began, back at its end
    bool locked_;
};

// While alive, the innermost call in flight (this thread's) runs a modal
// message loop: what the loop dispatches on this thread may call in.
class ModalLoop {
  public:
    ModalLoop();
    ~ModalLoop();
    ModalLoop(const ModalLoop&) = delete;
    ModalLoop& operator=(const ModalLoop&) = delete;
};

}  // namespace simdv
