// The importer's format table.
#include "sim/host/importer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sim/bvh/bvh.h"
#include "sim/file_read.h"
#include "sim/host/assimp_import.h"
#include "sim/host/bvh_import.h"

namespace sim {
namespace {

// Chooses a reader for a model file and runs it, either to check the file or to import it. Both
// public entry points go through ReaderFor, which tests that the file is readable, then goes by
// the extension and last by the content. It hands back one of two constant pairs of function
// pointers. The functions behind them translate between the shared option and result types and
// those of the importer they call, and they fill in the caller's optional output after the read
// has succeeded.
std::string Named(const std::string& path, const std::string& why) {
    // The readers' errors name the file already; the importer's own do not.
    return why.rfind(path, 0) == 0 ? why : path + ": " + why;
}

bool CheckBvh(const std::string& path, std::string* error, ImportSkeleton* skeleton) {
    auto motion = simbvh::LoadBvhFile(path, error);
    if (!motion) return false;
    // Reset first, because the loops below append and the caller may pass a skeleton that was
    // filled before.
    if (skeleton) {
        *skeleton = {};
        for (const simbvh::Joint& j : motion->joints) {
            skeleton->names.push_back(j.name);
            skeleton->parents.push_back(j.parent);
        }
        // The rest pose (no rotation) in host axes, as the BVH importer places it.
        std::vector<simbvh::Mat3> rotations;
        std::vector<simbvh::Vec3> positions;
        simbvh::WorldPose(*motion, -1, rotations, positions);
        // A check takes no import options, so the positions are those of an import at scale 1.
        for (const simbvh::Vec3& p : positions) skeleton->rest.push_back(BvhToHostPoint(p, 1.0f));
    }
    return true;
}

bool ImportBvhFile(const std::string& path, const ImportFileOptions& options, std::string* error,
                   ImportFileResult* result) {
    BvhImportOptions o;
    o.motion = options.motion;
    o.scale = options.scale;
    o.parent = options.parent;
    BvhImportResult b;
    std::string why;
    // The message goes to a local string first, so that Named can put the path in front: for
    // "a.bvh", "no joints" becomes "a.bvh: no joints", while a message that already starts with
    // the path stays as it is.
    if (!ImportBvh(path, o, &b, &why)) {
        if (error) *error = Named(path, why);
        return false;
    }
    // The mesh, unit and axis fields are not set here and keep the defaults of ImportFileResult.
    if (result) {
        result->format = "BVH";
        result->nodes = b.joints;
        result->bones = b.joints;
        result->frames = b.frames;
        result->lastKeyTime = b.lastKeyTime;
    }
    return true;
}

bool CheckThroughAssimp(const std::string& path, std::string* error, ImportSkeleton* skeleton) {
    // Filled locally and moved out at the end, so a failed check leaves the caller's skeleton as
    // it was.
    ImportSkeleton s;
    if (!CheckAssimpFile(path, {}, &s.names, &s.parents, error, &s.rest)) return false;
    if (skeleton) *skeleton = std::move(s);
    return true;
}

// The name of a unit of the given length in centimetres, as a user reads it.
std::string UnitName(double centimetres) {
    static const std::pair<double, const char*> kNamed[] = {{100, "metres"},
                                                            {1, "centimetres"},
                                                            {0.1, "millimetres"},
                                                            {2.54, "inches"},
                                                            {30.48, "feet"}};
    // The tolerance is relative to the named unit: 2.5400001 is off by 1e-7, within the 2.54e-6
    // allowed for inches. A length of 10 matches no entry and becomes "10 cm".
    for (const auto& [cm, name] : kNamed)
        if (std::fabs(centimetres - cm) <= 1e-6 * cm) return name;
    char text[32];
    std::snprintf(text, sizeof text, "%.6g cm", centimetres);
    return text;
}

bool ImportThroughAssimp(const std::string& path, const ImportFileOptions& options,
                         std::string* error, ImportFileResult* result) {
    AssimpImportOptions o;
    o.scale = options.scale;
    o.parent = options.parent;
    AssimpImportResult a;
    if (!ImportAssimpFile(path, o, &a, error)) return false;
    if (result) {
        result->format = a.format;
        result->nodes = std::move(a.nodes);
        result->bones = std::move(a.bones);
        result->meshes = std::move(a.meshes);
        // The unit comes back with the scale multiplied in: 254 at scale 100 gives 2.54, reported
        // as inches. The scale must not be zero here.
        result->centimetresPerUnit = a.unit / options.scale;
        result->units = a.unitGiven ? UnitName(result->centimetresPerUnit) : "none";
        // The axis number indexes "XYZ" and must be 0 to 2: axis 1 with a positive sign gives
        // "+Y".
        result->upAxis = std::string(a.axes.upSign < 0 ? "-" : "+") + "XYZ"[a.axes.up];
        result->meshBind = a.meshBind;
        result->meshVertices = a.meshVertices;
    }
    return true;
}

// What a format needs to take part: a check and an import with the same signatures for every
// reader, so the entry points need not know which one they call.
struct Reader {
    bool (*check)(const std::string& path, std::string* error, ImportSkeleton* skeleton);
    bool (*import)(const std::string& path, const ImportFileOptions& options, std::string* error,
                   ImportFileResult* result);
};

// These have static storage, so the pointers ReaderFor returns stay valid.
constexpr Reader kBvh{CheckBvh, ImportBvhFile};
constexpr Reader kAssimp{CheckThroughAssimp, ImportThroughAssimp};

bool StartsAsBvh(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[64] = {};
    in.read(head, sizeof head);
    const std::string text(head, static_cast<std::size_t>(in.gcount()));
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // The match is case-sensitive and must fit in the 64 bytes read, so at most 55 blanks may come
    // before the word. An empty or unopened file gives an empty text and no match.
    return text.compare(at, 9, "HIERARCHY") == 0;
}

const Reader* ReaderFor(const std::string& path, std::string* error) {
    // A path that names no readable file says so, before any talk of formats.
    if (!simio::CheckReadable(path, error)) return nullptr;
    std::string ext = std::filesystem::path(path).extension().string();
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Tested before the Assimp list, so .bvh goes to the host's own reader even if Assimp lists it
    // too.
    if (ext == ".bvh") return &kBvh;
    const std::vector<std::string> assimp = AssimpExtensions();
    if (std::find(assimp.begin(), assimp.end(), ext) != assimp.end()) return &kAssimp;
    if (StartsAsBvh(path)) return &kBvh;
    if (error) {
        // The character formats by name, the rest counted.
        const std::vector<std::string> all = ImportFormats();
        std::string list;
        std::size_t named = 0;
        for (const char* f : {".bvh", ".fbx", ".gltf", ".glb", ".dae", ".x"}) {
            if (std::find(all.begin(), all.end(), f) == all.end()) continue;
            list += (list.empty() ? "" : ", ") + std::string(f);
            ++named;
        }
        // With 40 formats of which 6 were named, the list ends in " and 34 more".
        if (all.size() > named) list += " and " + std::to_string(all.size() - named) + " more";
        *error = path + ": not a format the importer reads (it reads " + list + ")";
    }
    return nullptr;
}

}  // namespace

std::vector<std::string> ImportFormats() {
    std::vector<std::string> out{".bvh"};
    // Skipping .bvh keeps it from being listed twice, which would also inflate the count in
    // ReaderFor's error.
    for (const std::string& e : AssimpExtensions())
        if (e != ".bvh") out.push_back(e);
    return out;
}

bool CheckImportFile(const std::string& path, std::string* error, ImportSkeleton* skeleton) {
    const Reader* r = ReaderFor(path, error);
    return r != nullptr && r->check(path, error, skeleton);
}

bool ImportFile(const std::string& path, const ImportFileOptions& options, std::string* error,
                ImportFileResult* result) {
    const Reader* r = ReaderFor(path, error);
    if (r == nullptr) return false;
    // Collected locally, so the caller's result changes only when the import succeeds.
    ImportFileResult out;
    if (!r->import(path, options, error, &out)) return false;
    if (result) *result = std::move(out);
    return true;
}

}  // namespace sim
