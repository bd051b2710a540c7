// Scene nodes of the host stand-in.
//
// A node has a wide name, a parent (the root node for top-level nodes), its
// children in order, an object reference, a transform controller holding its
// local transform (relative to the parent), an object offset, the bone
// switch, the frozen state, the hidden state and its user-defined properties
// (key = value texts the user types into the node's properties).
//
// Transforms use row vectors: world = local * parentWorld. The object offset
// is a node-local transform applied to the object only (object transform =
// offset * world); children follow the node's world transform without it.
// World transforms are cached per node (for the last time asked). A change
// of a node's transform (its controller's value or keys, a new controller,
// a new parent) invalidates the caches of that node's subtree only, as a
// host's evaluation does; whole-scene changes (a scene loaded, the host
// reset) bump the scene revision, which invalidates every cache.
//
// Invariant of the cache: a node whose cache is valid has a valid parent
// cache (a world is computed after its parent's). So an invalid node's
// whole subtree is invalid, and invalidating stops at the first node that
// already is: writing every bone of a chain top-down costs each node once.
//
// The module's exclusion query reads a user property (INode::GetUserPropBool
// with the key the module names), a state the user sets only for that
// purpose. Freezing a node (so that bones can be picked through a mesh) or
// hiding it does not take it out of the bone scan.
//
// Nodes are created and deleted by the host (host_app.h). Deleting a node
// notifies first and then frees it, as a real host does: a pointer held
// past the deletion is stale. Main-thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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
    ~Node() override;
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
    BOOL GetUserPropBool(const MCHAR* key, BOOL& value) override;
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

    // User-defined properties, by key (case-sensitive, as typed). Setting an
    // existing key replaces its value; an empty key is refused (false).
    bool SetUserProp(const std::u16string& key, const std::u16string& value);
    void RemoveUserProp(const std::u16string& key) { userProps_.erase(key); }
    std::optional<std::u16string> UserProp(const std::u16string& key) const;
    const std::map<std::u16string, std::u16string>& UserProps() const { return userProps_; }

    // Number of world transforms actually computed (cache misses), for tests.
    std::uint64_t WorldEvaluations() const { return evaluations_; }

    // Drops the cached world transforms of this node and its descendants
    // (the controllers call it when their value changes).
    void InvalidateSubtree();

  private:
    friend class Host;
    void DetachFromParent();
    bool CacheValid() const;

    // What evaluating a transform reads comes first, so that it sits in the
    // node's first two cache lines: a pose written into thousands of bones
    // touches little else of each node.
    bool isRoot_;
    // World transform cache: valid when cacheValid_ is set and
    // cacheRevision_ equals the scene revision; it answers for cacheTime_.
    bool cacheValid_ = false;
    bool inScene_ = true;
    bool deleting_ = false;  // DeleteNode has it in hand
    TimeValue cacheTime_ = 0;
    Node* parent_ = nullptr;
    std::shared_ptr<PRSController> controller_;
    std::vector<Node*> children_;
    std::uint64_t cacheRevision_ = 0;
    Matrix3 cacheTM_;

    Host* host_;
    std::u16string name_;
    std::shared_ptr<Object> object_;
    Matrix3 objectOffset_;
    bool boneOn_ = false;
    bool frozen_ = false;
    bool hidden_ = false;
    std::map<std::u16string, std::u16string> userProps_;
    ObjectState state_;
    std::uint64_t evaluations_ = 0;
};

}  // namespace sim
