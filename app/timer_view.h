// The capture timer as the script engine sees it: learnt from what runs,
// never from a period the tool would restate.
//
// On the Windows stand-in (sim/win32) the engine reads the timer's own
// records and moves its manual clock to the next event it has due. On
// Windows the timer is Windows' own: it keeps real time and keeps no
// records. There a tick is seen by the device library (each tick starts by
// reading the device's button, which nothing else reads), and a timer runs
// while the device's pad is open (a capture opens it before it makes its
// timer and closes it after the timer is gone).
#pragma once

#include <cstdint>
#include <optional>

namespace app::timer {

// Ticks so far (since the host started): for capture figures.
std::uint64_t Count();
// Whether a timer runs (a capture is under way).
bool Running();

// A moment from which "a tick was served" is told.
struct Mark {
    std::uint64_t count = 0;
    bool midTick = false;  // a tick was under way at the mark
};
Mark MarkNow();
// Whether ticks (from 1) that began after the mark have ended.
bool ServedSince(const Mark& mark, std::uint64_t ticks = 1);

// Whether the manual clock moves the timer (the stand-in's); on Windows it
// keeps real time whatever the engine's clock does.
bool Steppable();
// Steppable: milliseconds of timer time until the next tick is due (0 when
// one is due now); nullopt when none will come or, on Windows, when that is
// not known.
std::optional<std::int64_t> NextTickInMs();
// Steppable: moves the timer's manual clock ms on and returns once the ticks
// that fell due have run.
void Step(std::uint32_t ms);

// The timer's clock: manual (Steppable), or real time times speed.
void UseClock(bool manual, double speed);
// The next times timeSetEvent calls fail (times < 0: all of them); false
// where Windows' own timer answers, which cannot be made to fail.
bool FailCreation(int times);

}  // namespace app::timer
