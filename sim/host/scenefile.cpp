// Scene files: writing the scene graph and class data, reading them back strictly, and the host's
// New / Open / Save operations.
#include "sim/host/scenefile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "sim/file_read.h"
#include "sim/host/biped.h"
#include "sim/host/classdata.h"
#include "sim/host/controllers.h"
#include "sim/host/file_write.h"
#include "sim/host/host_app.h"
#include "sim/host/notify.h"
#include "sim/host/objects.h"
#include "sim/host/scene.h"
#include "sim/host/scenefile_io.h"

namespace sim {
namespace scenefile {

namespace {

// Pads to a least number of hex digits and does not cut longer values: Hex(0x11, 4) gives 0x0011,
// while Hex(0x12345, 4) gives 0x12345. The longest result, 0x plus 16 digits and the terminator,
// takes 19 of the 32 bytes.
std::string Hex(std::uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

// Gives the name used in error messages and in the chunk listing. The result is a string literal,
// so callers need not free it. An id without a case here shows as unknown, so a new chunk kind
// needs a line of its own. Reading does not depend on these names: the reader compares ids.
const char* ChunkName(std::uint16_t id) {
    switch (id) {
        case CHUNK_SCENE:
            return "SCENE";
        case CHUNK_SCENE_INFO:
            return "SCENE_INFO";
        case CHUNK_OBJECTS:
            return "OBJECTS";
        case CHUNK_OBJECT:
            return "OBJECT";
        case CHUNK_MODIFIERS:
            return "MODIFIERS";
        case CHUNK_MODIFIER:
            return "MODIFIER";
        case CHUNK_RIGS:
            return "RIGS";
        case CHUNK_RIG:
            return "RIG";
        case CHUNK_NODES:
            return "NODES";
        case CHUNK_NODE:
            return "NODE";
        case CHUNK_SELECTION:
            return "SELECTION";
        case CHUNK_USER_PROPS:
            return "USER_PROPS";
        case CHUNK_SKIN_MESHES:
            return "SKIN_MESHES";
        case CHUNK_SKIN_MESH:
            return "SKIN_MESH";
        case CHUNK_BONE_TIPS:
            return "BONE_TIPS";
        case CHUNK_CLASSDATA:
            return "CLASSDATA";
        case CHUNK_CLASS:
            return "CLASS";
        case CHUNK_CLASS_ID:
            return "CLASS_ID";
        case CHUNK_CLASS_BODY:
            return "CLASS_BODY";
        default:
            return "unknown";
    }
}

namespace {

// Words an id for messages. A class picks the ids inside its own body, and one may have the same
// number as a format id, so for those the number stands alone and ChunkName is not consulted.
std::string ChunkLabel(std::uint16_t id, Ids ids) {
    if (ids == Ids::Class) return "class chunk " + Hex(id, 4);
    return "chunk " + Hex(id, 4) + " (" + ChunkName(id) + ")";
}

// Copies the old-layout chunks in [begin, end) to out in the current layout, one call per nesting
// level. Contents keep their order and bytes, and the header grows from 10 to 14 bytes through the
// checksum field that ReadChunkHeader expects. Out's Begin and End bracket each chunk, children
// included, so a container's new length covers its converted children. It throws FormatError when
// the old structure does not fit its bounds.
void Upgrade(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end, int depth,
             Out& out) {
    constexpr std::size_t kOldHeader = 10;  // id u16, size u64
    std::size_t pos = begin;
    while (pos < end) {
        // With this check done, the subtraction of kOldHeader below cannot wrap. It also means pos
        // moves on by at least 10 in each round, so a chunk of length zero cannot stall the loop.
        if (end - pos < kOldHeader)
            throw FormatError{"offset " + std::to_string(pos) + ": chunk header cut off"};
        In in(data, pos, end, "offset " + std::to_string(pos));
        const std::uint16_t id = in.U16();
        const std::uint64_t size = in.U64();
        // The size field carries two things: one bit says that the content is a run of chunks, and
        // the remaining bits are the content's length without its header.
        const bool container = (size & kContainerBit) != 0;
        const std::uint64_t len = size & ~kContainerBit;
        // Compares the length with the room left rather than adding it to pos, since a huge 64-bit
        // length could wrap the sum and pass.
        if (len > end - pos - kOldHeader)
            throw FormatError{"offset " + std::to_string(pos) + ": " + ChunkLabel(id, Ids::Format) +
                              " runs past its parent"};
        const std::size_t at = out.Begin(id);
        if (container) {
            // Bounds the recursion, so that a file of deeply nested containers ends in an error
            // and not in an exhausted stack. A top-level chunk has depth 0, as in ValidateChunk.
            if (depth >= kMaxChunkDepth)
                throw FormatError{"offset " + std::to_string(pos) + ": chunks nested deeper than " +
                                  std::to_string(kMaxChunkDepth)};
            Upgrade(data, pos + kOldHeader, pos + kOldHeader + len, depth + 1, out);
        } else {
            out.Raw(data.data() + pos + kOldHeader, static_cast<std::size_t>(len));
        }
        out.End(at, container);
        pos += kOldHeader + static_cast<std::size_t>(len);
    }
}

}  // namespace

// Reads one header at pos and returns where the content lies, after checking that the chunk fits
// in limit and that its checksum agrees. The caller must pass a pos no greater than limit, because
// the first check subtracts them. parentName and ids are used for wording errors. ClassLoad uses
// this too, with the open chunk's end as the limit.
ChunkRef ReadChunkHeader(std::span<const std::uint8_t> data, std::size_t pos, std::size_t limit,
                         const std::string& parentName, Ids ids) {
    if (limit - pos < kChunkHeaderBytes)
        throw FormatError{"offset " + std::to_string(pos) + ": chunk header cut off (" +
                          std::to_string(limit - pos) + " bytes left in " + parentName + ")"};
    In in(data, pos, limit, "offset " + std::to_string(pos));
    ChunkRef c;
    // at keeps the header's offset, while begin and end bracket the content. Error messages and
    // the listing quote at; reading goes by begin and end.
    c.at = pos;
    c.id = in.U16();
    std::uint64_t size = in.U64();
    const std::uint32_t stored = in.U32();
    c.container = (size & kContainerBit) != 0;
    std::uint64_t len = size & ~kContainerBit;
    c.begin = pos + kChunkHeaderBytes;
    // Has to come before the checksum below: that call gets a pointer and no length, so the chunk
    // must already be known to lie within the data.
    if (len > limit - c.begin)
        throw FormatError{"offset " + std::to_string(pos) + ": " + ChunkLabel(c.id, ids) +
                          " length " + std::to_string(len) + " runs past " + parentName + " (" +
                          std::to_string(limit - c.begin) + " bytes left)"};
    c.end = c.begin + static_cast<std::size_t>(len);
    const std::uint32_t actual = Out::ChunkChecksum(data.data() + pos, c.container);
    if (stored != actual)
        throw FormatError{"offset " + std::to_string(pos) + ": " + ChunkLabel(c.id, ids) + " in " +
                          parentName + " is damaged (checksum " + Hex(stored, 8) +
                          ", its bytes give " + Hex(actual, 8) + ")"};
    return c;
}

// Walks down a container so that damage anywhere beneath it is found before its contents are used.
// A plain chunk has nothing to descend into, and its own header was checked when its ChunkRef was
// made. It returns nothing and reports trouble by throwing FormatError.
void ValidateChunk(std::span<const std::uint8_t> data, const ChunkRef& c, int depth, Ids ids) {
    if (!c.container) return;
    if (depth >= kMaxChunkDepth)
        throw FormatError{"offset " + std::to_string(c.at) + ": chunks nested deeper than " +
                          std::to_string(kMaxChunkDepth)};
    // What a class writes into its body carries the class's own ids.
    const Ids inner = ids == Ids::Format && c.id == CHUNK_CLASS_BODY ? Ids::Class : ids;
    // Names this chunk as the parent in errors about its children, so a message about a child also
    // tells where the container sits.
    std::string name = ChunkLabel(c.id, ids) + " at offset " + std::to_string(c.at);
    ForEachChunk(
        data, c.begin, c.end, name,
        [&](const ChunkRef& k) { ValidateChunk(data, k, depth + 1, inner); }, inner);
}

// Builds a complete file of the current version from a version 1 file: new header, then the
// converted chunks. The caller must already have checked the magic, the version and the length, as
// CurrentVersion and DescribeSceneBytes do; here just the chunk structure is checked, by Upgrade.
// Offsets in the result differ from those in the input, because each chunk header gained 4 bytes.
std::vector<std::uint8_t> UpgradeVersion1(std::span<const std::uint8_t> data) {
    Out out;
    out.Raw(kMagic, sizeof kMagic);
    out.U32(kSceneFileVersion);
    // Holds the place of the length, which is not known until the chunks have been converted.
    out.U64(0);
    Upgrade(data, kHeaderBytes, data.size(), 0, out);
    const std::uint64_t length = out.bytes.size() - kHeaderBytes;
    // Stores the length low byte first at offset 12, behind the magic and the 4-byte version. A
    // length of 300 (0x12C) becomes 2C 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out.bytes[12 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    // bytes is a member of a local, so a plain return would copy the whole file; the move hands
    // the buffer over.
    return std::move(out.bytes);
}

}  // namespace scenefile

using namespace scenefile;

namespace {

// ---------------------------------------------------------------- records read from a file

enum : std::uint8_t { OBJ_BASE = 0, OBJ_DERIVED = 1 };
// These values are stored in files as the first byte of a modifier record, so renumbering them
// would change what existing files mean. The same holds for the object and controller types beside
// them.
enum : std::uint8_t { MOD_PLAIN = 0, MOD_SKIN = 1 };
// Picks the controller that BuildScene creates. With CTRL_BIPED the node's rig index must be
// valid; with CTRL_PRS it is ignored.
enum : std::uint8_t { CTRL_PRS = 0, CTRL_BIPED = 1 };
// Stored in place of an object index when a derived object has nothing beneath it. CheckReferences
// lets it through before the range check, and BuildScene turns it into a null pointer.
constexpr std::uint32_t kNone = 0xFFFFFFFF;
// The 52 bytes one matrix takes in a file. It goes into the record sizes handed to Count: a key
// takes 4 + 52 = 56 bytes and a skin's bone 4 + 1 + 2 * 52 = 109.
constexpr std::size_t kMatrixBytes = 12 * 4 + 4;

// An object as stored. type decides which fields mean something: a base object uses kind, box and
// flags, with verts and faces filled for a triangle mesh, while a derived object uses objRef and
// mods. Both of those are positions in SceneRec's tables, not pointers, and are unchecked until
// CheckReferences has run.
struct ObjRec {
    std::uint8_t type = OBJ_BASE;
    int kind = 0;
    Box3 box;
    DWORD flags = 0;
    std::vector<Point3> verts;
    std::vector<TriMeshObject::Face> faces;
    std::uint32_t objRef = kNone;
    std::vector<std::uint32_t> mods;
};

// One bone of a skin. Its position in ModRec::bones is the number that influences use, so the
// order must be kept from file to scene. Both matrices are stored even when hasBind is false,
// which keeps the record at a fixed size.
struct BoneRec {
    std::uint32_t node = 0;
    bool hasBind = false;
    Matrix3 bind, offset;
};

// A modifier as stored. bones stays empty unless type is MOD_SKIN. BuildScene passes cid to plain
// modifiers and creates a skin without it.
struct ModRec {
    std::uint8_t type = MOD_PLAIN;
    Class_ID cid;
    bool enabled = true;
    std::vector<BoneRec> bones;
};

// A skin's data for one mesh: the skin (a modifier), the mesh (a triangle-mesh object), the
// bind placement and each vertex's influences on the skin's bones.
struct SkinMeshRec {
    // Positions in the modifier and object tables. Together they identify the record:
    // CheckReferences refuses a second one with the same pair.
    std::uint32_t modifier = 0, object = 0;
    Matrix3 initTM;
    // counts cuts the flat influences list into vertices. With counts 2, 0, 1 the first two
    // influences belong to vertex 0, vertex 1 has none and the third belongs to vertex 2.
    std::vector<std::uint32_t> counts;  // influences per vertex
    std::vector<SkinModifier::Influence> influences;
};

// Puts a node at a track and link of a rig. The order in the list carries meaning: the first
// record for a track and link is that slot's own node, and later ones with the same pair are
// members.
struct SlotRec {
    int track = 0, link = 0;
    std::uint32_t node = 0;
};

// A node as stored. parent, object and rig are table positions, with -1 for none; they are signed
// for that reason. A parent must have a smaller position than its child, which lets BuildScene
// create the nodes in one pass.
struct NodeRec {
    std::u16string name;
    std::int32_t parent = -1;
    std::int32_t object = -1;
    Matrix3 offset;
    bool bone = false, frozen = false, hidden = false;
    std::uint8_t ctrlType = CTRL_PRS;
    Class_ID ctrlClass;
    std::int32_t rig = -1;
    // The controller's constant matrix, stored besides the keys. BuildScene gives it both to
    // CreateNode and to the new controller.
    Matrix3 constant;
    std::vector<PRSKey> keys;
};

// One key and value on a node. The key must not be empty and must be unique within its node; the
// value may be empty.
struct PropRec {
    std::uint32_t node = 0;
    std::u16string key, value;
};

// The tip of one bone object. It names the object and not the node, so nodes that share the object
// share the tip.
struct TipRec {
    std::uint32_t object = 0;
    Point3 tip;
};

struct ClassRec {
    Class_ID cid;
    SClass_ID scid = 0;
    // Offsets into the bytes that were parsed, not a copy of the body. They mean something just
    // for that buffer, which therefore has to stay alive until the class has loaded.
    std::size_t bodyBegin = 0, bodyEnd = 0;
};

// The whole file as plain records, filled by ReadSceneFile without touching the host's scene. Only
// when it is complete and CheckReferences has passed does BuildScene use it, so a bad file leaves
// the open scene as it was.
struct SceneRec {
    TimeValue time = 0;
    bool animate = false;
    // Stands when the file has no SCENE_INFO chunk, which is not treated as an error. It is the
    // same range, 0 to 16000, that ResetSceneState sets.
    Interval range{0, 100 * 160};
    std::vector<ObjRec> objects;
    std::vector<ModRec> modifiers;
    std::vector<std::vector<SlotRec>> rigs;
    std::vector<NodeRec> nodes;
    std::vector<std::uint32_t> selection;
    std::vector<SkinMeshRec> skinMeshes;
    std::vector<PropRec> userProps;
    std::vector<TipRec> boneTips;
    std::vector<ClassRec> classes;
};

// Builds labels such as "node 12" for CheckReferences, numbering from zero like the references in
// the file.
std::string Ctx(const char* what, std::size_t i) {
    return std::string(what) + " " + std::to_string(i);
}

// Decodes one OBJECT chunk. The type byte comes first because the rest of the layout depends on
// it. Vertex numbers in faces are checked here, as the mesh is at hand, while references to other
// objects and to modifiers wait for CheckReferences.
ObjRec ReadObject(In& in) {
    ObjRec o;
    o.type = in.U8();
    if (o.type == OBJ_BASE) {
        o.kind = in.I32();
        // Must come before the value is cast to ObjectKind, here and in BuildScene. kind is read
        // as signed, so both ends of the range are tested; Solid is the highest value accepted.
        if (o.kind < 0 || o.kind > static_cast<int>(ObjectKind::Solid))
            in.Fail("unknown object kind " + std::to_string(o.kind));
        o.box.pmin = in.P3();
        o.box.pmax = in.P3();
        o.flags = in.U32();
        if (o.kind == static_cast<int>(ObjectKind::TriMesh)) {
            // 12 bytes is the size of a point, three 4-byte numbers; a face also takes 12, for its
            // three vertex numbers.
            std::uint32_t nv = in.Count(12, "vertex");
            o.verts.reserve(nv);
            for (std::uint32_t i = 0; i < nv; ++i) o.verts.push_back(in.P3());
            std::uint32_t nf = in.Count(12, "face");
            o.faces.reserve(nf);
            for (std::uint32_t i = 0; i < nf; ++i) {
                TriMeshObject::Face f;
                for (int& v : f.v) {
                    std::uint32_t x = in.U32();
                    // Tested while still unsigned, before the cast to int, so a large number
                    // cannot turn into a negative index. In a mesh of 8 vertices 7 passes and 8
                    // fails; a mesh without vertices cannot have a face.
                    if (x >= nv)
                        in.Fail("face " + std::to_string(i) + " names vertex " + std::to_string(x) +
                                " of " + std::to_string(nv));
                    v = static_cast<int>(x);
                }
                o.faces.push_back(f);
            }
        }
    } else if (o.type == OBJ_DERIVED) {
        o.objRef = in.U32();
        std::uint32_t n = in.Count(4, "modifier");
        o.mods.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) o.mods.push_back(in.U32());
    } else {
        in.Fail("unknown object type " + std::to_string(o.type));
    }
    in.Done();
    return o;
}

// Decodes one MODIFIER chunk. For a skin the bone list follows the common fields. The bones' node
// numbers are checked later in CheckReferences, because the NODES chunk may come after this one.
ModRec ReadModifier(In& in) {
    ModRec m;
    m.type = in.U8();
    if (m.type != MOD_PLAIN && m.type != MOD_SKIN)
        in.Fail("unknown modifier type " + std::to_string(m.type));
    // Two declarators are evaluated from left to right, so a gets the first number. Written as
    // arguments of one Class_ID call, the two reads could happen in either order and swap the
    // halves.
    std::uint32_t a = in.U32(), b = in.U32();
    m.cid = Class_ID(a, b);
    m.enabled = in.Flag();
    if (m.type == MOD_SKIN) {
        std::uint32_t n = in.Count(4 + 1 + 2 * kMatrixBytes, "bone");
        m.bones.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            BoneRec r;
            r.node = in.U32();
            r.hasBind = in.Flag();
            r.bind = in.Mat();
            r.offset = in.Mat();
            m.bones.push_back(r);
        }
    }
    in.Done();
    return m;
}

// Decodes one SKIN_MESH chunk: first the influence count of each vertex, then the influences of
// all vertices in one run. Whether the vertex count fits the mesh and the bone numbers fit the
// skin is checked in CheckReferences, which has both at hand.
SkinMeshRec ReadSkinMesh(In& in) {
    SkinMeshRec m;
    m.modifier = in.U32();
    m.object = in.U32();
    m.initTM = in.Mat();
    std::uint32_t nv = in.Count(4, "vertex");
    m.counts.reserve(nv);
    // Adds up 32-bit counts in 64 bits, so that many large counts cannot wrap to a small total
    // that would pass the check below.
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < nv; ++i) {
        m.counts.push_back(in.U32());
        total += m.counts.back();
    }
    // An influence takes 8 bytes, a bone number and a weight. Dividing the bytes left avoids an
    // overflowing product: with 20 bytes left at most 2 influences fit. It must come before
    // reserve, which would otherwise ask for whatever amount of memory the file names.
    if (total > in.Left() / 8)
        in.Fail("influence count " + std::to_string(total) + " needs more than the " +
                std::to_string(in.Left()) + " bytes left");
    m.influences.reserve(static_cast<std::size_t>(total));
    for (std::uint64_t i = 0; i < total; ++i) {
        SkinModifier::Influence f;
        f.bone = static_cast<int>(in.U32() & 0x7fffffff);
        f.weight = in.F32();
        if (f.weight < 0) in.Fail("influence " + std::to_string(i) + " has a negative weight");
        m.influences.push_back(f);
    }
    in.Done();
    return m;
}

// Decodes one RIG chunk, 12 bytes a slot. A rig has no fields besides its slots, so the vector
// itself is the record. Order is kept, because BuildScene tells a slot's own node from its members
// by it.
std::vector<SlotRec> ReadRig(In& in) {
    std::uint32_t n = in.Count(12, "slot");
    std::vector<SlotRec> slots;
    slots.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        SlotRec s;
        s.track = in.I32();
        s.link = in.I32();
        s.node = in.U32();
        slots.push_back(s);
    }
    in.Done();
    return slots;
}

