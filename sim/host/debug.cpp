// DebugPrint and the kept debug lines. The format is UTF-16; it is never
// handed to the C library as a whole. Each conversion is parsed here, its
// argument taken with the type the conversion names, and only that one
// conversion is formatted by snprintf from a narrow pattern built here.
#include "sim/host/debug.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "host/sdk.h"
#include "sim/host/ui_text.h"

namespace sim {
namespace {

// Widths and precisions beyond this are cut, so a wild format cannot ask
// for gigabytes of padding.
constexpr int kMaxField = 4096;

// mu guards both lines and echo; each function that touches them takes it first.
struct DebugState {
    std::mutex mu;
    std::vector<std::string> lines;
    bool echo = false;
};

DebugState& State() {
    // Never destroyed: the timer thread may still print while statics go.
    static DebugState* s = new DebugState;
    return *s;
}

// One parsed conversion specification. A width or precision of -1 means that none was given, which
// differs from an explicit 0.
struct Conv {
    std::string flags;
    int width = -1;
    int precision = -1;
    std::string length;  // hh h l ll j z t L (w is taken as l)
    char conv = 0;
    bool leftAlign() const { return flags.find('-') != std::string::npos; }
};

// snprintf of one conversion from a pattern built here (not from the caller).
template <typename T>
void AppendOne(std::string& out, const Conv& sp, T value) {
    // Puts the parsed parts back into a pattern: flags "-", width 8, precision 3, length "l" and
    // conv 'd' give "%-8.3ld". snprintf reads value by length and conv, so a caller must pass the
    // T that they name.
    std::string fmt = "%" + sp.flags;
    if (sp.width >= 0) fmt += std::to_string(sp.width);
    if (sp.precision >= 0) fmt += "." + std::to_string(sp.precision);
    fmt += sp.length;
    fmt.push_back(sp.conv);
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    char small[128];
    // n is the full length without the terminator, even when the text was cut. Up to 127
    // characters fit into small; anything longer is formatted again into a buffer of exactly n + 1
    // bytes.
    int n = std::snprintf(small, sizeof small, fmt.c_str(), value);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.append(small, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt.c_str(), value);
    // Drops the terminator that snprintf needed room for, so no zero byte ends up in the output.
    big.resize(static_cast<std::size_t>(n));
    out += big;
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// Pads an already converted text (UTF-8, chars code points long) to width.
void AppendPadded(std::string& out, const Conv& sp, const std::string& text, std::size_t chars) {
    // The comparison comes before the subtraction because the unsigned difference would wrap for a
    // text longer than the width. A width of -1 or 0 pads nothing.
    std::size_t pad = sp.width > 0 && static_cast<std::size_t>(sp.width) > chars
                          ? static_cast<std::size_t>(sp.width) - chars
                          : 0;
    if (!sp.leftAlign()) out.append(pad, ' ');
    out += text;
    if (sp.leftAlign()) out.append(pad, ' ');
}

std::size_t CountCodePoints(const std::string& utf8) {
    std::size_t n = 0;
    // Counts every byte except UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte letter
    // such as C3 A9 counts once and columns line up by character.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void AppendWideText(std::string& out, const Conv& sp, const MCHAR* s) {
    if (s == nullptr) {
        AppendPadded(out, sp, "(null)", 6);
        return;
    }
    // Without a precision the limit is the largest size_t, which amounts to no limit.
    std::size_t limit =
        sp.precision >= 0 ? static_cast<std::size_t>(sp.precision) : static_cast<std::size_t>(-1);
    std::string text = text::ToUtf8(s, limit);
    AppendPadded(out, sp, text, CountCodePoints(text));
}

void AppendNarrowText(std::string& out, const Conv& sp, const char* s) {
    if (s == nullptr) {
        AppendPadded(out, sp, "(null)", 6);
        return;
    }
    // With a precision the text need not be terminated within it.
    std::size_t n = 0;
    // Precision counts bytes here, while the padding below counts code points. The bound is tested
    // before s[n] is read, so nothing at or beyond the precision is touched.
    if (sp.precision >= 0) {
        while (n < static_cast<std::size_t>(sp.precision) && s[n] != 0) ++n;
    } else {
        n = std::strlen(s);
    }
    std::string text(s, n);
    AppendPadded(out, sp, text, CountCodePoints(text));
}

// ap is taken by reference so that the argument consumed here is also consumed for the caller; the
// next conversion then reads the one after it.
void AppendSigned(std::string& out, Conv sp, va_list& ap) {
    const std::string& l = sp.length;
    if (l == "l") {
        AppendOne(out, sp, va_arg(ap, long));
    } else if (l == "ll") {
        AppendOne(out, sp, va_arg(ap, long long));
    } else if (l == "j") {
        AppendOne(out, sp, va_arg(ap, std::intmax_t));
    } else if (l == "z") {
        AppendOne(out, sp, va_arg(ap, std::make_signed_t<std::size_t>));
    } else if (l == "t") {
        AppendOne(out, sp, va_arg(ap, std::ptrdiff_t));
    } else {
        AppendOne(out, sp, va_arg(ap, int));  // hh, h and none arrive promoted
    }
}

void AppendUnsigned(std::string& out, Conv sp, va_list& ap) {
    const std::string& l = sp.length;
    if (l == "l") {
        AppendOne(out, sp, va_arg(ap, unsigned long));
    } else if (l == "ll") {
        AppendOne(out, sp, va_arg(ap, unsigned long long));
    } else if (l == "j") {
        AppendOne(out, sp, va_arg(ap, std::uintmax_t));
    } else if (l == "z") {
        AppendOne(out, sp, va_arg(ap, std::size_t));
    } else if (l == "t") {
        AppendOne(out, sp, va_arg(ap, std::ptrdiff_t));
    } else {
        AppendOne(out, sp, va_arg(ap, unsigned int));
    }
}

bool IsFlag(MCHAR c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}
bool IsDigit(MCHAR c) {
    return c >= '0' && c <= '9';
}

// Reads digits from i and leaves i on the first character that is not one. Once v is past the cap
// it stops growing, which prevents overflow, but the remaining digits are still skipped: "99999"
// stops at 9999 and returns 4096. With no digits the result is 0.
int ReadNumber(const MCHAR* f, std::size_t& i) {
    long v = 0;
    while (IsDigit(f[i])) {
        if (v <= kMaxField) v = v * 10 + (f[i] - '0');
        ++i;
    }
    return static_cast<int>(v > kMaxField ? kMaxField : v);
}

}  // namespace

std::string FormatWide(const MCHAR* f, va_list args) {
    std::string out;
    if (f == nullptr) return out;
    va_list ap;
    // Works on a copy, so the caller's args are not advanced. The local is also needed for the
    // helpers: where va_list is an array type, the parameter has decayed to a pointer and could
    // not bind to their va_list&.
    va_copy(ap, args);
    std::size_t i = 0;
    while (f[i] != 0) {
        if (f[i] != '%') {
            // NextCodePoint moves i on past what it read, so a surrogate pair becomes one code
            // point.
            text::AppendUtf8(out, text::NextCodePoint(f, i));
            continue;
        }
        // Remembers where the '%' stands, so that a cut-off or unknown conversion can be copied
        // from there.
        const std::size_t start = i++;
        if (f[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        Conv sp;
        while (IsFlag(f[i])) sp.flags.push_back(static_cast<char>(f[i++]));
        if (f[i] == '*') {
            ++i;
            // Arguments must be taken in the order width, precision, value, as the caller passed
            // them.
            int w = va_arg(ap, int);
            // As in printf, a negative width argument means left alignment with its absolute
            // value. INT32_MIN has no positive counterpart, so it goes straight to the cap.
            if (w < 0) {
                sp.flags.push_back('-');
                w = w == INT32_MIN ? kMaxField : -w;
            }
            sp.width = w > kMaxField ? kMaxField : w;
        } else if (IsDigit(f[i])) {
            sp.width = ReadNumber(f, i);
        }
        if (f[i] == '.') {
            ++i;
            if (f[i] == '*') {
                ++i;
                int p = va_arg(ap, int);
                // A negative precision argument counts as no precision at all, as in printf.
                sp.precision = p < 0 ? -1 : (p > kMaxField ? kMaxField : p);
            } else {
                sp.precision = ReadNumber(f, i);  // "." alone means 0
            }
        }
        // These two matter only for c, C, s and S. Lower case is narrow unless l or w is given,
        // and upper case is wide unless h is given: %ls takes UTF-16 and %hS takes narrow text.
        bool wide = false;
        bool narrow = false;
        if (f[i] == 'h') {
            ++i;
            sp.length = "h";
            narrow = true;
            if (f[i] == 'h') sp.length = "hh", ++i;
        } else if (f[i] == 'l') {
            ++i;
            sp.length = "l";
            wide = true;
            // ll clears wide again, so it acts only as an integer length.
            if (f[i] == 'l') sp.length = "ll", wide = false, ++i;
        } else if (f[i] == 'w') {
            ++i;
            sp.length = "l";
            wide = true;
        } else if (f[i] == 'j' || f[i] == 'z' || f[i] == 't' || f[i] == 'L') {
            sp.length = std::string(1, static_cast<char>(f[i++]));
        }
        const MCHAR c = f[i];
        // For "abc%-5" the trailing "%-5" is copied as it stands. This test must come before the
        // ++i below, which would otherwise step over the terminator.
        if (c == 0) {  // a format cut short: copy what there is
            out += text::ToUtf8(f + start);
            break;
        }
        ++i;
        sp.conv = static_cast<char>(c);
        switch (c) {
            case 'd':
            case 'i':
                AppendSigned(out, sp, ap);
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                AppendUnsigned(out, sp, ap);
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (sp.length == "L") {
                    AppendOne(out, sp, va_arg(ap, long double));
                } else {
                    sp.length.clear();  // %lf is a double
                    AppendOne(out, sp, va_arg(ap, double));
                }
                break;
            case 'p':
                // %p takes no length modifier, so one that was parsed is dropped from the pattern.
                sp.length.clear();
                AppendOne(out, sp, va_arg(ap, void*));
                break;
            case 'c':
            case 'C': {
                // Both narrow and wide characters arrive promoted to int, so one va_arg type
                // serves both.
                int v = va_arg(ap, int);
                if ((c == 'C' && !narrow) || wide) {
                    const MCHAR unit[2] = {static_cast<MCHAR>(v), 0};
                    std::string t = text::ToUtf8(unit);
                    AppendPadded(out, sp, t, 1);
                } else {
                    AppendPadded(out, sp, std::string(1, static_cast<char>(v)), 1);
                }
                break;
            }
            case 's':
            case 'S':
                if ((c == 'S' && !narrow) || wide) {
                    AppendWideText(out, sp, va_arg(ap, const MCHAR*));
                } else {
                    AppendNarrowText(out, sp, va_arg(ap, const char*));
                }
                break;
            // The pointer is still taken from the list, so that the conversions after it read
            // their own arguments.
            case 'n':
                (void)va_arg(ap, void*);  // never written through
                break;
            default:  // unknown: copy as written, take no argument
                // Copies from the '%' up to and including the unknown letter, so "%5q" appears
                // unchanged.
                out += text::ToUtf8(std::u16string(f + start, f + i).c_str());
                break;
        }
    }
    va_end(ap);
    return out;
}

std::vector<std::string> DebugLines() {
    auto& s = State();
    std::lock_guard lk(s.mu);
    return s.lines;
}

std::size_t DebugLineCount() {
    auto& s = State();
    std::lock_guard lk(s.mu);
    return s.lines.size();
}

std::vector<std::string> DebugLinesFrom(std::size_t first) {
    auto& s = State();
    std::lock_guard lk(s.mu);
    // Checked first because an iterator beyond the end may not even be formed; after
    // ClearDebugLines an index remembered from earlier can be too large.
    if (first >= s.lines.size()) return {};
    return std::vector<std::string>(s.lines.begin() + static_cast<std::ptrdiff_t>(first),
                                    s.lines.end());
}

void ClearDebugLines() {
    auto& s = State();
    std::lock_guard lk(s.mu);
    s.lines.clear();
}

void SetDebugEcho(bool on) {
    auto& s = State();
    std::lock_guard lk(s.mu);
    s.echo = on;
}

}  // namespace sim

void DebugPrint(const MCHAR* format, ...) {
    // Keeps exceptions from leaving DebugPrint, so a caller need not expect one from a debug line.
    try {
        va_list ap;
        va_start(ap, format);
        // Formatted before the lock is taken, so a long line does not hold up other threads. Lines
        // are therefore ordered by when each call gets the lock, not by when it began.
        std::string line = sim::FormatWide(format, ap);
        va_end(ap);
        auto& s = sim::State();
        std::lock_guard lk(s.mu);
        if (s.echo) {
            // Echo and push_back share one lock, so stderr shows the lines in the order they are
            // kept. fputs stops at a zero byte, such as one from %c with 0, while the kept line
            // holds the full text.
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        }
        // line is moved from here, so the echo has to come before this.
        s.lines.push_back(std::move(line));
    } catch (...) {
        // Out of memory: the line is lost, the caller goes on.
    }
}
