// The SVG viewport renderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <sstream>

#include "scene_test_util.h"
#include "sim/host/svg.h"

using namespace scene_test;
using sim::Node;

namespace {

int Count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

struct Circle {
    float x, y;
};

std::vector<Circle> Joints(const std::string& svg) {
    std::vector<Circle> out;
    const std::regex re("class=\"joint\"[^>]*cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
         ++it) {
        out.push_back({std::stof((*it)[1]), std::stof((*it)[2])});
    }
    return out;
}

class SvgRender : public SceneFixture {};

TEST_F(SvgRender, BonesAsLinesToParentBonesAndJointDots) {
    Node* hip = b.BoneAt("hip", nullptr, Point3(0, 0, 0));
    Node* helper = b.OtherHelper("plain helper", hip);  // not a bone: lines skip it
    Node* knee = b.BoneAt("knee<1>", helper, Point3(0, 0, -10));
    b.BoneAt("foot", knee, Point3(5, 0, -20));
    b.Camera("cam");
    sim::SvgOptions opt;
    opt.boneNames = true;
    const std::string svg = sim::RenderSvg(host(), host().GetViewport(1), opt);  // front
    EXPECT_EQ(Count(svg, "class=\"joint\""), 3);
    EXPECT_EQ(Count(svg, "class=\"bone\""), 2);
    EXPECT_NE(svg.find("knee&lt;1&gt;"), std::string::npos);
    EXPECT_EQ(svg.find("plain helper"), std::string::npos);
    // Front view: world z is screen up (smaller svg y), world x is screen right.
    const auto j = Joints(svg);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_LT(j[0].y, j[1].y);  // hip above knee
    EXPECT_LT(j[1].y, j[2].y);
    EXPECT_NEAR(j[0].x, j[1].x, 0.01f);
    EXPECT_GT(j[2].x, j[1].x);   // the foot is at +x
    for (const Circle& c : j) {  // fitted into the canvas
        EXPECT_GE(c.x, 0.0f);
        EXPECT_LE(c.x, 800.0f);
        EXPECT_GE(c.y, 0.0f);
        EXPECT_LE(c.y, 600.0f);
    }
    opt.boneNames = false;
    EXPECT_EQ(Count(sim::RenderSvg(host(), host().GetViewport(1), opt), "class=\"name\""), 0);
}

TEST_F(SvgRender, MeshesAsBoxesOrTrianglesAndHiddenLeftOut) {
    b.Mesh("m1");
    Node* m2 = b.Mesh("m2", nullptr, sim::Translation(Point3(5, 0, 0)));
    Node* hidden = b.Mesh("hidden");
    hidden->SetHidden(true);
    b.Skin({m2}, {});
    sim::SvgOptions opt;
    const std::string boxes = sim::RenderSvg(host(), host().GetViewport(0), opt);
    EXPECT_EQ(Count(boxes, "class=\"mesh\""), 2);
    opt.meshTriangles = true;
    const std::string tris = sim::RenderSvg(host(), host().GetViewport(0), opt);
    EXPECT_EQ(Count(tris, "class=\"mesh\""), 24);
    opt.meshes = false;
    EXPECT_EQ(Count(sim::RenderSvg(host(), host().GetViewport(0), opt), "class=\"mesh\""), 0);
}

// The filled polygons of a picture: fill colour and points, in drawing order.
struct Filled {
    std::string fill;
    std::vector<Circle> pts;
};
std::vector<Filled> FilledPolygons(const std::string& svg) {
    std::vector<Filled> out;
    const std::regex re("<polygon class=\"mesh\" fill=\"(#[0-9a-f]{6})\"[^>]*points=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
         ++it) {
        Filled f{(*it)[1], {}};
        std::stringstream pts((*it)[2].str());
        float x, y;
        char comma;
        while (pts >> x >> comma >> y) f.pts.push_back({x, y});
        out.push_back(f);
    }
    return out;
}

int Brightness(const std::string& fill) {
    return std::stoi(fill.substr(1, 2), nullptr, 16);
}

// A triangle mesh of one face.
sim::Node* Triangle(sim::SceneBuilder& b, const std::string& name, Point3 a, Point3 c, Point3 d) {
    auto m = std::make_shared<sim::TriMeshObject>();
    m->SetMesh({a, c, d}, {sim::TriMeshObject::Face{{0, 1, 2}}});
    return b.Add(name, nullptr, m);
}

TEST_F(SvgRender, ShadedTrianglesAreFilledLitAndDrawnFarToNear) {
    // Front view: world +y points away from the viewer. The near triangle is made first.
    Triangle(b, "near", {0, -10, 0}, {10, -10, 0}, {0, -10, 10});
    Triangle(b, "far", {5, 10, 0}, {15, 10, 0}, {5, 10, 10});
    Triangle(b, "edge-on", {20, -20, 0}, {20, 0, 0}, {20, -20, 10});  // seen from its side
    sim::SvgOptions opt;
    opt.meshTriangles = true;
    opt.shaded = true;
    const auto polys = FilledPolygons(sim::RenderSvg(host(), host().GetViewport(1), opt));
    ASSERT_EQ(polys.size(), 3u);
    // Far to near: the far triangle (further right on screen), the near one, then the edge-on
    // one, whose mean depth is nearest.
    const auto minX = [](const Filled& f) {
        return std::min({f.pts[0].x, f.pts[1].x, f.pts[2].x});
    };
    EXPECT_GT(minX(polys[0]), minX(polys[1]));
    EXPECT_GT(minX(polys[2]), minX(polys[0]));
    // Facing the viewer is lit brighter than seen edge-on.
    EXPECT_GT(Brightness(polys[1].fill), Brightness(polys[2].fill) + 40);
}

TEST_F(SvgRender, LargeMeshesAreDecimatedForThePictureOnly) {
    // A 60 x 60 grid: 7200 triangles.
    std::vector<Point3> v;
    std::vector<sim::TriMeshObject::Face> f;
    const int n = 60;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            v.emplace_back(static_cast<float>(i), 0.0f,
                           static_cast<float>(j) + 0.1f * std::sin(0.7f * i));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const int a = i * (n + 1) + j;
            f.push_back({{a, a + n + 1, a + 1}});
            f.push_back({{a + 1, a + n + 1, a + n + 2}});
        }
    auto grid = std::make_shared<sim::TriMeshObject>();
    ASSERT_TRUE(grid->SetMesh(v, f));
    b.Add("grid", nullptr, grid);
    sim::SvgOptions opt;
    opt.meshTriangles = true;
    opt.shaded = true;
    opt.maxTriangles = 500;
    const auto coarse = FilledPolygons(sim::RenderSvg(host(), host().GetViewport(1), opt));
    opt.maxTriangles = 100000;
    const auto full = FilledPolygons(sim::RenderSvg(host(), host().GetViewport(1), opt));
    EXPECT_EQ(full.size(), 7200u);
    EXPECT_LE(coarse.size(), 500u);
    EXPECT_GT(coarse.size(), 100u);
    EXPECT_EQ(grid->Faces().size(), 7200u);
    // The decimated picture still covers the grid.
    const auto extent = [](const std::vector<Filled>& polys) {
        float lo = 1e9f, hi = -1e9f;
        for (const Filled& p : polys)
            for (const Circle& c : p.pts) {
                lo = std::min(lo, c.x);
                hi = std::max(hi, c.x);
            }
        return hi - lo;
    };
    EXPECT_GT(extent(coarse), 0.9f * extent(full));
}

