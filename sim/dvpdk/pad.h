// Control of the virtual device's pad: the events DvPdkGetJoyPadPostEventStack
// answers. Every function holds the library's lock for its own duration
// (library.h).
#pragma once

#include <vector>

#include "device/dvpdk.h"

namespace simdv {

// The stack keeps the last kPadStackDepth events; reading does not remove
// them. DvPdkJoyPadInitialize starts an empty stack, DvPdkJoyPadTerminate
// empties it.
inline constexpr int kPadStackDepth = 64;
// Queues an event; false (and dropped) while the pad is not initialised.
bool PushPadEvent(const JoyPadEvent& event);
bool PadActive();
void* PadModule();                     // last module handle given to DvPdkJoyPadInitialize
std::vector<JoyPadEvent> PadEvents();  // oldest first

}  // namespace simdv
