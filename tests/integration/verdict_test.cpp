// A take is never passed as good when it is not: the automatic mapper reads a character's sides
// from where its bones stand at rest, the pose check compares each limb with the motion's limb on
// the same side, and the verdict (PASS or FAIL, --max-error) ends every session and gates its exit
// code; `bones --template` and "did you mean" help to mend a mapping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/pose_error.h"
#include "tests/integration/sim_run.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using simrun::Outcome;
using simrun::ReadAll;

const std::string kBoxing = "/usr/share/assimp/models/BVH/Boxing_Toes.bvh";

// The last line a command printed.
std::string LastLine(const std::string& out) {
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The entry of a list of objects whose key is value (null when none).
const Json* Find(const Json& list, const std::string& key, const std::string& value) {
    for (const Json& e : list)
        if (e.contains(key) && e[key].is_string() && e[key] == value) return &e;
    return nullptr;
}

// One BVH frame of n zero channels, with some set.
std::string Frame(int n, const std::map<int, int>& set = {}) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? " " : "") + std::to_string(set.count(i) ? set.at(i) : 0);
    return out + "\n";
}

// A humanoid whose rest pose cannot tell its left from its right: arms straight out in a T,
// straight legs, feet without toes. Frame 1 raises the left arm (LeftArm, channel 21) and swings
// the left thigh forward (LeftUpLeg, channel 43), so that a limb following the other side's shows.
std::string UndecidableRig() {
    const std::string ch3 = " CHANNELS 3 Zrotation Xrotation Yrotation\n";
    std::string arms, legs;
    for (const char* side : {"Left", "Right"}) {
        const std::string s = side, x = s == "Left" ? "" : "-";
        arms += "   JOINT " + s + "Shoulder\n   {\n    OFFSET " + x + "5 15 0\n" + ch3 +
                "    JOINT " + s + "Arm\n    {\n     OFFSET " + x + "15 0 0\n" + ch3 +
                "     JOINT " + s + "ForeArm\n     {\n      OFFSET " + x + "25 0 0\n" + ch3 +
                "      JOINT " + s + "Hand\n      {\n       OFFSET " + x + "25 0 0\n" + ch3 +
                "       End Site\n       {\n        OFFSET " + x +
                "10 0 0\n       }\n      }\n     }\n    }\n   }\n";
        legs += " JOINT " + s + "UpLeg\n {\n  OFFSET " + x + "10 0 0\n" + ch3 + "  JOINT " + s +
                "Leg\n  {\n   OFFSET 0 -45 0\n" + ch3 + "   JOINT " + s +
                "Foot\n   {\n    OFFSET 0 -45 0\n" + ch3 +
                "    End Site\n    {\n     OFFSET 0 -5 0\n    }\n   }\n  }\n }\n";
    }
    return "HIERARCHY\nROOT Hips\n{\n OFFSET 0 100 0\n CHANNELS 6 Xposition Yposition Zposition "
           "Zrotation Xrotation Yrotation\n JOINT Spine\n {\n  OFFSET 0 15 0\n" +
           ch3 + "  JOINT Chest\n  {\n   OFFSET 0 15 0\n" + ch3 +
           "   JOINT Neck\n   {\n    OFFSET 0 20 0\n" + ch3 +
           "    JOINT Head\n    {\n     OFFSET 0 10 0\n" + ch3 +
           "     End Site\n     {\n      OFFSET 0 10 0\n     }\n    }\n   }\n" + arms +
           "  }\n }\n" + legs + "}\nMOTION\nFrames: 2\nFrame Time: 0.1\n" + Frame(60) +
           Frame(60, {{21, 60}, {43, -40}});
}

