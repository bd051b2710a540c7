// Joint names, the automatic humanoid mapper, mapping files and the validity
// rule.
//
// The mapper reads each bone name as a side (left, right or none) and a body
// word ("upperarm", "forearm", "calf", ...), then walks the skeleton: the
// hips, the central path from the hips to the head, and the limb chains that
// branch off it. Limb chains are matched against the expected segment order
// (clavicle, upper arm, forearm, hand / thigh, calf, foot, toe) so that a
// name that means different things in different families ("shoulder" is a
// clavicle in one and an upper arm in another, a sided "hip" can be a thigh)
// lands where the chain's other bones leave room for it.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "sim/closest_names.h"
#include "sim/dvpdk/mapping.h"

namespace simdv {

namespace {

// Indexed by Joint, so the order must follow the enum. JointIndex searches the same table, which
// makes these spellings the ones a mapping file has to use.
constexpr const char* kJointNames[kJointCount] = {
    "hips",      "spine",  "chest",      "neck",       "head",      "l_clavicle", "l_upperarm",
    "l_forearm", "l_hand", "r_clavicle", "r_upperarm", "r_forearm", "r_hand",     "l_thigh",
    "l_calf",    "l_foot", "l_toe",      "r_thigh",    "r_calf",    "r_foot",     "r_toe"};

// Indexed by Joint as well. Each parent has a lower index than its child, so a pass in index order
// meets parents first.
constexpr int kJointParents[kJointCount] = {
    -1,         kHips,     kSpine, kChest,     kNeck,      kChest,    kLClavicle,
    kLUpperArm, kLForeArm, kChest, kRClavicle, kRUpperArm, kRForeArm, kHips,
    kLThigh,    kLCalf,    kLFoot, kHips,      kRThigh,    kRCalf,    kRFoot};

constexpr int kChainChildren[kJointCount] = {
    kSpine, kChest, kNeck,      kHead,     -1,     kLUpperArm, kLForeArm,
    kLHand, -1,     kRUpperArm, kRForeArm, kRHand, -1,         kLCalf,
    kLFoot, kLToe,  -1,         kRCalf,    kRFoot, kRToe,      -1};

enum class Side { None, Left, Right };

// Roles are what a name alone can tell. Shoulder and SidedHip stay open here and are settled by
// FitLimb from the rest of the chain. None is a bone whose name says nothing, which may still fill
// a limb slot at a low score, whereas Extra can fill none.
enum class Role {
    None,
    Hips,
    Spine,
    Chest,
    Neck,
    Head,
    Clavicle,
    Shoulder,  // clavicle or upper arm
    UpperArm,
    ForeArm,
    Hand,
    Thigh,
    SidedHip,  // thigh, or a hip joint above it
    Calf,
    Foot,
    Toe,
    HipJoint,  // an extra bone between the hips and the thigh
    Extra,     // fingers, twist bones, end bones, helpers: never a joint
};

struct NameInfo {
    Side side = Side::None;
    Role role = Role::None;
};

bool IsArmRole(Role r) {
    return r == Role::Clavicle || r == Role::Shoulder || r == Role::UpperArm ||
           r == Role::ForeArm || r == Role::Hand;
}
// HipJoint counts as a leg role although it fits no leg slot: it helps to tell that a chain is a
// leg and is then skipped when the slots are filled.
bool IsLegRole(Role r) {
    return r == Role::Thigh || r == Role::SidedHip || r == Role::Calf || r == Role::Foot ||
           r == Role::Toe || r == Role::HipJoint;
}

// Splits a name into lower-case words at punctuation, at a capital after a small letter, at the
// last capital of a run, and at a letter after a digit. "LHand" gives "l", "hand" and "Bip01L"
// gives "bip01", "l". Digits stay with the letters before them, so "Spine1" is one token, and
// ReadName strips them later.
std::vector<std::string> Tokens(std::string_view name) {
    // Drop a namespace prefix such as "mixamorig:".
    const size_t colon = name.find_last_of(":|");
    if (colon != std::string_view::npos) name = name.substr(colon + 1);
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
    };
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c)) {
            flush();
            continue;
        }
        if (!cur.empty()) {
            const unsigned char p = static_cast<unsigned char>(name[i - 1]);
            const bool nextLower =
                i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
            // The look-ahead is what separates a one-letter side from the word after it: in
            // "LHand" the H follows another capital but precedes a small letter, so a new token
            // starts there. A run such as "IK" stays whole.
            if (std::isupper(c) && (std::islower(p) || (std::isupper(p) && nextLower)))
                flush();
            else if (std::isalpha(c) && std::isdigit(p))
                flush();
        }
        cur.push_back(static_cast<char>(std::tolower(c)));
    }
    flush();
    return out;
}

