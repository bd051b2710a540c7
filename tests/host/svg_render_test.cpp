// The SVG viewport renderer.
#include <gtest/gtest.h>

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
