/*
 * Appends JSON text straight to the caller's string, keeping only a stack of open brackets with
 * their entry counts and a flag set by a key. Keys and values pass through BeforeValue, which
 * places commas and line breaks from that state, so Begin and End calls must pair up and a key
 * must be followed by one value. Escaped strings and floating-point numbers are left to
 * nlohmann::json.
 */
#include "app/json_writer.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace app {

void JsonWriter::NewLine(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

// The key has already counted the member and broken the line, so its value only clears the flag.
// Otherwise the count decides: the first entry goes from 0 to 1 without a comma, the second from 1
// to 2 with one.
void JsonWriter::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& l = levels_.back();
    if (l.count++ > 0) out_ += ',';
    if (indent_ >= 0) NewLine(levels_.size());
}

void JsonWriter::Open(char bracket) {
    BeforeValue();
    out_ += bracket;
    levels_.push_back({bracket == '{', 0});
}

// Needs an open level. It is popped before the line break, so the closing bracket lines up with
// the line that opened it.
void JsonWriter::Close(char bracket) {
    const bool any = levels_.back().count > 0;
    levels_.pop_back();
    // An empty object or array stays on its line: {} and [].
    if (any && indent_ >= 0) NewLine(levels_.size());
    out_ += bracket;
}

void JsonWriter::Key(std::string_view name) {
    BeforeValue();
    Quoted(name);
    out_ += indent_ >= 0 ? ": " : ":";
    afterKey_ = true;
}

void JsonWriter::Quoted(std::string_view s) {
    // Plain printable ASCII is written as it is; anything else (escapes,
    // control characters, UTF-8 and bytes that are not) the way the library
    // writes it.
    bool plain = true;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out_ += '"';
        out_.append(s);
        out_ += '"';
        return;
    }
    out_ += nlohmann::json(std::string(s))
                .dump(-1, ' ', false,
                      replace_ ? nlohmann::json::error_handler_t::replace
                               : nlohmann::json::error_handler_t::strict);
}

void JsonWriter::String(std::string_view s) {
    BeforeValue();
    Quoted(s);
}

void JsonWriter::Int(std::int64_t v) {
    BeforeValue();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::UInt(std::uint64_t v) {
    BeforeValue();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::Double(double v) {
    BeforeValue();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    // The library's own shortest form (its dump_float).
    char buf[64];
    out_.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, v));
}

void JsonWriter::Bool(bool v) {
    BeforeValue();
    out_ += v ? "true" : "false";
}

// The text is neither checked nor indented again.
void JsonWriter::Raw(std::string_view json) {
    BeforeValue();
    out_.append(json);
}

void JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
}

}  // namespace app
