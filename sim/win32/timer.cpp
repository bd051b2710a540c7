// The multimedia timer: every callback of every timer runs on one timer
// thread, so callbacks never overlap. Timer time is either the steady clock
// (scaled by a speed factor) or a manual clock that only AdvanceClock moves.
//
// Killing keeps only the guarantees of the real timer:
// - A timer made without TIME_KILL_SYNCHRONOUS: timeKillEvent returns at
//   once. A callback that is running goes on, and a callback that was due
//   when the kill came still starts, once (the strictest reading of "may
//   still start", so that a caller relying on more is caught every time).
// - With TIME_KILL_SYNCHRONOUS: timeKillEvent returns only when no callback
//   of the timer runs and none will start. From the timer thread (inside a
//   callback) it only marks the timer dead and returns, since waiting there
//   would wait for itself.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/win32.h"
#include "sim/win32/win32_control.h"
#include "sim/win32/win32_internal.h"

namespace sim::win32 {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr UINT kMaxDelayMs = 1000000;
constexpr UINT kAllowedEventFlags = TIME_PERIODIC | TIME_KILL_SYNCHRONOUS;

struct Timer {
    UINT delayMs = 0;
    bool periodic = false;
    bool syncKill = false;
    LPTIMECALLBACK callback = nullptr;
    DWORD_PTR user = 0;
    std::uint64_t dueMs = 0;
    bool dead = false;      // killed: never scheduled again ...
    bool lastShot = false;  // ... except once more, when it was due at a kill without the flag
};

bool Eligible(const Timer& t) {
    return !t.dead || t.lastShot;
}

// The period every timer runs at whatever it asks (0: as asked), that a
// process starts with and Reset goes back to: DV_TEST_TIMER_PERIOD_MS, the
// test hook's variable (see RunTimersAtPeriod).
UINT PeriodFromEnvironment() {
    const char* text = std::getenv("DV_TEST_TIMER_PERIOD_MS");
    if (text == nullptr) return 0;
    UINT v = 0;
    const char* end = text + std::strlen(text);
    const auto r = std::from_chars(text, end, v);
    if (r.ec != std::errc() || r.ptr != end || v == 0 || v > kMaxDelayMs) return 0;
    return v;
}

thread_local bool onTimerThread = false;
thread_local std::uint64_t deliveringMs = 0;  // due time of the callback running on this thread

class TimerService {
  public:
    ~TimerService() { Shutdown(); }

    MMRESULT Create(UINT delay, UINT resolution, LPTIMECALLBACK cb, DWORD_PTR user, UINT flags) {
        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(TimerRequest{delay, resolution, user, flags});
        if (failCreations_ > 0) {
            --failCreations_;
            return 0;
        }
        if (cb == nullptr || delay == 0 || delay > kMaxDelayMs) return 0;
        if ((flags & ~kAllowedEventFlags) != 0) return 0;
        if (stopping_) return 0;
        EnsureThreadLocked();
        UINT id = nextId_++;
        if (nextId_ == 0) nextId_ = 1;
        Timer t;
        t.delayMs = periodOverride_ != 0 ? periodOverride_ : delay;
        t.periodic = (flags & TIME_PERIODIC) != 0;
        t.syncKill = (flags & TIME_KILL_SYNCHRONOUS) != 0;
        t.callback = cb;
        t.user = user;
        t.dueMs = NowLocked() + t.delayMs;
        timers_[id] = t;
        Wake();
        return id;
    }

    MMRESULT Kill(UINT id) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = timers_.find(id);
        if (it == timers_.end()) return MMSYSERR_INVALPARAM;
        Timer& t = it->second;
        if (t.dead) {
            // Killed before and not yet gone (its callback runs, or it has
            // its last shot): the id is refused, but a synchronous timer's
            // guarantee still holds for this caller.
            if (t.syncKill && !onTimerThread) WaitGoneLocked(lock, id);
            return MMSYSERR_INVALPARAM;
        }
        t.dead = true;
        if (t.syncKill) {
            if (running_ == id) {
                // Inside its own callback: it ends when the callback returns.
                if (!onTimerThread) WaitGoneLocked(lock, id);
                return TIMERR_NOERROR;
            }
            timers_.erase(it);
            changed_.notify_all();
            return TIMERR_NOERROR;
        }
        if (running_ == id) return TIMERR_NOERROR;  // goes on; dropped when it returns
        if (t.dueMs <= NowLocked()) {
            t.lastShot = true;  // was due: still starts, once
            Wake();
            return TIMERR_NOERROR;
        }
        timers_.erase(it);
        changed_.notify_all();
        return TIMERR_NOERROR;
    }