// Decodes one NODE chunk in the order in which SceneWriter::Write puts the fields. Any change to
// one of the two needs the same change in the other, and a new file version if older files are to
// stay readable.
NodeRec ReadNode(In& in) {
    NodeRec n;
    std::uint32_t len = in.Count(2, "name unit");
    n.name.reserve(len);
    for (std::uint32_t i = 0; i < len; ++i) n.name.push_back(static_cast<char16_t>(in.U16()));
    n.parent = in.I32();
    n.object = in.I32();
    n.offset = in.Mat();
    std::uint8_t sw = in.U8();
    // Refuses bits that have no meaning here rather than dropping them. The three known bits are
    // bone 1, frozen 2 and hidden 4, so 5 is a hidden bone and 8 is an error.
    if (sw & ~7u) in.Fail("unknown node switches " + Hex(sw, 2));
    n.bone = sw & 1, n.frozen = sw & 2, n.hidden = sw & 4;
    n.ctrlType = in.U8();
    if (n.ctrlType != CTRL_PRS && n.ctrlType != CTRL_BIPED)
        in.Fail("unknown controller type " + std::to_string(n.ctrlType));
    std::uint32_t a = in.U32(), b = in.U32();
    n.ctrlClass = Class_ID(a, b);
    n.rig = in.I32();
    n.constant = in.Mat();
    std::uint32_t nk = in.Count(4 + kMatrixBytes, "key");
    n.keys.reserve(nk);
    for (std::uint32_t i = 0; i < nk; ++i) {
        PRSKey k;
        k.time = in.I32();
        k.value = in.Mat();
        // Key times must rise strictly: 0, 160, 320 is accepted, while 0, 160, 160 fails at key 2.
        // Equal times are refused too, so the keys of a node have distinct times.
        if (i > 0 && k.time <= n.keys.back().time)
            in.Fail("key " + std::to_string(i) + " at time " + std::to_string(k.time) +
                    " is not after the key before it");
        n.keys.push_back(k);
    }
    in.Done();
    return n;
}

