// Control interface of the Windows stand-in for tests and the command-line
// host: the multimedia timer's clock, the keyboard state behind
// GetAsyncKeyState, call counters, and a reset. Thread-safe unless noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "host/win32.h"

namespace sim::win32 {

enum class ClockMode {
    RealTime,  // the timer thread follows the steady clock (times a speed factor)
    Manual,    // time moves only through AdvanceClock
};

// Switches the timer's clock. The current time (NowMs) carries over, so due
// times of live timers keep their meaning. speed (> 0, real time only)
// scales how fast timer time runs against the steady clock: 2.0 fires ticks
// twice as often. A non-positive or non-finite speed is taken as 1.0.
// Starts in RealTime with speed 1.
void SetClockMode(ClockMode mode, double speed = 1.0);
ClockMode GetClockMode();

// Manual clock: moves time forward by ms at once and returns without
// waiting; the timer thread then runs every callback that fell due, in
// due-time order (a periodic timer fires once per period it spans), one
// after another, so the caller may overlap them on purpose. A callback
// reads its own due time from NowMs. Returns the number of callbacks that
// fell due in this advance. Ignored (returns 0) in RealTime mode and when
// called from a timer callback.
std::uint64_t AdvanceClock(std::uint32_t ms);

// AdvanceClock, then WaitForTicks: returns the number of callbacks that ran
// meanwhile. Ignored (returns 0) in RealTime mode and from a timer callback.
std::uint64_t AdvanceClockAndWait(std::uint32_t ms);

// Waits until no callback runs and none that was promised will still start:
// on the manual clock every callback due by now has run; a killed timer's
// last callback (see timeKillEvent) has run. Returns at once on the timer
// thread.
void WaitForTicks();

// Timer time in milliseconds since the stand-in started or was Reset.
std::uint64_t NowMs();

// Timers created and neither killed nor finished (a one-shot timer is gone,
// and its id invalid, once its callback has returned).
std::size_t ActiveTimerCount();

// Callbacks running now, plus those of killed timers that will still start
// (a timer killed without TIME_KILL_SYNCHRONOUS while a callback was due).
std::size_t CallbacksInFlight();

// Callbacks run since start or Reset, over all timers.
std::uint64_t TimerCallbackCount();

// The timer time (as NowMs gives it) at which the next callback of any timer
// is due to start: a live timer's next period, or the last callback a killed
// timer still owes (see timeKillEvent). It is NowMs or earlier while a
// callback that fell due has still to start. Nullopt when no callback will
// come. On the manual clock, AdvanceClock(due - NowMs()) makes it fall due
// and nothing after it.
std::optional<std::uint64_t> NextTimerEventMs();

// Test hook: every timer made from now on runs at periodMs (its first
// callback periodMs after it is made, and so on), whatever delay its
// timeSetEvent asks; 0 gives each timer the delay it asks again. A process
// started with the environment variable DV_TEST_TIMER_PERIOD_MS=P (a whole
// number from 1 to 1000000) runs at P from the start, and Reset goes back to
// that, so that a test can run a whole program (the command-line host) on a
// period its code does not ask. Nothing but tests sets either.
void RunTimersAtPeriod(UINT periodMs);

// The next `times` timeSetEvent calls fail (answer 0, no timer made)
// whatever they ask; 0 or less clears what is left. Cleared by Reset.
void FailTimerCreation(int times);

// What each timeSetEvent call asked for, in call order, failed calls
// included: delay, resolution (the stand-in serves every timer at full
// resolution, so only this record shows it), user value and event flags.
// Cleared by Reset.
struct TimerRequest {
    UINT delayMs = 0;
    UINT resolutionMs = 0;
    DWORD_PTR user = 0;
    UINT flags = 0;
};
std::vector<TimerRequest> TimerRequests();

// Test hook: runs on the timer thread at the start of every callback,
// before the timer's own function, with the timer's id; it counts as part
// of the callback (a synchronous kill waits for it too). An empty function
// removes it. Cleared by Reset.
void SetCallbackGate(std::function<void(UINT timerId)> gate);

// Key state for GetAsyncKeyState. vk in 0..255; other values are ignored.
// SetKeyDown(vk, true) on a key that is up also records a press.
void SetKeyDown(int vk, bool down);
// A full press: down, then up. The key reads as up with the "pressed since
// the last query" bit set.
void PressKey(int vk);

// Call counters.
std::uint64_t DisableThreadLibraryCallsCount();
// Whether DisableThreadLibraryCalls was called for this module handle.
bool ThreadLibraryCallsDisabled(HINSTANCE h);

// Kills every timer (waiting for a running callback), puts the clock back to
// RealTime at time 0 with speed 1, releases all keys, clears the counters,
// the timer requests, a pending creation failure and the callback gate, and
// puts the timers' period back to the one the process started with
// (RunTimersAtPeriod).
// Module registrations are kept. Must not be called from a timer callback.
void Reset();

}  // namespace sim::win32
