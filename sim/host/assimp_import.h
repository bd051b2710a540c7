// Character import through the Assimp library: FBX, glTF 2, Collada, X and the other formats the
// library reads, into the host's scene.
//
// What a file becomes:
// - Its node hierarchy, each node with its name (empty names become "Node <n>") and its local
//   transform as the controller's constant value: the scene pose at time 0 is the file's node pose.
//   No keys are made; the file's animations are not read.
// - Bone nodes: every node that a mesh's skin refers to, and every node on the way from it up to
//   the top of its skeleton (the lowest common ancestor of the bones that one skin uses), get a
//   bone object and the bone switch.
// - Mesh nodes: a node's triangles (its meshes merged; points and lines dropped) become a triangle
//   mesh object on the node, or on a child node "<name> Mesh" ("<name> Mesh 2", ...) when the node
//   is a bone or holds meshes of several skins. A skinned mesh gets a derived object with a skin
//   modifier on it.
// - Skins: one skin modifier per skeleton, shared by every mesh bound to it, holding each bone with
//   its bind transform, and for each mesh its bind placement and vertex weights. The bind
//   transforms come from the file's offset matrices (the inverse bind transforms, from a mesh
//   space to bone space): bind(bone) = Inverse(offset) * space, row vectors, where the space is
//   either the file's world (the file root's transform where the reader made the root up, as for
//   Collada, whose root holds the file's axes and unit; else the identity) or the mesh node's
//   world. The library's readers differ (its FBX reader gives offsets from the mesh node, the
//   others from the file's world), and so do files that a writer made from another reader's scene
//   (a mesh node's own turn baked into a Collada file's offsets, or left out of an FBX file's). A
//   mesh is bound in the pose its file's nodes hold as good as always, so the space taken is the
//   one in which more of its bones' bind transforms are their world transforms in the file, and at
//   least half of them; otherwise (a mesh bound in another pose) the reader's own. The mesh's
//   vertices are given in that space too, unless they sit on the bones that move them only in the
//   other one (their mean distance from the bone that weighs each most, at its bind pose, less than
//   half): the mesh's bind placement is the space they are given in. A skeleton node that no mesh
//   weights but that hangs below a bound bone takes its file transform below its parent's bind
//   transform. Meshes that disagree on a shared bone's bind transform get separate skins.
// - Cameras, lights, materials, textures, normals and animations are left out without error
//   (camera and light nodes are kept only as plain helpers when other nodes hang below them). Other
//   nodes without a mesh become plain helper nodes (neither bones nor meshes to the scan).
// - The file's root node is dropped when the reader made it up to hold the file's top nodes (always
//   for FBX and Collada, "ROOT" for glTF, and names starting with '$' or '<' such as
//   "$dummy_root") and it holds no mesh and is no bone; its transform then goes into the axis
//   conversion below. A root that is a node of the file stays a top node.
//
// Axes and units, converted once here. The host is Z up with X to the right and the front towards
// -Y, and its lengths are centimetres. A file point p becomes p * K (row vectors), where K maps the
// file's right, up and front axes to host +X, +Z and -Y and scales by the file's unit:
// - FBX: the axes from the file's UpAxis, FrontAxis, CoordAxis and their signs (default Y up, front
//   +Z, right +X), the unit from UnitScaleFactor (centimetres per file unit, default 1).
// - glTF: Y up, front +Z, metres (K scales by 100).
// - Collada: the reader brings the file to Y up and metres through the root's transform (from
//   <up_axis> and <unit>), so the same as glTF; the root's turn and scale then make the file's
//   own axes and unit (what the result tells).
// - Everything else (X, OBJ, ...): Y up, front +Z, one host unit per file unit.
// The options' scale multiplies the unit. When the dropped root's transform is a rotation with a
// uniform scale it is folded into K (so node transforms carry no unit scale) and its translation
// into the top nodes; otherwise it is multiplied into the top nodes' local transforms. Transforms
// are converted as K^-1 * T * K: rotations stay rotations, translations scale by the unit; a file
// whose axis system is mirrored has its triangles' winding turned so they keep facing outwards.
//
// Reading is safe on bad input: the library reads the file in a process of its own, the reader
// program kReaderProgram beside this library (the library is not safe against every damaged file;
// a reader that breaks down, runs past kReaderSeconds or grows past ReaderMemoryAllowance takes
// only its own process with it), which sends back a plain description of the scene to build,
// checked again here; without the reader program every such file is refused in one line; the file
// and every file it refers to (buffers, textures, zip parts) must lie in the file's own folder or
// below it; the reader's data structure is validated; counts, indices, weights and numbers (finite,
// invertible bind matrices) are checked; files over kMaxCharacterFileBytes are refused; and
// everything is read and checked before the scene is touched. A file that cannot be imported gives
// false with "<path>: <reason>" (one line) in *error and leaves the scene as it was (no
// notification). Otherwise NOTIFY_PRE_IMPORT (24) is broadcast and the nodes are added. Main thread
// only.
// StopFileReads (importer.h) ends a reading at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/sdk.h"
#include "sim/host/objects.h"
#include "sim/host/scene.h"

