// Every device-library operation failing, once and always, in every workflow that calls it. The
// rows come from the workflows themselves: a fault-free run of each records which operations its
// action calls, and each of those gets two rows. After each row: the debug lines are the ones the
// system documents for that failure, no capture runs, no timer lives, the page's buttons follow
// the enable rules, no data is held in NotSet unless it waits from a scene, the pose table matches
// the bone list and the library holds at most one character model; then, the fault cleared, a
// full setup and a capture work.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "panel_fixture.h"
#include "sim/dvpdk/faults.h"
#include "sim/dvpdk/models.h"
#include "sim/dvpdk/pad.h"

namespace panel_test {
namespace {

constexpr DvPdkResult kCode = -77;

// The buttons the enable rules give for the utility's state (the model's mapping is valid
// whenever a setup completed here).
Buttons RuleButtons() {
    switch (theUtil.captureState) {
        case SetupCompleted:
        case Stopped:
            return {true, true, false, true};
        case Capturing:
            return {false, false, true, false};
        default:
            return kOnlyBoneSettings;
    }
}

struct Workflow {
    const char* name;
    // Brings the page and the utility to where the action starts (no faults yet).
    void (*prepare)(class SweepTest&);
    // What the user or the host does; the operations it calls are the rows.
    void (*act)(class SweepTest&);
};

class SweepTest : public PanelTest {
  public:
    using PanelTest::Capture;
    using PanelTest::ClosePage;
    using PanelTest::device;
    using PanelTest::OpenPage;
    // The stand-ins and the utility as a fresh process has them, with the humanoid scene.
    void Fresh() {
        TearDown();
        SetUp();
        page = nullptr;
        sceneBytes.clear();
    }
    void OpenAndSetUp() {
        page = OpenPage();
        ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
        ASSERT_EQ(theUtil.captureState, SetupCompleted) << Diagnostics();
    }
    // A capture whose steps run one per turn; the last one ends it with "Capture Stop".
    void CaptureWith(Steps steps) {
        steps.push_back([] { sim::ui::Click(theUtil.hPanel, IDC_CAPTURE_STOP); });
        Capture(page, steps);
    }
    static void Tick() { sim::win32::AdvanceClockAndWait(50); }

    // With the fault gone: "Bone Settings..." completes and a capture poses the character.
    void Recover() {
        page = theUtil.hPanel != nullptr ? theUtil.hPanel : OpenPage();
        ASSERT_TRUE(sim::ui::Click(page, IDC_BONE_SETTINGS));
        ASSERT_EQ(theUtil.captureState, SetupCompleted) << "no recovery: " << Diagnostics();
        sim::Node* forearm = sim::TheHost().FindNode("LForeArm");
        ASSERT_NE(forearm, nullptr);
        const Matrix3 before = forearm->GetNodeTM(0);
        const double angle = theUtil.poseTable.empty() ? 0.0 : 0.9;
        CaptureWith({[this, angle] {
            simdv::SetJointRotation(device, simdv::kLForeArm, simdv::RotZ(angle));
            Tick();
        }});
        EXPECT_EQ(theUtil.captureState, Stopped);
        EXPECT_GT((forearm->GetNodeTM(0).GetRow(0) - before.GetRow(0)).Length(), 0.1f)
            << "the capture did not pose the character";
    }

