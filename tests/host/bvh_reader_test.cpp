// The BVH reader: hostile and malformed text, the rotation convention, and two real capture files
// whose hierarchy and one frame's world positions were worked out independently (a separate reading
// of the files with column-vector matrices, world = parent * local).
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sim/bvh/bvh.h"
#include "tests/common/tolerances.h"

namespace {

using simbvh::Channel;
using simbvh::Mat3;
using simbvh::Motion;
using simbvh::Vec3;

// Ends in a slash because the file names are appended to it directly. Only ReadsRealCaptureFiles
// reads from here, so that test needs the assimp BVH sample models installed at this path, while
// the others parse text built in memory or name paths of their own.
const std::string kBvhDir = "/usr/share/assimp/models/BVH/";

using dvtest::ExpectPointNear;

// Linear search by exact name, giving the index of the first match or -1. Callers assert that the
// result is not negative before they index joints with it.
int IndexOf(const Motion& m, const std::string& name) {
    for (std::size_t i = 0; i < m.joints.size(); ++i)
        if (m.joints[i].name == name) return static_cast<int>(i);
    return -1;
}

std::string Joint(const std::string& name, const std::string& body) {
    return "ROOT " + name + "\n{\n OFFSET 0 0 0\n CHANNELS 0\n" + body + "}\n";
}

// The text is a std::string and not a C string because one case carries a NUL byte inside a joint
// name, which a plain literal conversion would cut off.
struct BadCase {
    const char* label;
    std::string text;
    const char* error;  // a part of the expected error line
};

// Every text must yield no motion and an error that contains the case's fragment. A fragment
// spells out the line number only where the case is also meant to pin that number.
TEST(BvhReader, RefusesMalformedAndHostileText) {
    const std::string okRoot =
        "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n CHANNELS 3 Xposition Yposition Zposition\n}\n";
    // One root and 299 joints nested inside it make 300 levels, past the limit of 256. The braces
    // are never closed, so the depth has to be refused while descending; a later check would
    // report the end of the file instead.
    std::string deep = "HIERARCHY\nROOT j0\n{\nOFFSET 0 0 0\nCHANNELS 0\n";
    for (int i = 1; i < 300; ++i)
        deep += "JOINT j" + std::to_string(i) + "\n{\nOFFSET 0 0 0\nCHANNELS 0\n";
    // The opposite shape to the deep text: all the joints are siblings under one root, so the
    // nesting stays at two levels and only the joint count can be refused.
    std::string wide = "HIERARCHY\nROOT r\n{\nOFFSET 0 0 0\nCHANNELS 0\n";
    // The root counts as a joint too, so kMaxJoints children make a total exactly one over the
    // limit. Each child has its own number in its name, which keeps the duplicate name check from
    // answering first.
    for (int i = 0; i < simbvh::kMaxJoints; ++i)
        wide += "JOINT c" + std::to_string(i) + "\n{\nOFFSET 0 0 0\nCHANNELS 0\n}\n";
    wide += "}\n";

    // Some cases sit on a boundary. 4294967296 is 2^32, which would wrap to 0 in 32 bits, so it
    // must be refused as out of range. 2147483647 still fits an int and is refused for the short
    // text instead. The NUL case passes its length, 21, so that the bytes after the NUL belong to
    // the text. In the case of names that are not text, each bad byte becomes U+FFFD, written EF
    // BF BD in UTF-8.
    const std::vector<BadCase> cases = {
        {"empty", "", "line 1: not a BVH file (expected HIERARCHY, found the end of the file)"},
        {"another format", "PNG\r\n", "line 1: not a BVH file (expected HIERARCHY, found 'PNG')"},
        {"no root", "HIERARCHY\n", "expected ROOT"},
        {"no name", "HIERARCHY\nROOT\n{\n", "line 2: expected a joint name"},
        {"missing brace", "HIERARCHY\nROOT Hips\nOFFSET 0 0 0\n", "line 3: expected {"},
        {"missing offset", "HIERARCHY\nROOT Hips\n{\n CHANNELS 0\n}\n", "line 4: expected OFFSET"},
        {"short offset", "HIERARCHY\nROOT Hips\n{\n OFFSET 1 2 CHANNELS 0\n}\n",
         "expected an OFFSET"},
        {"nan offset", "HIERARCHY\nROOT Hips\n{\n OFFSET 1 nan 2\n", "expected an OFFSET"},
        {"inf offset", "HIERARCHY\nROOT Hips\n{\n OFFSET 1 2 inf\n", "expected an OFFSET"},
        {"missing channels", "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n}\n", "expected CHANNELS"},
        {"seven channels", "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n CHANNELS 7\n", "outside 0..6"},
        {"negative channels", "HIERARCHY\nROOT H\n{\n OFFSET 0 0 0\n CHANNELS -1\n",
         "outside 0..6"},
        {"huge channels", "HIERARCHY\nROOT H\n{\nOFFSET 0 0 0\nCHANNELS 99999999999999999999\n",
         "expected a channel count"},
        {"unknown channel", "HIERARCHY\nROOT H\n{\n OFFSET 0 0 0\n CHANNELS 1 Wrotation\n",
         "expected a channel name"},
        {"repeated channel", "HIERARCHY\nROOT H\n{\nOFFSET 0 0 0\nCHANNELS 2 Xrotation Xrotation\n",
         "repeated channel"},
        {"unterminated joint", "HIERARCHY\nROOT H\n{\n OFFSET 0 0 0\n CHANNELS 0\n",
         "unexpected end of file inside joint 'H'"},
        {"stray word", "HIERARCHY\nROOT H\n{\n OFFSET 0 0 0\n CHANNELS 0\n Bone x\n}\n",
         "expected JOINT, End Site or }"},
        {"two end sites",
         "HIERARCHY\n" + Joint("H", "End Site\n{\nOFFSET 0 1 0\n}\nEnd Site\n{\nOFFSET 0 1 0\n}\n"),
         "second End Site"},
        {"end site with channels",
         "HIERARCHY\n" + Joint("H", "End Site\n{\nOFFSET 0 1 0\nCHANNELS 0\n}\n"), "expected }"},
        {"duplicate name",
         "HIERARCHY\n" + Joint("H",
                               "JOINT A\n{\nOFFSET 0 0 0\nCHANNELS 0\n}\n"
                               "JOINT A\n{\nOFFSET 0 0 0\nCHANNELS 0\n}\n"),
         "duplicate joint name 'A'"},
        // Names are text by the host's one rule first: two names that differ only in bytes
        // that are not text are the same name.
        {"names the same once they are text",
         "HIERARCHY\n" + Joint("H",
                               "JOINT A\xff\n{\nOFFSET 0 0 0\nCHANNELS 0\n}\n"
                               "JOINT A\xfe\n{\nOFFSET 0 0 0\nCHANNELS 0\n}\n"),
         "duplicate joint name 'A\xef\xbf\xbd'"},
        {"control character in name", std::string("HIERARCHY\nROOT H\0i\n{\n", 21),
         "control character in joint name"},
        {"name too long", "HIERARCHY\nROOT " + std::string(300, 'a') + "\n{\n", "longer than 256"},
        {"too deep", deep, "nested deeper than 256"},
        {"too many joints", wide, "more than 65536 joints"},
        {"garbage after hierarchy", okRoot + "FOO\n", "expected ROOT or MOTION, found 'FOO'"},
        {"missing frames", okRoot + "MOTION\nFrame Time: 0.1\n", "expected Frames:"},
        {"negative frames", okRoot + "MOTION\nFrames: -1\nFrame Time: 0.1\n", "out of range"},
        {"frames beyond int", okRoot + "MOTION\nFrames: 4294967296\nFrame Time: 0.1\n",
         "out of range"},
        {"zero frame time", okRoot + "MOTION\nFrames: 1\nFrame Time: 0\n1 2 3\n",
         "frame time must be positive"},
        {"negative frame time", okRoot + "MOTION\nFrames: 0\nFrame Time: -1\n",
         "frame time must be positive"},
        {"frame count the file cannot hold",
         okRoot + "MOTION\nFrames: 2147483647\nFrame Time: 0.1\n1 2 3\n", "too short"},
        {"fewer values", okRoot + "MOTION\nFrames: 2\nFrame Time: 0.1\n1 2 3\n4 5\n",
         "frame data ends after 5 of 6 values"},
        {"garbage after the frames", okRoot + "MOTION\nFrames: 1\nFrame Time: 0.1\n1 2 3\n4 x\n",
         "line 11: expected a frame value after the counted frames, found 'x'"},
        {"value not a number", okRoot + "MOTION\nFrames: 1\nFrame Time: 0.1\n1 x 3\n",
         "expected a frame value, found 'x'"},
        {"value beyond float", okRoot + "MOTION\nFrames: 1\nFrame Time: 0.1\n1 1e300 3\n",
         "a frame value beyond the float range, found '1e300'"},
        {"offset beyond float", "HIERARCHY\nROOT Hips\n{\n OFFSET 1 4e38 2\n",
         "line 4: an OFFSET value beyond the float range"},
        {"end site beyond float", "HIERARCHY\n" + Joint("H", "End Site\n{\nOFFSET 0 -1e39 0\n}\n"),
         "an End Site OFFSET value beyond the float range"},
        {"frame time beyond float", okRoot + "MOTION\nFrames: 0\nFrame Time: 1e40\n",
         "a frame time beyond the float range"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh string for each case, so a message left by the previous one cannot satisfy the
        // search below.
        std::string error;
        auto m = simbvh::ParseBvh(c.text, &error);
        EXPECT_FALSE(m.has_value());
        EXPECT_NE(error.find(c.error), std::string::npos) << "error was: " << error;
    }
}

TEST(BvhReader, AcceptsTheLiberalPartsOfTheFormat) {
    // CR LF line ends, a name with spaces, two roots, a joint without channels, numbers written as
    // ".5" and "-0", and a file without a MOTION section.
    const std::string text =
        "HIERARCHY\r\nROOT Left Hip Root\r\n{\r\n OFFSET .5 -0 2\r\n CHANNELS 3 Zrotation "
        "Xrotation "
        "Yposition\r\n JOINT Knee\r\n {\r\n  OFFSET 0 -1 0\r\n  CHANNELS 0\r\n  End Site\r\n  {\r\n"
        "   OFFSET 0 -2 0\r\n  }\r\n }\r\n}\r\nROOT Other\r\n{\r\n OFFSET 1 1 1\r\n CHANNELS 1 "
        "Xrotation\r\n}\r\n";
    std::string error;
    auto m = simbvh::ParseBvh(text, &error);
    ASSERT_TRUE(m.has_value()) << error;
    ASSERT_EQ(m->joints.size(), 3u);
    EXPECT_EQ(m->joints[0].name, "Left Hip Root");
    // Joints are stored in file order, and a parent is an index into that same list: Knee points
    // at 0, the first root. The second root has -1, the mark of a joint without a parent.
    EXPECT_EQ(m->joints[1].parent, 0);
    EXPECT_EQ(m->joints[2].parent, -1);
    EXPECT_TRUE(m->joints[1].hasEndSite);
    ExpectPointNear(m->joints[1].endSite, {0, -2, 0}, 0);
    // The tolerance is zero, yet "-0" still matches 0, because the two compare equal as floating
    // point numbers.
    ExpectPointNear(m->joints[0].offset, {0.5, 0, 2}, 0);
    // Channels keep the order of the file and are not sorted, since that order decides both which
    // value belongs to which channel and how the rotations combine.
    EXPECT_EQ(m->joints[0].channels,
              (std::vector<Channel>{Channel::Zrotation, Channel::Xrotation, Channel::Yposition}));
    // firstChannel is the joint's place within one frame's values. The first root takes places 0
    // to 2 and Knee has no channels, so Other starts at 3, and a whole frame holds 4 values.
    EXPECT_EQ(m->joints[2].firstChannel, 3);
    EXPECT_EQ(m->channelCount, 4);
    // Without a MOTION section the skeleton is still a valid result, with no frames and no values.
    EXPECT_EQ(m->frameCount, 0);
    EXPECT_TRUE(m->values.empty());

    // An uncounted last frame (as in real files) is ignored.
    const std::string okRoot =
        "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n CHANNELS 3 Xposition Yposition Zposition\n}\n";
    auto extra =
        simbvh::ParseBvh(okRoot + "MOTION\nFrames: 1\nFrame Time: 0.1\n1 2 3\n4 5 6\n", &error);
    ASSERT_TRUE(extra.has_value()) << error;
    EXPECT_EQ(extra->frameCount, 1);
    // Only the counted frame is kept: 4 5 6 is dropped. The surplus must still consist of numbers,
    // as the refused case with "4 x" after its only frame shows.
    EXPECT_EQ(extra->values, (std::vector<float>{1, 2, 3}));

    // A frame time of 0 is accepted here because there are no frames to space out. With one frame
    // the same 0 is refused, and a negative time is refused even with none.
    auto zero = simbvh::ParseBvh(text + "MOTION\nFrames: 0\nFrame Time: 0\n", &error);
    ASSERT_TRUE(zero.has_value()) << error;
    EXPECT_EQ(zero->frameCount, 0);
}

TEST(BvhReader, RotationChannelsApplyInReverseFileOrder) {
    // Zrotation 90 then Xrotation 90 in the file: X is applied first. The point (0, 1, 0) goes to
    // (0, 0, 1) under X and stays there under Z; applying Z first would give (-1, 0, 0).
    const std::string text =
        "HIERARCHY\nROOT A\n{\n OFFSET 1 2 3\n CHANNELS 5 Xposition Yposition Zposition Zrotation "
        "Xrotation\n JOINT B\n {\n  OFFSET 0 1 0\n  CHANNELS 1 Zrotation\n }\n}\nMOTION\nFrames: "
        "1\n"
        "Frame Time: 0.04\n10 20 30 90 90 90\n";
    std::string error;
    // The frame's six values are dealt out joint by joint: the first five go to A (10 20 30, then
    // Z 90 and X 90) and the last 90 is B's Z turn.
    auto m = simbvh::ParseBvh(text, &error);
    ASSERT_TRUE(m.has_value()) << error;
    const double tol = dvtest::kDoubleNoise;
    // Points are row vectors, multiplied from the left, so in a product of matrices the leftmost
    // one acts first. The arguments after the motion are the joint and then the frame.
    ExpectPointNear(Vec3{0, 1, 0} * simbvh::LocalRotation(*m, 0, 0), {0, 0, 1}, tol);
    // Counter-clockwise about Z.
    ExpectPointNear(Vec3{1, 0, 0} * simbvh::LocalRotation(*m, 1, 0), {0, 1, 0}, tol);
    ExpectPointNear(simbvh::LocalTranslation(*m, 0, 0), {10, 20, 30}, tol);  // the channels' values
    // Frame -1 asks for the rest pose: the translation is the OFFSET and the channel values are
    // not used. The rotation at rest is the identity, so the next check expects its point back
    // unchanged.
    ExpectPointNear(simbvh::LocalTranslation(*m, 0, -1), {1, 2, 3}, tol);
    ExpectPointNear(Vec3{0, 1, 0} * simbvh::LocalRotation(*m, 0, -1), {0, 1, 0}, tol);
    // The only frame is 0, so frame 1 is past the end. It gives the identity, as at rest, and does
    // not read beyond the values.
    ExpectPointNear(Vec3{0, 1, 0} * simbvh::LocalRotation(*m, 0, 1), {0, 1, 0}, tol);  // no frame 1

    std::vector<Mat3> rot;
    std::vector<Vec3> pos;
    // Fills one world rotation and one world position per joint, at the same indices as the
    // motion's joints.
    simbvh::WorldPose(*m, 0, rot, pos);
    ASSERT_EQ(pos.size(), 2u);
    // B's offset (0, 1, 0) turned by A's rotation lands on (0, 0, 1), added to A's position.
    ExpectPointNear(pos[1], {10, 20, 31}, tol);
    // B's world rotation: its own Z turn, then A's; x goes to y under Z, then y goes to z under A.
    ExpectPointNear(Vec3{1, 0, 0} * rot[1], {0, 0, 1}, tol);
    // The same two vectors are passed again while they still hold frame 0, so the call has to
    // replace their contents: if it appended, pos[1] would still be (10, 20, 31). At rest nothing
    // turns, and B stands at (1, 2, 3) + (0, 1, 0) = (1, 3, 3).
    simbvh::WorldPose(*m, -1, rot, pos);
    ExpectPointNear(pos[1], {1, 3, 3}, tol);
}

// A position channel holds the joint's whole translation along its axis, as the common readers
// take it: the value replaces that part of the OFFSET (the rest), on the root and on any other
// joint alike, and the parts without a channel keep the OFFSET's.
TEST(BvhReader, PositionChannelsHoldTheWholeTranslation) {
    // The channels string starts with its own count, and values must hold that many numbers,
    // because they complete the single frame after A's three.
    struct Case {
        const char* label;
        const char* channels;  // B's
        const char* values;    // B's, one frame
        Vec3 translation;      // B's at frame 0
    };
    // B's OFFSET is (4, 5, 6) in each case, so the result shows where a component came from. With
    // Yposition alone, 8 replaces the 5 and gives (4, 8, 6). The zero case separates a channel
    // holding 0 from a missing channel: it must give (0, 0, 0) and not fall back to the OFFSET. In
    // the reordered case 9 7 8 are Z, X and Y, giving (7, 8, 9).
    const std::vector<Case> cases = {
        {"all three",
         "6 Xposition Yposition Zposition Zrotation Yrotation Xrotation",
         "7 8 9 0 0 0",
         {7, 8, 9}},
        {"all three, zero", "3 Xposition Yposition Zposition", "0 0 0", {0, 0, 0}},
        {"in another order", "3 Zposition Xposition Yposition", "9 7 8", {7, 8, 9}},
        {"one axis only", "1 Yposition", "8", {4, 8, 6}},
        {"none", "1 Zrotation", "0", {4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string text =
            std::string(
                "HIERARCHY\nROOT A\n{\n OFFSET 1 2 3\n CHANNELS 3 Xposition Yposition "
                "Zposition\n JOINT B\n {\n  OFFSET 4 5 6\n  CHANNELS ") +
            c.channels + "\n  End Site\n  {\n   OFFSET 0 1 0\n  }\n }\n}\nMOTION\nFrames: 1\n" +
            "Frame Time: 0.04\n100 200 300 " + c.values + "\n";
        std::string error;
        auto m = simbvh::ParseBvh(text, &error);
        ASSERT_TRUE(m.has_value()) << error;
        // The root follows the same rule: its OFFSET (1, 2, 3) is replaced by the channels and not
        // added to them, which would give (101, 202, 303).
        ExpectPointNear(simbvh::LocalTranslation(*m, 0, 0), {100, 200, 300}, dvtest::kExact);
        ExpectPointNear(simbvh::LocalTranslation(*m, 1, 0), c.translation, dvtest::kExact);
        ExpectPointNear(simbvh::LocalTranslation(*m, 1, -1), {4, 5, 6},
                        dvtest::kExact);  // the rest: OFFSET
        std::vector<Mat3> rot;
        std::vector<Vec3> pos;
        simbvh::WorldPose(*m, 0, rot, pos);
        // A has no rotation channels, and B's own rotation does not move B's origin, so the world
        // position is a plain sum. For Yposition alone it is (104, 208, 306).
        ExpectPointNear(pos[1],
                        {100 + c.translation.x, 200 + c.translation.y, 300 + c.translation.z},
                        dvtest::kExact);
    }
}

// What is expected of one capture file. Positions and offsets are in the file's own axes, with y
// up and no conversion to the host's axes.
struct FileCase {
    const char* file;
    int joints;
    // In the order the joints appear in the file, because the test compares the whole list and not
    // just its members.
    std::vector<std::string> endSites;
    // The total over all joints, which is the number of values in one frame.
    int channels;
    int frames;
    double frameTime;
    // (joint, parent) pairs checked by name
    std::vector<std::pair<std::string, std::string>> parents;
    std::vector<std::pair<std::string, Vec3>> offsets;
    // Counted from 0, and the one frame at which the world positions below hold.
    int frame;
    // The importer test checks the same frame 100 of 01_01.bvh in host axes: Hips here is
    // (9.47050, 17.85490, -18.20810), and (x, -z, y) turns that into (9.47050, 18.20810, 17.85490)
    // there.
    std::vector<std::pair<std::string, Vec3>> world;
};

TEST(BvhReader, ReadsRealCaptureFiles) {
    const std::vector<FileCase> cases = {
        {"01_01.bvh",
         31,
         {"LeftToeBase", "RightToeBase", "Head", "LFingers", "LThumb", "RFingers", "RThumb"},
         96,
         2752,
         0.0083333,
         {{"Hips", ""},
          {"LHipJoint", "Hips"},
          {"LowerBack", "Hips"},
          {"LeftShoulder", "Spine1"},
          {"Head", "Neck1"},
          {"LThumb", "LeftHand"},
          {"LFingers", "LeftFingerBase"},
          {"RThumb", "RightHand"}},
         {{"LeftUpLeg", {1.36306, -1.79463, 0.83929}},
          {"LeftHand", {3.48356, 0, 0}},
          {"Head", {0.10407, 1.76136, -0.12397}}},
         100,
         {{"Hips", {9.47050, 17.85490, -18.20810}},
          {"LeftUpLeg", {10.59369, 15.88653, -17.40373}},
          {"RightToeBase", {7.26767, 1.09580, -17.01097}},
          {"Head", {9.70263, 25.24448, -16.50125}},
          {"LeftHand", {13.95439, 18.84187, -14.72545}}}},
        {"Boxing_Toes.bvh",
         21,
         {"Head", "LeftWrist", "RightWrist", "LeftToes", "RightToes"},
         66,
         3069,
         0.01,
         {{"Hips", ""},
          {"Ab", "Hips"},
          {"LeftCollar", "Chest"},
          {"LeftShoulder", "LeftCollar"},
          {"LeftHip", "Hips"},
          {"RightToes", "RightAnkle"}},
         {{"LeftHip", {12, 0, 0}},
          {"LeftElbow", {25.590265, 0, 0}},
          {"RightToes", {0, -6.5, 15.000001}}},
         1000,
         {{"Hips", {15.11495, 85.47302, 21.32067}},
          {"Head", {16.68245, 146.72406, 11.90762}},
          {"LeftWrist", {-1.19460, 143.78669, 3.66399}},
          {"LeftHip", {4.43308, 85.96790, 26.76611}},
          {"RightToes", {45.17209, 0.97375, -10.28653}}}},
    };
    const double tol = dvtest::kMocapPositionNoise;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.file);
        std::string error;
        auto m = simbvh::LoadBvhFile(kBvhDir + c.file, &error);
        ASSERT_TRUE(m.has_value()) << error;
        EXPECT_EQ(static_cast<int>(m->joints.size()), c.joints);
        std::vector<std::string> ends;
        for (const auto& j : m->joints)
            if (j.hasEndSite) ends.push_back(j.name);
        EXPECT_EQ(ends, c.endSites);
        EXPECT_EQ(m->channelCount, c.channels);
        EXPECT_EQ(m->frameCount, c.frames);
        EXPECT_NEAR(m->frameTime, c.frameTime, dvtest::kExact);  // the same digits read
        // The values are one flat array, frame after frame: 2752 frames of 96 channels make 264192
        // values. The cast comes before the multiplication, so the product is formed in size_t and
        // not in int.
        EXPECT_EQ(m->values.size(), static_cast<std::size_t>(c.frames) * c.channels);
        // A parent always has a smaller index than its child, and a root's -1 satisfies this as
        // well. Code that walks the joints once from the front can therefore rely on the parent
        // being done already.
        for (std::size_t i = 0; i < m->joints.size(); ++i)
            EXPECT_LT(m->joints[i].parent, static_cast<int>(i));
        for (const auto& [name, parent] : c.parents) {
            SCOPED_TRACE(name);
            int j = IndexOf(*m, name);
            // The assertion ends the test on a missing name; going on would index the joints with
            // -1.
            ASSERT_GE(j, 0);
            int p = m->joints[j].parent;
            // A root has no parent to name, so its negative index is compared as the empty string,
            // which is how the table writes the parent of Hips.
            EXPECT_EQ(p < 0 ? std::string() : m->joints[p].name, parent);
        }
        for (const auto& [name, offset] : c.offsets) {
            SCOPED_TRACE(name);
            int j = IndexOf(*m, name);
            ASSERT_GE(j, 0);
            ExpectPointNear(m->joints[j].offset, offset, dvtest::kDoubleNoise);
        }
        std::vector<Mat3> rot;
        std::vector<Vec3> pos;
        simbvh::WorldPose(*m, c.frame, rot, pos);
        for (const auto& [name, want] : c.world) {
            SCOPED_TRACE(name);
            int j = IndexOf(*m, name);
            ASSERT_GE(j, 0);
            ExpectPointNear(pos[j], want, tol);
        }
    }
}

// Frame values are read exactly as std::from_chars reads them (then taken as
// float), however they are written: plain decimals short and long, signs,
// zeros, points at either end, exponents.
TEST(BvhReader, FrameValuesAreReadExactly) {
    // Fixed forms that the random words below cannot be relied on to produce. "5." is one the
    // first loop never makes, since it writes a point only in front of a digit, and 3.4e38 lies
    // just under the largest float.
    std::vector<std::string> words = {"0",
                                      "-0",
                                      "0.0",
                                      "-0.000",
                                      "5.",
                                      ".5",
                                      "-.25",
                                      "1e3",
                                      "-2.5E-3",
                                      "0.1",
                                      "0.3",
                                      "1.005",
                                      "123456789012345",
                                      "1234567890123456",
                                      "0.000000000000001",
                                      "99999.99999",
                                      "-17.3198",
                                      "3.4e38"};
    // The seed is fixed, and the standard defines this engine's output exactly, so the words of
    // the first loop are the same on every run and a mismatch can be reproduced.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 60000; ++i) {
        // Up to 18 digits with the point anywhere, sometimes a sign.
        const int digits = 1 + static_cast<int>(rng() % 18);
        // Ranges from 0 to digits inclusive. 0 puts the point in front, as in ".5"; a value equal
        // to digits is never reached by the loop below, so the word becomes an integer without a
        // point.
        const int point = static_cast<int>(rng() % static_cast<unsigned>(digits + 1));
        std::string w = rng() % 3 == 0 ? "-" : "";
        for (int d = 0; d < digits; ++d) {
            if (d == point) w += '.';
            w += static_cast<char>('0' + rng() % 10);
        }
        // Every seventh word gets an exponent from -10 to 9. With at most 18 digits the size stays
        // below 10^27, well inside the float range, so no generated word makes the reader refuse
        // the whole text.
        if (i % 7 == 0) w += "e" + std::to_string(static_cast<int>(rng() % 20) - 10);
        words.push_back(w);
    }
    // Decimals next to the middle between two floats, where reading the
    // double one unit off flips the float.
    std::uniform_real_distribution<float> moderate(1.0f, 1e6f);
    for (int i = 0; i < 20000; ++i) {
        // The step to the next float aims at 2e6, above every value drawn here, so it always goes
        // upward and the two floats differ.
        const float f = moderate(rng);
        const double middle =
            (static_cast<double>(f) + std::nextafter(f, 2e6f)) / 2;  // exact in double
        char buf[64];
        // Writes 17 significant digits, enough to get the same double back. For a middle near
        // 1234.5 the logarithm truncates to 3, leaving 13 decimals after the 4 leading digits. The
        // middle itself is a tie when cast to float, so a double one unit away on one of its sides
        // ends up at the other float.
        std::snprintf(buf, sizeof buf, "%.*f", 17 - 1 - static_cast<int>(std::log10(middle)),
                      middle);
        words.push_back(buf);
    }
    while (words.size() % 6 != 0) words.push_back("1");
    // Six channels make six values per frame, which is why the words were padded to a multiple of
    // six: 18 + 60000 + 20000 = 80018 words, plus 4 of padding, fill 13337 frames.
    std::string text =
        "HIERARCHY\nROOT R\n{\n OFFSET 0 0 0\n CHANNELS 6 Xposition Yposition Zposition Zrotation "
        "Xrotation Yrotation\n}\nMOTION\nFrames: " +
        std::to_string(words.size() / 6) + "\nFrame Time: 0.1\n";
    // A line ends after every sixth word, so each line is one frame, and value i of the result
    // belongs to word i.
    for (std::size_t i = 0; i < words.size(); ++i) text += words[i] + (i % 6 == 5 ? "\n" : " ");
    std::string error;
    const auto m = simbvh::ParseBvh(text, &error);
    ASSERT_TRUE(m) << error;
    // Must hold before the loop below, which indexes both lists with the same i.
    ASSERT_EQ(m->values.size(), words.size());
    // Counts every mismatch, but only the first five are printed, so a broken reader does not
    // flood the log with tens of thousands of lines.
    int mismatches = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        double want = 0;
        std::from_chars(words[i].data(), words[i].data() + words[i].size(), want);
        // The expected value goes through double on purpose. Reading a word straight to float
        // could round the other way for the words next to a middle, and would then disagree with
        // the reader's rule.
        const float expect = static_cast<float>(want);
        // Bit for bit: -0 stays -0.
        if (std::memcmp(&expect, &m->values[i], sizeof expect) != 0 && ++mismatches <= 5)
            ADD_FAILURE() << words[i] << ": read " << m->values[i] << ", from_chars " << expect;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(BvhReader, ReportsUnreadableFiles) {
    std::string error;
    EXPECT_FALSE(simbvh::LoadBvhFile("/nonexistent/x.bvh", &error).has_value());
    // The whole message is compared, path included, and not just a part of it as in the malformed
    // cases.
    EXPECT_EQ(error, "/nonexistent/x.bvh: not found");
    // A folder needs an answer of its own, because the path does exist and "not found" would be
    // wrong. The error string is used again, so the second message has to replace the first.
    EXPECT_FALSE(simbvh::LoadBvhFile("/tmp", &error).has_value());
    EXPECT_EQ(error, "/tmp: is a folder");
}

}  // namespace
