// The report's take and pose check: the verdict, the warnings, the take's
// player (the character drawn over its motion from the front and from the
// side and in 3D, the error strip over the whole take and its per-segment
// table) and the scene's bones with how each was mapped.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "app/in_parts.h"
#include "app/json_writer.h"
#include "app/outputs.h"
#include "app/report3d.h"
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
    // The result is markup, ending in an entity, and must not pass through Html again.
    char buf[48];
    const auto r = std::to_chars(buf, buf + sizeof buf - 8, v, std::chars_format::fixed, 2);
    // to_chars writes no terminator, so the text ends at r.ptr. If the value does not fit the 40
    // characters offered, the number is left empty and the degree sign stands alone.
    std::string out(buf, r.ec == std::errc() ? r.ptr : buf);
    out += "&deg;";
    return out;
}

// A figure as the overlay's script reads it, members in name order:
// {"keys":[[[x,y,z],...],...],"names":[...],"parents":[...],"sides":[...]},
// points to a thousandth.
void FigureJson(JsonWriter& w, const Figure& f) {
    // Writes one complete object as the value of a key the caller has just written.
    w.BeginObject();
    // The keys' points are most of the page's data: written in parts.
    const std::string keys =
        InParts(f.keys.size(), 128, [&f](std::size_t from, std::size_t to, std::string& out) {
            JsonWriter part(out, -1, false);
            for (std::size_t k = from; k < to; ++k) {
                // The comma is set by the key's place in the whole list, not in the part. A part
                // starting at key 128 thus opens with the comma that joins it to key 127, and the
                // joined parts make one valid list.
                if (k > 0) out += ',';
                part.BeginArray();
                for (const simbvh::Vec3& p : f.keys[k]) {
                    part.BeginArray();
                    // 12.34567 becomes 12.346: enough for the drawing, and far fewer characters
                    // over thousands of points.
                    part.Double(std::round(p.x * 1000) / 1000);
                    part.Double(std::round(p.y * 1000) / 1000);
                    part.Double(std::round(p.z * 1000) / 1000);
                    part.EndArray();
                }
                part.EndArray();
            }
        });
    w.Key("keys");
    // The parts hold the keys without the surrounding brackets, since no part knows whether it is
    // the first or the last; they are added here.
    w.Raw("[" + keys + "]");
    w.Key("names");
    w.BeginArray();
    for (const std::string& n : f.names) w.String(n);
    w.EndArray();
    w.Key("parents");
    w.BeginArray();
    // A parent is an index into the same key's points. The script draws a line from each point to
    // its parent and skips points whose parent is negative.
    for (int p : f.parents) w.Int(p);
    w.EndArray();
    w.Key("sides");
    w.BeginArray();
    // The script appends this letter to "side-" to get the line's class, so it has to be one that
    // PoseCheckStyle colours (l, r or c). The view has length 1 because a lone char has no
    // terminator.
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

}  // namespace

