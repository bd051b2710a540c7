// One entry point for every place that reads a character or skeleton file into the host's scene,
// whatever its format.
//
// Dispatch: a file whose content starts with "HIERARCHY" (after white space), or that cannot be
// sniffed and is named *.bvh, is a BVH motion file and goes through the BVH importer
// (bvh_import.h); every other file goes through Assimp (assimp_import.h: FBX, glTF 2, Collada, X
// and the other formats the library reads), which recognises the format by content and name.
//
// Both keep the same contract: the file is read and checked first; a file that cannot be imported
// gives false with "<path>: <reason>" (one line) in *error and leaves the scene as it was (no
// notification); otherwise NOTIFY_PRE_IMPORT (24) is broadcast and the nodes are added. Main
// thread only.
#pragma once

#include <string>
#include <vector>

#include "host/sdk.h"
#include "sim/host/scene.h"

namespace sim {

enum class CharacterFormat { Bvh, Assimp };

struct CharacterImportOptions {
    // With motion, a BVH file's frames are keyed (bvh_import.h); without, only its skeleton stands
    // at time 0. Other formats bring their skeleton, meshes and skins at the file's pose either
    // way: their animations are not read.
    bool motion = false;
    float scale = 1.0f;             // times the file's own unit; finite and > 0
    Node* parent = nullptr;         // the node the file's top nodes go under (null: top level)
    TimeValue ticksPerFrame = 160;  // BVH: spacing of the motion keys
    bool endSites = false;          // BVH: End Sites become nub bones
};

struct CharacterImportResult {
    CharacterFormat reader = CharacterFormat::Bvh;
    std::string format;         // "BVH", "FBX", "glTF 2", "Collada", "X", ...
    std::vector<Node*> nodes;   // every node made, parents before children
    std::vector<Node*> bones;   // the bone nodes among them
    std::vector<Node*> meshes;  // the mesh nodes among them
    int frames = 0;             // motion frames keyed
    TimeValue lastKeyTime = 0;  // time of the last key (0 without motion)
};

// Which importer a file goes to (see above); reads at most the first bytes of the file.
CharacterFormat DetectCharacterFormat(const std::string& path);

// Imports the file as described; result may be null.
bool ImportCharacterFile(const std::string& path, const CharacterImportOptions& options,
                         CharacterImportResult* result, std::string* error);

}  // namespace sim
