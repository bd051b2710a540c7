// The character file dispatch: BVH through its own importer, the rest through Assimp.
#include "sim/host/character_import.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "sim/host/assimp_import.h"
#include "sim/host/bvh_import.h"

namespace sim {

CharacterFormat DetectCharacterFormat(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[64] = {};
    if (in) in.read(head, sizeof head);
    // A file shorter than the buffer makes read fail, and gcount then tells how many bytes
    // arrived: 10 for a 10-byte file, 0 for one that did not open.
    const std::string text(head, static_cast<std::size_t>(in ? sizeof head : in.gcount()));
    std::size_t at = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;  // a UTF-8 byte order mark
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // The match is case-sensitive. When at has reached the end of the text, compare sees an empty
    // string and simply does not match.
    if (text.compare(at, 9, "HIERARCHY") == 0) return CharacterFormat::Bvh;
    // Any other content outranks the name, so a file called .bvh that holds something else still
    // goes to Assimp.
    if (at < text.size()) return CharacterFormat::Assimp;
    // Nothing to sniff (missing, unreadable or blank): the name decides, so the error comes from
    // the reader the user meant.
    std::string ext = std::filesystem::path(path).extension().string();
    // Lower-cased so that "WALK.BVH" counts as .bvh too.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".bvh" ? CharacterFormat::Bvh : CharacterFormat::Assimp;
}

// Fills a local result and moves it out at the end, so a failed import leaves the caller's *result
// untouched.
bool ImportCharacterFile(const std::string& path, const CharacterImportOptions& options,
                         CharacterImportResult* result, std::string* error) {
    CharacterImportResult r;
    r.reader = DetectCharacterFormat(path);
    if (r.reader == CharacterFormat::Bvh) {
        BvhImportOptions o;
        o.motion = options.motion;
        o.endSites = options.endSites;
        o.scale = options.scale;
        o.ticksPerFrame = options.ticksPerFrame;
        o.parent = options.parent;
        BvhImportResult b;
        if (!ImportBvh(path, o, &b, error)) return false;
        r.format = "BVH";
        for (std::size_t i = 0; i < b.joints.size(); ++i) r.nodes.push_back(b.joints[i]);
        // Nubs follow all the joints, which keeps parents before children, since each nub hangs
        // under a joint.
        r.nodes.insert(r.nodes.end(), b.nubs.begin(), b.nubs.end());
        // Every node of a BVH import is a bone, so both lists are the same and meshes stays empty.
        r.bones = r.nodes;
        r.frames = b.frames;
        r.lastKeyTime = b.lastKeyTime;
    } else {
        AssimpImportOptions o;
        // Only scale and parent apply here; frames and lastKeyTime keep their zero defaults.
        o.scale = options.scale;
        o.parent = options.parent;
        AssimpImportResult a;
        if (!ImportAssimpFile(path, o, &a, error)) return false;
        r.format = a.format;
        r.nodes = std::move(a.nodes);
        r.bones = std::move(a.bones);
        r.meshes = std::move(a.meshes);
    }
    if (result) *result = std::move(r);
    return true;
}

}  // namespace sim
