// Script steps, expectations: judged at once, on what the steps before left,
// from what a user sees (the page, message boxes, debug lines, the scene).
#include <algorithm>

#include "app/devices.h"
#include "app/pose_error.h"
#include "app/session.h"
#include "app/snapshots.h"
#include "app/steps.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"

namespace app {
namespace {

using script::ParseContext;
using script::Step;

// The name must match exactly, case included. A wrong one is refused at parse time with the list
// of valid names, rather than failing later as a state that never comes.
bool ParseState(ParseContext& c, Step& s) {
    const auto& names = script::StateNames();
    const std::string& name = s.words[0].text;
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        std::string list;
        // The comma goes in front of each name but the first, so the list has none at its end.
        for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
        return c.Error("expect state: '" + name + "' is not a capture state (" + list + ")");
    }
    s.args = name;
    return true;
}

Flow RunState(Session& s, const Step& step) {
    const std::string& want = Args<std::string>(step);
    const std::string state = s.ObserveState();
    s.Expect(state == want, "state " + want, state);
    return Flow::Now;
}

// Shared by `expect enabled` and `expect disabled`. A closed page or a missing control fails both:
// a control that is not there does not count as greyed out.
Flow ExpectControl(Session& s, const std::string& label, bool enabled) {
    const std::string what = std::string(enabled ? "enabled" : "disabled") + " \"" + label + "\"";
    if (!s.PageOpen()) {
        s.Expect(false, what, "the page closed");
        return Flow::Now;
    }
    const auto c = s.Control(label);
    // on is false for a missing control as well, so the test of c in the next line is what keeps
    // it from passing as disabled.
    const bool on = c && c->enabled;
    s.Expect(c && on == enabled, what, !c ? "no such control" : on ? "enabled" : "disabled");
    return Flow::Now;
}

Flow RunEnabled(Session& s, const Step& step) {
    return ExpectControl(s, Args<std::string>(step), true);
}

Flow RunDisabled(Session& s, const Step& step) {
    return ExpectControl(s, Args<std::string>(step), false);
}

bool ParseText(ParseContext& c, Step& s) {
    // The parser serves both `expect box` and `expect debug`. Empty text is refused for debug
    // alone, because a box is compared whole and can be matched by empty text in a meaningful way.
    if (s.def->keyword == "expect debug" && s.words[0].text.empty())
        return c.Error("expect debug: the text is empty (every line contains it)");
    s.args = s.words[0].text;
    return true;
}

// The message boxes since the last look, as "box "TEXT", ..." ("no message
// box" for none); whether one had exactly text (when given).
Flow ExpectBoxes(Session& s, const std::string* text) {
    const auto boxes = sim::ui::MessageBoxes();
    std::string found;
    bool match = false;
    // Starts at the mark, so boxes that an earlier box step has looked at are not seen again. The
    // loop goes on after a match because found lists them all.
    for (std::size_t b = s.boxMark; b < boxes.size(); ++b) {
        found += (found.empty() ? "" : ", ") + std::string("box \"") + boxes[b].text + "\"";
        if (text != nullptr && boxes[b].text == *text) match = true;
    }
    if (found.empty()) found = "no message box";
    // The mark moves whether the step passes or fails, and past the boxes that did not match too.
    // After boxes A and B, `expect box "B"` passes, and an `expect box "A"` right behind it finds
    // no message box.
    s.boxMark = boxes.size();
    if (text != nullptr)
        s.Expect(match, "box \"" + *text + "\"", found);
    else
        s.Expect(found == "no message box", "no message box", found);
    return Flow::Now;
}

Flow RunBox(Session& s, const Step& step) {
    return ExpectBoxes(s, &Args<std::string>(step));
}

Flow RunNoBox(Session& s, const Step&) {
    return ExpectBoxes(s, nullptr);
}

// Looks at the debug lines since the mark and reports the first that holds the text. Unlike a box,
// a line need only contain it.
Flow RunDebug(Session& s, const Step& step) {
    const std::string& text = Args<std::string>(step);
    const auto lines = sim::DebugLinesFrom(s.debugMark);
    const auto match = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    });
    // What was found: the line that holds the text, or how many lines came without it.
    std::string found;
    if (match != lines.end()) {
        found = "debug line \"" + *match + "\"";
        // The last character of found is the closing quote, so size() - 2 is the end of the line
        // itself. Line ends are taken out from there one by one: a line ending in \r\n loses both,
        // and the quote stays.
        while (found.size() > 1 &&
               (found[found.size() - 2] == '\n' || found[found.size() - 2] == '\r'))
            found.erase(found.size() - 2, 1);
    } else {
        found = lines.size() == 1 ? std::string("1 debug line without it")
                                  : std::to_string(lines.size()) + " debug lines without it";
    }
    s.Expect(match != lines.end(), "debug line containing \"" + text + "\"", found);
    // lines holds just those from the mark on, so its size is added, where the box mark is set to
    // the full count. All of them are used up, matched or not.
    s.debugMark += lines.size();
    return Flow::Now;
}

