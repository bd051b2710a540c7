// One C call at a time (in_flight.h), and the library's lock (lock.h). What
// is in flight is one word: the thread of the calls in flight, the innermost
// call, whether its mapping window's loop is dispatching, and how many calls
// are in flight (above the outermost, only calls that loop dispatched on the
// same thread); beside them, the lock. While a call is in flight only its
// thread changes the call's part of the word, and while a call holds the
// lock nobody else changes the word at all (a second call aborts, a holder
// waits): so each call keeps the word it found and puts it back at its end,
// with a plain store when it holds the lock.
#include "sim/dvpdk/in_flight.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sim/dvpdk/lock.h"

namespace simdv {

namespace in_flight {
// Constant-initialised and with nothing to destroy: usable from the first
// call to the last, the process's exit included.
constinit std::atomic<std::uint64_t> word{0};
#ifndef _WIN32
#if defined(__linux__) && defined(__GNUC__)
[[gnu::tls_model("initial-exec")]]
#endif
constinit thread_local std::uint32_t thread = 0;
#endif
}  // namespace in_flight

namespace {

using in_flight::kLockBit;

// The calls' part of the word.
struct Word {
    std::uint32_t thread = 0;
    int op = kOpCount;
    bool modalLoop = false;
    int depth = 0;

    static Word Of(std::uint64_t w) {
        return {static_cast<std::uint32_t>(w >> 32), static_cast<int>((w >> 16) & 0xFF),
                ((w >> 8) & 1) != 0, static_cast<int>(w & 0xFF)};
    }
    std::uint64_t Bits() const { return in_flight::Bits(thread, op, modalLoop, depth); }
};

// Mapping windows opened from work a mapping window dispatched, and so on:
// far deeper than any session goes.
constexpr int kMaxDepth = 255;

std::atomic<std::uint64_t>& InFlight() {
    return in_flight::word;
}

// The lock is held for the length of one call's body or one control
// function: a waiter spins briefly, then lets other threads run.
void AwaitLock(int& turns) {
    if (++turns < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        std::this_thread::yield();
    }
}

#ifdef _WIN32
// Windows' id of this thread: what the message names.
std::uint32_t ThisThread() {
    return in_flight::Self();
}
#else
// This thread's number, from 1 in the order threads first call in: what the
// message names.
std::atomic<std::uint32_t> nextThread{1};

std::uint32_t ThisThread() {
    if (in_flight::thread == 0) in_flight::thread = nextThread++;
    return in_flight::thread;
}
#endif

// Fails loudly: the real library's state would be corrupt by now. stderr is
// unbuffered; the process ends at once, so no test or session can pass over
// it, whatever runs it.
[[noreturn]] void Abort(const std::string& what) {
    std::fprintf(stderr, "device library stand-in: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

[[noreturn]] void Overlap(Op op, std::uint32_t self, const Word& top) {
    Abort(std::string("two calls in flight at once: ") + OpName(op) + " on thread " +
          std::to_string(self) + " began while " + OpName(static_cast<Op>(top.op)) + " on thread " +
          std::to_string(top.thread) + " had not returned" +
          (top.modalLoop ? " (its mapping window open)" : "") +
          "; the library is not thread-safe, its caller must keep its calls apart");
}

}  // namespace

void CallInFlight::Begin(Op op) {
    std::atomic<std::uint64_t>& word = InFlight();
    const std::uint32_t self = ThisThread();
    std::uint64_t seen = word.load(std::memory_order_acquire);
    int turns = 0;
    for (;;) {
        const Word top = Word::Of(seen);
        if (top.depth > 0 && (top.thread != self || !top.modalLoop)) Overlap(op, self, top);
        if (top.depth == kMaxDepth)
            Abort(std::string(OpName(op)) + ": calls nested more than " +
                  std::to_string(kMaxDepth) + " deep in mapping windows");
        const bool held = (seen & kLockBit) != 0;
        if (locked_ && held) {  // a control function has the lock: wait for it, then look again
            AwaitLock(turns);
            seen = word.load(std::memory_order_acquire);
            continue;
        }
        const std::uint64_t mine =
            Word{self, op, false, top.depth + 1}.Bits() | (locked_ || held ? kLockBit : 0);
        if (word.compare_exchange_weak(seen, mine, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
            outer_ = seen & ~kLockBit;
            return;
        }
    }
}

void CallInFlight::End() {
    std::atomic<std::uint64_t>& word = InFlight();
    // The lock may be anyone's meanwhile: it stays as it is.
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(seen, outer_ | (seen & kLockBit), std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
}

namespace {
void SetModalLoop(bool on) {
    std::atomic<std::uint64_t>& word = InFlight();
    std::uint64_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        Word top = Word::Of(seen);
        top.modalLoop = on;
        if (word.compare_exchange_weak(seen, top.Bits() | (seen & kLockBit),
                                       std::memory_order_acq_rel, std::memory_order_acquire))
            return;
    }
}
}  // namespace

ModalLoop::ModalLoop() {
    SetModalLoop(true);
}

ModalLoop::~ModalLoop() {
    SetModalLoop(false);
}

void StateLock::lock() {
    std::atomic<std::uint64_t>& word = InFlight();
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    int turns = 0;
    for (;;) {
        if ((seen & kLockBit) != 0) {
            AwaitLock(turns);
            seen = word.load(std::memory_order_relaxed);
            continue;
        }
        if (word.compare_exchange_weak(seen, seen | kLockBit, std::memory_order_acquire,
                                       std::memory_order_relaxed))
            return;
    }
}

void StateLock::unlock() {
    InFlight().fetch_and(~kLockBit, std::memory_order_release);
}

StateLock& TheLock() {
    static StateLock lock;
    return lock;
}

}  // namespace simdv
