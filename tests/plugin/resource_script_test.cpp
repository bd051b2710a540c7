// The Windows resource script, compiled by the resource compiler, holds
// what the Linux resource table holds: string 113, and dialog 103 with the
// same controls, ids, styles, texts and positions. The compiled .res file is
// read here field by field, as Windows reads a dialog template.
#ifdef DV_RESOURCE_RES

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "plugin/plugin.h"

namespace {

constexpr std::uint16_t kDialogType = 5;  // RT_DIALOG
constexpr std::uint16_t kStringType = 6;  // RT_STRING
// A dialog template may give a built-in window class as one of these ordinals instead of by name;
// KindOf accepts both.
constexpr std::uint16_t kButtonAtom = 0x0080;
constexpr std::uint16_t kStaticAtom = 0x0082;

// A little-endian reader that fails the test, rather than reading past the
// end, on a short file.
class Reader {
  public:
    // Positions are offsets into the whole file, not into one resource. The vector is held by
    // reference and must outlive the reader, and end must not exceed its size, as only end is
    // checked when reading.
    Reader(const std::vector<unsigned char>& bytes, std::size_t begin, std::size_t end)
        : bytes_(bytes), pos_(begin), end_(end) {}
    bool Ok() const { return ok_; }
    std::size_t Pos() const { return pos_; }
    bool AtEnd() const { return pos_ >= end_; }
    // Reads up to four bytes, lowest first: 0x71 0x00 gives 0x0071, or 113. A read that would
    // cross the end returns 0 and moves to the end, and ok_ never becomes true again, so a caller
    // can read many fields and test Ok() once.
    std::uint32_t Read(int size) {
        if (pos_ + static_cast<std::size_t>(size) > end_) {
            ok_ = false;
            pos_ = end_;
            return 0;
        }
        std::uint32_t v = 0;
        // The byte is widened to unsigned before the shift; as a plain int, a high byte shifted by
        // 24 could overflow.
        for (int i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(bytes_[pos_ + i]) << (8 * i);
        pos_ += static_cast<std::size_t>(size);
        return v;
    }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Read(2)); }
    std::uint32_t Dword() { return Read(4); }
    std::u16string Text() {
        std::u16string s;
        // A failed Word() also returns 0, so text without a terminator ends the loop too, and Ok()
        // tells the two endings apart.
        for (std::uint16_t c = Word(); ok_ && c != 0; c = Word()) s.push_back(c);
        return s;
    }
    // A name or an ordinal (0xFFFF then the number), as resource headers and
    // dialog templates write them.
    struct NameOrId {
        // Set only for the ordinal form. Without it the name counts, and an empty name is how a
        // template says that there is none.
        std::optional<std::uint16_t> id;
        std::u16string name;
    };
    NameOrId Name() {
        NameOrId n;
        // Looks at the marker without consuming it, since in the other form these two bytes are
        // already the first character. The bounds test comes first to keep the look inside the
        // range.
        if (pos_ + 2 <= end_ && bytes_[pos_] == 0xFF && bytes_[pos_ + 1] == 0xFF) {
            Word();
            n.id = Word();
        } else {
            n.name = Text();
        }
        return n;
    }
    void Align(std::size_t to) {
        while (pos_ % to != 0 && pos_ < end_) ++pos_;
    }

  private:
    const std::vector<unsigned char>& bytes_;
    std::size_t pos_;
    std::size_t end_;
    bool ok_ = true;
};

// Holds offsets into the file's bytes, not a copy, so it is useful only together with the vector
// it was read from.
struct Resource {
    Reader::NameOrId type, name;
    std::uint16_t language = 0;
    std::size_t begin = 0, size = 0;
};

