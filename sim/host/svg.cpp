// The SVG viewport renderer.
#include "sim/host/svg.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/host/biped.h"
#include "sim/host/file_write.h"
#include "sim/host/objects.h"

namespace sim {

namespace {

bool IsBone(Node* n) {
    Object* o = n->EvalWorldState(0, TRUE).obj;
    if (n->BoneOn()) return true;
    if (n->Controller() && IsBipedControllerClass(n->Controller()->ClassID()) &&
        n->Controller()->ClassID() != FOOTPRINT_CLASS_ID) {
        return true;
    }
    if (o == nullptr) return false;
    const Class_ID c = o->ClassID();
    return c == BONE_OBJ_CLASSID || c == DUMMY_CLASS_ID || c == POINTHELP_CLASS_ID;
}

struct P2 {
    float x = 0, y = 0;
};

std::string Num(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
    return buf;
}

}  // namespace

std::string EscapeXml(const std::string& s) {
    std::string out;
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

std::string RenderSvg(Host& host, Viewport& vp, const SvgOptions& opt) {
    const Matrix3 view = vp.View();
    const auto project = [&](const Point3& w) {
        const Point3 v = w * view;
        return P2{v.x, v.y};
    };

    struct BoneDraw {
        Node* node;
        P2 at;
        bool hasParent;
        P2 parentAt;
    };
    std::vector<BoneDraw> bones;
    std::vector<std::vector<P2>> polys;  // triangles or box outlines
    std::vector<P2> all;

    for (Node* n : host.AllNodes()) {
        if (n->Hidden()) continue;
        if (IsBone(n)) {
            BoneDraw b{n, project(n->GetNodeTM(opt.time).GetTrans()), false, {}};
            for (Node* p = n->Parent(); p != nullptr && !p->IsRoot(); p = p->Parent()) {
                if (!p->Hidden() && IsBone(p)) {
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
        if (o == nullptr || o->ClassID() != TRIOBJ_CLASS_ID) continue;
        auto* mesh = dynamic_cast<TriMeshObject*>(o);
        if (opt.meshTriangles && mesh != nullptr) {
            const Matrix3 otm = n->ObjectTM(opt.time);
            for (const TriMeshObject::Face& f : mesh->Faces()) {
                std::vector<P2> tri;
                for (int v : f.v)
                    tri.push_back(project(mesh->Vertices()[static_cast<std::size_t>(v)] * otm));
                all.insert(all.end(), tri.begin(), tri.end());
                polys.push_back(std::move(tri));
            }
        } else {
            Box3 box;
            o->GetWorldBoundBox(opt.time, n, &vp, box);
            if (box.IsEmpty()) continue;
            P2 lo{1e30f, 1e30f};
            P2 hi{-1e30f, -1e30f};
            for (int i = 0; i < 8; ++i) {
                const Point3 c((i & 1) ? box.pmax.x : box.pmin.x, (i & 2) ? box.pmax.y : box.pmin.y,
                               (i & 4) ? box.pmax.z : box.pmin.z);
                const P2 q = project(c);
                lo = {std::min(lo.x, q.x), std::min(lo.y, q.y)};
                hi = {std::max(hi.x, q.x), std::max(hi.y, q.y)};
            }
            std::vector<P2> rect{{lo.x, lo.y}, {hi.x, lo.y}, {hi.x, hi.y}, {lo.x, hi.y}};
            all.insert(all.end(), rect.begin(), rect.end());
            polys.push_back(std::move(rect));
        }
    }

    // Fit the drawing into the canvas.
    const float w = static_cast<float>(std::max(1, opt.width));
    const float h = static_cast<float>(std::max(1, opt.height));
    const float margin = 0.05f * std::min(w, h);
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
        const float sx = dx > 0 ? (w - 2 * margin) / dx : 1e30f;
        const float sy = dy > 0 ? (h - 2 * margin) / dy : 1e30f;
        scale = std::min(sx, sy);
    }
    const float cx = (lo.x + hi.x) / 2;
    const float cy = (lo.y + hi.y) / 2;
    const auto sx = [&](const P2& p) { return Num(w / 2 + (p.x - cx) * scale); };
    const auto sy = [&](const P2& p) { return Num(h / 2 - (p.y - cy) * scale); };

    std::ostringstream out;
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << opt.width << "\" height=\""
        << opt.height << "\" viewBox=\"0 0 " << opt.width << ' ' << opt.height << "\">\n";
    out << "<title>" << EscapeXml(vp.Name()) << "</title>\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"#fafafa\"/>\n";
    for (const auto& poly : polys) {
        out << "<polygon class=\"mesh\" fill=\"none\" stroke=\"#8899aa\" points=\"";
        for (std::size_t i = 0; i < poly.size(); ++i) {
            out << (i ? " " : "") << sx(poly[i]) << ',' << sy(poly[i]);
        }
        out << "\"/>\n";
    }
    for (const BoneDraw& b : bones) {
        if (!b.hasParent) continue;
        out << "<line class=\"bone\" stroke=\"#224488\" stroke-width=\"2\" x1=\"" << sx(b.parentAt)
            << "\" y1=\"" << sy(b.parentAt) << "\" x2=\"" << sx(b.at) << "\" y2=\"" << sy(b.at)
            << "\"/>\n";
    }
    for (const BoneDraw& b : bones) {
        out << "<circle class=\"joint\" fill=\"#cc3322\" r=\"3\" cx=\"" << sx(b.at) << "\" cy=\""
            << sy(b.at) << "\"/>\n";
        if (opt.boneNames) {
            out << "<text class=\"name\" font-size=\"10\" x=\""
                << Num(w / 2 + (b.at.x - cx) * scale + 4) << "\" y=\"" << sy(b.at) << "\">"
                << EscapeXml(b.node->NameUtf8()) << "</text>\n";
        }
    }
    out << "</svg>\n";
    return out.str();
}

bool WriteSvgFile(const std::string& path, Host& host, Viewport& vp, const SvgOptions& opt,
                  std::string* error) {
    const std::string text = RenderSvg(host, vp, opt);
    return WriteFileReplacing(path, text.data(), text.size(), error);
}

}  // namespace sim
