// UTF-16 to UTF-8 conversion shared by the main-thread side of the host
// (message boxes, dialog texts, debug output). Internal to sim/host.
#pragma once

#include <cstddef>
#include <string>

#include "host/win32.h"

namespace sim::text {

// Appends the UTF-8 form of one code point; invalid ones become U+FFFD.
inline void AppendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Reads the code point at s[i] (a surrogate pair counts as one; an unpaired
// surrogate reads as U+FFFD) and moves i past it. s[i] must not be the end.
inline char32_t NextCodePoint(const WCHAR* s, std::size_t& i) {
    char32_t u = s[i++];
    if (u >= 0xD800 && u <= 0xDBFF) {
        char32_t lo = s[i];
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
            ++i;
            return 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        }
        return 0xFFFD;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return 0xFFFD;
    return u;
}

// The UTF-8 form of a null-terminated UTF-16 text; "" for null. At most
// maxChars code points are converted.
inline std::string ToUtf8(const WCHAR* s, std::size_t maxChars = static_cast<std::size_t>(-1)) {
    std::string out;
    if (s == nullptr) return out;
    std::size_t i = 0;
    for (std::size_t n = 0; s[i] != 0 && n < maxChars; ++n) AppendUtf8(out, NextCodePoint(s, i));
    return out;
}

inline std::u16string Copy(const WCHAR* s) {
    return s ? std::u16string(s) : std::u16string();
}

}  // namespace sim::text
