// The tick, driven by calling CaptureDrav / UpdateRotateMatrix directly on
// this thread: the pause button, what a tick calls, and when the pose table
// and poseDirty change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture_fixture.h"
#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/faults.h"
#include "sim/dvpdk/pad.h"
#include "sim/host/debug.h"
#include "sim/host/scene_builder.h"

namespace {

using capture_test::FromDevice;
using capture_test::ModelFixture;
using capture_test::ToDevice;
using dvtest::kChainNoise;
using dvtest::kFloatNoise;

bool SameBits(const PoseMatrix& a, const PoseMatrix& b) {
    return std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

class SamplingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_test::ResetStandIns();
        util.poseDirty = false;
        util.redrawPending = false;
        util.paused = false;
        util.rootRotation = Quat();
        util.rootOffset = Point3();
    }

    // Five bones: 0 and 3 at the top, 1-2 below 0, 4 below 3.
    void BuildFive() {
        const std::vector<Matrix3> locals = {
            sim::RotTrans(Point3(0, 0, 1), 0.3f, Point3(1, 2, 3)),
            sim::RotTrans(Point3(1, 0, 0), 0.2f, Point3(0, 0, 5)),
            Matrix3(),
            sim::RotTrans(Point3(0, 1, 0), -0.4f, Point3(-2, 0, 1)),
            sim::Translation(Point3(0, 4, 0)),
        };
        model.Build(util, {-1, 0, 1, -1, 3}, locals);
    }

    // One tick so the table holds what the device delivers, then the flags
    // down again.
    void Settle() {
        CaptureDrav(util);
        util.poseDirty = false;
        util.redrawPending = false;
    }

    DRAVMCUtil& util = theUtil;
    ModelFixture model;
};

// ---- Pause button ------------------------------------------------------------

TEST_F(SamplingTest, EveryFifthTickWithTheButtonDownTogglesThePause) {
    BuildFive();
    // The tick counter lives as long as the module. Holding the button until
    // it toggles once leaves the count at 0, whatever ran before in this
    // process (in a fresh process that takes five ticks).
    ASSERT_TRUE(simdv::SetButton(model.device, true));
    sim::ClearDebugLines();
    for (int k = 0; k < 5 && sim::DebugLines().empty(); ++k) CaptureDrav(util);
    ASSERT_EQ(sim::DebugLines().size(), 1u);
    util.paused = false;

    struct Tick {
        bool down;
        bool pausedAfter;
        const char* line;  // debug line of this tick, or null
    };
    // clang-format off
    const Tick ticks[] = {
        {true, false, nullptr},                                 // down 1
        {true, false, nullptr},                                 // down 2
        {true, false, nullptr},                                 // down 3
        {true, false, nullptr},                                 // down 4
        {false, false, nullptr},                                // released: the count stays at 4
        {false, false, nullptr},
        {true, true, "[CaptureDrav()] Pause ON"},               // the fifth tick seen down
        {false, true, nullptr},                                 // paused, button up: nothing
        {true, true, nullptr},                                  // down 1
        {true, true, nullptr},                                  // down 2
        {true, true, nullptr},                                  // down 3
        {true, true, nullptr},                                  // down 4
        {true, false, "[CaptureDrav()] Pause OFF"},             // held: every fifth tick
        {true, false, nullptr},                                 // two ticks down ...
        {true, false, nullptr},
        {false, false, nullptr},                                // ... released ...
        {true, false, nullptr},                                 // ... and three more
        {true, false, nullptr},
        {true, true, "[CaptureDrav()] Pause ON"},
    };
    // clang-format on
    int n = 0;
    for (const Tick& t : ticks) {
        SCOPED_TRACE("tick " + std::to_string(++n));
        ASSERT_TRUE(simdv::SetButton(model.device, t.down));
        const bool pausedBefore = util.paused;
        util.redrawPending = false;
        simdv::ResetCallCounts();
        sim::ClearDebugLines();

        CaptureDrav(util);

        EXPECT_EQ(util.paused.load(), t.pausedAfter);
        const std::vector<std::string> lines = sim::DebugLines();
        if (t.line != nullptr) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], t.line);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // A tick with the button down samples nothing but asks for a redraw
        // and runs the pad; one with it up samples unless paused.
        const bool sampled = !t.down && !pausedBefore;
        EXPECT_EQ(simdv::CallCount("DvPdkCopyPose"), sampled ? 1 : 0);
        EXPECT_EQ(simdv::CallCount("DvPdkGetJoyPadPostEventStackCount"), t.down || sampled ? 1 : 0);
        EXPECT_EQ(util.redrawPending.load(), t.down);
    }
}

