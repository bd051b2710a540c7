// BVH export: a real capture imported and written back reads (with our reader) as the same motion,
// and a hand-built keyed hierarchy comes back with the world positions the host computes.
#include "sim/host/bvh_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "scene_test_util.h"
#include "sim/bvh/bvh.h"
#include "sim/host/bvh_import.h"

namespace {

using namespace sim;

using dvtest::ExpectPointNear;
using dvtest::kChainNoise;
using dvtest::kFloatRounding;

// Positions of about 100 units through float scene transforms.
constexpr double kPosTol = dvtest::kMocapPositionNoise;

void ExpectRotNear(const simbvh::Mat3& a, const simbvh::Mat3& b) {
    dvtest::ExpectGridNear(a.m, b.m, 3, 3, kChainNoise);
}

class BvhExportTest : public scene_test::SceneFixture {};

TEST_F(BvhExportTest, ImportedCaptureWritesBackAsTheSameMotion) {
    std::string error;
    auto original = simbvh::LoadBvhFile("/usr/share/assimp/models/BVH/01_01.bvh", &error);
    ASSERT_TRUE(original.has_value()) << error;
    ASSERT_TRUE(ImportBvhMotion(*original, BvhImportOptions{}, nullptr, &error)) << error;

    BvhExportOptions opt;
    opt.start = 160;  // frame 0 of the file; time 0 holds the rest pose
    const std::string path = ::testing::TempDir() + "bvh_export_roundtrip.bvh";
    ASSERT_TRUE(ExportBvh(path, host().Root(), opt, &error)) << error;
    auto back = simbvh::LoadBvhFile(path, &error);
    ASSERT_TRUE(back.has_value()) << error;
    std::remove(path.c_str());

    ASSERT_EQ(back->joints.size(), original->joints.size());
    EXPECT_EQ(back->frameCount, original->frameCount);
    EXPECT_NEAR(back->frameTime, 160.0 / 4800.0, kFloatRounding);
    for (std::size_t i = 0; i < back->joints.size(); ++i) {
        SCOPED_TRACE(original->joints[i].name);
        EXPECT_EQ(back->joints[i].name, original->joints[i].name);
        EXPECT_EQ(back->joints[i].parent, original->joints[i].parent);
        if (i > 0) ExpectPointNear(back->joints[i].offset, original->joints[i].offset, kChainNoise);
    }
    std::vector<simbvh::Mat3> r0, r1;
    std::vector<simbvh::Vec3> p0, p1;
    for (int f : {0, 100, 1377, original->frameCount - 1}) {
        SCOPED_TRACE("frame " + std::to_string(f));
        simbvh::WorldPose(*original, f, r0, p0);
        simbvh::WorldPose(*back, f, r1, p1);
        for (std::size_t i = 0; i < p0.size(); ++i) {
            SCOPED_TRACE(original->joints[i].name);
            ExpectPointNear(p1[i], p0[i], kPosTol);
            ExpectRotNear(simbvh::LocalRotation(*back, static_cast<int>(i), f),
                          simbvh::LocalRotation(*original, static_cast<int>(i), f));
        }
        if (HasFailure()) break;
    }
}

TEST_F(BvhExportTest, KeyedHierarchyComesBackInHostPositions) {
    SceneBuilder b;
    Node* hips = b.Bone("Hips", nullptr, Translation(Point3(0, 0, 100)));
    Node* spine = b.Bone("Spine", hips, Translation(Point3(0, 0, 20)));
    Node* twin1 = b.Bone("Arm", spine, Translation(Point3(15, 0, 10)));
    Node* twin2 = b.Bone("Arm", spine, Translation(Point3(-15, 0, 10)));
    Node* tip = b.Bone("Hand\nTip", twin1, Translation(Point3(25, 0, 0)));
    b.Bone("Hand2", twin2, Translation(Point3(-25, 0, 0)));
    const float half = scene_test::kPi / 2;
    // Hips: moves and turns; Spine: the gimbal case (90 degrees about the up axis after a turn
    // about x); the first arm slides along its bone, so it needs position channels.
    hips->Controller()->SetKey(0, Translation(Point3(0, 0, 100)));
    hips->Controller()->SetKey(320, RotTrans(Point3(0, 1, 0), 0.8f, Point3(10, -5, 102)));
    spine->Controller()->SetKey(0, Translation(Point3(0, 0, 20)));
    spine->Controller()->SetKey(
        320, RotateXMatrix(0.5f) * RotateZMatrix(half) * TransMatrix(Point3(0, 0, 20)));
    twin1->Controller()->SetKey(0, Translation(Point3(15, 0, 10)));
    twin1->Controller()->SetKey(320, RotTrans(Point3(1, 0, 0), -2.5f, Point3(18, 0, 10)));
    twin2->Controller()->SetKey(160, RotTrans(Point3(0, 0, 1), 3.0f, Point3(-15, 0, 10)));

    BvhExportOptions opt;
    opt.scale = 2.0f;
    opt.leavesAsEndSites = true;
    std::string text, error;
    ASSERT_TRUE(WriteBvhText(hips, opt, text, &error)) << error;
    auto m = simbvh::ParseBvh(text, &error);
    ASSERT_TRUE(m.has_value()) << error << "\n" << text;

    // Hips, Spine, Arm, Arm_2; each hand became its arm's End Site (in file axes, halved).
    ASSERT_EQ(m->joints.size(), 4u);
    EXPECT_EQ(m->joints[2].name, "Arm");
    EXPECT_EQ(m->joints[3].name, "Arm_2");
    EXPECT_TRUE(m->joints[2].hasEndSite);
    ExpectPointNear(m->joints[2].endSite, {12.5, 0, 0}, kFloatRounding);
    ExpectPointNear(m->joints[3].endSite, {-12.5, 0, 0}, kFloatRounding);
    EXPECT_EQ(m->joints[2].channels.size(), 6u);
    EXPECT_EQ(m->joints[1].channels.size(), 3u);
    EXPECT_EQ(m->frameCount, 3);  // times 0, 160, 320

    std::vector<simbvh::Mat3> rot;
    std::vector<simbvh::Vec3> pos;
    Node* nodes[] = {hips, spine, twin1, twin2};
    for (int f = 0; f < m->frameCount; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        simbvh::WorldPose(*m, f, rot, pos);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(nodes[i]->NameUtf8());
            Point3 want = nodes[i]->GetNodeTM(f * 160).GetTrans();
            scene_test::ExpectPointNear(BvhToHostPoint(pos[i], opt.scale), want,
                                        dvtest::kPositionNoise);
        }
        // The hand, through the End Site.
        simbvh::Vec3 end = m->joints[2].endSite * rot[2];
        simbvh::Vec3 tipPos{pos[2].x + end.x, pos[2].y + end.y, pos[2].z + end.z};
        scene_test::ExpectPointNear(BvhToHostPoint(tipPos, opt.scale),
                                    tip->GetNodeTM(f * 160).GetTrans(), dvtest::kPositionNoise);
    }

