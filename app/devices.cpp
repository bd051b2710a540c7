// The virtual devices as a script drives them.
#include "app/devices.h"

#include <algorithm>
#include <cstring>

#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/dvpdk/pad.h"
#include "sim/host/host_app.h"

namespace app {

// Keeps the wanted state of the virtual devices (pose source, cable, button, pad) and pushes it to
// them through simdv. A change of pose is first stored in source_ and then applied to each device,
// which is how SetCount can bring a newly plugged one to the same state. Questions about the shown
// motion go to the first device. PushPad and ServeMappingAnswer have to be called again as the
// script moves on, since the pad may start, or a mapping window open, between steps.
Devices::Devices(const std::vector<int>& motionMapping) {
    if (motionMapping.size() != simdv::kJointCount) return;
    motionMapping_.emplace();
    std::copy(motionMapping.begin(), motionMapping.end(), motionMapping_->begin());
}

JoyPadEvent Devices::Released() {
    JoyPadEvent e{};
    e.stick1X = e.stick1Y = e.stick2X = e.stick2Y = 32767;
    return e;
}

// Unplugging takes the newest device first, so the first one, which answers for all, stays
// longest. n is expected to be zero or more. A device that cannot show the source stays plugged
// in, and the first reason is returned.
std::string Devices::SetCount(int n) {
    std::string error;
    while (Count() < n) {
        const DvPdkHandle d = simdv::PlugDevice();
        devices_.push_back(d);
        simdv::SetDevicePresent(d, !unplugged_);
        simdv::SetButton(d, buttonDown_);
        const std::string why = Apply(d);
        if (error.empty()) error = why;
    }
    while (Count() > n) {
        simdv::UnplugDevice(devices_.back());
        // Forgotten, so that the same handle would load its motion afresh if it came back.
        motionLoaded_.erase(devices_.back());
        devices_.pop_back();
    }
    return error;
}

std::string Devices::Apply(DvPdkHandle d) {
    if (!source_.motion || source_.rest) {
        static const std::vector<simdv::Mat3> kRest(simdv::kJointCount, simdv::Identity3());
        simdv::SetStaticPose(d, kRest);
        // The static pose replaces the motion, so the next Apply with a motion must load the text
        // again.
        motionLoaded_.erase(d);
        return {};
    }
    // The text is loaded once per device; stepping frames then only sets the frame. After a failed
    // load the device is not entered, and the next Apply tries again.
    if (!motionLoaded_.count(d)) {
        std::string error;
        if (!simdv::LoadMotion(d, source_.text, motionMapping_, &error))
            return "the device cannot play " + source_.path + ": " + error;
        motionLoaded_.insert(d);
    }
    // Each device gets the same start time, so one plugged in during play is given the common
    // start and not its own.
    if (source_.realtime)
        simdv::PlayMotion(d, source_.playStart, true);
    else
        simdv::SetMotionFrame(d, source_.frame);
    return {};
}

// A failure does not keep the remaining devices from being updated; the first reason is returned.
std::string Devices::ApplyToAll() {
    std::string error;
    for (DvPdkHandle d : devices_) {
        const std::string why = Apply(d);
        if (error.empty()) error = why;
    }
    return error;
}

std::string Devices::UseMotion(const std::string& path, std::string text, simbvh::Motion motion,
                               bool realtime, double startSeconds) {
    // A fresh Source also puts the frame back to 0.
    source_ = Source();
    source_.motion = true;
    source_.rest = false;
    source_.path = path;
    source_.text = std::move(text);
    source_.parsed = std::make_shared<const simbvh::Motion>(std::move(motion));
    source_.realtime = realtime;
    source_.playStart = startSeconds;
    // Without this the devices would go on with the earlier motion's text.
    motionLoaded_.clear();
    return ApplyToAll();
}

// Before any motion is loaded, Apply still shows the rest pose.
std::string Devices::ShowFrame(int frame) {
    source_.rest = false;
    source_.realtime = false;
    source_.frame = frame;
    return ApplyToAll();
}

std::string Devices::Hold() {
    if (!source_.motion || source_.rest || !source_.realtime || devices_.empty()) return {};
    // Read before ApplyToAll stops the play. The first device's frame is used for all, so they
    // halt together; a negative answer becomes frame 0.
    source_.frame = std::max(0, simdv::MotionFrame(devices_.front()));
    source_.realtime = false;
    return ApplyToAll();
}

// The motion stays in source_, so ShowFrame can return to it.
std::string Devices::ShowRest() {
    source_.rest = true;
    return ApplyToAll();
}

int Devices::ShownFrame() const {
    if (!source_.motion || source_.rest || devices_.empty()) return -1;
    return simdv::MotionFrame(devices_.front());
}

int Devices::FrameInScene() const {
    int frame = ShownFrame();
    if (frame < 0 || !source_.realtime) return frame;
    // Time of the latest normal redraw. With none it stays -1, no copy qualifies, and ShownFrame's
    // answer stands.
    std::int64_t shown = -1;
    for (const sim::RedrawCall& c : sim::TheHost().RedrawCalls())
        if (c.flags == REDRAW_NORMAL) shown = std::max(shown, c.steadyNs);
    // The last match in list order wins. With a redraw at 200 and copies at 90 (frame 4), 150
    // (frame 5) and 210 (frame 6), the result is 5.
    for (const simdv::PoseCopy& c : simdv::PoseCopies())
        if (c.steadyNs <= shown && c.frame >= 0) frame = c.frame;
    return frame;
}

void Devices::SetPlugged(bool plugged) {
    unplugged_ = !plugged;
    for (DvPdkHandle d : devices_) simdv::SetDevicePresent(d, plugged);
}

void Devices::SetButton(bool down) {
    buttonDown_ = down;
    for (DvPdkHandle d : devices_) simdv::SetButton(d, down);
}

std::uint64_t Devices::SetPad(const JoyPadEvent& state) {
    pad_ = state;
    PushPad();
    return ++padSerial_;
}

// If SetPad gave 1 and then 2, ReleasePad(1) does nothing and the second state stays held.
void Devices::ReleasePad(std::uint64_t number) {
    if (number != padSerial_) return;  // a later pad step took over
    pad_ = Released();
    PushPad();
}

// The pad's state is physical: it is on the device's event stack whenever
// the pad is active.
void Devices::PushPad() {
    if (!simdv::PadActive()) return;
    const auto events = simdv::PadEvents();
    // An empty stack counts as released, and an unchanged state is not pushed again, so repeated
    // calls add no events.
    const JoyPadEvent last = events.empty() ? Released() : events.back();
    if (std::memcmp(&last, &pad_, sizeof pad_) != 0) simdv::PushPadEvent(pad_);
}

void Devices::AnswerNextMapping(Answer answer, int code, const std::string& path) {
    switch (answer) {
        case Answer::Automatic:
            simdv::UseAutomaticMapper();
            break;
        case Answer::Cancel:
            simdv::ScriptMappingCancelled();
            break;
        case Answer::Fail:
            simdv::ScriptMappingFailed(code);
            break;
        case Answer::File:
            simdv::UseMappingFile(path);
            break;
    }
    mappingPending_ = true;
    pendingAnswer_ = answer;
    // Only a window opened after this point uses up the answer.
    windowsAtMapping_ = simdv::MappingWindowOpenCount();
}

void Devices::ServeMappingAnswer() {
    const int windows = simdv::MappingWindowOpenCount();
    // This must come before the pending flag is cleared below. If the count was 2 when a file
    // answer was set and is now 3, the window is recorded as answered from the file, and then the
    // automatic mapper returns.
    if (windows > windowsSeen_) {
        // The last window opened answered from a file only when one was asked for it.
        mappingFromFile_ = mappingPending_ && pendingAnswer_ == Answer::File;
        windowsSeen_ = windows;
    }
    if (mappingPending_ && windows > windowsAtMapping_) {
        simdv::UseAutomaticMapper();
        mappingPending_ = false;
    }
}

std::vector<std::pair<std::string, std::string>> Devices::MotionSource() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (!source_.motion || !source_.parsed || devices_.empty()) return out;
    const simdv::JointMap map = simdv::MotionMap(devices_.front());
    if (map == simdv::EmptyJointMap()) return out;
    const auto& joints = source_.parsed->joints;
    for (int j = 0; j < simdv::kJointCount; ++j) {
        const int m = map[static_cast<std::size_t>(j)];
        // A joint without a valid source still gets a pair, with an empty name.
        out.emplace_back(simdv::JointName(j), m >= 0 && m < static_cast<int>(joints.size())
                                                  ? joints[static_cast<std::size_t>(m)].name
                                                  : "");
    }
    return out;
}

}  // namespace app
