// Named tolerances and the comparisons that use them, for every test folder.
// A test says which kind of agreement it expects (bit-for-bit, single
// precision noise, an angle in degrees, a distance relative to a skeleton's
// size) instead of writing a literal; a test that needs a bound of its own
// says why beside it.
#pragma once

#include <gtest/gtest.h>

#include "host/sdk.h"

namespace dvtest {

// Bit-for-bit: the same operations on the same inputs.
inline constexpr float kExact = 0.0f;
// Single-precision noise after a few products of unit-sized values.
inline constexpr float kFloatNoise = 1e-5f;
// Single-precision noise after a chain of products, an inversion or a
// decomposition (a world matrix down a skeleton, a polar decomposition).
inline constexpr float kChainNoise = 1e-4f;
// Double precision, a few operations deep.
inline constexpr double kDoubleNoise = 1e-9;
// An angle, in degrees, that a user could not see.
inline constexpr double kAngleDeg = 1e-3;
// A distance as a fraction of the skeleton's height that a user could not
// see (a take read back by another tool, a pose written and read again).
inline constexpr double kRelativeDistance = 1e-4;

// Element-wise comparison of two host matrices, all four rows.
inline void ExpectMatrixNear(const Matrix3& got, const Matrix3& want, float tol = kChainNoise) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(got.m[r][c], want.m[r][c], tol) << "row " << r << " column " << c;
        }
    }
}

inline void ExpectPointNear(const Point3& got, const Point3& want, float tol = kChainNoise) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

}  // namespace dvtest
