// The system keeps its device-library calls apart. The library is not
// thread-safe: two of its calls in flight at once abort the process (the
// stand-in fails loudly, as the real library would be corrupt), so nothing
// but the system's own guard keeps a main-thread call out of a tick's. Here a
// tick runs on a thread of its own, as the timer's, with one of its calls
// held in flight, and a main-thread routine that calls the library
// meanwhile must wait for it: for the whole bone walk, which keeps the guard
// from its first bone to its last.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture_fixture.h"
#include "device/connection.h"
#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/faults.h"

namespace {

class DeviceLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_test::ResetStandIns();
        util.paused = false;
        util.accelerometerOn = true;
        model.Build(util, {-1, 0, 1, -1, 3}, std::vector<Matrix3>(5));
    }
    void TearDown() override {
        simdv::ReleaseHeldCalls();
        ClearNnbData(util);
        util.accelerometerOn = false;
    }
    DRAVMCUtil& util = theUtil;
    capture_test::ModelFixture model;
};

// Where op first stands in the log; the log's size when it does not.
std::ptrdiff_t First(const std::vector<std::string>& log, const std::string& op) {
    return std::distance(log.begin(), std::find(log.begin(), log.end(), op));
}

TEST_F(DeviceLockTest, AMainThreadCallWaitsForTheTicksCallInFlight) {
    const struct {
        const char* what;
        std::function<void(DRAVMCUtil&)> routine;
        const char* routineOp;  // a call only the routine makes
        std::function<bool(DRAVMCUtil&, DvPdkHandle device)> done;
    } routines[] = {
        {"the accelerometer switch", ApplyAccelerometer, "DvPdkEnableAccelerometer",
         [](DRAVMCUtil&, DvPdkHandle device) { return simdv::AccelerometerState(device) == 1; }},
        {"the mapping kept for a scene save", [](DRAVMCUtil& u) { (void)CreateNnbMemData(u); },
         "DvPdkNnbSaveToMem",
         [](DRAVMCUtil& u, DvPdkHandle) { return u.nnbData != nullptr && u.nnbSize > 0; }},
    };
    // The tick's first call, its pose copy, and its walk's first bone.
    const char* held[] = {"DvPdkCharacterGetDravHandle", "DvPdkCopyPose",
                          "DvPdkCharacterGetLocalMatrix"};
    for (const auto& r : routines) {
        for (const char* op : held) {
            SCOPED_TRACE(std::string(r.what) + " while " + op + " is held");
            ASSERT_TRUE(simdv::SetButton(model.device, false));
            ClearNnbData(util);
            simdv::ResetCallCounts();
            simdv::HoldNext(op);
            std::thread tick([&] { CaptureDrav(util); });
            ASSERT_TRUE(simdv::WaitForHeldCalls(1));
            // Lets the tick go on once this thread has certainly reached its
            // first call. How long that takes does not change the verdict: a
            // system that waits passes, one that does not is caught by then.
            std::thread release([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                simdv::ReleaseHeldCalls();
            });
            r.routine(util);
            tick.join();
            release.join();

            EXPECT_TRUE(r.done(util, model.device));
            const std::vector<std::string> log = simdv::CallLog();
            EXPECT_LT(First(log, op), First(log, r.routineOp));
            // The walk is one block: nothing of the routine's between its bones.
            const std::ptrdiff_t walk = First(log, "DvPdkCharacterGetLocalMatrix");
            ASSERT_LE(walk + 5, static_cast<std::ptrdiff_t>(log.size()));
            for (std::ptrdiff_t i = walk; i < walk + 5; ++i)
                EXPECT_EQ(log[static_cast<std::size_t>(i)], "DvPdkCharacterGetLocalMatrix");
        }
    }
}

}  // namespace
