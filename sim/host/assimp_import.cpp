// Character import through Assimp: plan the whole import from the file first, then build it.
#include "sim/host/assimp_import.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "sim/host/host_app.h"
#include "sim/host/notify.h"

#ifdef DV_HAVE_ASSIMP
#include <assimp/DefaultIOSystem.h>
#include <assimp/commonMetaData.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <assimp/Importer.hpp>
#endif

namespace sim {

std::optional<Matrix3> FileToHostAxes(const FileAxes& a, float unit) {
    if (!std::isfinite(unit) || unit <= 0) return std::nullopt;
    const int axis[3] = {a.right, a.up, a.front};
    const int sign[3] = {a.rightSign, a.upSign, a.frontSign};
    bool seen[3] = {false, false, false};
    for (int i = 0; i < 3; ++i) {
        if (axis[i] < 0 || axis[i] > 2 || seen[axis[i]]) return std::nullopt;
        if (sign[i] != 1 && sign[i] != -1) return std::nullopt;
        seen[axis[i]] = true;
    }
    // Right goes to host +X, up to host +Z, front to host -Y.
    const Point3 target[3] = {Point3(1, 0, 0), Point3(0, 0, 1), Point3(0, -1, 0)};
    Point3 rows[3];
    for (int i = 0; i < 3; ++i) rows[axis[i]] = target[i] * (static_cast<float>(sign[i]) * unit);
    return Matrix3(rows[0], rows[1], rows[2], Point3());
}

#ifndef DV_HAVE_ASSIMP

bool AssimpImportAvailable() {
    return false;
}

bool ImportAssimpFile(const std::string& path, const AssimpImportOptions&, AssimpImportResult*,
                      std::string* error) {
    if (error) *error = path + ": this build reads BVH files only (no Assimp)";
    return false;
}

#else

bool AssimpImportAvailable() {
    return true;
}

namespace {

namespace fs = std::filesystem;

struct ImportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Refuse(const std::string& why) {
    throw ImportError(why);
}

// ---------------------------------------------------------------- affine arithmetic

// An affine transform in double precision, row vectors: rows 0 to 2 the linear part, row 3 the
// translation; A * B applies A first.
struct Aff {
    double r[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
};

Aff operator*(const Aff& a, const Aff& b) {
    Aff c;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            double v = i == 3 ? b.r[3][j] : 0.0;
            for (int k = 0; k < 3; ++k) v += a.r[i][k] * b.r[k][j];
            c.r[i][j] = v;
        }
    }
    return c;
}

double Det(const Aff& a) {
    const auto& m = a.r;
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

double Largest(const Aff& a, int rows = 4) {
    double big = 0;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < 3; ++j) big = std::max(big, std::fabs(a.r[i][j]));
    return big;
}

bool Finite(const Aff& a) {
    for (const auto& row : a.r)
        for (double v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

// False for a singular (or numerically singular) linear part.
bool Invert(const Aff& a, Aff& out) {
    const double scale = Largest(a, 3);
    const double det = Det(a);
    if (!(scale > 0) || !std::isfinite(det) || std::fabs(det) <= 1e-12 * scale * scale * scale)
        return false;
    const auto& m = a.r;
    Aff inv;
    inv.r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    inv.r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    inv.r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    inv.r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    inv.r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    inv.r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    inv.r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    inv.r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    inv.r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    for (int j = 0; j < 3; ++j)
        inv.r[3][j] = -(m[3][0] * inv.r[0][j] + m[3][1] * inv.r[1][j] + m[3][2] * inv.r[2][j]);
    out = inv;
    return Finite(out);
}

Aff Translation(const double t[3]) {
    Aff a;
    for (int j = 0; j < 3; ++j) a.r[3][j] = t[j];
    return a;
}

Aff LinearPart(const Aff& a) {
    Aff l = a;
    for (double& v : l.r[3]) v = 0;
    return l;
}

// Assimp's matrices take column vectors (translation in the fourth column); its projective row is
// ignored.
Aff FromAssimp(const aiMatrix4x4& m) {
    Aff a;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a.r[i][j] = m[j][i];
    a.r[3][0] = m.a4;
    a.r[3][1] = m.b4;
    a.r[3][2] = m.c4;
    return a;
}

Matrix3 ToMatrix3(const Aff& a) {
    auto row = [&](int i) {
        return Point3(static_cast<float>(a.r[i][0]), static_cast<float>(a.r[i][1]),
                      static_cast<float>(a.r[i][2]));
    };
    return Matrix3(row(0), row(1), row(2), row(3));
}

bool Near(const Aff& a, const Aff& b) {
    const double tol = 1e-4 * (1.0 + std::max(Largest(a), Largest(b)));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::fabs(a.r[i][j] - b.r[i][j]) > tol) return false;
    return true;
}

// A rotation times a uniform positive scale: sets *scale.
bool IsSimilarity(const Aff& a, double* scale) {
    const double det = Det(a);
    if (!(det > 0)) return false;
    const double s = std::cbrt(det);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double dot = 0;
            for (int k = 0; k < 3; ++k) dot += a.r[i][k] * a.r[j][k];
            if (std::fabs(dot / (s * s) - (i == j ? 1.0 : 0.0)) > 1e-4) return false;
        }
    }
    *scale = s;
    return true;
}

