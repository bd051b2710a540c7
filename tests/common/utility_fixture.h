// What the tests of the device connection and the skeleton setup start
// from: fresh host, panel and device-library stand-ins, and the utility
// object as the module's load leaves it, with the host's interface set as
// the panel's opening would.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "plugin/DRAVMCUtil.h"
#include "sim/dvpdk/library.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/notify.h"
#include "sim/host/ui.h"
#include "tests/common/tolerances.h"

namespace utiltest {

// Each case normally runs in its own process; resetting here keeps a
// whole-binary run independent of the order too.
inline void FreshUtility() {
    sim::ResetHost();
    sim::ui::Reset();
    simdv::Reset();
    sim::ClearDebugLines();
    theUtil.ip = GetCOREInterface();
    ResetSetup(theUtil);
    theUtil.characterHandle = DVPDK_NO_HANDLE;
    theUtil.accelerometerOn = false;
    theUtil.nnbFromScene = false;
    theUtil.frameTime = 0;
}

using dvtest::ExpectMatrixNear;

// What every discard of the setup leaves: NotSet, the three lists empty and
// no NNB data held.
inline void ExpectSetupDiscarded() {
    EXPECT_EQ(theUtil.captureState, NotSet);
    EXPECT_TRUE(theUtil.boneList.empty());
    EXPECT_TRUE(theUtil.meshNodes.empty());
    EXPECT_TRUE(theUtil.poseTable.empty());
    EXPECT_EQ(theUtil.nnbData, nullptr);
    EXPECT_EQ(theUtil.nnbSize, 0);
}

// The codes of the host notifications registered now, in registration
// order.
inline std::vector<int> HeardCodes() {
    std::vector<int> codes;
    for (const sim::NotificationRegistration& r : sim::NotificationRegistrations())
        codes.push_back(r.code);
    return codes;
}

}  // namespace utiltest
