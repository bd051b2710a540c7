// Linear blend skinning of mesh nodes, against a naive reference, and the skin's per-mesh data.
#include "sim/host/skin_deform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "scene_test_util.h"

namespace {

using namespace scene_test;
using Influence = sim::SkinModifier::Influence;

// Two bones standing up the z axis, a mesh of four vertices placed by its skin at (0, 5, 0):
// v0 on the lower bone, v1 on the upper, v2 shared 1 : 3 (weights that do not add up to 1) and
// v3 on no bone.
class SkinDeform : public SceneFixture {
  protected:
    void SetUp() override {
        lower = b.BoneAt("lower", nullptr, Point3(0, 0, 0));
        upper = b.BoneAt("upper", lower, Point3(0, 0, 10));
        mesh = std::make_shared<sim::TriMeshObject>();
        ASSERT_TRUE(mesh->SetMesh(verts, {sim::TriMeshObject::Face{{0, 1, 2}}}));
        node = b.Add("body", nullptr, mesh, sim::Translation(Point3(100, 0, 0)));
        skin = b.Skin({node}, {lower, upper});
        ASSERT_TRUE(skin->SetMeshData(mesh, initTM, weights));
    }

    // The naive sum over a vertex's influences, normalised, written out longhand.
    Point3 Reference(std::size_t v) {
        Point3 sum;
        float total = 0;
        for (const Influence& in : weights[v]) {
            sim::Node* bone = in.bone == 0 ? lower : upper;
            const Matrix3& bind = skin->Bones()[static_cast<std::size_t>(in.bone)].bindTM;
            const Matrix3 m = NaiveProduct(NaiveProduct(initTM, Inverse(bind)), bone->GetNodeTM(0));
            sum += (verts[v] * m) * in.weight;
            total += in.weight;
        }
        return total > 0 ? sum / total : verts[v] * initTM;
    }

    sim::Node* lower = nullptr;
    sim::Node* upper = nullptr;
    sim::Node* node = nullptr;
    std::shared_ptr<sim::TriMeshObject> mesh;
    std::shared_ptr<sim::SkinModifier> skin;
    const std::vector<Point3> verts{{1, -5, 0}, {1, -5, 10}, {1, -5, 5}, {2, -5, 5}};
    const std::vector<std::vector<Influence>> weights{
        {{0, 1.0f}}, {{1, 1.0f}}, {{0, 0.5f}, {1, 1.5f}}, {}};
    const Matrix3 initTM = sim::Translation(Point3(0, 5, 0));
};

TEST_F(SkinDeform, VerticesFollowTheirBonesByWeight) {
    std::vector<Point3> world;
    // At the bind pose the mesh stands where its skin placed it, not at its node.
    ASSERT_TRUE(sim::MeshWorldVertices(node, 0, world));
    ASSERT_EQ(world.size(), 4u);
    for (std::size_t v = 0; v < 4; ++v) ExpectPointNear(world[v], verts[v] * initTM);

    // Bend the lower bone a quarter turn about x and twist the upper one.
    lower->SetLocalTM(0, sim::RotTrans(Point3(1, 0, 0), kPi / 2), false);
    upper->SetLocalTM(0, sim::RotTrans(Point3(0, 0, 1), 0.6f, Point3(0, 0, 10)), false);
    ASSERT_TRUE(sim::MeshWorldVertices(node, 0, world));
    for (std::size_t v = 0; v < 4; ++v) {
        SCOPED_TRACE(v);
        ExpectPointNear(world[v], Reference(v));
    }
    // The lower bone turns about the x axis through v0's bind place, which stays put.
    ExpectPointNear(world[0], Point3(1, 0, 0));
    ExpectPointNear(world[3], Point3(2, 0, 5));  // on no bone: where the skin placed it
}

TEST_F(SkinDeform, WithoutUsableSkinTheMeshStandsAtItsNode) {
    std::vector<Point3> world;
    // A bone that left the scene drops out of the blend; a disabled skin, or data for another
    // vertex count, leaves the object transform.
    upper->SetLocalTM(0, sim::RotTrans(Point3(0, 1, 0), 1.0f, Point3(0, 0, 10)), false);
    ASSERT_TRUE(host().DeleteNode(upper));
    ASSERT_TRUE(sim::MeshWorldVertices(node, 0, world));
    ExpectPointNear(world[1], verts[1] * initTM);  // its only bone is gone
    ExpectPointNear(world[2], verts[2] * initTM);  // the lower bone alone, at its bind pose

    skin->SetEnabled(false);
    ASSERT_TRUE(sim::MeshWorldVertices(node, 0, world));
    EXPECT_EQ(sim::FindMeshSkin(node), nullptr);
    ExpectPointNear(world[0], verts[0] * sim::Translation(Point3(100, 0, 0)));

    skin->SetEnabled(true);
    ASSERT_TRUE(skin->SetMeshData(mesh, initTM, {{{0, 1.0f}}}));  // one vertex of four
    ASSERT_TRUE(sim::MeshWorldVertices(node, 0, world));
    ExpectPointNear(world[0], verts[0] * sim::Translation(Point3(100, 0, 0)));

    // Not a mesh at all.
    EXPECT_FALSE(sim::MeshWorldVertices(lower, 0, world));
    EXPECT_TRUE(world.empty());
}

TEST_F(SkinDeform, MeshDataIsCheckedAndKeptPerMeshObject) {
    const std::shared_ptr<sim::TriMeshObject> other =
        sim::TriMeshObject::MakeBox({0, 0, 0}, {1, 1, 1});
    EXPECT_FALSE(skin->SetMeshData(nullptr, initTM, {}));
    EXPECT_FALSE(skin->SetMeshData(other, initTM, {{{2, 1.0f}}}));  // no third bone
    EXPECT_FALSE(skin->SetMeshData(other, initTM, {{{0, -1.0f}}}));
    EXPECT_FALSE(skin->SetMeshData(other, initTM, {{{0, NAN}}}));
    EXPECT_EQ(skin->FindMeshData(other.get()), nullptr);
    ASSERT_NE(skin->FindMeshData(mesh.get()), nullptr);
    EXPECT_EQ(skin->FindMeshData(mesh.get())->VertexCount(), 4u);

    // Setting it again replaces it; an object that is gone takes its data with it.
    ASSERT_TRUE(skin->SetMeshData(mesh, initTM, {{}, {}}));
    EXPECT_EQ(skin->AllMeshData().size(), 1u);
    EXPECT_EQ(skin->FindMeshData(mesh.get())->VertexCount(), 2u);
    {
        auto temporary = sim::TriMeshObject::MakeBox({0, 0, 0}, {1, 1, 1});
        ASSERT_TRUE(skin->SetMeshData(temporary, initTM, {}));
        EXPECT_EQ(skin->AllMeshData().size(), 2u);
    }
    ASSERT_TRUE(skin->SetMeshData(other, initTM, {}));
    EXPECT_EQ(skin->AllMeshData().size(), 2u);  // the gone object's data dropped
}

}  // namespace
