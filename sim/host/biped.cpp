// Biped rigs and the biped controllers' interface.
#include "sim/host/biped.h"

#include "sim/host/host_app.h"
#include "sim/host/scene.h"

namespace sim {

bool IsBipedControllerClass(const Class_ID& cid) {
    return cid == BIPSLAVE_CONTROL_CLASS_ID || cid == BIPBODY_CONTROL_CLASS_ID ||
           cid == FOOTPRINT_CLASS_ID;
}

// Slot searches own nodes and members alike, so a node holds at most one place in the rig, and a
// lookup by node has one answer.
bool BipedRig::Add(int track, int link, Node* node) {
    if (node == nullptr) return false;
    if (slots_.count({track, link}) != 0) return false;
    int t = 0;
    int l = 0;
    if (Slot(node, t, l)) return false;
    slots_[{track, link}] = node;
    return true;
}

// Members are keyed by node, so several can share one slot. The slot need not have an own node
// yet; until it does, Find gives null for it.
bool BipedRig::Join(int track, int link, Node* node) {
    if (node == nullptr) return false;
    int t = 0;
    int l = 0;
    if (Slot(node, t, l)) return false;
    members_[node] = {track, link};
    return true;
}

// Removing a track's own node leaves its members joined: they still answer the track, while Find
// returns null until Add fills the slot again.
void BipedRig::RemoveIf(const std::function<bool(const Node*)>& gone) {
    std::erase_if(slots_, [&](const auto& kv) { return gone(kv.second); });
    std::erase_if(members_, [&](const auto& kv) { return gone(kv.first); });
}

Node* BipedRig::Find(int track, int link) const {
    auto it = slots_.find({track, link});
    return it == slots_.end() ? nullptr : it->second;
}

// Both maps are scanned, comparing as INode pointers, so a node foreign to the rig needs no
// downcast. On false, track and link are left unchanged.
bool BipedRig::Slot(const INode* node, int& track, int& link) const {
    if (node == nullptr) return false;
    for (const auto& [key, n] : slots_) {
        if (static_cast<const INode*>(n) == node) {
            track = key.first;
            link = key.second;
            return true;
        }
    }
    for (const auto& [n, key] : members_) {
        if (static_cast<const INode*>(n) == node) {
            track = key.first;
            link = key.second;
            return true;
        }
    }
    return false;
}

// A null rig is replaced by a new empty one, so the methods below can dereference rig_ unchecked.
BipedController::BipedController(Class_ID cid, std::shared_ptr<BipedRig> rig, const Matrix3& value)
    : PRSController(cid, value), rig_(rig ? std::move(rig) : std::make_shared<BipedRig>()) {}

void* BipedController::GetInterface(ULONG id) {
    // The cast picks the IBipedInterface base before the pointer becomes void*; a plain this could
    // point at another base.
    if (id == I_BIPINTERFACE) return static_cast<IBipedInterface*>(this);
    return PRSController::GetInterface(id);
}

INode* BipedController::GetNode(int trackId, int link) {
    return rig_->Find(trackId, link);
}

BOOL BipedController::GetIdLink(INode* node, int& trackId, int& link) {
    return rig_->Slot(node, trackId, link) ? TRUE : FALSE;
}

namespace {

// The node itself when it is a track's own node, else null: the setters
// write tracks' own nodes only.
Node* RigNode(const BipedRig& rig, INode* node) {
    int t = 0;
    int l = 0;
    if (!rig.Slot(node, t, l)) return nullptr;
    Node* own = rig.Find(t, l);
    // A twist node joined to (4, 1) gets that slot from Slot, but Find gives the upper arm, so the
    // result is null.
    return static_cast<INode*>(own) == node ? own : nullptr;
}

bool Keying(BOOL setKey) {
    return setKey != FALSE || Animating() != FALSE;
}

}  // namespace

void BipedController::SetBipedPosition(const Point3& p, TimeValue t, INode* node, BOOL setKey) {
    // Counted before the node check, so ignored calls count too.
    ++positionSets_;
    Node* n = RigNode(*rig_, node);
    if (n == nullptr) return;
    Matrix3 world = n->GetNodeTM(t);
    world.SetTrans(p);
    n->SetWorldTM(t, world, Keying(setKey));
}

void BipedController::SetBipedRotation(const Quat& q, TimeValue t, INode* node, BOOL setKey) {
    ++rotationSets_;
    Node* n = RigNode(*rig_, node);
    if (n == nullptr) return;
    // Only the rotation part is replaced; the other parts go back as decomposed from the world
    // transform at t.
    AffineParts parts;
    decomp_affine(n->GetNodeTM(t), &parts);
    Quat unit = q;
    unit.Normalize();
    parts.q = unit;
    n->SetWorldTM(t, ComposeAffine(parts), Keying(setKey));
}

}  // namespace sim
