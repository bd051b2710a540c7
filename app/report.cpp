// report.html: one self-contained page showing a session.
#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/imports.h"
#include "app/in_parts.h"
#include "app/interrupt.h"
#include "app/outputs.h"
#include "sim/host/svg.h"

namespace app {
namespace {

// Fragments that are already markup, such as the drawings or a literal &ndash;, are appended
// without this call; escaping them would show their tags as text.
std::string Html(const std::string& s) {
    return sim::EscapeXml(s);
}

// The format must take exactly one double. buf has room for 47 characters and the terminator, and
// snprintf cuts longer output at that size instead of writing past it.
std::string Fmt(const char* format, double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// The class names are shared with the builders below: on and off come from Cell, normal from
// CausedHtml, folded from StepsHtml, pair from KeysHtml. Renaming one here means renaming it
// there.
const char* kStyle = R"(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.6em; }
table { border-collapse: collapse; } td, th { border: 1px solid #ccc; padding: 2px 8px; font-size: 0.9em; }
td.on { background: #d8f0d8; } td.off { color: #999; }
.pair { display: flex; gap: 1em; } figure { margin: 0; } figcaption { font-size: 0.85em; color: #555; }
pre { background: #f4f4f4; padding: 0.5em; max-height: 24em; overflow: auto; font-size: 0.8em; }
.error { color: #a00; font-weight: bold; } #slider { width: 30em; } .normal { color: #888; }
tr.folded td { color: #444; background: #f7f7f7; }
)";

// Drives the blocks made by KeysHtml: show(n) clamps n, unhides that block alone and reads its
// data-frame and data-time for the label. The slider, the Play timer and ?key=N go through show,
// so they agree on the key shown. With 4 keys, ?key=9 is clamped to 3, and since 9 differs from 3
// the note is filled in. Without a slider or keys it returns before touching the page.
const char* kScript = R"(
(function () {
  var keys = document.querySelectorAll('div.key');
  var slider = document.getElementById('slider');
  var label = document.getElementById('keylabel');
  if (!slider || keys.length === 0) return;
  var shown = 0, timer = null;
  function show(n) {
    if (isNaN(n)) n = 0;
    n = Math.max(0, Math.min(keys.length - 1, n));
    shown = n;
    for (var i = 0; i < keys.length; ++i) keys[i].hidden = (i !== n);
    slider.value = String(n);
    var k = keys[n];
    label.textContent = 'key ' + n + ' of ' + keys.length + ': motion frame ' +
        k.getAttribute('data-frame') + ', time ' + k.getAttribute('data-time') + ' ticks';
    document.body.setAttribute('data-key', String(n));
  }
  slider.addEventListener('input', function () { show(parseInt(slider.value, 10)); });
  // Play steps through the snapshots from the one shown, and stops at the last.
  var play = document.getElementById('play');
  function stop() { clearInterval(timer); timer = null; play.textContent = 'Play'; }
  if (play) play.addEventListener('click', function () {
    if (timer !== null) { stop(); return; }
    if (shown >= keys.length - 1) show(0);
    play.textContent = 'Pause';
    timer = setInterval(function () {
      if (shown >= keys.length - 1) { stop(); return; }
      show(shown + 1);
    }, 400);
  });
  // ?key=N opens at key N; one the session does not have is said, and the
  // nearest key shown.
  var q = new URLSearchParams(window.location.search).get('key');
  var asked = q === null ? 0 : (/^-?[0-9]+$/.test(q) ? parseInt(q, 10) : NaN);
  show(asked);
  var note = document.getElementById('keynote');
  if (note && q !== null && (isNaN(asked) || asked !== shown)) {
    note.textContent = 'There is no key ' + q + ' in this session (keys 0 to ' +
        (keys.length - 1) + '): key ' + shown + ' is shown.';
    note.hidden = false;
  }
})();
)";

// The fold over the comma appends the parts left to right straight into out, so no joined
// temporary is built. A part must be something std::string::append takes by itself, a string or a
// C string; numbers go through std::to_string first.
template <class... Parts>
void Append(std::string& out, const Parts&... parts) {
    (out.append(parts), ...);
}

const char* Cell(bool on) {
    return on ? "<td class=\"on\">enabled</td>" : "<td class=\"off\">disabled</td>";
}

// A step for the time axis giving at most about eight ticks over span s.
double TickStep(double span) {
    // The steps rise, so the first that fits is the finest allowed. A span of 12 s fails at 1.0
    // (12 intervals) and takes 2.0 (6 intervals). The test counts intervals: a span of 16 s also
    // takes 2.0 and gets nine marks, 0 to 16.
    for (double step : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0, 60.0, 120.0, 300.0, 600.0})
        if (span / step <= 8) return step;
    // Reached for spans above 4800 s (8 times 600). The step no longer grows here, so the number
    // of ticks does: 12000 s gives 10 intervals.
    return 1200.0;
}

// The latency of each pose shown, over the capture's time (seconds from
// "Capture Start"), with its p50 and p99 as dashed lines, each labelled.
std::string LatencyPlot(const LatencyFigures& l, double captureSeconds) {
    // The plot area runs from x 52 to 584 and from y 12 to 190. The left margin holds the ms
    // labels, the 96 on the right the p50 and p99 labels, and the 40 below the tick labels and the
    // axis title.
    const int w = 680, h = 230;
    const double x0 = 52, x1 = w - 96, y0 = 12, y1 = h - 40;
    // The 15% keeps the highest sample off the upper edge. The floor of 1e-3 keeps Y from dividing
    // by zero when the samples are all 0.
    const double top = std::max(1e-3, l.max * 1.15);
    // The same floor for X, for a capture of zero length.
    double span = std::max(captureSeconds, 1e-3);
    // A pose stamped after the capture's stated length still falls inside the plot. Only the last
    // time is looked at, so the times have to be in rising order.
    if (!l.atSeconds.empty()) span = std::max(span, l.atSeconds.back());
    // X and Y hold span and top by reference and are first called after both are final. With a
    // span of 10 s, t = 5 gives 52 + 0.5 * 532 = 318.0.
    const auto X = [&](double t) { return Fmt("%.1f", x0 + t / span * (x1 - x0)); };
    // SVG's y grows downwards, so the value is subtracted from the lower edge: 0 ms lies at 190
    // and top at 12.
    const auto Y = [&](double ms) { return Fmt("%.1f", y1 - ms / top * (y1 - y0)); };
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) +
                      "\" height=\"" + std::to_string(h) + "\" id=\"latency\" font-size=\"11\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#fafafa\"/>\n";
    // The axes: latency up (ms), the capture's time along (s).
    out += "<line class=\"axis\" stroke=\"#444\" x1=\"" + X(0) + "\" y1=\"" + Y(0) + "\" x2=\"" +
           X(span) + "\" y2=\"" + Y(0) + "\"/>\n";
    out += "<line class=\"axis\" stroke=\"#444\" x1=\"" + X(0) + "\" y1=\"" + Y(0) + "\" x2=\"" +
           X(0) + "\" y2=\"" + Y(top) + "\"/>\n";
    // This label is the scale's upper end, headroom included, not the largest latency: a maximum
    // of 10 ms is labelled 11.5 ms.
    out += "<text x=\"4\" y=\"" + Y(top) + "\" dy=\"4\">" + Fmt("%.1f ms", top) + "</text>\n";
    out += "<text x=\"4\" y=\"" + Y(0) + "\" dy=\"4\">0 ms</text>\n";
    const double step = TickStep(span);
    // t is computed as i * step, so rounding does not add up from tick to tick. The 1e-9 saves the
    // last tick: with a span of 0.3, 3 * 0.1 comes out just above 0.3 and would be dropped without
    // it.
    for (int i = 0; i * step <= span + 1e-9; ++i) {
        const double t = i * step;
        out += "<line class=\"tick\" stroke=\"#444\" x1=\"" + X(t) + "\" x2=\"" + X(t) +
               "\" y1=\"" + Y(0) + "\" y2=\"" + Fmt("%.1f", y1 + 4) + "\"/>\n";
        // Steps below one second need the decimal; with "%.0f", ticks at 0.2 and 0.4 would both
        // read 0 s.
        out += "<text class=\"tick-label\" text-anchor=\"middle\" x=\"" + X(t) + "\" y=\"" +
               Fmt("%.1f", y1 + 16) + "\">" + Fmt(step < 1 ? "%.1f s" : "%.0f s", t) + "</text>\n";
    }
    out += "<text class=\"axis-title\" text-anchor=\"middle\" x=\"" + X(span / 2) + "\" y=\"" +
           std::to_string(h - 6) + "\">time since Capture Start</text>\n";
    std::string pts;
    const std::size_t n = l.samplesMs.size();
    // Without times, sample i of n goes at span * i / (n - 1): five samples over 8 s stand at 0,
    // 2, 4, 6 and 8. A lone sample goes to 0, because n - 1 would be a zero divisor.
    for (std::size_t i = 0; i < n; ++i) {
        // Older records without times are spread evenly.
        const double t =
            i < l.atSeconds.size()
                ? l.atSeconds[i]
                : (n > 1 ? span * static_cast<double>(i) / static_cast<double>(n - 1) : 0);
        pts += X(t) + "," + Y(l.samplesMs[i]) + " ";
    }
    // With no samples the points attribute is empty and the polyline draws nothing; the axes and
    // the two marks remain.
    out += "<polyline fill=\"none\" stroke=\"#225599\" stroke-width=\"1.5\" points=\"" + pts +
           "\"/>\n";
    // The name serves as the line's class, as the stem of its label's class and as the label's
    // visible text.
    struct Mark {
        const char* name;
        double ms;
        const char *colour, *dashes;
    };
    for (const Mark& m :
         {Mark{"p50", l.p50, "#cc5522", "4 3"}, Mark{"p99", l.p99, "#aa2288", "9 3"}}) {
        out += "<line class=\"" + std::string(m.name) + "\" stroke=\"" + m.colour +
               "\" stroke-dasharray=\"" + m.dashes + "\" x1=\"" + X(0) + "\" x2=\"" + X(span) +
               "\" y1=\"" + Y(m.ms) + "\" y2=\"" + Y(m.ms) + "\"/>\n";
        // The labels stand in the right margin, from x 590. The p99 text is raised by 2 and the
        // p50 text lowered by 10, so the two stay readable when the lines nearly meet.
        out += "<text class=\"" + std::string(m.name) + "-label\" fill=\"" + m.colour + "\" x=\"" +
               Fmt("%.1f", x1 + 6) + "\" y=\"" + Y(m.ms) + "\" dy=\"" +
               (std::string(m.name) == "p99" ? "-2" : "10") + "\">" + m.name + " " +
               Fmt("%.2f ms", m.ms) + "</text>\n";
    }
    out += "</svg>\n";
    return out;
}

}  // namespace

namespace {

// What a step caused, as its table cell shows it: its error, a failed expectation, message
// boxes, the device calls that failed (the plug-in's normal questions in grey, as such).
std::string CausedHtml(const StepRecord& s) {
    // Each fragment ends in a space, which separates it from the next, and a step that caused none
    // of these gives an empty string and so an empty cell.
    std::string caused;
    if (!s.ok) caused += "<span class=\"error\">" + Html(s.error) + "</span> ";
    // Checked apart from s.ok, since a step can run without error and still find something other
    // than it expected. held is read only when the step carries an expectation.
    if (s.expectation && !s.held)
        caused += "<span class=\"error\">expected " + Html(s.expected) + ", found " +
                  Html(s.found) + "</span> ";
    for (const BoxSeen& b : s.boxes) caused += "box &ldquo;" + Html(b.text) + "&rdquo; ";
    for (const FailedCallCount& f : s.failedCalls) {
        const std::string call = Html(f.operation) + " (" + std::to_string(f.code) + ") &times;" +
                                 std::to_string(f.count);
        // A non-empty expected text marks a failure as a normal answer: it is put in grey with
        // that text as tooltip too. Plain makes the same distinction, so a call shown in grey here
        // does not keep a step out of a run.
        if (f.expected.empty())
            caused += call + " ";
        else
            caused += "<span class=\"normal\" title=\"" + Html(f.expected) + "\">" + call +
                      ", the normal answer (" + Html(f.expected) + ")</span> ";
    }
    return caused;
}

// Whether a step is one of a plain run: it went as asked and caused nothing worth a row.
bool Plain(const StepRecord& s) {
    // A positive mappingWindows also keeps a step out of a run, although CausedHtml writes nothing
    // for it.
    if (!s.ok || (s.expectation && !s.held) || !s.boxes.empty() || s.mappingWindows > 0)
        return false;
    // all_of is true for an empty list, so a step without failed calls passes. Calls with a normal
    // answer pass too; one unexplained failure gives the step a row of its own.
    return std::all_of(s.failedCalls.begin(), s.failedCalls.end(),
                       [](const FailedCallCount& f) { return !f.expected.empty(); });
}

// A step's words; a word that is a number (frame 3, wait 50) is where two runs of one step may
// differ: "frame 3" and "frame 4" are the same step, "pad b1" and "pad b4" are not.
std::vector<std::string> Words(const std::string& text) {
    // Starts with one empty word so that back() is valid from the first character. Empty text
    // therefore yields one empty word, not an empty list.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == ' ') {
            // A new word is opened only after a non-empty one, so several spaces in a row count as
            // one. A trailing space leaves an empty last word.
            if (!out.back().empty()) out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}
// Digits alone count: "-3" and "0.5" are ordinary words, so steps that differ in such a value are
// different steps to RunAt.
bool IsNumber(const std::string& w) {
    return !w.empty() &&
           std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Numbers become "#", so "frame 3" and "frame 4" both give "frame # ", while "pad b1" keeps its
// b1. Two texts of equal shape have the same number of words, which RunText relies on.
std::string Shape(const std::string& text) {
    std::string out;
    for (const std::string& w : Words(text)) out += (IsNumber(w) ? std::string("#") : w) + ' ';
    return out;
}

// A folded row shows the panel after its last step only, so RunAt lets a step join when it left
// the same state and panel as its counterpart in the first period. Steps within one period may
// differ from each other.
bool SamePanel(const StepRecord& a, const StepRecord& b) {
    return a.state == b.state && a.panel.open == b.panel.open &&
           a.panel.boneSettings == b.panel.boneSettings &&
           a.panel.captureStart == b.panel.captureStart &&
           a.panel.captureStop == b.panel.captureStop && a.panel.reset == b.panel.reset &&
           a.panel.accelerometer == b.panel.accelerometer;
}

// A run of the same steps (period steps, repeated times) from step `from`; the longest at
// that place, ties to the shorter period; times 1 when none repeats.
struct Run {
    // The default, one step once, stands for no run; StepsHtml tests times > 1 to tell the two
    // apart.
    std::size_t period = 1, times = 1;
};
// Tries periods of 1 to 8 steps and, for each, counts how often the first period repeats directly
// after itself. The caller makes sure that the step at from has a line number; the steps compared
// with the first period are checked for theirs here.
Run RunAt(const std::vector<StepRecord>& steps, std::size_t from) {
    // Two repeats are left as separate rows; folding starts at three.
    constexpr std::size_t kLongestPeriod = 8, kFewestTimes = 3;
    Run best;
    for (std::size_t p = 1; p <= kLongestPeriod && from + 2 * p <= steps.size(); ++p) {
        std::size_t times = 1;
        bool plain = true;
        // The first period is checked once here, so the comparison below needs Plain for the later
        // step alone.
        for (std::size_t k = 0; k < p && plain; ++k) plain = Plain(steps[from + k]);
        if (!plain) continue;
        // times counts the periods matched so far and is also the offset of the next candidate.
        // The loop ends at the first period that differs or would run past the last step, so an
        // incomplete repeat at the end stays outside the run.
        for (;; ++times) {
            const std::size_t at = from + times * p;
            if (at + p > steps.size()) break;
            bool same = true;
            for (std::size_t k = 0; k < p && same; ++k) {
                const StepRecord& a = steps[from + k];
                const StepRecord& b = steps[at + k];
                // Each candidate is compared with the first period, not with the one before it. A
                // step with no line number cannot be a repeat, because the folded row gives a
                // range of lines.
                same = Plain(b) && b.line > 0 && Shape(a.text) == Shape(b.text) && SamePanel(a, b);
            }
            if (!same) break;
        }
        // Strictly greater, so equal coverage keeps the shorter period: twelve like steps give 12
        // times 1, and the later 6 times 2 does not replace it. Four rounds of wait and pad fail
        // at period 1 and are found at period 2, covering 8 steps.
        if (times >= kFewestTimes && times * p > best.times * best.period) best = {p, times};
    }
    return best;
}

// The text of step k of a run, its numbers shown as first ... last over the run where they
// change (frame 0&hellip;19).
std::string RunText(const std::vector<StepRecord>& steps, std::size_t from, const Run& run,
                    std::size_t k) {
    // Compares step k of the first period with step k of the last. For 20 repeats of period 2
    // starting at step 10, step 1 is read at 11 and at 10 + 19 * 2 + 1 = 49. RunAt required equal
    // shapes, so the words line up and differ in numbers alone.
    const std::vector<std::string> first = Words(steps[from + k].text);
    const std::vector<std::string> last =
        Words(steps[from + (run.times - 1) * run.period + k].text);
    std::string out;
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (i > 0) out += ' ';
        out += Html(first[i]);
        if (i < last.size() && last[i] != first[i]) out += "&hellip;" + Html(last[i]);
    }
    return out;
}

// Both branches fill five columns, five cells or one spanning five, so the cell that follows stays
// under "what it caused".
void PanelCells(std::string& out, const StepRecord& s) {
    if (s.panel.open) {
        Append(out, Cell(s.panel.boneSettings), Cell(s.panel.captureStart),
               Cell(s.panel.captureStop), Cell(s.panel.reset), "<td>",
               s.panel.accelerometer ? "ticked" : "clear", "</td>");
    } else {
        out += "<td colspan=\"5\" class=\"off\">page closed</td>";
    }
}

}  // namespace

// The table of steps, a row a step: what the panel showed after each. A run of the same
// steps that went as asked (a wait and a pad press per frame, say) is one row.
std::string StepsHtml(const Record& r) {
    std::string out;
    // An estimate that avoids repeated regrowth on long sessions; a wrong guess costs time, not
    // correctness.
    out.reserve(256 + 320 * r.steps.size());
    out +=
        "<h2>Steps</h2>\n<table id=\"states\"><tr><th>line</th><th>step</th><th>state</th>"
        "<th>Bone Settings...</th><th>Capture Start</th><th>Capture Stop</th>"
        "<th>Bone Settings Reset</th><th>Accelerometer</th><th>what it caused</th></tr>\n";
    // i moves inside the body, by one for an ordinary step and by the whole run for a folded one,
    // so no step is listed twice or skipped.
    for (std::size_t i = 0; i < r.steps.size();) {
        const StepRecord& s = r.steps[i];
        // A step with no line number does not start a run and gets its own row with an empty line
        // cell.
        const Run run = s.line > 0 ? RunAt(r.steps, i) : Run{};
        if (run.times > 1) {
            // The run's last step supplies the row's closing line, state and panel. With i = 10, 4
            // times and period 2 it is step 17.
            const StepRecord& end = r.steps[i + run.times * run.period - 1];
            std::string text;
            for (std::size_t k = 0; k < run.period; ++k)
                text += (k == 0 ? "" : " &middot; ") + RunText(r.steps, i, run, k);
            Append(out, "<tr class=\"folded\" data-steps=\"",
                   std::to_string(run.times * run.period), "\"><td>", std::to_string(s.line),
                   "&ndash;", std::to_string(end.line), "</td><td>", std::to_string(run.times),
                   " &times; ", text, "</td><td>", Html(end.state), "</td>");
            PanelCells(out, end);
            // Only the last step's effects are written. The steps before it were Plain, so what is
            // left out is at most calls with a normal answer.
            Append(out, "<td>", CausedHtml(end), "</td></tr>\n");
            i += run.times * run.period;
            continue;
        }
        Append(out, "<tr><td>", s.line > 0 ? std::to_string(s.line) : std::string(), "</td><td>",
               Html(s.text), "</td><td>", Html(s.state), "</td>");
        PanelCells(out, s);
        Append(out, "<td>", CausedHtml(s), "</td></tr>\n");
        ++i;
    }
    out += "</table>\n";
    return out;
}

// The keys' drawings, a block a key (hidden but the first): most of the
// page, made in parts on several threads and kept as those parts.
std::vector<std::string> KeysHtml(const Record& r) {
    // The smaller size keeps i valid in both lists. motionSvgs is not counted in and gets its own
    // bounds checks below.
    const std::size_t n = std::min(r.sceneSvgs.size(), r.keys.size());
    // Escaped once before the parts start; they share it for reading.
    const std::string viewport = Html(r.viewport);
    // The callback gets a range [from, to) and a string of its own. It reads the record and
    // numbers the blocks by their place in the whole list, so its output does not depend on when
    // the other parts are made.
    return InPartsList(n, 64, [&](std::size_t from, std::size_t to, std::string& out) {
        // The drawings are measured first so that out is allocated once rather than regrown and
        // copied while large texts are added; 512 allows for the markup around them.
        std::size_t room = 0;
        for (std::size_t i = from; i < to; ++i)
            room += 512 + r.sceneSvgs[i].size() +
                    (i < r.motionSvgs.size() ? r.motionSvgs[i].size() : 0);
        out.reserve(room);
        for (std::size_t i = from; i < to; ++i) {
            const KeyRecord& k = r.keys[i];
            // The first block is visible without the script. kScript finds the blocks by class in
            // document order, so block i must be the i-th written.
            Append(out, "<div class=\"key\" id=\"key-", std::to_string(i), "\" data-frame=\"",
                   std::to_string(k.frame), "\" data-time=\"", std::to_string(k.time), "\"",
                   i == 0 ? "" : " hidden", ">\n<div class=\"pair\">\n");
            Append(out, "<figure class=\"scene\"><figcaption>Scene, ", viewport, " viewport, time ",
                   std::to_string(k.time));
            if (!k.label.empty()) Append(out, " (", Html(k.label), ")");
            // The drawing is markup and goes in unescaped. An empty one leaves a sentence in its
            // place, whose "see above" points to the pictures note that ReportHtml writes before
            // the keys.
            Append(out, k.applied ? "" : " (pose not applied)", "</figcaption>\n",
                   r.sceneSvgs[i].empty() ? "<p class=\"left-out\">This snapshot's picture is left "
                                            "out (see above).</p>\n"
                                          : r.sceneSvgs[i],
                   "</figure>\n");
            // A missing or empty motion drawing drops the whole figure, leaving the scene alone in
            // the pair.
            if (i < r.motionSvgs.size() && !r.motionSvgs[i].empty())
                Append(out, "<figure class=\"motion\"><figcaption>Motion frame ",
                       std::to_string(k.frame), ", same view</figcaption>\n", r.motionSvgs[i],
                       "</figure>\n");
            out += "</div>\n</div>\n";
        }
    });
}

namespace {

// The page's head and the session in one paragraph each: what ran, its
// error, an interruption, the pose check's warnings, the reopened scene.
std::string HeadHtml(const Record& r) {
    // The blocks run from the verdict down to the reopened scene, and those that do not apply to
    // the session are left out. The body element opened here is closed by ReportHtml.
    std::string out;
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    out += "<title>dravolin-sim " + Html(r.command) + " session</title>\n";
    // Both sheets share one style element. PoseCheckStyle comes second, so its rules win over
    // kStyle's where they are equally specific.
    out += "<style>" + std::string(kStyle) + PoseCheckStyle() + "</style></head>\n<body>\n";
    out += "<h1>DRAVOLIN Plugin session: " + Html(r.command) + "</h1>\n";
    // The top of the page, right under the title, is the session's verdict's place.
    if (r.poseCheck) out += PoseCheckVerdictHtml(*r.poseCheck);
    if (!r.script.empty() && r.command == "run")
        out += "<p>Script <b>" + Html(r.script) + "</b>.</p>\n";
    out += "<p>Skeleton <b>" + Html(r.skeleton.empty() ? "none" : r.skeleton) + "</b>, motion <b>" +
           Html(r.motion.empty() ? "none" : r.motion) + "</b>, " + std::to_string(r.devices) +
           " device(s).</p>\n";
    out += ImportsHtml(r.imports);
    if (!r.error.empty()) out += "<p class=\"error\" id=\"error\">" + Html(r.error) + "</p>\n";
    // Zero means the session was not interrupted; another value is turned into a name for the
    // reader.
    if (r.interrupted != 0)
        out += "<p class=\"error\" id=\"interrupted\">Interrupted by " +
               std::string(interrupt::Name(r.interrupted)) +
               ": the session ended early, as Escape ends a capture; what it did until then is "
               "below.</p>\n";
    if (r.poseCheck) out += PoseCheckWarningsHtml(*r.poseCheck);
    if (r.reload) {
        out += "<p id=\"reload\">Saved scene opened again in a fresh host: the panel shows <b>" +
               Html(r.reload->state) + "</b>, " +
               (r.reload->mappingWindowOpened ? "the mapping window was opened"
                                              : "without the mapping window") +
               ".</p>\n";
    }
    return out;
}

// What each capture felt like in real time (not for the manual clock's sessions).
std::string CapturesHtml(const Record& r) {
    std::string out;
    for (const CaptureRecord& c : r.captures) {
        // The command is the same for the whole record, so this leaves at the first capture and
        // the result is empty for pose and demo.
        if (r.command == "pose" || r.command == "demo") break;  // the manual clock: no feel
        // cpuShare is a fraction: 0.25 is shown as 25.0%.
        out += "<h2>What the user feels (capture from line " + std::to_string(c.line) +
               ")</h2>\n<p>Capture of " + Fmt("%.2f", c.seconds) +
               " s: " + std::to_string(c.ticks) + " ticks, " + std::to_string(c.applies) +
               " applied poses, " + std::to_string(c.redraws) + " redraws, CPU share " +
               Fmt("%.1f%%", c.cpuShare * 100) + ".</p>\n";
        if (c.latency) {
            out += "<p>Pose copy to scene: p50 " + Fmt("%.2f", c.latency->p50) + " ms, p99 " +
                   Fmt("%.2f", c.latency->p99) + " ms, max " + Fmt("%.2f", c.latency->max) +
                   " ms over " + std::to_string(c.latency->samplesMs.size()) +
                   " poses (dashed: p50, p99).</p>\n" + LatencyPlot(*c.latency, c.seconds);
        } else {
            out += "<p>No latency records were available.</p>\n";
        }
    }
    return out;
}

std::string PagePicturesHtml(const Record& r) {
    // Without pictures the heading is left out too.
    if (r.pagePictures.empty()) return {};
    std::string out = "<h2>The page as Windows drew it</h2>\n<div class=\"pages\">\n";
    for (const auto& [state, file] : r.pagePictures)
        out += "<figure><figcaption>" + Html(state) + "</figcaption><img src=\"" + Html(file) +
               "\" alt=\"the page, " + Html(state) + "\"></figure>\n";
    return out + "</div>\n";
}

// The mapping table: each device joint's scene bone and motion joint, and
// how each was matched (by its name, by the skeleton's topology, or by a
// mapping file); then the scene's bones.
std::string MappingHtml(const Record& r) {
    std::string out =
        "<h2>Mapping</h2>\n<table id=\"mapping\"><tr><th>device joint</th><th>scene bone</th>"
        "<th>motion joint</th><th>bone matched by</th><th>motion joint matched by</th></tr>\n";
    // Looks up how a scene bone was matched. It stays empty without a pose check, and the rows
    // then show a dash in that column.
    std::map<std::string, std::string> boneMatched;
    if (r.poseCheck)
        for (const SceneBoneRow& b : r.poseCheck->sceneBones) boneMatched[b.bone] = b.matched;
    const auto matched = [](const std::string& how) {
        return "<td>" + (how.empty() ? std::string("&ndash;") : how) + "</td>";
    };
    // The two lists are paired by index up to the longer one, so they must hold the device joints
    // in the same order. With 20 mapping entries and 24 sources, the last four rows take their
    // joint from deviceSource and show a dash as scene bone.
    for (std::size_t i = 0; i < std::max(r.mapping.size(), r.deviceSource.size()); ++i) {
        const std::string joint =
            i < r.mapping.size() ? r.mapping[i].first : r.deviceSource[i].first;
        const std::string bone = i < r.mapping.size() ? r.mapping[i].second : "";
        const std::string src = i < r.deviceSource.size() ? r.deviceSource[i].second : "";
        std::string srcHow;
        if (r.poseCheck && i < r.poseCheck->sourceMatched.size())
            srcHow = r.poseCheck->sourceMatched[i].second;
        // Looking up a bone the pose check does not list adds an empty entry to the map, which
        // matched shows as a dash; an unmapped joint skips the lookup.
        out += "<tr><td>" + Html(joint) + "</td><td>" + (bone.empty() ? "&ndash;" : Html(bone)) +
               "</td><td>" + (src.empty() ? "&ndash;" : Html(src)) + "</td>" +
               matched(bone.empty() ? "" : boneMatched[bone]) + matched(srcHow) + "</tr>\n";
    }
    out += "</table>\n";
    if (r.poseCheck && !r.poseCheck->sceneBones.empty())
        out += "<h2>Scene bones</h2>\n" + PoseCheckBonesHtml(*r.poseCheck);
    return out;
}

// The message boxes, and the last of the debug lines.
std::string BoxesAndDebugHtml(const Record& r) {
    std::string out = "<h2>Message boxes</h2>\n";
    if (r.messageBoxes.empty()) {
        out += "<p>None.</p>\n";
    } else {
        out += "<ul id=\"boxes\">\n";
        for (const auto& b : r.messageBoxes)
            out += "<li>&ldquo;" + Html(b.text) + "&rdquo; &mdash; " + Html(b.caption) + "</li>\n";
        out += "</ul>\n";
    }
    constexpr std::size_t kLines = 200;
    out += "<h2>Debug output (" + std::to_string(r.debugLines.size()) + " lines" +
           (r.debugLines.size() > kLines ? ", the last " + std::to_string(kLines) : std::string()) +
           ")</h2>\n<pre id=\"debug\">";
    // The comparison comes first because the sizes are unsigned: 80 lines minus 200 would wrap to
    // a huge start. With 1500 lines the loop starts at 1300.
    const std::size_t from = r.debugLines.size() > kLines ? r.debugLines.size() - kLines : 0;
    // A vector keeps the meanings in the order in which their lines appear; with at most 200 lines
    // the linear search below is cheap.
    std::vector<std::pair<std::string, std::string>> meanings;  // line, what it means
    for (std::size_t i = from; i < r.debugLines.size(); ++i) {
        // A copy, since a line without a newline gets one; otherwise two entries would run
        // together in the pre block.
        std::string l = r.debugLines[i];
        if (l.empty() || l.back() != '\n') l += '\n';
        out += Html(l);
        const std::string why = ExplainDebugLine(l);
        // Repeats are judged by the meaning, not by the line: two different lines with one
        // explanation give a single entry, quoting the first of them without its newline.
        if (!why.empty() && std::none_of(meanings.begin(), meanings.end(),
                                         [&](const auto& m) { return m.second == why; }))
            meanings.emplace_back(l.substr(0, l.size() - 1), why);
    }
    out += "</pre>\n";
    if (!meanings.empty()) {
        out += "<ul id=\"debug-meanings\">\n";
        for (const auto& [line, why] : meanings)
            out += "<li><code>" + Html(line) + "</code>: " + Html(why) + "</li>\n";
        out += "</ul>\n";
    }
    return out;
}

}  // namespace

// Returns the page as pieces that form one document when written in order with nothing between
// them. Three tasks build the large pieces while this thread writes the rest, and each get()
// stands where its piece belongs on the page, so the order does not depend on which task ends
// first.
std::vector<std::string> ReportHtml(const Record& r) {
    // The large parts only read the record: they are made while the rest is.
    auto takeHtml = std::async(std::launch::async, [&r] { return TakeHtml(r); });
    auto stepsHtml = std::async(std::launch::async, [&r] { return StepsHtml(r); });
    auto keysHtml = std::async(std::launch::async, [&r] { return KeysHtml(r); });
    std::string out = HeadHtml(r);

    // The page is tens of megabytes for a long session: its large parts
    // (the take, the keys' drawings, the steps) stay parts of their own,
    // written one after another, and are never copied into one text.
    std::vector<std::string> parts;
    // Whatever out has gathered goes in before text, which keeps the page's order. out is then
    // assigned a fresh string, because a moved-from string has no specified content to append to.
    const auto part = [&](std::string text) {
        parts.push_back(std::move(out));
        parts.push_back(std::move(text));
        out = std::string();
    };
    // As part, for a list: the gathered text first, then the pieces in their own order. An empty
    // list still pushes the gathered text.
    const auto allParts = [&](std::vector<std::string> texts) {
        parts.push_back(std::move(out));
        for (std::string& t : texts) parts.push_back(std::move(t));
        out = std::string();
    };
    allParts(takeHtml.get());
    out += "<h2>Snapshots</h2>\n";
    // The keys' task has run in this case as well; its result is not fetched, and its future waits
    // for it on return.
    if (r.sceneSvgs.empty()) {
        out += "<p>No snapshots were taken.</p>\n";
    } else {
        // The slider's range is 0 to one less than the number of drawings; the branch guarantees
        // at least one, so the subtraction does not wrap. kScript finds the slider, the button,
        // the label and the note by these ids.
        out += "<p>The scene through the " + Html(r.viewport) +
               " viewport and the motion's own pose at each <code>snapshot</code> step.</p>\n" +
               (r.picturesNote.empty()
                    ? std::string()
                    : "<p id=\"pictures-note\">" + Html(r.picturesNote) + "</p>\n") +
               "<p><input type=\"range\" id=\"slider\" min=\"0\" max=\"" +
               std::to_string(r.sceneSvgs.size() - 1) +
               "\" step=\"1\" value=\"0\"> <button type=\"button\" id=\"play\">Play</button> "
               "<span id=\"keylabel\"></span></p>\n<p class=\"error\" id=\"keynote\" "
               "hidden></p>\n";
        allParts(keysHtml.get());
    }
    if (!r.restSvg.empty()) {
        out += "<h2>Rest pose of the skeleton</h2>\n<figure class=\"rest\">" + r.restSvg +
               "</figure>\n";
    }
    out += CapturesHtml(r) + PagePicturesHtml(r);
    part(stepsHtml.get());
    out += MappingHtml(r) + BoxesAndDebugHtml(r);
    // The scripts come last because they look up elements as they run, so what they need must
    // already be parsed. Each is wrapped in a function of its own: names such as slider and shown
    // do not clash, and an early return in the first does not stop the second.
    out += "<script>" + TakeScript() + std::string(kScript) + "</script>\n</body></html>\n";
    parts.push_back(std::move(out));
    return parts;
}

}  // namespace app