// A file that cannot be opened yields an empty vector rather than an error; SetUp tests for that.
std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The entries of a .res file, each header followed by its data, both
// aligned to 4 bytes; the leading empty entry is left out.
std::vector<Resource> Entries(const std::vector<unsigned char>& bytes, bool& ok) {
    std::vector<Resource> out;
    std::size_t pos = 0;
    ok = true;
    while (pos < bytes.size()) {
        Reader r(bytes, pos, bytes.size());
        const std::uint32_t dataSize = r.Dword();
        const std::uint32_t headerSize = r.Dword();
        Resource res;
        res.type = r.Name();
        res.name = r.Name();
        r.Align(4);
        r.Dword();  // data version
        r.Word();   // memory flags
        res.language = r.Word();
        // The data is found through the header's own size, not the reader's position, which skips
        // the header fields not read here.
        res.begin = pos + headerSize;
        res.size = dataSize;
        // The two size fields alone take 8 bytes, so a smaller header size is malformed. Refusing
        // it also guarantees that pos advances and the loop ends.
        if (!r.Ok() || headerSize < 8 || res.begin + dataSize > bytes.size()) {
            ok = false;
            return out;
        }
        if (dataSize > 0) out.push_back(res);
        // Rounds up to the next multiple of 4: an end at 94 gives 96, and 96 stays 96. Padding
        // absent after the last entry merely takes pos past the end, which stops the loop.
        pos = (res.begin + dataSize + 3) & ~std::size_t{3};
    }
    return out;
}

// For ASCII class names, which Windows compares without regard to case. The mask keeps the
// argument within the range toupper is defined for.
std::string Upper(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(static_cast<char>(std::toupper(static_cast<int>(c & 0x7F))));
    return out;
}

// The control kind a template item stands for: its window class and the
// low bits of its style.
std::optional<ResControlKind> KindOf(const Reader::NameOrId& cls, std::uint32_t style) {
    const bool button = cls.id ? *cls.id == kButtonAtom : Upper(cls.name) == "BUTTON";
    const bool stat = cls.id ? *cls.id == kStaticAtom : Upper(cls.name) == "STATIC";
    // The low four bits of a button's style select its type, so they are compared as a number and
    // not tested as flags. A button of another type falls through to nullopt, while a static
    // control is accepted whatever its low bits.
    if (button && (style & 0xF) == BS_PUSHBUTTON) return ResControlKind::PushButton;
    if (button && (style & 0xF) == BS_AUTOCHECKBOX) return ResControlKind::CheckBox;
    if (stat) return ResControlKind::StaticText;
    return std::nullopt;
}

// A fatal failure in SetUp keeps the test body from running, so the tests can rely on readable
// bytes, well-formed entries and a non-null table. bytes_ must stay unchanged, because the entries
// and readers refer into it.
class ResourceScript : public ::testing::Test {
  protected:
    void SetUp() override {
        bytes_ = ReadFile(DV_RESOURCE_RES);
        ASSERT_FALSE(bytes_.empty()) << "cannot read " << DV_RESOURCE_RES;
        bool ok = false;
        entries_ = Entries(bytes_, ok);
        ASSERT_TRUE(ok) << "malformed .res file";
        table_ = DvModuleResources();
        ASSERT_NE(table_, nullptr);
    }
    std::vector<unsigned char> bytes_;
    std::vector<Resource> entries_;
    const ResourceTable* table_ = nullptr;
};

TEST_F(ResourceScript, HoldsExactlyTheDialogAndTheStringBlockInUsEnglish) {
    ASSERT_EQ(entries_.size(), 2u);
    for (const Resource& r : entries_) {
        // Fatal because the optional ids are dereferenced below without another check.
        ASSERT_TRUE(r.type.id && r.name.id) << "resources are numbered";
        EXPECT_EQ(r.language, 1033);
    }
    EXPECT_EQ(*entries_[0].type.id, kDialogType);
    EXPECT_EQ(*entries_[0].name.id, IDD_PANEL);
    EXPECT_EQ(*entries_[1].type.id, kStringType);
    // For string 113 the block is 113 / 16 + 1 = 8, which covers the ids 112 to 127.
    EXPECT_EQ(*entries_[1].name.id, IDS_LIBDESCRIPTION / 16 + 1);  // strings come in blocks of 16
}

TEST_F(ResourceScript, StringBlockHoldsOnlyTheDescriptionAsTheTableDoes) {
    ASSERT_EQ(entries_.size(), 2u);
    ASSERT_EQ(table_->stringCount, 1u);
    const Resource& block = entries_[1];
    Reader r(bytes_, block.begin, block.begin + block.size);
    // A block is 16 counted strings without terminators, and an unused slot is just a zero length.
    // All of them must be read in turn, as a string's place depends on the lengths before it.
    for (int i = 0; i < 16; ++i) {
        const std::uint16_t length = r.Word();
        std::u16string s;
        for (int k = 0; k < length; ++k) s.push_back(r.Word());
        ASSERT_TRUE(r.Ok()) << "string " << i << " runs past the block";
        // The reverse of the block formula: in block 8, slot 1 is (8 - 1) * 16 + 1 = 113.
        if ((block.name.id.value() - 1) * 16 + i == IDS_LIBDESCRIPTION) {
            EXPECT_EQ(s, std::u16string(table_->strings[0].text));
        } else {
            EXPECT_TRUE(s.empty()) << "string " << i << " of the block";
        }
    }
}