// Reads the container c's sub-chunks with the given id through read; other ids are skipped.
template <class Rec, class ReadFn>
void ReadTable(std::span<const std::uint8_t> data, const ChunkRef& c, std::uint16_t itemId,
               const char* itemName, std::vector<Rec>& out, ReadFn read) {
    ForEachChunk(data, c.begin, c.end, ChunkName(c.id), [&](const ChunkRef& k) {
        if (k.id != itemId) return;
        // out.size() is the number the new record is about to get. Skipped chunks do not count, so
        // the number in an error is also the one by which other records refer to this item.
        In in(data, k.begin, k.end, itemName, out.size(), k.at);
        out.push_back(read(in));
    });
}

// Fills rec from the SCENE chunk's children, which may come in any order. Each known kind may
// appear once at most and may be missing, in which case its part of rec keeps the defaults.
// References between tables are left alone here, since the table they point to may not have been
// read yet.
void ReadSceneChunk(std::span<const std::uint8_t> data, const ChunkRef& scene, SceneRec& rec) {
    if (!scene.container) throw FormatError{"SCENE chunk is not marked as holding chunks"};
    // Holds just the known ids, because unknown ones return before the insert. An unknown chunk
    // may therefore appear more than once.
    std::set<std::uint16_t> seen;
    ForEachChunk(data, scene.begin, scene.end, "SCENE", [&](const ChunkRef& c) {
        bool known = c.id == CHUNK_SCENE_INFO || c.id == CHUNK_OBJECTS || c.id == CHUNK_MODIFIERS ||
                     c.id == CHUNK_RIGS || c.id == CHUNK_NODES || c.id == CHUNK_SELECTION ||
                     c.id == CHUNK_USER_PROPS || c.id == CHUNK_SKIN_MESHES ||
                     c.id == CHUNK_BONE_TIPS;
        if (!known) return;  // a newer writer's chunk: skipped
        if (!seen.insert(c.id).second)
            throw FormatError{"offset " + std::to_string(c.at) + ": second " + ChunkName(c.id) +
                              " chunk"};
        bool table = c.id == CHUNK_OBJECTS || c.id == CHUNK_MODIFIERS || c.id == CHUNK_RIGS ||
                     c.id == CHUNK_NODES || c.id == CHUNK_SKIN_MESHES;
        // ReadTable walks the content as chunk headers, so a table marked as plain data is refused
        // before its bytes are taken for headers.
        if (table && !c.container)
            throw FormatError{"offset " + std::to_string(c.at) + ": " + ChunkName(c.id) +
                              " chunk is not marked as holding chunks"};
        switch (c.id) {
            case CHUNK_SCENE_INFO: {
                In in(data, c.begin, c.end, "SCENE_INFO");
                rec.time = in.I32();
                rec.animate = in.Flag();
                TimeValue s = in.I32(), e = in.I32();
                // Equal start and end are accepted, which gives a range of a single time.
                if (e < s) in.Fail("animation range ends before it starts");
                rec.range = Interval(s, e);
                in.Done();
                break;
            }
            case CHUNK_OBJECTS:
                ReadTable(data, c, CHUNK_OBJECT, "object", rec.objects, ReadObject);
                break;
            case CHUNK_MODIFIERS:
                ReadTable(data, c, CHUNK_MODIFIER, "modifier", rec.modifiers, ReadModifier);
                break;
            case CHUNK_RIGS:
                ReadTable(data, c, CHUNK_RIG, "rig", rec.rigs, ReadRig);
                break;
            case CHUNK_NODES:
                ReadTable(data, c, CHUNK_NODE, "node", rec.nodes, ReadNode);
                break;
            case CHUNK_SKIN_MESHES:
                ReadTable(data, c, CHUNK_SKIN_MESH, "skin mesh", rec.skinMeshes, ReadSkinMesh);
                break;
            case CHUNK_SELECTION: {
                In in(data, c.begin, c.end, "SELECTION");
                std::uint32_t n = in.Count(4, "selected node");
                rec.selection.reserve(n);
                for (std::uint32_t i = 0; i < n; ++i) rec.selection.push_back(in.U32());
                in.Done();
                break;
            }
            case CHUNK_BONE_TIPS: {
                In in(data, c.begin, c.end, "BONE_TIPS");
                // 16 bytes a tip: the 4-byte object number and a 12-byte point.
                std::uint32_t n = in.Count(16, "bone tip");
                rec.boneTips.reserve(n);
                for (std::uint32_t i = 0; i < n; ++i) {
                    TipRec t;
                    t.object = in.U32();
                    t.tip = in.P3();
                    rec.boneTips.push_back(t);
                }
                in.Done();
                break;
            }
            case CHUNK_USER_PROPS: {
                In in(data, c.begin, c.end, "USER_PROPS");
                // 12 is the least a property can take: the node number and two text lengths of 4
                // bytes each, before any text.
                std::uint32_t n = in.Count(12, "user property");
                rec.userProps.reserve(n);
                // Reads a length in 16-bit units and then the units themselves. The units are kept
                // as they are, with no check that they form valid text. The key must be read
                // before the value, as the two calls move the same reader forward.
                auto text = [&in] {
                    std::uint32_t len = in.Count(2, "text unit");
                    std::u16string t;
                    t.reserve(len);
                    for (std::uint32_t i = 0; i < len; ++i)
                        t.push_back(static_cast<char16_t>(in.U16()));
                    return t;
                };
                for (std::uint32_t i = 0; i < n; ++i) {
                    PropRec p;
                    p.node = in.U32();
                    p.key = text();
                    p.value = text();
                    if (p.key.empty()) in.Fail("user property " + std::to_string(i) + ": no key");
                    rec.userProps.push_back(std::move(p));
                }
                in.Done();
                break;
            }
            default:
                break;
        }
    });
}

// Collects each CLASS chunk's ids and the place of its body. Whether this host has the class is
// not asked here: LoadSceneBytes looks for a match once the scene has been built. Children with
// other ids are skipped at both levels.
void ReadClassData(std::span<const std::uint8_t> data, const ChunkRef& cd, SceneRec& rec) {
    if (!cd.container) throw FormatError{"CLASSDATA chunk is not marked as holding chunks"};
    ForEachChunk(data, cd.begin, cd.end, "CLASSDATA", [&](const ChunkRef& c) {
        if (c.id != CHUNK_CLASS) return;
        std::string where = "class data " + std::to_string(rec.classes.size()) + " at offset " +
                            std::to_string(c.at);
        if (!c.container)
            throw FormatError{where + ": CLASS chunk is not marked as holding chunks"};
        ClassRec cr;
        // The id and the body may come in either order, so the record is judged after both have
        // been looked for. Without an id there is no class to give the body to.
        bool haveId = false, haveBody = false;
        ForEachChunk(data, c.begin, c.end, where, [&](const ChunkRef& k) {
            if (k.id == CHUNK_CLASS_ID) {
                if (haveId) throw FormatError{where + ": second CLASS_ID chunk"};
                In in(data, k.begin, k.end, where + " CLASS_ID");
                std::uint32_t a = in.U32(), b = in.U32();
                cr.cid = Class_ID(a, b);
                cr.scid = in.U32();
                in.Done();
                haveId = true;
            } else if (k.id == CHUNK_CLASS_BODY) {
                if (haveBody) throw FormatError{where + ": second CLASS_BODY chunk"};
                if (!k.container)
                    throw FormatError{where + ": CLASS_BODY is not marked as holding chunks"};
                // The depth is 2 because CLASSDATA is at 0 and CLASS at 1; passing 0 would let a
                // body nest deeper than the limit for the whole file. ValidateChunk switches to
                // class ids for what lies in the body.
                ValidateChunk(data, k, 2);
                cr.bodyBegin = k.begin;
                cr.bodyEnd = k.end;
                haveBody = true;
            }
        });
        if (!haveId || !haveBody)
            throw FormatError{where + ": CLASS chunk without its ids or body"};
        rec.classes.push_back(cr);
    });
}

