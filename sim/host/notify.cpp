// Host notifications. Every registration gets a serial number; a broadcast
// takes the serials registered for its code when it starts and, before each
// call, looks the serial up again, so an entry unregistered meanwhile is
// skipped and one registered meanwhile (a new serial) waits for the next
// broadcast. No lock is held while a callback runs.
#include "sim/host/notify.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace sim {
namespace {

struct Entry {
    std::uint64_t serial;
    NOTIFYPROC proc;
    void* param;
    int code;
};

struct NotifyState {
    std::mutex mu;
    std::vector<Entry> entries;  // registration order
    std::uint64_t nextSerial = 1;
    std::map<int, std::uint64_t> broadcasts;
    std::map<int, RegistrationCalls> calls;
};

NotifyState& State() {
    static NotifyState* s = new NotifyState;  // outlives every static that might unregister
    return *s;
}

}  // namespace

std::size_t BroadcastNotification(int code, void* callParam) {
    auto& s = State();
    std::vector<std::uint64_t> serials;
    {
        std::lock_guard lk(s.mu);
        ++s.broadcasts[code];
        for (const Entry& e : s.entries)
            if (e.code == code) serials.push_back(e.serial);
    }
    std::size_t calls = 0;
    for (std::uint64_t serial : serials) {
        NOTIFYPROC proc = nullptr;
        void* param = nullptr;
        {
            std::lock_guard lk(s.mu);
            auto it = std::find_if(s.entries.begin(), s.entries.end(),
                                   [&](const Entry& e) { return e.serial == serial; });
            if (it == s.entries.end()) continue;
            proc = it->proc;
            param = it->param;
        }
        NotifyInfo info{code, callParam};  // fresh per call: a callback may scribble on it
        proc(param, &info);
        ++calls;
    }
    return calls;
}

std::vector<NotificationRegistration> NotificationRegistrations() {
    auto& s = State();
    std::lock_guard lk(s.mu);
    std::vector<NotificationRegistration> out;
    out.reserve(s.entries.size());
    for (const Entry& e : s.entries) out.push_back({e.proc, e.param, e.code});
    return out;
}

std::size_t NotificationCount(int code) {
    auto& s = State();
    std::lock_guard lk(s.mu);
    return static_cast<std::size_t>(std::count_if(s.entries.begin(), s.entries.end(),
                                                  [&](const Entry& e) { return e.code == code; }));
}

std::uint64_t BroadcastCount(int code) {
    auto& s = State();
    std::lock_guard lk(s.mu);
    auto it = s.broadcasts.find(code);
    return it == s.broadcasts.end() ? 0 : it->second;
}

RegistrationCalls RegistrationCallsFor(int code) {
    auto& s = State();
    std::lock_guard lk(s.mu);
    auto it = s.calls.find(code);
    return it == s.calls.end() ? RegistrationCalls{} : it->second;
}

void ResetNotifications() {
    auto& s = State();
    std::lock_guard lk(s.mu);
    s.entries.clear();
    s.broadcasts.clear();
    s.calls.clear();
}

}  // namespace sim

int RegisterNotification(NOTIFYPROC proc, void* param, int code) {
    if (proc == nullptr) return 0;
    try {
        auto& s = sim::State();
        std::lock_guard lk(s.mu);
        ++s.calls[code].registers;
        for (const auto& e : s.entries)
            if (e.proc == proc && e.param == param && e.code == code) return 1;  // already there
        s.entries.push_back({s.nextSerial++, proc, param, code});
        return 1;
    } catch (...) {
        return 0;
    }
}

int UnRegisterNotification(NOTIFYPROC proc, void* param, int code) {
    auto& s = sim::State();
    std::lock_guard lk(s.mu);
    try {
        ++s.calls[code].unregisters;
    } catch (...) {
        // Counting is for tests; the unregistration itself still happens.
    }
    auto it = std::find_if(s.entries.begin(), s.entries.end(), [&](const auto& e) {
        return e.proc == proc && e.param == param && e.code == code;
    });
    if (it == s.entries.end()) return 0;
    s.entries.erase(it);
    return 1;
}
