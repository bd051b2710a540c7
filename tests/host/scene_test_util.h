// Small helpers shared by the scene, script and svg tests.
#pragma once

#include <gtest/gtest.h>

#include "sim/host/host_app.h"
#include "sim/host/scene_builder.h"
#include "tests/common/tolerances.h"

namespace scene_test {

using dvtest::ExpectMatrixNear;
using dvtest::ExpectPointNear;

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