class Verdicts : public simrun::SimRun {
  protected:
    void SetUp() override {
        SimRun::SetUp();
        if (!fs::exists(kBoxing)) GTEST_SKIP() << "assimp-testmodels is not installed";
        // Boxing_Toes.bvh with Left and Right swapped in its names, as a user's sed would: the
        // bones named left stand on the character's right.
        std::string text = ReadAll(kBoxing);
        for (auto [from, to] : {std::pair{"Left", "\x01"}, {"Right", "Left"}, {"\x01", "Right"}}) {
            const std::string f(from), t(to);
            for (size_t at = text.find(f); at != std::string::npos;
                 at = text.find(f, at + t.size()))
                text.replace(at, f.size(), t);
        }
        std::ofstream(dir_ / "swapped.bvh", std::ios::binary) << text;
        std::ofstream(dir_ / "rig.bvh", std::ios::binary) << UndecidableRig();
    }
    // A mapping file that maps every joint by the bones' names, sides as the names say.
    void WriteByNames(const std::string& name, bool swapSides = false) {
        std::ofstream out(dir_ / name);
        const std::pair<const char*, const char*> torso[] = {{"hips", "Hips"},
                                                             {"spine", "Ab"},
                                                             {"chest", "Chest"},
                                                             {"neck", "Neck"},
                                                             {"head", "Head"}};
        for (const auto& [joint, bone] : torso) out << joint << " = " << bone << "\n";
        const std::pair<const char*, const char*> limbs[] = {
            {"clavicle", "Collar"}, {"upperarm", "Shoulder"}, {"forearm", "Elbow"},
            {"hand", "Wrist"},      {"thigh", "Hip"},         {"calf", "Knee"},
            {"foot", "Ankle"},      {"toe", "Toes"}};
        for (const auto& [joint, bone] : limbs) {
            out << "l_" << joint << " = " << (swapSides ? "Right" : "Left") << bone << "\n";
            out << "r_" << joint << " = " << (swapSides ? "Left" : "Right") << bone << "\n";
        }
    }
    Json Session(const std::string& out) {
        return Json::parse(ReadAll(dir_ / out / "session.json"));
    }
    Outcome Pose(const std::string& skeleton, const std::string& motion, const std::string& out,
                 std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"pose",     "--skeleton", skeleton, "--motion", motion,
                                         "--frames", "0:3000:500", "--out",  out};
        args.insert(args.end(), extra.begin(), extra.end());
        return Sim(args);
    }
};

// The character whose names say the other side: the mapper maps it by where its bones stand,
// says so per joint and in a warning naming each swapped pair, and the take follows the motion
// limb for limb: PASS, exit 0.
TEST_F(Verdicts, TheSwappedNamesCharacterIsMappedByWhereItsBonesStandAndPasses) {
    const Outcome bones = Sim({"bones", "swapped.bvh"});
    ASSERT_EQ(bones.exitCode, 0) << bones.err;
    EXPECT_TRUE(Has(bones.out,
                    "RightHip              l_thigh (by rest pose, names say the other "
                    "side)"))
        << bones.out;
    EXPECT_TRUE(Has(bones.out,
                    "# warning: the character's rest pose puts the leg named left "
                    "(LeftHip, LeftKnee, LeftAnkle, LeftToes) on its right"))
        << bones.out;

    const Outcome run = Pose("swapped.bvh", kBoxing, "res");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Has(LastLine(run.out), "verdict: PASS: worst limb segment 0.0")) << run.out;
    EXPECT_TRUE(Has(LastLine(run.out), "0 of 72 limb bone-keys over 5.00\u00b0; 2 warnings"))
        << run.out;
    const Json json = Session("res");
    EXPECT_EQ(json["mapping"]["l_thigh"], "RightHip");
    EXPECT_EQ(json["mapping"]["r_upperarm"], "LeftShoulder");
    ASSERT_EQ(json["warnings"].size(), 2u);
    EXPECT_TRUE(Has(json["warnings"][0],
                    "the arm named left (LeftCollar, LeftShoulder, "
                    "LeftElbow, LeftWrist) on its right"));
    EXPECT_TRUE(Has(json["warnings"][1], "the legs are mapped by where they stand"));
    const Json* hip = Find(json["sceneBones"], "bone", "RightHip");
    ASSERT_NE(hip, nullptr);
    EXPECT_EQ((*hip)["matched"], "rest pose, names say the other side");
    EXPECT_EQ(json["verdict"]["pass"], true);
    EXPECT_EQ(json["verdict"]["over"], 0);
    EXPECT_EQ(json["verdict"]["measured"], 72);  // 12 limb segments, 6 keys
    const Json* thigh = Find(json["poseErrors"]["bones"], "joint", "l_thigh");
    ASSERT_NE(thigh, nullptr);
    EXPECT_EQ((*thigh)["bone"], "RightHip");
    EXPECT_EQ((*thigh)["motionJoint"], "LeftHip");
    EXPECT_EQ((*thigh)["mappedTo"], "l_thigh");
    EXPECT_TRUE(Has(ReadAll(dir_ / "res" / "mapping.txt"),
                    "# l_thigh: matched by rest pose, names say the other side\nl_thigh = "
                    "RightHip\n"));
    const std::string report = ReadAll(dir_ / "res" / "report.html");
    EXPECT_TRUE(Has(report, "<p id=\"verdict\" class=\"pass\"><b>Verdict: PASS")) << report;
    EXPECT_TRUE(Has(report, "on its right and the leg named right"));
}

