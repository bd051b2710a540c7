// Opening and closing the page: the notifications it registers, the setup
// from waiting scene data, the discard of a setup whose bones changed, and a
// capture that outlives its page but not its scene.
#include <iterator>

#include "device/connection.h"
#include "panel_fixture.h"
#include "sim/dvpdk/faults.h"

namespace panel_test {
namespace {

using BeginEndTest = PanelTest;

// Saves the scene with its mapping, then loads it back with the page
// closed, so the mapping waits for the next opening.
Bytes LoadWithThePageClosed(HWND page) {
    EXPECT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
    EXPECT_EQ(theUtil.captureState, SetupCompleted);
    const Bytes stored = HeldNnb();
    const Bytes scene = SceneBytes();
    EXPECT_TRUE(sim::ui::CloseUtility());
    std::string error;
    EXPECT_TRUE(sim::LoadSceneBytes(scene, &error)) << error;
    EXPECT_TRUE(theUtil.nnbFromScene);
    EXPECT_EQ(theUtil.captureState, NotSet);
    EXPECT_TRUE(theUtil.boneList.empty());
    EXPECT_EQ(HeldNnb(), stored);
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);  // no page to post to
    return stored;
}

// The scene changes, the shut-down and node deletion, in registration order.
constexpr int kCodes[] = {9, 7, 24, 73, NOTIFY_PRE_DELETE_NODE};

void ExpectListening() {
    const auto regs = sim::NotificationRegistrations();
    ASSERT_EQ(regs.size(), std::size(kCodes));
    for (std::size_t i = 0; i < regs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(regs[i].code, kCodes[i]);
        EXPECT_EQ(regs[i].param, static_cast<void*>(&theUtil));
    }
}

TEST_F(BeginEndTest, TheNotificationsAreRegisteredExactlyWhileThePageIsOpen) {
    EXPECT_TRUE(sim::NotificationRegistrations().empty());
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        OpenPage();
        ExpectListening();
        const auto regs = sim::NotificationRegistrations();
        ASSERT_EQ(regs.size(), std::size(kCodes));
        for (const auto& r : regs) EXPECT_NE(r.proc, nullptr);
        EXPECT_EQ(regs[3].proc, &ShutDown);
        ClosePage();
        EXPECT_TRUE(sim::NotificationRegistrations().empty());
        EXPECT_EQ(theUtil.hPanel, nullptr);
        EXPECT_EQ(theUtil.ip, GetCOREInterface());  // kept for a capture outliving the page
        EXPECT_TRUE(sim::ui::RollupPages().empty());
    }
}

TEST_F(BeginEndTest, AHeldSetupHearsDeletionsWithThePageClosedRegisteredOnce) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    for (int closing = 0; closing < 2; ++closing) {
        SCOPED_TRACE(closing);
        ClosePage();
        EXPECT_EQ(utiltest::HeardCodes(), std::vector<int>{NOTIFY_PRE_DELETE_NODE});
        OpenPage();
        // The scene ones join the deletion one, which stayed.
        EXPECT_EQ(utiltest::HeardCodes(), (std::vector<int>{NOTIFY_PRE_DELETE_NODE, 9, 7, 24, 73}));
    }
    ClosePage();
    EXPECT_EQ(sim::RegistrationCallsFor(NOTIFY_PRE_DELETE_NODE).registers, 1u);
    EXPECT_EQ(sim::RegistrationCallsFor(NOTIFY_PRE_DELETE_NODE).unregisters, 0u);
    EXPECT_EQ(sim::RegistrationCallsFor(NOTIFY_PRE_NEW_SCENE).registers, 3u);  // every opening
    EXPECT_EQ(sim::RegistrationCallsFor(NOTIFY_PRE_NEW_SCENE).unregisters, 3u);

    // A bone deleted now discards the setup at once, and the watch goes
    // with the bones it watched.
    ASSERT_TRUE(sim::TheHost().DeleteNode(sim::TheHost().FindNode("LHand")));
    ExpectDiscarded();
    EXPECT_TRUE(sim::NotificationRegistrations().empty());
    EXPECT_EQ(sim::RegistrationCallsFor(NOTIFY_PRE_DELETE_NODE).unregisters, 1u);
    EXPECT_EQ(ButtonsOf(OpenPage()), kOnlyBoneSettings);
}

