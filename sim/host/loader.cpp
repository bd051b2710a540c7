// The plug-in loader. On Linux a module is a shared object opened with
// dlopen, and the Windows stand-in hands out its handle; on Windows it is a
// DLL that LoadLibraryW maps, and Windows itself runs its entry point.
#include "sim/host/loader.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <set>

#include "sim/host/classdata.h"
#ifdef _WIN32
#include "sim/host/ui_text.h"
#else
#include "sim/win32/modules.h"
#endif

namespace sim {

namespace {

// The limit is inclusive: 1000 classes are accepted, 1001 are refused.
constexpr int kMaxClasses = 1000;

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// Libraries opened by LoadPlugin and not yet closed. Main thread.
std::set<void*>& OpenLibraries() {
    // Allocated once and not freed, so a module unloaded during static destruction can still erase
    // its handle here.
    static std::set<void*>* libs = new std::set<void*>;
    return *libs;
}

// Turns a looked-up symbol into a function pointer. Nothing checks the signature, so the caller
// must pair each export name with its right type.
template <class Fn>
Fn As(void* p) {
    return reinterpret_cast<Fn>(p);
}

#ifdef _WIN32
// Modules attached through AttachModule are made of functions of this
// process (tests' fake modules): they answer to the executable's handle.
HINSTANCE RegisterModule(const ResourceTable*, const std::string&) {
    return GetModuleHandleW(static_cast<LPCWSTR>(nullptr));
}
void UnregisterModule(HINSTANCE) {}
#endif

}  // namespace

LoadedModule::~LoadedModule() {
    Unload();
}

// Null once unloaded: the function pointer is kept after Unload, but the code behind it may be
// gone.
const MCHAR* LoadedModule::Description() const {
    return loaded_ && description_ != nullptr ? description_() : nullptr;
}

void* LoadedModule::Symbol(const char* name) const {
    if (!loaded_ || !lookup_ || name == nullptr) return nullptr;
    return lookup_(name);
}

// Takes the module down in the reverse of the attach order. The class descriptors came from the
// module and its entry point lives in it, so both steps must come before release_ closes it.
void LoadedModule::Unload() {
    if (!loaded_) return;
    // Cleared first, so a second call, or one made from within the steps below, returns at once.
    loaded_ = false;
    for (ClassDesc* cd : classes_) UnregisterClassDesc(cd);
    classes_.clear();
    // A module whose entry point the system loader runs is detached by it.
    if (dllMain_ != nullptr) dllMain_(handle_, DLL_PROCESS_DETACH, nullptr);
    // Comes after the detach call, which still receives the handle. A system-loaded module was not
    // registered, so there is nothing to undo.
    if (!systemLoaded_) UnregisterModule(handle_);
    handle_ = nullptr;
    resources_ = nullptr;
    if (release_) release_();
    release_ = nullptr;
    lookup_ = nullptr;
}

std::unique_ptr<LoadedModule> AttachModule(const std::string& path,
                                           std::function<void*(const char*)> lookup,
                                           std::function<void()> release, std::string* error,
                                           HINSTANCE attachedBySystem) {
    // The exit for each failure: writes the reason and closes the module. It refers to the release
    // parameter, so it must not be used once that has been moved into the LoadedModule.
    auto fail = [&](const std::string& why) -> std::unique_ptr<LoadedModule> {
        SetError(error, path + ": " + why);
        if (release) release();
        return nullptr;
    };
    if (!lookup) return fail("no symbol lookup");

    const char* required[] = {"DllMain", "LibDescription", "LibNumberClasses", "LibClassDesc",
                              "LibVersion"};
    const bool bySystem = attachedBySystem != nullptr;
    void* found[5] = {};
    // Starts at 1 for a system-loaded module, which leaves found[0] null. The dllMain_ kept from
    // it is then null too, and that makes Unload skip the detach call.
    for (int i = bySystem ? 1 : 0; i < 5; ++i) {
        found[i] = lookup(required[i]);
        if (found[i] == nullptr) {
            return fail(std::string("not a plug-in module: the export ") + required[i] +
                        " is missing");
        }
    }
    auto dllMain = As<DllMainFn>(found[0]);
    auto libDescription = As<LibDescriptionFn>(found[1]);
    auto libNumberClasses = As<LibNumberClassesFn>(found[2]);
    auto libClassDesc = As<LibClassDescFn>(found[3]);
    auto libVersion = As<LibVersionFn>(found[4]);
    const ResourceTable* resources = nullptr;
    // Asked before registration because RegisterModule takes the table. The export therefore runs
    // before DllMain on a module attached here and cannot rely on what DllMain sets up.
    if (void* r = lookup(kModuleResourcesExport)) resources = As<ModuleResourcesFn>(r)();

    // The handle must exist before the attach call, which passes it to the module.
    HINSTANCE handle = bySystem ? attachedBySystem : RegisterModule(resources, path);
    if (!bySystem && !dllMain(handle, DLL_PROCESS_ATTACH, nullptr)) {
        // A module whose attach failed is not detached.
        UnregisterModule(handle);
        return fail("the module refused to attach (DllMain returned FALSE)");
    }
    // For failures after a successful attach: detaches, unregisters, then lets fail release. Using
    // fail alone from here on would leave the module registered and attached.
    auto refuse = [&](const std::string& why) {
        if (!bySystem) {
            dllMain(handle, DLL_PROCESS_DETACH, nullptr);
            UnregisterModule(handle);
        }
        return fail(why);
    };

    // Compared before any class is asked for, so a module built for another version is not asked
    // for descriptors.
    ULONG version = libVersion();
    if (version != HOST_LIB_VERSION) {
        return refuse("built for another host version: LibVersion() is " + std::to_string(version) +
                      ", this host needs " + std::to_string(HOST_LIB_VERSION));
    }
    int count = libNumberClasses();
    if (count < 0 || count > kMaxClasses) {
        return refuse("LibNumberClasses() answered " + std::to_string(count));
    }
    // Descriptors are gathered first and registered only at the end. If the third of five is null,
    // the refusal has no registered class to take back.
    std::vector<ClassDesc*> classes;
    for (int i = 0; i < count; ++i) {
        ClassDesc* cd = libClassDesc(i);
        if (cd == nullptr) return refuse("LibClassDesc(" + std::to_string(i) + ") is null");
        classes.push_back(cd);
    }

    // Uses new directly because the constructor is private: this function is a friend, make_unique
    // is not.
    std::unique_ptr<LoadedModule> module(new LoadedModule);
    module->path_ = path;
    module->handle_ = handle;
    module->version_ = version;
    module->resources_ = resources;
    module->dllMain_ = dllMain;
    module->systemLoaded_ = bySystem;
    module->description_ = libDescription;
    module->lookup_ = std::move(lookup);
    module->release_ = std::move(release);
    module->classes_ = classes;
    // Set before the classes are registered, so from here on destroying the module runs the whole
    // Unload.
    module->loaded_ = true;
    for (ClassDesc* cd : classes) RegisterClassDesc(cd);
    return module;
}

std::unique_ptr<LoadedModule> LoadPlugin(const std::string& path, std::string* error) {
    if (path.empty()) {
        SetError(error, "no module path given");
        return nullptr;
    }
#ifdef _WIN32
    const std::u16string wide = text::FromUtf8(path);
    HMODULE lib = LoadLibraryW(reinterpret_cast<LPCWSTR>(wide.c_str()));
    if (lib == nullptr) {
        SetError(error, "cannot load the module: " + path + " (error " +
                            std::to_string(GetLastError()) + ")");
        return nullptr;
    }
    // A module already mapped does not run its entry point again.
    if (!OpenLibraries().insert(lib).second) {
        // Gives back only the reference this LoadLibraryW call added; the module loaded earlier
        // stays mapped.
        FreeLibrary(lib);
        SetError(error, path + ": the module is already loaded");
        return nullptr;
    }
    return AttachModule(
        path,
        [lib](const char* name) { return reinterpret_cast<void*>(GetProcAddress(lib, name)); },
        [lib] {
            // The handle leaves the set before the library closes, so the same module can be
            // loaded again later.
            OpenLibraries().erase(lib);
            FreeLibrary(lib);
        },
        error, lib);
#else
    // Clears any older error, so the text read below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here and not at some later call; RTLD_LOCAL keeps
    // the module's symbols from resolving those of other libraries.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        // Kept in a variable because reading dlerror also clears it; a second call would return
        // null.
        const char* why = dlerror();
        SetError(error,
                 std::string("cannot load the module: ") + (why != nullptr ? why : path.c_str()));
        return nullptr;
    }
    // A second load of the same file would run its entry point twice over
    // one set of statics.
    if (!OpenLibraries().insert(lib).second) {
        dlclose(lib);
        SetError(error, path + ": the module is already loaded");
        return nullptr;
    }
    // No system handle is passed, so AttachModule registers the module and runs its DllMain
    // itself. If it refuses, the second lambda has already closed the library.
    return AttachModule(
        path, [lib](const char* name) { return dlsym(lib, name); },
        [lib] {
            OpenLibraries().erase(lib);
            dlclose(lib);
        },
        error);
#endif
}

}  // namespace sim