TEST_F(SvgRender, SkinnedMeshesAreDrawnPosedByTheirBones) {
    // A bone bent a quarter turn about y carries its skinned triangle; the same picture as a
    // plain triangle already where the bent bone puts it.
    const auto scene = [&](bool skinned) {
        sim::ResetHost();
        sim::SceneBuilder sb;
        sim::Node* root = sb.BoneAt("root", nullptr, Point3(0, 0, 0));
        sim::Node* arm = sb.BoneAt("arm", root, Point3(0, 0, 10));
        if (skinned) {
            sim::Node* tri = Triangle(sb, "tri", {0, 0, 10}, {10, 0, 10}, {10, 0, 12});
            auto skin = sb.Skin({tri}, {arm});
            const auto base =
                std::dynamic_pointer_cast<sim::DerivedObject>(tri->ObjectPtr())->ObjRefPtr();
            EXPECT_TRUE(
                skin->SetMeshData(base, Matrix3(), {{{0, 1.0f}}, {{0, 1.0f}}, {{0, 1.0f}}}));
            arm->SetLocalTM(0, sim::RotTrans(Point3(0, 1, 0), kPi / 2, Point3(0, 0, 10)), false);
        } else {
            arm->SetLocalTM(0, sim::RotTrans(Point3(0, 1, 0), kPi / 2, Point3(0, 0, 10)), false);
            // A quarter turn about y at (0, 0, 10): x goes to -z, z to x.
            Triangle(sb, "tri", {0, 0, 10}, {0, 0, 0}, {2, 0, 0});
        }
        sim::SvgOptions opt;
        opt.meshTriangles = true;
        opt.shaded = true;
        return sim::RenderSvg(sim::TheHost(), sim::TheHost().GetViewport(1), opt);
    };
    const std::string posed = scene(true);
    EXPECT_EQ(FilledPolygons(posed).size(), 1u);
    EXPECT_EQ(posed, scene(false));
}

