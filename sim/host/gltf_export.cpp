// glTF export: the scene's take as a binary glTF 2.0 file.
#include "sim/host/gltf_export.h"

#ifdef DV_HAVE_TINYGLTF

#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "sim/host/host_app.h"
#include "sim/host/objects.h"

#endif

namespace sim {

namespace {

// Returns false in each case so a caller can report and leave in one statement; error may be null,
// and then the message is dropped.
bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

}  // namespace

#ifndef DV_HAVE_TINYGLTF

bool GltfExportAvailable() {
    return false;
}

// Stands in for the writer when tinygltf is absent: the output vector is left untouched and the
// result is false, so callers link and run the same way in both builds.
bool WriteGltfBinary(const Take&, const GltfExportOptions&, std::vector<std::uint8_t>&,
                     std::string* error) {
    return Fail(error, "this build writes no glTF (it has no tinygltf)");
}

#else

bool GltfExportAvailable() {
    return true;
}

namespace {

// Thrown by F and caught only in WriteGltfBinary, which lets the nested builders give up on a bad
// number without passing a status back through each call.
struct NotFinite {};

// Host centimetres, Z up, to glTF metres, Y up: v_gltf = v_host * C^T / 100, with C's rows the
// images of glTF's axes in the host (x -> x, y -> z, z -> -y).
const simbvh::Mat3 kToHost = {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}};
constexpr double kMetresPerUnit = 0.01;

// Points and offsets are row vectors, hence the product with the transpose on the right. Host
// (100, 200, 300) turns into (100, 300, -200) and is then scaled to (1, 3, -2).
simbvh::Vec3 ToFile(const simbvh::Vec3& host) {
    const simbvh::Vec3 v = host * simbvh::Transpose(kToHost);
    return {v.x * kMetresPerUnit, v.y * kMetresPerUnit, v.z * kMetresPerUnit};
}

// The change of basis for a row-vector rotation: go back to host axes, rotate, return to file
// axes. The metre scale does not appear because it would cancel. Local and world rotations both
// convert this way, as every frame is turned alike.
simbvh::Mat3 ToFile(const simbvh::Mat3& host) {
    return kToHost * host * simbvh::Transpose(kToHost);
}

// The unit quaternion (x, y, z, w) of a row-vector rotation (p' = p * r), which turns column
// vectors by r's transpose.
std::array<double, 4> Quaternion(const simbvh::Mat3& r) {
    const auto m = [&](int i, int j) { return r.m[j][i]; };  // the column-vector matrix
    std::array<double, 4> q;
    // The trace is 4w^2 - 1, so a positive trace means w is large enough to divide by. Otherwise
    // the largest diagonal entry picks the largest of x, y and z as divisor, which keeps the root
    // away from zero. Identity: trace 3, s = 0.25, w = 0.25 / 0.25 = 1. A half turn about x:
    // diagonal (1, -1, -1), trace -1, s = 4, x = 1 and the rest 0.
    const double trace = m(0, 0) + m(1, 1) + m(2, 2);
    if (trace > 0) {
        const double s = 0.5 / std::sqrt(trace + 1);
        q = {(m(2, 1) - m(1, 2)) * s, (m(0, 2) - m(2, 0)) * s, (m(1, 0) - m(0, 1)) * s, 0.25 / s};
    } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
        const double s = 2 * std::sqrt(1 + m(0, 0) - m(1, 1) - m(2, 2));
        q = {0.25 * s, (m(0, 1) + m(1, 0)) / s, (m(0, 2) + m(2, 0)) / s, (m(2, 1) - m(1, 2)) / s};
    } else if (m(1, 1) > m(2, 2)) {
        const double s = 2 * std::sqrt(1 + m(1, 1) - m(0, 0) - m(2, 2));
        q = {(m(0, 1) + m(1, 0)) / s, 0.25 * s, (m(1, 2) + m(2, 1)) / s, (m(0, 2) - m(2, 0)) / s};
    } else {
        const double s = 2 * std::sqrt(1 + m(2, 2) - m(0, 0) - m(1, 1));
        q = {(m(0, 2) + m(2, 0)) / s, (m(1, 2) + m(2, 1)) / s, 0.25 * s, (m(1, 0) - m(0, 1)) / s};
    }
    // Rounding in the matrix leaves the length slightly off one, while glTF asks for unit
    // quaternions.
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& v : q) v /= n;
    return q;
}

