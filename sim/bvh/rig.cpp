/*
 * Builds a synthetic humanoid skeleton of a requested joint count and turns a motion into BVH
 * text. MakeRig checks the options, then passes one RigBuilder through the Add functions, which
 * share its joint budget: the core comes first because the later steps hang their bones on the
 * indices it returns, and cloth or chains come last because they use up whatever is left. Finish
 * then reorders the joints depth-first and assigns channels. WriteBvh is independent of the
 * builder and works on any Motion, walking the hierarchy with its own stack before it prints the
 * frames.
 */
#include "sim/bvh/rig.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace simbvh {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Counts the jaw and both eyes, so AddFace generates at most 57 numbered bones besides them.
constexpr int kFaceBones = 60;
constexpr int kClothSegments = 8;

// The rig as it is grown: joints in creation order with their children, put
// into BVH order (depth-first) at the end.
class RigBuilder {
  public:
    explicit RigBuilder(int budget) : budget_(budget) {}

    // Adds a joint when the budget allows; -1 (and nothing added) once it
    // is spent.
    int Add(const std::string& name, int parent, Vec3 offset) {
        // The budget never grows back, so after the first -1 every later call fails too. A caller
        // that passes that -1 on as a parent therefore cannot create a stray root.
        if (static_cast<int>(joints_.size()) >= budget_) return -1;
        joints_.push_back({name, parent, offset});
        // joints_ and children_ stay parallel, one child list per joint, so an index returned here
        // is valid in both. The parent must be -1 or an index returned earlier.
        children_.emplace_back();
        const int self = static_cast<int>(joints_.size()) - 1;
        if (parent >= 0) children_[static_cast<std::size_t>(parent)].push_back(self);
        return self;
    }
    bool Full() const { return static_cast<int>(joints_.size()) >= budget_; }

    // Converts creation order to BVH order. Bones added late, such as twists, move in beside the
    // other children of their parent, so indices held in Core do not apply to the result. Frame
    // count and frame time keep their zero defaults.
    Motion Finish() const {
        Motion m;
        m.joints.reserve(joints_.size());
        std::vector<int> newIndex(joints_.size(), -1);
        // Depth-first pre-order with an explicit stack: chains may be far
        // deeper than the call stack should go.
        std::vector<int> stack;
        // Pushed from last to first, so the root created first is popped first.
        for (int r = static_cast<int>(joints_.size()) - 1; r >= 0; --r)
            if (joints_[static_cast<std::size_t>(r)].parent < 0) stack.push_back(r);
        while (!stack.empty()) {
            const int j = stack.back();
            stack.pop_back();
            const Draft& d = joints_[static_cast<std::size_t>(j)];
            Joint out;
            out.name = d.name;
            // A joint reaches the stack only when its parent is popped, so the parent's new index
            // is already set here.
            out.parent = d.parent < 0 ? -1 : newIndex[static_cast<std::size_t>(d.parent)];
            out.offset = d.offset;
            if (d.parent < 0) {
                // Only a root gets position channels; every other joint keeps a fixed offset and
                // only rotates.
                out.channels = {Channel::Xposition, Channel::Yposition, Channel::Zposition,
                                Channel::Zrotation, Channel::Yrotation, Channel::Xrotation};
            } else {
                out.channels = {Channel::Zrotation, Channel::Yrotation, Channel::Xrotation};
            }
            // The running total before this joint's channels is its first value's index: the root
            // starts at 0, the second joint at 6, the third at 9. A 20-joint rig ends with 6 + 19
            // * 3 = 63 channels.
            out.firstChannel = m.channelCount;
            m.channelCount += static_cast<int>(out.channels.size());
            newIndex[static_cast<std::size_t>(j)] = static_cast<int>(m.joints.size());
            m.joints.push_back(std::move(out));
            const std::vector<int>& kids = children_[static_cast<std::size_t>(j)];
            // Reversed for the same reason as the roots: the first child ends on top and its whole
            // subtree is emitted before its next sibling.
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
        }
        return m;
    }

  private:
    struct Draft {
        std::string name;
        int parent;
        Vec3 offset;
    };
    int budget_;
    std::vector<Draft> joints_;
    std::vector<std::vector<int>> children_;
};

