// Generated rigs: the bone count asked for, a well-formed hierarchy that the
// BVH reader takes back unchanged, and names the automatic mapper maps.
#include "sim/bvh/rig.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/bvh/bvh.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/mapping.h"

namespace {

// Counts the joints from j up to the root, both included, so the root has depth 1 and its child
// depth 2. The walk ends at a negative parent, so it needs a hierarchy without cycles.
int Depth(const simbvh::Motion& m, std::size_t j) {
    int d = 1;
    for (int p = m.joints[j].parent; p >= 0; p = m.joints[static_cast<std::size_t>(p)].parent) ++d;
    return d;
}

// A negative entry in the map means that no bone was found for the joint. It becomes "(none)"
// here, so a failed comparison prints a readable name and the joints are never indexed with a
// negative number.
std::string MappedName(const simbvh::Motion& m, const simdv::JointMap& map, int joint) {
    const int b = map[static_cast<std::size_t>(joint)];
    return b < 0 ? std::string("(none)") : m.joints[static_cast<std::size_t>(b)].name;
}

struct RigCase {
    simbvh::RigShape shape;
    int bones;
    int chainLength;
};

TEST(Rig, MakesTheAskedBonesAsAReadableMappableHumanoid) {
    // 20 is the smallest count accepted, as the refusal test below shows with 19, and 21 is the
    // first count with a bone to spare.
    const RigCase cases[] = {
        {simbvh::RigShape::Humanoid, 20, 200},    {simbvh::RigShape::Humanoid, 21, 200},
        {simbvh::RigShape::Humanoid, 61, 200},    {simbvh::RigShape::Humanoid, 1000, 200},
        {simbvh::RigShape::Humanoid, 10000, 200}, {simbvh::RigShape::Chains, 200, 200},
        {simbvh::RigShape::Chains, 10000, 250},   {simbvh::RigShape::Chains, 500, 7},
    };
    for (const RigCase& c : cases) {
        SCOPED_TRACE((c.shape == simbvh::RigShape::Humanoid ? "humanoid " : "chains ") +
                     std::to_string(c.bones) + "/" + std::to_string(c.chainLength));
        simbvh::RigOptions o;
        o.shape = c.shape;
        o.bones = c.bones;
        o.chainLength = c.chainLength;
        simbvh::Motion rig;
        std::string error;
        // The fatal checks end the whole test, so later cases do not run after one fails. They
        // stand where the following lines would otherwise read a rig that was not made.
        ASSERT_TRUE(simbvh::MakeRig(o, &rig, &error)) << error;
        ASSERT_EQ(rig.joints.size(), static_cast<std::size_t>(c.bones));

        // Each joint after its parent, one root, names unique.
        std::set<std::string> names;
        int deepest = 0;
        for (std::size_t j = 0; j < rig.joints.size(); ++j) {
            // For j = 0 this demands a negative parent. Together with the next check, which allows
            // a negative parent at index 0 alone, it gives exactly one root, and a single pass in
            // index order meets each parent before its children.
            EXPECT_LT(rig.joints[j].parent, static_cast<int>(j));
            EXPECT_EQ(rig.joints[j].parent < 0, j == 0);
            EXPECT_TRUE(names.insert(rig.joints[j].name).second) << rig.joints[j].name;
            deepest = std::max(deepest, Depth(rig, j));
        }
        // Worked for the three chain cases: 200 bones leave 80 for chains, so the depth is 6 + 80
        // = 86 although 200 was asked for; 10000 bones with length 250 give 256; 500 bones with
        // length 7 give 13, just past the fingertips.
        if (c.shape == simbvh::RigShape::Chains) {
            // Past toes, fingers, twist and face (120 bones) the extra bones
            // make chains of chainLength under the head (depth 6); the
            // fingertips are at depth 11.
            EXPECT_EQ(deepest,
                      std::max(11, simbvh::kRigHeadDepth + std::min(c.chainLength, c.bones - 120)));
        }

        // The written text reads back as the same hierarchy.
        const std::optional<simbvh::Motion> back = simbvh::ParseBvh(simbvh::WriteBvh(rig), &error);
        ASSERT_TRUE(back) << error;
        ASSERT_EQ(back->joints.size(), rig.joints.size());
        for (std::size_t j = 0; j < rig.joints.size(); ++j) {
            const simbvh::Joint& a = rig.joints[j];
            const simbvh::Joint& b = back->joints[j];
            ASSERT_EQ(a.name, b.name);
            ASSERT_EQ(a.parent, b.parent) << a.name;
            ASSERT_EQ(a.channels, b.channels) << a.name;
            // Offsets are compared exactly, not within a tolerance, so the writer has to print
            // enough digits for the reader to get the same number back.
            ASSERT_EQ(a.offset.x, b.offset.x) << a.name;
            ASSERT_EQ(a.offset.y, b.offset.y) << a.name;
            ASSERT_EQ(a.offset.z, b.offset.z) << a.name;
        }

        // The mapper finds the humanoid among the extra bones: fingers, twist
        // and face bones never take a limb joint.
        std::vector<std::string> boneNames;
        // Both lists are filled in joint order, so the bone indices in the map are also indices
        // into rig.joints, which MappedName relies on.
        std::vector<int> parents;
        for (const simbvh::Joint& j : rig.joints) {
            boneNames.push_back(j.name);
            parents.push_back(j.parent);
        }
        const simdv::JointMap map = simdv::AutoMap(boneNames, parents);
        EXPECT_TRUE(simdv::IsValidMapping(map, parents));
        EXPECT_EQ(MappedName(rig, map, simdv::kHips), "Hips");
        EXPECT_EQ(MappedName(rig, map, simdv::kHead), "Head");
        EXPECT_EQ(MappedName(rig, map, simdv::kLUpperArm), "LeftArm");
        EXPECT_EQ(MappedName(rig, map, simdv::kRForeArm), "RightForeArm");
        EXPECT_EQ(MappedName(rig, map, simdv::kLThigh), "LeftUpLeg");
        EXPECT_EQ(MappedName(rig, map, simdv::kRCalf), "RightLeg");
    }
}

TEST(Rig, RefusesCountsOutsideTheRangeAndChainsOfNothing) {
    struct Bad {
        const char* what;
        simbvh::RigOptions options;
        const char* error;
    };
    // The inner braces fill RigOptions in the order count, shape, chain length, whereas RigCase
    // above puts the shape first. The error texts are searched for as substrings, so they may be
    // only the start of the message.
    const Bad cases[] = {
        {"too few", {19, simbvh::RigShape::Humanoid, 200}, "bone count 19 outside 20..65536"},
        {"too many", {65537, simbvh::RigShape::Humanoid, 200}, "bone count 65537 outside"},
        {"empty chains", {100, simbvh::RigShape::Chains, 0}, "chain length 0 below 1"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        simbvh::Motion rig;
        // A value set beforehand lets the last check tell an output left alone from one cleared
        // before the options were refused.
        rig.frameCount = 7;
        std::string error;
        EXPECT_FALSE(simbvh::MakeRig(c.options, &rig, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(rig.frameCount, 7) << "a refused rig leaves the output alone";
    }
}

TEST(Rig, WritesDeepChainsAndFramesTheReaderTakesBack) {
    // A chain as deep as the reader allows, with two frames of values.
    simbvh::Motion m;
    for (int i = 0; i < simbvh::kMaxDepth; ++i) {
        simbvh::Joint j;
        j.name = "j" + std::to_string(i);
        // The first joint gets parent -1 and so becomes the root; each later one hangs from the
        // joint before it, which makes the depth equal to the joint count.
        j.parent = i - 1;
        j.offset = {0, 1.5, -0.25};
        j.channels = {simbvh::Channel::Zrotation, simbvh::Channel::Xrotation};
        // Each joint has two channels, so joint 3 starts at channel 6, and the total set below is
        // twice the joint count.
        j.firstChannel = 2 * i;
        m.joints.push_back(j);
    }
    m.joints.back().hasEndSite = true;
    m.joints.back().endSite = {0, 2, 0};
    m.channelCount = 2 * simbvh::kMaxDepth;
    m.frameCount = 2;
    m.frameTime = 0.04;
    // The values run from -1.7 at k = 0 to about 1.9 at k = 36 and then repeat. Neighbours always
    // differ, so a value lost or shifted by one place shows in the comparison at the end.
    for (int k = 0; k < m.frameCount * m.channelCount; ++k)
        m.values.push_back(0.1f * static_cast<float>(k % 37) - 1.7f);

    std::string error;
    const std::optional<simbvh::Motion> back = simbvh::ParseBvh(simbvh::WriteBvh(m), &error);
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->joints.size(), m.joints.size());
    // The last joint has index kMaxDepth - 1, so its parent is one less than that.
    EXPECT_EQ(back->joints.back().parent, simbvh::kMaxDepth - 2);
    EXPECT_TRUE(back->joints.back().hasEndSite);
    EXPECT_EQ(back->joints.back().endSite.y, 2.0);
    EXPECT_EQ(back->frameCount, 2);
    EXPECT_EQ(back->frameTime, 0.04);
    // Frame values, like the frame time, must survive the trip through text bit for bit.
    EXPECT_EQ(back->values, m.values);
}

}  // namespace
