// Bone reference frames: from the scene at time 0 without a skin, from the
// bind pose of the chosen skin, and the fall-backs between the two.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/DRAVMCUtil.h"
#include "sim/host/scene_builder.h"
#include "sim/host/ui.h"
#include "skeleton/skeleton.h"
#include "tests/common/utility_fixture.h"

namespace {

constexpr float kHalfPi = 1.5707963f;
constexpr TimeValue kT1 = 4800;
constexpr TimeValue kT2 = 9600;

using dvtest::ExpectMatrixNear;  // at kChainNoise: frames come down a chain

class FramesTest : public ::testing::Test {
  protected:
    void SetUp() override { utiltest::FreshUtility(); }

    // Scan and frames as Setup runs them.
    void Compute() {
        ScanBones(theUtil);
        ComputeBoneFrames(theUtil);
    }

    const Matrix3& Frame(sim::Node* node) {
        for (const BoneRecord& r : theUtil.boneList) {
            if (r.node == node) return r.localTM;
        }
        ADD_FAILURE() << "not a bone: " << node->NameUtf8();
        static const Matrix3 none;
        return none;
    }

    // Three distinct poses of a node, keyed at 0, kT1 and kT2.
    static void KeyPoses(sim::Node* n, int seed) {
        const float s = static_cast<float>(seed);
        n->Controller()->SetKey(0, sim::RotTrans(Point3(0, 0, 1), 0.1f * s, Point3(s, 0, 0)));
        n->Controller()->SetKey(kT1,
                                sim::RotTrans(Point3(1, 0, 0), 0.4f + 0.1f * s, Point3(s, 2, 0)));
        n->Controller()->SetKey(kT2,
                                sim::RotTrans(Point3(0, 1, 0), 0.9f + 0.1f * s, Point3(s, 0, 3)));
    }

    // A builder on the current host (a host reset replaces the host).
    static sim::SceneBuilder B() { return sim::SceneBuilder(sim::TheHost()); }

