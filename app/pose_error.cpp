// Pose errors of a session against its motion (see pose_error.h).
#include "app/pose_error.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cmath>
#include <limits>
#include <span>
#include <map>
#include <thread>
#include <unordered_map>

#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/mapping.h"
#include "sim/dvpdk/rotation.h"

namespace app {
namespace {

using simbvh::Mat3;
using simbvh::Vec3;

constexpr double kDegrees = 57.29577951308232;

Vec3 Sub(const Vec3& a, const Vec3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
double Dot(const Vec3& a, const Vec3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
double Norm(const Vec3& v) {
    return std::sqrt(Dot(v, v));
}

// Host (x, y, z) = motion (x, -z, y): p_host = p * C, R_host = C^T R C.
Vec3 ToHost(const Vec3& p) {
    return {p.x, -p.z, p.y};
}
Mat3 ToHost(const Mat3& r) {
    Mat3 c{};
    c.m[0][0] = 1;
    c.m[1][2] = 1;
    c.m[2][1] = -1;
    return simbvh::Transpose(c) * r * c;
}

// The library's axes are the motion's: motion (x, y, z) = host (x, z, -y).
simdv::Vec3 ToLibrary(const Vec3& p) {
    return {p.x, p.z, -p.y};
}

// The segments the verdict judges: the arms' and legs' (the torso's are
// reported only).
bool IsLimbSegment(int j) {
    using namespace simdv;
    switch (j) {
        case kLClavicle:
        case kLUpperArm:
        case kLForeArm:
        case kRClavicle:
        case kRUpperArm:
        case kRForeArm:
        case kLThigh:
        case kLCalf:
        case kLFoot:
        case kRThigh:
        case kRCalf:
        case kRFoot:
            return true;
        default:
            return false;
    }
}

// The rotation rows of a world transform, each made unit length (the
// scene's scale is not what is judged).
Mat3 RotationOf(const PoseSample& p) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i) {
        const double len = std::sqrt(double(p.m[i][0]) * p.m[i][0] + double(p.m[i][1]) * p.m[i][1] +
                                     double(p.m[i][2]) * p.m[i][2]);
        for (int k = 0; k < 3; ++k) r.m[i][k] = len > 0 ? p.m[i][k] / len : 0;
    }
    return r;
}
Vec3 PositionOf(const PoseSample& p) {
    return {p.m[3][0], p.m[3][1], p.m[3][2]};
}

// Angles by formulas that stay exact near zero, where the arc cosine of a
// dot product or a trace does not.
double AngleBetween(const Vec3& a, const Vec3& b) {
    const Vec3 c{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    return std::atan2(Norm(c), Dot(a, b)) * kDegrees;
}
// For rotations |a - b| (Frobenius) is 2 sqrt(2) sin(angle / 2).
double AngleBetween(const Mat3& a, const Mat3& b) {
    double sum = 0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) sum += (a.m[i][k] - b.m[i][k]) * (a.m[i][k] - b.m[i][k]);
    return 2 * std::asin(std::min(1.0, std::sqrt(sum) / (2 * std::sqrt(2.0)))) * kDegrees;
}

Mat3 FromRows(const simdv::Mat3& a) {
    Mat3 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m.m[r][c] = a[static_cast<std::size_t>(3 * r + c)];
    return m;
}

double Extent(const std::vector<Vec3>& points) {
    if (points.empty()) return 0;
    Vec3 lo = points.front(), hi = points.front();
    for (const Vec3& p : points) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    return Norm(Sub(hi, lo));
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Device joint -> name, from (device joint, name) pairs; "" unmapped.
std::vector<std::string> ByJoint(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out(simdv::kJointCount);
    for (const auto& [joint, name] : pairs) {
        const int j = simdv::JointIndex(joint);
        if (j >= 0) out[static_cast<std::size_t>(j)] = name;
    }
    return out;
}

// The poses' bones by number, in the order first seen, so that a key's poses
// are a row indexed by bone: the same answers as lookups by name, without a
// search per pose.
class BoneIds {
  public:
    int Of(const std::string& name) {
        return ids_.try_emplace(name, static_cast<int>(ids_.size())).first->second;
    }
    int Find(const std::string& name) const {
        const auto it = ids_.find(name);
        return it == ids_.end() ? -1 : it->second;
    }

  private:
    std::unordered_map<std::string, int> ids_;
};

// A row of one value per bone number; a later value for a bone replaces the
// earlier one, as in a map.
template <class T>
void Put(std::vector<T>& row, int id, T value) {
    if (id >= static_cast<int>(row.size())) row.resize(static_cast<std::size_t>(id) + 1, T{});
    row[static_cast<std::size_t>(id)] = value;
}
template <class T>
const T* At(const std::vector<T>& row, int id) {
    return id >= 0 && id < static_cast<int>(row.size()) ? &row[static_cast<std::size_t>(id)]
                                                        : nullptr;
}

}  // namespace

PoseErrors MeasurePoseErrors(const simbvh::Motion& motion, const LimbReading& reading,
                             const std::vector<std::pair<std::string, std::string>>& mapping,
                             const std::vector<PoseSample>& poses,
                             std::vector<std::vector<simbvh::Vec3>>* keyPositions) {
    PoseErrors out;
    std::vector<std::string> boneOf = reading.character;
    boneOf.resize(simdv::kJointCount);
    std::vector<int> motionOf(simdv::kJointCount, -1);
    for (int j = 0; j < simdv::kJointCount; ++j) {
        const std::string name = static_cast<std::size_t>(j) < reading.motion.size()
                                     ? reading.motion[static_cast<std::size_t>(j)]
                                     : std::string();
        for (std::size_t k = 0; k < motion.joints.size() && !name.empty(); ++k)
            if (motion.joints[k].name == name) motionOf[static_cast<std::size_t>(j)] = static_cast<int>(k);
    }
    std::map<std::string, std::string> mappedTo;  // scene bone -> device joint
    for (const auto& [joint, bone] : mapping)
        if (!bone.empty()) mappedTo[bone] = joint;
    // The rest poses and each key's poses, by bone number. Poses come key
    // by key, so the key's row is looked up only when the key changes.
    struct Keyed {
        std::vector<const PoseSample*> rows;
        int frame = 0;
    };
    BoneIds bones;
    std::vector<const PoseSample*> rest;
    std::map<int, Keyed> keyed;
    Keyed* last = nullptr;
    int lastKey = -1;
    for (const PoseSample& p : poses) {
        const int id = bones.Of(p.bone);
        if (p.key < 0) {
            Put(rest, id, &p);
        } else if (p.frame >= 0 && p.frame < motion.frameCount) {
            if (last == nullptr || p.key != lastKey) {
                last = &keyed[p.key];
                lastKey = p.key;
            }
            Put(last->rows, id, &p);
            last->frame = p.frame;
        }
    }
    const auto row = [](const std::vector<const PoseSample*>& rows, int id) -> const PoseSample* {
        const auto* p = At(rows, id);
        return p == nullptr ? nullptr : *p;
    };
    std::vector<int> boneIdOf(simdv::kJointCount);
    for (int j = 0; j < simdv::kJointCount; ++j)
        boneIdOf[static_cast<std::size_t>(j)] = bones.Find(boneOf[static_cast<std::size_t>(j)]);
    // The motion's world pose at each key's frame.
    std::vector<std::vector<Mat3>> keyRot;
    std::vector<std::vector<Vec3>> keyPos;
    std::vector<const std::vector<const PoseSample*>*> keyRows;
    for (const auto& [key, k] : keyed) {
        out.keys.push_back(key);
        keyRows.push_back(&k.rows);
        keyRot.emplace_back();
        keyPos.emplace_back();
        simbvh::WorldPose(motion, k.frame, keyRot.back(), keyPos.back());
    }

    std::vector<Mat3> motionRestRot;
    std::vector<Vec3> motionRestPos;
    simbvh::WorldPose(motion, -1, motionRestRot, motionRestPos);
    std::vector<Vec3> scenePoints, motionPoints;
    for (const PoseSample* p : rest)  // the extent does not depend on the order
        if (p != nullptr) scenePoints.push_back(PositionOf(*p));
    for (const Vec3& p : motionRestPos) motionPoints.push_back(ToHost(p));
    const double sceneEps = 1e-5 * Extent(scenePoints), motionEps = 1e-5 * Extent(motionPoints);

    // The segment of joint j in a scene pose or a motion pose, when both of
    // its ends are there.
    const auto sceneSegment = [&](const std::vector<const PoseSample*>& rows,
                                  int j) -> std::optional<Vec3> {
        const int c = simdv::JointChainChild(j);
        if (c < 0) return std::nullopt;
        const PoseSample* a = row(rows, boneIdOf[static_cast<std::size_t>(j)]);
        const PoseSample* b = row(rows, boneIdOf[static_cast<std::size_t>(c)]);
        if (a == nullptr || b == nullptr) return std::nullopt;
        return Sub(PositionOf(*b), PositionOf(*a));
    };
    const auto motionSegment = [&](const std::vector<Vec3>& p, int j) -> std::optional<Vec3> {
        const int c = simdv::JointChainChild(j);
        if (c < 0) return std::nullopt;
        const int a = motionOf[static_cast<std::size_t>(j)],
                  b = motionOf[static_cast<std::size_t>(c)];
        if (a < 0 || b < 0) return std::nullopt;
        return ToHost(Sub(p[static_cast<std::size_t>(b)], p[static_cast<std::size_t>(a)]));
    };
    // The motion joint whose turn a device joint follows (-1: none).
    const auto driver = [&](int j) {
        while (j >= 0 && motionOf[static_cast<std::size_t>(j)] < 0) j = simdv::JointParent(j);
        return j < 0 ? -1 : motionOf[static_cast<std::size_t>(j)];
    };

    // Each joint's figures read only what is above: the joints are measured
    // on several threads, and kept in joint order.
    std::vector<std::optional<BoneError>> measured(simdv::kJointCount);
    const auto measure = [&](int j) {
        const std::string& bone = boneOf[static_cast<std::size_t>(j)];
        const int id = boneIdOf[static_cast<std::size_t>(j)];
        const PoseSample* restRow = row(rest, id);
        if (bone.empty() || restRow == nullptr) return;
        BoneError e;
        e.joint = simdv::JointName(j);
        e.bone = bone;
        if (const int m = motionOf[static_cast<std::size_t>(j)]; m >= 0)
            e.motionJoint = motion.joints[static_cast<std::size_t>(m)].name;
        if (const auto it = mappedTo.find(bone); it != mappedTo.end()) e.mappedTo = it->second;
        e.limb = IsLimbSegment(j);
        Mat3 align = Mat3::Identity();
        const auto boneRest = sceneSegment(rest, j);
        const auto motionRest = motionSegment(motionRestPos, j);
        // A segment shorter than this (joints stacked at one point) has no
        // direction, only rounding noise.
        const bool segments =
            boneRest && motionRest && Norm(*boneRest) > sceneEps && Norm(*motionRest) > motionEps;
        // In the library's axes, as the device works it out: where the two
        // segments are opposite, the half turn's axis depends on the axes.
        if (segments)
            align = ToHost(FromRows(simdv::ShortestArc(ToLibrary(*boneRest), ToLibrary(*motionRest))));
        const Mat3 alignedRest = RotationOf(*restRow) * align;
        const int m = driver(j);
        for (std::size_t k = 0; k < out.keys.size(); ++k) {
            const std::vector<const PoseSample*>& rows = *keyRows[k];
            const PoseSample* now = row(rows, id);
            const std::vector<Mat3>& rot = keyRot[k];
            const auto a = sceneSegment(rows, j);
            const auto b = motionSegment(keyPos[k], j);
            e.direction.push_back(segments && a && b && Norm(*a) > sceneEps && Norm(*b) > motionEps
                                      ? std::optional<double>(AngleBetween(*a, *b))
                                      : std::nullopt);
            const Mat3 delta =
                m < 0 ? Mat3::Identity()
                      : ToHost(simbvh::Transpose(motionRestRot[static_cast<std::size_t>(m)]) *
                               rot[static_cast<std::size_t>(m)]);
            e.rule.push_back(now == nullptr ? 180.0
                                            : AngleBetween(RotationOf(*now), alignedRest * delta));
        }
        std::vector<double> directions;
        for (const auto& d : e.direction)
            if (d) directions.push_back(*d);
        if (!directions.empty()) {
            e.worstDirection = *std::max_element(directions.begin(), directions.end());
            e.medianDirection = Median(directions);
        }
        if (!e.rule.empty()) {
            e.worstRule = *std::max_element(e.rule.begin(), e.rule.end());
            e.medianRule = Median(e.rule);
        }
        measured[static_cast<std::size_t>(j)] = std::move(e);
    };
    std::atomic<int> next{0};
    const auto work = [&] {
        for (int j = next++; j < simdv::kJointCount; j = next++) measure(j);
    };
    // Threads pay only for long sessions.
    const std::size_t helpers =
        out.keys.size() < 64 ? 0 : std::clamp(std::thread::hardware_concurrency(), 1u, 8u) - 1;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    for (std::optional<BoneError>& e : measured)
        if (e) out.bones.push_back(std::move(*e));
    if (keyPositions != nullptr) *keyPositions = std::move(keyPos);
    return out;
}

namespace {

// Each figure joint's side: that of the nearest joint at or above it that
// stands as a left or right device joint ('c' for none).
std::vector<char> Sides(const std::vector<int>& parents, const std::vector<int>& deviceJoint) {
    std::vector<char> out(parents.size(), 'c');
    for (std::size_t i = 0; i < parents.size(); ++i) {
        for (int k = static_cast<int>(i); k >= 0; k = parents[static_cast<std::size_t>(k)]) {
            const char* name = simdv::JointName(deviceJoint[static_cast<std::size_t>(k)]);
            if (name != nullptr && (name[0] == 'l' || name[0] == 'r') && name[1] == '_') {
                out[i] = name[0];
                break;
            }
        }
    }
    return out;
}

double Height(const std::vector<Vec3>& points) {
    if (points.empty()) return 0;
    double lo = points.front().z, hi = lo;
    for (const Vec3& p : points) {
        lo = std::min(lo, p.z);
        hi = std::max(hi, p.z);
    }
    return hi - lo;
}

}  // namespace

namespace {

// A skeleton's map from (device joint, name) pairs; names not in it stay unmapped.
simdv::JointMap IndexMap(const simdv::Skeleton& s,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::unordered_map<std::string, int> index;
    for (std::size_t i = 0; i < s.names.size(); ++i)
        index.emplace(s.names[i], static_cast<int>(i));
    simdv::JointMap map = simdv::EmptyJointMap();
    for (const auto& [joint, name] : pairs) {
        const int j = simdv::JointIndex(joint);
        const auto it = index.find(name);
        if (j >= 0 && it != index.end()) map[static_cast<std::size_t>(j)] = it->second;
    }
    return map;
}

// A figure's joints by where its bones stand: the automatic mapper's reading
// with sides from the rest pose; for a figure it cannot read whole, the map
// the session used, each pair of limbs put on the side where it stands.
std::vector<std::string> ReadLimbs(const simdv::Skeleton& s, std::span<const simdv::Vec3> rest,
                                   const simdv::JointMap& used) {
    simdv::JointMap map = simdv::AutoMapFromRest(s, rest).map;
    if (!simdv::IsValidMapping(map, s.parents)) {
        map = used;
        const simdv::JointMap own = simdv::AutoMap(s);  // up and forward, whatever its sides
        const simdv::SideReading sides = simdv::ReadSides(map, rest, &own);
        if (sides.arms == simdv::Sides::Swapped) map = simdv::SwapSides(map, true);
        if (sides.legs == simdv::Sides::Swapped) map = simdv::SwapSides(map, false);
    }
    std::vector<std::string> out(simdv::kJointCount);
    for (int j = 0; j < simdv::kJointCount; ++j) {
        const int b = map[static_cast<std::size_t>(j)];
        if (b >= 0 && static_cast<std::size_t>(b) < s.names.size())
            out[static_cast<std::size_t>(j)] = s.names[static_cast<std::size_t>(b)];
    }
    return out;
}

}  // namespace

PoseCheck CheckPose(const PoseCheckInput& in) {
    PoseCheck c;
    c.warnings = MappingWarnings(in.mapping, in.deviceSource);
    c.partial = c.warnings.size();
    const std::vector<std::string> boneOf = ByJoint(in.mapping);
    std::map<std::string, int> jointOfBone;
    for (int j = 0; j < simdv::kJointCount; ++j)
        if (!boneOf[static_cast<std::size_t>(j)].empty())
            jointOfBone[boneOf[static_cast<std::size_t>(j)]] = j;

    // The character: the device model's bones (else the scene's), where they
    // stand at rest, and its mapping against that.
    simdv::Skeleton model = in.model;
    if (model.names.empty()) {
        std::vector<int> modelOf(in.scene.size(), -1);
        for (std::size_t i = 0; i < in.scene.size(); ++i) {
            const SceneNodeInfo& n = in.scene[i];
            if (!n.inModel || n.excluded) continue;
            int p = n.parent;
            while (p >= 0 && modelOf[static_cast<std::size_t>(p)] < 0)
                p = in.scene[static_cast<std::size_t>(p)].parent;
            modelOf[i] = static_cast<int>(model.names.size());
            model.names.push_back(n.name);
            model.parents.push_back(p < 0 ? -1 : modelOf[static_cast<std::size_t>(p)]);
        }
    }
    std::unordered_map<std::string, Vec3> restAt;
    for (const PoseSample& p : in.poses)
        if (p.key < 0) restAt[p.bone] = PositionOf(p);
    // A bone without a rest row stands nowhere (not a finite position).
    const double nowhere = std::numeric_limits<double>::quiet_NaN();
    std::vector<simdv::Vec3> modelRest;
    for (const std::string& name : model.names) {
        const auto it = restAt.find(name);
        modelRest.push_back(it == restAt.end() ? simdv::Vec3{nowhere, nowhere, nowhere}
                                               : simdv::Vec3{it->second.x, it->second.y,
                                                             it->second.z});
    }
    const simdv::JointMap modelMap = IndexMap(model, in.mapping);
    const simdv::MappingSides characterSides =
        simdv::DescribeSides(model, modelRest, modelMap, in.mappingFromFile, "character");
    c.warnings.insert(c.warnings.end(), characterSides.warnings.begin(),
                      characterSides.warnings.end());
    c.characterSides = characterSides.warnings.size();
    for (const SceneNodeInfo& n : in.scene) {
        SceneBoneRow row;
        row.bone = n.name;
        if (n.excluded) {
            row.status = "excluded";
        } else if (!n.inModel) {
            continue;  // not a bone
        } else if (const auto it = jointOfBone.find(n.name); it != jointOfBone.end()) {
            row.status = "mapped";
            row.joint = simdv::JointName(it->second);
            row.matched = characterSides.matched[static_cast<std::size_t>(it->second)];
        } else {
            row.status = "unmapped";
        }
        c.sceneBones.push_back(row);
    }

    // The motion: its joints, where they stand at rest, and the device's map onto them.
    const std::vector<std::string> sourceOf = ByJoint(in.deviceSource);
    simdv::Skeleton motionSkeleton;
    std::vector<simdv::Vec3> motionRest;
    if (in.motion != nullptr) {
        for (const simbvh::Joint& j : in.motion->joints) {
            motionSkeleton.names.push_back(j.name);
            motionSkeleton.parents.push_back(j.parent);
        }
        std::vector<Mat3> rot;
        std::vector<Vec3> pos;
        simbvh::WorldPose(*in.motion, -1, rot, pos);
        for (const Vec3& p : pos) motionRest.push_back({p.x, p.y, p.z});
    }
    const simdv::JointMap sourceMap = IndexMap(motionSkeleton, in.deviceSource);
    const simdv::MappingSides motionSides =
        simdv::DescribeSides(motionSkeleton, motionRest, sourceMap, in.sourceFromFile, "motion");
    c.warnings.insert(c.warnings.end(), motionSides.warnings.begin(), motionSides.warnings.end());
    for (int j = 0; j < simdv::kJointCount; ++j) {
        std::string how = motionSides.matched[static_cast<std::size_t>(j)];
        // Without the motion file its joints can only be read by their names.
        const std::string& name = sourceOf[static_cast<std::size_t>(j)];
        if (in.motion == nullptr && !name.empty())
            how = in.sourceFromFile ? "file" : simdv::NameNamesJoint(name, j) ? "name" : "topology";
        c.sourceMatched.emplace_back(simdv::JointName(j), how);
    }
    if (in.motion == nullptr) return c;
    const simbvh::Motion& motion = *in.motion;

    // Both figures read by where their bones stand, compared limb for limb.
    LimbReading reading;
    reading.character = ReadLimbs(model, modelRest, modelMap);
    reading.motion = ReadLimbs(motionSkeleton, motionRest, sourceMap);
    std::vector<std::vector<Vec3>> keyPositions;  // the motion's, at each key's frame
    c.errors = MeasurePoseErrors(motion, reading, in.mapping, in.poses, &keyPositions);
    for (BoneError& b : c.errors.bones) {
        const int j = simdv::JointIndex(b.joint), ch = simdv::JointChainChild(j);
        for (int k : {j, ch})
            if (k >= 0 && (boneOf[static_cast<std::size_t>(k)].empty() ||
                           sourceOf[static_cast<std::size_t>(k)].empty()))
                b.leftOut = true;
    }
    std::map<std::string, int> characterJoint, motionJoint;
    for (int j = 0; j < simdv::kJointCount; ++j) {
        if (!reading.character[static_cast<std::size_t>(j)].empty())
            characterJoint[reading.character[static_cast<std::size_t>(j)]] = j;
        if (!reading.motion[static_cast<std::size_t>(j)].empty())
            motionJoint[reading.motion[static_cast<std::size_t>(j)]] = j;
    }

    // The character drawn: the model's bones, each linked to its nearest
    // ancestor among them.
    std::vector<int> figureOf(in.scene.size(), -1);
    std::vector<int> boneJoint;
    for (std::size_t i = 0; i < in.scene.size(); ++i) {
        const SceneNodeInfo& n = in.scene[i];
        if (!n.inModel || n.excluded) continue;
        int p = n.parent;
        while (p >= 0 && figureOf[static_cast<std::size_t>(p)] < 0)
            p = in.scene[static_cast<std::size_t>(p)].parent;
        figureOf[i] = static_cast<int>(c.character.names.size());
        c.character.names.push_back(n.name);
        c.character.parents.push_back(p < 0 ? -1 : figureOf[static_cast<std::size_t>(p)]);
        const auto it = characterJoint.find(n.name);
        boneJoint.push_back(it == characterJoint.end() ? -1 : it->second);
    }
    c.character.sides = Sides(c.character.parents, boneJoint);
    // key -> bone number -> position (poses come key by key)
    BoneIds bones;
    std::map<int, std::vector<std::optional<Vec3>>> at;
    {
        std::vector<std::optional<Vec3>>* last = nullptr;
        int lastKey = 0;
        for (const PoseSample& p : in.poses) {
            if (last == nullptr || p.key != lastKey) {
                last = &at[p.key];
                lastKey = p.key;
            }
            Put(*last, bones.Of(p.bone), std::optional<Vec3>(PositionOf(p)));
        }
    }
    const auto position = [&](int key, const std::string& name) -> std::optional<Vec3> {
        const auto* p = At(at[key], bones.Find(name));
        return p == nullptr ? std::nullopt : *p;
    };
    const auto positions = [&](int key) {
        std::vector<Vec3> out;
        for (const std::string& name : c.character.names)
            out.push_back(position(key, name).value_or(Vec3{}));
        return out;
    };
    for (int key : c.errors.keys) c.character.keys.push_back(positions(key));

    // The motion, scaled to the character's height.
    std::vector<int> sourceJoint;
    for (const simbvh::Joint& j : motion.joints) {
        c.motion.names.push_back(j.name);
        c.motion.parents.push_back(j.parent);
        const auto it = motionJoint.find(j.name);
        sourceJoint.push_back(it == motionJoint.end() ? -1 : it->second);
    }
    c.motion.sides = Sides(c.motion.parents, sourceJoint);
    std::vector<Mat3> rot;
    std::vector<Vec3> pos;
    simbvh::WorldPose(motion, -1, rot, pos);
    std::vector<Vec3> hostRest;
    for (const Vec3& p : pos) hostRest.push_back(ToHost(p));
    const double motionHeight = Height(hostRest), characterHeight = Height(positions(-1));
    c.motionScale = motionHeight > 0 && characterHeight > 0 ? characterHeight / motionHeight : 1;
    int motionHips = 0;
    if (const auto it =
            std::find(c.motion.names.begin(), c.motion.names.end(), reading.motion[simdv::kHips]);
        it != c.motion.names.end())
        motionHips = static_cast<int>(it - c.motion.names.begin());
    const std::string& characterHips = reading.character[simdv::kHips];
    for (std::size_t k = 0; k < c.errors.keys.size(); ++k) {
        const int key = c.errors.keys[k];
        const std::vector<Vec3>& pos = keyPositions[k];
        std::vector<Vec3> out;
        if (pos.empty()) {
            c.motion.keys.push_back(out);
            continue;
        }
        const Vec3 hips = ToHost(pos[static_cast<std::size_t>(motionHips)]);
        const Vec3 anchor = position(key, characterHips).value_or(Vec3{});
        for (const Vec3& p : pos) {
            const Vec3 h = ToHost(p);
            out.push_back({anchor.x + (h.x - hips.x) * c.motionScale,
                           anchor.y + (h.y - hips.y) * c.motionScale,
                           anchor.z + (h.z - hips.z) * c.motionScale});
        }
        c.motion.keys.push_back(out);
    }
    return c;
}

std::vector<std::string> MappingWarnings(
    const std::vector<std::pair<std::string, std::string>>& mapping,
    const std::vector<std::pair<std::string, std::string>>& deviceSource) {
    std::vector<std::string> out;
    const std::vector<std::string> boneOf = ByJoint(mapping);
    const std::vector<std::string> motionOf = ByJoint(deviceSource);
    const auto join = [](const std::vector<std::string>& names) {
        std::string s;
        for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
        return s;
    };
    std::vector<std::string> noSource, noBone;
    for (int j = 0; j < simdv::kJointCount; ++j)
        if (motionOf[static_cast<std::size_t>(j)].empty()) noSource.push_back(simdv::JointName(j));
    using namespace simdv;
    for (int j : {kHips, kSpine, kChest, kNeck, kHead, kLUpperArm, kLForeArm, kLHand, kRUpperArm,
                  kRForeArm, kRHand, kLThigh, kLCalf, kLFoot, kRThigh, kRCalf, kRFoot})
        if (boneOf[static_cast<std::size_t>(j)].empty()) noBone.push_back(JointName(j));
    if (!noSource.empty())
        out.push_back(
            "the motion leaves " + std::to_string(noSource.size()) + " of " +
            std::to_string(kJointCount) +
            " device joints without a source (they follow their parent joint): " + join(noSource));
    if (!noBone.empty())
        out.push_back(
            "the skeleton leaves key joints without a bone (nothing in the scene follows them): " +
            join(noBone));
    return out;
}

Verdict Judge(const PoseCheck& check, double threshold, bool partialAccepted) {
    Verdict v;
    v.threshold = threshold;
    v.warnings = static_cast<int>(check.warnings.size());
    for (const BoneError& b : check.errors.bones) {
        if (!b.limb || (partialAccepted && b.leftOut)) continue;
        for (std::size_t k = 0; k < b.direction.size() && k < check.errors.keys.size(); ++k) {
            if (!b.direction[k]) continue;
            const double a = *b.direction[k];
            ++v.measured;
            v.over += a > threshold;
            if (v.key < 0 || a > v.worst) {
                v.worst = a;
                v.bone = b.bone;
                v.joint = b.joint;
                v.key = check.errors.keys[k];
            }
        }
    }
    v.pass = v.measured > 0 && v.over == 0;
    return v;
}

std::string FixedDegrees(double degrees) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f", degrees);
    return buf;
}

std::string VerdictLine(const Verdict& v) {
    const std::string deg = "\u00b0";
    std::string out = v.pass ? "PASS" : "FAIL";
    if (v.measured == 0) {
        out += ": no limb segment could be measured (no key, or the character or the motion has "
               "no limb to compare)";
    } else {
        out += ": worst limb segment " + FixedDegrees(v.worst) + deg + " (" + v.bone + ", " +
               v.joint + ", key " + std::to_string(v.key) + "); " + std::to_string(v.over) +
               " of " + std::to_string(v.measured) + " limb bone-keys over " +
               FixedDegrees(v.threshold) + deg;
    }
    out += "; " + std::to_string(v.warnings) + (v.warnings == 1 ? " warning" : " warnings");
    return out;
}

}  // namespace app
