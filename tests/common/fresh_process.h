// Cases that check what a process starts with. ctest runs every case in a
// process of its own; a test binary run as a whole runs them all in one.
// Every other case resets what it uses and passes either way, but the
// module's statics as its load leaves them can be seen only before any other
// case has run: such a case starts with DV_REQUIRE_FRESH_PROCESS(), which
// skips it in a whole-binary run with a message saying how to run it.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace dvtest {

// "" when the running case is the first of this process; otherwise why it
// is skipped and how to run it on its own.
std::string NotAFreshProcess();

}  // namespace dvtest

#define DV_REQUIRE_FRESH_PROCESS()                                                              \
    if (const std::string dv_not_fresh_ = ::dvtest::NotAFreshProcess(); !dv_not_fresh_.empty()) \
    GTEST_SKIP() << dv_not_fresh_
