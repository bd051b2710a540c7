// The library's state and its lookups, and the library as a whole (Reset).
#include "sim/dvpdk/library.h"

#include <chrono>

#include "sim/dvpdk/operations.h"
#include "sim/dvpdk/state.h"

namespace simdv {

// Uses the clock given to the library when there is one, so a test can decide the time. Otherwise
// it returns steady-clock seconds, whose zero point is arbitrary: only differences between two
// readings mean anything.
double Now(const State& s) {
    if (s.clock) return s.clock();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Device* FindDevice(State& s, DvPdkHandle h) {
    for (Device& d : s.devices)
        if (d.handle == h) return &d;
    return nullptr;
}

// While the library is disconnected even a known handle gives nullptr, and so does a device that
// is not present.
Device* ConnectedDevice(State& s, DvPdkHandle h) {
    Device* d = s.connected ? FindDevice(s, h) : nullptr;
    return d != nullptr && d->present ? d : nullptr;
}

// The pointers lead into s.devices, so they are good only until that list changes; Reset, for one,
// empties it.
std::vector<const Device*> ListedDevices(const State& s) {
    std::vector<const Device*> out;
    if (!s.connected) return out;
    for (const Device& d : s.devices)
        if (d.present) out.push_back(&d);
    return out;
}

void Reset() {
    Locked([](State& s) {
        const uint32_t nd = s.nextDevice, nm = s.nextModel;
        s.initialised = s.connected = false;
        s.devices.clear();
        s.models.clear();
        s.padActive = false;
        s.padModule = nullptr;
        s.events.clear();
        s.window = {};
        s.validityAnswer.reset();
        s.clock = nullptr;
        s.nextDevice = nd;
        s.nextModel = nm;
        ClearOperations();
    });
}

bool IsInitialised() {
    return Locked([](State& s) { return s.initialised; });
}

bool IsConnected() {
    // Both flags are read under one hold of the lock, so the answer belongs to a single moment.
    return Locked([](State& s) { return s.initialised && s.connected; });
}

}  // namespace simdv
