// Inside the device-library stand-in: the C operations' wrapper. Every C
// operation runs through Run, which keeps the one-call-at-a-time check
// (in_flight.h), the counts and logs (call_log.h) and the scripted faults
// (faults.h) in one place, so that no operation can forget them.
#pragma once

#include <type_traits>

#include "device/dvpdk.h"
#include "sim/dvpdk/state.h"

namespace simdv {

enum Op : int {
    kInit,
    kDisconnect,
    kFinal,
    kGetNumOfHandle,
    kGetHandle,
    kAttach,
    kDetach,
    kAccel,
    kButton,
    kCreate,
    kDestroy,
    kSetLocal,
    kMemorize,
    kGetLocal,
    kGetDrav,
    kCopyPose,
    kWindow,
    kIsValid,
    kSave,
    kLoad,
    kPadInit,
    kPadTerm,
    kPadCount,
    kPadStack,
    kOpCount
};
const char* OpName(Op op);  // the C name

// A C operation's work on the state, called with the lock held. Refers to
// the callable it is made from, which must outlive the call (a lambda passed
// straight to Run does): no copy, no allocation on the sampling path.
class Body {
  public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Body>)
        Body(F&& f)  // implicit: made from a lambda at every call site
        : callable_(static_cast<void*>(&f)), call_([](void* c, State& s) -> DvPdkResult {
              return (*static_cast<std::remove_reference_t<F>*>(c))(s);
          }) {}
    DvPdkResult operator()(State& s) const { return call_(callable_, s); }

  private:
    void* callable_;
    DvPdkResult (*call_)(void*, State&);
};

// One whole C call: marks it in flight (two at once abort, in_flight.h),
// takes the lock, counts and logs the call, applies the faults scripted for
// it (faults.h), else answers kErrNotInitialised before DvPdkInit or the
// body's answer; a non-zero answer is recorded. Nothing is thrown: an exception becomes
// kErrInternal.
DvPdkResult Run(Op op, Body body) noexcept;
// The same for a call its caller has marked in flight itself: the mapping
// window, whose message loop runs after this step, still in flight.
DvPdkResult RunStep(Op op, Body body) noexcept;

// Keeps a non-zero answer of op among the failed calls (FailedCalls) and
// returns it: for a call that answers after its step, as the mapping window
// does once the user has mapped. Lock held.
DvPdkResult RecordAnswer(Op op, DvPdkResult rc);
// Notes a pose copy: its instant, the device and the motion frame it showed
// (-1: none), for CopyPoseInstants and PoseCopies. Lock held.
void RecordCopy(DvPdkHandle device, int frame);
// Back to no counts, logs or scripted faults, as Reset says (library.h,
// faults.h). Lock held.
void ClearOperations();

}  // namespace simdv