TEST_F(SamplingTest, OnlyAButtonStateOfExactlyOneCountsAsDown) {
    BuildFive();
    const struct {
        int32_t state;
        bool down;
    } cases[] = {{0, false}, {1, true}, {2, false}, {-1, false}, {0x101, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("button state " + std::to_string(c.state));
        util.redrawPending = false;
        ASSERT_TRUE(simdv::SetButtonState(model.device, c.state));
        simdv::ResetCallCounts();
        CaptureDrav(util);
        // Down: the tick handles the button and samples nothing. Up: it
        // copies the pose.
        EXPECT_EQ(simdv::CallCount("DvPdkCopyPose"), c.down ? 0 : 1);
        EXPECT_EQ(util.redrawPending.load(), c.down);
    }
}

TEST_F(SamplingTest, APausedTickCallsNothingAfterTheButtonQuery) {
    BuildFive();
    util.paused = true;
    const std::vector<PoseMatrix> table = util.poseTable;
    util.rootOffset = Point3(1, 0, 0);
    const JoyPadEvent prev = util.padPrevState;
    ASSERT_TRUE(simdv::PushPadEvent(JoyPadEvent{0, 0, 0, 0, 0, 0, 0x01E, 0}));
    simdv::ResetCallCounts();

    CaptureDrav(util);

    for (const char* op : simdv::OperationNames()) {
        SCOPED_TRACE(op);
        const std::string name = op;
        const int want =
            name == "DvPdkCharacterGetDravHandle" || name == "DvPdkDravGetButtonState" ? 1 : 0;
        EXPECT_EQ(simdv::CallCount(op), want);
    }
    EXPECT_TRUE(util.paused);
    EXPECT_FALSE(util.poseDirty);
    EXPECT_FALSE(util.redrawPending);
    EXPECT_EQ(util.rootOffset, Point3(1, 0, 0));
    EXPECT_EQ(util.poseTable, table);
    EXPECT_EQ(std::memcmp(&util.padPrevState, &prev, sizeof prev), 0);
    EXPECT_TRUE(util.padCommands.empty());
    EXPECT_TRUE(sim::DebugLines().empty());
}

// ---- Pose table --------------------------------------------------------------

TEST_F(SamplingTest, FirstTickAfterASetupRewritesTheTopBones) {
    BuildFive();
    const std::vector<PoseMatrix> initial = util.poseTable;

    CaptureDrav(util);

    EXPECT_TRUE(util.poseDirty);
    for (int i : {0, 3}) {
        SCOPED_TRACE("top bone " + std::to_string(i));
        const PoseMatrix& e = util.poseTable[static_cast<std::size_t>(i)];
        EXPECT_EQ(initial[static_cast<std::size_t>(i)][15], 1.0f);
        for (int r = 0; r < 4; ++r) EXPECT_EQ(e[4 * r + 3], 0.0f) << "row " << r;
        // Rows 0-3, columns 0-2 as the device delivered them (no turn yet).
        capture_test::ExpectMatrixNear(FromDevice(e), FromDevice(model.Current(i)), kFloatNoise);
    }
    for (int i : {1, 2, 4}) {
        SCOPED_TRACE("child bone " + std::to_string(i));
        // Kept exactly as the device delivers them, column 3 included.
        EXPECT_TRUE(SameBits(util.poseTable[static_cast<std::size_t>(i)], model.Current(i)));
    }
}

// Bone 0's rows (x, y, z) as they cross into the library: (x, z, -y).
Matrix3 InLibraryAxes(const Matrix3& m) {
    Matrix3 out;
    for (int r = 0; r < 4; ++r) {
        const Point3 v = m.GetRow(r);
        out.SetRow(r, Point3(v.x, v.z, -v.y));
    }
    return out;
}

Matrix3 InHostAxes(const Matrix3& m) {
    Matrix3 out;
    for (int r = 0; r < 4; ++r) {
        const Point3 v = m.GetRow(r);
        out.SetRow(r, Point3(v.x, -v.z, v.y));
    }
    return out;
}

// The turn follows a top bone's own transform, about the host's axes: for
// bone 0, whose rows are in the library's axes, the table entry read back in
// the host's axes is the bone's transform, then the turn.
TEST_F(SamplingTest, TopBonesTakeTheRootRotationAfterTheirOwnTransform) {
    BuildFive();
    const float turn = 0.7f;
    util.rootRotation = Quat(AngAxis(Point3(0, 0, 1), turn));
    CaptureDrav(util);
    capture_test::ExpectMatrixNear(InHostAxes(FromDevice(util.poseTable[0])),
                                   InHostAxes(FromDevice(model.Current(0))) * RotateZMatrix(turn),
                                   kFloatNoise);
    capture_test::ExpectMatrixNear(FromDevice(util.poseTable[3]),
                                   FromDevice(model.Current(3)) * RotateZMatrix(turn), kFloatNoise);
    dvtest::ExpectDeviceMatrixNear(util.poseTable[1], model.Current(1), dvtest::kExact);
}

// Two skeletons side by side in one scene, the first stick pushed right:
// both turn alike, about the host's up axis, children with them.
TEST_F(SamplingTest, StickOneTurnsEveryTopBoneAboutTheUpAxis) {
    sim::SceneBuilder b;
    sim::Node* a = b.Bone("A", nullptr, sim::RotTrans(Point3(1, 0, 0), 0.5f, Point3(3, 1, 2)));
    sim::Node* a1 = b.Bone("A1", a, sim::Translation(Point3(0, 0, 4)));
    sim::Node* c = b.Bone("C", nullptr, sim::RotTrans(Point3(0, 1, 0), -0.3f, Point3(-2, 5, 1)));
    sim::Node* c1 = b.Bone("C1", c, sim::Translation(Point3(0, 0, 4)));
    const std::vector<sim::Node*> nodes = {a, a1, c, c1};
    // The frames as a setup hands them over: bone 0 in the library's axes.
    model.Build(util, {-1, 0, -1, 2},
                {InLibraryAxes(a->LocalTM(0)), a1->LocalTM(0), c->LocalTM(0), c1->LocalTM(0)},
                {a, a1, c, c1});
    util.ip = GetCOREInterface();
    Settle();
    ApplyPose(util);
    std::vector<Matrix3> before;
    for (sim::Node* n : nodes) before.push_back(n->GetNodeTM(0));

    JoyPadEvent right{};
    right.stick1X = 65535;
    right.stick1Y = right.stick2X = right.stick2Y = 32767;
    ASSERT_TRUE(simdv::PushPadEvent(right));
    CaptureDrav(util);  // the pad turns rootRotation after this tick's table
    Matrix3 turn;
    turn.SetRotate(util.rootRotation);
    // About the up axis, and far enough to tell the axes apart.
    const Point3 up = Point3(0, 0, 1) * turn;
    EXPECT_NEAR(up.x, 0.0f, kFloatNoise);
    EXPECT_NEAR(up.y, 0.0f, kFloatNoise);
    EXPECT_NEAR(up.z, 1.0f, kFloatNoise);
    ASSERT_LT((Point3(1, 0, 0) * turn).x, 0.999f);
    CaptureDrav(util);  // the next table takes it
    ApplyPose(util);

    // A top bone turns in place (the scene keeps its position); its child
    // keeps its offset from it and so swings with it.
    for (std::size_t top : {0u, 2u}) {
        SCOPED_TRACE(nodes[top]->NameUtf8());
        Matrix3 rotation = before[top];
        rotation.NoTrans();
        const Matrix3 want = rotation * turn * TransMatrix(before[top].GetTrans());
        capture_test::ExpectMatrixNear(nodes[top]->GetNodeTM(0), want, kChainNoise);
        capture_test::ExpectMatrixNear(nodes[top + 1]->GetNodeTM(0),
                                       before[top + 1] * Inverse(before[top]) * want, kChainNoise);
    }
}

// A changed element is one that is less or greater than the stored value:
// -0 equals +0 and a NaN never differs.
TEST_F(SamplingTest, OnlyRealChangesRewriteAnEntry) {
    BuildFive();
    Settle();
    const std::vector<PoseMatrix> truth = util.poseTable;
    // An element the device delivers as zero (bone 2 is the identity).
    ASSERT_EQ(truth[2][1], 0.0f);

    struct Case {
        const char* name;
        std::size_t bone, element;
        float stored;  // what the table holds before the tick
        bool dirty;
    };
    const float otherZero = std::signbit(truth[2][1]) ? 0.0f : -0.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"unchanged", 2, 1, truth[2][1], false},
        {"+0 against -0", 2, 1, otherZero, false},
        {"NaN stored", 1, 5, nan, false},
        {"NaN stored in a top bone", 0, 0, nan, false},
        {"a real change", 1, 5, truth[1][5] + 0.25f, true},
        {"a top bone's last element as a setup writes it", 3, 15, 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util.poseTable = truth;
        util.poseTable[c.bone][c.element] = c.stored;
        util.poseDirty = false;
        CaptureDrav(util);
        EXPECT_EQ(util.poseDirty.load(), c.dirty);
        if (c.dirty) {
            EXPECT_TRUE(SameBits(util.poseTable[c.bone], truth[c.bone]));
        } else {
            // Not written: the stored bits are still there.
            const float now = util.poseTable[c.bone][c.element];
            EXPECT_EQ(std::memcmp(&now, &c.stored, sizeof now), 0);
        }
    }
}

