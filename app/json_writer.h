// A JSON text written as it is produced, without a document tree: the same
// characters nlohmann::json's dump gives for the same values (its number
// forms, its string escapes, its pretty layout), for files too large to
// build as a tree first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class JsonWriter {
  public:
    // indent < 0: compact, as dump(); otherwise as dump(indent). With
    // replaceInvalid, bytes that are not UTF-8 become U+FFFD (dump's
    // error_handler_t::replace); without, they throw as dump() throws.
    JsonWriter(std::string& out, int indent, bool replaceInvalid)
        : out_(out), indent_(indent), replace_(replaceInvalid) {}

    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    // The next member's name, inside an object; its value follows.
    void Key(std::string_view name);

    void String(std::string_view s);
    void Int(std::int64_t v);
    void UInt(std::uint64_t v);
    void Double(double v);
    void Bool(bool v);
    void Null();
    // A value already written as JSON text (in this writer's layout).
    void Raw(std::string_view json);

    // A member: its name, then its value.
    void String(std::string_view name, std::string_view s) { Key(name), String(s); }
    void Int(std::string_view name, std::int64_t v) { Key(name), Int(v); }
    void UInt(std::string_view name, std::uint64_t v) { Key(name), UInt(v); }
    void Double(std::string_view name, double v) { Key(name), Double(v); }
    void Bool(std::string_view name, bool v) { Key(name), Bool(v); }
    // null for an empty text.
    void StringOrNull(std::string_view name, std::string_view s) {
        Key(name);
        if (s.empty())
            Null();
        else
            String(s);
    }

  private:
    void Open(char bracket);
    void Close(char bracket);
    // Before a value: the separator and line break its place asks for.
    void BeforeValue();
    void NewLine(std::size_t depth);
    void Quoted(std::string_view s);

    struct Level {
        bool object = false;
        std::size_t count = 0;
    };
    std::string& out_;
    int indent_;
    bool replace_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

}  // namespace app
