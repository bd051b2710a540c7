// Scene objects, modifiers, the skin and derived objects.
#include "sim/host/objects.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/host/biped.h"
#include "sim/host/scene.h"

namespace sim {

namespace {

// Implements the objects that nodes carry and the modifiers stacked on them: class ids, bounding
// boxes, triangle meshes, bone tests and skin weights. An object's kind decides its class ids and
// whether it converts to a mesh. A derived object holds modifiers over another object and passes
// conversion and box queries to the base object at the end of its chain. A skin keeps a bone list,
// an index from node to list position, and per-mesh influences that refer to bones by position.
// Bones must therefore be added before the mesh data that uses them, and removing bones renumbers
// the influences.
struct KindIds {
    Class_ID cid;
    SClass_ID scid;
    bool convertible;
};

KindIds IdsOf(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Bone:
            return {BONE_OBJ_CLASSID, GEOMOBJECT_CLASS_ID, true};
        case ObjectKind::Dummy:
            return {DUMMY_CLASS_ID, HELPER_CLASS_ID, false};
        case ObjectKind::Point:
            return {POINTHELP_CLASS_ID, HELPER_CLASS_ID, false};
        case ObjectKind::Helper:
            return {SIM_HELPER_CLASS_ID, HELPER_CLASS_ID, false};
        case ObjectKind::Camera:
            return {SIM_CAMERA_CLASS_ID, CAMERA_CLASS_ID, false};
        case ObjectKind::Light:
            return {SIM_LIGHT_CLASS_ID, LIGHT_CLASS_ID, false};
        case ObjectKind::Shape:
            return {SIM_SHAPE_CLASS_ID, SHAPE_CLASS_ID, false};
        case ObjectKind::TriMesh:
            return {TRIOBJ_CLASS_ID, GEOMOBJECT_CLASS_ID, true};
        case ObjectKind::Solid:
            return {SIM_SOLID_CLASS_ID, GEOMOBJECT_CLASS_ID, false};
    }
    // Reached when the value matches no case above; it is then treated as a solid.
    return {SIM_SOLID_CLASS_ID, GEOMOBJECT_CLASS_ID, false};
}

void PlaceBox(const Box3& local, TimeValue t, INode* inode, Box3& box) {
    box.Init();
    if (local.IsEmpty()) return;
    auto* node = dynamic_cast<Node*>(inode);
    // Without a node of the host's own type there is no transform to apply, so the box is returned
    // in local space.
    if (node == nullptr) {
        box = local;
        return;
    }
    box = local * node->ObjectTM(t);
}

}  // namespace

// The ids are looked up once and stored, so they stay tied to the kind given here.
BaseObject::BaseObject(ObjectKind kind, const Box3& localBox) : kind_(kind), localBox_(localBox) {
    const KindIds ids = IdsOf(kind);
    classId_ = ids.cid;
    superClassId_ = ids.scid;
}

bool BaseObject::ConvertsToMesh() const {
    return IdsOf(kind_).convertible;
}

int BaseObject::CanConvertToType(Class_ID obtype) {
    // Only the triangle mesh class is ever answered with 1; asking a camera for its own class id
    // gives 0.
    return (obtype == TRIOBJ_CLASS_ID && ConvertsToMesh()) ? 1 : 0;
}

void BaseObject::GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) {
    (void)vpt;
    PlaceBox(LocalBox(), t, inode, box);
}

bool BaseObject::SetBoneTip(const Point3& tip) {
    // A refused tip, on another kind of object or with a NaN or infinite coordinate, leaves the
    // previous one in place.
    if (kind_ != ObjectKind::Bone || !std::isfinite(tip.x) || !std::isfinite(tip.y) ||
        !std::isfinite(tip.z))
        return false;
    boneTip_ = tip;
    return true;
}

// Decides from three signs in turn: the node's bone flag, a biped controller, then the class of
// its object. The object is evaluated only if the first two do not settle it.
bool IsBoneNode(Node* n) {
    if (n == nullptr || n->IsRoot()) return false;
    if (n->BoneOn()) return true;
    // Footprints are left out although they have a biped controller class; such a node can still
    // qualify by its object below.
    if (n->Controller() && IsBipedControllerClass(n->Controller()->ClassID()) &&
        n->Controller()->ClassID() != FOOTPRINT_CLASS_ID)
        return true;
    Object* o = n->EvalWorldState(0, TRUE).obj;
    if (o == nullptr) return false;
    const Class_ID c = o->ClassID();
    // Dummies and points count as bones, but objects of the generic helper kind do not.
    return c == BONE_OBJ_CLASSID || c == DUMMY_CLASS_ID || c == POINTHELP_CLASS_ID;
}

