// The take of a scene: one skeleton's bones, sampled.
#include "sim/host/take.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <unordered_map>

#include "sim/host/controllers.h"
#include "sim/host/objects.h"

namespace sim {

namespace {

// Returns false so that a refusal can set its message and leave in one statement; a caller that
// passed no error string still gets the false.
bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// An affine transform in double precision, row vectors: p' = p * l + t.
struct Aff {
    simbvh::Mat3 l = simbvh::Mat3::Identity();
    simbvh::Vec3 t;
};

// The host matrix has four rows of three: rows 0 to 2 are the linear part, row 3 the translation.
// Widening happens here, before any product, so long parent chains accumulate their rounding in
// double.
Aff FromHost(const Matrix3& m) {
    Aff a;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a.l.m[r][c] = m.m[r][c];
    a.t = {m.m[3][0], m.m[3][1], m.m[3][2]};
    return a;
}

// a first, then b.
Aff operator*(const Aff& a, const Aff& b) {
    Aff r;
    r.l = a.l * b.l;
    // From (p * a.l + a.t) * b.l + b.t: a's translation has to go through b's linear part before
    // b's own is added.
    const simbvh::Vec3 t = a.t * b.l;
    r.t = {t.x + b.t.x, t.y + b.t.y, t.z + b.t.z};
    return r;
}

simbvh::Vec3 Sub(const simbvh::Vec3& a, const simbvh::Vec3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

double Norm(const simbvh::Vec3& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// The rotation of a linear part: its rows made orthonormal (x, then y against x, z = x × y), so a
// scaled or sheared matrix gives the rotation it turns by. A degenerate row gives way to an axis.
simbvh::Mat3 RotationOf(const simbvh::Mat3& l) {
    const auto dot = [](const simbvh::Vec3& a, const simbvh::Vec3& b) {
        return a.x * b.x + a.y * b.y + a.z * b.z;
    };
    // v without its part along the unit u, made unit; nullopt when little is left.
    const auto square = [&](const simbvh::Vec3& v, const simbvh::Vec3& u) -> std::optional<simbvh::Vec3> {
        const double d = dot(v, u);
        const simbvh::Vec3 w{v.x - d * u.x, v.y - d * u.y, v.z - d * u.z};
        const double n = Norm(w);
        // The limit is relative for long rows and 1e-9 for those shorter than one unit. It is
        // written as a negated "greater than" so that a NaN length is refused too.
        if (!(n > 1e-9 * std::max(1.0, Norm(v))) || !std::isfinite(n)) return std::nullopt;
        return simbvh::Vec3{w.x / n, w.y / n, w.z / n};
    };
    // A zero u takes nothing away, so this call only normalises the first row.
    const simbvh::Vec3 x =
        square({l.m[0][0], l.m[0][1], l.m[0][2]}, {0, 0, 0}).value_or(simbvh::Vec3{1, 0, 0});
    // value_or evaluates its argument even when row 1 is usable, so the inner square must always
    // succeed. It does because the axis chosen is never near x: with |x.x| < 0.9 the x axis keeps
    // a length above 0.43 after the subtraction, otherwise the y axis keeps at least 0.9.
    const simbvh::Vec3 y = square({l.m[1][0], l.m[1][1], l.m[1][2]}, x)
                               .value_or(*square(std::fabs(x.x) < 0.9 ? simbvh::Vec3{1, 0, 0}
                                                                     : simbvh::Vec3{0, 1, 0},
                                                 x));
    // z comes from the cross product and the third row of l is never read, so a mirrored matrix
    // still gives a proper rotation: rows (1,0,0), (0,1,0), (0,0,-1) yield z = (0,0,1).
    const simbvh::Vec3 z{x.y * y.z - x.z * y.y, x.z * y.x - x.x * y.z, x.x * y.y - x.y * y.x};
    simbvh::Mat3 r{};
    const simbvh::Vec3 rows[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) r.m[i][0] = rows[i].x, r.m[i][1] = rows[i].y, r.m[i][2] = rows[i].z;
    return r;
}

// The int fields are indices into the vector Walk returns. Pre-order puts a parent before its
// children, so one forward pass can rely on the parent's entry being complete.
struct SceneNode {
    Node* node = nullptr;
    int parent = -1;       // index of the parent node in the walk; -1 under the scene root
    int nearestBone = -1;  // the nearest bone above it
    int skeleton = -1;     // the root bone of its skeleton (bones only)
    bool bone = false;
};

// The scene's nodes in depth-first pre-order (children in the scene's order), on a list rather
// than by recursion: a scene may nest deeper than any stack.
std::vector<SceneNode> Walk(Node* root) {
    std::vector<SceneNode> out;
    struct Pending {
        Node* node;
        int parent;
    };
    std::vector<Pending> pending;
    // The scene root itself gets no entry and its children have parent -1. Any other start node
    // becomes entry 0, also with parent -1, although it may have nodes above it in the scene.
    if (root->IsRoot()) {
        const auto& tops = root->Children();
        // Pushed in reverse because the list is popped from the back: the first child comes out
        // first.
        for (auto it = tops.rbegin(); it != tops.rend(); ++it) pending.push_back({*it, -1});
    } else {
        pending.push_back({root, -1});
    }
    while (!pending.empty()) {
        // Copied, not referenced: the entry is popped next, and pushing the children may move the
        // list's storage.
        const Pending p = pending.back();
        pending.pop_back();
        SceneNode n;
        n.node = p.node;
        n.parent = p.parent;
        n.bone = IsBoneNode(p.node);
        if (p.parent >= 0) {
            const SceneNode& up = out[static_cast<std::size_t>(p.parent)];
            n.nearestBone = up.bone ? p.parent : up.nearestBone;
        }
        // A bone under another bone inherits its skeleton; one without takes the index it is about
        // to get, so a root bone is recognised by skeleton == own index. For helper 0, bone 1
        // below it and bone 2 below that, both bones get skeleton 1.
        if (n.bone)
            n.skeleton = n.nearestBone >= 0 ? out[static_cast<std::size_t>(n.nearestBone)].skeleton
                                            : static_cast<int>(out.size());
        const int self = static_cast<int>(out.size());
        out.push_back(n);
        const auto& kids = p.node->Children();
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back({*it, self});
    }
    return out;
}

}  // namespace

// Picks the skeleton, lists its joints, finds the nodes that place them and the frame range, then
// poses those nodes once at rest and once per frame. Everything is gathered in a local Take and
// moved out at the end, so a refusal leaves the caller's take as it was.
bool SampleTake(Node* root, const TakeOptions& opt, Take& take, std::string* error) {
    if (root == nullptr || !root->InScene()) return Fail(error, "no root node to export");
    if (opt.step <= 0) return Fail(error, "the frame step must be positive");

    const std::vector<SceneNode> nodes = Walk(root);
    std::unordered_map<int, std::size_t> bonesOf;  // skeleton root -> bones
    for (const SceneNode& n : nodes)
        if (n.bone) ++bonesOf[n.skeleton];
    if (bonesOf.empty()) return Fail(error, "the scene has no bones to export");
    int chosen = -1;
    // Any bone of the wanted skeleton will do, not just its root. A node that is no bone, or lies
    // outside the walk, leaves chosen at -1 and the largest skeleton is taken.
    if (opt.skeleton != nullptr)
        for (const SceneNode& n : nodes)
            if (n.node == opt.skeleton && n.bone) chosen = n.skeleton;
    if (chosen < 0) {
        std::size_t most = 0;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!nodes[i].bone || nodes[i].skeleton != static_cast<int>(i)) continue;
            if (bonesOf[static_cast<int>(i)] > most) {
                most = bonesOf[static_cast<int>(i)];
                chosen = static_cast<int>(i);
            }
        }
    }