// ---------------------------------------------------------------- reading

// File access confined to the model's folder: the file itself and whatever lies in its folder or
// below it (symbolic links followed), read only.
class ConfinedIOSystem : public Assimp::DefaultIOSystem {
  public:
    ConfinedIOSystem(fs::path file, fs::path dir) : file_(std::move(file)), dir_(std::move(dir)) {}

    bool Exists(const char* path) const override {
        return Allowed(path) && Assimp::DefaultIOSystem::Exists(path);
    }
    Assimp::IOStream* Open(const char* path, const char* mode = "rb") override {
        const std::string m = mode ? mode : "";
        if (m.find_first_of("wa+") != std::string::npos || !Allowed(path)) return nullptr;
        return Assimp::DefaultIOSystem::Open(path, "rb");
    }

  private:
    bool Allowed(const char* path) const {
        if (path == nullptr || *path == 0) return false;
        std::error_code ec;
        const fs::path p = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
        if (ec) return false;
        if (p == file_) return true;
        auto [d, q] = std::mismatch(dir_.begin(), dir_.end(), p.begin(), p.end());
        return d == dir_.end() && q != p.end();
    }

    fs::path file_, dir_;
};

enum class Reader { Fbx, Gltf2, Gltf, Collada, X, Other };

Reader ReaderOf(const aiScene& s, const std::string& ext, std::string* name) {
    std::string format;
    if (s.mMetaData) {
        aiString v;
        if (s.mMetaData->Get(AI_METADATA_SOURCE_FORMAT, v)) format = v.C_Str();
    }
    struct Known {
        const char* metadata;
        const char* ext;
        Reader reader;
        const char* name;
    };
    static const Known kKnown[] = {
        {"FBX", ".fbx", Reader::Fbx, "FBX"},
        {"glTF2", ".glb", Reader::Gltf2, "glTF 2"},
        {"glTF Importer", ".gltf", Reader::Gltf, "glTF"},
        {"Collada", ".dae", Reader::Collada, "Collada"},
        {"XFile", ".x", Reader::X, "X"},
    };
    for (const Known& k : kKnown) {
        if (format.empty() ? ext == k.ext : format.find(k.metadata) != std::string::npos) {
            *name = k.name;
            return k.reader;
        }
    }
    *name = format.empty() ? ext.substr(ext.empty() ? 0 : 1) : format;
    return Reader::Other;
}

template <class T>
bool MetaNumber(const aiScene& s, const char* key, T* out) {
    if (!s.mMetaData) return false;
    for (unsigned i = 0; i < s.mMetaData->mNumProperties; ++i) {
        if (std::string(s.mMetaData->mKeys[i].C_Str()) != key) continue;
        const aiMetadataEntry& e = s.mMetaData->mValues[i];
        if (e.mData == nullptr) return false;
        switch (e.mType) {
            case AI_INT32:
                *out = static_cast<T>(*static_cast<const int32_t*>(e.mData));
                return true;
            case AI_FLOAT:
                *out = static_cast<T>(*static_cast<const float*>(e.mData));
                return true;
            case AI_DOUBLE:
                *out = static_cast<T>(*static_cast<const double*>(e.mData));
                return true;
            default:
                return false;
        }
    }
    return false;
}

