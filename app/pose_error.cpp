// Pose errors of a session against its motion (see pose_error.h).
#include "app/pose_error.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <thread>
#include <unordered_map>

#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/mapping.h"
#include "sim/dvpdk/rotation.h"

namespace app {
namespace {

using simbvh::Mat3;
using simbvh::Vec3;

// Compares a character's sampled bone poses with the motion they should follow, and lays out both
// skeletons for drawing. MeasurePoseErrors scores each mapped bone at each key by two angles:
// between segment directions, and between the bone's rotation and the one predicted from the rest
// poses and the motion's turn. CheckPose calls it, adds the bone tables and MappingWarnings, and
// builds the two figures, reusing the motion positions it hands back. The mappings become tables
// indexed by device joint, and motion data passes through ToHost before it meets scene data.
// Nothing is kept between calls.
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
// The transpose undoes the axis change, r turns in motion axes, and c changes back, so the result
// acts on row vectors already in host axes.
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
        // The products are taken in double to keep precision. A row of zero length stays zero
        // instead of being divided by zero.
        const double len = std::sqrt(double(p.m[i][0]) * p.m[i][0] + double(p.m[i][1]) * p.m[i][1] +
                                     double(p.m[i][2]) * p.m[i][2]);
        for (int k = 0; k < 3; ++k) r.m[i][k] = len > 0 ? p.m[i][k] / len : 0;
    }
    return r;
}
// Row 3 holds the translation, in keeping with the row-vector convention used throughout.
Vec3 PositionOf(const PoseSample& p) {
    return {p.m[3][0], p.m[3][1], p.m[3][2]};
}

// Angles by formulas that stay exact near zero, where the arc cosine of a
// dot product or a trace does not.
double AngleBetween(const Vec3& a, const Vec3& b) {
    const Vec3 c{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    // The result runs from 0 to 180 degrees and ignores the vectors' lengths. A zero vector gives
    // 0, which would look like perfect agreement, so callers test the lengths first.
    return std::atan2(Norm(c), Dot(a, b)) * kDegrees;
}
// For rotations |a - b| (Frobenius) is 2 sqrt(2) sin(angle / 2).
double AngleBetween(const Mat3& a, const Mat3& b) {
    double sum = 0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) sum += (a.m[i][k] - b.m[i][k]) * (a.m[i][k] - b.m[i][k]);
    // The min keeps rounding from pushing the asin argument above 1. A quarter turn has a squared
    // sum of 4, so 2 / 2.828 = 0.7071, whose arc sine is 45 degrees, doubled to 90.
    return 2 * std::asin(std::min(1.0, std::sqrt(sum) / (2 * std::sqrt(2.0)))) * kDegrees;
}

// The source is flat and row by row: element 5 lands in row 1, column 2.
Mat3 FromRows(const simdv::Mat3& a) {
    Mat3 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m.m[r][c] = a[static_cast<std::size_t>(3 * r + c)];
    return m;
}

// Diagonal of the axis-aligned box around the points, used as a size from which tolerances are
// derived; 0 without points.
double Extent(const std::vector<Vec3>& points) {
    if (points.empty()) return 0;
    Vec3 lo = points.front(), hi = points.front();
    for (const Vec3& p : points) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    return Norm(Sub(hi, lo));
}