// Every reference between the records must name an existing record, so building cannot fail.
void CheckReferences(const SceneRec& r) {
    const std::size_t nObj = r.objects.size(), nMod = r.modifiers.size(), nNode = r.nodes.size(),
                      nRig = r.rigs.size();
    for (std::size_t i = 0; i < nObj; ++i) {
        const ObjRec& o = r.objects[i];
        if (o.type != OBJ_DERIVED) continue;
        // A derived object refers only to objects before it, so the chain cannot loop.
        if (o.objRef != kNone && o.objRef >= i)
            throw FormatError{Ctx("object", i) + ": refers to object " + std::to_string(o.objRef) +
                              ", which does not come before it"};
        for (std::uint32_t m : o.mods)
            if (m >= nMod)
                throw FormatError{Ctx("object", i) + ": modifier " + std::to_string(m) + " of " +
                                  std::to_string(nMod)};
    }
    // Which modifier last listed each node as a bone (its index + 1): a skin
    // over thousands of bones is checked in time proportional to them.
    std::vector<std::size_t> boneOf(nMod > 0 ? nNode : 0, 0);
    for (std::size_t i = 0; i < nMod; ++i) {
        for (const BoneRec& b : r.modifiers[i].bones) {
            if (b.node >= nNode)
                throw FormatError{Ctx("modifier", i) + ": bone node " + std::to_string(b.node) +
                                  " of " + std::to_string(nNode)};
            // Comparing with i + 1 spares clearing the table between modifiers. If modifier 0
            // lists node 5 the entry becomes 1; modifier 1 compares it with 2, finds no match and
            // may list node 5 too. Zero means not yet listed. The range check above must come
            // first, as the node number is the index.
            if (boneOf[b.node] == i + 1)
                throw FormatError{Ctx("modifier", i) + ": node " + std::to_string(b.node) +
                                  " is a bone twice"};
            boneOf[b.node] = i + 1;
        }
    }
    // Declared outside the loop, so a node may appear once over all rigs together, not just once
    // in each.
    std::set<std::uint32_t> rigNodes;
    for (std::size_t i = 0; i < nRig; ++i) {
        std::set<std::pair<int, int>> slots;
        for (const SlotRec& s : r.rigs[i]) {
            if (s.node >= nNode)
                throw FormatError{Ctx("rig", i) + ": node " + std::to_string(s.node) + " of " +
                                  std::to_string(nNode)};
            // A slot listed again names a member of that track (its first
            // listing is the track's own node); a node is in one slot only.
            slots.insert({s.track, s.link});
            if (!rigNodes.insert(s.node).second)
                throw FormatError{Ctx("rig", i) + ": node used twice"};
        }
    }
    for (std::size_t i = 0; i < nNode; ++i) {
        const NodeRec& n = r.nodes[i];
        // Refuses a node that is its own parent or comes before its parent. This rules out loops
        // and makes sure the parent already exists when BuildScene creates the child. Several
        // nodes may have parent -1.
        if (n.parent < -1 || n.parent >= static_cast<std::int64_t>(i))
            throw FormatError{Ctx("node", i) + ": parent " + std::to_string(n.parent) +
                              " does not come before it"};
        if (n.object < -1 || n.object >= static_cast<std::int64_t>(nObj))
            throw FormatError{Ctx("node", i) + ": object " + std::to_string(n.object) + " of " +
                              std::to_string(nObj)};
        // The rig and the class matter just for a biped controller, so a stored rig number on
        // another node is not looked at.
        if (n.ctrlType == CTRL_BIPED) {
            if (n.rig < 0 || n.rig >= static_cast<std::int64_t>(nRig))
                throw FormatError{Ctx("node", i) + ": rig " + std::to_string(n.rig) + " of " +
                                  std::to_string(nRig)};
            if (!IsBipedControllerClass(n.ctrlClass))
                throw FormatError{Ctx("node", i) + ": biped controller with a non-biped class"};
        }
    }
    std::set<std::pair<std::uint32_t, std::uint32_t>> skinMeshes;
    for (std::size_t i = 0; i < r.skinMeshes.size(); ++i) {
        const SkinMeshRec& m = r.skinMeshes[i];
        const std::string where = Ctx("skin mesh", i);
        // The range test stands first because || stops there; in the other order a number past the
        // end would index the table. The object test below relies on this too. Passing it is what
        // lets BuildScene use a static_cast to SkinModifier.
        if (m.modifier >= nMod || r.modifiers[m.modifier].type != MOD_SKIN)
            throw FormatError{where + ": modifier " + std::to_string(m.modifier) +
                              " is not a skin"};
        if (m.object >= nObj || r.objects[m.object].type != OBJ_BASE ||
            r.objects[m.object].kind != static_cast<int>(ObjectKind::TriMesh))
            throw FormatError{where + ": object " + std::to_string(m.object) +
                              " is not a triangle mesh"};
        // There must be one count per vertex of the mesh, with zero for a vertex without
        // influences.
        if (m.counts.size() != r.objects[m.object].verts.size())
            throw FormatError{where + ": " + std::to_string(m.counts.size()) +
                              " vertices for a mesh of " +
                              std::to_string(r.objects[m.object].verts.size())};
        // Bone numbers refer to this skin's own list and not to the scene's nodes: a skin with 3
        // bones accepts 0 to 2.
        for (const SkinModifier::Influence& f : m.influences)
            if (static_cast<std::size_t>(f.bone) >= r.modifiers[m.modifier].bones.size())
                throw FormatError{where + ": bone " + std::to_string(f.bone) + " of " +
                                  std::to_string(r.modifiers[m.modifier].bones.size())};
        if (!skinMeshes.insert({m.modifier, m.object}).second)
            throw FormatError{where + ": a second record for the same skin and mesh"};
    }
    for (std::uint32_t s : r.selection)
        if (s >= nNode)
            throw FormatError{"SELECTION: node " + std::to_string(s) + " of " +
                              std::to_string(nNode)};
    std::set<std::uint32_t> tipped;
    for (std::size_t i = 0; i < r.boneTips.size(); ++i) {
        const TipRec& t = r.boneTips[i];
        if (t.object >= nObj || r.objects[t.object].type != OBJ_BASE ||
            r.objects[t.object].kind != static_cast<int>(ObjectKind::Bone))
            throw FormatError{"BONE_TIPS: tip " + std::to_string(i) + ": object " +
                              std::to_string(t.object) + " is not a bone object"};
        if (!tipped.insert(t.object).second)
            throw FormatError{"BONE_TIPS: tip " + std::to_string(i) + ": object " +
                              std::to_string(t.object) + " has a second tip"};
    }
    std::set<std::pair<std::uint32_t, std::u16string>> props;
    for (std::size_t i = 0; i < r.userProps.size(); ++i) {
        const PropRec& p = r.userProps[i];
        if (p.node >= nNode)
            throw FormatError{"USER_PROPS: property " + std::to_string(i) + ": node " +
                              std::to_string(p.node) + " of " + std::to_string(nNode)};
        // Uniqueness is for the pair, so two nodes may have the same key. Twice on one node would
        // make the result depend on which value was set last.
        if (!props.insert({p.node, p.key}).second)
            throw FormatError{"USER_PROPS: property " + std::to_string(i) + ": node " +
                              std::to_string(p.node) + " has the key '" + Utf8(p.key) + "' twice"};
    }
}

