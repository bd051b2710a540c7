// Character import through Assimp: plan the whole import from the file first, then build it.
#include "sim/host/assimp_import.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "sim/host/host_app.h"
#include "sim/host/notify.h"
#include "sim/host/scenefile_io.h"
#include "sim/utf8.h"

#ifdef DV_HAVE_ASSIMP
#include <assimp/DefaultIOSystem.h>
#include <assimp/commonMetaData.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <assimp/Importer.hpp>
#include <cstring>

#include "sim/host/reader_process.h"
#endif

namespace sim {

// A base of 512 MiB plus 32 bytes per byte of the file. A 10 MiB file gets 512 + 320 = 832 MiB; a
// size of 0, which ReadPlanIsolated passes when it cannot learn the real one, still gets the base.
std::uint64_t ReaderMemoryAllowance(std::uintmax_t fileBytes) {
    return (std::uint64_t{512} << 20) + 32 * static_cast<std::uint64_t>(fileBytes);
}

// Row k of the result is the host image of file axis k, scaled by unit. With right 0, up 1, front
// 2, signs of 1 and unit 1 the rows are (1, 0, 0), (0, 0, 1) and (0, -1, 0), so a file point (x,
// y, z) becomes (x, -z, y). Flipping one sign gives a mirroring matrix, which is accepted here;
// ReadPlan detects it by the determinant.
std::optional<Matrix3> FileToHostAxes(const FileAxes& a, float unit) {
    if (!std::isfinite(unit) || unit <= 0) return std::nullopt;
    const int axis[3] = {a.right, a.up, a.front};
    const int sign[3] = {a.rightSign, a.upSign, a.frontSign};
    bool seen[3] = {false, false, false};
    // Three different values from 0 to 2 form a permutation, so the loop at the end fills all
    // three rows. The range test must precede the lookup in seen.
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

std::vector<std::string> AssimpExtensions() {
    return {};
}

bool CheckAssimpFile(const std::string& path, const AssimpImportOptions&, std::vector<std::string>*,
                     std::vector<int>*, std::string* error, std::vector<Point3>*) {
    if (error) *error = path + ": this build reads BVH files only (no Assimp)";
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

// A refusal of the file with a one-line cause. The path is left out, because CheckAssimpFile and
// ImportAssimpFile put it in front when they turn the exception into *error.
struct ImportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Being noreturn, it lets callers test a pointer or range and then use the value on the next line
// without an else branch.
[[noreturn]] void Refuse(const std::string& why) {
    throw ImportError(why);
}

// ---------------------------------------------------------------- affine arithmetic

// An affine transform in double precision, row vectors: rows 0 to 2 the linear part, row 3 the
// translation; A * B applies A first.
struct Aff {
    double r[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
};

// Rows 0 to 2 are directions and take just the linear part of b; row 3 is a point and also takes
// b's translation. Moving by (1, 0, 0) and then scaling by 2 therefore gives a translation of (2,
// 0, 0).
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

// The determinant of the linear part. Its sign tells a mirroring transform (negative) from one
// that keeps handedness, which IsSimilarity and the winding flip in ReadPlan rely on.
double Det(const Aff& a) {
    const auto& m = a.r;
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Passing 3 for rows leaves the translation out. Invert needs that, since a large offset says
// nothing about whether the linear part is singular.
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
    // The determinant is compared with the cube of the largest entry because it grows with the
    // cube of the scale. A uniform scale of 0.001 has determinant 1e-9, but 1e-9 / 0.001^3 is 1,
    // so it passes; a fixed threshold would mix up small and singular. The negated comparison also
    // turns away a NaN scale.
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
    // From p' = p * L + t follows p = p' * Linv - t * Linv, so this row needs the finished rows
    // above it.
    for (int j = 0; j < 3; ++j)
        inv.r[3][j] = -(m[3][0] * inv.r[0][j] + m[3][1] * inv.r[1][j] + m[3][2] * inv.r[2][j]);
    // The result is built in a local, so out may be the same object as a. It is assigned before
    // the finiteness test: after a false from here its contents must not be used.
    out = inv;
    return Finite(out);
}

Aff Translation(const double t[3]) {
    Aff a;
    for (int j = 0; j < 3; ++j) a.r[3][j] = t[j];
    return a;
}

// Drops the translation, so that ReadPlan can fold a root's rotation and scale into the frame
// separately from its offset.
Aff LinearPart(const Aff& a) {
    Aff l = a;
    for (double& v : l.r[3]) v = 0;
    return l;
}

// Assimp's matrices take column vectors (translation in the fourth column); its projective row is
// ignored.
Aff FromAssimp(const aiMatrix4x4& m) {
    // The indices are swapped: a column-vector matrix becomes a row-vector one by transposing. The
    // offset sits in Assimp's fourth column (a4, b4, c4) and moves to row 3.
    Aff a;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a.r[i][j] = m[j][i];
    a.r[3][0] = m.a4;
    a.r[3][1] = m.b4;
    a.r[3][2] = m.c4;
    return a;
}

// The step from double to float. The arithmetic before it stays in double so that long chains of
// products and inverses lose little.
Matrix3 ToMatrix3(const Aff& a) {
    auto row = [&](int i) {
        return Point3(static_cast<float>(a.r[i][0]), static_cast<float>(a.r[i][1]),
                      static_cast<float>(a.r[i][2]));
    };
    return Matrix3(row(0), row(1), row(2), row(3));
}

// The tolerance grows with the larger matrix: entries up to 99 allow a difference of 1e-4 * 100 =
// 0.01. This absorbs the rounding that bind matrices pick up when they are stored as floats and
// inverted.
bool Near(const Aff& a, const Aff& b) {
    const double tol = 1e-4 * (1.0 + std::max(Largest(a), Largest(b)));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::fabs(a.r[i][j] - b.r[i][j]) > tol) return false;
    return true;
}

// A rotation times a uniform positive scale: sets *scale.
bool IsSimilarity(const Aff& a, double* scale) {
    // The determinant of a uniform scale s is s cubed, hence the cube root. A scale of 2 gives 8
    // and s = 2, and each row's squared length 4 / 4 is 1. Scales of 1, 1 and 8 also give s = 2,
    // but the first row yields 1 / 4 and fails. Mirrors and NaN stop at the sign test.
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

// Which file axes a linear map (a rotation times a uniform scale) takes to host +X, +Z and -Y,
// with their signs: sets *axes and gives true when every file axis lands on a host axis, false
// (leaving *axes) when the map turns them obliquely.
bool LandingAxes(const Aff& linear, double scale, FileAxes* axes) {
    FileAxes found;
    int assigned = 0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double v = linear.r[i][j] / scale;
            if (std::fabs(std::fabs(v) - 1) > 1e-4) continue;
            const int sign = v > 0 ? 1 : -1;
            // Host +X is right, +Z up, -Y front.
            if (j == 0) found.right = i, found.rightSign = sign;
            if (j == 2) found.up = i, found.upSign = sign;
            if (j == 1) found.front = i, found.frontSign = -sign;
            ++assigned;
        }
    }
    if (assigned != 3 || !FileToHostAxes(found, 1.0f)) return false;
    *axes = found;
    return true;
}

// ---------------------------------------------------------------- reading

// File access confined to the model's folder: the file itself and whatever lies in its folder or
// below it (symbolic links followed), read only.
class ConfinedIOSystem : public Assimp::DefaultIOSystem {
  public:
    // Both paths must already be canonical, as ReadPlan makes them, because Allowed compares them
    // component by component with a canonical path.
    ConfinedIOSystem(fs::path file, fs::path dir) : file_(std::move(file)), dir_(std::move(dir)) {}

    bool Exists(const char* path) const override {
        return Allowed(path) && Assimp::DefaultIOSystem::Exists(path);
    }
    // A mode that could write is turned away, and what is passed on is "rb" whatever the caller
    // asked for. The importer sees a null pointer, as for a file that cannot be opened.
    Assimp::IOStream* Open(const char* path, const char* mode = "rb") override {
        const std::string m = mode ? mode : "";
        if (m.find_first_of("wa+") != std::string::npos || !Allowed(path)) return nullptr;
        return Assimp::DefaultIOSystem::Open(path, "rb");
    }

  private:
    bool Allowed(const char* path) const {
        if (path == nullptr || *path == 0) return false;
        std::error_code ec;
        // Canonical form resolves ".." and symbolic links before the comparison, so a link or a
        // "../" that leads out of the folder is judged by where it ends.
        const fs::path p = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
        if (ec) return false;
        // The model is allowed by its own path because, when it was named through a link, its real
        // location may lie outside dir_.
        if (p == file_) return true;
        // Compares whole path components, so /a/model2/x does not count as being below /a/model.
        // The second half of the test asks for something after the folder, which excludes the
        // folder itself.
        auto [d, q] = std::mismatch(dir_.begin(), dir_.end(), p.begin(), p.end());
        return d == dir_.end() && q != p.end();
    }

    fs::path file_, dir_;
};

enum class Reader { Fbx, Gltf2, Gltf, Collada, X, Other };

// The format named in the scene's metadata decides, and the extension is used when there is none.
// A file named .fbx whose metadata says Collada is therefore treated as Collada. The result
// selects the unit, the container rule and the mesh bind rule.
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
        // Metadata is matched as a substring, since it may carry more text than the format's name;
        // an extension must match exactly, and Extension has already lowered its case.
        if (format.empty() ? ext == k.ext : format.find(k.metadata) != std::string::npos) {
            *name = k.name;
            return k.reader;
        }
    }
    *name = format.empty() ? ext.substr(ext.empty() ? 0 : 1) : format;
    return Reader::Other;
}

