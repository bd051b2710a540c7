// The device stand-in's mapping window on Windows is a real modal window:
// while it is open it is a top-level window of its own, the host's window
// it opened over is disabled, and the host's queue is served; once the
// user has mapped, it is gone and the host's window takes input again.
#include <gtest/gtest.h>

#include "device/dvpdk.h"
#include "sim/dvpdk/library.h"
#include "sim/host/ui.h"
#include "tests/dvpdk/dvpdk_test_util.h"

namespace {

TEST(MappingWindow, IsAModalWindowOverTheHostsWindowWhileItIsOpen) {
    sim::ui::Reset();
    simdv::Reset();
    ASSERT_EQ(DvPdkInit(), DVPDK_OK);
    const DvPdkHandle model = dvtest::CreateModel(dvtest::SmallHumanoid());
    ASSERT_NE(model, DVPDK_NO_HANDLE);
    HWND host = sim::ui::MainWindow();
    ASSERT_TRUE(IsWindowEnabled(host));

    bool served = false;
    HWND seen = nullptr, owner = nullptr;
    BOOL hostEnabled = TRUE;
    sim::ui::PostCallback([&] {
        served = true;
        seen = FindWindowW(L"DravolinMappingWindow", nullptr);
        owner = GetWindow(seen, GW_OWNER);
        hostEnabled = IsWindowEnabled(host);
    });
    ASSERT_EQ(DvPdkNnbOpenMappingWindow(model, 0), DVPDK_OK);

    EXPECT_TRUE(served);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(owner, host);
    EXPECT_FALSE(hostEnabled);
    EXPECT_FALSE(IsWindow(seen));
    EXPECT_TRUE(IsWindowEnabled(host));
    int32_t valid = 0;
    EXPECT_EQ(DvPdkNnbIsValid(model, &valid), DVPDK_OK);
    EXPECT_EQ(valid, 1);  // the automatic mapper mapped the humanoid
    simdv::Reset();
}

}  // namespace