// Builder indices of the joints that later steps attach to. In the arrays, element 0 is left and 1
// is right, matching kSide.
struct Core {
    int hips, spine2, head;
    int foot[2], upLeg[2], leg[2], arm[2], foreArm[2], hand[2];
};

const char* const kSide[2] = {"Left", "Right"};

// x mirrored for the right side.
Vec3 Sided(int side, double x, double y, double z) {
    return {side == 0 ? x : -x, y, z};
}

// Adds exactly 20 joints, the minimum MakeRig accepts, so none of these calls runs out of budget
// and every index in the returned Core is valid.
Core AddCore(RigBuilder& b) {
    Core c{};
    c.hips = b.Add("Hips", -1, {0, 95, 0});
    for (int s = 0; s < 2; ++s) {
        const std::string side = kSide[s];
        c.upLeg[s] = b.Add(side + "UpLeg", c.hips, Sided(s, 9, -3, 0));
        c.leg[s] = b.Add(side + "Leg", c.upLeg[s], {0, -42, 0});
        c.foot[s] = b.Add(side + "Foot", c.leg[s], {0, -42, 0});
    }
    const int spine = b.Add("Spine", c.hips, {0, 10, 0});
    const int spine1 = b.Add("Spine1", spine, {0, 12, 0});
    c.spine2 = b.Add("Spine2", spine1, {0, 12, 0});
    const int neck = b.Add("Neck", c.spine2, {0, 14, 0});
    c.head = b.Add("Head", neck, {0, 8, 0});
    for (int s = 0; s < 2; ++s) {
        const std::string side = kSide[s];
        const int shoulder = b.Add(side + "Shoulder", c.spine2, Sided(s, 3, 10, 0));
        c.arm[s] = b.Add(side + "Arm", shoulder, Sided(s, 15, 0, 0));
        c.foreArm[s] = b.Add(side + "ForeArm", c.arm[s], Sided(s, 28, 0, 0));
        c.hand[s] = b.Add(side + "Hand", c.foreArm[s], Sided(s, 24, 0, 0));
    }
    return c;
}

void AddToes(RigBuilder& b, const Core& c) {
    for (int s = 0; s < 2; ++s) b.Add(std::string(kSide[s]) + "ToeBase", c.foot[s], {0, -6, 12});
}

void AddFingers(RigBuilder& b, const Core& c) {
    struct Finger {
        const char* name;
        double x, z;
    };
    // Offsets of each finger's first segment from the hand: x runs outward along the arm and is
    // mirrored by Sided, z is the same on both sides.
    const Finger fingers[] = {
        {"Thumb", 3, 3},   {"Index", 9, 2.5},  {"Middle", 9.5, 0.8},
        {"Ring", 9, -0.8}, {"Pinky", 8, -2.4},
    };
    for (int s = 0; s < 2; ++s) {
        for (const Finger& f : fingers) {
            int parent = c.hand[s];
            Vec3 offset = Sided(s, f.x, 0, f.z);
            // Stops at the first segment that does not fit. With 24 bones, 20 core joints and 2
            // toes leave room for only the first two segments of the left thumb.
            for (int k = 1; k <= 3 && parent >= 0; ++k) {
                parent = b.Add(std::string(kSide[s]) + "Hand" + f.name + std::to_string(k), parent,
                               offset);
                // Later segments each sit 3 further out, so the left index finger's joints lie at
                // x = 9, 12 and 15 from the hand.
                offset = Sided(s, 3, 0, 0);
            }
        }
    }
}

// Each twist bone is a leaf halfway along its limb segment: 14 of the 28 to the forearm, 12 of the
// 24 to the hand, 21 of the 42 down each leg segment.
void AddTwists(RigBuilder& b, const Core& c) {
    for (int s = 0; s < 2; ++s) {
        const std::string side = kSide[s];
        b.Add(side + "ArmTwist", c.arm[s], Sided(s, 14, 0, 0));
        b.Add(side + "ForeArmTwist", c.foreArm[s], Sided(s, 12, 0, 0));
        b.Add(side + "UpLegTwist", c.upLeg[s], {0, -21, 0});
        b.Add(side + "LegTwist", c.leg[s], {0, -21, 0});
    }
}

