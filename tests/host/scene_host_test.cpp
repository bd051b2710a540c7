// The host object: interface, time and redraw records, track bar,
// viewports, selection.
#include <gtest/gtest.h>

#include "scene_test_util.h"

using namespace scene_test;
using sim::Node;

namespace {

// These tests drive the process-wide host and compare its own state with what callers get through
// the global interface functions. The fixture resets the host in a base class, which C++
// constructs before the builder member b binds to it, so each test starts with an empty scene.
// Nodes are made through b, while time, selection and viewports are changed through host(), and
// the results are read back from either side.
class SceneHost : public SceneFixture {};

TEST_F(SceneHost, FreshHostDefaults) {
    Node* n = b.Bone("n");
    host().SetAnimate(true);
    host().SetTime(800, FALSE);
    host().Select(n);
    // The lines above change the animate flag, the time, the scene and the selection first.
    // Without them the checks below would pass on the fixture's fresh host even if this call reset
    // nothing.
    sim::ResetHost();
    sim::Host& h = sim::TheHost();
    EXPECT_EQ(GetCOREInterface(), &h);
    EXPECT_EQ(h.GetTime(), 0);
    EXPECT_FALSE(Animating());
    EXPECT_EQ(GetTicksPerFrame(), 160);
    EXPECT_EQ(h.GetRootNode()->NumberOfChildren(), 0);
    EXPECT_TRUE(h.Selection().empty());
    EXPECT_EQ(h.SetTimeCount(), 0);
    EXPECT_NE(h.GetTrackBar(), nullptr);
    ASSERT_EQ(h.NumViewports(), 4);
    // The active viewport starts as index 3, the last of the four, and that one is a perspective
    // view.
    EXPECT_EQ(&h.GetActiveViewExp(), &h.GetViewport(3));
    EXPECT_TRUE(h.GetViewport(3).Perspective());
    EXPECT_TRUE(h.GetActiveViewExp().IsAlive());
}

TEST_F(SceneHost, TimeAndRedrawCallsAreRecordedInOrder) {
    host().SetTime(160, FALSE);
    host().RedrawViews(160, REDRAW_END);
    // Leaving out the second argument asks for a redraw, which the record at st[1] confirms.
    host().SetTime(320);
    host().RedrawViews(320);
    EXPECT_EQ(host().GetTime(), 320);
    const auto st = host().SetTimeCalls();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].time, 160);
    EXPECT_FALSE(st[0].redraw);
    EXPECT_TRUE(st[1].redraw);
    const auto rd = host().RedrawCalls();
    // Still two entries, although the second SetTime asked for a redraw: that request is kept in
    // the time record and is not counted as a RedrawViews call.
    ASSERT_EQ(rd.size(), 2u);
    EXPECT_EQ(rd[0].flags, REDRAW_END);
    EXPECT_EQ(rd[1].flags, REDRAW_NORMAL);
    EXPECT_EQ(host().RedrawCount(), 2);
    host().ResetCounters();
    EXPECT_EQ(host().SetTimeCount(), 0);
    EXPECT_TRUE(host().RedrawCalls().empty());
}

TEST_F(SceneHost, ActiveViewportIsReturnedEvenWhenNotAlive) {
    ViewExp& v = GetCOREInterface()->GetActiveViewExp();
    // This reaches the same object as v, so the change shows through the reference taken earlier.
    host().GetViewport(host().ActiveViewport()).SetAlive(false);
    EXPECT_EQ(&GetCOREInterface()->GetActiveViewExp(), &v);
    EXPECT_FALSE(v.IsAlive());
    const Matrix3 m = sim::RotTrans(Point3(0, 1, 0), 0.2f, Point3(1, 2, 3));
    // A viewport that is not alive still stores and returns its transform.
    v.SetAffineTM(m);
    Matrix3 back;
    v.GetAffineTM(back);
    ExpectMatrixNear(back, m);
    ASSERT_TRUE(host().SetActiveViewport(0));
    EXPECT_NE(&GetCOREInterface()->GetActiveViewExp(), &v);
    // Valid indices run from 0 to 3, so 4 and -1 test both sides of the range.
    EXPECT_FALSE(host().SetActiveViewport(4));
    EXPECT_FALSE(host().SetActiveViewport(-1));
}

