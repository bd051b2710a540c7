// World transforms, their cache, keys, SetNodeTM and the scene graph.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scene_test_util.h"

using namespace scene_test;
using dvtest::kChainNoise;
using sim::Node;

namespace {

// Builds small scenes on a host reset for the test, writes transforms, keys, parents or
// properties, and compares what the nodes report with values worked out independently. World
// transforms are cached per node, so the invalidation tests share one order: read to fill the
// caches, write, read again, then compare positions or the change in WorldEvaluations. Deletion
// tests hook the pre-delete notification; their callbacks record into a struct passed as a void
// pointer, which must be unregistered before that struct leaves scope. The fixture's b is tied to
// the host it was built with, so a test that resets the host midway needs a new builder.
class SceneEval : public SceneFixture {};

TEST_F(SceneEval, WorldIsLocalTimesParentWorldDownAChain) {
    // The three locals turn about different axes, so the product depends on its order and a
    // swapped multiplication could not pass unnoticed.
    const Matrix3 l0 = sim::RotTrans(Point3(0, 0, 1), 0.5f, Point3(10, 0, 0));
    const Matrix3 l1 = sim::RotTrans(Point3(1, 0, 0), -0.7f, Point3(0, 5, 1));
    const Matrix3 l2 = sim::RotTrans(Point3(0, 1, 0), 1.1f, Point3(2, 0, 3));
    Node* a = b.Bone("a", nullptr, l0);
    Node* c = b.Bone("c", a, l1);
    Node* d = b.Bone("d", c, l2);
    ExpectMatrixNear(a->GetNodeTM(0), l0);
    // Row vectors go through the leftmost matrix first, so the expected world is l2 * (l1 * l0).
    // NaiveProduct works it out without the library's own matrix operator.
    ExpectMatrixNear(d->GetNodeTM(0), NaiveProduct(l2, NaiveProduct(l1, l0)));
    // A point at d's origin lands where the chain of translations puts it.
    ExpectPointNear(Point3() * d->GetNodeTM(0), ((l2.GetTrans() * l1) * l0));
    EXPECT_EQ(d->GetParentNode(), c);
    // A bone created with a null parent is attached to the scene root, so its parent pointer is
    // the root node. The root is the one node here whose parent is null.
    EXPECT_EQ(a->GetParentNode(), host().GetRootNode());
    EXPECT_EQ(host().GetRootNode()->GetParentNode(), nullptr);
}

TEST_F(SceneEval, CacheAnswersRepeatedQueriesAndParentChangeInvalidatesChild) {
    Node* p = b.Bone("p", nullptr, sim::Translation(Point3(1, 0, 0)));
    Node* c = b.Bone("c", p, sim::Translation(Point3(0, 2, 0)));
    ExpectPointNear(c->GetNodeTM(0).GetTrans(), Point3(1, 2, 0));
    // The count is taken after the first query, so the evaluation that filled the cache is already
    // in it and the two repeats must add nothing.
    const auto evals = c->WorldEvaluations();
    c->GetNodeTM(0);
    c->GetNodeTM(0);
    EXPECT_EQ(c->WorldEvaluations(), evals) << "repeated query at one time must hit the cache";

    // The child itself is not touched. Its cached (1,2,0) has to be dropped because of the parent,
    // giving (5,0,0) + (0,2,0) = (5,2,0) on the next read.
    p->SetLocalTM(0, sim::Translation(Point3(5, 0, 0)), false);
    ExpectPointNear(c->GetNodeTM(0).GetTrans(), Point3(5, 2, 0));
    EXPECT_GT(c->WorldEvaluations(), evals);

    // SetNodeTM on the parent (through its world transform) as well.
    p->SetNodeTM(0, sim::Translation(Point3(-3, 0, 0)));
    ExpectPointNear(c->GetNodeTM(0).GetTrans(), Point3(-3, 2, 0));
}

// What a write re-evaluates: the written node's subtree, and nothing else.
TEST_F(SceneEval, WritingATransformInvalidatesThatSubtreeOnly) {
    Node* a = b.Bone("a", nullptr, sim::Translation(Point3(1, 0, 0)));
    Node* mid = b.Bone("mid", a, sim::Translation(Point3(0, 1, 0)));
    Node* low = b.Bone("low", mid, sim::Translation(Point3(0, 0, 1)));
    Node* side = b.Bone("side", a, sim::Translation(Point3(0, -1, 0)));
    Node* other = b.Bone("other", nullptr, sim::Translation(Point3(9, 0, 0)));
    // The order fixes the indices used on before[] further down: 0 is a, 1 mid, 2 low, 3 side, 4
    // other.
    Node* all[] = {a, mid, low, side, other};
    // Fills the five caches first. A node not yet evaluated would add one on its first read and
    // look as if the write had invalidated it.
    for (Node* n : all) n->GetNodeTM(0);
    std::uint64_t before[5];
    for (int i = 0; i < 5; ++i) before[i] = all[i]->WorldEvaluations();

    struct Write {
        const char* how;
        std::function<void()> write;
        Point3 lowAt;  // where low stands afterwards
    };
    // The rows run on the same nodes and build on each other. SetNodeTM takes a world position:
    // (1,5,0) under a at (1,0,0) is a local (0,5,0), and low adds its (0,0,1). The controller rows
    // write the local value directly, so (0,2,0) puts low at (1,2,1).
    const Write writes[] = {
        {"SetNodeTM", [&] { mid->SetNodeTM(0, sim::Translation(Point3(1, 5, 0))); },
         Point3(1, 5, 1)},
        {"controller value",
         [&] { mid->Controller()->SetConstant(sim::Translation(Point3(0, 2, 0))); },
         Point3(1, 2, 1)},
        {"key", [&] { mid->Controller()->SetKey(0, sim::Translation(Point3(0, 3, 0))); },
         Point3(1, 3, 1)},
        {"new controller",
         [&] {
             // The replaced controller holds the key of the row before. The new one has none, so
             // its starting value (0,4,0) shows and low comes to (1,4,1).
             mid->SetController(std::make_shared<sim::PRSController>(
                 sim::SIM_PRS_CONTROL_CLASS_ID, sim::Translation(Point3(0, 4, 0))));
         },
         Point3(1, 4, 1)},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.how);
        w.write();
        // Reads the whole set, not just low: invalidation is seen as a re-evaluation on the next
        // read, so an unread node could hide a wrongly dropped cache.
        for (Node* n : all) n->GetNodeTM(0);
        ExpectPointNear(low->GetNodeTM(0).GetTrans(), w.lowAt);
        // Exactly one more: the loop above evaluates mid once, and low's read and the extra read
        // for lowAt must find the caches filled.
        EXPECT_EQ(mid->WorldEvaluations(), before[1] + 1);
        EXPECT_EQ(low->WorldEvaluations(), before[2] + 1);
        EXPECT_EQ(a->WorldEvaluations(), before[0]) << "the parent is not re-evaluated";
        EXPECT_EQ(side->WorldEvaluations(), before[3]) << "a sibling is not re-evaluated";
        EXPECT_EQ(other->WorldEvaluations(), before[4]) << "another tree is not re-evaluated";
        // Takes a new baseline, so the next row again expects a difference of one or zero and not
        // a running total.
        for (int i = 0; i < 5; ++i) before[i] = all[i]->WorldEvaluations();
    }
}

