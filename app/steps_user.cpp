// Script steps, user: what a user does in the host: the utility's page and
// its controls, keys, message boxes, waiting, the time slider, auto-key,
// the selection, snapshots of the scene and edits of its nodes.
#include <algorithm>
#include <cmath>

#include "app/devices.h"
#include "app/session.h"
#include "app/steps.h"
#include "sim/host/host_app.h"

namespace app {
namespace {

using script::ParseContext;
using script::Step;
using script::Word;

// One wait may last up to 86,400,000 ms. The limit is for a single step; ParseWait adds the steps
// up separately in totalWaitMs.
constexpr std::int64_t kMaxWaitMs = 24LL * 3600 * 1000;
constexpr std::int64_t kMaxWaitTicks = 1000000;
constexpr std::int64_t kMaxFrameNumber = 1000000;  // keeps frame * 160 ticks in range

// A choice of two words: true for the first.
bool ParseOnOff(ParseContext& c, Step& s, const char* first, const char* second) {
    // Choice puts the index of the matching word in pick, so for "open|close" the word open gives
    // 0 and the step stores true. The run functions of page, box and animate read it back as
    // Args<bool>, so the stored type has to stay a plain bool.
    int pick = 0;
    if (!c.Choice(std::string(s.def->keyword), s.words[0], {first, second}, &pick)) return false;
    s.args = pick == 0;
    return true;
}

// ---- page open|close, click "LABEL", key escape [down|up], box ok|cancel

bool ParsePage(ParseContext& c, Step& s) {
    return ParseOnOff(c, s, "open", "close");
}

// A page that cannot open is reported through s.Fail. The return value is the same for success and
// failure, as in the other run functions here.
Flow RunPage(Session& s, const Step& step) {
    std::string error;
    if (!Args<bool>(step))
        s.ClosePage();
    else if (!s.OpenPage(&error))
        s.Fail("page open: " + error);
    return Flow::Settle;
}

Flow RunClick(Session& s, const Step& step) {
    const std::string& label = Args<std::string>(step);
    // The checks run from the general to the particular, so the script gets the first reason that
    // applies: closed page, unknown label, disabled control. Nothing is posted unless all three
    // pass.
    if (!s.PageOpen()) {
        s.Fail("click: the page is not open");
        return Flow::Settle;
    }
    auto c = s.Control(label);
    if (!c)
        s.Fail("click: the page has no control labelled \"" + label + "\"");
    else if (!c->enabled)
        s.Fail("click: \"" + label + "\" is disabled");
    else
        s.PostClick(label, step.line);
    return Flow::Settle;
}

enum class KeyAction { Press, Down, Up };

// Only escape is accepted as the key. A second word narrows the default press to one half of it,
// so "key escape down" holds the key until a later "key escape up".
bool ParseKey(ParseContext& c, Step& s) {
    if (s.words[0].text != "escape")
        return c.Error("key: '" + s.words[0].text + "' is not a key (escape)");
    KeyAction a = KeyAction::Press;
    if (s.words.size() == 2) {
        int pick = 0;
        if (!c.Choice("key", s.words[1], {"down", "up"}, &pick)) return false;
        a = pick == 0 ? KeyAction::Down : KeyAction::Up;
    }
    s.args = a;
    return true;
}

Flow RunKey(Session&, const Step& step) {
    const KeyAction a = Args<KeyAction>(step);
    // Press passes both tests and posts a down followed by an up. Down passes only this one and Up
    // only the next. The order of the two lines matters, since a release posted first would leave
    // the key held.
    if (a != KeyAction::Up) sim::ui::PostKey(VK_ESCAPE, true);
    if (a != KeyAction::Down) sim::ui::PostKey(VK_ESCAPE, false);
    return Flow::Settle;
}

bool ParseBox(ParseContext& c, Step& s) {
    return ParseOnOff(c, s, "ok", "cancel");
}

Flow RunBox(Session&, const Step& step) {
    // The answer is queued for a box that has yet to appear, so a script has to place this step
    // before the one that raises the box.
    sim::ui::QueueMessageBoxAnswer(Args<bool>(step) ? 1 : 2);  // IDOK, IDCANCEL
    return Flow::Settle;
}

// ---- wait MS | wait tick

struct WaitArgs {
    // RunWait tells the two forms apart by this field alone, so "wait 0" stays a wait of 0 ms and
    // a tick count has to be at least 1.
    std::int64_t ticks = 0;  // 0: ms of script time
    std::int64_t ms = 0;
};

// Two forms share one step. "wait 200" gives ms = 200 and ticks = 0, "wait tick" gives ticks = 1,
// and "wait tick 5" gives ticks = 5. Only an unquoted tick selects the tick form.
bool ParseWait(ParseContext& c, Step& s) {
    WaitArgs a;
    if (!s.words[0].quoted && s.words[0].text == "tick") {
        a.ticks = 1;
        if (s.words.size() == 2 && !c.Int("wait tick", s.words[1], 1, kMaxWaitTicks,
                                          "a count of ticks, at least 1", &a.ticks))
            return false;
    } else if (s.words.size() != 1) {
        // Reached by input such as "wait 200 5": the table allows two words for the sake of the
        // tick form, so the millisecond form has to refuse the second one itself.
        return c.Error("wrong argument count: wait MS | wait tick [N]");
    } else {
        if (!c.Int("wait", s.words[0], 0, kMaxWaitMs, "whole milliseconds, at most a day, or tick",
                   &a.ms))
            return false;
        // Adds up the script's waiting time while it is parsed. Tick waits add nothing, because
        // their length in milliseconds depends on the timer's period.
        c.totalWaitMs += a.ms;
    }
    s.args = a;
    return true;
}

// The one step in this table that returns Flow::Later; the others return Flow::Settle. The wait
// itself belongs to the session's clock.
Flow RunWait(Session& s, const Step& step) {
    const WaitArgs& a = Args<WaitArgs>(step);
    if (a.ticks > 0)
        s.clock.WaitTicks(a.ticks);
    else
        s.clock.Wait(a.ms);
    return Flow::Later;
}

// ---- time FRAME, play on [FPS] | play off, animate on|off

bool ParseTime(ParseContext& c, Step& s) {
    std::int64_t frame = 0;
    if (!c.Int("time", s.words[0], -kMaxFrameNumber, kMaxFrameNumber, "a whole frame number",
               &frame))
        return false;
    s.args = frame;
    return true;
}

Flow RunTime(Session& s, const Step& step) {
    sim::Host& host = sim::TheHost();
    // At 160 ticks a frame, frame 12 becomes 1920 ticks. The product is formed as a TimeValue, and
    // the limit in ParseTime keeps it within 160,000,000 either side of zero. Negative frames are
    // allowed.
    host.SetTime(static_cast<TimeValue>(Args<std::int64_t>(step)) * GetTicksPerFrame(), TRUE);
    if (s.play.playing) {
        // The slider moved by hand plays on from there.
        s.play.startTime = host.GetTime();
        s.play.startMs = s.clock.ScriptMs();
    }
    return Flow::Settle;
}

struct PlayArgs {
    bool on = false;
    // The rate of a bare "play on". "play off" carries it through the rate check in ParsePlay as
    // well, which it passes with 4800 / 30 = 160 ticks a frame.
    std::int64_t fps = 30;
};

bool ParsePlay(ParseContext& c, Step& s) {
    PlayArgs a;
    int pick = 0;
    if (!c.Choice("play", s.words[0], {"on", "off"}, &pick)) return false;
    a.on = pick == 0;
    if (s.words.size() == 2) {
        if (!a.on) return c.Error("play: off takes nothing after it");
        if (!c.Int("play", s.words[1], 1, 4800, "frames a second", &a.fps)) return false;
    }
    // The range check alone lets through rates such as 7, where 4800 / 7 is not whole. PlayTick
    // divides in integers, so such a rate would make the slider run slow.
    if (!script::IsPlayRate(a.fps))
        return c.Error("play: " + std::to_string(a.fps) +
                       " frames a second is not a whole number of ticks a frame (4800 ticks a "
                       "second: 24, 25, 30, 50, 60, ...)");
    s.args = a;
    return true;
}

// The playing time slider: at each frame of its rate the scene time moves
// on to that frame (what the capture then writes in auto-key mode is keyed
// there), as the host's playback moves it.
void PlayTick(Session& s, std::uint64_t id) {
    Playback& p = s.play;
    // RunPlay raises the id at every play step, so a callback left over from an earlier one ends
    // here without scheduling another. Otherwise a second "play on" would leave two chains moving
    // the slider.
    if (id != p.id || !p.playing) return;
    sim::Host& host = sim::TheHost();
    const double elapsed = s.clock.ScriptMs() - p.startMs;
    // The frame is counted from the start of playback and not from the last call, so late
    // callbacks skip frames but never build up drift. At 30 frames a second, 50 ms gives 1.5 and
    // so frame 1. The small addend keeps a product that rounding left just under a whole number
    // from losing a frame.
    const auto frame =
        static_cast<std::int64_t>(std::floor(elapsed * static_cast<double>(p.fps) / 1000.0 + 1e-9));
    // The division is exact because ParsePlay refused other rates: 24 frames a second is 200 ticks
    // a frame, so frame 3 lies 600 ticks after startTime.
    const TimeValue t = p.startTime + static_cast<TimeValue>(frame * (TIME_TICKSPERSEC / p.fps));
    // Nothing is set while the slider already stands on the frame, as on the first call from
    // RunPlay, where frame is normally 0.
    if (host.GetTime() != t) host.SetTime(t, FALSE);
    // Milliseconds left until the next frame begins. At 24 frames a second and elapsed 0 this is
    // 41.67, which is rounded up to 42 so that the callback does not come before the frame is due.
    // The minimum of 1 below keeps it from being scheduled with no delay.
    const double next =
        static_cast<double>(frame + 1) * 1000.0 / static_cast<double>(p.fps) - elapsed;
    // The callback holds the session by reference, so the session has to outlive whatever its
    // clock still has scheduled. The id is copied, to be compared with the current one when the
    // callback runs.
    s.clock.After(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(next))),
                  [&s, id] { PlayTick(s, id); });
}

