// Sessions in which the scene changes under a running capture, played as a
// user and the host would on the strict stand-ins, with the real module
// loaded through the host's loader: a mapped bone deleted, a scene opened,
// imported or started anew with the page closed, the host shut down with the
// page closed, a mapped bone deleted with the page closed after a setup, the
// module unloaded while a setup is held, and Escape pressed while no capture
// runs. Run under
// AddressSanitizer, a stale node or a tick left running is a report; each
// session also ends in a state whose enable rules hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/dvpdk.h"
#include "plugin/plugin.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/library.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/dvpdk/pad.h"
#include "sim/dvpdk/rotation.h"
#include "sim/host/bvh_import.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/loader.h"
#include "sim/host/notify.h"
#include "sim/host/scenefile.h"
#include "sim/host/ui.h"
#include "sim/win32/win32_control.h"

namespace {

namespace fs = std::filesystem;

const std::string kModule = DV_BIN_DIR "/DRAVOLINPlugin.dlu";
const std::string kSkeleton = "/usr/share/assimp/models/BVH/01_01.bvh";

struct Buttons {
    bool boneSettings, captureStart, captureStop, reset;
};

bool Enabled(HWND page, int id) {
    auto c = sim::ui::FindControl(page, id);
    return c && c->enabled;
}

Buttons Read(HWND page) {
    return {Enabled(page, IDC_BONE_SETTINGS), Enabled(page, IDC_CAPTURE_START),
            Enabled(page, IDC_CAPTURE_STOP), Enabled(page, IDC_BONE_SETTINGS_RESET)};
}

// What a user and the stand-ins can see must be one row of the enable
// rules, and the timer and the pad must agree with it: ticking exactly while
// the page shows a capture. With the page closed only the timer and the pad
// can be seen, and no capture may be left without a page to stop it from.
void ExpectRulesHold(HWND page, const char* where) {
    SCOPED_TRACE(where);
    const bool capturing = sim::win32::ActiveTimerCount() > 0;
    if (page == nullptr || !sim::ui::IsWindowAlive(page)) {
        EXPECT_FALSE(capturing);
        EXPECT_EQ(sim::win32::CallbacksInFlight(), 0u);
        EXPECT_FALSE(simdv::PadActive());
        return;
    }
    const Buttons b = Read(page);
    const bool notSet = b.boneSettings && !b.captureStart && !b.captureStop && !b.reset;
    const bool setupStarted = !b.boneSettings && !b.captureStart && !b.captureStop && !b.reset;
    const bool ready = b.boneSettings && b.captureStart && !b.captureStop;  // completed or stopped
    const bool running = !b.boneSettings && !b.captureStart && b.captureStop && !b.reset;
    EXPECT_TRUE(notSet || setupStarted || ready || running)
        << "buttons " << b.boneSettings << b.captureStart << b.captureStop << b.reset;
    EXPECT_EQ(capturing, running);
    EXPECT_EQ(simdv::PadActive(), running);
    if (!running) {
        EXPECT_EQ(sim::win32::CallbacksInFlight(), 0u);
    }
}

class SceneLifetime : public ::testing::Test {
  protected:
    void SetUp() override {
        simdv::Reset();
        sim::win32::Reset();
        sim::ui::Reset();
        sim::ResetHost();
        sim::ResetNotifications();
        sim::ClearDebugLines();
        if (!fs::exists(kSkeleton)) GTEST_SKIP() << kSkeleton << " not installed";
        sim::BvhImportOptions opt;
        opt.motion = false;
        std::string error;
        ASSERT_TRUE(sim::ImportBvh(kSkeleton, opt, nullptr, &error)) << error;
        device = simdv::PlugDevice();
        simdv::UseAutomaticMapper();
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);

        module = sim::LoadPlugin(kModule, &error);
        ASSERT_NE(module, nullptr) << error;
        for (ClassDesc* cd : module->Classes())
            if (cd->SuperClassID() == UTILITY_CLASS_ID) utility = cd;
        ASSERT_NE(utility, nullptr);
        page = OpenPage();
        ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
        const Buttons b = Read(page);
        ASSERT_TRUE(b.captureStart && b.reset) << "the setup did not complete";
    }

    void TearDown() override {
        if (!module) return;
        sim::ui::CloseUtility();
        ExpectRulesHold(nullptr, "before the module goes");
        module->Unload();
        // The host frees the scene; nothing may still point into it.
        sim::ResetHost();
        sim::ui::Reset();
    }

