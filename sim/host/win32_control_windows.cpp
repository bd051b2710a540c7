// The Windows stand-in's control interface (sim/win32/win32_control.h) on
// Windows, where Windows itself answers: what a test or the command-line
// host can do to the real platform is done to it, and nothing is faked.
// - The multimedia timer is Windows' own and runs in real time: the clock
//   mode stays RealTime, and the manual clock's calls are ignored (they
//   answer 0, as they do in RealTime mode on Linux). The timer's own
//   records (counts, injected failures, gates) have no counterpart and are
//   not provided: a test that needs them is a test of the Linux stand-in.
// - Keys go in as real keyboard input (SendInput), so GetAsyncKeyState,
//   Windows' own, reads them.
#include <array>
#include <atomic>
#include <chrono>

#include "host/win32.h"
#include "sim/host/ui.h"
#include "sim/win32/win32_control.h"

namespace sim::win32 {
namespace {

constexpr int kKeyCount = 256;

// Keys this interface holds down, released again by Reset.
std::array<std::atomic<bool>, kKeyCount>& Held() {
    static auto* held = new std::array<std::atomic<bool>, kKeyCount>{};
    return *held;
}

std::chrono::steady_clock::time_point& Epoch() {
    static auto* epoch = new std::chrono::steady_clock::time_point(std::chrono::steady_clock::now());
    return *epoch;
}

// Through the host's input path, which puts a thread on the host's
// desktop first.
void SendKey(int vk, bool down) {
    sim::ui::PostKey(vk, down);
}

bool ValidKey(int vk) {
    return vk > 0 && vk < kKeyCount;
}

}  // namespace

void SetClockMode(ClockMode, double) {}

ClockMode GetClockMode() {
    return ClockMode::RealTime;
}

std::uint64_t AdvanceClock(std::uint32_t) {
    return 0;
}

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - Epoch())
                                          .count());
}

void SetKeyDown(int vk, bool down) {
    if (!ValidKey(vk)) return;
    Held()[vk] = down;
    SendKey(vk, down);
}

void PressKey(int vk) {
    if (!ValidKey(vk)) return;
    SendKey(vk, true);
    SendKey(vk, false);
    Held()[vk] = false;
}

void Reset() {
    for (int vk = 1; vk < kKeyCount; ++vk) {
        if (Held()[vk].exchange(false)) SendKey(vk, false);
    }
    Epoch() = std::chrono::steady_clock::now();
}

}  // namespace sim::win32