// Takes a copy, so sorting leaves the caller's per-key order alone. It needs at least one value,
// which the callers check; 4, 1, 3, 2 gives 2.5.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Device joint -> name, from (device joint, name) pairs; "" unmapped.
std::vector<std::string> ByJoint(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out(simdv::kJointCount);
    for (const auto& [joint, name] : pairs) {
        // Names that are not device joints are dropped, and a later pair for the same joint
        // replaces an earlier one.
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

// The motion joint each device joint is, from its name per joint ("" none);
// -1 where none.
std::vector<int> MotionJoints(const simbvh::Motion& motion, std::vector<std::string> names) {
    std::vector<int> out(simdv::kJointCount, -1);
    names.resize(simdv::kJointCount);
    for (int j = 0; j < simdv::kJointCount; ++j)
        for (std::size_t k = 0; k < motion.joints.size(); ++k)
            if (!names[static_cast<std::size_t>(j)].empty() &&
                motion.joints[k].name == names[static_cast<std::size_t>(j)])
                out[static_cast<std::size_t>(j)] = static_cast<int>(k);
    return out;
}

// A session's poses by bone number: the rest pose's rows and each key's
// (keys whose frame is outside the motion are left out), with the frame
// each key shows.
struct KeyedPoses {
    using Row = std::vector<const PoseSample*>;  // by bone number; null: none
    struct Key {
        Row rows;
        int frame = 0;
    };
    BoneIds bones;
    Row rest;
    std::map<int, Key> keys;

    // The row of bone id, or null.
    static const PoseSample* Of(const Row& rows, int id) {
        const auto* p = At(rows, id);
        return p == nullptr ? nullptr : *p;
    }
};

KeyedPoses GroupPoses(const std::vector<PoseSample>& poses, int frameCount) {
    KeyedPoses out;
    // Poses come key by key, so the key's row is looked up only when the key changes.
    KeyedPoses::Key* last = nullptr;
    int lastKey = -1;
    for (const PoseSample& p : poses) {
        const int id = out.bones.Of(p.bone);
        if (p.key < 0) {
            Put(out.rest, id, &p);
        } else if (p.frame >= 0 && p.frame < frameCount) {
            if (last == nullptr || p.key != lastKey) {
                last = &out.keys[p.key];
                lastKey = p.key;
            }
            Put(last->rows, id, &p);
            last->frame = p.frame;
        }
    }
    return out;
}

// The two measures of one segment of the character at every key, against
// the motion's segment of the same joint: everything a joint's figures read,
// made once; Measure reads it only, so joints can be measured on several
// threads. boneOf and motionOf give each device joint's bone and motion joint
// by where they stand (LimbReading); mappedTo the device joint the session
// mapped each bone to.
class JointMeasure {
  public:
    JointMeasure(const simbvh::Motion& motion, std::vector<std::string> boneOf,
                 std::vector<int> motionOf, std::map<std::string, std::string> mappedTo,
                 const KeyedPoses& poses)
        : motion_(motion),
          boneOf_(std::move(boneOf)),
          motionOf_(std::move(motionOf)),
          mappedTo_(std::move(mappedTo)),
          poses_(poses) {
        boneOf_.resize(simdv::kJointCount);
        for (int j = 0; j < simdv::kJointCount; ++j)
            boneIdOf_.push_back(poses.bones.Find(boneOf_[static_cast<std::size_t>(j)]));
        // The motion's world pose at rest and at each key's frame.
        for (const auto& [key, k] : poses.keys) {
            keys_.push_back(key);
            keyRows_.push_back(&k.rows);
            keyRot_.emplace_back();
            keyPos_.emplace_back();
            simbvh::WorldPose(motion, k.frame, keyRot_.back(), keyPos_.back());
        }
        simbvh::WorldPose(motion, -1, restRot_, restPos_);
        // A segment shorter than this (joints stacked at one point) has no
        // direction, only rounding noise.
        std::vector<Vec3> scenePoints, motionPoints;
        for (const PoseSample* p : poses.rest)  // the extent does not depend on the order
            if (p != nullptr) scenePoints.push_back(PositionOf(*p));
        for (const Vec3& p : restPos_) motionPoints.push_back(ToHost(p));
        sceneEps_ = 1e-5 * Extent(scenePoints);
        motionEps_ = 1e-5 * Extent(motionPoints);
    }

    const std::vector<int>& Keys() const { return keys_; }
    std::vector<std::vector<Vec3>> TakeKeyPositions() { return std::move(keyPos_); }

    // Joint j's figures; nullopt when it has no bone, or its bone no rest row.
    std::optional<BoneError> Measure(int j) const {
        const std::string& bone = boneOf_[static_cast<std::size_t>(j)];
        const int id = boneIdOf_[static_cast<std::size_t>(j)];
        const PoseSample* restRow = KeyedPoses::Of(poses_.rest, id);
        if (bone.empty() || restRow == nullptr) return std::nullopt;
        BoneError e;
        e.joint = simdv::JointName(j);
        e.bone = bone;
        if (const int m = motionOf_[static_cast<std::size_t>(j)]; m >= 0)
            e.motionJoint = motion_.joints[static_cast<std::size_t>(m)].name;
        if (const auto it = mappedTo_.find(bone); it != mappedTo_.end()) e.mappedTo = it->second;
        e.limb = IsLimbSegment(j);
        Mat3 align = Mat3::Identity();
        const auto boneRest = SceneSegment(poses_.rest, j);
        const auto motionRest = MotionSegment(restPos_, j);
        const bool segments =
            boneRest && motionRest && Norm(*boneRest) > sceneEps_ && Norm(*motionRest) > motionEps_;
        // In the library's axes, as the device works it out: where the two
        // segments are opposite, the half turn's axis depends on the axes.
        if (segments)
            align =
                ToHost(FromRows(simdv::ShortestArc(ToLibrary(*boneRest), ToLibrary(*motionRest))));
        const Mat3 alignedRest = RotationOf(*restRow) * align;
        const int m = Driver(j);
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            const KeyedPoses::Row& rows = *keyRows_[k];
            const PoseSample* now = KeyedPoses::Of(rows, id);
            const auto a = SceneSegment(rows, j);
            const auto b = MotionSegment(keyPos_[k], j);
            e.direction.push_back(segments && a && b && Norm(*a) > sceneEps_ &&
                                          Norm(*b) > motionEps_
                                      ? std::optional<double>(AngleBetween(*a, *b))
                                      : std::nullopt);
            const Mat3 delta =
                m < 0 ? Mat3::Identity()
                      : ToHost(simbvh::Transpose(restRot_[static_cast<std::size_t>(m)]) *
                               keyRot_[k][static_cast<std::size_t>(m)]);
            e.rule.push_back(now == nullptr ? 180.0
                                            : AngleBetween(RotationOf(*now), alignedRest * delta));
        }
        Summarise(e);
        return e;
    }

  private:
    // The segment of joint j in a scene pose, when both of its ends are there.
    std::optional<Vec3> SceneSegment(const KeyedPoses::Row& rows, int j) const {
        const int c = simdv::JointChainChild(j);
        if (c < 0) return std::nullopt;
        const PoseSample* a = KeyedPoses::Of(rows, boneIdOf_[static_cast<std::size_t>(j)]);
        const PoseSample* b = KeyedPoses::Of(rows, boneIdOf_[static_cast<std::size_t>(c)]);
        if (a == nullptr || b == nullptr) return std::nullopt;
        return Sub(PositionOf(*b), PositionOf(*a));
    }
    // The same in a motion pose (joint positions, BVH axes), in host axes.
    std::optional<Vec3> MotionSegment(const std::vector<Vec3>& p, int j) const {
        const int c = simdv::JointChainChild(j);
        if (c < 0) return std::nullopt;
        const int a = motionOf_[static_cast<std::size_t>(j)],
                  b = motionOf_[static_cast<std::size_t>(c)];
        if (a < 0 || b < 0) return std::nullopt;
        return ToHost(Sub(p[static_cast<std::size_t>(b)], p[static_cast<std::size_t>(a)]));
    }
    // The motion joint whose turn a device joint follows (-1: none).
    int Driver(int j) const {
        while (j >= 0 && motionOf_[static_cast<std::size_t>(j)] < 0) j = simdv::JointParent(j);
        return j < 0 ? -1 : motionOf_[static_cast<std::size_t>(j)];
    }
    static void Summarise(BoneError& e) {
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
    }

    const simbvh::Motion& motion_;
    std::vector<std::string> boneOf_;
    std::vector<int> motionOf_, boneIdOf_;
    std::map<std::string, std::string> mappedTo_;
    const KeyedPoses& poses_;
    std::vector<int> keys_;
    std::vector<const KeyedPoses::Row*> keyRows_;
    std::vector<std::vector<Mat3>> keyRot_;
    std::vector<std::vector<Vec3>> keyPos_;
    std::vector<Mat3> restRot_;
    std::vector<Vec3> restPos_;
    double sceneEps_ = 0, motionEps_ = 0;
};

}  // namespace