// Rig prefixes that carry no body word. The digits test accepts "bip" and "bip01" but not a longer
// word that merely begins the same way. A bone called just "Root" ends up with an empty body, and
// so with Role::None.
bool IsPrefixToken(const std::string& t) {
    auto startsDigits = [&](const char* head) {
        const size_t n = std::strlen(head);
        if (t.compare(0, n, head) != 0) return false;
        return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(n), t.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    return startsDigits("bip") || startsDigits("mixamorig") || t == "def" || t == "bn" ||
           t == "jnt" || t == "bone" || t == "b" || t == "root";
}

// Takes the side from its own token and joins the remaining words into one body string, so "Bip01
// L UpperArm" becomes Left and "upperarm". A name that matches nothing keeps Role::None but also
// keeps its side, which AutoMap still counts when it decides the side of a chain.
NameInfo ReadName(std::string_view name) {
    NameInfo info;
    std::string body;
    for (const std::string& t : Tokens(name)) {
        if (t == "l" || t == "left") {
            info.side = Side::Left;
        } else if (t == "r" || t == "right") {
            info.side = Side::Right;
        } else if (t.size() == 1 && std::isalpha(static_cast<unsigned char>(t[0]))) {
            // A lone letter other than a side ("Neck_T", "Pelvis_H") tags a part, not a role.
        } else if (!IsPrefixToken(t)) {
            body += t;
        }
    }
    // For names with no word boundary, such as "leftarm", which reach this point as a single
    // token. Only the full words are tried here: a leading "l" or "r" would also match the start
    // of ordinary words.
    if (info.side == Side::None) {
        if (body.rfind("left", 0) == 0) {
            info.side = Side::Left;
            body.erase(0, 4);
        } else if (body.rfind("right", 0) == 0) {
            info.side = Side::Right;
            body.erase(0, 5);
        }
    }
    while (!body.empty() && std::isdigit(static_cast<unsigned char>(body.back()))) body.pop_back();
    if (body.empty()) return info;

    static constexpr const char* kExtras[] = {
        "hipjoint", "twist",  "roll",   "nub",    "end",    "finger",   "thumb", "index",  "middle",
        "ring",     "pinky",  "pinkie", "helper", "jiggle", "footstep", "prop",  "weapon", "eye",
        "jaw",      "tongue", "hair",   "tail",   "site",   "ik",       "pole",  "lip",    "mouth",
        "cheek",    "brow",   "nose",   "teeth",  "tooth",  "chin"};
    // Extras match anywhere in the body and are tried before the body words, because such names
    // often contain one: "LeftToe_End" gives "toeend", which must not become a toe. An entry added
    // here therefore also catches every longer word that contains it.
    for (const char* e : kExtras) {
        if (body.find(e) != std::string::npos) {
            info.role = std::strcmp(e, "hipjoint") == 0 ? Role::HipJoint : Role::Extra;
            return info;
        }
    }
    struct Word {
        const char* text;
        Role role;
    };
    // These must equal the whole body, unlike the extras, so "arm" does not swallow "forearm".
    // "LeftUpLeg" reads as "upleg", a thigh, while "LeftLeg" reads as "leg", a calf.
    static constexpr Word kWords[] = {
        {"hips", Role::Hips},         {"pelvis", Role::Hips},
        {"spine", Role::Spine},       {"lowerback", Role::Spine},
        {"ab", Role::Spine},          {"abdomen", Role::Spine},
        {"abs", Role::Spine},         {"waist", Role::Spine},
        {"torso", Role::Spine},       {"back", Role::Spine},
        {"chest", Role::Chest},       {"upperchest", Role::Chest},
        {"thorax", Role::Chest},      {"ribcage", Role::Chest},
        {"upperback", Role::Chest},   {"neck", Role::Neck},
        {"head", Role::Head},         {"clavicle", Role::Clavicle},
        {"collar", Role::Clavicle},   {"collarbone", Role::Clavicle},
        {"shoulder", Role::Shoulder}, {"upperarm", Role::UpperArm},
        {"uparm", Role::UpperArm},    {"arm", Role::UpperArm},
        {"humerus", Role::UpperArm},  {"forearm", Role::ForeArm},
        {"lowerarm", Role::ForeArm},  {"elbow", Role::ForeArm},
        {"loarm", Role::ForeArm},     {"hand", Role::Hand},
        {"wrist", Role::Hand},        {"thigh", Role::Thigh},
        {"upleg", Role::Thigh},       {"upperleg", Role::Thigh},
        {"femur", Role::Thigh},       {"calf", Role::Calf},
        {"leg", Role::Calf},          {"lowerleg", Role::Calf},
        {"shin", Role::Calf},         {"knee", Role::Calf},
        {"loleg", Role::Calf},        {"foot", Role::Foot},
        {"ankle", Role::Foot},        {"toe", Role::Toe},
        {"toes", Role::Toe},          {"toebase", Role::Toe},
        {"ball", Role::Toe},
    };
    // Without a side this is the root of the body; with one it is probably a thigh, so it gets a
    // role of its own that scores less than a clear thigh name.
    if (body == "hip") {
        info.role = info.side == Side::None ? Role::Hips : Role::SidedHip;
        return info;
    }
    for (const Word& w : kWords) {
        if (body == w.text) {
            info.role = w.role;
            break;
        }
    }
    return info;
}

// Score of placing a bone with the given role into a limb slot; below
// kNever means the bone cannot take the slot.
constexpr int kNever = -1000;
// A clear name scores 10, an ambiguous one 5 and an unnamed bone 1. A bone clearly named as
// something else is refused, so a hand is never put into the forearm slot just to fill it.
int SlotScore(Role slot, Role role) {
    if (role == slot) return 10;
    if (role == Role::Shoulder && (slot == Role::Clavicle || slot == Role::UpperArm)) return 5;
    if (role == Role::SidedHip && slot == Role::Thigh) return 5;
    if (role == Role::None) return 1;
    return kNever;
}

struct Topology {
    std::vector<std::vector<int>> children;
    std::vector<int> depth;
    std::vector<int> height;  // longest path to a leaf, in bones
};

// Relies on each parent coming before its children, which ParentsOk must have established. Depth
// is filled going forward and height going backward, each in one pass. For parents {-1, 0, 1} the
// depths are 0, 1, 2 and the heights 3, 2, 1.
Topology BuildTopology(std::span<const int> parents) {
    const int n = static_cast<int>(parents.size());
    Topology t;
    t.children.resize(static_cast<size_t>(n));
    t.depth.assign(static_cast<size_t>(n), 0);
    t.height.assign(static_cast<size_t>(n), 1);
    for (int i = 0; i < n; ++i) {
        const int p = parents[static_cast<size_t>(i)];
        if (p >= 0) {
            t.children[static_cast<size_t>(p)].push_back(i);
            t.depth[static_cast<size_t>(i)] = t.depth[static_cast<size_t>(p)] + 1;
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        const int p = parents[static_cast<size_t>(i)];
        if (p >= 0)
            t.height[static_cast<size_t>(p)] =
                std::max(t.height[static_cast<size_t>(p)], t.height[static_cast<size_t>(i)] + 1);
    }
    return t;
}

// Each parent must be -1 or a lower index. That rules out cycles, so climbing by parents ends, and
// it makes bone 0 a root. Several roots are allowed.
bool ParentsOk(std::span<const int> parents) {
    for (size_t i = 0; i < parents.size(); ++i)
        if (parents[i] < -1 || parents[i] >= static_cast<int>(i)) return false;
    return true;
}

// True when a is a strict descendant of b.
bool Descends(std::span<const int> parents, int a, int b) {
    for (int p = parents[static_cast<size_t>(a)]; p >= 0; p = parents[static_cast<size_t>(p)])
        if (p == b) return true;
    return false;
}

// A bone of -1 marks a slot that was skipped. The starting score lies below anything FitLimb
// returns, so the first fit compared always replaces it.
struct LimbFit {
    int score = kNever;
    std::array<int, 4> bones{-1, -1, -1, -1};
};

// Best ordered placement of the four slots along the chain: slots keep their
// order, may be skipped, and earn a bonus when neighbouring slots sit on
// neighbouring bones.
LimbFit FitLimb(const std::vector<int>& chain, const std::vector<NameInfo>& info,
                const std::array<Role, 4>& slots) {
    // The state is the slot to fill, the last position used and whether the slot before was
    // filled. Take shoulder, elbow, wrist. With the shoulder as clavicle, the upper arm is skipped
    // and the total is 5 + 10 + 12 = 27. With the shoulder as upper arm it is 5 + 12 + 12 = 29,
    // which wins. Put a collar bone in front and all four slots fill, for 10 + 7 + 12 + 12 = 41.
    const int len = static_cast<int>(chain.size());
    // best[s][last + 1][placedPrev]
    struct Cell {
        int value;
        int choice;  // -1 skip, else the position
        bool done;
    };
    std::vector<Cell> memo(static_cast<size_t>(5 * (len + 1) * 2), Cell{0, -1, false});
    auto at = [&](int s, int last, int placed) -> Cell& {
        return memo[static_cast<size_t>((s * (len + 1) + last + 1) * 2 + placed)];
    };
    auto solve = [&](auto&& self, int s, int last, int placed) -> int {
        if (s == 4) return 0;
        Cell& c = at(s, last, placed);
        if (c.done) return c.value;
        // Skipping the slot is the first candidate and keeps last but clears placed, so the next
        // slot filled earns no bonus. Only a strictly better value replaces it; among equal
        // placements the earliest position stays.
        int best = self(self, s + 1, last, 0);
        int choice = -1;
        for (int p = last + 1; p < len; ++p) {
            const int sc = SlotScore(slots[static_cast<size_t>(s)],
                                     info[static_cast<size_t>(chain[static_cast<size_t>(p)])].role);
            if (sc <= kNever) continue;
            // The bonus of 2 needs both a filled slot before and the very next bone, so gaps in
            // the slots or in the chain cost it.
            const int v = sc + (placed && p == last + 1 ? 2 : 0) + self(self, s + 1, p, 1);
            if (v > best) {
                best = v;
                choice = p;
            }
        }
        Cell& c2 = at(s, last, placed);
        c2 = Cell{best, choice, true};
        return best;
    };
    LimbFit fit;
    fit.score = solve(solve, 0, -1, 0);
    // Walks the stored choices from the same starting state, updating last and placed just as
    // solve did. Each cell read here was therefore filled in during the search.
    int last = -1, placed = 0;
    for (int s = 0; s < 4; ++s) {
        const int choice = at(s, last, placed).choice;
        if (choice < 0) {
            placed = 0;
            continue;
        }
        fit.bones[static_cast<size_t>(s)] = chain[static_cast<size_t>(choice)];
        last = choice;
        placed = 1;
    }
    return fit;
}

}  // namespace

const char* JointName(int joint) {
    return joint >= 0 && joint < kJointCount ? kJointNames[joint] : nullptr;
}

int JointIndex(std::string_view name) {
    for (int j = 0; j < kJointCount; ++j)
        if (name == kJointNames[j]) return j;
    return -1;
}

int JointParent(int joint) {
    return joint >= 0 && joint < kJointCount ? kJointParents[joint] : -1;
}

int JointChainChild(int joint) {
    return joint >= 0 && joint < kJointCount ? kChainChildren[joint] : -1;
}

// Judges by the name alone, without the skeleton, so an ambiguous name can fit two joints:
// "LeftShoulder" passes for both l_clavicle and l_upperarm. The side must match exactly, which
// means a sided bone never names a torso joint and an unsided one never names a limb joint.
bool NameNamesJoint(std::string_view boneName, int joint) {
    if (joint < 0 || joint >= kJointCount) return false;
    const NameInfo info = ReadName(boneName);
    const bool left =
        joint >= kLClavicle && (joint <= kLHand || (joint >= kLThigh && joint <= kLToe));
    const bool right =
        (joint >= kRClavicle && joint <= kRHand) || (joint >= kRThigh && joint <= kRToe);
    if (info.side != (left ? Side::Left : right ? Side::Right : Side::None)) return false;
    switch (joint) {
        case kHips:
            return info.role == Role::Hips;
        case kSpine:
            return info.role == Role::Spine;
        case kChest:
            return info.role == Role::Chest;
        case kNeck:
            return info.role == Role::Neck;
        case kHead:
            return info.role == Role::Head;
        case kLClavicle:
        case kRClavicle:
            return info.role == Role::Clavicle || info.role == Role::Shoulder;
        case kLUpperArm:
        case kRUpperArm:
            return info.role == Role::UpperArm || info.role == Role::Shoulder;
        case kLForeArm:
        case kRForeArm:
            return info.role == Role::ForeArm;
        case kLHand:
        case kRHand:
            return info.role == Role::Hand;
        case kLThigh:
        case kRThigh:
            return info.role == Role::Thigh || info.role == Role::SidedHip;
        case kLCalf:
        case kRCalf:
            return info.role == Role::Calf;
        case kLFoot:
        case kRFoot:
            return info.role == Role::Foot;
        default:
            return info.role == Role::Toe;
    }
}

// Returns 'l', 'r', or 0 when the name shows no side.
char NameSide(std::string_view boneName) {
    const Side side = ReadName(boneName).side;
    return side == Side::Left ? 'l' : side == Side::Right ? 'r' : 0;
}

JointMap EmptyJointMap() {
    JointMap m;
    m.fill(-1);
    return m;
}

JointMap AutoMap(const Skeleton& skeleton) {
    return AutoMap(skeleton.names, skeleton.parents);
}

// Works in a fixed order: hips, head, the path between them, the limbs branching off it, then the
// torso. The limbs come before the torso because the place where the arms attach can decide which
// bone is the chest. What cannot be found stays -1, so the result may be partial and
// IsValidMapping has to judge it.
JointMap AutoMap(std::span<const std::string> names, std::span<const int> parents) {
    JointMap map = EmptyJointMap();
    const int n = static_cast<int>(names.size());
    // ParentsOk has to pass before BuildTopology, which uses the parents as indices. On bad input
    // the map returned is wholly unmapped.
    if (n == 0 || parents.size() != names.size() || !ParentsOk(parents)) return map;
    std::vector<NameInfo> info(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        info[static_cast<size_t>(i)] = ReadName(names[static_cast<size_t>(i)]);
    const Topology topo = BuildTopology(parents);
    auto role = [&](int b) { return info[static_cast<size_t>(b)].role; };
    auto side = [&](int b) { return info[static_cast<size_t>(b)].side; };
    auto kids = [&](int b) -> const std::vector<int>& {
        return topo.children[static_cast<size_t>(b)];
    };

    // The hips: the shallowest bone named so; else the first bone where three
    // chains meet; else the first bone.
    int hips = -1;
    // On equal depth the lower index wins, since only a strictly shallower bone replaces the one
    // found.
    for (int i = 0; i < n; ++i)
        if (role(i) == Role::Hips && (hips < 0 || topo.depth[static_cast<size_t>(i)] <
                                                      topo.depth[static_cast<size_t>(hips)]))
            hips = i;
    if (hips < 0)
        for (int i = 0; i < n && hips < 0; ++i)
            if (kids(i).size() >= 3) hips = i;
    if (hips < 0) hips = 0;

    // The head: the shallowest bone named so below the hips; else follow
    // unsided torso bones up from the hips.
    int head = -1;
    // Only bones below the chosen hips count, because the path is later built by climbing from the
    // head until the hips are met.
    for (int i = 0; i < n; ++i)
        if (role(i) == Role::Head && Descends(parents, i, hips) &&
            (head < 0 ||
             topo.depth[static_cast<size_t>(i)] < topo.depth[static_cast<size_t>(head)]))
            head = i;
    if (head < 0) {
        int cur = hips;
        for (;;) {
            // The longest unsided torso chain leads on (a pelvis bone that only carries the
            // legs is passed over).
            int next = -1;
            for (int c : kids(cur)) {
                const Role r = role(c);
                // Limbs and extras are passed over, so a rig without a bone named as head still
                // leads up the torso. If no child of the hips qualifies, head stays -1 and the
                // path holds the hips alone.
                if (side(c) != Side::None || IsArmRole(r) || IsLegRole(r) || r == Role::Extra)
                    continue;
                if (next < 0 ||
                    topo.height[static_cast<size_t>(c)] > topo.height[static_cast<size_t>(next)])
                    next = c;
            }
            if (next < 0) break;
            cur = next;
        }
        if (cur != hips) head = cur;
    }
    std::vector<int> path;  // hips .. head
    if (head >= 0)
        for (int b = head; b != hips; b = parents[static_cast<size_t>(b)]) path.push_back(b);
    path.push_back(hips);
    std::reverse(path.begin(), path.end());

    // Limb chains branching off the central path.
    struct Branch {
        std::vector<int> chain;
        int attach = 0;  // path index of the bone it hangs from
        Side side = Side::None;
        bool arm = false;
    };
    std::vector<Branch> branches;
    for (size_t k = 0; k < path.size(); ++k) {
        // An unsided torso bone off the path that several chains hang from (a lower pelvis
        // carrying both legs) passes its children on as branches of their own.
        std::vector<int> starts;
        // The next bone of the path is left out, and the path's own bones are thereby kept out of
        // the branches. This is why no bone can be both a limb joint and a torso joint.
        for (int c : kids(path[k]))
            if (k + 1 >= path.size() || c != path[k + 1]) starts.push_back(c);
        // The list grows while it is walked, so it is indexed and each entry copied: push_back may
        // move the storage. For hips carrying an unsided lower pelvis with two thighs, the pelvis
        // entry becomes -1 and both thighs are appended, still attached at index k. The size limit
        // ends this expansion; entries already listed are still followed below.
        for (size_t i = 0; i < starts.size() && starts.size() < 64; ++i) {
            const int c = starts[i];
            const Role r = role(c);
            if (side(c) == Side::None && kids(c).size() >= 2 && !IsArmRole(r) && !IsLegRole(r) &&
                r != Role::Extra) {
                for (int g : kids(c)) starts.push_back(g);
                starts[i] = -1;
            }
        }
        for (int c : starts) {
            if (c < 0) continue;
            Branch br;
            br.attach = static_cast<int>(k);
            int cur = c;
            while (br.chain.size() < 32) {
                br.chain.push_back(cur);
                const auto& ks = kids(cur);
                if (ks.empty()) break;
                // A hand with several children ends its chain, so an unnamed finger cannot be
                // taken for a further segment. A foot with a single child goes on, which is how
                // the chain reaches the toe.
                if (ks.size() > 1 && (role(cur) == Role::Hand || role(cur) == Role::Foot)) break;
                // Of several children the one with the longest chain below it leads on, so a short
                // helper bone beside the forearm does not divert the limb. Extras never lead.
                int next = -1;
                for (int k2 : ks) {
                    if (role(k2) == Role::Extra) continue;
                    if (next < 0 || topo.height[static_cast<size_t>(k2)] >
                                        topo.height[static_cast<size_t>(next)])
                        next = k2;
                }
                if (next < 0) break;
                cur = next;
            }
            int left = 0, right = 0, arm = 0, leg = 0;
            for (int b : br.chain) {
                left += side(b) == Side::Left;
                right += side(b) == Side::Right;
                arm += IsArmRole(role(b));
                leg += IsLegRole(role(b));
            }
            // The majority of the bones decides the side, so one oddly named bone does not change
            // it. A tie, or no side at all, gives None and the chain is dropped.
            br.side = left > right ? Side::Left : right > left ? Side::Right : Side::None;
            // When the names do not settle arm or leg, the place does: a chain attached at index
            // 0, the hips, is a leg, and one attached higher is an arm.
            br.arm = arm != leg ? arm > leg : br.attach > 0;
            if (br.side != Side::None) branches.push_back(std::move(br));
        }
    }

    static constexpr std::array<Role, 4> kArmSlots{Role::Clavicle, Role::UpperArm, Role::ForeArm,
                                                   Role::Hand};
    static constexpr std::array<Role, 4> kLegSlots{Role::Thigh, Role::Calf, Role::Foot, Role::Toe};
    // The lowest path index from which a placed arm hangs, or -1 while there is none.
    int armAttach = -1;
    // Several branches may share a side and kind, for instance a real arm and a stray unnamed
    // chain, so each is fitted and the highest score wins, the first one on a tie. A score of 0
    // means that every slot was skipped, and the joints then stay unmapped.
    auto placeLimb = [&](bool arm, Side s, const std::array<int, 4>& joints) {
        LimbFit best;
        int bestAttach = -1;
        for (const Branch& br : branches) {
            if (br.arm != arm || br.side != s) continue;
            LimbFit fit = FitLimb(br.chain, info, arm ? kArmSlots : kLegSlots);
            if (fit.score > best.score) {
                best = fit;
                bestAttach = br.attach;
            }
        }
        if (best.score <= 0) return;
        // Skipped slots copy their -1 into the map.
        for (size_t k = 0; k < 4; ++k) map[static_cast<size_t>(joints[k])] = best.bones[k];
        if (arm && bestAttach >= 0 && (armAttach < 0 || bestAttach < armAttach))
            armAttach = bestAttach;
    };
    placeLimb(true, Side::Left, {kLClavicle, kLUpperArm, kLForeArm, kLHand});
    placeLimb(true, Side::Right, {kRClavicle, kRUpperArm, kRForeArm, kRHand});
    placeLimb(false, Side::Left, {kLThigh, kLCalf, kLFoot, kLToe});
    placeLimb(false, Side::Right, {kRThigh, kRCalf, kRFoot, kRToe});

    // The torso along the central path.
    map[kHips] = hips;
    // The head sits at index last. When there is no head the path is just the hips, last is 0, and
    // the map keeps only the hips and the limbs.
    const int last = static_cast<int>(path.size()) - 1;
    if (last < 1) return map;
    map[kHead] = path[static_cast<size_t>(last)];
    int chest = -1;
    for (int k = 1; k < last && chest < 0; ++k)
        if (role(path[static_cast<size_t>(k)]) == Role::Chest) chest = k;
    // With no bone named as chest, the arms show where it is. For hips, spine, spine1, neck, head
    // with the clavicles on the neck, armAttach is 3; the walk down passes the neck and stops at
    // 2, spine1. Reaching the hips or the head counts as not found.
    if (chest < 0 && armAttach > 0) {
        chest = armAttach;
        // Some families hang the clavicles from the neck: the chest is then
        // the first torso bone below it.
        while (chest > 0 && (role(path[static_cast<size_t>(chest)]) == Role::Neck ||
                             role(path[static_cast<size_t>(chest)]) == Role::Head))
            --chest;
        if (chest == 0 || chest >= last) chest = -1;
    }
    // The loop runs on after a match, so the highest spine bone becomes the chest.
    if (chest < 0)
        for (int k = 1; k < last; ++k)
            if (role(path[static_cast<size_t>(k)]) == Role::Spine) chest = k;
    // Without a chest, spine and neck have no reference point and stay unmapped.
    if (chest < 0) return map;
    map[kChest] = path[static_cast<size_t>(chest)];
    // A chest directly above the hips, at index 1, leaves no bone for the spine. With Spine,
    // Spine1, Spine2 and the chest on Spine2, the spine joint takes Spine and Spine1 stays
    // unmapped.
    if (chest > 1) {
        // The first bone named as a spine below the chest, else the one above the hips.
        int spine = 1;
        for (int k = 1; k < chest; ++k) {
            if (role(path[static_cast<size_t>(k)]) == Role::Spine) {
                spine = k;
                break;
            }
        }
        map[kSpine] = path[static_cast<size_t>(spine)];
    }
    int neck = -1;
    for (int k = chest + 1; k < last && neck < 0; ++k)
        if (role(path[static_cast<size_t>(k)]) == Role::Neck) neck = k;
    // An unnamed neck is taken only if a bone is left between chest and head: with the chest at 3
    // and the head at 5 it is bone 4, with the head at 4 there is none.
    if (neck < 0 && chest + 1 < last) neck = chest + 1;
    if (neck >= 0) map[kNeck] = path[static_cast<size_t>(neck)];
    return map;
}

// Eleven joints are required: hips, chest, head, and both upper arms, forearms, thighs and calves.
// The other joints may be -1, and when mapped they are checked only for range and for a bone used
// twice, not for their place in the tree.
bool IsValidMapping(const JointMap& map, std::span<const int> parents) {
    const int n = static_cast<int>(parents.size());
    if (!ParentsOk(parents)) return false;
    std::vector<bool> used(static_cast<size_t>(n), false);
    for (int b : map) {
        if (b < -1 || b >= n) return false;
        if (b < 0) continue;
        if (used[static_cast<size_t>(b)]) return false;
        used[static_cast<size_t>(b)] = true;
    }
    for (int j : {kHips, kChest, kHead, kLUpperArm, kLForeArm, kRUpperArm, kRForeArm, kLThigh,
                  kLCalf, kRThigh, kRCalf})
        if (map[static_cast<size_t>(j)] < 0) return false;
    // Needs both joints mapped, since Descends indexes with the bone of the first; the check of
    // the required joints must therefore stay ahead of it. A bone is not below itself, and bones
    // in between are allowed.
    auto below = [&](int a, int b) {
        return Descends(parents, map[static_cast<size_t>(a)], map[static_cast<size_t>(b)]);
    };
    if (!below(kChest, kHips) || !below(kHead, kChest)) return false;
    for (auto [upper, fore] :
         {std::pair{kLUpperArm, kLForeArm}, std::pair{kRUpperArm, kRForeArm}}) {
        // An upper arm must branch off between chest and head: neither may lie below the other, or
        // the arm would be part of the neck or carry the head.
        if (!below(upper, kChest) || !below(fore, upper) || below(upper, kHead) ||
            below(kHead, upper))
            return false;
    }
    for (auto [thigh, calf] : {std::pair{kLThigh, kLCalf}, std::pair{kRThigh, kRCalf}}) {
        // Thighs must leave the body below the chest, so a chain hanging from the chest cannot
        // serve as a leg.
        if (!below(thigh, kHips) || below(thigh, kChest) || !below(calf, thigh)) return false;
    }
    // Left and right must be separate branches, so one limb cannot continue the other.
    if (below(kLUpperArm, kRUpperArm) || below(kRUpperArm, kLUpperArm) || below(kLThigh, kRThigh) ||
        below(kRThigh, kLThigh))
        return false;
    return true;
}

// Stops at the first bad line and reports it as "line N: ...", counting from 1 with blank and
// comment lines included. The error pointer may be null and is left alone on success. Joints not
// listed stay -1, so empty text gives an empty map, and whether the mapping is usable is left to
// IsValidMapping.
std::optional<JointMap> ParseMappingText(std::string_view text, const Skeleton& skeleton,
                                         std::string* error) {
    auto fail = [&](int line, const std::string& what) -> std::optional<JointMap> {
        if (error) *error = "line " + std::to_string(line) + ": " + what;
        return std::nullopt;
    };
    // Removing '\r' too lets files with Windows line ends parse the same way.
    auto trim = [](std::string_view s) {
        const size_t a = s.find_first_not_of(" \t\r");
        if (a == std::string_view::npos) return std::string_view{};
        const size_t b = s.find_last_not_of(" \t\r");
        return s.substr(a, b - a + 1);
    };
    JointMap map = EmptyJointMap();
    std::array<bool, kJointCount> seen{};
    std::vector<bool> used(skeleton.names.size(), false);
    int lineNo = 0;
    size_t pos = 0;
    // The test includes pos equal to the size, so a last line without a newline is still read.
    // After a final newline this gives one extra empty line, which is skipped. A line that runs to
    // the end sets pos to size + 1 and ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNo;
        // A '#' starts a comment only at the beginning of a line; further on it belongs to the
        // bone name.
        if (line.empty() || line[0] == '#') continue;
        // The first '=' splits the line, so a bone name may itself contain one.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return fail(lineNo, "expected 'joint = bone name'");
        const std::string_view jointName = trim(line.substr(0, eq));
        const std::string_view boneName = trim(line.substr(eq + 1));
        const int joint = JointIndex(jointName);
        if (joint < 0) {
            // The closest joints; else all of them, a short list.
            const std::vector<std::string> joints(kJointNames, kJointNames + kJointCount);
            std::string hint = simtext::DidYouMean(jointName, joints);
            if (hint.empty()) {
                hint = " (the joints: ";
                for (int j = 0; j < kJointCount; ++j)
                    hint += (j ? ", " : "") + joints[static_cast<size_t>(j)];
                hint += ")";
            }
            return fail(lineNo, "unknown joint '" + std::string(jointName) + "'" + hint);
        }
        if (seen[static_cast<size_t>(joint)])
            return fail(lineNo, "joint '" + std::string(jointName) + "' listed twice");
        seen[static_cast<size_t>(joint)] = true;
        // "joint =" with nothing after it leaves the joint unmapped on purpose. It still counts as
        // listed, so a second line for the same joint is an error.
        if (boneName.empty()) continue;
        // Bone names must match exactly, case and inner spaces included; if the skeleton repeats a
        // name, the first bone is meant.
        const auto it = std::find(skeleton.names.begin(), skeleton.names.end(), boneName);
        if (it == skeleton.names.end())
            return fail(lineNo, "no bone named '" + std::string(boneName) + "'" +
                                    simtext::DidYouMean(boneName, skeleton.names));
        const size_t bone = static_cast<size_t>(it - skeleton.names.begin());
        if (used[bone]) return fail(lineNo, "bone '" + std::string(boneName) + "' used twice");
        used[bone] = true;
        map[static_cast<size_t>(joint)] = static_cast<int>(bone);
    }
    return map;
}

}  // namespace simdv
