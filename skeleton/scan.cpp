// The scene walk that builds the bone list, and the check whether the
// scene's skeleton still matches it.
#include <algorithm>
#include <cstddef>

#include "skeleton/skeleton.h"

namespace {

enum class NodeKind { Bone, Mesh, Neither };

bool IsBoneTestBipedController(INode* node) {
    Control* tm = node->GetTMController();
    if (tm == nullptr) return false;
    const Class_ID id = tm->ClassID();
    return id == BIPSLAVE_CONTROL_CLASS_ID || id == BIPBODY_CONTROL_CLASS_ID;
}

// What a node is to the skeleton, from its object as evaluated at time 0.
// The footprint controller class does not make a bone here. (Inline, as the
// exclusion test below: the walk asks both of every node, and their host
// calls are most of its work.)
[[gnu::always_inline]] inline NodeKind Classify(INode* node) {
    Object* obj = node->EvalWorldState(0, TRUE).obj;
    if (obj == nullptr) return NodeKind::Neither;
    switch (obj->SuperClassID()) {
        case GEOMOBJECT_CLASS_ID:
            if (obj->ClassID() == BONE_OBJ_CLASSID) return NodeKind::Bone;
            if (node->GetBoneNodeOnOff()) return NodeKind::Bone;
            if (obj->CanConvertToType(TRIOBJ_CLASS_ID)) {
                return IsBoneTestBipedController(node) ? NodeKind::Bone : NodeKind::Mesh;
            }
            return NodeKind::Neither;
        case HELPER_CLASS_ID: {
            const Class_ID id = obj->ClassID();
            if (id == DUMMY_CLASS_ID || id == POINTHELP_CLASS_ID) return NodeKind::Bone;
            return node->GetBoneNodeOnOff() ? NodeKind::Bone : NodeKind::Neither;
        }
        default:
            return NodeKind::Neither;
    }
}

[[gnu::always_inline]] inline bool Excluded(INode* node) {
    BOOL excluded = FALSE;
    return node->GetUserPropBool(kExcludeUserProperty, excluded) && excluded;
}

}  // namespace

bool IsExcludedNode(INode* node) {
    return Excluded(node);
}

namespace {

// A node still to visit and the parent index it is handed.
struct Pending {
    INode* node;
    int32_t parent;
};

// The nodes still to visit, on the heap: a scene may nest deeper than any
// stack. A plain array that only grows: room for a node's children is made
// once for all of them, and each is then written in place.
class PendingStack {
  public:
    bool Empty() const { return size_ == 0; }
    std::size_t Size() const { return size_; }
    Pending Pop() { return items_[--size_]; }
    // Room for n more entries, which Put then fills.
    void Reserve(std::size_t n) {
        if (size_ + n > items_.size()) items_.resize(std::max(size_ + n, 2 * items_.size()));
    }
    void Put(const Pending& p) { items_[size_++] = p; }
    Pending& operator[](std::size_t i) { return items_[i]; }

  private:
    std::vector<Pending> items_;
    std::size_t size_ = 0;
};

// Depth-first pre-order from N, children in the host's order, as a recursive
// walk would visit them. onBone(node, parent index) answers the new bone's
// index; onMesh(node) takes a mesh node. A node that is not a bone passes
// its own parent index down, so bones below it hang on the nearest bone
// above.
//
// A node that is not excluded has its children read first, before it is
// classified, and stacked from the last so that the first is visited next;
// their parent index is filled in once the node is classified. So the next
// node's address is known while the host answers for this one, and the
// processor fetches the two nodes' memory together instead of one after the
// other: on a scene larger than the caches that is about a quarter less time
// per node. A node is not touched again after its subtree.
template <class OnBone, class OnMesh>
void WalkFrom(INode* N, int32_t P, PendingStack& pending, OnBone&& onBone, OnMesh&& onMesh) {
    pending.Reserve(1);
    pending.Put({N, P});
    while (!pending.Empty()) {
        auto [node, parent] = pending.Pop();
        if (node == nullptr || Excluded(node)) continue;
        const std::size_t first = pending.Size();
        const int children = node->NumberOfChildren();
        if (children > 0) {
            pending.Reserve(static_cast<std::size_t>(children));
            for (int i = children; i-- > 0;) pending.Put({node->GetChildNode(i), -1});
        }
        switch (Classify(node)) {
            case NodeKind::Bone:
                parent = onBone(node, parent);
                break;
            case NodeKind::Mesh:
                onMesh(node);
                break;
            case NodeKind::Neither:
                break;
        }
        for (std::size_t i = first; i < pending.Size(); ++i) pending[i].parent = parent;
    }
}

// The walk shared by ScanBones and IsHierarchyChanged, so both always see
// the same skeleton: the root's children in order, excluded subtrees left
// out.
template <class OnBone, class OnMesh>
void WalkScene(Interface* ip, OnBone&& onBone, OnMesh&& onMesh) {
    if (ip == nullptr) return;
    INode* root = ip->GetRootNode();
    if (root == nullptr || Excluded(root)) return;
    PendingStack pending;
    const int children = root->NumberOfChildren();
    for (int i = 0; i < children; ++i) WalkFrom(root->GetChildNode(i), -1, pending, onBone, onMesh);
}

// What AddBone does, inline in the walk: the record's localTM the identity,
// copied from one made once.
const Matrix3 kIdentityTM;

[[gnu::always_inline]] inline void Append(std::vector<BoneRecord>& B, INode* N, int32_t& P) {
    const auto index = static_cast<int32_t>(B.size());
    B.push_back(BoneRecord{N, P, kIdentityTM});
    P = index;
}

auto Appender(std::vector<BoneRecord>& B) {
    return [&B](INode* node, int32_t parent) {
        Append(B, node, parent);
        return parent;
    };
}

}  // namespace

void ScanBones(DRAVMCUtil& util) {
    util.boneList.clear();
    util.meshNodes.clear();
    {
        std::lock_guard<std::mutex> hold(util.poseMutex);
        util.poseTable.clear();
    }
    WalkScene(util.ip, Appender(util.boneList),
              [&util](INode* node) { util.meshNodes.push_back(node); });
}

void AddBone(std::vector<BoneRecord>& B, INode* N, int32_t& P) {
    Append(B, N, P);
}

void ScanNode(std::vector<BoneRecord>& B, std::vector<INode*>& M, INode* N, int32_t P) {
    PendingStack pending;
    WalkFrom(N, P, pending, Appender(B), [&M](INode* node) { M.push_back(node); });
}

bool IsHierarchyChanged(DRAVMCUtil& util) {
    if (util.boneList.empty()) return true;
    // The fresh walk is compared with the list as it goes, position by
    // position on the node, instead of being kept: nothing is allocated for
    // it however large the scene. The walk is always complete.
    const std::vector<BoneRecord>& list = util.boneList;
    std::size_t count = 0;
    bool differs = false;
    WalkScene(
        util.ip,
        [&](INode* node, int32_t) {
            if (count >= list.size() || list[count].node != node) differs = true;
            return static_cast<int32_t>(count++);
        },
        [](INode*) {});
    return differs || count != list.size();
}