PoseErrors MeasurePoseErrors(const simbvh::Motion& motion, const LimbReading& reading,
                             const std::vector<std::pair<std::string, std::string>>& mapping,
                             const std::vector<PoseSample>& poses,
                             std::vector<std::vector<simbvh::Vec3>>* keyPositions) {
    const KeyedPoses keyed = GroupPoses(poses, motion.frameCount);
    std::map<std::string, std::string> mappedTo;  // scene bone -> device joint
    for (const auto& [joint, bone] : mapping)
        if (!bone.empty()) mappedTo[bone] = joint;
    JointMeasure measure(motion, reading.character, MotionJoints(motion, reading.motion),
                         std::move(mappedTo), keyed);
    PoseErrors out;
    out.keys = measure.Keys();
    // The joints on several threads, kept in joint order; threads pay only
    // for long sessions.
    std::vector<std::optional<BoneError>> measured(simdv::kJointCount);
    std::atomic<int> next{0};
    const auto work = [&] {
        for (int j = next++; j < simdv::kJointCount; j = next++)
            measured[static_cast<std::size_t>(j)] = measure.Measure(j);
    };
    const std::size_t helpers =
        out.keys.size() < 64 ? 0 : std::clamp(std::thread::hardware_concurrency(), 1u, 8u) - 1;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    for (std::optional<BoneError>& e : measured)
        if (e) out.bones.push_back(std::move(*e));
    if (keyPositions != nullptr) *keyPositions = measure.TakeKeyPositions();
    return out;
}