    // Bone R with child S on a fresh host, and mesh "Body"; with skinned, a
    // skin on the mesh binds both as they stand. Then S is posed away from
    // that binding at time 0.
    struct BoundPair {
        sim::Node* r;
        sim::Node* s;
        sim::Node* mesh;
        Matrix3 bind;  // S's local transform when bound
    };
    static BoundPair PosedAwayFromBinding(bool skinned) {
        FreshHost();
        sim::SceneBuilder b;
        BoundPair p;
        p.r = b.Bone("R");
        p.s = b.Bone("S", p.r, sim::RotTrans(Point3(0, 0, 1), 0.3f, Point3(0, 0, 10)));
        p.mesh = b.Mesh("Body");
        p.bind = p.s->LocalTM(0);
        if (skinned) b.Skin({p.mesh}, {p.r, p.s});
        p.s->SetLocalTM(0, sim::RotTrans(Point3(1, 0, 0), 0.8f, Point3(0, 0, 10)), false);
        return p;
    }
    // A new empty scene for the next row of a table. The setup built on the
    // old scene is dropped with it: its nodes are gone.
    static void FreshHost() {
        sim::ResetHost();
        ResetSetup(theUtil);
        theUtil.ip = GetCOREInterface();
    }
};

// Without a skin every frame is the node's transform relative to its scene
// parent at time 0, even when the time slider stands elsewhere and the
// parent is not a bone.
TEST_F(FramesTest, WithoutSkinFramesComeFromTheSceneAtTimeZero) {
    sim::Node* a = B().Bone("A");
    sim::Node* h = B().OtherHelper("H", a, sim::RotTrans(Point3(0, 1, 0), 0.7f, Point3(0, 4, 0)));
    sim::Node* c = B().Bone("C", h);
    sim::Node* d = B().Bone("D", c);
    sim::Node* e = B().Dummy("E");
    KeyPoses(a, 1);
    KeyPoses(c, 2);
    KeyPoses(d, 3);
    KeyPoses(e, 4);
    sim::TheHost().SetTime(kT1 + 800, FALSE);

    Compute();
    ASSERT_EQ(theUtil.boneList.size(), 4u);
    for (sim::Node* n : {a, c, d, e}) {
        SCOPED_TRACE(n->NameUtf8());
        ExpectMatrixNear(Frame(n), n->LocalTM(0));
    }
    // The helper between A and C is not a bone, yet C's frame is relative to it.
    ExpectMatrixNear(c->GetNodeTM(0), Frame(c) * h->GetNodeTM(0));
}

// Skeleton R -> S1 -> S2 -> U, bound to a skin (R, S1, S2) at time 0, then
// posed differently at time 0. U is not in the skin; X is a skin bone below
// a helper that the skin does not know.
TEST_F(FramesTest, SkinBonesTakeTheBindPoseAndTheTopmostFallsBack) {
    sim::Node* r = B().Bone("R", nullptr, sim::Translation(Point3(0, 0, 90)));
    sim::Node* s1 = B().Bone("S1", r, sim::RotTrans(Point3(0, 0, 1), 0.3f, Point3(0, 0, 10)));
    sim::Node* s2 = B().Bone("S2", s1, sim::RotTrans(Point3(1, 0, 0), -0.2f, Point3(0, 0, 20)));
    sim::Node* u = B().Bone("U", s2, sim::Translation(Point3(0, 5, 0)));
    sim::Node* h = B().OtherHelper("H", r, sim::Translation(Point3(3, 0, 0)));
    sim::Node* x = B().Bone("X", h, sim::Translation(Point3(1, 1, 1)));
    sim::Node* mesh = B().Mesh("Body");
    const Matrix3 bindS1 = s1->LocalTM(0);
    const Matrix3 bindS2 = s2->LocalTM(0);
    B().Skin({mesh}, {r, s1, s2, x});

    // Pose every bone away from the binding.
    r->SetLocalTM(0, sim::RotTrans(Point3(0, 1, 0), 1.0f, Point3(5, 0, 80)), false);
    s1->SetLocalTM(0, sim::RotTrans(Point3(1, 0, 0), 0.8f, Point3(0, 0, 10)), false);
    s2->SetLocalTM(0, sim::RotTrans(Point3(0, 0, 1), -0.9f, Point3(0, 0, 20)), false);
    u->SetLocalTM(0, sim::RotTrans(Point3(0, 1, 0), 0.5f, Point3(0, 5, 0)), false);
    x->SetLocalTM(0, sim::RotTrans(Point3(0, 1, 0), 0.6f, Point3(1, 1, 1)), false);

    Compute();
    ASSERT_EQ(theUtil.boneList.size(), 5u);
    ExpectMatrixNear(Frame(s1), bindS1);
    ExpectMatrixNear(Frame(s2), bindS2);
    // The topmost skin bone's parent (the scene root) has no bind transform.
    ExpectMatrixNear(Frame(r), r->GetNodeTM(0));
    // Not in the skin: the posed scene.
    ExpectMatrixNear(Frame(u), u->LocalTM(0));
    // In the skin, but its parent is not: the posed scene.
    ExpectMatrixNear(Frame(x), x->LocalTM(0));
}

// A skin may name nodes that are not bones (a helper the rig drives the mesh
// with): they are ignored, and the bones still find their bind pose. Bone
// counts that are powers of two and one that is not: the node lookup must
// answer "not a bone" however full it is.
TEST_F(FramesTest, SkinNodesOutsideTheBoneListAreIgnored) {
    for (const int bones : {2, 3, 4}) {
        SCOPED_TRACE(std::to_string(bones) + " bones");
        FreshHost();
        sim::Node* helper = B().OtherHelper("Handle", nullptr, sim::Translation(Point3(4, 0, 0)));
        std::vector<sim::Node*> chain;
        std::vector<Matrix3> bind;
        for (int i = 0; i < bones; ++i) {
            chain.push_back(B().Bone("B" + std::to_string(i), i == 0 ? nullptr : chain.back(),
                                     sim::RotTrans(Point3(0, 0, 1), 0.2f * static_cast<float>(i),
                                                   Point3(0, 0, 10))));
            bind.push_back(chain.back()->LocalTM(0));
        }
        sim::Node* mesh = B().Mesh("Body");
        std::vector<sim::Node*> skinned = {helper};
        skinned.insert(skinned.end(), chain.begin(), chain.end());
        B().Skin({mesh}, skinned);
        for (sim::Node* n : chain) {
            n->SetLocalTM(0, sim::RotTrans(Point3(1, 0, 0), 0.7f, Point3(0, 0, 10)), false);
        }

        Compute();
        ASSERT_EQ(theUtil.boneList.size(), static_cast<std::size_t>(bones));
        // The top bone's parent (the scene root) has no bind transform.
        ExpectMatrixNear(Frame(chain[0]), chain[0]->GetNodeTM(0));
        for (int i = 1; i < bones; ++i) {
            SCOPED_TRACE(chain[static_cast<std::size_t>(i)]->NameUtf8());
            ExpectMatrixNear(Frame(chain[static_cast<std::size_t>(i)]),
                             bind[static_cast<std::size_t>(i)]);
        }
    }
}

// A frozen skinned mesh is still searched for its skin (users freeze meshes
// to pick bones through them); only the exclusion property takes it out.
TEST_F(FramesTest, AFrozenSkinnedMeshStillGivesTheBindPose) {
    struct Case {
        const char* label;
        std::function<void(sim::Node* mesh, sim::Node* r, sim::Node* s)> change;
        bool bindPose;
    };
    const Case cases[] = {
        {"mesh frozen", [](sim::Node* m, sim::Node*, sim::Node*) { m->SetFrozen(true); }, true},
        {"mesh and bones frozen",
         [](sim::Node* m, sim::Node* r, sim::Node* s) {
             for (sim::Node* n : {m, r, s}) n->SetFrozen(true);
         },
         true},
        {"mesh excluded",
         [](sim::Node* m, sim::Node*, sim::Node*) {
             m->SetUserProp(kExcludeUserProperty, u"true");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const BoundPair p = PosedAwayFromBinding(true);
        c.change(p.mesh, p.r, p.s);

        Compute();
        ASSERT_EQ(theUtil.boneList.size(), 2u);
        ExpectMatrixNear(Frame(p.s), c.bindPose ? p.bind : p.s->LocalTM(0));
    }
}

// Outside the skin, a frame is filled only while it is flagged identity as
// the scan made it; a skin bone takes its bind pose whatever it held.
TEST_F(FramesTest, AFrameAlreadyGivenIsKeptOutsideTheSkin) {
    const Matrix3 given = sim::RotTrans(Point3(0, 1, 0), 0.25f, Point3(7, 8, 9));
    const Matrix3 identityValues(Point3(1, 0, 0), Point3(0, 1, 0), Point3(0, 0, 1), Point3());
    struct Case {
        const char* label;
        bool inSkin;
        const Matrix3* before;  // null: as the scan left it
        const Matrix3* want;    // null: the bind pose in the skin, the scene outside
    };
    const Case cases[] = {
        {"as scanned", false, nullptr, nullptr},
        {"given", false, &given, &given},
        {"identity values without the flags", false, &identityValues, &identityValues},
        {"given, in the skin", true, &given, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const BoundPair p = PosedAwayFromBinding(c.inSkin);

        ScanBones(theUtil);
        ASSERT_EQ(theUtil.boneList.size(), 2u);
        if (c.before != nullptr) theUtil.boneList[1].localTM = *c.before;
        ComputeBoneFrames(theUtil);
        const Matrix3 want = c.want != nullptr ? *c.want : c.inSkin ? p.bind : p.s->LocalTM(0);
        ExpectMatrixNear(Frame(p.s), want);
    }
}

struct SkinChoiceCase {
    const char* label;
    bool instanced;  // one skin on two meshes, else two skins
};

// Poses P0, P1, P2 keyed at 0, kT1, kT2 on R -> A -> B. The first skin
// (bound at kT1) uses R, A, B. In the two-skin case a second skin bound at
// kT2 uses R and A only; whichever modifier has the lower address is used.
TEST_F(FramesTest, OneSkinInstancedTwiceVersusTwoSkins) {
    for (const SkinChoiceCase c : {SkinChoiceCase{"instanced", true}, {"two skins", false}}) {
        SCOPED_TRACE(c.label);
        FreshHost();
        sim::SceneBuilder s;
        sim::Node* r = s.Bone("R");
        sim::Node* a = s.Bone("A", r);
        sim::Node* bb = s.Bone("B", a);
        KeyPoses(r, 1);
        KeyPoses(a, 2);
        KeyPoses(bb, 3);
        sim::Node* m1 = s.Mesh("M1");
        sim::Node* m2 = s.Mesh("M2");
        sim::SkinOptions at1;
        at1.bindTime = kT1;
        sim::SkinOptions at2;
        at2.bindTime = kT2;
        std::shared_ptr<sim::SkinModifier> first;
        std::shared_ptr<sim::SkinModifier> second;
        if (c.instanced) {
            first = s.Skin({m1, m2}, {r, a, bb}, at1);
        } else {
            first = s.Skin({m1}, {r, a, bb}, at1);
            second = s.Skin({m2}, {r, a}, at2);
        }
        Compute();
        ASSERT_EQ(theUtil.boneList.size(), 3u);
        ExpectMatrixNear(Frame(r), r->LocalTM(0));
        const bool firstWins = !second || std::less<Modifier*>()(first.get(), second.get());
        if (firstWins) {
            ExpectMatrixNear(Frame(a), a->LocalTM(kT1));
            ExpectMatrixNear(Frame(bb), bb->LocalTM(kT1));
        } else {
            ExpectMatrixNear(Frame(a), a->LocalTM(kT2));
            ExpectMatrixNear(Frame(bb), bb->LocalTM(0));  // only in the other skin
        }
    }
}

TEST_F(FramesTest, DisabledSkinIsNotFound) {
    sim::Node* r = B().Bone("R");
    sim::Node* a = B().Bone("A", r);
    KeyPoses(r, 1);
    KeyPoses(a, 2);
    sim::Node* m = B().Mesh("M");
    sim::SkinOptions opt;
    opt.bindTime = kT1;
    opt.enabled = false;
    B().Skin({m}, {r, a}, opt);
    Compute();
    ExpectMatrixNear(Frame(a), a->LocalTM(0));
    // The case can tell them apart: they differ by ten times what the check lets pass.
    ASSERT_FALSE(a->LocalTM(0).Equals(a->LocalTM(kT1), 10 * dvtest::kChainNoise));
}

TEST_F(FramesTest, SkinBelowAnotherModifierIsFoundAndPlainModifiersAreSkipped) {
    sim::Node* r = B().Bone("R");
    sim::Node* a = B().Bone("A", r);
    KeyPoses(r, 1);
    KeyPoses(a, 2);
    sim::Node* m = B().Mesh("M");
    sim::SkinOptions opt;
    opt.bindTime = kT1;
    B().Skin({m}, {r, a}, opt);
    ASSERT_TRUE(B().AddModifier(m, std::make_shared<sim::SimModifier>()));
    Compute();
    ExpectMatrixNear(Frame(a), a->LocalTM(kT1));
}

// A node's transform controller class: a plain one makes a bone object,
// the others a bone-switched mesh with a controller of that class.
constexpr Class_ID kPlain = sim::SIM_PRS_CONTROL_CLASS_ID;

struct BipedScaleCase {
    const char* label;
    Class_ID child;
    Class_ID parent;
    Matrix3 expected;
};

Matrix3 Rows(const Point3& r0, const Point3& r1, const Point3& r2, const Point3& t) {
    return Matrix3(r0, r1, r2, t);
}

// Bind transforms carry a scale of 2: parent bind S(2), child bind
// S(2) * Rz(90 degrees) * T(10, 0, 0). Biped nodes (part, body and
// footprint controllers) lose the scale first.
TEST_F(FramesTest, BipedBindTransformsLoseTheirScale) {
    const Matrix3 bothBiped = Rows({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {10, 0, 0});
    const Matrix3 childBiped = Rows({0, 0.5f, 0}, {-0.5f, 0, 0}, {0, 0, 0.5f}, {5, 0, 0});
    const std::vector<BipedScaleCase> cases = {
        {"biped child, biped parent", BIPSLAVE_CONTROL_CLASS_ID, BIPSLAVE_CONTROL_CLASS_ID,
         bothBiped},
        {"biped child, plain parent", BIPSLAVE_CONTROL_CLASS_ID, kPlain, childBiped},
        {"plain child, biped parent", kPlain, BIPSLAVE_CONTROL_CLASS_ID,
         Rows({0, 2, 0}, {-2, 0, 0}, {0, 0, 2}, {10, 0, 0})},
        {"plain child, plain parent", kPlain, kPlain,
         Rows({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {5, 0, 0})},
        {"footprint child, plain parent", FOOTPRINT_CLASS_ID, kPlain, childBiped},
        {"body child, footprint parent", BIPBODY_CONTROL_CLASS_ID, FOOTPRINT_CLASS_ID, bothBiped},
    };
    for (const BipedScaleCase& c : cases) {
        SCOPED_TRACE(c.label);
        FreshHost();
        sim::SceneBuilder s;
        const auto node = [&s](const char* name, sim::Node* parent, Class_ID cls) {
            if (cls == kPlain) return s.Bone(name, parent);
            sim::MeshOptions biped;
            biped.controllerClass = cls;
            biped.boneOn = true;
            return s.Mesh(name, parent, Matrix3(), biped);
        };
        sim::Node* p = node("P", nullptr, c.parent);
        sim::Node* n = node("N", p, c.child);
        sim::Node* mesh = s.Mesh("Skin");
        auto skin = std::make_shared<sim::SkinModifier>();
        ASSERT_TRUE(s.AddModifier(mesh, skin));
        const Matrix3 bindP = ScaleMatrix(Point3(2, 2, 2));
        const Matrix3 bindN =
            ScaleMatrix(Point3(2, 2, 2)) * RotateZMatrix(kHalfPi) * TransMatrix(Point3(10, 0, 0));
        ASSERT_TRUE(skin->AddBone(p, true, bindP));
        ASSERT_TRUE(skin->AddBone(n, true, bindN));
        Compute();
        ASSERT_EQ(theUtil.boneList.size(), 2u);
        ExpectMatrixNear(Frame(n), c.expected);
    }
}

TEST_F(FramesTest, SkinBoneWithoutBindTransformTakesTheScene) {
    sim::Node* r = B().Bone("R");
    sim::Node* a = B().Bone("A", r);
    KeyPoses(r, 1);
    KeyPoses(a, 2);
    sim::Node* m = B().Mesh("M");
    sim::SkinOptions opt;
    opt.bind = false;
    B().Skin({m}, {r, a}, opt);
    Compute();
    ExpectMatrixNear(Frame(a), a->LocalTM(0));
}

}  // namespace
