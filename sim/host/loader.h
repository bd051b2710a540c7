// The host's plug-in loader: opens a .dlu module, checks its exports and
// version, registers it with the Windows stand-in (handle and resources),
// runs its entry point, and registers its classes with the host. Main
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/module_resources.h"
#include "host/sdk.h"

namespace sim {

// A module the host has loaded and attached. Destroying it unloads the
// module (see Unload).
class LoadedModule {
  public:
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    const std::string& Path() const { return path_; }
    HINSTANCE Handle() const { return handle_; }
    // The module's LibDescription(), asked now: its own buffer, or null.
    const MCHAR* Description() const;
    ULONG Version() const { return version_; }
    int NumClasses() const { return static_cast<int>(classes_.size()); }
    const std::vector<ClassDesc*>& Classes() const { return classes_; }
    const ResourceTable* Resources() const { return resources_; }
    // Any other exported symbol of the module; null when absent or unloaded.
    void* Symbol(const char* name) const;
    bool Loaded() const { return loaded_; }

    // Unregisters the classes, runs the entry point for process detach,
    // forgets the module handle and closes the module. Idempotent. Timers
    // the module left running must have been killed before.
    void Unload();

  private:
    friend std::unique_ptr<LoadedModule> AttachModule(const std::string& path,
                                                      std::function<void*(const char*)> lookup,
                                                      std::function<void()> release,
                                                      std::string* error,
                                                      HINSTANCE attachedBySystem);
    LoadedModule() = default;

    std::string path_;
    HINSTANCE handle_ = nullptr;
    ULONG version_ = 0;
    std::vector<ClassDesc*> classes_;
    const ResourceTable* resources_ = nullptr;
    DllMainFn dllMain_ = nullptr;
    LibDescriptionFn description_ = nullptr;
    std::function<void*(const char*)> lookup_;
    std::function<void()> release_;
    bool loaded_ = false;
    bool systemLoaded_ = false;  // the system loader runs the entry point
};

// Loads the module at path and attaches it as AttachModule describes: on
// Linux with dlopen (RTLD_NOW | RTLD_LOCAL); on Windows with LoadLibraryW,
// which runs the module's start-up and entry point itself, as FreeLibrary
// runs its detach. On failure returns null, writes one line
// saying why into *error (when given) and leaves nothing loaded.
std::unique_ptr<LoadedModule> LoadPlugin(const std::string& path, std::string* error);

// The attach sequence on an opened module, whose exports lookup resolves
// (null for a missing one); release closes the module and is called exactly
// once, on failure here or when the module is unloaded. Steps: DllMain,
// LibDescription, LibNumberClasses, LibClassDesc and LibVersion must all be
// exported (DvModuleResources is optional: no resources); the module is
// registered and DllMain(handle, DLL_PROCESS_ATTACH) runs (FALSE refuses
// it); LibVersion() must equal HOST_LIB_VERSION; LibNumberClasses() must
// be 0..1000 and each LibClassDesc(i) non-null; then every class is
// registered with RegisterClassDesc. A refusal after attach runs DllMain
// for detach and unregisters the module before release. attachedBySystem,
// when given, is the handle of a module whose entry point the system loader
// has run and will run again on release (a Windows DLL): DllMain is then
// neither looked up nor called, and the module is not registered.
std::unique_ptr<LoadedModule> AttachModule(const std::string& path,
                                           std::function<void*(const char*)> lookup,
                                           std::function<void()> release, std::string* error,
                                           HINSTANCE attachedBySystem = nullptr);

}  // namespace sim