namespace {

// Each figure joint's side: that of the nearest joint at or above it that
// stands as a left or right device joint ('c' for none).
std::vector<char> Sides(const std::vector<int>& parents, const std::vector<int>& deviceJoint) {
    std::vector<char> out(parents.size(), 'c');
    for (std::size_t i = 0; i < parents.size(); ++i) {
        // The walk starts at the joint itself, so its own side takes precedence over an
        // ancestor's. It ends at a parent of -1.
        for (int k = static_cast<int>(i); k >= 0; k = parents[static_cast<std::size_t>(k)]) {
            const char* name = simdv::JointName(deviceJoint[static_cast<std::size_t>(k)]);
            // The underscore is required, so a name that merely begins with l or r does not count
            // as a side.
            if (name != nullptr && (name[0] == 'l' || name[0] == 'r') && name[1] == '_') {
                out[i] = name[0];
                break;
            }
        }
    }
    return out;
}

// Spread along z alone, the host's up axis after ToHost; 0 without points.
double Height(const std::vector<Vec3>& points) {
    if (points.empty()) return 0;
    double lo = points.front().z, hi = lo;
    for (const Vec3& p : points) {
        lo = std::min(lo, p.z);
        hi = std::max(hi, p.z);
    }
    return hi - lo;
}

// A skeleton's map from (device joint, name) pairs; names not in it stay unmapped.
simdv::JointMap IndexMap(const simdv::Skeleton& s,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::unordered_map<std::string, int> index;
    for (std::size_t i = 0; i < s.names.size(); ++i) index.emplace(s.names[i], static_cast<int>(i));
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

// A figure by its names and parents, where each of them stands at rest, and
// the map the session gave it.
struct FigureAtRest {
    simdv::Skeleton skeleton;
    std::vector<simdv::Vec3> rest;
    simdv::JointMap map = simdv::EmptyJointMap();
};

// The scene's model bones in scene order (those `keep` takes, all without
// it), each linked to its nearest ancestor among them.
simdv::Skeleton SceneModelBones(const std::vector<SceneNodeInfo>& scene,
                                const std::function<bool(const SceneNodeInfo&)>& keep = {}) {
    simdv::Skeleton s;
    std::vector<int> modelOf(scene.size(), -1);
    for (std::size_t i = 0; i < scene.size(); ++i) {
        const SceneNodeInfo& n = scene[i];
        if (!n.inModel || n.excluded || (keep && !keep(n))) continue;
        int p = n.parent;
        while (p >= 0 && modelOf[static_cast<std::size_t>(p)] < 0)
            p = scene[static_cast<std::size_t>(p)].parent;
        modelOf[i] = static_cast<int>(s.names.size());
        s.names.push_back(n.name);
        s.parents.push_back(p < 0 ? -1 : modelOf[static_cast<std::size_t>(p)]);
    }
    return s;
}

// The character: the device model's bones (else the scene's model bones),
// where the rest rows put them (nowhere, not a finite position, without a
// row), and the session's mapping of them.
FigureAtRest CharacterAtRest(const PoseCheckInput& in) {
    FigureAtRest f;
    f.skeleton = in.model.names.empty() ? SceneModelBones(in.scene) : in.model;
    std::unordered_map<std::string, Vec3> restAt;
    for (const PoseSample& p : in.poses)
        if (p.key < 0) restAt[p.bone] = PositionOf(p);
    const double nowhere = std::numeric_limits<double>::quiet_NaN();
    for (const std::string& name : f.skeleton.names) {
        const auto it = restAt.find(name);
        f.rest.push_back(it == restAt.end()
                             ? simdv::Vec3{nowhere, nowhere, nowhere}
                             : simdv::Vec3{it->second.x, it->second.y, it->second.z});
    }
    f.map = IndexMap(f.skeleton, in.mapping);
    return f;
}

// The motion: its joints at their BVH rest, and the device's map onto them.
FigureAtRest MotionAtRest(const PoseCheckInput& in) {
    FigureAtRest f;
    if (in.motion != nullptr) {
        for (const simbvh::Joint& j : in.motion->joints) {
            f.skeleton.names.push_back(j.name);
            f.skeleton.parents.push_back(j.parent);
        }
        std::vector<Mat3> rot;
        std::vector<Vec3> pos;
        simbvh::WorldPose(*in.motion, -1, rot, pos);
        for (const Vec3& p : pos) f.rest.push_back({p.x, p.y, p.z});
    }
    f.map = IndexMap(f.skeleton, in.deviceSource);
    return f;
}

// The session's mappings (device joint -> scene bone, motion joint), and
// how each figure's joints are read by where its bones stand: each name ->
// its device joint.
struct Mappings {
    std::vector<std::string> boneOf, sourceOf;
    std::map<std::string, int> jointOfBone;
    LimbReading reading;
    std::map<std::string, int> standsAsBone, standsAsSource;

    Mappings(const PoseCheckInput& in, const FigureAtRest& character, const FigureAtRest& motion)
        : boneOf(ByJoint(in.mapping)), sourceOf(ByJoint(in.deviceSource)) {
        reading.character = ReadLimbs(character.skeleton, character.rest, character.map);
        reading.motion = ReadLimbs(motion.skeleton, motion.rest, motion.map);
        for (int j = 0; j < simdv::kJointCount; ++j) {
            const std::size_t i = static_cast<std::size_t>(j);
            if (!boneOf[i].empty()) jointOfBone[boneOf[i]] = j;
            if (!reading.character[i].empty()) standsAsBone[reading.character[i]] = j;
            if (!reading.motion[i].empty()) standsAsSource[reading.motion[i]] = j;
        }
    }
};

// The bone table (every scene bone, mapped or not) and how each device
// joint's motion joint was found, with the warnings of how the mappings
// stand against the figures' rest poses.
void MatchTables(const PoseCheckInput& in, const Mappings& m, const FigureAtRest& character,
                 const FigureAtRest& motion, PoseCheck& c) {
    const simdv::MappingSides characterSides = simdv::DescribeSides(
        character.skeleton, character.rest, character.map, in.mappingFromFile, "character");
    const simdv::MappingSides motionSides =
        simdv::DescribeSides(motion.skeleton, motion.rest, motion.map, in.sourceFromFile, "motion");
    c.warnings.insert(c.warnings.end(), characterSides.warnings.begin(),
                      characterSides.warnings.end());
    c.characterSides = characterSides.warnings.size();
    c.warnings.insert(c.warnings.end(), motionSides.warnings.begin(), motionSides.warnings.end());
    for (const SceneNodeInfo& n : in.scene) {
        SceneBoneRow row;
        row.bone = n.name;
        if (n.excluded) {
            row.status = "excluded";
        } else if (!n.inModel) {
            continue;  // not a bone
        } else if (const auto it = m.jointOfBone.find(n.name); it != m.jointOfBone.end()) {
            row.status = "mapped";
            row.joint = simdv::JointName(it->second);
            row.matched = characterSides.matched[static_cast<std::size_t>(it->second)];
        } else {
            row.status = "unmapped";
        }
        c.sceneBones.push_back(row);
    }
    for (int j = 0; j < simdv::kJointCount; ++j) {
        std::string how = motionSides.matched[static_cast<std::size_t>(j)];
        // Without the motion file its joints can only be read by their names.
        const std::string& name = m.sourceOf[static_cast<std::size_t>(j)];
        if (in.motion == nullptr && !name.empty())
            how = in.sourceFromFile ? "file" : simdv::NameNamesJoint(name, j) ? "name" : "topology";
        c.sourceMatched.emplace_back(simdv::JointName(j), how);
    }
}

// Where each scene bone stands at each key (the rest pose is key -1).
class BonePositions {
  public:
    explicit BonePositions(const std::vector<PoseSample>& poses) {
        // Poses come key by key.
        std::vector<std::optional<Vec3>>* last = nullptr;
        int lastKey = 0;
        for (const PoseSample& p : poses) {
            if (last == nullptr || p.key != lastKey) {
                last = &at_[p.key];
                lastKey = p.key;
            }
            Put(*last, bones_.Of(p.bone), std::optional<Vec3>(PositionOf(p)));
        }
    }
    std::optional<Vec3> At(int key, const std::string& name) const {
        const auto row = at_.find(key);
        if (row == at_.end()) return std::nullopt;
        const auto* p = app::At(row->second, bones_.Find(name));
        return p == nullptr ? std::nullopt : *p;
    }
    // Of each of names, at key (the origin where one is missing).
    std::vector<Vec3> Of(int key, const std::vector<std::string>& names) const {
        std::vector<Vec3> out;
        for (const std::string& name : names) out.push_back(At(key, name).value_or(Vec3{}));
        return out;
    }

  private:
    BoneIds bones_;
    std::map<int, std::vector<std::optional<Vec3>>> at_;
};

// The character: the model's bones, each linked to its nearest ancestor
// among them, at each measured key.
Figure CharacterFigure(const PoseCheckInput& in, const Mappings& m, const BonePositions& at,
                       const std::vector<int>& keys) {
    Figure f;
    // A bone the poses leave out (a large rig's undriven ones) is not drawn.
    simdv::Skeleton bones = SceneModelBones(in.scene, [&](const SceneNodeInfo& n) {
        return keys.empty() || at.At(keys.front(), n.name).has_value();
    });
    f.names = std::move(bones.names);
    f.parents = std::move(bones.parents);
    std::vector<int> boneJoint;
    for (const std::string& name : f.names) {
        const auto it = m.standsAsBone.find(name);
        boneJoint.push_back(it == m.standsAsBone.end() ? -1 : it->second);
    }
    f.sides = Sides(f.parents, boneJoint);
    for (int key : keys) f.keys.push_back(at.Of(key, f.names));
    return f;
}

// The motion at each measured key (keyPositions, BVH axes), scaled to the
// character's height with its hips on the character's hips; *scale the
// scale.
Figure MotionFigure(const simbvh::Motion& motion, const Mappings& m, const BonePositions& at,
                    const Figure& character, const std::vector<int>& keys,
                    const std::vector<std::vector<Vec3>>& keyPositions, double* scale) {
    Figure f;
    std::vector<int> sourceJoint;
    for (const simbvh::Joint& j : motion.joints) {
        f.names.push_back(j.name);
        f.parents.push_back(j.parent);
        const auto it = m.standsAsSource.find(j.name);
        sourceJoint.push_back(it == m.standsAsSource.end() ? -1 : it->second);
    }
    f.sides = Sides(f.parents, sourceJoint);
    std::vector<Mat3> rot;
    std::vector<Vec3> pos;
    simbvh::WorldPose(motion, -1, rot, pos);
    std::vector<Vec3> hostRest;
    for (const Vec3& p : pos) hostRest.push_back(ToHost(p));
    const double motionHeight = Height(hostRest),
                 characterHeight = Height(at.Of(-1, character.names));
    *scale = motionHeight > 0 && characterHeight > 0 ? characterHeight / motionHeight : 1;
    int motionHips = 0;
    if (const auto it = std::find(f.names.begin(), f.names.end(), m.reading.motion[simdv::kHips]);
        it != f.names.end())
        motionHips = static_cast<int>(it - f.names.begin());
    const std::string& characterHips = m.reading.character[simdv::kHips];
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::vector<Vec3>& p = keyPositions[k];
        std::vector<Vec3> out;
        if (!p.empty()) {
            const Vec3 hips = ToHost(p[static_cast<std::size_t>(motionHips)]);
            const Vec3 anchor = at.At(keys[k], characterHips).value_or(Vec3{});
            for (const Vec3& q : p) {
                const Vec3 h = ToHost(q);
                out.push_back({anchor.x + (h.x - hips.x) * *scale,
                               anchor.y + (h.y - hips.y) * *scale,
                               anchor.z + (h.z - hips.z) * *scale});
            }
        }
        f.keys.push_back(out);
    }
    return f;
}

}  // namespace