Flow RunPlay(Session& s, const Step& step) {
    const PlayArgs& a = Args<PlayArgs>(step);
    Playback& p = s.play;
    // Raised for on and off alike, before anything else changes, so that callbacks already
    // scheduled no longer match.
    ++p.id;
    p.playing = a.on;
    if (a.on) {
        p.fps = a.fps;
        // Written only when playback starts, so "play off" leaves the last rate in place.
        p.lastFps = a.fps;
        p.startTime = sim::TheHost().GetTime();
        p.startMs = s.clock.ScriptMs();
        // Called directly to start the chain: it schedules the next call itself. The rate, the
        // base and the playing flag have to be set before this, since PlayTick reads them all.
        PlayTick(s, p.id);
    }
    return Flow::Settle;
}

bool ParseAnimate(ParseContext& c, Step& s) {
    return ParseOnOff(c, s, "on", "off");
}

Flow RunAnimate(Session&, const Step& step) {
    sim::TheHost().SetAnimate(Args<bool>(step));
    return Flow::Settle;
}

// ---- select NODE... | select none, snapshot [LABEL]

struct SelectArgs {
    bool none = false;
    std::vector<std::string> names;
};

bool ParseSelect(ParseContext& c, Step& s) {
    SelectArgs a;
    // Only the bare word means an empty selection. In quotes it is read as a node's name, like any
    // other word.
    if (!s.words[0].quoted && s.words[0].text == "none") {
        if (s.words.size() != 1) return c.Error("select: none takes nothing after it");
        a.none = true;
    } else {
        for (const Word& w : s.words) {
            std::string n;
            if (!c.NodeName("select", w, &n)) return false;
            a.names.push_back(n);
        }
    }
    s.args = a;
    return true;
}

