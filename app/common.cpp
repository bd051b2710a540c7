// Helpers shared by the subcommands.
#include <string>
#include <vector>

#include "app/commands.h"
#include "host/strclass.h"
#include "sim/file_read.h"

namespace app {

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
