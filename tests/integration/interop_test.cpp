// Linux only: the glTF validator runs under Node.js, installed with npm.
// Every kind of take a session writes, read back by tools we did not write: animation.bvh and
// animation.glb through the Assimp library (not the host's readers), every bone of the take
// within a ten-thousandth of the skeleton's height of where poses.csv says it stood, at every key;
// animation.glb through the Khronos glTF validator with no error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/bvh/bvh.h"
#include "sim/bvh/rig.h"
#include "tests/common/tolerances.h"
#include "tests/integration/sim_run.h"
#include "tests/integration/take_reading.h"

#ifdef DV_HAVE_ASSIMP

namespace {

namespace fs = std::filesystem;
using simrun::Outcome;
using takereading::Vec;

const std::string kModels = "/usr/share/assimp/models/";

// Makes an input file of the case in the test's folder (empty: none needed).
using Prepare = std::function<void(const fs::path& dir)>;

struct TakeKind {
    const char* label;
    std::vector<std::string> args;  // the session, without --out
    Prepare prepare;
    bool skinned;  // the glTF take holds the character's skinned mesh
    // The skeleton's depth passes what a BVH file nests: animation.bvh is not written (the
    // session exits 1 for it), and the take's bones are the chain's.
    int deepChain = 0;
};

constexpr int kDeepChain = 400;

// A skinned glTF character whose skeleton is one chain of n joints j0 ... (a triangle weighted to
// the first, a skin naming the first and the last, bound where they stand at the scene's origin:
// every joint between is a bone), each 10 cm on
// from its parent and turned a degree, so that where each stands depends on every joint above it;
// and a session that keys its root at two times.
void DeepChain(const fs::path& dir, int n) {
    const float triangle[9] = {0, 0, 0, 0.1f, 0, 0, 0, 0.1f, 0};
    const std::uint8_t joints[12] = {};
    const float weights[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    const float identities[32] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                  1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::ofstream bin(dir / "chain.bin", std::ios::binary);
    bin.write(reinterpret_cast<const char*>(triangle), sizeof triangle);
    bin.write(reinterpret_cast<const char*>(joints), sizeof joints);
    bin.write(reinterpret_cast<const char*>(weights), sizeof weights);
    bin.write(reinterpret_cast<const char*>(identities), sizeof identities);
    bin.close();
    nlohmann::json nodes = nlohmann::json::array();
    nodes.push_back({{"name", "mesh"}, {"mesh", 0}, {"skin", 0}});
    const double half = 0.5 * 3.14159265358979323846 / 180;  // a degree about z, halved
    for (int i = 0; i < n; ++i) {
        nlohmann::json node = {{"name", "j" + std::to_string(i)},
                               {"translation", {0.02, i == 0 ? 0.0 : 0.1, 0}},
                               {"rotation", {0, 0, std::sin(half), std::cos(half)}}};
        if (i + 1 < n) node["children"] = {i + 2};
        nodes.push_back(node);
    }
    const nlohmann::json gltf = {
        {"asset", {{"version", "2.0"}}},
        {"scene", 0},
        {"scenes", {{{"nodes", {0, 1}}}}},
        {"nodes", nodes},
        {"meshes",
         {{{"primitives",
            {{{"attributes", {{"POSITION", 0}, {"JOINTS_0", 1}, {"WEIGHTS_0", 2}}}}}}}}},
        {"skins", {{{"joints", {1, n}}, {"inverseBindMatrices", 3}}}},
        {"buffers", {{{"uri", "chain.bin"}, {"byteLength", 36 + 12 + 48 + 128}}}},
        {"bufferViews",
         {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 36}},
          {{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 12}},
          {{"buffer", 0}, {"byteOffset", 48}, {"byteLength", 48}},
          {{"buffer", 0}, {"byteOffset", 96}, {"byteLength", 128}}}},
        {"accessors",
         {{{"bufferView", 0},
           {"componentType", 5126},
           {"count", 3},
           {"type", "VEC3"},
           {"min", {0, 0, 0}},
           {"max", {0.1, 0.1, 0}}},
          {{"bufferView", 1}, {"componentType", 5121}, {"count", 3}, {"type", "VEC4"}},
          {{"bufferView", 2}, {"componentType", 5126}, {"count", 3}, {"type", "VEC4"}},
          {{"bufferView", 3}, {"componentType", 5126}, {"count", 2}, {"type", "MAT4"}}}}};
    std::ofstream(dir / "chain.gltf") << gltf.dump();
    std::ofstream(dir / "deep.session") << "skeleton chain.gltf\nanimate on\nmove j0 0 0 10\n"
                                           "snapshot\ntime 10\nmove j0 20 -5 10\nsnapshot\n";
}