TEST_F(ResourceScript, DialogTemplateMatchesTheTableFieldByField) {
    ASSERT_EQ(entries_.size(), 2u);
    ASSERT_EQ(table_->dialogCount, 1u);
    const ResDialog& want = table_->dialogs[0];
    const Resource& dialog = entries_[0];
    Reader r(bytes_, dialog.begin, dialog.begin + dialog.size);

    // The extended template's header.
    EXPECT_EQ(r.Word(), 1);       // version
    EXPECT_EQ(r.Word(), 0xFFFF);  // extended form
    EXPECT_TRUE(want.extended);
    r.Dword();                 // help id
    EXPECT_EQ(r.Dword(), 0u);  // extended style
    EXPECT_EQ(r.Dword(), want.style);
    const std::uint16_t count = r.Word();
    // Coordinates are signed 16-bit values, so 0xFFFF has to compare as -1 and not as 65535.
    EXPECT_EQ(static_cast<short>(r.Word()), 0);  // x
    EXPECT_EQ(static_cast<short>(r.Word()), 0);  // y
    EXPECT_EQ(static_cast<short>(r.Word()), want.cx);
    EXPECT_EQ(static_cast<short>(r.Word()), want.cy);
    const Reader::NameOrId menu = r.Name();
    EXPECT_TRUE(!menu.id && menu.name.empty()) << "no menu";
    const Reader::NameOrId cls = r.Name();
    EXPECT_TRUE(!cls.id && cls.name.empty()) << "the standard dialog class";
    EXPECT_EQ(r.Text(), u"") << "no caption";
    EXPECT_EQ(want.caption, nullptr);
    // The font fields are present only because the style includes DS_SETFONT; without it the items
    // would follow at once.
    EXPECT_EQ(r.Word(), want.pointSize);
    r.Word();   // weight
    r.Read(1);  // italic
    r.Read(1);  // character set
    EXPECT_EQ(r.Text(), std::u16string(want.fontName));
    ASSERT_TRUE(r.Ok());

    ASSERT_EQ(count, want.itemCount);
    for (std::size_t i = 0; i < want.itemCount; ++i) {
        const ResDialogItem& item = want.items[i];
        SCOPED_TRACE("control " + std::to_string(item.id));
        // Each item starts on a 4-byte boundary of the template. Aligning by file offset comes to
        // the same, because the data of a .res entry itself begins at a multiple of 4.
        r.Align(4);
        r.Dword();                 // help id
        EXPECT_EQ(r.Dword(), 0u);  // extended style
        const std::uint32_t style = r.Dword();
        EXPECT_EQ(style, item.style);
        EXPECT_EQ(static_cast<short>(r.Word()), item.x);
        EXPECT_EQ(static_cast<short>(r.Word()), item.y);
        EXPECT_EQ(static_cast<short>(r.Word()), item.cx);
        EXPECT_EQ(static_cast<short>(r.Word()), item.cy);
        EXPECT_EQ(r.Dword(), item.id);
        // The class alone cannot tell a push button from a check box, so the style read above goes
        // in with it.
        const std::optional<ResControlKind> kind = KindOf(r.Name(), style);
        ASSERT_TRUE(kind.has_value()) << "an unknown control class";
        EXPECT_EQ(*kind, item.kind);
        const Reader::NameOrId title = r.Name();
        EXPECT_FALSE(title.id.has_value());
        EXPECT_EQ(title.name, std::u16string(item.text));
        // The length of the creation data that ends an item. Its bytes are skipped so that the
        // next item is read from the right place.
        const std::uint16_t extra = r.Word();
        for (int k = 0; k < extra; ++k) r.Read(1);
        // Stops at the first item that runs short, before the zeros of failed reads cause
        // misleading mismatches in the items after it.
        ASSERT_TRUE(r.Ok());
    }
}

}  // namespace

#endif  // DV_RESOURCE_RES
