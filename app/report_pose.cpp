// The report's pose check: the character drawn over its motion from the
// front and from the side, the per-bone error strip, the warnings and the
// scene's bones with how each was mapped.
#include <charconv>
#include <cmath>
#include <string>

#include "app/in_parts.h"
#include "app/json_writer.h"
#include "app/outputs.h"
#include "sim/host/svg.h"

namespace app {
namespace {

std::string Html(const std::string& s) {
    return sim::EscapeXml(s);
}

// Two digits after the point, never an exponent (to_chars with a precision
// writes what printf's %.2f does, without parsing a format for each of the
// strip's many cells).
std::string Degrees(double v) {
    char buf[48];
    const auto r = std::to_chars(buf, buf + sizeof buf - 8, v, std::chars_format::fixed, 2);
    std::string out(buf, r.ec == std::errc() ? r.ptr : buf);
    out += "&deg;";
    return out;
}

// A figure as the overlay's script reads it, members in name order:
// {"keys":[[[x,y,z],...],...],"names":[...],"parents":[...],"sides":[...]},
// points to a thousandth.
void FigureJson(JsonWriter& w, const Figure& f) {
    w.BeginObject();
    // The keys' points are most of the page's data: written in parts.
    const std::string keys =
        InParts(f.keys.size(), 128, [&f](std::size_t from, std::size_t to, std::string& out) {
            JsonWriter part(out, -1, false);
            for (std::size_t k = from; k < to; ++k) {
                if (k > 0) out += ',';
                part.BeginArray();
                for (const simbvh::Vec3& p : f.keys[k]) {
                    part.BeginArray();
                    part.Double(std::round(p.x * 1000) / 1000);
                    part.Double(std::round(p.y * 1000) / 1000);
                    part.Double(std::round(p.z * 1000) / 1000);
                    part.EndArray();
                }
                part.EndArray();
            }
        });
    w.Key("keys");
    w.Raw("[" + keys + "]");
    w.Key("names");
    w.BeginArray();
    for (const std::string& n : f.names) w.String(n);
    w.EndArray();
    w.Key("parents");
    w.BeginArray();
    for (int p : f.parents) w.Int(p);
    w.EndArray();
    w.Key("sides");
    w.BeginArray();
    for (char c : f.sides) w.String(std::string_view(&c, 1));
    w.EndArray();
    w.EndObject();
}

// JSON inside a script element: no "<" may end the element early.
std::string ScriptSafe(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

// Draws both views of the key shown (drawPose(key)): the motion first, thin,
// then the character over it, thick; left and right in their colours; each
// segment's <title> names its joint, shown on hover.
const char* kOverlayScript = R"(
(function () {
  var data = document.getElementById('pose-data');
  if (!data) return;
  var d = JSON.parse(data.textContent);
  var NS = 'http://www.w3.org/2000/svg';
  var views = [{id: 'view-front', u: 0}, {id: 'view-side', u: 1}];
  var figures = [{f: d.motion, cls: 'motion-bone', width: 1.5}, {f: d.character, cls: 'char-bone', width: 5}];
  views.forEach(function (view) {
    var svg = document.getElementById(view.id);
    var W = svg.width.baseVal.value, H = svg.height.baseVal.value, pad = 12;
    var lo = [Infinity, Infinity], hi = [-Infinity, -Infinity];
    figures.forEach(function (g) {
      g.f.keys.forEach(function (key) {
        key.forEach(function (p) {
          var a = [p[view.u], p[2]];
          for (var i = 0; i < 2; ++i) { lo[i] = Math.min(lo[i], a[i]); hi[i] = Math.max(hi[i], a[i]); }
        });
      });
    });
    var s = Math.min((W - 2 * pad) / Math.max(hi[0] - lo[0], 1e-9), (H - 2 * pad) / Math.max(hi[1] - lo[1], 1e-9));
    var cx = (lo[0] + hi[0]) / 2, cy = (lo[1] + hi[1]) / 2;
    view.at = function (p) { return [W / 2 + (p[view.u] - cx) * s, H / 2 - (p[2] - cy) * s]; };
    view.svg = svg;
  });
  window.drawPose = function (key) {
    var k = d.keys.indexOf(key);
    views.forEach(function (view) {
      var svg = view.svg;
      while (svg.lastChild) svg.removeChild(svg.lastChild);
      if (k < 0) return;
      figures.forEach(function (g) {
        var pts = g.f.keys[k];
        if (!pts || pts.length === 0) return;
        for (var i = 0; i < pts.length; ++i) {
          var p = g.f.parents[i];
          if (p < 0) continue;
          var a = view.at(pts[p]), b = view.at(pts[i]);
          var line = document.createElementNS(NS, 'line');
          line.setAttribute('x1', a[0].toFixed(1)); line.setAttribute('y1', a[1].toFixed(1));
          line.setAttribute('x2', b[0].toFixed(1)); line.setAttribute('y2', b[1].toFixed(1));
          line.setAttribute('class', g.cls + ' side-' + g.f.sides[i]);
          line.setAttribute('stroke-width', String(g.width));
          var title = document.createElementNS(NS, 'title');
          title.textContent = g.f.names[i];
          line.appendChild(title);
          svg.appendChild(line);
        }
      });
    });
    var cells = document.querySelectorAll('#error-strip td.err');
    for (var c = 0; c < cells.length; ++c)
      cells[c].classList.toggle('now', cells[c].getAttribute('data-key') === String(key));
  };
})();
)";

}  // namespace

std::string PoseCheckStyle() {
    return R"(
#warnings li { color: #a00; }
.views { display: flex; gap: 1em; } svg.view { background: #fafafa; border: 1px solid #ddd; }
line.char-bone { stroke-linecap: round; opacity: 0.85; } line.motion-bone { opacity: 0.9; }
line.side-l { stroke: #1f66c9; } line.side-r { stroke: #d2571c; } line.side-c { stroke: #555; }
line.motion-bone.side-l { stroke: #0b2f66; } line.motion-bone.side-r { stroke: #6e2408; } line.motion-bone.side-c { stroke: #111; }
.legend span { margin-right: 1.2em; } .swatch { display: inline-block; width: 2em; vertical-align: middle; }
#error-strip td.err { width: 1.1em; height: 1.1em; padding: 0; }
#error-strip td.ok { background: #cfe9cf; } #error-strip td.bad { background: #d9342b; }
#error-strip td.none { background: #eee; } #error-strip td.now { outline: 2px solid #222; }
#error-strip td.warn { background: #f0a83c; }
#verdict { font-size: 1.1em; padding: 0.4em 0.6em; } #verdict.pass { background: #d8f0d8; }
#verdict.fail { background: #f6d0cc; } #verdict .note { font-size: 0.8em; color: #444; }
#error-strip th { font-weight: normal; text-align: left; font-size: 0.8em; }
)";
}

std::string PoseCheckScript() {
    return kOverlayScript;
}

std::string PoseCheckWarningsHtml(const PoseCheck& c) {
    if (c.warnings.empty()) return {};
    std::string out = "<ul id=\"warnings\">\n";
    for (const std::string& w : c.warnings)
        out += "<li class=\"warning\">Warning: " + Html(w) + "</li>\n";
    return out + "</ul>\n";
}

std::string PoseCheckOverlayHtml(const PoseCheck& c) {
    if (c.errors.keys.empty()) return {};
    // {"character":...,"keys":[...],"motion":...}, written as it goes: a long
    // session has thousands of keys of points.
    std::string data;
    data.reserve(64 + 40 * (c.character.names.size() + c.motion.names.size()) *
                          (c.errors.keys.size() + 1));
    {
        JsonWriter w(data, -1, false);
        w.BeginObject();
        w.Key("character");
        FigureJson(w, c.character);
        w.Key("keys");
        w.BeginArray();
        for (int k : c.errors.keys) w.Int(k);
        w.EndArray();
        w.Key("motion");
        FigureJson(w, c.motion);
        w.EndObject();
    }
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.3g", c.motionScale);
    std::string out = "<div id=\"overlay\">\n";
    out +=
        "<p class=\"legend\"><span><svg class=\"swatch\" width=\"28\" height=\"8\"><line "
        "class=\"char-bone side-l\" x1=\"2\" y1=\"4\" x2=\"26\" y2=\"4\" stroke-width=\"5\"/>"
        "</svg> character, left</span><span><svg class=\"swatch\" width=\"28\" height=\"8\"><line "
        "class=\"char-bone side-r\" x1=\"2\" y1=\"4\" x2=\"26\" y2=\"4\" stroke-width=\"5\"/>"
        "</svg> character, right</span><span><svg class=\"swatch\" width=\"28\" height=\"8\"><line "
        "class=\"motion-bone side-l\" x1=\"2\" y1=\"4\" x2=\"26\" y2=\"4\" stroke-width=\"1.5\"/>"
        "</svg> motion (thin), scaled &times;" +
        std::string(scale) + " to the character's height, hips on its hips</span></p>\n";
    out += "<div class=\"views\">\n";
    out +=
        "<figure><figcaption>Front</figcaption><svg class=\"view\" id=\"view-front\" "
        "xmlns=\"http://www.w3.org/2000/svg\" width=\"360\" height=\"420\"></svg></figure>\n";
    out +=
        "<figure><figcaption>Side, from the character's left</figcaption><svg class=\"view\" "
        "id=\"view-side\" xmlns=\"http://www.w3.org/2000/svg\" width=\"360\" "
        "height=\"420\"></svg></figure>\n";
    out += "</div>\n<script type=\"application/json\" id=\"pose-data\">" + ScriptSafe(data) +
           "</script>\n</div>\n";
    return out;
}

std::string PoseCheckVerdictHtml(const PoseCheck& c) {
    if (!c.verdict) return {};
    const Verdict& v = *c.verdict;
    return std::string("<p id=\"verdict\" class=\"") + (v.pass ? "pass" : "fail") +
           "\"><b>Verdict: " + Html(VerdictLine(v)) +
           "</b><br><span class=\"note\">The arms' and legs' segments, from the clavicle to the "
           "forearm and from the thigh to the foot, each against the motion's on the same side "
           "of the body, by where the bones stand: a segment more than " +
           Degrees(v.threshold) +
           " off its motion's at any key fails the take (--max-error). The torso is shown, not "
           "judged.</span></p>\n";
}

std::string PoseCheckErrorStripHtml(const PoseCheck& c) {
    if (c.errors.keys.empty() || c.errors.bones.empty()) return {};
    const double threshold = c.verdict ? c.verdict->threshold : kDefaultMaxError;
    std::string out;
    out.reserve(160 * (c.errors.keys.size() + 1) * (c.errors.bones.size() + 1));
    out +=
        "<p>Per segment of the character and key: the angle between where the segment points "
        "and where the motion's segment on the same side points; red above " +
        Degrees(threshold) +
        " on the limbs, orange on the torso (shown, not judged). A row names the character's "
        "bone, the joint it is by where it stands and, where the mapping differs, the joint it "
        "was mapped to.</p>\n<table id=\"error-strip\">\n<tr><th></th>";
    for (int key : c.errors.keys) out += "<th>" + std::to_string(key) + "</th>";
    out += "<th>worst</th><th>motion joint</th></tr>\n";
    for (const BoneError& b : c.errors.bones) {
        if (!b.worstDirection) continue;  // no segment: nothing a user could see
        std::string label = Html(b.bone) + " (" + Html(b.joint);
        if (b.mappedTo != b.joint)
            label += b.mappedTo.empty() ? "; not mapped" : "; mapped to " + Html(b.mappedTo);
        label += ")";
        out += "<tr data-bone=\"" + Html(b.bone) + "\" class=\"" + (b.limb ? "limb" : "torso") +
               "\"><th>" + label + "</th>";
        for (std::size_t k = 0; k < c.errors.keys.size(); ++k) {
            const bool has = k < b.direction.size() && b.direction[k].has_value();
            const double v = has ? *b.direction[k] : 0.0;
            // Appended piece by piece: the strip has a cell per bone and key.
            const std::string key = std::to_string(c.errors.keys[k]);
            out += "<td class=\"err ";
            out += !has ? "none" : v <= threshold ? "ok" : b.limb ? "bad" : "warn";
            out += "\" data-key=\"";
            out += key;
            out += "\" title=\"key ";
            out += key;
            out += ": ";
            out += has ? Degrees(v) : std::string("no segment");
            out += "\"></td>";
        }
        out += "<td>" + Degrees(*b.worstDirection) + "</td><td>" +
               (b.motionJoint.empty() ? std::string("&ndash;") : Html(b.motionJoint)) +
               "</td></tr>\n";
    }
    out += "</table>\n";
    return out;
}

std::string PoseCheckBonesHtml(const PoseCheck& c) {
    if (c.sceneBones.empty()) return {};
    std::string out =
        "<table id=\"scene-bones\"><tr><th>scene bone</th><th>status</th><th>device "
        "joint</th><th>matched by</th></tr>\n";
    for (const SceneBoneRow& r : c.sceneBones)
        out += "<tr class=\"" + r.status + "\"><td>" + Html(r.bone) + "</td><td>" + r.status +
               "</td><td>" + (r.joint.empty() ? "&ndash;" : Html(r.joint)) + "</td><td>" +
               (r.matched.empty() ? "&ndash;" : r.matched) + "</td></tr>\n";
    return out + "</table>\n";
}

}  // namespace app