// Jaw and eyes, then face bones spread over the front of the head; the
// lower ones hang on the jaw.
void AddFace(RigBuilder& b, const Core& c) {
    const int jaw = b.Add("Jaw", c.head, {0, -2, 5});
    b.Add("LeftEye", c.head, {3, 6, 8});
    b.Add("RightEye", c.head, {-3, 6, 8});
    for (int i = 1; i <= kFaceBones - 3 && !b.Full(); ++i) {
        // Spreads the bones over one full turn while the height goes through three waves, so a
        // wave takes 19 bones. Within the first, bones 10 to 18 have a negative y and hang on the
        // jaw.
        const double a = 2 * kPi * i / (kFaceBones - 3);
        const double y = 5 * std::sin(3 * a);
        const bool lower = y < 0 && jaw >= 0;
        const std::string name = (i < 10 ? "Face0" : "Face") + std::to_string(i);
        // The offset is relative to the chosen parent. The jaw sits 2 below the head, so y + 2
        // under the jaw puts a lower bone at height y from the head, while upper bones are raised
        // by 4.
        const Vec3 at{7 * std::cos(a), lower ? y + 2 : y + 4, 8};
        b.Add(name, lower ? jaw : c.head, at);
    }
}

// Strands of kClothSegments round the hips, hanging down.
void AddCloth(RigBuilder& b, const Core& c) {
    // Ends because each pass starts with room for at least one joint and adds it. The last strand
    // may be short: 140 bones leave 20 after the 120 fixed ones, giving two strands of 8 and one
    // of 4.
    for (int strand = 1; !b.Full(); ++strand) {
        const double a = 0.7 * strand;
        int parent = c.hips;
        // The first segment sits on an ellipse round the hips, 14 wide and 12 deep in radius; the
        // rest hang straight down from it.
        Vec3 offset{14 * std::cos(a), -4, 12 * std::sin(a)};
        for (int k = 1; k <= kClothSegments && parent >= 0; ++k) {
            parent =
                b.Add("Cloth" + std::to_string(strand) + "_" + std::to_string(k), parent, offset);
            offset = {0, -6, 0};
        }
    }
}

// Chains of up to chainLength segments from the top of the head, bending
// back a little at every segment.
void AddChains(RigBuilder& b, const Core& c, int chainLength) {
    // Terminates only if every pass adds a joint, which needs chainLength of at least 1; MakeRig
    // rejects smaller values before coming here.
    for (int chain = 1; !b.Full(); ++chain) {
        const double a = 0.9 * chain;
        int parent = c.head;
        Vec3 offset{6 * std::cos(a), 14, 6 * std::sin(a)};
        for (int k = 1; k <= chainLength && parent >= 0; ++k) {
            parent =
                b.Add("Hair" + std::to_string(chain) + "_" + std::to_string(k), parent, offset);
            offset = {0, -0.5, -2};
        }
    }
}

// to_chars without a precision gives the shortest text that reads back as the same double, with a
// point as decimal mark whatever the locale. It writes no terminator, so the end comes from r.ptr.
void Append(std::string& out, double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void AppendOffset(std::string& out, const std::string& indent, const Vec3& v) {
    out += indent;
    out += "OFFSET ";
    Append(out, v.x);
    out += ' ';
    Append(out, v.y);
    out += ' ';
    Append(out, v.z);
    out += '\n';
}

const char* ChannelName(Channel c) {
    // Must stay in the order of the Channel enumerators, whose values index it.
    static constexpr const char* kNames[] = {"Xposition", "Yposition", "Zposition",
                                             "Xrotation", "Yrotation", "Zrotation"};
    return kNames[static_cast<int>(c)];
}

}  // namespace

bool MakeRig(const RigOptions& options, Motion* rig, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what;
        return false;
    };
    if (rig == nullptr) return fail("no rig to fill");
    // The lower bound is what lets the steps below use the Core indices unchecked. All checks come
    // before the assignment to *rig, so a failed call leaves it untouched.
    if (options.bones < kRigCoreBones || options.bones > kMaxJoints)
        return fail("bone count " + std::to_string(options.bones) + " outside " +
                    std::to_string(kRigCoreBones) + ".." + std::to_string(kMaxJoints));
    if (options.shape == RigShape::Chains && options.chainLength < 1)
        return fail("chain length " + std::to_string(options.chainLength) + " below 1");

    RigBuilder b(options.bones);
    const Core core = AddCore(b);
    AddToes(b, core);
    AddFingers(b, core);
    AddTwists(b, core);
    AddFace(b, core);
    if (options.shape == RigShape::Humanoid) {
        AddCloth(b, core);
    } else {
        AddChains(b, core, options.chainLength);
    }
    *rig = b.Finish();
    return true;
}

