// The device connection routines against the device-library stand-in:
// start and device check, attachment, accelerometer, reset, shut-down and
// the NNB data buffer.
#include "device/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plugin/DRAVMCUtil.h"
#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/faults.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/library.h"
#include "sim/dvpdk/models.h"
#include "sim/dvpdk/pad.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/ui.h"
#include "tests/common/utility_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// All tests work on the one global theUtil, which the helpers below write directly. SetUp clears
// it once per TEST_F, not once per row of a table, so the table tests reset what their rows share
// inside their own loops.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override { utiltest::FreshUtility(); }

    // A live model of three bones, made straight through the library, held
    // as the utility's character model.
    static DvPdkHandle MakeModel() {
        // EXPECT is used in this helper because the ASSERT macros return without a value and so
        // compile only in void functions. After a failure here the test goes on with whatever
        // handle it got.
        EXPECT_EQ(DvPdkInit(), 0);
        // Each entry is the index of the bone's parent, -1 for the root, so the three bones form
        // one chain: a, then b under it, then c under b.
        const int32_t parents[] = {-1, 0, 1};
        const char* names[] = {"a", "b", "c"};
        DvPdkHandle h = DVPDK_NO_HANDLE;
        EXPECT_EQ(DvPdkCharacterCreate(&h, 3, parents, names), 0);
        theUtil.characterHandle = h;
        return h;
    }

    // The vector dies when Hold returns, so the tests rely on StoreNnbData keeping its own copy. A
    // failing ASSERT leaves only this helper, not the test that called it.
    static void Hold(std::vector<unsigned char> bytes) {
        ASSERT_TRUE(StoreNnbData(theUtil, bytes.data(), static_cast<int32_t>(bytes.size())));
    }
    // Returns a copy, so the result outlives a later change of the held buffer. No buffer and a
    // buffer of length zero both come back empty; tests that must tell them apart look at
    // theUtil.nnbData itself.
    static std::vector<unsigned char> Held() {
        if (theUtil.nnbData == nullptr) return {};
        return {theUtil.nnbData, theUtil.nnbData + theUtil.nnbSize};
    }
};

// One row of the start check. The inject function runs after the devices are plugged in and just
// before InitDvPdk, so a fault set with FailNext meets the call under test.
struct InitCase {
    const char* label;
    int devices;
    std::function<void()> inject;
    bool ok;
    const char* box;  // null: no box
    Lines debug;
    // Expected calls of DvPdkDravGetHandle, failed ones included: with two devices and the first
    // query failing it is 2, and it stays 0 when the start or the count already ends the check.
    int handleQueries;
};

// A failing device count shows the user the same box as a count of zero; only the debug line tells
// the two apart. A query failing on one device is no error as long as a later one answers.
TEST_F(ConnectionTest, InitChecksTheLibraryAndTheDevices) {
    const std::vector<InitCase> cases = {
        {"one device", 1, [] {}, true, nullptr, {}, 1},
        {"two devices, the first query failing",
         2,
         [] { simdv::FailNext("DvPdkDravGetHandle", simdv::kErrNoDevice); },
         true,
         nullptr,
         {},
         2},
        {"no device", 0, [] {}, false, "No DRAVOLIN device", {}, 0},
        {"library start fails",
         1,
         [] { simdv::FailNext("DvPdkInit", simdv::kErrInternal); },
         false,
         "DRAVOLIN device was not initialized",
         {"[InitDvPdk()] DvPdkInit (-99)\n"},
         0},
        {"device count fails",
         1,
         [] { simdv::FailNext("DvPdkDravGetNumOfHandle", simdv::kErrBadArgument); },
         false,
         "No DRAVOLIN device",
         {"[InitDvPdk()] DvPdkDravGetNumOfHandle (-3)\n"},
         0},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Must come before the devices are plugged in and the fault is set, since both belong to
        // this row alone, and so do the call counts compared below.
        simdv::Reset();
        sim::ui::ClearMessageBoxes();
        sim::ClearDebugLines();
        for (int i = 0; i < c.devices; ++i) simdv::PlugDevice();
        c.inject();
        // Marker values that differ from what SetUp leaves, so that a write by InitDvPdk would
        // show in the last two checks of the row.
        theUtil.captureState = Stopped;
        theUtil.characterHandle = 77;

        EXPECT_EQ(InitDvPdk(theUtil), c.ok);
        EXPECT_EQ(sim::DebugLines(), c.debug);
        EXPECT_EQ(simdv::CallCount("DvPdkDravGetHandle"), c.handleQueries);
        const auto boxes = sim::ui::MessageBoxes();
        if (c.box == nullptr) {
            EXPECT_TRUE(boxes.empty());
        } else {
            // ASSERT guards the indexing of boxes[0] below; when it fails it leaves the whole
            // test, so the remaining rows do not run.
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, c.box);
            EXPECT_EQ(boxes[0].caption, "Connect valid DRAVOLIN");
            EXPECT_EQ(boxes[0].style, 0x30u);
            EXPECT_EQ(boxes[0].owner, sim::ui::MainWindow());
        }
        // The check changes no state of the utility.
        EXPECT_EQ(theUtil.captureState, Stopped);
        EXPECT_EQ(theUtil.characterHandle, 77u);
    }
}

