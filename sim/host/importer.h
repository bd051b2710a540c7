// The host's importer: one entry for every file format it reads, for every place that reads a
// skeleton or character file. The reader is chosen by the file's extension (case-insensitive):
// BVH through the host's BVH importer (bvh_import.h), and the formats the Assimp library reads
// (FBX, glTF 2, Collada, X and more: assimp_import.h, where the axes, units, bones and skins are
// set out) through it. A file whose extension names none of them is still read as BVH when its
// content starts with "HIERARCHY". Main thread only.
#pragma once

#include <string>
#include <vector>

#include "host/sdk.h"

namespace sim {

class Node;

struct ImportFileOptions {
    // False: the character only (skeleton, and mesh where the format has one) in its rest pose;
    // any motion in the file is not keyed. The Assimp formats bring their file pose and no motion
    // either way: their animations are not read.
    bool motion = true;
    float scale = 1.0f;      // times the file's own unit; finite and > 0
    Node* parent = nullptr;  // the node the file's top nodes go under (null: top level)
};

struct ImportFileResult {
    std::string format;         // "BVH", "FBX", "glTF 2", "Collada", "X", ...
    std::vector<Node*> nodes;   // every node made, parents before children
    std::vector<Node*> bones;   // the bone nodes among them
    std::vector<Node*> meshes;  // the mesh nodes among them
    int frames = 0;             // motion frames keyed
    TimeValue lastKeyTime = 0;  // time of the last key (0 without motion)

    // What the importer found in the file and went by, to tell the user:
    // - units: the file's length unit, "metres", "centimetres", "millimetres", "inches", "feet" or
    //   "<n> cm"; "none" where neither the file nor its format gives one (BVH, X, OBJ...): one host
    //   unit, a centimetre, per file unit. centimetresPerUnit: the same as a number (the options'
    //   scale not included).
    // - upAxis: the file's axis that became the host's up (+Z): "+Y", "+Z", "-X", ...
    // - meshBind, meshVertices: for skinned meshes, the space their bind matrices start from and
    //   the space their vertices are given in: "file" (the file's world, where its skeleton
    //   stands), "mesh node" (the mesh node's world), "mixed" (the meshes differ); "none" without
    //   a skinned mesh (sim/host/assimp_import.h tells how they are found).
    std::string units = "none";
    double centimetresPerUnit = 1;
    std::string upAxis = "+Y";
    std::string meshBind = "none", meshVertices = "none";
};

// The skeleton a file brings as the bone scan lists it in a scene holding only that file: bone
// names in the scene's pre-order, each with the index of its nearest bone ancestor (-1: none), and
// where each stands at rest once imported (host axes and units).
struct ImportSkeleton {
    std::vector<std::string> names;
    std::vector<int> parents;
    std::vector<Point3> rest;
};

// The extensions the importer reads, lower case with the dot (".bvh" first).
std::vector<std::string> ImportFormats();

// Reads and checks path as ImportFile would, without touching the scene. False with *error
// ("PATH: what is wrong"; an unknown extension names the character formats that are read and
// counts the others). With skeleton,
// fills it in on success.
bool CheckImportFile(const std::string& path, std::string* error,
                     ImportSkeleton* skeleton = nullptr);

// Merges the file into the scene as the host's importer does: the file is read and checked first
// (on failure: false, *error, the scene unchanged and no notification), then NOTIFY_PRE_IMPORT is
// broadcast and the nodes are added (with their motion keys unless options.motion is false).
// result may be null.
bool ImportFile(const std::string& path, const ImportFileOptions& options, std::string* error,
                ImportFileResult* result = nullptr);

// Ends every read of a model file in progress, and refuses every later one, with the error
// "PATH: reading it was interrupted": for a process that is ending its session on a signal. The
// reader's process is stopped at once. Any thread, and a signal handler (it only sets a flag and
// writes to a pipe); BVH files, read in this process, are not affected.
void StopFileReads();
// Whether StopFileReads was called.
bool FileReadsStopped();

}  // namespace sim
