// Pose application into the host's scene: node transforms (the frame's scale
// along the bone's own axes, mirroring kept, bone 0's row conversion,
// rootOffset on top bones) and the biped path.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture_fixture.h"
#include "sim/host/biped.h"
#include "sim/host/scene_builder.h"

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

// The scale comes from the bone's reference frame, along the bone's own axes,
// and the same pose applied again and again leaves the node as the first
// application did. A mirrored frame stays mirrored whether the device's
// rotation is a plain one or carries the mirror itself (the library hands a
// mirrored initial frame back as it was given).
TEST_F(PoseTest, NodesKeepTheScaleOfTheirFrameAtEveryApplication) {
    const Matrix3 mirrorX = ScaleMatrix(Point3(-1, 1, 1));
    struct Case {
        const char* name;
        Point3 scale;    // of the node's local transform when the frames are taken
        Matrix3 device;  // the bone's sampled rotation rows
        Point3 want;     // factors along the device rotation's own rows
    };
    const Case cases[] = {
        {"no scale", Point3(1, 1, 1), kDeviceRotation, Point3(1, 1, 1)},
        {"non-uniform", Point3(2, 3, 4), kDeviceRotation, Point3(2, 3, 4)},
        {"mirrored, plain rotation", Point3(-2, 3, 4), kDeviceRotation, Point3(-2, -3, -4)},
        {"mirrored, mirrored rotation", Point3(-2, 3, 4), mirrorX * kDeviceRotation,
         Point3(2, 3, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshScene();
        const Point3 offsetFromParent(0.5f, -1.0f, 2.0f);
        sim::Node* parent =
            b->Bone("Parent", nullptr, sim::RotTrans(Point3(0, 1, 0), 0.4f, Point3(1, 2, 3)));
        sim::Node* node =
            b->Bone("Node", parent, ScaleMatrix(c.scale) * TransMatrix(offsetFromParent));
        ScanBones(util);
        ComputeBoneFrames(util);
        ASSERT_EQ(util.boneList.size(), 2u);
        util.poseTable = {ToDevice(Matrix3()), ToDevice(c.device)};

        const Matrix3 want = ScaleMatrix(c.want) * c.device * TransMatrix(offsetFromParent);
        for (int application = 1; application <= 50; ++application) {
            ApplyPose(util);
            if (application != 1 && application != 2 && application != 50) continue;
            SCOPED_TRACE("application " + std::to_string(application));
            ExpectMatrixNear(LocalOf(node), want, kFloatNoise);
            EXPECT_EQ(LocalOf(node).Determinant() < 0.0f, c.scale.x < 0.0f);
        }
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

// The node's transform is worked without forming the parent's whole inverse
// or a normalised copy of the rotation; the numbers must still be exactly
// those of the host's own operations: NodeTM(N) x Inverse(PW) for the
// position, NoScale on the sampled rotation, the frame's scale (negated for
// a mirroring rotation), then the product with PW. Parents scaled, mirrored
// and singular (the host's inverse then gives the identity); rotations of
// unit rows and with stretched rows; bone 0 with its row conversion too.
TEST_F(PoseTest, TheNodeTransformHasTheHostOperationsNumbersExactly) {
    const Matrix3 stretched = ScaleMatrix(Point3(2.0f, 0.5f, 1.25f)) * kDeviceRotation;
    const Matrix3 mirrored = ScaleMatrix(Point3(-1, 1, 1)) * kDeviceRotation;
    struct Case {
        const char* name;
        Matrix3 parentLocal;
        Matrix3 device;
        Point3 frameScale;
        int bone;  // 0: the row conversion
    };
    const Case cases[] = {
        {"rotated parent", sim::RotTrans(Point3(0, 1, 0), 0.4f, Point3(1, 2, 3)), kDeviceRotation,
         Point3(1, 1, 1), 1},
        {"scaled, mirrored parent",
         ScaleMatrix(Point3(-1.5f, 0.75f, 3.0f)) *
             sim::RotTrans(Point3(0.3f, 0.4f, 0.866f), 2.0f, Point3(-7.25f, 0.1f, 12.0f)),
         kDeviceRotation, Point3(2, 3, 4), 1},
        {"singular parent", ScaleMatrix(Point3(1, 0, 1)) * TransMatrix(Point3(4, 5, 6)),
         kDeviceRotation, Point3(1, 1, 1), 1},
        {"stretched rotation rows", sim::RotTrans(Point3(1, 0, 0), -0.7f, Point3(0, 9, 0)),
         stretched, Point3(1, 2, 1), 1},
        {"mirroring rotation", sim::RotTrans(Point3(0, 0, 1), 1.3f, Point3(2, 0, 0)), mirrored,
         Point3(-2, 3, 4), 1},
        {"bone 0, stretched", sim::RotTrans(Point3(0, 1, 0), 0.9f, Point3(3, 1, 4)), stretched,
         Point3(1, 1, 1), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshScene();
        sim::Node* parent = b->Bone("Parent", nullptr, c.parentLocal);
        sim::Node* node = b->Bone(
            "Node", parent, sim::RotTrans(Point3(0.6f, 0.8f, 0), 0.5f, Point3(1.1f, -2.3f, 0.7f)));
        if (c.bone == 1) AddBone(parent, -1, Matrix3());
        AddBone(node, c.bone == 0 ? -1 : 0, c.device);
        const int i = c.bone;
        util.boneList[static_cast<std::size_t>(i)].frameScale = c.frameScale;

        const TimeValue t = sim::TheHost().GetTime();
        const Matrix3 pw = parent->GetNodeTM(t);
        Point3 position = node->GetNodeTM(t).GetTrans() * Inverse(pw);
        Matrix3 rotation;
        PoseToMatrix(util, rotation, i);
        rotation.NoScale();
        Point3 k = c.frameScale;
        if (rotation.Determinant() < 0.0f) k = -k;
        const Matrix3 want = Matrix3(rotation.GetRow(0) * k.x, rotation.GetRow(1) * k.y,
                                     rotation.GetRow(2) * k.z, position) *
                             pw;

        Matrix3 got;
        ASSERT_TRUE(ComputeNodeTM(util, got, i));
        for (int r = 0; r < 4; ++r)
            for (int col = 0; col < 3; ++col)
                EXPECT_EQ(got.m[r][col], want.m[r][col]) << "row " << r << ", column " << col;
    }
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
