// The one serialising guard around device-library calls: the library is
// closed and not assumed to be thread-safe, and both the main thread and the
// timer thread call it during a capture.
#pragma once

#include <mutex>
#include <utility>

#include "plugin/DRAVMCUtil.h"

// Calls a device-library operation with util.deviceMutex held.
template <class Fn, class... Args>
DvPdkResult DvPdkCall(DRAVMCUtil& util, Fn fn, Args&&... args) {
    std::lock_guard<std::recursive_mutex> hold(util.deviceMutex);
    return fn(std::forward<Args>(args)...);
}

// The same inside a stretch that holds util.deviceMutex already (the guard
// passed is the proof): a walk of many calls takes the guard once, not once
// a call.
template <class Fn, class... Args>
DvPdkResult DvPdkCall(const std::lock_guard<std::recursive_mutex>& held, Fn fn, Args&&... args) {
    (void)held;
    return fn(std::forward<Args>(args)...);
}