    HWND page = nullptr;
    Bytes sceneBytes;
};

const Workflow kWorkflows[] = {
    {"setup with the window", [](SweepTest& t) { t.page = SweepTest::OpenPage(); },
     [](SweepTest& t) { sim::ui::Click(t.page, IDC_BONE_SETTINGS); }},
    {"setup with held data", [](SweepTest& t) { t.OpenAndSetUp(); },
     [](SweepTest& t) { sim::ui::Click(t.page, IDC_BONE_SETTINGS); }},
    {"setup without the window",
     [](SweepTest& t) {
         t.OpenAndSetUp();
         t.sceneBytes = SceneBytes();
         SweepTest::ClosePage();
         sim::NewScene();
         std::string error;
         ASSERT_TRUE(sim::LoadSceneBytes(t.sceneBytes, &error)) << error;
         ASSERT_TRUE(theUtil.nnbFromScene);
     },
     [](SweepTest& t) { t.page = SweepTest::OpenPage(); }},
    {"reload",
     [](SweepTest& t) {
         t.OpenAndSetUp();
         t.sceneBytes = SceneBytes();
     },
     [](SweepTest& t) {
         std::string error;
         sim::LoadSceneBytes(t.sceneBytes, &error);
         sim::ui::PumpMessages();  // the posted "Bone Settings..."
     }},
    {"capture start", [](SweepTest& t) { t.OpenAndSetUp(); },
     [](SweepTest& t) { t.CaptureWith({}); }},
    {"tick", [](SweepTest& t) { t.OpenAndSetUp(); },
     [](SweepTest& t) {
         t.CaptureWith({[&t] {
                            simdv::SetJointRotation(t.device, simdv::kLForeArm, simdv::RotZ(0.7));
                            SweepTest::Tick();
                        },
                        [] { SweepTest::Tick(); }});
     }},
    {"pad", [](SweepTest& t) { t.OpenAndSetUp(); },
     [](SweepTest& t) {
         t.CaptureWith({[] {
                            JoyPadEvent e = PadButtons(1u << 4);  // step forward
                            e.stick1X = 60000;
                            simdv::PushPadEvent(e);
                            SweepTest::Tick();
                        },
                        [] { SweepTest::Tick(); }});
     }},
    {"accelerometer", [](SweepTest& t) { t.OpenAndSetUp(); },
     [](SweepTest& t) { sim::ui::Click(t.page, IDC_ACCELEROMETER); }},
    {"reset", [](SweepTest& t) { t.OpenAndSetUp(); },
     [](SweepTest& t) { sim::ui::Click(t.page, IDC_BONE_SETTINGS_RESET); }},
    {"shutdown idle", [](SweepTest& t) { t.OpenAndSetUp(); },
     [](SweepTest&) { sim::BroadcastNotification(NOTIFY_HOST_SHUTDOWN); }},
    {"shutdown capturing", [](SweepTest& t) { t.OpenAndSetUp(); },
     [](SweepTest& t) {
         SweepTest::Capture(t.page, {[] { SweepTest::Tick(); },
                                     [] { sim::BroadcastNotification(NOTIFY_HOST_SHUTDOWN); }});
     }},
};

// What the system reports when op fails with kCode in workflow w: its debug lines and message
// boxes, as the routines that call op document them. Failures the routines do not look at (the
// device handle queries, the button, the accelerometer switch, the pad, a destroy, the stop's
// terminate and disconnect) leave no line.
struct Report {
    std::vector<std::string> lines;
    std::vector<std::string> boxes;
};

// modelBefore is the model handle the utility held when the action began: a failed creation
// leaves the field as it was and reports it.
Report Expected(const std::string& w, const std::string& op, bool always,
                DvPdkHandle modelBefore) {
    const std::string c = "(" + std::to_string(kCode) + ")";
    const std::string attachFailed = "[Setup()] attach DRAV device failed.\n";
    // Ticks that sample in the capture workflows (each failing tick writes its line).
    const int ticks = w == "tick" || w == "pad" ? 2 : 1;
    const bool newAttach =
        w == "setup with the window" || w == "setup without the window" || w == "reload";
    Report r;
    if (op == "DvPdkInit") {
        r.lines = {"[InitDvPdk()] DvPdkInit " + c + "\n"};
        r.boxes = {"DRAVOLIN device was not initialized"};
    } else if (op == "DvPdkDravGetNumOfHandle") {
        r.lines = {"[InitDvPdk()] DvPdkDravGetNumOfHandle " + c + "\n"};
        r.boxes = {"No DRAVOLIN device"};
    } else if (op == "DvPdkDravGetHandle") {
        // InitDvPdk does not look at these codes; the attachment's own search gives up only when
        // every index fails (and with held data it attaches the device it has first).
        if (always && newAttach)
            r.lines = {"[AttachDrav()] DvPdkDravGetHandle " + c + "\n", attachFailed};
    } else if (op == "DvPdkCharacterCreate") {
        char handle[16];
        std::snprintf(handle, sizeof handle, "0x%x", static_cast<unsigned>(modelBefore));
        r.lines = {"[Setup()] DvPdkCharacterCreate " + c + ", modelHandle(" + handle + ")\n"};
    } else if (op == "DvPdkCharacterSetLocalMatrix") {
        r.lines = {"[Setup()] DvPdkCharacterSetLocalMatrix " + c + " idx:0\n"};
    } else if (op == "DvPdkCharacterMemorizeInitialPose") {
        r.lines = {"[Setup()] DvPdkCharacterMemorizeInitialPose " + c + "\n"};
    } else if (op == "DvPdkNnbOpenMappingWindow") {
        r.lines = {"[Setup()] DvPdkNnbOpenMappingWindow " + c + "\n"};
    } else if (op == "DvPdkNnbIsValid") {
        // In a setup; elsewhere only the page's refresh asks, and says nothing.
        if (w.rfind("setup", 0) == 0 || w == "reload")
            r.lines = {"[Setup()] DvPdkNnbIsValid " + c + ", isValid(0)\n"};
    } else if (op == "DvPdkNnbLoadFromMem") {
        r.lines = {"[ApplyNnbMemData()] DvPdkNnbLoadFromMem failed. " + c + "\n"};
    } else if (op == "DvPdkDravAttachInitPoseModel") {
        // With held data the device still attached is attached again first; when that fails,
        // the search attaches it again.
        if (always || w != "setup with held data")
            r.lines = {"[AttachDrav()] DvPdkDravAttachInitPoseModel " + c + "\n", attachFailed};
    } else if (op == "DvPdkNnbSaveToMem") {
        r.lines = {"[CreateNnbMemData()] DvPdkNnbSaveToMem " + c + " size:0\n",
                   "[Setup()] Error! could not create NNB data.\n"};
    } else if (op == "DvPdkDravDetachModel") {
        r.lines = {"[ResetDevice()] DvPdkDravDetachModel " + c + " \n"};
    } else if (op == "DvPdkFinal") {
        r.lines = {"[ShutDown()] DvPdkFinal " + c + "\n"};
    } else if (op == "DvPdkCopyPose") {
        r.lines.assign(always ? ticks : 1, "[CaptureDrav()] DvPdkCopyPose " + c + "\n");
    } else if (op == "DvPdkCharacterGetLocalMatrix") {
        r.lines.assign(always ? ticks : 1,
                       "[UpdateRotateMatrix()] DvPdkCharacterGetLocalMatrix " + c + "\n");
    }
    return r;
}

// The operations an action calls, in the order of their first call.
std::vector<std::string> OperationsOf(const std::vector<std::string>& log) {
    std::vector<std::string> ops;
    for (const std::string& op : log)
        if (std::find(ops.begin(), ops.end(), op) == ops.end()) ops.push_back(op);
    return ops;
}

// The debug lines a row left that speak of faults (redraws, the bounding box and the pause are
// the capture's own course).
std::vector<std::string> FaultLines() {
    std::vector<std::string> out;
    for (const std::string& l : sim::DebugLines())
        if (l.rfind("[BBox", 0) != 0 && l != "[Start()] RedrawViews\n" &&
            l.rfind("[CaptureDrav()] Pause", 0) != 0)
            out.push_back(l);
    return out;
}

TEST_F(SweepTest, EveryOperationFailingInEveryWorkflowThatCallsIt) {
    int rows = 0;
    for (const Workflow& w : kWorkflows) {
        // The operations this workflow's action calls, from a fault-free run.
        Fresh();
        w.prepare(*this);
        simdv::ResetCallCounts();
        sim::ClearDebugLines();
        w.act(*this);
        const std::vector<std::string> ops = OperationsOf(simdv::CallLog());
        ASSERT_FALSE(ops.empty()) << w.name;
        for (const std::string& op : ops) {
            for (const bool always : {false, true}) {
                SCOPED_TRACE(std::string(w.name) + ", " + op + (always ? " always" : " once"));
                ++rows;
                Fresh();
                w.prepare(*this);
                const DvPdkHandle modelBefore = theUtil.characterHandle;
                sim::ClearDebugLines();
                sim::ui::ClearMessageBoxes();
                if (always)
                    simdv::FailAlways(op, kCode);
                else
                    simdv::FailNext(op, kCode);
                w.act(*this);
                simdv::ClearFailures();
                const Report want = Expected(w.name, op, always, modelBefore);
                EXPECT_EQ(FaultLines(), want.lines);
                std::vector<std::string> boxes;
                for (const auto& b : sim::ui::MessageBoxes()) {
                    boxes.push_back(b.text);
                    EXPECT_EQ(b.caption, "Connect valid DRAVOLIN");
                }
                EXPECT_EQ(boxes, want.boxes);
                EXPECT_NE(theUtil.captureState, Capturing);
                EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
                if (theUtil.hPanel != nullptr) {
                    // The reset button follows the validity query, which these rows make fail.
                    Buttons got = ButtonsOf(theUtil.hPanel), rule = RuleButtons();
                    if (op == "DvPdkNnbIsValid") got.reset = rule.reset;
                    EXPECT_EQ(got, rule) << ToString(got);
                }
                if (theUtil.captureState == NotSet && !theUtil.nnbFromScene) {
                    EXPECT_EQ(theUtil.nnbData, nullptr);
                }
                EXPECT_EQ(theUtil.poseTable.size(), theUtil.boneList.size());
                // A model the library refused to destroy is the library's to keep.
                EXPECT_LE(simdv::Models().size(), op == "DvPdkCharacterDestroy" ? 2u : 1u);
                // After the host's shut-down the next session is a new process.
                if (std::string(w.name).rfind("shutdown", 0) == 0) {
                    Fresh();
                    page = OpenPage();
                }
                Recover();
                if (HasFailure()) return;  // the first failing row says enough
            }
        }
    }
    std::printf("%d rows in the sweep\n", rows);
    ::testing::Test::RecordProperty("rows", rows);
    EXPECT_GE(rows, 48);  // each of the 24 operations once and always, at least
}

}  // namespace
}  // namespace panel_test
