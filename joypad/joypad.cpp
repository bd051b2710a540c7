// The device's pad. HandleJoyPad runs on the timer thread at the end of a
// tick: it works out the character's turn and offset itself and queues what
// needs the host (view orbit, time steps, scripts) as PadCommand entries.
// RunPadCommands runs those on the main thread, from the capture loop.
#include "joypad/joypad.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "device/DvPdkCall.h"

namespace {

constexpr const MCHAR* kToggleAutoKey = u"animButtonState=not animButtonState";
constexpr const MCHAR* kSetKey = u"max set key on selected";

constexpr uint32_t kViewMode = 0x001 | 0x020;
constexpr uint32_t kAutoKey = 0x002 | 0x040;
constexpr uint32_t kSetKeyBits = 0x004 | 0x080;
constexpr uint32_t kStepBack = 0x008 | 0x100;
constexpr uint32_t kStepForward = 0x010 | 0x200;

// One stick axis: centre 32767, a dead zone of 2048 either side
// (inclusive), scaled by 1/32767.
float StickValue(uint16_t raw) {
    int32_t d = static_cast<int32_t>(raw) - 32767;
    if (std::abs(d) <= 2048) d = 0;
    return static_cast<float>(d) * 3.051851e-5f;
}

void SetRootOffset(DRAVMCUtil& util, const Point3& offset) {
    std::lock_guard<std::mutex> hold(util.poseMutex);
    util.rootOffset = offset;
}

Interface* Host(DRAVMCUtil& util) {
    return util.ip != nullptr ? util.ip : GetCOREInterface();
}

void OrbitView(Interface* host, float yaw, float pitch) {
    ViewExp* view = GetActiveView();
    if (view == nullptr) return;
    Matrix3 m;
    view->GetAffineTM(m);
    Matrix3 tilt;
    tilt.SetAngleAxis(m.GetColumn3(0), pitch * 0.1f);
    m = tilt * m;
    m.PreRotateZ(yaw * 0.1f);
    // Keep the view a pure rotation: small errors would pile up over ticks.
    const Point3 trans = m.GetRow(3);
    Quat q(m);
    q.Normalize();
    m.SetRotate(q);
    m.SetRow(3, trans);
    // Host errors around the view change are dropped; the pad goes on.
    try {
        view->SetAffineTM(m);
        host->RedrawViews(host->GetTime(), REDRAW_NORMAL, nullptr);
    } catch (...) {
    }
}

void StepTime(Interface* host, bool forward, bool viewMode) {
    TimeValue t = 0;
    if (viewMode) {
        ITrackBar* bar = host->GetTrackBar();
        if (bar == nullptr) return;
        t = bar->GetNextKey(host->GetTime(), forward ? TRUE : FALSE);
    } else {
        const TimeValue frame = GetTicksPerFrame();
        t = host->GetTime() + (forward ? frame : -frame);
    }
    host->SetTime(t, FALSE);
    host->RedrawViews(host->GetTime(), REDRAW_END, nullptr);
}

}  // namespace