TEST_F(SceneHost, TrackBarSearchesSelectedNodesStrictly) {
    Node* a = b.Bone("a");
    Node* c = b.Bone("c");
    Node* unselected = b.Bone("unselected");
    for (TimeValue t : {0, 800, 1600}) a->Controller()->SetKey(t, Matrix3());
    for (TimeValue t : {480, 1600}) c->Controller()->SetKey(t, Matrix3());
    // Both keys would be wrong answers if unselected nodes were searched: 300 would beat 480 going
    // forward from 0, and 5000 would be found after 1600.
    unselected->Controller()->SetKey(300, Matrix3());
    unselected->Controller()->SetKey(5000, Matrix3());
    host().Select(a);
    host().Select(c);
    ITrackBar* tb = GetCOREInterface()->GetTrackBar();
    ASSERT_NE(tb, nullptr);
    struct Row {
        TimeValue t;
        BOOL forward;
        TimeValue expect;
    };
    // The search merges the keys of both selected nodes, here 0, 480, 800 and 1600, and takes the
    // nearest one on the asked side. Going back from 1000 gives 800, from the first node. The
    // start time need not be a key or lie within the keyed range.
    const Row rows[] = {
        {0, TRUE, 480},      // the other node's key is nearer; 300 is unselected
        {480, TRUE, 800},    // strictly after
        {800, FALSE, 480},   // strictly before
        {1600, TRUE, 1600},  // none after: t (5000 belongs to an unselected node)
        {0, FALSE, 0},       // none before
        {-100, TRUE, 0},    {1000, FALSE, 800}, {99999, FALSE, 1600},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.t << (r.forward ? " forward" : " back"));
        EXPECT_EQ(tb->GetNextKey(r.t, r.forward), r.expect);
    }
    host().ClearSelection();
    // With nothing selected there are no keys to search, so the time passed in comes back, as it
    // does when no key lies on the asked side.
    EXPECT_EQ(tb->GetNextKey(0, TRUE), 0);
    host().Select(unselected, false);
    EXPECT_EQ(tb->GetNextKey(0, TRUE), 300);
    // Hiding the track bar makes the interface return null, so callers have to test the pointer
    // before using it.
    host().SetTrackBarShown(false);
    EXPECT_EQ(GetCOREInterface()->GetTrackBar(), nullptr);
}

TEST_F(SceneHost, SelectionHasNoDuplicatesAndReplaces) {
    Node* a = b.Bone("a");
    Node* c = b.Bone("c");
    host().Select(a);
    host().Select(a);
    host().Select(c);
    ASSERT_EQ(host().Selection().size(), 2u);
    // Passing false replaces the selection, where the default adds to it.
    host().Select(c, false);
    ASSERT_EQ(host().Selection().size(), 1u);
    EXPECT_EQ(host().Selection()[0], c);
    // Neither the root node nor null can be selected. Both calls leave the selection as it was,
    // with c as its one entry.
    host().Select(host().Root());
    host().Select(nullptr);
    EXPECT_EQ(host().Selection().size(), 1u);
    host().Deselect(c);
    EXPECT_TRUE(host().Selection().empty());
}

TEST_F(SceneHost, FindNodeAndAllNodesInPreOrder) {
    Node* a = b.Bone("a");
    Node* a1 = b.Bone("a1", a);
    Node* a2 = b.Bone("a2", a);
    Node* a11 = b.Bone("a11", a1);
    Node* z = b.Dummy("z");
    // A parent comes before its children and siblings keep their creation order. So a11 precedes
    // a2 although it was created later, because the whole branch under a1 is listed first. The
    // root itself is not in the list.
    const std::vector<Node*> expect{a, a1, a11, a2, z};
    EXPECT_EQ(host().AllNodes(), expect);
    EXPECT_EQ(b.Find("a11"), a11);
    EXPECT_EQ(b.Find("missing"), nullptr);
    host().ClearScene();
    EXPECT_TRUE(host().AllNodes().empty());
}

}  // namespace
