// The bones' reference frames: each bone's transform relative to its scene
// parent, from the skin's bind pose where one is available, otherwise from
// the scene at frameTime.
#include <set>
#include <unordered_map>
#include <vector>

#include "skeleton/skeleton.h"

namespace {

// Biped part, body or footprint controller.
bool HasBipedController(INode* node) {
    if (node == nullptr) return false;
    Control* tm = node->GetTMController();
    if (tm == nullptr) return false;
    const Class_ID id = tm->ClassID();
    return id == BIPSLAVE_CONTROL_CLASS_ID || id == BIPBODY_CONTROL_CLASS_ID ||
           id == FOOTPRINT_CLASS_ID;
}

// The node's transform relative to its scene parent at t.
Matrix3 SceneLocal(INode* node, TimeValue t) {
    INode* parent = node->GetParentNode();
    if (parent == nullptr) return node->GetNodeTM(t);
    return node->GetNodeTM(t) * Inverse(parent->GetNodeTM(t));
}

// Enabled skin modifiers on the modifier stacks of node's object, down to
// the first object that is not a derived object.
void CollectSkins(INode* node, TimeValue t, std::set<Modifier*>& skins) {
    (void)node->EvalWorldState(t, TRUE);
    Object* obj = node->GetObjectRef();
    while (obj != nullptr && obj->SuperClassID() == GEN_DERIVOB_CLASS_ID) {
        auto* derived = dynamic_cast<IDerivedObject*>(obj);
        if (derived == nullptr) break;
        const int count = derived->NumModifiers();
        for (int i = 0; i < count; ++i) {
            Modifier* mod = derived->GetModifier(i);
            if (mod == nullptr || mod->TestAFlag(A_MOD_DISABLED)) continue;
            if (mod->ClassID() != SKIN_CLASSID) continue;
            skins.insert(mod);
        }
        obj = derived->GetObjRef();
    }
}

// A frame's own scale: the length of each of its axis rows, so the bone keeps
// its scale along its own axes, with all three negated when the frame is
// mirrored (negative determinant).
Point3 ScaleOf(const Matrix3& frame) {
    const Point3 k(frame.GetRow(0).Length(), frame.GetRow(1).Length(), frame.GetRow(2).Length());
    return frame.Determinant() < 0.0f ? -k : k;
}

}  // namespace

void ComputeBoneFrames(DRAVMCUtil& util) {
    const TimeValue t = util.frameTime;
    auto& bones = util.boneList;

    // Ordered by address, so the choice among several skins is repeatable
    // for one scene in memory.
    std::set<Modifier*> skins;
    for (INode* mesh : util.meshNodes) {
        if (mesh != nullptr) CollectSkins(mesh, t, skins);
    }
    ISkin* skin = nullptr;
    if (!skins.empty()) skin = static_cast<ISkin*>((*skins.begin())->GetInterface(I_SKIN));

    // The skin's bones as bone-list indices: inSkin[i] marks bone i. Each
    // skin bone is found through a node -> index map built for this call
    // (the first record of a node wins, as a search from the front would),
    // so the cost stays linear in the bones.
    std::vector<char> inSkin(bones.size(), 0);
    if (skin != nullptr) {
        std::unordered_map<INode*, size_t> indexOf;
        indexOf.reserve(bones.size());
        for (size_t i = 0; i < bones.size(); ++i) indexOf.try_emplace(bones[i].node, i);
        const int count = skin->GetNumBones();
        for (int b = 0; b < count; ++b) {
            INode* node = skin->GetBone(b);
            if (node == nullptr) continue;
            const auto found = indexOf.find(node);
            if (found != indexOf.end()) inSkin[found->second] = 1;
        }
    }

    // Bones the skin does not use take the scene's frames, unless a frame
    // was already given.
    for (size_t i = 0; i < bones.size(); ++i) {
        if (inSkin[i] != 0) continue;
        if (!bones[i].localTM.IsIdentity()) continue;
        bones[i].localTM = SceneLocal(bones[i].node, t);
    }

    // Skin bones, in ascending index order, take the bind pose when both the
    // bone's and its parent's bind transforms are known; otherwise both come
    // from the scene.
    for (size_t index = 0; index < bones.size(); ++index) {
        if (inSkin[index] == 0) continue;
        BoneRecord& rec = bones[index];
        INode* node = rec.node;
        INode* parent = node->GetParentNode();
        Matrix3 a;
        Matrix3 b;
        const bool bind = skin->GetBoneInitTM(node, a, true) == SKIN_OK && parent != nullptr &&
                          skin->GetBoneInitTM(parent, b, true) == SKIN_OK;
        if (bind) {
            // Biped bind transforms carry the figure's scale; the frame must
            // not.
            if (HasBipedController(node)) a.NoScale();
            if (HasBipedController(parent)) b.NoScale();
            rec.localTM = a * Inverse(b);
        } else {
            rec.localTM = SceneLocal(node, t);
        }
    }

    // The scale goes with the frame, also for a frame that was kept: it is
    // taken here once, not from the node at every application.
    for (BoneRecord& rec : bones) rec.frameScale = ScaleOf(rec.localTM);
}