PoseCheck CheckPose(const PoseCheckInput& in) {
    PoseCheck c;
    c.warnings = MappingWarnings(in.mapping, in.deviceSource);
    c.partial = c.warnings.size();
    const FigureAtRest character = CharacterAtRest(in), motion = MotionAtRest(in);
    const Mappings m(in, character, motion);
    MatchTables(in, m, character, motion, c);
    if (in.motion == nullptr) return c;
    // Both figures read by where their bones stand, compared limb for limb.
    std::vector<std::vector<Vec3>> keyPositions;  // the motion's, at each key's frame
    c.errors = MeasurePoseErrors(*in.motion, m.reading, in.mapping, in.poses, &keyPositions);
    for (int k : in.betweenKeys)
        if (std::find(c.errors.keys.begin(), c.errors.keys.end(), k) != c.errors.keys.end())
            c.errors.betweenKeys.push_back(k);
    for (BoneError& b : c.errors.bones) {
        const int j = simdv::JointIndex(b.joint), ch = simdv::JointChainChild(j);
        for (int k : {j, ch})
            if (k >= 0 && (m.boneOf[static_cast<std::size_t>(k)].empty() ||
                           m.sourceOf[static_cast<std::size_t>(k)].empty()))
                b.leftOut = true;
    }
    const BonePositions at(in.poses);
    c.character = CharacterFigure(in, m, at, c.errors.keys);
    c.motion =
        MotionFigure(*in.motion, m, at, c.character, c.errors.keys, keyPositions, &c.motionScale);
    return c;
}

