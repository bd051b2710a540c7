// The SVG viewport renderer.
#include "sim/host/svg.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>

#include "sim/host/biped.h"
#include "sim/host/file_write.h"
#include "sim/host/objects.h"
#include "sim/host/skin_deform.h"

namespace sim {

namespace {

// A mesh's triangles in world space.
struct WorldMesh {
    std::vector<Point3> verts;
    // Corner indices into verts of the same mesh, so any step that renumbers vertices must rewrite
    // the faces too.
    std::vector<TriMeshObject::Face> faces;
};

// The mesh with its vertices clustered on a grid of the given cell size from origin: each cell's
// vertices become their mean, triangles that collapse or repeat are dropped.
WorldMesh Cluster(const WorldMesh& in, const Point3& origin, float cell) {
    WorldMesh out;
    // cells maps a packed grid key to an index in out.verts, remap carries each input vertex to
    // that index, and members counts the vertices summed into it.
    std::unordered_map<std::uint64_t, int> cells;
    std::vector<int> remap(in.verts.size());
    std::vector<int> members;
    for (std::size_t i = 0; i < in.verts.size(); ++i) {
        const Point3 d = (in.verts[i] - origin) / cell;
        const auto q = [](float v) {
            // Truncates to a cell index; a negative offset goes to cell 0. The mask keeps 21 bits
            // so that three indices fit side by side in the 64-bit key without overlapping.
            return static_cast<std::uint64_t>(std::max(0.0f, v)) & 0x1fffff;
        };
        const std::uint64_t key = (q(d.x) << 42) | (q(d.y) << 21) | q(d.z);
        // The new index is the size of out.verts before the push below, so a fresh cell names the
        // slot about to be added; a known key returns its old index.
        auto [it, fresh] = cells.emplace(key, static_cast<int>(out.verts.size()));
        if (fresh) {
            out.verts.push_back(Point3());
            members.push_back(0);
        }
        out.verts[static_cast<std::size_t>(it->second)] += in.verts[i];
        ++members[static_cast<std::size_t>(it->second)];
        remap[i] = it->second;
    }
    // Each slot was made for a vertex that was then counted, so members[c] is at least 1.
    for (std::size_t c = 0; c < out.verts.size(); ++c)
        out.verts[c] = out.verts[c] / static_cast<float>(members[c]);
    std::set<std::array<int, 3>> seen;
    for (const TriMeshObject::Face& f : in.faces) {
        TriMeshObject::Face g;
        for (int k = 0; k < 3; ++k) g.v[k] = remap[static_cast<std::size_t>(f.v[k])];
        // Two corners in one cell leave a triangle without area.
        if (g.v[0] == g.v[1] || g.v[1] == g.v[2] || g.v[0] == g.v[2]) continue;
        // Sorting the corners makes the key independent of order and winding: (4, 2, 7) and (7, 4,
        // 2) both become 2, 4, 7. Only the first is kept, with its own winding.
        std::array<int, 3> key{g.v[0], g.v[1], g.v[2]};
        std::sort(key.begin(), key.end());
        if (!seen.insert(key).second) continue;
        out.faces.push_back(g);
    }
    return out;
}

std::size_t FaceCount(const std::vector<WorldMesh>& meshes) {
    std::size_t n = 0;
    for (const WorldMesh& m : meshes) n += m.faces.size();
    return n;
}

// The meshes with at most budget triangles: clustered on ever coarser grids over their common
// bounding box until they fit, the largest triangles kept if even the coarsest does not.
std::vector<WorldMesh> Decimate(std::vector<WorldMesh> meshes, std::size_t budget) {
    if (FaceCount(meshes) <= budget) return meshes;
    Box3 box;
    // One box for all meshes gives them the same grid, though each mesh is clustered on its own
    // and never shares vertices with another.
    for (const WorldMesh& m : meshes)
        for (const Point3& p : m.verts) box += p;
    const Point3 size = box.pmax - box.pmin;
    // The floor keeps the cell size above zero, and so the division in Cluster defined, when all
    // the vertices coincide.
    const float extent = std::max({size.x, size.y, size.z, 1e-6f});
    std::vector<WorldMesh> out;
    // Every pass starts again from the full meshes, so the first result that fits is the finest on
    // this list. A vertex on the far side of the box lands one cell further: with cells at 1 an
    // axis still has indices 0 and 1, which is why triangles can survive even the last pass.
    for (int cells : {256, 192, 128, 96, 64, 48, 32, 24, 16, 12, 8, 6, 4, 3, 2, 1}) {
        out.clear();
        for (const WorldMesh& m : meshes)
            out.push_back(Cluster(m, box.pmin, extent / static_cast<float>(cells)));
        if (FaceCount(out) <= budget) return out;
    }
    // The squared cross product is four times the squared area, which orders triangles as their
    // area does without a square root.
    const auto area = [](const WorldMesh& m, const TriMeshObject::Face& f) {
        const Point3& a = m.verts[static_cast<std::size_t>(f.v[0])];
        return CrossProd(m.verts[static_cast<std::size_t>(f.v[1])] - a,
                         m.verts[static_cast<std::size_t>(f.v[2])] - a)
            .LengthSquared();
    };
    // Areas are stored negated so that an ascending sort puts the largest first; equal areas fall
    // back to mesh and face index, which keeps the result repeatable.
    std::vector<std::pair<float, std::pair<std::size_t, std::size_t>>> order;
    for (std::size_t i = 0; i < out.size(); ++i)
        for (std::size_t f = 0; f < out[i].faces.size(); ++f)
            order.push_back({-area(out[i], out[i].faces[f]), {i, f}});
    std::sort(order.begin(), order.end());
    // This only shrinks the list: the last pass left more than budget faces in out.
    order.resize(budget);
    std::vector<WorldMesh> kept(out.size());
    // All vertices are copied, including those no kept face uses, so the face indices stay valid.
    for (std::size_t i = 0; i < out.size(); ++i) kept[i].verts = out[i].verts;
    for (const auto& o : order)
        kept[o.second.first].faces.push_back(out[o.second.first].faces[o.second.second]);
    return kept;
}

std::string Shade(float intensity) {
    // Room for '#', six hex digits and the terminating null; the clamp to 0..255 holds each
    // channel to two digits. An intensity of 0.5 gives 90, 96 and 105, written #5a6069.
    char buf[8];
    const auto c = [&](int base) {
        return std::clamp(static_cast<int>(static_cast<float>(base) * intensity), 0, 255);
    };
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c(180), c(192), c(210));
    return buf;
}

}  // namespace