// Turns the bytes of a file in the current layout into checked records, or throws FormatError. It
// changes nothing outside its result, so SerializeScene can also use it to try out what it has
// just written. Version 1 files must go through CurrentVersion first.
SceneRec ReadSceneFile(std::span<const std::uint8_t> data) {
    if (data.size() < kHeaderBytes) throw FormatError{"not a scene file (shorter than its header)"};
    if (std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
        throw FormatError{"not a scene file (bad magic)"};
    In head(data, sizeof kMagic, kHeaderBytes, "header");
    std::uint32_t version = head.U32();
    std::uint64_t length = head.U64();
    // The length must match exactly, so both a cut-off file and one with extra bytes are refused.
    // If the header counts 900 bytes and 800 follow it, the file is truncated; if 1000 follow, 100
    // are too many. It is tested before the version, so a damaged length is reported first.
    if (length != data.size() - kHeaderBytes)
        throw FormatError{length > data.size() - kHeaderBytes
                              ? "file truncated: the header counts " + std::to_string(length) +
                                    " bytes of chunks, the file holds " +
                                    std::to_string(data.size() - kHeaderBytes)
                              : "the file holds " +
                                    std::to_string(data.size() - kHeaderBytes - length) +
                                    " bytes past its last chunk"};
    if (version != kSceneFileVersion)
        throw FormatError{"unsupported scene file version " + std::to_string(version) +
                          " (this host reads versions 1 and " + std::to_string(kSceneFileVersion) +
                          ")"};
    SceneRec rec;
    bool haveScene = false, haveClassData = false;
    ForEachChunk(data, kHeaderBytes, data.size(), "the file", [&](const ChunkRef& c) {
        // Done for each top-level chunk, also one whose id is unknown here and which is skipped
        // afterwards. Damage in a part this host does not use therefore still refuses the file.
        ValidateChunk(data, c, 0);
        if (c.id == CHUNK_SCENE) {
            if (haveScene)
                throw FormatError{"offset " + std::to_string(c.at) + ": second SCENE chunk"};
            ReadSceneChunk(data, c, rec);
            haveScene = true;
        } else if (c.id == CHUNK_CLASSDATA) {
            if (haveClassData)
                throw FormatError{"offset " + std::to_string(c.at) + ": second CLASSDATA chunk"};
            ReadClassData(data, c, rec);
            haveClassData = true;
        }
    });
    if (!haveScene) throw FormatError{"no SCENE chunk"};
    // Has to wait until here, because the chunks may come in any order and a reference can point
    // to a table that is read later. A missing CLASSDATA chunk is accepted, a missing SCENE chunk
    // is not.
    CheckReferences(rec);
    return rec;
}

// ---------------------------------------------------------------- building the scene

void ResetSceneState(Host& h) {
    h.ClearScene();
    h.SetTime(0, FALSE);
    h.SetAnimate(false);
    h.SetAnimRange(Interval(0, 100 * 160));
}

// Replaces the host's scene with the one in r, which must have passed CheckReferences. Parts are
// made in the order they need one another: modifiers, objects and empty rigs, then nodes, and last
// what refers to nodes. The vectors mods, objs, rigs and nodes run parallel to the tables in r, so
// a stored number is the index.
void BuildScene(const SceneRec& r) {
    Host& h = TheHost();
    std::vector<std::shared_ptr<Modifier>> mods;
    for (const ModRec& m : r.modifiers) {
        if (m.type == MOD_SKIN) {
            auto s = std::make_shared<SkinModifier>();
            s->SetEnabled(m.enabled);
            mods.push_back(s);
        } else {
            auto s = std::make_shared<SimModifier>(m.cid);
            s->SetEnabled(m.enabled);
            mods.push_back(s);
        }
    }
    std::vector<std::shared_ptr<Object>> objs;
    for (const ObjRec& o : r.objects) {
        if (o.type == OBJ_BASE) {
            auto b = MakeBaseObject(static_cast<ObjectKind>(o.kind), o.box);
            b->SetAFlag(o.flags);
            if (auto t = std::dynamic_pointer_cast<TriMeshObject>(b)) t->SetMesh(o.verts, o.faces);
            objs.push_back(b);
        } else {
            // The object below has already been made, as its number is smaller. NumModifiers() as
            // the position appends each modifier, which keeps the stack in file order.
            auto d = std::make_shared<DerivedObject>(o.objRef == kNone ? nullptr : objs[o.objRef]);
            for (std::uint32_t m : o.mods) d->AddModifier(mods[m], d->NumModifiers());
            objs.push_back(d);
        }
    }
    for (const TipRec& t : r.boneTips)
        std::static_pointer_cast<BaseObject>(objs[t.object])->SetBoneTip(t.tip);
    std::vector<std::shared_ptr<BipedRig>> rigs;
    // The rigs start out empty to break a circle: a biped controller needs its rig when it is
    // made, while a rig's slots need the nodes that those controllers belong to. The slots are
    // filled once the nodes exist.
    for (std::size_t i = 0; i < r.rigs.size(); ++i) rigs.push_back(std::make_shared<BipedRig>());

    // From here on the old scene is gone. The steps above work on new objects alone, and the nodes
    // below must be created after the clearing or they would go with it.
    ResetSceneState(h);
    std::vector<Node*> nodes;
    for (const NodeRec& n : r.nodes) {
        std::shared_ptr<PRSController> ctrl;
        if (n.ctrlType == CTRL_BIPED)
            ctrl = std::make_shared<BipedController>(n.ctrlClass, rigs[n.rig], n.constant);
        else
            ctrl = std::make_shared<PRSController>(n.ctrlClass, n.constant);
        for (const PRSKey& k : n.keys) ctrl->SetKey(k.time, k.value);
        Node* parent = n.parent < 0 ? nullptr : nodes[n.parent];
        Node* node =
            h.CreateNode(n.name, parent, n.object < 0 ? nullptr : objs[n.object], n.constant);
        node->SetController(ctrl);
        node->SetObjectOffset(n.offset);
        node->SetBoneOn(n.bone);
        node->SetFrozen(n.frozen);
        node->SetHidden(n.hidden);
        nodes.push_back(node);
    }
    // Properties, rig slots and bones name nodes by number, so they wait until the nodes vector is
    // complete.
    for (const PropRec& p : r.userProps) nodes[p.node]->SetUserProp(p.key, p.value);
    for (std::size_t i = 0; i < r.rigs.size(); ++i)
        for (const SlotRec& s : r.rigs[i]) {
            // With slots (4, 0) for node 7 and then (4, 0) for node 9, the first finds the place
            // empty and Add makes 7 the slot's own node; the second finds 7 there, so 9 joins as a
            // member. Changing the order of the list would change the owner.
            if (rigs[i]->Find(s.track, s.link) == nullptr) {
                rigs[i]->Add(s.track, s.link, nodes[s.node]);
            } else {
                rigs[i]->Join(s.track, s.link, nodes[s.node]);
            }
        }
    for (std::size_t i = 0; i < r.modifiers.size(); ++i) {
        auto* skin = dynamic_cast<SkinModifier*>(mods[i].get());
        if (skin == nullptr) continue;
        // Adds the bones in file order, since influences refer to them by position. It comes
        // before the mesh data, whose influences use those positions.
        for (const BoneRec& b : r.modifiers[i].bones)
            skin->AddBone(nodes[b.node], b.hasBind, b.bind, b.offset);
    }
    for (const SkinMeshRec& m : r.skinMeshes) {
        std::vector<std::vector<SkinModifier::Influence>> perVertex(m.counts.size());
        // Runs on through the flat list across all vertices. It cannot pass the end, because
        // ReadSkinMesh read exactly as many influences as the counts add up to.
        std::size_t k = 0;
        for (std::size_t v = 0; v < m.counts.size(); ++v)
            for (std::uint32_t c = 0; c < m.counts[v]; ++c)
                perVertex[v].push_back(m.influences[k++]);
        static_cast<SkinModifier*>(mods[m.modifier].get())
            ->SetMeshData(objs[m.object], m.initTM, perVertex);
    }
    // The selection is put back once the nodes are complete, as its entries are node numbers too.
    h.ClearSelection();
    for (std::uint32_t s : r.selection) h.Select(nodes[s], true);
    h.SetAnimRange(r.range);
    h.SetAnimate(r.animate);
    h.SetTime(r.time, FALSE);
    // Comes last, so the new revision number stands for the finished scene and not for a
    // half-built one.
    BumpSceneRevision();
}

// ---------------------------------------------------------------- class data I/O

// The ISave a class's Save writes through: chunks nest, Write appends to the open chunk. A chunk
// that received only sub-chunks is marked as a container so the inspector can list its children.
class ClassSave final : public ISave {
  public:
    // Writes straight into the file's buffer, at its end. WriteClassData has opened the CLASS_BODY
    // chunk by then, but open_ does not hold it: a class can neither close the body nor write
    // bytes into it outside a chunk of its own.
    explicit ClassSave(Out& out) : out_(out) {}
    void BeginChunk(USHORT id) override {
        // Marks the parent before the push, after which back() would be the new chunk.
        if (!open_.empty()) open_.back().kids = true;
        open_.push_back({out_.Begin(id), false, false});
    }
    void EndChunk() override {
        if (open_.empty()) return;  // nothing to close
        Open o = open_.back();
        open_.pop_back();
        // A chunk with bytes of its own is marked as plain even if it also has sub-chunks, since
        // its content cannot be walked as a run of headers. An empty chunk is plain too.
        out_.End(o.at, o.kids && !o.raw);
    }
    IOResult Write(const void* buf, ULONG nbytes, ULONG* nwrit) override {
        if (nwrit) *nwrit = 0;
        // Bytes outside every chunk would break the chunk structure of the section.
        if (open_.empty() || (buf == nullptr && nbytes > 0)) return IO_ERROR;
        out_.Raw(buf, nbytes);
        open_.back().raw = true;
        if (nwrit) *nwrit = nbytes;
        return IO_OK;
    }
    // Closes chunks a class left open.
    void Finish() {
        while (!open_.empty()) EndChunk();
    }

  private:
    struct Open {
        // The position that Begin returned, which End needs again. Being an offset, it stays valid
        // when the buffer grows and moves.
        std::size_t at;
        // kids tells that a sub-chunk was begun, raw that Write was called. Both are needed to
        // decide on the container mark when the chunk closes.
        bool kids, raw;
    };
    Out& out_;
    std::vector<Open> open_;
};

// The ILoad a class's Load reads through, over its section [begin, end).
class ClassLoad final : public ILoad {
  public:
    // Keeps a view of the bytes and not a copy, so the buffer must outlive this object. begin and
    // end must bracket the section that the offsets in ClassRec describe.
    ClassLoad(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end)
        : data_(data), pos_(begin), end_(end) {}

    // Opens the next chunk within the innermost open one, or within the section if none is open.
    // IO_END means there are no more here; IO_ERROR means the bytes do not form a chunk, and the
    // position is then unchanged. The container mark is not asked for, so a chunk with both bytes
    // and sub-chunks can be read back in the order it was written.
    IOResult OpenChunk() override {
        std::size_t limit = open_.empty() ? end_ : open_.back().end;
        if (pos_ >= limit) return IO_END;
        try {
            ChunkRef c = ReadChunkHeader(data_, pos_, limit, "the open chunk", Ids::Class);
            open_.push_back({c.id, c.end});
            pos_ = c.begin;
            return IO_OK;
        } catch (const FormatError&) {
            return IO_ERROR;
        }
    }
    USHORT CurChunkID() override { return open_.empty() ? 0 : open_.back().id; }
    ULONGLONG CurChunkLengthLeft() override { return open_.empty() ? 0 : open_.back().end - pos_; }
    IOResult CloseChunk() override {
        if (open_.empty()) return IO_ERROR;
        // Jumps to the chunk's end however much was read, so a class may leave out data it does
        // not know and still find the next chunk.
        pos_ = open_.back().end;
        open_.pop_back();
        return IO_OK;
    }
    // Gives the full amount or nothing. Asking for more than the open chunk has left returns
    // IO_ERROR with nread 0 and leaves the position alone; CurChunkLengthLeft tells how much may
    // be asked for. Bytes outside a chunk cannot be read.
    IOResult Read(void* buf, ULONG nbytes, ULONG* nread) override {
        if (nread) *nread = 0;
        if (open_.empty() || (buf == nullptr && nbytes > 0)) return IO_ERROR;
        if (nbytes > open_.back().end - pos_) return IO_ERROR;
        // A null buffer is allowed when nbytes is 0, but memcpy must not be handed one even then.
        if (nbytes > 0) std::memcpy(buf, data_.data() + pos_, nbytes);
        // Stays at or below the open chunk's end thanks to the check above, which is why the
        // unsigned subtractions in this class do not wrap.
        pos_ += nbytes;
        if (nread) *nread = nbytes;
        return IO_OK;
    }

  private:
    struct Open {
        USHORT id;
        std::size_t end;
    };
    std::span<const std::uint8_t> data_;
    std::size_t pos_;
    std::size_t end_;
    std::vector<Open> open_;
};

// ---------------------------------------------------------------- writing

struct SaveError {
    std::string message;
};

// The reader refuses a number that is not finite, so the writer refuses to write one: a save must
// never replace a good file with one that does not open.
bool Finite(const Point3& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}
// Tests the four rows of three numbers each; one NaN or infinity in them is enough to fail.
bool Finite(const Matrix3& m) {
    for (int r = 0; r < 4; ++r)
        if (!Finite(m.GetRow(r))) return false;
    return true;
}

std::string ClassText(Animatable* a) {
    Class_ID c = a->ClassID();
    return "(" + Hex(c.PartA(), 8) + ", " + Hex(c.PartB(), 8) + ")";
}

// Writes the SCENE chunk for one save. Write drives it: nodes are numbered first, then objects,
// modifiers and rigs get numbers as they are met, and only then are bytes put out. The maps are
// keyed by address and stay filled, so an object serves for a single Write, during which the scene
// must not change.
class SceneWriter {
  public:
    explicit SceneWriter(Host& h) : h_(h) {}

    void Write(Out& out) {
        nodes_ = h_.AllNodes();
        nodeIndex_.reserve(nodes_.size());
        objectIndex_.reserve(nodes_.size());
        // Must be complete before the first ObjectIndex call: ModifierIndex, reached through it,
        // looks up a skin's bones here and leaves out those it does not find. The numbers are
        // positions in AllNodes, and the reader requires a parent to have a smaller one than its
        // child.
        for (std::size_t i = 0; i < nodes_.size(); ++i) nodeIndex_[nodes_[i]] = static_cast<int>(i);
        // Objects and modifiers first: they fill their tables in the order they are met.
        std::vector<std::int32_t> nodeObject;
        for (Node* n : nodes_)
            nodeObject.push_back(n->ObjectPtr() ? ObjectIndex(n->ObjectPtr(), n) : -1);
        std::vector<std::int32_t> nodeRig;
        for (Node* n : nodes_) {
            auto* b = dynamic_cast<BipedController*>(n->Controller().get());
            // -1 marks a node without a biped controller. The same value later decides which
            // controller type is written.
            nodeRig.push_back(b ? RigIndex(b->Rig()) : -1);
        }

        std::size_t scene = out.Begin(CHUNK_SCENE);
        std::size_t info = out.Begin(CHUNK_SCENE_INFO);
        out.I32(h_.GetTime());
        out.U8(h_.Animate() ? 1 : 0);
        out.I32(h_.AnimRange().Start());
        out.I32(h_.AnimRange().End());
        out.End(info, false);

        // Both tables were completed by the ObjectIndex calls above, so here they are merely
        // copied in. They are written even when empty.
        WriteTable(out, CHUNK_OBJECTS, objects_);
        WriteTable(out, CHUNK_MODIFIERS, modifiers_);

        std::size_t rigs = out.Begin(CHUNK_RIGS);
        for (const auto& rig : rigs_) {
            // Gathered before writing, because the count goes in front and nodes that have left
            // the scene are not counted.
            std::vector<SlotRec> slots;
            // Each track's own node first, then the members: a slot listed
            // again is a member of that track.
            for (const auto& [slot, node] : rig->Slots()) {
                auto it = nodeIndex_.find(node);
                if (it == nodeIndex_.end()) continue;  // a node no longer in the scene
                slots.push_back({slot.first, slot.second, static_cast<std::uint32_t>(it->second)});
            }
            // Members in scene order, so the same scene writes the same bytes.
            // One whose track lost its own node is left out: read back, it
            // would take that node's place.
            std::vector<SlotRec> members;
            for (const auto& [node, slot] : rig->Members()) {
                auto it = nodeIndex_.find(node);
                if (it == nodeIndex_.end()) continue;
                if (rig->Find(slot.first, slot.second) == nullptr) continue;
                members.push_back(
                    {slot.first, slot.second, static_cast<std::uint32_t>(it->second)});
            }
            std::sort(members.begin(), members.end(),
                      [](const SlotRec& a, const SlotRec& b) { return a.node < b.node; });
            slots.insert(slots.end(), members.begin(), members.end());
            std::size_t c = out.Begin(CHUNK_RIG);
            // The count covers own nodes and members together; the reader sees one list and tells
            // them apart by order.
            out.U32(static_cast<std::uint32_t>(slots.size()));
            for (const SlotRec& s : slots) out.I32(s.track), out.I32(s.link), out.U32(s.node);
            out.End(c, false);
        }
        out.End(rigs, true);

        std::size_t nodes = out.Begin(CHUNK_NODES);
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            Node* n = nodes_[i];
            std::size_t c = out.Begin(CHUNK_NODE);
            const std::u16string& name = n->Name();
            out.U32(static_cast<std::uint32_t>(name.size()));
            for (char16_t u : name) out.U16(static_cast<std::uint16_t>(u));
            Node* p = n->Parent();
            // A node directly under the scene's root is stored with parent -1, as the root itself
            // has no number.
            out.I32(p == nullptr || p->IsRoot() ? -1 : nodeIndex_.at(p));
            out.I32(nodeObject[i]);
            out.Mat(n->ObjectOffset());
            out.U8(static_cast<std::uint8_t>((n->BoneOn() ? 1 : 0) | (n->Frozen() ? 2 : 0) |
                                             (n->Hidden() ? 4 : 0)));
            const PRSController& ctrl = *n->Controller();
            // May throw with the chunk half written. That does no harm, since the buffer belongs
            // to SerializeScene, which drops it on a SaveError.
            CheckNodeNumbers(*n);
            out.U8(nodeRig[i] >= 0 ? CTRL_BIPED : CTRL_PRS);
            Class_ID cid = const_cast<PRSController&>(ctrl).ClassID();
            out.U32(cid.PartA());
            out.U32(cid.PartB());
            out.I32(nodeRig[i]);
            out.Mat(ctrl.Constant());
            out.U32(static_cast<std::uint32_t>(ctrl.Keys().size()));
            for (const PRSKey& k : ctrl.Keys()) out.I32(k.time), out.Mat(k.value);
            out.End(c, false);
        }
        out.End(nodes, true);

        std::size_t sel = out.Begin(CHUNK_SELECTION);
        // Selected nodes that are not among the saved ones are left out, so the count is taken
        // from this list and not from the host's selection.
        std::vector<std::uint32_t> selected;
        for (Node* n : h_.Selection()) {
            auto it = nodeIndex_.find(n);
            if (it != nodeIndex_.end()) selected.push_back(static_cast<std::uint32_t>(it->second));
        }
        out.U32(static_cast<std::uint32_t>(selected.size()));
        for (std::uint32_t s : selected) out.U32(s);
        out.End(sel, false);

        // Counted in a pass of its own because the number stands before the entries. It has to
        // agree with the loop below, which writes one entry per property. With none, the chunk is
        // left out.
        std::uint32_t propCount = 0;
        for (Node* n : nodes_) propCount += static_cast<std::uint32_t>(n->UserProps().size());
        if (propCount > 0) {
            std::size_t props = out.Begin(CHUNK_USER_PROPS);
            out.U32(propCount);
            auto text = [&out](const std::u16string& t) {
                out.U32(static_cast<std::uint32_t>(t.size()));
                for (char16_t u : t) out.U16(static_cast<std::uint16_t>(u));
            };
            for (std::size_t i = 0; i < nodes_.size(); ++i) {
                for (const auto& [key, value] : nodes_[i]->UserProps()) {
                    out.U32(static_cast<std::uint32_t>(i));
                    text(key);
                    text(value);
                }
            }
            out.End(props, false);
        }
        // This and WriteBoneTips rely on the object and modifier numbers, so they run after those
        // tables are complete.
        WriteSkinMeshes(out);
        WriteBoneTips(out);
        out.End(scene, true);
    }

  private:
    // The tips of the bone objects saved that have one, by object index; the chunk is written only
    // when there is one.
    void WriteBoneTips(Out& out) {
        std::vector<std::pair<std::int32_t, Point3>> tips;
        for (const auto& [object, index] : objectIndex_) {
            auto* b = dynamic_cast<const BaseObject*>(object);
            if (b == nullptr || b->Kind() != ObjectKind::Bone) continue;
            const Point3& tip = b->BoneTip();
            // A tip of (0, 0, 0) counts as no tip and is not written. Reading such a file leaves
            // the tip of that bone object unset.
            if (tip.x != 0 || tip.y != 0 || tip.z != 0) tips.emplace_back(index, tip);
        }
        if (tips.empty()) return;
        // The map gives no fixed order; sorting by object number makes the same scene give the
        // same bytes.
        std::sort(tips.begin(), tips.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::size_t c = out.Begin(CHUNK_BONE_TIPS);
        out.U32(static_cast<std::uint32_t>(tips.size()));
        for (const auto& [index, tip] : tips) {
            out.U32(static_cast<std::uint32_t>(index));
            out.P3(tip);
        }
        out.End(c, false);
    }

    // Each saved skin's data for the meshes saved with it, its influences renumbered to the bones
    // saved (bones no longer in the scene are left out, and their influences with them). The
    // table is written only when there is a record for it.
    void WriteSkinMeshes(Out& out) {
        std::vector<std::pair<std::int32_t, const SkinModifier*>> skins;
        for (const auto& [mod, index] : modifierIndex_)
            if (auto* skin = dynamic_cast<const SkinModifier*>(mod))
                skins.emplace_back(index, skin);
        // Puts the skins in file order. The numbers differ from one skin to the next, so the
        // pointers in the pairs do not decide the order.
        std::sort(skins.begin(), skins.end());
        std::vector<Out> records;
        for (const auto& [index, skin] : skins) {
            // Maps a bone's position in the skin to its position in the file, or -1 if it is left
            // out. With bones A, B, C of which B has left the scene, it holds 0, -1, 1.
            // ModifierIndex must leave out the same bones and keep the same order, or the
            // influences would point to the wrong ones.
            std::vector<int> saved(skin->Bones().size(), -1);
            int next = 0;
            for (std::size_t b = 0; b < skin->Bones().size(); ++b)
                if (nodeIndex_.count(skin->Bones()[b].node)) saved[b] = next++;
            for (const SkinModifier::MeshData& m : skin->AllMeshData()) {
                // The skin holds its mesh weakly, so the mesh may be gone. The local pointer keeps
                // it alive while the record is written.
                const auto mesh = m.mesh.lock();
                auto obj = mesh ? objectIndex_.find(mesh.get()) : objectIndex_.end();
                if (obj == objectIndex_.end()) continue;  // the mesh was not saved
                if (!Finite(m.initTM))
                    throw SaveError{
                        "a skin's bind placement of a mesh holds a number that is not "
                        "finite"};
                Out rec;
                std::size_t c = rec.Begin(CHUNK_SKIN_MESH);
                rec.U32(static_cast<std::uint32_t>(index));
                rec.U32(static_cast<std::uint32_t>(obj->second));
                rec.Mat(m.initTM);
                std::vector<SkinModifier::Influence> kept;
                rec.U32(static_cast<std::uint32_t>(m.VertexCount()));
                for (std::size_t v = 0; v < m.VertexCount(); ++v) {
                    std::uint32_t n = 0;
                    // first holds offsets into influences, with one entry more than there are
                    // vertices: vertex v has those from first[v] up to, but not including, first[v
                    // + 1].
                    for (std::uint32_t k = m.first[v]; k < m.first[v + 1]; ++k) {
                        const SkinModifier::Influence& f = m.influences[k];
                        if (saved[static_cast<std::size_t>(f.bone)] < 0) continue;
                        // The weight is kept as it is, without spreading out what a dropped bone
                        // had. A vertex with 0.7 on a saved bone and 0.3 on a missing one is
                        // written with count 1 and weight 0.7.
                        kept.push_back({saved[static_cast<std::size_t>(f.bone)], f.weight});
                        ++n;
                    }
                    // Counts what was kept, not what the skin has, so the counts add up to the
                    // length of the list written below.
                    rec.U32(n);
                }
                for (const SkinModifier::Influence& f : kept) {
                    rec.U32(static_cast<std::uint32_t>(f.bone));
                    rec.F32(f.weight);
                }
                rec.End(c, false);
                records.push_back(std::move(rec));
            }
        }
        if (!records.empty()) WriteTable(out, CHUNK_SKIN_MESHES, records);
    }

    // Checks a node's numbers and names the node and the part at fault, which a refusal from the
    // reader could not do in terms of the scene.
    static void CheckNodeNumbers(const Node& n) {
        const auto fail = [&](const std::string& what) {
            throw SaveError{"node '" + n.NameUtf8() + "': " + what +
                            " holds a number that is not finite"};
        };
        if (!Finite(n.ObjectOffset())) fail("the object offset");
        if (!Finite(n.Controller()->Constant())) fail("the transform");
        for (const PRSKey& k : n.Controller()->Keys())
            if (!Finite(k.value)) fail("the key at time " + std::to_string(k.time));
    }

    // Joins records that are already complete chunks, header and checksum included, into one
    // container. That is why each record was built in an Out of its own.
    static void WriteTable(Out& out, std::uint16_t id, const std::vector<Out>& items) {
        std::size_t c = out.Begin(id);
        for (const Out& item : items) out.Raw(item.bytes.data(), item.bytes.size());
        out.End(c, true);
    }

    // Returns the object's place in the OBJECTS table, storing its record at the first meeting.
    // owner is used for error texts alone: if nodes share an object, the first of them is named.
    // An object that is neither derived nor a base object ends the save with a SaveError.
    std::int32_t ObjectIndex(const std::shared_ptr<Object>& o, Node* owner) {
        auto it = objectIndex_.find(o.get());
        if (it != objectIndex_.end()) return it->second;
        Out rec;
        std::size_t c = rec.Begin(CHUNK_OBJECT);
        if (auto* d = dynamic_cast<DerivedObject*>(o.get())) {
            // Recurses before this object takes its number, so the one below gets the smaller one.
            // For a modified mesh the mesh becomes object 0 and the derived object 1, which is the
            // order CheckReferences demands.
            std::int32_t ref = d->ObjRefPtr() ? ObjectIndex(d->ObjRefPtr(), owner) : -1;
            std::vector<std::int32_t> mods;
            for (const auto& m : d->Modifiers()) mods.push_back(ModifierIndex(m, owner));
            rec.U8(OBJ_DERIVED);
            rec.U32(ref < 0 ? kNone : static_cast<std::uint32_t>(ref));
            rec.U32(static_cast<std::uint32_t>(mods.size()));
            for (std::int32_t m : mods) rec.U32(static_cast<std::uint32_t>(m));
        } else if (auto* b = dynamic_cast<BaseObject*>(o.get())) {
            rec.U8(OBJ_BASE);
            rec.I32(static_cast<int>(b->Kind()));
            Box3 box = b->LocalBox();
            if (!Finite(box.pmin) || !Finite(box.pmax))
                throw SaveError{"node '" + owner->NameUtf8() +
                                "': the object's box holds a number that is not finite"};
            rec.P3(box.pmin);
            rec.P3(box.pmax);
            rec.U32(b->Flags());
            if (b->Kind() == ObjectKind::TriMesh) {
                // The reader expects a vertex and a face count whenever the kind is TriMesh. If
                // the object is not a TriMeshObject despite its kind, two zero counts are written
                // so that the layout still holds.
                auto* t = dynamic_cast<TriMeshObject*>(b);
                const std::vector<Point3> none;
                const auto& verts = t ? t->Vertices() : none;
                rec.U32(static_cast<std::uint32_t>(verts.size()));
                for (const Point3& v : verts) {
                    if (!Finite(v))
                        throw SaveError{"node '" + owner->NameUtf8() +
                                        "': a mesh vertex holds a number that is not finite"};
                    rec.P3(v);
                }
                std::vector<TriMeshObject::Face> noFaces;
                const auto& faces = t ? t->Faces() : noFaces;
                rec.U32(static_cast<std::uint32_t>(faces.size()));
                for (const auto& f : faces)
                    for (int v : f.v) rec.U32(static_cast<std::uint32_t>(v));
            }
        } else {
            throw SaveError{"node '" + owner->NameUtf8() + "': object of class " +
                            ClassText(o.get()) + " cannot be saved"};
        }
        rec.End(c, false);
        // Taken after the recursion above, which may have added records. Earlier, the size would
        // be the number of another object.
        std::int32_t index = static_cast<std::int32_t>(objects_.size());
        objects_.push_back(std::move(rec));
        objectIndex_[o.get()] = index;
        return index;
    }

    // Does for modifiers what ObjectIndex does for objects: one record each, and the same number
    // at later meetings, so a modifier used by several objects stays shared. A modifier that is
    // not a SimModifier cannot be stored and ends the save.
    std::int32_t ModifierIndex(const std::shared_ptr<Modifier>& m, Node* owner) {
        auto it = modifierIndex_.find(m.get());
        if (it != modifierIndex_.end()) return it->second;
        Out rec;
        std::size_t c = rec.Begin(CHUNK_MODIFIER);
        auto* sim = dynamic_cast<SimModifier*>(m.get());
        if (sim == nullptr)
            throw SaveError{"node '" + owner->NameUtf8() + "': modifier of class " +
                            ClassText(m.get()) + " cannot be saved"};
        auto* skin = dynamic_cast<SkinModifier*>(m.get());
        rec.U8(skin ? MOD_SKIN : MOD_PLAIN);
        Class_ID cid = sim->ClassID();
        rec.U32(cid.PartA());
        rec.U32(cid.PartB());
        rec.U8(sim->Enabled() ? 1 : 0);
        if (skin) {
            std::vector<const SkinModifier::BoneEntry*> bones;
            // This filter fixes the bone numbers in the file, and WriteSkinMeshes repeats it when
            // it renumbers influences. A change here needs the same change there.
            for (const auto& b : skin->Bones())
                if (nodeIndex_.count(b.node)) bones.push_back(&b);  // bones still in the scene
            rec.U32(static_cast<std::uint32_t>(bones.size()));
            for (const auto* b : bones) {
                // Checked even when hasBindTM is false, since both matrices are written in either
                // case.
                if (!Finite(b->bindTM) || !Finite(b->bindOffset))
                    throw SaveError{"node '" + owner->NameUtf8() + "': the skin's bind pose of '" +
                                    b->node->NameUtf8() + "' holds a number that is not finite"};
                rec.U32(static_cast<std::uint32_t>(nodeIndex_.at(b->node)));
                rec.U8(b->hasBindTM ? 1 : 0);
                rec.Mat(b->bindTM);
                rec.Mat(b->bindOffset);
            }
        }
        rec.End(c, false);
        std::int32_t index = static_cast<std::int32_t>(modifiers_.size());
        modifiers_.push_back(std::move(rec));
        modifierIndex_[m.get()] = index;
        return index;
    }

    // Numbers the rigs in the order the nodes bring them up. Nodes of one rig hold the same
    // pointer and so get the same number, which makes them share one rig again after loading. It
    // is a linear search over the rigs met so far.
    std::int32_t RigIndex(const std::shared_ptr<BipedRig>& rig) {
        for (std::size_t i = 0; i < rigs_.size(); ++i)
            if (rigs_[i] == rig) return static_cast<std::int32_t>(i);
        rigs_.push_back(rig);
        return static_cast<std::int32_t>(rigs_.size() - 1);
    }

    Host& h_;
    std::vector<Node*> nodes_;
    // By address, looked up once or more for every node: hashed, so that a
    // large scene costs no more per node than a small one (what is written
    // from them is put in index order, not in the tables' order).
    std::unordered_map<const Node*, int> nodeIndex_;
    std::unordered_map<const Object*, std::int32_t> objectIndex_;
    std::unordered_map<const Modifier*, std::int32_t> modifierIndex_;
    std::vector<Out> objects_;
    std::vector<Out> modifiers_;
    std::vector<std::shared_ptr<BipedRig>> rigs_;
};

// Writes a CLASS chunk, ids and then body, for each registered class that asks to be saved. A
// class writes through ClassSave straight into the body. The ids must be the ones that
// LoadSceneBytes compares, class and superclass both.
void WriteClassData(Out& out) {
    std::size_t all = out.Begin(CHUNK_CLASSDATA);
    for (ClassDesc* cd : ClassDescs()) {
        if (!cd->NeedsToSave()) continue;
        std::size_t c = out.Begin(CHUNK_CLASS);
        std::size_t id = out.Begin(CHUNK_CLASS_ID);
        out.U32(cd->ClassID().PartA());
        out.U32(cd->ClassID().PartB());
        out.U32(cd->SuperClassID());
        out.End(id, false);
        std::size_t body = out.Begin(CHUNK_CLASS_BODY);
        ClassSave save(out);
        IOResult r = cd->Save(&save);
        // Must come before the body is ended, or a chunk the class forgot to close would still be
        // open inside a finished parent.
        save.Finish();
        out.End(body, true);
        out.End(c, true);
        // Just IO_ERROR counts as failure; other results pass. The chunks are closed first, but
        // the throw discards the whole save all the same.
        if (r == IO_ERROR) {
            std::string name = cd->ClassName() ? Utf8(cd->ClassName()) : std::string("?");
            throw SaveError{"class '" + name + "': Save failed"};
        }
    }
    out.End(all, true);
}

// Lets callers set the message and leave in a single return statement. error may be null for those
// who do not want the text.
bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Goes through the shared reader, which fills a string, and then copies to bytes, so for a moment
// the file is in memory twice. The limit keeps a huge file from being taken in.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string* error) {
    std::string text;
    simio::ReadOptions options;
    options.maxBytes = kMaxSceneFileBytes;
    if (!simio::ReadWholeFile(path, text, error, options)) return false;
    bytes.assign(text.begin(), text.end());
    return true;
}

