// GetAsyncKeyState bits, module handles, LoadStringW and the entry-point
// helpers of the Windows stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/win32.h"
#include "sim/win32/modules.h"
#include "sim/win32/win32_control.h"

namespace {

class Win32Test : public ::testing::Test {
  protected:
    void SetUp() override { sim::win32::Reset(); }
    void TearDown() override { sim::win32::Reset(); }
};

// GetAsyncKeyState returns a signed 16-bit value, so a held key reads as negative. Going through
// unsigned short stops the sign from spreading: 0x8001 stays 0x8001 instead of becoming
// 0xffff8001.
unsigned Bits(int vk) {
    return static_cast<unsigned short>(GetAsyncKeyState(vk));
}

// Bit 0x8000 says that the key is down now, bit 1 that it went down since the last query. A query
// clears the press bit, so the order and number of Query steps are part of each case: Down, Query,
// Query reads 0x8001 and then 0x8000.
TEST_F(Win32Test, AsyncKeyStateBits) {
    enum Op { Down, Up, Press, Query };
    struct Step {
        Op op;
        unsigned expected = 0;  // Query only
    };
    struct Case {
        const char* name;
        int vk;
        std::vector<Step> steps;
    };
    // The keys -1 and 256 lie just outside the table of 0 to 255: setting them does nothing and a
    // query answers 0.
    const Case cases[] = {
        {"untouched", 'A', {{Query, 0}}},
        {"held: press bit once, down bit while held",
         VK_ESCAPE,
         {{Down}, {Query, 0x8001}, {Query, 0x8000}, {Up}, {Query, 0}}},
        {"pressed and released between queries", VK_ESCAPE, {{Down}, {Up}, {Query, 1}, {Query, 0}}},
        {"PressKey leaves only the press bit", VK_ESCAPE, {{Press}, {Query, 1}, {Query, 0}}},
        {"down twice is one press", 'B', {{Down}, {Down}, {Query, 0x8001}, {Query, 0x8000}}},
        {"PressKey on a held key releases it", 'C', {{Down}, {Query, 0x8001}, {Press}, {Query, 1}}},
        {"release without press", 'D', {{Up}, {Query, 0}}},
        {"negative key", -1, {{Down}, {Press}, {Query, 0}}},
        {"key past the table", 256, {{Down}, {Query, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases use the same key, so a press bit left by one case would show up in the
        // next.
        sim::win32::Reset();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            switch (s.op) {
                case Down:
                    sim::win32::SetKeyDown(c.vk, true);
                    break;
                case Up:
                    sim::win32::SetKeyDown(c.vk, false);
                    break;
                case Press:
                    sim::win32::PressKey(c.vk);
                    break;
                case Query:
                    EXPECT_EQ(Bits(c.vk), s.expected);
                    break;
            }
        }
    }
    // Keys are independent.
    sim::win32::Reset();
    sim::win32::SetKeyDown('A', true);
    EXPECT_EQ(Bits('Z'), 0u);
    EXPECT_EQ(Bits('A'), 0x8001u);
}

// Id 7 is there twice, with the other language first, so a lookup that takes the first match fails
// the test. Id 6 has an empty text and id 8 a null one; both must load as an empty string.
const ResString kStrings[] = {
    {5, 1033, u"Hello"},   {6, 1033, u""},     {7, 1041, u"other language"},
    {7, 1033, u"English"}, {8, 1033, nullptr},
};
const ResourceTable kTable = {kStrings, sizeof(kStrings) / sizeof(kStrings[0]), nullptr, 0};

TEST_F(Win32Test, LoadStringCopiesWithinTheBufferAndRefusesBadInput) {
    HINSTANCE mod = sim::RegisterModule(&kTable, "/tmp/strings.dlu");
    HINSTANCE bare = sim::RegisterModule(nullptr, "/tmp/bare.dlu");
    HINSTANCE gone = sim::RegisterModule(&kTable, "/tmp/gone.dlu");
    // The handle value is kept after this, to serve as the stale handle in the cases below.
    sim::UnregisterModule(gone);

    struct Case {
        const char* name;
        HINSTANCE h;
        UINT id;
        int size;  // buffer size passed
        bool nullBuffer;
        int expected;         // return value
        std::u16string text;  // buffer content afterwards; "#" = untouched
    };
    // A size of n holds n-1 characters and the terminator, so size 5 cuts Hello to Hell and
    // returns 4. A string that is found but empty still writes the terminator, while a failed
    // lookup or an unusable size leaves the buffer as it was.
    const Case cases[] = {
        {"fits", mod, 5, 64, false, 5, u"Hello"},
        {"exactly fits with terminator", mod, 5, 6, false, 5, u"Hello"},
        {"truncated to n-1", mod, 5, 5, false, 4, u"Hell"},
        {"room for the terminator only", mod, 5, 1, false, 0, u""},
        {"zero size loads nothing", mod, 5, 0, false, 0, u"#"},
        {"negative size", mod, 5, -3, false, 0, u"#"},
        {"null buffer", mod, 5, 64, true, 0, u"#"},
        {"empty string", mod, 6, 64, false, 0, u""},
        {"null text", mod, 8, 64, false, 0, u""},
        {"English preferred", mod, 7, 64, false, 7, u"English"},
        {"unknown id", mod, 99, 64, false, 0, u"#"},
        {"module without resources", bare, 5, 64, false, 0, u"#"},
        {"unregistered module", gone, 5, 64, false, 0, u"#"},
        {"null handle", nullptr, 5, 64, false, 0, u"#"},
        {"host handle", sim::HostModuleHandle(), 5, 64, false, 0, u"#"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<WCHAR> buf(64, u'#');
        // This zero ends the untouched buffer after one character, so that it reads as "#" and
        // building the string below stops inside the buffer.
        buf[1] = 0;
        int got = LoadStringW(c.h, c.id, c.nullBuffer ? nullptr : buf.data(), c.size);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(std::u16string(buf.data()), c.text);
        if (c.size > 0 && !c.nullBuffer) {
            // Nothing past the given size is written.
            for (std::size_t i = static_cast<std::size_t>(c.size); i < buf.size(); ++i) {
                // Index 1 holds the zero set above, not '#'. Only the case of size 1 gets here
                // with it.
                if (i == 1) continue;
                ASSERT_EQ(buf[i], u'#') << "index " << i;
            }
        }
    }
    sim::UnregisterModule(mod);
    sim::UnregisterModule(bare);
}

TEST_F(Win32Test, ModuleHandlesAreDistinctAndForgotten) {
    HINSTANCE a = sim::RegisterModule(&kTable, "/opt/x/first.dlu");
    HINSTANCE b = sim::RegisterModule(nullptr, "/opt/x/second.dlu");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a, sim::HostModuleHandle());
    EXPECT_EQ(sim::ModuleResources(a), &kTable);
    EXPECT_EQ(sim::ModuleResources(b), nullptr);
    EXPECT_EQ(sim::ModulePath(a), "/opt/x/first.dlu");
    EXPECT_EQ(GetModuleHandleW(nullptr), sim::HostModuleHandle());
    // A module is found by its bare file name as well as by its full path, and a null name means
    // the host.
    EXPECT_EQ(GetModuleHandleW(u"second.dlu"), b);
    EXPECT_EQ(GetModuleHandleW(u"/opt/x/first.dlu"), a);
    EXPECT_EQ(GetModuleHandleW(u"third.dlu"), nullptr);

    sim::UnregisterModule(a);
    EXPECT_FALSE(sim::IsModuleHandle(a));
    EXPECT_EQ(sim::ModuleResources(a), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"first.dlu"), nullptr);
    // A later module never reuses a released handle.
    HINSTANCE c = sim::RegisterModule(&kTable, "/opt/x/first.dlu");
    EXPECT_NE(c, a);
    // The host's handle cannot be unregistered.
    sim::UnregisterModule(sim::HostModuleHandle());
    EXPECT_TRUE(sim::IsModuleHandle(sim::HostModuleHandle()));
    sim::UnregisterModule(b);
    sim::UnregisterModule(c);
}

TEST_F(Win32Test, DisableThreadLibraryCallsIsRecordedPerModule) {
    HINSTANCE a = sim::RegisterModule(nullptr, "a.dlu");
    HINSTANCE b = sim::RegisterModule(nullptr, "b.dlu");
    EXPECT_EQ(DisableThreadLibraryCalls(a), TRUE);
    EXPECT_TRUE(sim::win32::ThreadLibraryCallsDisabled(a));
    EXPECT_FALSE(sim::win32::ThreadLibraryCallsDisabled(b));
    EXPECT_EQ(DisableThreadLibraryCalls(nullptr), FALSE);
    sim::UnregisterModule(b);
    EXPECT_EQ(DisableThreadLibraryCalls(b), FALSE);
    // Refused calls count too: the one for a, the one for null and the one for b after it was
    // unregistered make three.
    EXPECT_EQ(sim::win32::DisableThreadLibraryCallsCount(), 3u);
    sim::UnregisterModule(a);
    EXPECT_FALSE(sim::win32::ThreadLibraryCallsDisabled(a));
}

}  // namespace
