// The built module DRAVOLINPlugin.dlu as the host loads it: entry point,
// exports, class descriptor, resources, and the loader's checks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugin/DRAVMCUtil.h"
#include "sim/host/classdata.h"
#include "sim/host/loader.h"
#include "sim/win32/modules.h"
#include "sim/win32/win32_control.h"

namespace {

// DV_BIN_DIR has to be a string literal macro: the two literals are joined at compile time, before
// the string is built.
const std::string kModulePath = DV_BIN_DIR "/DRAVOLINPlugin.dlu";
const std::u16string kDescription = u"DRAVOLIN Motion Capture";

// dlsym gives back an untyped address, or null for an unknown name, so Fn must match the real
// signature of the export and the caller checks for null before calling.
template <class Fn>
Fn Export(void* lib, const char* name) {
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

// Looks the descriptor up by address and never dereferences it, so it can still be asked about a
// descriptor whose module has been unloaded.
bool Registered(ClassDesc* cd) {
    auto all = sim::ClassDescs();
    return std::find(all.begin(), all.end(), cd) != all.end();
}

TEST(Module, DescriptionIsNullBeforeAttachAndTheStringAfter) {
    // Opening the library directly runs none of the loader's attach sequence, which is how
    // LibDescription can be called before the module has a handle.
    void* lib = dlopen(kModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto describe = Export<LibDescriptionFn>(lib, "LibDescription");
    ASSERT_NE(describe, nullptr);
    EXPECT_EQ(describe(), nullptr);  // no module handle yet

    std::string error;
    // describe came from the direct dlopen, yet it sees what this load sets up: dlopen of a path
    // that is already open yields the same image, with the same statics.
    auto module = sim::LoadPlugin(kModulePath, &error);
    ASSERT_TRUE(module) << error;
    const MCHAR* first = describe();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::u16string(first), kDescription);
    EXPECT_EQ(describe(), first);  // the same buffer every time
    EXPECT_EQ(module->Description(), first);
    EXPECT_TRUE(sim::win32::ThreadLibraryCallsDisabled(module->Handle()));
    module->Unload();
    // dlopen counts references. One kept here would hold the image and its statics in memory past
    // Unload, and the later test that expects statics built anew would see old ones.
    dlclose(lib);
}

TEST(Module, ExportsAnswerOneClassForAnyIndexAndTheHostVersion) {
    std::string error;
    auto module = sim::LoadPlugin(kModulePath, &error);
    ASSERT_TRUE(module) << error;
    auto count = reinterpret_cast<LibNumberClassesFn>(module->Symbol("LibNumberClasses"));
    auto classDesc = reinterpret_cast<LibClassDescFn>(module->Symbol("LibClassDesc"));
    auto version = reinterpret_cast<LibVersionFn>(module->Symbol("LibVersion"));
    ASSERT_TRUE(count && classDesc && version);
    EXPECT_EQ(count(), 1);
    // The literal pins the number itself, so a changed constant in a header shows up here. It
    // equals (15000 << 16) + (40 << 8), that is 983040000 + 10240.
    EXPECT_EQ(version(), 983050240u);
    EXPECT_EQ(module->Version(), 983050240u);
    ASSERT_EQ(module->NumClasses(), 1);
    ClassDesc* cd = module->Classes()[0];
    // With one class only index 0 is in range, yet -1, 1 and 1000 must give the same descriptor:
    // the export ignores its index instead of returning null.
    for (int i : {-1, 0, 1, 1000}) {
        SCOPED_TRACE("index " + std::to_string(i));
        EXPECT_EQ(classDesc(i), cd);
    }
}

TEST(Module, ClassDescriptorHandsOutTheOneUtilityObject) {
    std::string error;
    auto module = sim::LoadPlugin(kModulePath, &error);
    ASSERT_TRUE(module) << error;
    ClassDesc* cd = module->Classes()[0];
    EXPECT_TRUE(Registered(cd));
    EXPECT_EQ(std::u16string(cd->ClassName()), u"DRAVOLIN Plugin");
    EXPECT_EQ(std::u16string(cd->Category()), u"DRAVOLIN Plugin");
    EXPECT_EQ(cd->SuperClassID(), UTILITY_CLASS_ID);
    EXPECT_EQ(cd->ClassID(), Class_ID(0x0ce24c63, 0x322f784f));
    EXPECT_EQ(cd->IsPublic(), 1);
    EXPECT_EQ(cd->NeedsToSave(), TRUE);
    // The base's defaults stay.
    EXPECT_EQ(cd->InternalName(), nullptr);
    EXPECT_EQ(cd->HasClassParams(), FALSE);
    EXPECT_EQ(cd->OkToCreate(nullptr), TRUE);
    EXPECT_EQ(cd->NumInterfaces(), 0);

    // The host casts the result to its utility object.
    auto* theUtil = reinterpret_cast<DRAVMCUtil*>(module->Symbol("theUtil"));
    ASSERT_NE(theUtil, nullptr);
    // Create returns a void pointer, which loses the type, so it must carry the address of the
    // UtilityObj base. That address may differ from the one of the whole DRAVMCUtil, hence the
    // cast before the comparison. The symbol is the object itself, not a pointer to it.
    void* expected = static_cast<UtilityObj*>(theUtil);
    // The flag is alternated so that an object built only on the first call, or only for one of
    // the two values, would be noticed.
    for (BOOL loading : {FALSE, TRUE, FALSE, TRUE}) {
        SCOPED_TRACE(loading ? "loading" : "creating");
        EXPECT_EQ(cd->Create(loading), expected);
    }
    // DeleteThis leaves the static object alone.
    static_cast<UtilityObj*>(cd->Create(FALSE))->DeleteThis();
    // Reading a member after DeleteThis shows that the object is still there and still in its
    // initial state.
    EXPECT_EQ(theUtil->captureState, NotSet);

    module->Unload();
    // After Unload cd is only compared, not followed, since the descriptor belongs to the module
    // that has just gone.
    EXPECT_FALSE(Registered(cd));
}

TEST(Module, ResourcesCarryTheDescriptionAndThePanelDialog) {
    std::string error;
    auto module = sim::LoadPlugin(kModulePath, &error);
    ASSERT_TRUE(module) << error;
    const ResourceTable* res = sim::ModuleResources(module->Handle());
    ASSERT_NE(res, nullptr);
    // The lookup by handle and the module's own accessor must lead to the same table, not to two
    // equal copies.
    EXPECT_EQ(res, module->Resources());
    ASSERT_EQ(res->stringCount, 1u);
    EXPECT_EQ(res->strings[0].id, 113u);
    EXPECT_EQ(res->strings[0].language, 1033);
    WCHAR buf[64] = {};
    // LoadStringW returns the number of characters copied without the terminator: 23 for this
    // description, well inside the 64 of the buffer.
    EXPECT_EQ(LoadStringW(module->Handle(), 113, buf, 64), static_cast<int>(kDescription.size()));
    EXPECT_EQ(std::u16string(buf), kDescription);

    ASSERT_EQ(res->dialogCount, 1u);
    const ResDialog& d = res->dialogs[0];
    EXPECT_EQ(d.id, 103u);
    EXPECT_EQ(d.language, 1033);
    EXPECT_TRUE(d.extended);
    // Equality rather than a bit test: an extra style bit fails as surely as a missing one.
    EXPECT_EQ(d.style, WS_CHILD | DS_SETFONT);
    EXPECT_EQ(d.caption, nullptr);
    EXPECT_EQ(std::u16string(d.fontName), u"MS Sans Serif");
    EXPECT_EQ(d.pointSize, 8);
    EXPECT_EQ(d.cx, 108);
    EXPECT_EQ(d.cy, 133);

    constexpr DWORD button = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
    // Fields are id, kind, style, text, x, y, width and height. The rows stand in the order of the
    // dialog's own items, which is neither by id nor by position, because the loop below pairs
    // them by index.
    const ResDialogItem expected[] = {
        {1000, ResControlKind::PushButton, button, u"Bone Settings...", 8, 42, 92, 14},
        {1007, ResControlKind::PushButton, button, u"Capture Start", 8, 6, 92, 14},
        {1008, ResControlKind::PushButton, button, u"Capture Stop", 8, 24, 92, 14},
        {1056, ResControlKind::StaticText, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, u"", 10, 113,
         86, 11},
        {1002, ResControlKind::PushButton, button, u"Bone Settings Reset", 8, 60, 92, 14},
        {1006, ResControlKind::CheckBox, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX,
         u"Accelerometer", 13, 78, 78, 14},
    };
    // Must be fatal: the loop runs to d.itemCount and would read past the end of expected if the
    // dialog had more items.
    ASSERT_EQ(d.itemCount, std::size(expected));
    for (std::size_t i = 0; i < d.itemCount; ++i) {
        const ResDialogItem& got = d.items[i];
        const ResDialogItem& want = expected[i];
        SCOPED_TRACE("control " + std::to_string(want.id));
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.style, want.style);
        // Fatal as well, because building a u16string from a null pointer is undefined.
        ASSERT_NE(got.text, nullptr);
        EXPECT_EQ(std::u16string(got.text), std::u16string(want.text));
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.cx, want.cx);
        EXPECT_EQ(got.cy, want.cy);
    }
}

