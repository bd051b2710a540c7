// Module handle registry: handles are opaque numbers shaped like image
// bases, handed out in increasing order and never reused, so a stale handle
// can never alias a later module.
#include "sim/win32/modules.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "sim/win32/win32_internal.h"

namespace sim {
namespace {

// Keeps one process-wide map from handle to resource table pointer and path, behind one mutex that
// registration, removal and the lookups take. Registering adds an entry, the lookups read it, and
// unregistering erases it and then has the thread-call flag kept for that handle dropped too. A
// lookup that finds nothing answers null, false or an empty string.
struct ModuleEntry {
    const ResourceTable* resources = nullptr;
    std::string path;
};

constexpr std::uintptr_t kHostBase = 0x00400000;
constexpr std::uintptr_t kHandleStride = 0x00010000;

struct Registry {
    std::mutex mutex;
    std::map<HINSTANCE, ModuleEntry> modules;
    // The host sits at 0x00400000, so registered modules get 0x00410000, 0x00420000 and so on.
    std::uintptr_t next = kHostBase + kHandleStride;
    Registry() { modules[Host()] = ModuleEntry{nullptr, "dravolin-host"}; }
    static HINSTANCE Host() { return reinterpret_cast<HINSTANCE>(kHostBase); }
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // outlives every static destructor
    return *registry;
}

}  // namespace

HINSTANCE RegisterModule(const ResourceTable* resources, const std::string& path) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    HINSTANCE h = reinterpret_cast<HINSTANCE>(r.next);
    r.next += kHandleStride;
    r.modules[h] = ModuleEntry{resources, path};
    return h;
}

void UnregisterModule(HINSTANCE h) {
    // The host's entry is made once, by the constructor, and has to last as long as the process.
    if (h == nullptr || h == Registry::Host()) return;
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> hold(r.mutex);
        r.modules.erase(h);
    }
    // Runs after the registry lock is released, so this lock and the thread-call lock are never
    // held together here.
    win32::detail::ForgetModule(h);
}

const ResourceTable* ModuleResources(HINSTANCE h) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    auto it = r.modules.find(h);
    return it == r.modules.end() ? nullptr : it->second.resources;
}

std::string ModulePath(HINSTANCE h) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    auto it = r.modules.find(h);
    return it == r.modules.end() ? std::string() : it->second.path;
}

bool IsModuleHandle(HINSTANCE h) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.modules.count(h) != 0;
}

HINSTANCE HostModuleHandle() {
    return Registry::Host();
}

namespace win32::detail {

HINSTANCE FindModuleByName(const std::string& name) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    // The map runs in handle order, so among modules with the same name the one registered first
    // wins.
    for (const auto& [h, entry] : r.modules) {
        const std::string& p = entry.path;
        std::size_t slash = p.find_last_of('/');
        std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
        // Either form matches exactly, case included: "mods/a.dlu" is found by its full path or by
        // "a.dlu".
        if (p == name || base == name) return h;
    }
    return nullptr;
}

}  // namespace win32::detail
}  // namespace sim
