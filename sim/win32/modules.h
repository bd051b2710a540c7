// Module handles of the Windows stand-in. Every module the process knows
// (the host executable, each loaded .dlu, a statically linked copy of the
// system in a test) gets one handle; the handle is what DllMain receives and
// what LoadStringW and the dialog builder take to find the module's
// resources. Thread-safe.
#pragma once

#include <string>

#include "host/win32.h"

namespace sim {

// Registers a module and returns its new handle, never null. resources may be
// null (a module without resources); the table is not copied and must outlive
// the registration. path is kept for diagnostics only.
HINSTANCE RegisterModule(const ResourceTable* resources, const std::string& path);

// Forgets a module: its handle becomes unknown to every lookup. Unknown
// handles, null and the host's own handle are ignored.
void UnregisterModule(HINSTANCE h);

// The resource table of a registered module; null for an unknown handle or
// one registered without resources.
const ResourceTable* ModuleResources(HINSTANCE h);

// The path a module was registered with; empty for an unknown handle.
std::string ModulePath(HINSTANCE h);

// True while h names a registered module (the host's own handle included).
bool IsModuleHandle(HINSTANCE h);

// The host executable's own handle: what GetModuleHandleW(nullptr) answers.
// Always registered, without resources; never null.
HINSTANCE HostModuleHandle();

}  // namespace sim
