// What the stand-in's mapping window (DvPdkNnbOpenMappingWindow) does, and
// what it was asked. Every function here holds the library's lock for its own
// duration (library.h).
//
// The window is modal: called on the host's main thread, it first runs a
// message loop over everything pending in that thread's queue, without the
// lock, so posted commands and notifications reach the module while it is
// open (and may call the library again, on that thread); then the mapper set
// here decides, with the lock held.
#pragma once

#include <string>

#include "device/dvpdk.h"

namespace simdv {

// The automatic mapper (default), a mapping file read at the time the window
// opens, mapping text, a cancel (returns 0, mapping unchanged), or a failure
// with a code (mapping unchanged).
void UseAutomaticMapper();
void UseMappingFile(std::string path);
void UseMappingText(std::string text);
void ScriptMappingCancelled();
void ScriptMappingFailed(DvPdkResult code);
int MappingWindowOpenCount();  // windows opened (valid handle reached the mapper)
int LastMappingWindowFlags();  // flags of the last opened window

}  // namespace simdv
