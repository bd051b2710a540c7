// The host's debug output: DebugPrint (host/sdk.h) formats printf-style from
// a UTF-16 format and keeps each call's text as one line, in call order.
// Thread-safe (the timer thread prints too).
//
// Conversions: d i u o x X c s p e E f F g G a A and %%, with flags
// (-+ #0), width and precision (numbers or *), and length modifiers
// hh h l ll j z t L. %s takes a narrow UTF-8 char*; %ls, %S and %ws take a
// UTF-16 const MCHAR*; %lc and %C take a UTF-16 unit. Width and precision of
// wide texts count characters. A null text prints "(null)". %n writes
// nothing and prints nothing; an unknown conversion is copied as written.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

#include "host/strclass.h"

namespace sim {

// Every DebugPrint line since start or ClearDebugLines, as formatted (a
// trailing "\n" included when the format had one).
std::vector<std::string> DebugLines();
// How many lines DebugLines would give, and the lines from index first on
// (none when first is past the end): a long session reads what is new
// without copying everything before it.
std::size_t DebugLineCount();
std::vector<std::string> DebugLinesFrom(std::size_t first);
void ClearDebugLines();

// Also write each line to stderr as it is printed. Off at start.
void SetDebugEcho(bool on);

// The formatter behind DebugPrint, returning UTF-8. A null format gives "".
std::string FormatWide(const MCHAR* format, va_list args);

}  // namespace sim
