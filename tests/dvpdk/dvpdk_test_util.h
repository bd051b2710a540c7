// Shared helpers of the device-library stand-in tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "device/dvpdk.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/library.h"
#include "sim/dvpdk/mapping.h"
#include "sim/dvpdk/rotation.h"
#include "tests/common/tolerances.h"

namespace dvtest {

// Two of the library's rotations (nine values, row by row).
inline void ExpectMat3Near(const simdv::Mat3& a, const simdv::Mat3& b, double tol = kFloatNoise) {
    ExpectFlatNear(a, b, 3, 3, tol);
}

// A skeleton written bone by bone, parents by name.
struct SkeletonBuilder {
    simdv::Skeleton s;
    SkeletonBuilder& Add(const std::string& name, const std::string& parent = {}) {
        int p = -1;
        for (size_t i = 0; i < s.names.size(); ++i)
            if (s.names[i] == parent) p = static_cast<int>(i);
        if (!parent.empty() && p < 0) ADD_FAILURE() << "no parent " << parent;
        s.names.push_back(name);
        s.parents.push_back(p);
        return *this;
    }
    // A chain, each bone the child of the one before, the first under parent.
    SkeletonBuilder& Chain(std::initializer_list<const char*> names, std::string parent) {
        for (const char* n : names) {
            Add(n, parent);
            parent = n;
        }
        return *this;
    }
};

// Creates a model through the C interface; DVPDK_NO_HANDLE on failure.
inline DvPdkHandle CreateModel(const simdv::Skeleton& s) {
    std::vector<const char*> names;
    for (const std::string& n : s.names) names.push_back(n.c_str());
    DvPdkHandle h = DVPDK_NO_HANDLE;
    const DvPdkResult r = DvPdkCharacterCreate(&h, static_cast<int32_t>(s.names.size()),
                                               s.parents.data(), names.data());
    EXPECT_EQ(r, DVPDK_OK);
    return h;
}

inline int BoneIndex(const simdv::Skeleton& s, const std::string& name) {
    for (size_t i = 0; i < s.names.size(); ++i)
        if (s.names[i] == name) return static_cast<int>(i);
    return -1;
}

// A small humanoid in the CMU naming, the mapper's easy case.
inline simdv::Skeleton SmallHumanoid() {
    SkeletonBuilder b;
    b.Add("Hips");
    b.Chain({"LeftUpLeg", "LeftLeg", "LeftFoot", "LeftToeBase"}, "Hips");
    b.Chain({"RightUpLeg", "RightLeg", "RightFoot", "RightToeBase"}, "Hips");
    b.Chain({"Spine", "Spine1", "Neck", "Head"}, "Hips");
    b.Chain({"LeftShoulder", "LeftArm", "LeftForeArm", "LeftHand"}, "Spine1");
    b.Chain({"RightShoulder", "RightArm", "RightForeArm", "RightHand"}, "Spine1");
    return b.s;
}

// Resets the library, initialises it and plugs one device.
class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        simdv::Reset();
        ASSERT_EQ(DvPdkInit(), DVPDK_OK);
        device = simdv::PlugDevice();
    }
    void TearDown() override { simdv::Reset(); }
    DvPdkHandle device = DVPDK_NO_HANDLE;
};

}  // namespace dvtest
