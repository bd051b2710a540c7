// The capture timer as the script engine sees it (see timer_view.h).
#include "app/timer_view.h"

#include <climits>

#ifdef _WIN32
#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/pad.h"
#else
#include "sim/win32/win32_control.h"
#endif

namespace app::timer {

#ifdef _WIN32

// Each tick starts by reading the device's button: a count of tick starts.
std::uint64_t Count() {
    return static_cast<std::uint64_t>(simdv::CallCount("DvPdkDravGetButtonState"));
}

bool Running() {
    return simdv::PadActive();
}

Mark MarkNow() {
    return {Count(), false};
}

// Starts only: the n-th tick that began after the mark (start count + n)
// has ended once the next one has begun, as ticks never overlap.
bool ServedSince(const Mark& mark, std::uint64_t ticks) {
    return Count() >= mark.count + ticks + 1;
}

bool Steppable() {
    return false;
}

std::optional<std::int64_t> NextTickInMs() {
    return std::nullopt;
}

void Step(std::uint32_t) {}

void UseClock(bool, double) {}

bool FailCreation(int) {
    return false;
}

#else

// Callbacks that have returned.
std::uint64_t Count() {
    return sim::win32::TimerCallbackCount();
}

bool Running() {
    return sim::win32::ActiveTimerCount() > 0;
}

Mark MarkNow() {
    Mark m;
    m.midTick = sim::win32::CallbacksInFlight() > 0;  // read first: never too few
    m.count = Count();
    return m;
}

bool ServedSince(const Mark& mark, std::uint64_t ticks) {
    return Count() >= mark.count + ticks + (mark.midTick ? 1 : 0);
}

bool Steppable() {
    return sim::win32::GetClockMode() == sim::win32::ClockMode::Manual;
}

std::optional<std::int64_t> NextTickInMs() {
    const std::optional<std::uint64_t> due = sim::win32::NextTimerEventMs();
    if (!due) return std::nullopt;
    const std::uint64_t now = sim::win32::NowMs();
    return *due > now ? static_cast<std::int64_t>(*due - now) : 0;
}

void Step(std::uint32_t ms) {
    sim::win32::AdvanceClockAndWait(ms);
}

void UseClock(bool manual, double speed) {
    if (manual)
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    else
        sim::win32::SetClockMode(sim::win32::ClockMode::RealTime, speed);
}

bool FailCreation(int times) {
    sim::win32::FailTimerCreation(times < 0 ? INT_MAX : times);
    return true;
}

#endif

}  // namespace app::timer