// The gate for numbers on their way into the file: NaN and infinity are refused, and so is a
// finite double too large for a float, such as 1e39.
float F(double v) {
    const float f = static_cast<float>(v);
    if (!std::isfinite(f)) throw NotFinite{};
    return f;
}

// The binary buffer and its views and accessors.
class Buffers {
  public:
    // Keeps a reference to the model, which must outlive this object. Views and accessors go into
    // the model at once, while the bytes gather here until Finish.
    explicit Buffers(tinygltf::Model& m) : m_(m) {}

    // A view of the values (padded to four bytes) and one accessor over it.
    template <class T>
    int Accessor(const std::vector<T>& values, int componentType, int type, std::size_t count,
                 int target, std::vector<double> min = {}, std::vector<double> max = {}) {
        // The view names buffer 0 before that buffer exists; Finish creates it later.
        tinygltf::BufferView view;
        view.buffer = 0;
        view.byteOffset = bytes_.size();
        // The length leaves out the padding that follows. Six bytes at offset 0 give a view of
        // length 6, and the next view starts at offset 8, which keeps each view aligned for
        // four-byte components.
        view.byteLength = values.size() * sizeof(T);
        // Zero means no target, as passed for matrices and animation data, which are not vertex or
        // index buffers.
        view.target = target;
        const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
        bytes_.insert(bytes_.end(), p, p + view.byteLength);
        while (bytes_.size() % 4 != 0) bytes_.push_back(0);
        m_.bufferViews.push_back(view);
        tinygltf::Accessor a;
        a.bufferView = static_cast<int>(m_.bufferViews.size()) - 1;
        a.componentType = componentType;
        a.type = type;
        // Counts elements, not scalars: six floats read as VEC3 make a count of 2. The caller has
        // to keep it in step with the values.
        a.count = count;
        a.minValues = std::move(min);
        a.maxValues = std::move(max);
        m_.accessors.push_back(a);
        return static_cast<int>(m_.accessors.size()) - 1;
    }

    // Call once, after the last Accessor call: it moves the bytes away, and the offsets handed out
    // so far are valid only within this one buffer.
    void Finish() {
        tinygltf::Buffer b;
        b.data = std::move(bytes_);
        m_.buffers.push_back(std::move(b));
    }

  private:
    tinygltf::Model& m_;
    std::vector<std::uint8_t> bytes_;
};

// The per-component bounds of float vectors of n components.
void Bounds(const std::vector<float>& v, int n, std::vector<double>& lo, std::vector<double>& hi) {
    // These zeros remain only when v is empty; otherwise the first n values overwrite them. With n
    // = 3, the values 1 2 3 -1 5 3 give lo (-1, 2, 3) and hi (1, 5, 3).
    lo.assign(static_cast<std::size_t>(n), 0);
    hi.assign(static_cast<std::size_t>(n), 0);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::size_t c = i % static_cast<std::size_t>(n);
        if (i < static_cast<std::size_t>(n) || v[i] < lo[c]) lo[c] = v[i];
        if (i < static_cast<std::size_t>(n) || v[i] > hi[c]) hi[c] = v[i];
    }
}

// The inverse bind matrix (glTF, column-major 4x4) of a joint that stood at rotation r and
// position t of the host's world at bind time.
std::vector<float> InverseBind(const simbvh::Mat3& hostRotation, const simbvh::Vec3& hostPosition) {
    // Converting to file axes and metres before inverting puts the matrix in the same space as the
    // vertex positions. Taking the transpose as the inverse holds only for a pure rotation, so no
    // scale may be passed in.
    const simbvh::Mat3 r = ToFile(hostRotation);
    const simbvh::Vec3 t = ToFile(hostPosition);
    // Row vectors: p' = p r + t; the inverse is p r^T - t r^T.
    const simbvh::Mat3 ri = simbvh::Transpose(r);
    const simbvh::Vec3 ti = t * ri;
    // Column-major storage of the column-vector matrix (ri^T | -ti): its first three columns are
    // the rows of ri.
    std::vector<float> out(16, 0.0f);
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) out[static_cast<std::size_t>(c * 4 + k)] = F(ri.m[c][k]);
    // The translation fills the fourth column. An unrotated joint at host (0, 0, 100) stands at
    // (0, 1, 0) in the file, so out[13] is -1 and a vertex at the joint lands on its origin.
    out[12] = F(-ti.x), out[13] = F(-ti.y), out[14] = F(-ti.z), out[15] = 1.0f;
    return out;
}