TEST_F(BeginEndTest, WaitingSceneDataIsSetUpAtOpeningWithoutTheWindow) {
    const Bytes stored = LoadWithThePageClosed(OpenPage());
    const int windows = simdv::MappingWindowOpenCount();
    simdv::ResetCallCounts();

    HWND page = OpenPage();

    EXPECT_EQ(theUtil.captureState, SetupCompleted) << Diagnostics();
    EXPECT_FALSE(theUtil.nnbFromScene);
    EXPECT_EQ(simdv::MappingWindowOpenCount(), windows);
    EXPECT_EQ(simdv::CallCount("DvPdkNnbLoadFromMem"), 1);
    EXPECT_EQ(HeldNnb(), stored);
    ASSERT_EQ(theUtil.boneList.size(), static_cast<std::size_t>(kHumanoidBones));
    EXPECT_EQ(theUtil.boneList[0].node, sim::TheHost().FindNode("Hips"));  // the loaded scene's
    EXPECT_EQ(ButtonsOf(page), (Buttons{true, true, false, true}));
}

TEST_F(BeginEndTest, ADeviceFailureAtOpeningKeepsTheWaitingData) {
    struct Row {
        const char* what;
        std::function<void(DvPdkHandle&)> breakDevice;
        std::function<void(DvPdkHandle&)> mend;
        const char* text;
    };
    const Row rows[] = {
        {"library does not start", [](DvPdkHandle&) { simdv::FailNext("DvPdkInit", -1); },
         [](DvPdkHandle&) {}, "DRAVOLIN device was not initialized"},
        {"no device connected", [](DvPdkHandle& d) { simdv::UnplugDevice(d); },
         [](DvPdkHandle& d) { d = simdv::PlugDevice(); }, "No DRAVOLIN device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes stored = LoadWithThePageClosed(OpenPage());
        const int windows = simdv::MappingWindowOpenCount();
        row.breakDevice(device);
        sim::ui::ClearMessageBoxes();

        HWND page = OpenPage();

        const auto boxes = sim::ui::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "Connect valid DRAVOLIN");
        EXPECT_EQ(boxes[0].text, row.text);
        EXPECT_EQ(boxes[0].style, 0x30u);
        EXPECT_EQ(boxes[0].owner, sim::ui::MainWindow());
        EXPECT_TRUE(theUtil.nnbFromScene);
        EXPECT_EQ(HeldNnb(), stored);
        EXPECT_EQ(theUtil.captureState, NotSet);
        EXPECT_EQ(ButtonsOf(page), kOnlyBoneSettings);
        EXPECT_EQ(sim::NotificationRegistrations().size(), std::size(kCodes));

        // The next "Bone Settings..." uses the waiting data.
        row.mend(device);
        ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
        EXPECT_EQ(theUtil.captureState, SetupCompleted) << Diagnostics();
        EXPECT_FALSE(theUtil.nnbFromScene);
        EXPECT_EQ(simdv::MappingWindowOpenCount(), windows);
    }
}

