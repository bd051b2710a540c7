// Scene objects and modifiers of the host stand-in: base objects with their
// class and super-class ids, the triangle mesh, derived objects with their
// modifier stacks, and the skin modifier with its bones and bind transforms.
//
// Ownership: objects, modifiers and controllers are held by std::shared_ptr,
// so one modifier can sit in several derived objects (an instanced skin) and
// one object can be referenced by several nodes. Nodes are referenced by
// plain pointers; the scene never frees a node before the host is reset (see
// scene.h), so those pointers stay valid.
//
// Everything here is main-thread only. Every accessor is public so the scene
// file code can write an object out and rebuild it without special access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/sdk.h"

namespace sim {

class Node;

// Class ids of the stand-in's own object classes (the other ones come from
// host/sdk.h).
constexpr Class_ID SIM_HELPER_CLASS_ID(0x51d0a001, 0x0001);  // a helper that is not dummy/point
constexpr Class_ID SIM_CAMERA_CLASS_ID(0x51d0a002, 0x0001);
constexpr Class_ID SIM_LIGHT_CLASS_ID(0x51d0a003, 0x0001);
constexpr Class_ID SIM_SHAPE_CLASS_ID(0x51d0a004, 0x0001);
constexpr Class_ID SIM_SOLID_CLASS_ID(0x51d0a005, 0x0001);     // geometric, not convertible
constexpr Class_ID SIM_MODIFIER_CLASS_ID(0x51d0a006, 0x0001);  // a plain non-skin modifier

// What a base object is; the scene file writes this and rebuilds the object
// with MakeBaseObject.
enum class ObjectKind : int {
    Bone = 0,     // BONE_OBJ_CLASSID, geometric, converts to a mesh
    Dummy = 1,    // DUMMY_CLASS_ID, helper
    Point = 2,    // POINTHELP_CLASS_ID, helper
    Helper = 3,   // SIM_HELPER_CLASS_ID, helper
    Camera = 4,   // SIM_CAMERA_CLASS_ID, camera
    Light = 5,    // SIM_LIGHT_CLASS_ID, light
    Shape = 6,    // SIM_SHAPE_CLASS_ID, shape, does not convert
    TriMesh = 7,  // TRIOBJ_CLASS_ID, geometric, converts (TriMeshObject)
    Solid = 8,    // SIM_SOLID_CLASS_ID, geometric, does not convert
};

// A base object: fixed ids, a local bounding box (in the object's own
// space: the node's object offset and world transform place it) and the
// Animatable flags word.
class BaseObject : public Object {
  public:
    BaseObject(ObjectKind kind, const Box3& localBox);
    ~BaseObject() override = default;

    Class_ID ClassID() override { return classId_; }
    SClass_ID SuperClassID() override { return superClassId_; }
    BOOL TestAFlag(DWORD mask) override { return (flags_ & mask) != 0 ? TRUE : FALSE; }
    // Non-zero only for the triangle-mesh class (9, 0) and only when this
    // kind converts to a mesh (Bone, TriMesh).
    int CanConvertToType(Class_ID obtype) override;
    // The local box placed by inode's object transform at t (object offset
    // times world transform); with a null inode, the local box itself. An
    // inode that is not a stand-in node is treated like null.
    void GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) override;

    ObjectKind Kind() const { return kind_; }
    bool ConvertsToMesh() const;
    virtual Box3 LocalBox() const { return localBox_; }
    void SetLocalBox(const Box3& b) { localBox_ = b; }
    DWORD Flags() const { return flags_; }
    void SetAFlag(DWORD mask) { flags_ |= mask; }
    void ClearAFlag(DWORD mask) { flags_ &= ~mask; }

    // A bone object's length, as the end of the bone in the bone node's own
    // space (a host's bone has a length along an axis of its own; here the
    // direction is kept too, since an imported joint's end need not lie on
    // one of its axes). Zero when nobody set it: the importers set it for
    // the bones whose length the file gives (a BVH End Site, a model file's
    // leaf bone); a bone with children reaches them instead. Only a Bone
    // object keeps a tip: SetBoneTip on any other kind, or with a value
    // that is not finite, is refused (false).
    const Point3& BoneTip() const { return boneTip_; }
    float BoneLength() const { return boneTip_.Length(); }
    bool SetBoneTip(const Point3& tip);