struct KeysArgs {
    std::string node;
    std::int64_t keys = 0;
};

bool ParseKeys(ParseContext& c, Step& s) {
    KeysArgs a;
    // The || stops at the first word that is wrong, so one error is given, the node's before the
    // count's.
    if (!c.NodeName("expect keys", s.words[0], &a.node) ||
        !c.Int("expect keys", s.words[1], 0, 1000000000, "a count of keys", &a.keys))
        return false;
    s.args = a;
    return true;
}

Flow RunKeys(Session& s, const Step& step) {
    const KeysArgs& a = Args<KeysArgs>(step);
    const std::string what =
        std::to_string(a.keys) + (a.keys == 1 ? " key" : " keys") + " on \"" + a.node + "\"";
    sim::Node* n = sim::TheHost().FindNode(a.node);
    // A missing node fails the step even when 0 keys are expected.
    if (n == nullptr) {
        s.Expect(false, what, "no node named \"" + a.node + "\"");
        return Flow::Now;
    }
    // A node without a controller counts as having 0 keys, so `expect keys Hips 0` passes for one
    // that was never keyed.
    const int keys = n->Controller() ? n->Controller()->NumKeys() : 0;
    s.Expect(keys == a.keys, what, std::to_string(keys));
    return Flow::Now;
}

// ---- expect verdict pass|fail [DEG]

struct VerdictArgs {
    bool pass = true;
    // Empty when the script gives no DEG; RunVerdict then picks the threshold.
    std::optional<double> maxError;
};

bool ParseVerdict(ParseContext& c, Step& s) {
    VerdictArgs a;
    int which = 0;
    if (!c.Choice("expect verdict", s.words[0], {"pass", "fail"}, &which)) return false;
    a.pass = which == 0;
    if (s.words.size() > 1) {
        double deg = 0;
        if (!c.Real("expect verdict", s.words[1], &deg)) return false;
        // Written as !(deg > 0) so that a NaN, for which each comparison is false, is refused too.
        // Exactly 180 is accepted.
        if (!(deg > 0) || deg > 180)
            return c.Error("expect verdict: the threshold is degrees above 0, at most 180, not " +
                           s.words[1].text);
        a.maxError = deg;
    }
    s.args = a;
    return true;
}

// The pose check of the session so far: every snapshot against the last
// motion loaded, the character as the device's model holds it now.
Flow RunVerdict(Session& s, const Step& step) {
    const VerdictArgs& a = Args<VerdictArgs>(step);
    // The step's own DEG wins, then the session's option, then the built-in default: `expect
    // verdict fail 2.5` judges at 2.5 whatever the option says.
    const double threshold = a.maxError.value_or(s.options.maxError.value_or(kDefaultMaxError));
    const std::string want = std::string("verdict ") + (a.pass ? "PASS" : "FAIL") + " at " +
                             FixedDegrees(threshold) + "\u00b0";
    // Held as a shared pointer to the end of the function, because in.motion below is a plain
    // pointer into it and owns nothing.
    const std::shared_ptr<const simbvh::Motion> motion = s.devices().LoadedMotion();
    // Without a motion or a mapping the step fails whichever verdict it asked for, and CheckPose
    // is not called.
    if (!motion || s.record.mapping.empty()) {
        s.Expect(false, want, "no pose to check (no motion step, or no character mapped)");
        return Flow::Now;
    }
    PoseCheckInput in;
    in.motion = motion.get();
    in.mapping = s.record.mapping;
    in.deviceSource = s.record.deviceSource;
    in.poses = PoseSamples(s.snapshots.Rest(), s.record.poses);
    // SceneBones gets in.model to fill as well, so bones and model come from the same look at the
    // scene.
    in.scene = SceneBones(&in.model);
    // A script accepts partial mappings (it only warns of them): the
    // segments they leave out are not judged.
    const Verdict v = Judge(CheckPose(in), threshold, true);
    // The step passes when the verdict is the one asked for, so a failing check satisfies `expect
    // verdict fail`. The verdict line is handed over in both cases.
    s.Expect(v.pass == a.pass, want, VerdictLine(v));
    return Flow::Now;
}