// Posing a chain top-down, each bone's world written from its parent's (as
// the capture does), evaluates every node once per pass, not once per write
// above it.
TEST_F(SceneEval, PosingAChainTopDownEvaluatesEachNodeOnce) {
    // Deep enough to tell the costs apart. One evaluation per write above a node would come to 0 +
    // 1 + ... + 299 = 44850, against the 299 expected here.
    constexpr int kDepth = 300;
    std::vector<Node*> chain;
    Node* parent = nullptr;
    for (int i = 0; i < kDepth; ++i) {
        // The variable parent is passed in as the bone above and then overwritten with the new
        // bone, so the first call gets null and each later one extends the chain.
        parent = b.Bone("j" + std::to_string(i), parent,
                        sim::RotTrans(Point3(0, 0, 1), 0.01f, Point3(0, 0, 1)));
        chain.push_back(parent);
    }
    // The pass below must start from filled caches, since it is about writes that invalidate
    // worlds already computed.
    for (Node* n : chain) n->GetNodeTM(0);
    std::uint64_t before = 0;
    for (Node* n : chain) before += n->WorldEvaluations();
    const Matrix3 turn = sim::RotTrans(Point3(1, 0, 0), 0.02f, Point3(0, 0, 1));
    // Order matters: a node's parent has already been written when its world is read here. Nodes 0
    // to 298 are read as the parent of the next one and the last node is not read at all, which
    // gives 299 evaluations.
    for (Node* n : chain) n->SetNodeTM(0, turn * n->GetParentNode()->GetNodeTM(0));
    std::uint64_t after = 0;
    for (Node* n : chain) after += n->WorldEvaluations();
    // One evaluation per node for the parents read during the pass (the top
    // one hangs on the root and needs none).
    EXPECT_EQ(after - before, static_cast<std::uint64_t>(kDepth - 1));
    // And the result is the chain of the written transforms.
    Matrix3 want = turn;
    // Each world was written as turn times the parent's world, so each local is turn, and the last
    // world is turn multiplied with itself 300 times.
    for (int i = 1; i < kDepth; ++i) want = turn * want;
    ExpectMatrixNear(chain.back()->GetNodeTM(0), want, kChainNoise * 10);  // 300 products deep
}