// The fourth row of the host matrix is its translation, in keeping with row vectors.
std::vector<float> InverseBind(const Matrix3& world) {
    return InverseBind(RotationPart(world), simbvh::Vec3{world.m[3][0], world.m[3][1], world.m[3][2]});
}

// A skin over every joint at its rest pose, for a take without a skinned mesh: readers build a
// skeleton (an armature) from a skin's joints, and a bare tree of nodes only from it.
void AddRestSkin(const Take& take, const std::string& name, tinygltf::Model& model,
                 Buffers& buffers) {
    // World rest transforms in host units, filled in joint order; InverseBind does the conversion.
    std::vector<simbvh::Mat3> rotation(take.joints.size());
    std::vector<simbvh::Vec3> position(take.joints.size());
    std::vector<float> ibm;
    tinygltf::Skin s;
    for (std::size_t i = 0; i < take.joints.size(); ++i) {
        const TakeJoint& j = take.joints[i];
        if (j.parent < 0) {
            rotation[i] = j.restRotation;
            position[i] = j.restTranslation;
        } else {
            // Reads the parent's finished world transform, so a parent must come before its
            // children in the take.
            const std::size_t p = static_cast<std::size_t>(j.parent);
            // With row vectors the local rotation stands on the left of the parent's. The offset
            // is turned by the parent's rotation and then added: a parent at (0, 0, 50) without
            // rotation and an offset of (0, 0, 10) give (0, 0, 60).
            rotation[i] = j.restRotation * rotation[p];
            const simbvh::Vec3 t = j.restTranslation * rotation[p];
            position[i] = {t.x + position[p].x, t.y + position[p].y, t.z + position[p].z};
        }
        const std::vector<float> m = InverseBind(rotation[i], position[i]);
        ibm.insert(ibm.end(), m.begin(), m.end());
        // The joint's index serves as its node index because Build adds the joints as the first
        // nodes of the model.
        s.joints.push_back(static_cast<int>(i));
    }
    // One matrix of 16 floats per joint, in the order of s.joints; glTF pairs the two lists by
    // position.
    s.inverseBindMatrices = buffers.Accessor(ibm, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_MAT4,
                                             s.joints.size(), 0);
    s.skeleton = 0;
    s.name = name;
    model.skins.push_back(s);
}

// Borrowed pointers into the scene, used only while AddMeshes runs; the scene must not change
// meanwhile.
struct SkinnedMesh {
    const TriMeshObject* mesh = nullptr;
    const SkinModifier::MeshData* data = nullptr;
    std::string name;
};

