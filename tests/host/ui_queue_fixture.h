// The fixture of the main thread's queue tests: fresh host and Windows
// sides, and a log the main thread's callbacks append to.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/host/ui.h"
#include "sim/win32/win32_control.h"

namespace uiqueue {

class UiQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::ui::Reset();
        sim::win32::Reset();
    }
    void TearDown() override { sim::ui::Reset(); }

    // Appends to the log from the main thread only (callbacks run there).
    std::function<void()> Note(std::string s) {
        return [this, s] { log.push_back(s); };
    }
    std::vector<std::string> log;
};

}  // namespace uiqueue