  private:
    ObjectKind kind_;
    Class_ID classId_;
    SClass_ID superClassId_;
    Box3 localBox_;
    DWORD flags_ = 0;
    Point3 boneTip_;
};

// A triangle mesh: vertices in object space and faces as vertex index
// triples. Its local box is the box of its vertices.
class TriMeshObject : public BaseObject {
  public:
    struct Face {
        int v[3] = {0, 0, 0};
    };
    TriMeshObject();
    // Replaces the mesh. False, changing nothing, when a face refers to a
    // vertex outside verts.
    bool SetMesh(std::vector<Point3> verts, std::vector<Face> faces);
    const std::vector<Point3>& Vertices() const { return verts_; }
    const std::vector<Face>& Faces() const { return faces_; }
    Box3 LocalBox() const override;

    // A box mesh (8 vertices, 12 triangles) spanning min to max.
    static std::shared_ptr<TriMeshObject> MakeBox(const Point3& min, const Point3& max);

  private:
    std::vector<Point3> verts_;
    std::vector<Face> faces_;
};

// A new base object of a kind (TriMesh gives an empty TriMeshObject), with
// the given local box.
std::shared_ptr<BaseObject> MakeBaseObject(ObjectKind kind, const Box3& localBox = Box3());

// Whether a node is a bone to the host's drawing and its exporters: the bone
// switch, a biped controller (not the footprint), or a bone, dummy or point
// object. Meshes, cameras, lights and plain helpers are not.
bool IsBoneNode(Node* node);

// The bone tip of a node's base object (BaseObject::BoneTip), zero when it
// has none.
Point3 BoneTipOf(Node* node);

// The local box of a bone object: the bone's origin and its tips (the
// offsets of its children, in the bone's space), widened on every side by a
// tenth of the longest tip, or by fallback when there is none, so a bone is
// never flat.
Box3 BoneObjectBox(const std::vector<Point3>& tips, float fallback);
// A point's distance from the origin, in double: a point a float holds can lie further away
// than a float holds (its squares summed overflow from about 1.8e19).
double LengthInDouble(const Point3& p);

// A modifier with a class id and an enable switch (A_MOD_DISABLED). The
// plain one does nothing; the skin is below.
class SimModifier : public Modifier {
  public:
    explicit SimModifier(Class_ID cid = SIM_MODIFIER_CLASS_ID) : classId_(cid) {}
    Class_ID ClassID() override { return classId_; }
    SClass_ID SuperClassID() override { return OSM_CLASS_ID; }
    BOOL TestAFlag(DWORD mask) override { return (flags_ & mask) != 0 ? TRUE : FALSE; }

    bool Enabled() const { return (flags_ & A_MOD_DISABLED) == 0; }
    void SetEnabled(bool on);
    DWORD Flags() const { return flags_; }

  private:
    Class_ID classId_;
    DWORD flags_ = 0;
};

// The skin modifier (SKIN_CLASSID), answering I_SKIN with its ISkin.
// Bones are kept in the order added. A bone added with a bind transform
// keeps the bone's world transform at bind time and the bone node's object
// offset at that time; a bone added without one has no bind transform, so
// GetBoneInitTM fails for it (as for a node that is not a bone of the skin).
// Looking a bone up by node (AddBone's duplicate check, GetBoneInitTM)
// takes constant time, as in a host, whatever the number of bones.
class SkinModifier : public SimModifier, public ISkin {
  public:
    struct BoneEntry {
        Node* node = nullptr;
        bool hasBindTM = false;
        Matrix3 bindTM;      // the bone's world transform at bind time
        Matrix3 bindOffset;  // the bone's object offset at bind time
    };

