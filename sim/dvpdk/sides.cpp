// Sides from the rest pose (mapping.h): which of a map's limbs stand on the
// figure's own left, the automatic mapper that maps by it, and what the
// people who read a mapping are told of it.
#include <cmath>
#include <string>

#include "sim/dvpdk/mapping.h"

namespace simdv {

namespace {

Vec3 Sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 Add(const Vec3& a, const Vec3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vec3 Scale(const Vec3& v, double k) {
    return {v[0] * k, v[1] * k, v[2] * k};
}
double Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double Length(const Vec3& v) {
    return std::sqrt(Dot(v, v));
}

// Each limb's joints from the body outwards, left before right: the arms
// (pair 0), then the legs (pair 1). Limb 2 * pair + side, side 0 left.
constexpr std::array<std::array<int, 4>, 4> kLimbs = {{
    {kLClavicle, kLUpperArm, kLForeArm, kLHand},
    {kRClavicle, kRUpperArm, kRForeArm, kRHand},
    {kLThigh, kLCalf, kLFoot, kLToe},
    {kRThigh, kRCalf, kRFoot, kRToe},
}};

// A pair's limbs stand apart by more than this part of the figure's size
// when the rest pose tells their sides.
constexpr double kApart = 0.02;
// The feet tell forward when their flat parts, summed, are at least this
// part of their lengths (toes straight down tell nothing).
constexpr double kFeetFlat = 0.25;
// The knees or elbows tell forward when their offsets from the straight
// line, summed over both limbs, are at least this part of the limbs' lengths
// (a bend of about two degrees).
constexpr double kBent = 0.01;

// The rest positions of a map's joints.
class RestPose {
  public:
    RestPose(const JointMap& map, std::span<const Vec3> rest) : map_(map), rest_(rest) {}
    std::optional<Vec3> At(int joint) const {
        const int b = map_[static_cast<size_t>(joint)];
        if (b < 0 || static_cast<size_t>(b) >= rest_.size()) return std::nullopt;
        const Vec3& p = rest_[static_cast<size_t>(b)];
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            return std::nullopt;
        return p;
    }
    // The diagonal of the box around the mapped joints.
    double Size() const {
        Vec3 lo{0, 0, 0}, hi{0, 0, 0};
        bool any = false;
        for (int j = 0; j < kJointCount; ++j) {
            const auto p = At(j);
            if (!p) continue;
            for (size_t c = 0; c < 3; ++c) {
                lo[c] = any ? std::min(lo[c], (*p)[c]) : (*p)[c];
                hi[c] = any ? std::max(hi[c], (*p)[c]) : (*p)[c];
            }
            any = true;
        }
        return Length(Sub(hi, lo));
    }

  private:
    const JointMap& map_;
    std::span<const Vec3> rest_;
};

// v without its part along the unit vector up.
Vec3 Flat(const Vec3& v, const Vec3& up) {
    return Sub(v, Scale(up, Dot(v, up)));
}

// The middle joint's offset from the straight line between a limb's ends,
// flat, and the limb's length; false when a joint is missing.
bool Bend(const RestPose& p, int a, int b, int c, const Vec3& up, Vec3* offset, double* length) {
    const auto pa = p.At(a), pb = p.At(b), pc = p.At(c);
    if (!pa || !pb || !pc) return false;
    const Vec3 line = Sub(*pc, *pa);
    const double l2 = Dot(line, line);
    if (!(l2 > 0)) return false;
    const double t = Dot(Sub(*pb, *pa), line) / l2;
    *offset = Flat(Sub(*pb, Add(*pa, Scale(line, t))), up);
    *length = Length(Sub(*pb, *pa)) + Length(Sub(*pc, *pb));
    return true;
}

// The figure's forward, flat and not of unit length; nullopt when nothing
// in the rest pose tells it.
std::optional<Vec3> Forward(const RestPose& p, const Vec3& up) {
    Vec3 feet{0, 0, 0};
    double feetLength = 0;
    for (int leg : {2, 3}) {
        const auto foot = p.At(kLimbs[static_cast<size_t>(leg)][2]);
        const auto toe = p.At(kLimbs[static_cast<size_t>(leg)][3]);
        if (!foot || !toe) continue;
        const Vec3 v = Sub(*toe, *foot);
        feet = Add(feet, Flat(v, up));
        feetLength += Length(v);
    }
    if (feetLength > 0 && Length(feet) >= kFeetFlat * feetLength) return feet;
    // Knees bend forward and elbows backward; both limbs of a pair are
    // needed, so that knees or elbows turned out sideways cancel out.
    for (const auto& [pair, sign] : {std::pair{1, 1.0}, std::pair{0, -1.0}}) {
        Vec3 sum{0, 0, 0};
        double length = 0;
        int limbs = 0;
        for (int side = 0; side < 2; ++side) {
            const auto& l = kLimbs[static_cast<size_t>(2 * pair + side)];
            Vec3 offset;
            double len = 0;
            if (!Bend(p, l[pair == 0 ? 1 : 0], l[pair == 0 ? 2 : 1], l[pair == 0 ? 3 : 2], up,
                      &offset, &len))
                continue;
            sum = Add(sum, Scale(offset, sign));
            length += len;
            ++limbs;
        }
        if (limbs == 2 && length > 0 && Length(sum) >= kBent * length) return sum;
    }
    return std::nullopt;
}

Sides& PairOf(SideReading& r, int pair) {
    return pair == 0 ? r.arms : r.legs;
}

// The bones mapped to a limb, from the body outwards.
std::vector<std::string> LimbBones(const Skeleton& s, const JointMap& map, int limb) {
    std::vector<std::string> out;
    for (int j : kLimbs[static_cast<size_t>(limb)]) {
        const int b = map[static_cast<size_t>(j)];
        if (b >= 0 && static_cast<size_t>(b) < s.names.size())
            out.push_back(s.names[static_cast<size_t>(b)]);
    }
    return out;
}

// Whether the sided names among a limb's bones mostly give it `side`.
bool NamesSay(const std::vector<std::string>& bones, char side) {
    int says = 0, other = 0;
    for (const std::string& b : bones) {
        const char named = NameSide(b);
        says += named == side;
        other += named != 0 && named != side;
    }
    return says > other;
}

std::string List(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

SideReading ReadSides(const JointMap& map, std::span<const Vec3> rest, const JointMap* frame) {
    SideReading r;
    const RestPose p(map, rest);
    std::array<bool, 4> present{};
    for (size_t limb = 0; limb < 4; ++limb)
        for (int j : kLimbs[limb]) present[limb] = present[limb] || p.At(j).has_value();
    for (int pair = 0; pair < 2; ++pair)
        if (present[static_cast<size_t>(2 * pair)] || present[static_cast<size_t>(2 * pair + 1)])
            PairOf(r, pair) = Sides::Unknown;
    if (r.arms == Sides::NotMapped && r.legs == Sides::NotMapped) return r;
    // Up, forward and the figure's size from the frame's joints.
    const RestPose f(frame ? *frame : map, rest);
    const double size = f.Size();
    const auto hips = f.At(kHips);
    std::optional<Vec3> top = f.At(kHead);
    if (!top) top = f.At(kNeck);
    if (!top) top = f.At(kChest);
    if (!hips || !top || !(Length(Sub(*top, *hips)) > kApart * size)) {
        r.why = "no head above the hips";
        return r;
    }
    const Vec3 up = Scale(Sub(*top, *hips), 1 / Length(Sub(*top, *hips)));
    const std::optional<Vec3> forward = Forward(f, up);
    if (!forward) {
        r.why = "no feet with toes and no bend in the knees or elbows";
        return r;
    }
    const Vec3 leftward = Cross(up, *forward);
    const Vec3 left = Scale(leftward, 1 / Length(leftward));
    // How far to the left a limb stands, on average over its mapped joints.
    const auto lateral = [&](int limb) -> std::optional<double> {
        double sum = 0;
        int n = 0;
        for (int j : kLimbs[static_cast<size_t>(limb)]) {
            if (const auto at = p.At(j)) {
                sum += Dot(Sub(*at, *hips), left);
                ++n;
            }
        }
        return n ? std::optional<double>(sum / n) : std::nullopt;
    };
    for (int pair = 0; pair < 2; ++pair) {
        if (PairOf(r, pair) == Sides::NotMapped) continue;
        const auto l = lateral(2 * pair), rt = lateral(2 * pair + 1);
        // One limb alone is judged by its own side of the middle.
        const double apart = l && rt ? *l - *rt : l ? *l : -*rt;
        if (apart > kApart * size) {
            PairOf(r, pair) = Sides::AsMapped;
        } else if (apart < -kApart * size) {
            PairOf(r, pair) = Sides::Swapped;
        } else if (r.why.empty()) {
            r.why = pair == 0 ? "the arms stand at the middle, neither to the left of the other"
                              : "the legs stand at the middle, neither to the left of the other";
        }
    }
    return r;
}

JointMap SwapSides(const JointMap& map, bool arms) {
    JointMap out = map;
    const int pair = arms ? 0 : 1;
    for (size_t k = 0; k < 4; ++k)
        std::swap(out[static_cast<size_t>(kLimbs[static_cast<size_t>(2 * pair)][k])],
                  out[static_cast<size_t>(kLimbs[static_cast<size_t>(2 * pair + 1)][k])]);
    return out;
}

RestMapping AutoMapFromRest(const Skeleton& skeleton, std::span<const Vec3> rest) {
    RestMapping out;
    out.map = AutoMap(skeleton);
    out.sides = ReadSides(out.map, rest);
    if (out.sides.arms == Sides::Swapped) out.map = SwapSides(out.map, true);
    if (out.sides.legs == Sides::Swapped) out.map = SwapSides(out.map, false);
    return out;
}

MappingSides DescribeSides(const Skeleton& skeleton, std::span<const Vec3> rest,
                           const JointMap& map, bool fromFile, std::string_view figure) {
    MappingSides out;
    // A map that leaves out what tells up and forward (the head, the feet)
    // is read in the frame the figure's own bones give.
    const auto unknown = [](const SideReading& r) {
        return (r.arms == Sides::Unknown) + (r.legs == Sides::Unknown);
    };
    SideReading sides = ReadSides(map, rest);
    if (unknown(sides) > 0) {
        const JointMap own = AutoMap(skeleton);
        SideReading framed = ReadSides(map, rest, &own);
        if (unknown(framed) < unknown(sides)) sides = std::move(framed);
    }
    const std::string who(figure);
    std::array<bool, kJointCount> againstRest{};  // a joint of a pair the rest pose reads otherwise
    std::vector<std::string> unconfirmed;
    for (int pair = 0; pair < 2; ++pair) {
        const std::string limb = pair == 0 ? "arm" : "leg";
        const std::vector<std::string> left = LimbBones(skeleton, map, 2 * pair);
        const std::vector<std::string> right = LimbBones(skeleton, map, 2 * pair + 1);
        const Sides st = pair == 0 ? sides.arms : sides.legs;
        const auto mark = [&] {
            for (int limbIndex : {2 * pair, 2 * pair + 1})
                for (int j : kLimbs[static_cast<size_t>(limbIndex)])
                    againstRest[static_cast<size_t>(j)] = true;
        };
        // Named the other way round on every mapped limb of the pair.
        const bool namesSwapped = (!left.empty() || !right.empty()) &&
                                  (left.empty() || NamesSay(left, 'r')) &&
                                  (right.empty() || NamesSay(right, 'l'));
        if (st == Sides::Unknown) {
            unconfirmed.push_back(limb + "s");
        } else if (st == Sides::Swapped) {
            mark();
            std::string w = (fromFile ? "the mapping file maps the " : "the mapping maps the ") +
                            who + "'s right " + limb;
            if (!left.empty()) w += " (" + List(left) + ")";
            w += " to the device's left " + limb;
            if (!right.empty())
                w += " and its left " + limb + " (" + List(right) + ") to the device's right " +
                     limb;
            w += ", by where they stand at rest";
            if (fromFile) w += "; it is used as written";
            out.warnings.push_back(w);
        } else if (st == Sides::AsMapped && namesSwapped && !fromFile) {
            // The automatic mapper took the rest pose's word over the names'.
            std::string w = "the " + who + "'s rest pose puts the " + limb + " named left";
            if (!right.empty()) w += " (" + List(right) + ")";
            w += " on its right";
            if (!left.empty())
                w += " and the " + limb + " named right (" + List(left) + ") on its left";
            w += ": the " + limb + "s are mapped by where they stand, not by their names";
            out.warnings.push_back(w);
        }
    }
    if (!unconfirmed.empty()) {
        const std::string what = unconfirmed.size() == 2 ? "arms and legs" : unconfirmed.front();
        out.warnings.push_back("the sides of the " + who + "'s " + what +
                               " were not confirmed: its rest pose cannot tell its left from its "
                               "right (" +
                               sides.why + "); " +
                               (fromFile ? "the mapping file decides" : "the names decide"));
    }
    for (int j = 0; j < kJointCount; ++j) {
        const int b = map[static_cast<size_t>(j)];
        if (b < 0 || static_cast<size_t>(b) >= skeleton.names.size()) continue;
        const std::string& name = skeleton.names[static_cast<size_t>(b)];
        std::string& m = out.matched[static_cast<size_t>(j)];
        if (fromFile) {
            m = againstRest[static_cast<size_t>(j)] ? "file, the rest pose says the other side"
                                                    : "file";
            continue;
        }
        const char* joint = JointName(j);
        const char side = joint[1] == '_' ? joint[0] : 0;
        const char named = NameSide(name);
        if (side != 0 && named != 0 && named != side && !againstRest[static_cast<size_t>(j)])
            m = "rest pose, names say the other side";
        else
            m = NameNamesJoint(name, j) ? "name" : "topology";
    }
    return out;
}

}  // namespace simdv