// Appends one line per chunk, indented two spaces a level, to out. A line is added before its
// children are walked, so when a damaged chunk throws, what was listed up to that point is still
// there for DescribeSceneBytes to show.
void DescribeChunks(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end,
                    int depth, bool inClassBody, const std::string& parentName, std::string& out) {
    const Ids ids = inClassBody ? Ids::Class : Ids::Format;
    const auto describe = [&](const ChunkRef& c) {
        std::string line(static_cast<std::size_t>(depth) * 2, ' ');
        line += Hex(c.id, 4) + " " + (inClassBody ? "class chunk" : ChunkName(c.id)) + " @" +
                std::to_string(c.at) + " length " + std::to_string(c.end - c.begin);
        if (c.container) line += " (chunks)";
        // Looks ahead for the CLASS_ID child to put the class on the CLASS line itself; that child
        // gets its own line afterwards too. In a class body the same number could mean something
        // else, hence the test of inClassBody.
        if (!inClassBody && c.id == CHUNK_CLASS && c.container) {
            ForEachChunk(data, c.begin, c.end, "CLASS", [&](const ChunkRef& k) {
                if (k.id != CHUNK_CLASS_ID) return;
                In in(data, k.begin, k.end, "CLASS_ID");
                std::uint32_t a = in.U32(), b = in.U32(), s = in.U32();
                line += " class (" + Hex(a, 8) + ", " + Hex(b, 8) + ") super " + Hex(s, 4);
            });
        }
        out += line + "\n";
        if (c.container) {
            if (depth + 1 >= kMaxChunkDepth) throw FormatError{"chunks nested too deep"};
            DescribeChunks(data, c.begin, c.end, depth + 1,
                           inClassBody || (c.id == CHUNK_CLASS_BODY),
                           ChunkLabel(c.id, ids) + " at offset " + std::to_string(c.at), out);
        }
    };
    ForEachChunk(data, begin, end, parentName, describe, ids);
}

}  // namespace

