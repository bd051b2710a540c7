// The multimedia timer: every callback of every timer runs on one timer
// thread, so callbacks never overlap. Timer time is either the steady clock
// (scaled by a speed factor) or a manual clock that only AdvanceClock moves.
//
// Killing: timeKillEvent from another thread marks the timer dead, so it
// never starts again, then waits until its callback is no longer running.
// From the timer thread itself (inside a callback) it only marks and
// returns; the entry is dropped when the callback returns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "host/win32.h"
#include "sim/win32/win32_control.h"
#include "sim/win32/win32_internal.h"

namespace sim::win32 {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr UINT kMaxDelayMs = 1000000;
constexpr UINT kAllowedEventFlags =
    TIME_PERIODIC | 0x0100;  // 0x0100: synchronous kill, always so here

struct Timer {
    UINT delayMs = 0;
    bool periodic = false;
    LPTIMECALLBACK callback = nullptr;
    DWORD_PTR user = 0;
    std::uint64_t dueMs = 0;
    bool dead = false;
};

thread_local bool onTimerThread = false;

class TimerService {
  public:
    ~TimerService() { Shutdown(); }

    MMRESULT Create(UINT delay, LPTIMECALLBACK cb, DWORD_PTR user, UINT flags) {
        if (cb == nullptr || delay == 0 || delay > kMaxDelayMs) return 0;
        if ((flags & ~kAllowedEventFlags) != 0) return 0;
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) return 0;
        EnsureThreadLocked();
        UINT id = nextId_++;
        if (nextId_ == 0) nextId_ = 1;
        Timer t;
        t.delayMs = delay;
        t.periodic = (flags & TIME_PERIODIC) != 0;
        t.callback = cb;
        t.user = user;
        t.dueMs = NowLocked() + delay;
        timers_[id] = t;
        wake_.notify_all();
        return id;
    }

