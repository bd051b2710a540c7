// Pose application: writes each bone's sampled rotation into its scene node
// or its biped controller. Main thread, inside the capture loop.
//
// The pose matrix table and rootOffset are written by the tick. ApplyPose
// copies both out under poseMutex once and then works on the copy without
// the lock; the single-bone routines take their own short copy, so each of
// them is safe to call on its own as well.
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

// scale x rotation x translation x parent's world: the node's own scale
// factors and offset from its parent, the sampled rotation.
bool NodeTMFrom(DRAVMCUtil& util, Matrix3& out, int i, const PoseMatrix& entry,
                const Point3& offset) {
    if (!ValidBone(util, i)) return false;
    const BoneRecord& bone = util.boneList[static_cast<std::size_t>(i)];
    INode* node = bone.node;
    if (node == nullptr) return false;
    INode* parent = node->GetParentNode();
    if (parent == nullptr) return false;

    // The node's present transform relative to its parent, with the host's
    // own arithmetic: what the scene holds now, a scale set by the user
    // since the setup included.
    const Matrix3 parentWorld = parent->GetNodeTM(Now(util));
    const Matrix3 local = node->GetNodeTM(Now(util)) * Inverse(parentWorld);

    AffineParts parts;
    decomp_affine(local, &parts);

    Matrix3 rotation;
    EntryToMatrix(entry, i, rotation);
    rotation.NoScale();

    // The node keeps its own scale factors, in their own order, along the
    // sampled rotation's axes, and its handedness: the factors are negated
    // when the node mirrors (f < 0) and the rotation does not, or the other
    // way round. With a plain rotation that is the negation for a mirrored
    // node; a rotation that carries the mirror itself (the device hands a
    // mirrored frame back as it was given) takes them unsigned, or the
    // node's mirroring would flip at every application.
    Point3 k = parts.k;
    if ((parts.f < 0.0f) != (rotation.Determinant() < 0.0f)) k = -k;
    Matrix3 scale;
    scale.SetScale(k);

    Point3 position = local.GetTrans();
    if (bone.parentIndex < 0) position += offset;
    Matrix3 translation;
    translation.SetTranslate(position);

    out = scale * rotation * translation * parentWorld;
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