// A BVH skeleton written again with every length times scale (the same character in other units).
void ScaledSkeleton(const std::string& from, double scale, const fs::path& to) {
    std::string error;
    auto m = simbvh::LoadBvhFile(from, &error);
    ASSERT_TRUE(m) << error;
    for (simbvh::Joint& j : m->joints) {
        j.offset = {j.offset.x * scale, j.offset.y * scale, j.offset.z * scale};
        j.endSite = {j.endSite.x * scale, j.endSite.y * scale, j.endSite.z * scale};
    }
    m->frameCount = 0;
    m->values.clear();
    std::ofstream(to) << simbvh::WriteBvh(*m);
}

const std::vector<TakeKind>& Kinds() {
    static const std::vector<TakeKind> kinds = {
        {"BvhSkeletonInCentimetres",
         {"pose", "--skeleton", kModels + "BVH/Boxing_Toes.bvh", "--motion",
          kModels + "BVH/01_03.bvh", "--frames", "0:400:7"},
         {},
         false},
        {"BvhSkeletonInMetres",
         {"pose", "--skeleton", "metres.bvh", "--motion", kModels + "BVH/01_03.bvh", "--frames",
          "0:400:7"},
         [](const fs::path& dir) {
             ScaledSkeleton(kModels + "BVH/Boxing_Toes.bvh", 0.01, dir / "metres.bvh");
         },
         false},
        {"SkinnedModelFile",
         {"pose", "--skeleton", kModels + "X/BCN_Epileptic.X", "--motion",
          kModels + "BVH/01_01.bvh", "--frames", "0:200:10"},
         {},
         true},
        {"LiveRecord",
         {"live", "--skeleton", kModels + "BVH/Boxing_Toes.bvh", "--motion",
          kModels + "BVH/01_03.bvh", "--seconds", "2", "--record", "--max-error", "180"},
         {},
         false},
        // A generated rig: its root stands 95 units up at rest (OFFSET 0 95 0).
        {"RootWithRestOffset",
         {"pose", "--skeleton", "rig.bvh", "--motion", kModels + "BVH/01_01.bvh", "--frames",
          "0:120:6"},
         [](const fs::path& dir) {
             simbvh::Motion rig;
             simbvh::RigOptions o;
             o.bones = 60;
             std::string error;
             ASSERT_TRUE(simbvh::MakeRig(o, &rig, &error)) << error;
             ASSERT_GT(rig.joints[0].offset.y, 0);
             std::ofstream(dir / "rig.bvh") << simbvh::WriteBvh(rig);
         },
         false},
        {"Demo", {"demo"}, {}, false},
        {"SkeletonDeeperThanABvhFile",
         {"run", "deep.session", "--manual-clock"},
         [](const fs::path& dir) { DeepChain(dir, kDeepChain); },
         true,
         kDeepChain},
    };
    return kinds;
}

// The validator, installed once per build tree from tests/interop's package-lock (npm ci), under
// a lock so that cases running side by side install it once.
std::string ValidatorScript(std::string* error) {
    const fs::path dir = fs::path(DV_BIN_DIR).parent_path() / "gltf-validator";
    const fs::path src = fs::path(DV_SOURCE_ROOT) / "tests" / "interop";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string cmd =
        "flock " + simrun::Quote((dir.parent_path() / ".gltf-validator.lock").string()) + " sh " +
        simrun::Quote((src / "install.sh").string()) + " " + simrun::Quote(dir.string()) + " > " +
        simrun::Quote((dir / "install.log").string()) + " 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        *error =
            "npm could not install gltf-validator (see " + (dir / "install.log").string() + ")";
        return {};
    }
    return (dir / "validate.js").string();
}

void PrintTo(const TakeKind& kind, std::ostream* os) {
    *os << kind.label;
}

class TakeInterop : public simrun::SimRun, public ::testing::WithParamInterface<TakeKind> {
  protected:
    void SetUp() override {
        simrun::SimRun::SetUp();
        if (!fs::exists(kModels + "BVH/01_01.bvh")) GTEST_SKIP() << "assimp-testmodels is missing";
    }
};