// Finds the first entry with this key and converts whichever of three number types it holds: an
// int32 of 1 arrives as 1.0 in a double. With a missing key, no data or another type, *out keeps
// its value, so callers can preset a default.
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
            // A setting the file lacks leaves the field at its FileAxes default. The bound of 8
            // keeps the conversion to int defined; whether the values make a valid axis system is
            // left to FileToHostAxes, which ReadPlan calls next.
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
            // Host units are centimetres, so the factor can be used directly: a file in metres
            // carries 100, one in centimetres 1.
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
    // ReadPlan drops a container root and folds its transform into the scene, provided it holds no
    // mesh and is no bone. For glTF a root named "ROOT" counts, and so do the made-up names
    // through the fall-through.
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

// The host reports one line per failure. "bad token\n" becomes "bad token", and a text of nothing
// but blanks and line breaks gets the stock sentence instead of an empty cause.
std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s.empty() ? std::string("the reader gave no reason") : s;
}

// ---------------------------------------------------------------- the file's layout

struct FileNode {
    // Points into the importer's scene, so a FileNode must not outlive the Importer in ReadPlan.
    const aiNode* ai = nullptr;
    int parent = -1;  // index of the parent (-1 for the root)
    int depth = 0;
    std::string name;
    // world is local * the parent's world, including the root's transform even when the root is
    // dropped later; hostWorld in ReadPlan takes it out again.
    Aff local, world;  // in the file: to the parent's space, to the file's world
    std::vector<int> children;
    std::vector<unsigned> meshes;
    // Set by FindSkeletons. A bone stays in the plan: ReadPlan clears keep for a container root
    // that is no bone and for bare camera and light leaves, so skins can rely on their bones
    // having a plan index.
    bool bone = false;
    bool keep = true;
};