// Follows kStyle in the page's style element. The side classes come from the figures' sides
// letters, bad and warn from ErrorSummaryHtml, pass and fail from PoseCheckVerdictHtml. The
// motion's darker colours name two classes, so they win over the plain side colours whatever the
// order of the rules.
std::string PoseCheckStyle() {
    return R"(
#warnings li { color: #a00; }
.views { display: flex; flex-wrap: wrap; gap: 1em; } svg.view { background: #fafafa; border: 1px solid #ddd; }
#view3d { width: 480px; height: 420px; border: 1px solid #ddd; background: #f4f4f4; }
#view3d-note { max-width: 480px; font-size: 0.85em; color: #555; }
line.char-bone { stroke-linecap: round; opacity: 0.8; } line.motion-halo { stroke: #fff; opacity: 0.9; }
line.side-l { stroke: #1f66c9; } line.side-r { stroke: #d2571c; } line.side-c { stroke: #666; }
line.motion-bone { stroke: #111; } line.motion-bone.side-l { stroke: #0b2f66; } line.motion-bone.side-r { stroke: #6e2408; }
.legend span { margin-right: 1.2em; } .swatch { display: inline-block; width: 2em; vertical-align: middle; }
#player { display: flex; align-items: center; gap: 0.8em; flex-wrap: wrap; } #take-slider { width: 34em; }
#error-strip { border: 1px solid #ddd; cursor: crosshair; }
#error-summary td.bad { color: #a00; font-weight: bold; } #error-summary td.warn { color: #a65c00; }
#verdict { font-size: 1.1em; padding: 0.4em 0.6em; } #verdict.pass { background: #d8f0d8; }
#verdict.fail { background: #f6d0cc; } #verdict .note { font-size: 0.8em; color: #444; }
)";
}

std::string PoseCheckWarningsHtml(const PoseCheck& c) {
    // No empty list is written, so the caller need not look at the warnings itself.
    if (c.warnings.empty()) return {};
    std::string out = "<ul id=\"warnings\">\n";
    for (const std::string& w : c.warnings)
        out += "<li class=\"warning\">Warning: " + Html(w) + "</li>\n";
    return out + "</ul>\n";
}

namespace {

// Base64 of bytes (RFC 4648, padded).
std::string Base64(std::string_view bytes) {
    // The position in this string is the 6-bit value a digit stands for, so the order must not
    // change. The page's script decodes the result with atob.
    static const char* const kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact final length: each started group of three bytes gives four characters, so 4 bytes
    // give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would
    // wrap for fewer than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts come before the shifts: where char is signed, a byte of 0x80 or more would be
        // extended to a negative number and overwrite the bits of its neighbours.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        // Takes the 24 bits six at a time from the top: "Man" is 0x4D616E, which splits into 19,
        // 22, 5 and 46 and gives "TWFu".
        for (int k = 18; k >= 0; k -= 6) out += kDigits[(v >> k) & 63];
    }
    // One byte left gives two digits and "==", two bytes give three digits and "=". The missing
    // bits are zero: "M" becomes "TQ==".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Angles to a hundredth of a degree, for the strip's data.
double Hundredths(double v) {
    // 12.3456 becomes 12.35. There is one such value per segment and key, so the shorter numbers
    // keep the page's data small.
    return std::round(v * 100) / 100;
}

// The frames the player steps through: the take's (TakeReview), or the snapshots where the
// session left no take; seconds between two of them.
struct PlayerFrames {
    std::vector<std::pair<TimeValue, int>> frames;  // scene time, motion frame
    // The pace for snapshots, which have no frame time of their own; FramesOf replaces it for a
    // take.
    double seconds = 0.4;
    // Tells TakeSummaryHtml which of its two texts applies. FramesOf sets it only where the record
    // has a review, so that function may read the review without testing it again.
    bool take = false;
};
// A review with at least one frame wins over the snapshots. With neither, the list stays empty and
// TakeHtml writes no player.
PlayerFrames FramesOf(const Record& r) {
    PlayerFrames p;
    if (r.review && !r.review->frames.empty()) {
        p.take = true;
        for (const ReviewFrame& f : r.review->frames) p.frames.emplace_back(f.time, f.motionFrame);
        // Skipped frames are made up for by a longer interval, so the player keeps the take's
        // speed: every third frame of a 0.02 s take is shown for 0.06 s.
        p.seconds = r.review->every * r.review->frameTime;
        // Written as a negation so that NaN is caught along with zero and negative values. The
        // script divides by this number to find the frame to show.
        if (!(p.seconds > 0)) p.seconds = 1.0 / 30;
    } else {
        for (const KeyRecord& k : r.keys) p.frames.emplace_back(k.time, k.frame);
    }
    return p;
}

// The strip's rows: the character's segments that have a figure at some key (one without is
// nothing a user could see).
bool HasSegment(const BoneError& b) {
    // TakeJson, ErrorSummaryHtml and the row count in TakeHtml share this test. They have to
    // agree: the canvas height comes from the count, while the script draws one row per bone in
    // the JSON.
    return b.worstDirection.has_value();
}

// A row's name: the character's bone, the joint it is by where it stands and, where the
// session's mapping differs, the joint it was mapped to.
std::string SegmentLabel(const BoneError& b) {
    // Gives "Arm (LeftArm)" when the mapping agrees, "Arm (LeftArm; mapped to Spine)" when it
    // names another joint and "Arm (LeftArm; not mapped)" when it names none. The text is not
    // escaped: the table passes it through Html, and the JSON writer takes it as a string.
    std::string label = b.bone + " (" + b.joint;
    if (b.mappedTo != b.joint)
        label += b.mappedTo.empty() ? "; not mapped" : "; mapped to " + b.mappedTo;
    return label + ")";
}

// The angle above which a segment is off: the verdict's threshold.
double Threshold(const PoseCheck& c) {
    // Without a verdict the default limit still colours the strip and counts the table's frames.
    return c.verdict ? c.verdict->threshold : kDefaultMaxError;
}

// {"frames":[[time,motionFrame],...],"seconds":S,"keys":[...],"character":F,"motion":F,
//  "threshold":DEG,"bones":[{"bone","label","limb","dir":[...]},...]}: what the player, the 2D
// and 3D views and the strip read (a bone per row of the strip, dir its segment's angle at each
// key). Figures and errors only with a pose check.
std::string TakeJson(const PlayerFrames& p, const std::optional<PoseCheck>& check) {
    // Builds what kTakeScript parses from the take-data element; the member names are shared with
    // that script. TakeHtml passes the result through ScriptSafe before it goes into the page.
    std::string data;
    JsonWriter w(data, -1, true);
    w.BeginObject();
    w.Key("frames");
    w.BeginArray();
    for (const auto& [time, frame] : p.frames) {
        w.BeginArray();
        w.Int(time);
        w.Int(frame);
        w.EndArray();
    }
    w.EndArray();
    w.Double("seconds", p.seconds);
    // The player frames that were measured. An entry's position is the index into the figures'
    // keys and into each dir: with keys 0, 2 and 5, frame 2 uses entry 1, and frame 1 has no entry
    // and is labelled as not measured. The lists must therefore stay in the same order.
    w.Key("keys");
    w.BeginArray();
    if (check)
        for (int k : check->errors.keys) w.Int(k);
    w.EndArray();
    // Player frames lying between two keys. The script shows their angles in orange rather than
    // red and leaves them out of the worst judged value of a strip column.
    w.Key("between");
    w.BeginArray();
    if (check)
        for (int k : check->errors.betweenKeys) w.Int(k);
    w.EndArray();
    w.Key("character");
    // Null when nothing was measured; the script then skips the 2D views and hands the nulls on to
    // the 3D view.
    if (check && !check->errors.keys.empty())
        FigureJson(w, check->character);
    else
        w.Null();
    w.Key("motion");
    if (check && !check->errors.keys.empty())
        FigureJson(w, check->motion);
    else
        w.Null();
    // Written without a pose check as well, so the member is there whichever way the session
    // ended.
    w.Double("threshold", check ? Threshold(*check) : kDefaultMaxError);
    w.Key("bones");
    w.BeginArray();
    if (check) {
        for (const BoneError& b : check->errors.bones) {
            // A bone skipped here has no row in the strip either, so the row index in the script
            // counts the bones written, not those in the check.
            if (!HasSegment(b)) continue;
            w.BeginObject();
            w.String("bone", b.bone);
            w.String("label", SegmentLabel(b));
            w.Bool("limb", b.limb);
            w.Key("dir");
            w.BeginArray();
            // A key without an angle becomes null instead of being left out: dropping it would
            // move the later angles to the wrong keys. The script paints such a place grey.
            for (const auto& d : b.direction) {
                if (d)
                    w.Double(Hundredths(*d));
                else
                    w.Null();
            }
            w.EndArray();
            w.EndObject();
        }
    }
    w.EndArray();
    w.EndObject();
    return data;
}

// The error over the whole take, per segment of the character (the strip's rows): the motion's
// joint it is compared with, its worst and median angle, and the frames measured above the
// threshold (red on a limb, orange on the torso, which is shown and not judged).
std::string ErrorSummaryHtml(const PoseCheck& c) {
    // Nothing was measured, so there is no table to show.
    if (c.errors.keys.empty()) return {};
    const double threshold = Threshold(c);
    std::string out =
        "<table id=\"error-summary\"><tr><th>segment</th><th>motion joint</th><th>worst</th>"
        "<th>median</th><th>frames above " +
        Degrees(threshold) + "</th></tr>\n";
    for (const BoneError& b : c.errors.bones) {
        if (!HasSegment(b)) continue;
        // Angles of 4, none, 12 and 10 against a threshold of 10 give 3 measured and 1 over, shown
        // as "1 of 3".
        std::size_t over = 0, measured = 0;
        for (const auto& d : b.direction) {
            if (!d) continue;
            ++measured;
            // The comparison adds 0 or 1. It is strict, so an angle equal to the threshold is not
            // over; the script colours the strip by the same rule.
            over += *d > threshold;
        }
        // A missing angle shows as a dash. Degrees returns markup, so its text goes in as it is.
        const auto cell = [](const std::optional<double>& v) {
            return "<td>" + (v ? Degrees(*v) : std::string("&ndash;")) + "</td>";
        };
        // The last cell's class follows the count and the kind of segment: no frame over is ok,
        // some over on a limb is bad, some over on the torso is warn.
        out += "<tr data-bone=\"" + Html(b.bone) + "\" class=\"" + (b.limb ? "limb" : "torso") +
               "\"><td>" + Html(SegmentLabel(b)) + "</td><td>" +
               (b.motionJoint.empty() ? std::string("&ndash;") : Html(b.motionJoint)) + "</td>" +
               cell(b.worstDirection) + cell(b.medianDirection) + "<td class=\"" +
               (over == 0 ? "ok"
                : b.limb  ? "bad"
                          : "warn") +
               "\">" + std::to_string(over) + " of " + std::to_string(measured) + "</td></tr>\n";
    }
    return out + "</table>\n";
}

// What the page says of its take: how long, how fast, what it leaves out.
std::string TakeSummaryHtml(const Record& r, const PlayerFrames& p) {
    char buf[160];
    std::string out = "<p id=\"take-summary\">";
    if (p.take) {
        const TakeReview& v = *r.review;
        // The length comes from the take's own frame count, not from the frames shown: 300 frames
        // of 0.04 s read as 25 frames a second and 12.00 s. A frame time of zero gives a rate of 0
        // instead of a division by zero.
        std::snprintf(buf, sizeof buf, "%lld frames, %.3g frames a second (%.2f s)", v.takeFrames,
                      v.frameTime > 0 ? 1 / v.frameTime : 0.0,
                      static_cast<double>(v.takeFrames) * v.frameTime);
        out += "The take of <code>animation.bvh</code>: " + std::string(buf) +
               ", played at its own speed; the character's " + std::to_string(v.bones) + " bones";
        // Tells the reader why the figure may show fewer bones than the file holds; the sentence
        // is left out when no bone was dropped.
        if (v.bonesLeftOut > 0)
            out += " (the page leaves out " + std::to_string(v.bonesLeftOut) +
                   " more that no device joint drives, to stay a page a browser opens; "
                   "animation.bvh has them all)";
        if (v.every > 1)
            out +=
                "; every " + std::to_string(v.every) + "th frame of the take is shown and measured";
        out += ".";
        // Counts among the frames kept for the page, not among those of the whole take.
        const auto between = std::count_if(v.frames.begin(), v.frames.end(),
                                           [](const ReviewFrame& f) { return !f.keyed; });
        if (between > 0)
            out += " " + std::to_string(between) + " of its frames lie between two keys (the device "
                   "is read at every tick, the time slider has frames of its own): they are the "
                   "host's interpolation of the poses around them, shown and measured but not "
                   "judged.";
    } else {
        // The snapshots carry no frame time, so this text gives a number of frames and no length
        // or rate.
        out += "The session left no take (no keyed bones): its " + std::to_string(p.frames.size()) +
               " snapshots are played instead.";
    }
    return out + "</p>\n";
}

// The take's player: the slider scrubs, Play runs the frames at the take's own speed (looping
// when asked), and each frame shown is drawn by the 2D views (the character thick, the motion
// thin over it with a light halo, so a perfect match still shows both), the 3D view and the
// strip's marker. ?frame=N opens at frame N.
const char* kTakeScript = R"(
(function () {
  var el = document.getElementById('take-data');
  if (!el) return;
  var d = JSON.parse(el.textContent);
  var n = d.frames.length;
  if (n === 0) return;
  var keyAt = {};
  d.keys.forEach(function (k, i) { keyAt[k] = i; });
  var between = {};
  (d.between || []).forEach(function (k) { between[k] = true; });
  function keyOf(f) { var k = keyAt[f]; return k === undefined ? -1 : k; }
  var slider = document.getElementById('take-slider');
  var label = document.getElementById('take-label');
  var playButton = document.getElementById('take-play');
  var loop = document.getElementById('take-loop');
  var NS = 'http://www.w3.org/2000/svg';
  var views = [];
  var figures = [];
  if (d.character && d.motion) {
    figures = [{f: d.character, cls: 'char-bone', width: 5},
               {f: d.motion, cls: 'motion-halo', width: 4, plain: true},
               {f: d.motion, cls: 'motion-bone', width: 1.5}];
    [{id: 'view-front', u: 0}, {id: 'view-side', u: 1}].forEach(function (view) {
      var svg = document.getElementById(view.id);
      if (!svg) return;
      var W = svg.width.baseVal.value, H = svg.height.baseVal.value, pad = 12;
      var lo = [Infinity, Infinity], hi = [-Infinity, -Infinity];
      [d.character, d.motion].forEach(function (f) {
        f.keys.forEach(function (key) {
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
      views.push(view);
    });
  }
  function draw2d(k) {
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
          line.setAttribute('class', g.plain ? g.cls : g.cls + ' side-' + g.f.sides[i]);
          line.setAttribute('stroke-width', String(g.width));
          if (!g.plain) {
            var title = document.createElementNS(NS, 'title');
            title.textContent = g.f.names[i];
            line.appendChild(title);
          }
          svg.appendChild(line);
        }
      });
    });
  }

  // The strip: a column per frame (frames share a column when there are more than it has
  // pixels: the worst of them shows), a row per segment of the character, the frame shown
  // marked. Green within the threshold; above it red on a limb, orange on the torso and on a
  // frame between two keys of the take (shown, not judged); grey where the frame has no figure.
  var strip = document.getElementById('error-strip');
  var stripDraw = null;
  if (strip && d.bones.length > 0) {
    var ctx = strip.getContext('2d');
    var left = 260, top = 14, rowH = 12;
    var cols = Math.max(1, strip.width - left - 4);
    var perCol = Math.max(1, Math.ceil(n / cols));
    var colW = Math.max(1, Math.min(12, Math.floor(cols / Math.ceil(n / perCol))));
    var worst = function (b, k) {
      var dir = b.dir[k];
      return dir === null || dir === undefined ? null : dir;
    };
    var colour = function (b, v, u) {
      if (v !== null && v > d.threshold) return b.limb ? '#d9342b' : '#f0a83c';
      if (u !== null && u !== undefined && u > d.threshold) return '#f0a83c';
      if (v === null && (u === null || u === undefined)) return '#e4e4e4';
      return '#8fd08f';
    };
    var degrees = function (v) { return v === null ? 'no segment' : v.toFixed(2) + '\u00b0'; };
    var base = document.createElement('canvas');
    base.width = strip.width; base.height = strip.height;
    var bctx = base.getContext('2d');
    bctx.fillStyle = '#fff'; bctx.fillRect(0, 0, base.width, base.height);
    bctx.font = '10px sans-serif'; bctx.fillStyle = '#222'; bctx.textBaseline = 'middle';
    d.bones.forEach(function (b, row) {
      var y = top + row * rowH;
      bctx.fillStyle = '#222';
      bctx.fillText(b.label, 2, y + rowH / 2, left - 6);
      for (var c = 0; c * perCol < n; ++c) {
        var v = null, u = null;  // the worst of the frames judged, of those between keys
        for (var f = c * perCol; f < Math.min(n, (c + 1) * perCol); ++f) {
          var k = keyOf(f);
          var e = k < 0 ? null : worst(b, k);
          if (e === null) continue;
          if (between[f]) u = u === null ? e : Math.max(u, e);
          else v = v === null ? e : Math.max(v, e);
        }
        bctx.fillStyle = colour(b, v, u);
        bctx.fillRect(left + c * colW, y + 1, Math.max(1, colW - (colW > 2 ? 1 : 0)), rowH - 2);
      }
    });
    stripDraw = function (frame) {
      ctx.drawImage(base, 0, 0);
      var x = left + Math.floor(frame / perCol) * colW;
      ctx.fillStyle = '#222';
      ctx.fillRect(x, 2, Math.max(2, colW), top - 4);
      ctx.strokeStyle = '#222'; ctx.lineWidth = 1;
      ctx.strokeRect(x - 0.5, top - 0.5, Math.max(2, colW) + 1, rowH * d.bones.length + 1);
      strip.setAttribute('data-marked', String(frame));
    };
    var frameAtX = function (x) {
      return Math.max(0, Math.min(n - 1, Math.floor((x - left) / colW) * perCol));
    };
    strip.addEventListener('mousemove', function (ev) {
      var r = strip.getBoundingClientRect();
      var x = ev.clientX - r.left, y = ev.clientY - r.top;
      var row = Math.floor((y - top) / rowH);
      if (x < left || row < 0 || row >= d.bones.length) { strip.title = ''; return; }
      var f = frameAtX(x), k = keyOf(f), b = d.bones[row];
      strip.title = b.label + ', frame ' + f + (k < 0 ? ': not measured' : ': ' + degrees(worst(b, k))) +
          (between[f] ? ' (between two keys: not judged)' : '');
    });
    strip.addEventListener('click', function (ev) {
      var r = strip.getBoundingClientRect();
      stop();
      show(frameAtX(ev.clientX - r.left));
    });
  }

  var view3d = null;
  var shown = 0;
  function show(f) {
    if (isNaN(f)) f = 0;
    f = Math.max(0, Math.min(n - 1, f));
    shown = f;
    slider.value = String(f);
    var k = keyOf(f);
    draw2d(k);
    if (stripDraw) stripDraw(f);
    if (view3d) view3d.show(f);
    var fr = d.frames[f];
    label.textContent = 'frame ' + f + ' of ' + n + ', ' + (f * d.seconds).toFixed(2) + ' s of ' +
        ((n - 1) * d.seconds).toFixed(2) + ' s, scene time ' + fr[0] + ' ticks, ' +
        (fr[1] < 0 ? 'no motion frame' : 'motion frame ' + fr[1]) + (k < 0 && d.keys.length > 0 ? ' (not measured)' : '') +
        (between[f] ? ', between two keys (not judged)' : '');
    document.body.setAttribute('data-frame', String(f));
  }
  slider.addEventListener('input', function () { stop(); show(parseInt(slider.value, 10)); });

  // Play: the frames at the take's own speed from the one shown, on the display's own clock.
  var playing = false, startedAt = 0, startFrame = 0;
  function stop() { playing = false; playButton.textContent = 'Play'; }
  function tick(now) {
    if (!playing) return;
    var f = startFrame + Math.floor((now - startedAt) / (d.seconds * 1000));
    if (f >= n) {
      if (loop.checked) { f = f % n; } else { show(n - 1); stop(); return; }
    }
    if (f !== shown) show(f);
    requestAnimationFrame(tick);
  }
  playButton.addEventListener('click', function () {
    if (playing) { stop(); return; }
    if (shown >= n - 1 && !loop.checked) show(0);
    playing = true;
    playButton.textContent = 'Pause';
    startFrame = shown;
    startedAt = performance.now();
    requestAnimationFrame(tick);
  });

  var q = new URLSearchParams(window.location.search).get('frame');
  var asked = q === null ? 0 : (/^-?[0-9]+$/.test(q) ? parseInt(q, 10) : NaN);
  show(asked);
  var note = document.getElementById('take-note');
  if (note && q !== null && (isNaN(asked) || asked !== shown)) {
    note.textContent = 'There is no frame ' + q + ' in this take (frames 0 to ' + (n - 1) +
        '): frame ' + shown + ' is shown.';
    note.hidden = false;
  }

  // The 3D view: its script is held gzipped; the browser inflates it and runs it here.
  var holder = document.getElementById('view3d');
  var say = document.getElementById('view3d-note');
  var code = document.getElementById('view3d-code');
  function tell(text) { say.textContent = (say.textContent ? say.textContent + ' ' : '') + text; }
  function bytesOf(b64) {
    var s = atob(b64), out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; ++i) out[i] = s.charCodeAt(i);
    return out;
  }
  if (!holder) return;
  if (!code || code.textContent.trim() === '') { tell('The 3D view is not built into this dravolin-sim (it was built without npm).'); return; }
  if (typeof DecompressionStream === 'undefined') { tell('This browser cannot unpack the 3D view (no DecompressionStream).'); return; }
  var stream = new Blob([bytesOf(code.textContent.trim())]).stream().pipeThrough(new DecompressionStream('gzip'));
  new Response(stream).text().then(function (text) {
    var s = document.createElement('script');
    s.textContent = text;
    document.head.appendChild(s);
    var glb = document.getElementById('take-glb');
    view3d = window.DravolinView3D.start(holder, {
      every: 1, frameTime: d.seconds, character: d.character, motion: d.motion, keyOf: keyOf,
      glb: glb ? bytesOf(glb.textContent.trim()) : null,
    });
    view3d.show(shown);
    return view3d.ready.then(function (got) {
      holder.setAttribute('data-ready', got.mesh ? 'mesh' : 'bones');
      if (!d.character && !got.mesh) tell('Nothing to draw in 3D: no pose check and no mesh.');
    });
  }).catch(function (e) {
    holder.setAttribute('data-ready', 'failed');
    tell('The 3D view cannot run here: ' + e.message + '.');
  });
})();
)";

}  // namespace