// Writes the current scene into out as a complete file. out is cleared first and filled only at
// the end, so after a failure it is empty and error tells why. Both SaveError and running out of
// memory come back as false.
bool SerializeScene(std::vector<std::uint8_t>& out, std::string* error) {
    out.clear();
    try {
        Out o;
        o.Raw(kMagic, sizeof kMagic);
        o.U32(kSceneFileVersion);
        o.U64(0);  // the length of the chunks, set below
        SceneWriter(TheHost()).Write(o);
        WriteClassData(o);
        std::uint64_t length = o.bytes.size() - kHeaderBytes;
        // The header must be finished before the trial read below, which compares this length with
        // the bytes present. It is stored low byte first at offset 12, as in UpgradeVersion1.
        for (int i = 0; i < 8; ++i) o.bytes[12 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        // What this host would refuse to open is never handed out as a scene file.
        try {
            (void)ReadSceneFile(o.bytes);
        } catch (const FormatError& e) {
            throw SaveError{"the scene would not open again (" + e.message + ")"};
        }
        out = std::move(o.bytes);
        return true;
    } catch (const SaveError& e) {
        return Fail(error, e.message);
    } catch (const std::bad_alloc&) {
        return Fail(error, "out of memory writing the scene");
    }
}

namespace {

// A file of the older version read as its conversion to the current one (kept in storage).
std::span<const std::uint8_t> CurrentVersion(std::span<const std::uint8_t> bytes,
                                             std::vector<std::uint8_t>& storage) {
    if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return bytes;
    In head(bytes, sizeof kMagic, kHeaderBytes, "header");
    if (head.U32() != 1) return bytes;
    const std::uint64_t length = head.U64();
    if (length != bytes.size() - kHeaderBytes) return bytes;  // refused as truncated below
    storage = UpgradeVersion1(bytes);
    return storage;
}

}  // namespace

// Opens a scene from bytes in two stages. Reading and checking touch nothing, so a failure there
// leaves the current scene in place. After that the scene is replaced, and a class whose Load
// fails makes the result false although the new scene is already in.
bool LoadSceneBytes(std::span<const std::uint8_t> given, std::string* error) {
    SceneRec rec;
    // Declared out here because the class bodies are read from it after the try block has ended;
    // for a version 1 file bytes is a view of it.
    std::vector<std::uint8_t> upgraded;
    std::span<const std::uint8_t> bytes = given;
    try {
        bytes = CurrentVersion(given, upgraded);
        rec = ReadSceneFile(bytes);
    } catch (const FormatError& e) {
        return Fail(error, e.message);
    } catch (const std::bad_alloc&) {
        return Fail(error, "out of memory reading the scene");
    }
    // The file is sound: announce the open, then replace the scene.
    BroadcastNotification(NOTIFY_PRE_FILE_OPEN);
    BuildScene(rec);
    std::string firstError;
    for (const ClassRec& c : rec.classes) {
        ClassDesc* match = nullptr;
        // Both ids must agree, as the class id alone does not settle the match. The first
        // registered class that fits is taken.
        for (ClassDesc* cd : ClassDescs())
            if (cd->ClassID() == c.cid && cd->SuperClassID() == c.scid) {
                match = cd;
                break;
            }
        if (match == nullptr) continue;  // a class this host does not have: its data is skipped
        // Must use bytes and not given. The offsets were taken from the converted file, where they
        // differ from those in a version 1 original.
        ClassLoad load(bytes, c.bodyBegin, c.bodyEnd);
        // The remaining classes are still given their data after one has failed, and the first
        // failure is the one reported.
        if (match->Load(&load) == IO_ERROR && firstError.empty()) {
            std::string name = match->ClassName() ? Utf8(match->ClassName()) : std::string("?");
            firstError = "class '" + name + "': Load failed";
        }
    }
    if (!firstError.empty()) return Fail(error, firstError);
    return true;
}

void NewScene() {
    // Sent before the reset, while listeners can still see the old scene.
    BroadcastNotification(NOTIFY_PRE_NEW_SCENE);
    ResetSceneState(TheHost());
    BumpSceneRevision();
}

// Loads a file into the host. If it cannot be read or is refused, the scene stays as it was. A
// failing class Load also gives false, but by then the scene has been replaced, so false does not
// by itself mean that nothing changed.
bool OpenScene(const std::string& path, std::string* error) {
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(path, bytes, error)) return false;
    std::string inner;
    if (!LoadSceneBytes(bytes, &inner)) return Fail(error, path + ": " + inner);
    return true;
}