Point3 BoneTipOf(Node* n) {
    if (n == nullptr) return Point3();
    // The cast gives null both for a missing object and for one that is not a BaseObject; either
    // way the answer is a default point.
    auto* base = dynamic_cast<BaseObject*>(n->EvalWorldState(0, TRUE).obj);
    return base != nullptr ? base->BoneTip() : Point3();
}

TriMeshObject::TriMeshObject() : BaseObject(ObjectKind::TriMesh, Box3()) {}

bool TriMeshObject::SetMesh(std::vector<Point3> verts, std::vector<Face> faces) {
    const int n = static_cast<int>(verts.size());
    // All indices are checked before anything is stored, so a refused mesh leaves the old one
    // whole. With 8 vertices the valid indices are 0 to 7.
    for (const Face& f : faces) {
        for (int v : f.v) {
            if (v < 0 || v >= n) return false;
        }
    }
    verts_ = std::move(verts);
    faces_ = std::move(faces);
    return true;
}

Box3 TriMeshObject::LocalBox() const {
    // A mesh without vertices falls back to the stored box, the one MakeBaseObject sets.
    if (verts_.empty()) return BaseObject::LocalBox();
    Box3 b;
    for (const Point3& p : verts_) b += p;
    return b;
}

std::shared_ptr<TriMeshObject> TriMeshObject::MakeBox(const Point3& a, const Point3& b) {
    auto mesh = std::make_shared<TriMeshObject>();
    std::vector<Point3> v;
    // The bits of i pick the corner: bit 0 chooses x, bit 1 y and bit 2 z, from a when clear and
    // from b when set. Corner 5 is (b.x, a.y, b.z). The quads below rely on this numbering.
    for (int i = 0; i < 8; ++i) {
        v.emplace_back((i & 1) ? b.x : a.x, (i & 2) ? b.y : a.y, (i & 4) ? b.z : a.z);
    }
    // Two triangles per side: bottom, top, front, back, left, right.
    const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                             {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    std::vector<Face> f;
    // Each side is split along the diagonal from its first to its third corner: the bottom 0, 2,
    // 3, 1 gives 0, 2, 3 and 0, 3, 1. When a is below b on every axis, the corners run
    // counter-clockwise seen from outside; swapping a and b on one axis turns the faces inward.
    for (const auto& q : quads) {
        f.push_back(Face{{q[0], q[1], q[2]}});
        f.push_back(Face{{q[0], q[2], q[3]}});
    }
    mesh->SetMesh(std::move(v), std::move(f));
    return mesh;
}

std::shared_ptr<BaseObject> MakeBaseObject(ObjectKind kind, const Box3& localBox) {
    // This kind needs the derived type, since a plain BaseObject would carry the mesh class id
    // without vertices or faces.
    if (kind == ObjectKind::TriMesh) {
        auto m = std::make_shared<TriMeshObject>();
        m->SetLocalBox(localBox);
        return m;
    }
    return std::make_shared<BaseObject>(kind, localBox);
}

double LengthInDouble(const Point3& p) {
    // Squaring in float would overflow for long vectors: 1e20 squared is 1e40, beyond the float
    // limit of about 3.4e38.
    const double x = p.x, y = p.y, z = p.z;
    return std::sqrt(x * x + y * y + z * z);
}

Box3 BoneObjectBox(const std::vector<Point3>& tips, float fallback) {
    Box3 b;
    // The origin is put in first, so the box contains the bone's own pivot even when the tips all
    // lie to one side.
    b += Point3();
    double longest = 0;
    for (const Point3& t : tips) {
        b += t;
        longest = std::max(longest, LengthInDouble(t));
    }
    // Widened in double and kept within the float range: every tip a float holds gives a box the
    // scene file can hold.
    const double w = longest > 0 ? longest * 0.1 : static_cast<double>(fallback);
    const auto widened = [w](float v, double by) {
        constexpr double kMax = std::numeric_limits<float>::max();
        return static_cast<float>(std::clamp(static_cast<double>(v) + by * w, -kMax, kMax));
    };
    b.pmin = Point3(widened(b.pmin.x, -1), widened(b.pmin.y, -1), widened(b.pmin.z, -1));
    b.pmax = Point3(widened(b.pmax.x, 1), widened(b.pmax.y, 1), widened(b.pmax.z, 1));
    return b;
}

void SimModifier::SetEnabled(bool on) {
    if (on) {
        // The flag means disabled, so enabling clears it.
        flags_ &= ~A_MOD_DISABLED;
    } else {
        flags_ |= A_MOD_DISABLED;
    }
}

void* SkinModifier::GetInterface(ULONG id) {
    // The cast must come before the conversion to void*: the ISkin part may sit at another address
    // than the modifier, and the caller can only cast back to what was put in.
    if (id == I_SKIN) return static_cast<ISkin*>(this);
    return SimModifier::GetInterface(id);
}

bool SkinModifier::AddBone(Node* node, bool hasBind, const Matrix3& bindTM,
                           const Matrix3& bindOffset) {
    if (node == nullptr) return false;
    // One step both detects a duplicate and records the position the bone is about to take. A node
    // added twice is refused and keeps its first bind matrices.
    if (!index_.emplace(static_cast<const INode*>(node), bones_.size()).second) return false;
    bones_.push_back(BoneEntry{node, hasBind, bindTM, bindOffset});
    return true;
}

bool SkinModifier::AddBoneAtPose(Node* node, TimeValue t) {
    if (node == nullptr) return false;
    // The node's pose at time t becomes its bind pose, together with its current object offset.
    return AddBone(node, true, node->GetNodeTM(t), node->ObjectOffset());
}

void SkinModifier::RemoveBonesIf(const std::function<bool(const Node*)>& gone) {
    // Removing B from A, B, C gives 0, -1, 1.
    std::vector<int> moved(bones_.size(), -1);  // old index -> new index, -1 when removed
    std::vector<BoneEntry> kept;
    for (std::size_t i = 0; i < bones_.size(); ++i) {
        if (gone(bones_[i].node)) continue;
        moved[i] = static_cast<int>(kept.size());
        kept.push_back(bones_[i]);
    }
    if (kept.size() == bones_.size()) return;
    bones_ = std::move(kept);
    // Positions after a removed bone have shifted, so the index is rebuilt to match bones_.
    index_.clear();
    for (std::size_t i = 0; i < bones_.size(); ++i)
        index_.emplace(static_cast<const INode*>(bones_[i].node), i);
    // A removed bone's influences go; the others follow their bone.
    for (MeshData& m : meshes_) {
        std::vector<std::uint32_t> first;
        std::vector<Influence> influences;
        first.reserve(m.first.size());
        // Vertex v owns the influences from first[v] up to, but not including, first[v + 1]. If
        // two vertices hold A, B and C with offsets 0, 2, 3, dropping B leaves A and C with
        // offsets 0, 1, 2.
        for (std::size_t v = 0; v < m.VertexCount(); ++v) {
            first.push_back(static_cast<std::uint32_t>(influences.size()));
            for (std::uint32_t k = m.first[v]; k < m.first[v + 1]; ++k) {
                const int to = moved[static_cast<std::size_t>(m.influences[k].bone)];
                // Weights are carried over without rescaling, so a vertex that loses a bone sums
                // to less, and it may end up with no influences.
                if (to >= 0) influences.push_back(Influence{to, m.influences[k].weight});
            }
        }
        first.push_back(static_cast<std::uint32_t>(influences.size()));
        m.first = std::move(first);
        m.influences = std::move(influences);
    }
}

bool SkinModifier::SetMeshData(const std::shared_ptr<Object>& mesh, const Matrix3& initTM,
                               const std::vector<std::vector<Influence>>& perVertex) {
    if (!mesh) return false;
    // Built aside and stored at the end, so a refusal leaves the data already held for this mesh
    // in place.
    MeshData d;
    d.mesh = mesh;
    d.initTM = initTM;
    d.first.reserve(perVertex.size() + 1);
    for (const auto& vertex : perVertex) {
        d.first.push_back(static_cast<std::uint32_t>(d.influences.size()));
        for (const Influence& in : vertex) {
            // RemoveBonesIf uses these numbers as indices without checking them again, so they
            // must lie within the bone list here.
            if (in.bone < 0 || in.bone >= static_cast<int>(bones_.size())) return false;
            if (!std::isfinite(in.weight) || in.weight < 0) return false;
            d.influences.push_back(in);
        }
    }
    // The closing offset gives the last vertex its end: vertices with 2 and 1 influences yield 0,
    // 2, 3.
    d.first.push_back(static_cast<std::uint32_t>(d.influences.size()));
    // Data for objects that are gone is dropped here too.
    std::erase_if(meshes_, [&](const MeshData& m) {
        const auto held = m.mesh.lock();
        // An earlier entry for the same mesh goes as well, so new data replaces old and a mesh has
        // one entry at most.
        return !held || held == mesh;
    });
    meshes_.push_back(std::move(d));
    return true;
}

const SkinModifier::MeshData* SkinModifier::FindMeshData(const Object* mesh) const {
    if (mesh == nullptr) return nullptr;
    for (const MeshData& m : meshes_) {
        const auto held = m.mesh.lock();
        // An expired entry cannot match, even if a new object has taken the old address. The
        // pointer returned points into meshes_, so it must not be kept across a later SetMeshData.
        if (held && held.get() == mesh) return &m;
    }
    return nullptr;
}

INode* SkinModifier::GetBone(int index) {
    if (index < 0 || index >= static_cast<int>(bones_.size())) return nullptr;
    return bones_[static_cast<std::size_t>(index)].node;
}

int SkinModifier::GetBoneInitTM(INode* node, Matrix3& tm, bool includeObjOffset) {
    if (node == nullptr) return 0;
    const auto found = index_.find(node);
    if (found == index_.end()) return 0;
    const BoneEntry& e = bones_[found->second];
    // A bone added without a bind matrix is answered like an unknown node: 0, with tm untouched.
    if (!e.hasBindTM) return 0;
    // The offset stands on the left and so applies before the bind matrix, the order in which
    // PlaceBox multiplies a box by its transform.
    tm = includeObjOffset ? e.bindOffset * e.bindTM : e.bindTM;
    return SKIN_OK;
}

int DerivedObject::CanConvertToType(Class_ID obtype) {
    Object* base = BaseObjectRef();
    // The modifiers have no say in conversion; a chain without a base object converts to nothing.
    return base != nullptr ? base->CanConvertToType(obtype) : 0;
}

void DerivedObject::GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) {
    Object* base = BaseObjectRef();
    if (base == nullptr) {
        box.Init();
        return;
    }
    base->GetWorldBoundBox(t, inode, vpt, box);
}

