// Small helpers shared by the scene, script and svg tests.
#pragma once

#include <gtest/gtest.h>

#include "sim/host/host_app.h"
#include "sim/host/scene_builder.h"

namespace scene_test {

constexpr float kTol = 1e-4f;

inline void ExpectMatrixNear(const Matrix3& a, const Matrix3& b, float tol = kTol) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(a.m[r][c], b.m[r][c], tol) << "row " << r << " col " << c;
        }
    }
}

inline void ExpectPointNear(const Point3& a, const Point3& b, float tol = kTol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

// A naive row-vector product, the reference for world = local * parentWorld.
inline Matrix3 NaiveProduct(const Matrix3& a, const Matrix3& b) {
    Matrix3 r;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            float v = i == 3 ? b.m[3][j] : 0.0f;
            for (int k = 0; k < 3; ++k) v += a.m[i][k] * b.m[k][j];
            r.m[i][j] = v;
        }
    }
    r.ClearIdentFlag(MAT_IDENT);
    return r;
}

constexpr float kPi = 3.14159265358979f;

// Gives every test a fresh host before the builder binds to it.
struct FreshHost {
    FreshHost() { sim::ResetHost(); }
};

class SceneFixture : public ::testing::Test, private FreshHost {
  protected:
    sim::Host& host() { return sim::TheHost(); }
    sim::SceneBuilder b{sim::TheHost()};
};

}  // namespace scene_test
