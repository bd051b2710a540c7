// "Capture Start" and the capture loop on the host's main thread.
//
// Hand-over with the timer thread:
// - The tick raises poseDirty / redrawPending (atomics) and queues the pad's
//   host operations in padCommands; then it posts WM_NULL to
//   captureWakeWindow so the loop's message pump returns at once.
// - Each turn takes a flag with exchange(false) before acting on it, so a
//   flag raised while ApplyPose runs is applied on the next turn.
// - ApplyPose copies the table and rootOffset under poseMutex and writes the
//   scene without it; the tick never waits for this thread.
#include "capture/capture.h"

#include <cstring>
#include <mutex>

#include "device/DvPdkCall.h"
#include "device/connection.h"
#include "joypad/joypad.h"
#include "skeleton/skeleton.h"

namespace {

void Redraw(DRAVMCUtil& util) {
    util.ip->RedrawViews(util.ip->GetTime(), REDRAW_NORMAL, nullptr);
    DebugPrint(u"[Start()] RedrawViews\n");
}

void CaptureTurn(DRAVMCUtil& util) {
    if (util.ip != nullptr) {
        // Serves the panel, the notifications and everything else of the
        // host; any of them may stop the capture or discard the setup. With
        // nothing pending it waits a few milliseconds, or until a tick posts.
        util.ip->PumpMessages();

        bool applied = false;
        if (util.poseDirty.exchange(false)) {
            ApplyPose(util);
            applied = true;
        }
        // Pad commands belong to the capture that produced them: once it has
        // been stopped from inside the pump (the scene may be another one by
        // now), what it left behind is dropped after the loop.
        if (util.captureState == Capturing) RunPadCommands(util);

        const bool asked = util.redrawPending.exchange(false);
        if (asked || applied) Redraw(util);
    }
    // Down now, or pressed since the last query.
    if (GetAsyncKeyState(VK_ESCAPE) != 0) StopCapture(util);
}

void DropPadCommands(DRAVMCUtil& util) {
    std::lock_guard<std::mutex> hold(util.padMutex);
    util.padCommands.clear();
}

}  // namespace

void Start(DRAVMCUtil& util) {
    if (!InitDvPdk(util)) return;

    if (IsHierarchyChanged(util)) {
        if (util.captureState == Capturing) StopCapture(util);
        ResetSetup(util);
        HWND owner = util.ip != nullptr ? util.ip->GetMAXHWnd() : nullptr;
        MessageBoxW(owner, u"node was changed", u"Do bone mapping", MB_OK | MB_ICONEXCLAMATION);
        return;
    }

    ApplyAccelerometer(util);
    util.paused.store(false);
    util.poseRejectReported = false;
    util.captureState = Capturing;
    util.SelectionSetChanged(util.ip, util.iu);

    // Everything a tick reads is in place before the timer exists, so the
    // first tick cannot meet a half-initialised pad or stale pad records.
    util.captureWakeWindow = util.ip != nullptr ? util.ip->GetMAXHWnd() : nullptr;
    DvPdkCall(util, DvPdkJoyPadInitialize, static_cast<void*>(GetModuleHandleW(nullptr)));
    std::memset(&util.padState, 0, sizeof util.padState);
    std::memset(&util.padPrevState, 0, sizeof util.padPrevState);
    DropPadCommands(util);

    util.timerId = timeSetEvent(util.timerPeriodMs, 4, CaptureTimerProc, 0, TIME_PERIODIC);

    while (util.captureState == Capturing) CaptureTurn(util);

    // StopCapture has killed the timer: no tick runs or will start.
    DropPadCommands(util);
}
