// Scene files keep what a skin holds per mesh (bind placement and vertex weights), renumbered to
// the bones they save, and refuse damaged records of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scene_test_util.h"
#include "sim/host/scenefile.h"
#include "sim/host/scenefile_io.h"
#include "sim/host/skin_deform.h"

namespace {

using namespace scene_test;
using Influence = sim::SkinModifier::Influence;
using Bytes = std::vector<std::uint8_t>;

using sim::scenefile::kChunkHeaderBytes;

// Where the header of the first chunk with this id starts (depth-first through containers).
std::size_t HeaderOf(const Bytes& b, std::uint16_t id, std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at + kChunkHeaderBytes <= end;) {
        const std::uint16_t cid = static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
        std::uint64_t size = 0;
        for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(b[at + 2 + i]) << (8 * i);
        const bool container = (size >> 63) != 0;
        const std::size_t len = static_cast<std::size_t>(size & ~(1ull << 63));
        if (cid == id) return at;
        if (container) {
            const std::size_t inner =
                HeaderOf(b, id, at + kChunkHeaderBytes, at + kChunkHeaderBytes + len);
            if (inner != 0) return inner;
        }
        at += kChunkHeaderBytes + len;
    }
    return 0;
}

void SetU32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes v into the content of the data chunk whose header is at header and gives the chunk a
// matching checksum again, so the damage reaches the checks behind the checksum.
void Damage(Bytes& b, std::size_t header, std::size_t offset, std::uint32_t v) {
    SetU32(b, header + kChunkHeaderBytes + offset, v);
    SetU32(b, header + 10, sim::scenefile::Out::ChunkChecksum(&b[header], false));
}

class SkinFile : public SceneFixture {
  protected:
    // Two bones with a third, "gone", between them in the skin; a mesh of three vertices, one on
    // each bone and one shared with the bone that will be deleted.
    void Build() {
        lower = b.BoneAt("lower", nullptr, Point3(0, 0, 0));
        sim::Node* gone = b.BoneAt("gone", nullptr, Point3(5, 0, 0));
        upper = b.BoneAt("upper", lower, Point3(0, 0, 10));
        auto mesh = std::make_shared<sim::TriMeshObject>();
        ASSERT_TRUE(mesh->SetMesh({{1, 0, 0}, {1, 0, 10}, {1, 0, 5}},
                                  {sim::TriMeshObject::Face{{0, 1, 2}}}));
        body = b.Add("body", nullptr, mesh);
        auto skin = b.Skin({body}, {lower, gone, upper});
        ASSERT_TRUE(
            skin->SetMeshData(mesh, sim::Translation(Point3(0, 1, 0)),
                              {{{0, 1.0f}}, {{2, 1.0f}}, {{0, 1.0f}, {1, 3.0f}, {2, 1.0f}}}));
        ASSERT_TRUE(host().DeleteNode(gone));
        upper->SetLocalTM(0, sim::RotTrans(Point3(1, 0, 0), 0.8f, Point3(0, 0, 10)), false);
    }

    sim::Node* lower = nullptr;
    sim::Node* upper = nullptr;
    sim::Node* body = nullptr;
};

TEST_F(SkinFile, ASavedSkinDeformsItsMeshAsBeforeAfterLoading) {
    Build();
    std::vector<Point3> before, after;
    ASSERT_TRUE(sim::MeshWorldVertices(body, 0, before));
    Bytes bytes;
    std::string error;
    ASSERT_TRUE(sim::SerializeScene(bytes, &error)) << error;
    ASSERT_TRUE(sim::LoadSceneBytes(bytes, &error)) << error;

    sim::Node* loaded = host().FindNode("body");
    ASSERT_NE(loaded, nullptr);
    const sim::SkinModifier::MeshData* data = nullptr;
    const sim::SkinModifier* skin = sim::FindMeshSkin(loaded, &data);
    ASSERT_NE(skin, nullptr);
    ASSERT_EQ(skin->Bones().size(), 2u);  // the deleted bone is not saved
    ASSERT_EQ(data->VertexCount(), 3u);
    EXPECT_EQ(data->first[3] - data->first[2], 2u);  // its influence went with it
    ASSERT_TRUE(sim::MeshWorldVertices(loaded, 0, after));
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t v = 0; v < before.size(); ++v) ExpectPointNear(after[v], before[v]);
    // Still skinned: the upper bone carries its vertex.
    host().FindNode("upper")->SetLocalTM(0, sim::Translation(Point3(0, 0, 20)), false);
    ASSERT_TRUE(sim::MeshWorldVertices(loaded, 0, after));
    ExpectPointNear(after[1], Point3(1, 1, 20));
}

TEST_F(SkinFile, DamagedSkinMeshRecordsAreRefused) {
    Build();
    Bytes good;
    std::string error;
    ASSERT_TRUE(sim::SerializeScene(good, &error)) << error;
    const std::size_t at = HeaderOf(good, sim::CHUNK_SKIN_MESH, 20, good.size());
    ASSERT_NE(at, 0u);
    struct Case {
        const char* label;
        std::size_t offset;  // from the record's start
        std::uint32_t value;
        const char* error;
    };
    // modifier u32, object u32, bind placement (52 bytes), vertex count, counts, influences.
    const Case cases[] = {
        {"not a skin", 0, 99, "is not a skin"},
        {"not a mesh", 4, 99, "is not a triangle mesh"},
        {"a bone the skin does not hold", 64 + 12, 7, "bone 7 of 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes x = good;
        Damage(x, at, c.offset, c.value);
        EXPECT_FALSE(sim::LoadSceneBytes(x, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(host().FindNode("body"), nullptr);  // the scene as it was
    }
    // More influences counted than the record holds.
    Bytes x = good;
    Damage(x, at, 64, 1000);
    EXPECT_FALSE(sim::LoadSceneBytes(x, &error));
    EXPECT_NE(error.find("influence count"), std::string::npos) << error;
}

}  // namespace
