// The host's string classes (host/strclass.h): UTF-16 and UTF-8 with a
// lossless round trip for valid text and U+FFFD for anything malformed.
#include "host/strclass.h"

#include "sim/host/ui_text.h"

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
    if (s != nullptr) r.s_ = sim::text::FromUtf8(s);
    return r;
}

CStr WStr::ToUTF8() const {
    return CStr(sim::text::ToUtf8(std::u16string_view(s_)).c_str());
}
