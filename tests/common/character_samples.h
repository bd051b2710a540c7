// Character sample files for the tests, and what the tests know of them independently of the
// host's importer: the skinned samples of assimp-testmodels, the humanoid among them written out
// in other formats through the Assimp library's own exporter, and a naive reading of any of them
// (node world transforms and bind matrices straight from the library, in the file's axes).
#pragma once

#ifdef DV_HAVE_ASSIMP

#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/sdk.h"

namespace charsamples {

inline const std::string kModels = "/usr/share/assimp/models/";
// The one skinned humanoid of the test models: 54 bones (face and fingers included), three
// meshes, arms hanging down, Y up, about 1.8 units tall.
inline const std::string kHumanoid = kModels + "X/BCN_Epileptic.X";
inline const std::string kCapture = kModels + "BVH/01_01.bvh";

inline bool Installed() {
    return std::filesystem::exists(kHumanoid) && std::filesystem::exists(kCapture);
}

// A format the humanoid is written in, with what the tests know of the copy: the format's name
// as the importer gives it, the exporter's id and the file's extension, host centimetres per file
// unit, and where the host's importer is to find the skinned meshes bound (their bind matrices'
// space and their vertices', as ImportFileResult says them). A copy may be written from the
// library's reading of a first copy in another format (via, viaExtension). (The library's binary
// FBX and X writers give files its own readers refuse or that lose the bones, so the ASCII FBX
// writer stands in for FBX.)
struct Written {
    const char* label;
    const char* format;
    const char* exporterId;
    const char* extension;
    float unit;
    const char* meshBind;
    const char* meshVertices;
    const char* via = nullptr;
    const char* viaExtension = nullptr;
};
// The library's FBX reader gives offsets from each mesh node's own space, and its writers keep
// the meshes' vertices where they are: a copy written from an FBX reading has the mesh nodes' -90
// degree turns baked into its offsets over vertices given in the file's world (the Collada one is
// the character that used to come in bound a quarter turn off, its neck 143 degrees off its
// motion, and its mesh lying on its side).
inline constexpr Written kWrittenFormats[] = {
    {"glTF 2", "glTF 2", "gltf2", ".gltf", 100, "file", "file"},
    {"glTF 2 binary", "glTF 2", "glb2", ".glb", 100, "file", "file"},
    {"FBX", "FBX", "fbxa", ".fbx", 1, "mesh node", "file"},
    {"Collada", "Collada", "collada", ".dae", 100, "file", "file"},
    {"Collada from FBX", "Collada", "collada", ".dae", 100, "mesh node", "file", "fbxa", ".fbx"},
    {"FBX from Collada", "FBX", "fbxa", ".fbx", 1, "mesh node", "file", "collada", ".dae"},
    {"glTF 2 from Collada", "glTF 2", "gltf2", ".gltf", 100, "file", "file", "collada", ".dae"},
};

// Writes the humanoid sample as dir/humanoid[-from-<via>]<extension> (and its side files); the
// path, or empty with *error. Animations are left out (the Collada writer cannot write this
// sample's: the file it writes names sources it does not hold, and the library's reader refuses
// it).
inline std::string WriteHumanoid(const std::string& dir, const Written& format,
                                 std::string* error) {
    const auto read = [&](Assimp::Importer& importer, const std::string& path) {
        importer.SetPropertyInteger(AI_CONFIG_PP_RVC_FLAGS, aiComponent_ANIMATIONS);
        const aiScene* scene = importer.ReadFile(path, aiProcess_RemoveComponent);
        if (scene == nullptr) *error = path + ": " + importer.GetErrorString();
        return scene;
    };
    const auto write = [&](const aiScene* scene, const char* id, const std::string& path) {
        Assimp::Exporter exporter;
        if (exporter.Export(scene, id, path) == AI_SUCCESS) return true;
        *error = path + ": " + exporter.GetErrorString();
        return false;
    };
    std::string source = kHumanoid;
    Assimp::Importer first;
    if (format.via) {
        const aiScene* scene = read(first, kHumanoid);
        source = dir + "/first-" + format.via + format.viaExtension;
        if (scene == nullptr || !write(scene, format.via, source)) return {};
    }
    Assimp::Importer importer;
    const aiScene* scene = read(importer, source);
    const std::string path = dir + "/humanoid" +
                             (format.via ? std::string("-from-") + format.via : std::string()) +
                             format.extension;
    if (scene == nullptr || !write(scene, format.exporterId, path)) return {};
    return path;
}

// Row-vector affine matrix (the host's convention) from the library's column-vector one.
inline Matrix3 RowForm(const aiMatrix4x4& m) {
    return Matrix3(Point3(m.a1, m.b1, m.c1), Point3(m.a2, m.b2, m.c2), Point3(m.a3, m.b3, m.c3),
                   Point3(m.a4, m.b4, m.c4));
}

// What the library reads from a file, without post-processing: every node's world transform and
// each skinned mesh's bones with their offset matrices, all in row form and the file's axes.
struct FileReading {
    std::unique_ptr<Assimp::Importer> importer = std::make_unique<Assimp::Importer>();
    const aiScene* scene = nullptr;
    std::map<std::string, Matrix3> world;  // node name -> world transform
    // Per skinned mesh: bone name -> offset matrix (mesh space to bone space). Offsets of two
    // meshes may differ for one bone (FBX bakes the mesh's placement into them).
    std::vector<std::map<std::string, Matrix3>> offsets;
    std::string format;
};

inline void WalkWorld(const aiNode* n, const Matrix3& parent, FileReading& r) {
    const Matrix3 w = RowForm(n->mTransformation) * parent;
    r.world.emplace(n->mName.C_Str(), w);
    for (unsigned i = 0; i < n->mNumChildren; ++i) WalkWorld(n->mChildren[i], w, r);
}

inline bool ReadFile(const std::string& path, FileReading& r, std::string* error) {
    r.importer->SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);
    r.scene = r.importer->ReadFile(path, 0);
    if (r.scene == nullptr) {
        *error = r.importer->GetErrorString();
        return false;
    }
    WalkWorld(r.scene->mRootNode, Matrix3(), r);
    for (unsigned m = 0; m < r.scene->mNumMeshes; ++m) {
        const aiMesh* mesh = r.scene->mMeshes[m];
        if (mesh->mNumBones == 0) continue;
        r.offsets.emplace_back();
        for (unsigned b = 0; b < mesh->mNumBones; ++b)
            r.offsets.back()[mesh->mBones[b]->mName.C_Str()] =
                RowForm(mesh->mBones[b]->mOffsetMatrix);
    }
    if (r.scene->mMetaData) {
        aiString f;
        if (r.scene->mMetaData->Get("SourceAsset_Format", f)) r.format = f.C_Str();
    }
    return true;
}

// The file's axes to the host's (Z up, front towards -Y) for the Y-up files of these samples:
// host (x, y, z) = file (x, -z, y), scaled by unit.
inline Matrix3 YUpToHost(float unit) {
    return Matrix3(Point3(unit, 0, 0), Point3(0, 0, unit), Point3(0, -unit, 0), Point3());
}

}  // namespace charsamples

#endif  // DV_HAVE_ASSIMP
