// The scene walk: which nodes become bones, their parent indices, mesh
// nodes, excluded subtrees, and the hierarchy-change check.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/DRAVMCUtil.h"
#include "sim/host/debug.h"
#include "sim/host/scene_builder.h"
#include "sim/host/ui.h"
#include "skeleton/skeleton.h"
#include "tests/common/utility_fixture.h"

namespace {

class ScanTest : public ::testing::Test {
  protected:
    void SetUp() override { utiltest::FreshUtility(); }

    // The bone list as node names with parent indices, "name:parent".
    static std::vector<std::string> Bones() {
        std::vector<std::string> out;
        for (const BoneRecord& rec : theUtil.boneList) {
            out.push_back(static_cast<sim::Node*>(rec.node)->NameUtf8() + ":" +
                          std::to_string(rec.parentIndex));
        }
        return out;
    }
    static std::vector<std::string> Meshes() {
        std::vector<std::string> out;
        for (INode* n : theUtil.meshNodes) out.push_back(static_cast<sim::Node*>(n)->NameUtf8());
        return out;
    }

    // A builder on the current host (a host reset replaces the host).
    static sim::SceneBuilder B() { return sim::SceneBuilder(sim::TheHost()); }
    // A new empty scene for the next row of a table. The setup built on the
    // old scene is dropped with it: its nodes are gone.
    static void FreshHost() {
        sim::ResetHost();
        ResetSetup(theUtil);
        theUtil.ip = GetCOREInterface();
    }
};

enum class Outcome { Bone, Mesh, Neither };

struct KindCase {
    const char* label;
    std::function<sim::Node*(sim::SceneBuilder&)> make;  // makes node "X" at the top
    Outcome expected;
};

sim::MeshOptions MeshWith(Class_ID controller, bool boneOn = false, bool convertible = true) {
    sim::MeshOptions o;
    o.controllerClass = controller;
    o.boneOn = boneOn;
    o.convertible = convertible;
    return o;
}

// Each node kind sits at the top with a bone object below it: the child is
// always found, and its parent index shows whether the node itself is a bone.
TEST_F(ScanTest, BoneTestOverNodeKinds) {
    const std::vector<KindCase> cases = {
        {"bone object", [](auto& s) { return s.Bone("X"); }, Outcome::Bone},
        {"mesh with bone switch",
         [](auto& s) {
             return s.Mesh("X", nullptr, Matrix3(), MeshWith(sim::SIM_PRS_CONTROL_CLASS_ID, true));
         },
         Outcome::Bone},
        {"other helper with bone switch",
         [](auto& s) {
             sim::Node* n = s.OtherHelper("X");
             n->SetBoneOn(true);
             return n;
         },
         Outcome::Bone},
        {"mesh, biped part controller",
         [](auto& s) {
             return s.Mesh("X", nullptr, Matrix3(), MeshWith(BIPSLAVE_CONTROL_CLASS_ID));
         },
         Outcome::Bone},
        {"mesh, biped body controller",
         [](auto& s) {
             return s.Mesh("X", nullptr, Matrix3(), MeshWith(BIPBODY_CONTROL_CLASS_ID));
         },
         Outcome::Bone},
        {"mesh, footprint-class controller",
         [](auto& s) { return s.Mesh("X", nullptr, Matrix3(), MeshWith(FOOTPRINT_CLASS_ID)); },
         Outcome::Mesh},
        {"mesh, plain controller", [](auto& s) { return s.Mesh("X"); }, Outcome::Mesh},
        {"non-convertible geometry with biped controller",
         [](auto& s) {
             return s.Mesh("X", nullptr, Matrix3(),
                           MeshWith(BIPSLAVE_CONTROL_CLASS_ID, false, false));
         },
         Outcome::Neither},
        {"non-convertible geometry with bone switch",
         [](auto& s) {
             return s.Mesh("X", nullptr, Matrix3(),
                           MeshWith(sim::SIM_PRS_CONTROL_CLASS_ID, true, false));
         },
         Outcome::Bone},
        {"dummy", [](auto& s) { return s.Dummy("X"); }, Outcome::Bone},
        {"point helper", [](auto& s) { return s.PointHelper("X"); }, Outcome::Bone},
        {"other helper", [](auto& s) { return s.OtherHelper("X"); }, Outcome::Neither},
        {"camera with bone switch",
         [](auto& s) {
             sim::Node* n = s.Camera("X");
             n->SetBoneOn(true);
             return n;
         },
         Outcome::Neither},
        {"light", [](auto& s) { return s.Light("X"); }, Outcome::Neither},
        {"shape with bone switch",
         [](auto& s) {
             sim::Node* n = s.Shape("X");
             n->SetBoneOn(true);
             return n;
         },
         Outcome::Neither},
        {"node without object", [](auto& s) { return s.Add("X", nullptr, nullptr); },
         Outcome::Neither},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.label);
        FreshHost();
        sim::SceneBuilder s;
        sim::Node* x = c.make(s);
        s.Bone("C", x);
        ScanBones(theUtil);
        switch (c.expected) {
            case Outcome::Bone:
                EXPECT_EQ(Bones(), (std::vector<std::string>{"X:-1", "C:0"}));
                EXPECT_TRUE(Meshes().empty());
                break;
            case Outcome::Mesh:
                EXPECT_EQ(Bones(), (std::vector<std::string>{"C:-1"}));
                EXPECT_EQ(Meshes(), (std::vector<std::string>{"X"}));
                break;
            case Outcome::Neither:
                EXPECT_EQ(Bones(), (std::vector<std::string>{"C:-1"}));
                EXPECT_TRUE(Meshes().empty());
                break;
        }
        for (const BoneRecord& r : theUtil.boneList) EXPECT_TRUE(r.localTM.IsIdentity());
    }
}