// One controller on two nodes: a change reaches both, also after the first
// node it was given to has taken another one.
TEST_F(SceneEval, SharedControllerInvalidatesEveryNodeUsingIt) {
    Node* first = b.Bone("first");
    Node* second = b.Bone("second");
    Node* third = b.Bone("third");
    auto shared = std::make_shared<sim::PRSController>();
    ASSERT_TRUE(first->SetController(shared));
    ASSERT_TRUE(second->SetController(shared));
    ASSERT_TRUE(third->SetController(shared));
    // Fills the three caches while the controller still has its default value; without this the
    // reads after SetConstant would be right even if nothing had been invalidated.
    for (Node* n : {first, second, third}) n->GetNodeTM(0);
    shared->SetConstant(sim::Translation(Point3(1, 0, 0)));
    for (Node* n : {first, second, third})
        ExpectPointNear(n->GetNodeTM(0).GetTrans(), Point3(1, 0, 0));

    // Giving first another controller must take only first off the shared one's list of users.
    // second and third still have to hear of the next change.
    ASSERT_TRUE(first->SetController(std::make_shared<sim::PRSController>()));
    shared->SetConstant(sim::Translation(Point3(2, 0, 0)));
    // The new controller was made without a value, so first goes back to the origin and does not
    // pick up the (2,0,0) written to the one it left.
    ExpectPointNear(first->GetNodeTM(0).GetTrans(), Point3(0, 0, 0));
    ExpectPointNear(second->GetNodeTM(0).GetTrans(), Point3(2, 0, 0));
    ExpectPointNear(third->GetNodeTM(0).GetTrans(), Point3(2, 0, 0));
}

// A controller may outlive its node (it is shared); a change of its value
// afterwards must not reach the freed node.
TEST_F(SceneEval, ControllerOutlivingItsNodeForgetsIt) {
    Node* n = b.Bone("n");
    // This copy of the shared pointer keeps the controller alive when its node goes. After the
    // reset n dangles and must not be used again.
    std::shared_ptr<sim::PRSController> kept = n->Controller();
    sim::ResetHost();  // frees every node of the old host
    kept->SetConstant(sim::Translation(Point3(1, 2, 3)));
    kept->SetKey(160, sim::Translation(Point3(3, 2, 1)));
    // Shows that the writes still work on a controller without a node. A write into the freed node
    // itself would more likely show as a crash or a memory checker's report than as a failed
    // expectation.
    EXPECT_EQ(kept->NumKeys(), 1);
}

TEST_F(SceneEval, KeyChangeOnParentInvalidatesChildAtThatTime) {
    Node* p = b.Bone("p");
    Node* c = b.Bone("c", p, sim::Translation(Point3(0, 0, 1)));
    p->Controller()->SetKey(0, sim::Translation(Point3(0, 0, 0)));
    p->Controller()->SetKey(1600, sim::Translation(Point3(10, 0, 0)));
    // 800 is halfway between the keys at 0 and 1600, so the parent stands at (5,0,0) and the child
    // adds (0,0,1).
    ExpectPointNear(c->GetNodeTM(800).GetTrans(), Point3(5, 0, 1));
    // Setting a key at a time that has one replaces it. The child's cache was filled for this same
    // time 800, so matching the time alone is not enough to keep it.
    p->Controller()->SetKey(1600, sim::Translation(Point3(20, 0, 0)));
    ExpectPointNear(c->GetNodeTM(800).GetTrans(), Point3(10, 0, 1));
    // One key is left, at time 0 with a zero position. It holds for later times, so at 800 just
    // the child's own offset remains.
    ASSERT_TRUE(p->Controller()->RemoveKey(1600));
    ExpectPointNear(c->GetNodeTM(800).GetTrans(), Point3(0, 0, 1));
}

