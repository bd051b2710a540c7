// Control of the stand-in's virtual devices: plugging, presence, the button,
// the accelerometer switch, and the pose sources. Every function here holds
// the library's lock for its own duration (library.h), so a test may change a
// device from one thread while the system samples it from another;
// LoadMotion parses its text before taking it. Each answers false (or an
// empty value) for an unknown device or bad input and then changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/dvpdk.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/rotation.h"

namespace simdv {

// Plugs in a new virtual device (rest pose, button up, accelerometer off)
// and returns its handle, unique for the process. Devices are listed by the
// C queries in plug order while the library is connected.
DvPdkHandle PlugDevice();
// Unplugs a device: it leaves the queries and every model attached to it is
// detached. False for an unknown handle.
bool UnplugDevice(DvPdkHandle device);
std::vector<DvPdkHandle> Devices();  // plugged devices, plug order
// Takes a plugged device out (present false) or puts it back, as pulling
// and reconnecting its cable: while out it leaves the queries, and every
// call naming it, or copying a pose to a model attached to it, fails with
// kErrNoDevice as for a missing device. Its handle, pose source, button and
// attachments stay, so it comes back as it was. A new device is present.
// False for an unknown handle.
bool SetDevicePresent(DvPdkHandle device, bool present);
bool DevicePresent(DvPdkHandle device);  // false for an unknown handle

// Button 0 of a device. False for an unknown device.
bool SetButton(DvPdkHandle device, bool down);
// The raw state DvPdkDravGetButtonState answers (SetButton writes 1 or 0);
// lets a test show what a reader makes of other values. False for an
// unknown device.
bool SetButtonState(DvPdkHandle device, int32_t state);
// Last accelerometer switch set by DvPdkEnableAccelerometer (0 or 1); -1 for
// an unknown device. A new device starts at 0.
int AccelerometerState(DvPdkHandle device);
// Models attached to the device, in attach order.
std::vector<DvPdkHandle> AttachedModels(DvPdkHandle device);

// ---- Pose sources ------------------------------------------------------------
// Each source has a rest pose; a model a device drives is aligned to its
// device's rest whenever the device changes source (see README.md).
//
// A static pose: 21 world rotations in the library's world. The rest pose is
// all identity, standing in the device's zero pose (JointRestPositions).
bool SetStaticPose(DvPdkHandle device, std::span<const Mat3> worldRotations);
// Joint rotations set directly: the joint's rotation relative to its parent
// joint (world = local * parentWorld); the rest pose is all identity, the
// device's zero pose. Switching from another source starts from the rest
// pose.
bool SetJointRotation(DvPdkHandle device, int joint, const Mat3& local);
// A BVH motion mapped onto the joints: map is joint -> BVH joint index (the
// automatic mapper on the BVH skeleton when nullopt). A device joint with no
// BVH joint follows its nearest mapped parent joint. The motion's rest pose
// is the device's rest pose. Starts stepped at frame 0.
bool LoadMotion(DvPdkHandle device, std::string_view bvhText, const std::optional<JointMap>& map,
                std::string* error);
bool LoadMotionFile(DvPdkHandle device, const std::string& path, const std::optional<JointMap>& map,
                    std::string* error);
// The joint -> BVH joint map in use; empty map without a motion.
JointMap MotionMap(DvPdkHandle device);
int MotionFrameCount(DvPdkHandle device);  // 0 without a motion
// Stepping: shows frame f (0 <= f < count) and stops real-time play.
bool SetMotionFrame(DvPdkHandle device, int frame);
// Real-time play from a start instant of the clock, in seconds: the frame
// shown is floor((now - start) / frameTime), wrapped when loop, else held at
// the ends.
bool PlayMotion(DvPdkHandle device, double startSeconds, bool loop);
// The frame the device shows now (-1 without a motion).
int MotionFrame(DvPdkHandle device);
// The clock of real-time play, seconds; the default is a steady clock.
// An empty function restores the default. It is called with the library's
// lock held and must not call back into the library.
void SetClock(std::function<double()> secondsNow);

// The device's current joint world rotations and its rest rotations.
std::optional<std::array<Mat3, kJointCount>> JointWorldRotations(DvPdkHandle device);
std::optional<std::array<Mat3, kJointCount>> JointRestRotations(DvPdkHandle device);
// The joints' positions in the device's rest pose, in the library's Y-up
// world: a motion's joints at their BVH rest positions (none for a joint
// without a BVH joint); for a static pose or set joint rotations the
// device's own zero pose, a figure standing straight with its arms out
// sideways (T-pose), facing +z with its left on +x, in centimetres.
std::optional<JointPositions> JointRestPositions(DvPdkHandle device);

}  // namespace simdv