// The model starts on the second device on purpose: a search from index 0 would move it to the
// first, and the checks on both devices would show that.
TEST_F(ConnectionTest, AttachReattachesTheDeviceAlreadyDrivingTheModel) {
    const DvPdkHandle first = simdv::PlugDevice();
    const DvPdkHandle second = simdv::PlugDevice();
    const DvPdkHandle model = MakeModel();
    ASSERT_EQ(DvPdkDravAttachInitPoseModel(second, model), 0);
    // The setup above has itself called the attachment once; without clearing the counts the 1
    // expected below would be 2.
    simdv::ResetCallCounts();

    EXPECT_TRUE(AttachDrav(theUtil));
    EXPECT_EQ(simdv::CallCount("DvPdkDravGetHandle"), 0);
    EXPECT_EQ(simdv::CallCount("DvPdkDravAttachInitPoseModel"), 1);
    EXPECT_EQ(simdv::InspectModel(model)->device, second);
    EXPECT_TRUE(simdv::AttachedModels(first).empty());
    EXPECT_TRUE(sim::DebugLines().empty());
}

// The utility's model attached, straight through the library, to the
// device at index.
void AttachModelTo(int32_t index) {
    // Needs a model in theUtil.characterHandle, so it may run only after MakeModel. The rows below
    // call it from inject, which the loop runs at that point.
    DvPdkHandle device = DVPDK_NO_HANDLE;
    ASSERT_EQ(DvPdkDravGetHandle(index, &device), 0);
    ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, theUtil.characterHandle), 0);
}

// One row of the device choice. Every row has two devices plugged in and a live, unattached model
// before inject runs, so inject may attach the model first and then set faults.
struct AttachCase {
    const char* label;
    std::function<void()> inject;
    bool ok;
    int attachedTo;  // device index, -1 for none
    Lines debug;
};

