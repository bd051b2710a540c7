// DebugPrint: printf-style formatting from a UTF-16 format, one line per
// call in call order, from any thread.
#include "sim/host/debug.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/sdk.h"

namespace {

// Captures what DebugPrint writes and compares it byte for byte with the expected UTF-8 text. The
// captured lines live in one store outside the fixture, so it is emptied before and after each
// test to keep lines from leaking between tests. The conversion table goes through PrintOne, which
// isolates one call, while the other tests read the store directly because they check several
// lines, their order or a size.
class Debug : public ::testing::Test {
  protected:
    void SetUp() override { sim::ClearDebugLines(); }
    void TearDown() override { sim::ClearDebugLines(); }
};

// Anything but exactly one captured line comes back as a marker such as "<0 lines>", so a lost or
// split line fails the caller's comparison with readable text instead of indexing an empty vector.
std::string PrintOne(const std::function<void()>& print) {
    sim::ClearDebugLines();
    print();
    auto lines = sim::DebugLines();
    return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

TEST_F(Debug, FormatsConversionsLikePrintf) {
    static const char16_t kWide[] = u"Gr\u00fc\u00dfe \u2713 \U0001F600";
    // Static, like kWide, so the captureless lambdas in the table can use it.
    static int anInt = 0;
    struct Row {
        const char* name;
        std::function<void()> print;
        std::string expected;
    } rows[] = {
        {"%d", [] { DebugPrint(u"[Start()] %d (%d)\n", -42, 7); }, "[Start()] -42 (7)\n"},
        {"%i and %u", [] { DebugPrint(u"%i %u", 5, 4294967295u); }, "5 4294967295"},
        {"%x %X %#x", [] { DebugPrint(u"%x %X %#x", 255u, 0xABCu, 16u); }, "ff ABC 0x10"},
        {"%g", [] { DebugPrint(u"%g %g %g", 0.5, 1e-10, 100000000.0); }, "0.5 1e-10 1e+08"},
        {"%f precision", [] { DebugPrint(u"%.2f|%8.3f|%-8.1f|", 3.14159, -2.5, 1.25); },
         "3.14|  -2.500|1.2     |"},
        {"%e", [] { DebugPrint(u"%e", 12345.678); }, "1.234568e+04"},
        {"width and flags", [] { DebugPrint(u"[%5d][%-5d][%05d][%+d]", 42, 42, 42, 42); },
         "[   42][42   ][00042][+42]"},
        {"* width and precision", [] { DebugPrint(u"[%*d][%.*f][%*d]", 4, 7, 1, 2.25, -3, 1); },
         "[   7][2.2][1  ]"},
        {"length modifiers",
         [] {
             // The last two arguments overflow their length modifier on purpose: %hd keeps 16
             // bits, 70000 - 65536 = 4464, and %hhu keeps 8 bits, 300 - 256 = 44.
             DebugPrint(u"%lld %llu %ld %zu %hd %hhu", -9000000000LL, 18446744073709551615ULL, -1L,
                        std::size_t{12}, 70000, 300);
         },
         "-9000000000 18446744073709551615 -1 12 4464 44"},
        {"%s narrow", [] { DebugPrint(u"<%s> <%6s> <%-4s> <%.2s>", "abc", "abc", "ab", "abcdef"); },
         "<abc> <   abc> <ab  > <ab>"},
        {"%ls wide non-ASCII", [] { DebugPrint(u"%ls!", kWide); },
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x9c\x93 \xf0\x9f\x98\x80!"},
        {"%S is wide too", [] { DebugPrint(u"%S", u"\u00e9t\u00e9"); }, "\xc3\xa9t\xc3\xa9"},
        {"%ls width and precision count characters",
         [] {
             // Two characters in a width of 6 need four spaces. Their UTF-8 form is four bytes, so
             // padding by bytes would give only two.
             DebugPrint(u"[%6ls][%.2ls][%-4ls]", u"\u00e9\u00e9", u"\u00fc\u00fc\u00fc", u"\u00e4");
         },
         "[    \xc3\xa9\xc3\xa9][\xc3\xbc\xc3\xbc][\xc3\xa4   ]"},
        {"%c and %lc", [] { DebugPrint(u"%c%lc%C", 'A', u'\u00e9', u'\u00df'); },
         "A\xc3\xa9\xc3\x9f"},
        {"literal %%", [] { DebugPrint(u"100%% of %d%%", 3); }, "100% of 3%"},
        {"non-ASCII literal text", [] { DebugPrint(u"\u00c4nderung %d", 1); }, "\xc3\x84nderung 1"},
        {"null texts",
         [] {
             DebugPrint(u"%s %ls", static_cast<const char*>(nullptr),
                        static_cast<const MCHAR*>(nullptr));
         },
         "(null) (null)"},
        {"%p", [] { DebugPrint(u"%p", reinterpret_cast<void*>(std::uintptr_t{0x1234})); },
         "0x1234"},
        {"%n writes nothing", [] { DebugPrint(u"a%nb", &anInt); }, "ab"},
        {"unknown conversion copied", [] { DebugPrint(u"%y %d", 5); }, "%y 5"},
        {"format cut short", [] { DebugPrint(u"end %-"); }, "end %-"},
        {"no conversions", [] { DebugPrint(u"plain\n"); }, "plain\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Set again for each row, so a %n that stored its count (1, after the "a") would show up
        // as a changed value.
        anInt = 99;
        EXPECT_EQ(PrintOne(r.print), r.expected);
        EXPECT_EQ(anInt, 99);
    }
}

TEST_F(Debug, HugeWidthIsCut) {
    DebugPrint(u"%99999999999d", 1);
    ASSERT_EQ(sim::DebugLines().size(), 1u);
    EXPECT_LE(sim::DebugLines()[0].size(), 5000u);
    // The padding is what gets cut; the number itself must survive at the end.
    EXPECT_EQ(sim::DebugLines()[0].back(), '1');
}

TEST_F(Debug, LinesAreKeptOnePerCallInOrder) {
    DebugPrint(u"first\n");
    DebugPrint(u"second");
    DebugPrint(u"%d\n", 3);
    // A null format still counts as a call and leaves an empty line.
    DebugPrint(nullptr);
    EXPECT_EQ(sim::DebugLines(), (std::vector<std::string>{"first\n", "second", "3\n", ""}));
    sim::ClearDebugLines();
    EXPECT_TRUE(sim::DebugLines().empty());
}

TEST_F(Debug, PrintsFromSeveralThreadsAreAllKeptInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) DebugPrint(u"%d %d", t, i);
        });
    // Joining first guarantees that all 1200 lines are in before they are read.
    for (auto& th : threads) th.join();
    auto lines = sim::DebugLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // next[t] is the line number expected next from thread t. Threads may interleave freely, but
    // each one's numbers must run 0, 1, 2 without gaps or repeats.
    std::vector<int> next(kThreads, 0);
    for (const std::string& l : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(l.c_str(), "%d %d", &t, &i), 2) << l;
        // The range checks must come before t is used as an index.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
}

}  // namespace