Flow RunSelect(Session& s, const Step& step) {
    const SelectArgs& a = Args<SelectArgs>(step);
    sim::Host& host = sim::TheHost();
    if (a.none) {
        host.ClearSelection();
    } else {
        // All names are looked up before the selection is touched. If one is missing, the step
        // ends with the old selection intact and no notification sent.
        std::vector<sim::Node*> nodes;
        for (const std::string& n : a.names) {
            sim::Node* node = s.FindNode("select", n);
            if (node == nullptr) return Flow::Settle;
            nodes.push_back(node);
        }
        host.ClearSelection();
        for (sim::Node* n : nodes) host.Select(n, true);
    }
    // Sent once, after the whole selection is in place, so the listener does not see the cleared
    // or half-built state in between. "select none" sends it too.
    sim::ui::NotifySelectionChanged();
    return Flow::Settle;
}

bool ParseSnapshot(ParseContext&, Step& s) {
    // A missing label becomes an empty string, so RunSnapshot can read a std::string in either
    // case.
    s.args = s.words.empty() ? std::string() : s.words[0].text;
    return true;
}

Flow RunSnapshot(Session& s, const Step& step) {
    // The results' size, for a scene that grew past what the script's check could know.
    const std::size_t nodes = sim::TheHost().AllNodes().size();
    // Poses already recorded count towards the limit, and a snapshot that would pass it is refused
    // whole, not cut short. One that lands exactly on the limit is still taken.
    if (s.record.poses.size() + nodes > static_cast<std::size_t>(script::kMaxPoses)) {
        s.Fail("snapshot: not taken: its " + std::to_string(nodes) +
               " nodes would take poses.csv "
               "past the " +
               std::to_string(script::kMaxPoses) + " bone poses a session's results hold (" +
               std::to_string(s.record.poses.size()) + " so far)");
        return Flow::Settle;
    }
    s.snapshots.Take(s.record, Args<std::string>(step), s.devices().FrameInScene(),
                     s.devices().LoadedMotion(), s.RedrawLinesSoFar());
    return Flow::Settle;
}