    Take t;
    t.step = opt.step;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].bone && nodes[i].skeleton == static_cast<int>(i) &&
            static_cast<int>(i) != chosen)
            t.leftOut.push_back(nodes[i].node);

    // The skeleton's joints; each node's joint index (-1: none).
    std::vector<int> jointOf(nodes.size(), -1);
    std::vector<int> depth;
    // Pre-order again: a joint's parent has its jointOf and depth entries before the joint is
    // reached. depth runs parallel to t.joints, and the root counts as depth 1.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const SceneNode& n = nodes[i];
        if (!n.bone || n.skeleton != chosen) continue;
        TakeJoint j;
        j.node = n.node;
        j.parent = n.nearestBone >= 0 && static_cast<int>(i) != chosen
                       ? jointOf[static_cast<std::size_t>(n.nearestBone)]
                       : -1;
        const int d = j.parent < 0 ? 1 : depth[static_cast<std::size_t>(j.parent)] + 1;
        if (d > opt.maxDepth)
            return Fail(error, "joints nested deeper than " + std::to_string(opt.maxDepth));
        if (t.joints.size() >= static_cast<std::size_t>(opt.maxJoints))
            return Fail(error, "more than " + std::to_string(opt.maxJoints) + " joints");
        jointOf[i] = static_cast<int>(t.joints.size());
        if (j.parent >= 0)
            t.joints[static_cast<std::size_t>(j.parent)].children.push_back(jointOf[i]);
        depth.push_back(d);
        t.joints.push_back(std::move(j));
    }

    // The nodes whose transforms place the joints: the joints and everything above them.
    std::vector<bool> needed(nodes.size(), false);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (jointOf[i] < 0) continue;
        // The climb stops at a node already marked, since everything above that one was marked by
        // an earlier climb.
        for (int k = static_cast<int>(i); k >= 0 && !needed[static_cast<std::size_t>(k)];
             k = nodes[static_cast<std::size_t>(k)].parent)
            needed[static_cast<std::size_t>(k)] = true;
    }
    std::set<TimeValue> keys;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (needed[i])
            for (const PRSKey& k : nodes[i].node->Controller()->Keys()) keys.insert(k.time);
    t.keyed = !keys.empty();
    t.start = opt.start.value_or(t.keyed ? *keys.begin() : 0);
    TimeValue end = opt.end.value_or(t.keyed ? *keys.rbegin() : t.start);
    // A start given after the last key would make the range negative; it becomes a single frame at
    // start.
    if (end < t.start) end = t.start;
    // Rounds down, so the last frame never passes end: start 0, end 1000 and step 160 give 1000 /
    // 160 + 1 = 7 frames, the last at 960. The subtraction is done in long long so that distant
    // times do not overflow.
    t.frames = (static_cast<long long>(end) - t.start) / opt.step + 1;
    if (t.frames > kMaxTakeFrames)
        return Fail(error, "more than " + std::to_string(kMaxTakeFrames) + " frames");

    // Every joint relative to its joint parent, from the world transforms of one pose.
    std::vector<Aff> world(nodes.size());
    // localOf supplies a node's local matrix; keep receives each joint's index, its translation
    // and rotation relative to the joint parent, and its world transform. The world buffer is
    // shared between calls, but each call rewrites every entry it reads.
    const auto pose = [&](auto localOf, auto keep) {
        // Above a subtree taken on its own, the nodes over it place it.
        Aff above;
        // Climbing upward, each further ancestor is applied after the ones below it. For a walk
        // from the scene root the loop ends at once and above stays the identity.
        for (Node* up = nodes[0].node->Parent(); up != nullptr && !up->IsRoot(); up = up->Parent())
            above = above * FromHost(localOf(up));
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!needed[i]) continue;
            const Aff local = FromHost(localOf(nodes[i].node));
            const int p = nodes[i].parent;
            world[i] = local * (p < 0 ? above : world[static_cast<std::size_t>(p)]);
        }
        std::vector<simbvh::Mat3> rotation(t.joints.size());
        // j advances only on joints, in the order they were added, so it equals jointOf[i].
        for (std::size_t i = 0, j = 0; i < nodes.size(); ++i) {
            if (jointOf[i] < 0) continue;
            rotation[j] = RotationOf(world[i].l);
            const int pj = t.joints[j].parent;
            if (pj < 0) {
                keep(j, world[i].t, rotation[j], world[i]);
            } else {
                // The rows are orthonormal, so the transpose is the inverse.
                const simbvh::Mat3 up = simbvh::Transpose(rotation[static_cast<std::size_t>(pj)]);
                const std::size_t pn = static_cast<std::size_t>(nodes[i].nearestBone);
                // The offset from the nearest bone, not the direct parent, folds in any helpers
                // between them. It is turned into the parent's axes but not divided by the
                // parent's scale: a child at local (5,0,0) under a parent scaled by 2 is stored at
                // (10,0,0).
                keep(j, Sub(world[i].t, world[pn].t) * up, rotation[j] * up, world[i]);
            }
            ++j;
        }
    };

    // Kept with scale, which the joints' rest rotations no longer hold; the size and the tips
    // below need it.
    std::vector<Aff> restWorld(t.joints.size());
    pose([](Node* n) { return n->Controller()->Constant(); },
         [&](std::size_t j, const simbvh::Vec3& tr, const simbvh::Mat3& r, const Aff& w) {
             t.joints[j].restTranslation = tr;
             t.joints[j].restRotation = r;
             restWorld[j] = w;
         });
    for (TakeJoint& j : t.joints) {
        j.translations.reserve(static_cast<std::size_t>(t.frames));
        j.rotations.reserve(static_cast<std::size_t>(t.frames));
    }
    for (long long f = 0; f < t.frames; ++f) {
        const TimeValue at = static_cast<TimeValue>(t.start + f * opt.step);
        pose([at](Node* n) { return n->LocalTM(at); },
             [&](std::size_t j, const simbvh::Vec3& tr, const simbvh::Mat3& r, const Aff&) {
                 t.joints[j].translations.push_back(tr);
                 t.joints[j].rotations.push_back(r);
             });
    }

    // The size: the largest extent of the rest pose's joints (or of the bones' lengths for a
    // skeleton of one point).
    simbvh::Vec3 lo = restWorld[0].t, hi = restWorld[0].t;
    for (const Aff& w : restWorld) {
        lo = {std::min(lo.x, w.t.x), std::min(lo.y, w.t.y), std::min(lo.z, w.t.z)};
        hi = {std::max(hi.x, w.t.x), std::max(hi.y, w.t.y), std::max(hi.z, w.t.z)};
    }
    t.size = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});

    for (std::size_t j = 0; j < t.joints.size(); ++j) {
        TakeJoint& joint = t.joints[j];
        const Point3 own = BoneTipOf(joint.node);
        if (own.x != 0 || own.y != 0 || own.z != 0) {
            // The tip in the node's own space (its scale included) into the joint's axes.
            const simbvh::Vec3 inWorld = simbvh::Vec3{own.x, own.y, own.z} * restWorld[j].l;
            // Undoes the rotation only, so scale stays in the length: a tip at (10,0,0) on a bone
            // scaled by 2 becomes (20,0,0) however the bone is turned.
            joint.tip = inWorld * simbvh::Transpose(RotationOf(restWorld[j].l));
        } else if (joint.children.empty() && joint.parent >= 0) {
            // restTranslation is in the parent's axes, and the transpose brings it into the
            // joint's own. For an offset (10,0,0) and a quarter turn with rows (0,1,0), (-1,0,0),
            // (0,0,1), the tip is (0,-10,0).
            joint.tip = joint.restTranslation * simbvh::Transpose(joint.restRotation);
        }
        // Reached with no size only when all joints rest at one point; the first tip with a length
        // then sets it.
        if (t.size <= 0) t.size = Norm(joint.tip);
    }
    // HeldTranslation scales its tolerance by this, so zero, NaN and infinity are replaced by 1.
    if (!(t.size > 0) || !std::isfinite(t.size)) t.size = 1;
    take = std::move(t);
    return true;
}

