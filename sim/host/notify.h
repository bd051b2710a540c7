// Host notifications: RegisterNotification / UnRegisterNotification
// (host/sdk.h) and the broadcast the host stand-in runs when an event
// happens (new scene, file open, import, shutdown, ...).
//
// A registration is keyed by (proc, param, code); registering the same key
// again is ignored. Broadcasts are synchronous on the main thread. During a
// broadcast a callback may unregister (an entry not yet called is then
// skipped) or register (a new entry is first called by the next broadcast).
// Registration functions are safe from any thread; no lock is held while a
// callback runs. RegisterNotification answers 0 for a null proc and 1
// otherwise (a duplicate stays registered once); UnRegisterNotification
// answers 1 when it removed the entry, 0 when there was none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/sdk.h"

namespace sim {

// Calls, in registration order, every registration for code with
// NotifyInfo{code, callParam}. Returns how many callbacks ran.
std::size_t BroadcastNotification(int code, void* callParam = nullptr);

struct NotificationRegistration {
    NOTIFYPROC proc = nullptr;
    void* param = nullptr;
    int code = 0;
};

// The live registrations in registration order.
std::vector<NotificationRegistration> NotificationRegistrations();

// Live registrations for one code.
std::size_t NotificationCount(int code);

// Broadcasts of code since start or ResetNotifications (with or without
// listeners).
std::uint64_t BroadcastCount(int code);

// Calls of RegisterNotification and of UnRegisterNotification for code since
// start or ResetNotifications, duplicates and misses included: how often a
// module asked, whatever the host kept.
struct RegistrationCalls {
    std::uint64_t registers = 0;
    std::uint64_t unregisters = 0;
};
RegistrationCalls RegistrationCallsFor(int code);

// Forgets every registration and counter.
void ResetNotifications();

}  // namespace sim
