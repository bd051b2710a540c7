// Scene nodes of the host stand-in.
//
// A node has a wide name, a parent (the root node for top-level nodes), its
// children in order, an object reference, a transform controller holding its
// local transform (relative to the parent), an object offset, the bone
// switch, the frozen state and the hidden state.
//
// Transforms use row vectors: world = local * parentWorld. The object offset
// is a node-local transform applied to the object only (object transform =
// offset * world); children follow the node's world transform without it.
// World transforms are cached per node and time; any change to any node,
// controller or key bumps the scene revision and so invalidates every cache.
//
// The frozen state is the node state the module's exclusion query reads
// (INode::IsFrozen): a frozen node and its subtree are left out of the bone
// scan.
//
// Nodes are created and deleted by the host (host_app.h). Deleting a node
// notifies first and then frees it, as a real host does: a pointer held
// past the deletion is stale. Main-thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/sdk.h"
#include "sim/host/controllers.h"

namespace sim {

class Host;

// The scene revision: bumped by every change that can alter a world
// transform. Cached transforms carry the revision they were computed at.
std::uint64_t SceneRevision();
void BumpSceneRevision();

// UTF-8 <-> UTF-16 for node names; invalid input becomes U+FFFD.
std::string Utf8(const std::u16string& s);
std::u16string Utf16(const std::string& s);

class Node final : public INode {
  public:
    // Use Host::CreateNode; the root is made by the host.
    Node(Host* host, std::u16string name, bool isRoot);
    ~Node() override = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // INode.
    const MCHAR* GetName() override { return name_.c_str(); }
    INode* GetParentNode() override { return parent_; }
    int NumberOfChildren() override { return static_cast<int>(children_.size()); }
    INode* GetChildNode(int i) override;  // null out of range
    BOOL IsRootNode() override { return isRoot_ ? TRUE : FALSE; }
    Matrix3 GetNodeTM(TimeValue t, Interval* valid = nullptr) override;
    // Sets the local transform so the world transform at t becomes tm
    // (local = tm * Inverse(parentWorld(t))). Keyed at t in animate mode or
    // when the controller already has keys; otherwise the constant value is
    // replaced. Ignored on the root.
    void SetNodeTM(TimeValue t, const Matrix3& tm) override;
    // The object at the bottom of the node's object chain (derived objects
    // are evaluated down to their base object). With evalHidden FALSE a
    // hidden node gives an empty state (null object).
    const ObjectState& EvalWorldState(TimeValue t, BOOL evalHidden = TRUE) override;
    Object* GetObjectRef() override { return object_.get(); }
    Control* GetTMController() override { return controller_.get(); }
    BOOL GetBoneNodeOnOff() override { return boneOn_ ? TRUE : FALSE; }
    BOOL IsFrozen() override { return frozen_ ? TRUE : FALSE; }
    BOOL IsHidden() override { return hidden_ ? TRUE : FALSE; }

    // Inspection and editing (scene builder, scene files, tests).
    const std::u16string& Name() const { return name_; }
    std::string NameUtf8() const;
    void SetName(std::u16string name) { name_ = std::move(name); }
    bool IsRoot() const { return isRoot_; }
    Node* Parent() const { return parent_; }
    const std::vector<Node*>& Children() const { return children_; }
    // False once DeleteNode has taken the node out (it is freed right
    // after, so only DeleteNode's own notifications can see that).
    bool InScene() const { return inScene_; }

    // Moves the node under newParent at child position index (-1 or past
    // the end: last). keepWorld keeps the world transform at time 0 (the
    // local value is recomputed); otherwise the local transform is kept.
    // False, changing nothing, for the root, a null parent, a node or parent
    // being deleted, or a parent inside the node's own subtree.
    bool SetParent(Node* newParent, int index = -1, bool keepWorld = false);

    const std::shared_ptr<Object>& ObjectPtr() const { return object_; }
    void SetObject(std::shared_ptr<Object> obj);
    const std::shared_ptr<PRSController>& Controller() const { return controller_; }
    // Replaces the transform controller; a null controller is refused
    // (false): every node but the root has one.
    bool SetController(std::shared_ptr<PRSController> c);

    // The local transform at t (the controller's value).
    Matrix3 LocalTM(TimeValue t) const;
    // Sets the local transform at t: keyed when key is true or the
    // controller has keys, else the constant value.
    void SetLocalTM(TimeValue t, const Matrix3& local, bool key);
    // SetNodeTM with an explicit keying choice (key, or the rule above).
    void SetWorldTM(TimeValue t, const Matrix3& world, bool key);

    const Matrix3& ObjectOffset() const { return objectOffset_; }
    void SetObjectOffset(const Matrix3& m);
    // offset * world at t: where the object stands.
    Matrix3 ObjectTM(TimeValue t);

    bool BoneOn() const { return boneOn_; }
    void SetBoneOn(bool on) { boneOn_ = on; }
    bool Frozen() const { return frozen_; }
    void SetFrozen(bool on) { frozen_ = on; }
    bool Hidden() const { return hidden_; }
    void SetHidden(bool on) { hidden_ = on; }

    // Number of world transforms actually computed (cache misses), for tests.
    std::uint64_t WorldEvaluations() const { return evaluations_; }

  private:
    friend class Host;
    void DetachFromParent();

    Host* host_;
    std::u16string name_;
    bool isRoot_;
    bool inScene_ = true;
    bool deleting_ = false;  // DeleteNode has it in hand
    Node* parent_ = nullptr;
    std::vector<Node*> children_;
    std::shared_ptr<Object> object_;
    std::shared_ptr<PRSController> controller_;
    Matrix3 objectOffset_;
    bool boneOn_ = false;
    bool frozen_ = false;
    bool hidden_ = false;

    ObjectState state_;
    // World transform cache: valid when cacheRevision_ equals the scene
    // revision and cacheTime_ the asked time.
    bool cacheValid_ = false;
    std::uint64_t cacheRevision_ = 0;
    TimeValue cacheTime_ = 0;
    Matrix3 cacheTM_;
    std::uint64_t evaluations_ = 0;
};

}  // namespace sim
