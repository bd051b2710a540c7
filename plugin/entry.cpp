// The module's entry point and the four exports the host asks for.
#include "plugin/DRAVMCUtil.h"
#include "plugin/plugin.h"

#ifdef _WIN32
// The Windows module exports exactly what DRAVOLINPlugin.def lists.
#define DV_EXPORT
#else
#define DV_EXPORT __attribute__((visibility("default")))
#endif

HINSTANCE hInstance = nullptr;

namespace {

constexpr int kDescriptionChars = 512;
MCHAR descriptionBuffer[kDescriptionChars];

}  // namespace

extern "C" DV_EXPORT BOOL DllMain(HINSTANCE hinstDLL, ULONG fdwReason, void* lpvReserved) {
    if (fdwReason == DLL_PROCESS_ATTACH) {
        hInstance = hinstDLL;
        // The module has no per-thread state.
        DisableThreadLibraryCalls(hinstDLL);
    } else if (fdwReason == DLL_PROCESS_DETACH && lpvReserved == nullptr) {
        // Unloaded while the host goes on: a held setup keeps the deletion
        // notification registered with the page closed, and the host must
        // not call into the module once it is gone. At process exit
        // (lpvReserved set) no one calls anything any more, and other
        // modules must not be called from here.
        StopListeningToHost(theUtil);
    }
    return TRUE;
}

extern "C" DV_EXPORT const MCHAR* LibDescription() {
    if (hInstance == nullptr) return nullptr;
    if (LoadStringW(hInstance, IDS_LIBDESCRIPTION, descriptionBuffer, kDescriptionChars) == 0) {
        return nullptr;
    }
    return descriptionBuffer;
}

extern "C" DV_EXPORT int LibNumberClasses() {
    return 1;
}

// One class: every index answers the same descriptor.
extern "C" DV_EXPORT ClassDesc* LibClassDesc(int i) {
    (void)i;
    return &theClassDesc;
}

extern "C" DV_EXPORT ULONG LibVersion() {
    return HOST_LIB_VERSION;
}
