// One C call at a time (in_flight.h). What is in flight is one word: the
// thread of the calls in flight, the innermost call, whether its mapping
// window's loop is dispatching, and how many calls are in flight (above the
// outermost, only calls that loop dispatched on the same thread). Only that
// thread changes the word while a call is in flight; each call keeps the word
// it found and puts it back at its end.
#include "sim/dvpdk/in_flight.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace simdv {

namespace {

// bits 0-7 depth, bit 8 modal loop, bits 16-23 op, bits 32-63 thread number
struct Word {
    std::uint32_t thread = 0;
    int op = kOpCount;
    bool modalLoop = false;
    int depth = 0;

    static Word Of(std::uint64_t w) {
        return {static_cast<std::uint32_t>(w >> 32), static_cast<int>((w >> 16) & 0xFF),
                ((w >> 8) & 1) != 0, static_cast<int>(w & 0xFF)};
    }
    std::uint64_t Bits() const {
        return std::uint64_t{thread} << 32 | std::uint64_t(op & 0xFF) << 16 |
               std::uint64_t{modalLoop} << 8 | std::uint64_t(depth & 0xFF);
    }
};

// Mapping windows opened from work a mapping window dispatched, and so on:
// far deeper than any session goes.
constexpr int kMaxDepth = 255;

std::atomic<std::uint64_t>& InFlight() {
    static std::atomic<std::uint64_t>* word = new std::atomic<std::uint64_t>(0);  // never destroyed
    return *word;
}

// This thread's number, from 1 in the order threads first call in: what the
// message names.
std::atomic<std::uint32_t> nextThread{1};
thread_local std::uint32_t thisThread = 0;  // constant-initialised: no guard on each call

std::uint32_t ThisThread() {
    if (thisThread == 0) thisThread = nextThread++;
    return thisThread;
}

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

CallInFlight::CallInFlight(Op op) {
    std::atomic<std::uint64_t>& word = InFlight();
    const std::uint32_t self = ThisThread();
    outer_ = word.load(std::memory_order_acquire);
    for (;;) {
        const Word top = Word::Of(outer_);
        if (top.depth > 0 && (top.thread != self || !top.modalLoop)) Overlap(op, self, top);
        if (top.depth == kMaxDepth)
            Abort(std::string(OpName(op)) + ": calls nested more than " +
                  std::to_string(kMaxDepth) + " deep in mapping windows");
        const Word mine{self, op, false, top.depth + 1};
        if (word.compare_exchange_weak(outer_, mine.Bits(), std::memory_order_acq_rel,
                                       std::memory_order_acquire))
            return;
    }
}

CallInFlight::~CallInFlight() {
    InFlight().store(outer_, std::memory_order_release);
}

ModalLoop::ModalLoop() {
    std::atomic<std::uint64_t>& word = InFlight();
    Word top = Word::Of(word.load(std::memory_order_acquire));
    top.modalLoop = true;
    word.store(top.Bits(), std::memory_order_release);
}

ModalLoop::~ModalLoop() {
    std::atomic<std::uint64_t>& word = InFlight();
    Word top = Word::Of(word.load(std::memory_order_acquire));
    top.modalLoop = false;
    word.store(top.Bits(), std::memory_order_release);
}

}  // namespace simdv