// The file's axes and unit (host centimetres per file unit) for the reader.
void AxesAndUnit(const aiScene& s, Reader reader, FileAxes* axes, double* unit) {
    *axes = FileAxes{};
    *unit = 1.0;
    switch (reader) {
        case Reader::Fbx: {
            struct Field {
                const char* key;
                int* value;
            };
            const Field fields[] = {
                {"UpAxis", &axes->up},       {"UpAxisSign", &axes->upSign},
                {"FrontAxis", &axes->front}, {"FrontAxisSign", &axes->frontSign},
                {"CoordAxis", &axes->right}, {"CoordAxisSign", &axes->rightSign}};
            for (const Field& f : fields) {
                double v = 0;
                if (MetaNumber(s, f.key, &v)) {
                    if (!std::isfinite(v) || std::fabs(v) > 8)
                        Refuse(std::string("its ") + f.key + " setting is not an axis");
                    *f.value = static_cast<int>(v);
                }
            }
            // Signs are stored as any number; only their sign counts.
            for (int* sign : {&axes->upSign, &axes->frontSign, &axes->rightSign})
                if (*sign != 0) *sign = *sign > 0 ? 1 : -1;
            double u = 1;
            if (MetaNumber(s, "UnitScaleFactor", &u)) {
                if (!std::isfinite(u) || u <= 0)
                    Refuse("its UnitScaleFactor is not a positive number");
                *unit = u;
            }
            break;
        }
        case Reader::Gltf2:
        case Reader::Gltf:
        case Reader::Collada:
            *unit = 100.0;  // metres
            break;
        case Reader::X:
        case Reader::Other:
            break;
    }
}

// Whether a file's root node is one the reader made up to hold the file's top nodes (rather than
// a node of the file): always for FBX and Collada, "ROOT" for glTF (several top nodes), and the
// names the readers make up ("$dummy_root", "<BlenderRoot>", ...), which files the library wrote
// carry on.
bool IsContainer(Reader reader, const std::string& name) {
    switch (reader) {
        case Reader::Fbx:
        case Reader::Collada:
            return true;
        case Reader::Gltf2:
        case Reader::Gltf:
            if (name == "ROOT") return true;
            [[fallthrough]];
        default:
            return !name.empty() && (name[0] == '$' || name[0] == '<');
    }
}

std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s.empty() ? std::string("the reader gave no reason") : s;
}

// ---------------------------------------------------------------- the plan

struct FileNode {
    const aiNode* ai = nullptr;
    int parent = -1;  // index of the parent (-1 for the root)
    int depth = 0;
    std::string name;
    Aff local, world;  // in the file: to the parent's space, to the file's world
    std::vector<int> children;
    std::vector<unsigned> meshes;
    bool bone = false;
    bool keep = true;
};

// A mesh placed by a node, bound to a skin group (-1: not skinned).
struct Instance {
    int node = -1;
    unsigned mesh = 0;
    int group = -1;
    Aff meshBind;                // in the file's world
    std::vector<int> boneNodes;  // per aiBone of the mesh
    std::vector<Aff> boneBinds;  // per aiBone, in the file's world
};

// Meshes that agree on every bone they share: one skin.
struct SkinGroup {
    std::map<int, Aff> binds;      // node -> bind transform in the file's world (weighted bones)
    std::vector<int> skeleton;     // bone nodes, pre-order
    std::vector<int> skinBones;    // nodes added to the skin (with a bind), pre-order
    std::map<int, int> skinIndex;  // node -> index in skinBones
};

class Planner {
  public:
    Planner(const aiScene& s, Reader reader) : s_(s), reader_(reader) {}

    void Read() {
        ReadNodes();
        ReadInstances();
        FindSkeletons();
    }

    std::vector<FileNode> nodes;
    std::vector<Instance> instances;
    std::vector<SkinGroup> groups;