// A space a skinned mesh is bound in: the space its offset matrices start from, or the one its
// vertices are given in. The file's own world (where its skeleton stands; through the reader's
// made-up root, which holds the file's axes and unit) or the mesh node's world. None for a mesh
// without a skin; Mixed joins meshes that differ.
enum class MeshSpace : std::uint8_t { None, File, Node, Mixed };

MeshSpace Other(MeshSpace s) {
    return s == MeshSpace::Node ? MeshSpace::File : MeshSpace::Node;
}

MeshSpace Joined(MeshSpace a, MeshSpace b) {
    return a == MeshSpace::None ? b : b == MeshSpace::None || a == b ? a : MeshSpace::Mixed;
}

// A mesh placed by a node, bound to a skin group (-1: not skinned).
struct Instance {
    int node = -1;
    unsigned mesh = 0;
    int group = -1;
    MeshSpace bindSpace = MeshSpace::None;  // where the offsets start from
    MeshSpace placement = MeshSpace::None;  // where the vertices are given
    std::vector<int> boneNodes;             // per aiBone of the mesh
    std::vector<Aff> boneBinds;             // per aiBone, in the file's world
};

// Meshes that agree on every bone they share: one skin.
struct SkinGroup {
    // Filled from the meshes' bones first; FindSkeletons then adds derived binds for skeleton
    // nodes that carry no weight.
    std::map<int, Aff> binds;      // node -> bind transform in the file's world (weighted bones)
    std::vector<int> skeleton;     // bone nodes, pre-order
    // The position in this list is the bone number that the influences use, and skinIndex is its
    // inverse. Build adds the bones to the skin in the same order.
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
        PlaceMeshes();
    }

    // The file's or the mesh node's world, as a transform in the file's world.
    Aff SpaceOf(MeshSpace space, int node) const {
        if (space == MeshSpace::Node) return nodes[static_cast<std::size_t>(node)].world;
        return IsContainer(reader_, nodes[0].name) ? nodes[0].local : Aff{};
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
            n.name = text::ValidUtf8(ai->mName.C_Str());  // the host's one rule for names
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

    void ReadInstances() {
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            for (unsigned m : nodes[n].meshes) {
                const aiMesh* mesh = s_.mMeshes ? s_.mMeshes[m] : nullptr;
                if (mesh == nullptr) Refuse("mesh " + std::to_string(m) + " is missing");
                Instance in;
                in.node = static_cast<int>(n);
                in.mesh = m;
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
            in.boneBinds.push_back(bind);  // from the offsets' space, made world below
        }
        in.bindSpace = BindSpace(in);
        const Aff space = SpaceOf(in.bindSpace, in.node);
        for (Aff& bind : in.boneBinds) bind = bind * space;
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

    // Brings both nodes to the same depth and then climbs in step. All nodes hang below the one
    // root, so the walk meets there at the latest. Both arguments must be valid indices.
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
            // binds is not empty: a group is created in ReadBones, which runs for meshes with at
            // least one bone and adds their binds straight away.
            int top = g.binds.begin()->first;
            for (const auto& [node, bind] : g.binds) top = CommonAncestor(top, node);
            std::set<int> members;
            for (const auto& [node, bind] : g.binds) {
                // Collects the path from the bone up to the top, both ends included, so unweighted
                // nodes between two bones join the skeleton.
                for (int n = node; n >= 0; n = nodes[static_cast<std::size_t>(n)].parent) {
                    members.insert(n);
                    if (n == top) break;
                }
            }
            g.skeleton.assign(members.begin(), members.end());  // indices are pre-order
            // Ascending indices put a parent before its children, so a derived bind can serve as
            // the base for the next one down. With hips and chest weighted and spine between them
            // not, spine gets spine.local * the bind of hips.
            for (int n : g.skeleton) {
                nodes[static_cast<std::size_t>(n)].bone = true;
                if (g.binds.count(n) == 0) {
                    const int p = nodes[static_cast<std::size_t>(n)].parent;
                    auto parentBind = g.binds.find(p);
                    // Such a node is a bone of the scene but not of the skin: it has no bind of
                    // its own and no bound parent to derive one from, as with an unweighted top
                    // joining two legs.
                    if (p < 0 || members.count(p) == 0 || parentBind == g.binds.end()) continue;
                    g.binds.emplace(n,
                                    nodes[static_cast<std::size_t>(n)].local * parentBind->second);
                }
                g.skinIndex[n] = static_cast<int>(g.skinBones.size());
                g.skinBones.push_back(n);
            }
        }
    }

    // The space a mesh's offsets start from (in.boneBinds: their inverses, still in it). The
    // readers differ: FBX's starts from the mesh node, the others from the file's world. So do
    // files that a writer made from another reader's scene: a mesh node's own turn baked into a
    // Collada file's offsets, or left out of an FBX file's. A mesh is bound in the pose its file's
    // nodes hold (as good as always): the space in which more of its bones' bind transforms are
    // the world transforms they have in the file, and at least half of them, is the one taken;
    // otherwise (a mesh bound in another pose) the reader's own.
    MeshSpace BindSpace(const Instance& in) const {
        const MeshSpace own = reader_ == Reader::Fbx ? MeshSpace::Node : MeshSpace::File;
        const auto standing = [&](MeshSpace space) {
            const Aff m = SpaceOf(space, in.node);
            std::size_t n = 0;
            for (std::size_t b = 0; b < in.boneNodes.size(); ++b)
                n += Near(in.boneBinds[b] * m,
                          nodes[static_cast<std::size_t>(in.boneNodes[b])].world);
            return n;
        };
        const std::size_t ownCount = standing(own), otherCount = standing(Other(own));
        return otherCount > ownCount && 2 * otherCount >= in.boneNodes.size() ? Other(own) : own;
    }

    // Where each node's skinned meshes of one skin are given: in the space their offsets start
    // from, unless their vertices sit on the bones that move them only in the other space (less
    // than half as far from them on average). A writer that baked a mesh node's turn into the
    // offsets left the vertices where they stood, in the file's world.
    void PlaceMeshes() {
        std::map<std::pair<int, int>, std::vector<Instance*> > skinned;  // (node, group)
        for (Instance& in : instances)
            if (in.group >= 0) skinned[{in.node, in.group}].push_back(&in);
        for (auto& [key, list] : skinned) {
            const MeshSpace own = list.front()->bindSpace;
            const double ownDistance = Distance(list, SpaceOf(own, key.first));
            const double otherDistance = Distance(list, SpaceOf(Other(own), key.first));
            const MeshSpace chosen = otherDistance < 0.5 * ownDistance ? Other(own) : own;
            for (Instance* in : list) in->placement = chosen;
        }
    }

    // The mean distance of the meshes' weighted vertices, placed in the given space, from the
    // bind pose of the bone that weighs each most: from the nearest segment between that bone and
    // one of its skeleton children, or from the bone itself when it has none. Vertices and weights
    // that are out of range or not finite are passed over (the geometry's checks refuse them).
    double Distance(const std::vector<Instance*>& list, const Aff& place) const {
        const SkinGroup& g = groups[static_cast<std::size_t>(list.front()->group)];
        const auto at = [](const Aff& a) {
            return std::array<double, 3>{a.r[3][0], a.r[3][1], a.r[3][2]};
        };
        std::map<int, std::vector<int> > children;  // bound skeleton node -> bound children
        for (const auto& [node, bind] : g.binds) {
            const int p = nodes[static_cast<std::size_t>(node)].parent;
            if (g.binds.count(p)) children[p].push_back(node);
        }
        double sum = 0;
        std::size_t count = 0;
        for (const Instance* in : list) {
            const aiMesh& mesh = *s_.mMeshes[in->mesh];
            std::vector<std::pair<float, int> > heaviest(mesh.mNumVertices, {0.0f, -1});
            for (unsigned b = 0; b < mesh.mNumBones; ++b) {
                const aiBone& bone = *mesh.mBones[b];
                for (unsigned w = 0; bone.mWeights && w < bone.mNumWeights; ++w) {
                    const aiVertexWeight& vw = bone.mWeights[w];
                    if (vw.mVertexId < mesh.mNumVertices && std::isfinite(vw.mWeight) &&
                        vw.mWeight > heaviest[vw.mVertexId].first)
                        heaviest[vw.mVertexId] = {vw.mWeight, in->boneNodes[b]};
                }
            }
            for (unsigned v = 0; mesh.mVertices && v < mesh.mNumVertices; ++v) {
                const int bone = heaviest[v].second;
                const aiVector3D& p = mesh.mVertices[v];
                if (bone < 0 || !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                    continue;
                const double row[3] = {p.x, p.y, p.z};
                const auto q = at(Translation(row) * place);
                const auto a = at(g.binds.at(bone));
                double best = std::hypot(q[0] - a[0], q[1] - a[1], q[2] - a[2]);
                for (int child : children[bone]) {
                    const auto c = at(g.binds.at(child));
                    double along = 0, length = 0;
                    for (int k = 0; k < 3; ++k) {
                        along += (q[k] - a[k]) * (c[k] - a[k]);
                        length += (c[k] - a[k]) * (c[k] - a[k]);
                    }
                    const double t = length > 0 ? std::clamp(along / length, 0.0, 1.0) : 0.0;
                    best = std::min(best, std::hypot(q[0] - a[0] - t * (c[0] - a[0]),
                                                     q[1] - a[1] - t * (c[1] - a[1]),
                                                     q[2] - a[2] - t * (c[2] - a[2])));
                }
                if (!std::isfinite(best)) continue;
                sum += best;
                ++count;
            }
        }
        return count > 0 ? sum / static_cast<double>(count) : 0.0;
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
    // Linv must be the inverse of the current L. ReadPlan changes L while folding the root and
    // computes Linv afterwards, before the first use of the conversions below.
    Aff L, Linv;
    double t[3] = {0, 0, 0};
    Aff G() const { return L * Translation(t); }
    // Read left to right: host node space to file space, through m, and back to host space. With a
    // pure unit of 100 the linear part of m is unchanged and an offset of 5 becomes 500.
    Aff local(const Aff& m) const { return Linv * m * L; }    // node space to node space
    Aff world(const Aff& m) const { return Linv * m * G(); }  // node space to the file's world
    // Vertices are in mesh space, so they take the axes and unit in L but not t. The folded root's
    // offset reaches them through the transforms of the top nodes.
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

// Appends one mesh to a host mesh under construction. It may be called several times on the same
// out, with instances of one node and one skin group. The group is null for an unskinned mesh;
// otherwise in.boneNodes must come from this same mesh.
void AddGeometry(const aiMesh& mesh, const Instance& in, const HostFrame& frame, bool flip,
                 const SkinGroup* group, MeshPlan& out) {
    const std::string what = "mesh '" + std::string(mesh.mName.C_Str()) + "'";
    if (mesh.mNumVertices > 0 && mesh.mVertices == nullptr) Refuse(what + " has no vertices");
    if (mesh.mNumFaces > 0 && mesh.mFaces == nullptr) Refuse(what + " has no faces");
    // Vertices already present shift the indices of this mesh: after 100 earlier vertices its
    // index 5 becomes 105. The limit keeps the largest index at 2^31 - 1, which still fits an int.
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
        // A mirroring axis change turns the triangles inside out; swapping two corners restores
        // the side they face.
        if (flip) std::swap(t.v[1], t.v[2]);
        out.faces.push_back(t);
    }
    if (group == nullptr) return;
    // Grows the list for the new vertices and keeps the entries of meshes added before. A vertex
    // without weights keeps an empty list.
    out.influences.resize(out.verts.size());
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const aiBone& bone = *mesh.mBones[b];
        // The lookup succeeds because FindSkeletons gives an index to each node that has a bind,
        // and ReadBones bound all the bones of this mesh.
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
            // Two bones of the mesh may name the same node, and a bone may list a vertex twice.
            // Weights of 0.25 and 0.5 on one bone then become a single influence of 0.75.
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
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // plain char can hold for non-ASCII bytes.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// ---------------------------------------------------------------- the plan of the scene

// Everything the scene needs from the file, in host form and without the library's data: what the
// reader hands to the builder, across a process boundary when isolated.
struct PlanNode {
    std::string name;
    int parent = -1;  // an earlier plan node; -1: a top node
    Matrix3 local;
    bool bone = false;
};
struct PlanMesh {
    int node = 0;          // the plan node it belongs to
    bool onChild = false;  // on a child node "<name> Mesh[ k]" rather than on the node itself
    int skin = -1;         // plan skin, -1: not skinned
    Matrix3 initTM;
    std::vector<Point3> verts;
    std::vector<TriMeshObject::Face> faces;
    std::vector<std::uint32_t> first;  // skinned: vertex i's influences [first[i], first[i+1])
    std::vector<SkinModifier::Influence> influences;
};
struct PlanSkin {
    std::vector<int> bones;  // plan nodes
    std::vector<Matrix3> binds;
};
struct Plan {
    std::string format;
    FileAxes axes;
    float unit = 1;
    bool unitGiven = false;  // the file or its format gives a unit (else one host unit each)
    MeshSpace meshBind = MeshSpace::None, meshVertices = MeshSpace::None;
    std::vector<PlanNode> nodes;
    std::vector<PlanMesh> meshes;  // in node order
    std::vector<PlanSkin> skins;
};

Plan ReadPlan(const std::string& path, float scale) {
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

    Plan out;
    const Reader reader = ReaderOf(*scene, Extension(path), &out.format);
    double unit = 1;
    AxesAndUnit(*scene, reader, &out.axes, &unit);
    const auto axes = FileToHostAxes(out.axes, 1.0f);
    if (!axes) Refuse("its axis settings do not form an axis system");
    unit *= scale;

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
    out.unit = static_cast<float>(unit * rootScale);
    out.unitGiven = reader != Reader::X && reader != Reader::Other;
    // The file's axes as they land in the host, the reader's root included (a Collada file's up
    // axis is in it).
    LandingAxes(frame.L, unit * rootScale, &out.axes);
    for (const Instance& in : plan.instances) {
        out.meshBind = Joined(out.meshBind, in.bindSpace);
        out.meshVertices = Joined(out.meshVertices, in.placement);
    }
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
            list.back().meshBind = plan.SpaceOf(in.placement, in.node);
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

    // The kept nodes with their host local transforms, then their meshes and the skins.
    std::vector<int> planIndex(nodes.size(), -1);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const FileNode& n = nodes[i];
        if (!n.keep) continue;
        const bool top = n.parent < 0 || !nodes[static_cast<std::size_t>(n.parent)].keep;
        PlanNode p;
        p.name = n.name;
        p.parent = top ? -1 : planIndex[static_cast<std::size_t>(n.parent)];
        p.local = ToMatrix3(top ? frame.world(n.local * (n.parent < 0 ? Aff{} : foldIntoTops))
                                : frame.local(n.local));
        if (!std::isfinite(p.local.Determinant()))
            Refuse("node '" + n.name + "' is too large for the host");
        p.bone = n.bone;
        planIndex[i] = static_cast<int>(out.nodes.size());
        out.nodes.push_back(std::move(p));
        for (std::size_t k = 0; k < meshPlans[i].size(); ++k) {
            MeshPlan& m = meshPlans[i][k];
            PlanMesh pm;
            pm.node = planIndex[i];
            pm.onChild = n.bone || k > 0;
            pm.skin = m.group;
            pm.verts = std::move(m.verts);
            pm.faces = std::move(m.faces);
            if (m.group >= 0) {
                pm.initTM = hostWorld(m.meshBind);
                for (const auto& vertex : m.influences) {
                    pm.first.push_back(static_cast<std::uint32_t>(pm.influences.size()));
                    pm.influences.insert(pm.influences.end(), vertex.begin(), vertex.end());
                }
                pm.first.push_back(static_cast<std::uint32_t>(pm.influences.size()));
            }
            out.meshes.push_back(std::move(pm));
        }
    }
    for (const SkinGroup& g : plan.groups) {
        PlanSkin skin;
        for (int n : g.skinBones) {
            skin.bones.push_back(planIndex[static_cast<std::size_t>(n)]);
            skin.binds.push_back(hostWorld(g.binds.at(n)));
        }
        out.skins.push_back(std::move(skin));
    }
    return out;
}

// Refuses a plan that does not hold together (one read back from another process is checked as
// strictly as a file).
void CheckPlan(const Plan& p) {
    const auto bad = [](const std::string& what) { Refuse("the reader gave " + what); };
    if (!FileToHostAxes(p.axes, p.unit)) bad("axes or a unit that do not hold together");
    for (std::size_t i = 0; i < p.nodes.size(); ++i)
        if (p.nodes[i].parent < -1 || p.nodes[i].parent >= static_cast<int>(i))
            bad("a node before its parent");
    for (const PlanSkin& s : p.skins) {
        if (s.binds.size() != s.bones.size()) bad("a skin without its bind transforms");
        std::set<int> seen;
        for (int b : s.bones)
            if (b < 0 || b >= static_cast<int>(p.nodes.size()) ||
                !p.nodes[static_cast<std::size_t>(b)].bone || !seen.insert(b).second)
                bad("a skin bone that is not a bone node");
    }
    int lastNode = -1;
    for (const PlanMesh& m : p.meshes) {
        if (m.node < lastNode || m.node >= static_cast<int>(p.nodes.size())) bad("a stray mesh");
        lastNode = m.node;
        for (const TriMeshObject::Face& f : m.faces)
            for (int v : f.v)
                if (v < 0 || v >= static_cast<int>(m.verts.size())) bad("a face off its mesh");
        if (m.skin < 0) continue;
        if (m.skin >= static_cast<int>(p.skins.size())) bad("a mesh on a skin it lacks");
        if (m.first.size() != m.verts.size() + 1 || m.first.front() != 0 ||
            m.first.back() != m.influences.size())
            bad("vertex weights that do not fit the mesh");
        for (std::size_t v = 0; v + 1 < m.first.size(); ++v)
            if (m.first[v] > m.first[v + 1]) bad("vertex weights out of order");
        const std::size_t bones = p.skins[static_cast<std::size_t>(m.skin)].bones.size();
        for (const SkinModifier::Influence& in : m.influences)
            if (in.bone < 0 || static_cast<std::size_t>(in.bone) >= bones ||
                !std::isfinite(in.weight) || in.weight < 0)
                bad("a weight on no bone of the skin");
    }
}

// A model file gives a bone's start only; a bone with no bone below it (a head, a finger's last
// joint) is taken to go on as far as it came from its parent, in the same direction: the tip is
// its own offset from the parent, taken into the bone's own space (so that in the world it goes on
// from the bone's start as far and the same way as the parent's segment). Zero for a top bone or
// a singular transform.
Point3 LeafBoneTip(const Matrix3& local) {
    Matrix3 linear = local;
    linear.NoTrans();
    const float det = linear.Determinant();
    if (!std::isfinite(det) || std::fabs(det) < 1e-12f) return Point3();
    const Point3 tip = VectorTransform(Inverse(linear), local.GetTrans());
    return std::isfinite(tip.x) && std::isfinite(tip.y) && std::isfinite(tip.z) ? tip : Point3();
}

void Build(Plan& p, Node* under, AssimpImportResult& r) {
    r.format = p.format;
    r.axes = p.axes;
    r.unit = p.unit;
    r.unitGiven = p.unitGiven;
    static const char* const kSpace[] = {"none", "file", "mesh node", "mixed"};
    r.meshBind = kSpace[static_cast<int>(p.meshBind)];
    r.meshVertices = kSpace[static_cast<int>(p.meshVertices)];
    std::vector<std::vector<Point3> > tips(p.nodes.size());
    std::vector<bool> leadsOn(p.nodes.size(), false);  // has a bone below it
    for (const PlanNode& n : p.nodes) {
        if (n.parent < 0) continue;
        tips[static_cast<std::size_t>(n.parent)].push_back(n.local.GetTrans());
        if (n.bone) leadsOn[static_cast<std::size_t>(n.parent)] = true;
    }
    BroadcastNotification(NOTIFY_PRE_IMPORT);
    Host& host = TheHost();
    for (std::size_t s = 0; s < p.skins.size(); ++s)
        r.skins.push_back(std::make_shared<SkinModifier>());
    std::vector<Node*> made(p.nodes.size(), nullptr);
    std::vector<std::pair<std::shared_ptr<Object>, PlanMesh*> > skinned;
    std::size_t next = 0;  // the next plan mesh
    for (std::size_t i = 0; i < p.nodes.size(); ++i) {
        const PlanNode& n = p.nodes[i];
        Node* parent = n.parent >= 0 ? made[static_cast<std::size_t>(n.parent)] : under;
        const bool ownMesh = next < p.meshes.size() && p.meshes[next].node == static_cast<int>(i) &&
                             !p.meshes[next].onChild;
        std::shared_ptr<Object> obj;
        if (n.bone) {
            const double own = LengthInDouble(n.local.GetTrans());
            auto bone = MakeBaseObject(
                ObjectKind::Bone,
                BoneObjectBox(tips[i], own > 0 ? static_cast<float>(std::min(
                                                     own * 0.1, double{FLT_MAX}))
                                               : 1.0f));
            if (!leadsOn[i] && n.parent >= 0) bone->SetBoneTip(LeafBoneTip(n.local));
            obj = bone;
        } else if (!ownMesh) {
            obj = MakeBaseObject(ObjectKind::Helper, BoneObjectBox({}, 1.0f));
        }
        Node* node = host.CreateNode(n.name, parent, obj, n.local);
        made[i] = node;
        r.nodes.push_back(node);
        if (n.bone) {
            node->SetBoneOn(true);
            r.bones.push_back(node);
        }
        int children = 0;
        for (; next < p.meshes.size() && p.meshes[next].node == static_cast<int>(i); ++next) {
            PlanMesh& m = p.meshes[next];
            Node* home = node;
            if (m.onChild) {
                ++children;
                home = host.CreateNode(
                    n.name + " Mesh" +
                        (children > 1 ? " " + std::to_string(children) : std::string()),
                    node);
                r.nodes.push_back(home);
            }
            auto tri = std::make_shared<TriMeshObject>();
            tri->SetMesh(std::move(m.verts), std::move(m.faces));  // indices checked in the plan
            if (m.skin < 0) {
                home->SetObject(tri);
            } else {
                auto derived = std::make_shared<DerivedObject>(tri);
                derived->AddModifier(r.skins[static_cast<std::size_t>(m.skin)]);
                home->SetObject(derived);
                skinned.emplace_back(tri, &m);
            }
            r.meshes.push_back(home);
        }
    }
    for (std::size_t s = 0; s < p.skins.size(); ++s)
        for (std::size_t b = 0; b < p.skins[s].bones.size(); ++b)
            r.skins[s]->AddBone(made[static_cast<std::size_t>(p.skins[s].bones[b])], true,
                                p.skins[s].binds[b]);
    for (auto& [mesh, m] : skinned) {
        std::vector<std::vector<SkinModifier::Influence> > perVertex(m->first.size() - 1);
        for (std::size_t v = 0; v < perVertex.size(); ++v)
            perVertex[v].assign(m->influences.begin() + m->first[v],
                                m->influences.begin() + m->first[v + 1]);
        r.skins[static_cast<std::size_t>(m->skin)]->SetMeshData(mesh, m->initTM, perVertex);
    }
}

// ---------------------------------------------------------------- the plan across a pipe

constexpr std::uint32_t kPlanMagic = 0x314e4c50;  // "PLN1"

// A length followed by the raw bytes, without a terminator, so a name may contain any byte.
void PutString(scenefile::Out& o, const std::string& s) {
    o.U32(static_cast<std::uint32_t>(s.size()));
    o.Raw(s.data(), s.size());
}

std::string GetString(scenefile::In& in) {
    const std::uint32_t n = in.Count(1, "text byte");
    std::string s;
    s.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) s.push_back(static_cast<char>(in.U8()));
    return s;
}

