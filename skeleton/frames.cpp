// The bones' reference frames: each bone's transform relative to its scene
// parent, from the skin's bind pose where one is available, otherwise from
// the scene at frameTime.
#include <cstdint>
#include <set>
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

// Bone-list positions by node, for one call: open addressing with linear
// probing in one array of a power of two at least twice the bones. Built in
// one allocation, where a node-based map would allocate once per bone, and
// probed in place.
class BoneIndex {
  public:
    static constexpr std::size_t kNone = SIZE_MAX;

    explicit BoneIndex(const std::vector<BoneRecord>& bones) {
        std::size_t size = 2;
        while (size < 2 * bones.size()) {
            size *= 2;
            ++bits_;
        }
        slots_.resize(size);
        for (std::size_t i = 0; i < bones.size(); ++i) Insert(bones[i].node, i);
    }

    // The first position of node in the list, kNone when it has none.
    std::size_t Find(const INode* node) const {
        if (node == nullptr) return kNone;
        for (std::size_t s = Home(node);; s = (s + 1) & Mask()) {
            if (slots_[s].node == node) return slots_[s].index;
            if (slots_[s].node == nullptr) return kNone;
        }
    }

  private:
    struct Slot {
        const INode* node = nullptr;  // null: free
        std::size_t index = 0;
    };

    std::size_t Mask() const { return slots_.size() - 1; }
    // Fibonacci hashing: the top bits of the address times 2^64 / phi, so
    // that aligned addresses (low bits all zero) still spread.
    std::size_t Home(const INode* node) const {
        const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node));
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    // Keeps the first position of a node listed twice, as a search from the
    // front would find it; a null node is never looked up.
    void Insert(const INode* node, std::size_t index) {
        if (node == nullptr) return;
        std::size_t s = Home(node);
        while (slots_[s].node != nullptr) {
            if (slots_[s].node == node) return;
            s = (s + 1) & Mask();
        }
        slots_[s] = Slot{node, index};
    }

    std::vector<Slot> slots_;
    int bits_ = 1;
};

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
    // skin bone is found through a node -> index table built for this call
    // (the first record of a node wins, as a search from the front would),
    // so the cost stays linear in the bones.
    std::vector<char> inSkin(bones.size(), 0);
    if (skin != nullptr) {
        const BoneIndex indexOf(bones);
        const int count = skin->GetNumBones();
        for (int b = 0; b < count; ++b) {
            const std::size_t found = indexOf.Find(skin->GetBone(b));
            if (found != BoneIndex::kNone) inSkin[found] = 1;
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
}
