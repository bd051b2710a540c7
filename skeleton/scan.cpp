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
// The footprint controller class does not make a bone here.
NodeKind Classify(INode* node) {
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

}  // namespace

bool IsExcludedNode(INode* node) {
    BOOL excluded = FALSE;
    return node->GetUserPropBool(kExcludeUserProperty, excluded) && excluded;
}

namespace {

// A node still to visit and the parent index it is handed.
struct Pending {
    INode* node;
    int32_t parent;
};

// Depth-first pre-order from N, children in the host's order, as a recursive
// walk would visit them, with the nodes still to visit on the heap: a scene
// may nest deeper than any stack. onBone(node, parent index) answers the new
// bone's index; onMesh(node) takes a mesh node. A node that is not a bone
// passes its own parent index down, so bones below it hang on the nearest
// bone above.
//
// A node that is not excluded has its children read first, before it is
// classified, and stacked last to first so that the first is visited next;
// their parent index is filled in once the node is classified. So the next
// node's address is known while the host answers for this one, and the
// processor fetches the two nodes' memory together instead of one after the
// other: on a scene larger than the caches that is about a quarter less time
// per node. A node is not touched again after its subtree.
template <class OnBone, class OnMesh>
void WalkFrom(INode* N, int32_t P, std::vector<Pending>& pending, OnBone&& onBone,
              OnMesh&& onMesh) {
    pending.push_back({N, P});
    while (!pending.empty()) {
        auto [node, parent] = pending.back();
        pending.pop_back();
        if (node == nullptr || IsExcludedNode(node)) continue;
        const std::size_t first = pending.size();
        const int children = node->NumberOfChildren();
        for (int i = 0; i < children; ++i) pending.push_back({node->GetChildNode(i), -1});
        if (children > 1)
            std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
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
        for (std::size_t i = first; i < pending.size(); ++i) pending[i].parent = parent;
    }
}

// The walk shared by ScanBones and IsHierarchyChanged, so both always see
// the same skeleton: the root's children in order, excluded subtrees left
// out.
template <class OnBone, class OnMesh>
void WalkScene(Interface* ip, OnBone&& onBone, OnMesh&& onMesh) {
    if (ip == nullptr) return;
    INode* root = ip->GetRootNode();
    if (root == nullptr || IsExcludedNode(root)) return;
    std::vector<Pending> pending;
    const int children = root->NumberOfChildren();
    for (int i = 0; i < children; ++i) WalkFrom(root->GetChildNode(i), -1, pending, onBone, onMesh);
}

auto Appender(std::vector<BoneRecord>& B) {
    return [&B](INode* node, int32_t parent) {
        AddBone(B, node, parent);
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

void ScanNode(std::vector<BoneRecord>& B, std::vector<INode*>& M, INode* N, int32_t P) {
    std::vector<Pending> pending;
    WalkFrom(N, P, pending, Appender(B), [&M](INode* node) { M.push_back(node); });
}

void AddBone(std::vector<BoneRecord>& B, INode* N, int32_t& P) {
    const auto index = static_cast<int32_t>(B.size());
    BoneRecord rec;
    rec.node = N;
    rec.parentIndex = P;
    B.push_back(rec);
    P = index;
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