Modifier* DerivedObject::GetModifier(int index) {
    if (index < 0 || index >= static_cast<int>(mods_.size())) return nullptr;
    // The stack keeps its share of ownership; the caller gets a plain pointer.
    return mods_[static_cast<std::size_t>(index)].get();
}

void DerivedObject::AddModifier(std::shared_ptr<Modifier> m, int index) {
    if (!m) return;
    const int n = static_cast<int>(mods_.size());
    // Out-of-range positions are moved to the nearest end: with two modifiers, 9 appends and -1
    // inserts at the front. RemoveModifier refuses such an index instead.
    index = std::clamp(index, 0, n);
    mods_.insert(mods_.begin() + index, std::move(m));
}

bool DerivedObject::RemoveModifier(int index) {
    if (index < 0 || index >= static_cast<int>(mods_.size())) return false;
    mods_.erase(mods_.begin() + index);
    return true;
}

Object* DerivedObject::BaseObjectRef() {
    Object* o = objRef_.get();
    // A chain of derived objects ends in a base object; the depth bound
    // guards against a cycle built by hand.
    for (int depth = 0; o != nullptr && depth < 1000; ++depth) {
        // The first object that is not a derived one ends the walk; this test is also what makes
        // the cast on the next line valid.
        if (o->SuperClassID() != GEN_DERIVOB_CLASS_ID) return o;
        o = static_cast<IDerivedObject*>(o)->GetObjRef();
    }
    // Reached when a link in the chain is null or 1000 steps found no base object, so callers must
    // handle null.
    return nullptr;
}

}  // namespace sim