// A mapping file is the user's word: used as written, with a warning that it maps against where
// the bones stand. The take then follows the motion with the wrong limbs, which the check sees:
// FAIL and exit 1, unless the threshold lets even that through; a file that agrees passes.
TEST_F(Verdicts, AMappingFileAgainstTheRestPoseIsUsedAsWrittenAndFailsTheVerdict) {
    WriteByNames("names.map");
    const Outcome run = Pose("swapped.bvh", kBoxing, "res", {"--mapping", "names.map"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(Has(run.err,
                    "the mapping file maps the character's right leg (LeftHip, LeftKnee, "
                    "LeftAnkle, LeftToes) to the device's left leg"))
        << run.err;
    EXPECT_TRUE(Has(run.err, "it is used as written"));
    EXPECT_TRUE(Has(run.err, "(--max-error) in "));
    EXPECT_TRUE(Has(LastLine(run.out), "verdict: FAIL: worst limb segment ")) << run.out;
    const Json json = Session("res");
    EXPECT_EQ(json["mapping"]["l_thigh"], "LeftHip");
    EXPECT_EQ(json["exitCode"], 1);
    const Json* hip = Find(json["sceneBones"], "bone", "LeftHip");
    ASSERT_NE(hip, nullptr);
    EXPECT_EQ((*hip)["matched"], "file, the rest pose says the other side");
    EXPECT_EQ(json["verdict"]["pass"], false);
    EXPECT_GT(json["verdict"]["over"].get<int>(), 36);
    EXPECT_GT(json["verdict"]["worst"]["degrees"].get<double>(), 90.0);
    // The check reads the character by where it stands: its left thigh was mapped to the right.
    const Json* thigh = Find(json["poseErrors"]["bones"], "joint", "l_thigh");
    ASSERT_NE(thigh, nullptr);
    EXPECT_EQ((*thigh)["bone"], "RightHip");
    EXPECT_EQ((*thigh)["mappedTo"], "r_thigh");
    const std::string report = ReadAll(dir_ / "res" / "report.html");
    EXPECT_TRUE(Has(report, "<p id=\"verdict\" class=\"fail\"><b>Verdict: FAIL"));
    // The segment's row of the strip's table: named by where it stands and where it was mapped,
    // its frames over the threshold red, as a limb's.
    const std::size_t row = report.find("<tr data-bone=\"RightHip\" class=\"limb\">");
    ASSERT_NE(row, std::string::npos);
    const std::string cells = report.substr(row, report.find("</tr>", row) - row);
    EXPECT_TRUE(Has(cells, "RightHip (l_thigh; mapped to r_thigh)")) << cells;
    EXPECT_TRUE(Has(cells, "<td class=\"bad\">")) << cells;

    const Outcome lenient =
        Pose("swapped.bvh", kBoxing, "lenient", {"--mapping", "names.map", "--max-error", "180"});
    EXPECT_EQ(lenient.exitCode, 0) << lenient.err;
    EXPECT_TRUE(Has(LastLine(lenient.out), "verdict: PASS")) << lenient.out;
    const Outcome agreeing = Pose(kBoxing, kBoxing, "agreeing", {"--mapping", "names.map"});
    EXPECT_EQ(agreeing.exitCode, 0) << agreeing.err;
    EXPECT_TRUE(Session("agreeing")["warnings"].empty());
}

// Limbs mapped to the wrong joints can make a whole mapping the setup takes, without a warning:
// here the left arm one joint down (the elbow as the upper arm, the wrist as the forearm, the
// shoulder as the hand). The left arm the check reads from the character then does not follow
// the motion's; the right arm does.
TEST_F(Verdicts, ALimbMappedToTheWrongJointFails) {
    WriteByNames("names.map");
    std::string text = ReadAll(dir_ / "names.map");
    for (const auto& [from, to] : {std::pair{"l_upperarm = LeftShoulder", "l_upperarm = LeftElbow"},
                                   {"l_forearm = LeftElbow", "l_forearm = LeftWrist"},
                                   {"l_hand = LeftWrist", "l_hand = LeftShoulder"}}) {
        ASSERT_NE(text.find(from), std::string::npos) << from;
        text.replace(text.find(from), std::string(from).size(), to);
    }
    std::ofstream(dir_ / "wrong.map") << text;
    const Outcome run = Pose(kBoxing, kBoxing, "res", {"--mapping", "wrong.map"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const Json json = Session("res");
    EXPECT_TRUE(json["warnings"].empty());
    EXPECT_EQ(json["verdict"]["pass"], false);
    const std::string worst = json["verdict"]["worst"]["joint"];
    EXPECT_TRUE(worst == "l_upperarm" || worst == "l_forearm") << worst;
    for (const Json& b : json["poseErrors"]["bones"]) {
        const std::string joint = b["joint"];
        SCOPED_TRACE(joint);
        if (joint == "l_upperarm") {
            EXPECT_GT(b["worstDirection"].get<double>(), 20.0);
        }
        if (joint.rfind("r_", 0) == 0 && b["limb"] == true) {
            EXPECT_LT(b["worstDirection"].get<double>(), 0.01);
        }
    }
}

// A rig whose rest pose cannot tell its sides: the names decide, and the warning says the sides
// were not confirmed; a mapping file that swaps them is then the user's word, but the check,
// which can only read the sides by the names too, sees the limbs following the other side's.
TEST_F(Verdicts, ARigTheRestPoseCannotDecideIsMappedByItsNames) {
    const Outcome bones = Sim({"bones", "rig.bvh"});
    ASSERT_EQ(bones.exitCode, 0) << bones.err;
    EXPECT_TRUE(Has(bones.out, "\n  LeftUpLeg             l_thigh (by name)\n")) << bones.out;
    EXPECT_TRUE(Has(bones.out,
                    "# warning: the sides of the character's arms and legs were not "
                    "confirmed: its rest pose cannot tell its left from its right (no "
                    "feet with toes and no bend in the knees or elbows); the names "
                    "decide"))
        << bones.out;

    const Outcome run = Sim({"pose", "--skeleton", "rig.bvh", "--motion", "rig.bvh", "--out", "res",
                             "--allow-partial"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Has(LastLine(run.out), "verdict: PASS")) << run.out;
    const Json json = Session("res");
    EXPECT_EQ(json["mapping"]["l_thigh"], "LeftUpLeg");
    bool character = false, motion = false;
    for (const Json& w : json["warnings"]) {
        character = character || Has(w,
                                     "the sides of the character's arms and legs were not "
                                     "confirmed");
        motion = motion || Has(w, "the sides of the motion's arms and legs were not confirmed");
    }
    EXPECT_TRUE(character && motion) << json["warnings"].dump();

    std::string swapped;
    for (const char* j :
         {"hips = Hips", "spine = Spine", "chest = Chest", "neck = Neck", "head = Head"})
        swapped += std::string(j) + "\n";
    for (const auto& [joint, bone] : {std::pair{"clavicle", "Shoulder"},
                                      {"upperarm", "Arm"},
                                      {"forearm", "ForeArm"},
                                      {"hand", "Hand"},
                                      {"thigh", "UpLeg"},
                                      {"calf", "Leg"},
                                      {"foot", "Foot"}}) {
        swapped += std::string("l_") + joint + " = Right" + bone + "\n";
        swapped += std::string("r_") + joint + " = Left" + bone + "\n";
    }
    std::ofstream(dir_ / "swapped.map") << swapped;
    const Outcome file = Sim({"pose", "--skeleton", "rig.bvh", "--motion", "rig.bvh", "--out",
                              "file", "--allow-partial", "--mapping", "swapped.map"});
    EXPECT_EQ(file.exitCode, 1) << file.err;
    EXPECT_TRUE(Has(file.err,
                    "were not confirmed: its rest pose cannot tell its left from its "
                    "right (no feet with toes and no bend in the knees or elbows); the "
                    "mapping file decides"))
        << file.err;
    EXPECT_FALSE(Has(file.err, "used as written"));
    EXPECT_EQ(Session("file")["mapping"]["l_thigh"], "RightUpLeg");
    EXPECT_TRUE(Has(LastLine(file.out), "verdict: FAIL")) << file.out;
}

// bones --template writes the mapper's choice as a mapping file: given back to --mapping it maps
// as the mapper did; a joint it found no bone for is said so, ready to be filled in.
TEST_F(Verdicts, TheTemplateIsTheMappersChoiceReadyToEdit) {
    const Outcome t = Sim({"bones", "swapped.bvh", "--template"});
    ASSERT_EQ(t.exitCode, 0) << t.err;
    EXPECT_TRUE(Has(t.out,
                    "# l_thigh: by rest pose, names say the other side\nl_thigh = "
                    "RightHip\n"))
        << t.out;
    EXPECT_TRUE(Has(t.out, "\nhips = Hips\n"));
    std::ofstream(dir_ / "template.map") << t.out;
    const Outcome automatic = Pose("swapped.bvh", kBoxing, "auto");
    const Outcome fromFile = Pose("swapped.bvh", kBoxing, "file", {"--mapping", "template.map"});
    ASSERT_EQ(automatic.exitCode, 0) << automatic.err;
    ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
    EXPECT_EQ(Session("auto")["mapping"], Session("file")["mapping"]);

    const Outcome rig = Sim({"bones", "rig.bvh", "--template"});
    ASSERT_EQ(rig.exitCode, 0) << rig.err;
    EXPECT_TRUE(Has(rig.out,
                    "# l_toe: no bone found: name one of the file's bones, or leave it "
                    "empty\nl_toe =\n"))
        << rig.out;
}

// A word that names nothing names the closest that exist: a mapping file's bone, a script's step,
// an expectation, a click's label.
TEST_F(Verdicts, AnUnknownNameSaysTheClosestOnes) {
    WriteByNames("names.map");
    std::string text = ReadAll(dir_ / "names.map");
    text.replace(text.find("LeftKnee"), 8, "LeftKnie");
    std::ofstream(dir_ / "typo.map") << text;
    const Outcome map = Pose(kBoxing, kBoxing, "res", {"--mapping", "typo.map"});
    EXPECT_NE(map.exitCode, 0);
    EXPECT_TRUE(Has(map.err, "no bone named 'LeftKnie'; did you mean 'LeftKnee'?")) << map.err;

    const struct {
        const char* line;
        const char* said;
    } cases[] = {
        {"snapshop", "unknown step 'snapshop'; did you mean 'snapshot'?"},
        {"expect verdit pass", "unknown expectation 'verdit'"},
        {"click \"Capture Strat\"",
         "no control of the page is labelled \"Capture Strat\"; did you mean \"Capture Start\" or "
         "\"Capture Stop\"?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::ofstream(dir_ / "typo.session") << "page open\n" << c.line << "\n";
        const Outcome run = Sim({"run", "typo.session", "--check"});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(Has(run.err, c.said)) << run.err;
    }
    std::ofstream(dir_ / "typo.session") << "expect verdit pass\n";
    EXPECT_TRUE(Has(Sim({"run", "typo.session", "--check"}).err, "did you mean 'verdict'?"));
}

// A script judges its take with expect verdict: a mirrored mapping fails it at the default
// threshold and passes at a threshold that lets anything through; without a motion there is no
// pose to check. The run ends with the verdict of all its snapshots.
TEST_F(Verdicts, AScriptExpectsItsVerdict) {
    WriteByNames("names.map");
    std::ofstream(dir_ / "take.session")
        << "expect verdict pass\n"
        << "skeleton swapped.bvh\nmotion " << kBoxing << "\nmapping names.map\n"
        << "page open\nclick \"Bone Settings...\"\nclick \"Capture Start\"\nwait tick\n"
        << "frame 1500\nwait tick\nsnapshot\n"
        << "expect verdict fail\nexpect verdict pass 180\nexpect verdict pass\n"
        << "key escape\n";
    const Outcome run = Sim({"run", "take.session", "--manual-clock", "--out", "res"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(Has(run.out, "2 expectations failed")) << run.out;
    EXPECT_TRUE(Has(LastLine(run.out), "verdict: FAIL: worst limb segment")) << run.out;
    const Json json = Session("res");
    std::vector<const Json*> verdicts;
    for (const Json& s : json["steps"])
        if (Has(s["text"], "expect verdict")) verdicts.push_back(&s);
    ASSERT_EQ(verdicts.size(), 4u);
    EXPECT_EQ((*verdicts[0])["expectation"]["found"],
              "no pose to check (no motion step, or no character mapped)");
    EXPECT_EQ((*verdicts[1])["expectation"]["held"], true);
    EXPECT_EQ((*verdicts[2])["expectation"]["held"], true);
    EXPECT_EQ((*verdicts[3])["expectation"]["held"], false);
    EXPECT_EQ((*verdicts[3])["expectation"]["expected"], "verdict PASS at 5.00\u00b0");
    EXPECT_TRUE(Has((*verdicts[3])["expectation"]["found"], "FAIL: worst limb segment"));
    EXPECT_EQ(json["verdict"]["pass"], false);
    EXPECT_EQ(json["verdict"]["measured"], 12);
}

// A take's frame between two of its keys is the host's interpolation of the poses around it,
// not a pose the capture wrote: it is measured and shown, never judged. The same figures on a
// keyed frame fail the take.
TEST(VerdictRule, AFrameBetweenTwoKeysIsMeasuredNotJudged) {
    app::PoseCheck check;
    check.errors.keys = {0, 1, 2};
    app::BoneError arm;
    arm.joint = "l_forearm";
    arm.bone = "LeftElbow";
    arm.limb = true;
    arm.direction = {0.5, 12.0, 0.5};
    check.errors.bones.push_back(arm);
    struct Case {
        const char* label;
        std::vector<int> between;
        bool pass;
        int measured, over, worstKey;
    };
    const Case cases[] = {
        {"every frame keyed", {}, false, 3, 1, 1},
        {"the frame off the motion between two keys", {1}, true, 2, 0, 0},
        {"a frame within the threshold between two keys", {2}, false, 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        check.errors.betweenKeys = c.between;
        const app::Verdict v = app::Judge(check, 5.0, false);
        EXPECT_EQ(v.pass, c.pass);
        EXPECT_EQ(v.measured, c.measured);
        EXPECT_EQ(v.over, c.over);
        EXPECT_EQ(v.key, c.worstKey);
    }
}

}  // namespace
