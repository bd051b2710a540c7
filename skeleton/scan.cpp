// The scene walk that builds the bone list, and the check whether the
// scene's skeleton still matches it.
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

// The walk shared by ScanBones and IsHierarchyChanged, so both always see
// the same skeleton: the root's children in order, excluded subtrees left
// out.
void WalkScene(Interface* ip, std::vector<BoneRecord>& bones, std::vector<INode*>& meshes) {
    if (ip == nullptr) return;
    INode* root = ip->GetRootNode();
    if (root == nullptr || IsExcludedNode(root)) return;
    const int children = root->NumberOfChildren();
    for (int i = 0; i < children; ++i) ScanNode(bones, meshes, root->GetChildNode(i), -1);
}

}  // namespace

void ScanBones(DRAVMCUtil& util) {
    util.boneList.clear();
    util.meshNodes.clear();
    {
        std::lock_guard<std::mutex> hold(util.poseMutex);
        util.poseTable.clear();
    }
    WalkScene(util.ip, util.boneList, util.meshNodes);
}

void ScanNode(std::vector<BoneRecord>& B, std::vector<INode*>& M, INode* N, int32_t P) {
    // Depth-first pre-order, children in the host's order, as a recursive
    // walk would visit them, with the pending levels on the heap: a scene
    // may nest deeper than any stack. Each level keeps its node, the parent
    // index it hands down, its child count (read once) and the next child.
    struct Level {
        INode* node;
        int32_t parent;
        int children;
        int next;
    };
    std::vector<Level> pending;
    const auto visit = [&](INode* node, int32_t parent) {
        if (node == nullptr || IsExcludedNode(node)) return;
        switch (Classify(node)) {
            case NodeKind::Bone:
                AddBone(B, node, parent);
                break;
            case NodeKind::Mesh:
                M.push_back(node);
                break;
            case NodeKind::Neither:
                break;
        }
        // A node that is not a bone passes its own parent index down, so
        // bones below it hang on the nearest bone above.
        pending.push_back({node, parent, node->NumberOfChildren(), 0});
    };
    visit(N, P);
    while (!pending.empty()) {
        Level& top = pending.back();
        if (top.next >= top.children) {
            pending.pop_back();
            continue;
        }
        INode* child = top.node->GetChildNode(top.next++);
        visit(child, top.parent);  // may grow pending: top is not used after this
    }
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
    std::vector<BoneRecord> bones;
    std::vector<INode*> meshes;
    WalkScene(util.ip, bones, meshes);
    if (bones.size() != util.boneList.size()) return true;
    for (size_t i = 0; i < bones.size(); ++i) {
        if (bones[i].node != util.boneList[i].node) return true;
    }
    return false;
}
