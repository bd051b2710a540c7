// The automatic mapper, mapping files, the validity rule and the mapping
// window's outcomes.
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/dvpdk/models.h"
#include "tests/dvpdk/dvpdk_test_util.h"

using namespace simdv;
using dvtest::SkeletonBuilder;

namespace {

// LoadBvh joins this to a bare file name by plain concatenation, so the trailing slash has to
// stay. The path is absolute: the captures are expected on the machine that runs the tests, and
// nothing here creates them.
const char* const kBvhDir = "/usr/share/assimp/models/BVH/";

// Returns a value, so it cannot use a fatal assertion. A read error is recorded with the reader's
// message and an empty skeleton comes back. The case table is still built to its end, and the
// mapper test then stops at that case because its skeleton has no names.
Skeleton LoadBvh(const char* file) {
    std::string error;
    std::optional<Skeleton> s = ReadBvhSkeleton(std::string(kBvhDir) + file, &error);
    if (!s) ADD_FAILURE() << error;
    return s.value_or(Skeleton{});
}

// One shared prefix stands before the side word in each name. Three spine bones lie between hips
// and neck, while there are only two joints for them, so the case table expects the first as
// spine, the last as chest and "Spine1" left out. The head top, the fingers and the toe ends are
// extra bones that no joint may take.
Skeleton PrefixedNames() {
    SkeletonBuilder b;
    b.Add("mixamorig:Hips");
    b.Chain({"mixamorig:Spine", "mixamorig:Spine1", "mixamorig:Spine2", "mixamorig:Neck",
             "mixamorig:Head", "mixamorig:HeadTop_End"},
            "mixamorig:Hips");
    // Each bone is added after its parent, and p serves for both names: with "Left",
    // "mixamorig:LeftArm" hangs from "mixamorig:LeftShoulder". The order matters because a parent
    // index that points forward makes AutoMap give up with an empty map.
    for (const char* side : {"Left", "Right"}) {
        const std::string p = std::string("mixamorig:") + side;
        b.Add(p + "Shoulder", "mixamorig:Spine2")
            .Add(p + "Arm", p + "Shoulder")
            .Add(p + "ForeArm", p + "Arm")
            .Add(p + "Hand", p + "ForeArm")
            .Add(p + "HandThumb1", p + "Hand")
            .Add(p + "HandIndex1", p + "Hand")
            .Add(p + "UpLeg", "mixamorig:Hips")
            .Add(p + "Leg", p + "UpLeg")
            .Add(p + "Foot", p + "Leg")
            .Add(p + "ToeBase", p + "Foot")
            .Add(p + "Toe_End", p + "ToeBase");
    }
    return b.s;
}

// The side is a single letter in the middle of the name, as in "Bip01 L Calf". The limbs also hang
// in unusual places: the thighs from the first spine bone instead of the pelvis, and the clavicles
// from the neck instead of the chest. A mapper or a validity rule that insists on the usual
// parents fails here.
Skeleton Biped() {
    SkeletonBuilder b;
    // The root bone is not the hips: the case table expects "Bip01 Pelvis". The pelvis is not the
    // root's first child either, since the footsteps bone comes before it.
    b.Add("Bip01").Add("Bip01 Footsteps", "Bip01").Add("Bip01 Pelvis", "Bip01");
    b.Chain({"Bip01 Spine", "Bip01 Spine1", "Bip01 Neck", "Bip01 Head", "Bip01 HeadNub"},
            "Bip01 Pelvis");
    for (const char* s : {"L", "R"}) {
        const std::string p = std::string("Bip01 ") + s + " ";
        b.Add(p + "Thigh", "Bip01 Spine")
            .Add(p + "Calf", p + "Thigh")
            .Add(p + "Foot", p + "Calf")
            .Add(p + "Toe0", p + "Foot")
            .Add(p + "Clavicle", "Bip01 Neck")
            .Add(p + "UpperArm", p + "Clavicle")
            .Add(p + "Forearm", p + "UpperArm")
            .Add(p + "Hand", p + "Forearm")
            .Add(p + "Finger0", p + "Hand")
            .Add(p + "Finger1", p + "Hand");
    }
    return b.s;
}

// The side is a suffix, and a "root" bone sits above the pelvis. The twist bones are leaves that
// share a parent with the next limb bone and are added before it, so taking the first child of
// "upperarm_l" would give "upperarm_twist_01_l" as the forearm instead of "lowerarm_l".
Skeleton GameEngine() {
    SkeletonBuilder b;
    b.Add("root").Add("pelvis", "root");
    b.Chain({"spine_01", "spine_02", "spine_03", "neck_01", "head"}, "pelvis");
    for (const char* s : {"l", "r"}) {
        const std::string x = std::string("_") + s;
        b.Add("clavicle" + x, "spine_03")
            .Add("upperarm" + x, "clavicle" + x)
            .Add("upperarm_twist_01" + x, "upperarm" + x)
            .Add("lowerarm" + x, "upperarm" + x)
            .Add("hand" + x, "lowerarm" + x)
            .Add("thigh" + x, "pelvis")
            .Add("thigh_twist_01" + x, "thigh" + x)
            .Add("calf" + x, "thigh" + x)
            .Add("foot" + x, "calf" + x)
            .Add("ball" + x, "foot" + x);
    }
    return b.s;
}

// The side is a prefix with an underscore. Upper and lower limb bones differ only in the first
// word, so "L_UpperArm" and "L_LowerArm" have to be told apart by that word or by their order in
// the chain.
Skeleton Underscored() {
    SkeletonBuilder b;
    b.Add("Hips").Chain({"Spine", "Chest", "Neck", "Head"}, "Hips");
    for (const char* s : {"L_", "R_"}) {
        const std::string x = s;
        b.Add(x + "Clavicle", "Chest")
            .Add(x + "UpperArm", x + "Clavicle")
            .Add(x + "LowerArm", x + "UpperArm")
            .Add(x + "Hand", x + "LowerArm")
            .Add(x + "UpperLeg", "Hips")
            .Add(x + "LowerLeg", x + "UpperLeg")
            .Add(x + "Foot", x + "LowerLeg")
            .Add(x + "Toe", x + "Foot");
    }
    return b.s;
}

// Short names without a collar: "Shoulder" is the upper arm here, and the
// legs have no toes.
Skeleton ShortNoCollar() {
    SkeletonBuilder b;
    // The torso has a single bone between hips and neck. It counts as the chest, so the expected
    // map has no spine joint.
    b.Add("Hips").Chain({"Chest", "Neck", "Head"}, "Hips");
    for (const char* s : {"Left", "Right"}) {
        const std::string x = s;
        // The upper arm hangs straight from the chest, with no bone that could be the clavicle.
        b.Add(x + "Shoulder", "Chest")
            .Add(x + "Elbow", x + "Shoulder")
            .Add(x + "Wrist", x + "Elbow");
        // "LeftHip" is a thigh while "Hips" is the pelvis, so the side word has to decide between
        // them.
        b.Add(x + "Hip", "Hips").Add(x + "Knee", x + "Hip").Add(x + "Ankle", x + "Knee");
    }
    return b.s;
}

// Torso and forearm bones with meaningless names: the topology places them.
Skeleton Unnamed() {
    SkeletonBuilder b;
    // "Bone1" and "Bone2" can be placed only by where they lie: between the named pelvis and the
    // named neck, the lower one is the spine and the upper one the chest.
    b.Add("Pelvis").Chain({"Bone1", "Bone2", "Neck", "Head"}, "Pelvis");
    for (const char* s : {"L_", "R_"}) {
        const std::string x = s;
        // "L_Segment" says nothing by itself, but it lies between an arm and a hand and so must be
        // the forearm. The arm hangs straight from "Bone2", which leaves the clavicle unmapped.
        b.Add(x + "Arm", "Bone2").Add(x + "Segment", x + "Arm").Add(x + "Hand", x + "Segment");
        // The same holds for the leg: "L_Part" lies between thigh and foot and has to come out as
        // the calf.
        b.Add(x + "Thigh", "Pelvis").Add(x + "Part", x + "Thigh").Add(x + "Foot", x + "Part");
    }
    return b.s;
}

// "B_" names with tag letters ("Root_Pelvis_L" holds the legs, "Root_Pelvis_T" the torso): the
// legs hang from a lower pelvis that comes first among the hips' children, the arms from the last
// spine bone, and face bones from the neck bone, which is the head.
Skeleton TaggedWithFace() {
    SkeletonBuilder b;
    b.Add("B_Root_Pelvis_L").Add("B_LowerPelvis", "B_Root_Pelvis_L");
    // The chain starts with a second pelvis bone that is neither hips nor spine in the expected
    // map: the spine is "B_Spine1". At the top, "B_Root_Neck_T" is the neck, which leaves the bone
    // called "B_Neck" as the head.
    b.Chain({"B_Root_Pelvis_T", "B_Spine1", "B_Spine2", "B_Spine3", "B_Root_Neck_T", "B_Neck"},
            "B_Root_Pelvis_L");
    // Some face bones carry the same "_Left" and "_Right" endings as the limbs, so a side mark
    // alone must not make a bone part of an arm or a leg.
    for (const char* face : {"B_UpperLip", "B_Jaw", "B_Eye_Left", "B_EyeBrow_Right", "B_Cheek_Left",
                             "B_MouthCorner_Right", "B_PTail1"})
        b.Add(face, "B_Neck");
    b.Add("B_LowerLip", "B_Jaw");
    for (const char* side : {"_Left", "_Right"}) {
        const std::string x = side;
        // "B_Hip_Left" is the thigh here. It lies two levels below the hips, because the lower
        // pelvis stands between them.
        b.Add("B_Hip" + x, "B_LowerPelvis")
            .Add("B_Knee" + x, "B_Hip" + x)
            .Add("B_Ankle" + x, "B_Knee" + x)
            .Add("B_Toe" + x, "B_Ankle" + x);
        b.Add("B_Clavicle" + x, "B_Spine3")
            .Add("B_UpperArm" + x, "B_Clavicle" + x)
            .Add("B_ForeArm" + x, "B_UpperArm" + x)
            .Add("B_Hand" + x, "B_ForeArm" + x)
            .Add("B_Finger1" + x, "B_Hand" + x)
            .Add("B_Thumb1" + x, "B_Hand" + x);
    }
    return b.s;
}

// One skeleton and its complete answer. The answer holds bone names instead of indices, so bones
// can be added to a builder without renumbering the table.
struct MapperCase {
    const char* family;
    Skeleton skeleton;
    std::map<int, std::string> expected;  // joints not listed stay unmapped
};

// Writes the expected map of a symmetric skeleton from its middle joints and one side. With prefix
// set, "Left" and "Arm" give "LeftArm" for the left upper arm and "RightArm" for the joint four
// places on. Without it the side goes last: "upperarm" and "_l" give "upperarm_l". The middle
// joints come by value, so the copy can be filled and returned.
std::map<int, std::string> Sided(std::map<int, std::string> common,
                                 const std::map<int, std::string>& left, const char* l,
                                 const char* r, bool prefix) {
    for (const auto& [joint, bone] : left) {
        common[joint] = prefix ? l + bone : bone + l;
        // Right joints follow the left ones at the same distance in arms and legs.
        static_assert(kRClavicle - kLClavicle == 4 && kRThigh - kLThigh == 4);
        common[joint + 4] = prefix ? r + bone : bone + r;
    }
    return common;
}

// Builds the table anew on each call, which reads the two capture files from disk. To add a naming
// family, add a builder and a row here. List each joint that should be found, since a joint left
// out of the row is checked to be unmapped.
std::vector<MapperCase> Cases() {
    std::vector<MapperCase> c;
    // "LeftShoulder" is the clavicle here, because "LeftArm" follows it as the upper arm.
    c.push_back({"CMU 01_01.bvh", LoadBvh("01_01.bvh"),
                 Sided({{kHips, "Hips"},
                        {kSpine, "LowerBack"},
                        {kChest, "Spine1"},
                        {kNeck, "Neck"},
                        {kHead, "Head"}},
                       {{kLClavicle, "Shoulder"},
                        {kLUpperArm, "Arm"},
                        {kLForeArm, "ForeArm"},
                        {kLHand, "Hand"},
                        {kLThigh, "UpLeg"},
                        {kLCalf, "Leg"},
                        {kLFoot, "Foot"},
                        {kLToe, "ToeBase"}},
                       "Left", "Right", true)});
    // The same name, "LeftShoulder", is the upper arm here, because "LeftCollar" takes the
    // clavicle. Together with the row above, this shows that a shoulder cannot be settled from its
    // name alone.
    c.push_back(
        {"Boxing_Toes.bvh", LoadBvh("Boxing_Toes.bvh"),
         Sided(
             {{kHips, "Hips"}, {kSpine, "Ab"}, {kChest, "Chest"}, {kNeck, "Neck"}, {kHead, "Head"}},
             {{kLClavicle, "Collar"},
              {kLUpperArm, "Shoulder"},
              {kLForeArm, "Elbow"},
              {kLHand, "Wrist"},
              {kLThigh, "Hip"},
              {kLCalf, "Knee"},
              {kLFoot, "Ankle"},
              {kLToe, "Toes"}},
             "Left", "Right", true)});
    // The side arguments carry the whole shared prefix, since Sided puts nothing between side and
    // bone: "mixamorig:Left" and "UpLeg" give "mixamorig:LeftUpLeg".
    c.push_back({"prefixed", PrefixedNames(),
                 Sided({{kHips, "mixamorig:Hips"},
                        {kSpine, "mixamorig:Spine"},
                        {kChest, "mixamorig:Spine2"},
                        {kNeck, "mixamorig:Neck"},
                        {kHead, "mixamorig:Head"}},
                       {{kLClavicle, "Shoulder"},
                        {kLUpperArm, "Arm"},
                        {kLForeArm, "ForeArm"},
                        {kLHand, "Hand"},
                        {kLThigh, "UpLeg"},
                        {kLCalf, "Leg"},
                        {kLFoot, "Foot"},
                        {kLToe, "ToeBase"}},
                       "mixamorig:Left", "mixamorig:Right", true)});
    // The blank at the end of "Bip01 L " belongs to the bone name. Without it the row would look
    // for "Bip01 LCalf".
    c.push_back({"biped", Biped(),
                 Sided({{kHips, "Bip01 Pelvis"},
                        {kSpine, "Bip01 Spine"},
                        {kChest, "Bip01 Spine1"},
                        {kNeck, "Bip01 Neck"},
                        {kHead, "Bip01 Head"}},
                       {{kLClavicle, "Clavicle"},
                        {kLUpperArm, "UpperArm"},
                        {kLForeArm, "Forearm"},
                        {kLHand, "Hand"},
                        {kLThigh, "Thigh"},
                        {kLCalf, "Calf"},
                        {kLFoot, "Foot"},
                        {kLToe, "Toe0"}},
                       "Bip01 L ", "Bip01 R ", true)});
    // Passing false puts the side last, as in "foot_r". The toe joint is expected on the bone
    // called "ball", and neither "spine_02" nor a twist bone may appear in the map.
    c.push_back({"suffixed", GameEngine(),
                 Sided({{kHips, "pelvis"},
                        {kSpine, "spine_01"},
                        {kChest, "spine_03"},
                        {kNeck, "neck_01"},
                        {kHead, "head"}},
                       {{kLClavicle, "clavicle"},
                        {kLUpperArm, "upperarm"},
                        {kLForeArm, "lowerarm"},
                        {kLHand, "hand"},
                        {kLThigh, "thigh"},
                        {kLCalf, "calf"},
                        {kLFoot, "foot"},
                        {kLToe, "ball"}},
                       "_l", "_r", false)});
    c.push_back({"underscored", Underscored(),
                 Sided({{kHips, "Hips"},
                        {kSpine, "Spine"},
                        {kChest, "Chest"},
                        {kNeck, "Neck"},
                        {kHead, "Head"}},
                       {{kLClavicle, "Clavicle"},
                        {kLUpperArm, "UpperArm"},
                        {kLForeArm, "LowerArm"},
                        {kLHand, "Hand"},
                        {kLThigh, "UpperLeg"},
                        {kLCalf, "LowerLeg"},
                        {kLFoot, "Foot"},
                        {kLToe, "Toe"}},
                       "L_", "R_", true)});
    // Spine, clavicles and toes are missing from the row on purpose. The mapper has to leave them
    // unmapped and not fill them with a neighbouring bone, and the result still has to be valid.
    c.push_back({"short names, no collar, no toes", ShortNoCollar(),
                 Sided({{kHips, "Hips"}, {kChest, "Chest"}, {kNeck, "Neck"}, {kHead, "Head"}},
                       {{kLUpperArm, "Shoulder"},
                        {kLForeArm, "Elbow"},
                        {kLHand, "Wrist"},
                        {kLThigh, "Hip"},
                        {kLCalf, "Knee"},
                        {kLFoot, "Ankle"}},
                       "Left", "Right", true)});
    // "B_LowerPelvis", "B_Root_Pelvis_T" and "B_Spine2" lie on the paths between mapped bones but
    // are not listed, so the mapper has to pass over them.
    c.push_back({"tagged, face bones, lower pelvis", TaggedWithFace(),
                 Sided({{kHips, "B_Root_Pelvis_L"},
                        {kSpine, "B_Spine1"},
                        {kChest, "B_Spine3"},
                        {kNeck, "B_Root_Neck_T"},
                        {kHead, "B_Neck"}},
                       {{kLClavicle, "B_Clavicle"},
                        {kLUpperArm, "B_UpperArm"},
                        {kLForeArm, "B_ForeArm"},
                        {kLHand, "B_Hand"},
                        {kLThigh, "B_Hip"},
                        {kLCalf, "B_Knee"},
                        {kLFoot, "B_Ankle"},
                        {kLToe, "B_Toe"}},
                       "_Left", "_Right", false)});
    // The row lists no clavicles and no toes, as the skeleton has none. The torso, "Segment" and
    // "Part" entries are the ones that need the topology.
    c.push_back({"meaningless names", Unnamed(),
                 Sided({{kHips, "Pelvis"},
                        {kSpine, "Bone1"},
                        {kChest, "Bone2"},
                        {kNeck, "Neck"},
                        {kHead, "Head"}},
                       {{kLUpperArm, "Arm"},
                        {kLForeArm, "Segment"},
                        {kLHand, "Hand"},
                        {kLThigh, "Thigh"},
                        {kLCalf, "Part"},
                        {kLFoot, "Foot"}},
                       "L_", "R_", true)});
    return c;
}

// Compares all joints of each family by bone name, so a failure shows the wrong bone and not just
// a number, with the family and the joint in the trace.
TEST(Mapper, FindsTheJointsOfEveryNamingFamily) {
    for (const MapperCase& c : Cases()) {
        SCOPED_TRACE(c.family);
        // Fatal on purpose: an empty skeleton means that a capture could not be read, and
        // comparing its joints would only add noise to the failure already recorded.
        ASSERT_FALSE(c.skeleton.names.empty());
        const JointMap map = AutoMap(c.skeleton);
        for (int j = 0; j < kJointCount; ++j) {
            SCOPED_TRACE(JointName(j));
            // A joint missing from the expected map must be unmapped, so one match too many fails
            // just like a wrong one.
            const auto it = c.expected.find(j);
            const int bone = map[static_cast<size_t>(j)];
            // The sign is tested before the cast: -1 turned into size_t would index far outside
            // the names.
            const std::string got =
                bone < 0 ? "(unmapped)" : c.skeleton.names[static_cast<size_t>(bone)];
            EXPECT_EQ(got, it == c.expected.end() ? "(unmapped)" : it->second);
        }
        // The rule has to accept what the mapper finds, also for the families that lack a spine,
        // clavicles or toes.
        EXPECT_TRUE(IsValidMapping(map, c.skeleton.parents));
    }
}

// NameNamesJoint sees one name and one joint, with no skeleton, so it can only say whether the
// name by itself stands for that joint. "Spine1" is a row that must be false: AutoMap places such
// a bone as the chest of the biped, yet its name does not say chest.
TEST(Mapper, TellsANameMatchFromATopologyMatch) {
    const struct {
        const char* bone;
        int joint;
        bool byName;
    } cases[] = {
        {"Hips", kHips, true},
        {"mixamorig:LeftForeArm", kLForeArm, true},
        {"Bip01 L Calf", kLCalf, true},
        {"LeftShoulder", kLClavicle, true},  // a shoulder may be either
        {"LeftShoulder", kLUpperArm, true},
        {"LeftHip", kLThigh, true},
        {"RightForeArm", kLForeArm, false},  // the other side
        {"Hand", kRHand, false},             // no side
        {"Spine1", kChest, false},           // a spine bone placed as the chest
        {"Bone1", kSpine, false},
        {"L_Segment", kLForeArm, false},
        {"Head", -1, false},
    };
    for (const auto& c : cases) {
        // The joint -1 of the last row has no name to look up, so the trace prints a question mark
        // for it.
        SCOPED_TRACE(std::string(c.bone) + " as " + (c.joint < 0 ? "?" : JointName(c.joint)));
        EXPECT_EQ(NameNamesJoint(c.bone, c.joint), c.byName);
    }
}

// AutoMap needs as many parents as names, and each parent before its child. Input that breaks this
// gives the same empty map as a skeleton without bones, not a partial one.
TEST(Mapper, BadInputGivesAnEmptyMap) {
    const Skeleton good = dvtest::SmallHumanoid();
    Skeleton forward = good;
    // Bone 7 exists but comes after bone 3, so the index is in range and only the order is wrong.
    forward.parents[3] = 7;
    Skeleton shortParents = good;
    // Leaves one name without a parent entry.
    shortParents.parents.pop_back();
    for (const Skeleton* s : {&forward, &shortParents}) EXPECT_EQ(AutoMap(*s), EmptyJointMap());
    EXPECT_EQ(AutoMap(Skeleton{}), EmptyJointMap());
}

// Starts from a mapping known to be valid and changes it row by row, then checks which joints may
// be left out.
TEST(MappingRule, ValidityNeedsTheRequiredJointsInAConsistentChain) {
    const Skeleton s = dvtest::SmallHumanoid();
    const JointMap good = AutoMap(s);
    // Fatal, because with an invalid starting point the rejections below would pass without
    // showing anything.
    ASSERT_TRUE(IsValidMapping(good, s.parents));
    auto bone = [&](const char* n) { return dvtest::BoneIndex(s, n); };
    // The out-of-range row uses a toe, which a valid mapping may leave out. An optional joint can
    // therefore still spoil the mapping when it holds a bad index.
    const struct {
        const char* what;
        int joint;
        int bone;
    } cases[] = {
        {"hips missing", kHips, -1},
        {"chest missing", kChest, -1},
        {"head missing", kHead, -1},
        {"left forearm missing", kLForeArm, -1},
        {"right calf missing", kRCalf, -1},
        {"head above the chest", kHead, bone("Spine")},
        {"forearm not below its upper arm", kLForeArm, bone("RightForeArm")},
        {"thigh below the chest", kLThigh, bone("LeftShoulder")},
        {"calf above its thigh", kLCalf, bone("Hips")},
        {"bone out of range", kLToe, 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row, so that no change carries over into the next.
        JointMap m = good;
        // Free the bone first where another joint holds it, so only the chain is wrong.
        for (int& b : m)
            if (b == c.bone) b = -1;
        // In the "missing" rows the bone is -1. The loop above then only rewrites entries that are
        // already -1, and this line is what removes the joint.
        m[static_cast<size_t>(c.joint)] = c.bone;
        EXPECT_FALSE(IsValidMapping(m, s.parents));
    }
    // The hand is optional and could be left out, but it may not share the forearm's bone.
    JointMap twice = good;
    twice[kLHand] = twice[kLForeArm];
    EXPECT_FALSE(IsValidMapping(twice, s.parents));
    // Gaps are allowed inside a chain: the left foot goes while the left toe entry stays as it
    // was, and spine and neck go from between hips, chest and head.
    JointMap optionalGone = good;
    for (int j : {kSpine, kNeck, kLClavicle, kRHand, kLFoot, kRToe})
        optionalGone[static_cast<size_t>(j)] = -1;
    EXPECT_TRUE(IsValidMapping(optionalGone, s.parents));
}

TEST(MappingFile, ParsesLinesAndReportsErrorsByLine) {
    const Skeleton s = Biped();
    std::string error;
    // One text covers what the parser has to tolerate: a comment, an empty line, a carriage return
    // at the end of a line, and blanks around joint and bone. The blanks inside "Bip01 L UpperArm"
    // belong to the name and have to survive.
    const auto map = ParseMappingText(
        "# biped\n\nhips = Bip01 Pelvis\r\n  l_upperarm=  Bip01 L UpperArm  \nl_toe =\n", s,
        &error);
    ASSERT_TRUE(map) << error;
    EXPECT_EQ((*map)[kHips], dvtest::BoneIndex(s, "Bip01 Pelvis"));
    EXPECT_EQ((*map)[kLUpperArm], dvtest::BoneIndex(s, "Bip01 L UpperArm"));
    // A joint with nothing after the equals sign is accepted and stays unmapped, just like the
    // head below, which the text does not mention.
    EXPECT_EQ((*map)[kLToe], -1);
    EXPECT_EQ((*map)[kHead], -1);

    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        // An unknown joint or bone names the closest existing ones, when any is close.
        {"hips = Bip01 Pelvis\nl_fore_arm = Bip01 L Forearm\n",
         "line 2: unknown joint 'l_fore_arm'; did you mean 'l_forearm' or 'r_forearm'?"},
        {"hips = Bip01 Pelvis\nelbow = Bip01 L Forearm\n",
         "line 2: unknown joint 'elbow' (the joints: hips, spine, chest, neck, head, l_clavicle, "
         "l_upperarm, l_forearm, l_hand, r_clavicle, r_upperarm, r_forearm, r_hand, l_thigh, "
         "l_calf, l_foot, l_toe, r_thigh, r_calf, r_foot, r_toe)"},
        {"hips Bip01 Pelvis\n", "line 1: expected 'joint = bone name'"},
        {"head = Bip01 Hed\n", "line 1: no bone named 'Bip01 Hed'; did you mean 'Bip01 Head'?"},
        {"l_hand = bip01 l finger\n",
         "line 1: no bone named 'bip01 l finger'; did you mean 'Bip01 L Finger0', 'Bip01 L "
         "Finger1' or 'Bip01 R Finger0'?"},
        {"hips = Pelvis Bone\n", "line 1: no bone named 'Pelvis Bone'"},
        {"hips = Bip01 Pelvis\n\nhips = Bip01 Spine\n", "line 3: joint 'hips' listed twice"},
        {"hips = Bip01 Pelvis\nspine = Bip01 Pelvis\n", "line 2: bone 'Bip01 Pelvis' used twice"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        // Cleared so that the message of the row before cannot pass for this row's.
        error.clear();
        EXPECT_FALSE(ParseMappingText(b.text, s, &error));
        EXPECT_EQ(error, b.error);
    }
}

// Gives each test a model that maps only the hips. That mapping is incomplete, hence not valid,
// and differs from what the mapper finds, so a test can tell a replaced mapping from an untouched
// one.
class MappingWindowTest : public dvtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        skeleton = dvtest::SmallHumanoid();
        model = dvtest::CreateModel(skeleton);
        before = EmptyJointMap();
        before[kHips] = 0;
        ASSERT_TRUE(SetModelMapping(model, before));
    }
    // Reads the mapping back from the library, so the tests compare what the model really holds.
    JointMap Map() { return InspectModel(model).value().mapping; }
    Skeleton skeleton;
    DvPdkHandle model = DVPDK_NO_HANDLE;
    JointMap before{};
};