    // One vertex influence: a bone of this skin (index into Bones()) and
    // its weight.
    struct Influence {
        int bone = 0;
        float weight = 0.0f;
    };
    // What the skin keeps for one mesh it deforms (the host's per-mesh skin
    // data): the mesh's world transform at bind time and each vertex's
    // influences. A vertex v of the mesh is deformed at time t as
    //   sum over its influences of (w / total) * v * initTM *
    //   Inverse(bindTM(bone)) * GetNodeTM(bone, t)
    // (linear blend skinning, row vectors); a vertex without influences
    // stays at v * initTM.
    struct MeshData {
        std::weak_ptr<Object> mesh;  // the base mesh object the data is for
        Matrix3 initTM;
        std::vector<std::uint32_t> first;  // vertex i: influences [first[i], first[i+1])
        std::vector<Influence> influences;
        std::size_t VertexCount() const { return first.empty() ? 0 : first.size() - 1; }
    };

    SkinModifier() : SimModifier(SKIN_CLASSID) {}
    void* GetInterface(ULONG id) override;

    // Adds a bone with its bind transforms, or without (hasBind false).
    // False, adding nothing, for a null node or one already a bone.
    bool AddBone(Node* node, bool hasBind, const Matrix3& bindTM = Matrix3(),
                 const Matrix3& bindOffset = Matrix3());
    // Adds a bone bound at its current pose: its world transform at t and
    // its present object offset.
    bool AddBoneAtPose(Node* node, TimeValue t = 0);
    const std::vector<BoneEntry>& Bones() const { return bones_; }
    // Drops the bones whose node gone() names (the host does so when bone
    // nodes are deleted).
    void RemoveBonesIf(const std::function<bool(const Node*)>& gone);

    // Sets the skin's data for one mesh object (replacing any it had):
    // perVertex[i] lists vertex i's influences. False, changing nothing, for
    // a null mesh, an influence naming a bone outside Bones() or a weight
    // that is negative or not finite.
    bool SetMeshData(const std::shared_ptr<Object>& mesh, const Matrix3& initTM,
                     const std::vector<std::vector<Influence>>& perVertex);
    // The data for a mesh object, or null when the skin has none for it
    // (or the object it was set for is gone).
    const MeshData* FindMeshData(const Object* mesh) const;
    const std::vector<MeshData>& AllMeshData() const { return meshes_; }

    // ISkin. GetBone gives null for an index out of range. GetBoneInitTM
    // gives SKIN_OK and bindOffset * bindTM (with includeObjOffset) or
    // bindTM; for a node that is not a bone or has no bind transform it
    // gives 0 and leaves tm as it was.
    int GetNumBones() override { return static_cast<int>(bones_.size()); }
    INode* GetBone(int index) override;
    int GetBoneInitTM(INode* node, Matrix3& tm, bool includeObjOffset = false) override;

  private:
    std::vector<BoneEntry> bones_;
    std::vector<MeshData> meshes_;
    std::unordered_map<const INode*, std::size_t> index_;  // node -> position in bones_
};

// An object with a modifier stack over a next object (a base object or
// another derived object). Modifier 0 is the top of the stack. Conversion
// and bounding boxes are those of the base object at the bottom.
class DerivedObject : public IDerivedObject {
  public:
    explicit DerivedObject(std::shared_ptr<Object> objRef) : objRef_(std::move(objRef)) {}
    Class_ID ClassID() override { return DERIVED_OBJECT_CLASS_ID; }
    SClass_ID SuperClassID() override { return GEN_DERIVOB_CLASS_ID; }
    BOOL TestAFlag(DWORD mask) override {
        (void)mask;
        return FALSE;
    }
    int CanConvertToType(Class_ID obtype) override;
    void GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) override;

    int NumModifiers() override { return static_cast<int>(mods_.size()); }
    Modifier* GetModifier(int index) override;  // null out of range
    Object* GetObjRef() override { return objRef_.get(); }

    // Stack editing. AddModifier puts m on top (index 0) or at index
    // (clamped). A null m is ignored.
    void AddModifier(std::shared_ptr<Modifier> m, int index = 0);
    bool RemoveModifier(int index);  // false out of range
    const std::vector<std::shared_ptr<Modifier>>& Modifiers() const { return mods_; }
    const std::shared_ptr<Object>& ObjRefPtr() const { return objRef_; }
    // The base object at the bottom of the chain (null if the chain ends in
    // a null reference).
    Object* BaseObjectRef();

  private:
    std::shared_ptr<Object> objRef_;
    std::vector<std::shared_ptr<Modifier>> mods_;
};

}  // namespace sim