namespace sim {

inline constexpr std::uintmax_t kMaxCharacterFileBytes = std::uintmax_t{1} << 30;
inline constexpr int kReaderSeconds = 120;
// The reader program, looked for in the folder this library was loaded from.
inline constexpr const char* kReaderProgram = "dravolin-import-reader";
// The memory an isolated reader may hold for a model of this many bytes (the file's and those of
// the buffer files it names: reader_process.h): 512 MiB and 32 bytes per byte. The kernel holds
// the reader to it.
std::uint64_t ReaderMemoryAllowance(std::uintmax_t modelBytes);

// Which of a file's axes (0 x, 1 y, 2 z) point right, up and to the front, with their signs (+1 or
// -1). The default is the Y-up system of glTF: right +X, up +Y, front +Z.
struct FileAxes {
    int right = 0, up = 1, front = 2;
    int rightSign = 1, upSign = 1, frontSign = 1;
};

// K for the axes and a unit (host centimetres per file unit): row i is where the file's axis i
// lands, p_host = p_file * K. Empty when the axes are not three distinct axes with signs +1/-1 or
// the unit is not finite and positive.
std::optional<Matrix3> FileToHostAxes(const FileAxes& axes, float unit);

struct AssimpImportOptions {
    float scale = 1.0f;      // times the file's unit; finite and > 0
    Node* parent = nullptr;  // the node the file's top nodes go under (null: top level)
    // Read the file in the reader program (see above); false reads it in this process (for fuzzing
    // the import's own code, where the library's faults are wanted in plain sight).
    bool isolated = true;
};

struct AssimpImportResult {
    std::string format;         // "FBX", "glTF 2", "glTF", "Collada", "X" or the reader's own name
    std::vector<Node*> nodes;   // every node made, in pre-order (parents before children)
    std::vector<Node*> bones;   // the bone nodes, in pre-order
    std::vector<Node*> meshes;  // the mesh nodes, in pre-order
    std::vector<std::shared_ptr<SkinModifier>> skins;
    // What the import found and used. The file's axes as they came into the host (a Collada
    // file's from its <up_axis>, which the library's reader turns into its root's transform).
    FileAxes axes;
    float unit = 1.0f;       // host units per file unit, options' scale included
    bool unitGiven = false;  // false: neither the file nor its format gives a unit (X, OBJ, ...)
    // Where the skinned meshes were bound (see above): the space their offset matrices start from
    // and where their vertices stand when bound, each "file" (the file's world), "mesh node" (the
    // mesh node's world), "mixed" (meshes differ) or "none" (no skinned mesh).
    std::string meshBind = "none", meshVertices = "none";
};

// True when this build reads files through Assimp (false: ImportAssimpFile always fails).
bool AssimpImportAvailable();

// The extensions (lower case, with the dot) the library reads in this build; empty without it.
std::vector<std::string> AssimpExtensions();

// Reads and checks a file as ImportAssimpFile does, without touching the scene. With boneNames and
// boneParents (both or neither), fills in the bone nodes the file brings in the scene's pre-order,
// each with the index of its nearest bone ancestor (-1: none); with bonePositions as well, where
// each of them stands in the scene once imported (host axes and units, top nodes at the top).
bool CheckAssimpFile(const std::string& path, const AssimpImportOptions& options,
                     std::vector<std::string>* boneNames, std::vector<int>* boneParents,
                     std::string* error, std::vector<Point3>* bonePositions = nullptr);

// Imports a character file into the host's scene, as above. result may be null.
bool ImportAssimpFile(const std::string& path, const AssimpImportOptions& options,
                      AssimpImportResult* result, std::string* error);

// The reader program's own work, its main (in a build with Assimp, on POSIX systems):
// `dravolin-import-reader <scale> <allowance> <file>` reads the file within allowance bytes of
// memory and writes its answer to its standard output, the plan of the scene or the one-line
// reason the file was refused, and exits 0 once the answer is written (reader_process.h). Its
// caller gives it /dev/null as standard input and error and watches its time.
[[noreturn]] void RunAssimpReader(int argc, char** argv);

}  // namespace sim