// The script returns at once if the page has no take-data. Otherwise the slider, the Play loop, a
// click on the strip and ?frame=N go through show(f), which clamps f, finds its key and updates
// the 2D views, the strip's marker, the 3D view and the label together. Play works out the frame
// from the elapsed time, so a slow display skips frames instead of slowing the take. The strip is
// painted once onto a hidden canvas and copied for each frame shown. The 3D view starts later,
// once inflated, and then takes the frame shown at that moment.
std::string TakeScript() {
    // kTakeScript is local to this translation unit; this function is how ReportHtml gets the text
    // for the end of the page.
    return kTakeScript;
}

std::string PoseCheckVerdictHtml(const PoseCheck& c) {
    // A pose check may come without a verdict; the empty text lets HeadHtml call this for any
    // check.
    if (!c.verdict) return {};
    const Verdict& v = *c.verdict;
    // The class picks the green or the red background from PoseCheckStyle. The threshold printed
    // is the verdict's own, the same one Threshold returns for the strip and the table.
    return std::string("<p id=\"verdict\" class=\"") + (v.pass ? "pass" : "fail") +
           "\"><b>Verdict: " + Html(VerdictLine(v)) +
           "</b><br><span class=\"note\">The arms' and legs' segments, from the clavicle to the "
           "forearm and from the thigh to the foot, each against the motion's on the same side "
           "of the body, by where the bones stand: a segment more than " +
           Degrees(v.threshold) +
           " off its motion's at any key fails the take (--max-error). The torso is shown, not "
           "judged.</span></p>\n";
}