void PutPlan(scenefile::Out& o, const Plan& p) {
    o.U32(kPlanMagic);
    PutString(o, p.format);
    for (int v :
         {p.axes.right, p.axes.up, p.axes.front, p.axes.rightSign, p.axes.upSign, p.axes.frontSign})
        o.I32(v);
    o.F32(p.unit);
    o.U8(p.unitGiven ? 1 : 0);
    o.U8(static_cast<std::uint8_t>(p.meshBind));
    o.U8(static_cast<std::uint8_t>(p.meshVertices));
    o.U32(static_cast<std::uint32_t>(p.nodes.size()));
    for (const PlanNode& n : p.nodes) {
        PutString(o, n.name);
        o.I32(n.parent);
        o.Mat(n.local);
        o.U8(n.bone ? 1 : 0);
    }
    o.U32(static_cast<std::uint32_t>(p.meshes.size()));
    for (const PlanMesh& m : p.meshes) {
        o.I32(m.node);
        o.U8(m.onChild ? 1 : 0);
        o.I32(m.skin);
        o.Mat(m.initTM);
        o.U32(static_cast<std::uint32_t>(m.verts.size()));
        for (const Point3& v : m.verts) o.P3(v);
        o.U32(static_cast<std::uint32_t>(m.faces.size()));
        for (const TriMeshObject::Face& f : m.faces)
            for (int v : f.v) o.I32(v);
        o.U32(static_cast<std::uint32_t>(m.first.size()));
        for (std::uint32_t f : m.first) o.U32(f);
        o.U32(static_cast<std::uint32_t>(m.influences.size()));
        for (const SkinModifier::Influence& in : m.influences) o.I32(in.bone), o.F32(in.weight);
    }
    o.U32(static_cast<std::uint32_t>(p.skins.size()));
    for (const PlanSkin& s : p.skins) {
        o.U32(static_cast<std::uint32_t>(s.bones.size()));
        for (std::size_t b = 0; b < s.bones.size(); ++b) o.I32(s.bones[b]), o.Mat(s.binds[b]);
    }
}

