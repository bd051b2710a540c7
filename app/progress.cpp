// The progress bar.
#include "app/progress.h"

#include <algorithm>
#include <cstdio>

namespace app {

void Progress::Update(double fraction, const std::string& label) {
    if (!on_) return;
    if (!drawn_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    constexpr int kWidth = 30;
    const double f = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(f * kWidth + 0.5);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r[%s] %3d%% %s  ", bar.c_str(), static_cast<int>(f * 100 + 0.5),
                 label.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::Done() {
    if (drawn_) std::fprintf(stderr, "\n");
    drawn_ = false;
}

}  // namespace app
