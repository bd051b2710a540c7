// `dravolin-sim joints` and `dravolin-sim bones FILE`: what a mapping file
// maps, the device's joints on one side and a skeleton's bones on the other.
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

int RunJoints() {
    std::printf("# joint  parent (the device's own tree; - for the root)\n");
    for (int j = 0; j < simdv::kJointCount; ++j) {
        const int parent = simdv::JointParent(j);
        std::printf("%-12s %s\n", simdv::JointName(j), parent < 0 ? "-" : simdv::JointName(parent));
    }
    return 0;
}

int RunBones(const std::string& path) {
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
    const simdv::JointMap map = simdv::AutoMap(skeleton);
    std::vector<int> jointOf(bones.names.size(), -1), depth(bones.names.size(), 0);
    for (int j = 0; j < simdv::kJointCount; ++j)
        if (const int b = map[static_cast<std::size_t>(j)]; b >= 0)
            jointOf[static_cast<std::size_t>(b)] = j;
    std::size_t width = 0;
    for (std::size_t b = 0; b < bones.names.size(); ++b) {
        const int p = bones.parents[b];
        depth[b] = p >= 0 ? depth[static_cast<std::size_t>(p)] + 1 : 0;
        width = std::max(width, 2 * static_cast<std::size_t>(depth[b]) + bones.names[b].size());
    }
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
                    (simdv::NameNamesJoint(bones.names[b], j) ? "name" : "topology") + ")";
        }
        std::printf("%-*s  %s\n", static_cast<int>(width), shown.c_str(), joint.c_str());
    }
    const std::string missing = MissingFromMapping(map, bones.parents);
    std::printf("# %d of %d joints mapped: %s\n", mapped, simdv::kJointCount,
                missing.empty() ? "a whole mapping, the setup takes it"
                                : ("not a whole mapping, " + missing).c_str());
    return 0;
}

}  // namespace app
