// Class descriptors known to the host: the loader registers every class of a
// loaded module, and scene files save and load the class data of registered
// classes whose NeedsToSave() is TRUE. Main thread. Descriptors are not
// owned; a module unregisters its own before it is unloaded.
#pragma once

#include <vector>

#include "host/sdk.h"

namespace sim {

// Adds cd (null and already registered descriptors are ignored).
void RegisterClassDesc(ClassDesc* cd);
// Removes cd; unknown descriptors are ignored.
void UnregisterClassDesc(ClassDesc* cd);
// The registered descriptors in registration order.
std::vector<ClassDesc*> ClassDescs();

}  // namespace sim