    void FailCreations(int times) {
        std::lock_guard<std::mutex> lock(mutex_);
        failCreations_ = std::max(0, times);
    }

    void OverridePeriod(UINT periodMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        periodOverride_ = periodMs <= kMaxDelayMs ? periodMs : 0;
    }

    // A callback under way is not one to come: its timer's next is a period
    // on, when it is periodic and still alive.
    std::optional<std::uint64_t> NextEvent() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::optional<std::uint64_t> next;
        for (const auto& [id, t] : timers_) {
            if (!Eligible(t)) continue;
            std::uint64_t due = t.dueMs;
            if (id == running_) {
                if (t.dead || !t.periodic) continue;
                due += t.delayMs;
            }
            if (!next || due < *next) next = due;
        }
        return next;
    }

    void SetGate(std::function<void(UINT)> gate) {
        std::lock_guard<std::mutex> lock(mutex_);
        gate_ = std::make_shared<std::function<void(UINT)>>(std::move(gate));
        if (!*gate_) gate_.reset();
    }

    void SetMode(ClockMode mode, double speed) {
        if (!(speed > 0.0) || !std::isfinite(speed)) speed = 1.0;
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint64_t now = NowLocked();
        mode_ = mode;
        speed_ = speed;
        baseMs_ = now;
        manualNowMs_ = now;
        anchor_ = SteadyClock::now();
        Wake();
        changed_.notify_all();
    }

    ClockMode Mode() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mode_;
    }

    std::uint64_t Advance(std::uint32_t ms) {
        if (onTimerThread) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ != ClockMode::Manual) return 0;
        const std::uint64_t from = manualNowMs_;
        const std::uint64_t to = from + ms;
        std::uint64_t due = 0;
        for (const auto& [id, t] : timers_) {
            if (t.dead) continue;
            if (!t.periodic) {
                due += t.dueMs > from && t.dueMs <= to ? 1 : 0;
                continue;
            }
            // Due times dueMs, dueMs + delay, ... that fall in (from, to].
            std::uint64_t first = t.dueMs;
            if (first <= from) first += ((from - first) / t.delayMs + 1) * t.delayMs;
            if (first <= to) due += (to - first) / t.delayMs + 1;
        }
        manualNowMs_ = to;
        Wake();
        return due;
    }

    std::uint64_t AdvanceAndWait(std::uint32_t ms) {
        if (onTimerThread) return 0;
        if (Mode() != ClockMode::Manual) return 0;
        const std::uint64_t before = CallbackCount();
        Advance(ms);
        WaitIdle();
        return CallbackCount() - before;
    }

    void WaitIdle() {
        if (onTimerThread) return;
        std::unique_lock<std::mutex> lock(mutex_);
        const auto idle = [&] {
            if (running_ != 0) return false;
            for (const auto& [id, t] : timers_) {
                if (t.dead && t.lastShot) return false;
                if (mode_ == ClockMode::Manual && Eligible(t) && t.dueMs <= manualNowMs_)
                    return false;
            }
            return true;
        };
        // On the manual clock the ticks just made due are short: the caller
        // looks again for a moment before it sleeps, which spares it a wake
        // up (tens of microseconds) at every advance.
        if (mode_ == ClockMode::Manual) SpinWhile(lock, [&] { return !idle(); });
        changed_.wait(lock, idle);
    }

    std::uint64_t Now() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (onTimerThread && mode_ == ClockMode::Manual) return deliveringMs;
        return NowLocked();
    }

    std::size_t ActiveCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            timers_.begin(), timers_.end(), [](const auto& kv) { return !kv.second.dead; }));
    }

    std::size_t InFlight() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = running_ != 0 ? 1 : 0;
        for (const auto& [id, t] : timers_) n += t.dead && t.lastShot && id != running_ ? 1 : 0;
        return n;
    }

    std::uint64_t CallbackCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return callbacks_;
    }

    // Kills every timer (waiting for a running callback) and restarts the
    // clock, the ids and the controls.
    std::vector<TimerRequest> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    void ResetAll() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (auto& kv : timers_) {
            kv.second.dead = true;
            kv.second.lastShot = false;
        }
        if (!onTimerThread) {
            changed_.wait(lock, [&] { return running_ == 0; });
        }
        std::erase_if(timers_, [&](const auto& kv) { return kv.first != running_; });
        mode_ = ClockMode::RealTime;
        speed_ = 1.0;
        baseMs_ = 0;
        manualNowMs_ = 0;
        anchor_ = SteadyClock::now();
        callbacks_ = 0;
        nextId_ = 1;
        failCreations_ = 0;
        periodOverride_ = PeriodFromEnvironment();
        requests_.clear();
        gate_.reset();
        Wake();
        changed_.notify_all();
    }

  private:
    // Every change the timer thread may wait for: counted, so that a wait
    // can tell whether one came.
    void Wake() {
        ++wakes_;
        wake_.notify_all();
    }

    // Holds lock except while it yields, for at most kSpin, while busy() is
    // true (busy is called with lock held).
    template <class Busy>
    static void SpinWhile(std::unique_lock<std::mutex>& lock, Busy busy) {
        constexpr auto kSpin = std::chrono::microseconds(100);
        const auto until = SteadyClock::now() + kSpin;
        while (busy() && SteadyClock::now() < until) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
    }

    void EnsureThreadLocked() {
        if (thread_.joinable()) return;
        thread_ = std::thread([this] { Run(); });
    }

    void Shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            for (auto& kv : timers_) kv.second.dead = true;
            Wake();
        }
        if (thread_.joinable()) thread_.join();
    }

    // Until the timer is erased: its callback has returned and it has no
    // last shot left.
    void WaitGoneLocked(std::unique_lock<std::mutex>& lock, UINT id) {
        changed_.wait(lock, [&] { return timers_.find(id) == timers_.end(); });
    }

    std::uint64_t NowLocked() const {
        if (mode_ == ClockMode::Manual) return manualNowMs_;
        double elapsed =
            std::chrono::duration<double, std::milli>(SteadyClock::now() - anchor_).count();
        return baseMs_ + static_cast<std::uint64_t>(elapsed * speed_);
    }

    SteadyClock::time_point SteadyAt(std::uint64_t timerMs) const {
        double ahead = static_cast<double>(timerMs - baseMs_) / speed_;
        return anchor_ + std::chrono::duration_cast<SteadyClock::duration>(
                             std::chrono::duration<double, std::milli>(ahead));
    }

    // The timer due first that may still start (ties: lowest id, the older
    // timer); end() if none.
    std::map<UINT, Timer>::iterator NextDue() {
        auto best = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (!Eligible(it->second)) continue;
            if (best == timers_.end() || it->second.dueMs < best->second.dueMs) best = it;
        }
        return best;
    }

    // Runs one callback (after the test gate) with the lock released; on
    // return, reschedules or drops the timer.
    void Fire(std::unique_lock<std::mutex>& lock, UINT id, std::uint64_t dueMs) {
        Timer& entry = timers_[id];
        entry.lastShot = false;
        const Timer t = entry;
        const auto gate = gate_;
        running_ = id;
        deliveringMs = dueMs;
        lock.unlock();
        if (gate) (*gate)(id);
        t.callback(id, 0, t.user, 0, 0);
        lock.lock();
        running_ = 0;
        ++callbacks_;
        auto it = timers_.find(id);
        if (it != timers_.end()) {
            if (it->second.dead || !it->second.periodic) {
                timers_.erase(it);
            } else {
                it->second.dueMs = dueMs + it->second.delayMs;
                // Real time: a late callback is followed at once by the next;
                // after a stall of more than a period the schedule resumes
                // from now rather than firing a burst of late callbacks.
                if (mode_ == ClockMode::RealTime) {
                    std::uint64_t now = NowLocked();
                    if (it->second.dueMs + it->second.delayMs < now) it->second.dueMs = now;
                }
            }
        }
        changed_.notify_all();
    }

    void Run() {
        onTimerThread = true;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            auto next = NextDue();
            if (mode_ == ClockMode::Manual) {
                if (next != timers_.end() && next->second.dueMs <= manualNowMs_) {
                    Fire(lock, next->first, next->second.dueMs);
                    continue;
                }
                changed_.notify_all();
                // The next advance usually follows within a moment (the
                // caller handles what the tick posted, then moves the clock
                // on): look again for a while before sleeping.
                const std::uint64_t seen = wakes_;
                SpinWhile(lock, [&] { return wakes_ == seen && !stopping_; });
                wake_.wait(lock, [&] { return wakes_ != seen || stopping_; });
                continue;
            }
            if (next == timers_.end()) {
                wake_.wait(lock);
                continue;
            }
            std::uint64_t due = next->second.dueMs;
            if (due <= NowLocked()) {
                Fire(lock, next->first, due);
                continue;
            }
            wake_.wait_until(lock, SteadyAt(due));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;     // the timer thread waits here
    std::condition_variable changed_;  // callers wait here for callbacks to end
    std::thread thread_;
    std::map<UINT, Timer> timers_;
    UINT nextId_ = 1;
    UINT running_ = 0;  // the id whose callback runs now, 0 for none
    bool stopping_ = false;
    ClockMode mode_ = ClockMode::RealTime;
    double speed_ = 1.0;
    std::uint64_t baseMs_ = 0;
    SteadyClock::time_point anchor_ = SteadyClock::now();
    std::uint64_t manualNowMs_ = 0;
    std::uint64_t callbacks_ = 0;
    std::uint64_t wakes_ = 0;  // Wake() calls, under mutex_
    int failCreations_ = 0;
    UINT periodOverride_ = PeriodFromEnvironment();
    std::vector<TimerRequest> requests_;
    std::shared_ptr<std::function<void(UINT)>> gate_;
};

