// "Bone Settings...": the character model built from the scene, its initial
// pose, the mapping stage and every failure exit, against the host and
// device-library stand-ins.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/connection.h"
#include "plugin/DRAVMCUtil.h"
#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/faults.h"
#include "sim/dvpdk/mapping.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/dvpdk/models.h"
#include "sim/host/debug.h"
#include "sim/host/scene_builder.h"
#include "sim/host/ui.h"
#include "skeleton/skeleton.h"
#include "tests/common/utility_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using Matrix16 = std::array<float, 16>;

// Compares two flat 4x4 matrices within kFloatNoise, so rounding left by the axis conversion or by
// a rotation built from an angle does not fail a test.
void ExpectMatrix16Near(const Matrix16& got, const Matrix16& want) {
    dvtest::ExpectDeviceMatrixNear(got, want, dvtest::kFloatNoise);
}

// A valid mapping for the skeleton that Humanoid() builds.
constexpr const char* kMapping =
    "hips = Hips\nchest = Chest\nhead = Head\n"
    "l_upperarm = LUpperArm\nl_forearm = LForeArm\nr_upperarm = RUpperArm\nr_forearm = RForeArm\n"
    "l_thigh = LThigh\nl_calf = LCalf\nr_thigh = RThigh\nr_calf = RCalf\n";

// Each test starts from a utility with no setup, a plugged device, a mapping text that fits
// Humanoid() and an initialised library. theUtil is a global, so state that a test sets by hand
// outlives its body.
class SetupTest : public ::testing::Test {
  protected:
    // The order matters at the end: InitDvPdk makes library calls of its own, so the counts and
    // debug lines are cleared after it. What a test then reads comes from its own setups.
    void SetUp() override {
        utiltest::FreshUtility();
        device = simdv::PlugDevice();
        simdv::UseMappingText(kMapping);
        // The panel's command starts the library before every setup.
        ASSERT_TRUE(InitDvPdk(theUtil));
        simdv::ResetCallCounts();
        sim::ClearDebugLines();
    }

    // Hips at the origin with the identity frame; bones along +z and out
    // to the sides, 17 in all.
    void Humanoid(const Matrix3& hipsLocal = Matrix3()) {
        // The trunk comes first because the scan walks in pre-order and the bone indices follow
        // child order: Hips 0, Spine 1, Chest 2, Neck 3, Head 4, LUpperArm 5. The failure table
        // relies on index 5 existing.
        sim::Node* hips = B().Bone("Hips", nullptr, hipsLocal);
        sim::Node* spine = B().Bone("Spine", hips, sim::Translation({0, 0, 10}));
        sim::Node* chest = B().Bone("Chest", spine, sim::Translation({0, 0, 10}));
        sim::Node* neck = B().Bone("Neck", chest, sim::Translation({0, 0, 10}));
        B().Bone("Head", neck, sim::Translation({0, 0, 5}));
        // Six bones a side, two sides, plus the five of the trunk make the 17. The factor x
        // mirrors the offsets: the left upper arm sits at +5 and the right one at -5 from the
        // chest. The node names must match the right-hand sides of kMapping.
        for (int side = 0; side < 2; ++side) {
            const std::string s = side == 0 ? "L" : "R";
            const float x = side == 0 ? 1.0f : -1.0f;
            sim::Node* upper = B().Bone(s + "UpperArm", chest, sim::Translation({5 * x, 0, 0}));
            sim::Node* fore = B().Bone(s + "ForeArm", upper, sim::Translation({10 * x, 0, 0}));
            B().Bone(s + "Hand", fore, sim::Translation({10 * x, 0, 0}));
            sim::Node* thigh = B().Bone(s + "Thigh", hips, sim::Translation({3 * x, 0, -2}));
            sim::Node* calf = B().Bone(s + "Calf", thigh, sim::Translation({0, 0, -20}));
            B().Bone(s + "Foot", calf, sim::Translation({0, 0, -20}));
        }
    }

    // Returns a copy, so the result stays valid after a later setup replaces or drops the buffer
    // in theUtil. No stored data gives an empty vector.
    static std::vector<unsigned char> Held() {
        if (theUtil.nnbData == nullptr) return {};
        return {theUtil.nnbData, theUtil.nnbData + theUtil.nnbSize};
    }

