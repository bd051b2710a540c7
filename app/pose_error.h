// How far a captured character is from its motion, judged where a user
// looks: in the world, each limb and torso segment of the character against
// the motion's segment on the same side. Which bones make the character's
// left arm, say, is read from the character itself (its bones' names and
// topology, its sides from where the bones stand at rest:
// simdv::AutoMapFromRest), never taken from the mapping the session used, so
// that a mirrored character, a limb mapped to the wrong joint or a leg that
// follows the other leg shows as the error it is. The same for the motion.
// Worked out from what a session records (the scene's world transforms at
// rest and at each key, the mappings, the device's model) and the motion file
// alone, so that it judges the whole chain: setup, device library, sampling
// and pose application.
//
// Per key and segment two figures: `direction`, the angle between where the
// character's segment points and where the motion's points; and `rule`, the
// angle between the bone's whole rotation (twist included) and the one the
// device's retargeting rule gives a bone that follows the motion's joint on
// its side. In host axes and row vectors: W_b = W_b,rest * A * W_m,rest^-1 *
// W_m, A being the shortest arc (worked out in the library's axes, as the
// device does) from the bone's rest segment onto the motion's rest segment,
// the identity where either end is missing or a segment is shorter than a
// hundred-thousandth of its figure; a joint without a motion joint turns
// with its nearest parent that has one. The first is what a user sees; the
// second also catches a twist that leaves the segment where it is.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/bvh/bvh.h"
#include "sim/dvpdk/mapping.h"

