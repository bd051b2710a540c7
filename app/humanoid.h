// The built-in character of `dravolin-sim demo`, made in code so the demo
// needs no file.
#pragma once

#include <string>

namespace app {

// BVH text of a 21-joint humanoid (Hips, LeftUpLeg ... RightHand, the common
// motion-capture names), Y up, centimetres, arms out sideways; no frames.
std::string BuiltinSkeletonBvh();

// BVH text of the same hierarchy with 60 frames (2 s at 30 frames per
// second) of a procedural walk: legs in opposition, arms swinging against
// them, a small bob and twist of the body.
std::string BuiltinMotionBvh();

}  // namespace app