TEST_F(SceneEval, ReparentInvalidatesAndKeepsWorldWhenAsked) {
    Node* p1 = b.Bone("p1", nullptr, sim::Translation(Point3(1, 0, 0)));
    Node* p2 = b.Bone("p2", nullptr, sim::RotTrans(Point3(0, 0, 1), kPi / 2, Point3(0, 10, 0)));
    Node* c = b.Bone("c", p1, sim::Translation(Point3(0, 1, 0)));
    ExpectPointNear(c->GetNodeTM(0).GetTrans(), Point3(1, 1, 0));

    ASSERT_TRUE(c->SetParent(p2));  // keeps the local transform
    EXPECT_EQ(c->GetParentNode(), p2);
    // (0,1,0) turned by +90 degrees about z is (-1,0,0), then moved by (0,10,0).
    ExpectPointNear(c->GetNodeTM(0).GetTrans(), Point3(-1, 10, 0));

    // A copy taken under p2, quarter turn included. Going back to p1 at (1,0,0) with the world
    // kept needs a local position of (-1,10,0) - (1,0,0) = (-2,10,0).
    const Matrix3 before = c->GetNodeTM(0);
    ASSERT_TRUE(c->SetParent(p1, -1, true));
    ExpectMatrixNear(c->GetNodeTM(0), before);
    // The child lists on both sides have to follow the move: p2 loses its entry and p1 holds c
    // again at index 0.
    EXPECT_EQ(p2->NumberOfChildren(), 0);
    EXPECT_EQ(p1->GetChildNode(0), c);
}

// While its deletion notifications run, a node being deleted takes no new
// children and does not move: what is freed was fixed when they began.
struct ReparentUnderDoomed {
    Node* child = nullptr;
    Node* doomed = nullptr;
    // The three results start as true while the test expects false, so a callback that never runs
    // fails the test.
    bool moved = true;
    bool childMoved = true;
    bool createdUnder = true;
};
void TryReparent(void* param, NotifyInfo* info) {
    auto* t = static_cast<ReparentUnderDoomed*>(param);
    // callParam is a void pointer to the INode part of the node, so doomed is converted to INode
    // before comparing. Comparing a Node pointer directly could give another address. Notices
    // about other nodes are passed over.
    if (info->callParam != static_cast<INode*>(t->doomed)) return;
    t->moved = t->child->SetParent(t->doomed);
    t->childMoved = t->doomed->SetParent(t->child);
    // The creation itself is not refused. The node is made but attached to the scene root, which
    // the test checks by name after the deletion.
    Node* made = sim::TheHost().CreateNode("made", t->doomed);
    t->createdUnder = made->Parent() == t->doomed;
}

