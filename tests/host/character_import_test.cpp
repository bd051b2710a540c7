// Character import into the host's scene: the dispatch between BVH and the Assimp reader, the
// axis and unit conversion, each sample format's hierarchy, bind transforms and skinned vertices
// against the library's own reading, the skeleton and skin layout, and bad files.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "scene_test_util.h"
#include "sim/host/assimp_import.h"
#include "sim/host/importer.h"
#include "sim/host/notify.h"
#include "sim/host/objects.h"
#include "sim/host/skin_deform.h"
#include "tests/common/character_samples.h"
#include "tests/common/temp_dir.h"
#include "tests/common/tolerances.h"

namespace {

namespace fs = std::filesystem;
using namespace scene_test;
using sim::FileAxes;

// A fresh host and a private temporary folder per test.
class CharacterImport : public SceneFixture {
  protected:
    // Clears the broadcast counts, so the tests that compare `BroadcastCount` with 0 or 1 count
    // from the start of their own body.
    void SetUp() override { sim::ResetNotifications(); }
    // Returns the full path of the new file. `name` may hold subfolders, which are created first:
    // "in/model.gltf" makes "in". Binary mode keeps the bytes as given, which the cut binary glTF
    // and the zero-filled buffers below rely on.
    std::string Write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    // Imports through the one entry point, failing the test on an error.
    sim::ImportFileResult Import(const std::string& path) {
        // The check is an EXPECT because a function that returns a value cannot use ASSERT. After
        // a failed import the test therefore runs on with whatever `r` holds, so callers still
        // have to check the nodes they look up.
        sim::ImportFileResult r;
        std::string error;
        EXPECT_TRUE(sim::ImportFile(path, {}, &error, &r)) << error;
        return r;
    }
    // Gives null for a name the scene lacks; several tests rely on that to show that a node was
    // left out.
    sim::Node* Find(const std::string& name) { return host().FindNode(name); }

