// The one rule by which text from outside becomes valid UTF-8: node names, the joint and bone names
// of BVH and model files, a script's words, message and dialog texts. Valid text stays as it is;
// each malformed sequence becomes one U+FFFD for its longest valid beginning (or for a single byte
// that cannot start one), and reading resumes at the first byte that broke it. Only the shortest
// form of scalar values up to U+10FFFF without surrogates is valid. Standard library only, so the
// BVH reader and the command-line host use it as the host's own texts do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// Reads the scalar value at text[i] by the rule above (U+FFFD for a malformed sequence) and moves
// i past what it took. i must be inside text.
inline char32_t NextScalar(std::string_view text, std::size_t& i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
        ++i;
        return b0;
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
        ++i;
        return kReplacement;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        if (j >= n || s[j] < min || s[j] > max) {
            i = j;
            return kReplacement;
        }
        c = (c << 6) | (s[j] & 0x3F);
    }
    i = j;
    return c;
}

// text made valid by the rule above; valid text comes back unchanged (a valid sequence is the one
// shortest form of its value, which AppendUtf8 writes again).
inline std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) AppendUtf8(out, NextScalar(text, i));
    return out;
}

}  // namespace sim::text