TEST_P(TakeInterop, ReadsBackThroughOutsideToolsWhereTheBonesStood) {
    const TakeKind& kind = GetParam();
    if (kind.prepare) kind.prepare(dir_);
    std::vector<std::string> args = kind.args;
    args.insert(args.end(), {"--out", "out"});
    const Outcome run = Sim(args);
    const fs::path out = dir_ / "out";
    if (kind.deepChain > 0) {
        ASSERT_EQ(run.exitCode, 1) << run.err;
        ASSERT_EQ(run.err.rfind("dravolin-sim run: out/animation.bvh: not written: ", 0), 0u)
            << run.err;
        ASSERT_FALSE(fs::exists(out / "animation.bvh"));
    } else {
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }

    const nlohmann::json session = nlohmann::json::parse(simrun::ReadAll(out / "session.json"));
    const nlohmann::json& take = session.at("take");
    ASSERT_TRUE(take.is_object()) << session.dump();
    const int firstKeyTime = take.at("firstKeyTime");
    const int step = take.at("step");
    const double frameTime = take.at("frameTime");
    EXPECT_EQ(take.at("leftOut").size(), 0u);

    std::string error;
    const auto poses = takereading::ReadPoses(out / "poses.csv", &error);
    ASSERT_TRUE(poses) << error;
    // The take's bones: the BVH's joints (Assimp reads one ROOT only) that are scene nodes, or
    // the deep chain's.
    std::vector<std::string> bones;
    if (kind.deepChain > 0) {
        for (int i = 0; i < kind.deepChain; ++i) bones.push_back("j" + std::to_string(i));
    } else {
        takereading::AssimpTake bvh;
        ASSERT_TRUE(bvh.Read((out / "animation.bvh").string(), &error)) << error;
        for (const std::string& name : bvh.Nodes())
            if (poses->at.at(-1).count(name)) bones.push_back(name);
    }
    ASSERT_EQ(static_cast<int>(bones.size()), take.at("joints").get<int>());
    // Only bones are joints: every one is a bone the mapping can use, never a mesh node.
    for (const auto& [joint, bone] : session.at("mapping").items()) {
        if (!bone.is_string()) continue;
        EXPECT_NE(std::find(bones.begin(), bones.end(), bone.get<std::string>()), bones.end())
            << joint << " = " << bone;
    }

    struct File {
        const char* name;
        bool timeInSeconds;
        Vec (*toHost)(const Vec&);
    };
    const File files[] = {
        // BVH is Y up in the scene's units: host (x, y, z) = bvh (x, -z, y).
        {"animation.bvh", false,
         [](const Vec& v) {
             return Vec{v.x, -v.z, v.y};
         }},
        // glTF is Y up in metres, the scene's unit a centimetre.
        {"animation.glb", true,
         [](const Vec& v) {
             return Vec{100 * v.x, -100 * v.z, 100 * v.y};
         }},
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        if (kind.deepChain > 0 && std::string(f.name) == "animation.bvh") continue;
        const auto c = takereading::Compare((out / f.name).string(), *poses, bones, firstKeyTime,
                                            step, frameTime, f.timeInSeconds, f.toHost, &error);
        ASSERT_TRUE(c) << error;
        EXPECT_EQ(c->keys, static_cast<int>(session.at("keys").size()));
        EXPECT_LE(c->worst, dvtest::kRelativeDistance) << c->where;
        std::printf("%s %s: worst bone %.3g of the height (%s), %d bones x %d keys\n", kind.label,
                    f.name, c->worst, c->where.c_str(), c->bones, c->keys);
    }

    // The glTF take holds the skinned mesh where the character has one.
    Assimp::Importer importer;
    const aiScene* glb = importer.ReadFile((out / "animation.glb").string(), 0);
    ASSERT_NE(glb, nullptr) << importer.GetErrorString();
    EXPECT_EQ(glb->mNumAnimations, 1u);
    bool skinned = false;
    for (unsigned m = 0; m < glb->mNumMeshes; ++m) skinned |= glb->mMeshes[m]->mNumBones > 0;
    EXPECT_EQ(skinned, kind.skinned);

    // make interop reads the same takes into Blender: they are kept where it says.
    if (const char* keep = std::getenv("DV_KEEP_TAKES")) {
        std::error_code ec;
        fs::copy(out, fs::path(keep) / kind.label,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    const std::string validator = ValidatorScript(&error);
    ASSERT_FALSE(validator.empty()) << error;
    const fs::path report = dir_ / "validator.json";
    const int status = std::system(("node " + simrun::Quote(validator) + " " +
                                    simrun::Quote((out / "animation.glb").string()) + " > " +
                                    simrun::Quote(report.string()) + " 2>&1")
                                       .c_str());
    const std::string text = simrun::ReadAll(report);
    ASSERT_EQ(status, 0) << text;
    const nlohmann::json issues = nlohmann::json::parse(text).at("issues");
    EXPECT_EQ(issues.at("numErrors"), 0) << text;
    std::printf("%s animation.glb: validator %d errors, %d warnings, %d infos\n", kind.label,
                issues.at("numErrors").get<int>(), issues.at("numWarnings").get<int>(),
                issues.at("numInfos").get<int>());
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfTake, TakeInterop, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<TakeKind>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace

#endif
