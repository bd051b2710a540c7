// The built-in character of `dravolin-sim demo`: a 21-joint humanoid with
// the common motion-capture joint names, and a procedural walk for it.
#include "app/humanoid.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace app {
namespace {

// The hierarchy in BVH order. Y up, the character faces +Z, its left is +X;
// lengths in centimetres. The arms stand out sideways at rest.
struct JointDef {
    const char* name;
    int depth;
    double x, y, z;
    bool endSite;
    double ex, ey, ez;
};

const JointDef kJoints[] = {
    {"Hips", 0, 0, 0, 0, false, 0, 0, 0},          {"LeftUpLeg", 1, 9, -3, 0, false, 0, 0, 0},
    {"LeftLeg", 2, 0, -42, 0, false, 0, 0, 0},     {"LeftFoot", 3, 0, -42, 0, false, 0, 0, 0},
    {"LeftToeBase", 4, 0, -6, 12, true, 0, 0, 5},  {"RightUpLeg", 1, -9, -3, 0, false, 0, 0, 0},
    {"RightLeg", 2, 0, -42, 0, false, 0, 0, 0},    {"RightFoot", 3, 0, -42, 0, false, 0, 0, 0},
    {"RightToeBase", 4, 0, -6, 12, true, 0, 0, 5}, {"Spine", 1, 0, 10, 0, false, 0, 0, 0},
    {"Spine1", 2, 0, 15, 0, false, 0, 0, 0},       {"Neck", 3, 0, 20, 0, false, 0, 0, 0},
    {"Head", 4, 0, 8, 0, true, 0, 16, 0},          {"LeftShoulder", 3, 3, 17, 0, false, 0, 0, 0},
    {"LeftArm", 4, 15, 0, 0, false, 0, 0, 0},      {"LeftForeArm", 5, 28, 0, 0, false, 0, 0, 0},
    {"LeftHand", 6, 24, 0, 0, true, 15, 0, 0},     {"RightShoulder", 3, -3, 17, 0, false, 0, 0, 0},
    {"RightArm", 4, -15, 0, 0, false, 0, 0, 0},    {"RightForeArm", 5, -28, 0, 0, false, 0, 0, 0},
    {"RightHand", 6, -24, 0, 0, true, -15, 0, 0},
};
constexpr int kJointCount = static_cast<int>(sizeof kJoints / sizeof kJoints[0]);

constexpr int kFrames = 60;
constexpr double kFrameTime = 1.0 / 30.0;
constexpr double kStepPeriod = 1.0;  // seconds per full walk cycle
constexpr double kPi = 3.14159265358979323846;

std::string Num(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    return std::string(buf, r.ptr);
}

// The frame time exactly, so that a clip keyed every few frames gets the
// right multiple of it.
std::string FrameTime() {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, kFrameTime);
    return std::string(buf, r.ptr);
}

std::string Indent(int depth) {
    return std::string(static_cast<std::size_t>(depth) * 2, ' ');
}

std::string Hierarchy() {
    std::string out = "HIERARCHY\n";
    for (int i = 0; i < kJointCount; ++i) {
        const JointDef& j = kJoints[i];
        const std::string in = Indent(j.depth);
        out += in + (j.depth == 0 ? "ROOT " : "JOINT ") + j.name + "\n" + in + "{\n";
        out += in + "  OFFSET " + Num(j.x) + " " + Num(j.y) + " " + Num(j.z) + "\n";
        out +=
            in + (j.depth == 0
                      ? "  CHANNELS 6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n"
                      : "  CHANNELS 3 Zrotation Yrotation Xrotation\n");
        if (j.endSite) {
            out += in + "  End Site\n" + in + "  {\n";
            out += in + "    OFFSET " + Num(j.ex) + " " + Num(j.ey) + " " + Num(j.ez) + "\n";
            out += in + "  }\n";
        }
        // Close this joint and every open one deeper than the next joint.
        const int nextDepth = i + 1 < kJointCount ? kJoints[i + 1].depth : 0;
        for (int d = j.depth; d >= nextDepth; --d) out += Indent(d) + "}\n";
    }
    return out;
}

// One frame of the walk: the values of every channel in file order.
std::vector<double> WalkFrame(int frame) {
    const double t = frame * kFrameTime;
    const double p = 2 * kPi * t / kStepPeriod;
    const double s = std::sin(p);
    std::vector<double> v;
    auto rot = [&](double z, double y, double x) { v.insert(v.end(), {z, y, x}); };
    // Hips: forward at 1.2 m/s with a bob twice per cycle, a small sway and twist.
    v.insert(v.end(), {0.0, 93.0 + 1.5 * std::cos(2 * p), 120.0 * t});
    rot(2.0 * s, 6.0 * s, 3.0);
    // Legs swing in opposition; the knee bends most when the leg swings through.
    rot(0, 0, -25.0 * s);                        // LeftUpLeg
    rot(0, 0, 22.0 + 20.0 * std::sin(p - 0.6));  // LeftLeg
    rot(0, 0, -8.0 * std::cos(p));               // LeftFoot
    rot(0, 0, 0);                                // LeftToeBase
    rot(0, 0, 25.0 * s);                         // RightUpLeg
    rot(0, 0, 22.0 - 20.0 * std::sin(p - 0.6));  // RightLeg
    rot(0, 0, 8.0 * std::cos(p));                // RightFoot
    rot(0, 0, 0);                                // RightToeBase
    rot(0, -3.0 * s, 2.0);                       // Spine
    rot(0, -2.0 * s, 1.0);                       // Spine1
    rot(0, 0, -3.0);                             // Neck
    rot(0, 1.5 * s, 2.0 * std::sin(2 * p));      // Head
    rot(0, 0, 0);                                // LeftShoulder
    // Arms hang (turned down about z) and swing forward and back about y,
    // against the leg of their side; the elbows bend a little forward.
    rot(-72.0, 22.0 * s, 0);        // LeftArm
    rot(0, -(18.0 + 10.0 * s), 0);  // LeftForeArm
    rot(0, 0, 0);                   // LeftHand
    rot(0, 0, 0);                   // RightShoulder
    rot(72.0, 22.0 * s, 0);         // RightArm
    rot(0, 18.0 - 10.0 * s, 0);     // RightForeArm
    rot(0, 0, 0);                   // RightHand
    return v;
}

}  // namespace

std::string BuiltinSkeletonBvh() {
    return Hierarchy() + "MOTION\nFrames: 0\nFrame Time: " + FrameTime() + "\n";
}

std::string BuiltinMotionBvh() {
    std::string out = Hierarchy() + "MOTION\nFrames: " + std::to_string(kFrames) +
                      "\nFrame Time: " + FrameTime() + "\n";
    for (int f = 0; f < kFrames; ++f) {
        const std::vector<double> v = WalkFrame(f);
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + Num(v[i]);
        out += "\n";
    }
    return out;
}

}  // namespace app
