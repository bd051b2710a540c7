// "Capture Start" and the capture loop on the host's main thread.
//
// Hand-over with the timer thread:
// - The tick raises poseDirty / redrawPending (atomics) and queues the pad's
//   host operations in padCommands; then it posts WM_NULL to
//   captureWakeWindow.
// - Each turn pumps the host's messages, runs the queued pad commands, then
//   applies the pose and redraws: the tick's own order, so a time step or a
//   key lands before the pose that follows it. A turn that finds nothing to
//   do waits for a message (MsgWaitForMultipleObjectsEx, at most
//   kIdleWaitMs); the tick's post ends that wait at once, so a capture left
//   running costs next to nothing and no pose waits.
// - Each turn takes a flag with exchange(false) before acting on it, so a
//   flag raised while ApplyPose runs is applied on the next turn.
// - ApplyPose copies the table and rootOffset under poseMutex and writes the
//   scene without it; the tick never waits for this thread.
// - The timer is made with TIME_KILL_SYNCHRONOUS, so StopCapture returns
//   only once no tick runs and none will start.
#include "capture/capture.h"

#include <cstring>
#include <mutex>

#include "device/DvPdkCall.h"
#include "device/connection.h"
#include "joypad/joypad.h"
#include "panel/panel.h"
#include "skeleton/skeleton.h"

namespace {

constexpr UINT kBoxStyle = MB_OK | MB_ICONEXCLAMATION;

// The longest an idle turn waits for a message. A tick with work, a key
// press, a panel command and the host's own messages all end the wait at
// once; the timeout only bounds how late the Escape check sees a press whose
// message went to another window (the key state keeps it until asked). Each
// wake of a thread costs tens of microseconds of CPU, so an idle capture
// wakes 5 times a second here instead of with every tick.
constexpr DWORD kIdleWaitMs = 200;

HWND BoxOwner(DRAVMCUtil& util) {
    return util.ip != nullptr ? util.ip->GetMAXHWnd() : nullptr;
}

void Redraw(DRAVMCUtil& util) {
    util.ip->RedrawViews(util.ip->GetTime(), REDRAW_NORMAL, nullptr);
    DebugPrint(u"[Start()] RedrawViews\n");
}

void CaptureTurn(DRAVMCUtil& util) {
    bool worked = false;
    if (util.ip != nullptr) {
        // Serves the panel, the notifications and everything else of the
        // host; any of them may stop the capture or discard the setup. It
        // returns at once when nothing is pending.
        util.ip->PumpMessages();

        // What the pad queued comes first, as in the tick. A stop from
        // inside the pump leaves it to run; a discarded setup (a scene
        // change, a deleted bone) has dropped it.
        worked = RunPadCommands(util) > 0;

        bool applied = false;
        if (util.poseDirty.exchange(false)) {
            ApplyPose(util);
            applied = true;
        }
        const bool asked = util.redrawPending.exchange(false);
        if (asked || applied) Redraw(util);
        worked = worked || asked || applied;
    }
    // Down now, or pressed since the last query. Only a capture still
    // running is stopped: the pump may have ended it and discarded its setup.
    if (GetAsyncKeyState(VK_ESCAPE) != 0 && util.captureState == Capturing) StopCapture(util);

    // Nothing to do: wait for a message (a tick posts one) rather than spin.
    // The timeout keeps the Escape check alive without messages.
    if (!worked && util.captureState == Capturing) {
        MsgWaitForMultipleObjectsEx(0, nullptr, kIdleWaitMs, QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
}

void DropPadCommands(DRAVMCUtil& util) {
    std::lock_guard<std::mutex> hold(util.padMutex);
    util.padCommands.clear();
}

// A capture ended: with the page closed it no longer needs the scene
// notifications (deletions are still heard while the setup holds bones).
void EndCapture(DRAVMCUtil& util) {
    ListenToHost(util);
}

}  // namespace

void Start(DRAVMCUtil& util) {
    if (!InitDvPdk(util)) return;

    if (IsHierarchyChanged(util)) {
        if (util.captureState == Capturing) StopCapture(util);
        ResetSetup(util);
        MessageBoxW(BoxOwner(util), u"node was changed", u"Do bone mapping", kBoxStyle);
        return;
    }

    ApplyAccelerometer(util);
    util.paused.store(false);
    util.poseRejectReported = false;
    util.captureState = Capturing;
    util.SelectionSetChanged(util.ip, util.iu);
    // The capture hears of scene changes, deletions and the shut-down for as
    // long as it runs, page open or not.
    ListenToHost(util);

    // Everything a tick reads is in place before the timer exists, so the
    // first tick cannot meet a half-initialised pad or stale pad records.
    util.captureWakeWindow = util.ip != nullptr ? util.ip->GetMAXHWnd() : nullptr;
    DvPdkCall(util, DvPdkJoyPadInitialize, static_cast<void*>(GetModuleHandleW(nullptr)));
    std::memset(&util.padState, 0, sizeof util.padState);
    std::memset(&util.padPrevState, 0, sizeof util.padPrevState);
    DropPadCommands(util);

    util.timerId = timeSetEvent(util.timerPeriodMs, 4, CaptureTimerProc, 0,
                                TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    if (util.timerId == 0) {
        // No tick would ever come: the start fails like the others, with the
        // pad and the connection closed and a state the panel can start
        // again from.
        DebugPrint(u"[Start()] timeSetEvent (%d)\n", 0);
        StopCapture(util);
        EndCapture(util);
        MessageBoxW(BoxOwner(util), u"Capture timer was not created", u"Start capture again",
                    kBoxStyle);
        return;
    }

    // An Escape pressed while no capture ran is no request to end this one:
    // its "pressed since the last query" bit is read away here. A key still
    // held down ends the capture at the first turn, as it should.
    GetAsyncKeyState(VK_ESCAPE);

    while (util.captureState == Capturing) CaptureTurn(util);

    // StopCapture has killed the timer: no tick runs or will start. What the
    // stopped capture queued in its last moments still runs, unless its
    // setup was discarded.
    RunPadCommands(util);
    EndCapture(util);
}
