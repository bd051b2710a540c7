// Pose application into the host's scene: node transforms (the node's own
// present scale along the sampled axes, mirroring kept, bone 0's row
// conversion, rootOffset on top bones) and the biped path.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture_fixture.h"
#include "sim/host/biped.h"
#include "sim/host/objects.h"
#include "sim/host/scene_builder.h"
#include "tests/common/tolerances.h"

namespace {

using capture_test::ExpectMatrixNear;
using capture_test::ToDevice;
using dvtest::kFloatNoise;

Matrix3 LocalOf(INode* n) {
    return n->GetNodeTM(sim::TheHost().GetTime()) *
           Inverse(n->GetParentNode()->GetNodeTM(sim::TheHost().GetTime()));
}

Matrix3 RotationOnly(const Matrix3& m) {
    Matrix3 r = m;
    r.NoTrans();
    return r;
}

// A device rotation that is far from any axis permutation.
const Matrix3 kDeviceRotation = sim::RotTrans(Point3(0.6f, 0.0f, 0.8f), 1.1f);

class PoseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_test::ResetStandIns();
        FreshScene();
        util.rootOffset = Point3();
    }

    // A new empty host for one row of a table (the builder and ip follow it).
    void FreshScene() {
        sim::ResetHost();
        b = std::make_unique<sim::SceneBuilder>();
        util.ip = GetCOREInterface();
        util.boneList.clear();
        util.poseTable.clear();
    }

    void AddBone(INode* node, int32_t parentIndex, const Matrix3& device) {
        util.boneList.push_back(BoneRecord{node, parentIndex, Matrix3()});
        util.poseTable.push_back(ToDevice(device));
    }

    std::unique_ptr<sim::SceneBuilder> b;
    DRAVMCUtil& util = theUtil;
};

