// One C call at a time (in_flight.h). The calls in flight form a stack on one
// thread: the outermost, and above it only calls that a mapping window's
// message loop dispatched on that thread.
#include "sim/dvpdk/in_flight.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace simdv {

namespace {

// Mapping windows opened from work a mapping window dispatched, and so on:
// far deeper than any session goes.
constexpr int kMaxDepth = 16;

struct Frame {
    Op op = kOpCount;
    bool modalLoop = false;  // its message loop is dispatching now
};

struct InFlight {
    std::mutex mu;
    std::thread::id thread;  // of the calls in flight, when depth > 0
    Frame frames[kMaxDepth];
    int depth = 0;
};

InFlight& Calls() {
    static InFlight* calls = new InFlight;  // never destroyed, as the state
    return *calls;
}

std::string ThreadName(std::thread::id id) {
    std::ostringstream out;
    out << id;
    return out.str();
}

// Fails loudly: the real library's state would be corrupt by now. stderr is
// unbuffered; the process ends at once, so no test or session can pass over
// it, whatever runs it.
[[noreturn]] void Abort(const std::string& what) {
    std::fprintf(stderr, "device library stand-in: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

CallInFlight::CallInFlight(Op op) {
    InFlight& c = Calls();
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> hold(c.mu);
    if (c.depth > 0) {
        const Frame& top = c.frames[c.depth - 1];
        if (c.thread != self || !top.modalLoop) {
            Abort(std::string("two calls in flight at once: ") + OpName(op) + " on thread " +
                  ThreadName(self) + " began while " + OpName(top.op) + " on thread " +
                  ThreadName(c.thread) + " had not returned" +
                  (top.modalLoop ? " (its mapping window open)" : "") +
                  "; the library is not thread-safe, its caller must keep its calls apart");
        }
        if (c.depth == kMaxDepth)
            Abort(std::string(OpName(op)) + ": calls nested more than " +
                  std::to_string(kMaxDepth) + " deep in mapping windows");
    }
    c.thread = self;
    c.frames[c.depth++] = Frame{op, false};
}

CallInFlight::~CallInFlight() {
    InFlight& c = Calls();
    std::lock_guard<std::mutex> hold(c.mu);
    --c.depth;
}

ModalLoop::ModalLoop() {
    InFlight& c = Calls();
    std::lock_guard<std::mutex> hold(c.mu);
    if (c.depth > 0) c.frames[c.depth - 1].modalLoop = true;
}

ModalLoop::~ModalLoop() {
    InFlight& c = Calls();
    std::lock_guard<std::mutex> hold(c.mu);
    if (c.depth > 0) c.frames[c.depth - 1].modalLoop = false;
}

}  // namespace simdv
