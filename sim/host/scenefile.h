// Scene files of the host stand-in: a chunked binary format of our own holding the scene graph and
// the class data of every registered plug-in class, and the host's file operations on it.
//
// Layout (all numbers little-endian):
//   magic "SIMSCN\x1a\n" (8 bytes), version u32 (kSceneFileVersion), length u64 of what follows
//   (so a truncated file is always recognised), then chunks until the end of the file. A chunk is
//     id u16, size u64, checksum u32, content
//   where bit 63 of size marks a chunk that holds only sub-chunks (they tile its content exactly)
//   and the low 63 bits are the content length. A sub-chunk never reaches past its parent. The
//   checksum is the CRC-32C (crc32c.h) of the id and size bytes and, for a chunk of data, of its
//   content; a container's sub-chunks carry their own, so every byte after the file header is
//   covered by exactly one checksum, and each is checked before its chunk is used: a damaged file
//   is refused with a line naming the damaged chunk. Version 1 files (the same without checksums)
//   are read by converting them to the current version first.
// Top-level chunks: SCENE (the graph: info, objects, modifiers, rigs, nodes, selection, the
// nodes' user-defined properties when any node has one: count u32, then per property its node
// index u32, key and value as UTF-16 texts, each a unit count u32 and the units, and what the
// skins keep per mesh when any skin has mesh data) and
// CLASSDATA (one CLASS chunk per saved class: its ids, then its body, the chunks the class wrote
// through ISave). Unknown chunks are skipped wherever a container is read.
//
// Reading is strict: every length and count is checked against the bytes that are left before
// anything is allocated, every reference (parent, object, modifier, bone, rig, selection) is
// checked, and the whole file is read and validated before the scene is touched, so a damaged or
// hostile file gives one clear error line and leaves the scene as it was. Main thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

inline constexpr std::uint32_t kSceneFileVersion = 2;

// Chunk ids of the format, for the inspector and for tests that build damaged files.
enum SceneChunkId : std::uint16_t {
    CHUNK_SCENE = 0x0001,
    CHUNK_SCENE_INFO = 0x0002,
    CHUNK_OBJECTS = 0x0003,
    CHUNK_OBJECT = 0x0004,
    CHUNK_MODIFIERS = 0x0005,
    CHUNK_MODIFIER = 0x0006,
    CHUNK_RIGS = 0x0007,
    CHUNK_RIG = 0x0008,
    CHUNK_NODES = 0x0009,
    CHUNK_NODE = 0x000A,
    CHUNK_SELECTION = 0x000B,
    CHUNK_USER_PROPS = 0x000C,
    CHUNK_SKIN_MESHES = 0x000D,  // what each skin keeps per mesh: bind placement, vertex weights
    CHUNK_SKIN_MESH = 0x000E,
    CHUNK_BONE_TIPS = 0x000F,  // the bone objects' tips (lengths); files before it have none
    CHUNK_CLASSDATA = 0x0010,
    CHUNK_CLASS = 0x0011,
    CHUNK_CLASS_ID = 0x0012,
    CHUNK_CLASS_BODY = 0x0013,
};

// The host's current scene as file bytes: the scene graph, then the class data of every registered
// class whose NeedsToSave() is TRUE (its Save runs). False with *error set when part of the scene
// cannot be written (an object, modifier or controller class this host does not know, a number that
// is not finite), a class's Save returns IO_ERROR, or the bytes would not pass LoadSceneBytes's
// checks (every file is read back before it is handed out); out is then left empty.
bool SerializeScene(std::vector<std::uint8_t>& out, std::string* error);

// Replaces the host's scene with the one in bytes. Everything is read and validated first; on any
// error the scene is untouched and *error says what and where. After a valid read it broadcasts
// NOTIFY_PRE_FILE_OPEN (9), replaces the scene (nodes, objects, time, animate mode, range,
// selection) and then gives each saved class's data to the registered class with that ClassID and
// SuperClassID (ClassDesc::Load with an ILoad positioned inside its section); data of unknown
// classes is skipped. A class's Load returning IO_ERROR leaves the new scene in place, returns
// false and names the class.
bool LoadSceneBytes(std::span<const std::uint8_t> bytes, std::string* error);

// The host's file operations.
// NewScene: broadcasts NOTIFY_PRE_NEW_SCENE (7), then empties the scene and resets time (0), the
// animate mode (off), the animation range (0..100 frames) and the selection.
void NewScene();
// OpenScene: reads the file (at most kMaxSceneFileBytes) and loads it as LoadSceneBytes does; a
// file that cannot be read is an error naming the path and the cause ("not found", "is a folder",
// "no permission", ..., see sim/file_read.h), with the scene unchanged.
bool OpenScene(const std::string& path, std::string* error = nullptr);
// SaveScene: serialises the scene and writes it with WriteFileReplacing (file_write.h), so a
// failed save, a scene that cannot be serialised included, leaves an existing file as it was.
bool SaveScene(const std::string& path, std::string* error = nullptr);

inline constexpr std::size_t kMaxSceneFileBytes = std::size_t{1} << 30;

// A readable listing of a scene file: the header, then the chunk tree with each chunk's id, name,
// offset and content length (a CLASS chunk also shows its class ids), one line per chunk, indented
// by depth. A damaged file is listed up to the damage, followed by a line "error: ...".
std::string DescribeSceneBytes(std::span<const std::uint8_t> bytes);
std::string DescribeSceneFile(const std::string& path);

}  // namespace sim
