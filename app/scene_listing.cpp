// `dravolin-sim inspect SCENE`: a scene file's chunk tree, then what it
// holds in a person's terms: its nodes by name under their parents, and the
// mapping the plug-in keeps in its class data, decoded to bone names.
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/commands.h"
#include "app/engine.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/mapping.h"
#include "sim/file_read.h"
#include "sim/host/classdata.h"
#include "sim/host/host_app.h"
#include "sim/host/scenefile.h"

namespace app {
namespace {

constexpr Class_ID kPluginClass(0x0ce24c63, 0x322f784f);
constexpr USHORT kMappingChunk = 2;      // the plug-in's chunk: a 4-byte length, then the NNB data
constexpr std::size_t kNameBytes = 127;  // the model keeps a bone name in 128 bytes
constexpr std::size_t kIndentLevels = 32;  // levels shown by indentation in the node listing

// Reads the plug-in's class data as the host hands it to the plug-in: a
// class of the same ids that keeps the chunks instead of acting on them.
class ClassDataReader final : public ClassDesc {
  public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"class data reader"; }
    SClass_ID SuperClassID() override { return UTILITY_CLASS_ID; }
    Class_ID ClassID() override { return kPluginClass; }
    const MCHAR* Category() override { return u""; }
    IOResult Load(ILoad* in) override {
        found = true;
        while (in->OpenChunk() == IO_OK) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in->CurChunkLengthLeft()));
            ULONG read = 0;
            if (!bytes.empty() &&
                in->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read) != IO_OK)
                return IO_ERROR;
            chunks.emplace_back(in->CurChunkID(), std::move(bytes));
            in->CloseChunk();
        }
        return IO_OK;
    }
    bool found = false;
    std::vector<std::pair<USHORT, std::vector<std::uint8_t>>> chunks;
};

// A name on one line: control characters as escapes.
std::string Shown(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c) & 0xffu);
            out += buf;
        }
    }
    return out;
}

// Whether the plug-in's bone scan takes the node as a bone: a bone object,
// a node flagged as a bone, a dummy or point helper, or a mesh driven by a
// biped controller.
bool IsBone(INode* node) {
    Object* obj = node->EvalWorldState(0, TRUE).obj;
    if (obj == nullptr) return false;
    if (obj->SuperClassID() == GEOMOBJECT_CLASS_ID) {
        if (obj->ClassID() == BONE_OBJ_CLASSID || node->GetBoneNodeOnOff()) return true;
        if (!obj->CanConvertToType(TRIOBJ_CLASS_ID)) return false;
        Control* tm = node->GetTMController();
        return tm != nullptr && (tm->ClassID() == BIPSLAVE_CONTROL_CLASS_ID ||
                                 tm->ClassID() == BIPBODY_CONTROL_CLASS_ID);
    }
    if (obj->SuperClassID() == HELPER_CLASS_ID)
        return obj->ClassID() == DUMMY_CLASS_ID || obj->ClassID() == POINTHELP_CLASS_ID ||
               node->GetBoneNodeOnOff();
    return false;
}

// The bone list the plug-in would make of the open scene: bones in the
// scene's depth-first order, each with the index of its nearest bone
// ancestor, names as the model keeps them; excluded subtrees left out.
simdv::Skeleton SceneBones() {
    simdv::Skeleton s;
    // Per node seen: the bone index its children hang on (-1: none), or
    // kExcluded for a node of an excluded subtree.
    constexpr int kExcluded = -2;
    std::map<sim::Node*, int> handDown;
    for (sim::Node* n : sim::TheHost().AllNodes()) {
        const auto up = handDown.find(n->Parent());
        const int parent = up == handDown.end() ? -1 : up->second;
        BOOL flag = FALSE;
        if (parent == kExcluded || (n->GetUserPropBool(u"dravolinExclude", flag) && flag)) {
            handDown[n] = kExcluded;
            continue;
        }
        if (!IsBone(n)) {
            handDown[n] = parent;
            continue;
        }
        std::string name = n->NameUtf8();
        if (name.size() > kNameBytes) {
            std::size_t cut = kNameBytes;
            while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
            name.resize(cut);
        }
        handDown[n] = static_cast<int>(s.names.size());
        s.names.push_back(name);
        s.parents.push_back(parent);
    }
    return s;
}

}  // namespace