TEST_F(MappingWindowTest, OutcomesAndTheOpenCount) {
    const std::string path = ::testing::TempDir() + "dvpdk_mapping.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the window reads it.
    std::ofstream(path) << "hips = Hips\nhead = Head\n";
    // The joints that the file does not name are expected to be unmapped.
    JointMap fromFile = EmptyJointMap();
    fromFile[kHips] = 0;
    fromFile[kHead] = dvtest::BoneIndex(skeleton, "Head");
    const std::string empty = ::testing::TempDir() + "dvpdk_mapping_empty.txt";
    // Opening and closing without a write leaves a file that exists but has no bytes, which is a
    // different case from the missing file.
    std::ofstream(empty).close();

    // Each row sets up the window's next outcome, then gives the code to be returned and the
    // mapping left behind. A scripted failure code such as -42 comes back unchanged. Cancelling
    // returns DVPDK_OK, so the caller cannot tell it from success by the code alone.
    const struct {
        const char* what;
        std::function<void()> configure;
        DvPdkResult code;
        std::optional<JointMap> after;  // nullopt: unchanged
    } cases[] = {
        {"automatic", [] { UseAutomaticMapper(); }, DVPDK_OK, AutoMap(skeleton)},
        {"cancelled", [] { ScriptMappingCancelled(); }, DVPDK_OK, std::nullopt},
        {"failed", [] { ScriptMappingFailed(-42); }, -42, std::nullopt},
        {"mapping file", [&] { UseMappingFile(path); }, DVPDK_OK, fromFile},
        {"missing file", [] { UseMappingFile("/nonexistent/dvpdk_mapping.txt"); }, kErrMappingFile,
         std::nullopt},
        // A folder or an empty file maps nothing: refused, not taken as an empty mapping.
        {"a folder", [] { UseMappingFile(::testing::TempDir()); }, kErrMappingFile, std::nullopt},
        {"an empty file", [&] { UseMappingFile(empty); }, kErrMappingFile, std::nullopt},
        {"bad mapping text", [] { UseMappingText("hips = Nobody\n"); }, kErrMappingFile,
         std::nullopt},
    };
    // Read as a baseline, so the test does not depend on the count starting at zero.
    int opened = MappingWindowOpenCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows that succeed leave a new mapping behind, so each row starts again from the same
        // one.
        ASSERT_TRUE(SetModelMapping(model, before));
        c.configure();
        EXPECT_EQ(DvPdkNnbOpenMappingWindow(model, 0), c.code);
        EXPECT_EQ(Map(), c.after.value_or(before));
        // The count goes up for each row, also for cancelled and failed ones.
        EXPECT_EQ(MappingWindowOpenCount(), ++opened);
    }
    // A bad handle is turned away without counting as an opened window.
    EXPECT_EQ(DvPdkNnbOpenMappingWindow(0xBADu, 0), kErrBadHandle);
    EXPECT_EQ(MappingWindowOpenCount(), opened);
    std::remove(path.c_str());
    std::remove(empty.c_str());
}

TEST_F(MappingWindowTest, IsValidAnswersForTheModelsMapping) {
    // Neither of the two answers, so the 0 expected below must have been written by the call.
    int32_t valid = 7;
    ASSERT_EQ(DvPdkNnbIsValid(model, &valid), DVPDK_OK);
    EXPECT_EQ(valid, 0);
    // No outcome was set up in this test, so the window does what it does by default, and that has
    // to give a valid mapping.
    ASSERT_EQ(DvPdkNnbOpenMappingWindow(model, 0), DVPDK_OK);
    ASSERT_EQ(DvPdkNnbIsValid(model, &valid), DVPDK_OK);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(DvPdkNnbIsValid(model, nullptr), kErrBadArgument);
}

}  // namespace
