// A one-line progress bar on stderr for sessions that take a while. It is
// drawn only when enabled (stderr is a terminal) and only once the session
// has run for more than a second, so quick runs and logs stay clean.
#pragma once

#include <chrono>
#include <string>

namespace app {

class Progress {
  public:
    void Enable(bool on) {
        on_ = on;
        start_ = std::chrono::steady_clock::now();
    }
    // fraction in 0..1 (clamped); label follows the bar ("12/24 keys").
    void Update(double fraction, const std::string& label);
    // Ends the line if a bar was drawn.
    void Done();

  private:
    bool on_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace app
