// Ends the process when the host stops serving its messages: no step has
// moved for longer than the step in hand can take.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace app {

class Watchdog {
  public:
    // where(step) names a step for the message; it is called only when the
    // process is given up on, from the watchdog's thread.
    explicit Watchdog(std::function<std::string(std::size_t)> where);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The step in hand moved; the next beat must come within graceSeconds.
    // A beat costs a lock and three stores: it comes at every hop of every
    // step.
    void Beat(std::size_t step, double graceSeconds);

  private:
    void Watch();

    std::function<std::string(std::size_t)> where_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::uint64_t beats_ = 0;
    std::size_t step_ = 0;
    double grace_ = 60;
    std::thread thread_;
};

}  // namespace app