    // Without the End Site rule every bone is a joint, a leaf without a length of its own goes on
    // as far as it came from its parent, and a name with a line break is made safe.
    ASSERT_TRUE(WriteBvhText(hips, BvhExportOptions{}, text, &error)) << error;
    m = simbvh::ParseBvh(text, &error);
    ASSERT_TRUE(m.has_value()) << error;
    ASSERT_EQ(m->joints.size(), 6u);
    EXPECT_EQ(m->joints[3].name, "Hand_Tip");
    EXPECT_TRUE(m->joints[3].hasEndSite);
    ExpectPointNear(m->joints[3].endSite, {25, 0, 0}, kFloatRounding);
    ExpectPointNear(m->joints[3].offset, {25, 0, 0}, kFloatRounding);
}

// Only bones are joints, each under its nearest bone, standing where the scene puts it even with
// a helper between; a mesh, a camera and a lone helper are left out; of two skeletons the one
// asked for (by any of its bones) is written, else the larger; a bone's length is its End Site.
TEST_F(BvhExportTest, WritesOneSkeletonOfBonesOnly) {
    Node* hips = b.Bone("Hips", nullptr, Translation(Point3(0, 0, 90)));
    Node* offset = b.OtherHelper("Offset", hips, RotTrans(Point3(0, 0, 1), 0.5f, Point3(3, 0, 0)));
    offset->Controller()->SetKey(160, RotTrans(Point3(0, 0, 1), 0.9f, Point3(3, 1, 0)));
    Node* spine = b.Bone("Spine", offset, Translation(Point3(0, 0, 20)));
    b.Mesh("Body", hips);
    b.Camera("Camera");
    b.OtherHelper("Lone");
    Node* tail = b.Bone("Tail", spine, Translation(Point3(0, -5, 0)));
    ASSERT_TRUE(std::static_pointer_cast<BaseObject>(tail->ObjectPtr())
                    ->SetBoneTip(Point3(0, -7, 1)));
    Node* prop = b.Bone("Prop", nullptr, Translation(Point3(50, 0, 0)));
    spine->Controller()->SetKey(0, Translation(Point3(0, 0, 20)));
    spine->Controller()->SetKey(160, RotTrans(Point3(1, 0, 0), 0.3f, Point3(0, 0, 20)));

    struct Case {
        const char* label;
        Node* asked;
        std::vector<std::string> joints;
    };
    const std::vector<Case> cases = {
        {"the larger by default", nullptr, {"Hips", "Spine", "Tail"}},
        {"asked by a bone", tail, {"Hips", "Spine", "Tail"}},
        {"the other one asked", prop, {"Prop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BvhExportOptions opt;
        opt.skeleton = c.asked;
        std::string text, error;
        ASSERT_TRUE(WriteBvhText(host().Root(), opt, text, &error)) << error;
        EXPECT_EQ(text.find("ROOT"), text.rfind("ROOT"));  // one ROOT
        auto m = simbvh::ParseBvh(text, &error);
        ASSERT_TRUE(m.has_value()) << error;
        std::vector<std::string> names;
        for (const simbvh::Joint& j : m->joints) names.push_back(j.name);
        EXPECT_EQ(names, c.joints);
        std::vector<simbvh::Mat3> rot;
        std::vector<simbvh::Vec3> pos;
        for (int f = 0; f < m->frameCount; ++f) {
            simbvh::WorldPose(*m, f, rot, pos);
            for (std::size_t i = 0; i < names.size(); ++i)
                scene_test::ExpectPointNear(BvhToHostPoint(pos[i]),
                                            host().FindNode(names[i])->GetNodeTM(f * 160).GetTrans(),
                                            dvtest::kChainNoise);
        }
    }
    std::string text, error;
    ASSERT_TRUE(WriteBvhText(host().Root(), {}, text, &error)) << error;
    auto m = simbvh::ParseBvh(text, &error);
    ASSERT_TRUE(m.has_value()) << error;
    ASSERT_TRUE(m->joints[2].hasEndSite);
    // The tip (0, -7, 1) in the file's axes, (x, z, -y).
    ExpectPointNear(m->joints[2].endSite, {0, 1, 7}, kFloatRounding);
}

// Position channels go on a joint other than the root only where its translation moves during the
// take by more than a millionth of the skeleton's size: the same slide is seen in metres and in
// centimetres, and noise of a float is not taken for one.
TEST_F(BvhExportTest, PositionChannelsWhereATranslationMovesForTheSkeletonsSize) {
    struct Case {
        const char* label;
        float unit;   // the skeleton's size is about 2 units times this
        float slide;  // how far the arm moves, as a share of the size
        bool channels;
    };
    const std::vector<Case> cases = {
        {"a slide in metres", 1.0f, 2e-5f, true},
        {"the same slide in centimetres", 100.0f, 2e-5f, true},
        {"noise in metres", 1.0f, 5e-8f, false},
        {"noise in centimetres", 100.0f, 5e-8f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host().ClearScene();
        Node* hips = b.Bone("Hips", nullptr, Translation(Point3(0, 0, c.unit)));
        b.Bone("Head", hips, Translation(Point3(0, 0, 0.8f * c.unit)));
        Node* arm = b.Bone("Arm", hips, Translation(Point3(0.2f * c.unit, 0, 0.6f * c.unit)));
        b.Bone("Foot", hips, Translation(Point3(0, 0, -c.unit)));
        const Point3 rest(0.2f * c.unit, 0, 0.6f * c.unit);
        arm->Controller()->SetKey(0, Translation(rest));
        arm->Controller()->SetKey(160, Translation(rest + Point3(2 * c.unit * c.slide, 0, 0)));
        std::string text, error;
        ASSERT_TRUE(WriteBvhText(host().Root(), {}, text, &error)) << error;
        auto m = simbvh::ParseBvh(text, &error);
        ASSERT_TRUE(m.has_value()) << error;
        ASSERT_EQ(m->joints[2].name, "Arm");
        EXPECT_EQ(m->joints[0].channels.size(), 6u);
        EXPECT_EQ(m->joints[2].channels.size(), c.channels ? 6u : 3u);
        EXPECT_EQ(m->joints[1].channels.size(), 3u);
    }
}

TEST_F(BvhExportTest, RefusesWhatItCannotWrite) {
    SceneBuilder b;
    Node* a = b.Bone("A");
    struct Case {
        const char* label;
        Node* root;
        BvhExportOptions opt;
        const char* error;
    };
    BvhExportOptions zeroScale;
    zeroScale.scale = 0;
    BvhExportOptions zeroStep;
    zeroStep.step = 0;
    BvhExportOptions tooLong;
    tooLong.start = 0;
    tooLong.end = 2000000000;
    tooLong.step = 1;
    BvhExportOptions zeroFrameTime, nanFrameTime;
    zeroFrameTime.frameTime = 0;
    nanFrameTime.frameTime = std::nan("");
    const std::vector<Case> cases = {
        {"null root", nullptr, {}, "no root node"},
        {"zero scale", a, zeroScale, "scale must be positive"},
        {"zero step", a, zeroStep, "frame step must be positive"},
        {"too many frames", a, tooLong, "more than 1000000 frames"},
        {"zero frame time", a, zeroFrameTime, "frame time must be positive"},
        {"frame time not a number", a, nanFrameTime, "frame time must be positive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string out = "unchanged", error;
        EXPECT_FALSE(WriteBvhText(c.root, c.opt, out, &error));
        EXPECT_EQ(out, "unchanged");
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    host().ClearScene();
    std::string out, error;
    EXPECT_FALSE(WriteBvhText(host().Root(), {}, out, &error));
    EXPECT_EQ(error, "the scene has no bones to export");
}

// A take sampled within wider bounds than a BVH file's (for a glTF file, say) is refused by the
// BVH writer as the sampling would refuse it: a chain one level deeper than a BVH reader takes
// is not written, one at that depth is, and reads back at its full depth.
TEST_F(BvhExportTest, ATakeDeeperThanABvhFileNestsIsRefused) {
    for (const int levels : {simbvh::kMaxDepth, simbvh::kMaxDepth + 1}) {
        SCOPED_TRACE(levels);
        host().ClearScene();
        SceneBuilder b;
        Node* parent = nullptr;
        for (int i = 0; i < levels; ++i)
            parent = b.Bone("b" + std::to_string(i), parent, Translation(Point3(0, 0, 1)));
        TakeOptions wide;
        wide.maxDepth = 2 * simbvh::kMaxDepth;
        Take take;
        std::string error;
        ASSERT_TRUE(SampleTake(host().Root(), wide, take, &error)) << error;
        ASSERT_EQ(take.joints.size(), static_cast<std::size_t>(levels));
        std::string out = "unchanged";
        const bool written = WriteBvhText(take, {}, out, &error);
        EXPECT_EQ(written, levels <= simbvh::kMaxDepth) << error;
        if (!written) {
            EXPECT_EQ(out, "unchanged");
            EXPECT_EQ(error, "joints nested deeper than 256: a BVH file cannot hold it");
            continue;
        }
        const auto m = simbvh::ParseBvh(out, &error);
        ASSERT_TRUE(m) << error;
        ASSERT_EQ(m->joints.size(), static_cast<std::size_t>(levels));
        EXPECT_EQ(m->joints.back().parent, levels - 2);
    }
}

}  // namespace