constexpr StepKind K = StepKind::Expectation;

// ParseKeys reads two words unchecked and relies on its row's minWords of 2. ParseText tells its
// steps apart by the keyword, so renaming `expect debug` here means changing it there.
constexpr StepDef kSteps[] = {
    {.kind = K,
     .keyword = "expect state",
     .usage = {"expect state NAME"},
     .minWords = 1,
     .maxWords = 1,
     .help = "the capture state the page shows: `NotSet`, `SetupStarted`, `SetupCompleted`, "
             "`Capturing`, `Stopped`; `Closed` when the page is not open and no capture runs (a "
             "capture that runs with the page closed is `Capturing`).",
     .examples = {"expect state SetupCompleted"},
     .parse = ParseState,
     .run = RunState},
    {.kind = K,
     .keyword = "expect enabled",
     .usage = {"expect enabled \"LABEL\""},
     .minWords = 1,
     .maxWords = 1,
     .help = "the open page's control can be used.",
     .examples = {"expect enabled \"Bone Settings...\""},
     .parse = ParseControlLabel,
     .run = RunEnabled},
    {.kind = K,
     .keyword = "expect disabled",
     .usage = {"expect disabled \"LABEL\""},
     .minWords = 1,
     .maxWords = 1,
     .help = "the open page's control is greyed out.",
     .examples = {"expect disabled \"Capture Start\""},
     .parse = ParseControlLabel,
     .run = RunDisabled},
    {.kind = K,
     .keyword = "expect box",
     .usage = {"expect box \"TEXT\""},
     .minWords = 1,
     .maxWords = 1,
     .help =
         "a message box with exactly TEXT appeared since the last `expect box` or `expect no-box`.",
     .examples = {"expect box \"node was changed\""},
     .parse = ParseText,
     .run = RunBox},
    {.kind = K,
     .keyword = "expect no-box",
     .usage = {"expect no-box"},
     .minWords = 0,
     .maxWords = 0,
     .help = "none appeared since then.",
     .examples = {"expect no-box"},
     .parse = ParseNothing,
     .run = RunNoBox},
    {.kind = K,
     .keyword = "expect debug",
     .usage = {"expect debug \"TEXT\""},
     .minWords = 1,
     .maxWords = 1,
     .help = "a debug line containing TEXT appeared since the last `expect debug`.",
     .examples = {"expect debug \"DvPdkCopyPose (-4)\""},
     .parse = ParseText,
     .run = RunDebug},
    {.kind = K,
     .keyword = "expect keys",
     .usage = {"expect keys NODE N"},
     .minWords = 2,
     .maxWords = 2,
     .help = "NODE's transform controller has N keys.",
     .examples = {"expect keys Hips 3"},
     .parse = ParseKeys,
     .run = RunKeys},
    {.kind = K,
     .keyword = "expect verdict",
     .usage = {"expect verdict pass|fail [DEG]"},
     .minWords = 1,
     .maxWords = 2,
     .help = "the pose check of the snapshots so far, against the last `motion`, gives that "
             "verdict: `pass` when every arm and leg segment of the character points within DEG "
             "degrees (`--max-error`, 5 by default) of the motion's segment on the same side of "
             "its body, at every snapshot; the torso and the segments a partial mapping leaves "
             "out are not judged, and a check with nothing to judge is a `fail`.",
     .examples = {"expect verdict pass", "expect verdict fail 2.5"},
     .parse = ParseVerdict,
     .run = RunVerdict},
};

}  // namespace

// Points into the static table, so callers may keep the span.
std::span<const StepDef> ExpectationSteps() {
    return kSteps;
}

}  // namespace app
