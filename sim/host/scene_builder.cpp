// Programmatic scene building.
#include "sim/host/scene_builder.h"

#include <algorithm>

namespace sim {

// Builds scenes in code from nodes that the host creates, each with an object and a transform
// controller. Simple nodes go through Add, which passes the local transform to Host::CreateNode;
// those that need their own controller go through AddWithController, which swaps it in after
// creation. World placements are turned into local values by Node::SetWorldTM, so a parent must
// stand in its final place before its children are placed. Skins are added afterwards by wrapping
// a mesh's object in a derived object. The builder keeps only a reference to the host, and the
// pointers it returns go stale once their nodes are deleted.
Matrix3 Translation(const Point3& p) {
    return TransMatrix(p);
}

// The translation is set after the rotation and is not turned by it: the local origin lands
// exactly on p, whatever the angle.
Matrix3 RotTrans(const Point3& axis, float angle, const Point3& p) {
    Matrix3 m;
    m.SetAngleAxis(axis, angle);
    m.SetTrans(p);
    return m;
}

// The node is born with a default controller; SetController releases that one, registers the node
// as an owner of ctrl and drops cached transforms. From then on the local transform is whatever
// ctrl holds. A null ctrl leaves the default in place.
Node* SceneBuilder::AddWithController(const std::string& name, Node* parent,
                                      std::shared_ptr<Object> obj,
                                      std::shared_ptr<PRSController> ctrl) {
    Node* n = host_.CreateNode(name, parent, std::move(obj));
    if (ctrl) n->SetController(std::move(ctrl));
    return n;
}

Node* SceneBuilder::Add(const std::string& name, Node* parent, std::shared_ptr<Object> obj,
                        const Matrix3& local) {
    return host_.CreateNode(name, parent, std::move(obj), local);
}

namespace {
// s is half the edge: UnitBox(0.5f) spans -0.5 to 0.5 on each axis, and UnitBox(1.0f) is 2 units
// wide.
Box3 UnitBox(float s) {
    return Box3(Point3(-s, -s, -s), Point3(s, s, s));
}
}  // namespace

Node* SceneBuilder::Bone(const std::string& name, Node* parent, const Matrix3& local) {
    return Add(name, parent, MakeBaseObject(ObjectKind::Bone, UnitBox(0.5f)), local);
}

Node* SceneBuilder::BoneWorld(const std::string& name, Node* parent, const Matrix3& world) {
    Node* n = Bone(name, parent);
    // The bone starts with an identity local transform, then gets world * Inverse(parent world at
    // time 0). Under an unrotated, unscaled parent at x = 10, a world x of 15 is stored as a local
    // x of 5.
    n->SetWorldTM(0, world, false);
    return n;
}

Node* SceneBuilder::BoneAt(const std::string& name, Node* parent, const Point3& worldPos) {
    return BoneWorld(name, parent, Translation(worldPos));
}

Node* SceneBuilder::Dummy(const std::string& name, Node* parent, const Matrix3& local) {
    return Add(name, parent, MakeBaseObject(ObjectKind::Dummy, UnitBox(1.0f)), local);
}

Node* SceneBuilder::PointHelper(const std::string& name, Node* parent, const Matrix3& local) {
    return Add(name, parent, MakeBaseObject(ObjectKind::Point, UnitBox(0.5f)), local);
}

Node* SceneBuilder::OtherHelper(const std::string& name, Node* parent, const Matrix3& local) {
    return Add(name, parent, MakeBaseObject(ObjectKind::Helper, UnitBox(0.5f)), local);
}

Node* SceneBuilder::Camera(const std::string& name, Node* parent, const Matrix3& local) {
    return Add(name, parent, MakeBaseObject(ObjectKind::Camera, UnitBox(0.5f)), local);
}

Node* SceneBuilder::Light(const std::string& name, Node* parent, const Matrix3& local) {
    return Add(name, parent, MakeBaseObject(ObjectKind::Light, UnitBox(0.5f)), local);
}

Node* SceneBuilder::Shape(const std::string& name, Node* parent, const Matrix3& local) {
    return Add(name, parent, MakeBaseObject(ObjectKind::Shape, UnitBox(1.0f)), local);
}

Node* SceneBuilder::Mesh(const std::string& name, Node* parent, const Matrix3& local,
                         const MeshOptions& opt) {
    std::shared_ptr<Object> obj;
    if (opt.convertible) {
        obj = TriMeshObject::MakeBox(opt.boxMin, opt.boxMax);
    } else {
        obj = MakeBaseObject(ObjectKind::Solid, Box3(opt.boxMin, opt.boxMax));
    }
    // The local transform goes in through the controller's constructor, because AddWithController
    // takes none and Add cannot choose the controller class.
    Node* n = AddWithController(name, parent, std::move(obj),
                                std::make_shared<PRSController>(opt.controllerClass, local));
    n->SetBoneOn(opt.boneOn);
    return n;
}

bool SceneBuilder::AddModifier(Node* mesh, std::shared_ptr<Modifier> mod) {
    if (mesh == nullptr || !mod) return false;
    // The cast gives null both for a plain object and for a node without one, so either gets a new
    // wrapper. A mesh that already has a wrapper reuses it, so further modifiers join one stack
    // instead of nesting wrappers.
    auto derived = std::dynamic_pointer_cast<DerivedObject>(mesh->ObjectPtr());
    if (!derived) {
        derived = std::make_shared<DerivedObject>(mesh->ObjectPtr());
        mesh->SetObject(derived);
    }
    derived->AddModifier(std::move(mod), 0);
    return true;
}

std::shared_ptr<SkinModifier> SceneBuilder::Skin(const std::vector<Node*>& meshes,
                                                 const std::vector<Node*>& bones,
                                                 const SkinOptions& opt) {
    auto skin = std::make_shared<SkinModifier>();
    skin->SetEnabled(opt.enabled);
    for (Node* b : bones) {
        if (opt.bind) {
            skin->AddBoneAtPose(b, opt.bindTime);
        } else {
            skin->AddBone(b, false);
        }
    }
    // Each mesh shares this one modifier, so a later change to it shows in all of them. Null
    // meshes are skipped, since AddModifier refuses them and its result is not checked.
    for (Node* m : meshes) AddModifier(m, skin);
    return skin;
}

BipedNodes SceneBuilder::Biped(const std::string& prefix, const Point3& origin, float height,
                               int spineLinks) {
    // At least one link, so the neck always hangs from a spine node and the division by spineLinks
    // below is never by zero.
    spineLinks = std::max(1, spineLinks);
    const float h = height;
    BipedNodes r;
    r.rig = std::make_shared<BipedRig>();
    // Half the edge of each part's box: a height of 170 gives 5.1, a cube about 10.2 units wide.
    const float s = 0.03f * h;

    // Makes one part, registers it with the rig under (track, link) and appends it to r.all. pos
    // is measured from the rig's origin, not from the parent, so the calls below must run parent
    // first: SetWorldTM derives the local value from where the parent stands at that moment.
    const auto make = [&](const std::string& suffix, Node* parent, const Point3& pos, Class_ID cid,
                          int track, int link) {
        auto ctrl = std::make_shared<BipedController>(cid, r.rig);
        Node* n =
            AddWithController(prefix + " " + suffix, parent,
                              TriMeshObject::MakeBox(Point3(-s, -s, -s), Point3(s, s, s)), ctrl);
        n->SetWorldTM(0, Translation(origin + pos), false);
        r.rig->Add(track, link, n);
        r.all.push_back(n);
        return n;
    };
    const Class_ID part = BIPSLAVE_CONTROL_CLASS_ID;

    r.body =
        make("Body", nullptr, Point3(0, 0, 0.53f * h), BIPBODY_CONTROL_CLASS_ID, BIP_TRACK_BODY, 0);
    r.pelvis = make("Pelvis", r.body, Point3(0, 0, 0.53f * h), part, BIP_TRACK_PELVIS, 0);
    Node* up = r.pelvis;
    for (int i = 0; i < spineLinks; ++i) {
        // Links are spaced evenly from 0.58 of the height up to, but not reaching, 0.75. With
        // height 170 and two links, z is 98.6 and then 113.05.
        const float z = 0.58f * h + (0.75f - 0.58f) * h * static_cast<float>(i) /
                                        static_cast<float>(spineLinks);
        const std::string name = i == 0 ? "Spine" : "Spine" + std::to_string(i);
        // up moves to the new link, so the links form a chain and the last one becomes the neck's
        // parent.
        up = make(name, up, Point3(0, 0, z), part, BIP_TRACK_SPINE, i);
        r.spine.push_back(up);
    }
    r.neck = make("Neck", up, Point3(0, 0, 0.82f * h), part, BIP_TRACK_NECK, 0);
    r.head = make("Head", r.neck, Point3(0, 0, 0.88f * h), part, BIP_TRACK_HEAD, 0);
    // Facing -y with z up, the character's left is +x.
    for (int side = 0; side < 2; ++side) {
        const float x = side == 0 ? 1.0f : -1.0f;
        const std::string lr = side == 0 ? "L " : "R ";
        const int arm = side == 0 ? BIP_TRACK_LARM : BIP_TRACK_RARM;
        // The arm track holds clavicle, upper arm and forearm as links 0, 1 and 2, while the hand
        // is link 0 of its own track. All sit at 0.80 of the height, so the arms stretch out
        // level.
        r.clavicle[side] =
            make(lr + "Clavicle", r.neck, Point3(0.03f * h * x, 0, 0.80f * h), part, arm, 0);
        r.upperArm[side] = make(lr + "UpperArm", r.clavicle[side],
                                Point3(0.12f * h * x, 0, 0.80f * h), part, arm, 1);
        r.forearm[side] = make(lr + "Forearm", r.upperArm[side],
                               Point3(0.28f * h * x, 0, 0.80f * h), part, arm, 2);
        r.hand[side] = make(lr + "Hand", r.forearm[side], Point3(0.42f * h * x, 0, 0.80f * h), part,
                            side == 0 ? BIP_TRACK_LHAND : BIP_TRACK_RHAND, 0);
    }
    // A second loop rather than part of the arm loop: r.all lists nodes in pre-order, so both
    // arms, which lie below the spine, must come before either leg.
    for (int side = 0; side < 2; ++side) {
        const float x = side == 0 ? 1.0f : -1.0f;
        const std::string lr = side == 0 ? "L " : "R ";
        const int leg = side == 0 ? BIP_TRACK_LLEG : BIP_TRACK_RLEG;
        r.thigh[side] =
            make(lr + "Thigh", r.pelvis, Point3(0.06f * h * x, 0, 0.50f * h), part, leg, 0);
        r.calf[side] =
            make(lr + "Calf", r.thigh[side], Point3(0.06f * h * x, 0, 0.28f * h), part, leg, 1);
        r.foot[side] = make(lr + "Foot", r.calf[side], Point3(0.06f * h * x, 0, 0.05f * h), part,
                            side == 0 ? BIP_TRACK_LFOOT : BIP_TRACK_RFOOT, 0);
        // The toe lies forward of the foot, towards -y: 13.6 units for a height of 170.
        r.toe[side] = make(lr + "Toe", r.foot[side], Point3(0.06f * h * x, -0.08f * h, 0.01f * h),
                           part, side == 0 ? BIP_TRACK_LTOE : BIP_TRACK_RTOE, 0);
    }
    {
        // Built without make, which would give it a cube; this box has no thickness in z.
        // Registering it with the rig and adding it to r.all are therefore repeated here.
        auto ctrl = std::make_shared<BipedController>(FOOTPRINT_CLASS_ID, r.rig);
        r.footprints = AddWithController(
            prefix + " Footprints", nullptr,
            TriMeshObject::MakeBox(Point3(-0.1f * h, -0.1f * h, 0), Point3(0.1f * h, 0.1f * h, 0)),
            ctrl);
        r.footprints->SetWorldTM(0, Translation(origin), false);
        r.rig->Add(BIP_TRACK_FOOTPRINTS, 0, r.footprints);
        r.all.push_back(r.footprints);
    }
    return r;
}

Node* SceneBuilder::BipedMember(const BipedNodes& rig, const std::string& name, Node* parent,
                                int track, int link, const Matrix3& local) {
    if (!rig.rig) return nullptr;
    // A fixed half edge, since BipedNodes does not record the height the rig was built with.
    const float s = 1.0f;
    auto ctrl = std::make_shared<BipedController>(BIPSLAVE_CONTROL_CLASS_ID, rig.rig);
    // The new node is not added to rig.all, which keeps listing only the nodes Biped made.
    Node* n = AddWithController(name, parent,
                                TriMeshObject::MakeBox(Point3(-s, -s, -s), Point3(s, s, s)), ctrl);
    n->SetLocalTM(0, local, false);
    // A new node is in no rig yet, so the rig takes it.
    rig.rig->Join(track, link, n);
    return n;
}

}  // namespace sim
