// The registry of class descriptors.
#include "sim/host/classdata.h"

#include <algorithm>
#include <mutex>

namespace sim {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<ClassDesc*> descs;
};

Registry& TheRegistry() {
    // Allocated once and never deleted, so a module can still register or remove descriptors while
    // other statics are being destroyed at exit.
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

void RegisterClassDesc(ClassDesc* cd) {
    if (cd == nullptr) return;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    if (std::find(r.descs.begin(), r.descs.end(), cd) == r.descs.end()) r.descs.push_back(cd);
}

void UnregisterClassDesc(ClassDesc* cd) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    std::erase(r.descs, cd);
}

std::vector<ClassDesc*> ClassDescs() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    // Copied while the lock is held, so a caller can walk the result while the registry changes.
    return r.descs;
}

}  // namespace sim