// Works in two passes: the first groups the exportable meshes by the skin that deforms them, the
// second writes one glTF skin per group and a mesh and node for each member. Build must already
// have added the joint nodes, since joint indices are used as node indices.
void AddMeshes(const Take& take, const std::vector<std::string>& names, tinygltf::Model& model,
               Buffers& buffers, tinygltf::Scene& scene) {
    std::unordered_map<const Node*, int> jointOf;
    for (std::size_t i = 0; i < take.joints.size(); ++i)
        jointOf[take.joints[i].node] = static_cast<int>(i);
    // The skins bound to the take's bones and the meshes each deforms.
    std::map<const SkinModifier*, std::vector<SkinnedMesh>> skins;
    for (Node* n : TheHost().AllNodes()) {
        // A mesh qualifies only when its node's object is a derived object directly over a
        // triangle mesh; a failed cast gives null and the node is passed over.
        auto* derived = dynamic_cast<DerivedObject*>(n->ObjectPtr().get());
        if (derived == nullptr) continue;
        auto* mesh = dynamic_cast<TriMeshObject*>(derived->BaseObjectRef());
        if (mesh == nullptr || mesh->Faces().empty()) continue;
        for (const auto& mod : derived->Modifiers()) {
            auto* skin = dynamic_cast<const SkinModifier*>(mod.get());
            if (skin == nullptr || !skin->Enabled()) continue;
            const SkinModifier::MeshData* data = skin->FindMeshData(mesh);
            // The vertex loop below indexes the skin data by mesh vertex, so the two counts have
            // to agree. On a mismatch the search goes on to the next modifier.
            if (data == nullptr || data->VertexCount() != mesh->Vertices().size()) continue;
            // One bone outside the take with a positive weight rules the mesh out, as its share of
            // the deformation could not be written. Bones of zero weight do not matter. A mesh
            // ruled out here is not tried with a further skin, because the loop ends either way.
            bool whole = true;
            for (const SkinModifier::Influence& in : data->influences)
                if (in.weight > 0 &&
                    !jointOf.count(skin->Bones()[static_cast<std::size_t>(in.bone)].node))
                    whole = false;
            if (whole) skins[skin].push_back({mesh, data, n->NameUtf8()});
            break;  // the skin nearest the mesh deforms it
        }
    }
    for (const auto& [skin, meshes] : skins) {
        // The skin's joints: its bones that are joints of the take.
        tinygltf::Skin s;
        // Maps a bone's index in the modifier to its position in the skin's joint list, or -1 if
        // it is not in the take. For bones A, X, B with X outside the take, this is 0, -1, 1.
        // Vertices must store these positions, not node indices.
        std::vector<int> slot(skin->Bones().size(), -1);
        std::vector<float> ibm;
        for (std::size_t b = 0; b < skin->Bones().size(); ++b) {
            const SkinModifier::BoneEntry& e = skin->Bones()[b];
            const auto it = jointOf.find(e.node);
            if (it == jointOf.end()) continue;
            slot[b] = static_cast<int>(s.joints.size());
            s.joints.push_back(it->second);
            // The matrix is appended in the same pass as the joint, which keeps the two lists
            // parallel. A bone without a stored bind transform uses its node's transform at time
            // 0.
            const std::vector<float> m = InverseBind(e.hasBindTM ? e.bindTM : e.node->GetNodeTM(0));
            ibm.insert(ibm.end(), m.begin(), m.end());
        }
        // A vertex no weight moves follows the root, which needs to be a joint of the skin.
        if (std::find(s.joints.begin(), s.joints.end(), 0) == s.joints.end()) {
            s.joints.push_back(0);
            const std::vector<float> m = InverseBind(take.joints[0].node->GetNodeTM(0));
            ibm.insert(ibm.end(), m.begin(), m.end());
        }
        // Found by search because the root may already have been among the bones at any position,
        // or was just appended at the end.
        const int rootSlot =
            static_cast<int>(std::find(s.joints.begin(), s.joints.end(), 0) - s.joints.begin());
        // Leaving before the first Accessor call means a skipped skin puts nothing into the model.
        // If no other skin is written, Build falls back to the rest skin.
        if (s.joints.size() > 65535) continue;  // JOINTS_0 holds 16-bit indices at most
        s.inverseBindMatrices = buffers.Accessor(ibm, TINYGLTF_COMPONENT_TYPE_FLOAT,
                                                 TINYGLTF_TYPE_MAT4, s.joints.size(), 0);
        s.skeleton = 0;
        s.name = names[0];
        model.skins.push_back(s);
        // Each mesh node of this group refers to the skin by this index.
        const int skinIndex = static_cast<int>(model.skins.size()) - 1;

        for (const SkinnedMesh& sm : meshes) {
            const std::vector<Point3>& verts = sm.mesh->Vertices();
            std::vector<float> positions;
            std::vector<std::uint16_t> joints;
            std::vector<float> weights;
            positions.reserve(verts.size() * 3);
            for (std::size_t v = 0; v < verts.size(); ++v) {
                // Brings the vertex from mesh space to its world placement at bind time, the space
                // in which the inverse bind matrices start.
                const Point3 w = verts[v] * sm.data->initTM;
                const simbvh::Vec3 g = ToFile(simbvh::Vec3{w.x, w.y, w.z});
                positions.push_back(F(g.x)), positions.push_back(F(g.y)),
                    positions.push_back(F(g.z));
                // The four strongest influences on joints, their weights summing to one.
                std::vector<std::pair<float, int>> in;
                // The influences of all vertices lie in one array; those of vertex v run from
                // first[v] up to, but not including, first[v + 1].
                for (std::uint32_t k = sm.data->first[v]; k < sm.data->first[v + 1]; ++k) {
                    const SkinModifier::Influence& f = sm.data->influences[k];
                    const int at = slot[static_cast<std::size_t>(f.bone)];
                    if (f.weight > 0 && at >= 0) in.push_back({f.weight, at});
                }
                // Ties are broken by joint position, so which influences survive the cut to four
                // does not depend on the order they were stored in.
                std::sort(in.begin(), in.end(), [](const auto& a, const auto& b) {
                    return a.first > b.first || (a.first == b.first && a.second < b.second);
                });
                if (in.size() > 4) in.resize(4);
                // Summed after the cut, so the weights kept are scaled up to one. Weights 0.5,
                // 0.2, 0.1, 0.1, 0.1 lose the last, total 0.9, and are written as about 0.556,
                // 0.222, 0.111, 0.111.
                double total = 0;
                for (const auto& [weight, at] : in) total += weight;
                // With nothing to normalise, the vertex is bound fully to the root, which also
                // avoids a division by zero.
                if (in.empty() || !(total > 0)) in = {{1.0f, rootSlot}}, total = 1;
                for (std::size_t k = 0; k < 4; ++k) {
                    // The cast cannot overflow because larger skins were skipped above. Unused
                    // places get joint 0 with weight 0, since every vertex must fill all four.
                    joints.push_back(k < in.size() ? static_cast<std::uint16_t>(in[k].second) : 0);
                    weights.push_back(k < in.size() ? F(in[k].first / total) : 0.0f);
                }
            }
            // Corner order is kept as it is: the axis change is a rotation, not a mirror, so the
            // winding and the facing of the triangles survive.
            std::vector<std::uint32_t> indices;
            for (const TriMeshObject::Face& f : sm.mesh->Faces())
                for (int v : f.v) indices.push_back(static_cast<std::uint32_t>(v));
            std::vector<double> lo, hi;
            // glTF requires min and max on the POSITION accessor, and they have to match the
            // floats as stored, so they are taken from the converted values.
            Bounds(positions, 3, lo, hi);
            tinygltf::Primitive prim;
            prim.mode = TINYGLTF_MODE_TRIANGLES;
            prim.attributes["POSITION"] =
                buffers.Accessor(positions, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3,
                                 verts.size(), TINYGLTF_TARGET_ARRAY_BUFFER, lo, hi);
            prim.attributes["JOINTS_0"] =
                buffers.Accessor(joints, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, TINYGLTF_TYPE_VEC4,
                                 verts.size(), TINYGLTF_TARGET_ARRAY_BUFFER);
            prim.attributes["WEIGHTS_0"] =
                buffers.Accessor(weights, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC4,
                                 verts.size(), TINYGLTF_TARGET_ARRAY_BUFFER);
            prim.indices =
                buffers.Accessor(indices, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, TINYGLTF_TYPE_SCALAR,
                                 indices.size(), TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
            tinygltf::Mesh mesh;
            mesh.name = sm.name;
            mesh.primitives.push_back(prim);
            model.meshes.push_back(mesh);
            tinygltf::Node node;
            node.name = sm.name;
            node.mesh = static_cast<int>(model.meshes.size()) - 1;
            node.skin = skinIndex;
            // Mesh nodes go after the joints, which leaves the joint indices 0 .. n-1 valid. The
            // node has no transform of its own, as the vertices are already in world placement.
            model.nodes.push_back(node);
            scene.nodes.push_back(static_cast<int>(model.nodes.size()) - 1);
        }
    }
}

// Passing through F rounds to float precision and rejects a number that is not finite, even though
// the node stores doubles.
std::vector<double> Translation(const simbvh::Vec3& host) {
    const simbvh::Vec3 g = ToFile(host);
    return {F(g.x), F(g.y), F(g.z)};
}

std::vector<double> Rotation(const simbvh::Mat3& host) {
    const std::array<double, 4> q = Quaternion(ToFile(host));
    return {q[0], q[1], q[2], q[3]};
}

// The order matters: joint nodes come first because animation channels, skins and child lists use
// joint indices as node indices, the rest skin needs to know whether AddMeshes wrote one, and the
// buffer is closed last.
void Build(const Take& take, const GltfExportOptions& opt, tinygltf::Model& model) {
    model.asset.version = "2.0";
    model.asset.generator = "dravolin-sim (tinygltf)";
    Buffers buffers(model);
    tinygltf::Scene scene;
    const std::vector<std::string> names = JointNames(take);
    // The joints are nodes 0 .. n-1, in the take's order.
    for (std::size_t i = 0; i < take.joints.size(); ++i) {
        const TakeJoint& j = take.joints[i];
        tinygltf::Node node;
        node.name = names[i];
        // The take's child indices can be copied unchanged because joint i becomes node i.
        node.children = j.children;
        // A joint with a held translation gets that value here and no translation channel below;
        // any other starts at its rest translation and is animated.
        node.translation = Translation(HeldTranslation(take, j).value_or(j.restTranslation));
        node.rotation = Rotation(j.restRotation);
        model.nodes.push_back(node);
    }
    // Joint 0 is taken as the root, and the other joints are reached through its children.
    scene.nodes.push_back(0);

    if (take.keyed) {
        tinygltf::Animation anim;
        anim.name = "take";
        std::vector<float> times;
        // Multiplying by the frame number rather than adding up steps keeps rounding from building
        // up: at 0.04 s per frame, frame 25 falls at 1 s.
        for (long long f = 0; f < take.frames; ++f) times.push_back(F(f * opt.frameTime));
        // All samplers share this one time accessor. glTF requires min and max on it; the times
        // ascend, so the first and last are the bounds.
        const int input = buffers.Accessor(times, TINYGLTF_COMPONENT_TYPE_FLOAT,
                                           TINYGLTF_TYPE_SCALAR, times.size(), 0, {times.front()},
                                           {times.back()});
        // Adds a sampler and the channel that uses it. The values must hold one element per key
        // time, since the count is taken from times.
        const auto channel = [&](int node, const char* path, const std::vector<float>& values,
                                 int type) {
            tinygltf::AnimationSampler s;
            s.input = input;
            s.interpolation = "LINEAR";
            s.output = buffers.Accessor(values, TINYGLTF_COMPONENT_TYPE_FLOAT, type, times.size(), 0);
            anim.samplers.push_back(s);
            tinygltf::AnimationChannel c;
            c.sampler = static_cast<int>(anim.samplers.size()) - 1;
            c.target_node = node;
            c.target_path = path;
            anim.channels.push_back(c);
        };
        for (std::size_t i = 0; i < take.joints.size(); ++i) {
            const TakeJoint& j = take.joints[i];
            // The same test that chose the node's translation above, so each joint has either a
            // fixed value or a channel.
            if (!HeldTranslation(take, j)) {
                std::vector<float> values;
                for (const simbvh::Vec3& t : j.translations) {
                    const simbvh::Vec3 g = ToFile(t);
                    values.push_back(F(g.x)), values.push_back(F(g.y)), values.push_back(F(g.z));
                }
                channel(static_cast<int>(i), "translation", values, TINYGLTF_TYPE_VEC3);
            }
            std::vector<float> values;
            // Starting from the identity gives the first key a w that is not negative.
            std::array<double, 4> prev{0, 0, 0, 1};
            for (const simbvh::Mat3& r : j.rotations) {
                // Quaternion picks its sign by branch, so neighbouring keys can come out opposed.
                // After a key (0, 0, 0.906, -0.423), a turn of 230 degrees about z, 250 degrees
                // comes out as (0, 0, -0.819, 0.574). The dot product is about -0.985, so it is
                // stored as (0, 0, 0.819, -0.574), the same rotation.
                std::array<double, 4> q = Quaternion(ToFile(r));
                // The nearer of q and -q to the previous key, so no key turns the long way.
                if (q[0] * prev[0] + q[1] * prev[1] + q[2] * prev[2] + q[3] * prev[3] < 0)
                    for (double& v : q) v = -v;
                // Holds the key after any sign change, so each key is compared with what was
                // actually written before it.
                prev = q;
                for (double v : q) values.push_back(F(v));
            }
            channel(static_cast<int>(i), "rotation", values, TINYGLTF_TYPE_VEC4);
        }
        model.animations.push_back(std::move(anim));
    }
    AddMeshes(take, names, model, buffers, scene);
    // Covers both a scene without a suitable mesh and one whose skins were all skipped, so the
    // file has a skin in either case.
    if (model.skins.empty()) AddRestSkin(take, names[0], model, buffers);
    buffers.Finish();
    model.scenes.push_back(scene);
    model.defaultScene = 0;
}

}  // namespace

// Checks the input, builds the model in memory, then serialises it. The output vector is replaced
// only on success; after a failure it still holds what it had before.
bool WriteGltfBinary(const Take& take, const GltfExportOptions& opt, std::vector<std::uint8_t>& out,
                     std::string* error) {
    // The builders read joint 0 and its name without checking, so an empty take has to stop here.
    if (take.joints.empty()) return Fail(error, "the take has no joints");
    if (!(std::isfinite(opt.frameTime) && opt.frameTime > 0))
        return Fail(error, "the frame time must be positive");
    tinygltf::Model model;
    try {
        Build(take, opt, model);
    } catch (const NotFinite&) {
        return Fail(error, "a value beyond the float range: a glTF file cannot hold it");
    }
    std::ostringstream stream;
    tinygltf::TinyGLTF writer;
    // The last two arguments turn pretty printing off and the binary container on.
    if (!writer.WriteGltfSceneToStream(&model, stream, false, true))
        return Fail(error, "the glTF writer failed");
    const std::string bytes = stream.str();
    out.assign(bytes.begin(), bytes.end());
    return true;
}

#endif

}  // namespace sim