TEST_F(ScanTest, ParentIndicesSkipNonBoneNodes) {
    sim::Node* a = B().Bone("A");
    sim::Node* h = B().OtherHelper("H", a);
    sim::Node* m = B().Mesh("M", h);
    sim::Node* c = B().Bone("C", m);
    B().Bone("D", c);
    B().Bone("E", h);
    B().Camera("Cam", a);
    ScanBones(theUtil);
    EXPECT_EQ(Bones(), (std::vector<std::string>{"A:-1", "C:0", "D:1", "E:0"}));
    EXPECT_EQ(Meshes(), (std::vector<std::string>{"M"}));
}

TEST_F(ScanTest, TwoSkeletonsUnderTheRootInChildOrder) {
    sim::Node* a = B().Bone("A");
    B().Bone("A1", a);
    B().Mesh("Body");
    sim::Node* z = B().Dummy("Z");
    sim::Node* z1 = B().Bone("Z1", z);
    B().Bone("Z2", z1);
    ScanBones(theUtil);
    EXPECT_EQ(Bones(), (std::vector<std::string>{"A:-1", "A1:0", "Z:-1", "Z1:2", "Z2:3"}));
    EXPECT_EQ(Meshes(), (std::vector<std::string>{"Body"}));
}

// The exclusion property takes a node and its whole subtree out, whatever
// the node is; frozen and hidden nodes are scanned like any other.
TEST_F(ScanTest, ExcludedNodesLeaveOutTheirSubtree) {
    sim::Node* a = B().Bone("A");
    sim::Node* h = B().OtherHelper("H", a);
    B().Bone("UnderExcludedHelper", h);
    sim::Node* x = B().Bone("ExcludedBone", a);
    B().Bone("UnderExcludedBone", x);
    sim::Node* m = B().Mesh("ExcludedMesh", a);
    B().Bone("Frozen", a)->SetFrozen(true);
    B().Mesh("FrozenMesh", a)->SetFrozen(true);
    B().Bone("Hidden", a)->SetHidden(true);
    B().Bone("NotExcluded", a)->SetUserProp(kExcludeUserProperty, u"false");
    for (sim::Node* n : {h, x, m}) n->SetUserProp(kExcludeUserProperty, u"true");
    ScanBones(theUtil);
    EXPECT_EQ(Bones(), (std::vector<std::string>{"A:-1", "Frozen:0", "Hidden:0", "NotExcluded:0"}));
    EXPECT_EQ(Meshes(), (std::vector<std::string>{"FrozenMesh"}));

    // An excluded root leaves out the whole scene.
    static_cast<sim::Node*>(theUtil.ip->GetRootNode())->SetUserProp(kExcludeUserProperty, u"1");
    ScanBones(theUtil);
    EXPECT_TRUE(theUtil.boneList.empty());
    EXPECT_TRUE(IsHierarchyChanged(theUtil));
}