Plan GetPlan(scenefile::In& in) {
    if (in.U32() != kPlanMagic) in.Fail("not a plan");
    Plan p;
    p.format = GetString(in);
    for (int* v : {&p.axes.right, &p.axes.up, &p.axes.front, &p.axes.rightSign, &p.axes.upSign,
                   &p.axes.frontSign})
        *v = in.I32();
    p.unit = in.F32();
    p.unitGiven = in.Flag();
    for (MeshSpace* space : {&p.meshBind, &p.meshVertices}) {
        const std::uint8_t v = in.U8();
        if (v > static_cast<std::uint8_t>(MeshSpace::Mixed)) in.Fail("not a mesh space");
        *space = static_cast<MeshSpace>(v);
    }
    p.nodes.resize(in.Count(4 + 4 + 52 + 1, "node"));
    for (PlanNode& n : p.nodes) {
        n.name = GetString(in);
        n.parent = in.I32();
        n.local = in.Mat();
        n.bone = in.Flag();
    }
    p.meshes.resize(in.Count(4 + 1 + 4 + 52 + 16, "mesh"));
    for (PlanMesh& m : p.meshes) {
        m.node = in.I32();
        m.onChild = in.Flag();
        m.skin = in.I32();
        m.initTM = in.Mat();
        m.verts.resize(in.Count(12, "vertex"));
        for (Point3& v : m.verts) v = in.P3();
        m.faces.resize(in.Count(12, "face"));
        for (TriMeshObject::Face& f : m.faces)
            for (int& v : f.v) v = in.I32();
        m.first.resize(in.Count(4, "vertex weight start"));
        for (std::uint32_t& f : m.first) f = in.U32();
        m.influences.resize(in.Count(8, "weight"));
        for (SkinModifier::Influence& w : m.influences) w.bone = in.I32(), w.weight = in.F32();
    }
    p.skins.resize(in.Count(4, "skin"));
    for (PlanSkin& s : p.skins) {
        const std::uint32_t n = in.Count(4 + 52, "skin bone");
        for (std::uint32_t b = 0; b < n; ++b) {
            s.bones.push_back(in.I32());
            s.binds.push_back(in.Mat());
        }
    }
    in.Done();
    return p;
}