// ---- delete, freeze, unfreeze NODE; rename NODE NEW; link NODE PARENT|world

bool ParseNode(ParseContext& c, Step& s) {
    std::string name;
    // Shared by delete, freeze and unfreeze; the keyword from the step's definition makes an error
    // name the right one. Only the name is kept, and the node is looked up when the step runs,
    // because earlier steps may have renamed or deleted it.
    if (!c.NodeName(std::string(s.def->keyword), s.words[0], &name)) return false;
    s.args = name;
    return true;
}

Flow RunDelete(Session& s, const Step& step) {
    if (sim::Node* n = s.FindNode("delete", Args<std::string>(step))) sim::TheHost().DeleteNode(n);
    return Flow::Settle;
}

Flow RunFreeze(Session& s, const Step& step) {
    if (sim::Node* n = s.FindNode("freeze", Args<std::string>(step))) n->SetFrozen(true);
    return Flow::Settle;
}

Flow RunUnfreeze(Session& s, const Step& step) {
    if (sim::Node* n = s.FindNode("unfreeze", Args<std::string>(step))) n->SetFrozen(false);
    return Flow::Settle;
}

// In rename, other is the new name; in link, it is the parent.
struct TwoNodes {
    std::string node, other;  // other empty for link ... world
};

bool ParseRename(ParseContext& c, Step& s) {
    TwoNodes a;
    if (!c.NodeName("rename", s.words[0], &a.node) || !c.NodeName("rename", s.words[1], &a.other))
        return false;
    s.args = a;
    return true;
}

Flow RunRename(Session& s, const Step& step) {
    const TwoNodes& a = Args<TwoNodes>(step);
    // Script names are UTF-8 while the host's node takes UTF-16, hence the conversion.
    if (sim::Node* n = s.FindNode("rename", a.node)) n->SetName(sim::Utf16(a.other));
    return Flow::Settle;
}

bool ParseLink(ParseContext& c, Step& s) {
    TwoNodes a;
    if (!c.NodeName("link", s.words[0], &a.node)) return false;
    const Word& parent = s.words[1];
    // An unquoted world skips the name check and leaves other empty, which is what RunLink takes
    // for the top of the scene. A node that is really called world can be named in quotes.
    if ((parent.quoted || parent.text != "world") && !c.NodeName("link", parent, &a.other))
        return false;
    s.args = a;
    return true;
}

Flow RunLink(Session& s, const Step& step) {
    const TwoNodes& a = Args<TwoNodes>(step);
    sim::Node* n = s.FindNode("link", a.node);
    if (n == nullptr) return Flow::Settle;
    const bool toWorld = a.other.empty();
    // The top of the scene is the host's root node, so both forms go through the same SetParent
    // call. If the parent is not found, the node stays where it was.
    sim::Node* parent = toWorld ? sim::TheHost().Root() : s.FindNode("link", a.other);
    if (parent == nullptr) return Flow::Settle;
    // SetParent refuses a link that would make a loop, such as putting a node under its own child,
    // and that becomes a failed step.
    if (!n->SetParent(parent, -1, true))
        s.Fail("link: \"" + a.node + "\" cannot go under \"" + (toWorld ? "world" : a.other) +
               "\" (a node cannot go under itself or its own children)");
    return Flow::Settle;
}

// ---- scale NODE X Y Z, move NODE X Y Z

struct NodeXyz {
    std::string node;
    double xyz[3] = {0, 0, 0};
};

bool ParseNodeXyz(ParseContext& c, Step& s) {
    const std::string step(s.def->keyword);
    NodeXyz a;
    if (!c.NodeName(step, s.words[0], &a.node)) return false;
    for (int i = 0; i < 3; ++i) {
        // The numbers start at word 1, after the node's name; the table's fixed count of four
        // words makes the index valid.
        if (!c.Real(step, s.words[static_cast<std::size_t>(i) + 1], &a.xyz[i])) return false;
        // Applies to scale only, since 0 is an ordinary coordinate for move. Negative factors
        // pass, and they turn the axis round.
        if (step == "scale" && a.xyz[i] == 0)
            return c.Error("scale: a scale factor of 0 leaves no transform to invert");
    }
    s.args = a;
    return true;
}

