// `dravolin-sim joints` and `dravolin-sim bones FILE`: what a mapping file
// maps, the device's joints on one side and a skeleton's bones on the other;
// `bones FILE --template` writes the automatic mapper's choice as a mapping
// file to edit.
#include "sim/dvpdk/joints.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/mapping_files.h"
#include "sim/dvpdk/mapping.h"
#include "sim/host/importer.h"

namespace app {

// Prints both sides of a joint mapping as text: the device's joint tree, and a skeleton's bones
// with the joint the automatic mapper gives each. For bones, the file is imported, its names,
// parents and rest positions go to the mapper, and the result is printed either as an editable
// mapping file or as an indented tree. Joint index j ties the steps together: it indexes the map
// and the match reasons alike, and a negative bone index means no bone was found. Both commands
// return the process's exit code.
int RunJoints() {
    std::printf("# joint  parent (the device's own tree; - for the root)\n");
    for (int j = 0; j < simdv::kJointCount; ++j) {
        const int parent = simdv::JointParent(j);
        std::printf("%-12s %s\n", simdv::JointName(j), parent < 0 ? "-" : simdv::JointName(parent));
    }
    return 0;
}

namespace {

// The rest positions a skeleton file gives its bones, for the side reading.
std::vector<simdv::Vec3> RestOf(const sim::ImportSkeleton& bones) {
    std::vector<simdv::Vec3> out;
    for (const Point3& p : bones.rest) out.push_back({p.x, p.y, p.z});
    return out;
}

}  // namespace

// Gives 2 for a file that cannot be imported or holds no bones, and 0 otherwise: a mapping that is
// not whole is only reported, in both output forms.
int RunBones(const std::string& path, bool asTemplate) {
    std::string error;
    sim::ImportSkeleton bones;
    if (!sim::CheckImportFile(path, &error, &bones)) {
        std::fprintf(stderr, "dravolin-sim bones: %s\n", error.c_str());
        return 2;
    }
    if (bones.names.empty()) {
        std::fprintf(stderr, "dravolin-sim bones: %s: no bones\n", path.c_str());
        return 2;
    }
    const simdv::Skeleton skeleton{bones.names, bones.parents};
    const std::vector<simdv::Vec3> rest = RestOf(bones);
    const simdv::JointMap map = simdv::AutoMapFromRest(skeleton, rest).map;
    const simdv::MappingSides sides = simdv::DescribeSides(skeleton, rest, map, false, "character");
    const std::string missing = MissingFromMapping(map, bones.parents);
    if (asTemplate) {
        // A mapping file as the mapper would make it, each choice said on the line above it.
        std::vector<std::pair<std::string, std::string>> pairs;
        std::vector<std::string> notes;
        for (int j = 0; j < simdv::kJointCount; ++j) {
            // The sign must be tested before b becomes an unsigned index: a negative value cast to
            // size_t would be far outside names.
            const int b = map[static_cast<std::size_t>(j)];
            pairs.emplace_back(simdv::JointName(j),
                               b >= 0 ? bones.names[static_cast<std::size_t>(b)] : "");
            const std::string& how = sides.matched[static_cast<std::size_t>(j)];
            // pairs and notes grow together, one entry a joint, so notes[j] speaks of pairs[j]. A
            // match by name gets an empty note; other matches give their reason.
            notes.push_back(b < 0 ? "no bone found: name one of the file's bones, or leave it empty"
                            : how == "name" ? ""
                                            : "by " + how);
        }
        std::string header = "Mapping of " + path +
                             " as the automatic mapper makes it: device joint = bone name. Edit "
                             "the bone names (`dravolin-sim bones FILE` lists them) and give the "
                             "file to --mapping.";
        for (const std::string& w : sides.warnings) header += "\n# warning: " + w;
        if (!missing.empty()) header += "\n# not yet a whole mapping: " + missing;
        std::printf("%s", MappingFileText(pairs, header, notes).c_str());
        return 0;
    }
    // The map turned round, from bone to joint, for a listing that goes bone by bone; a bone no
    // joint uses keeps -1 and shows as "-".
    std::vector<int> jointOf(bones.names.size(), -1), depth(bones.names.size(), 0);
    for (int j = 0; j < simdv::kJointCount; ++j)
        if (const int b = map[static_cast<std::size_t>(j)]; b >= 0)
            jointOf[static_cast<std::size_t>(b)] = j;
    std::size_t width = 0;
    for (std::size_t b = 0; b < bones.names.size(); ++b) {
        const int p = bones.parents[b];
        // Reads the parent's depth as already computed, so a parent has to stand before its
        // children in the list. A root, its child and its grandchild get 0, 1 and 2, shown as 0, 2
        // and 4 spaces.
        depth[b] = p >= 0 ? depth[static_cast<std::size_t>(p)] + 1 : 0;
        width = std::max(width, 2 * static_cast<std::size_t>(depth[b]) + bones.names[b].size());
    }
    // Keeps one deep or long-named bone from pushing the joint column far right. printf's width is
    // a minimum, so a longer name is still printed whole and only its own row shifts.
    width = std::min<std::size_t>(width, 48);
    std::printf("# bone, indented under its parent, and the joint the automatic mapper gives it\n");
    int mapped = 0;
    for (std::size_t b = 0; b < bones.names.size(); ++b) {
        const std::string shown =
            std::string(2 * static_cast<std::size_t>(depth[b]), ' ') + bones.names[b];
        const int j = jointOf[b];
        std::string joint = "-";
        if (j >= 0) {
            ++mapped;
            joint = std::string(simdv::JointName(j)) + " (by " +
                    sides.matched[static_cast<std::size_t>(j)] + ")";
        }
        std::printf("%-*s  %s\n", static_cast<int>(width), shown.c_str(), joint.c_str());
    }
    for (const std::string& w : sides.warnings) std::printf("# warning: %s\n", w.c_str());
    std::printf("# %d of %d joints mapped: %s\n", mapped, simdv::kJointCount,
                missing.empty() ? "a whole mapping, the setup takes it"
                                : ("not a whole mapping, " + missing).c_str());
    return 0;
}

}  // namespace app
