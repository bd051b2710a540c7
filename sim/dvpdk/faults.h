// Fault injection into the stand-in's C operations: calls that fail with a
// code, calls that stall in flight, and wrong answers a faulty device gives.
// Every function here holds the library's lock for its own duration
// (library.h); WaitForHeldCalls waits without it.
//
// Operation names are the C names ("DvPdkCopyPose", call_log.h lists them);
// an unknown name throws std::invalid_argument.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "device/dvpdk.h"

namespace simdv {

// ---- Failing calls -----------------------------------------------------------
// A failing call is counted, returns the code and does nothing else
// (out-values untouched).
// FailNext lets the next `skip` calls of op through, then fails `times`
// calls (so skip 3 fails the fourth call, for example bone index 3 of a
// per-bone walk).
void FailNext(std::string_view op, DvPdkResult code, int times = 1, int skip = 0);
// The same counting only the calls that succeed: the next `successes`
// successful calls go through (failed ones, for any other reason, do not
// count), then `times` calls fail (INT_MAX: from then on).
void FailAfterSuccesses(std::string_view op, DvPdkResult code, int times, int successes);
void FailAlways(std::string_view op, DvPdkResult code);
// Drops every failure and hold still to come (held calls stay held).
void ClearFailures();

// ---- Stalling calls ----------------------------------------------------------
// A device that stops answering for a while: the next `times` calls of op
// stop inside the library, counted and in flight (so a second call meanwhile
// is two calls in flight, library.h), without the lock, until
// ReleaseHeldCalls or Reset; each then goes on as it would have (a scripted
// failure included). No clock is involved.
void HoldNext(std::string_view op, int times = 1);
void ReleaseHeldCalls();
int HeldCalls();  // calls waiting now
// Waits until at least `count` calls are held: true then; false when `limit`
// (real time, a guard against a call that never comes) passed first.
bool WaitForHeldCalls(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));

// ---- Wrong answers -----------------------------------------------------------
// Makes a successful DvPdkNnbIsValid answer this word instead of the
// mapping's validity (nullopt: back to the real answer). Cleared by Reset.
void SetValidityAnswer(std::optional<int32_t> word);
// Makes DvPdkCharacterGetLocalMatrix answer this matrix for the bone from
// now on, whatever the model holds: any values, non-finite ones too, as a
// faulty device would deliver them (nullopt: back to the model's own).
// Lives as long as the model. False for a bad handle or bone index.
bool SetLocalMatrixAnswer(DvPdkHandle character, int32_t bone,
                          const std::optional<std::array<float, 16>>& matrix);

}  // namespace simdv