TEST_F(SceneEval, ReparentRefusesCyclesRootAndNodesBeingDeleted) {
    Node* a = b.Bone("a");
    Node* c = b.Bone("c", a);
    Node* d = b.Bone("d", c);
    ReparentUnderDoomed t;
    t.child = c;
    t.doomed = b.Bone("gone");
    ASSERT_EQ(RegisterNotification(TryReparent, &t, NOTIFY_PRE_DELETE_NODE), 1);
    ASSERT_TRUE(host().DeleteNode(t.doomed));
    // The registration holds the address of t, a local variable, so it is taken back as soon as
    // the one deletion is done.
    UnRegisterNotification(TryReparent, &t, NOTIFY_PRE_DELETE_NODE);
    EXPECT_FALSE(t.moved);
    EXPECT_FALSE(t.childMoved);
    EXPECT_FALSE(t.createdUnder);
    EXPECT_EQ(c->Parent(), a);
    ASSERT_NE(host().FindNode("made"), nullptr);
    EXPECT_EQ(host().FindNode("made")->Parent(), host().Root());
    struct Row {
        const char* what;
        Node* node;
        Node* parent;
    };
    // With the chain a, c, d the first three rows would each close a loop, through the node
    // itself, a grandchild or a child. The last two cover the root, which cannot be moved, and a
    // null parent, which does not mean the scene root here.
    const Row rows[] = {
        {"onto itself", a, a},       {"under its grandchild", a, d},
        {"under its child", c, d},   {"root moved", host().Root(), a},
        {"null parent", c, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Node* oldParent = r.node->Parent();
        EXPECT_FALSE(r.node->SetParent(r.parent));
        EXPECT_EQ(r.node->Parent(), oldParent);
    }
    // A refused move must not have detached a node or entered it twice: a still holds c alone, and
    // c still holds d alone.
    EXPECT_EQ(a->NumberOfChildren(), 1);
    EXPECT_EQ(c->NumberOfChildren(), 1);
}

TEST_F(SceneEval, ChildOrderAndInsertPosition) {
    Node* a = b.Bone("a");
    Node* x = b.Bone("x", a);
    Node* y = b.Bone("y", a);
    Node* z = b.Bone("z");
    // Position 0 puts z in front and shifts x and y to 1 and 2. Without a position, x and y were
    // added in the order they were made.
    ASSERT_TRUE(z->SetParent(a, 0));
    ASSERT_EQ(a->NumberOfChildren(), 3);
    EXPECT_EQ(a->GetChildNode(0), z);
    EXPECT_EQ(a->GetChildNode(1), x);
    EXPECT_EQ(a->GetChildNode(2), y);
    // An index equal to the child count and a negative one both give null, so a caller may probe
    // past either end.
    EXPECT_EQ(a->GetChildNode(3), nullptr);
    EXPECT_EQ(a->GetChildNode(-1), nullptr);
}

TEST_F(SceneEval, KeysInterpolateAndHoldOutsideTheirRange) {
    Node* n = b.Bone("n");
    auto& ctrl = *n->Controller();
    Matrix3 k0 = sim::Translation(Point3(0, 0, 0));
    Matrix3 k1 = sim::RotTrans(Point3(0, 0, 1), kPi / 2, Point3(10, 20, 0));
    // The false leaves the translation unscaled: the key keeps (10,20,0), as the rows expect, and
    // does not become (30,60,0).
    k1.Scale(Point3(3, 3, 3), false);
    // The later key goes in first, so the check on Keys()[0] shows that the controller sorts by
    // time and not by order of entry.
    ctrl.SetKey(1600, k1);
    ctrl.SetKey(0, k0);
    ASSERT_EQ(ctrl.NumKeys(), 2);
    EXPECT_EQ(ctrl.Keys()[0].time, 0);  // kept sorted
    struct Row {
        TimeValue t;
        Point3 pos;
        float angle;  // about z
        float scale;
        Interval valid;  // over which that value holds
    };
    // At 400 the fraction is 400 / 1600 = 0.25: position (2.5,5,0), a quarter of the 90 degree
    // turn, and scale 1 + 0.25 * 2 = 1.5. Between keys the value holds for that single tick. From
    // the last key on it holds to the end of time, while at the first key it is valid for time 0
    // alone.
    const Row rows[] = {
        {-500, {0, 0, 0}, 0.0f, 1.0f, Interval(FOREVER.Start(), 0)},  // before the first key: hold
        {0, {0, 0, 0}, 0.0f, 1.0f, Interval(0, 0)},
        {400, {2.5f, 5, 0}, kPi / 8, 1.5f, Interval(400, 400)},  // a quarter
        {800, {5, 10, 0}, kPi / 4, 2.0f, Interval(800, 800)},    // half: slerp gives half the angle
        {1600, {10, 20, 0}, kPi / 2, 3.0f, Interval(1600, FOREVER.End())},
        {99999,
         {10, 20, 0},
         kPi / 2,
         3.0f,
         Interval(1600, FOREVER.End())},  // after the last key: hold
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.t);
        Interval valid = FOREVER;
        const Matrix3 m = n->GetNodeTM(r.t, &valid);
        ExpectPointNear(m.GetTrans(), r.pos);
        // Row 0 is where the x axis ends up. The scale is uniform and the turn is about z, so its
        // length is the scale and its direction the angle: at 800 it is about (1.41, 1.41, 0),
        // length 2 at 45 degrees.
        const Point3 xAxis = m.GetRow(0);
        EXPECT_NEAR(xAxis.Length(), r.scale, kChainNoise);
        EXPECT_NEAR(std::atan2(xAxis.y, xAxis.x), r.angle, kChainNoise);
        EXPECT_EQ(valid.Start(), r.valid.Start());
        EXPECT_EQ(valid.End(), r.valid.End());
    }
}

