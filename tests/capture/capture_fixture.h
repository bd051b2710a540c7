// Shared set-up of the capture tests: fresh stand-ins, a character model in
// the device library with one device attached, and the utility's bone list
// and pose table filled the way a setup leaves them.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "device/connection.h"
#include "device/dvpdk.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/library.h"
#include "sim/dvpdk/models.h"
#include "sim/host/bvh_import.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/ui.h"
#include "sim/win32/win32_control.h"
#include "skeleton/skeleton.h"
#include "tests/common/tolerances.h"

namespace capture_test {

using dvtest::ExpectMatrixNear;

// A host matrix as a device matrix, column 3 (0, 0, 0, 1) as a setup writes it.
inline PoseMatrix ToDevice(const Matrix3& m) {
    PoseMatrix p{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) p[4 * r + c] = m.m[r][c];
        p[4 * r + 3] = r == 3 ? 1.0f : 0.0f;
    }
    return p;
}

inline Matrix3 FromDevice(const PoseMatrix& p) {
    Matrix3 m;
    for (int r = 0; r < 4; ++r) m.SetRow(r, Point3(p[4 * r], p[4 * r + 1], p[4 * r + 2]));
    return m;
}

// Every stand-in as in a fresh process, this thread the host's main thread.
inline void ResetStandIns() {
    sim::win32::Reset();
    simdv::Reset();
    sim::ui::Reset();
    sim::ResetHost();
    sim::ClearDebugLines();
}

// A character model with the given parents and initial local matrices, a
// device attached to it (rest pose, no mapping), and the utility's bone
// list (nodes as given, else none) and pose table as a setup leaves them.
struct ModelFixture {
    DvPdkHandle character = DVPDK_NO_HANDLE;
    DvPdkHandle device = DVPDK_NO_HANDLE;

    void Build(DRAVMCUtil& util, const std::vector<int32_t>& parents,
               const std::vector<Matrix3>& locals, const std::vector<INode*>& nodes = {}) {
        ASSERT_EQ(parents.size(), locals.size());
        ASSERT_EQ(DvPdkInit(), DVPDK_OK);
        device = simdv::PlugDevice();
        std::vector<std::string> names;
        std::vector<const char*> namePtrs;
        for (std::size_t i = 0; i < parents.size(); ++i) names.push_back("b" + std::to_string(i));
        for (const std::string& n : names) namePtrs.push_back(n.c_str());
        ASSERT_EQ(DvPdkCharacterCreate(&character, static_cast<int32_t>(parents.size()),
                                       parents.data(), namePtrs.data()),
                  DVPDK_OK);
        util.boneList.clear();
        util.poseTable.clear();
        for (std::size_t i = 0; i < parents.size(); ++i) {
            const PoseMatrix p = ToDevice(locals[i]);
            ASSERT_EQ(DvPdkCharacterSetLocalMatrix(character, static_cast<int32_t>(i), p.data()),
                      DVPDK_OK);
            BoneRecord rec;
            rec.node = i < nodes.size() ? nodes[i] : nullptr;
            rec.parentIndex = parents[i];
            util.boneList.push_back(rec);
            util.poseTable.push_back(p);
        }
        ASSERT_EQ(DvPdkCharacterMemorizeInitialPose(character), DVPDK_OK);
        ASSERT_EQ(DvPdkDravAttachInitPoseModel(device, character), DVPDK_OK);
        util.characterHandle = character;
        ASSERT_EQ(DvPdkJoyPadInitialize(GetModuleHandleW(nullptr)), DVPDK_OK);
    }

    // What the library answers for bone i now (read without counting a call).
    PoseMatrix Current(int i) const {
        const std::optional<simdv::ModelInfo> info = simdv::InspectModel(character);
        EXPECT_TRUE(info.has_value());
        if (!info || i < 0 || static_cast<std::size_t>(i) >= info->current.size()) return {};
        return info->current[static_cast<std::size_t>(i)];
    }
};

}  // namespace capture_test

namespace capture_test {

inline const char* kBvhPath = "/usr/share/assimp/models/BVH/01_01.bvh";

// Runs fn on the main thread once per turn of the capture loop: the
// callback posts itself again, and a message posted while the pump
// dispatches waits for the pump's next call, so each call is one turn. fn
// gets the turn number from 1; returning false ends the chain.
inline void EveryTurn(std::function<bool(int)> fn) {
    struct Chain {
        static void Post(std::shared_ptr<std::function<bool(int)>> f, int turn) {
            sim::ui::PostCallback([f, turn] {
                if ((*f)(turn)) Post(f, turn + 1);
            });
        }
    };
    Chain::Post(std::make_shared<std::function<bool(int)>>(std::move(fn)), 1);
}

// A scene made of a BVH file's skeleton (rest pose, no motion; edit may
// change it before the setup), a device plugged in, and a completed setup
// through the automatic mapper.
struct SkeletonCapture {
    sim::BvhImportResult scene;
    DvPdkHandle device = DVPDK_NO_HANDLE;

    void SetUp(DRAVMCUtil& util, const std::string& path = kBvhPath,
               const std::function<void(sim::BvhImportResult&)>& edit = {}) {
        ResetStandIns();
        sim::BvhImportOptions opt;
        opt.motion = false;
        std::string error;
        ASSERT_TRUE(sim::ImportBvh(path, opt, &scene, &error)) << error;
        if (edit) edit(scene);
        device = simdv::PlugDevice();
        util.ip = GetCOREInterface();
        util.iu = sim::ui::UtilityPanel();
        // As "Bone Settings..." does it: the library first, then the setup.
        ASSERT_TRUE(InitDvPdk(util));
        Setup(util, true);
        ASSERT_EQ(util.captureState, SetupCompleted) << [] {
            std::string all;
            for (const std::string& l : sim::DebugLines()) all += l;
            for (const auto& b : sim::ui::MessageBoxes()) all += b.caption + ": " + b.text + "\n";
            return all;
        }();
        ASSERT_EQ(util.poseTable.size(), scene.joints.size());
    }

    // Captures the motion frames one tick each on the manual clock, and runs
    // check(frame) once the pose of that frame is in the scene.
    void CaptureFrames(DRAVMCUtil& util, const std::vector<int>& frames,
                       const std::function<void(int)>& check) {
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
        EveryTurn([&](int turn) {
            const std::size_t k = static_cast<std::size_t>(turn);
            // The previous turn's tick has been applied by now.
            if (k >= 2) {
                SCOPED_TRACE("frame " + std::to_string(frames[k - 2]));
                check(frames[k - 2]);
            }
            if (k <= frames.size()) {
                EXPECT_TRUE(simdv::SetMotionFrame(device, frames[k - 1]));
                EXPECT_EQ(sim::win32::AdvanceClockAndWait(50), 1u);
                return true;
            }
            StopCapture(util);
            return false;
        });
        Start(util);
    }

    int RedrawLines() const {
        int n = 0;
        for (const std::string& l : sim::DebugLines()) n += l == "[Start()] RedrawViews\n";
        return n;
    }
};

}  // namespace capture_test