TEST_F(SamplingTest, ARootOffsetRaisesPoseDirtyWithoutAnyChange) {
    BuildFive();
    Settle();
    const std::vector<PoseMatrix> truth = util.poseTable;

    util.rootOffset = Point3(0, 0, -0.5f);  // left by the previous tick's pad
    CaptureDrav(util);
    EXPECT_TRUE(util.poseDirty);
    EXPECT_EQ(util.poseTable, truth);
    EXPECT_EQ(util.rootOffset, Point3());  // this tick's pad cleared it

    util.poseDirty = false;
    CaptureDrav(util);
    EXPECT_FALSE(util.poseDirty);
}

TEST_F(SamplingTest, AFailedLocalMatrixReadEndsTheWalkAtThatBone) {
    // A ten-bone chain whose library model answers for every bone; the read
    // of bone 3 is made to fail.
    std::vector<int> parents;
    std::vector<Matrix3> locals;
    for (int i = 0; i < 10; ++i) {
        parents.push_back(i - 1);
        locals.push_back(sim::RotTrans(Point3(1, 0, 0), 0.1f * static_cast<float>(i + 1),
                                       Point3(0, 0, static_cast<float>(i))));
    }
    model.Build(util, parents, locals);
    PoseMatrix stale{};
    stale.fill(7.0f);
    util.poseTable.assign(10, stale);
    simdv::ResetCallCounts();
    simdv::FailNext("DvPdkCharacterGetLocalMatrix", -33, 1, 3);

    UpdateRotateMatrix(util);

    EXPECT_EQ(simdv::CallCount("DvPdkCharacterGetLocalMatrix"), 4);
    EXPECT_TRUE(util.poseDirty);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("refreshed " + std::to_string(i));
        capture_test::ExpectMatrixNear(FromDevice(util.poseTable[static_cast<std::size_t>(i)]),
                                       FromDevice(model.Current(i)), kFloatNoise);
    }
    for (int i = 3; i < 10; ++i) {
        SCOPED_TRACE("kept " + std::to_string(i));
        EXPECT_EQ(util.poseTable[static_cast<std::size_t>(i)], stale);
    }
    const std::vector<std::string> lines = sim::DebugLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[UpdateRotateMatrix()] DvPdkCharacterGetLocalMatrix (-33)\n");
}