// Appends v with exactly two decimals: 3.14159 becomes 314 hundredths and then 3.14, and the tie
// 0.125 goes to the even 12, giving 0.12.
void AppendFixed2(std::string& out, float v) {
    // A float times 100 is exact in double (24 + 7 bits), so rounding it to
    // the nearest integer, ties to even, rounds the value's exact decimal
    // expansion as printf does.
    const double hundredths = std::nearbyint(static_cast<double>(v) * 100.0);
    // The comparison is negated so that a NaN, for which it is false, takes this branch as well
    // and never reaches the integer cast.
    if (!(std::fabs(hundredths) < 1e15)) {  // huge, infinite or not a number
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v),
                                     std::chars_format::fixed, 2);
        out.append(buf, r.ptr);
        return;
    }
    // The sign is read from v, not from the rounded number, so -0.001 comes out as -0.00, as
    // printf writes it.
    if (std::signbit(v)) out += '-';
    const auto n = static_cast<std::uint64_t>(std::fabs(hundredths));
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, n / 100);
    out.append(buf, r.ptr);
    const auto cents = static_cast<char>(n % 100);
    out += '.';
    // Both digits are written separately to keep the leading zero: 5 hundredths must read .05.
    out += static_cast<char>('0' + cents / 10);
    out += static_cast<char>('0' + cents % 10);
}