std::vector<std::string> JointNames(const Take& take) {
    std::vector<std::string> names;
    std::set<std::string> used;
    for (std::size_t i = 0; i < take.joints.size(); ++i) {
        std::string s;
        // The cast matters where char is signed: the bytes of non-ASCII UTF-8 characters would be
        // negative and turn into '_'.
        for (char c : take.joints[i].node->NameUtf8())
            s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '_' : c;
        while (!s.empty() && s.front() == ' ') s.erase(s.begin());
        while (!s.empty() && s.back() == ' ') s.pop_back();
        if (s.size() > 200) s.resize(200);
        if (s.empty() || s == "{" || s == "}") s = "joint" + std::to_string(i);
        std::string name = s;
        // Counts on until the name is free, so three joints named "arm" become "arm", "arm_2" and
        // "arm_3", and a suffix already taken by another joint is passed over.
        for (int k = 2; !used.insert(name).second; ++k) name = s + "_" + std::to_string(k);
        names.push_back(std::move(name));
    }
    return names;
}

std::optional<simbvh::Vec3> HeldTranslation(const Take& take, const TakeJoint& joint) {
    if (joint.parent < 0 || joint.translations.empty()) return std::nullopt;
    const double bound = 1e-6 * take.size;
    // Each frame is compared with the one candidate, not with the frame before, so a slow drift
    // adds up and counts as movement. For a skeleton of size 180 the bound is 0.00018.
    const auto keeps = [&](const simbvh::Vec3& value) {
        for (const simbvh::Vec3& v : joint.translations)
            if (Norm(Sub(v, value)) > bound) return false;
        return true;
    };
    if (keeps(joint.restTranslation)) return joint.restTranslation;
    if (keeps(joint.translations.front())) return joint.translations.front();
    return std::nullopt;
}

// Uses the same RotationOf as the sampled joints, so a matrix converted here agrees with the
// rotations in a take.
simbvh::Mat3 RotationPart(const Matrix3& m) {
    return RotationOf(FromHost(m).l);
}

}  // namespace sim