TEST(Module, UnloadForgetsTheModuleAndALaterLoadStartsFresh) {
    std::string error;
    auto module = sim::LoadPlugin(kModulePath, &error);
    ASSERT_TRUE(module) << error;
    HINSTANCE first = module->Handle();
    auto* util = reinterpret_cast<DRAVMCUtil*>(module->Symbol("theUtil"));
    ASSERT_NE(util, nullptr);
    // Marks a static of the module with a value other than its initial NotSet, so that finding
    // NotSet after the second load proves the object was rebuilt.
    util->captureState = Stopped;
    module->Unload();
    EXPECT_FALSE(module->Loaded());
    // From here on first is just a value to compare, and util points into an unloaded module and
    // must not be used.
    EXPECT_FALSE(sim::IsModuleHandle(first));
    EXPECT_EQ(module->Description(), nullptr);
    EXPECT_EQ(module->Symbol("LibVersion"), nullptr);
    module->Unload();  // idempotent

    auto again = sim::LoadPlugin(kModulePath, &error);
    ASSERT_TRUE(again) << error;
    // A handle is not given out again, so a stale one cannot be mistaken for the new module's.
    EXPECT_NE(again->Handle(), first);
    ASSERT_NE(again->Description(), nullptr);
    EXPECT_EQ(std::u16string(again->Description()), kDescription);
    // The module's statics were destroyed and built anew.
    auto* fresh = reinterpret_cast<DRAVMCUtil*>(again->Symbol("theUtil"));
    // The symbol is looked up again because the earlier address belonged to the previous load.
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->captureState, NotSet);
}