// The reader program's answer: 0 and the plan, or 1 and the one-line reason the file was refused.
std::vector<std::uint8_t> Answer(const std::string& path, float scale) {
    scenefile::Out out;
    try {
        const Plan plan = ReadPlan(path, scale);
        out.U8(0);
        PutPlan(out, plan);
    } catch (const std::exception& e) {
        // Part of a plan may have been written when the exception came, including the leading 0,
        // so the answer starts afresh. Exceptions are answered rather than let through, so the
        // caller gets a reason instead of a crashed process.
        out.bytes.clear();
        out.U8(1);
        PutString(out, e.what());
    } catch (...) {
        out.bytes.clear();
        out.U8(1);
        PutString(out, "the reader failed");
    }
    return std::move(out.bytes);
}

// Reads the file in the reader program, so that a reader that breaks down on a damaged file (the
// library is not safe against every one) takes down only its own process: the plan comes back
// through a pipe (reader_process.h: its allowance, its time, a stop).
Plan ReadPlanIsolated(const std::string& path, float scale) {
    std::vector<std::uint8_t> bytes;
    std::string why;
    if (!reader::Run(path, scale, ReaderMemoryAllowance(reader::ModelBytes(path)), &bytes, &why))
        Refuse(why);
    try {
        scenefile::In in(bytes, 0, bytes.size(), "the reader's answer");
        if (in.U8() != 0) Refuse(OneLine(text::ValidUtf8(GetString(in))));  // it may quote names
        return GetPlan(in);
    } catch (const scenefile::FormatError& e) {
        Refuse("the reader gave a damaged answer (" + e.message + ")");
    }
}

