// A skeleton from a real motion-capture file, through the host's importer,
// the automatic mapper and the whole setup.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "device/connection.h"
#include "plugin/DRAVMCUtil.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/models.h"
#include "sim/host/bvh_import.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/ui.h"
#include "skeleton/skeleton.h"
#include "tests/common/utility_fixture.h"

namespace {

constexpr const char* kFile = "/usr/share/assimp/models/BVH/01_01.bvh";

// A model matrix back in the host's form; bone 0's rows (x, z, -y) are
// turned back into (x, y, z).
Matrix3 FromDevice(const std::array<float, 16>& d, bool firstBone) {
    Matrix3 m;
    for (int r = 0; r < 4; ++r) {
        const float* row = &d[static_cast<size_t>(r) * 4];
        m.SetRow(r, firstBone ? Point3(row[0], -row[2], row[1]) : Point3(row[0], row[1], row[2]));
    }
    return m;
}

int IndexOf(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<int>(i);
    }
    return -2;
}

TEST(BvhSetupTest, ImportedSkeletonReachesSetupCompletedAndTheModelReproducesTheScene) {
    if (!std::filesystem::exists(kFile)) GTEST_SKIP() << kFile << " is not installed";
    utiltest::FreshUtility();
    simdv::PlugDevice();

    sim::BvhImportResult imported;
    std::string error;
    ASSERT_TRUE(sim::ImportBvh(kFile, sim::BvhImportOptions{}, &imported, &error)) << error;
    ASSERT_GT(imported.joints.size(), 20u);
    // The rest pose is at time 0; the slider stands in the motion.
    sim::TheHost().SetTime(50 * 160, FALSE);

    ASSERT_TRUE(InitDvPdk(theUtil));
    ::Setup(theUtil, true);
    ASSERT_EQ(theUtil.captureState, SetupCompleted) << ::testing::PrintToString(sim::DebugLines());

    const auto info = simdv::InspectModel(theUtil.characterHandle);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->names.size(), imported.joints.size());
    EXPECT_EQ(info->names[0], "Hips");
    EXPECT_EQ(info->mapping[simdv::kHips], IndexOf(info->names, "Hips"));
    EXPECT_EQ(info->mapping[simdv::kHead], IndexOf(info->names, "Head"));
    EXPECT_EQ(info->mapping[simdv::kLUpperArm], IndexOf(info->names, "LeftArm"));
    EXPECT_EQ(info->mapping[simdv::kRForeArm], IndexOf(info->names, "RightForeArm"));
    EXPECT_GT(theUtil.nnbSize, 0);

    // Chaining the model's initial locals along its own parents gives back
    // every joint's world transform at time 0.
    std::vector<Matrix3> world(info->names.size());
    for (size_t i = 0; i < info->names.size(); ++i) {
        SCOPED_TRACE(info->names[i]);
        const Matrix3 local = FromDevice(info->initial[i], i == 0);
        const int p = info->parents[i];
        world[i] = p < 0 ? local : local * world[static_cast<size_t>(p)];
        dvtest::ExpectMatrixNear(world[i], theUtil.boneList[i].node->GetNodeTM(0),
                                 dvtest::kMocapPositionNoise);
    }
}

}  // namespace
