// The host's string classes (host/strclass.h): UTF-16 and UTF-8 with a
// lossless round trip for valid text and U+FFFD for anything malformed.
#include "host/strclass.h"

#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

bool IsHigh(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLow(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Decodes UTF-8, accepting only the shortest form of scalar values up to
// U+10FFFF without surrogates. A malformed sequence becomes one U+FFFD for
// its longest valid beginning (or for a single byte that cannot start one),
// and decoding resumes at the first byte that broke it.
std::u16string DecodeUtf8(const unsigned char* s, std::size_t n) {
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

}  // namespace

CStr::CStr(const char* s) {
    if (s != nullptr) s_ = s;
}

WStr::WStr(const MCHAR* s) {
    if (s != nullptr) s_ = s;
}

WStr WStr::FromMCHAR(const MCHAR* s) {
    return WStr(s);
}

WStr WStr::FromUTF8(const char* s) {
    WStr r;
    if (s != nullptr) r.s_ = DecodeUtf8(reinterpret_cast<const unsigned char*>(s), std::strlen(s));
    return r;
}

CStr WStr::ToUTF8() const {
    std::string out;
    out.reserve(s_.size());
    for (std::size_t i = 0; i < s_.size(); ++i) {
        const char16_t c = s_[i];
        if (IsHigh(c) && i + 1 < s_.size() && IsLow(s_[i + 1])) {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                                (static_cast<char32_t>(s_[i + 1]) - 0xDC00));
            ++i;
        } else if (IsHigh(c) || IsLow(c)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, c);
        }
    }
    return CStr(out.c_str());
}