TEST(Module, ASecondLoadOfTheSameModuleIsRefused) {
    std::string error;
    auto module = sim::LoadPlugin(kModulePath, &error);
    ASSERT_TRUE(module) << error;
    // The module variable keeps the first load alive during this call. The refusal depends on
    // that, as the load after Unload below shows.
    EXPECT_EQ(sim::LoadPlugin(kModulePath, &error), nullptr);
    EXPECT_NE(error.find("already loaded"), std::string::npos) << error;
    // The first load is untouched.
    ASSERT_NE(module->Description(), nullptr);
    EXPECT_TRUE(Registered(module->Classes()[0]));
    module->Unload();
    // The refusal is not lasting: once the first load is gone the same path is accepted again.
    auto again = sim::LoadPlugin(kModulePath, &error);
    EXPECT_TRUE(again) << error;
}

TEST(Module, LoadPluginRefusesMissingFilesAndNonModules) {
    struct Case {
        const char* name;
        std::string path;
        std::string errorPart;
    };
    // The cases fail at successive stages: no path at all, no file, a file the dynamic linker
    // rejects, and a genuine shared library that loads but lacks the entry point.
    const Case cases[] = {
        {"empty path", "", "no module path"},
        {"missing file", DV_BIN_DIR "/NoSuchModule.dlu", "NoSuchModule.dlu"},
        {"not a shared object", DV_SOURCE_ROOT "/README.md", "cannot load"},
        {"a library without the exports", DV_BIN_DIR "/libDvPdkDll.so", "DllMain is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count is taken before the attempt and compared afterwards, so the check does not
        // depend on how many classes happen to be registered already.
        std::size_t classes = sim::ClassDescs().size();
        std::string error;
        EXPECT_EQ(sim::LoadPlugin(c.path, &error), nullptr);
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_EQ(sim::ClassDescs().size(), classes);
        EXPECT_EQ(sim::LoadPlugin(c.path, nullptr), nullptr);  // no error sink: still refused
    }
}

// ---- The attach sequence on a module made of this file's functions --------

struct Fake {
    ULONG version = HOST_LIB_VERSION;
    int numClasses = 1;
    bool nullClass = false;
    BOOL attachResult = TRUE;
    std::vector<ULONG> mainCalls;  // reasons, in order
    HINSTANCE attachedWith = nullptr;
    int releases = 0;
};
// The exports below are plain functions and cannot capture anything, so they reach their Fake
// through this pointer. It must be set before AttachModule and stay set until the module is
// unloaded, because FakeMain follows it on detach too, without a null check.
Fake* fake = nullptr;

// Only its address and its few fixed answers matter; no object is ever created from it.
class FakeDesc : public ClassDesc {
  public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"Fake"; }
    SClass_ID SuperClassID() override { return UTILITY_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(1, 2); }
    const MCHAR* Category() override { return u"Fake"; }
};
// One static descriptor serves every fake load, so a registration left behind by one case would
// also be seen by the next.
FakeDesc fakeDesc;