// Returns the take as separate pieces: the visible part first, then up to three data elements.
// They stay apart so that ReportHtml can move them into the page without joining them, since the
// figures, the mesh and the 3D script can be large.
std::vector<std::string> TakeHtml(const Record& r) {
    const PlayerFrames p = FramesOf(r);
    // Without frames there is no take-data element either, so the page's script stops at its first
    // test.
    if (p.frames.empty()) return {};
    std::vector<std::string> parts;
    std::string out = "<h2>The take</h2>\n" + TakeSummaryHtml(r, p);
    // The list is not empty at this point, so the slider's maximum, the number of frames less one,
    // does not wrap. The script reads the slider, button, check box, label and note by these ids.
    out +=
        "<div id=\"player\"><button type=\"button\" id=\"take-play\">Play</button>"
        "<label><input type=\"checkbox\" id=\"take-loop\" checked> loop</label>"
        "<input type=\"range\" id=\"take-slider\" min=\"0\" max=\"" +
        std::to_string(p.frames.size() - 1) +
        "\" step=\"1\" value=\"0\"><span id=\"take-label\"></span></div>\n"
        "<p class=\"error\" id=\"take-note\" hidden></p>\n";
    // The same condition under which TakeJson writes the two figures. The legend, the two 2D views
    // and the strip depend on it, so the page does not offer drawings it has no data for.
    if (r.poseCheck && !r.poseCheck->errors.keys.empty()) {
        char scale[32];
        // Three significant digits: a scale of 0.98765 is shown as 0.988.
        std::snprintf(scale, sizeof scale, "%.3g", r.poseCheck->motionScale);
        out +=
            "<p class=\"legend\"><span><svg class=\"swatch\" width=\"28\" height=\"8\"><line "
            "class=\"char-bone side-l\" x1=\"2\" y1=\"4\" x2=\"26\" y2=\"4\" stroke-width=\"5\"/>"
            "</svg> character, left</span><span><svg class=\"swatch\" width=\"28\" height=\"8\">"
            "<line class=\"char-bone side-r\" x1=\"2\" y1=\"4\" x2=\"26\" y2=\"4\" "
            "stroke-width=\"5\"/></svg> character, right</span><span><svg class=\"swatch\" "
            "width=\"28\" height=\"8\"><line class=\"motion-halo\" x1=\"2\" y1=\"4\" x2=\"26\" "
            "y2=\"4\" stroke-width=\"4\"/><line class=\"motion-bone side-l\" x1=\"2\" y1=\"4\" "
            "x2=\"26\" y2=\"4\" stroke-width=\"1.5\"/></svg> motion (thin, drawn over the "
            "character), scaled &times;" +
            std::string(scale) + " to the character's height, hips on its hips</span></p>\n";
    }
    // Placed with or without a pose check, since the 3D view can also draw the take's mesh. The
    // note starts with the record's own remark, and the script adds its messages after it instead
    // of replacing it.
    out +=
        "<div class=\"views\">\n<figure><figcaption>3D: drag to turn, wheel to "
        "zoom</figcaption><div id=\"view3d\"></div><p id=\"view3d-note\">" +
        Html(r.takeGlbNote) + "</p></figure>\n";
    // The width and height attributes are needed: the script reads them to fit both figures into
    // the view at one scale. The elements start empty, and the lines are redrawn for each frame.
    if (r.poseCheck && !r.poseCheck->errors.keys.empty()) {
        out +=
            "<figure><figcaption>Front</figcaption><svg class=\"view\" id=\"view-front\" "
            "xmlns=\"http://www.w3.org/2000/svg\" width=\"360\" height=\"420\"></svg></figure>\n"
            "<figure><figcaption>Side, from the character's left</figcaption><svg class=\"view\" "
            "id=\"view-side\" xmlns=\"http://www.w3.org/2000/svg\" width=\"360\" "
            "height=\"420\"></svg></figure>\n";
    }
    out += "</div>\n";
    if (r.poseCheck && !r.poseCheck->errors.keys.empty()) {
        const PoseCheck& c = *r.poseCheck;
        // The number of strip rows, taken with the same test as TakeJson's bones. It sets the
        // canvas height, 16 + 12 per row: the script leaves 14 above the rows and makes each 12
        // high, so 20 rows need 14 + 240, and 256 leaves 2 for the frame drawn around them.
        const std::size_t rows = static_cast<std::size_t>(
            std::count_if(c.errors.bones.begin(), c.errors.bones.end(), HasSegment));
        // With no segment to show, the heading, the canvas and the table are left out; the script
        // tests for the canvas before drawing on it.
        if (rows > 0)
            out +=
                "<h3>How far each segment is from its motion, over the whole take</h3>\n<p>Per "
                "segment of the character (a row) and frame (a column): the angle between where "
                "the segment points and where the motion's segment on the same side points; red "
                "above " +
                Degrees(Threshold(c)) +
                " on the limbs, orange on the torso (shown, not judged), grey where the frame "
                "has no figure to measure against. A row names the character's bone, the joint it "
                "is by where it stands and, where the mapping differs, the joint it was mapped "
                "to. Click to go to a frame.</p>\n<canvas id=\"error-strip\" width=\"1000\" "
                "height=\"" +
                std::to_string(16 + 12 * rows) + "\"></canvas>\n" + ErrorSummaryHtml(c);
    }
    parts.push_back(std::move(out));
    // The type keeps the browser from running the element as a script; its text is read by id and
    // parsed.
    parts.push_back("<script type=\"application/json\" id=\"take-data\">" +
                    ScriptSafe(TakeJson(p, r.poseCheck)) + "</script>\n");
    // Left out when the session has no mesh; the script then passes null to the 3D view. Base64
    // contains no "<", so ScriptSafe is not needed.
    if (!r.takeGlb.empty())
        parts.push_back("<script type=\"application/octet-stream\" id=\"take-glb\">" +
                        Base64(r.takeGlb) + "</script>\n");
    // Written even when the build holds no 3D script: the script finds the element empty and tells
    // the reader so.
    parts.push_back(std::string("<script type=\"application/octet-stream\" id=\"view3d-code\">") +
                    kView3dGzipBase64 + "</script>\n");
    return parts;
}