namespace app {

// One scene node's world transform (rows, scale included) at one key; key -1
// is the rest pose.
struct PoseSample {
    int key = -1;
    int frame = -1;  // the motion frame shown at that key
    std::string bone;
    float m[4][3] = {};
};

struct BoneError {
    // The device joint this segment is on the character (by where its bones
    // stand), the character's bone there, the motion's joint it is compared
    // with, and the device joint the session's mapping gave the bone ("" when
    // it left it unmapped: then nothing drives it).
    std::string joint, bone, motionJoint, mappedTo;
    bool limb = false;  // a limb segment (clavicle to forearm, thigh to foot): gated
    // The session's mappings leave this joint or its chain child without a
    // scene bone or a motion joint (what MappingWarnings names).
    bool leftOut = false;
    // Per key, in key order: degrees between the segments (none where the
    // joint has no segment: no chain child, an end without a bone or a
    // motion joint, or ends stacked at one point), and degrees between the
    // rotations.
    std::vector<std::optional<double>> direction;
    std::vector<double> rule;
    std::optional<double> worstDirection, medianDirection;
    double worstRule = 0, medianRule = 0;
};

struct PoseErrors {
    std::vector<int> keys;         // the keys measured, in order
    std::vector<BoneError> bones;  // one per joint the character has a bone for, in joint order
    // Of keys, those that are a take's frames between two of its keys (ReviewFrame::keyed),
    // ascending: measured and shown, not judged.
    std::vector<int> betweenKeys;
};

// What each figure's joints are by where its bones stand: per device joint
// the character's bone and the motion's joint ("" none).
struct LimbReading {
    std::vector<std::string> character, motion;
};

// The segments of the character (reading.character) against the motion's
// (reading.motion) at every key; mapping gives the device joint the session
// mapped each bone to. Keys whose frame is outside the motion are left out.
// With keyPositions, it also receives the motion's world pose (joint
// positions, BVH axes) at each measured key's frame, in the order of the
// keys.
PoseErrors MeasurePoseErrors(const simbvh::Motion& motion, const LimbReading& reading,
                             const std::vector<std::pair<std::string, std::string>>& mapping,
                             const std::vector<PoseSample>& poses,
                             std::vector<std::vector<simbvh::Vec3>>* keyPositions = nullptr);

// One scene node as the mapping table shows it (parents before children).
struct SceneNodeInfo {
    std::string name;
    int parent = -1;        // index in the list, -1 at the top
    bool inModel = false;   // one of the character model's bones
    bool excluded = false;  // left out of the bone scan (on itself or above)
};

// A figure drawn at each key: joint names, parents (-1 at the top), sides
// ('l', 'r' or 'c', from the nearest limb joint at or above each joint, by
// where the figure's bones stand) and positions per key, host axes.
struct Figure {
    std::vector<std::string> names;
    std::vector<int> parents;
    std::vector<char> sides;
    std::vector<std::vector<simbvh::Vec3>> keys;  // in the order of PoseErrors::keys
};

// A row of the report's bone table.
struct SceneBoneRow {
    std::string bone;
    std::string status;  // "mapped", "unmapped" or "excluded"
    std::string joint;   // the device joint, when mapped
    // When mapped: "name", "topology", "rest pose, names say the other side",
    // "file" or "file, the rest pose says the other side".
    std::string matched;
};

// The default threshold of the verdict, in degrees.
inline constexpr double kDefaultMaxError = 5.0;

// The session's judgement of the take: PASS when every limb segment of every
// key is within the threshold (degrees) and at least one was measured: a take
// that cannot be judged is not passed. The torso (hips to head) is reported,
// not judged: a motion's spine and neck bend through joints the device does
// not have. Where the session accepts partial mappings, the segments they
// leave out (BoneError::leftOut) are reported, not judged.
struct Verdict {
    bool pass = false;
    double threshold = kDefaultMaxError;
    int measured = 0;  // limb bone-keys with a figure
    int over = 0;      // of them above the threshold
    // The worst limb segment: its bone, the joint it is, the key, the angle.
    std::string bone, joint;
    int key = -1;
    double worst = 0;
    int warnings = 0;
};
// "PASS: worst limb segment 1.25° (LeftKnee, l_calf, key 3); 0 of 288 limb
// bone-keys over 5.00°; 1 warning", angles in fixed-point degrees (UTF-8).
std::string VerdictLine(const Verdict& v);
// Degrees in fixed point, two digits after the point ("0.00", "179.99").
std::string FixedDegrees(double degrees);

// Everything the session's files show about how well the character follows
// its motion.
struct PoseCheck {
    PoseErrors errors;
    // What the mappings leave out (the first `partial` lines: MappingWarnings),
    // then how they stand against the figures' rest poses (simdv::DescribeSides):
    // the character's (`characterSides` lines), then the motion's.
    std::vector<std::string> warnings;
    std::size_t partial = 0, characterSides = 0;
    std::vector<SceneBoneRow> sceneBones;
    // Per device joint: how its motion joint was found (as SceneBoneRow's
    // matched; "" without one).
    std::vector<std::pair<std::string, std::string>> sourceMatched;
    // The character's bones, and the motion scaled to the character's
    // height with its hips on the character's hips at every key.
    Figure character, motion;
    double motionScale = 1;
    std::optional<Verdict> verdict;  // set by the command, which knows the threshold
};

struct PoseCheckInput {
    const simbvh::Motion* motion = nullptr;
    std::vector<std::pair<std::string, std::string>> mapping, deviceSource;
    std::vector<PoseSample> poses;
    std::vector<int> betweenKeys;  // as PoseErrors::betweenKeys, ascending
    std::vector<SceneNodeInfo> scene;
    // The character's bones as the device library's model holds them (the
    // skeleton the mapping indexes); the scene's model bones when empty.
    simdv::Skeleton model;
    bool mappingFromFile = false, sourceFromFile = false;
};
PoseCheck CheckPose(const PoseCheckInput& in);
// The verdict on a check's limb segments against threshold degrees.
Verdict Judge(const PoseCheck& check, double threshold, bool partialAccepted);
// Sets check.verdict against threshold (kDefaultMaxError when none given);
// answers the session's failure, one line, when the take does not pass, else "".
std::string JudgeTake(PoseCheck& check, std::optional<double> threshold, bool partialAccepted);
// The line a session ends with: "verdict: " and the verdict's line, or a
// FAIL saying that no pose was checked.
std::string VerdictText(const std::optional<PoseCheck>& check);

// What a session's mappings leave out: device joints without a motion joint,
// and key joints (the torso, both arms from the upper arm to the hand, both
// legs from the thigh to the foot) without a scene bone. One line each,
// naming the joints; none when nothing is missing.
std::vector<std::string> MappingWarnings(
    const std::vector<std::pair<std::string, std::string>>& mapping,
    const std::vector<std::pair<std::string, std::string>>& deviceSource);

}  // namespace app