    // `dir_` is initialised from `temp_`, and members are initialised in the order they are
    // declared, so `temp_` has to stay above it.
    testutil::TempDir temp_{"dravolin-import"};
    const fs::path& dir_ = temp_.path();
};

// ---- the dispatch --------------------------------------------------------------------

TEST_F(CharacterImport, TheExtensionPicksTheReaderAndBvhIsKnownByItsContentToo) {
    // One joint with three rotation channels and two frames, so the motion block holds two lines
    // of three numbers. The frame count is what `r.frames` is compared with at the end of the
    // test.
    const std::string bvh =
        "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n CHANNELS 3 Zrotation Yrotation Xrotation\n"
        " End Site\n {\n  OFFSET 0 1 0\n }\n}\nMOTION\nFrames: 2\nFrame Time: 0.1\n0 0 0\n0 0 90\n";
    const std::string gltf =
        "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, \"scenes\": [{\"nodes\": [0]}], "
        "\"nodes\": [{\"name\": \"Hips\"}]}";
    // `format` decides which half of the loop runs: with an empty one the import must fail and
    // `says` is looked for in the error, otherwise the import must succeed and `format` is
    // compared with the result.
    struct Case {
        const char* name;
        std::string content;
        const char* format;  // empty: refused
        const char* says;    // part of the error
    };
    std::vector<Case> cases = {
        {"motion.txt", bvh, "BVH", ""},
        {"scene.bvh", gltf, "", "scene.bvh: "},  // the name says BVH: the BVH reader refuses it
        {"note.dat", "a note\n", "", "not a format the importer reads (it reads .bvh"},
    };
    // The extension is in capitals on purpose: picking the reader must not depend on letter case.
    // A build without the Assimp reader cannot read glTF, so the case is added at run time.
    if (sim::AssimpImportAvailable()) cases.push_back({"scene.GLTF", gltf, "glTF 2", ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetHost();
        const std::string path = Write(c.name, c.content);
        sim::ImportFileResult r;
        std::string error;
        const bool ok = sim::ImportFile(path, {}, &error, &r);
        EXPECT_EQ(ok, c.format[0] != 0) << error;
        // The check must give the same verdict as the import itself. It writes to the same string,
        // so the text searched below is what is left after both calls.
        EXPECT_EQ(sim::CheckImportFile(path, &error), ok) << error;
        if (!ok) {
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(r.format, c.format);
        ASSERT_FALSE(r.nodes.empty());
        EXPECT_EQ(r.nodes.front()->NameUtf8(), "Hips");
        if (r.format == "BVH") {
            EXPECT_EQ(r.frames, 2);  // motion is keyed by default
        }
    }
}

#ifdef DV_HAVE_ASSIMP

// ---- axes and units ----------------------------------------------------------------

TEST(CharacterAxes, FileAxesLandOnTheHostsZUpWithTheFrontTowardsMinusY) {
    // `axes` holds the axis indices for right, up and front, then their signs in the same order.
    // In the last case {2, 0, 1, -1, 1, 1} right is -Z, up is +X and front is +Y, so the file's z
    // lands on the host's -X, its x on +Z and its y on -Y.
    struct Case {
        const char* label;
        FileAxes axes;
        float unit;
        Point3 x, y, z;  // where the file's unit axes land
    };
    const Case cases[] = {
        {"Y up (glTF, X)", FileAxes{}, 1, {1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
        {"Y up, metres", FileAxes{}, 100, {100, 0, 0}, {0, 0, 100}, {0, -100, 0}},
        {"Z up, front -Y",
         FileAxes{0, 2, 1, 1, 1, -1},
         2.54f,
         {2.54f, 0, 0},
         {0, 2.54f, 0},
         {0, 0, 2.54f}},
        {"X up, front +Y", FileAxes{2, 0, 1, -1, 1, 1}, 1, {0, 0, 1}, {0, -1, 0}, {-1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The result is optional, so it is asserted before it is dereferenced. Points are row
        // vectors, multiplied from the left, which makes the three products below the images of
        // the file's unit axes times the unit.
        const auto k = sim::FileToHostAxes(c.axes, c.unit);
        ASSERT_TRUE(k.has_value());
        ExpectPointNear(Point3(1, 0, 0) * *k, c.x);
        ExpectPointNear(Point3(0, 1, 0) * *k, c.y);
        ExpectPointNear(Point3(0, 0, 1) * *k, c.z);
    }
    // Not an axis system, or no unit.
    EXPECT_FALSE(sim::FileToHostAxes(FileAxes{0, 1, 1, 1, 1, 1}, 1));
    // Index 3 names no axis; the valid ones are 0 to 2. The case before it uses Y for both up and
    // front, which leaves Z uncovered.
    EXPECT_FALSE(sim::FileToHostAxes(FileAxes{0, 3, 2, 1, 1, 1}, 1));
    // A sign of 0 gives the up axis no direction and would flatten the matrix.
    EXPECT_FALSE(sim::FileToHostAxes(FileAxes{0, 1, 2, 1, 0, 1}, 1));
    EXPECT_FALSE(sim::FileToHostAxes(FileAxes{}, 0));
    // NaN compares false with everything, so a plain test for a unit of zero or less would let it
    // through. It needs its own case.
    EXPECT_FALSE(sim::FileToHostAxes(FileAxes{}, NAN));
}

// Two nodes in each format's own axes and units: Hips at (1, 2, 3), Spine 10 along the file's z
// below it.
std::string Fbx(const std::string& settings) {
    // `settings` is spliced into the global properties, so an empty string leaves axes and unit to
    // the reader's defaults. The hierarchy comes from the connections at the end, child id first:
    // 1001 goes under 0, the scene root, and 1002 under 1001.
    return "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n"
           "\tFBXVersion: 7400\n}\nGlobalSettings:  {\n\tVersion: 1000\n\tProperties70:  {\n" +
           settings +
           "\t}\n}\nObjects:  {\n"
           "\tModel: 1001, \"Model::Hips\", \"LimbNode\" {\n\t\tVersion: 232\n"
           "\t\tProperties70:  {\n\t\t\tP: \"Lcl Translation\", \"Lcl Translation\", \"\", "
           "\"A\",1,2,3\n\t\t}\n\t}\n"
           "\tModel: 1002, \"Model::Spine\", \"LimbNode\" {\n\t\tVersion: 232\n"
           "\t\tProperties70:  {\n\t\t\tP: \"Lcl Translation\", \"Lcl Translation\", \"\", "
           "\"A\",0,0,10\n\t\t}\n\t}\n}\nConnections:  {\n\tC: \"OO\",1001,0\n\tC: "
           "\"OO\",1002,1001\n}\n";
}
// Writes one property line. `FbxSetting("UpAxis", "int", "2")` gives P: "UpAxis", "int",
// "Integer", "",2. The type is wrapped in a std::string for the comparison because comparing two
// char pointers would compare addresses, not text.
std::string FbxSetting(const char* name, const char* type, const std::string& value) {
    return std::string("\t\tP: \"") + name + "\", \"" + type + "\", \"" +
           (std::string(type) == "int" ? "Integer" : "Number") + "\", \"\"," + value + "\n";
}
// `unit` is the length of one file unit in metres, as text, so the host's centimetres per unit are
// 100 times that: "1" gives 100 and "0.01" gives 1.
std::string Collada(const char* unit, const char* up) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<COLLADA "
               "xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
               "<asset><unit meter=\"") +
           unit + "\"/><up_axis>" + up +
           "</up_axis></asset>\n<library_visual_scenes><visual_scene id=\"Scene\">\n"
           "<node id=\"Hips\" name=\"Hips\" type=\"JOINT\"><translate>1 2 3</translate>\n"
           "<node id=\"Spine\" name=\"Spine\" type=\"JOINT\"><translate>0 0 10</translate></node>\n"
           "</node></visual_scene></library_visual_scenes>\n"
           "<scene><instance_visual_scene url=\"#Scene\"/></scene></COLLADA>\n";
}

TEST_F(CharacterImport, UpAxisAndUnitComeFromTheFile) {
    const std::string zUpInches =
        FbxSetting("UpAxis", "int", "2") + FbxSetting("UpAxisSign", "int", "1") +
        FbxSetting("FrontAxis", "int", "1") + FbxSetting("FrontAxisSign", "int", "-1") +
        FbxSetting("CoordAxis", "int", "0") + FbxSetting("CoordAxisSign", "int", "1") +
        FbxSetting("UnitScaleFactor", "double", "2.54");
    const std::string yUpFrontBack = FbxSetting("FrontAxisSign", "int", "-1") +
                                     FbxSetting("CoordAxisSign", "int", "-1") +
                                     FbxSetting("UnitScaleFactor", "double", "100");
    struct Case {
        const char* label;
        const char* file;
        std::string text;
        const char* format;
        Point3 hips, spine;  // host centimetres, Z up
        const char* upAxis;  // what the import says it found
        const char* units;
        double centimetres;
    };
    const Case cases[] = {
        {"FBX, Z up, inches",
         "z.fbx",
         Fbx(zUpInches),
         "FBX",
         {2.54f, 5.08f, 7.62f},
         {2.54f, 5.08f, 33.02f},
         "+Z",
         "inches",
         2.54},
        {"FBX without settings: Y up, centimetres",
         "y.fbx",
         Fbx(""),
         "FBX",
         {1, -3, 2},
         {1, -13, 2},
         "+Y",
         "centimetres",
         1},
        // Facing -Z with right towards -X: a half turn about up.
        {"FBX, Y up, front -Z, metres",
         "b.fbx",
         Fbx(yUpFrontBack),
         "FBX",
         {-100, 300, 200},
         {-100, 1300, 200},
         "+Y",
         "metres",
         100},
        {"glTF: Y up, metres",
         "n.gltf",
         "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, \"scenes\": [{\"nodes\": [0]}], "
         "\"nodes\": [{\"name\": \"Hips\", \"translation\": [1, 2, 3], \"children\": [1]}, "
         "{\"name\": \"Spine\", \"translation\": [0, 0, 10]}]}",
         "glTF 2",
         {100, -300, 200},
         {100, -1300, 200},
         "+Y",
         "metres",
         100},
        {"Collada, Y up, metres",
         "y.dae",
         Collada("1", "Y_UP"),
         "Collada",
         {100, -300, 200},
         {100, -1300, 200},
         "+Y",
         "metres",
         100},
        // The library's reader turns a Collada file's up axis and unit into its root's
        // transform; the import still tells them.
        {"Collada, Z up, centimetres",
         "z.dae",
         Collada("0.01", "Z_UP"),
         "Collada",
         {1, 2, 3},
         {1, 2, 13},
         "+Z",
         "centimetres",
         1},
        {"Collada, X up, inches",
         "x.dae",
         Collada("0.0254", "X_UP"),
         "Collada",
         {-5.08f, -7.62f, 2.54f},
         {-5.08f, -33.02f, 2.54f},
         "+X",
         "inches",
         2.54},
        // X files have no unit: one host unit per file unit. Their axes are left-handed, and the
        // library's reader turns their z round.
        {"X: Y up, no unit",
         "f.x",
         "xof 0303txt 0032\nFrame Hips {\n FrameTransformMatrix { "
         "1.0,0.0,0.0,0.0, 0.0,1.0,0.0,0.0, 0.0,0.0,1.0,0.0, 1.0,2.0,3.0,1.0;; }\n"
         " Frame Spine {\n  FrameTransformMatrix { "
         "1.0,0.0,0.0,0.0, 0.0,1.0,0.0,0.0, 0.0,0.0,1.0,0.0, 0.0,0.0,10.0,1.0;; }\n }\n}\n"
         "Frame Body {\n Mesh {\n  3;\n  0.0;0.0;0.0;, 0.1;0.0;0.0;, 0.0;0.1;0.0;;\n  1;\n"
         "  3;0,1,2;;\n }\n}\n",
         "X",
         {1, 3, 2},
         {1, 13, 2},
         "+Y",
         "none",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::ResetHost();
        const sim::ImportFileResult r = Import(Write(c.file, c.text));
        EXPECT_EQ(r.format, c.format);
        sim::Node* hips = Find("Hips");
        sim::Node* spine = Find("Spine");
        ASSERT_NE(hips, nullptr);
        ASSERT_NE(spine, nullptr);
        EXPECT_EQ(spine->Parent(), hips);
        EXPECT_EQ(hips->Parent(), host().Root());  // the reader's own root is not a node
        ExpectPointNear(hips->GetNodeTM(0).GetTrans(), c.hips, dvtest::kPositionNoise);
        ExpectPointNear(spine->GetNodeTM(0).GetTrans(), c.spine, dvtest::kPositionNoise);
        // The unit scales lengths only: the nodes' axes stay unit length.
        for (int row = 0; row < 3; ++row)
            EXPECT_NEAR(spine->GetNodeTM(0).GetRow(row).Length(), 1.0f, dvtest::kFloatNoise);
        EXPECT_EQ(r.upAxis, c.upAxis);
        EXPECT_EQ(r.units, c.units);
        EXPECT_NEAR(r.centimetresPerUnit, c.centimetres, dvtest::kFloatRounding * c.centimetres);
        EXPECT_EQ(r.meshBind, "none");
    }
}

// ---- the samples, against the library's own reading ------------------------------------

using charsamples::FileReading;
using charsamples::kModels;

// `bones` is compared with the size of the import's bone list. `skins` counts distinct modifiers,
// not skinned meshes, since several meshes may share one.
struct Sample {
    std::string label, path;
    std::string format;
    float unit;  // host centimetres per file unit
    int bones;   // bone nodes
    int skins;   // skin modifiers
};

// Every point of a within tol of some point of b.
int Unmatched(const std::vector<Point3>& a, const std::vector<Point3>& b, float tol) {
    // Counts the points of `a` that have no partner in `b`. The points of `b` are sorted into
    // cubes with side `tol`, so a partner within `tol` lies at most one cube away along each axis
    // and 27 lookups per point suffice. `tol` must be above zero because coordinates are divided
    // by it.
    std::unordered_multimap<long long, Point3> grid;
    const auto key = [&](int x, int y, int z) {
        // Different cells may share a key; that costs time but gives no false match, because the
        // distance is tested afterwards. The cast comes before the product because it would
        // overflow an int from cell 30 on: 30 * 73856093 is above 2147483647.
        return (static_cast<long long>(x) * 73856093) ^ (static_cast<long long>(y) * 19349663) ^
               (static_cast<long long>(z) * 83492791);
    };
    // Rounding down keeps the cells equally wide on both sides of zero. With a `tol` of 0.5, -0.2
    // falls in cell -1 and 0.2 in cell 0.
    const auto cell = [&](float v) { return static_cast<int>(std::floor(v / tol)); };
    for (const Point3& p : b) grid.emplace(key(cell(p.x), cell(p.y), cell(p.z)), p);
    int misses = 0;
    for (const Point3& p : a) {
        bool found = false;
        for (int dx = -1; dx <= 1 && !found; ++dx)
            for (int dy = -1; dy <= 1 && !found; ++dy)
                for (int dz = -1; dz <= 1 && !found; ++dz) {
                    // The range may hold points of another cell with the same key, and several
                    // points of the right one, so the loop tests distances until one fits.
                    auto [lo, hi] =
                        grid.equal_range(key(cell(p.x) + dx, cell(p.y) + dy, cell(p.z) + dz));
                    for (auto it = lo; it != hi && !found; ++it)
                        found = (it->second - p).Length() <= tol;
                }
        misses += !found;
    }
    return misses;
}

class CharacterSamples : public CharacterImport {
  protected:
    void SetUp() override {
        CharacterImport::SetUp();
        if (!charsamples::Installed()) GTEST_SKIP() << "assimp-testmodels is not installed";
    }
    // The samples as shipped.
    std::vector<Sample> Shipped() {
        return {
            {"X humanoid", charsamples::kHumanoid, "X", 1, 54, 1},
            {"X quadruped", kModels + "X/Testwuson.X", "X", 1, 38, 1},
            {"FBX branching chain", kModels + "FBX/huesitos.fbx", "FBX", 1, 9, 1},
            {"FBX two chains", kModels + "FBX/animation_with_skeleton.fbx", "FBX", 1, 15, 1},
            {"glTF two bones", kModels + "glTF2/simple_skin/simple_skin.gltf", "glTF 2", 100, 2, 1},
            {"Collada, no skin", kModels + "Collada/human.zae", "Collada", 100, 0, 0},
        };
    }
    // The humanoid as shipped and written in the other formats (kWrittenFormats, row for row
    // after the first).
    std::vector<Sample> Humanoids() {
        std::vector<Sample> s = {Shipped().front()};
        for (const charsamples::Written& w : charsamples::kWrittenFormats) {
            std::string error;
            const std::string path = charsamples::WriteHumanoid(dir_.string(), w, &error);
            EXPECT_FALSE(path.empty()) << w.label << ": " << error;
            s.push_back(
                {std::string("humanoid written as ") + w.label, path, w.format, w.unit, 54, 1});
        }
        return s;
    }
};

// The library's own skinning (below) reads a file literally: it is the reference for the samples
// as shipped. The copies the library wrote of the humanoid are held to the shipped humanoid itself
// instead (TheHumanoidInEveryFormatIsTheSameCharacter): a copy written from an FBX reading has its
// offsets in the mesh nodes' spaces over vertices in the file's world, which the literal reading
// turns on their side.
TEST_F(CharacterSamples, EachFormatBringsItsHierarchyAndSkinnedMeshesWhereTheFileHasThem) {
    for (const Sample& s : Shipped()) {
        SCOPED_TRACE(s.label);
        sim::ResetHost();
        const sim::ImportFileResult r = Import(s.path);
        EXPECT_EQ(r.format, s.format);
        EXPECT_EQ(static_cast<int>(r.bones.size()), s.bones);
        FileReading file;
        std::string error;
        ASSERT_TRUE(charsamples::ReadFile(s.path, file, &error)) << error;
        const Matrix3 k = charsamples::YUpToHost(s.unit);

        // Every node of the file that came into the scene stands where the file puts it.
        int placed = 0;
        for (const auto& [name, world] : file.world) {
            sim::Node* n = Find(name);
            if (n == nullptr) continue;
            const Point3 want = world.GetTrans() * k;
            // Each file keeps its own precision, through its own units: as a fraction of the
            // node's distance from the origin.
            ExpectPointNear(n->GetNodeTM(0).GetTrans(), want,
                            static_cast<float>(dvtest::kRelativeDistance) * (1 + want.Length()));
            ++placed;
        }
        EXPECT_GE(placed, s.bones);

        // Skinned vertices at time 0 where the library's skinning puts them: the weighted sum of
        // v * offset(bone) * world(bone), in host axes, for every weighted vertex, both ways.
        std::vector<Point3> want, got, box;
        for (unsigned m = 0; m < file.scene->mNumMeshes; ++m) {
            const aiMesh* mesh = file.scene->mMeshes[m];
            std::vector<Point3> sum(mesh->mNumVertices);
            std::vector<float> total(mesh->mNumVertices, 0.0f);
            for (unsigned b = 0; b < mesh->mNumBones; ++b) {
                const aiBone* bone = mesh->mBones[b];
                const Matrix3 tm =
                    charsamples::RowForm(bone->mOffsetMatrix) * file.world.at(bone->mName.C_Str());
                for (unsigned w = 0; w < bone->mNumWeights; ++w) {
                    const aiVertexWeight& vw = bone->mWeights[w];
                    const aiVector3D& v = mesh->mVertices[vw.mVertexId];
                    sum[vw.mVertexId] += (Point3(v.x, v.y, v.z) * tm) * vw.mWeight;
                    total[vw.mVertexId] += vw.mWeight;
                }
            }
            for (unsigned v = 0; v < mesh->mNumVertices; ++v)
                if (total[v] > 0) want.push_back((sum[v] / total[v]) * k);
        }
        int skins = 0;
        std::set<const sim::SkinModifier*> distinct;
        for (sim::Node* n : r.meshes) {
            const sim::SkinModifier::MeshData* data = nullptr;
            const sim::SkinModifier* skin = sim::FindMeshSkin(n, &data);
            if (skin == nullptr) continue;
            distinct.insert(skin);
            std::vector<Point3> world;
            ASSERT_TRUE(sim::MeshWorldVertices(n, 0, world));
            ASSERT_EQ(world.size(), data->VertexCount());
            for (std::size_t v = 0; v < world.size(); ++v)
                if (data->first[v + 1] > data->first[v]) got.push_back(world[v]);
        }
        skins = static_cast<int>(distinct.size());
        EXPECT_EQ(skins, s.skins);
        EXPECT_EQ(got.empty(), want.empty());
        Box3 extent;
        for (const Point3& p : want) extent += p;
        const float tol = want.empty() ? 1.0f
                                       : static_cast<float>(dvtest::kRelativeDistance) *
                                             (extent.pmax - extent.pmin).Length();
        EXPECT_EQ(Unmatched(got, want, tol), 0);
        EXPECT_EQ(Unmatched(want, got, tol), 0);
    }
}

TEST_F(CharacterSamples, BindTransformsAreWhereTheBonesStoodWhenBound) {
    // The humanoid was bound in the pose its nodes hold: in every format each skin bone's bind
    // transform is its world transform at time 0.
    for (const Sample& s : Humanoids()) {
        SCOPED_TRACE(s.label);
        if (s.path.empty()) continue;
        sim::ResetHost();
        const sim::ImportFileResult r = Import(s.path);
        const sim::SkinModifier* skin = sim::FindMeshSkin(r.meshes.at(0));
        ASSERT_NE(skin, nullptr);
        EXPECT_EQ(skin->Bones().size(), 54u);
        for (const auto& bone : skin->Bones()) {
            SCOPED_TRACE(bone.node->NameUtf8());
            ASSERT_TRUE(bone.hasBindTM);
            ExpectMatrixNear(bone.bindTM, bone.node->GetNodeTM(0), dvtest::kChainNoise * s.unit);
        }
    }
    // The two-bone glTF sample binds its joints half a metre aside from where they stand: its
    // inverse bind matrices translate by (-0.5, -1, 0).
    sim::ResetHost();
    const sim::ImportFileResult r = Import(kModels + "glTF2/simple_skin/simple_skin.gltf");
    sim::Node* joint = Find("nodes[1]");
    ASSERT_NE(joint, nullptr);
    Matrix3 bind;
    ASSERT_EQ(sim::FindMeshSkin(r.meshes.at(0))->GetBoneInitTM(joint, bind, true), SKIN_OK);
    ExpectPointNear(bind.GetTrans(), Point3(50, 0, 100), dvtest::kPositionNoise);
    ExpectPointNear(joint->GetNodeTM(0).GetTrans(), Point3(0, 0, 100), dvtest::kPositionNoise);
}

// The humanoid comes in as the same character from every file it is written in: each bone's
// world transform at rest and its bind transform, and each mesh's skinned vertices at rest, are the
// shipped humanoid's (lengths in file units, to a ten-thousandth of its height; axes to chain
// noise), and the import says what it found in the file.
TEST_F(CharacterSamples, TheHumanoidInEveryFormatIsTheSameCharacter) {
    struct Character {
        std::map<std::string, Matrix3> world, bind;           // per bone, file units
        std::map<std::string, std::vector<Point3>> vertices;  // per mesh node, file units
        std::set<const sim::SkinModifier*> skins;
    };
    const auto read = [&](const Sample& s, sim::ImportFileResult& r) {
        sim::ResetHost();
        r = Import(s.path);
        Character c;
        const auto inFileUnits = [&](Matrix3 m) {
            m.SetTrans(m.GetTrans() / s.unit);
            return m;
        };
        for (sim::Node* bone : r.bones) c.world[bone->NameUtf8()] = inFileUnits(bone->GetNodeTM(0));
        for (sim::Node* mesh : r.meshes) {
            const sim::SkinModifier* skin = sim::FindMeshSkin(mesh);
            if (skin == nullptr) continue;
            c.skins.insert(skin);
            for (const auto& bone : skin->Bones())
                if (bone.hasBindTM) c.bind[bone.node->NameUtf8()] = inFileUnits(bone.bindTM);
            std::vector<Point3>& v = c.vertices[mesh->NameUtf8()];
            EXPECT_TRUE(sim::MeshWorldVertices(mesh, 0, v));
            for (Point3& p : v) p = p / s.unit;
        }
        return c;
    };
    const std::vector<Sample> humanoids = Humanoids();
    sim::ImportFileResult shippedResult;
    const Character shipped = read(humanoids.front(), shippedResult);
    Box3 extent;
    for (const auto& [mesh, v] : shipped.vertices)
        for (const Point3& p : v) extent += p;
    const float height = extent.pmax.z - extent.pmin.z;
    ASSERT_GT(height, 1.5f);  // the humanoid stands about 1.8 units tall
    ASSERT_EQ(shipped.world.size(), 54u);
    ASSERT_EQ(shipped.vertices.size(), 3u);  // torso, head, legs
    const float near = static_cast<float>(dvtest::kRelativeDistance) * height;
    const auto same = [&](const Matrix3& got, const Matrix3& want) {
        for (int row = 0; row < 3; ++row)
            ExpectPointNear(got.GetRow(row), want.GetRow(row), dvtest::kChainNoise);
        EXPECT_LE((got.GetTrans() - want.GetTrans()).Length(), near);
    };

    struct Found {
        const char *units, *meshBind, *meshVertices;
    };
    std::vector<Found> found = {{"none", "file", "file"}};  // the X file has no unit
    for (const charsamples::Written& w : charsamples::kWrittenFormats)
        found.push_back({std::string(w.format) == "FBX" ? "centimetres" : "metres", w.meshBind,
                         w.meshVertices});
    for (std::size_t i = 0; i < humanoids.size(); ++i) {
        const Sample& s = humanoids[i];
        SCOPED_TRACE(s.label);
        if (s.path.empty()) continue;
        sim::ImportFileResult r;
        const Character c = read(s, r);
        EXPECT_EQ(r.format, s.format);
        EXPECT_EQ(r.units, found[i].units);
        EXPECT_FLOAT_EQ(static_cast<float>(r.centimetresPerUnit), s.unit);
        EXPECT_EQ(r.upAxis, "+Y");
        EXPECT_EQ(r.meshBind, found[i].meshBind);
        EXPECT_EQ(r.meshVertices, found[i].meshVertices);
        EXPECT_EQ(c.skins.size(), 1u);  // the three meshes agree on every bind

        ASSERT_EQ(c.world.size(), shipped.world.size());
        for (const auto& [bone, world] : shipped.world) {
            SCOPED_TRACE(bone);
            ASSERT_TRUE(c.world.count(bone));
            same(c.world.at(bone), world);
            ASSERT_TRUE(c.bind.count(bone));
            same(c.bind.at(bone), shipped.bind.at(bone));
        }
        for (const auto& [mesh, want] : shipped.vertices) {
            SCOPED_TRACE(mesh);
            ASSERT_TRUE(c.vertices.count(mesh));
            const std::vector<Point3>& got = c.vertices.at(mesh);
            EXPECT_EQ(Unmatched(got, want, near), 0);
            EXPECT_EQ(Unmatched(want, got, near), 0);
        }
    }
}

// A model file gives where each bone starts, not where it ends: a bone with no bone below it gets
// a length, its way from its parent carried on as far in the world; the others reach their
// children and carry none.
TEST_F(CharacterSamples, LeafBonesCarryTheLengthOfTheirWayFromTheirParent) {
    const sim::ImportFileResult r = Import(charsamples::kHumanoid);
    ASSERT_FALSE(r.bones.empty());
    int leaves = 0;
    for (sim::Node* bone : r.bones) {
        SCOPED_TRACE(bone->NameUtf8());
        const bool leaf = std::none_of(bone->Children().begin(), bone->Children().end(),
                                       [](sim::Node* c) { return c->BoneOn(); });
        const Point3 tip = sim::BoneTipOf(bone);
        if (!leaf || bone->Parent() == nullptr || bone->Parent()->IsRoot()) {
            EXPECT_EQ(tip.Length(), 0.0f);
            continue;
        }
        ++leaves;
        const Matrix3 world = bone->GetNodeTM(0);
        const Point3 way = world.GetTrans() - bone->Parent()->GetNodeTM(0).GetTrans();
        const Point3 reach = VectorTransform(world, tip);
        EXPECT_NEAR((reach - way).Length(), 0.0f, dvtest::kChainNoise * std::max(1.0f, way.Length()));
    }
    EXPECT_GT(leaves, 5);  // head, hands' fingers, toes
}

TEST_F(CharacterSamples, SkeletonsRunToTheirTopAndLeaveOutCamerasAndLights) {
    struct Case {
        const char* label;
        std::string file;
        std::vector<const char*> bones;     // bone nodes, with no weight of their own among them
        std::vector<const char*> unbound;   // bones the skin has no bind transform for
        std::vector<const char*> notBones;  // nodes that came in as plain nodes
        std::vector<const char*> absent;    // nodes of the file left out
    };
    const Case cases[] = {
        // The armature node is the common top of the two chains; Bone.001 joins two bones.
        {"FBX two chains",
         kModels + "FBX/animation_with_skeleton.fbx",
         {"Armature", "Bone.001"},
         {"Armature"},
         {"Cube"},
         {"RootNode", "Camera", "Light"}},
        {"FBX branching chain",
         kModels + "FBX/huesitos.fbx",
         {"Bone"},
         {},
         {"Armature", "Bone.006_end", "Cylinder"},
         {"Lamp", "Camera"}},
        {"X quadruped", kModels + "X/Testwuson.X", {"Root"}, {"Root"}, {"Wuson"}, {"$dummy_root"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::ResetHost();
        const sim::ImportFileResult r = Import(c.file);
        ASSERT_FALSE(r.meshes.empty());
        sim::SkinModifier* skin = sim::FindMeshSkin(r.meshes[0]);
        ASSERT_NE(skin, nullptr);
        for (const char* name : c.bones) {
            sim::Node* n = Find(name);
            ASSERT_NE(n, nullptr) << name;
            EXPECT_TRUE(n->BoneOn()) << name;
            EXPECT_EQ(n->EvalWorldState(0).obj->ClassID(), BONE_OBJ_CLASSID) << name;
        }
        for (const char* name : c.unbound) {
            Matrix3 tm;
            EXPECT_EQ(skin->GetBoneInitTM(Find(name), tm, true), 0) << name;
        }
        for (const char* name : c.notBones) {
            sim::Node* n = Find(name);
            ASSERT_NE(n, nullptr) << name;
            EXPECT_FALSE(n->BoneOn()) << name;
        }
        for (const char* name : c.absent) EXPECT_EQ(Find(name), nullptr) << name;
        // A joint no mesh weights, below a bound parent, is bound at its file pose below it.
        if (std::string(c.label) == "FBX two chains") {
            Matrix3 parentBind, bind;
            ASSERT_EQ(skin->GetBoneInitTM(Find("Bone"), parentBind, false), SKIN_OK);
            ASSERT_EQ(skin->GetBoneInitTM(Find("Bone.001"), bind, false), SKIN_OK);
            ExpectMatrixNear(bind, Find("Bone.001")->LocalTM(0) * parentBind,
                             dvtest::kPositionNoise);
        }
    }
}

// ---- layout on small files written for the test ---------------------------------------

// An X file (the library's text form): Hips at height 1 with Spine half a unit above it, a
// quad skinned to both, and the given extra text inside Spine's frame and at the top.
// Transforms are written as "scale; x, y, z" translations.
std::string XMatrix(const std::string& scale, const std::string& y) {
    // The sixteen numbers go row by row, with the translation in the last row: `XMatrix("1.0",
    // "-1.5")` ends in 0.0,-1.5,0.0,1.0. `scale` fills the diagonal, so "0.0" gives a matrix
    // without an inverse.
    const std::string s = scale;
    return s + ",0.0,0.0,0.0, 0.0," + s + ",0.0,0.0, 0.0,0.0," + s + ",0.0, 0.0," + y +
           ",0.0,1.0;;";
}
std::string Rig(const std::string& insideSpine, const std::string& extra,
                const std::string& spineOffset = XMatrix("1.0", "-1.5")) {
    // Spine stands at 1.0 + 0.5 = 1.5, so the offsets of -1.0 and -1.5 undo the bones' world
    // positions and the quad is bound where it stands. Vertices 0 and 1, at height 1.0, follow
    // Hips; 2 and 3, at 1.5, follow Spine.
    return "xof 0303txt 0032\n"
           "Frame Hips {\n FrameTransformMatrix { " +
           XMatrix("1.0", "1.0") +
           " }\n"
           " Frame Spine {\n  FrameTransformMatrix { " +
           XMatrix("1.0", "0.5") + " }\n" + insideSpine +
           " }\n}\n"
           "Frame Body {\n Mesh {\n  4;\n  -0.1;1.0;0.0;, 0.1;1.0;0.0;, 0.1;1.5;0.0;, "
           "-0.1;1.5;0.0;;\n"
           "  2;\n  3;0,1,2;, 3;0,2,3;;\n"
           "  SkinWeights { \"Hips\"; 2; 0,1; 1.0,1.0; " +
           XMatrix("1.0", "-1.0") +
           " }\n"
           "  SkinWeights { \"Spine\"; 2; 2,3; 1.0,1.0; " +
           spineOffset + " }\n }\n}\n" + extra;
}
// Has no weights, so the importer has to treat it as a rigid mesh.
const std::string kProp =
    "  Mesh {\n   3;\n   0.0;0.0;0.0;, 0.1;0.0;0.0;, 0.0;0.1;0.0;;\n   1;\n   3;0,1,2;;\n  }\n";
// A triangle fully weighted to Spine. An offset of "-1.5" agrees with the default in `Rig`;
// another value binds the same bone in a different place.
std::string OtherMesh(const std::string& spineOffsetY) {
    return "Frame Other {\n Mesh {\n  3;\n  0.0;1.5;0.0;, 0.1;1.5;0.0;, 0.0;1.6;0.0;;\n  1;\n"
           "  3;0,1,2;;\n  SkinWeights { \"Spine\"; 3; 0,1,2; 1.0,1.0,1.0; " +
           XMatrix("1.0", spineOffsetY) + " }\n }\n}\n";
}

TEST_F(CharacterImport, MeshesFindTheirNodesAndSkinsSplitWhereBindsDisagree) {
    // A rigid prop inside the Spine bone goes on a child node of it.
    Import(Write("prop.x", Rig(kProp, "")));
    sim::Node* spine = Find("Spine");
    // Spine already carries its bone object, so the mesh inside its frame needs a node of its own,
    // named after the frame with " Mesh" added.
    sim::Node* prop = Find("Spine Mesh");
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->Parent(), spine);
    EXPECT_EQ(dynamic_cast<sim::BaseObject*>(spine->EvalWorldState(0).obj)->Kind(),
              sim::ObjectKind::Bone);
    EXPECT_EQ(prop->EvalWorldState(0).obj->ClassID(), TRIOBJ_CLASS_ID);
    EXPECT_EQ(sim::FindMeshSkin(prop), nullptr);
    sim::SkinModifier* skin = sim::FindMeshSkin(Find("Body"));
    ASSERT_NE(skin, nullptr);
    // Hips and Spine; the prop adds no bone to the body's skin.
    EXPECT_EQ(skin->GetNumBones(), 2);

    // A second mesh that binds Spine elsewhere gets a skin of its own; one that agrees shares.
    sim::ResetHost();
    // Body binds Spine at height 1.5 and this mesh binds it at 1.2. The bind transform belongs to
    // the bone within a skin, so one skin cannot hold both.
    Import(Write("split.x", Rig("", OtherMesh("-1.2"))));
    // Both skins are asserted first, since a missing one would also make the two pointers differ.
    ASSERT_NE(sim::FindMeshSkin(Find("Body")), nullptr);
    ASSERT_NE(sim::FindMeshSkin(Find("Other")), nullptr);
    EXPECT_NE(sim::FindMeshSkin(Find("Body")), sim::FindMeshSkin(Find("Other")));
    sim::ResetHost();
    Import(Write("shared.x", Rig("", OtherMesh("-1.5"))));
    EXPECT_EQ(sim::FindMeshSkin(Find("Body")), sim::FindMeshSkin(Find("Other")));
}

// A quad skinned to Hips (at height 1) and Spine (half a unit above it) on a mesh node "Body" that
// is turned a quarter about x, written the four ways writers place a skinned mesh: offsets from the
// file's world or from the mesh node's turned space, vertices given in either. Each way, the quad
// comes in standing on its bones and bound where they stand.
TEST_F(CharacterImport, ASkinnedMeshComesInOnItsBonesWhicheverSpaceItsFileBindsItIn) {
    const std::string turn = "1.0,0.0,0.0,0.0, 0.0,0.0,1.0,0.0, 0.0,-1.0,0.0,0.0, ";
    const auto offset = [&](bool fromNode, const char* y) {
        return (fromNode ? turn
                         : std::string("1.0,0.0,0.0,0.0, 0.0,1.0,0.0,0.0, 0.0,0.0,1.0,0.0, ")) +
               "0.0," + y + ",0.0,1.0;;";
    };
    // (x, y, 0) in the file's world is (x, 0, -y) in the node's.
    const auto quad = [](bool inNode) {
        return inNode ? std::string("-0.1;0.0;-1.0;, 0.1;0.0;-1.0;, 0.1;0.0;-1.5;, -0.1;0.0;-1.5;;")
                      : std::string("-0.1;1.0;0.0;, 0.1;1.0;0.0;, 0.1;1.5;0.0;, -0.1;1.5;0.0;;");
    };
    const auto file = [&](bool offsetsFromNode, bool verticesInNode) {
        return "xof 0303txt 0032\nFrame Hips {\n FrameTransformMatrix { " + XMatrix("1.0", "1.0") +
               " }\n Frame Spine {\n  FrameTransformMatrix { " + XMatrix("1.0", "0.5") +
               " }\n }\n}\nFrame Body {\n FrameTransformMatrix { " + turn +
               "0.0,0.0,0.0,1.0;; }\n Mesh {\n  4;\n  " + quad(verticesInNode) +
               "\n  2;\n  3;0,1,2;, 3;0,2,3;;\n  SkinWeights { \"Hips\"; 2; 0,1; 1.0,1.0; " +
               offset(offsetsFromNode, "-1.0") +
               " }\n  SkinWeights { \"Spine\"; 2; 2,3; 1.0,1.0; " +
               offset(offsetsFromNode, "-1.5") + " }\n }\n}\n";
    };
    struct Case {
        const char* label;
        bool offsetsFromNode, verticesInNode;
        const char *meshBind, *meshVertices;  // what the import says it found
    };
    const Case cases[] = {
        {"both in the file's world (the way of X files)", false, false, "file", "file"},
        {"the node's turn baked into the offsets only", true, false, "mesh node", "file"},
        {"both in the node's space", true, true, "mesh node", "mesh node"},
        {"the vertices in the node's space only", false, true, "file", "mesh node"},
    };
    // In the host (X files are left-handed, y up): (x, y, 0) stands at (x, 0, y).
    const std::vector<Point3> standing = {
        {-0.1f, 0, 1}, {0.1f, 0, 1}, {0.1f, 0, 1.5f}, {-0.1f, 0, 1.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::ResetHost();
        const sim::ImportFileResult r =
            Import(Write("turned.x", file(c.offsetsFromNode, c.verticesInNode)));
        EXPECT_EQ(r.meshBind, c.meshBind);
        EXPECT_EQ(r.meshVertices, c.meshVertices);
        sim::Node* body = Find("Body");
        ASSERT_NE(body, nullptr);
        sim::SkinModifier* skin = sim::FindMeshSkin(body);
        ASSERT_NE(skin, nullptr);
        ASSERT_EQ(skin->Bones().size(), 2u);
        for (const auto& bone : skin->Bones()) {
            SCOPED_TRACE(bone.node->NameUtf8());
            ASSERT_TRUE(bone.hasBindTM);
            ExpectMatrixNear(bone.bindTM, bone.node->GetNodeTM(0), dvtest::kChainNoise);
        }
        std::vector<Point3> world;
        ASSERT_TRUE(sim::MeshWorldVertices(body, 0, world));
        ASSERT_EQ(world.size(), standing.size());
        for (std::size_t v = 0; v < world.size(); ++v)
            ExpectPointNear(world[v], standing[v], dvtest::kFloatNoise);
    }
}

// A node name of any bytes comes in as text by the host's one rule, the same in the bone list the
// importer's check gives and in the scene, and a skin still finds its bone by the file's bytes.
TEST_F(CharacterImport, NodeNamesThatAreNotTextBecomeTextByTheOneRule) {
    for (const std::string bytes :
         {"Sp\xffine", "Sp\xc3ine", "Sp\xed\xa0\x80ine", "Sp\xc3\xa9ine"}) {
        SCOPED_TRACE(bytes);
        sim::ResetHost();
        std::string x = Rig("", "");
        for (std::size_t at; (at = x.find("Spine")) != std::string::npos;) x.replace(at, 5, bytes);
        const std::string path = Write("names.x", x);
        const std::string name = sim::Utf8(sim::Utf16(bytes));
        sim::ImportSkeleton bones;
        std::string error;
        ASSERT_TRUE(sim::CheckImportFile(path, &error, &bones)) << error;
        EXPECT_EQ(bones.names, (std::vector<std::string>{"Hips", name}));
        Import(path);
        ASSERT_NE(Find(name), nullptr);
        EXPECT_EQ(Find(name)->Parent(), Find("Hips"));
        sim::SkinModifier* skin = sim::FindMeshSkin(Find("Body"));
        ASSERT_NE(skin, nullptr);
        EXPECT_EQ(skin->GetNumBones(), 2);
    }
}

// ---- bad files -------------------------------------------------------------------------

TEST_F(CharacterImport, BadFilesGiveOneLineNamingTheFileAndLeaveTheSceneAlone) {
    // 36 bytes are three vertices of three 4-byte floats, exactly what the accessor below asks
    // for. The buffer exists and has the right size, so its place is the reason left for refusing
    // the file.
    Write("outside/secret.bin", std::string(36, '\0'));
    const std::string outsideRef =
        "{\"asset\": {\"version\": \"2.0\"}, \"buffers\": [{\"uri\": \"../outside/secret.bin\", "
        "\"byteLength\": 36}], \"bufferViews\": [{\"buffer\": 0, \"byteLength\": 36}], "
        "\"accessors\": [{\"bufferView\": 0, \"componentType\": 5126, \"count\": 3, \"type\": "
        "\"VEC3\", \"max\": [0, 0, 0], \"min\": [0, 0, 0]}], \"meshes\": [{\"primitives\": "
        "[{\"attributes\": {\"POSITION\": 0}}]}], \"nodes\": [{\"mesh\": 0}], \"scenes\": "
        "[{\"nodes\": [0]}], \"scene\": 0}";
    std::string glb;
    if (charsamples::Installed()) {
        // The first third of a real binary file keeps a valid header, whose stated length no
        // longer matches the data. Without the samples `glb` stays empty and a five-byte stub is
        // written instead.
        std::ifstream in(kModels + "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb",
                         std::ios::binary);
        glb.assign(std::istreambuf_iterator<char>(in), {});
        glb.resize(glb.size() / 3);
    }
    struct Case {
        const char* label;
        std::string path;
        const char* says;  // part of the reason
    };
    // The zero diagonal leaves Spine's offset matrix with a determinant of 0.
    const std::string zeroOffset = Rig("", "", XMatrix("0.0", "-1.5"));
    std::string ghost = Rig("", "");
    // Searching for the quoted name with its count finds the weights entry, not the frame. The 7
    // characters replaced are the name and its two quotes, so the frame is still called Spine and
    // the skin refers to a node that does not exist.
    ghost.replace(ghost.find("\"Spine\"; 2"), 7, "\"Ghost\"");
    // The files are written while this list is built; the comma expression makes the folder before
    // its path is used. The translation 1e39 is valid JSON but above the float maximum of about
    // 3.4e38, so it turns infinite. The axes case puts both up and front on Z.
    std::vector<Case> cases = {
        {"missing", (dir_ / "nope.fbx").string(), "not found"},
        {"a folder", (fs::create_directories(dir_ / "folder.fbx"), (dir_ / "folder.fbx").string()),
         "is a folder"},
        {"empty", Write("empty.fbx", ""), ""},
        {"no format", Write("note.dat", "hello, this is not a model\n"), ""},
        {"truncated binary glTF", Write("cut.glb", glb.empty() ? std::string("glTF\x02") : glb),
         ""},
        {"a buffer outside the file's folder", Write("in/model.gltf", outsideRef), ""},
        {"a transform that is not finite",
         Write("inf.gltf",
               "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, \"scenes\": [{\"nodes\": [0]}], "
               "\"nodes\": [{\"name\": \"Hips\", \"translation\": [1e39, 0, 0]}]}"),
         "not finite"},
        {"axes that are no axis system",
         Write("axes.fbx",
               Fbx(FbxSetting("UpAxis", "int", "2") + FbxSetting("FrontAxis", "int", "2"))),
         "axis"},
        {"no unit", Write("unit.fbx", Fbx(FbxSetting("UnitScaleFactor", "double", "0"))),
         "UnitScaleFactor"},
        {"a skin bound to a node the file lacks", Write("ghost.x", ghost),
         "'Ghost', which is not a node"},
        {"a bind matrix that cannot be inverted", Write("zero.x", zeroOffset), "not invertible"},
        // A face without corners makes the library's triangulation abort the process it runs in.
        {"a file the library's reader breaks down on",
         Write("corner.x",
               "xof 0303txt 0032\nFrame Body {\n Mesh {\n  3;\n  0.0;0.0;0.0;, 1.0;0.0;0.0;, "
               "0.0;1.0;0.0;;\n  2;\n  3;0,1,2;, 0;;\n }\n}\n"),
         "its reader broke down on it (signal 6)"},
    };
    // The library's own sample of a file that makes its reader take all the memory it can.
    if (fs::exists(kModels + "invalid/OutOfMemory.off"))
        cases.push_back({"a reader that outgrows its memory", kModels + "invalid/OutOfMemory.off",
                         "MiB of memory"});
    // The host is not reset between cases, so a node left behind by one refused file would also
    // show in the cases after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        EXPECT_FALSE(sim::ImportFile(c.path, {}, &error));
        // `rfind` with position 0 looks at the start of the string alone, so this tests that the
        // error begins with the path and a colon.
        EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // The path and ": " take `size() + 2` characters, so some reason must follow them. This
        // matters for the cases with an empty `says`, which the search below accepts whatever the
        // text.
        EXPECT_GT(error.size(), c.path.size() + 2) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_TRUE(host().AllNodes().empty());
    }
    // Files are refused before the notification goes out, so listeners do not hear of an import
    // that brings nothing.
    EXPECT_EQ(sim::BroadcastCount(NOTIFY_PRE_IMPORT), 0u);

    // The same file with its buffer in its own folder reads; bad options are refused too.
    std::string error;
    Write("ok/outside/secret.bin", std::string(36, '\0'));
    std::string inside = outsideRef;
    // The 10 characters are "../outside". The rest of the file stays the same, so the place of the
    // buffer alone makes the difference between this import and the refused one.
    inside.replace(inside.find("../outside"), 10, "outside");
    EXPECT_TRUE(sim::ImportFile(Write("ok/model.gltf", inside), {}, &error)) << error;
    // Counts over the whole test: the refused files added nothing and this import added one.
    EXPECT_EQ(sim::BroadcastCount(NOTIFY_PRE_IMPORT), 1u);
    sim::AssimpImportOptions bad;
    bad.scale = -1;
    // The file itself is good, so the refusal has to come from the negative scale.
    EXPECT_FALSE(sim::ImportAssimpFile(Write("y.fbx", Fbx("")), bad, nullptr, &error));
    EXPECT_NE(error.find("scale"), std::string::npos) << error;
}

TEST_F(CharacterImport, TopNodesGoUnderTheGivenParent) {
    sim::Node* holder = b.Dummy("holder", nullptr, sim::Translation(Point3(0, 0, 50)));
    sim::ImportFileOptions o;
    o.parent = holder;
    o.scale = 2;
    std::string error;
    sim::ImportFileResult r;
    ASSERT_TRUE(sim::ImportFile(Write("y.fbx", Fbx("")), o, &error, &r)) << error;
    EXPECT_EQ(Find("Hips")->Parent(), holder);
    ExpectPointNear(Find("Spine")->GetNodeTM(0).GetTrans(), Point3(2, -26, 54),
                    dvtest::kPositionNoise);
    EXPECT_EQ(r.nodes.size(), 2u);
    EXPECT_EQ(sim::BroadcastCount(NOTIFY_PRE_IMPORT), 1u);
}

#endif  // DV_HAVE_ASSIMP

}  // namespace