Flow RunScale(Session& s, const Step& step) {
    const NodeXyz& a = Args<NodeXyz>(step);
    sim::Node* n = s.FindNode("scale", a.node);
    if (n == nullptr) return Flow::Settle;
    // The node's own axes keep their directions and get these lengths.
    sim::Host& host = sim::TheHost();
    const TimeValue t = host.GetTime();
    Matrix3 local = n->LocalTM(t);
    // Rows 0 to 2 are the axes and row 3 the position, which is left alone. Each axis is brought
    // to length 1 first, so the step sets a length and does not multiply: with a factor of 2, a
    // row (0, 3, 0) becomes (0, 1, 0) and then (0, 2, 0), and repeating the step changes nothing.
    for (int r = 0; r < 3; ++r) {
        Point3 row = local.GetRow(r);
        const float len = row.Length();
        if (len > 0)
            row = row / len;
        else
            row = Point3(r == 0 ? 1.0f : 0.0f, r == 1 ? 1.0f : 0.0f, r == 2 ? 1.0f : 0.0f);
        local.SetRow(r, row * static_cast<float>(a.xyz[r]));
    }
    n->SetLocalTM(t, local, host.Animate());
    return Flow::Settle;
}

Flow RunMove(Session& s, const Step& step) {
    const NodeXyz& a = Args<NodeXyz>(step);
    sim::Node* n = s.FindNode("move", a.node);
    if (n == nullptr) return Flow::Settle;
    const TimeValue t = sim::TheHost().GetTime();
    Matrix3 world = n->GetNodeTM(t);
    // Only the translation is replaced, so the node's world rotation and scale stay as they were
    // at this time.
    world.SetTrans(Point3(static_cast<float>(a.xyz[0]), static_cast<float>(a.xyz[1]),
                          static_cast<float>(a.xyz[2])));
    n->SetNodeTM(t, world);
    return Flow::Settle;
}

constexpr StepKind K = StepKind::User;

