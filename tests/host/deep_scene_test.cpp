// A hierarchy far deeper than any call stack: every walk of the host over the scene (listing,
// evaluation, saving, opening, export, deletion) works on it, or refuses it cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene_test_util.h"
#include "sim/host/bvh_export.h"
#include "sim/host/objects.h"
#include "sim/host/scenefile.h"

namespace {

using namespace sim;

constexpr int kLevels = 200000;

class DeepSceneTest : public scene_test::SceneFixture {
  protected:
    // A chain of kLevels nodes, each one unit above its parent, with a second child on the
    // deepest node; returns the chain, top first.
    std::vector<Node*> BuildChain() {
        std::vector<Node*> chain;
        const auto bone = MakeBaseObject(ObjectKind::Bone, Box3());
        Node* parent = nullptr;
        for (int i = 0; i < kLevels; ++i) {
            parent =
                host().CreateNode(u"n" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)),
                                  parent, bone, Translation(Point3(0, 0, 1)));
            chain.push_back(parent);
        }
        host().CreateNode(u"tip", chain.back(), nullptr, Translation(Point3(1, 0, 0)));
        return chain;
    }

    void ExpectChain(const std::vector<Node*>& nodes) {
        ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kLevels) + 1);
        std::size_t wrong = 0;
        for (std::size_t i = 1; i < nodes.size(); ++i)
            if (nodes[i]->Parent() != nodes[i - 1]) ++wrong;
        EXPECT_EQ(wrong, 0u) << "not in pre-order";
        EXPECT_EQ(nodes.back()->NameUtf8(), "tip");
        // Evaluated from the top down: kLevels units up, one across.
        scene_test::ExpectPointNear(nodes.back()->GetNodeTM(0).GetTrans(),
                                    Point3(1, 0, static_cast<float>(kLevels)));
    }
};

TEST_F(DeepSceneTest, ListedEvaluatedSavedOpenedAndDeleted) {
    const std::vector<Node*> chain = BuildChain();
    ExpectChain(host().AllNodes());
    EXPECT_EQ(host().FindNode("tip"), host().AllNodes().back());

    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(SerializeScene(bytes, &error)) << error;
    NewScene();
    ASSERT_TRUE(LoadSceneBytes(bytes, &error)) << error;
    const std::vector<Node*> loaded = host().AllNodes();
    ExpectChain(loaded);

    // A BVH reader takes 256 levels at most, so the exporter refuses the tree.
    std::string text;
    EXPECT_FALSE(WriteBvhText(host().Root(), BvhExportOptions(), text, &error));
    EXPECT_NE(error.find("nested deeper than 256"), std::string::npos) << error;

    // Deleting the top takes the whole chain out of the scene.
    ASSERT_TRUE(host().DeleteNode(loaded.front()));
    EXPECT_TRUE(host().AllNodes().empty());
}

}  // namespace
