// A viewport renderer for inspection: draws the scene as one viewport sees
// it to an SVG document.
//
// Projection: orthographic through the viewport's view transform (world to
// view, row vectors): view x to the right, view y up, view z dropped. The
// drawing is fitted to the canvas with a margin, keeping the aspect ratio.
// Bones (bone objects, bone-switched nodes, dummy and point helpers, nodes
// with biped controllers) are drawn as a line to their nearest bone ancestor
// and a dot at their origin; meshes (nodes whose evaluated object is a
// triangle mesh and that are not bones) as their projected world bounding
// box, as their triangles' outlines, or as filled, shaded triangles. A mesh
// with a skin is drawn posed at the drawn time by linear blend skinning from
// its bones' world transforms (skin_deform.h). Shaded triangles are flat
// shaded by their facing (a light from the viewer's upper left) and drawn
// far to near (painter's order by mean view depth, view z pointing to the
// viewer); when the scene's meshes hold more triangles than maxTriangles,
// the picture is drawn from a decimated copy (vertices clustered on a grid),
// the scene's meshes unchanged. Bones are drawn over the meshes. Hidden
// nodes are left out.
#pragma once

#include <string>
#include <vector>

#include "sim/host/host_app.h"

namespace sim {

struct SvgOptions {
    int width = 800;
    int height = 600;
    TimeValue time = 0;
    bool boneNames = false;      // label each bone with its name
    bool meshTriangles = false;  // triangles instead of bounding boxes
    bool shaded = false;         // with meshTriangles: filled, shaded, depth-sorted
    int maxTriangles = 1500;     // shaded: the most triangles drawn (at least 1)
    bool meshes = true;          // draw meshes at all
};

// s with the characters that XML text and attributes reserve (< > & ")
// written as entities.
std::string EscapeXml(const std::string& s);

// Appends a drawing coordinate with two decimals, exactly as printf's
// "%.2f" writes the value (also "-0.00", "nan", "inf"); fast for the values
// a drawing has.
void AppendFixed2(std::string& out, float v);

// What a picture shows, taken from the scene (the scene itself is read only
// here): projected points, fills and names. Its text can be made later, on
// any thread.
struct SvgDrawing {
    struct P2 {
        float x = 0, y = 0;
    };
    struct Poly {
        std::vector<P2> pts;
        std::string fill;  // empty: an outline
    };
    struct Bone {
        P2 at;
        bool hasParent = false;
        P2 parentAt;
        std::string name;  // with boneNames
    };
    SvgOptions opt;
    std::string title;        // the viewport's name
    std::vector<Poly> polys;  // triangles or box outlines, in drawing order
    std::vector<Bone> bones;  // drawn over the meshes
    std::vector<P2> extent;   // every point the fit takes in
};
SvgDrawing DrawScene(Host& host, Viewport& vp, const SvgOptions& opt = SvgOptions());
std::string SvgText(const SvgDrawing& drawing);

// The SVG text of the scene seen through viewport vp of host:
// SvgText(DrawScene(host, vp, opt)).
std::string RenderSvg(Host& host, Viewport& vp, const SvgOptions& opt = SvgOptions());
// Writes it to path with WriteFileReplacing (file_write.h); false, with its one line in *error
// (when given), when the file cannot be written.
bool WriteSvgFile(const std::string& path, Host& host, Viewport& vp,
                  const SvgOptions& opt = SvgOptions(), std::string* error = nullptr);

}  // namespace sim
