// Control of the virtual devices, their pose sources and their pad
// (devices.h, pad.h).
#include "sim/dvpdk/devices.h"

#include <algorithm>
#include <cmath>

#include "sim/dvpdk/device_pose.h"
#include "sim/dvpdk/pad.h"
#include "sim/dvpdk/retarget.h"
#include "sim/dvpdk/state.h"
#include "sim/file_read.h"

namespace simdv {

namespace {

// Runs f on the device with the lock held; `missing` for an unknown handle.
template <class T, class F>
T WithDevice(DvPdkHandle device, T missing, F&& f) {
    return Locked([&](State& s) -> T {
        Device* d = FindDevice(s, device);
        return d ? f(s, *d) : missing;
    });
}

// Switches the device to another kind of source (a motion with its
// motion); its models are aligned to the new rest.
void SwitchSource(State& s, Device& d, Source source,
                  std::shared_ptr<const MotionSource> motion = nullptr) {
    d.source = source;
    d.motion = std::move(motion);
    d.playing = false;
    SourceChanged(s, d);
}

}  // namespace

DvPdkHandle PlugDevice() {
    return Locked([](State& s) {
        Device d;
        d.handle = s.nextDevice++;
        d.staticWorld.fill(Identity3());
        d.jointLocal.fill(Identity3());
        TakeRest(d);
        s.devices.push_back(std::move(d));
        return s.devices.back().handle;
    });
}

bool UnplugDevice(DvPdkHandle device) {
    return Locked([&](State& s) {
        const auto it = std::find_if(s.devices.begin(), s.devices.end(),
                                     [&](const Device& d) { return d.handle == device; });
        if (it == s.devices.end()) return false;
        s.devices.erase(it);
        for (Model& m : s.models) {
            if (m.device != device) continue;
            m.device = DVPDK_NO_HANDLE;
            Realign(m);
        }
        return true;
    });
}

std::vector<DvPdkHandle> Devices() {
    return Locked([](State& s) {
        std::vector<DvPdkHandle> out;
        for (const Device& d : s.devices) out.push_back(d.handle);
        return out;
    });
}

bool SetDevicePresent(DvPdkHandle device, bool present) {
    return WithDevice(device, false, [&](State&, Device& d) {
        d.present = present;
        return true;
    });
}

bool DevicePresent(DvPdkHandle device) {
    return WithDevice(device, false, [](State&, Device& d) { return d.present; });
}

bool SetButton(DvPdkHandle device, bool down) {
    return SetButtonState(device, down ? 1 : 0);
}

bool SetButtonState(DvPdkHandle device, int32_t state) {
    return WithDevice(device, false, [&](State&, Device& d) {
        d.button = state;
        return true;
    });
}

int AccelerometerState(DvPdkHandle device) {
    return WithDevice(device, -1, [](State&, Device& d) { return d.accelerometer; });
}

std::vector<DvPdkHandle> AttachedModels(DvPdkHandle device) {
    return Locked([&](State& s) {
        std::vector<DvPdkHandle> out;
        for (const Model& m : s.models)
            if (m.device == device && device != DVPDK_NO_HANDLE) out.push_back(m.handle);
        return out;
    });
}

// ---- Pose sources ------------------------------------------------------------

bool SetStaticPose(DvPdkHandle device, std::span<const Mat3> worldRotations) {
    if (worldRotations.size() != static_cast<size_t>(kJointCount)) return false;
    return WithDevice(device, false, [&](State& s, Device& d) {
        std::copy(worldRotations.begin(), worldRotations.end(), d.staticWorld.begin());
        if (d.source != Source::Static) SwitchSource(s, d, Source::Static);
        return true;
    });
}

bool SetJointRotation(DvPdkHandle device, int joint, const Mat3& local) {
    if (joint < 0 || joint >= kJointCount) return false;
    return WithDevice(device, false, [&](State& s, Device& d) {
        if (d.source != Source::Joints) {
            d.jointLocal.fill(Identity3());
            SwitchSource(s, d, Source::Joints);
        }
        d.jointLocal[static_cast<size_t>(joint)] = local;
        return true;
    });
}

bool LoadMotion(DvPdkHandle device, std::string_view bvhText, const std::optional<JointMap>& map,
                std::string* error) {
    // Parse outside the lock: a long file must not stall the sampling thread.
    auto source = std::make_shared<MotionSource>();
    if (!source->Load(bvhText, map, error)) return false;
    const bool known = WithDevice(device, false, [&](State& s, Device& d) {
        d.frame = 0;
        SwitchSource(s, d, Source::Motion, std::move(source));
        return true;
    });
    if (!known && error) *error = "unknown device";
    return known;
}

bool LoadMotionFile(DvPdkHandle device, const std::string& path, const std::optional<JointMap>& map,
                    std::string* error) {
    std::string text;
    if (!simio::ReadWholeFile(path, text, error)) return false;
    return LoadMotion(device, text, map, error);
}

JointMap MotionMap(DvPdkHandle device) {
    return WithDevice(device, EmptyJointMap(),
                      [](State&, Device& d) { return d.motion ? d.motion->map : EmptyJointMap(); });
}

int MotionFrameCount(DvPdkHandle device) {
    return WithDevice(device, 0,
                      [](State&, Device& d) { return d.motion ? d.motion->motion.frameCount : 0; });
}

bool SetMotionFrame(DvPdkHandle device, int frame) {
    return WithDevice(device, false, [&](State&, Device& d) {
        if (!d.motion || frame < 0 || frame >= d.motion->motion.frameCount) return false;
        d.frame = frame;
        d.playing = false;
        return true;
    });
}

bool PlayMotion(DvPdkHandle device, double startSeconds, bool loop) {
    if (!std::isfinite(startSeconds)) return false;
    return WithDevice(device, false, [&](State&, Device& d) {
        if (!d.motion || d.motion->motion.frameCount <= 0) return false;
        d.playing = true;
        d.loop = loop;
        d.playStart = startSeconds;
        return true;
    });
}

int MotionFrame(DvPdkHandle device) {
    return WithDevice(device, -1, [](State& s, Device& d) { return CurrentFrame(d, Now(s)); });
}

void SetClock(std::function<double()> secondsNow) {
    Locked([&](State& s) { s.clock = std::move(secondsNow); });
}

std::optional<std::array<Mat3, kJointCount>> JointWorldRotations(DvPdkHandle device) {
    using Answer = std::optional<std::array<Mat3, kJointCount>>;
    return WithDevice(device, Answer{},
                      [](State& s, Device& d) -> Answer { return Worlds(d, Now(s)); });
}

std::optional<std::array<Mat3, kJointCount>> JointRestRotations(DvPdkHandle device) {
    using Answer = std::optional<std::array<Mat3, kJointCount>>;
    return WithDevice(device, Answer{}, [](State&, Device& d) -> Answer { return d.restWorld; });
}

std::optional<JointPositions> JointRestPositions(DvPdkHandle device) {
    using Answer = std::optional<JointPositions>;
    return WithDevice(device, Answer{},
                      [](State&, Device& d) -> Answer { return d.restPositions; });
}

// ---- Pad -----------------------------------------------------------------------

bool PushPadEvent(const JoyPadEvent& event) {
    return Locked([&](State& s) {
        if (!s.padActive) return false;
        s.events.push_back(event);
        while (s.events.size() > static_cast<size_t>(kPadStackDepth)) s.events.pop_front();
        return true;
    });
}

bool PadActive() {
    return Locked([](State& s) { return s.padActive; });
}

void* PadModule() {
    return Locked([](State& s) { return s.padModule; });
}

std::vector<JoyPadEvent> PadEvents() {
    return Locked(
        [](State& s) { return std::vector<JoyPadEvent>(s.events.begin(), s.events.end()); });
}

}  // namespace simdv
