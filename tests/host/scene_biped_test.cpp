// Biped rigs: track table, controller classes and the biped interface.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "scene_test_util.h"
#include "sim/host/biped.h"
#include "sim/host/scenefile.h"

using namespace scene_test;
using sim::Node;

namespace {

// Builds a fresh biped before each test. Bip reaches the interface through the node's own
// transform controller, so the node must have one; a null interface stays null through the cast,
// and the tests check for that where it matters.
class SceneBiped : public SceneFixture {
  protected:
    void SetUp() override { rig = b.Biped("Rig", Point3(0, 0, 0), 170.0f, 3); }
    IBipedInterface* Bip(Node* n) {
        return static_cast<IBipedInterface*>(n->GetTMController()->GetInterface(I_BIPINTERFACE));
    }
    sim::BipedNodes rig;
};

TEST_F(SceneBiped, TrackTableHandsAndFeetOnTwoThreeSixSeven) {
    struct Row {
        Node* node;
        int track;
        int link;
        const char* name;
    };
    // A track is a limb and a link is the place along it: the left clavicle, upper arm and forearm
    // are links 0, 1 and 2 of track 4, and the right arm is track 5. Hands, feet and toes are not
    // further links of their limbs but have tracks of their own, with left before right.
    const Row rows[] = {
        {rig.body, 0, 0, "Rig Body"},
        {rig.pelvis, 1, 0, "Rig Pelvis"},
        {rig.hand[0], 2, 0, "Rig L Hand"},
        {rig.hand[1], 3, 0, "Rig R Hand"},
        {rig.clavicle[0], 4, 0, "Rig L Clavicle"},
        {rig.upperArm[0], 4, 1, "Rig L UpperArm"},
        {rig.forearm[1], 5, 2, "Rig R Forearm"},
        {rig.foot[0], 6, 0, "Rig L Foot"},
        {rig.foot[1], 7, 0, "Rig R Foot"},
        {rig.thigh[0], 8, 0, "Rig L Thigh"},
        {rig.calf[1], 9, 1, "Rig R Calf"},
        {rig.spine[0], 10, 0, "Rig Spine"},
        {rig.spine[2], 10, 2, "Rig Spine2"},
        {rig.neck, 11, 0, "Rig Neck"},
        {rig.head, 12, 0, "Rig Head"},
        {rig.toe[0], 13, 0, "Rig L Toe"},
        {rig.toe[1], 14, 0, "Rig R Toe"},
        {rig.footprints, 15, 0, "Rig Footprints"},
    };
    IBipedInterface* any = Bip(rig.pelvis);
    ASSERT_NE(any, nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(r.node, nullptr);
        EXPECT_EQ(r.node->NameUtf8(), r.name);
        int track = -1;
        int link = -1;
        // Any controller of the rig answers for any of its nodes.
        ASSERT_TRUE(any->GetIdLink(r.node, track, link));
        EXPECT_EQ(track, r.track);
        EXPECT_EQ(link, r.link);
        // The reverse lookup goes through the node's own controller, so the two lookups are
        // checked as inverses of each other and from more than one controller.
        EXPECT_EQ(Bip(r.node)->GetNode(r.track, r.link), r.node);
    }
    // Every node of the rig has its own slot.
    std::set<std::pair<int, int>> slots;
    // The table above holds only a selection of nodes, so this goes over all of them. Inserting a
    // pair already in the set returns false, which names the node that shares a slot.
    for (Node* n : rig.all) {
        int t = 0;
        int l = 0;
        ASSERT_TRUE(any->GetIdLink(n, t, l));
        EXPECT_TRUE(slots.insert({t, l}).second) << n->NameUtf8();
    }
    EXPECT_EQ(slots.size(), rig.all.size());
    // The hand track has one link, so link 1 is past its end; track 99 does not exist. Both give
    // null rather than a neighbouring node.
    EXPECT_EQ(any->GetNode(2, 1), nullptr);
    EXPECT_EQ(any->GetNode(99, 0), nullptr);
    Node* outsider = b.Bone("outsider");
    int t = -7;
    int l = -7;
    // A plain bone in the same scene and a null node are both refused by the return value.
    EXPECT_FALSE(any->GetIdLink(outsider, t, l));
    EXPECT_FALSE(any->GetIdLink(nullptr, t, l));
}

TEST_F(SceneBiped, ControllerClassesAndHierarchy) {
    EXPECT_EQ(rig.body->GetTMController()->ClassID(), BIPBODY_CONTROL_CLASS_ID);
    EXPECT_EQ(rig.footprints->GetTMController()->ClassID(), FOOTPRINT_CLASS_ID);
    for (Node* n : rig.all) {
        SCOPED_TRACE(n->NameUtf8());
        EXPECT_NE(Bip(n), nullptr);
        // The body and the footprints have controller classes of their own, checked above; the
        // remaining nodes share the slave class. Code that picks out biped nodes by class has to
        // know all three, though the interface is there on each.
        if (n != rig.body && n != rig.footprints) {
            EXPECT_EQ(n->GetTMController()->ClassID(), BIPSLAVE_CONTROL_CLASS_ID);
        }
        EXPECT_NE(n->EvalWorldState(0).obj->CanConvertToType(TRIOBJ_CLASS_ID), 0);
    }
    EXPECT_EQ(rig.body->GetParentNode(), host().GetRootNode());
    // The footprints hang from the scene root beside the body, not under it.
    EXPECT_EQ(rig.footprints->GetParentNode(), host().GetRootNode());
    EXPECT_EQ(rig.hand[0]->GetParentNode(), rig.forearm[0]);
    EXPECT_EQ(rig.toe[1]->GetParentNode(), rig.foot[1]);
    // Standing: the head above the pelvis above the feet; left is +x.
    EXPECT_GT(rig.head->GetNodeTM(0).GetTrans().z, rig.pelvis->GetNodeTM(0).GetTrans().z);
    EXPECT_GT(rig.pelvis->GetNodeTM(0).GetTrans().z, rig.foot[0]->GetNodeTM(0).GetTrans().z);
    // Index 0 of a paired part is the left side and index 1 the right, so the signs of x differ.
    EXPECT_GT(rig.hand[0]->GetNodeTM(0).GetTrans().x, 0.0f);
    EXPECT_LT(rig.hand[1]->GetNodeTM(0).GetTrans().x, 0.0f);
}

TEST_F(SceneBiped, SetRotationAndPositionKeyOnlyWithFlagOrAnimate) {
    struct Row {
        const char* what;
        bool animate;
        BOOL setKey;
        int keys;
    };
    const Row rows[] = {
        {"no flag, not animating: value without key", false, FALSE, 0},
        {"set-key flag", false, TRUE, 1},
        {"animate mode", true, FALSE, 1},
        {"both", true, TRUE, 1},
    };
    const TimeValue t = 320;
    const Quat q(AngAxis(Point3(0, 0, 1), 0.6f));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from a reset host with its own builder and biped, so keys and the
        // animate mode do not carry over from the row before. From here on the nodes come from
        // bip, not from the fixture's rig.
        sim::ResetHost();
        sim::SceneBuilder sb;
        sim::BipedNodes bip = sb.Biped();
        Node* n = bip.upperArm[0];
        // Taken before the rotation is written, to show that turning the arm leaves its origin in
        // place.
        const Point3 pos = n->GetNodeTM(t).GetTrans();
        auto* bi = static_cast<IBipedInterface*>(
            bip.pelvis->GetTMController()->GetInterface(I_BIPINTERFACE));
        sim::TheHost().SetAnimate(r.animate);

        bi->SetBipedRotation(q, t, n, r.setKey);
        // Both the flag and animate mode lead to one key, and having both does not add a second.
        // Without either there is no key, yet the checks below still expect the new value in the
        // node's transform.
        EXPECT_EQ(n->Controller()->NumKeys(), r.keys);
        const Matrix3 w = n->GetNodeTM(t);
        ExpectPointNear(w.GetTrans(), pos);  // rotation only
        // Row 0 is the node's x axis in world space. Turned by 0.6 about z it is (cos 0.6, sin
        // 0.6, 0), so atan2 gives back the angle. The forearm lies along that axis at 0.16 * 170 =
        // 27.2, which puts it at about (22.4, 15.4, 0) from the arm.
        EXPECT_NEAR(std::atan2(w.GetRow(0).y, w.GetRow(0).x), 0.6f, dvtest::kChainNoise);
        // The children follow the new rotation.
        ExpectPointNear(bip.forearm[0]->GetNodeTM(t).GetTrans() - pos,
                        Point3(std::cos(0.6f), std::sin(0.6f), 0) * (0.16f * 170.0f),
                        dvtest::kPositionNoise);

        const Point3 newPos(1, 2, 3);
        bi->SetBipedPosition(newPos, t, n, r.setKey);
        // The position is written at the same time as the rotation, so the count is unchanged: the
        // keyed rows still have one key, not two.
        EXPECT_EQ(n->Controller()->NumKeys(), r.keys);
        const Matrix3 w2 = n->GetNodeTM(t);
        ExpectPointNear(w2.GetTrans(), newPos);
        // Setting the position must keep the rotation written just before.
        EXPECT_NEAR(std::atan2(w2.GetRow(0).y, w2.GetRow(0).x), 0.6f, dvtest::kChainNoise);
    }
}

