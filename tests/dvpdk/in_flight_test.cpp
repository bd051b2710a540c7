// One C call at a time: the library is not thread-safe, so two of its calls
// in flight at once end the process with both named, whatever threads they
// come from. Calls the caller keeps apart, the control interface meanwhile,
// and the work a mapping window's loop dispatches on its own thread do not.
// A call is held in flight with HoldNext, so every overlap here is certain,
// not a matter of timing.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/faults.h"
#include "sim/dvpdk/models.h"
#include "sim/host/ui.h"
#include "tests/dvpdk/dvpdk_test_util.h"

using namespace simdv;

namespace {

class InFlightTest : public dvtest::LibraryTest {
  protected:
    void SetUp() override {
        // The death tests' child starts afresh rather than forking a process
        // with threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        sim::ui::Reset();  // this thread is the host's main thread
        LibraryTest::SetUp();
        model = dvtest::CreateModel(dvtest::SmallHumanoid());
        ASSERT_EQ(DvPdkNnbOpenMappingWindow(model, 0), DVPDK_OK);
        ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, model), DVPDK_OK);
    }
    void TearDown() override {
        ReleaseHeldCalls();
        LibraryTest::TearDown();
        sim::ui::Reset();
    }
    DvPdkHandle model = DVPDK_NO_HANDLE;
};

// A C call with its arguments, by name.
struct Call {
    const char* op;
    std::function<DvPdkResult(DvPdkHandle device, DvPdkHandle model)> run;
};
const Call kCopyPose{"DvPdkCopyPose", [](DvPdkHandle, DvPdkHandle m) { return DvPdkCopyPose(m); }};
const Call kGetLocal{"DvPdkCharacterGetLocalMatrix", [](DvPdkHandle, DvPdkHandle m) {
                         float matrix[16];
                         return DvPdkCharacterGetLocalMatrix(m, 0, matrix);
                     }};
const Call kAccelerometer{"DvPdkEnableAccelerometer", [](DvPdkHandle d, DvPdkHandle) {
                              return DvPdkEnableAccelerometer(d, 1);
                          }};
const Call kIsValid{"DvPdkNnbIsValid", [](DvPdkHandle, DvPdkHandle m) {
                        int32_t valid = 0;
                        return DvPdkNnbIsValid(m, &valid);
                    }};
const Call kPadCount{"DvPdkGetJoyPadPostEventStackCount", [](DvPdkHandle, DvPdkHandle) {
                         int32_t count = 0;
                         return DvPdkGetJoyPadPostEventStackCount(&count);
                     }};

TEST_F(InFlightTest, TwoCallsInFlightFromTwoThreadsAbortNamingBoth) {
    const struct {
        Call held;    // on a thread of its own, held in flight
        Call second;  // on this thread meanwhile
    } rows[] = {
        {kCopyPose, kGetLocal},  // the tick's own pair
        {kGetLocal, kAccelerometer},
        {kCopyPose, kCopyPose},  // the same operation twice
        {kPadCount, kIsValid},   // a call that fails (pad off) is in flight all the same
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.held.op) + " then " + row.second.op);
        const std::string message = std::string(row.second.op) + " on thread .* began while " +
                                    row.held.op + " on thread .* had not returned";
        EXPECT_DEATH(
            {
                HoldNext(row.held.op);
                std::thread first([&] { row.held.run(device, model); });
                if (!WaitForHeldCalls(1)) std::abort();  // no overlap to show: fails unnamed
                row.second.run(device, model);
                // Not reached while the check works: a process that gets
                // here ends normally, which the death test counts as a fault.
                ReleaseHeldCalls();
                first.join();
            },
            message);
    }
}

TEST_F(InFlightTest, ACallFromAnotherThreadWhileTheMappingWindowIsOpenAborts) {
    EXPECT_DEATH(
        {
            // The window's loop runs this on the main thread; the call made
            // from another thread meanwhile overlaps the window's own.
            sim::ui::PostCallback([&] {
                std::thread other([&] { kIsValid.run(device, model); });
                other.join();
            });
            (void)DvPdkNnbOpenMappingWindow(model, 0);
        },
        "DvPdkNnbIsValid on thread .* began while DvPdkNnbOpenMappingWindow on thread .* had not "
        "returned .its mapping window open.");
}

TEST_F(InFlightTest, WorkTheMappingWindowDispatchesOnItsOwnThreadMayCallIn) {
    std::vector<DvPdkResult> answers;
    const DvPdkHandle other = dvtest::CreateModel(dvtest::SmallHumanoid());
    sim::ui::PostCallback([&] {
        answers.push_back(kCopyPose.run(device, model));
        answers.push_back(kIsValid.run(device, model));
        // A window opened from the window: what its loop dispatches may call
        // in too, and the outer window goes on afterwards.
        sim::ui::PostCallback([&] { answers.push_back(kGetLocal.run(device, model)); });
        answers.push_back(DvPdkNnbOpenMappingWindow(other, 0));
        answers.push_back(DvPdkCharacterDestroy(other));
    });
    EXPECT_EQ(DvPdkNnbOpenMappingWindow(model, 0), DVPDK_OK);
    EXPECT_EQ(answers, std::vector<DvPdkResult>(5, DVPDK_OK));
    EXPECT_EQ(CallCount("DvPdkNnbOpenMappingWindow"), 3);  // the fixture's, this one, the inner one
    // Every call has ended: another thread's call now is alone.
    DvPdkResult fromThread = -100;
    std::thread([&] { fromThread = kIsValid.run(device, model); }).join();
    EXPECT_EQ(fromThread, DVPDK_OK);
}

TEST_F(InFlightTest, CallsKeptApartAndTheControlInterfaceMeanwhileAreFine) {
    // A call held in flight on one thread; the control interface goes on
    // on this one, as tests and the app change the virtual device under a
    // sampling system.
    HoldNext("DvPdkCopyPose");
    std::mutex callerLock;  // the caller's own, as the system's
    DvPdkResult held = -100;
    std::thread first([&] {
        std::lock_guard<std::mutex> hold(callerLock);
        held = DvPdkCopyPose(model);
    });
    ASSERT_TRUE(WaitForHeldCalls(1));
    EXPECT_TRUE(SetJointRotation(device, kLForeArm, RotX(0.5)));
    EXPECT_TRUE(SetButton(device, true));
    EXPECT_NE(PlugDevice(), DVPDK_NO_HANDLE);
    EXPECT_TRUE(InspectModel(model));
    EXPECT_EQ(CallCount("DvPdkCopyPose"), 1);
    // A second call that waits for the caller's lock is no overlap.
    DvPdkResult second = -100;
    std::thread waiting([&] {
        std::lock_guard<std::mutex> hold(callerLock);
        second = kGetLocal.run(device, model);
    });
    ReleaseHeldCalls();
    first.join();
    waiting.join();
    EXPECT_EQ(held, DVPDK_OK);
    EXPECT_EQ(second, DVPDK_OK);
    // A call that failed, or one refused before its body ran, has ended too.
    EXPECT_EQ(DvPdkNnbOpenMappingWindow(0xBADu, 0), kErrBadHandle);
    FailNext("DvPdkCopyPose", -70);
    EXPECT_EQ(DvPdkCopyPose(model), -70);
    DvPdkResult fromThread = -100;
    std::thread([&] { fromThread = DvPdkCopyPose(model); }).join();
    EXPECT_EQ(fromThread, DVPDK_OK);
}

}  // namespace
