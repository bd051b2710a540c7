// The engine's watchdog (see watchdog.h).
#include "app/watchdog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace app {

// The thread starts last, because thread_ is the last member declared; Watch finds the mutex,
// flags and counters already initialised.
Watchdog::Watchdog(std::function<std::string(std::size_t)> where)
    : where_(std::move(where)), thread_([this] { Watch(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void Watchdog::Beat(std::size_t step, double graceSeconds) {
    std::lock_guard lk(mu_);
    ++beats_;
    step_ = step;
    grace_ = graceSeconds;
}

void Watchdog::Watch() {
    std::unique_lock lk(mu_);
    std::uint64_t seen = beats_;
    auto since = std::chrono::steady_clock::now();
    while (!stop_) {
        cv_.wait_for(lk, std::chrono::milliseconds(500));
        if (stop_) return;
        const auto now = std::chrono::steady_clock::now();
        // Beat does not wake the wait, so a beat is noticed up to 500 ms late and the grace runs
        // from then: 2 seconds of grace ends the process about 2 to 3 seconds after the last beat.
        if (beats_ != seen) {
            seen = beats_;
            since = now;
        } else if (std::chrono::duration<double>(now - since).count() > grace_) {
            // where_ runs with mu_ held, so it must not call Beat.
            const std::string where = beats_ == 0 ? "start" : where_(step_);
            std::fprintf(stderr,
                         "dravolin-sim: %s: the host stopped serving its messages; giving up\n",
                         where.c_str());
            std::fflush(stderr);
            // _Exit skips destructors and exit handlers, so ending never waits on the stuck host.
            std::_Exit(1);
        }
    }
}

}  // namespace app
