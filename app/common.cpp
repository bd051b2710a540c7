// Helpers shared by the subcommands.
#include <unistd.h>

#include <string>
#include <vector>

#include "app/commands.h"
#include "host/strclass.h"
#include "sim/file_read.h"

namespace app {

std::string ExecutableDir() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    std::string path(buf.data(), static_cast<std::size_t>(n));
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string DefaultModulePath() {
    return ExecutableDir() + kDefaultModuleName;
}

std::string Utf8(const char16_t* s) {
    return WStr::FromMCHAR(s).ToUTF8().str();
}

bool ReadFile(const std::string& path, std::string* text, std::string* error) {
    return simio::ReadWholeFile(path, *text, error);
}

bool ReadMappingFile(const std::string& path, const simdv::Skeleton& skeleton, simdv::JointMap* map,
                     std::string* error, bool whole) {
    std::string text;
    simio::ReadOptions options;
    options.emptyIsError = true;
    if (!simio::ReadWholeFile(path, text, error, options)) return false;
    std::string why;
    std::optional<simdv::JointMap> parsed = simdv::ParseMappingText(text, skeleton, &why);
    if (!parsed) {
        *error = path + ": " + why;
        return false;
    }
    if (whole && !simdv::IsValidMapping(*parsed, skeleton.parents)) {
        *error = path +
                 ": not a whole mapping (hips, chest, head and both arms' and legs' upper and "
                 "lower segments must be mapped, each to its own bone, in one chain)";
        return false;
    }
    *map = *parsed;
    return true;
}

}  // namespace app