// Each row ties a parser to a run function, and the two have to agree on the type stored in args.
// The word limits are also what lets the parsers index words without checking: link reads words[1]
// because minWords is 2. A maxWords of -1 sets no upper limit.
constexpr StepDef kSteps[] = {
    {.kind = K,
     .keyword = "page",
     .usage = {"page open|close"},
     .minWords = 1,
     .maxWords = 1,
     .help =
         "the Utilities panel opens or closes the utility's page (already so: nothing happens).",
     .examples = {"page open"},
     .parse = ParsePage,
     .run = RunPage},
    {.kind = K,
     .keyword = "click",
     .usage = {"click \"LABEL\""},
     .minWords = 1,
     .maxWords = 1,
     .help = "a click on the page's button or check box: `\"Bone Settings...\"`, `\"Capture "
             "Start\"`, `\"Capture Stop\"`, `\"Bone Settings Reset\"`, `\"Accelerometer\"`. A "
             "closed page or a disabled button is a failed step.",
     .examples = {"click \"Capture Start\""},
     .parse = ParseControlLabel,
     .run = RunClick},
    {.kind = K,
     .keyword = "key",
     .usage = {"key escape [down|up]"},
     .minWords = 1,
     .maxWords = 2,
     .help = "Escape pressed and released, or held down, or released.",
     .examples = {"key escape"},
     .parse = ParseKey,
     .run = RunKey},
    {.kind = K,
     .keyword = "box",
     .usage = {"box ok|cancel"},
     .minWords = 1,
     .maxWords = 1,
     .help = "how the next message box is answered (OK otherwise).",
     .examples = {"box cancel"},
     .parse = ParseBox,
     .run = RunBox},
    {.kind = K,
     .keyword = "wait",
     .usage = {"wait MS", "wait tick [N]"},
     .minWords = 1,
     .maxWords = 2,
     .help = "MS milliseconds of script time pass while the host serves its messages; `tick`: "
             "until the capture timer's next tick (or next N ticks) has run and the host has "
             "served what it posted, whatever the timer's period (one tick, or N, on the manual "
             "clock). Without a capture running it is a failed step.",
     .examples = {"wait 200", "wait tick", "wait tick 5"},
     .parse = ParseWait,
     .run = RunWait},
    {.kind = K,
     .keyword = "time",
     .usage = {"time FRAME"},
     .minWords = 1,
     .maxWords = 1,
     .help = "the time slider to FRAME (160 ticks a frame).",
     .examples = {"time 12"},
     .parse = ParseTime,
     .run = RunTime},
    {.kind = K,
     .keyword = "play",
     .usage = {"play on [FPS]", "play off"},
     .minWords = 1,
     .maxWords = 2,
     .help = "the time slider plays from where it stands, FPS frames a second (30; a rate of whole "
             "ticks a frame: 24, 25, 30, 50, 60, ...) in script time, as the host's playback does, "
             "so that a capture in auto-key mode keys each pose at its own time; `off` stops it "
             "where it is. `animation.bvh` then has one frame per frame played. A `time` step "
             "while it plays moves it, and it plays on from there.",
     .examples = {"play on 24"},
     .parse = ParsePlay,
     .run = RunPlay},
    {.kind = K,
     .keyword = "animate",
     .usage = {"animate on|off"},
     .minWords = 1,
     .maxWords = 1,
     .help = "the host's auto-key mode.",
     .examples = {"animate on"},
     .parse = ParseAnimate,
     .run = RunAnimate},
    {.kind = K,
     .keyword = "select",
     .usage = {"select NODE...", "select none"},
     .minWords = 1,
     .maxWords = -1,
     .help = "the host's selection (what \"set key\" keys); the open utility is told, as the host "
             "tells it.",
     .examples = {"select LeftArm RightArm"},
     .parse = ParseSelect,
     .run = RunSelect},
    {.kind = K,
     .keyword = "snapshot",
     .usage = {"snapshot [LABEL]"},
     .minWords = 0,
     .maxWords = 1,
     .help = "every node's world transform (the full matrix, scale included) as the scene holds it "
             "now, into `poses.csv` as the next key; the scene is not keyed.",
     .examples = {"snapshot \"arms up\""},
     .parse = ParseSnapshot,
     .run = RunSnapshot},
    {.kind = K,
     .keyword = "delete",
     .usage = {"delete NODE"},
     .minWords = 1,
     .maxWords = 1,
     .help = "the node and its subtree are deleted.",
     .examples = {"delete RightHand"},
     .parse = ParseNode,
     .run = RunDelete},
    {.kind = K,
     .keyword = "freeze",
     .usage = {"freeze NODE"},
     .minWords = 1,
     .maxWords = 1,
     .help = "the host freezes the node (its frozen state, kept in the scene file).",
     .examples = {"freeze Body"},
     .parse = ParseNode,
     .run = RunFreeze},
    {.kind = K,
     .keyword = "unfreeze",
     .usage = {"unfreeze NODE"},
     .minWords = 1,
     .maxWords = 1,
     .help = "the host unfreezes the node.",
     .examples = {"unfreeze Body"},
     .parse = ParseNode,
     .run = RunUnfreeze},
    {.kind = K,
     .keyword = "rename",
     .usage = {"rename NODE NEW"},
     .minWords = 2,
     .maxWords = 2,
     .help = "the node is called NEW from now on.",
     .examples = {"rename Spine Torso"},
     .parse = ParseRename,
     .run = RunRename},
    {.kind = K,
     .keyword = "link",
     .usage = {"link NODE PARENT|world"},
     .minWords = 2,
     .maxWords = 2,
     .help = "NODE goes under PARENT, or to the top, keeping its world transform.",
     .examples = {"link LeftUpLeg world"},
     .parse = ParseLink,
     .run = RunLink},
    {.kind = K,
     .keyword = "scale",
     .usage = {"scale NODE X Y Z"},
     .minWords = 4,
     .maxWords = 4,
     .help = "the node's own axes get the lengths X, Y, Z (none 0), keyed in auto-key mode.",
     .examples = {"scale LeftArm 2 2 2"},
     .parse = ParseNodeXyz,
     .run = RunScale},
    {.kind = K,
     .keyword = "move",
     .usage = {"move NODE X Y Z"},
     .minWords = 4,
     .maxWords = 4,
     .help =
         "the node's world position becomes X, Y, Z (host units, Z up), keyed in auto-key mode.",
     .examples = {"move Hips 0 0 95"},
     .parse = ParseNodeXyz,
     .run = RunMove},
};

}  // namespace

std::span<const StepDef> UserSteps() {
    // The span points at a constant array with static storage, so callers may keep it for the life
    // of the program.
    return kSteps;
}

}  // namespace app