TEST_F(ScanTest, ScanReplacesTheListsAndEmptiesThePoseTable) {
    B().Bone("A");
    B().Mesh("M");
    ScanBones(theUtil);
    theUtil.poseTable.resize(3);
    ScanBones(theUtil);
    EXPECT_EQ(Bones(), (std::vector<std::string>{"A:-1"}));
    EXPECT_EQ(Meshes(), (std::vector<std::string>{"M"}));
    EXPECT_TRUE(theUtil.poseTable.empty());
}

TEST_F(ScanTest, AddBoneAppendsAndHandsBackTheIndex) {
    sim::Node* a = B().Bone("A");
    sim::Node* c = B().Bone("C");
    std::vector<BoneRecord> list;
    int32_t p = -1;
    AddBone(list, a, p);
    EXPECT_EQ(p, 0);
    AddBone(list, c, p);
    EXPECT_EQ(p, 1);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].node, c);
    EXPECT_EQ(list[1].parentIndex, 0);

    // A null node adds nothing.
    std::vector<INode*> meshes;
    ScanNode(list, meshes, nullptr, -1);
    EXPECT_EQ(list.size(), 2u);
}

struct ChangeCase {
    const char* label;
    std::function<void(sim::Host&)> change;
    bool changed;
};

// Skeleton: A with children B, C (B has none) and helper H holding bone D.
TEST_F(ScanTest, HierarchyChangeByIdentityAndOrderOnly) {
    const std::vector<ChangeCase> cases = {
        {"nothing", [](sim::Host&) {}, false},
        {"child order swapped",
         [](sim::Host& h) { h.FindNode("C")->SetParent(h.FindNode("A"), 0); }, true},
        {"re-parented, same pre-order",
         [](sim::Host& h) { h.FindNode("C")->SetParent(h.FindNode("B")); }, false},
        {"bone moved, posed and renamed",
         [](sim::Host& h) {
             sim::Node* c = h.FindNode("C");
             c->SetLocalTM(0, sim::RotTrans(Point3(0, 0, 1), 1.0f, Point3(5, 6, 7)), false);
             c->SetName(u"Renamed");
         },
         false},
        {"bone deleted", [](sim::Host& h) { h.DeleteNode(h.FindNode("D")); }, true},
        {"bone added", [](sim::Host& h) { sim::SceneBuilder(h).Bone("New", h.FindNode("B")); },
         true},
        {"bone excluded",
         [](sim::Host& h) { h.FindNode("B")->SetUserProp(kExcludeUserProperty, u"true"); }, true},
        {"bone frozen", [](sim::Host& h) { h.FindNode("B")->SetFrozen(true); }, false},
        // Made before the old one goes, so it cannot take the old one's place
        // in memory.
        {"last bone replaced by a new one",
         [](sim::Host& h) {
             sim::SceneBuilder(h).Bone("E", h.FindNode("H"));
             h.DeleteNode(h.FindNode("D"));
         },
         true},
        {"mesh added", [](sim::Host& h) { sim::SceneBuilder(h).Mesh("Skin", h.FindNode("A")); },
         false},
        {"helper above a bone replaced by another helper",
         [](sim::Host& h) {
             sim::Node* h2 = sim::SceneBuilder(h).OtherHelper("H2", h.FindNode("A"));
             h.FindNode("D")->SetParent(h2);
             h.DeleteNode(h.FindNode("H"));
         },
         false},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.label);
        FreshHost();
        sim::SceneBuilder s;
        sim::Node* a = s.Bone("A");
        s.Bone("B", a);
        s.Bone("C", a);
        sim::Node* h = s.OtherHelper("H", a);
        s.Bone("D", h);
        ScanBones(theUtil);
        ASSERT_EQ(theUtil.boneList.size(), 4u);
        EXPECT_FALSE(IsHierarchyChanged(theUtil));
        c.change(sim::TheHost());
        const std::vector<BoneRecord> before = theUtil.boneList;
        EXPECT_EQ(IsHierarchyChanged(theUtil), c.changed);
        // The check only reads.
        ASSERT_EQ(theUtil.boneList.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(theUtil.boneList[i].node, before[i].node);
        }
    }
}

