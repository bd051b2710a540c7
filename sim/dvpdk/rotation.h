// The device-library stand-in's own small rotation math, in its Y-up world.
// Pure functions: no library state, no lock.
#pragma once

#include <array>

namespace simdv {

// 3x3 rotation, row-major, row vectors: p' = p * M; Mul(a, b) applies a first.
using Mat3 = std::array<double, 9>;
Mat3 Identity3();
Mat3 Mul(const Mat3& a, const Mat3& b);
Mat3 Transpose(const Mat3& m);
// Right-handed rotations by an angle in radians about the x, y or z axis
// (counter-clockwise looking down the axis): RotZ(pi/2) turns x into y.
Mat3 RotX(double radians);
Mat3 RotY(double radians);
Mat3 RotZ(double radians);
using Vec3 = std::array<double, 3>;
// The rotation of least angle that turns direction `from` onto direction
// `to` (row vectors: from * R points along to). Identity when either is
// zero or not finite; a half turn about an axis perpendicular to `from` when
// the two are opposite.
Mat3 ShortestArc(const Vec3& from, const Vec3& to);

}  // namespace simdv