TEST_F(ConnectionTest, AttachPicksTheFirstUsableDevice) {
    const std::vector<AttachCase> cases = {
        {"none attached: the first", [] {}, true, 0, {}},
        {"the first index failing: the second",
         [] { simdv::FailNext("DvPdkDravGetHandle", simdv::kErrNoDevice); },
         true,
         1,
         {}},
        {"every index failing",
         [] { simdv::FailAlways("DvPdkDravGetHandle", simdv::kErrNoDevice); },
         false,
         -1,
         {"[AttachDrav()] DvPdkDravGetHandle (-4)\n"}},
        // The handle of the device already driving the model stays in the
        // variable, so the attachment is tried with it once more.
        {"attached, the re-attach failing once and every index failing",
         [] {
             // The attachment comes before the faults because AttachModelTo uses both of the calls
             // that are about to fail; set earlier, they would hit the setup instead of
             // AttachDrav.
             AttachModelTo(1);
             simdv::FailNext("DvPdkDravAttachInitPoseModel", simdv::kErrNoDevice);
             simdv::FailAlways("DvPdkDravGetHandle", simdv::kErrNoDevice);
         },
         true,
         1,
         {}},
        // An index counts only when its query answers 0 and a handle: the
        // first one's query fails while the variable still holds the first
        // device's handle from the failed re-attach, so the second is taken.
        {"attached to the first, the re-attach and the first index failing once",
         [] {
             // Again the setup goes first. Each fault is then used up once: the re-attach to
             // device 0 fails, the query of index 0 fails, the query of index 1 succeeds, and the
             // model ends on device 1.
             AttachModelTo(0);
             simdv::FailNext("DvPdkDravAttachInitPoseModel", simdv::kErrNoDevice);
             simdv::FailNext("DvPdkDravGetHandle", simdv::kErrNoDevice);
         },
         true,
         1,
         {}},
        {"the attachment refused",
         [] { simdv::FailAlways("DvPdkDravAttachInitPoseModel", simdv::kErrNoDevice); },
         false,
         -1,
         {"[AttachDrav()] DvPdkDravAttachInitPoseModel (-4)\n"}},
        {"the device count fails",
         [] { simdv::FailNext("DvPdkDravGetNumOfHandle", simdv::kErrNotInitialised); },
         false,
         -1,
         {"[AttachDrav()] DvPdkDravGetHandle (-1) num:0\n"}},
    };
    for (const AttachCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Some rows set faults with FailAlways, which would otherwise carry over and break the
        // setup of the next row.
        simdv::Reset();
        sim::ClearDebugLines();
        // A braced list is evaluated from left to right, so devices[0] is the device plugged in
        // first, matching the index that attachedTo counts in.
        const DvPdkHandle devices[] = {simdv::PlugDevice(), simdv::PlugDevice()};
        const DvPdkHandle model = MakeModel();
        c.inject();
        EXPECT_EQ(AttachDrav(theUtil), c.ok);
        EXPECT_EQ(simdv::InspectModel(model)->device,
                  c.attachedTo < 0 ? DVPDK_NO_HANDLE : devices[c.attachedTo]);
        EXPECT_EQ(sim::DebugLines(), c.debug);
    }
}

// The library starts and makes a model without any device, so the attachment is the first step to
// notice. The message differs from the one for a failing device count.
TEST_F(ConnectionTest, AttachWithoutDeviceSaysSo) {
    MakeModel();
    EXPECT_FALSE(AttachDrav(theUtil));
    EXPECT_EQ(sim::DebugLines(), Lines{"[AttachDrav()] Error! no DRAV device was detected.\n"});
}

TEST_F(ConnectionTest, AccelerometerFollowsTheFlagOnTheAttachedDevice) {
    const DvPdkHandle device = simdv::PlugDevice();
    MakeModel();
    // The flag is set before the attachment, and ApplyAccelerometer is not called here: the state
    // of 1 checked below can come only from AttachDrav.
    theUtil.accelerometerOn = true;
    ASSERT_TRUE(AttachDrav(theUtil));  // applies it
    EXPECT_EQ(simdv::AccelerometerState(device), 1);
    theUtil.accelerometerOn = false;
    ApplyAccelerometer(theUtil);
    EXPECT_EQ(simdv::AccelerometerState(device), 0);

    // Without a model nothing is asked.
    theUtil.characterHandle = DVPDK_NO_HANDLE;
    simdv::ResetCallCounts();
    // The flag is the opposite of the device's present state, so a call that did get through would
    // turn 0 into 1 and fail the last check.
    theUtil.accelerometerOn = true;
    ApplyAccelerometer(theUtil);
    EXPECT_EQ(simdv::CallCount("DvPdkCharacterGetDravHandle"), 0);
    EXPECT_EQ(simdv::CallCount("DvPdkEnableAccelerometer"), 0);
    EXPECT_EQ(simdv::AccelerometerState(device), 0);
}

