#include "tests/common/fresh_process.h"

namespace dvtest {
namespace {

// Counts the cases started in this process, repetitions included.
class CaseCounter : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo&) override { ++started; }
    int started = 0;
};

CaseCounter* Counter() {
    // Appended before main runs the cases, so it sees the first of them; the
    // listener list owns it.
    static CaseCounter* const counter = [] {
        auto* c = new CaseCounter;
        ::testing::UnitTest::GetInstance()->listeners().Append(c);
        return c;
    }();
    return counter;
}

[[maybe_unused]] CaseCounter* const registered = Counter();

}  // namespace

std::string NotAFreshProcess() {
    const int before = Counter()->started - 1;
    if (before <= 0) return "";
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(t->test_suite_name()) + "." + t->name();
    return name + " checks what a process starts with, and " + std::to_string(before) +
           (before == 1 ? " case" : " cases") +
           " ran before it in this one: run it on its own, as ctest does, with "
           "--gtest_filter=" +
           name;
}

}  // namespace dvtest
