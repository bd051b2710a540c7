// The utility object in the statically linked system: its state at load,
// the setup reset, the capture stop, and the entry point on a handle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "plugin/DRAVMCUtil.h"
#include "plugin/plugin.h"
#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/library.h"
#include "sim/win32/modules.h"
#include "sim/win32/win32_control.h"
#include "tests/common/fresh_process.h"
#include "tests/win32/gate.h"

namespace {

// Sums the simulator's counter for each operation name it lists, so a result of 0 rules out a
// counted call to any listed operation, not just the ones a test thinks of.
int DeviceCalls() {
    int total = 0;
    for (const char* op : simdv::OperationNames()) total += simdv::CallCount(op);
    return total;
}

TEST(Util, StateRightAfterLoad) {
    DV_REQUIRE_FRESH_PROCESS();
    const DRAVMCUtil& u = theUtil;
    EXPECT_EQ(u.captureState, NotSet);
    EXPECT_EQ(u.characterHandle, DVPDK_NO_HANDLE);
    EXPECT_EQ(u.timerPeriodMs, 50u);
    EXPECT_EQ(u.timerId, 0u);
    EXPECT_FALSE(u.accelerometerOn.load());
    EXPECT_FALSE(u.paused.load());
    EXPECT_FALSE(u.poseDirty.load());
    EXPECT_FALSE(u.redrawPending.load());
    EXPECT_FALSE(u.nnbFromScene);
    EXPECT_EQ(u.rootRotation.x, 0.0f);
    EXPECT_EQ(u.rootRotation.y, 0.0f);
    EXPECT_EQ(u.rootRotation.z, 0.0f);
    EXPECT_EQ(u.rootRotation.w, 1.0f);
    EXPECT_EQ(u.rootOffset.x, 0.0f);
    EXPECT_EQ(u.rootOffset.y, 0.0f);
    EXPECT_EQ(u.rootOffset.z, 0.0f);
    EXPECT_TRUE(u.boneList.empty());
    EXPECT_TRUE(u.meshNodes.empty());
    EXPECT_TRUE(u.poseTable.empty());
    EXPECT_EQ(u.nnbData, nullptr);
    EXPECT_EQ(u.nnbSize, 0);
    EXPECT_TRUE(u.sceneBounds.IsEmpty());
    EXPECT_EQ(u.ip, nullptr);
    EXPECT_EQ(u.iu, nullptr);
    EXPECT_EQ(u.hPanel, nullptr);
    EXPECT_EQ(u.frameTime, 0);
    const JoyPadEvent zero{};
    EXPECT_EQ(std::memcmp(&u.padState, &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&u.padPrevState, &zero, sizeof zero), 0);
    EXPECT_EQ(DeviceCalls(), 0);  // construction never calls the device library
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    // Not attached yet: no module handle, so no description either.
    EXPECT_EQ(hInstance, nullptr);
    EXPECT_EQ(LibDescription(), nullptr);
}

TEST(Util, ResetSetupDropsTheSetupAndKeepsTheRest) {
    DRAVMCUtil& u = theUtil;
    int dummyNode = 0;
    u.captureState = Stopped;
    u.timerPeriodMs = 7;
    u.timerId = 42;
    u.poseDirty = true;
    u.redrawPending = true;
    u.paused = true;
    u.accelerometerOn = true;
    u.nnbFromScene = true;
    u.characterHandle = 5;
    u.frameTime = 320;
    u.rootRotation = Quat(0.0f, 0.0f, 0.6f, 0.8f);
    u.rootOffset = Point3(1.0f, 2.0f, 3.0f);
    u.boneList.resize(3);
    u.meshNodes.push_back(reinterpret_cast<INode*>(&dummyNode));
    u.poseTable.resize(3);
    u.nnbSize = 16;
    u.nnbData = static_cast<unsigned char*>(std::malloc(16));
    u.padState.value0 = 9;
    simdv::ResetCallCounts();

    ResetSetup(u);

    EXPECT_EQ(u.captureState, NotSet);
    EXPECT_EQ(u.timerPeriodMs, 50u);
    EXPECT_FALSE(u.poseDirty.load());
    EXPECT_FALSE(u.redrawPending.load());
    EXPECT_FALSE(u.paused.load());
    EXPECT_TRUE(u.boneList.empty());
    EXPECT_TRUE(u.meshNodes.empty());
    EXPECT_TRUE(u.poseTable.empty());
    EXPECT_EQ(u.nnbData, nullptr);
    EXPECT_EQ(u.nnbSize, 0);
    // Kept.
    EXPECT_EQ(u.characterHandle, 5u);
    EXPECT_TRUE(u.accelerometerOn.load());
    EXPECT_TRUE(u.nnbFromScene);
    EXPECT_EQ(u.timerId, 42u);
    EXPECT_EQ(u.frameTime, 320);
    EXPECT_EQ(u.rootRotation.z, 0.6f);
    EXPECT_EQ(u.rootRotation.w, 0.8f);
    EXPECT_EQ(u.rootOffset.y, 2.0f);
    EXPECT_EQ(u.padState.value0, 9);
    EXPECT_EQ(u.hPanel, nullptr);  // no panel: nothing to refresh
    EXPECT_EQ(DeviceCalls(), 0);

    // A size without a buffer is cleared too; a second reset is harmless.
    u.nnbSize = 3;
    ResetSetup(u);
    EXPECT_EQ(u.nnbSize, 0);
    EXPECT_EQ(u.nnbData, nullptr);
}

using testgate::Gate;

// A tick that blocks until released, then records what the stop had done
// by the time the tick ends.
struct BlockedTick {
    Gate entered;
    Gate release;
    // No call count can be -1, so a tick that never reached its end cannot pass for one that saw
    // zero calls. These plain ints are read only after the ticker thread is joined.
    int stateAtEnd = -1;
    int terminatesAtEnd = -1;
    int disconnectsAtEnd = -1;
    std::atomic<int> ticks{0};
};
// The timer callback is a plain function and gets 0 as its user value, so it finds its record
// through this pointer. It must be set before the clock advances, and the record must outlive the
// tick.
BlockedTick* blocked = nullptr;

// Opens entered before waiting on release, which lets the test begin the stop while a tick is
// certainly in flight. The snapshot is taken after the wait, so it shows how far the stop got in
// the meantime.
void BlockingTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    ++blocked->ticks;
    blocked->entered.Open();
    blocked->release.Wait();
    blocked->stateAtEnd = theUtil.captureState;
    blocked->terminatesAtEnd = simdv::CallCount("DvPdkJoyPadTerminate");
    blocked->disconnectsAtEnd = simdv::CallCount("DvPdkDisconnect");
}