// Joints are written depth-first but frame values in stored order, so the columns match the
// CHANNELS lines only when motion.joints is already depth-first with values laid out to match, as
// Finish orders them.
std::string WriteBvh(const Motion& motion) {
    const std::size_t n = motion.joints.size();
    std::vector<std::vector<int>> children(n);
    std::vector<int> roots;
    for (std::size_t i = 0; i < n; ++i) {
        const int p = motion.joints[i].parent;
        if (p >= 0 && static_cast<std::size_t>(p) < n) {
            children[static_cast<std::size_t>(p)].push_back(static_cast<int>(i));
        } else {
            // A parent index outside the joint list counts as no parent, so such a joint is
            // written as a ROOT of its own.
            roots.push_back(static_cast<int>(i));
        }
    }

    std::string out = "HIERARCHY\n";
    // Indentation stops growing past a few levels: a deep chain would
    // otherwise fill the file with spaces.
    auto indent = [](int depth) {
        return std::string(static_cast<std::size_t>(std::min(depth, 16)) * 2, ' ');
    };
    // Depth-first with an explicit stack of (joint, next child to visit).
    std::vector<std::pair<int, std::size_t>> stack;
    for (int r : roots) {
        stack.push_back({r, 0});
        // Tells whether the joint on top of the stack already has its header written: false after
        // a push, true after a pop, since the parent that resurfaces was opened before its child.
        bool opened = false;
        while (!stack.empty()) {
            auto& [j, next] = stack.back();
            const int depth = static_cast<int>(stack.size()) - 1;
            const Joint& joint = motion.joints[static_cast<std::size_t>(j)];
            const std::string in = indent(depth);
            if (!opened) {
                out += in + (depth == 0 ? "ROOT " : "JOINT ") + joint.name + "\n" + in + "{\n";
                AppendOffset(out, in + "  ", joint.offset);
                out += in + "  CHANNELS " + std::to_string(joint.channels.size());
                for (Channel c : joint.channels) {
                    out += ' ';
                    out += ChannelName(c);
                }
                out += '\n';
                if (joint.hasEndSite) {
                    out += in + "  End Site\n" + in + "  {\n";
                    AppendOffset(out, in + "    ", joint.endSite);
                    out += in + "  }\n";
                }
            }
            const std::vector<int>& kids = children[static_cast<std::size_t>(j)];
            if (next < kids.size()) {
                // The child is read and next advanced before the push, because push_back may
                // reallocate the stack and leave j and next dangling; the loop then fetches them
                // again.
                const int child = kids[next++];
                stack.push_back({child, 0});
                opened = false;
                continue;
            }
            out += in + "}\n";
            stack.pop_back();
            opened = true;
        }
    }

    out += "MOTION\nFrames: " + std::to_string(motion.frameCount) + "\nFrame Time: ";
    // Without frames the stored time may be 0, as in a generated rig, so a nominal thirtieth of a
    // second is written instead.
    Append(out, motion.frameCount > 0 ? motion.frameTime : 1.0 / 30.0);
    out += '\n';
    const std::size_t perFrame = static_cast<std::size_t>(std::max(motion.channelCount, 0));
    for (int f = 0; f < motion.frameCount; ++f) {
        for (std::size_t k = 0; k < perFrame; ++k) {
            // Computed in size_t, since frame times channel count could overflow an int.
            const std::size_t at = static_cast<std::size_t>(f) * perFrame + k;
            if (k > 0) out += ' ';
            // Values missing from a short array are written as 0, so each frame line still has its
            // full number of columns.
            Append(out, at < motion.values.size() ? static_cast<double>(motion.values[at]) : 0.0);
        }
        out += '\n';
    }
    return out;
}

}  // namespace simbvh