// The model was never attached and the detach is made to fail as well. Data, pad and state are all
// set beforehand, so each part of the reset that follows the failed detach has something visible
// to undo.
TEST_F(ConnectionTest, ResetCompletesWhenTheDetachFails) {
    simdv::PlugDevice();
    const DvPdkHandle model = MakeModel();
    ASSERT_EQ(DvPdkJoyPadInitialize(GetModuleHandleW(nullptr)), 0);
    Hold({1, 2, 3});
    theUtil.captureState = SetupCompleted;
    theUtil.nnbFromScene = true;
    theUtil.boneList.resize(2);
    simdv::FailNext("DvPdkDravDetachModel", simdv::kErrNotAttached);

    ResetDevice(theUtil);
    EXPECT_EQ(sim::DebugLines(), Lines{"[ResetDevice()] DvPdkDravDetachModel (-5) \n"});
    EXPECT_EQ(theUtil.captureState, NotSet);
    EXPECT_EQ(theUtil.nnbData, nullptr);
    EXPECT_EQ(theUtil.nnbSize, 0);
    EXPECT_FALSE(simdv::PadActive());
    // What a reset keeps.
    EXPECT_EQ(theUtil.characterHandle, model);
    EXPECT_TRUE(theUtil.nnbFromScene);
    EXPECT_EQ(theUtil.boneList.size(), 2u);
}

TEST_F(ConnectionTest, ResetDetachesTheModel) {
    const DvPdkHandle device = simdv::PlugDevice();
    const DvPdkHandle model = MakeModel();
    ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, model), 0);
    ResetDevice(theUtil);
    EXPECT_EQ(simdv::InspectModel(model)->device, DVPDK_NO_HANDLE);
    EXPECT_TRUE(sim::DebugLines().empty());
}

TEST_F(ConnectionTest, ShutDownStopsACaptureAndFinalises) {
    ASSERT_EQ(DvPdkInit(), 0);
    // Only the state is set, no capture is really started: the state alone decides whether
    // ShutDown disconnects.
    theUtil.captureState = Capturing;
    ShutDown(nullptr, nullptr);
    EXPECT_EQ(theUtil.captureState, Stopped);
    EXPECT_EQ(simdv::CallCount("DvPdkDisconnect"), 1);
    EXPECT_EQ(simdv::CallCount("DvPdkFinal"), 1);
    EXPECT_FALSE(simdv::IsInitialised());
    EXPECT_TRUE(sim::DebugLines().empty());

    // Not capturing: the state stays; a failing finalise is logged.
    theUtil.captureState = SetupCompleted;
    simdv::FailNext("DvPdkFinal", simdv::kErrInternal);
    ShutDown(nullptr, nullptr);
    EXPECT_EQ(theUtil.captureState, SetupCompleted);
    // The counts add up over both calls of ShutDown, so a total still at 1 means the second one,
    // outside a capture, did not disconnect.
    EXPECT_EQ(simdv::CallCount("DvPdkDisconnect"), 1);
    EXPECT_EQ(sim::DebugLines(), Lines{"[ShutDown()] DvPdkFinal (-99)\n"});
}

TEST_F(ConnectionTest, CreateNnbReadsTheModelsMapping) {
    simdv::PlugDevice();
    const DvPdkHandle model = MakeModel();
    simdv::JointMap map = simdv::EmptyJointMap();
    map[simdv::kHips] = 0;
    map[simdv::kChest] = 1;
    ASSERT_TRUE(simdv::SetModelMapping(model, map));
    // Older data of another content is held first, so the comparison below also shows that it was
    // replaced and not kept or added to.
    Hold({9, 9});

    ASSERT_TRUE(CreateNnbMemData(theUtil));
    int32_t size = 0;
    // With no buffer the library gives only the length; the second call fills a buffer of that
    // length. This builds the expected bytes independently of CreateNnbMemData.
    ASSERT_EQ(DvPdkNnbSaveToMem(model, 1, nullptr, &size), 0);
    std::vector<unsigned char> want(static_cast<size_t>(size));
    ASSERT_EQ(DvPdkNnbSaveToMem(model, 1, want.data(), &size), 0);
    // Without this, two empty vectors would compare equal and the test would pass with nothing
    // saved.
    ASSERT_GT(size, 0);
    EXPECT_EQ(Held(), want);

    // The data loads back into a model of the same skeleton.
    ASSERT_TRUE(simdv::SetModelMapping(model, simdv::EmptyJointMap()));
    EXPECT_TRUE(ApplyNnbMemData(theUtil));
    EXPECT_EQ(simdv::InspectModel(model)->mapping, map);
}