TEST(Util, StopCaptureKillsTheTimerBeforeAnythingElse) {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    ASSERT_EQ(DvPdkInit(), 0);
    ASSERT_EQ(DvPdkJoyPadInitialize(GetModuleHandleW(nullptr)), 0);
    // The log comparison further down expects exactly two entries, so the init calls above must
    // not be in it.
    simdv::ResetCallCounts();
    BlockedTick b;
    blocked = &b;
    DRAVMCUtil& u = theUtil;
    u.captureState = Capturing;
    // Made as Start makes the capture's timer.
    u.timerId = timeSetEvent(50, 0, BlockingTick, 0, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    ASSERT_NE(u.timerId, 0u);
    UINT id = u.timerId;

    // Advancing 50 ms is exactly one period, so one tick falls due. It needs its own thread
    // because the call waits for a callback that blocks.
    std::thread ticker([] { sim::win32::AdvanceClockAndWait(50); });
    b.entered.Wait();
    // Runs apart from the test thread because the synchronous kill should block until the tick
    // ends, and only this thread can release the tick.
    std::thread stopper([] { StopCapture(theUtil); });
    // Once the kill has taken the timer out of service, StopCapture must still
    // be waiting for the running tick.
    while (sim::win32::ActiveTimerCount() != 0) std::this_thread::yield();
    // Opened any earlier, the tick could finish before the kill began, and its snapshot would
    // prove nothing about the order.
    b.release.Open();
    stopper.join();
    ticker.join();

    EXPECT_EQ(b.stateAtEnd, Capturing);
    EXPECT_EQ(b.terminatesAtEnd, 0);
    EXPECT_EQ(b.disconnectsAtEnd, 0);
    EXPECT_EQ(u.captureState, Stopped);
    // The pad goes first, then the connection.
    EXPECT_EQ(simdv::CallLog(),
              (std::vector<std::string>{"DvPdkJoyPadTerminate", "DvPdkDisconnect"}));
    EXPECT_FALSE(simdv::IsConnected());
    EXPECT_EQ(u.timerId, id);  // kept
    // The kept id no longer names a live timer, so killing it again is refused.
    EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
    // Ten more periods pass without a callback.
    EXPECT_EQ(sim::win32::AdvanceClockAndWait(500), 0u);
    EXPECT_EQ(b.ticks.load(), 1);
    blocked = nullptr;
}

// A stop reached from inside the tick's own callback chain: the kill comes
// from the timer thread, which must not wait for itself.
std::atomic<int> selfStopTicks{0};
void StoppingTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    ++selfStopTicks;
    StopCapture(theUtil);
}

