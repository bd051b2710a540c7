// BVH import: joints to bone nodes, frames to keys.
#include "sim/host/bvh_import.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/host/host_app.h"
#include "sim/host/notify.h"
#include "sim/host/objects.h"

namespace sim {

namespace {

// Row-vector change of axes: p_host = p_bvh * C, with C's rows the images of the file's axes:
// x -> x, y -> z (up), z -> -y.
const simbvh::Mat3 kToHost = {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}};

// Always gives false, so a check can store its message and leave in one return statement; a null
// error drops the message.
bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Builds the value of one motion key: the joint's whole local transform at that frame, not a
// change from its rest pose. The rotation comes with no translation of its own, so the translation
// is set afterwards.
Matrix3 LocalTM(const simbvh::Motion& m, int joint, int frame, float scale) {
    Matrix3 tm = BvhToHostRotation(simbvh::LocalRotation(m, joint, frame));
    tm.SetTrans(BvhToHostPoint(simbvh::LocalTranslation(m, joint, frame), scale));
    return tm;
}

bool Finite(const Point3& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Every length the import stores is a float: an OFFSET, an End Site or a position (OFFSET plus the
// position channels) that the scale carries beyond the float range would become infinite, and a
// scene holding it could no longer be saved. Such a file is refused before the scene is touched.
std::string LengthsOutOfRange(const simbvh::Motion& m, int frames, float scale) {
    // With frames at 0 (skeleton only) the inner loop does not run, so just the OFFSETs and End
    // Sites are checked.
    for (std::size_t i = 0; i < m.joints.size(); ++i) {
        const simbvh::Joint& j = m.joints[i];
        if (!Finite(BvhToHostPoint(j.offset, scale)))
            return "joint '" + j.name + "': OFFSET beyond the float range at this scale";
        if (j.hasEndSite && !Finite(BvhToHostPoint(j.endSite, scale)))
            return "joint '" + j.name + "': End Site beyond the float range at this scale";
        const int id = static_cast<int>(i);
        for (int f = 0; f < frames; ++f)
            if (!Finite(BvhToHostPoint(simbvh::LocalTranslation(m, id, f), scale)))
                return "joint '" + j.name + "', frame " + std::to_string(f) +
                       ": position beyond the float range at this scale";
    }
    return {};
}

}  // namespace

// Scales before narrowing to float, so a length too large for a float shows up here as a
// non-finite value that LengthsOutOfRange can catch. Example: file point (1, 2, 3) at scale 2
// turns into (1, -3, 2) on the host's axes and comes out as (2, -6, 4).
Point3 BvhToHostPoint(const simbvh::Vec3& p, float scale) {
    simbvh::Vec3 h = p * kToHost;
    return Point3(static_cast<float>(h.x * scale), static_cast<float>(h.y * scale),
                  static_cast<float>(h.z * scale));
}

// kToHost is a pure rotation, so its transpose serves as its inverse. The translation row is left
// for the caller to set, as LocalTM does.
Matrix3 BvhToHostRotation(const simbvh::Mat3& r) {
    // p_host' = p_host * C^T * R * C
    simbvh::Mat3 h = simbvh::Transpose(kToHost) * r * kToHost;
    auto row = [&](int i) {
        return Point3(static_cast<float>(h.m[i][0]), static_cast<float>(h.m[i][1]),
                      static_cast<float>(h.m[i][2]));
    };
    return Matrix3(row(0), row(1), row(2), Point3());
}

// Undoes BvhToHostPoint with the same scale, which must not be zero: (2, -6, 4) at scale 2 is
// divided to (1, -3, 2), and the transposed axes give back (1, 2, 3).
simbvh::Vec3 HostToBvhPoint(const Point3& p, float scale) {
    simbvh::Vec3 h{p.x / static_cast<double>(scale), p.y / static_cast<double>(scale),
                   p.z / static_cast<double>(scale)};
    return h * simbvh::Transpose(kToHost);
}

simbvh::Mat3 HostToBvhRotation(const Matrix3& r) {
    simbvh::Mat3 h{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) h.m[i][j] = r.m[i][j];
    return kToHost * h * simbvh::Transpose(kToHost);
}

// Every check that can fail stands before the notification and the first CreateNode, so a false
// return leaves both the scene and *result as they were.
bool ImportBvhMotion(const simbvh::Motion& m, const BvhImportOptions& opt, BvhImportResult* result,
                     std::string* error) {
    // The isfinite test is needed beside the comparison: a NaN scale would pass "<= 0" as false.
    if (!std::isfinite(opt.scale) || opt.scale <= 0) return Fail(error, "scale must be positive");
    if (opt.ticksPerFrame <= 0) return Fail(error, "ticks per frame must be positive");
    if (opt.parent != nullptr && !opt.parent->InScene())
        return Fail(error, "the parent node is not in the scene");
    const int n = static_cast<int>(m.joints.size());
    // Parents must precede their children because the building loop looks up the parent's node in
    // r.joints, which holds just the joints already made. A parent of -1 marks a root.
    for (int i = 0; i < n; ++i)
        if (m.joints[i].parent < -1 || m.joints[i].parent >= i)
            return Fail(error, "joint '" + m.joints[i].name + "' comes before its parent");
    const int frames = opt.motion ? m.frameCount : 0;
    // The last key falls at frames * ticksPerFrame. The product is formed in long long so that it
    // cannot wrap before it is compared, and passing this test keeps the key times computed below
    // in range.
    if (frames > 0 &&
        static_cast<long long>(frames) * opt.ticksPerFrame > std::numeric_limits<TimeValue>::max())
        return Fail(error, "the motion is too long for the time line");
    // Must come before LengthsOutOfRange, which already reads the channel values of every frame.
    if (frames > 0 && m.values.size() < static_cast<std::size_t>(frames) * m.channelCount)
        return Fail(error, "the motion holds fewer values than its frames");
    if (std::string why = LengthsOutOfRange(m, frames, opt.scale); !why.empty())
        return Fail(error, why);

    BroadcastNotification(NOTIFY_PRE_IMPORT);
    Host& host = TheHost();
    BvhImportResult r;
    // A joint's children come after it in the list, yet its box is needed when its node is
    // created. So a first pass gathers, for each joint, where its bone leads: the OFFSETs of its
    // children and its own End Site.
    std::vector<std::vector<Point3>> tips(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const simbvh::Joint& j = m.joints[i];
        if (j.parent >= 0) tips[j.parent].push_back(BvhToHostPoint(j.offset, opt.scale));
        if (j.hasEndSite) tips[i].push_back(BvhToHostPoint(j.endSite, opt.scale));
    }
    for (int i = 0; i < n; ++i) {
        const simbvh::Joint& j = m.joints[i];
        Node* parent = j.parent >= 0 ? r.joints[j.parent] : opt.parent;
        Matrix3 rest = TransMatrix(BvhToHostPoint(j.offset, opt.scale));
        auto bone = MakeBaseObject(ObjectKind::Bone, BoneObjectBox(tips[i], opt.scale));
        // The End Site is where the joint's bone ends: its length.
        if (j.hasEndSite) bone->SetBoneTip(BvhToHostPoint(j.endSite, opt.scale));
        Node* node = host.CreateNode(j.name, parent, bone, rest);
        node->SetBoneOn(true);
        // Keys go in by rising time, so SetKey appends each one without searching. At 160 ticks
        // per frame, frames 0, 1 and 2 land at 160, 320 and 480, after the rest pose at 0. Without
        // frames the rest transform given to CreateNode stands alone.
        if (frames > 0) {
            PRSController& c = *node->Controller();
            c.SetKey(0, rest);
            for (int f = 0; f < frames; ++f)
                c.SetKey((f + 1) * opt.ticksPerFrame, LocalTM(m, i, f, opt.scale));
        }
        r.joints.push_back(node);
        // The nub hangs under its joint at the End Site and gets no keys here, so it follows the
        // joint rigidly. Its box is made from half the scale and no tips.
        if (opt.endSites && j.hasEndSite) {
            Point3 tip = BvhToHostPoint(j.endSite, opt.scale);
            Node* nub = host.CreateNode(
                j.name + " Nub", node,
                MakeBaseObject(ObjectKind::Bone, BoneObjectBox({}, opt.scale * 0.5f)),
                TransMatrix(tip));
            nub->SetBoneOn(true);
            r.nubs.push_back(nub);
        }
    }
    r.frames = frames;
    r.lastKeyTime = frames * opt.ticksPerFrame;
    Interval range = host.AnimRange();
    // Only the end of the range moves, and only outward; an animation range that already reaches
    // the last key is kept.
    if (r.lastKeyTime > range.End()) host.SetAnimRange(Interval(range.Start(), r.lastKeyTime));
    if (result) *result = std::move(r);
    return true;
}

bool ImportBvh(const std::string& path, const BvhImportOptions& opt, BvhImportResult* result,
               std::string* error) {
    std::string why;
    // The file is parsed in full before the scene is involved, so a parse failure passes on the
    // reader's reason and changes nothing.
    auto m = simbvh::LoadBvhFile(path, &why);
    if (!m) return Fail(error, why);
    return ImportBvhMotion(*m, opt, result, error);
}

}  // namespace sim
