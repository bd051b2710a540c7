// Inside the device-library stand-in: one C call at a time. The real library
// is not thread-safe, so the stand-in does not serialise its callers; it
// notices two C operations in flight at once (from any threads), prints both
// on stderr and aborts the process, which fails any test or session run
// however it is run. The check is one atomic word, apart from the library's
// lock: a call's start and end cost a compare-and-swap and a store.
#pragma once

#include <cstdint>

#include "sim/dvpdk/operations.h"

namespace simdv {

// Marks a C call in flight for its lifetime. Aborts when another is in
// flight, unless that one runs a modal loop (ModalLoop) on this same thread:
// then this call is work the loop dispatched.
class CallInFlight {
  public:
    explicit CallInFlight(Op op);
    ~CallInFlight();
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

  private:
    std::uint64_t outer_;  // what was in flight when this call began, back at its end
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
