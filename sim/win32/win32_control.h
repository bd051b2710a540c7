// Control interface of the Windows stand-in for tests and the command-line
// host: the multimedia timer's clock, the keyboard state behind
// GetAsyncKeyState, call counters, and a reset. Thread-safe unless noted.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Manual clock: moves time forward by ms and runs, on the timer thread, every
// callback that falls due up to the new time, in due-time order (a periodic
// timer fires once per period it spans), one after another. Returns when all
// of them have completed. Ignored (returns 0) in RealTime mode. Must not be
// called from a timer callback (returns 0 then, nothing runs).
// Returns the number of callbacks run.
std::uint64_t AdvanceClock(std::uint32_t ms);

// Timer time in milliseconds since the stand-in started or was Reset.
std::uint64_t NowMs();

// Timers created and neither killed nor finished (a one-shot timer is gone,
// and its id invalid, once its callback has returned).
std::size_t ActiveTimerCount();

// Callbacks run since start or Reset, over all timers.
std::uint64_t TimerCallbackCount();

// Key state for GetAsyncKeyState. vk in 0..255; other values are ignored.
// SetKeyDown(vk, true) on a key that is up also records a press.
void SetKeyDown(int vk, bool down);
// A full press: down, then up. The key reads as up with the "pressed since
// the last query" bit set.
void PressKey(int vk);

// Makes the next `times` calls of timeSetEvent fail (answer 0, no timer
// made); 0 or less clears what is left. Reset clears it too.
void FailTimerCreation(int times);

// Call counters.
std::uint64_t DisableThreadLibraryCallsCount();
// Whether DisableThreadLibraryCalls was called for this module handle.
bool ThreadLibraryCallsDisabled(HINSTANCE h);

// Kills every timer (waiting for a running callback), puts the clock back to
// RealTime at time 0 with speed 1, releases all keys and clears the
// counters. Module registrations are kept. Must not be called from a timer
// callback.
void Reset();

}  // namespace sim::win32