  private:
    void ReadNodes() {
        if (s_.mRootNode == nullptr) Refuse("it holds no nodes");
        std::unordered_set<const aiNode*> seen;
        std::vector<std::pair<const aiNode*, int> > stack{{s_.mRootNode, -1}};
        while (!stack.empty()) {
            auto [ai, parent] = stack.back();
            stack.pop_back();
            if (ai == nullptr) Refuse("a node of its hierarchy is missing");
            if (!seen.insert(ai).second) Refuse("its node hierarchy loops");
            if (nodes.size() >= kMaxNodes) Refuse("it holds more than a million nodes");
            FileNode n;
            n.ai = ai;
            n.parent = parent;
            n.name = ai->mName.C_Str();
            n.local = FromAssimp(ai->mTransformation);
            if (!Finite(n.local))
                Refuse("node '" + n.name + "' has a transform that is not finite");
            const int index = static_cast<int>(nodes.size());
            if (parent >= 0) {
                n.depth = nodes[static_cast<std::size_t>(parent)].depth + 1;
                n.world = n.local * nodes[static_cast<std::size_t>(parent)].world;
                nodes[static_cast<std::size_t>(parent)].children.push_back(index);
            } else {
                n.world = n.local;
            }
            for (unsigned i = 0; i < ai->mNumMeshes; ++i) {
                if (ai->mMeshes == nullptr || ai->mMeshes[i] >= s_.mNumMeshes)
                    Refuse("node '" + n.name + "' names a mesh the file does not hold");
                n.meshes.push_back(ai->mMeshes[i]);
            }
            nodes.push_back(std::move(n));
            if (ai->mNumChildren > 0 && ai->mChildren == nullptr)
                Refuse("node '" + nodes.back().name + "' has children that are missing");
            for (unsigned i = ai->mNumChildren; i-- > 0;)
                stack.emplace_back(ai->mChildren[i], index);
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].name.empty()) nodes[i].name = "Node " + std::to_string(i);
            byName_.emplace(nodes[i].ai->mName.C_Str(), static_cast<int>(i));
        }
    }

    // The mesh's placement in the file's world when it was bound (see the header).
    Aff MeshBind(int node) const {
        switch (reader_) {
            case Reader::Fbx:
                return nodes[static_cast<std::size_t>(node)].world;
            case Reader::Collada:
                return nodes[0].local;
            default:
                return Aff{};
        }
    }

    void ReadInstances() {
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            for (unsigned m : nodes[n].meshes) {
                const aiMesh* mesh = s_.mMeshes ? s_.mMeshes[m] : nullptr;
                if (mesh == nullptr) Refuse("mesh " + std::to_string(m) + " is missing");
                Instance in;
                in.node = static_cast<int>(n);
                in.mesh = m;
                in.meshBind = MeshBind(in.node);
                if (mesh->mNumBones > 0) ReadBones(*mesh, in);
                instances.push_back(std::move(in));
            }
        }
    }

    void ReadBones(const aiMesh& mesh, Instance& in) {
        const std::string what = "mesh '" + std::string(mesh.mName.C_Str()) + "'";
        if (mesh.mBones == nullptr) Refuse(what + " has bones that are missing");
        for (unsigned b = 0; b < mesh.mNumBones; ++b) {
            const aiBone* bone = mesh.mBones[b];
            if (bone == nullptr) Refuse(what + " has a bone that is missing");
            const std::string name = bone->mName.C_Str();
            auto it = byName_.find(name);
            if (it == byName_.end())
                Refuse(what + " is skinned to '" + name + "', which is not a node of the file");
            const Aff offset = FromAssimp(bone->mOffsetMatrix);
            Aff bind;
            if (!Finite(offset) || !Invert(offset, bind))
                Refuse(what + ": the bind matrix of bone '" + name + "' is not invertible");
            in.boneNodes.push_back(it->second);
            in.boneBinds.push_back(bind * in.meshBind);
        }
        // One skin per set of meshes that agree on their shared bones.
        for (std::size_t g = 0; g < groups.size() && in.group < 0; ++g) {
            bool agree = true;
            for (std::size_t b = 0; b < in.boneNodes.size() && agree; ++b) {
                auto it = groups[g].binds.find(in.boneNodes[b]);
                if (it != groups[g].binds.end() && !Near(it->second, in.boneBinds[b]))
                    agree = false;
            }
            if (agree) in.group = static_cast<int>(g);
        }
        if (in.group < 0) {
            in.group = static_cast<int>(groups.size());
            groups.emplace_back();
        }
        for (std::size_t b = 0; b < in.boneNodes.size(); ++b)
            groups[static_cast<std::size_t>(in.group)].binds.emplace(in.boneNodes[b],
                                                                     in.boneBinds[b]);
    }

    int CommonAncestor(int a, int b) const {
        while (nodes[static_cast<std::size_t>(a)].depth > nodes[static_cast<std::size_t>(b)].depth)
            a = nodes[static_cast<std::size_t>(a)].parent;
        while (nodes[static_cast<std::size_t>(b)].depth > nodes[static_cast<std::size_t>(a)].depth)
            b = nodes[static_cast<std::size_t>(b)].parent;
        while (a != b) {
            a = nodes[static_cast<std::size_t>(a)].parent;
            b = nodes[static_cast<std::size_t>(b)].parent;
        }
        return a;
    }

    // Every bone, and every node from it up to the skeleton's top (the bones' lowest common
    // ancestor); skeleton nodes without a weight below a bound parent take a bind from it.
    void FindSkeletons() {
        for (SkinGroup& g : groups) {
            int top = g.binds.begin()->first;
            for (const auto& [node, bind] : g.binds) top = CommonAncestor(top, node);
            std::set<int> members;
            for (const auto& [node, bind] : g.binds) {
                for (int n = node; n >= 0; n = nodes[static_cast<std::size_t>(n)].parent) {
                    members.insert(n);
                    if (n == top) break;
                }
            }
            g.skeleton.assign(members.begin(), members.end());  // indices are pre-order
            for (int n : g.skeleton) {
                nodes[static_cast<std::size_t>(n)].bone = true;
                if (g.binds.count(n) == 0) {
                    const int p = nodes[static_cast<std::size_t>(n)].parent;
                    auto parentBind = g.binds.find(p);
                    if (p < 0 || members.count(p) == 0 || parentBind == g.binds.end()) continue;
                    g.binds.emplace(n,
                                    nodes[static_cast<std::size_t>(n)].local * parentBind->second);
                }
                g.skinIndex[n] = static_cast<int>(g.skinBones.size());
                g.skinBones.push_back(n);
            }
        }
    }

    static constexpr std::size_t kMaxNodes = 1000000;
    const aiScene& s_;
    Reader reader_;
    std::unordered_multimap<std::string, int> byName_;
};