    // Reads the mapping data straight from the library, to be compared with Held(). The first call
    // passes no buffer and gets the size, the second fills a buffer of that size. Both go through
    // DvPdkNnbSaveToMem, the function whose calls the flag-clear table counts, so compare the
    // bytes after checking such counts.
    static std::vector<unsigned char> ModelNnb(DvPdkHandle model) {
        int32_t size = 0;
        EXPECT_EQ(DvPdkNnbSaveToMem(model, 1, nullptr, &size), 0);
        // A negative size would turn into a huge unsigned value in the cast, so anything not above
        // zero gives an empty buffer.
        std::vector<unsigned char> out(static_cast<size_t>(size > 0 ? size : 0));
        EXPECT_EQ(DvPdkNnbSaveToMem(model, 1, out.data(), &size), 0);
        return out;
    }

    // Debug lines other than the bounding-box report.
    static Lines LinesWithoutBBox() {
        Lines out;
        for (const std::string& l : sim::DebugLines()) {
            // With a start position of 0, rfind can match only at the beginning of the line, which
            // makes this a prefix test.
            if (l.rfind("[BBox", 0) != 0) out.push_back(l);
        }
        return out;
    }

    // The shared check does not ask for a cleared characterHandle: tests below find the old
    // model's handle still in the field right after calling this.
    static void ExpectDiscarded() { utiltest::ExpectSetupDiscarded(); }

    // A builder on the current host (a host reset replaces the host).
    static sim::SceneBuilder B() { return sim::SceneBuilder(sim::TheHost()); }
    // A new empty scene for the next row of a table. The setup built on the
    // old scene is dropped with it: its nodes are gone.
    static void FreshHost() {
        // The interface pointer is fetched last because the reset replaces the host, and the
        // pointer held until then belongs to the old one.
        sim::ResetHost();
        ResetSetup(theUtil);
        theUtil.ip = GetCOREInterface();
    }
    // The handle of the plugged device, kept so that a test can check which device a model was
    // attached to.
    DvPdkHandle device = DVPDK_NO_HANDLE;
};

TEST_F(SetupTest, FullSetupBuildsTheModelMapsAndAttaches) {
    Humanoid();
    B().Mesh("Body");
    // Both root values start away from their neutral state, so the zero offset and identity
    // rotation expected at the end prove that the setup reset them.
    theUtil.rootOffset = Point3(1, 2, 3);
    theUtil.rootRotation = Quat(0, 0, 1, 0);
    ::Setup(theUtil, true);

    ASSERT_EQ(theUtil.captureState, SetupCompleted);
    const DvPdkHandle model = theUtil.characterHandle;
    const auto info = simdv::InspectModel(model);
    ASSERT_TRUE(info.has_value());
    // The mesh Body raises the mesh count but not the bone count, so the bone list, the model's
    // names and the pose table all stay at 17 and can be compared index by index.
    ASSERT_EQ(theUtil.boneList.size(), 17u);
    ASSERT_EQ(info->names.size(), 17u);
    ASSERT_EQ(theUtil.poseTable.size(), 17u);
    for (size_t i = 0; i < theUtil.boneList.size(); ++i) {
        SCOPED_TRACE(i);
        const BoneRecord& r = theUtil.boneList[i];
        EXPECT_EQ(info->names[i], static_cast<sim::Node*>(r.node)->NameUtf8());
        EXPECT_EQ(info->parents[i], r.parentIndex);
        ExpectMatrix16Near(info->initial[i], theUtil.poseTable[i]);
        // Bone 0 is left out because its rows are turned into the library's axes;
        // FirstBoneRowsAreConverted covers it.
        if (i > 0) {
            // Every bone but the first crosses unchanged.
            for (int row = 0; row < 4; ++row) {
                for (int col = 0; col < 3; ++col) {
                    // The pose table holds 16 floats a bone, four to a row, while localTM has rows
                    // of three. Row 3 is the translation, so its z value, m[3][2], is compared
                    // with entry 14. The fourth column has no counterpart in localTM and is
                    // skipped.
                    EXPECT_FLOAT_EQ(theUtil.poseTable[i][static_cast<size_t>(row * 4 + col)],
                                    r.localTM.m[row][col]);
                }
            }
        }
    }
    EXPECT_TRUE(info->initialMemorised);
    EXPECT_EQ(info->device, device);
    EXPECT_TRUE(simdv::IsValidMapping(info->mapping, info->parents));
    EXPECT_EQ(simdv::MappingWindowOpenCount(), 1);
    EXPECT_EQ(simdv::LastMappingWindowFlags(), 0);
    // The bytes kept in the utility must equal what the model saves now, so the data was read back
    // after the mapping was set.
    EXPECT_EQ(Held(), ModelNnb(model));
    EXPECT_GT(theUtil.nnbSize, 0);
    EXPECT_EQ(theUtil.rootOffset, Point3(0, 0, 0));
    EXPECT_TRUE(theUtil.rootRotation.IsIdentity());
    EXPECT_EQ(theUtil.meshNodes.size(), 1u);
    EXPECT_TRUE(sim::ui::MessageBoxes().empty());
    EXPECT_TRUE(LinesWithoutBBox().empty());
    EXPECT_EQ(simdv::CallCount("DvPdkCharacterDestroy"), 0);  // there was no model before
}