TEST_F(SamplingTest, AnEmptyTableMakesNoLibraryCall) {
    BuildFive();
    util.poseTable.clear();
    util.boneList.clear();
    simdv::ResetCallCounts();
    UpdateRotateMatrix(util);
    EXPECT_EQ(simdv::CallCount("DvPdkCharacterGetLocalMatrix"), 0);
    EXPECT_FALSE(util.poseDirty);
}

TEST_F(SamplingTest, AFailedPoseCopyEndsTheTickWithOneLine) {
    BuildFive();
    Settle();
    const std::vector<PoseMatrix> table = util.poseTable;
    util.rootOffset = Point3(1, 1, 1);
    simdv::FailNext("DvPdkCopyPose", -5);
    simdv::ResetCallCounts();
    sim::ClearDebugLines();

    CaptureDrav(util);

    EXPECT_EQ(sim::DebugLines(), std::vector<std::string>{"[CaptureDrav()] DvPdkCopyPose (-5)\n"});
    EXPECT_EQ(simdv::CallCount("DvPdkCharacterGetLocalMatrix"), 0);
    EXPECT_EQ(simdv::CallCount("DvPdkGetJoyPadPostEventStackCount"), 0);
    EXPECT_EQ(util.poseTable, table);
    EXPECT_FALSE(util.poseDirty);
    EXPECT_EQ(util.rootOffset, Point3(1, 1, 1));  // the pad did not run
}

}  // namespace