TEST_F(SvgRender, ViewTransformDecidesTheProjection) {
    b.BoneAt("a", nullptr, Point3(0, 0, 0));
    b.BoneAt("b", nullptr, Point3(10, 0, 0));
    sim::Viewport& vp = host().GetViewport(0);
    auto j = Joints(sim::RenderSvg(host(), vp));
    ASSERT_EQ(j.size(), 2u);
    EXPECT_GT(j[1].x, j[0].x);
    // Turn the view half a turn about z: x runs the other way on screen.
    vp.SetAffineTM(RotateZMatrix(kPi));
    j = Joints(sim::RenderSvg(host(), vp));
    ASSERT_EQ(j.size(), 2u);
    EXPECT_LT(j[1].x, j[0].x);
}

TEST_F(SvgRender, WritesAFileAndReportsAnUnwritablePath) {
    b.Bone("a");
    const std::string path = ::testing::TempDir() + "scene_svg_test.svg";
    ASSERT_TRUE(sim::WriteSvgFile(path, host(), host().GetViewport(3)));
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), sim::RenderSvg(host(), host().GetViewport(3)));
    std::remove(path.c_str());
    EXPECT_FALSE(sim::WriteSvgFile("/nonexistent-dir/x.svg", host(), host().GetViewport(3)));
}

std::string Printf2(float v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
    return buf;
}

}  // namespace

// Coordinates come out exactly as "%.2f" writes them: ties, signs, zeros,
// the far ends of the float range, and a sweep of random values.
TEST(SvgNumbers, TwoDecimalsAreExactlyPrintfsWhateverTheValue) {
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 0.125f,
                                 0.375f,
                                 -0.125f,
                                 1.005f,
                                 2.675f,
                                 0.004f,
                                 -0.004f,
                                 -0.005f,
                                 0.995f,
                                 99.995f,
                                 123.455f,
                                 -1e-30f,
                                 1e-30f,
                                 8388607.5f,
                                 1.5e7f,
                                 -2.5e9f,
                                 3.4e38f,
                                 -3.4e38f,
                                 std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> drawing(-2000.0f, 2000.0f);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int i = 0; i < 100000; ++i) values.push_back(drawing(rng));
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t b = bits(rng);
        float f;
        std::memcpy(&f, &b, sizeof f);
        values.push_back(f);  // any bit pattern: huge, tiny, NaN
    }
    // Every value an exact tie at the second decimal in a drawing's range.
    for (int k = -80000; k <= 80000; ++k) values.push_back(static_cast<float>(k) / 8.0f);
    int mismatches = 0;
    for (float v : values) {
        std::string got;
        sim::AppendFixed2(got, v);
        if (got != Printf2(v) && ++mismatches <= 5)
            ADD_FAILURE() << "value " << v << ": got " << got << ", printf " << Printf2(v);
    }
    EXPECT_EQ(mismatches, 0);
}
