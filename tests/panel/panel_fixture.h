// Shared set-up of the panel tests: the module attached and its class known
// to the host, fresh stand-ins on a manual clock, a small humanoid skeleton,
// one device plugged in and a mapping the mapping window will answer with.
// Everything is driven as the user and the host do it: the Utilities panel
// opens and closes the page, clicks go to the page, notifications and scene
// files come from the host stand-in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/dvpdk.h"
#include "panel/panel.h"
#include "plugin/DRAVMCUtil.h"
#include "plugin/plugin.h"
#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/library.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/host/classdata.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/notify.h"
#include "sim/host/scene_builder.h"
#include "sim/host/scenefile.h"
#include "sim/host/ui.h"
#include "sim/win32/win32_control.h"
#include "tests/common/static_module.h"
#include "tests/common/utility_fixture.h"

namespace panel_test {

using Bytes = std::vector<std::uint8_t>;
// What a test does during a capture, one step per turn of the capture loop.
using Steps = std::vector<std::function<void()>>;

// A mapping the validity rule accepts for the skeleton Humanoid() builds.
inline constexpr const char* kMapping =
    "hips = Hips\nchest = Chest\nhead = Head\n"
    "l_upperarm = LUpperArm\nl_forearm = LForeArm\nr_upperarm = RUpperArm\nr_forearm = RForeArm\n"
    "l_thigh = LThigh\nl_calf = LCalf\nr_thigh = RThigh\nr_calf = RCalf\n";

inline constexpr int kHumanoidBones = 17;

// The page's four push buttons in one record, as the user sees them.
struct Buttons {
    bool boneSettings = false;
    bool captureStart = false;
    bool captureStop = false;
    bool reset = false;
    bool operator==(const Buttons&) const = default;
};

inline std::string ToString(const Buttons& b) {
    auto on = [](bool v) { return v ? "on" : "off"; };
    return std::string("BoneSettings ") + on(b.boneSettings) + ", CaptureStart " +
           on(b.captureStart) + ", CaptureStop " + on(b.captureStop) + ", Reset " + on(b.reset);
}

inline bool ControlEnabled(HWND page, int id) {
    auto c = sim::ui::FindControl(page, id);
    EXPECT_TRUE(c.has_value()) << "no control " << id;
    return c && c->enabled;
}

inline Buttons ButtonsOf(HWND page) {
    return {ControlEnabled(page, IDC_BONE_SETTINGS), ControlEnabled(page, IDC_CAPTURE_START),
            ControlEnabled(page, IDC_CAPTURE_STOP), ControlEnabled(page, IDC_BONE_SETTINGS_RESET)};
}

// What the page shows with no usable setup (and during a setup's discard).
inline constexpr Buttons kOnlyBoneSettings{true, false, false, false};

// Device-library calls of every operation together.
inline int AllDeviceCalls() {
    int n = 0;
    for (const char* op : simdv::OperationNames()) n += simdv::CallCount(op);
    return n;
}

inline Bytes HeldNnb() {
    if (theUtil.nnbData == nullptr || theUtil.nnbSize < 1) return {};
    return Bytes(theUtil.nnbData, theUtil.nnbData + theUtil.nnbSize);
}

// A chunk's content as the module writes it: a signed 32-bit length, then
// the bytes.
inline Bytes LengthPrefixed(std::int32_t length, const Bytes& body) {
    Bytes out;
    out.reserve(4 + body.size());
    const auto bits = static_cast<std::uint32_t>(length);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    for (std::uint8_t b : body) out.push_back(b);
    return out;
}

struct Chunk {
    USHORT id = 0;
    Bytes content;
};

// A class descriptor with the module's class and super-class ids, put in
// place of the real one: it writes the chunks it is given when the host
// saves, and records the chunks it finds when the host loads.
class StandInClassDesc : public ClassDesc {
  public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"stand-in"; }
    SClass_ID SuperClassID() override { return UTILITY_CLASS_ID; }
    Class_ID ClassID() override { return DRAVMCUTIL_CLASS_ID; }
    const MCHAR* Category() override { return u"stand-in"; }
    BOOL NeedsToSave() override { return TRUE; }
    IOResult Save(ISave* isave) override {
        for (const Chunk& c : toWrite) {
            isave->BeginChunk(c.id);
            ULONG written = 0;
            if (!c.content.empty()) {
                IOResult r =
                    isave->Write(c.content.data(), static_cast<ULONG>(c.content.size()), &written);
                if (r != IO_OK) return r;
            }
            isave->EndChunk();
        }
        return IO_OK;
    }
    IOResult Load(ILoad* iload) override {
        ++loadCalls;
        while (iload->OpenChunk() == IO_OK) {
            Chunk c;
            c.id = iload->CurChunkID();
            c.content.resize(static_cast<std::size_t>(iload->CurChunkLengthLeft()));
            ULONG read = 0;
            if (!c.content.empty() &&
                iload->Read(c.content.data(), static_cast<ULONG>(c.content.size()), &read) != IO_OK)
                return IO_ERROR;
            loaded.push_back(std::move(c));
            iload->CloseChunk();
        }
        return IO_OK;
    }

