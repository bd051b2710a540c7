// Pose application: writes each bone's sampled rotation into its scene node
// or its biped controller. Main thread, inside the capture loop.
//
// The pose matrix table and rootOffset are written by the tick. ApplyPose
// copies both out under poseMutex once and then works on the copy without
// the lock; the single-bone routines take their own short copy, so each of
// them is safe to call on its own as well.
#include <cmath>
#include <mutex>
#include <vector>

#include "capture/capture.h"

namespace {

PoseMatrix CopyEntry(DRAVMCUtil& util, int i, Point3* offset) {
    std::lock_guard<std::mutex> hold(util.poseMutex);
    if (offset != nullptr) *offset = util.rootOffset;
    return util.poseTable[static_cast<std::size_t>(i)];
}

Interface* Host(DRAVMCUtil& util) {
    return util.ip != nullptr ? util.ip : GetCOREInterface();
}

TimeValue Now(DRAVMCUtil& util) {
    Interface* host = Host(util);
    return host != nullptr ? host->GetTime() : 0;
}

bool OffsetSet(const Point3& p) {
    return p.x != 0.0f || p.y != 0.0f || p.z != 0.0f;
}

bool ValidBone(const DRAVMCUtil& util, int i) {
    return i >= 0 && static_cast<std::size_t>(i) < util.boneList.size();
}

bool ValidEntry(const std::vector<PoseMatrix>& table, int i) {
    return i >= 0 && static_cast<std::size_t>(i) < table.size();
}

bool IsBipedController(Control* c) {
    if (c == nullptr) return false;
    const Class_ID id = c->ClassID();
    return id == BIPSLAVE_CONTROL_CLASS_ID || id == BIPBODY_CONTROL_CLASS_ID ||
           id == FOOTPRINT_CLASS_ID;
}

// The rotation rows of a table entry as a host matrix. Bone 0 crossed into
// the device library with each row (x, y, z) written as (x, z, -y); that is
// undone here. Every other bone crossed unchanged.
void EntryToMatrix(const PoseMatrix& m, int i, Matrix3& out) {
    if (i == 0) {
        out = Matrix3(Point3(m[0], -m[2], m[1]), Point3(m[4], -m[6], m[5]),
                      Point3(m[8], -m[10], m[9]), Point3());
    } else {
        out = Matrix3(Point3(m[0], m[1], m[2]), Point3(m[4], m[5], m[6]), Point3(m[8], m[9], m[10]),
                      Point3());
    }
    // As the identity with its rotation rows replaced: only the translation
    // keeps its identity flag.
    out.SetIdentFlags(POS_IDENT);
}

// A world position w relative to the parent's world transform pw:
// w x Inverse(pw), the same numbers as the host's inverse and point product
// give, without forming the rest of the inverse. Inverse(pw) has rows 0 to 2
// Transpose(Cofactor(A)) / Det(A), with A pw's rows 0 to 2, and row 3
// -t x those rows, with t pw's translation; both are worked in double
// precision and rounded to float, and a nearly singular A gives the
// identity, which leaves w as it is.
Point3 RelativePosition(const Point3& w, const Matrix3& pw) {
    // Written out (no loops): this runs once per bone and pose.
    const float(&m)[4][3] = pw.m;
    const double a00 = m[0][0], a01 = m[0][1], a02 = m[0][2];
    const double a10 = m[1][0], a11 = m[1][1], a12 = m[1][2];
    const double a20 = m[2][0], a21 = m[2][1], a22 = m[2][2];
    const double c00 = a11 * a22 - a12 * a21, c01 = a12 * a20 - a10 * a22,
                 c02 = a10 * a21 - a11 * a20;
    const double c10 = a02 * a21 - a01 * a22, c11 = a00 * a22 - a02 * a20,
                 c12 = a01 * a20 - a00 * a21;
    const double c20 = a01 * a12 - a02 * a11, c21 = a02 * a10 - a00 * a12,
                 c22 = a00 * a11 - a01 * a10;
    const double d = a00 * c00 + a01 * c01 + a02 * c02;
    const double volSq = (a00 * a00 + a01 * a01 + a02 * a02) * (a10 * a10 + a11 * a11 + a12 * a12) *
                         (a20 * a20 + a21 * a21 + a22 * a22);
    if (!std::isfinite(d) || volSq == 0.0 || d * d <= 1e-24 * volSq) return w;
    const double invD = 1.0 / d;
    // Column j of the inverse's rows 0 to 2 is row j of the cofactors over d.
    const double t0 = m[3][0], t1 = m[3][1], t2 = m[3][2];
    auto column = [&](double cj0, double cj1, double cj2, float wx, float wy, float wz) {
        const double i0 = cj0 * invD, i1 = cj1 * invD, i2 = cj2 * invD;
        const float row3 = static_cast<float>(-(t0 * i0 + t1 * i1 + t2 * i2));
        return wx * static_cast<float>(i0) + wy * static_cast<float>(i1) +
               wz * static_cast<float>(i2) + row3;
    };
    return {column(c00, c01, c02, w.x, w.y, w.z), column(c10, c11, c12, w.x, w.y, w.z),
            column(c20, c21, c22, w.x, w.y, w.z)};
}

// The rotation rows of a table entry (as EntryToMatrix gives them) with
// their scale removed, as Matrix3::NoScale removes it; true when they mirror
// (a negative determinant).
bool UnitRotationRows(const PoseMatrix& m, int i, Point3 (&rows)[3]) {
    // A row of unit length (the device's rotations nearly always are) is
    // its own normalisation: x / 1 is x.
    auto unit = [](const Point3& row) {
        return row.LengthSquared() == 1.0f ? row : row.Normalize();
    };
    if (i == 0) {
        rows[0] = unit(Point3(m[0], -m[2], m[1]));
        rows[1] = unit(Point3(m[4], -m[6], m[5]));
        rows[2] = unit(Point3(m[8], -m[10], m[9]));
    } else {
        rows[0] = unit(Point3(m[0], m[1], m[2]));
        rows[1] = unit(Point3(m[4], m[5], m[6]));
        rows[2] = unit(Point3(m[8], m[9], m[10]));
    }
    // The determinant as Matrix3::Determinant works it.
    const double r00 = rows[0].x, r01 = rows[0].y, r02 = rows[0].z;
    const double r10 = rows[1].x, r11 = rows[1].y, r12 = rows[1].z;
    const double r20 = rows[2].x, r21 = rows[2].y, r22 = rows[2].z;
    const double det = r00 * (r11 * r22 - r12 * r21) - r01 * (r10 * r22 - r12 * r20) +
                       r02 * (r10 * r21 - r11 * r20);
    return static_cast<float>(det) < 0.0f;
}

bool NodeTMFrom(DRAVMCUtil& util, Matrix3& out, int i, const PoseMatrix& entry,
                const Point3& offset) {
    if (!ValidBone(util, i)) return false;
    const BoneRecord& bone = util.boneList[static_cast<std::size_t>(i)];
    INode* node = bone.node;
    if (node == nullptr) return false;
    INode* parent = node->GetParentNode();
    if (parent == nullptr) return false;

    const Matrix3 parentWorld = parent->GetNodeTM(Now(util));
    // Of the node's present transform relative to its parent (NodeTM times
    // the parent's inverse) only the translation row is kept: the position,
    // transformed as a point.
    Point3 position = RelativePosition(node->GetNodeTM(Now(util)).GetTrans(), parentWorld);

    Point3 rotation[3];
    const bool mirrored = UnitRotationRows(entry, i, rotation);

    // The scale is the bone's own, taken with its reference frame at setup
    // and applied along its own axes. It is not read back from the node:
    // that would feed each application's result into the next, and the same
    // pose applied again must leave the node as it is. The frame's mirroring
    // is kept whichever side carries it: when the device hands back a
    // mirrored rotation (the mirrored frame it was given), the factors go
    // unsigned.
    Point3 k = bone.frameScale;
    if (mirrored) k = -k;

    if (bone.parentIndex < 0) position += offset;

    // scale x rotation x translation, formed directly: each rotation row
    // times its scale factor, and the position as the translation row.
    const Matrix3 local(rotation[0] * k.x, rotation[1] * k.y, rotation[2] * k.z, position);
    out = local * parentWorld;
    return true;
}

// The biped takes only a rotation and a position: Quat(tm) normalises the
// rows and undoes a mirror, so the scale in tm plays no part here.
void BipedPoseFrom(DRAVMCUtil& util, INode* node, const Matrix3& tm, int i, const Point3& offset) {
    if (node == nullptr) return;
    Control* c = node->GetTMController();
    if (c == nullptr) return;
    auto* biped = static_cast<IBipedInterface*>(c->GetInterface(I_BIPINTERFACE));
    if (biped == nullptr) return;
    int trackId = 0;
    int link = 0;
    if (!biped->GetIdLink(node, trackId, link)) return;
    INode* target = biped->GetNode(trackId, link);
    if (target == nullptr) return;
    // The biped's hand and foot tracks are left to the biped itself.
    if (trackId == 2 || trackId == 3 || trackId == 6 || trackId == 7) return;

    const TimeValue t = Now(util);
    biped->SetBipedRotation(Quat(tm), t, target, Animating() ? 1 : 0);
    if (ValidBone(util, i) && util.boneList[static_cast<std::size_t>(i)].parentIndex < 0 &&
        OffsetSet(offset)) {
        biped->SetBipedPosition(tm.GetTrans(), t, target, Animating() ? 1 : 0);
    }
}

void BonePoseFrom(DRAVMCUtil& util, int i, const PoseMatrix& entry, const Point3& offset) {
    if (!ValidBone(util, i)) return;
    INode* node = util.boneList[static_cast<std::size_t>(i)].node;
    if (node == nullptr) return;
    Matrix3 tm;
    if (!NodeTMFrom(util, tm, i, entry, offset)) return;
    if (IsBipedController(node->GetTMController())) {
        BipedPoseFrom(util, node, tm, i, offset);
    } else {
        node->SetNodeTM(Now(util), tm);
    }
}

}  // namespace

