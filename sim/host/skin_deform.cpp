// Linear blend skinning of a mesh node's vertices.
#include "sim/host/skin_deform.h"

#include <unordered_set>

#include "sim/host/host_app.h"

namespace sim {

namespace {

// The base object at the bottom of a node's object chain.
Object* BaseOf(Node* node) {
    return node->EvalWorldState(0, TRUE).obj;
}

}  // namespace

SkinModifier* FindMeshSkin(Node* node, const SkinModifier::MeshData** data) {
    if (data) *data = nullptr;
    if (node == nullptr) return nullptr;
    Object* base = BaseOf(node);
    if (base == nullptr) return nullptr;
    Object* o = node->GetObjectRef();
    // The depth bound guards against a chain built into a cycle by hand.
    for (int depth = 0; o != nullptr && depth < 1000; ++depth) {
        auto* derived = dynamic_cast<DerivedObject*>(o);
        if (derived == nullptr) break;
        for (const auto& m : derived->Modifiers()) {
            auto* skin = dynamic_cast<SkinModifier*>(m.get());
            if (skin == nullptr || !skin->Enabled()) continue;
            if (const SkinModifier::MeshData* d = skin->FindMeshData(base)) {
                if (data) *data = d;
                return skin;
            }
        }
        o = derived->GetObjRef();
    }
    return nullptr;
}

bool MeshWorldVertices(Node* node, TimeValue t, std::vector<Point3>& out) {
    out.clear();
    if (node == nullptr) return false;
    auto* mesh = dynamic_cast<TriMeshObject*>(BaseOf(node));
    if (mesh == nullptr) return false;
    const std::vector<Point3>& verts = mesh->Vertices();
    const SkinModifier::MeshData* data = nullptr;
    SkinModifier* skin = FindMeshSkin(node, &data);
    if (skin == nullptr || data->VertexCount() != verts.size()) {
        const Matrix3 tm = node->ObjectTM(t);
        out.reserve(verts.size());
        for (const Point3& v : verts) out.push_back(v * tm);
        return true;
    }

    // One matrix per bone: bind placement of the mesh, back to the bone's bind frame, out along
    // the bone's present world transform. Bones are compared with the scene's nodes by address
    // only, so a bone deleted from the scene is never dereferenced.
    std::vector<Node*> live = TheHost().AllNodes();
    const std::unordered_set<Node*> inScene(live.begin(), live.end());
    const auto& bones = skin->Bones();
    std::vector<Matrix3> blend(bones.size());
    std::vector<char> usable(bones.size(), 0);
    for (std::size_t b = 0; b < bones.size(); ++b) {
        if (!bones[b].hasBindTM || inScene.count(bones[b].node) == 0) continue;
        blend[b] = data->initTM * Inverse(bones[b].bindTM) * bones[b].node->GetNodeTM(t);
        usable[b] = 1;
    }
    out.reserve(verts.size());
    for (std::size_t i = 0; i < verts.size(); ++i) {
        Point3 sum;
        float total = 0;
        for (std::uint32_t k = data->first[i]; k < data->first[i + 1]; ++k) {
            const SkinModifier::Influence& in = data->influences[k];
            const auto b = static_cast<std::size_t>(in.bone);
            if (b >= bones.size() || !usable[b] || in.weight <= 0) continue;
            sum += (verts[i] * blend[b]) * in.weight;
            total += in.weight;
        }
        out.push_back(total > 0 ? sum / total : verts[i] * data->initTM);
    }
    return true;
}

}  // namespace sim
