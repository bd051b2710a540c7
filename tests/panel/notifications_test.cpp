// The host's notifications while the page is open: a new scene, a file
// opening or an import discards the setup (stopping a capture first); the
// host's shut-down stops a capture and then closes the device library.
#include <algorithm>

#include "panel_fixture.h"

namespace panel_test {
namespace {

using NotificationTest = PanelTest;

constexpr int kSceneCodes[] = {NOTIFY_PRE_FILE_OPEN, NOTIFY_PRE_NEW_SCENE, NOTIFY_PRE_IMPORT};

TEST_F(NotificationTest, SceneChangesDuringACaptureStopItAndDiscardTheSetup) {
    HWND page = OpenPage();
    for (int code : kSceneCodes) {
        SCOPED_TRACE(code);
        SetUpCharacter(page);
        const DvPdkHandle model = theUtil.characterHandle;
        simdv::ResetCallCounts();
        std::size_t callbacks = 0;
        const int steps = Capture(page, {[&] { callbacks = sim::BroadcastNotification(code); }});
        EXPECT_EQ(steps, 1);
        EXPECT_EQ(callbacks, 1u);
        ExpectDiscarded();
        EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
        EXPECT_EQ(simdv::CallCount("DvPdkJoyPadTerminate"), 1);
        EXPECT_EQ(simdv::CallCount("DvPdkDisconnect"), 1);
        EXPECT_EQ(simdv::CallCount("DvPdkFinal"), 0);
        EXPECT_EQ(ButtonsOf(page), kOnlyBoneSettings);
        EXPECT_TRUE(sim::ui::FindControl(page, IDC_ACCELEROMETER)->enabled);
        EXPECT_EQ(theUtil.characterHandle, model);
        EXPECT_TRUE(simdv::InspectModel(model).has_value());
        EXPECT_FALSE(theUtil.nnbFromScene);
    }
}

TEST_F(NotificationTest, SceneChangesWithACompletedSetupDiscardItWithoutDeviceCalls) {
    HWND page = OpenPage();
    for (int code : kSceneCodes) {
        SCOPED_TRACE(code);
        SetUpCharacter(page);
        const DvPdkHandle model = theUtil.characterHandle;
        theUtil.accelerometerOn = true;
        simdv::ResetCallCounts();

        EXPECT_EQ(sim::BroadcastNotification(code), 1u);

        ExpectDiscarded();
        EXPECT_EQ(AllDeviceCalls(), 0);
        EXPECT_EQ(ButtonsOf(page), kOnlyBoneSettings);
        EXPECT_EQ(theUtil.characterHandle, model);
        EXPECT_TRUE(theUtil.accelerometerOn);
        EXPECT_TRUE(sim::ui::FindControl(page, IDC_ACCELEROMETER)->checked);
        EXPECT_EQ(simdv::InspectModel(model)->device, device);  // still attached
        theUtil.accelerometerOn = false;
    }
}

TEST_F(NotificationTest, WithThePageClosedNoNotificationHasAnyEffect) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    const Bytes held = HeldNnb();
    ClosePage();
    simdv::ResetCallCounts();
    for (int code : {9, 7, 24, 73}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(sim::BroadcastNotification(code), 0u);
        EXPECT_EQ(theUtil.captureState, SetupCompleted);
        EXPECT_EQ(theUtil.boneList.size(), static_cast<std::size_t>(kHumanoidBones));
        EXPECT_EQ(HeldNnb(), held);
        EXPECT_EQ(AllDeviceCalls(), 0);
        EXPECT_TRUE(simdv::IsInitialised());
    }
}

TEST_F(NotificationTest, ShutDownStopsACaptureBeforeFinalisingTheLibrary) {
    struct Row {
        const char* what;
        bool capturing;
        DvPdkResult finalCode;
    };
    const Row rows[] = {
        {"capturing", true, 0},
        {"capturing, the library fails to close", true, -42},
        {"set up", false, 0},
        {"set up, the library fails to close", false, -42},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HWND page = OpenPage();
        SetUpCharacter(page);
        if (row.finalCode != 0) simdv::FailNext("DvPdkFinal", row.finalCode);
        simdv::ResetCallCounts();
        sim::ClearDebugLines();
        sim::ui::ClearMessageBoxes();

        std::size_t callbacks = 0;
        if (row.capturing) {
            EXPECT_EQ(Capture(page, {[&] { callbacks = sim::BroadcastNotification(73); }}), 1);
        } else {
            callbacks = sim::BroadcastNotification(73);
        }

        EXPECT_EQ(callbacks, 1u);
        EXPECT_EQ(simdv::CallCount("DvPdkFinal"), 1);
        EXPECT_EQ(simdv::CallCount("DvPdkDisconnect"), row.capturing ? 1 : 0);
        // The library is closed last: a capture's stop has run before it.
        const std::vector<std::string> log = simdv::CallLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "DvPdkFinal");
        if (row.capturing) {
            const auto disconnect = std::find(log.begin(), log.end(), "DvPdkDisconnect");
            const auto close = std::find(log.begin(), log.end(), "DvPdkFinal");
            EXPECT_LT(disconnect - log.begin(), close - log.begin());
        }
        EXPECT_EQ(simdv::CallCount("DvPdkJoyPadTerminate"), row.capturing ? 1 : 0);
        EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
        // The setup is kept; only a capture is stopped.
        EXPECT_EQ(theUtil.captureState, row.capturing ? Stopped : SetupCompleted);
        EXPECT_EQ(theUtil.boneList.size(), static_cast<std::size_t>(kHumanoidBones));
        if (row.capturing) {
            // The stop's refresh asked the library about the mapping and got
            // its answer, so the library was still open when the capture
            // stopped.
            EXPECT_TRUE(ButtonsOf(page).reset);
        }
        std::vector<std::string> shutDownLines;
        for (const std::string& l : sim::DebugLines()) {
            if (l.find("ShutDown") != std::string::npos) shutDownLines.push_back(l);
        }
        if (row.finalCode == 0) {
            EXPECT_TRUE(shutDownLines.empty());
            EXPECT_FALSE(simdv::IsInitialised());
        } else {
            EXPECT_EQ(shutDownLines, std::vector<std::string>{"[ShutDown()] DvPdkFinal (-42)\n"});
        }
        EXPECT_TRUE(sim::ui::MessageBoxes().empty());
        // A closed library has lost the model: the next row starts from a
        // discarded setup, as after a new scene.
        sim::BroadcastNotification(NOTIFY_PRE_NEW_SCENE);
        ClosePage();
    }
}

}  // namespace
}  // namespace panel_test