// Each application takes the node's scale factors from its present local
// transform and applies them along the sampled rotation's own axes, in
// their own order; the same pose applied a hundred times leaves the node as
// the first application did. A mirrored node stays mirrored whether the
// device's rotation is a plain one or carries the mirror itself (the library
// hands a mirrored initial frame back as it was given). Parents rotated, and
// scaled non-uniformly and mirrored.
TEST_F(PoseTest, NodesKeepTheirPresentScaleAtEveryApplication) {
    const Matrix3 mirrorX = ScaleMatrix(Point3(-1, 1, 1));
    const Matrix3 rotatedParent = sim::RotTrans(Point3(0, 1, 0), 0.4f, Point3(1, 2, 3));
    const Matrix3 scaledMirroredParent =
        ScaleMatrix(Point3(-1.5f, 0.75f, 3.0f)) *
        sim::RotTrans(Point3(0.3f, 0.4f, 0.866f), 2.0f, Point3(-7.25f, 0.1f, 12.0f));
    struct Case {
        const char* name;
        Matrix3 parentLocal;
        Point3 scale;    // of the node's local transform before the first application
        Matrix3 device;  // the bone's sampled rotation rows
        Point3 want;     // factors along the device rotation's own rows
    };
    const Case cases[] = {
        {"no scale", rotatedParent, Point3(1, 1, 1), kDeviceRotation, Point3(1, 1, 1)},
        {"non-uniform", rotatedParent, Point3(2, 3, 4), kDeviceRotation, Point3(2, 3, 4)},
        {"non-uniform, scaled mirrored parent", scaledMirroredParent, Point3(2, 3, 4),
         kDeviceRotation, Point3(2, 3, 4)},
        {"mirrored, plain rotation", rotatedParent, Point3(-2, 3, 4), kDeviceRotation,
         Point3(-2, -3, -4)},
        {"mirrored, mirrored rotation", rotatedParent, Point3(-2, 3, 4), mirrorX * kDeviceRotation,
         Point3(2, 3, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshScene();
        const Point3 offsetFromParent(0.5f, -1.0f, 2.0f);
        sim::Node* parent = b->Bone("Parent", nullptr, c.parentLocal);
        sim::Node* node =
            b->Bone("Node", parent, ScaleMatrix(c.scale) * TransMatrix(offsetFromParent));
        AddBone(parent, -1, Matrix3());
        AddBone(node, 0, c.device);

        const Matrix3 want = ScaleMatrix(c.want) * c.device * TransMatrix(offsetFromParent);
        for (int application = 1; application <= 100; ++application) {
            ApplyPose(util);
            if (application != 1 && application != 2 && application != 100) continue;
            SCOPED_TRACE("application " + std::to_string(application));
            dvtest::ExpectMatrixNear(LocalOf(node), want, dvtest::kChainNoise);
            EXPECT_EQ(LocalOf(node).Determinant() < 0.0f, c.scale.x < 0.0f);
        }
    }
}

// The scale is the node's own as the scene has it when the pose is applied,
// not one taken with the frames at setup: a plain bone under a biped node
// whose bind transform carries the figure's scale keeps its world scale,
// and a scale the user gives a bone after the setup stays.
TEST_F(PoseTest, TheScaleIsTheNodesAsTheSceneHasItNow) {
    const Point3 offsetFromParent(5, 0, 0);
    const auto rowLengths = [](const Matrix3& m) {
        return Point3(m.GetRow(0).Length(), m.GetRow(1).Length(), m.GetRow(2).Length());
    };

    {
        SCOPED_TRACE("plain bone under a biped node scaled 2");
        FreshScene();
        sim::MeshOptions biped;
        biped.controllerClass = BIPSLAVE_CONTROL_CLASS_ID;
        sim::Node* pelvis = b->Mesh("Pelvis", nullptr, ScaleMatrix(Point3(2, 2, 2)), biped);
        sim::Node* bone = b->Bone("Tail", pelvis, TransMatrix(offsetFromParent));
        sim::Node* body = b->Mesh("Body");
        auto skin = std::make_shared<sim::SkinModifier>();
        ASSERT_TRUE(b->AddModifier(body, skin));
        // Bound as they stand: both bind transforms carry the scale 2.
        ASSERT_TRUE(skin->AddBone(pelvis, true, pelvis->GetNodeTM(0)));
        ASSERT_TRUE(skin->AddBone(bone, true, bone->GetNodeTM(0)));
        ScanBones(util);
        ComputeBoneFrames(util);
        ASSERT_EQ(util.boneList.size(), 2u);
        util.poseTable = {ToDevice(Matrix3()), ToDevice(kDeviceRotation)};

        ApplyPose(util);
        ApplyPose(util);
        dvtest::ExpectPointNear(rowLengths(bone->GetNodeTM(0)), Point3(2, 2, 2));
        dvtest::ExpectMatrixNear(LocalOf(bone), kDeviceRotation * TransMatrix(offsetFromParent));
    }
    {
        SCOPED_TRACE("a scale set after the setup");
        FreshScene();
        sim::Node* upper = b->Bone("UpperArm", nullptr, TransMatrix(Point3(0, 0, 10)));
        sim::Node* fore = b->Bone("ForeArm", upper, TransMatrix(offsetFromParent));
        ScanBones(util);
        ComputeBoneFrames(util);
        ASSERT_EQ(util.boneList.size(), 2u);
        util.poseTable = {ToDevice(Matrix3()), ToDevice(kDeviceRotation)};
        ApplyPose(util);

        fore->SetLocalTM(0, ScaleMatrix(Point3(2, 2, 2)) * LocalOf(fore), false);
        ApplyPose(util);
        ApplyPose(util);
        dvtest::ExpectMatrixNear(LocalOf(fore), ScaleMatrix(Point3(2, 2, 2)) * kDeviceRotation *
                                                    TransMatrix(offsetFromParent));
    }
}

TEST_F(PoseTest, BoneZeroTakesTheRowConversionAndTopBonesTakeTheOffset) {
    sim::Node* first = b->Bone("First", nullptr, TransMatrix(Point3(1, 0, 0)));
    sim::Node* second = b->Bone("Second", nullptr, TransMatrix(Point3(0, 2, 0)));
    sim::Node* child = b->Bone("Child", first, TransMatrix(Point3(0, 0, 3)));
    AddBone(first, -1, kDeviceRotation);
    AddBone(second, -1, kDeviceRotation);
    AddBone(child, 0, kDeviceRotation);
    util.rootOffset = Point3(0.5f, -0.25f, 2.0f);

    ApplyPose(util);

    // Bone 0's device rows (x, y, z) read back as (x, -z, y).
    Matrix3 converted;
    for (int r = 0; r < 3; ++r) {
        const Point3 d = kDeviceRotation.GetRow(r);
        converted.SetRow(r, Point3(d.x, -d.z, d.y));
    }
    const Point3 offset = util.rootOffset;
    const Matrix3 firstWorld = converted * TransMatrix(Point3(1, 0, 0) + offset);
    ExpectMatrixNear(first->GetNodeTM(0), firstWorld, kFloatNoise);
    ExpectMatrixNear(second->GetNodeTM(0), kDeviceRotation * TransMatrix(Point3(0, 2, 0) + offset),
                     kFloatNoise);
    // A bone below another one keeps its offset from it and takes no rootOffset.
    ExpectMatrixNear(child->GetNodeTM(0),
                     kDeviceRotation * TransMatrix(Point3(0, 0, 3)) * firstWorld, kFloatNoise);

    // The offset adds up at every application.
    ApplyPose(util);
    ExpectMatrixNear(second->GetNodeTM(0),
                     kDeviceRotation * TransMatrix(Point3(0, 2, 0) + offset * 2.0f), kFloatNoise);
}

TEST_F(PoseTest, BonesThatCannotBePosedArePassedOver) {
    sim::Node* posed = b->Bone("Posed", nullptr, TransMatrix(Point3(0, 0, 1)));
    AddBone(nullptr, -1, kDeviceRotation);  // no node
    AddBone(static_cast<sim::Node*>(sim::TheHost().GetRootNode()), -1,
            kDeviceRotation);  // no parent
    AddBone(posed, -1, kDeviceRotation);

    Matrix3 out;
    EXPECT_FALSE(ComputeNodeTM(util, out, 0));
    EXPECT_FALSE(ComputeNodeTM(util, out, 1));
    EXPECT_TRUE(ComputeNodeTM(util, out, 2));
    ApplyPose(util);
    ExpectMatrixNear(posed->GetNodeTM(0), kDeviceRotation * TransMatrix(Point3(0, 0, 1)),
                     kFloatNoise);
}

TEST_F(PoseTest, TheDirectPathKeysOnlyInAnimateMode) {
    for (bool animate : {false, true}) {
        SCOPED_TRACE(animate ? "animate" : "not animating");
        FreshScene();
        sim::Node* node = b->Bone("Node", nullptr, TransMatrix(Point3(0, 0, 1)));
        AddBone(nullptr, -1, Matrix3());
        AddBone(node, -1, kDeviceRotation);
        sim::TheHost().SetAnimate(animate);
        sim::TheHost().SetTime(480, FALSE);

        ApplyPose(util);

        EXPECT_EQ(node->Controller()->NumKeys(), animate ? 1 : 0);
        EXPECT_EQ(node->Controller()->HasKeyAt(480), animate);
        ExpectMatrixNear(RotationOnly(node->GetNodeTM(480)), kDeviceRotation, kFloatNoise);
    }
}

// ---- Biped path ---------------------------------------------------------------

// A biped controller that records what the pose application asks of it.
class RecordingBiped : public sim::PRSController, public IBipedInterface {
  public:
    RecordingBiped(int track, INode* node)
        : sim::PRSController(BIPSLAVE_CONTROL_CLASS_ID), track_(track), node_(node) {}
    void* GetInterface(ULONG id) override {
        return id == I_BIPINTERFACE ? static_cast<IBipedInterface*>(this) : nullptr;
    }
    INode* GetNode(int trackId, int link) override {
        return trackId == track_ && link == 0 ? node_ : nullptr;
    }
    BOOL GetIdLink(INode* node, int& trackId, int& link) override {
        if (node != node_) return FALSE;
        trackId = track_;
        link = 0;
        return TRUE;
    }
    void SetBipedPosition(const Point3& p, TimeValue t, INode* node, BOOL setKey) override {
        calls.push_back("position key=" + std::to_string(setKey) + " t=" + std::to_string(t));
        lastPosition = p;
        EXPECT_EQ(node, node_);
    }
    void SetBipedRotation(const Quat& q, TimeValue t, INode* node, BOOL setKey) override {
        calls.push_back("rotation key=" + std::to_string(setKey) + " t=" + std::to_string(t));
        lastRotation = q;
        EXPECT_EQ(node, node_);
    }

    std::vector<std::string> calls;
    Point3 lastPosition;
    Quat lastRotation;

  private:
    int track_;
    INode* node_;
};

TEST_F(PoseTest, BipedNodesAreWrittenThroughTheBipedInterface) {
    struct Case {
        const char* name;
        int track;
        bool top;
        bool animate;
        Point3 offset;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"pelvis, no offset", 1, true, false, Point3(), {"rotation key=0 t=320"}},
        {"pelvis with offset: rotation, then position",
         1,
         true,
         false,
         Point3(0, 0, 1),
         {"rotation key=0 t=320", "position key=0 t=320"}},
        {"animate mode sets keys",
         1,
         true,
         true,
         Point3(1, 0, 0),
         {"rotation key=1 t=320", "position key=1 t=320"}},
        {"below another bone: no position",
         10,
         false,
         false,
         Point3(1, 0, 0),
         {"rotation key=0 t=320"}},
        {"left hand untouched", 2, true, false, Point3(1, 0, 0), {}},
        {"right hand untouched", 3, true, false, Point3(), {}},
        {"left foot untouched", 6, false, true, Point3(), {}},
        {"right foot untouched", 7, true, false, Point3(0, 1, 0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshScene();
        sim::TheHost().SetTime(320, FALSE);
        sim::TheHost().SetAnimate(c.animate);
        sim::Node* parentBone = b->Bone("Above", nullptr, TransMatrix(Point3(0, 0, 2)));
        sim::Node* node = b->Bone("Biped", parentBone, TransMatrix(Point3(0, 1, 0)));
        auto ctrl = std::make_shared<RecordingBiped>(c.track, node);
        ctrl->SetConstant(TransMatrix(Point3(0, 1, 0)));
        ASSERT_TRUE(node->SetController(ctrl));
        const Matrix3 before = node->GetNodeTM(320);
        AddBone(parentBone, -1, Matrix3());
        AddBone(node, c.top ? -1 : 0, kDeviceRotation);
        util.rootOffset = c.offset;

        ApplyBonePose(util, 1);

        EXPECT_EQ(ctrl->calls, c.calls);
        EXPECT_EQ(node->GetNodeTM(320), before);  // never written directly
        if (!c.calls.empty()) {
            Matrix3 r;
            r.SetRotate(ctrl->lastRotation);
            // The parent is a pure translation: the world rotation is the device's.
            ExpectMatrixNear(r, kDeviceRotation, kFloatNoise);
        }
        if (c.calls.size() == 2) {
            // The node's offset from its scene parent, moved by rootOffset.
            const Point3 want = (Point3(0, 1, 0) + c.offset) * parentBone->GetNodeTM(320);
            EXPECT_NEAR(ctrl->lastPosition.x, want.x, kFloatNoise);
            EXPECT_NEAR(ctrl->lastPosition.y, want.y, kFloatNoise);
            EXPECT_NEAR(ctrl->lastPosition.z, want.z, kFloatNoise);
        }
    }
}

// The biped is asked which track a node is on and which node that track
// has: a part that moves with a track without being its node (a twist) is
// written through the track's own node, and the part itself is not written.
TEST_F(PoseTest, ABipedPartIsWrittenThroughTheNodeOfItsTrack) {
    const sim::BipedNodes rig = b->Biped("Rig");
    sim::Node* arm = rig.upperArm[0];
    sim::Node* twist = b->BipedMember(rig, "Rig L UpperArm Twist", arm, sim::BIP_TRACK_LARM, 1,
                                      TransMatrix(Point3(3, 0, 0)));
    ASSERT_NE(twist, nullptr);
    const Matrix3 twistLocal = LocalOf(twist);
    const Point3 armPosition = arm->GetNodeTM(0).GetTrans();
    AddBone(nullptr, -1, Matrix3());
    AddBone(twist, -1, kDeviceRotation);

    ApplyPose(util);

    // The arm took the rotation worked out for the twist (its parent, the
    // arm, stood unrotated: the twist's world rotation is the device's), and
    // kept its place; the twist follows the arm as it did.
    dvtest::ExpectMatrixNear(RotationOnly(arm->GetNodeTM(0)), kDeviceRotation);
    dvtest::ExpectPointNear(arm->GetNodeTM(0).GetTrans(), armPosition);
    dvtest::ExpectMatrixNear(LocalOf(twist), twistLocal);
}

TEST_F(PoseTest, ABipedClassWithoutTheInterfaceIsLeftAlone) {
    sim::Node* node = b->Bone("Biped", nullptr, TransMatrix(Point3(0, 1, 0)));
    ASSERT_TRUE(node->SetController(std::make_shared<sim::PRSController>(
        BIPSLAVE_CONTROL_CLASS_ID, TransMatrix(Point3(0, 1, 0)))));
    const Matrix3 before = node->GetNodeTM(0);
    AddBone(nullptr, -1, Matrix3());
    AddBone(node, -1, kDeviceRotation);
    ApplyPose(util);
    EXPECT_EQ(node->GetNodeTM(0), before);
}

TEST_F(PoseTest, ARealBipedRigKeepsItsHandsAndFeet) {
    const sim::BipedNodes rig = b->Biped("Rig");
    std::vector<sim::Node*> fixed = {rig.hand[0], rig.hand[1], rig.foot[0], rig.foot[1]};
    std::vector<Matrix3> before;
    for (sim::Node* n : fixed) before.push_back(n->LocalTM(0));
    const Matrix3 pelvisBefore = rig.pelvis->LocalTM(0);

    for (sim::Node* n : rig.all) {
        int32_t parentIndex = -1;
        for (std::size_t j = 0; j < util.boneList.size(); ++j) {
            if (util.boneList[j].node == n->Parent()) parentIndex = static_cast<int32_t>(j);
        }
        AddBone(n, parentIndex, kDeviceRotation);
    }
    ApplyPose(util);

    for (std::size_t k = 0; k < fixed.size(); ++k) {
        SCOPED_TRACE(fixed[k]->NameUtf8());
        // Their own transform is not written (they still follow their parents).
        EXPECT_EQ(fixed[k]->LocalTM(0), before[k]);
    }
    // The pelvis did move: by more than any noise.
    EXPECT_FALSE(rig.pelvis->LocalTM(0).Equals(pelvisBefore, dvtest::kPositionNoise));
}

}  // namespace