// ---- Matrices a device should never deliver ----------------------------------

namespace {

PoseMatrix With(PoseMatrix m, std::size_t element, float value) {
    m[element] = value;
    return m;
}

}  // namespace

// Only the elements the pose application reads (rows 0 to 2, columns 0 to
// 2) can harm the scene: a matrix that is non-finite or beyond the bound
// there is refused and the bone keeps its pose; the same values in the
// translation row or the fourth column, which nothing reads, are copied as
// delivered.
TEST_F(SamplingTest, AMatrixIsRefusedOnlyForTheElementsThatAreRead) {
    BuildFive();
    Settle();
    const std::vector<PoseMatrix> before = util.poseTable;
    // What the device would deliver for a real change: every bone moved.
    const PoseMatrix moved1 = ToDevice(sim::RotTrans(Point3(0, 1, 0), 0.9f, Point3(0, 0, 5)));
    const PoseMatrix moved3 = ToDevice(sim::RotTrans(Point3(1, 0, 0), 0.7f, Point3(-2, 0, 1)));
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();

    struct Case {
        const char* name;
        int bone;  // 1 below bone 0, 3 a top bone (its matrix is turned by the pad first)
        std::size_t element;
        float value;
        bool refused;
    };
    const Case cases[] = {
        {"NaN in an axis", 1, 0, nan, true},
        {"-inf in an axis of a top bone", 3, 5, -inf, true},
        {"just beyond the bound in an axis", 1, 10, 1.01e9f, true},
        {"far beyond the bound in an axis of a top bone, negative", 3, 8, -3e38f, true},
        {"the largest float in an axis", 1, 4, std::numeric_limits<float>::max(), true},
        {"NaN in the fourth column", 1, 7, nan, false},
        {"NaN in the fourth column of a top bone", 3, 3, nan, false},
        {"+inf in the translation", 1, 13, inf, false},
        {"beyond the bound in the translation", 1, 12, 1.01e9f, false},
        {"far beyond the bound in the translation of a top bone", 3, 14, -3e38f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util.poseTable = before;
        util.poseRejectReported = false;
        util.poseDirty = false;
        sim::ClearDebugLines();
        const PoseMatrix& moved = c.bone == 1 ? moved1 : moved3;
        const PoseMatrix delivered = With(moved, c.element, c.value);
        ASSERT_TRUE(simdv::SetLocalMatrixAnswer(model.character, 1, moved1));
        ASSERT_TRUE(simdv::SetLocalMatrixAnswer(model.character, 3, moved3));
        ASSERT_TRUE(simdv::SetLocalMatrixAnswer(model.character, c.bone, delivered));

        CaptureDrav(util);

        const auto bone = static_cast<std::size_t>(c.bone);
        const std::size_t other = c.bone == 1 ? 3 : 1;
        EXPECT_FALSE(SameBits(util.poseTable[other], before[other])) << "the others move";
        EXPECT_TRUE(util.poseDirty);
        if (c.refused) {
            EXPECT_TRUE(SameBits(util.poseTable[bone], before[bone])) << "the bone keeps its pose";
            EXPECT_EQ(sim::DebugLines(),
                      std::vector<std::string>{"[UpdateRotateMatrix()] matrix out of range idx:" +
                                               std::to_string(c.bone) + " (1 bones), pose kept\n"});
            continue;
        }
        EXPECT_TRUE(sim::DebugLines().empty());
        const PoseMatrix& got = util.poseTable[bone];
        if (c.bone == 1) {
            // Below another bone the entry is the device's matrix, bit for bit.
            EXPECT_TRUE(SameBits(got, delivered));
        } else {
            // A top bone's entry went through the pad's turn (none here) and
            // has its fourth column zeroed; its axes are the device's.
            for (int k : {0, 1, 2, 4, 5, 6, 8, 9, 10}) {
                EXPECT_EQ(got[static_cast<std::size_t>(k)], moved[static_cast<std::size_t>(k)])
                    << "element " << k;
            }
            if (c.element >= 12) {
                EXPECT_EQ(got[c.element], c.value);
            }
        }
    }
}

TEST_F(SamplingTest, LargeButRealTransformsAreTaken) {
    // A bone scaled a thousand times, far from its parent: a real transform.
    Matrix3 scaled = sim::RotTrans(Point3(0, 0, 1), 0.4f, Point3(9.0e8f, -5.0e8f, 1.0e8f));
    scaled = ScaleMatrix(Point3(1000, 1000, 1000)) * scaled;
    model.Build(util, {-1, 0}, {Matrix3(), Matrix3()});
    Settle();
    ASSERT_TRUE(simdv::SetLocalMatrixAnswer(model.character, 1, ToDevice(scaled)));
    sim::ClearDebugLines();
    CaptureDrav(util);
    EXPECT_TRUE(SameBits(util.poseTable[1], ToDevice(scaled)));
    EXPECT_TRUE(sim::DebugLines().empty());
}

TEST_F(SamplingTest, ARunOfRefusingTicksIsReportedOnce) {
    BuildFive();
    Settle();
    PoseMatrix bad{};
    bad.fill(std::numeric_limits<float>::quiet_NaN());
    const auto ticks = [&](int n) {
        for (int k = 0; k < n; ++k) CaptureDrav(util);
    };
    sim::ClearDebugLines();

    // A stuck device: one line for the whole run, naming the first bone and
    // how many were refused.
    ASSERT_TRUE(simdv::SetLocalMatrixAnswer(model.character, 2, bad));
    ASSERT_TRUE(simdv::SetLocalMatrixAnswer(model.character, 4, bad));
    ticks(20);
    EXPECT_EQ(sim::DebugLines(),
              std::vector<std::string>{
                  "[UpdateRotateMatrix()] matrix out of range idx:2 (2 bones), pose kept\n"});

    // The fault clears for a tick and comes back: a new run, a new line.
    ASSERT_TRUE(simdv::SetLocalMatrixAnswer(model.character, 2, std::nullopt));
    ASSERT_TRUE(simdv::SetLocalMatrixAnswer(model.character, 4, std::nullopt));
    ticks(1);
    ASSERT_TRUE(simdv::SetLocalMatrixAnswer(model.character, 4, bad));
    ticks(5);
    ASSERT_EQ(sim::DebugLines().size(), 2u);
    EXPECT_EQ(sim::DebugLines()[1],
              "[UpdateRotateMatrix()] matrix out of range idx:4 (1 bones), pose kept\n");
}
