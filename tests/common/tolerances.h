// Named tolerances and the comparisons that use them, for every test folder.
// A test says which kind of agreement it expects (bit-for-bit, single
// precision noise, an angle in degrees, a distance relative to a skeleton's
// size) instead of writing a literal; a test that needs a bound of its own
// says why beside it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <type_traits>

#include "host/sdk.h"

namespace dvtest {

// Bit-for-bit: the same operations on the same inputs.
inline constexpr float kExact = 0.0f;
// A unit-sized value rounded to single precision once or twice (a float
// written to a file at the scene's precision and read back, a double worked
// out from float inputs).
inline constexpr float kFloatRounding = 1e-6f;
// Single-precision noise after a few products of unit-sized values.
inline constexpr float kFloatNoise = 1e-5f;
// Single-precision noise after a chain of products, an inversion or a
// decomposition (a world matrix down a skeleton, a polar decomposition).
inline constexpr float kChainNoise = 1e-4f;
// Single-precision noise on a position tens to a hundred units from the
// origin, some transforms deep (a character in centimetres): kFloatNoise at
// a hundred units.
inline constexpr float kPositionNoise = 1e-3f;
// The same at the end of a motion-capture skeleton's chain (positions of
// about a hundred units, ten transforms deep, from a file's float values).
inline constexpr float kMocapPositionNoise = 2e-3f;
// Double precision, a few operations deep.
inline constexpr double kDoubleNoise = 1e-9;
// An angle, in degrees, that a user could not see.
inline constexpr double kAngleDeg = 1e-3;
// A distance as a fraction of the skeleton's height that a user could not
// see (a take read back by another tool, a pose written and read again).
inline constexpr double kRelativeDistance = 1e-4;

// Element-wise comparison of two matrices of rows x columns held as
// m[row][column] (a host matrix's m, nested arrays); what names them in a
// failure.
template <class Got, class Want>
void ExpectGridNear(const Got& got, const Want& want, int rows, int columns, double tol,
                    const std::string& what = "") {
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            EXPECT_NEAR(got[r][c], want[r][c], tol) << what << " row " << r << " column " << c;
        }
    }
}

// The same for matrices held row by row in one array (a device matrix of
// 16 floats, a 3 x 3 rotation of nine values).
template <class Got, class Want>
void ExpectFlatNear(const Got& got, const Want& want, int rows, int columns, double tol,
                    const std::string& what = "") {
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const auto i = static_cast<std::size_t>(r * columns + c);
            EXPECT_NEAR(got[i], want[i], tol) << what << " row " << r << " column " << c;
        }
    }
}

// Two host matrices, all four rows.
inline void ExpectMatrixNear(const Matrix3& got, const Matrix3& want, float tol = kChainNoise) {
    ExpectGridNear(got.m, want.m, 4, 3, tol);
}

// Two device matrices (4 x 4, row by row, as the device library hands them).
template <class Got, class Want>
void ExpectDeviceMatrixNear(const Got& got, const Want& want, float tol = kChainNoise) {
    ExpectFlatNear(got, want, 4, 4, tol);
}

// Two points or vectors of x, y and z (host points, a BVH reader's vectors).
template <class P>
void ExpectPointNear(const P& got, const std::type_identity_t<P>& want, double tol = kChainNoise) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

// The same rotation (q and -q are one rotation), compared component by
// component: a test of the dot product against 1 would let angle errors of
// about sqrt(8 tol) radian pass (3e-3 at 1e-6), enough to hide a wrong turn
// scale.
inline void ExpectSameRotation(const Quat& got, const Quat& want, float tol = kFloatNoise) {
    const float dot = got.x * want.x + got.y * want.y + got.z * want.z + got.w * want.w;
    const float s = dot < 0.0f ? -1.0f : 1.0f;
    std::ostringstream both;
    both.precision(9);
    both << "got (" << got.x << ", " << got.y << ", " << got.z << ", " << got.w << ") want ("
         << want.x << ", " << want.y << ", " << want.z << ", " << want.w << ")";
    EXPECT_NEAR(s * got.x, want.x, tol) << both.str();
    EXPECT_NEAR(s * got.y, want.y, tol) << both.str();
    EXPECT_NEAR(s * got.z, want.z, tol) << both.str();
    EXPECT_NEAR(s * got.w, want.w, tol) << both.str();
}

}  // namespace dvtest