    HWND OpenPage() {
        EXPECT_TRUE(sim::ui::OpenUtility(utility));
        const auto pages = sim::ui::RollupPages();
        return pages.empty() ? nullptr : pages.back().hwnd;
    }

    // The device shows a new pose and the clock ticks once, so that a pose is
    // waiting to be applied at the end of this turn of the capture loop.
    void TickWithANewPose() {
        simdv::SetJointRotation(device, simdv::kLForeArm, simdv::RotZ(0.2 * ++poses));
        sim::win32::AdvanceClockAndWait(50);
    }

    // "Capture Start" with one step per turn of the capture loop, each run
    // only while the capture's timer runs; the click returns when the capture
    // has ended. A capture still running after the last step is a failure,
    // ended with Escape.
    struct Script {
        std::vector<std::function<void()>> steps;
        int run = 0;
    };
    int Capture(std::vector<std::function<void()>> steps) {
        auto state = std::make_shared<Script>(Script{std::move(steps), 0});
        struct Chain {
            static void Post(std::shared_ptr<Script> s, std::size_t i) {
                sim::ui::PostCallback([s, i] {
                    if (sim::win32::ActiveTimerCount() == 0) return;
                    if (i < s->steps.size()) {
                        s->steps[i]();
                        ++s->run;
                        Post(s, i + 1);
                        return;
                    }
                    ADD_FAILURE() << "the capture still runs after the last step";
                    sim::ui::PostKey(VK_ESCAPE, true);
                    sim::ui::PostKey(VK_ESCAPE, false);
                });
            }
        };
        Chain::Post(state, 0);
        EXPECT_TRUE(sim::ui::Click(page, IDC_CAPTURE_START));
        sim::ui::PumpMessages();  // the chain ends outside the capture
        return state->run;
    }

    DvPdkHandle device = DVPDK_NO_HANDLE;
    std::unique_ptr<sim::LoadedModule> module;
    ClassDesc* utility = nullptr;
    HWND page = nullptr;
    int poses = 0;
};

TEST_F(SceneLifetime, AMappedBoneDeletedDuringACapture) {
    const int steps = Capture({
        [&] { TickWithANewPose(); },
        [&] {
            TickWithANewPose();
            ASSERT_TRUE(sim::TheHost().DeleteNode(sim::TheHost().FindNode("LeftForeArm")));
        },
    });
    EXPECT_EQ(steps, 2);
    ExpectRulesHold(page, "after the deletion");
    const Buttons b = Read(page);
    EXPECT_TRUE(b.boneSettings && !b.captureStart);  // the setup went with the bone
    // The rest of the skeleton goes too; nothing still refers to it.
    sim::TheHost().ClearScene();
    ExpectRulesHold(page, "after the scene was cleared");
}