// ---------------------------------------------------------------- conversion to the host

// p_host = p_file * G with G = [L | t]; L a similarity (K in the header) and t the translation the
// folded root brings. Host forms of the file's matrices follow from it.
struct HostFrame {
    Aff L, Linv;
    double t[3] = {0, 0, 0};
    Aff G() const { return L * Translation(t); }
    Aff local(const Aff& m) const { return Linv * m * L; }    // node space to node space
    Aff world(const Aff& m) const { return Linv * m * G(); }  // node space to the file's world
    Point3 point(const aiVector3D& v) const {
        Aff p;
        const double row[3] = {v.x, v.y, v.z};
        p = Translation(row) * L;
        return Point3(static_cast<float>(p.r[3][0]), static_cast<float>(p.r[3][1]),
                      static_cast<float>(p.r[3][2]));
    }
};

// The geometry of one host mesh object, merged over a node's meshes of one skin group.
struct MeshPlan {
    int group = -1;
    std::vector<Point3> verts;
    std::vector<TriMeshObject::Face> faces;
    std::vector<std::vector<SkinModifier::Influence> > influences;
    Aff meshBind;
};

void AddGeometry(const aiMesh& mesh, const Instance& in, const HostFrame& frame, bool flip,
                 const SkinGroup* group, MeshPlan& out) {
    const std::string what = "mesh '" + std::string(mesh.mName.C_Str()) + "'";
    if (mesh.mNumVertices > 0 && mesh.mVertices == nullptr) Refuse(what + " has no vertices");
    if (mesh.mNumFaces > 0 && mesh.mFaces == nullptr) Refuse(what + " has no faces");
    const std::size_t base = out.verts.size();
    if (base + mesh.mNumVertices > (std::size_t{1} << 31)) Refuse(what + " has too many vertices");
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        const aiVector3D& p = mesh.mVertices[v];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            Refuse(what + " has a vertex that is not finite");
        out.verts.push_back(frame.point(p));
    }
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        if (face.mNumIndices != 3) continue;  // points and lines are not drawn
        if (face.mIndices == nullptr) Refuse(what + " has a face without indices");
        TriMeshObject::Face t;
        for (int k = 0; k < 3; ++k) {
            if (face.mIndices[k] >= mesh.mNumVertices)
                Refuse(what + " has a face naming a vertex it does not hold");
            t.v[k] = static_cast<int>(base + face.mIndices[k]);
        }
        if (flip) std::swap(t.v[1], t.v[2]);
        out.faces.push_back(t);
    }
    if (group == nullptr) return;
    out.influences.resize(out.verts.size());
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const aiBone& bone = *mesh.mBones[b];
        const int skinBone = group->skinIndex.at(in.boneNodes[b]);
        if (bone.mNumWeights > 0 && bone.mWeights == nullptr)
            Refuse(what + ": the weights of bone '" + bone.mName.C_Str() + "' are missing");
        for (unsigned w = 0; w < bone.mNumWeights; ++w) {
            const aiVertexWeight& vw = bone.mWeights[w];
            if (vw.mVertexId >= mesh.mNumVertices)
                Refuse(what + ": bone '" + bone.mName.C_Str() +
                       "' weighs a vertex it does not hold");
            if (!std::isfinite(vw.mWeight) || vw.mWeight < 0)
                Refuse(what + ": bone '" + bone.mName.C_Str() +
                       "' has a weight that is not a "
                       "non-negative number");
            if (vw.mWeight == 0) continue;
            auto& list = out.influences[base + vw.mVertexId];
            auto same = std::find_if(list.begin(), list.end(),
                                     [&](const auto& i) { return i.bone == skinBone; });
            if (same != list.end())
                same->weight += vw.mWeight;
            else
                list.push_back({skinBone, vw.mWeight});
        }
    }
}