// The file's plan, read as the options say and checked.
Plan CheckedPlan(const std::string& path, const AssimpImportOptions& options) {
    // Tested before anything is started. The form of the test covers NaN and infinity as well as
    // zero and negative scales.
    if (!std::isfinite(options.scale) || options.scale <= 0) Refuse("the scale must be positive");
    if (options.parent != nullptr && !options.parent->InScene())
        Refuse("the parent node is not in the scene");
    Plan plan =
        options.isolated ? ReadPlanIsolated(path, options.scale) : ReadPlan(path, options.scale);
    // Applied to both ways of reading, so Build has one set of guarantees to rely on.
    CheckPlan(plan);
    return plan;
}

}  // namespace

std::vector<std::string> AssimpExtensions() {
    // Built on the first call and kept, as it takes a whole Importer to ask. Initialising a local
    // static is safe from several threads.
    static const std::vector<std::string> list = [] {
        std::string all;
        Assimp::Importer().GetExtensionList(all);  // "*.3ds;*.obj;..."
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < all.size()) {
            std::size_t end = all.find(';', at);
            if (end == std::string::npos) end = all.size();
            std::string e = all.substr(at, end - at);
            if (e.rfind("*", 0) == 0) e.erase(0, 1);
            // Double extensions ("*.mesh.xml") are matched by their last part.
            const std::size_t dot = e.rfind('.');
            // "*.mesh.xml" has become ".mesh.xml" and is cut to ".xml". Several formats may end up
            // with the same extension, hence the search before adding.
            if (dot != std::string::npos) e.erase(0, dot);
            for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (e.size() > 1 && std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
            at = end + 1;
        }
        return out;
    }();
    return list;
}