TEST_F(ConnectionTest, CreateNnbWithLengthZeroHoldsNothing) {
    MakeModel();
    Hold({1, 2, 3});
    // The library answers success without a length.
    simdv::FailNext("DvPdkNnbSaveToMem", 0);
    EXPECT_TRUE(CreateNnbMemData(theUtil));
    EXPECT_EQ(theUtil.nnbData, nullptr);
    EXPECT_EQ(theUtil.nnbSize, 0);
    // One call means that the length query came back with 0 and no second call was made to fill a
    // buffer. The three bytes held before are dropped all the same.
    EXPECT_EQ(simdv::CallCount("DvPdkNnbSaveToMem"), 1);
    EXPECT_TRUE(sim::DebugLines().empty());
}

// The old bytes are gone even though the new ones could not be made, so a failure never leaves
// data of an earlier mapping behind.
TEST_F(ConnectionTest, CreateNnbFailureIsLoggedAndHoldsNothing) {
    MakeModel();
    Hold({1, 2, 3});
    simdv::FailNext("DvPdkNnbSaveToMem", simdv::kErrBadHandle);
    EXPECT_FALSE(CreateNnbMemData(theUtil));
    EXPECT_EQ(theUtil.nnbData, nullptr);
    EXPECT_EQ(sim::DebugLines(), Lines{"[CreateNnbMemData()] DvPdkNnbSaveToMem (-2) size:0\n"});
}

TEST_F(ConnectionTest, ApplyNnbLoadsHeldDataOnly) {
    MakeModel();
    // Nothing held: success without asking the library.
    EXPECT_TRUE(ApplyNnbMemData(theUtil));
    EXPECT_EQ(simdv::CallCount("DvPdkNnbLoadFromMem"), 0);

    // Damaged data: the library's code, and the data stays held.
    Hold({1, 2, 3, 4});
    // The four bytes are no valid NNB data. The refusal comes from the library when it loads them,
    // since storing them succeeded.
    EXPECT_FALSE(ApplyNnbMemData(theUtil));
    EXPECT_EQ(Held(), (std::vector<unsigned char>{1, 2, 3, 4}));
    EXPECT_EQ(sim::DebugLines(), Lines{"[ApplyNnbMemData()] DvPdkNnbLoadFromMem failed. (-6)\n"});
}

struct StoreCase {
    const char* label;
    bool nullBytes;
    int32_t length;
    std::vector<unsigned char> heldAfter;
};

// A missing pointer or a length of zero or less is not an error: StoreNnbData answers true and
// leaves the buffer as it was. Emptying it takes ClearNnbData.
TEST_F(ConnectionTest, StoreNnbKeepsHeldDataUnlessGivenBytes) {
    const unsigned char incoming[] = {7, 8, 9, 10};
    const std::vector<StoreCase> cases = {
        {"length 0", false, 0, {1, 2}},     {"negative length", false, -4, {1, 2}},
        {"no bytes", true, 4, {1, 2}},      {"four bytes", false, 4, {7, 8, 9, 10}},
        {"first byte only", false, 1, {7}},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Puts the same two bytes back for each row, because the rows that do store something
        // replace them.
        Hold({1, 2});
        EXPECT_TRUE(StoreNnbData(theUtil, c.nullBytes ? nullptr : incoming, c.length));
        EXPECT_EQ(Held(), c.heldAfter);
        EXPECT_NE(theUtil.nnbData, incoming);  // a copy, owned by the utility
    }
    // Storing the held buffer onto itself keeps its bytes.
    EXPECT_TRUE(StoreNnbData(theUtil, theUtil.nnbData, theUtil.nnbSize));
    // The single 7 is what the last row of the table left, so a change to that row changes this
    // value too. Source and destination are the same buffer here, so freeing it before copying
    // would lose the byte.
    EXPECT_EQ(Held(), (std::vector<unsigned char>{7}));

    ClearNnbData(theUtil);
    EXPECT_EQ(theUtil.nnbData, nullptr);
    EXPECT_EQ(theUtil.nnbSize, 0);
}

}  // namespace
