// UTF-16 and UTF-8 conversion for the host and Windows stand-ins: the
// string classes, node names, message boxes, dialog texts, debug output and
// module names all convert through these, so one text reads the same
// everywhere. Valid text round-trips; anything malformed becomes U+FFFD, by
// the rule of sim/utf8.h that every name from outside follows.
// Internal to sim/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/strclass.h"
#include "sim/utf8.h"

namespace sim::text {

// Appends the UTF-16 form of one scalar value (U+10FFFF at most, no
// surrogates; the decoder below gives nothing else).
inline void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// The code point that starts with unit u, given the unit after it (0 when
// there is none); pair tells whether that next unit was taken. An unpaired
// surrogate reads as U+FFFD.
inline char32_t CombineUnits(char32_t u, char32_t next, bool& pair) {
    pair = false;
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (next >= 0xDC00 && next <= 0xDFFF) {
            pair = true;
            return 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
        }
        return kReplacement;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return kReplacement;
    return u;
}

// Reads the code point at s[i] of a null-terminated text (a surrogate pair
// counts as one) and moves i past it. s[i] must not be the terminator.
inline char32_t NextCodePoint(const MCHAR* s, std::size_t& i) {
    bool pair = false;
    const char32_t cp = CombineUnits(s[i], s[i + 1], pair);
    i += pair ? 2 : 1;
    return cp;
}

// The UTF-8 form of a UTF-16 text of known length (zero units included).
inline std::string ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        bool pair = false;
        AppendUtf8(out, CombineUnits(s[i], i + 1 < s.size() ? s[i + 1] : 0, pair));
        i += pair ? 2 : 1;
    }
    return out;
}

// The UTF-8 form of a null-terminated UTF-16 text; "" for null. At most
// maxChars code points are converted.
inline std::string ToUtf8(const MCHAR* s, std::size_t maxChars = static_cast<std::size_t>(-1)) {
    std::string out;
    if (s == nullptr) return out;
    std::size_t i = 0;
    for (std::size_t n = 0; s[i] != 0 && n < maxChars; ++n) AppendUtf8(out, NextCodePoint(s, i));
    return out;
}

// Decodes UTF-8 by the rule of sim/utf8.h.
inline std::u16string FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) AppendUtf16(out, NextScalar(text, i));
    return out;
}

inline std::u16string Copy(const MCHAR* s) {
    return s ? std::u16string(s) : std::u16string();
}

}  // namespace sim::text
