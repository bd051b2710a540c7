// Programmatic scene building for tests and the command-line host: bones,
// helpers, cameras, lights, shapes, meshes, skins and biped rigs, a few
// lines each.
//
// Every function adds to the host's scene and returns the new node (never
// null). A null parent means the root (a top-level node). Local transforms
// are relative to the parent; the *World forms take a world transform at
// time 0 and store the local value that gives it. Names are UTF-8.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/host/biped.h"
#include "sim/host/controllers.h"
#include "sim/host/host_app.h"
#include "sim/host/objects.h"
#include "sim/host/scene.h"

namespace sim {

struct MeshOptions {
    bool convertible = true;  // a TriMeshObject box; false: a Solid object
    bool boneOn = false;      // the node's bone switch
    Class_ID controllerClass = SIM_PRS_CONTROL_CLASS_ID;  // a plain PRSController of this class
    Point3 boxMin{-1.0f, -1.0f, -1.0f};
    Point3 boxMax{1.0f, 1.0f, 1.0f};
};

struct SkinOptions {
    bool bind = true;  // bones get bind transforms (their pose at bindTime)
    TimeValue bindTime = 0;
    bool enabled = true;  // false: the modifier is disabled (A_MOD_DISABLED)
};

// The nodes of a biped rig (see biped.h for the track table). Names are
// "<prefix> Body", "<prefix> Pelvis", "<prefix> Spine", "<prefix> Spine1",
// ..., "<prefix> Neck", "<prefix> Head", "<prefix> L Clavicle",
// "<prefix> L UpperArm", "<prefix> L Forearm", "<prefix> L Hand",
// "<prefix> L Thigh", "<prefix> L Calf", "<prefix> L Foot", "<prefix> L Toe",
// the same with R, and "<prefix> Footprints" (top level).
struct BipedNodes {
    std::shared_ptr<BipedRig> rig;
    Node* body = nullptr;
    Node* pelvis = nullptr;
    std::vector<Node*> spine;
    Node* neck = nullptr;
    Node* head = nullptr;
    Node* clavicle[2] = {nullptr, nullptr};  // [0] left, [1] right
    Node* upperArm[2] = {nullptr, nullptr};
    Node* forearm[2] = {nullptr, nullptr};
    Node* hand[2] = {nullptr, nullptr};
    Node* thigh[2] = {nullptr, nullptr};
    Node* calf[2] = {nullptr, nullptr};
    Node* foot[2] = {nullptr, nullptr};
    Node* toe[2] = {nullptr, nullptr};
    Node* footprints = nullptr;
    std::vector<Node*> all;  // every node above, in creation (pre-)order
};

class SceneBuilder {
  public:
    explicit SceneBuilder(Host& host = TheHost()) : host_(host) {}

    // A node with any object (may be null) and a plain PRSController.
    Node* Add(const std::string& name, Node* parent, std::shared_ptr<Object> obj,
              const Matrix3& local = Matrix3());

    // Bone objects (BONE_OBJ_CLASSID).
    Node* Bone(const std::string& name, Node* parent = nullptr, const Matrix3& local = Matrix3());
    Node* BoneWorld(const std::string& name, Node* parent, const Matrix3& world);
    // A bone at a world position with the identity world rotation.
    Node* BoneAt(const std::string& name, Node* parent, const Point3& worldPos);

    // Helpers, cameras, lights and shapes.
    Node* Dummy(const std::string& name, Node* parent = nullptr, const Matrix3& local = Matrix3());
    Node* PointHelper(const std::string& name, Node* parent = nullptr,
                      const Matrix3& local = Matrix3());
    Node* OtherHelper(const std::string& name, Node* parent = nullptr,
                      const Matrix3& local = Matrix3());
    Node* Camera(const std::string& name, Node* parent = nullptr, const Matrix3& local = Matrix3());
    Node* Light(const std::string& name, Node* parent = nullptr, const Matrix3& local = Matrix3());
    Node* Shape(const std::string& name, Node* parent = nullptr, const Matrix3& local = Matrix3());

    // A mesh: a box TriMeshObject (or a non-convertible Solid), with the
    // options' bone switch and controller class.
    Node* Mesh(const std::string& name, Node* parent = nullptr, const Matrix3& local = Matrix3(),
               const MeshOptions& opt = MeshOptions());

    // One skin modifier over bones (in order) put on top of the stack of
    // every mesh given: a mesh whose object is not yet a derived object is
    // wrapped in one. With opt.bind each bone is bound at its pose at
    // opt.bindTime (world transform and object offset); otherwise the bones
    // have no bind transforms. The same modifier object sits in every mesh.
    std::shared_ptr<SkinModifier> Skin(const std::vector<Node*>& meshes,
                                       const std::vector<Node*>& bones,
                                       const SkinOptions& opt = SkinOptions());
    // Puts an existing modifier on top of a mesh's stack (wrapping as above).
    // False for a null node or modifier.
    bool AddModifier(Node* mesh, std::shared_ptr<Modifier> mod);

    // A biped rig standing on the ground plane at origin (z up), height
    // tall, facing -y, with spineLinks spine links (at least 1). Body gets
    // the body controller, footprints the footprint controller, every other
    // node a part controller; all share one BipedRig. Part objects are
    // convertible box meshes; the footprints object is a flat box mesh.
    BipedNodes Biped(const std::string& prefix = "Rig", const Point3& origin = Point3(),
                     float height = 170.0f, int spineLinks = 2);

    // A part of a rig that moves with a track without being its node (a
    // twist or other extra part): a box mesh with a part controller of the
    // rig, below parent with the given local transform, joined to (track,
    // link). The rig answers that track for it, and the track's own node
    // for the track. Null for a BipedNodes without a rig.
    Node* BipedMember(const BipedNodes& rig, const std::string& name, Node* parent, int track,
                      int link, const Matrix3& local = Matrix3());

    // Node lookup by name (first in pre-order), or null.
    Node* Find(const std::string& name) { return host_.FindNode(name); }

    Host& host() { return host_; }

  private:
    Node* AddWithController(const std::string& name, Node* parent, std::shared_ptr<Object> obj,
                            std::shared_ptr<PRSController> ctrl);
    Host& host_;
};

// Transform shorthands for building scenes.
Matrix3 Translation(const Point3& p);
// Rotation about a unit axis by angle (radians), then translation p.
Matrix3 RotTrans(const Point3& axis, float angle, const Point3& p = Point3());

}  // namespace sim