std::string EscapeXml(const std::string& s) {
    std::string out;
    // Works byte by byte, which is fine for UTF-8: the bytes of a multi-byte character are all
    // above the ASCII range and pass through unchanged.
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Collects the drawing in view units and leaves scaling to SvgText. Every point that will be drawn
// also goes into d.extent, from which SvgText fits the canvas; a shape added without it could fall
// outside.
SvgDrawing DrawScene(Host& host, Viewport& vp, const SvgOptions& opt) {
    using P2 = SvgDrawing::P2;
    using Poly = SvgDrawing::Poly;
    SvgDrawing d;
    d.opt = opt;
    d.title = vp.Name();
    const Matrix3 view = vp.View();
    const auto project = [&](const Point3& w) {
        // The projection is parallel: view x and y are kept and depth is dropped, with no
        // perspective division.
        const Point3 v = w * view;
        return P2{v.x, v.y};
    };
    std::vector<SvgDrawing::Bone>& bones = d.bones;
    std::vector<Poly>& polys = d.polys;
    std::vector<WorldMesh> shaded;
    std::vector<P2>& all = d.extent;
    std::vector<Point3> world;

    for (Node* n : host.AllNodes()) {
        // Hiding applies to this node alone; its children come up in the list themselves.
        if (n->Hidden()) continue;
        if (IsBoneNode(n)) {
            SvgDrawing::Bone b;
            b.at = project(n->GetNodeTM(opt.time).GetTrans());
            if (opt.boneNames) b.name = n->NameUtf8();
            // Finds the nearest visible bone above, skipping hidden nodes and nodes that are not
            // bones, so a chain with a hidden middle bone is still joined by one line.
            for (Node* p = n->Parent(); p != nullptr && !p->IsRoot(); p = p->Parent()) {
                if (!p->Hidden() && IsBoneNode(p)) {
                    b.hasParent = true;
                    b.parentAt = project(p->GetNodeTM(opt.time).GetTrans());
                    break;
                }
            }
            bones.push_back(b);
            all.push_back(b.at);
            continue;
        }
        if (!opt.meshes) continue;
        Object* o = n->EvalWorldState(opt.time, TRUE).obj;
        // An object may report the triangle class without being a TriMeshObject; mesh is then null
        // and the object is drawn as a box below.
        if (o == nullptr || o->ClassID() != TRIOBJ_CLASS_ID) continue;
        auto* mesh = dynamic_cast<TriMeshObject*>(o);
        if (opt.meshTriangles && mesh != nullptr) {
            MeshWorldVertices(n, opt.time, world);
            if (opt.shaded) {
                // Shaded meshes wait in world space until all nodes are seen, because the triangle
                // budget and the depth order span the whole scene.
                shaded.push_back(WorldMesh{world, mesh->Faces()});
                continue;
            }
            for (const TriMeshObject::Face& f : mesh->Faces()) {
                std::vector<P2> tri;
                for (int v : f.v) tri.push_back(project(world[static_cast<std::size_t>(v)]));
                all.insert(all.end(), tri.begin(), tri.end());
                // An empty fill marks an outline for SvgText. The points were copied to the extent
                // first, since the move empties tri.
                polys.push_back(Poly{std::move(tri), {}});
            }
        } else {
            Box3 box;
            // Vertices of a skinned mesh follow the bones, so the box is built from their deformed
            // positions instead of being asked of the object.
            if (mesh != nullptr && FindMeshSkin(n) != nullptr) {
                MeshWorldVertices(n, opt.time, world);  // where the skin puts it
                for (const Point3& p : world) box += p;
            } else {
                o->GetWorldBoundBox(opt.time, n, &vp, box);
            }
            // An empty box has no meaningful corners and would spoil the extent.
            if (box.IsEmpty()) continue;
            P2 lo{1e30f, 1e30f};
            P2 hi{-1e30f, -1e30f};
            // The bits of i pick the corner: 5 is binary 101, so maximum x, minimum y, maximum z.
            // All eight are needed because the view may turn the box, and any corner can then be
            // outermost.
            for (int i = 0; i < 8; ++i) {
                const Point3 c((i & 1) ? box.pmax.x : box.pmin.x, (i & 2) ? box.pmax.y : box.pmin.y,
                               (i & 4) ? box.pmax.z : box.pmin.z);
                const P2 q = project(c);
                lo = {std::min(lo.x, q.x), std::min(lo.y, q.y)};
                hi = {std::max(hi.x, q.x), std::max(hi.y, q.y)};
            }
            // Corners go round the rectangle in order, so the polygon does not cross itself.
            std::vector<P2> rect{{lo.x, lo.y}, {hi.x, lo.y}, {hi.x, hi.y}, {lo.x, hi.y}};
            all.insert(all.end(), rect.begin(), rect.end());
            polys.push_back(Poly{std::move(rect), {}});
        }
    }
    if (!shaded.empty()) {
        // Far triangles first; the light comes from the viewer's upper left.
        const Point3 light = Point3(-0.35f, 0.45f, 0.82f).Normalize();
        std::vector<std::pair<float, Poly>> sorted;
        // The budget is raised to at least 1 before the cast, as a negative option would otherwise
        // turn into a huge unsigned number.
        for (const WorldMesh& m :
             Decimate(std::move(shaded), static_cast<std::size_t>(std::max(1, opt.maxTriangles)))) {
            std::vector<Point3> v;
            v.reserve(m.verts.size());
            // Vertices go to view space before shading because the light is fixed relative to the
            // viewer.
            for (const Point3& p : m.verts) v.push_back(p * view);
            for (const TriMeshObject::Face& f : m.faces) {
                const Point3& a = v[static_cast<std::size_t>(f.v[0])];
                const Point3& b = v[static_cast<std::size_t>(f.v[1])];
                const Point3& c = v[static_cast<std::size_t>(f.v[2])];
                const Point3 normal = CrossProd(b - a, c - a).Normalize();
                // The absolute value lights both sides of a triangle alike, whatever its winding.
                // Brightness runs from 0.3 to 1.0; a dot product of 0.5 gives 0.65.
                const float lit = 0.3f + 0.7f * std::fabs(DotProd(normal, light));
                Poly tri{{P2{a.x, a.y}, P2{b.x, b.y}, P2{c.x, c.y}}, Shade(lit)};
                all.insert(all.end(), tri.pts.begin(), tri.pts.end());
                // One mean depth stands for the whole triangle, so triangles that intersect are
                // not split.
                sorted.emplace_back((a.z + b.z + c.z) / 3.0f, std::move(tri));
            }
        }
        // Smaller view z is farther away. Later polygons paint over earlier ones, and the stable
        // sort leaves equal depths in mesh and face order.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto& [depth, tri] : sorted) polys.push_back(std::move(tri));
    }
    return d;
}

std::string SvgText(const SvgDrawing& d) {
    using P2 = SvgDrawing::P2;
    const SvgOptions& opt = d.opt;
    const std::vector<P2>& all = d.extent;

    // Fit the drawing into the canvas.
    const float w = static_cast<float>(std::max(1, opt.width));
    const float h = static_cast<float>(std::max(1, opt.height));
    const float margin = 0.05f * std::min(w, h);
    // With nothing to draw, the bounds stay at the origin and the scale at 1, and the result is a
    // valid empty picture.
    P2 lo{0, 0};
    P2 hi{0, 0};
    if (!all.empty()) {
        lo = hi = all.front();
        for (const P2& p : all) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y)};
        }
    }
    const float dx = hi.x - lo.x;
    const float dy = hi.y - lo.y;
    float scale = 1.0f;
    if (dx > 0 || dy > 0) {
        // A flat axis gets a huge scale so that the other one decides. On an 800 by 600 canvas the
        // margin is 30; a drawing 4 wide and 2 high gives 740 / 4 = 185 and 540 / 2 = 270, and the
        // smaller, 185, fits both.
        const float sx = dx > 0 ? (w - 2 * margin) / dx : 1e30f;
        const float sy = dy > 0 ? (h - 2 * margin) / dy : 1e30f;
        scale = std::min(sx, sy);
    }
    const float cx = (lo.x + hi.x) / 2;
    const float cy = (lo.y + hi.y) / 2;

    std::string out;
    out.reserve(256 + 96 * (d.bones.size() * 2 + d.polys.size() * 2));
    // X and Y put the centre of the drawing at the centre of the canvas. Y subtracts because SVG y
    // grows downwards while view y grows upwards.
    const auto X = [&](const P2& p) { AppendFixed2(out, w / 2 + (p.x - cx) * scale); };
    const auto Y = [&](const P2& p) { AppendFixed2(out, h / 2 - (p.y - cy) * scale); };
    const std::string wText = std::to_string(opt.width), hText = std::to_string(opt.height);
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + wText + "\" height=\"" + hText +
           "\" viewBox=\"0 0 " + wText + ' ' + hText + "\">\n";
    out += "<title>" + EscapeXml(d.title) + "</title>\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#fafafa\"/>\n";
    // SVG paints in document order, so meshes come first, then bone lines, then joints and names
    // on top.
    for (const SvgDrawing::Poly& poly : d.polys) {
        // Filled triangles are stroked in their own colour, which covers thin seams between
        // neighbours.
        if (poly.fill.empty())
            out += "<polygon class=\"mesh\" fill=\"none\" stroke=\"#8899aa\" points=\"";
        else
            out += "<polygon class=\"mesh\" fill=\"" + poly.fill + "\" stroke=\"" + poly.fill +
                   "\" stroke-width=\"0.5\" points=\"";
        for (std::size_t i = 0; i < poly.pts.size(); ++i) {
            if (i) out += ' ';
            X(poly.pts[i]);
            out += ',';
            Y(poly.pts[i]);
        }
        out += "\"/>\n";
    }
    for (const SvgDrawing::Bone& b : d.bones) {
        if (!b.hasParent) continue;
        out += "<line class=\"bone\" stroke=\"#224488\" stroke-width=\"2\" x1=\"";
        X(b.parentAt);
        out += "\" y1=\"";
        Y(b.parentAt);
        out += "\" x2=\"";
        X(b.at);
        out += "\" y2=\"";
        Y(b.at);
        out += "\"/>\n";
    }
    // A second pass over the bones, so that no line covers a joint; bones without a parent get
    // their circle here too.
    for (const SvgDrawing::Bone& b : d.bones) {
        out += "<circle class=\"joint\" fill=\"#cc3322\" r=\"3\" cx=\"";
        X(b.at);
        out += "\" cy=\"";
        Y(b.at);
        out += "\"/>\n";
        if (opt.boneNames) {
            out += "<text class=\"name\" font-size=\"10\" x=\"";
            // The offset of 4 is added after scaling, so the gap between joint and name is the
            // same at any zoom.
            AppendFixed2(out, w / 2 + (b.at.x - cx) * scale + 4);
            out += "\" y=\"";
            Y(b.at);
            out += "\">" + EscapeXml(b.name) + "</text>\n";
        }
    }
    out += "</svg>\n";
    return out;
}

std::string RenderSvg(Host& host, Viewport& vp, const SvgOptions& opt) {
    return SvgText(DrawScene(host, vp, opt));
}

bool WriteSvgFile(const std::string& path, Host& host, Viewport& vp, const SvgOptions& opt,
                  std::string* error) {
    // The whole text is built in memory before the file is touched.
    const std::string text = RenderSvg(host, vp, opt);
    return WriteFileReplacing(path, text.data(), text.size(), error);
}

}  // namespace sim
