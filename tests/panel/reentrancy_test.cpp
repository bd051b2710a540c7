// Work that reaches the system through a modal loop: the mapping window and
// the message boxes dispatch what is pending before they answer, and the
// capture loop's pump serves posted commands. Nothing dispatched there may
// nest a setup or a capture in the running one, free what it uses, or leave
// a state the enable rules do not cover.
#include "device/connection.h"
#include "panel_fixture.h"

namespace panel_test {
namespace {

using ReentrancyTest = PanelTest;

void PostCommand(HWND page, int id, LPARAM lParam = 0) {
    ASSERT_EQ(PostMessageW(page, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), lParam), TRUE);
}

// The scene with its mapping as file bytes, taken from a completed setup,
// which is then discarded.
Bytes SceneWithMapping(HWND page) {
    EXPECT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
    EXPECT_EQ(theUtil.captureState, SetupCompleted) << Diagnostics();
    const Bytes scene = SceneBytes();
    DiscardOnSceneChange(theUtil);
    return scene;
}

TEST_F(ReentrancyTest, CommandsPostedWhileTheMappingWindowIsOpenDoNotNestWork) {
    struct Row {
        const char* what;
        int id;
    };
    const Row rows[] = {
        {"Bone Settings...", IDC_BONE_SETTINGS},
        {"Capture Start", IDC_CAPTURE_START},
        {"Capture Stop", IDC_CAPTURE_STOP},
        {"Bone Settings Reset", IDC_BONE_SETTINGS_RESET},
    };
    HWND page = OpenPage();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DiscardOnSceneChange(theUtil);
        const int windows = simdv::MappingWindowOpenCount();
        PostCommand(page, row.id);  // waits in the queue; the window's loop gets it
        SetUpCharacter(page);
        EXPECT_EQ(sim::ui::PendingMessages(), 0u);
        EXPECT_EQ(simdv::MappingWindowOpenCount(), windows + 1);
        EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
        EXPECT_EQ(sim::win32::TimerCallbackCount(), 0u);
        EXPECT_EQ(ButtonsOf(page), (Buttons{true, true, false, true}));
    }
}

TEST_F(ReentrancyTest, TheCheckBoxStillWorksWhileTheMappingWindowIsOpen) {
    HWND page = OpenPage();
    PostCommand(page, IDC_ACCELEROMETER);
    SetUpCharacter(page);
    EXPECT_TRUE(theUtil.accelerometerOn);
    EXPECT_EQ(simdv::AccelerometerState(device), 1);  // applied again at the attachment
}

TEST_F(ReentrancyTest, ASceneChangeWhileTheMappingWindowIsOpenEndsTheSetup) {
    struct Row {
        const char* what;
        std::function<void()> change;
    };
    const Row rows[] = {
        {"a new scene", [] { sim::NewScene(); }},
        {"a mapped bone deleted",
         [] { EXPECT_TRUE(sim::TheHost().DeleteNode(sim::TheHost().FindNode("LThigh"))); }},
        {"an import", [] { sim::BroadcastNotification(NOTIFY_PRE_IMPORT); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sim::NewScene();
        Humanoid();
        HWND page = OpenPage();
        simdv::ResetCallCounts();
        sim::ui::PostCallback(row.change);

        ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));

        ExpectDiscarded();
        EXPECT_EQ(simdv::CallCount("DvPdkNnbOpenMappingWindow"), 1);
        // The setup went no further than the window.
        EXPECT_EQ(simdv::CallCount("DvPdkNnbIsValid"), 0);
        EXPECT_EQ(simdv::CallCount("DvPdkDravAttachInitPoseModel"), 0);
        EXPECT_EQ(ButtonsOf(page), kOnlyBoneSettings);
        ClosePage();
    }
}