TimerService& Service() {
    static TimerService service;
    return service;
}

}  // namespace

void SetClockMode(ClockMode mode, double speed) {
    Service().SetMode(mode, speed);
}
ClockMode GetClockMode() {
    return Service().Mode();
}
std::uint64_t AdvanceClock(std::uint32_t ms) {
    return Service().Advance(ms);
}
std::uint64_t AdvanceClockAndWait(std::uint32_t ms) {
    return Service().AdvanceAndWait(ms);
}
void WaitForTicks() {
    Service().WaitIdle();
}
std::uint64_t NowMs() {
    return Service().Now();
}
std::size_t ActiveTimerCount() {
    return Service().ActiveCount();
}
std::size_t CallbacksInFlight() {
    return Service().InFlight();
}
std::uint64_t TimerCallbackCount() {
    return Service().CallbackCount();
}
void FailTimerCreation(int times) {
    Service().FailCreations(times);
}
std::vector<TimerRequest> TimerRequests() {
    return Service().Requests();
}
void SetCallbackGate(std::function<void(UINT timerId)> gate) {
    Service().SetGate(std::move(gate));
}
std::optional<std::uint64_t> NextTimerEventMs() {
    return Service().NextEvent();
}
void RunTimersAtPeriod(UINT periodMs) {
    Service().OverridePeriod(periodMs);
}

namespace detail {
void ResetTimers() {
    Service().ResetAll();
}
}  // namespace detail

}  // namespace sim::win32

extern "C" MMRESULT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK fptc,
                                 DWORD_PTR dwUser, UINT fuEvent) {
    // The timer thread serves every timer at full resolution; the asked one
    // is only recorded.
    try {
        return sim::win32::Service().Create(uDelay, uResolution, fptc, dwUser, fuEvent);
    } catch (...) {
        return 0;
    }
}

extern "C" MMRESULT timeKillEvent(UINT uTimerID) {
    try {
        return sim::win32::Service().Kill(uTimerID);
    } catch (...) {
        return MMSYSERR_INVALPARAM;
    }
}
