// Inside the device-library stand-in: its state, which the one lock (lock.h)
// guards (the rules of the lock are in library.h). Not for the library's
// users.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/dvpdk.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/lock.h"
#include "sim/dvpdk/motion.h"
#include "sim/dvpdk/rotation.h"

namespace simdv {

using Matrix16 = std::array<float, 16>;

inline Matrix16 IdentityMatrix() {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

enum class Source { Static, Joints, Motion };

struct Device {
    DvPdkHandle handle = DVPDK_NO_HANDLE;
    int32_t button = 0;   // the state DvPdkDravGetButtonState answers: 1 down, 0 up
    bool present = true;  // false while taken out (SetDevicePresent)
    int accelerometer = 0;
    Source source = Source::Static;
    std::array<Mat3, kJointCount> staticWorld;
    std::array<Mat3, kJointCount> jointLocal;
    std::shared_ptr<const MotionSource> motion;
    int frame = 0;
    bool playing = false;
    bool loop = false;
    double playStart = 0;
    // The source's rest pose, taken when the source changes.
    std::array<Mat3, kJointCount> restWorld;
    JointPositions restPositions;
    // Scratch of the motion's world pose, kept so that sampling allocates
    // nothing once it has run.
    std::vector<simbvh::Mat3> scratchRotations;
    std::vector<simbvh::Vec3> scratchPositions;
    // The motion's joint rotations of the frame last shown, so that ticks
    // that see the same frame do not work it out again.
    const MotionSource* shownMotion = nullptr;
    int shownFrame = 0;
    std::array<Mat3, kJointCount> shownWorld;
};

struct Model {
    DvPdkHandle handle = DVPDK_NO_HANDLE;
    std::vector<std::string> names;
    std::vector<int> parents;
    uint64_t hash = 0;
    std::vector<Matrix16> initial, current;
    bool memorised = false;
    JointMap map = EmptyJointMap();
    DvPdkHandle device = DVPDK_NO_HANDLE;
    // What DvPdkCopyPose needs besides the device's pose (retarget.h): the
    // joint driving each bone (-1: none), each bone's alignment A, the
    // constant part W_rest * A * W_joint,rest^-1 of its world rotation (row
    // vectors), and the world rotations the copy writes. Valid while
    // `aligned`; a change of the mapping, the initial pose, the attached
    // device or that device's source clears it, and the next use rebuilds
    // them, so a setup that changes the model several times builds them once.
    std::vector<int> boneJoint;
    std::vector<Mat3> alignment, fromJoint, world;
    bool aligned = false;
    // The device's joint rotations the last copy was worked out from, while
    // `current` still holds that copy (`copied`): copying the same pose
    // again (a device holding still) gives the same matrices and works
    // nothing out. Cleared with `aligned` and by every other write of
    // `current`.
    std::array<Mat3, kJointCount> copiedJoints{};
    bool copied = false;
    // Bone -> what DvPdkCharacterGetLocalMatrix answers instead of current.
    std::map<int32_t, Matrix16> answers;
};

// What DvPdkNnbOpenMappingWindow does (mapping_window.h), and what it was asked.
enum class Mapper { Automatic, File, Text, Cancel, Fail };
struct MappingWindowState {
    Mapper mapper = Mapper::Automatic;
    std::string text;  // the path or the text
    DvPdkResult code = 0;
    int openCount = 0;
    int lastFlags = 0;
};

// Everything but the operations' own records (operations.h), which the same
// lock guards.
struct State {
    bool initialised = false;
    bool connected = false;
    std::vector<Device> devices;
    std::vector<Model> models;
    bool padActive = false;
    void* padModule = nullptr;
    std::deque<JoyPadEvent> events;
    MappingWindowState window;
    std::optional<int32_t> validityAnswer;  // replaces DvPdkNnbIsValid's word when set
    std::function<double()> clock;
    // Handles stay unique for the process, across Reset.
    uint32_t nextDevice = 0x00000100u;
    uint32_t nextModel = 0x00010000u;
};

// The one state, never destroyed: the system's timer thread may still call
// in while the process exits. (Inline: every C call asks for it.)
inline State& S() {
    static State* const s = new State;
    return *s;
}

// Runs f(state) with the lock held and answers what f answers.
template <class F>
decltype(auto) Locked(F&& f) {
    std::lock_guard<StateLock> hold(TheLock());
    return f(S());
}

// The helpers below read and write the state: the lock is held by the caller.

// Seconds of the play clock (State::clock, else a steady clock).
double Now(const State& s);
Device* FindDevice(State& s, DvPdkHandle h);
// A device the C operations may use: plugged, present, and the library connected.
Device* ConnectedDevice(State& s, DvPdkHandle h);
// The devices the queries list: plugged and present, in plug order.
std::vector<const Device*> ListedDevices(const State& s);
inline Model* FindModel(State& s, DvPdkHandle h) {
    for (Model& m : s.models)
        if (m.handle == h) return &m;
    return nullptr;
}

}  // namespace simdv