TEST_F(SceneEval, SetNodeTMKeysOnlyWhenAnimatingOrAlreadyKeyed) {
    struct Row {
        const char* what;
        bool animate;
        bool keyedBefore;
        int keysAfter;
        bool constantReplaced;
    };
    // Two things decide the outcome: the host's animate switch and whether the controller already
    // has keys. The keyed rows end with two keys because the earlier one sits at 0 and the write
    // is at 480.
    const Row rows[] = {
        {"not animating, no keys: constant value", false, false, 0, true},
        {"animating, no keys: a key at t", true, false, 1, false},
        {"not animating, keys: a key at t", false, true, 2, false},
        {"animating, keys: a key at t", true, true, 2, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row needs a new host, or the animate switch and the nodes of the row before would
        // carry over. The builder is made after the reset for the same reason.
        sim::ResetHost();
        sim::SceneBuilder sb;
        // The parent is turned and moved, so a world matrix stored as the local one without
        // dividing out the parent would miss the target.
        Node* parent =
            sb.Bone("parent", nullptr, sim::RotTrans(Point3(0, 0, 1), 0.3f, Point3(1, 2, 3)));
        Node* n = sb.Bone("n", parent);
        if (r.keyedBefore) n->Controller()->SetKey(0, Matrix3());
        sim::TheHost().SetAnimate(r.animate);
        const Matrix3 target = sim::RotTrans(Point3(1, 0, 0), 0.8f, Point3(7, 8, 9));
        const TimeValue t = 480;
        n->SetNodeTM(t, target);
        ExpectMatrixNear(n->GetNodeTM(t), target);
        EXPECT_EQ(n->Controller()->NumKeys(), r.keysAfter);
        EXPECT_EQ(n->Controller()->HasKeyAt(t), r.keysAfter > 0);
        if (r.constantReplaced) {
            // Local = world * Inverse(parentWorld).
            ExpectMatrixNear(n->Controller()->Constant(), target * Inverse(parent->GetNodeTM(t)));
        }
    }
}

// What every listener sees of a deletion: one notice per node of the
// subtree, parents first, while all of them are still whole and in place.
struct DeletionSeen {
    // The three lists grow together, one entry per notice, so an index stands for the same node in
    // each.
    std::vector<std::string> names;
    std::vector<std::string> parents;
    std::vector<bool> inScene;
    bool deleteAgain = true;
};
void RecordDeletion(void* param, NotifyInfo* info) {
    auto* seen = static_cast<DeletionSeen*>(param);
    // The void pointer was made from an INode, so it is first turned back into that type and then
    // cast down to Node. Casting straight to Node could give a wrong address.
    auto* n = static_cast<Node*>(static_cast<INode*>(info->callParam));
    seen->names.push_back(n->NameUtf8());
    seen->parents.push_back(n->Parent()->NameUtf8());
    seen->inScene.push_back(n->InScene());
    // Asks for the deletion of a node whose deletion is already running. The && stops asking after
    // the first refusal, which comes with the first notice.
    seen->deleteAgain = seen->deleteAgain && sim::TheHost().DeleteNode(n);
}

TEST_F(SceneEval, DeletingASubtreeNotifiesEveryNodeFirstThenFreesIt) {
    Node* a = b.Bone("a");
    Node* c = b.Bone("c", a);
    b.Bone("d", c);
    b.Bone("e", a);
    Node* keep = b.Bone("keep");
    Node* mesh = b.Mesh("mesh");
    auto skin = b.Skin({mesh}, {a, c, keep});
    auto* derived = dynamic_cast<sim::DerivedObject*>(mesh->GetObjectRef());
    ASSERT_NE(derived, nullptr);
    // The skin keeps vertex weights per base object, so the object below the modifiers is the key
    // for setting them and for looking them up after the deletion.
    const std::shared_ptr<Object> base = derived->ObjRefPtr();
    // Vertex 0 hangs on a and keep, vertex 1 on c alone.
    ASSERT_TRUE(skin->SetMeshData(base, Matrix3(), {{{0, 0.5f}, {2, 0.5f}}, {{1, 1.0f}}}));
    host().Select(c);
    host().Select(keep);
    DeletionSeen seen;
    ASSERT_EQ(RegisterNotification(RecordDeletion, &seen, NOTIFY_PRE_DELETE_NODE), 1);

    ASSERT_TRUE(host().DeleteNode(a));

    UnRegisterNotification(RecordDeletion, &seen, NOTIFY_PRE_DELETE_NODE);
    // The walk goes down before it goes sideways: d, under c, is reported before e, which hangs
    // directly on a.
    EXPECT_EQ(seen.names, (std::vector<std::string>{"a", "c", "d", "e"}));
    EXPECT_EQ(seen.parents, (std::vector<std::string>{"Scene Root", "a", "c", "a"}));
    EXPECT_EQ(seen.inScene, (std::vector<bool>{true, true, true, true}));
    EXPECT_FALSE(seen.deleteAgain);  // a node in hand is not deleted twice
    // The nodes are gone from the scene, the selection and the skin.
    EXPECT_EQ(host().GetRootNode()->NumberOfChildren(), 2);
    EXPECT_EQ(host().FindNode("c"), nullptr);
    EXPECT_EQ(host().AllNodes().size(), 2u);
    ASSERT_EQ(host().Selection().size(), 1u);
    EXPECT_EQ(host().Selection()[0], keep);
    // The skin started with a, c and keep at indices 0, 1 and 2. With the first two gone, keep
    // moves from 2 to 0.
    ASSERT_EQ(skin->GetNumBones(), 1);
    EXPECT_EQ(skin->GetBone(0), keep);
    Matrix3 bind;
    EXPECT_EQ(skin->GetBoneInitTM(keep, bind), SKIN_OK);
    // The deleted bones' weights went; keep's follows it to its new index.
    const sim::SkinModifier::MeshData* data = skin->FindMeshData(base.get());
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->VertexCount(), 2u);
    // Three influences went in. a's 0.5 and c's 1.0 are gone, and keep's 0.5 stays as it was and
    // is not raised to make the sum 1.
    ASSERT_EQ(data->influences.size(), 1u);
    EXPECT_EQ(data->influences[0].bone, 0);
    EXPECT_EQ(data->influences[0].weight, 0.5f);
    // Offsets into influences, one more than there are vertices: vertex 0 has entries 0 to 1 and
    // vertex 1 has 1 to 1, that is none.
    EXPECT_EQ(data->first, (std::vector<std::uint32_t>{0, 1, 1}));
    EXPECT_FALSE(host().DeleteNode(host().Root()));
    EXPECT_FALSE(host().DeleteNode(nullptr));
}

