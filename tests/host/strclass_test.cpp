// UTF-16 <-> UTF-8 conversion of the host's string classes, valid and
// broken input, and the same answers from every other place the stand-ins
// convert text (node names, debug output) or take names from a file (BVH
// joints, model nodes).
#include "host/strclass.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/sdk.h"
#include "sim/bvh/bvh.h"
#include "sim/host/debug.h"
#include "sim/host/scene.h"
#include "sim/utf8.h"

namespace {

// "\xEF\xBF\xBD" is U+FFFD in UTF-8.
#define REPL "\xEF\xBF\xBD"

// Spells out bytes for failure messages, where broken or unprintable text would be unreadable. The
// loop variable is unsigned because a negative char would widen to int and print as FFFFFFEF
// instead of EF. The buffer holds two digits, a space and the terminator.
std::string Hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// The same for UTF-16 units: four digits, a space and the terminator fill the six chars.
std::string Hex16(const std::u16string& s) {
    std::string out;
    char buf[6];
    for (char16_t c : s) {
        std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

// Every way a UTF-16 text becomes UTF-8 in the stand-ins.
struct ToUtf8Way {
    const char* name;
    std::function<std::string(const std::u16string&)> convert;
};
// Each test runs its cases through every entry, so a new conversion path is covered by adding a
// row here. Some entries pass c_str(), so a case text must not contain a zero unit, which would
// cut it short there.
const ToUtf8Way kToUtf8[] = {
    {"WStr::ToUTF8", [](const std::u16string& s) { return WStr(s.c_str()).ToUTF8().str(); }},
    {"node name", [](const std::u16string& s) { return sim::Utf8(s); }},
    {"debug %ls",
     [](const std::u16string& s) {
         // Old lines go first, so the last line read back can only come from this call.
         sim::ClearDebugLines();
         DebugPrint(u"%ls", s.c_str());
         const std::vector<std::string> lines = sim::DebugLines();
         // The marker keeps a missing line apart from an empty one: the empty case expects a line
         // with no text, and back() must not be called on an empty list.
         return lines.empty() ? std::string("<no line>") : lines.back();
     }},
};

// Every way a UTF-8 text becomes UTF-16.
struct ToUtf16Way {
    const char* name;
    std::function<std::u16string(const std::string&)> convert;
};
const ToUtf16Way kToUtf16[] = {
    {"WStr::FromUTF8", [](const std::string& s) { return WStr::FromUTF8(s.c_str()).str(); }},
    {"node name", [](const std::string& s) { return sim::Utf16(s); }},
};

// Every way a name read from outside (bytes of any kind) becomes text here (a model's node names
// are checked with the character import).
struct NameWay {
    const char* name;
    std::function<std::string(const std::string&)> read;
};
// The one joint of a BVH file whose name is the bytes given.
std::string BvhJointName(const std::string& name) {
    std::string error;
    const auto m = simbvh::ParseBvh("HIERARCHY\nROOT " + name +
                                        "\n{\n OFFSET 0 0 0\n CHANNELS 3 Zrotation Yrotation "
                                        "Xrotation\n End Site\n {\n  OFFSET 0 1 0\n }\n}\n"
                                        "MOTION\nFrames: 1\nFrame Time: 0.1\n0 0 0\n",
                                    &error);
    return m ? m->joints.at(0).name : "<refused: " + error + ">";
}
const NameWay kNames[] = {
    {"ValidUtf8", [](const std::string& s) { return sim::text::ValidUtf8(s); }},
    {"BVH joint", BvhJointName},
};

}  // namespace

TEST(StrClass, ValidTextRoundTrips) {
    struct Case {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    };
    const Case cases[] = {
        {"empty", u"", ""},
        {"ascii", u"Bone Settings...", "Bone Settings..."},
        {"e acute", u"caf\u00e9", "caf\xC3\xA9"},
        {"japanese", u"\u65E5\u672C", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"emoji pair",
         {u'a', 0xD83D, 0xDE00, u'b'},
         "a\xF0\x9F\x98\x80"
         "b"},
        {"highest scalar", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {"last before surrogates", {0xD7FF}, "\xED\x9F\xBF"},
        {"two-byte edge", {0x7F, 0x80, 0x7FF, 0x800}, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},
    };
    for (const Case& c : cases) {
        for (const ToUtf8Way& way : kToUtf8) {
            SCOPED_TRACE(std::string(c.name) + " via " + way.name);
            const std::string got = way.convert(c.utf16);
            EXPECT_EQ(got, c.utf8) << Hex(got);
        }
        for (const ToUtf16Way& way : kToUtf16) {
            SCOPED_TRACE(std::string(c.name) + " via " + way.name);
            const std::u16string got = way.convert(c.utf8);
            EXPECT_EQ(got, c.utf16) << Hex16(got);
        }
        SCOPED_TRACE(c.name);
        // Length counts UTF-16 units, not characters: a, the emoji pair and b make 4.
        EXPECT_EQ(WStr(c.utf16.c_str()).Length(), static_cast<int>(c.utf16.size()));
    }
}

TEST(StrClass, UnpairedSurrogatesBecomeReplacement) {
    struct Case {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    };
    // Each surrogate without a partner gives one U+FFFD. In the last row the first high unit finds
    // another high unit after it, so it is replaced alone, and the second must still be free to
    // pair with DE00.
    const Case cases[] = {
        {"lone high", {u'a', 0xD83D, u'b'}, "a" REPL "b"},
        {"lone low", {u'a', 0xDE00, u'b'}, "a" REPL "b"},
        {"high at end", {u'a', 0xD83D}, "a" REPL},
        {"low then high", {0xDE00, 0xD83D}, REPL REPL},
        {"high then pair", {0xD83D, 0xD83D, 0xDE00}, REPL "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        for (const ToUtf8Way& way : kToUtf8) {
            SCOPED_TRACE(std::string(c.name) + " via " + way.name);
            const std::string got = way.convert(c.utf16);
            EXPECT_EQ(got, c.utf8) << Hex(got);
        }
    }
}

TEST(StrClass, InvalidUtf8BecomesReplacementAndResyncs) {
    // One U+FFFD per maximal broken piece; decoding resumes at the byte that
    // broke a sequence.
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"never a lead byte",
         "a\xF5\xFF"
         "b",
         u"a\uFFFD\uFFFDb"},
        {"stray continuation",
         "\x80"
         "a",
         u"\uFFFDa"},
        {"truncated at end", "a\xE6\x97", u"a\uFFFD"},
        {"truncated before ascii",
         "\xE6\x97"
         "A",
         u"\uFFFDA"},
        {"truncated before lead", "\xF0\x9F\xC3\xA9", u"\uFFFD\u00e9"},
    };
    for (const Case& c : cases) {
        for (const ToUtf16Way& way : kToUtf16) {
            SCOPED_TRACE(std::string(c.name) + " via " + way.name);
            const std::u16string got = way.convert(c.utf8);
            EXPECT_EQ(got, c.utf16) << Hex16(got);
        }
        // A name read from a file follows the same rule, so the same bytes name the same node
        // whatever brought them.
        for (const NameWay& way : kNames) {
            SCOPED_TRACE(std::string(c.name) + " via " + way.name);
            const std::string got = way.read("n" + c.utf8);
            EXPECT_EQ(got, sim::Utf8(u"n" + c.utf16)) << Hex(got);
        }
        SCOPED_TRACE(c.name);
        const WStr w = WStr::FromUTF8(c.utf8.c_str());
        // What comes out is always valid and converts back unchanged.
        EXPECT_EQ(WStr::FromUTF8(w.ToUTF8()).str(), w.str());
        EXPECT_EQ(sim::text::ValidUtf8(sim::text::ValidUtf8(c.utf8)), sim::text::ValidUtf8(c.utf8));
    }
}

TEST(StrClass, NullPointersGiveEmptyStrings) {
    EXPECT_EQ(WStr::FromMCHAR(nullptr).Length(), 0);
    // The cast makes the argument an MCHAR pointer, so this constructor is the one tested.
    EXPECT_EQ(WStr(static_cast<const MCHAR*>(nullptr)).Length(), 0);
    EXPECT_EQ(WStr::FromUTF8(nullptr).Length(), 0);
    EXPECT_EQ(CStr(nullptr).Length(), 0);
    // Even when built from null, data() has to point to a terminated empty string; a null pointer
    // would fail this comparison.
    EXPECT_STREQ(CStr(nullptr).data(), "");
    EXPECT_EQ(WStr::FromMCHAR(u"x\u00e9").str(), u"x\u00e9");
}