TEST(Util, StopCaptureFromInsideTheTickNeitherDeadlocksNorLetsAnotherStart) {
    selfStopTicks = 0;
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    ASSERT_EQ(DvPdkInit(), 0);
    theUtil.captureState = Capturing;
    theUtil.timerId = timeSetEvent(50, 0, StoppingTick, 0, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    ASSERT_NE(theUtil.timerId, 0u);
    EXPECT_EQ(sim::win32::AdvanceClockAndWait(500), 1u);
    EXPECT_EQ(selfStopTicks.load(), 1);
    EXPECT_EQ(theUtil.captureState, Stopped);
    EXPECT_EQ(sim::win32::ActiveTimerCount(), 0u);
    EXPECT_EQ(sim::win32::CallbacksInFlight(), 0u);
}

TEST(Util, StopCaptureWithoutALiveTimerStillStops) {
    // A failed timer start leaves timerId 0; the stop must not hang or skip steps.
    ASSERT_EQ(DvPdkInit(), 0);
    simdv::ResetCallCounts();
    theUtil.captureState = Capturing;
    // timerId is not set in this test, so the 0 relies on no earlier test having left an id in
    // theUtil.
    StopCapture(theUtil);
    EXPECT_EQ(theUtil.captureState, Stopped);
    // The pad was never initialised here, yet its terminate call is still expected.
    EXPECT_EQ(simdv::CallCount("DvPdkJoyPadTerminate"), 1);
    EXPECT_EQ(simdv::CallCount("DvPdkDisconnect"), 1);
}

TEST(Util, EntryPointOnAHandle) {
    // From a module not attached yet, as its load leaves it (StateRightAfterLoad).
    hInstance = nullptr;
    HINSTANCE h = sim::RegisterModule(DvModuleResources(), "static");
    std::uint64_t disabled = sim::win32::DisableThreadLibraryCallsCount();
    struct Case {
        const char* name;
        ULONG reason;
        HINSTANCE passed;
        HINSTANCE after;  // hInstance afterwards
    };
    const Case cases[] = {
        {"thread attach does nothing", DLL_THREAD_ATTACH, h, nullptr},
        {"process attach stores the handle", DLL_PROCESS_ATTACH, h, h},
        {"thread detach does nothing", DLL_THREAD_DETACH, nullptr, h},
        {"process detach does nothing", DLL_PROCESS_DETACH, nullptr, h},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DllMain(c.passed, c.reason, nullptr), TRUE);
        EXPECT_EQ(hInstance, c.after);
    }
    EXPECT_EQ(sim::win32::DisableThreadLibraryCallsCount(), disabled + 1);
    EXPECT_TRUE(sim::win32::ThreadLibraryCallsDisabled(h));
    ASSERT_NE(LibDescription(), nullptr);
    EXPECT_EQ(std::u16string(LibDescription()), u"DRAVOLIN Motion Capture");
    EXPECT_EQ(LibDescription(), LibDescription());
    // A handle whose module is gone loads no string.
    sim::UnregisterModule(h);
    EXPECT_EQ(LibDescription(), nullptr);
}

TEST(Util, CreateHandsOutTheStaticObjectWithEitherFlag) {
    // Converting to UtilityObj* before void* fixes which address is expected; a base class can sit
    // at a different address than the whole object.
    void* expected = static_cast<UtilityObj*>(&theUtil);
    for (BOOL loading : {FALSE, TRUE, TRUE, FALSE}) {
        SCOPED_TRACE(loading ? "loading" : "creating");
        EXPECT_EQ(theClassDesc.Create(loading), expected);
    }
    // The index makes no difference, even when negative or far past a single class.
    for (int i : {-1, 0, 1, 1000}) {
        SCOPED_TRACE("index " + std::to_string(i));
        EXPECT_EQ(LibClassDesc(i), &theClassDesc);
    }
}

}  // namespace