// Needs only the name pairs, so CheckPose can call it without a motion. It returns at most two
// messages, and none when nothing is lacking.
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
    // Sources are checked for every device joint, but bones only for this list, so a skeleton
    // lacking other joints raises no warning.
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
            if (std::binary_search(check.errors.betweenKeys.begin(),
                                   check.errors.betweenKeys.end(), check.errors.keys[k]))
                continue;  // the host's interpolation between two keys, not a pose written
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
        out +=
            ": no limb segment could be measured (no key, or the character or the motion has "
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

std::string JudgeTake(PoseCheck& check, std::optional<double> threshold, bool partialAccepted) {
    check.verdict = Judge(check, threshold.value_or(kDefaultMaxError), partialAccepted);
    const Verdict& v = *check.verdict;
    if (v.pass) return {};
    if (v.measured == 0) return "the take's pose check measured no limb segment (see the verdict)";
    return "the take is off its motion by more than " + FixedDegrees(v.threshold) +
           "\u00b0 (--max-error) in " + std::to_string(v.over) +
           " limb bone-keys (see the verdict)";
}

std::string VerdictText(const std::optional<PoseCheck>& check) {
    if (check && check->verdict) return "verdict: " + VerdictLine(*check->verdict);
    return "verdict: FAIL: no pose was checked (the session has no motion, or it ended before "
           "the character was mapped)";
}

}  // namespace app
