// Retargeting by rest alignment: the copy cache of a model (Align) and the
// pose copy that reads it. Row vectors throughout (p' = p * M).
#include "sim/dvpdk/retarget.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "sim/dvpdk/device_pose.h"

namespace simdv {

namespace {

Mat3 RotationOf(const Matrix16& m) {
    return {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
}

// General inverse (bones may carry scale); a singular matrix falls back to
// the transpose so a degenerate input cannot produce NaNs.
Mat3 Inverse(const Mat3& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
                 i = m[8];
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    if (!(std::fabs(det) > 1e-12)) return Transpose(m);
    const double k = 1.0 / det;
    return {A * k, -(b * i - c * h) * k, (b * f - c * e) * k,
            B * k, (a * i - c * g) * k,  -(a * f - c * d) * k,
            C * k, -(a * h - b * g) * k, (a * e - b * d) * k};
}

Vec3 Minus(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
double Length(const Vec3& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Grows to the bounding box of the points it is shown.
struct Bounds {
    Vec3 lo{0, 0, 0}, hi{0, 0, 0};
    bool any = false;
    void Add(const Vec3& p) {
        for (size_t c = 0; c < 3; ++c) {
            lo[c] = any ? std::min(lo[c], p[c]) : p[c];
            hi[c] = any ? std::max(hi[c], p[c]) : p[c];
        }
        any = true;
    }
    // A direction shorter than this is undefined: joints stacked at one
    // point (zero offsets) would otherwise give a direction of rounding noise.
    double Epsilon() const { return 1e-5 * Length(Minus(hi, lo)); }
};

// The model's rest pose: each bone's world rotation and position, chained
// from its initial local matrices through its parents.
struct ModelRest {
    std::vector<Mat3> world;
    std::vector<Vec3> position;
    double epsilon = 0;
};

ModelRest RestOf(const Model& m) {
    const size_t n = m.names.size();
    ModelRest r{std::vector<Mat3>(n), std::vector<Vec3>(n), 0};
    Bounds bounds;
    for (size_t b = 0; b < n; ++b) {
        const Mat3 local = RotationOf(m.initial[b]);
        const Vec3 t{m.initial[b][12], m.initial[b][13], m.initial[b][14]};
        const int p = m.parents[b];
        if (p < 0) {
            r.world[b] = local;
            r.position[b] = t;
        } else {
            const Mat3& pw = r.world[static_cast<size_t>(p)];
            const Vec3& pp = r.position[static_cast<size_t>(p)];
            r.world[b] = Mul(local, pw);
            for (size_t c = 0; c < 3; ++c)
                r.position[b][c] = pp[c] + t[0] * pw[c] + t[1] * pw[3 + c] + t[2] * pw[6 + c];
        }
        bounds.Add(r.position[b]);
    }
    r.epsilon = bounds.Epsilon();
    return r;
}

// The joint driving each bone (-1: none); a bone mapped twice takes the
// first joint.
std::vector<int> BoneJoints(const Model& m) {
    std::vector<int> out(m.names.size(), -1);
    for (int j = 0; j < kJointCount; ++j) {
        const int b = m.map[static_cast<size_t>(j)];
        if (b >= 0 && static_cast<size_t>(b) < out.size() && out[static_cast<size_t>(b)] < 0)
            out[static_cast<size_t>(b)] = j;
    }
    return out;
}

// The alignment of each bone to the device d: a bone mapped to joint j turns
// by the shortest arc from its rest direction (towards the bone mapped to j's
// chain child) onto the device's rest direction from j to that child;
// identity where either end is unmapped or a direction is undefined.
std::vector<Mat3> Alignments(const Model& m, const ModelRest& rest, const Device& d) {
    const size_t n = m.names.size();
    std::vector<Mat3> out(n, Identity3());
    Bounds bounds;
    for (const std::optional<Vec3>& p : d.restPositions)
        if (p) bounds.Add(*p);
    const double deviceEps = bounds.Epsilon();
    for (size_t b = 0; b < n; ++b) {
        const int j = m.boneJoint[b];
        const int c = JointChainChild(j);
        if (j < 0 || c < 0) continue;
        const int cb = m.map[static_cast<size_t>(c)];
        const std::optional<Vec3>& pj = d.restPositions[static_cast<size_t>(j)];
        const std::optional<Vec3>& pc = d.restPositions[static_cast<size_t>(c)];
        if (cb < 0 || static_cast<size_t>(cb) >= n || !pj || !pc) continue;
        const Vec3 boneDir = Minus(rest.position[static_cast<size_t>(cb)], rest.position[b]);
        const Vec3 jointDir = Minus(*pc, *pj);
        if (!(Length(boneDir) > rest.epsilon) || !(Length(jointDir) > deviceEps)) continue;
        out[b] = ShortestArc(boneDir, jointDir);
    }
    return out;
}

// Rebuilds the model's copy cache from its initial matrices, its mapping and
// the rest pose of the device attached to it (none: no alignment).
void Align(State& s, Model& m) {
    const size_t n = m.names.size();
    const ModelRest rest = RestOf(m);
    const Device* d = m.device == DVPDK_NO_HANDLE ? nullptr : FindDevice(s, m.device);
    m.boneJoint = BoneJoints(m);
    m.alignment = d ? Alignments(m, rest, *d) : std::vector<Mat3>(n, Identity3());
    m.fromJoint.resize(n);
    for (size_t b = 0; b < n; ++b) {
        const int j = m.boneJoint[b];
        m.fromJoint[b] = Mul(rest.world[b], m.alignment[b]);
        if (d && j >= 0)
            m.fromJoint[b] = Mul(m.fromJoint[b], Transpose(d->restWorld[static_cast<size_t>(j)]));
    }
    m.world.assign(n, Identity3());
    m.aligned = true;
}

// The delivered local matrix: the rotation in rows 0 to 2, column 3 zero,
// the initial local translation kept.
void WriteLocal(const Mat3& rotation, const Matrix16& initial, Matrix16& out) {
    out = initial;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            out[static_cast<size_t>(4 * r + c)] =
                static_cast<float>(rotation[static_cast<size_t>(3 * r + c)]);
        out[static_cast<size_t>(4 * r + 3)] = 0.0f;
    }
    out[15] = 1.0f;
}

}  // namespace

std::vector<Vec3> RestPositions(const Model& m) {
    return RestOf(m).position;
}

void Realign(Model& m) {
    m.aligned = false;
    m.copied = false;
}

void SourceChanged(State& s, Device& d) {
    TakeRest(d);
    for (Model& m : s.models)
        if (m.device == d.handle) Realign(m);
}

void EnsureAligned(State& s, Model& m) {
    if (!m.aligned) Align(s, m);
}

void CopyPoseInto(State& s, Device& d, Model& m) {
    EnsureAligned(s, m);
    const auto joint = Worlds(d, Now(s));
    // The same rotations, bit for bit, give the same copy.
    if (m.copied && std::memcmp(joint.data(), m.copiedJoints.data(), sizeof joint) == 0) return;
    const size_t n = m.names.size();
    for (size_t b = 0; b < n; ++b) {
        const Mat3 initLocal = RotationOf(m.initial[b]);
        const int p = m.parents[b];
        Mat3 local;
        const int j = m.boneJoint[b];
        if (j >= 0) {
            // W_b = W_b,rest * A * W_j,rest^-1 * W_j (row vectors).
            m.world[b] = Mul(m.fromJoint[b], joint[static_cast<size_t>(j)]);
            local = p < 0 ? m.world[b] : Mul(m.world[b], Inverse(m.world[static_cast<size_t>(p)]));
        } else {
            local = initLocal;
            m.world[b] = p < 0 ? initLocal : Mul(initLocal, m.world[static_cast<size_t>(p)]);
        }
        WriteLocal(local, m.initial[b], m.current[b]);
    }
    m.copiedJoints = joint;
    m.copied = true;
}

}  // namespace simdv
