// Links between the Windows stand-in's source files. Not for tests.
#pragma once

#include <string>

#include "host/win32.h"

namespace sim::win32::detail {

// Drops per-module records (thread-library-call flags) of an unregistered module.
void ForgetModule(HINSTANCE h);
// The registered module whose path or file name equals name; null if none.
HINSTANCE FindModuleByName(const std::string& name);
// Kills every timer and restarts the timer clock and ids (part of Reset).
void ResetTimers();

}  // namespace sim::win32::detail
