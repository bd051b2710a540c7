// A one-way gate for tests with a timer thread: threads wait on it until it
// is opened, and then pass for good.
#pragma once

#include <condition_variable>
#include <mutex>

namespace testgate {

class Gate {
  public:
    void Open() {
        std::lock_guard<std::mutex> hold(m_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace testgate
