// The module's code linked into a test executable, attached as the host's
// loader attaches a module. On Linux the Windows stand-in registers it with
// the module's resource table; on Windows the test executable carries the
// module's compiled resources itself and is the module.
#pragma once

#include "host/host.h"
#include "plugin/plugin.h"
#ifndef _WIN32
#include "sim/win32/modules.h"
#endif

namespace testmodule {

// Runs DllMain for process attach once per process and returns the handle
// it was given.
inline HINSTANCE AttachStaticModule() {
    if (hInstance == nullptr) {
#ifdef _WIN32
        HINSTANCE h = GetModuleHandleW(nullptr);
#else
        HINSTANCE h = sim::RegisterModule(DvModuleResources(), "static");
#endif
        DllMain(h, DLL_PROCESS_ATTACH, nullptr);
    }
    return hInstance;
}

}  // namespace testmodule
