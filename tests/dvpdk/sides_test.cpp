// Sides from the rest pose: which limbs stand on a figure's left, the automatic mapper that maps
// by it, what the readers of a mapping are told, and the mapping window and the motion source
// that use it.
#include <cmath>
#include <fstream>
#include <sstream>

#include "sim/bvh/bvh.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/dvpdk/models.h"
#include "tests/dvpdk/dvpdk_test_util.h"

using namespace simdv;

namespace {

const std::string kBoxing = "/usr/share/assimp/models/BVH/Boxing_Toes.bvh";

// A figure written bone by bone, each at an offset from its parent: a skeleton and where its
// bones stand at rest.
struct Rig {
    Skeleton s;
    std::vector<Vec3> rest;
    Rig& Add(const std::string& name, const std::string& parent, Vec3 offset) {
        const int p = dvtest::BoneIndex(s, parent);
        if (!parent.empty() && p < 0) ADD_FAILURE() << "no parent " << parent;
        Vec3 at = offset;
        if (p >= 0)
            for (size_t c = 0; c < 3; ++c) at[c] += rest[static_cast<size_t>(p)][c];
        s.names.push_back(name);
        s.parents.push_back(p);
        rest.push_back(at);
        return *this;
    }
};

// A humanoid in the library's axes (Y up, facing +z, its left on +x), arms out in a T. The
// knees stand kneeZ forward of the line from hip to ankle, the elbows elbowZ; toes point
// toeDir from the ankle when given; mirrored puts the bones named left on -x.
struct Shape {
    double kneeZ = 0, elbowZ = 0;
    std::optional<Vec3> toeDir;
    bool mirrored = false;
};

Rig Humanoid(const Shape& shape) {
    const double m = shape.mirrored ? -1 : 1;
    Rig r;
    r.Add("Hips", "", {0, 100, 0});
    r.Add("Spine", "Hips", {0, 15, 0}).Add("Chest", "Spine", {0, 15, 0});
    r.Add("Neck", "Chest", {0, 20, 0}).Add("Head", "Neck", {0, 10, 0});
    for (const char* side : {"Left", "Right"}) {
        const std::string x = side;
        const double s = (x == "Left" ? 1 : -1) * m;
        r.Add(x + "Shoulder", "Chest", {5 * s, 15, 0})
            .Add(x + "Arm", x + "Shoulder", {15 * s, 0, 0})
            .Add(x + "ForeArm", x + "Arm", {25 * s, 0, shape.elbowZ})
            .Add(x + "Hand", x + "ForeArm", {25 * s, 0, -shape.elbowZ});
        r.Add(x + "UpLeg", "Hips", {10 * s, 0, 0})
            .Add(x + "Leg", x + "UpLeg", {0, -45, shape.kneeZ})
            .Add(x + "Foot", x + "Leg", {0, -45, -shape.kneeZ});
        if (shape.toeDir) r.Add(x + "ToeBase", x + "Foot", *shape.toeDir);
    }
    return r;
}

// The same figure turned and in other axes: a quarter and a bit about its up, then into a Z-up
// world (x, -z, y). Sides read from where the bones stand do not depend on either.
std::vector<Vec3> Turned(const std::vector<Vec3>& rest) {
    const double a = 2.2, c = std::cos(a), s = std::sin(a);
    std::vector<Vec3> out;
    for (const Vec3& p : rest) {
        const Vec3 t{c * p[0] + s * p[2], p[1], -s * p[0] + c * p[2]};
        out.push_back({t[0], -t[2], t[1]});
    }
    return out;
}

// Boxing_Toes.bvh with Left and Right swapped in its names: the bones named left stand on the
// right. Its skeleton and rest pose.
std::string SwappedBoxingText() {
    std::ifstream in(kBoxing);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    for (auto [from, to] : {std::pair{"Left", "\x01"}, {"Right", "Left"}, {"\x01", "Right"}}) {
        const std::string f(from), t(to);
        for (size_t at = s.find(f); at != std::string::npos; at = s.find(f, at + t.size()))
            s.replace(at, f.size(), t);
    }
    return s;
}

std::optional<simbvh::Motion> SwappedBoxing() {
    std::string error;
    auto motion = simbvh::ParseBvh(SwappedBoxingText(), &error);
    if (!motion) ADD_FAILURE() << error;
    return motion;
}

Rig RigOf(const simbvh::Motion& m) {
    Rig r;
    std::vector<simbvh::Mat3> rot;
    std::vector<simbvh::Vec3> pos;
    simbvh::WorldPose(m, -1, rot, pos);
    for (size_t i = 0; i < m.joints.size(); ++i) {
        r.s.names.push_back(m.joints[i].name);
        r.s.parents.push_back(m.joints[i].parent);
        r.rest.push_back({pos[i].x, pos[i].y, pos[i].z});
    }
    return r;
}

bool HaveBoxing() {
    return std::ifstream(kBoxing).good();
}

std::string BoneAt(const Skeleton& s, const JointMap& map, int joint) {
    const int b = map[static_cast<size_t>(joint)];
    return b < 0 ? "(unmapped)" : s.names[static_cast<size_t>(b)];
}

// The rest pose tells the sides from the feet, else from the bend of the knees, else of the
// elbows; a straight T without toes, or toes straight down, cannot tell. Names that say the
// other side are mapped by where the bones stand; where the rest pose cannot tell, the names
// decide.
TEST(Sides, TheRestPoseTellsLeftFromRightAndTheMapperFollowsIt) {
    const struct {
        const char* what;
        Shape shape;
        Sides sides;  // for both pairs
        const char* why;
    } cases[] = {
        {"toes forward", {0, 0, Vec3{0, -5, 12}, false}, Sides::AsMapped, ""},
        {"toes forward, mirrored", {0, 0, Vec3{0, -5, 12}, true}, Sides::Swapped, ""},
        {"toes turned out", {0, 0, Vec3{6, -5, 10}, false}, Sides::AsMapped, ""},
        {"no toes, knees bent forward", {3, 0, {}, false}, Sides::AsMapped, ""},
        {"no toes, knees bent forward, mirrored", {3, 0, {}, true}, Sides::Swapped, ""},
        {"no toes, straight legs, elbows bent back", {0, -3, {}, false}, Sides::AsMapped, ""},
        {"no toes, straight legs, elbows bent back, mirrored",
         {0, -3, {}, true},
         Sides::Swapped,
         ""},
        {"a straight T without toes",
         {0, 0, {}, false},
         Sides::Unknown,
         "no feet with toes and no bend in the knees or elbows"},
        {"a straight T without toes, mirrored",
         {0, 0, {}, true},
         Sides::Unknown,
         "no feet with toes and no bend in the knees or elbows"},
        {"toes straight down",
         {0, 0, Vec3{0, -8, 0}, false},
         Sides::Unknown,
         "no feet with toes and no bend in the knees or elbows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Rig rig = Humanoid(c.shape);
        const JointMap byNames = AutoMap(rig.s);
        ASSERT_TRUE(IsValidMapping(byNames, rig.s.parents));
        for (const bool turned : {false, true}) {
            SCOPED_TRACE(turned ? "turned, Z up" : "as built");
            const std::vector<Vec3> rest = turned ? Turned(rig.rest) : rig.rest;
            const SideReading r = ReadSides(byNames, rest);
            EXPECT_EQ(r.arms, c.sides);
            EXPECT_EQ(r.legs, c.sides);
            EXPECT_EQ(r.why, c.why);
            const RestMapping m = AutoMapFromRest(rig.s, rest);
            EXPECT_TRUE(IsValidMapping(m.map, rig.s.parents));
            const bool swap = c.sides == Sides::Swapped;
            EXPECT_EQ(BoneAt(rig.s, m.map, kLUpperArm), swap ? "RightArm" : "LeftArm");
            EXPECT_EQ(BoneAt(rig.s, m.map, kRForeArm), swap ? "LeftForeArm" : "RightForeArm");
            EXPECT_EQ(BoneAt(rig.s, m.map, kLThigh), swap ? "RightUpLeg" : "LeftUpLeg");
            EXPECT_EQ(BoneAt(rig.s, m.map, kRFoot), swap ? "LeftFoot" : "RightFoot");
            EXPECT_EQ(BoneAt(rig.s, m.map, kChest), "Chest");
            // Once mapped by where they stand, the sides are as mapped.
            if (swap) {
                EXPECT_EQ(ReadSides(m.map, rest).legs, Sides::AsMapped);
            }
        }
    }
}

TEST(Sides, ReadingsOfMapsWithoutEnoughToTell) {
    const Rig rig = Humanoid({0, 0, Vec3{0, -5, 12}, false});
    const JointMap full = AutoMap(rig.s);
    JointMap noHead = full;
    noHead[kHead] = noHead[kNeck] = noHead[kChest] = -1;
    const SideReading headless = ReadSides(noHead, rig.rest);
    EXPECT_EQ(headless.arms, Sides::Unknown);
    EXPECT_EQ(headless.why, "no head above the hips");
    // A map without feet is read in the frame another map of the same figure gives.
    JointMap noFeet = full;
    for (int j : {kLFoot, kLToe, kRFoot, kRToe}) noFeet[static_cast<size_t>(j)] = -1;
    EXPECT_EQ(ReadSides(noFeet, rig.rest).legs, Sides::Unknown);
    EXPECT_EQ(ReadSides(noFeet, rig.rest, &full).legs, Sides::AsMapped);
    // One limb alone is judged by its side of the middle; none, not at all.
    JointMap oneArm = full;
    for (int j : {kRClavicle, kRUpperArm, kRForeArm, kRHand}) oneArm[static_cast<size_t>(j)] = -1;
    EXPECT_EQ(ReadSides(SwapSides(oneArm, true), rig.rest).arms, Sides::Swapped);
    JointMap noArms = oneArm;
    for (int j : {kLClavicle, kLUpperArm, kLForeArm, kLHand}) noArms[static_cast<size_t>(j)] = -1;
    EXPECT_EQ(ReadSides(noArms, rig.rest).arms, Sides::NotMapped);
    // Bones without a finite position count as unmapped (toes that stand nowhere tell no
    // forward); so do bones past the positions given.
    std::vector<Vec3> lost = rig.rest;
    for (const char* toe : {"LeftToeBase", "RightToeBase"})
        lost[static_cast<size_t>(dvtest::BoneIndex(rig.s, toe))] = {NAN, NAN, NAN};
    EXPECT_EQ(ReadSides(full, lost).legs, Sides::Unknown);
    for (Vec3& p : lost) p = {NAN, NAN, NAN};
    EXPECT_EQ(ReadSides(full, lost).legs, Sides::NotMapped);
    EXPECT_EQ(ReadSides(full, std::span<const Vec3>()).arms, Sides::NotMapped);
}

// What a mapping's readers are told: how each joint was matched, and a warning for each pair
// the rest pose reads against the names (the automatic mapper) or against a mapping file (used as
// written), or cannot confirm.
TEST(Sides, TheWarningsAndMatchesOfAMapping) {
    const Rig mirrored = Humanoid({0, 0, Vec3{0, -5, 12}, true});
    const Rig straight = Humanoid({0, 0, {}, false});
    const Rig agreeing = Humanoid({0, 0, Vec3{0, -5, 12}, false});
    const struct {
        const char* what;
        const Rig* rig;
        JointMap map;
        bool fromFile;
        std::vector<std::string> warnings;  // a part of each line, in order
        const char* thigh;                  // how l_thigh was matched
    } cases[] = {
        {"names and rest pose agree",
         &agreeing,
         AutoMapFromRest(agreeing.s, agreeing.rest).map,
         false,
         {},
         "name"},
        {"the automatic mapper against the names",
         &mirrored,
         AutoMapFromRest(mirrored.s, mirrored.rest).map,
         false,
         {"the character's rest pose puts the arm named left (LeftShoulder, LeftArm, LeftForeArm, "
          "LeftHand) on its right and the arm named right (RightShoulder, RightArm, RightForeArm, "
          "RightHand) on its left: the arms are mapped by where they stand, not by their names",
          "the character's rest pose puts the leg named left (LeftUpLeg, LeftLeg, LeftFoot, "
          "LeftToeBase) on its right"},
         "rest pose, names say the other side"},
        {"a mapping file against the rest pose",
         &mirrored,
         AutoMap(mirrored.s),
         true,
         {"the mapping file maps the character's right arm (LeftShoulder, LeftArm, LeftForeArm, "
          "LeftHand) to the device's left arm and its left arm (RightShoulder, RightArm, "
          "RightForeArm, RightHand) to the device's right arm, by where they stand at rest; it is "
          "used as written",
          "the mapping file maps the character's right leg (LeftUpLeg"},
         "file, the rest pose says the other side"},
        {"a mapping file that agrees", &agreeing, AutoMap(agreeing.s), true, {}, "file"},
        {"the automatic mapper where the rest pose cannot tell",
         &straight,
         AutoMapFromRest(straight.s, straight.rest).map,
         false,
         {"the sides of the character's arms and legs were not confirmed: its rest pose cannot "
          "tell its left from its right (no feet with toes and no bend in the knees or elbows); "
          "the names decide"},
         "name"},
        {"a mapping file where the rest pose cannot tell",
         &straight,
         AutoMap(straight.s),
         true,
         {"the sides of the character's arms and legs were not confirmed: its rest pose cannot "
          "tell its left from its right (no feet with toes and no bend in the knees or elbows); "
          "the mapping file decides"},
         "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MappingSides d = DescribeSides(c.rig->s, c.rig->rest, c.map, c.fromFile, "character");
        EXPECT_EQ(d.matched[kLThigh], c.thigh);
        EXPECT_EQ(d.matched[kHips], c.fromFile ? "file" : "name");
        EXPECT_EQ(d.matched[kLToe].empty(), c.map[kLToe] < 0);
        ASSERT_EQ(d.warnings.size(), c.warnings.size()) << ::testing::PrintToString(d.warnings);
        for (size_t i = 0; i < c.warnings.size(); ++i)
            EXPECT_NE(d.warnings[i].find(c.warnings[i]), std::string::npos) << d.warnings[i];
    }
}

// The mapping window plays the user: the automatic mapper maps the swapped-names character by
// where its bones stand once its initial pose is memorised (by the names before: all its bones
// stand at one point), and a mapping file is used as written.
class SidesWindowTest : public dvtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        if (!HaveBoxing()) GTEST_SKIP() << "assimp-testmodels is not installed";
        auto motion = SwappedBoxing();
        ASSERT_TRUE(motion);
        rig = RigOf(*motion);
        model = dvtest::CreateModel(rig.s);
        // Each bone's initial local matrix: no turn, its BVH offset (the library's axes are BVH's).
        for (size_t i = 0; i < motion->joints.size(); ++i) {
            std::array<float, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            const simbvh::Vec3& o = motion->joints[i].offset;
            m[12] = static_cast<float>(o.x);
            m[13] = static_cast<float>(o.y);
            m[14] = static_cast<float>(o.z);
            ASSERT_EQ(DvPdkCharacterSetLocalMatrix(model, static_cast<int32_t>(i), m.data()),
                      DVPDK_OK);
        }
    }
    std::string Mapped(int joint) {
        return BoneAt(rig.s, InspectModel(model).value().mapping, joint);
    }
    Rig rig;
    DvPdkHandle model = DVPDK_NO_HANDLE;
};

TEST_F(SidesWindowTest, TheAutomaticMapperTakesTheRestPoseAndAFileIsUsedAsWritten) {
    // Never memorised: the bones stand nowhere apart, the names decide.
    UseAutomaticMapper();
    ASSERT_EQ(DvPdkNnbOpenMappingWindow(model, 0), DVPDK_OK);
    EXPECT_EQ(Mapped(kLThigh), "LeftHip");

    ASSERT_EQ(DvPdkCharacterMemorizeInitialPose(model), DVPDK_OK);
    ASSERT_EQ(DvPdkNnbOpenMappingWindow(model, 0), DVPDK_OK);
    for (const auto& [joint, bone] : {std::pair{kLThigh, "RightHip"},
                                      {kLToe, "RightToes"},
                                      {kRUpperArm, "LeftShoulder"},
                                      {kLClavicle, "RightCollar"},
                                      {kHips, "Hips"}}) {
        SCOPED_TRACE(JointName(joint));
        EXPECT_EQ(Mapped(joint), bone);
    }
    int32_t valid = 0;
    ASSERT_EQ(DvPdkNnbIsValid(model, &valid), DVPDK_OK);
    EXPECT_EQ(valid, 1);

    // The user's file maps by the names, against where the bones stand: taken as written.
    std::string text;
    const JointMap byNames = AutoMap(rig.s);
    for (int j = 0; j < kJointCount; ++j)
        text += std::string(JointName(j)) + " = " + BoneAt(rig.s, byNames, j) + "\n";
    UseMappingText(text);
    ASSERT_EQ(DvPdkNnbOpenMappingWindow(model, 0), DVPDK_OK);
    EXPECT_EQ(Mapped(kLThigh), "LeftHip");
    EXPECT_EQ(Mapped(kRUpperArm), "RightShoulder");
}

// A motion's own map is made the same way from its BVH rest: the device's left leg takes the
// joint that stands on the motion's left, whatever its name.
TEST_F(SidesWindowTest, AMotionsJointsAreMappedByWhereTheyStand) {
    std::string error;
    ASSERT_TRUE(LoadMotion(device, SwappedBoxingText(), std::nullopt, &error)) << error;
    const JointMap map = MotionMap(device);
    EXPECT_EQ(BoneAt(rig.s, map, kLThigh), "RightHip");
    EXPECT_EQ(BoneAt(rig.s, map, kLHand), "RightWrist");
    EXPECT_EQ(BoneAt(rig.s, map, kRFoot), "LeftAnkle");
}

}  // namespace