bool CheckAssimpFile(const std::string& path, const AssimpImportOptions& options,
                     std::vector<std::string>* boneNames, std::vector<int>* boneParents,
                     std::string* error, std::vector<Point3>* bonePositions) {
    try {
        const Plan plan = CheckedPlan(path, options);
        if (boneNames && boneParents) {
            boneNames->clear();
            boneParents->clear();
            if (bonePositions) bonePositions->clear();
            std::vector<int> boneIndex(plan.nodes.size(), -1);
            std::vector<Matrix3> world(plan.nodes.size());
            for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
                const PlanNode& n = plan.nodes[i];
                // Parents come first in the plan: world = local, then the parent's world.
                world[i] =
                    n.parent < 0 ? n.local : n.local * world[static_cast<std::size_t>(n.parent)];
                if (!n.bone) continue;
                if (bonePositions) bonePositions->push_back(world[i].GetTrans());
                int parent = -1;
                for (int p = n.parent; p >= 0 && parent < 0;
                     p = plan.nodes[static_cast<std::size_t>(p)].parent)
                    parent = boneIndex[static_cast<std::size_t>(p)];
                boneIndex[i] = static_cast<int>(boneNames->size());
                boneNames->push_back(n.name);
                boneParents->push_back(parent);
            }
        }
        return true;
    } catch (const std::exception& e) {
        if (error) *error = path + ": " + OneLine(e.what());
    } catch (...) {
        if (error) *error = path + ": the reader failed";
    }
    return false;
}

// The plan is complete and checked before Build creates the first node, so a file that is refused
// leaves the scene alone. *result is assigned after Build has finished and is untouched on
// failure.
bool ImportAssimpFile(const std::string& path, const AssimpImportOptions& options,
                      AssimpImportResult* result, std::string* error) {
    try {
        Plan plan = CheckedPlan(path, options);
        AssimpImportResult r;
        Build(plan, options.parent, r);
        if (result) *result = std::move(r);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = path + ": " + OneLine(e.what());
    } catch (...) {
        if (error) *error = path + ": the reader failed";
    }
    return false;
}

void RunAssimpReader(int argc, char** argv) {
    reader::Serve(argc, argv, Answer);
}

#endif  // DV_HAVE_ASSIMP

}  // namespace sim
