// UTF-16 and UTF-8 conversion for the host and Windows stand-ins: the
// string classes, node names, message boxes, dialog texts, debug output and
// module names all convert through these, so one text reads the same
// everywhere. Valid text round-trips; anything malformed becomes U+FFFD.
// Internal to sim/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/strclass.h"

namespace sim::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Appends the UTF-8 form of one code point; invalid ones become U+FFFD.
inline void AppendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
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

// Decodes UTF-8, accepting only the shortest form of scalar values up to
// U+10FFFF without surrogates. A malformed sequence becomes one U+FFFD for
// its longest valid beginning (or for a single byte that cannot start one),
// and decoding resumes at the first byte that broke it.
inline std::u16string FromUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::u16string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int extra;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        char32_t c;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1;
            c = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2;
            c = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3;
            c = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;  // no overlong forms
            if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            // A stray continuation byte or a byte that never starts a sequence.
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            const unsigned char min = k == 0 ? lo : 0x80;
            const unsigned char max = k == 0 ? hi : 0xBF;
            if (j >= n || s[j] < min || s[j] > max) {
                ok = false;
                break;
            }
            c = (c << 6) | (s[j] & 0x3F);
        }
        AppendUtf16(out, ok ? c : kReplacement);
        i = j;
    }
    return out;
}

inline std::u16string Copy(const MCHAR* s) {
    return s ? std::u16string(s) : std::u16string();
}

}  // namespace sim::text
