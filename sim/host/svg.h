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
// box or as their triangles. Hidden nodes are left out.
#pragma once

#include <string>

#include "sim/host/host_app.h"

namespace sim {

struct SvgOptions {
    int width = 800;
    int height = 600;
    TimeValue time = 0;
    bool boneNames = false;      // label each bone with its name
    bool meshTriangles = false;  // triangles instead of bounding boxes
    bool meshes = true;          // draw meshes at all
};

// s with the characters that XML text and attributes reserve (< > & ")
// written as entities.
std::string EscapeXml(const std::string& s);

// The SVG text of the scene seen through viewport vp of host.
std::string RenderSvg(Host& host, Viewport& vp, const SvgOptions& opt = SvgOptions());
// Writes it to path with WriteFileReplacing (file_write.h); false, with its one line in *error
// (when given), when the file cannot be written.
bool WriteSvgFile(const std::string& path, Host& host, Viewport& vp,
                  const SvgOptions& opt = SvgOptions(), std::string* error = nullptr);

}  // namespace sim
