// Helpers shared by the subcommands.
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/mapping_files.h"
#include "host/strclass.h"
#include "sim/file_read.h"

namespace app {

// Reads text and mapping files for the subcommands, checks whether a mapping is whole, writes
// mappings back as joint = bone lines, and turns certain error and debug texts into fuller advice.
// A mapping passes from file text through the parser and, on request, through the check of needed
// joints before the caller gets it. The two readers report failure with false and a reason in the
// error string; the message helpers take and return plain strings and keep no state.
std::string DefaultModulePath() {
    return ExecutableDir() + kDefaultModuleName;
}

// The returned string owns its bytes, so it outlives the temporaries built on the way.
std::string Utf8(const char16_t* s) {
    return WStr::FromMCHAR(s).ToUTF8().str();
}

bool ReadFile(const std::string& path, std::string* text, std::string* error) {
    return simio::ReadWholeFile(path, *text, error);
}

// *map is written only after the last check, so a caller's earlier mapping survives a failure.
// error must point to a string, since the parse and whole checks write through it.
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
    // Without whole, a partial mapping that parses is accepted.
    if (whole) {
        const std::string missing = MissingFromMapping(*parsed, skeleton.parents);
        if (!missing.empty()) {
            *error = path + ": not a whole mapping: " + missing;
            return false;
        }
    }
    *map = *parsed;
    return true;
}

// The hint hangs on the wording of the error: if the BVH reader's phrase changes, this one must
// follow. Other errors come back unchanged.
std::string MotionFileError(const std::string& error) {
    if (error.find("not a BVH file") == std::string::npos) return error;
    return error +
           "; a motion is read from a BVH file (the character may be any format the host's "
           "importer reads)";
}

// IsValidMapping alone decides; the joint list only explains a refusal. With just the head at -1
// the text names that joint, and with all eleven mapped the fault is put on the chain.
std::string MissingFromMapping(const simdv::JointMap& map, std::span<const int> parents) {
    if (simdv::IsValidMapping(map, parents)) return {};
    using J = simdv::Joint;
    // Keep this list in step with kRule below, which states the same demand in words.
    static constexpr J kNeeded[] = {J::kHips,     J::kChest,     J::kHead,     J::kLUpperArm,
                                    J::kLForeArm, J::kRUpperArm, J::kRForeArm, J::kLThigh,
                                    J::kLCalf,    J::kRThigh,    J::kRCalf};
    std::string missing;
    for (const J j : kNeeded)
        if (map[static_cast<std::size_t>(j)] < 0)
            missing += (missing.empty() ? "" : ", ") + std::string(simdv::JointName(j));
    constexpr const char* kRule =
        "hips, chest, head and both arms' and legs' upper and lower segments must be mapped, "
        "each to its own bone, in one chain";
    if (!missing.empty()) return "no bone for " + missing + " (" + kRule + ")";
    return std::string("the bones do not form one chain (") + kRule + ")";
}

// notes run parallel to pairs by index and may be shorter. The header and notes must be single
// lines, because only their first line gets the "# ". The pair (a, b) gives "a = b", and (a,
// empty) gives "a =".
std::string MappingFileText(const std::vector<std::pair<std::string, std::string>>& pairs,
                            const std::string& header, const std::vector<std::string>& notes) {
    std::string out = "# " + header + "\n";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [joint, name] = pairs[i];
        if (i < notes.size() && !notes[i].empty()) out += "# " + joint + ": " + notes[i] + "\n";
        // The reader trims the name and ends it at the line's end: a name it
        // would read otherwise is left out, and said so.
        const bool fits = name.find_first_of("\r\n") == std::string::npos &&
                          (name.empty() || (name.front() != ' ' && name.front() != '\t' &&
                                            name.back() != ' ' && name.back() != '\t'));
        if (fits)
            out += joint + (name.empty() ? " =\n" : " = " + name + "\n");
        else
            out += "# " + joint +
                   ": its name cannot be written in this form (outer blanks or a "
                   "line break)\n" +
                   joint + " =\n";
    }
    return out;
}

// Empty means there is nothing to explain.
std::string ExplainDebugLine(const std::string& line) {
    if (line.find("No NNB data") != std::string::npos)
        return "the device's joints are not all mapped to the character's bones (the mapping the "
               "setup checks, NNB data, is missing or not whole): give a mapping file, joint = "
               "bone lines (--mapping FILE for pose and live, the step `mapping FILE` in a "
               "script; `dravolin-sim joints` lists the joints, `dravolin-sim bones FILE` what "
               "the automatic mapper makes of a skeleton)";
    return {};
}

}  // namespace app
