// What the stand-in's C operations were asked: counts, the order of calls,
// the failed ones, the instants of pose copies. Every C call is recorded,
// failed ones included. Every function here holds the library's
// lock for its own duration (library.h) and returns a copy.
//
// Operation names are the C names ("DvPdkCopyPose"); an unknown name throws
// std::invalid_argument.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/dvpdk.h"

namespace simdv {

int CallCount(std::string_view op);
// Zero counts, and empty logs. Cleared by Reset too.
void ResetCallCounts();
// Steady-clock instants (ns since the steady clock's epoch) at which
// DvPdkCopyPose returned DVPDK_OK, oldest first; the last 100000 are kept.
std::vector<std::int64_t> CopyPoseInstants();
// The same copies with what each showed: the device, and the motion frame
// its pose came from (-1 for a pose that is not a motion's frame: the rest
// pose, a static pose, joint rotations set by hand). Oldest first; the last
// 100000 are kept.
struct PoseCopy {
    std::int64_t steadyNs = 0;
    DvPdkHandle device = DVPDK_NO_HANDLE;
    int frame = -1;
};
std::vector<PoseCopy> PoseCopies();
// Every C operation call in order (its name), failed ones included; the
// last 100000 are kept. Lets a test check the order of calls across
// operations.
std::vector<std::string> CallLog();
// Every C operation call that answered a non-zero code (scripted failures
// included), oldest first; the last 100000 are kept. FailedCallCount counts
// all of them, so a caller can take what came after an earlier count even
// when old ones were dropped.
struct FailedCall {
    std::string op;
    DvPdkResult code = 0;
};
std::vector<FailedCall> FailedCalls();
std::uint64_t FailedCallCount();
// The C operation names, in header order.
std::span<const char* const> OperationNames();

}  // namespace simdv
