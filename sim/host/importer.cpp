// The importer's format table.
#include "sim/host/importer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "sim/bvh/bvh.h"
#include "sim/host/bvh_import.h"

namespace sim {
namespace {

struct Reader {
    const char* extension;
    bool (*check)(const std::string& path, std::string* error);
    bool (*import)(const std::string& path, const ImportFileOptions& options, std::string* error);
};

bool CheckBvh(const std::string& path, std::string* error) {
    return simbvh::LoadBvhFile(path, error).has_value();
}

bool ImportBvhFile(const std::string& path, const ImportFileOptions& options, std::string* error) {
    BvhImportOptions o;
    o.motion = options.motion;
    std::string why;
    if (ImportBvh(path, o, nullptr, &why)) return true;
    // The reader's errors name the file already; the importer's own do not.
    if (error) *error = why.rfind(path, 0) == 0 ? why : path + ": " + why;
    return false;
}

constexpr Reader kReaders[] = {
    {".bvh", CheckBvh, ImportBvhFile},
};

const Reader* ReaderFor(const std::string& path, std::string* error) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const Reader& r : kReaders)
        if (ext == r.extension) return &r;
    if (error) {
        std::string list;
        for (const std::string& f : ImportFormats()) list += (list.empty() ? "" : ", ") + f;
        *error = path + ": not a format the importer reads (it reads " + list + ")";
    }
    return nullptr;
}

}  // namespace

std::vector<std::string> ImportFormats() {
    std::vector<std::string> out;
    for (const Reader& r : kReaders) out.emplace_back(r.extension);
    return out;
}

bool CheckImportFile(const std::string& path, std::string* error) {
    const Reader* r = ReaderFor(path, error);
    return r != nullptr && r->check(path, error);
}

bool ImportFile(const std::string& path, const ImportFileOptions& options, std::string* error) {
    const Reader* r = ReaderFor(path, error);
    return r != nullptr && r->import(path, options, error);
}

}  // namespace sim
