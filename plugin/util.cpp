// The utility object: construction, destruction, the setup reset and the
// capture stop.
#include <cstdlib>
#include <mutex>

#include "device/DvPdkCall.h"
#include "plugin/DRAVMCUtil.h"

namespace {
constexpr UINT kTimerPeriodMs = 50;
}  // namespace

DRAVMCUtil theUtil;

// Touches nothing outside the object: the empty box comes from Box3's own
// constructor, and ResetSetup's panel refresh finds no panel yet.
DRAVMCUtil::DRAVMCUtil() {
    padState = JoyPadEvent{};
    padPrevState = JoyPadEvent{};
    iu = nullptr;
    ip = nullptr;
    characterHandle = DVPDK_NO_HANDLE;
    accelerometerOn = false;
    nnbFromScene = false;
    ResetSetup(*this);
}

// The lists release their storage themselves. The NNB buffer is the
// object's own heap block, so it goes too; neither the device library nor
// the host is called.
DRAVMCUtil::~DRAVMCUtil() {
    std::free(nnbData);
    nnbData = nullptr;
    nnbSize = 0;
}

void ResetSetup(DRAVMCUtil& util) {
    util.timerPeriodMs = kTimerPeriodMs;
    util.poseDirty = false;
    util.redrawPending = false;
    util.paused = false;
    util.captureState = NotSet;
    util.SelectionSetChanged(util.ip, util.iu);
    util.boneList.clear();
    util.meshNodes.clear();
    util.poseTable.clear();
    {
        std::lock_guard<std::mutex> hold(util.padMutex);
        util.padCommands.clear();
    }
    if (util.nnbData != nullptr) {
        std::free(util.nnbData);
        util.nnbData = nullptr;
    }
    util.nnbSize = 0;
    // No bones are named any more: with the page closed and no capture,
    // nothing needs to hear of deletions now. At construction nothing is
    // registered and this calls nothing.
    ListenToHost(util);
}

void StopCapture(DRAVMCUtil& util) {
    // The timer was made with TIME_KILL_SYNCHRONOUS, so this returns only
    // once no tick runs and none will start, and callers may empty the lists
    // right after. From the timer thread itself it returns at once: the
    // tick in hand ends on its own and no other starts.
    timeKillEvent(util.timerId);
    util.captureState = Stopped;
    util.SelectionSetChanged(util.ip, util.iu);
    DvPdkCall(util, DvPdkJoyPadTerminate);
    DvPdkCall(util, DvPdkDisconnect);
}