TEST_F(SceneLifetime, TheSceneReplacedWithThePageClosedDuringACapture) {
    const std::string saved = (fs::path(::testing::TempDir()) / "lifetime_scene.dvs").string();
    std::string error;
    ASSERT_TRUE(sim::SaveScene(saved, &error)) << error;
    struct Row {
        const char* what;
        std::function<void()> replace;
        bool setUpAtOpening;  // the opened scene brings its mapping
    };
    const Row rows[] = {
        {"a scene opened", [&] { EXPECT_TRUE(sim::OpenScene(saved, &error)) << error; }, true},
        {"a file imported",
         [] {
             sim::BvhImportOptions opt;
             opt.motion = false;
             std::string why;
             EXPECT_TRUE(sim::ImportBvh(kSkeleton, opt, nullptr, &why)) << why;
         },
         false},
        {"a new scene", [] { sim::NewScene(); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (!Read(page).captureStart) {
            ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
        }
        const int steps = Capture({
            [] { sim::ui::CloseUtility(); },
            [&] { TickWithANewPose(); },
            [&] {
                TickWithANewPose();
                row.replace();
            },
        });
        EXPECT_EQ(steps, 3);
        ExpectRulesHold(nullptr, "with the page closed");
        page = OpenPage();
        ExpectRulesHold(page, "after opening the page");
        EXPECT_EQ(Read(page).captureStart, row.setUpAtOpening);
        if (!row.setUpAtOpening) {
            // A fresh skeleton for the next row.
            sim::NewScene();
            sim::BvhImportOptions opt;
            opt.motion = false;
            ASSERT_TRUE(sim::ImportBvh(kSkeleton, opt, nullptr, &error)) << error;
        }
    }
    fs::remove(saved);
}

TEST_F(SceneLifetime, TheHostShutDownWithThePageClosedDuringACapture) {
    const int steps = Capture({
        [] { sim::ui::CloseUtility(); },
        [&] { TickWithANewPose(); },
        [&] {
            TickWithANewPose();
            // The host's shut-down: its notice, then the scene goes node by node.
            sim::BroadcastNotification(NOTIFY_HOST_SHUTDOWN);
            sim::TheHost().ClearScene();
        },
    });
    EXPECT_EQ(steps, 3);
    ExpectRulesHold(nullptr, "after the shut-down");
    EXPECT_FALSE(simdv::IsInitialised());  // the library was closed
    EXPECT_TRUE(sim::NotificationRegistrations().empty());
}

TEST_F(SceneLifetime, AMappedBoneDeletedWithThePageClosedAfterASetup) {
    ASSERT_TRUE(sim::ui::CloseUtility());
    // A bone at the end of its chain and the last child of its parent, so
    // that a node made in its place comes at the same position of the scan.
    sim::Node* bone = nullptr;
    for (sim::Node* n : sim::TheHost().AllNodes())
        if (n->Children().empty() && n->Parent()->Children().back() == n) bone = n;
    ASSERT_NE(bone, nullptr);
    sim::Node* parent = bone->Parent();
    const std::string name = bone->NameUtf8();
    const std::shared_ptr<Object> object = bone->ObjectPtr();
    const Matrix3 local = bone->LocalTM(0);
    const void* freed = bone;
    ASSERT_TRUE(sim::TheHost().DeleteNode(bone));
    // The host may give the freed memory to the next node it makes: the old
    // bone list would then name the new node and pass as unchanged.
    const sim::Node* made = sim::TheHost().CreateNode(name, parent, object, local);
    SCOPED_TRACE(static_cast<const void*>(made) == freed
                     ? "the new node took the freed address"
                     : "the new node has an address of its own");
    ExpectRulesHold(nullptr, "with the page closed");

    page = OpenPage();
    ExpectRulesHold(page, "after opening the page");
    const Buttons b = Read(page);
    EXPECT_TRUE(b.boneSettings);
    ASSERT_FALSE(b.captureStart) << "the setup of the deleted bone is still held";
    EXPECT_FALSE(sim::ui::Click(page, IDC_CAPTURE_START));

    // A new setup of the scene as it is now captures as usual.
    ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
    ASSERT_TRUE(Read(page).captureStart);
    const int steps = Capture({
        [&] { TickWithANewPose(); },
        [] {
            sim::ui::PostKey(VK_ESCAPE, true);
            sim::ui::PostKey(VK_ESCAPE, false);
        },
    });
    EXPECT_EQ(steps, 2);
    ExpectRulesHold(page, "after the capture");
}

TEST_F(SceneLifetime, TheModuleUnloadedWhileItsSetupIsHeld) {
    ASSERT_TRUE(sim::ui::CloseUtility());
    // With the page closed the held setup's bones are still watched ...
    const std::vector<sim::NotificationRegistration> held = sim::NotificationRegistrations();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].code, NOTIFY_PRE_DELETE_NODE);
    // ... and nothing of the module is left for the host to call once the
    // module is gone.
    module->Unload();
    EXPECT_TRUE(sim::NotificationRegistrations().empty());
    EXPECT_TRUE(sim::TheHost().DeleteNode(sim::TheHost().FindNode("Hips")));
}

TEST_F(SceneLifetime, EscapePressedWhileNoCaptureRuns) {
    sim::ui::PostKey(VK_ESCAPE, true);
    sim::ui::PostKey(VK_ESCAPE, false);
    sim::ui::PumpMessages();
    ExpectRulesHold(page, "Escape after the setup");
    EXPECT_TRUE(Read(page).captureStart);

    // The next capture runs until Escape is pressed during it.
    const int steps = Capture({
        [&] { TickWithANewPose(); },
        [&] { TickWithANewPose(); },
        [] {
            sim::ui::PostKey(VK_ESCAPE, true);
            sim::ui::PostKey(VK_ESCAPE, false);
        },
    });
    EXPECT_EQ(steps, 3);
    ExpectRulesHold(page, "after the capture");

    sim::ui::PostKey(VK_ESCAPE, true);
    sim::ui::PostKey(VK_ESCAPE, false);
    sim::ui::PumpMessages();
    ExpectRulesHold(page, "Escape after the capture");
    EXPECT_TRUE(Read(page).captureStart);
}

}  // namespace
