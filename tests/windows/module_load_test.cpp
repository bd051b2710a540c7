// The module as Windows loads it: LoadLibraryW runs the C run-time's
// start-up and the module's DllMain, the exports are found by name, and its
// resources are found by Windows' own resource functions.
#include <gtest/gtest.h>

#include <string>

#include "host/host.h"
#include "plugin/resource.h"

namespace {

// Loads the module with LoadLibraryW and examines it from outside, through its exports and its
// resources. The fixture takes the module handle before each test and gives it back afterwards, so
// function pointers, texts and class descriptions got from the module must not be kept beyond the
// test.
class ModuleLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        module_ = LoadLibraryW(L"DRAVOLINPlugin.dlu");
        ASSERT_NE(module_, nullptr) << "LoadLibraryW failed: " << GetLastError();
    }
    void TearDown() override {
        // TearDown runs even when the assertion in SetUp failed, and then there is no handle to
        // free.
        if (module_ != nullptr) FreeLibrary(module_);
    }
    template <class Fn>
    Fn Export(const char* name) {
        // A name that isn't exported gives null, so callers check the pointer before they call it.
        // Fn must match the export's real signature, as the cast checks nothing.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }
    HMODULE module_ = nullptr;
};

TEST_F(ModuleLoad, AttachStoresTheHandleSoTheDescriptionLoads) {
    auto describe = Export<LibDescriptionFn>("LibDescription");
    ASSERT_NE(describe, nullptr);
    const MCHAR* first = describe();
    ASSERT_NE(first, nullptr) << "DllMain did not keep the module handle";
    EXPECT_EQ(std::u16string(first), u"DRAVOLIN Motion Capture");
    EXPECT_EQ(describe(), first);  // the same buffer each time
}

TEST_F(ModuleLoad, ExportsAnswerOneClassAndTheHostVersion) {
    auto count = Export<LibNumberClassesFn>("LibNumberClasses");
    auto classDesc = Export<LibClassDescFn>("LibClassDesc");
    auto version = Export<LibVersionFn>("LibVersion");
    ASSERT_TRUE(count && classDesc && version);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(version(), 983050240u);
    ClassDesc* cd = classDesc(0);
    ASSERT_NE(cd, nullptr);
    // The index isn't used as a limit: -1, 1 and 1000 all answer the same description as 0.
    for (int i : {-1, 1, 1000}) EXPECT_EQ(classDesc(i), cd) << "index " << i;
    EXPECT_EQ(std::u16string(cd->ClassName()), u"DRAVOLIN Plugin");
    EXPECT_EQ(cd->SuperClassID(), UTILITY_CLASS_ID);
}

TEST_F(ModuleLoad, ExportsNothingElse) {
    for (const char* name : {"DllMain", "DvModuleResources", "theUtil", "hInstance"}) {
        EXPECT_EQ(GetProcAddress(module_, name), nullptr) << name;
    }
}

TEST_F(ModuleLoad, WindowsFindsTheDialogAndTheString) {
    EXPECT_NE(FindResourceExW(module_, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(IDD_PANEL),
                              MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
              nullptr);
    wchar_t buf[64] = {};
    const int n = ::LoadStringW(module_, IDS_LIBDESCRIPTION, buf, 64);
    // The text is built from the returned length, so a wrong count fails even when the buffer
    // holds the right characters.
    EXPECT_EQ(std::wstring(buf, static_cast<std::size_t>(n)),
              L"DRAVOLIN Motion Capture");
    EXPECT_EQ(::LoadStringW(module_, IDS_LIBDESCRIPTION + 1, buf, 64), 0);
}

}  // namespace