std::string Extension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool Import(const std::string& path, const AssimpImportOptions& opt, AssimpImportResult* result) {
    if (!std::isfinite(opt.scale) || opt.scale <= 0) Refuse("the scale must be positive");
    if (opt.parent != nullptr && !opt.parent->InScene())
        Refuse("the parent node is not in the scene");
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec || !fs::exists(file, ec)) Refuse("cannot read (no such file)");
    if (!fs::is_regular_file(file, ec)) Refuse("cannot read (not a file)");
    const std::uintmax_t bytes = fs::file_size(file, ec);
    if (ec) Refuse("cannot read (" + ec.message() + ")");
    if (bytes > kMaxCharacterFileBytes) Refuse("the file is larger than 1 GiB");
    fs::path dir = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);

    Assimp::Importer importer;
    importer.SetIOHandler(new ConfinedIOSystem(file, dir));  // the importer owns it
    // No made-up geometry for skeletons without meshes; FBX pivots folded into the nodes; nothing
    // of what the scene does not use is read where the reader can skip it.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_MATERIALS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_TEXTURES, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_ANIMATIONS, false);
    importer.SetPropertyInteger(AI_CONFIG_PP_RVC_FLAGS,
                                aiComponent_NORMALS | aiComponent_TANGENTS_AND_BITANGENTS |
                                    aiComponent_COLORS | aiComponent_TEXCOORDS |
                                    aiComponent_ANIMATIONS | aiComponent_TEXTURES |
                                    aiComponent_MATERIALS);
    const unsigned steps = aiProcess_ValidateDataStructure | aiProcess_RemoveComponent |
                           aiProcess_Triangulate | aiProcess_JoinIdenticalVertices;
    const aiScene* scene = importer.ReadFile(path, steps);
    if (scene == nullptr) Refuse(OneLine(importer.GetErrorString()));

    AssimpImportResult r;
    const Reader reader = ReaderOf(*scene, Extension(path), &r.format);
    double unit = 1;
    AxesAndUnit(*scene, reader, &r.axes, &unit);
    const auto axes = FileToHostAxes(r.axes, 1.0f);
    if (!axes) Refuse("its axis settings do not form an axis system");
    unit *= opt.scale;

    Planner plan(*scene, reader);
    plan.Read();
    std::vector<FileNode>& nodes = plan.nodes;
    std::set<std::string> cameraAndLightNames;
    for (unsigned i = 0; i < scene->mNumCameras; ++i)
        if (scene->mCameras && scene->mCameras[i])
            cameraAndLightNames.insert(scene->mCameras[i]->mName.C_Str());
    for (unsigned i = 0; i < scene->mNumLights; ++i)
        if (scene->mLights && scene->mLights[i])
            cameraAndLightNames.insert(scene->mLights[i]->mName.C_Str());

    // The host frame: the axis change and unit, with the root folded in when it is the reader's
    // container.
    HostFrame frame;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) frame.L.r[i][j] = axes->m[i][j] * unit;
    FileNode& root = nodes[0];
    root.keep = root.bone || !root.meshes.empty() || !IsContainer(reader, root.name);
    Aff foldIntoTops;  // the part of the dropped root's transform that the top nodes take
    double rootScale = 1;
    if (!root.keep) {
        if (IsSimilarity(root.local, &rootScale)) {
            const Aff g = LinearPart(root.local) * frame.L;
            const Aff t = Translation(root.local.r[3]) * frame.L;
            frame.L = g;
            for (int j = 0; j < 3; ++j) frame.t[j] = t.r[3][j];
        } else {
            foldIntoTops = root.local;
        }
    }
    if (!Invert(frame.L, frame.Linv)) Refuse("its unit or axes cannot be inverted");
    r.unit = static_cast<float>(unit * rootScale);
    const bool flip = Det(frame.L) < 0;
    // The file's world of a matrix, without the folded root: what the frame converts.
    Aff rootInverse;
    if (!root.keep && !Invert(root.local, rootInverse)) Refuse("its root transform is singular");
    const Aff toFrame = !root.keep ? rootInverse * foldIntoTops : Aff{};
    const auto hostWorld = [&](const Aff& fileWorld) {
        return ToMatrix3(frame.world(fileWorld * toFrame));
    };

    // Which nodes come into the scene and what they hold.
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        FileNode& n = nodes[i];
        if (!n.bone && n.meshes.empty() && n.children.empty() &&
            cameraAndLightNames.count(n.ai->mName.C_Str()))
            n.keep = false;
    }
    // Per node: its host meshes, one per skin group (unskinned first).
    std::vector<std::vector<MeshPlan> > meshPlans(nodes.size());
    for (const Instance& in : plan.instances) {
        auto& list = meshPlans[static_cast<std::size_t>(in.node)];
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const MeshPlan& m) { return m.group == in.group; });
        if (it == list.end()) {
            list.push_back(MeshPlan{});
            list.back().group = in.group;
            list.back().meshBind = in.meshBind;
            it = list.end() - 1;
        }
        const SkinGroup* g =
            in.group >= 0 ? &plan.groups[static_cast<std::size_t>(in.group)] : nullptr;
        AddGeometry(*scene->mMeshes[in.mesh], in, frame, flip, g, *it);
    }
    for (auto& list : meshPlans) {
        std::erase_if(list, [](const MeshPlan& m) { return m.group < 0 && m.faces.empty(); });
        std::stable_sort(list.begin(), list.end(),
                         [](const MeshPlan& a, const MeshPlan& b) { return a.group < b.group; });
    }

    // Host local transforms.
    std::vector<Matrix3> locals(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const FileNode& n = nodes[i];
        if (!n.keep) continue;
        const bool top = n.parent < 0 || !nodes[static_cast<std::size_t>(n.parent)].keep;
        locals[i] = ToMatrix3(top ? frame.world(n.local * (n.parent < 0 ? Aff{} : foldIntoTops))
                                  : frame.local(n.local));
        if (!std::isfinite(locals[i].Determinant()))
            Refuse("node '" + n.name + "' is too large for the host");
    }

    // Build the scene: nothing below can fail.
    BroadcastNotification(NOTIFY_PRE_IMPORT);
    Host& host = TheHost();
    for (std::size_t g = 0; g < plan.groups.size(); ++g)
        r.skins.push_back(std::make_shared<SkinModifier>());
    struct SkinData {
        std::shared_ptr<SkinModifier> skin;
        std::shared_ptr<Object> mesh;
        Matrix3 initTM;
        std::vector<std::vector<SkinModifier::Influence> > influences;
    };
    std::vector<SkinData> skinData;
    std::vector<Node*> made(nodes.size(), nullptr);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const FileNode& n = nodes[i];
        if (!n.keep) continue;
        Node* parent = n.parent >= 0 ? made[static_cast<std::size_t>(n.parent)] : nullptr;
        if (parent == nullptr) parent = opt.parent;
        auto& meshes = meshPlans[i];
        std::shared_ptr<Object> obj;
        if (n.bone) {
            std::vector<Point3> tips;
            for (int c : n.children)
                if (nodes[static_cast<std::size_t>(c)].keep)
                    tips.push_back(locals[static_cast<std::size_t>(c)].GetTrans());
            const float own = locals[i].GetTrans().Length();
            obj =
                MakeBaseObject(ObjectKind::Bone, BoneObjectBox(tips, own > 0 ? own * 0.1f : 1.0f));
        } else if (meshes.empty()) {
            obj = MakeBaseObject(ObjectKind::Helper, BoneObjectBox({}, 1.0f));
        }
        Node* node = host.CreateNode(n.name, parent, obj, locals[i]);
        made[i] = node;
        r.nodes.push_back(node);
        if (n.bone) {
            node->SetBoneOn(true);
            r.bones.push_back(node);
        }
        // The first mesh on the node itself unless it is a bone; the others on child nodes.
        int children = 0;
        for (std::size_t k = 0; k < meshes.size(); ++k) {
            MeshPlan& m = meshes[k];
            Node* home = node;
            if (n.bone || k > 0) {
                ++children;
                home = host.CreateNode(
                    n.name + " Mesh" +
                        (children > 1 ? " " + std::to_string(children) : std::string()),
                    node);
                r.nodes.push_back(home);
            }
            auto tri = std::make_shared<TriMeshObject>();
            tri->SetMesh(std::move(m.verts), std::move(m.faces));  // indices checked when read
            if (m.group < 0) {
                home->SetObject(tri);
            } else {
                const auto& skin = r.skins[static_cast<std::size_t>(m.group)];
                auto derived = std::make_shared<DerivedObject>(tri);
                derived->AddModifier(skin);
                home->SetObject(derived);
                skinData.push_back({skin, tri, hostWorld(m.meshBind), std::move(m.influences)});
            }
            r.meshes.push_back(home);
        }
    }
    for (std::size_t g = 0; g < plan.groups.size(); ++g) {
        const SkinGroup& group = plan.groups[g];
        for (int n : group.skinBones)
            r.skins[g]->AddBone(made[static_cast<std::size_t>(n)], true,
                                hostWorld(group.binds.at(n)));
    }
    for (SkinData& d : skinData) d.skin->SetMeshData(d.mesh, d.initTM, d.influences);
    if (result) *result = std::move(r);
    return true;
}

}  // namespace

bool ImportAssimpFile(const std::string& path, const AssimpImportOptions& options,
                      AssimpImportResult* result, std::string* error) {
    try {
        return Import(path, options, result);
    } catch (const std::exception& e) {
        if (error) *error = path + ": " + OneLine(e.what());
    } catch (...) {
        if (error) *error = path + ": the reader failed";
    }
    return false;
}

#endif  // DV_HAVE_ASSIMP

}  // namespace sim