std::string PoseCheckBonesHtml(const PoseCheck& c) {
    // No bones, no table; MappingHtml makes the same test before it writes the heading.
    if (c.sceneBones.empty()) return {};
    // A large rig's unmapped bones are thousands of rows saying the same: counted, not listed
    // (session.json lists them all).
    constexpr std::size_t kListedBones = 500;
    // Up to 500 bones are listed in full. Above that only the unmapped ones are dropped: of 600
    // bones with 40 of another status, 40 rows are written and 560 are counted.
    const bool all = c.sceneBones.size() <= kListedBones;
    std::string out =
        "<table id=\"scene-bones\"><tr><th>scene bone</th><th>status</th><th>device "
        "joint</th><th>matched by</th></tr>\n";
    // Stays 0 for a rig listed in full, which keeps the closing sentence off the page.
    std::size_t unlisted = 0;
    for (const SceneBoneRow& r : c.sceneBones) {
        if (!all && r.status == "unmapped") {
            ++unlisted;
            continue;
        }
        // The status is also the row's class, so a style can address the rows by it. A bone
        // without a joint or without a reason for its match shows a dash in that column.
        out += "<tr class=\"" + r.status + "\"><td>" + Html(r.bone) + "</td><td>" + r.status +
               "</td><td>" + (r.joint.empty() ? "&ndash;" : Html(r.joint)) + "</td><td>" +
               (r.matched.empty() ? "&ndash;" : r.matched) + "</td></tr>\n";
    }
    out += "</table>\n";
    if (unlisted > 0)
        out += "<p id=\"bones-left-out\">" + std::to_string(unlisted) +
               " unmapped bones are not listed here (session.json's sceneBones lists every "
               "bone).</p>\n";
    return out;
}

}  // namespace app