    MMRESULT Kill(UINT id) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = timers_.find(id);
        if (it == timers_.end()) return MMSYSERR_INVALPARAM;
        // A timer killed from inside its callback is dead but still running:
        // a second kill from another thread refuses the id yet still waits,
        // so that no callback runs once it returns.
        const MMRESULT rc = it->second.dead ? MMSYSERR_INVALPARAM : TIMERR_NOERROR;
        it->second.dead = true;
        if (running_ == id) {
            // Inside its own callback: the timer thread drops it on return.
            if (onTimerThread) return rc;
            done_.wait(lock, [&] { return running_ != id; });
            // The timer thread erased it when the callback returned.
            return rc;
        }
        if (rc != TIMERR_NOERROR) return rc;
        timers_.erase(it);
        wake_.notify_all();
        return TIMERR_NOERROR;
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
        if (advancePending_) {
            advancePending_ = false;
            done_.notify_all();
        }
        wake_.notify_all();
    }

    ClockMode Mode() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mode_;
    }

    std::uint64_t Advance(std::uint32_t ms) {
        // From a callback this would wait for itself.
        if (onTimerThread) return 0;
        std::lock_guard<std::mutex> serial(advanceMutex_);
        std::unique_lock<std::mutex> lock(mutex_);
        if (mode_ != ClockMode::Manual) return 0;
        if (!thread_.joinable()) {
            // No timer was ever made: just move the clock.
            manualNowMs_ += ms;
            return 0;
        }
        std::uint64_t before = callbacks_;
        advanceTargetMs_ = manualNowMs_ + ms;
        advancePending_ = true;
        wake_.notify_all();
        done_.wait(lock, [&] { return !advancePending_; });
        return callbacks_ - before;
    }

    std::uint64_t Now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return NowLocked();
    }

    std::size_t ActiveCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            timers_.begin(), timers_.end(), [](const auto& kv) { return !kv.second.dead; }));
    }

    std::uint64_t CallbackCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return callbacks_;
    }

    // Kills every timer (waiting for a running callback) and restarts the
    // clock and the ids.
    void ResetAll() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (auto& kv : timers_) kv.second.dead = true;
        if (!onTimerThread) {
            done_.wait(lock, [&] { return running_ == 0; });
        }
        std::erase_if(timers_, [&](const auto& kv) { return kv.first != running_; });
        mode_ = ClockMode::RealTime;
        speed_ = 1.0;
        baseMs_ = 0;
        manualNowMs_ = 0;
        anchor_ = SteadyClock::now();
        callbacks_ = 0;
        nextId_ = 1;
        if (advancePending_) {
            advancePending_ = false;
            done_.notify_all();
        }
        wake_.notify_all();
    }

  private:
    void EnsureThreadLocked() {
        if (thread_.joinable()) return;
        thread_ = std::thread([this] { Run(); });
    }

    void Shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            for (auto& kv : timers_) kv.second.dead = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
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

    // The live timer due first (ties: lowest id, the older timer); end() if none.
    std::map<UINT, Timer>::iterator NextDue() {
        auto best = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.dead) continue;
            if (best == timers_.end() || it->second.dueMs < best->second.dueMs) best = it;
        }
        return best;
    }

    // Runs one callback with the lock released; on return, reschedules or
    // drops the timer.
    void Fire(std::unique_lock<std::mutex>& lock, UINT id, std::uint64_t dueMs) {
        Timer t = timers_[id];
        running_ = id;
        lock.unlock();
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
                // Real time only: after a stall of more than a period, resume
                // from now instead of firing a burst of late ticks.
                if (mode_ == ClockMode::RealTime) {
                    std::uint64_t now = NowLocked();
                    if (it->second.dueMs + it->second.delayMs < now) it->second.dueMs = now;
                }
            }
        }
        done_.notify_all();
    }

    void Run() {
        onTimerThread = true;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (mode_ == ClockMode::Manual) {
                if (!advancePending_) {
                    wake_.wait(lock);
                    continue;
                }
                auto next = NextDue();
                if (next != timers_.end() && next->second.dueMs <= advanceTargetMs_) {
                    std::uint64_t due = next->second.dueMs;
                    manualNowMs_ = std::max(manualNowMs_, due);
                    Fire(lock, next->first, due);
                    continue;
                }
                manualNowMs_ = advanceTargetMs_;
                advancePending_ = false;
                done_.notify_all();
                continue;
            }
            auto next = NextDue();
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
    std::mutex advanceMutex_;
    std::condition_variable wake_;  // the timer thread waits here
    std::condition_variable done_;  // callers wait here for callbacks to end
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
    bool advancePending_ = false;
    std::uint64_t advanceTargetMs_ = 0;
    std::uint64_t callbacks_ = 0;
};

TimerService& Service() {
    static TimerService service;
    return service;
}

// Scripted creation failures left (FailTimerCreation).
std::atomic<int> g_failCreations{0};

// True, using up one scripted failure, when this creation is to fail.
bool TakeCreationFailure() {
    int left = g_failCreations.load();
    while (left > 0 && !g_failCreations.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

void FailTimerCreation(int times) {
    g_failCreations.store(times > 0 ? times : 0);
}

void SetClockMode(ClockMode mode, double speed) {
    Service().SetMode(mode, speed);
}
ClockMode GetClockMode() {
    return Service().Mode();
}
std::uint64_t AdvanceClock(std::uint32_t ms) {
    return Service().Advance(ms);
}
std::uint64_t NowMs() {
    return Service().Now();
}
std::size_t ActiveTimerCount() {
    return Service().ActiveCount();
}
std::uint64_t TimerCallbackCount() {
    return Service().CallbackCount();
}

namespace detail {
void ResetTimers() {
    Service().ResetAll();
    g_failCreations.store(0);
}
}  // namespace detail

}  // namespace sim::win32

extern "C" MMRESULT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK fptc,
                                 DWORD_PTR dwUser, UINT fuEvent) {
    (void)uResolution;  // the timer thread serves every timer at full resolution
    if (sim::win32::TakeCreationFailure()) return 0;
    try {
        return sim::win32::Service().Create(uDelay, fptc, dwUser, fuEvent);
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