int RunInspect(const SessionArgs& a) {
    // The file is the command's whole input: one that cannot be read, or read as a scene file,
    // is a bad input (2).
    if (std::string why; !simio::CheckReadable(a.scene, &why)) {
        std::fprintf(stderr, "dravolin-sim inspect: %s\n", why.c_str());
        return 2;
    }
    const std::string listing = sim::DescribeSceneFile(a.scene);
    std::printf("%s", listing.c_str());
    if (listing.rfind("error: ", 0) == 0 || listing.find("\nerror: ") != std::string::npos)
        return 2;

    // The file opened in a host of its own, without the plug-in.
    FreshHost();
    ClassDataReader reader;
    sim::RegisterClassDesc(&reader);
    std::string error;
    const bool opened = sim::OpenScene(a.scene, &error);
    sim::UnregisterClassDesc(&reader);
    if (!opened) {
        std::printf("error: %s\n", error.c_str());
        return 2;
    }
    const std::vector<sim::Node*> nodes = sim::TheHost().AllNodes();
    std::printf("nodes (%zu), each under its parent:\n", nodes.size());
    // Each node's level from its parent's (parents come first), and an indentation that stops
    // growing at kIndentLevels, the level then written out: the listing grows with the nodes,
    // not with their depths.
    std::unordered_map<sim::Node*, std::size_t> level;
    level.reserve(nodes.size());
    const std::string indent(2 * kIndentLevels, ' ');
    for (sim::Node* n : nodes) {
        const auto up = level.find(n->Parent());
        const std::size_t l = up == level.end() ? 0 : up->second + 1;
        level.emplace(n, l);
        if (l <= kIndentLevels)
            std::printf("  %.*s%s\n", static_cast<int>(2 * l), indent.c_str(),
                        Shown(n->NameUtf8()).c_str());
        else
            std::printf("  %s(level %zu) %s\n", indent.c_str(), l, Shown(n->NameUtf8()).c_str());
    }

    const std::vector<std::uint8_t>* chunk = nullptr;
    for (const auto& [id, bytes] : reader.chunks)
        if (id == kMappingChunk) chunk = &bytes;
    if (chunk == nullptr) {
        std::printf("plug-in class data chunk: none\n");
        return 0;
    }
    std::printf("plug-in class data chunk: %zu bytes\n", chunk->size());
    std::uint32_t length = 0;
    for (int i = 0; i < 4 && static_cast<std::size_t>(i) < chunk->size(); ++i)
        length |= std::uint32_t{(*chunk)[static_cast<std::size_t>(i)]} << (8 * i);
    if (chunk->size() < 4 || length != chunk->size() - 4) {
        std::printf("the mapping it holds: none readable (a length of %u for %zu bytes)\n", length,
                    chunk->size() < 4 ? std::size_t{0} : chunk->size() - 4);
        return 0;
    }
    const auto nnb = simdv::ReadNnb(std::span(*chunk).subspan(4), &error);
    if (!nnb) {
        std::printf("the mapping it holds: %s\n", error.c_str());
        return 0;
    }
    const simdv::Skeleton bones = SceneBones();
    const bool ours =
        bones.names.size() == nnb->boneCount && simdv::SkeletonHash(bones) == nnb->skeletonHash;
    if (ours)
        std::printf("the mapping it holds, for this scene's %u bones (device joint = bone):\n",
                    nnb->boneCount);
    else
        std::printf(
            "the mapping it holds is for %u bones that are not this scene's; by bone number:\n",
            nnb->boneCount);
    for (int j = 0; j < simdv::kJointCount; ++j) {
        const int b = nnb->map[static_cast<std::size_t>(j)];
        std::string bone;
        if (b >= 0)
            bone = ours ? Shown(bones.names[static_cast<std::size_t>(b)]) : "#" + std::to_string(b);
        std::printf("  %s = %s\n", simdv::JointName(j), bone.c_str());
    }
    return 0;
}

}  // namespace app