struct FirstBoneCase {
    const char* label;
    Matrix3 hipsLocal;
    Matrix16 expected;
};

// Only bone 0 is turned into the library's axes: each row (x, y, z) becomes
// (x, z, -y). A second top-level bone crosses unchanged.
TEST_F(SetupTest, FirstBoneRowsAreConverted) {
    // In the second row the turn gives the node rows (0, 1, 0), (-1, 0, 0) and (0, 0, 1) with
    // translation (0, 0, 100). Taking (x, z, -y) of each gives (0, 0, -1), (-1, 0, 0), (0, 1, 0)
    // and (0, 100, 0), which is the expected matrix with its fourth column added.
    const std::vector<FirstBoneCase> cases = {
        {"identity at the origin", Matrix3(), {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
        {"turned 90 degrees about z, raised",
         sim::RotTrans(Point3(0, 0, 1), 1.5707963f, Point3(0, 0, 100)),
         {0, 0, -1, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 100, 0, 1}},
    };
    for (const FirstBoneCase& c : cases) {
        SCOPED_TRACE(c.label);
        FreshHost();
        Humanoid(c.hipsLocal);
        // Prop has no parent bone either, yet must cross unchanged. That shows the conversion goes
        // by index 0 and not by a parent index of -1.
        B().Dummy("Prop", nullptr, sim::Translation({1, 2, 3}));
        ::Setup(theUtil, true);
        ASSERT_EQ(theUtil.captureState, SetupCompleted);
        ExpectMatrix16Near(theUtil.poseTable[0], c.expected);
        ExpectMatrix16Near(simdv::InspectModel(theUtil.characterHandle)->initial[0], c.expected);
        // Prop was added at the top after Hips, so the pre-order walk reaches it last.
        const size_t prop = theUtil.boneList.size() - 1;
        ASSERT_EQ(theUtil.boneList[prop].parentIndex, -1);
        ExpectMatrix16Near(theUtil.poseTable[prop],
                           {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1});
    }
}

// The second setup sees the same bones in the same order, so it must keep the model, poses and
// bounds, and go through the mapping stage again.
TEST_F(SetupTest, UnchangedSkeletonRepeatsOnlyTheMapping) {
    Humanoid();
    ::Setup(theUtil, true);
    ASSERT_EQ(theUtil.captureState, SetupCompleted);
    const DvPdkHandle model = theUtil.characterHandle;
    const auto poses = theUtil.poseTable;
    const Box3 bounds = theUtil.sceneBounds;
    // Empty bounds would make the comparison at the end pass without showing that anything was
    // kept.
    ASSERT_FALSE(bounds.IsEmpty());
    simdv::ResetCallCounts();
    sim::ClearDebugLines();

    // Posing and moving the time slider is no change of the skeleton.
    sim::Node* arm = B().Find("LUpperArm");
    // The arm's pose and the time both change, so a setup that read the poses again would give a
    // table different from the saved copy.
    arm->SetLocalTM(0, sim::RotTrans(Point3(0, 1, 0), 0.5f, Point3(5, 0, 0)), false);
    sim::TheHost().SetTime(480, FALSE);
    ::Setup(theUtil, true);

    EXPECT_EQ(theUtil.captureState, SetupCompleted);
    EXPECT_EQ(theUtil.characterHandle, model);
    // These four operations belong to building a model. A count of zero for each shows the old one
    // was reused, beyond the handle merely being equal.
    for (const char* op : {"DvPdkCharacterDestroy", "DvPdkCharacterCreate",
                           "DvPdkCharacterSetLocalMatrix", "DvPdkCharacterMemorizeInitialPose"}) {
        EXPECT_EQ(simdv::CallCount(op), 0) << op;
    }
    EXPECT_EQ(simdv::CallCount("DvPdkNnbOpenMappingWindow"), 1);
    EXPECT_TRUE(sim::DebugLines().empty());  // no bounding-box line either
    EXPECT_EQ(theUtil.poseTable, poses);
    EXPECT_EQ(theUtil.sceneBounds.pmin, bounds.pmin);
    EXPECT_EQ(theUtil.sceneBounds.pmax, bounds.pmax);
    EXPECT_EQ(Held(), ModelNnb(model));
}

// One row of the flag-clear table: a way to alter a finished setup, then the state, debug lines
// and library call counts expected from a setup that may not open the mapping window.
struct FlagClearCase {
    const char* label;
    // Runs after a first successful setup with the window; prepares what
    // the flag-clear setup meets.
    std::function<void()> prepare;
    int32_t state;
    Lines debug;
    int creates;
    int loads;
    // Two reads per read-back are one for the size and one for the bytes. The row that keeps its
    // model but lost its bytes expects 2, while accepted stored data expects 0 because the held
    // bytes stay as they are.
    int saves;  // reads of the model's mapping (two per read-back)
    bool keepsPreparedBytes;
};

TEST_F(SetupTest, WindowFlagClearWithAndWithoutStoredData) {
    // Static storage lets the lambda fill it without a capture. Only the row with accepted data
    // writes it, and the byte comparison after the setup reads it.
    static std::vector<unsigned char> prepared;
    const std::vector<FlagClearCase> cases = {
        {"no stored data, new skeleton",
         [] {
             // The reset leaves no stored data, and the extra bone makes the skeleton new. The
             // model is therefore created, but with the window disallowed there is nowhere to get
             // a mapping from, and the setup ends in NotSet.
             ResetSetup(theUtil);
             sim::SceneBuilder().Bone("Extra");
         },
         NotSet,
         {"[Setup()] No NNB data\n"},
         1,
         0,
         0,
         false},
        {"no stored data, same model keeps its mapping",
         [] { ClearNnbData(theUtil); },
         SetupCompleted,
         {},
         0,
         0,
         2,
         false},
        {"stored data accepted",
         [] {
             // The bytes are copied out before the reset, because the reset drops the data that
             // nnbData points to.
             prepared =
                 std::vector<unsigned char>(theUtil.nnbData, theUtil.nnbData + theUtil.nnbSize);
             ResetSetup(theUtil);  // as a scene load does before reading its chunk
             ASSERT_TRUE(
                 StoreNnbData(theUtil, prepared.data(), static_cast<int32_t>(prepared.size())));
         },
         SetupCompleted,
         {},
         1,
         1,
         0,
         true},
        {"stored data rejected",
         [] {
             ResetSetup(theUtil);
             // Storing does not judge the bytes, so these five are taken. They are turned down
             // only when the setup loads them into the new model, which is why this row still
             // expects one creation and one load.
             const unsigned char junk[] = {1, 2, 3, 4, 5};
             ASSERT_TRUE(StoreNnbData(theUtil, junk, 5));
         },
         NotSet,
         {"[ApplyNnbMemData()] DvPdkNnbLoadFromMem failed. (-6)\n"},
         1,
         1,
         0,
         false},
    };
    for (const FlagClearCase& c : cases) {
        SCOPED_TRACE(c.label);
        FreshHost();
        Humanoid();
        ::Setup(theUtil, true);
        ASSERT_EQ(theUtil.captureState, SetupCompleted);
        c.prepare();
        simdv::ResetCallCounts();
        sim::ClearDebugLines();
        // The first setup has already opened the window, so the test compares the count before and
        // after instead of expecting zero.
        const int windows = simdv::MappingWindowOpenCount();

        ::Setup(theUtil, false);
        EXPECT_EQ(theUtil.captureState, c.state);
        EXPECT_EQ(LinesWithoutBBox(), c.debug);
        EXPECT_EQ(simdv::MappingWindowOpenCount(), windows);
        EXPECT_EQ(simdv::CallCount("DvPdkCharacterCreate"), c.creates);
        EXPECT_EQ(simdv::CallCount("DvPdkNnbLoadFromMem"), c.loads);
        EXPECT_EQ(simdv::CallCount("DvPdkNnbSaveToMem"), c.saves);
        if (c.keepsPreparedBytes) {
            EXPECT_EQ(Held(), prepared);
        }
        if (c.state == NotSet) ExpectDiscarded();
    }
}

TEST_F(SetupTest, FailureAfterCreationLeavesTheModelForTheNextSetupToDestroy) {
    Humanoid();
    // Cancelling the window leaves the model without a mapping, so the failure comes after the
    // model was created. The handle and the model both survive it.
    simdv::ScriptMappingCancelled();
    ::Setup(theUtil, true);
    EXPECT_EQ(LinesWithoutBBox(), Lines{"[Setup()] No NNB data\n"});
    ExpectDiscarded();
    const DvPdkHandle old = theUtil.characterHandle;
    ASSERT_NE(old, DVPDK_NO_HANDLE);
    ASSERT_TRUE(simdv::InspectModel(old).has_value());

    // Puts a usable mapping back in place of the cancelled window. Although the skeleton is the
    // same as before, the discarded setup makes the next one rebuild instead of reusing the old
    // model.
    simdv::UseMappingText(kMapping);
    simdv::ResetCallCounts();
    ::Setup(theUtil, true);
    EXPECT_EQ(theUtil.captureState, SetupCompleted);
    EXPECT_EQ(simdv::CallCount("DvPdkCharacterDestroy"), 1);
    EXPECT_FALSE(simdv::InspectModel(old).has_value());
    EXPECT_NE(theUtil.characterHandle, old);
    // The new model must be the only one left in the library, so the failed attempt leaks nothing.
    EXPECT_EQ(simdv::Models(), std::vector<DvPdkHandle>{theUtil.characterHandle});
}

// The destroy and a failed creation leave the handle field as it was: the
// creation's line reports the old model's handle, and the next full setup
// hands that handle to the destroy again (the library refuses it: the model
// is gone) before it creates a new model.
TEST_F(SetupTest, AFailedCreationLeavesTheOldHandleForTheNextSetup) {
    Humanoid();
    ::Setup(theUtil, true);
    ASSERT_EQ(theUtil.captureState, SetupCompleted);
    const DvPdkHandle old = theUtil.characterHandle;
    // A new bone: the next setup rebuilds the model.
    B().Bone("Tail", sim::TheHost().FindNode("Hips"), sim::Translation({0, -5, 0}));

    // Only the creation is scripted to fail. The destroy before it goes through, so the old model
    // is gone while the field still holds its handle.
    simdv::FailNext("DvPdkCharacterCreate", -99);
    sim::ClearDebugLines();
    ::Setup(theUtil, true);
    char line[80];
    // The expected line is formatted at run time because the handle value is not known beforehand.
    // The cast gives %x the unsigned argument it requires.
    std::snprintf(line, sizeof line, "[Setup()] DvPdkCharacterCreate (-99), modelHandle(0x%x)\n",
                  static_cast<unsigned>(old));
    EXPECT_EQ(LinesWithoutBBox(), Lines{line});
    EXPECT_EQ(theUtil.characterHandle, old);
    EXPECT_FALSE(simdv::InspectModel(old).has_value()) << "destroyed before the creation";
    ExpectDiscarded();

    simdv::ResetCallCounts();
    ::Setup(theUtil, true);
    EXPECT_EQ(theUtil.captureState, SetupCompleted);
    // One destroy, refused as a stale handle: the field still named the
    // old model (with none in it no destroy would be asked for).
    EXPECT_EQ(simdv::CallCount("DvPdkCharacterDestroy"), 1);
    // The call count alone cannot tell a refused destroy from a successful one, so the failed
    // calls are searched for this operation with the bad-handle code.
    int refused = 0;
    for (const simdv::FailedCall& f : simdv::FailedCalls()) {
        if (f.op == "DvPdkCharacterDestroy" && f.code == simdv::kErrBadHandle) ++refused;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_NE(theUtil.characterHandle, old);
    EXPECT_EQ(simdv::Models(), std::vector<DvPdkHandle>{theUtil.characterHandle});
}

// A setup reached again while one runs (from a modal loop inside it) is
// not started: nothing of the utility, the scene's bones or the library
// changes.
TEST_F(SetupTest, ASetupWhileOneRunsChangesNothing) {
    Humanoid();
    // Setting the state by hand stands for a setup already in progress. The root values and frame
    // time are given unusual values so that any write by the refused calls would show.
    theUtil.captureState = SetupStarted;
    theUtil.rootOffset = Point3(1, 2, 3);
    theUtil.rootRotation = Quat(0.0f, 0.0f, 0.6f, 0.8f);
    theUtil.frameTime = 480;

    ::Setup(theUtil, true);
    ::Setup(theUtil, false);

    EXPECT_EQ(theUtil.captureState, SetupStarted);
    EXPECT_TRUE(simdv::CallLog().empty());
    EXPECT_TRUE(theUtil.boneList.empty());
    EXPECT_TRUE(theUtil.poseTable.empty());
    EXPECT_EQ(theUtil.rootOffset, Point3(1, 2, 3));
    EXPECT_EQ(theUtil.rootRotation, Quat(0.0f, 0.0f, 0.6f, 0.8f));
    EXPECT_EQ(theUtil.frameTime, 480);
    EXPECT_TRUE(sim::DebugLines().empty());
    EXPECT_TRUE(sim::ui::MessageBoxes().empty());
    EXPECT_EQ(simdv::MappingWindowOpenCount(), 0);
    // Takes the hand-set state back, since theUtil outlives this test and a setup does not start
    // while the state is SetupStarted.
    theUtil.captureState = NotSet;
}

struct FailCase {
    const char* op;  // null: the mapping window is cancelled
    DvPdkResult code;
    Lines debug;
    // With skip 5, calls 0 to 4 of DvPdkCharacterSetLocalMatrix succeed and the sixth fails, which
    // the debug line reports as idx:5. This shows one call per bone, in index order.
    int skip = 0;  // calls of op that succeed before the failing one
};

TEST_F(SetupTest, FailureAtEachDeviceOperationEndsInNotSet) {
    // Each row names one operation to fail and every debug line expected from it, apart from the
    // bounding-box report. Failures inside a helper such as AttachDrav give two lines, the
    // helper's own first and then the setup's.
    const std::vector<FailCase> cases = {
        {"DvPdkCharacterCreate",
         -3,
         {"[Setup()] DvPdkCharacterCreate (-3), modelHandle(0xffffffff)\n"}},
        {"DvPdkCharacterSetLocalMatrix",
         -3,
         {"[Setup()] DvPdkCharacterSetLocalMatrix (-3) idx:0\n"}},
        {"DvPdkCharacterSetLocalMatrix",
         -5,
         {"[Setup()] DvPdkCharacterSetLocalMatrix (-5) idx:5\n"},
         5},
        {"DvPdkCharacterMemorizeInitialPose",
         -2,
         {"[Setup()] DvPdkCharacterMemorizeInitialPose (-2)\n"}},
        {"DvPdkNnbOpenMappingWindow", -12, {"[Setup()] DvPdkNnbOpenMappingWindow (-12)\n"}},
        {nullptr, 0, {"[Setup()] No NNB data\n"}},
        {"DvPdkNnbIsValid", -2, {"[Setup()] DvPdkNnbIsValid (-2), isValid(0)\n"}},
        {"DvPdkDravGetNumOfHandle",
         -1,
         {"[AttachDrav()] DvPdkDravGetHandle (-1) num:0\n",
          "[Setup()] attach DRAV device failed.\n"}},
        {"DvPdkDravAttachInitPoseModel",
         -4,
         {"[AttachDrav()] DvPdkDravAttachInitPoseModel (-4)\n",
          "[Setup()] attach DRAV device failed.\n"}},
        {"DvPdkNnbSaveToMem",
         -2,
         {"[CreateNnbMemData()] DvPdkNnbSaveToMem (-2) size:0\n",
          "[Setup()] Error! could not create NNB data.\n"}},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(std::string(c.op ? c.op : "mapping cancelled") + " after " +
                     std::to_string(c.skip));
        FreshHost();
        Humanoid();
        ResetSetup(theUtil);
        // An earlier row may have scripted a cancelled window, so the mapping text is set again
        // before this row's failure is chosen.
        simdv::UseMappingText(kMapping);
        if (c.op != nullptr) {
            simdv::FailNext(c.op, c.code, 1, c.skip);
        } else {
            simdv::ScriptMappingCancelled();
        }
        sim::ClearDebugLines();
        ::Setup(theUtil, true);
        EXPECT_EQ(LinesWithoutBBox(), c.debug);
        ExpectDiscarded();
        // These failures are reported through debug lines alone; the box is kept for a scene
        // without bones.
        EXPECT_TRUE(sim::ui::MessageBoxes().empty());
        // A scripted failure that was never reached must not carry over into the next row.
        simdv::ClearFailures();
    }
}

TEST_F(SetupTest, AnyNonZeroValidityWordIsAValidMapping) {
    // Only a word of 0 stops the setup; the library may answer other
    // non-zero values than 1.
    const struct {
        int32_t word;
        int32_t state;
    } cases[] = {{1, SetupCompleted}, {2, SetupCompleted}, {-1, SetupCompleted}, {0, NotSet}};
    // The mapping itself is valid in each row, so only the scripted word decides the outcome: 1, 2
    // and -1 complete the setup and 0 stops it.
    for (const auto& c : cases) {
        SCOPED_TRACE("validity word " + std::to_string(c.word));
        FreshHost();
        Humanoid();
        ResetSetup(theUtil);
        simdv::UseMappingText(kMapping);
        simdv::SetValidityAnswer(c.word);
        ::Setup(theUtil, true);
        EXPECT_EQ(theUtil.captureState, c.state);
        // Removes the scripted answer so later tests do not inherit it. The check above is an
        // EXPECT, so this line is reached even when a row fails.
        simdv::SetValidityAnswer(std::nullopt);
    }
}

TEST_F(SetupTest, NoBoneShowsTheBoxAndTouchesNoModel) {
    Humanoid();
    ::Setup(theUtil, true);
    ASSERT_EQ(theUtil.captureState, SetupCompleted);
    const DvPdkHandle model = theUtil.characterHandle;
    sim::TheHost().ClearScene();
    // The camera keeps the scene from being empty but is no bone, so the scan finds nodes and
    // still returns an empty bone list.
    B().Camera("Cam");
    simdv::ResetCallCounts();
    sim::ClearDebugLines();

    ::Setup(theUtil, true);
    const auto boxes = sim::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "No bone");
    EXPECT_EQ(boxes[0].caption, "Create valid bone");
    EXPECT_EQ(boxes[0].style, 0x30u);
    EXPECT_EQ(boxes[0].owner, sim::ui::MainWindow());
    // All debug lines are compared here, which also shows that no bounding box was reported.
    EXPECT_EQ(sim::DebugLines(), Lines{"[Setup()] No bone\n"});
    ExpectDiscarded();
    // The setup stops before it touches the library, so the earlier model stays alive and its
    // handle stays in the field, unlike a failed creation, where the old model is already
    // destroyed.
    EXPECT_EQ(simdv::CallCount("DvPdkCharacterDestroy"), 0);
    EXPECT_EQ(simdv::CallCount("DvPdkCharacterCreate"), 0);
    EXPECT_EQ(theUtil.characterHandle, model);
}

struct BBoxCase {
    const char* label;
    bool withBoxes;
    const char* line;  // null: no line
};

// Two bone-switched meshes with boxes of side 2, at x = 0 and (keyed) x = 10
// at time 0 but x = 20 at the current time.
TEST_F(SetupTest, BoundingBoxLineUsesTheCurrentTime) {
    // At time 4800 the first box spans x from -1 to 21 together with the second, which is 22 wide,
    // 2 deep and 2 high. The last number is the diagonal, the square root of 484 + 4 + 4, or
    // 22.1811. Measured at time 0 the width would be 12.
    const std::vector<BBoxCase> cases = {
        {"boxes", true, "[BBox = 22, 2, 2, 22.1811]\n"},
        {"objects without extent", false, nullptr},
    };
    for (const BBoxCase& c : cases) {
        SCOPED_TRACE(c.label);
        FreshHost();
        sim::SceneBuilder s(sim::TheHost());
        sim::Node* first;
        sim::Node* second;
        if (c.withBoxes) {
            sim::MeshOptions opt;
            opt.boneOn = true;
            first = s.Mesh("First", nullptr, Matrix3(), opt);
            second = s.Mesh("Second", first, Matrix3(), opt);
        } else {
            // These bone objects are made without a box, so they count as bones but add nothing to
            // the bounds.
            first = s.Add("First", nullptr, sim::MakeBaseObject(sim::ObjectKind::Bone));
            second = s.Add("Second", first, sim::MakeBaseObject(sim::ObjectKind::Bone));
        }
        // Two keys give the second node a different position at each time, so the result shows
        // which time was used for measuring.
        second->Controller()->SetKey(0, sim::Translation({10, 0, 0}));
        second->Controller()->SetKey(4800, sim::Translation({20, 0, 0}));
        sim::TheHost().SetTime(4800, FALSE);
        sim::ClearDebugLines();
        ::Setup(theUtil, true);  // the mapping fails later; the box is measured first
        Lines bbox;
        for (const std::string& l : sim::DebugLines()) {
            if (l.rfind("[BBox", 0) == 0) bbox.push_back(l);
        }
        if (c.line != nullptr) {
            EXPECT_EQ(bbox, Lines{c.line});
            EXPECT_EQ(theUtil.sceneBounds.pmin, Point3(-1, -1, -1));
            EXPECT_EQ(theUtil.sceneBounds.pmax, Point3(21, 1, 1));
        } else {
            EXPECT_TRUE(bbox.empty());
            // With no extent the bounds stay empty, and the report line is left out instead of
            // showing meaningless sizes.
            EXPECT_TRUE(theUtil.sceneBounds.IsEmpty());
        }
    }
}

// One naming example: the node name as UTF-16 and the UTF-8 bytes expected in the model.
struct NameCase {
    const char* label;
    std::u16string name;
    std::string expected;
};

// Repeats a whole string, so a character of several bytes is never split. A count of zero or less
// gives an empty string.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
std::u16string Repeat16(const std::u16string& s, int n) {
    std::u16string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(SetupTest, NamesReachTheModelAsUtf8CutOnACharacterBoundary) {
    // The limit is 127 bytes. Sixty-four two-byte characters need 128, so the last is dropped
    // whole and 126 bytes remain. Forty-two three-byte characters take 126, leaving room for the a
    // but not the b. Thirty-two four-byte ones shrink to 31, or 124 bytes. The lone surrogate
    // becomes U+FFFD, and its literal is split so that B is not read as another hex digit.
    const std::vector<NameCase> cases = {
        {"short", u"Hips", "Hips"},
        {"127 bytes", Repeat16(u"a", 127), Repeat("a", 127)},
        {"128 bytes", Repeat16(u"a", 128), Repeat("a", 127)},
        {"two-byte characters, 128 bytes", Repeat16(u"\u00e9", 64), Repeat("\u00e9", 63)},
        {"three-byte characters, cut inside the last", Repeat16(u"\u20ac", 42) + u"ab",
         Repeat("\u20ac", 42) + "a"},
        {"four-byte characters, 128 bytes", Repeat16(u"\U0001F600", 32), Repeat("\U0001F600", 31)},
        {"unpaired surrogate", std::u16string(u"A") + char16_t(0xD800) + u"B",
         "A\xEF\xBF\xBD"
         "B"},
        {"empty", u"", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        FreshHost();
        sim::SceneBuilder s(sim::TheHost());
        // The bone gets a plain name first and the tested one through SetName, which takes UTF-16
        // and so can carry an unpaired surrogate.
        s.Bone("x")->SetName(c.name);
        ::Setup(theUtil, true);  // one bone never maps; the model is made first
        // The model can be inspected although the setup did not complete, because a failure after
        // the creation leaves both the model and its handle in place.
        const auto info = simdv::InspectModel(theUtil.characterHandle);
        ASSERT_TRUE(info.has_value());
        ASSERT_EQ(info->names.size(), 1u);
        EXPECT_EQ(info->names[0], c.expected);
    }
}

}  // namespace
