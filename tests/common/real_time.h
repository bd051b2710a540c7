// Waiting in real time in a way no load can break: for what must happen,
// with a deadline that only a hang reaches.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "plugin/DRAVMCUtil.h"
#include "sim/host/ui.h"

namespace dvtest {

// How long a test waits for something that must happen before it calls it a
// hang: far longer than any load on the machine delays it, well within
// ctest's timeout.
inline constexpr std::chrono::seconds kHangGuard{30};
inline constexpr int kHangGuardMs = static_cast<int>(kHangGuard.count()) * 1000;  // for PumpUntil

// Runs act once until() holds, checking every few milliseconds from the main
// thread's queue (inside the capture loop once it runs). Past kHangGuard it
// records a failure and stops a running capture instead.
inline void When(std::function<bool()> until, std::function<void()> act) {
    using Clock = std::chrono::steady_clock;
    struct Wait {
        std::function<bool()> until;
        std::function<void()> act;
        Clock::time_point deadline;
    };
    struct Poll {
        static void Post(std::shared_ptr<Wait> w) {
            sim::ui::PostCallbackAt(5, [w] {
                if (w->until()) {
                    w->act();
                } else if (Clock::now() > w->deadline) {
                    ADD_FAILURE() << "waited " << kHangGuard.count() << " s in vain";
                    if (theUtil.captureState == Capturing) StopCapture(theUtil);
                } else {
                    Post(w);
                }
            });
        }
    };
    Poll::Post(
        std::make_shared<Wait>(Wait{std::move(until), std::move(act), Clock::now() + kHangGuard}));
}

}  // namespace dvtest
