// The host's string classes. MCHAR is the host's wide character: UTF-16
// in char16_t on every platform.
#pragma once

#include <string>

#include "host/win32.h"

using MCHAR = char16_t;

// A narrow (UTF-8) string.
class CStr {
  public:
    CStr() = default;
    CStr(const char* s);  // NOLINT: implicit like the host's; copies s, null gives ""
    const char* data() const { return s_.c_str(); }
    operator const char*() const { return s_.c_str(); }  // NOLINT
    int Length() const { return static_cast<int>(s_.size()); }
    const std::string& str() const { return s_; }

  private:
    std::string s_;
};

// A wide (UTF-16) string with UTF-8 conversion. Conversion never fails:
// unpaired surrogates and invalid UTF-8 become U+FFFD. In UTF-8, overlong
// forms, encoded surrogates, values above U+10FFFF and cut-off sequences
// are invalid; each broken piece gives one U+FFFD and decoding goes on at
// the byte that broke it. A null pointer gives an empty string everywhere.
class WStr {
  public:
    WStr() = default;
    WStr(const MCHAR* s);  // NOLINT: implicit like the host's
    static WStr FromMCHAR(const MCHAR* s);
    static WStr FromUTF8(const char* s);
    CStr ToUTF8() const;
    const MCHAR* data() const { return s_.c_str(); }
    operator const MCHAR*() const { return s_.c_str(); }  // NOLINT
    int Length() const { return static_cast<int>(s_.size()); }
    const std::u16string& str() const { return s_; }

  private:
    std::u16string s_;
};

using MSTR = WStr;