TEST_F(SceneEval, EvalWorldStateGivesBaseObjectAndHonoursHidden) {
    Node* m = b.Mesh("m");
    // A skin without bones still wraps the mesh in a derived object. The node's object reference
    // is then that wrapper, while EvalWorldState hands out the triangle mesh beneath it.
    auto skin = b.Skin({m}, {});
    Node* h = b.Dummy("h");
    h->SetHidden(true);
    ASSERT_EQ(m->GetObjectRef()->SuperClassID(), GEN_DERIVOB_CLASS_ID);
    Object* o = m->EvalWorldState(0).obj;
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ClassID(), TRIOBJ_CLASS_ID);
    EXPECT_EQ(o->SuperClassID(), GEOMOBJECT_CLASS_ID);
    // The second argument decides whether a hidden node still gives its object: TRUE returns it,
    // FALSE returns a state whose obj is null.
    EXPECT_NE(h->EvalWorldState(0, TRUE).obj, nullptr);
    EXPECT_EQ(h->EvalWorldState(0, FALSE).obj, nullptr);
    EXPECT_TRUE(h->IsHidden());
}

TEST_F(SceneEval, ObjectIdsAndMeshConversion) {
    sim::MeshOptions solid;
    solid.convertible = false;
    struct Row {
        const char* what;
        Node* node;
        Class_ID cid;
        SClass_ID scid;
        int converts;
    };
    const Row rows[] = {
        {"bone", b.Bone("bone"), BONE_OBJ_CLASSID, GEOMOBJECT_CLASS_ID, 1},
        {"dummy", b.Dummy("dummy"), DUMMY_CLASS_ID, HELPER_CLASS_ID, 0},
        {"point", b.PointHelper("point"), POINTHELP_CLASS_ID, HELPER_CLASS_ID, 0},
        {"helper", b.OtherHelper("helper"), sim::SIM_HELPER_CLASS_ID, HELPER_CLASS_ID, 0},
        {"camera", b.Camera("camera"), sim::SIM_CAMERA_CLASS_ID, CAMERA_CLASS_ID, 0},
        {"light", b.Light("light"), sim::SIM_LIGHT_CLASS_ID, LIGHT_CLASS_ID, 0},
        {"shape", b.Shape("shape"), sim::SIM_SHAPE_CLASS_ID, SHAPE_CLASS_ID, 0},
        {"mesh", b.Mesh("mesh"), TRIOBJ_CLASS_ID, GEOMOBJECT_CLASS_ID, 1},
        {"solid", b.Mesh("solid", nullptr, Matrix3(), solid), sim::SIM_SOLID_CLASS_ID,
         GEOMOBJECT_CLASS_ID, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Object* o = r.node->EvalWorldState(0).obj;
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->ClassID(), r.cid);
        EXPECT_EQ(o->SuperClassID(), r.scid);
        EXPECT_EQ(o->CanConvertToType(TRIOBJ_CLASS_ID) != 0, r.converts != 0);
        // A class id that none of the objects has must be refused by each of them, including those
        // that do convert to a triangle mesh.
        EXPECT_EQ(o->CanConvertToType(Class_ID(1, 2)), 0);
        EXPECT_EQ(b.Find(r.what), r.node);
    }
}

