// The progress bar and lines.
#include "app/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace app {

Progress::Style Progress::ForStderr() {
    return isatty(STDERR_FILENO) != 0 ? Style::Bar : Style::Lines;
}

void Progress::Update(double fraction, const std::string& label) {
    if (style_ == Style::Off) return;
    if (!drawn_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    const double f = std::clamp(fraction, 0.0, 1.0);
    if (style_ == Style::Lines) {
        // One line each time another tenth is reached; the first one shown
        // may come late, after the quiet first second.
        const int tenth = static_cast<int>(f * 10 + 1e-9);
        if (tenth <= lastTenth_) return;
        lastTenth_ = tenth;
        std::fprintf(stderr, "%s: %d%% (%s)\n", name_.c_str(), tenth * 10, label.c_str());
        std::fflush(stderr);
        drawn_ = true;
        return;
    }
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(f * kWidth + 0.5);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r[%s] %3d%% %s  ", bar.c_str(), static_cast<int>(f * 100 + 0.5),
                 label.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::Done() {
    if (drawn_ && style_ == Style::Bar) std::fprintf(stderr, "\n");
    drawn_ = false;
}

}  // namespace app
