// Inside the device-library stand-in: a virtual device's pose, read from its
// source (a static pose, set joint rotations, a motion stepped or played).
// The lock is held by the caller of each.
#pragma once

#include <array>

#include "sim/dvpdk/state.h"

namespace simdv {

// The device's own zero pose, the rest of a static pose and of set joint
// rotations: a figure standing straight with its arms out sideways,
// centimetres, Y up, facing +z, left on +x.
JointPositions ZeroPosePositions();
// Takes the rest pose of the device's current source.
void TakeRest(Device& d);
// The motion frame the device shows at `now` (seconds of the play clock);
// -1 without a motion.
int CurrentFrame(const Device& d, double now);
// The device's joint world rotations at `now`. A motion's frame is worked
// out once and kept until the frame changes, without allocating.
std::array<Mat3, kJointCount> Worlds(Device& d, double now);

}  // namespace simdv