TEST_F(BeginEndTest, OpeningDiscardsASetupWhoseBonesChanged) {
    struct Row {
        const char* what;
        std::function<void()> change;
        bool discarded;
    };
    const Row rows[] = {
        {"scene unchanged", [] {}, false},
        {"a mesh added", [] { sim::SceneBuilder(sim::TheHost()).Mesh("Body"); }, false},
        {"a bone added",
         [] {
             sim::SceneBuilder b(sim::TheHost());
             b.Bone("Tail", b.Find("Hips"), sim::Translation({0, -5, 0}));
         },
         true},
        {"a bone deleted", [] { sim::TheHost().DeleteNode(sim::TheHost().FindNode("LFoot")); },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh copy of the skeleton; the setup below is made on it.
        sim::NewScene();
        Humanoid();
        HWND page = OpenPage();
        SetUpCharacter(page);
        const DvPdkHandle model = theUtil.characterHandle;
        const Bytes held = HeldNnb();
        ClosePage();
        row.change();
        simdv::ResetCallCounts();

        page = OpenPage();

        EXPECT_EQ(theUtil.characterHandle, model);  // the model stays in the library
        if (row.discarded) {
            ExpectDiscarded();
            EXPECT_EQ(ButtonsOf(page), kOnlyBoneSettings);
        } else {
            EXPECT_EQ(theUtil.captureState, SetupCompleted);
            EXPECT_EQ(theUtil.boneList.size(), static_cast<std::size_t>(kHumanoidBones));
            EXPECT_EQ(theUtil.poseTable.size(), static_cast<std::size_t>(kHumanoidBones));
            EXPECT_EQ(HeldNnb(), held);
            EXPECT_EQ(ButtonsOf(page), (Buttons{true, true, false, true}));
        }
        EXPECT_EQ(simdv::CallCount("DvPdkDisconnect"), 0);  // there was no capture to stop
        ClosePage();
    }
}

TEST_F(BeginEndTest, ClosingDuringACaptureLeavesItRunningAndListening) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    int copiesBefore = 0;
    const Steps script{
        [] { ClosePage(); },
        [&] {
            EXPECT_EQ(theUtil.captureState, Capturing);
            EXPECT_EQ(theUtil.hPanel, nullptr);
            EXPECT_EQ(theUtil.ip, GetCOREInterface());
            ExpectListening();
            EXPECT_EQ(sim::win32::ActiveTimerCount(), 1u);
            copiesBefore = simdv::CallCount("DvPdkCopyPose");
            sim::win32::AdvanceClockAndWait(100);
        },
        [&] {
            // The ticks go on sampling without the page.
            EXPECT_EQ(simdv::CallCount("DvPdkCopyPose"), copiesBefore + 2);
            HWND again = OpenPage();
            ExpectListening();  // one entry each, not two
            EXPECT_EQ(ButtonsOf(again), (Buttons{false, false, true, false}));
            EXPECT_TRUE(sim::ui::Click(again, IDC_CAPTURE_STOP));
        },
    };
    const int steps = Capture(page, script);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(theUtil.captureState, Stopped);
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    EXPECT_EQ(ButtonsOf(theUtil.hPanel), (Buttons{true, true, false, true}));
    ExpectListening();  // the page is open again
    ClosePage();
    // The stopped capture's setup still holds its bones.
    EXPECT_EQ(utiltest::HeardCodes(), std::vector<int>{NOTIFY_PRE_DELETE_NODE});
}

TEST_F(BeginEndTest, ACaptureEndingWithThePageClosedStopsHearingTheScene) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    const int steps = Capture(page, {[] { ClosePage(); }, [] { StopCapture(theUtil); }});
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(theUtil.captureState, Stopped);
    // Only deletions are still heard: the setup holds its bones.
    EXPECT_EQ(utiltest::HeardCodes(), std::vector<int>{NOTIFY_PRE_DELETE_NODE});
    // As before the capture: with the page closed, a scene change leaves the
    // setup for the next opening to check.
    EXPECT_EQ(sim::BroadcastNotification(NOTIFY_PRE_NEW_SCENE), 0u);
    EXPECT_EQ(theUtil.boneList.size(), static_cast<std::size_t>(kHumanoidBones));
}

TEST_F(BeginEndTest, ReopeningDuringACaptureOnChangedBonesStopsAndDiscards) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    simdv::ResetCallCounts();
    const Steps script{
        [] { ClosePage(); },
        [] {
            sim::SceneBuilder b(sim::TheHost());
            b.Bone("Tail", b.Find("Hips"), sim::Translation({0, -5, 0}));
            OpenPage();
        },
    };
    const int steps = Capture(page, script);
    EXPECT_EQ(steps, 2);
    ExpectDiscarded();
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    EXPECT_EQ(simdv::CallCount("DvPdkDisconnect"), 1);
    EXPECT_EQ(simdv::CallCount("DvPdkJoyPadTerminate"), 1);
    EXPECT_EQ(ButtonsOf(theUtil.hPanel), kOnlyBoneSettings);
}

}  // namespace
}  // namespace panel_test