// Records the reason before deciding the result, so a refused attach still appears in mainCalls.
// attachResult governs the attach only; a detach succeeds regardless.
BOOL FakeMain(HINSTANCE h, ULONG reason, void*) {
    fake->mainCalls.push_back(reason);
    if (reason == DLL_PROCESS_ATTACH) fake->attachedWith = h;
    return reason == DLL_PROCESS_ATTACH ? fake->attachResult : TRUE;
}
const MCHAR* FakeDescription() {
    return u"fake";
}
int FakeNumClasses() {
    return fake->numClasses;
}
ClassDesc* FakeClassDesc(int) {
    return fake->nullClass ? nullptr : &fakeDesc;
}
ULONG FakeVersion() {
    return fake->version;
}

// Stands in for the symbol lookup of a real library. The missing name is captured by value because
// the returned function outlives this call. A name that matches none of the exports hides nothing,
// and any other request, such as one for resources, ends in the final null.
std::function<void*(const char*)> FakeLookup(std::string missing) {
    return [missing](const char* name) -> void* {
        std::string n = name;
        if (n == missing) return nullptr;
        if (n == "DllMain") return reinterpret_cast<void*>(FakeMain);
        if (n == "LibDescription") return reinterpret_cast<void*>(FakeDescription);
        if (n == "LibNumberClasses") return reinterpret_cast<void*>(FakeNumClasses);
        if (n == "LibClassDesc") return reinterpret_cast<void*>(FakeClassDesc);
        if (n == "LibVersion") return reinterpret_cast<void*>(FakeVersion);
        return nullptr;
    };
}