void HandleJoyPad(DRAVMCUtil& util) {
    // rootOffset lives for one tick; it is cleared even when no event can be
    // read, and written once per call so the main thread never copies an
    // intermediate value.
    Point3 offset(0.0f, 0.0f, 0.0f);

    int32_t count = 0;
    if (DvPdkCall(util, DvPdkGetJoyPadPostEventStackCount, &count) != DVPDK_OK || count < 1) {
        SetRootOffset(util, offset);
        return;
    }
    JoyPadEvent event = util.padState;
    if (DvPdkCall(util, DvPdkGetJoyPadPostEventStack, count - 1, &event.value0, &event.value1,
                  &event.stick1X, &event.stick1Y, &event.stick2X, &event.stick2Y, &event.buttons,
                  &event.value2) != DVPDK_OK) {
        SetRootOffset(util, offset);
        return;
    }
    util.padState = event;

    const uint32_t buttons = static_cast<uint32_t>(util.padState.buttons);
    const uint32_t before = static_cast<uint32_t>(util.padPrevState.buttons);
    const uint32_t pressed = buttons & ~before;
    const bool viewMode = (buttons & kViewMode) != 0;

    std::array<PadCommand, 5> queued{};
    std::size_t n = 0;

    if (!viewMode) {
        // rootRotation is touched by this thread alone while a capture runs
        // (Setup writes it only with no timer alive), so it needs no lock.
        const float ax = StickValue(util.padState.stick1Y) * -0.1f;
        const float az = StickValue(util.padState.stick1X) * 0.1f;
        const Quat q1(AngAxis(Point3(1.0f, 0.0f, 0.0f), ax));
        const Quat q2(AngAxis(Point3(0.0f, 0.0f, 1.0f), az));
        util.rootRotation = (q2 * q1) * util.rootRotation;

        if (!util.sceneBounds.IsEmpty()) {
            const float s = (util.sceneBounds.pmax - util.sceneBounds.pmin).Length();
            const float a = StickValue(util.padState.stick2X);
            const float b = -StickValue(util.padState.stick2Y);
            offset = Point3(a * s * 0.02f, 0.0f, b * s * 0.02f);
        }
    } else {
        const float yaw = StickValue(util.padState.stick1X) + StickValue(util.padState.stick2X);
        const float pitch = StickValue(util.padState.stick1Y) + StickValue(util.padState.stick2Y);
        if (yaw != 0.0f || pitch != 0.0f) {
            PadCommand& c = queued[n++];
            c.kind = PadCommand::Kind::OrbitView;
            c.yaw = yaw;
            c.pitch = pitch;
        }
    }

    if (util.accelerometerOn.load()) util.rootRotation = Quat(0.0f, 0.0f, 0.0f, 1.0f);

    if ((pressed & kAutoKey) != 0) {
        PadCommand& c = queued[n++];
        c.kind = PadCommand::Kind::RunScript;
        c.script = kToggleAutoKey;
    }
    if ((pressed & kSetKeyBits) != 0) {
        PadCommand& c = queued[n++];
        c.kind = PadCommand::Kind::RunScript;
        c.script = kSetKey;
    }
    if ((pressed & kStepBack) != 0) {
        PadCommand& c = queued[n++];
        c.kind = PadCommand::Kind::StepTime;
        c.forward = false;
        c.viewMode = viewMode;
    }
    if ((pressed & kStepForward) != 0) {
        PadCommand& c = queued[n++];
        c.kind = PadCommand::Kind::StepTime;
        c.forward = true;
        c.viewMode = viewMode;
    }
    if (n > 0) {
        std::lock_guard<std::mutex> hold(util.padMutex);
        util.padCommands.insert(util.padCommands.end(), queued.begin(), queued.begin() + n);
    }

    SetRootOffset(util, offset);
    util.padPrevState = util.padState;
}

ViewExp* GetActiveView() {
    Interface* core = GetCOREInterface();
    if (core == nullptr) return nullptr;
    ViewExp& view = core->GetActiveViewExp();
    return view.IsAlive() ? &view : nullptr;
}

std::size_t RunPadCommands(DRAVMCUtil& util) {
    // Taken out in one piece, so the tick can queue more while these run.
    // The queue keeps its capacity, so the tick rarely allocates.
    std::vector<PadCommand> commands;
    {
        std::lock_guard<std::mutex> hold(util.padMutex);
        commands.assign(util.padCommands.begin(), util.padCommands.end());
        util.padCommands.clear();
    }
    Interface* host = Host(util);
    if (host == nullptr) return commands.size();
    for (const PadCommand& c : commands) {
        switch (c.kind) {
            case PadCommand::Kind::OrbitView:
                OrbitView(host, c.yaw, c.pitch);
                break;
            case PadCommand::Kind::RunScript:
                if (c.script != nullptr) ExecuteMAXScriptScript(c.script, TRUE, nullptr);
                break;
            case PadCommand::Kind::StepTime:
                StepTime(host, c.forward, c.viewMode);
                break;
        }
    }
    return commands.size();
}