// The file is written only after the whole scene has been turned into bytes and read back, so a
// scene that cannot be saved leaves the file at path untouched.
bool SaveScene(const std::string& path, std::string* error) {
    std::vector<std::uint8_t> bytes;
    std::string inner;
    if (!SerializeScene(bytes, &inner)) return Fail(error, path + ": " + inner);
    return WriteFileReplacing(path, bytes.data(), bytes.size(), error);
}

// Lists the chunks as text for inspection, without building a scene. It does not return an error
// apart from the text: a FormatError becomes the last line, after what was listed before it.
std::string DescribeSceneBytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    try {
        if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
            throw FormatError{"not a scene file"};
        In head(bytes, sizeof kMagic, kHeaderBytes, "header");
        std::uint32_t version = head.U32();
        std::uint64_t length = head.U64();
        out += "scene file, version " + std::to_string(version) + ", " +
               std::to_string(bytes.size()) + " bytes, chunks " + std::to_string(length) +
               " bytes\n";
        std::vector<std::uint8_t> upgraded;
        // The conversion needs a file whose length agrees, the condition that CurrentVersion
        // applies as well. If it throws, the headline and the note above it are already in out and
        // stay there.
        if (version == 1 && length == bytes.size() - kHeaderBytes) {
            out += "(written before chunk checksums: listed as converted to version " +
                   std::to_string(kSceneFileVersion) + ", offsets of the converted file)\n";
            upgraded = UpgradeVersion1(bytes);
            DescribeChunks(upgraded, kHeaderBytes, upgraded.size(), 0, false, "the file", out);
            return out;
        }
        // A damaged file is still listed as far as its chunks go.
        if (length != bytes.size() - kHeaderBytes)
            out += "error: the header counts " + std::to_string(length) +
                   " bytes of chunks, the file holds " +
                   std::to_string(bytes.size() - kHeaderBytes) + "\n";
        // Goes by the bytes really present and not by the length in the header, so a truncated
        // file still shows its leading chunks.
        DescribeChunks(bytes, kHeaderBytes, bytes.size(), 0, false, "the file", out);
    } catch (const FormatError& e) {
        out += "error: " + e.message + "\n";
    }
    return out;
}

// A file that cannot be read gives a line in the same error form as a damaged one, so callers can
// print the result in either case.
std::string DescribeSceneFile(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!ReadWholeFile(path, bytes, &error)) return "error: " + error + "\n";
    return DescribeSceneBytes(bytes);
}

}  // namespace sim