TEST_F(SceneEval, ObjectOffsetMovesTheBoxButNotTheChildren) {
    sim::MeshOptions opt;
    opt.boxMin = Point3(0, 0, 0);
    opt.boxMax = Point3(1, 1, 1);
    Node* m = b.Mesh("m", nullptr, sim::Translation(Point3(10, 0, 0)), opt);
    Node* child = b.Bone("child", m, sim::Translation(Point3(0, 0, 5)));
    m->SetObjectOffset(sim::Translation(Point3(0, 100, 0)));
    Box3 box;
    m->GetObjectRef()->GetWorldBoundBox(0, m, nullptr, box);
    // The unit box moves by the object offset and then by the node: 0 + 10 in x and 0 + 100 in y.
    // The child stays at (10,0,5), so the offset is no part of the transform children inherit.
    ExpectPointNear(box.pmin, Point3(10, 100, 0));
    ExpectPointNear(box.pmax, Point3(11, 101, 1));
    ExpectPointNear(child->GetNodeTM(0).GetTrans(), Point3(10, 0, 5));
    ExpectPointNear(m->GetNodeTM(0).GetTrans(), Point3(10, 0, 0));
}

TEST_F(SceneEval, NodeStatesAndControllerClass) {
    sim::MeshOptions opt;
    opt.boneOn = true;
    opt.controllerClass = FOOTPRINT_CLASS_ID;
    Node* m = b.Mesh("m", nullptr, Matrix3(), opt);
    EXPECT_TRUE(m->GetBoneNodeOnOff());
    EXPECT_EQ(m->GetTMController()->ClassID(), FOOTPRINT_CLASS_ID);
    // A plain controller of a biped class is not a biped: no biped interface.
    EXPECT_EQ(m->GetTMController()->GetInterface(I_BIPINTERFACE), nullptr);
    EXPECT_FALSE(m->Frozen());
    m->SetFrozen(true);
    EXPECT_TRUE(m->Frozen());
    EXPECT_FALSE(m->IsRootNode());
    EXPECT_TRUE(host().GetRootNode()->IsRootNode());
}

TEST_F(SceneEval, UserPropertiesReadAsYesOrNo) {
    struct Case {
        const char* text;  // null: the key is not set
        BOOL found;
        BOOL value;  // when found
    };
    // Text counts as a boolean when it is true or false in any case, with spaces around it
    // allowed, or a whole number, where zero is false and the rest true. Anything else, such as 1x
    // or a lone minus sign, reads as if the key were absent.
    const Case cases[] = {
        {nullptr, FALSE, FALSE}, {"true", TRUE, TRUE},        {"TRUE", TRUE, TRUE},
        {" True ", TRUE, TRUE},  {"false", TRUE, FALSE},      {"1", TRUE, TRUE},
        {"-2", TRUE, TRUE},      {"0", TRUE, FALSE},          {"00", TRUE, FALSE},
        {"", FALSE, FALSE},      {"yes", FALSE, FALSE},       {"1x", FALSE, FALSE},
        {"-", FALSE, FALSE},     {"tru\u00e9", FALSE, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
        // A new node per case keeps a flag set by one row from answering for the next; the unset
        // row relies on this.
        Node* n = b.Bone("n");
        n->SetUserProp(u"other", u"true");
        if (c.text != nullptr) {
            ASSERT_TRUE(n->SetUserProp(u"flag", sim::Utf16(c.text)));
        }
        // 7 is neither TRUE nor FALSE, so a lookup that finds nothing but still writes its output
        // is noticed.
        BOOL value = 7;  // untouched when nothing is found
        EXPECT_EQ(n->GetUserPropBool(u"flag", value), c.found);
        EXPECT_EQ(value, c.found ? c.value : 7);
        // Keys are exact.
        EXPECT_EQ(n->GetUserPropBool(u"Flag", value), FALSE);
    }
    Node* n = b.Bone("n");
    // An empty key is refused and leaves no entry behind, and the lookup accepts a null key and
    // reports it as not found.
    EXPECT_FALSE(n->SetUserProp(u"", u"true"));
    EXPECT_TRUE(n->UserProps().empty());
    BOOL value = FALSE;
    EXPECT_EQ(n->GetUserPropBool(nullptr, value), FALSE);
}

}  // namespace
