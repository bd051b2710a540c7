// The progress bar and lines.
#include "app/progress.h"

#include <algorithm>
#include <cstdio>

#include "app/commands.h"

namespace app {

Progress::Style Progress::ForStderr() {
    return ErrorOutputIsTerminal() ? Style::Bar : Style::Lines;
}

namespace {
// The small addend keeps rounding error from losing a step: a product of 2.9999999999 counts as 3,
// not 2.
int Tenth(double f) {
    return static_cast<int>(f * 10 + 1e-9);
}
}  // namespace

bool Progress::Wants(double fraction) const {
    if (style_ == Style::Off) return false;
    const auto now = std::chrono::steady_clock::now();
    // The quiet second is measured from Enable and stops mattering once something has been drawn.
    if (!drawn_ && now - start_ < std::chrono::seconds(1)) return false;
    const double f = std::clamp(fraction, 0.0, 1.0);
    // One line each time another tenth is reached; the first one shown may
    // come late, after the quiet first second.
    if (style_ == Style::Lines) return Tenth(f) > lastTenth_;
    // A full bar skips the 100 ms limit, so the final state is not dropped.
    return !drawn_ || f >= 1.0 || now - lastDrawn_ >= std::chrono::milliseconds(100);
}

void Progress::Update(double fraction, const std::string& label) {
    if (!Wants(fraction)) return;
    const double f = std::clamp(fraction, 0.0, 1.0);
    if (style_ == Style::Lines) {
        lastTenth_ = Tenth(f);
        std::fprintf(stderr, "%s: %d%% (%s)\n", name_.c_str(), lastTenth_ * 10, label.c_str());
        std::fflush(stderr);
        drawn_ = true;
        return;
    }
    constexpr int kWidth = 30;
    // The clamp keeps this within 0 to 30, so the unsigned count of dots below cannot wrap; 0.5
    // gives 15.
    const int filled = static_cast<int>(f * kWidth + 0.5);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    // The carriage return overwrites the previous bar, and the two trailing spaces cover a label
    // up to two characters shorter.
    std::fprintf(stderr, "\r[%s] %3d%% %s  ", bar.c_str(), static_cast<int>(f * 100 + 0.5),
                 label.c_str());
    std::fflush(stderr);
    drawn_ = true;
    lastDrawn_ = std::chrono::steady_clock::now();
}

void Progress::Stage(int k, int n, const std::string& what) {
    if (style_ == Style::Off || n < 1) return;
    // With -1, tenth 0 counts as new, so Lines mode can print 0 %.
    if (k == 0) lastTenth_ = -1;  // the stages count from 0 % again
    Update(static_cast<double>(k) / n,
           "results " + std::to_string(k + 1) + "/" + std::to_string(n) + ": " + what);
}

void Progress::Done() {
    // Lines mode has already ended its line; clearing drawn_ makes a repeated call print nothing.
    if (drawn_ && style_ == Style::Bar) std::fprintf(stderr, "\n");
    drawn_ = false;
}

}  // namespace app
