// The host's importer: one entry for every file format it reads, chosen by
// the file's extension (case-insensitive). Today that is BVH; other readers
// join the table in importer.cpp. Main thread only.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct ImportFileOptions {
    // False: the character only (skeleton, and mesh where the format has
    // one) in its rest pose; any motion in the file is not keyed.
    bool motion = true;
};

// The extensions the importer reads, lower case with the dot (".bvh").
std::vector<std::string> ImportFormats();

// Reads and checks path as ImportFile would, without touching the scene.
// False with *error ("PATH: what is wrong"; an unknown extension names the
// formats that are read).
bool CheckImportFile(const std::string& path, std::string* error);

// Merges the file into the scene as the host's importer does: the file is
// read and checked first (on failure: false, *error, the scene unchanged and
// no notification), then NOTIFY_PRE_IMPORT is broadcast and the nodes are
// added (with their motion keys unless options.motion is false).
bool ImportFile(const std::string& path, const ImportFileOptions& options, std::string* error);

}  // namespace sim