TEST_F(SceneBiped, WritesToNodesOutsideTheRigAreIgnored) {
    sim::SceneBuilder sb;
    // The second biped is a full rig in the same scene, so its head has a slot in its own rig. The
    // writes go through the first rig's interface, which must go by membership and not by whether
    // the node is a biped part.
    sim::BipedNodes other = sb.Biped("Other", Point3(100, 0, 0));
    IBipedInterface* bi = Bip(rig.pelvis);
    const Matrix3 before = other.head->GetNodeTM(0);
    bi->SetBipedRotation(Quat(AngAxis(Point3(1, 0, 0), 1.0f)), 0, other.head, TRUE);
    bi->SetBipedPosition(Point3(5, 5, 5), 0, other.head, TRUE);
    // A null node is ignored like a foreign one.
    bi->SetBipedPosition(Point3(5, 5, 5), 0, nullptr, TRUE);
    ExpectMatrixNear(other.head->GetNodeTM(0), before);
    EXPECT_EQ(other.head->Controller()->NumKeys(), 0);
}

}  // namespace

namespace {

// A part that moves with a track without being its node: asked for the
// part, the rig answers the track; asked for the track, its own node. The
// setters write tracks' own nodes, so one given the part changes nothing.
// The part keeps its place in the rig through the scene file and leaves it
// when deleted.
TEST_F(SceneBiped, AMemberAnswersItsTrackWhoseNodeIsAnother) {
    // Track and link are those of the left upper arm, 4 and 1 in the table above, so two nodes now
    // share one slot and only the arm is returned for it.
    Node* twist = b.BipedMember(rig, "Rig L UpperArm Twist", rig.upperArm[0], sim::BIP_TRACK_LARM, 1,
                                sim::Translation(Point3(3, 0, 0)));
    ASSERT_NE(twist, nullptr);
    EXPECT_EQ(twist->GetTMController()->ClassID(), BIPSLAVE_CONTROL_CLASS_ID);
    // Checks both directions for one node: the slot it reports, and the node that owns this slot.
    // For a member the two nodes differ; for a track's own node they are the same. A fatal check
    // in here leaves only the lambda, not the test.
    const auto answers = [](Node* asked, Node* own) {
        IBipedInterface* bi = static_cast<IBipedInterface*>(
            asked->GetTMController()->GetInterface(I_BIPINTERFACE));
        ASSERT_NE(bi, nullptr);
        int track = -1;
        int link = -1;
        ASSERT_TRUE(bi->GetIdLink(asked, track, link));
        EXPECT_EQ(track, sim::BIP_TRACK_LARM);
        EXPECT_EQ(link, 1);
        EXPECT_EQ(bi->GetNode(track, link), own);
    };
    answers(twist, rig.upperArm[0]);
    // The rig's own nodes are unchanged.
    EXPECT_EQ(Bip(rig.pelvis)->GetNode(sim::BIP_TRACK_LARM, 1), rig.upperArm[0]);

    const Matrix3 twistBefore = twist->GetNodeTM(0);
    const Matrix3 armBefore = rig.upperArm[0]->GetNodeTM(0);
    // The calls go through the twist's own controller with the key flag set, so neither a foreign
    // rig nor a missing flag explains why nothing changes. The arm is checked too, because a write
    // passed on to the slot's owner would move it.
    Bip(twist)->SetBipedRotation(Quat(AngAxis(Point3(1, 0, 0), 1.0f)), 0, twist, TRUE);
    Bip(twist)->SetBipedPosition(Point3(5, 5, 5), 0, twist, TRUE);
    ExpectMatrixNear(twist->GetNodeTM(0), twistBefore);
    ExpectMatrixNear(rig.upperArm[0]->GetNodeTM(0), armBefore);
    EXPECT_EQ(twist->Controller()->NumKeys(), 0);
    EXPECT_EQ(rig.upperArm[0]->Controller()->NumKeys(), 0);

    // Saved and read back: the same answers, and the same bytes again.
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(sim::SerializeScene(bytes, &error)) << error;
    ASSERT_TRUE(sim::LoadSceneBytes(bytes, &error)) << error;
    // After the load the nodes are looked up by name, since twist and rig hold pointers from the
    // scene as it was before.
    Node* twistRead = host().FindNode("Rig L UpperArm Twist");
    Node* armRead = host().FindNode("Rig L UpperArm");
    ASSERT_NE(twistRead, nullptr);
    ASSERT_NE(armRead, nullptr);
    answers(twistRead, armRead);
    answers(armRead, armRead);
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(sim::SerializeScene(again, &error)) << error;
    // Equal bytes show that loading loses nothing the file holds, and that the order of writing
    // does not change from one save to the next.
    EXPECT_EQ(again, bytes);

    // The member list is reached through the concrete controller class. It counts only added parts
    // such as the twist, not the nodes that own slots, hence 1 before the deletion and none after.
    auto* controller = dynamic_cast<sim::BipedController*>(armRead->GetTMController());
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->Rig()->Members().size(), 1u);
    ASSERT_TRUE(host().DeleteNode(twistRead));
    EXPECT_TRUE(controller->Rig()->Members().empty());
    answers(armRead, armRead);
}

TEST_F(SceneBiped, ADeletedPartLeavesTheRig) {
    IBipedInterface* bip = Bip(rig.pelvis);
    ASSERT_NE(bip, nullptr);
    ASSERT_EQ(bip->GetNode(2, 0), rig.hand[0]);
    ASSERT_TRUE(host().DeleteNode(rig.forearm[0]));  // the hand goes with it
    // The lookups go by slot through the pelvis, which is still there, and do not touch the
    // pointers to the deleted hand and forearm. Emptied slots answer null and the others keep
    // their numbers: the upper arm stays link 1 of track 4, and the right hand stays on track 3.
    EXPECT_EQ(bip->GetNode(2, 0), nullptr);
    EXPECT_EQ(bip->GetNode(4, 2), nullptr);
    EXPECT_EQ(bip->GetNode(4, 1), rig.upperArm[0]);
    EXPECT_EQ(bip->GetNode(3, 0), rig.hand[1]);
}

}  // namespace