    std::vector<Chunk> toWrite;
    std::vector<Chunk> loaded;
    int loadCalls = 0;
};

// Runs the stand-in descriptor in place of the module's for the scope.
class SwapClassDesc {
  public:
    explicit SwapClassDesc(ClassDesc* standIn) : standIn_(standIn) {
        sim::UnregisterClassDesc(&theClassDesc);
        sim::RegisterClassDesc(standIn_);
    }
    ~SwapClassDesc() {
        sim::UnregisterClassDesc(standIn_);
        sim::RegisterClassDesc(&theClassDesc);
    }
    SwapClassDesc(const SwapClassDesc&) = delete;
    SwapClassDesc& operator=(const SwapClassDesc&) = delete;

  private:
    ClassDesc* standIn_;
};

// Runs steps on the main thread, one per turn of the capture loop: each step
// posts the next, and a message posted while the pump dispatches waits for
// the pump's next call. A step runs only while a capture runs, so the chain
// ends with the capture. If the last step leaves the capture running, the
// chain records a failure and stops it, so a fault cannot hang the test.
class CaptureScript {
  public:
    explicit CaptureScript(Steps steps) : state_(std::make_shared<State>()) {
        state_->steps = std::move(steps);
    }
    // Queues the first step; the capture loop's pump will run it.
    void Arm() { Post(state_, 0); }
    // Once the capture is over, steps still queued do nothing, so they
    // cannot reach a later capture.
    void Finish() { state_->finished = true; }
    int StepsRun() const { return state_->run; }

  private:
    struct State {
        std::vector<std::function<void()>> steps;
        int run = 0;
        bool finished = false;
    };
    static void Post(std::shared_ptr<State> s, std::size_t i) {
        sim::ui::PostCallback([s, i] {
            if (s->finished || theUtil.captureState != Capturing) return;
            if (i < s->steps.size()) {
                s->steps[i]();
                ++s->run;
                Post(s, i + 1);
                return;
            }
            ADD_FAILURE() << "the capture still runs after the last step";
            StopCapture(theUtil);
        });
    }
    std::shared_ptr<State> state_;
};

// A pad event with both sticks centred and the given buttons held.
inline JoyPadEvent PadButtons(std::uint64_t buttons) {
    JoyPadEvent e{};
    e.stick1X = e.stick1Y = e.stick2X = e.stick2Y = 32767;
    e.buttons = buttons;
    return e;
}

// The host's current scene as file bytes.
inline Bytes SceneBytes() {
    Bytes out;
    std::string error;
    EXPECT_TRUE(sim::SerializeScene(out, &error)) << error;
    return out;
}

// Debug lines and message boxes, for a failure message.
inline std::string Diagnostics() {
    std::string all;
    for (const std::string& l : sim::DebugLines()) all += l;
    for (const auto& b : sim::ui::MessageBoxes()) all += b.caption + ": " + b.text + "\n";
    return all;
}

class PanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The module, as the loader would attach it; once per process.
        ASSERT_NE(testmodule::AttachStaticModule(), nullptr);
        // The utility object as the module's load leaves it. Each case runs
        // in its own process under ctest; this keeps a run of the whole
        // binary in one process meaningful too. First, so that what dropping
        // an earlier case's setup does (its deletion watch unregistered) is
        // not in this case's records.
        theUtil.hPanel = nullptr;
        theUtil.ip = nullptr;
        theUtil.iu = nullptr;
        ResetSetup(theUtil);
        theUtil.characterHandle = DVPDK_NO_HANDLE;
        theUtil.accelerometerOn = false;
        theUtil.nnbFromScene = false;
        sim::win32::Reset();
        simdv::Reset();
        sim::ui::Reset();
        sim::ResetHost();
        sim::ResetNotifications();
        sim::ClearDebugLines();
        sim::RegisterClassDesc(&theClassDesc);
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
        simdv::UseMappingText(kMapping);
        device = simdv::PlugDevice();
        Humanoid();
    }

    void TearDown() override {
        sim::ui::Reset();
        sim::win32::Reset();
    }

    // Hips at the origin; spine, neck and head up +z, arms out to the
    // sides, legs down: 17 bones.
    static void Humanoid() {
        sim::SceneBuilder b(sim::TheHost());
        sim::Node* hips = b.Bone("Hips");
        sim::Node* spine = b.Bone("Spine", hips, sim::Translation({0, 0, 10}));
        sim::Node* chest = b.Bone("Chest", spine, sim::Translation({0, 0, 10}));
        sim::Node* neck = b.Bone("Neck", chest, sim::Translation({0, 0, 10}));
        b.Bone("Head", neck, sim::Translation({0, 0, 5}));
        for (int side = 0; side < 2; ++side) {
            const std::string s = side == 0 ? "L" : "R";
            const float x = side == 0 ? 1.0f : -1.0f;
            sim::Node* upper = b.Bone(s + "UpperArm", chest, sim::Translation({5 * x, 0, 0}));
            sim::Node* fore = b.Bone(s + "ForeArm", upper, sim::Translation({10 * x, 0, 0}));
            b.Bone(s + "Hand", fore, sim::Translation({10 * x, 0, 0}));
            sim::Node* thigh = b.Bone(s + "Thigh", hips, sim::Translation({3 * x, 0, -2}));
            sim::Node* calf = b.Bone(s + "Calf", thigh, sim::Translation({0, 0, -20}));
            b.Bone(s + "Foot", calf, sim::Translation({0, 0, -20}));
        }
    }

    // The user picks the utility in the Utilities panel.
    static HWND OpenPage() {
        EXPECT_TRUE(sim::ui::OpenUtility(&theClassDesc));
        const auto pages = sim::ui::RollupPages();
        EXPECT_EQ(pages.size(), 1u);
        EXPECT_EQ(theUtil.hPanel, pages.empty() ? nullptr : pages[0].hwnd);
        return theUtil.hPanel;
    }

    static void ClosePage() { EXPECT_TRUE(sim::ui::CloseUtility()); }

    // The capture timer keeps real time (it starts on the manual clock
    // here). On Windows it always does: the timer is Windows' own.
    static void UseRealTimeClock() { sim::win32::SetClockMode(sim::win32::ClockMode::RealTime); }

    // "Bone Settings..." with the mapping window; a completed setup.
    static void SetUpCharacter(HWND page) {
        ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
        ASSERT_EQ(theUtil.captureState, SetupCompleted) << Diagnostics();
        ASSERT_EQ(theUtil.boneList.size(), static_cast<std::size_t>(kHumanoidBones));
        ASSERT_GT(theUtil.nnbSize, 0);
    }

    // "Capture Start" with the script's steps run during the capture; the
    // click returns when the capture has ended.
    static int Capture(HWND page, const Steps& steps) {
        CaptureScript script(steps);
        script.Arm();
        EXPECT_TRUE(sim::ui::Click(page, IDC_CAPTURE_START));
        script.Finish();
        EXPECT_NE(theUtil.captureState, Capturing);
        return script.StepsRun();
    }

    static void ExpectDiscarded() { utiltest::ExpectSetupDiscarded(); }

    DvPdkHandle device = DVPDK_NO_HANDLE;
};

}  // namespace panel_test
