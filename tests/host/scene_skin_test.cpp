// The skin modifier: bones, bind transforms, object offsets, instancing.
#include <gtest/gtest.h>

#include "scene_test_util.h"

using namespace scene_test;
using sim::Node;

namespace {

// These tests check the skin modifier both directly and through the object chain a plugin would
// walk: node, derived object, modifier, skin interface. The builder makes bones and meshes and
// puts one skin on one or more meshes. The tests then read back bind transforms, stack order and
// sharing. Bind transforms are fixed when a bone is added, so the order of posing and skinning
// matters.
class SceneSkin : public SceneFixture {
  protected:
    // Looks only at modifier 0, the top of the stack, and the casts are unchecked. The mesh must
    // therefore already carry a skin with nothing added above it.
    ISkin* SkinOf(Node* mesh) {
        auto* d = static_cast<IDerivedObject*>(mesh->GetObjectRef());
        Modifier* mod = d->GetModifier(0);
        EXPECT_EQ(mod->ClassID(), SKIN_CLASSID);
        return static_cast<ISkin*>(mod->GetInterface(I_SKIN));
    }
};

TEST_F(SceneSkin, BindTransformIsThePoseAtBindTimeWithOptionalObjectOffset) {
    const Matrix3 bindWorld = sim::RotTrans(Point3(0, 0, 1), 0.4f, Point3(1, 2, 3));
    Node* bone = b.BoneWorld("bone", nullptr, bindWorld);
    const Matrix3 offset = sim::RotTrans(Point3(1, 0, 0), 0.25f, Point3(0, 0, 7));
    bone->SetObjectOffset(offset);
    Node* mesh = b.Mesh("mesh");
    b.Skin({mesh}, {bone});
    // Posing the bone later does not change what the skin was bound to.
    bone->SetNodeTM(0, sim::Translation(Point3(50, 0, 0)));

    ISkin* skin = SkinOf(mesh);
    ASSERT_NE(skin, nullptr);
    ASSERT_EQ(skin->GetNumBones(), 1);
    EXPECT_EQ(skin->GetBone(0), bone);
    // An index outside the bone list, on either side, gives null.
    EXPECT_EQ(skin->GetBone(1), nullptr);
    EXPECT_EQ(skin->GetBone(-1), nullptr);

    Matrix3 plain;
    EXPECT_EQ(skin->GetBoneInitTM(bone, plain, false), SKIN_OK);
    ExpectMatrixNear(plain, bindWorld);
    Matrix3 withOffset;
    EXPECT_EQ(skin->GetBoneInitTM(bone, withOffset, true), SKIN_OK);
    // Row vectors make the left factor act first: a point goes through the object offset and then
    // through the bone's bind placement. Swapping the factors would give another matrix, since
    // both contain a rotation.
    ExpectMatrixNear(withOffset, NaiveProduct(offset, bindWorld));
}

TEST_F(SceneSkin, FailuresLeaveTheMatrixAlone) {
    Node* bound = b.BoneAt("bound", nullptr, Point3(1, 0, 0));
    Node* unbound = b.BoneAt("unbound", bound, Point3(2, 0, 0));
    Node* stranger = b.BoneAt("stranger", nullptr, Point3(3, 0, 0));
    auto skin = std::make_shared<sim::SkinModifier>();
    ASSERT_TRUE(skin->AddBoneAtPose(bound));
    // Passing false adds the bone without a bind transform. Its parent has one, but the child does
    // not inherit it.
    ASSERT_TRUE(skin->AddBone(unbound, false));
    EXPECT_FALSE(skin->AddBone(bound, true)) << "a bone is added once";
    EXPECT_FALSE(skin->AddBone(nullptr, true));
    Node* mesh = b.Mesh("mesh");
    ASSERT_TRUE(b.AddModifier(mesh, skin));
    // The two refused calls above added no entries.
    EXPECT_EQ(skin->GetNumBones(), 2);

    // A value that none of the bones has, so any write to the output shows up. Each row starts
    // from it again.
    const Matrix3 sentinel = sim::Translation(Point3(-9, -9, -9));
    struct Row {
        const char* what;
        INode* node;
        bool offset;
    };
    const Row rows[] = {
        {"bone without bind transform", unbound, true},
        {"bone without bind transform, no offset", unbound, false},
        {"node not in the skin", stranger, true},
        {"null node", nullptr, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Matrix3 m = sentinel;
        // Any code other than SKIN_OK passes, so the test does not fix which error each case
        // returns.
        EXPECT_NE(skin->GetBoneInitTM(r.node, m, r.offset), SKIN_OK);
        ExpectMatrixNear(m, sentinel);
    }
}

TEST_F(SceneSkin, OneModifierInstancedOnTwoMeshes) {
    Node* bone = b.Bone("bone");
    Node* m1 = b.Mesh("m1");
    Node* m2 = b.Mesh("m2");
    auto skin = b.Skin({m1, m2}, {bone});
    auto* d1 = static_cast<IDerivedObject*>(m1->GetObjectRef());
    auto* d2 = static_cast<IDerivedObject*>(m2->GetObjectRef());
    // Each mesh has its own derived object, but both stacks hold the same modifier. A change made
    // to the skin through one mesh is therefore seen through the other.
    EXPECT_NE(d1, d2);
    ASSERT_EQ(d1->NumModifiers(), 1);
    ASSERT_EQ(d2->NumModifiers(), 1);
    EXPECT_EQ(d1->GetModifier(0), skin.get());
    EXPECT_EQ(d2->GetModifier(0), skin.get());
    EXPECT_EQ(d1->GetModifier(0)->GetInterface(I_SKIN), d2->GetModifier(0)->GetInterface(I_SKIN));
    // The next object down is each mesh's own base mesh.
    EXPECT_EQ(d1->GetObjRef()->ClassID(), TRIOBJ_CLASS_ID);
    EXPECT_NE(d1->GetObjRef(), d2->GetObjRef());
}

TEST_F(SceneSkin, StackOrderDisabledFlagAndNestedDerivedObjects) {
    Node* bone = b.Bone("bone");
    Node* mesh = b.Mesh("mesh");
    sim::SkinOptions off;
    off.enabled = false;
    auto skin = b.Skin({mesh}, {bone}, off);
    auto other = std::make_shared<sim::SimModifier>();
    // Index 0 is the top of the stack, so adding this modifier moves the skin from index 0 to 1.
    ASSERT_TRUE(b.AddModifier(mesh, other));  // on top
    auto* d = static_cast<IDerivedObject*>(mesh->GetObjectRef());
    ASSERT_EQ(d->NumModifiers(), 2);
    EXPECT_EQ(d->GetModifier(0), other.get());
    EXPECT_EQ(d->GetModifier(1), skin.get());
    EXPECT_EQ(d->GetModifier(2), nullptr);
    // A disabled modifier keeps its place in the stack and its bones. Only the flag tells, so code
    // walking the stack has to test it.
    EXPECT_TRUE(skin->TestAFlag(A_MOD_DISABLED));
    EXPECT_FALSE(other->TestAFlag(A_MOD_DISABLED));
    // A modifier that is not a skin answers null here, which lets a search for the skin pass over
    // it.
    EXPECT_EQ(other->GetInterface(I_SKIN), nullptr);
    skin->SetEnabled(true);
    EXPECT_FALSE(skin->TestAFlag(A_MOD_DISABLED));

    // A derived object over a derived object: the chain ends in the mesh.
    auto outer = std::make_shared<sim::DerivedObject>(mesh->ObjectPtr());
    mesh->SetObject(outer);
    // One step down reaches the inner derived object and not the mesh, so code looking for the
    // base object or a modifier has to repeat the step while the superclass is
    // GEN_DERIVOB_CLASS_ID.
    EXPECT_EQ(outer->GetObjRef()->SuperClassID(), GEN_DERIVOB_CLASS_ID);
    // Evaluation goes through both levels and ends at the triangle mesh, and the conversion query
    // on the outer object likewise answers for that mesh.
    EXPECT_EQ(mesh->EvalWorldState(0).obj->ClassID(), TRIOBJ_CLASS_ID);
    EXPECT_NE(outer->CanConvertToType(TRIOBJ_CLASS_ID), 0);
}

}  // namespace
