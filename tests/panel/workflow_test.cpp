// A whole session as the user clicks it: set up, capture with the pad's
// auto-key and time step, Escape, save, new scene, reopen the saved scene
// with the page open and capture again without mapping anew.
#include <filesystem>

#include "panel_fixture.h"
#include "sim/dvpdk/pad.h"
#include "tests/common/real_time.h"

namespace panel_test {
namespace {

using WorkflowTest = PanelTest;

constexpr std::uint64_t kAutoKeyButton = 1u << 1;
constexpr std::uint64_t kStepForwardButton = 1u << 4;

TEST_F(WorkflowTest, CaptureSaveAndReopenWithoutMappingAgain) {
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) / "panel_workflow_scene.bin").string();
    sim::Host& host = sim::TheHost();
    HWND page = OpenPage();
    ASSERT_EQ(ButtonsOf(page), kOnlyBoneSettings);

    // "Bone Settings...": the mapping window maps the skeleton.
    SetUpCharacter(page);
    EXPECT_EQ(simdv::MappingWindowOpenCount(), 1);
    EXPECT_EQ(ButtonsOf(page), (Buttons{true, true, false, true}));

    // "Capture Start": the pad toggles auto-key, then steps one frame on;
    // the device's bent elbow reaches the scene; Escape ends it.
    sim::Node* forearm = host.FindNode("LForeArm");
    ASSERT_NE(forearm, nullptr);
    const Matrix3 restForearm = forearm->GetNodeTM(0);
    const TimeValue frame = GetTicksPerFrame();
    const Steps script{
        [&] {
            EXPECT_EQ(ButtonsOf(page), (Buttons{false, false, true, false}));
            simdv::SetJointRotation(device, simdv::kLForeArm, simdv::RotZ(0.8));
            EXPECT_TRUE(simdv::PushPadEvent(PadButtons(kAutoKeyButton)));
            sim::win32::AdvanceClockAndWait(50);
        },
        [&] {
            EXPECT_TRUE(host.Animate());
            EXPECT_TRUE(simdv::PushPadEvent(PadButtons(0)));
            sim::win32::AdvanceClockAndWait(50);
        },
        [&] {
            EXPECT_TRUE(simdv::PushPadEvent(PadButtons(kStepForwardButton)));
            sim::win32::AdvanceClockAndWait(50);
        },
        [&] {
            EXPECT_EQ(host.GetTime(), frame);
            EXPECT_TRUE(simdv::PushPadEvent(PadButtons(0)));
            sim::win32::AdvanceClockAndWait(50);
        },
        [&] {
            EXPECT_TRUE(host.Animate());  // the release toggled nothing
            EXPECT_EQ(host.GetTime(), frame);
            sim::win32::PressKey(VK_ESCAPE);
        },
    };
    const int steps = Capture(page, script);
    EXPECT_EQ(steps, 5);
    EXPECT_EQ(theUtil.captureState, Stopped);
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    EXPECT_EQ(ButtonsOf(page), (Buttons{true, true, false, true}));
    const Matrix3 posed = forearm->GetNodeTM(0);
    EXPECT_GT((posed.GetRow(0) - restForearm.GetRow(0)).Length(), 0.1f);
    const Bytes mapping = HeldNnb();
    ASSERT_FALSE(mapping.empty());

    // Save, then a new scene: the setup goes with the old scene.
    std::string error;
    ASSERT_TRUE(sim::SaveScene(path, &error)) << error;
    sim::NewScene();
    ExpectDiscarded();
    EXPECT_TRUE(host.AllNodes().empty());
    EXPECT_EQ(ButtonsOf(page), kOnlyBoneSettings);

    // Open the saved scene with the page open: the stored mapping sets it
    // up by itself, without the mapping window.
    ASSERT_TRUE(sim::OpenScene(path, &error)) << error;
    EXPECT_TRUE(sim::ui::PumpUntil([] { return theUtil.captureState == SetupCompleted; },
                                   dvtest::kHangGuardMs))
        << Diagnostics();
    EXPECT_EQ(simdv::MappingWindowOpenCount(), 1);
    EXPECT_FALSE(theUtil.nnbFromScene);
    EXPECT_EQ(HeldNnb(), mapping);
    ASSERT_EQ(theUtil.boneList.size(), static_cast<std::size_t>(kHumanoidBones));
    EXPECT_EQ(theUtil.boneList[0].node, host.FindNode("Hips"));
    EXPECT_EQ(ButtonsOf(page), (Buttons{true, true, false, true}));

    // A capture starts at once on the reopened scene.
    simdv::ResetCallCounts();
    const Steps secondScript{
        [] { sim::win32::AdvanceClockAndWait(50); },
        [] { sim::win32::PressKey(VK_ESCAPE); },
    };
    const int again = Capture(page, secondScript);
    EXPECT_EQ(again, 2);
    EXPECT_EQ(theUtil.captureState, Stopped);
    EXPECT_EQ(simdv::CallCount("DvPdkCopyPose"), 1);
    EXPECT_EQ(simdv::MappingWindowOpenCount(), 1);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace panel_test