void ApplyPose(DRAVMCUtil& util) {
    // The copy reuses the buffer of earlier calls: no allocation per pose.
    std::vector<PoseMatrix>& table = util.poseCopy;
    Point3 offset;
    {
        std::lock_guard<std::mutex> hold(util.poseMutex);
        table.assign(util.poseTable.begin(), util.poseTable.end());
        offset = util.rootOffset;
    }
    // Every bone comes after its ancestors, so a bone's parent has already
    // been written in this pass when the bone is computed.
    for (std::size_t i = 0; i < util.boneList.size() && i < table.size(); ++i) {
        BonePoseFrom(util, static_cast<int>(i), table[i], offset);
    }
}

void ApplyBonePose(DRAVMCUtil& util, int i) {
    if (!ValidBone(util, i) || !ValidEntry(util.poseTable, i)) return;
    Point3 offset;
    const PoseMatrix entry = CopyEntry(util, i, &offset);
    BonePoseFrom(util, i, entry, offset);
}

bool ComputeNodeTM(DRAVMCUtil& util, Matrix3& out, int i) {
    if (!ValidBone(util, i) || !ValidEntry(util.poseTable, i)) return false;
    Point3 offset;
    const PoseMatrix entry = CopyEntry(util, i, &offset);
    return NodeTMFrom(util, out, i, entry, offset);
}

void PoseToMatrix(DRAVMCUtil& util, Matrix3& out, int i) {
    if (!ValidEntry(util.poseTable, i)) {
        out.IdentityMatrix();
        return;
    }
    EntryToMatrix(CopyEntry(util, i, nullptr), i, out);
}

void SetBipedPose(DRAVMCUtil& util, INode* node, const Matrix3& tm, int i) {
    Point3 offset;
    {
        std::lock_guard<std::mutex> hold(util.poseMutex);
        offset = util.rootOffset;
    }
    BipedPoseFrom(util, node, tm, i, offset);
}