TEST_F(ScanTest, EmptyListOrBonelessSceneIsAChange) {
    EXPECT_TRUE(IsHierarchyChanged(theUtil));
    B().Camera("Cam");
    B().OtherHelper("H");
    ScanBones(theUtil);
    EXPECT_TRUE(theUtil.boneList.empty());
    EXPECT_TRUE(IsHierarchyChanged(theUtil));
}

}  // namespace

namespace {

// The expected bone list of the deep scene below, built by a walk that
// shares no code with the scan.
struct DeepChain {
    static constexpr int kLevels = 200000;
    std::vector<sim::Node*> bones;
    std::vector<int32_t> parents;
};

}  // namespace

// A real host has no depth limit, so the walk has none: 200,000 levels (a
// stack-bound walk fails long before, under AddressSanitizer at a quarter
// of that). Every tenth level is a helper that is no bone, the deepest node
// has two children, and a second skeleton follows the chain at the top.
TEST_F(ScanTest, AHierarchyOfAnyDepthIsWalkedInPreOrder) {
    sim::Host& host = sim::TheHost();
    const auto dummy = sim::MakeBaseObject(sim::ObjectKind::Dummy, Box3());
    const auto other = sim::MakeBaseObject(sim::ObjectKind::Helper, Box3());
    DeepChain want;
    sim::Node* parent = nullptr;
    int32_t lastBone = -1;
    for (int level = 0; level < DeepChain::kLevels; ++level) {
        const bool bone = level % 10 != 9;
        parent = host.CreateNode(u"n", parent, bone ? dummy : other);
        if (!bone) continue;
        want.bones.push_back(parent);
        want.parents.push_back(lastBone);
        lastBone = static_cast<int32_t>(want.bones.size()) - 1;
    }
    sim::Node* deepest = parent;
    for (const char16_t* name : {u"L1", u"L2"}) {
        want.bones.push_back(host.CreateNode(name, deepest, dummy));
        want.parents.push_back(lastBone);
    }
    want.bones.push_back(host.CreateNode(u"Second", nullptr, dummy));
    want.parents.push_back(-1);

    ScanBones(theUtil);
    ASSERT_EQ(theUtil.boneList.size(), want.bones.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want.bones.size(); ++i) {
        const BoneRecord& r = theUtil.boneList[i];
        if (r.node != want.bones[i] || r.parentIndex != want.parents[i]) {
            if (wrong++ == 0) ADD_FAILURE() << "first difference at bone " << i;
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_FALSE(IsHierarchyChanged(theUtil));

    // The bottom of the walk still tells child order apart.
    ASSERT_TRUE(static_cast<sim::Node*>(want.bones[want.bones.size() - 2])->SetParent(deepest, 0));
    EXPECT_TRUE(IsHierarchyChanged(theUtil));
}