TEST(Loader, RefusesABadModuleAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::string missing;
        ULONG version;
        int numClasses;
        bool nullClass;
        BOOL attachResult;
        std::string errorPart;
        std::vector<ULONG> mainCalls;
    };
    // The calls DllMain should have seen. A missing export is found before DllMain runs, so there
    // are none; a refused attach is not followed by a detach; any failure after a successful
    // attach must be undone by one.
    const std::vector<ULONG> none, attachOnly = {DLL_PROCESS_ATTACH},
                                   attachDetach = {DLL_PROCESS_ATTACH, DLL_PROCESS_DETACH};
    // Each row departs from a good module in one respect. The older version is one less than the
    // host's, 983050240 - 1, and the message must contain that number; the newer one is 983115776,
    // exactly 1 << 16 above the host's.
    const Case cases[] = {
        {"no DllMain", "DllMain", HOST_LIB_VERSION, 1, false, TRUE, "DllMain is missing", none},
        {"no LibDescription", "LibDescription", HOST_LIB_VERSION, 1, false, TRUE,
         "LibDescription is missing", none},
        {"no LibNumberClasses", "LibNumberClasses", HOST_LIB_VERSION, 1, false, TRUE,
         "LibNumberClasses is missing", none},
        {"no LibClassDesc", "LibClassDesc", HOST_LIB_VERSION, 1, false, TRUE,
         "LibClassDesc is missing", none},
        {"no LibVersion", "LibVersion", HOST_LIB_VERSION, 1, false, TRUE, "LibVersion is missing",
         none},
        {"attach refused", "", HOST_LIB_VERSION, 1, false, FALSE, "refused to attach", attachOnly},
        {"older host version", "", HOST_LIB_VERSION - 1, 1, false, TRUE, "983050239", attachDetach},
        {"newer release", "", (15001u << 16) + (40u << 8), 1, false, TRUE, "another host version",
         attachDetach},
        {"negative class count", "", HOST_LIB_VERSION, -1, false, TRUE, "LibNumberClasses",
         attachDetach},
        {"null class", "", HOST_LIB_VERSION, 1, true, TRUE, "LibClassDesc(0) is null",
         attachDetach},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake f;
        f.version = c.version;
        f.numClasses = c.numClasses;
        f.nullClass = c.nullClass;
        f.attachResult = c.attachResult;
        // f lives only for this turn of the loop, so the pointer is cleared at its end. The checks
        // in between are non-fatal and cannot skip that.
        fake = &f;
        std::string error;
        auto module = sim::AttachModule(
            "/fake/Fake.dlu", FakeLookup(c.missing), [&f] { ++f.releases; }, &error);
        EXPECT_EQ(module, nullptr);
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_NE(error.find("/fake/Fake.dlu"), std::string::npos) << error;
        // The release callback must run exactly once even though no module is returned, otherwise
        // the library would stay loaded or be closed twice.
        EXPECT_EQ(f.releases, 1);
        EXPECT_EQ(f.mainCalls, c.mainCalls);
        // attachedWith stays null in the cases where DllMain was never called; in the others the
        // handle it was given must no longer be valid.
        if (f.attachedWith != nullptr) {
            EXPECT_FALSE(sim::IsModuleHandle(f.attachedWith));
        }
        EXPECT_FALSE(Registered(&fakeDesc));
        fake = nullptr;
    }
}

TEST(Loader, AcceptsAGoodModuleAndUnloadsItInOrder) {
    Fake f;
    fake = &f;
    std::string error;
    auto module = sim::AttachModule(
        "/fake/Fake.dlu", FakeLookup(""), [&f] { ++f.releases; }, &error);
    ASSERT_TRUE(module) << error;
    EXPECT_EQ(f.mainCalls, std::vector<ULONG>{DLL_PROCESS_ATTACH});
    EXPECT_EQ(f.attachedWith, module->Handle());
    EXPECT_TRUE(sim::IsModuleHandle(module->Handle()));
    EXPECT_EQ(sim::ModuleResources(module->Handle()), nullptr);  // no resource export
    EXPECT_TRUE(Registered(&fakeDesc));
    EXPECT_EQ(std::u16string(module->Description()), u"fake");
    // Copied out first, since the module object is gone after the reset and the handle is still
    // needed for the check that it was forgotten.
    HINSTANCE h = module->Handle();
    module.reset();  // destruction unloads
    EXPECT_EQ(f.mainCalls, (std::vector<ULONG>{DLL_PROCESS_ATTACH, DLL_PROCESS_DETACH}));
    EXPECT_EQ(f.releases, 1);
    EXPECT_FALSE(sim::IsModuleHandle(h));
    EXPECT_FALSE(Registered(&fakeDesc));
    // Cleared only now, because the detach during the reset still went through this pointer.
    fake = nullptr;
}

}  // namespace
