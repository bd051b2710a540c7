// The host's notifications while the page is open, and while a capture runs
// with the page closed: a new scene, a file opening or an import discards
// the setup (stopping a capture first); so does deleting a bone or a node
// above one; the host's shut-down stops a capture and then closes the
// device library.
#include <algorithm>

#include "panel_fixture.h"
#include "sim/dvpdk/faults.h"
#include "sim/dvpdk/models.h"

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

TEST_F(NotificationTest, WithThePageClosedACaptureStillEndsWithItsScene) {
    struct Row {
        int code;
        bool discards;  // else the shut-down: stopped and the library closed
    };
    const Row rows[] = {{NOTIFY_PRE_FILE_OPEN, true},
                        {NOTIFY_PRE_NEW_SCENE, true},
                        {NOTIFY_PRE_IMPORT, true},
                        {NOTIFY_HOST_SHUTDOWN, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        HWND page = OpenPage();
        SetUpCharacter(page);
        simdv::ResetCallCounts();
        std::size_t callbacks = 0;
        const int steps = Capture(
            page, {[] { ClosePage(); }, [&] { callbacks = sim::BroadcastNotification(row.code); }});
        EXPECT_EQ(steps, 2);
        EXPECT_EQ(callbacks, 1u);
        EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
        EXPECT_EQ(sim::win32::CallbacksInFlight(), 0u);
        EXPECT_EQ(simdv::CallCount("DvPdkDisconnect"), 1);
        EXPECT_EQ(simdv::CallCount("DvPdkFinal"), row.discards ? 0 : 1);
        if (row.discards) {
            ExpectDiscarded();
        } else {
            EXPECT_EQ(theUtil.captureState, Stopped);
        }
        // The capture is over and the page closed: nothing hears the scene
        // now, and deletions only while a setup holds bones.
        EXPECT_EQ(utiltest::HeardCodes(),
                  row.discards ? std::vector<int>{} : std::vector<int>{NOTIFY_PRE_DELETE_NODE});
        if (!row.discards) DiscardOnSceneChange(theUtil);  // the next row sets up anew
        sim::NewScene();
        Humanoid();
    }
}

TEST_F(NotificationTest, DeletingABoneOrANodeAboveOneDiscardsTheSetup) {
    struct Row {
        const char* what;
        const char* deleted;
        bool capturing;
        bool pageOpen;  // during the capture, or at the deletion
        bool discards;
    };
    const Row rows[] = {
        {"a mapped bone, capturing", "LForeArm", true, true, true},
        {"a leaf bone, capturing", "LHand", true, true, true},
        {"a node above every bone, capturing", "Rig", true, true, true},
        {"a mapped bone, capturing with the page closed", "RCalf", true, false, true},
        {"an unrelated mesh, capturing", "Prop", true, true, false},
        {"a mapped bone, set up", "LForeArm", false, true, true},
        {"a node above every bone, set up", "Rig", false, true, true},
        {"an unrelated mesh, set up", "Prop", false, true, false},
        {"a mapped bone, set up, the page closed", "LForeArm", false, false, true},
        {"a node above every bone, set up, the page closed", "Rig", false, false, true},
        {"an unrelated mesh, set up, the page closed", "Prop", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The humanoid under a plain group node, and a mesh beside it.
        sim::NewScene();
        Humanoid();
        sim::SceneBuilder b(sim::TheHost());
        sim::Node* rig = sim::TheHost().CreateNode("Rig");
        ASSERT_TRUE(b.Find("Hips")->SetParent(rig));
        b.Mesh("Prop");
        HWND page = OpenPage();
        SetUpCharacter(page);
        simdv::ResetCallCounts();
        auto remove = [&] { EXPECT_TRUE(sim::TheHost().DeleteNode(b.Find(row.deleted))); };

        if (row.capturing) {
            Steps steps;
            if (!row.pageOpen) steps.push_back([] { ClosePage(); });
            steps.push_back([&] {
                sim::win32::AdvanceClock(50);  // a tick may be running meanwhile
                remove();
            });
            // A capture the deletion did not end goes on; stop it here.
            steps.push_back([] { StopCapture(theUtil); });
            const int run = Capture(page, steps);
            EXPECT_EQ(run, static_cast<int>(steps.size()) - (row.discards ? 1 : 0));
            EXPECT_EQ(sim::win32::CallbacksInFlight(), 0u);
            EXPECT_EQ(simdv::CallCount("DvPdkDisconnect"), 1);
        } else {
            if (!row.pageOpen) ClosePage();
            remove();
            EXPECT_EQ(AllDeviceCalls(), 0);
            // With the page closed, deletions are heard exactly while the
            // setup holds bones.
            if (!row.pageOpen) {
                EXPECT_EQ(utiltest::HeardCodes(), row.discards
                                                      ? std::vector<int>{}
                                                      : std::vector<int>{NOTIFY_PRE_DELETE_NODE});
            }
        }
        if (row.discards) {
            ExpectDiscarded();
        } else {
            EXPECT_EQ(theUtil.captureState, row.capturing ? Stopped : SetupCompleted);
            EXPECT_EQ(theUtil.boneList.size(), static_cast<std::size_t>(kHumanoidBones));
        }
        if (theUtil.hPanel != nullptr) {
            const Buttons kept{true, true, false, true};
            EXPECT_EQ(ButtonsOf(theUtil.hPanel), row.discards ? kOnlyBoneSettings : kept);
            ClosePage();
        }
    }
}

// Deleting a subtree notifies its nodes parents first. The setup is
// discarded at the notification of the node above the bones itself, while
// every bone is still whole, not at a later one for a bone below it.
TEST_F(NotificationTest, ANodeAboveTheBonesDiscardsTheSetupAtItsOwnNotification) {
    sim::SceneBuilder b(sim::TheHost());
    sim::Node* rig = sim::TheHost().CreateNode("Rig");
    ASSERT_TRUE(b.Find("Hips")->SetParent(rig));
    HWND page = OpenPage();
    SetUpCharacter(page);

    // Registered after the page's own callback, so it hears each node just
    // after the system did.
    struct Seen {
        static void OnDelete(void* param, NotifyInfo* info) {
            auto* log = static_cast<std::vector<std::pair<std::string, bool>>*>(param);
            auto* node = static_cast<sim::Node*>(static_cast<INode*>(info->callParam));
            log->push_back({node->NameUtf8(), theUtil.boneList.empty()});
        }
    };
    std::vector<std::pair<std::string, bool>> log;
    ASSERT_EQ(RegisterNotification(Seen::OnDelete, &log, NOTIFY_PRE_DELETE_NODE), 1);

    EXPECT_TRUE(sim::TheHost().DeleteNode(rig));
    UnRegisterNotification(Seen::OnDelete, &log, NOTIFY_PRE_DELETE_NODE);

    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), (std::pair<std::string, bool>{"Rig", true}));
    ExpectDiscarded();
    EXPECT_EQ(ButtonsOf(page), kOnlyBoneSettings);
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