// A scene opened from inside a modal loop of a running setup brings its
// mapping; the interrupted setup leaves it alone, and the command the load
// posts sets the scene up from it afterwards.
TEST_F(ReentrancyTest, ASceneOpenedWhileASetupWaitsOnTheUserKeepsItsMapping) {
    struct Row {
        const char* what;
        bool withBones;  // else the setup stops at its "No bone" message
    };
    const Row rows[] = {{"the mapping window", true}, {"the No bone message", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sim::NewScene();
        Humanoid();
        HWND page = OpenPage();
        const Bytes scene = SceneWithMapping(page);
        const int windows = simdv::MappingWindowOpenCount();
        if (!row.withBones) sim::NewScene();
        std::string error;
        sim::ui::PostCallback([&] { EXPECT_TRUE(sim::LoadSceneBytes(scene, &error)) << error; });
        sim::ui::ClearMessageBoxes();

        ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));

        EXPECT_EQ(sim::ui::MessageBoxes().size(), row.withBones ? 0u : 1u);
        EXPECT_TRUE(theUtil.nnbFromScene);
        EXPECT_GT(theUtil.nnbSize, 0);
        EXPECT_EQ(theUtil.captureState, NotSet);
        EXPECT_EQ(simdv::MappingWindowOpenCount(), windows + (row.withBones ? 1 : 0));
        // The load's "Bone Settings..." waits in the queue.
        sim::ui::PumpMessages();
        EXPECT_EQ(theUtil.captureState, SetupCompleted) << Diagnostics();
        EXPECT_FALSE(theUtil.nnbFromScene);
        EXPECT_EQ(simdv::MappingWindowOpenCount(), windows + (row.withBones ? 1 : 0));
        ClosePage();
    }
}

TEST_F(ReentrancyTest, ThePageReopenedWhileTheMappingWindowIsOpenStartsNoSecondSetup) {
    HWND page = OpenPage();
    sim::ui::PostCallback([] {
        ClosePage();
        OpenPage();
    });
    ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
    EXPECT_EQ(theUtil.captureState, SetupCompleted) << Diagnostics();
    EXPECT_EQ(simdv::MappingWindowOpenCount(), 1);
    ASSERT_NE(theUtil.hPanel, nullptr);
    EXPECT_EQ(ButtonsOf(theUtil.hPanel), (Buttons{true, true, false, true}));
    EXPECT_EQ(sim::NotificationRegistrations().size(), 5u);
}

// The device's message at the opening of the page runs a loop too; a scene
// opened from it leaves its mapping waiting, as a load with the page open
// does, and the next "Bone Settings..." uses it.
TEST_F(ReentrancyTest, ASceneOpenedDuringTheOpeningsDeviceMessageWaitsForTheDevice) {
    HWND page = OpenPage();
    const Bytes scene = SceneWithMapping(page);
    ClosePage();
    std::string error;
    ASSERT_TRUE(sim::LoadSceneBytes(scene, &error)) << error;  // page closed: it waits
    simdv::UnplugDevice(device);
    sim::ui::PostCallback([&] { EXPECT_TRUE(sim::LoadSceneBytes(scene, &error)) << error; });
    sim::ui::ClearMessageBoxes();

    page = OpenPage();

    ASSERT_EQ(sim::ui::MessageBoxes().size(), 1u);
    EXPECT_EQ(sim::ui::MessageBoxes()[0].text, "No DRAVOLIN device");
    EXPECT_TRUE(theUtil.nnbFromScene);
    EXPECT_EQ(theUtil.captureState, NotSet);
    EXPECT_EQ(ButtonsOf(page), kOnlyBoneSettings);
    // The loaded scene posted its "Bone Settings..."; without a device it
    // shows the message again and keeps the data.
    sim::ui::PumpMessages();
    EXPECT_EQ(sim::ui::MessageBoxes().size(), 2u);
    EXPECT_TRUE(theUtil.nnbFromScene);
    device = simdv::PlugDevice();
    ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
    EXPECT_EQ(theUtil.captureState, SetupCompleted) << Diagnostics();
    EXPECT_EQ(simdv::MappingWindowOpenCount(), 1);  // only the first setup's
}

TEST_F(ReentrancyTest, CommandsPostedDuringACaptureThatWouldNestWorkAreIgnored) {
    struct Row {
        const char* what;
        int id;
    };
    const Row rows[] = {
        {"Capture Start", IDC_CAPTURE_START},
        {"Bone Settings...", IDC_BONE_SETTINGS},
        {"Bone Settings Reset", IDC_BONE_SETTINGS_RESET},
    };
    HWND page = OpenPage();
    SetUpCharacter(page);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int windows = simdv::MappingWindowOpenCount();
        const int steps = Capture(page, {[&] { PostCommand(page, row.id); },
                                         [] {
                                             EXPECT_EQ(theUtil.captureState, Capturing);
                                             EXPECT_EQ(sim::win32::ActiveTimerCount(), 1u);
                                         },
                                         [] { StopCapture(theUtil); }});
        EXPECT_EQ(steps, 3);
        EXPECT_EQ(theUtil.captureState, Stopped);
        EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
        EXPECT_EQ(simdv::MappingWindowOpenCount(), windows);
        EXPECT_GT(theUtil.nnbSize, 0);
    }
}

}  // namespace
}  // namespace panel_test
