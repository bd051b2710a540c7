// BVH import on real capture files: the bone hierarchy, rest pose at time 0, keys, and world
// positions in host axes against values worked out independently from the file (a separate
// column-vector reading, then host (x, y, z) = bvh (x, -z, y)).
#include "sim/host/bvh_import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "scene_test_util.h"
#include "sim/host/importer.h"
#include "sim/host/notify.h"
#include "sim/host/objects.h"
#include "sim/host/scenefile.h"

namespace {

using namespace sim;

const std::string kBvhDir = "/usr/share/assimp/models/BVH/";
constexpr float kPosTol = dvtest::kMocapPositionNoise;

// A top-level node gives an empty string, so the tables below can name "no parent" without naming
// the scene root. The node passed in must have a parent, so the scene root itself is not a valid
// argument.
std::string ParentName(Node* n) {
    return n->Parent()->IsRoot() ? "" : n->Parent()->NameUtf8();
}

class BvhImportTest : public scene_test::SceneFixture {};

TEST_F(BvhImportTest, MotionFileBecomesKeyedBones) {
    std::uint64_t imports = BroadcastCount(NOTIFY_PRE_IMPORT);
    BvhImportResult r;
    std::string error;
    ASSERT_TRUE(ImportBvh(kBvhDir + "01_01.bvh", BvhImportOptions{}, &r, &error)) << error;
    EXPECT_EQ(BroadcastCount(NOTIFY_PRE_IMPORT), imports + 1);
    ASSERT_EQ(r.joints.size(), 31u);
    EXPECT_TRUE(r.nubs.empty());
    EXPECT_EQ(host().AllNodes().size(), 31u);
    EXPECT_EQ(r.frames, 2752);
    EXPECT_EQ(r.lastKeyTime, 2752 * 160);
    EXPECT_GE(host().AnimRange().End(), 2752 * 160);

    struct Link {
        const char* joint;
        const char* parent;
    };
    for (const Link& l : std::vector<Link>{{"Hips", ""},
                                           {"LHipJoint", "Hips"},
                                           {"LeftToeBase", "LeftFoot"},
                                           {"Neck1", "Neck"},
                                           {"LeftShoulder", "Spine1"},
                                           {"LThumb", "LeftHand"},
                                           {"RFingers", "RightFingerBase"}}) {
        SCOPED_TRACE(l.joint);
        Node* n = host().FindNode(l.joint);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(ParentName(n), l.parent);
        EXPECT_TRUE(n->BoneOn());
        ASSERT_NE(n->GetObjectRef(), nullptr);
        EXPECT_EQ(n->GetObjectRef()->ClassID(), BONE_OBJ_CLASSID);
    }
    EXPECT_EQ(host().FindNode("Hips")->Children().size(), 3u);

    // A joint's End Site is its bone's length (its tip, in host axes); a joint without one has
    // none.
    std::string why;
    const auto file = simbvh::LoadBvhFile(kBvhDir + "01_01.bvh", &why);
    ASSERT_TRUE(file) << why;
    int ends = 0;
    for (const simbvh::Joint& j : file->joints) {
        SCOPED_TRACE(j.name);
        const Point3 tip = BoneTipOf(host().FindNode(j.name));
        scene_test::ExpectPointNear(tip, j.hasEndSite ? BvhToHostPoint(j.endSite) : Point3(), 0);
        ends += j.hasEndSite ? 1 : 0;
    }
    EXPECT_GE(ends, 5);  // head, hands, toes

    // Rest pose at time 0: no rotation, each joint at its OFFSET in host axes.
    Node* upLeg = host().FindNode("LeftUpLeg");
    Matrix3 rest = upLeg->Controller()->Evaluate(0);
    scene_test::ExpectMatrixNear(rest, TransMatrix(Point3(1.36306f, -0.83929f, -1.79463f)));
    EXPECT_EQ(upLeg->Controller()->NumKeys(), 2753);

    // Frame 100 stands at time 101 * 160.
    struct World {
        const char* joint;
        Point3 pos;
    };
    const TimeValue t = 101 * 160;
    for (const World& w : std::vector<World>{{"Hips", {9.47050f, 18.20810f, 17.85490f}},
                                             {"LeftUpLeg", {10.59369f, 17.40373f, 15.88653f}},
                                             {"RightToeBase", {7.26767f, 17.01097f, 1.09580f}},
                                             {"Head", {9.70263f, 16.50125f, 25.24448f}},
                                             {"LeftHand", {13.95439f, 14.72545f, 18.84187f}}}) {
        SCOPED_TRACE(w.joint);
        scene_test::ExpectPointNear(host().FindNode(w.joint)->GetNodeTM(t).GetTrans(), w.pos,
                                    kPosTol);
    }
}

TEST_F(BvhImportTest, SkeletonOnlyWithNubsAndScale) {
    BvhImportOptions opt;
    opt.motion = false;
    opt.endSites = true;
    opt.scale = 0.5f;
    // Created before the import, so the skeleton can be attached under a node that is already in
    // the scene.
    Node* holder = SceneBuilder().Dummy("Holder");
    opt.parent = holder;
    BvhImportResult r;
    std::string error;
    ASSERT_TRUE(ImportBvh(kBvhDir + "Boxing_Toes.bvh", opt, &r, &error)) << error;
    ASSERT_EQ(r.joints.size(), 21u);
    ASSERT_EQ(r.nubs.size(), 5u);
    // The file holds 3069 frames, but the result counts those that were keyed.
    EXPECT_EQ(r.frames, 0);
    EXPECT_EQ(ParentName(r.joints[0]), "Holder");
    // An extra node is named after its joint with " Nub" added, and the list follows the file's
    // order, in which Head has the first End Site.
    EXPECT_EQ(r.nubs[0]->NameUtf8(), "Head Nub");
    EXPECT_EQ(ParentName(r.nubs[0]), "Head");
    for (Node* n : r.joints) EXPECT_EQ(n->Controller()->NumKeys(), 0) << n->NameUtf8();

    struct World {
        const char* node;
        Point3 pos;
    };
    // All lengths are halved, End Sites included. RightToes has OFFSET (0, -6.5, 15) in the file,
    // so its host y is -15 * 0.5 = -7.5. The wrist's nub stands 42.02103 - 34.52103 = 7.5 beyond
    // the wrist, which is 15 in file units.
    for (const World& w : std::vector<World>{{"LeftWrist", {34.52103f, 0, 26.551525f}},
                                             {"RightToes", {-6.0f, -7.5f, -46.07715f}},
                                             {"LeftWrist Nub", {42.02103f, 0, 26.551525f}},
                                             {"Head Nub", {0, 0, 40.551525f}}}) {
        SCOPED_TRACE(w.node);
        Node* n = host().FindNode(w.node);
        ASSERT_NE(n, nullptr);
        scene_test::ExpectPointNear(n->GetNodeTM(0).GetTrans(), w.pos, kPosTol);
        // No motion: the rest pose holds at every time.
        scene_test::ExpectPointNear(n->GetNodeTM(4800).GetTrans(), w.pos, kPosTol);
    }
}

// Small whole numbers and quarter turns, so each expected position can be worked out by hand.
TEST_F(BvhImportTest, AxisRuleConjugatesRotations) {
    // A turn about the file's up axis (y) is a turn about the host's up axis (z) by the same angle,
    // and positions map as (x, -z, y).
    const std::string text =
        "HIERARCHY\nROOT A\n{\n OFFSET 1 2 3\n CHANNELS 1 Yrotation\n JOINT B\n {\n  OFFSET 0 0 "
        "-4\n"
        "  CHANNELS 1 Xrotation\n }\n}\nMOTION\nFrames: 1\nFrame Time: 0.1\n90 90\n";
    std::string error;
    auto m = simbvh::ParseBvh(text, &error);
    ASSERT_TRUE(m.has_value()) << error;
    BvhImportResult r;
    ASSERT_TRUE(ImportBvhMotion(*m, BvhImportOptions{}, &r, &error)) << error;
    Node* a = r.joints[0];
    Node* b = r.joints[1];
    // The OFFSET (1, 2, 3) becomes (1, -3, 2).
    scene_test::ExpectPointNear(a->GetNodeTM(0).GetTrans(), Point3(1, -3, 2));
    // B's OFFSET (0, 0, -4) becomes (0, 4, 0) and, with no rotation in the rest pose, adds to A's
    // position: (1, -3 + 4, 2).
    scene_test::ExpectPointNear(b->GetNodeTM(0).GetTrans(), Point3(1, 1, 2));
    // At frame 0 (time 160) A turns 90 degrees about host z: B's offset (0, 4, 0) goes to (-4, 0,
    // 0).
    Matrix3 wa = a->GetNodeTM(160);
    // VectorTransform applies the rotation without the translation, so this looks at the direction
    // of the turn alone: x goes to y.
    scene_test::ExpectPointNear(VectorTransform(wa, Point3(1, 0, 0)), Point3(0, 1, 0));
    // A's position (1, -3, 2) plus the turned offset (-4, 0, 0).
    scene_test::ExpectPointNear(b->GetNodeTM(160).GetTrans(), Point3(-3, -3, 2));
    // B's own 90 degrees about the file's x axis is about the host's x axis: its y goes to z, and
    // then A's turn leaves z alone.
    scene_test::ExpectPointNear(VectorTransform(b->GetNodeTM(160), Point3(0, 1, 0)),
                                Point3(0, 0, 1));
}

TEST_F(BvhImportTest, RefusedImportsLeaveTheSceneAlone) {
    SceneBuilder().Dummy("Keep");
    std::uint64_t imports = BroadcastCount(NOTIFY_PRE_IMPORT);
    struct Case {
        const char* label;
        std::string path;
        BvhImportOptions opt;
        const char* error;
    };
    auto with = [](auto change) {
        BvhImportOptions o;
        change(o);
        return o;
    };
    const std::string good = kBvhDir + "01_01.bvh";
    const std::vector<Case> cases = {
        {"missing file", "/nonexistent/a.bvh", {}, "/nonexistent/a.bvh: not found"},
        {"not a bvh file",
         kBvhDir + "01_nn.bvh.source.txt",
         {},
         "line 1: not a BVH file (expected HIERARCHY"},
        {"zero scale", good, with([](auto& o) { o.scale = 0; }), "scale must be positive"},
        {"negative scale", good, with([](auto& o) { o.scale = -2; }), "scale must be positive"},
        {"nan scale", good,
         with([](auto& o) { o.scale = std::numeric_limits<float>::quiet_NaN(); }),
         "scale must be positive"},
        {"zero frame spacing", good, with([](auto& o) { o.ticksPerFrame = 0; }),
         "ticks per frame must be positive"},
        {"motion past the time line", good,
         with([](auto& o) { o.ticksPerFrame = std::numeric_limits<TimeValue>::max() / 1000; }),
         "too long for the time line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        EXPECT_FALSE(ImportBvh(c.path, c.opt, nullptr, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << "error was: " << error;
        EXPECT_EQ(host().AllNodes().size(), 1u);
        EXPECT_EQ(BroadcastCount(NOTIFY_PRE_IMPORT), imports);
    }

    // Values a float holds, which the scale or the position channels carry beyond the float range.
    const std::string big =
        "HIERARCHY\nROOT Hips\n{\nOFFSET 0 1e38 0\nCHANNELS 3 Xposition Yposition Zposition\n"
        "JOINT Leg\n{\nOFFSET 0 -1 0\nCHANNELS 0\nEnd Site\n{\nOFFSET 0 -2e38 0\n}\n}\n}\n"
        "MOTION\nFrames: 2\nFrame Time: 0.1\n0 0 0\n0 3e38 0\n";
    const auto motion = simbvh::ParseBvh(big, nullptr);
    ASSERT_TRUE(motion.has_value());
    struct Scaled {
        const char* label;
        float scale;
        bool motion;
        const char* error;
    };
    const std::vector<Scaled> scaled = {
        {"offset scaled", 4.0f, false, "joint 'Hips': OFFSET beyond the float range"},
        {"end site scaled", 2.0f, false, "joint 'Leg': End Site beyond the float range"},
        {"a position channel scaled", 1.5f, true,
         "joint 'Hips', frame 1: position beyond the float range"},
    };
    for (const Scaled& c : scaled) {
        SCOPED_TRACE(c.label);
        BvhImportOptions o;
        o.scale = c.scale;
        o.motion = c.motion;
        std::string error;
        EXPECT_FALSE(ImportBvhMotion(*motion, o, nullptr, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << "error was: " << error;
        EXPECT_EQ(host().AllNodes().size(), 1u);
    }
    // Each value a float: imported, and the scene saves, though the End Site's length (its
    // squares summed in float) is beyond the float range: a bone's box is worked out in double.
    BvhImportOptions o;
    o.motion = false;
    std::string error;
    EXPECT_TRUE(ImportBvhMotion(*motion, o, nullptr, &error)) << error;
    std::vector<uint8_t> file;
    EXPECT_TRUE(SerializeScene(file, &error)) << error;
}

// A bone's box, which every importer makes from the bone's tips: whatever tips a float holds,
// a box the scene file holds, holding the bone's origin and its tips.
TEST(BoneBox, EveryTipAFloatHoldsGivesABoxTheSceneHolds) {
    const float top = std::numeric_limits<float>::max();
    const std::vector<std::vector<Point3>> cases = {
        {Point3(0, 10, 0)},
        {Point3(0, 1e20f, 0), Point3(-3, 0, 0)},
        {Point3(top, -top, top)},
        {},
    };
    for (const auto& tips : cases) {
        const Box3 b = BoneObjectBox(tips, 2.0f);
        for (float v : {b.pmin.x, b.pmin.y, b.pmin.z, b.pmax.x, b.pmax.y, b.pmax.z})
            EXPECT_TRUE(std::isfinite(v)) << v;
        for (const Point3& p : tips)
            for (int k = 0; k < 3; ++k) {
                EXPECT_LE(b.pmin[k], p[k]);
                EXPECT_GE(b.pmax[k], p[k]);
            }
        EXPECT_LT(b.pmin.x, 0.0f);  // never flat: widened on every side
        EXPECT_GT(b.pmax.x, 0.0f);
    }
}

// The importer's one entry: the format by extension, checks that touch
// nothing, and the choice of keying the motion.
TEST_F(BvhImportTest, TheImporterPicksTheReaderByExtensionAndChecksFirst) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    // The extension is in capitals to show that the choice of reader ignores case. The process id
    // keeps test runs side by side from sharing a file.
    const std::string upper = (dir / ("importer-" + std::to_string(getpid()) + ".BVH")).string();
    const std::string other = (dir / ("importer-" + std::to_string(getpid()) + ".note")).string();
    std::filesystem::copy_file(kBvhDir + "Boxing_Toes.bvh", upper,
                               std::filesystem::copy_options::overwrite_existing);
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before it is read.
    std::ofstream(other) << "a note\n";
    const std::uint64_t imports = BroadcastCount(NOTIFY_PRE_IMPORT);

    std::string error;
    EXPECT_TRUE(CheckImportFile(upper, &error)) << error;
    EXPECT_FALSE(CheckImportFile(other, &error));
    // A result of 0 from rfind with start position 0 means that the message begins with this text.
    // The rest of it is left open.
    EXPECT_EQ(error.rfind(other + ": not a format the importer reads (it reads .bvh", 0), 0u)
        << error;
    EXPECT_FALSE(ImportFile(other, {}, &error));
    EXPECT_FALSE(ImportFile("/nonexistent/a.bvh", {}, &error));
    EXPECT_EQ(error, "/nonexistent/a.bvh: not found");
    EXPECT_TRUE(host().AllNodes().empty());
    EXPECT_EQ(BroadcastCount(NOTIFY_PRE_IMPORT), imports);

    ImportFileOptions still;
    still.motion = false;
    ASSERT_TRUE(ImportFile(upper, still, &error)) << error;
    // The earlier check and the two refused imports sent no notification, so this import is the
    // first to count.
    EXPECT_EQ(BroadcastCount(NOTIFY_PRE_IMPORT), imports + 1);
    Node* hips = host().FindNode("Hips");
    ASSERT_NE(hips, nullptr);
    EXPECT_EQ(hips->Controller()->NumKeys(), 0);
    // Both imports create a node named Hips, so the first must go before the second is looked up
    // by name. The old pointer is replaced below.
    host().ClearScene();
    ASSERT_TRUE(ImportFile(upper, {}, &error)) << error;
    hips = host().FindNode("Hips");
    ASSERT_NE(hips, nullptr);
    // More than one key means that frames were keyed and not just the rest pose, so default
    // options include the motion.
    EXPECT_GT(hips->Controller()->NumKeys(), 1);
    std::filesystem::remove(upper);
    std::filesystem::remove(other);
}

}  // namespace
