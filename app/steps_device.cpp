// Script steps, device: the virtual devices' number, pose source, cables,
// button and pad, faults of the device library and the timer, and the
// mapping window's answer.
#include <algorithm>
#include <chrono>
#include <climits>

#include "app/commands.h"
#include "app/devices.h"
#include "app/session.h"
#include "app/steps.h"
#include "app/timer_view.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/faults.h"

namespace app {
namespace {

using script::ParseContext;
using script::Step;
using script::Word;

constexpr std::int64_t kMaxFrameNumber = 1000000;  // keeps frame * 160 ticks in range
// One day, 86,400,000 ms, is the longest hold that `for` takes; ParsePad refuses a longer one as a
// parse error.
constexpr std::int64_t kMaxPadMs = 24LL * 3600 * 1000;

// Common end of the run functions whose device call reports by text: an empty error is success,
// other text marks the step as failed. The flow is Settle either way, so a failed step is followed
// by the same settling as a good one.
Flow Settled(Session& s, const std::string& error) {
    if (!error.empty()) s.Fail(error);
    return Flow::Settle;
}

// ---- devices N

bool ParseDevices(ParseContext& c, Step& s) {
    std::int64_t n = 0;
    // The upper limit comes from the parse options and is also written into the message, so the
    // two cannot disagree.
    if (!c.Int("devices", s.words[0], 0, c.options.maxDevices,
               "a whole number from 0 to " + std::to_string(c.options.maxDevices), &n))
        return false;
    // Stored as int because RunDevices reads it back with Args<int>; the stored type and the type
    // named there must change together. The same pairing holds for the other steps that carry
    // arguments.
    s.args = static_cast<int>(n);
    return true;
}

Flow RunDevices(Session& s, const Step& step) {
    const int n = Args<int>(step);
    const std::string error = s.devices().SetCount(n);
    // The number asked for is recorded even when SetCount gave an error, which still fails the
    // step through Settled.
    s.record.devices = n;
    const auto source = s.devices().MotionSource();
    // An empty source leaves the recorded one alone, so the record keeps the last source the
    // devices named.
    if (!source.empty()) s.record.deviceSource = source;
    return Settled(s, error);
}

// ---- motion FILE [stepped|realtime]

struct MotionArgs {
    // word is the file name as the script writes it, used for the label in the record; path is the
    // resolved one that gets opened.
    std::string word, path;
    bool realtime = false;
};

// Loads the file at parse time already, so that a bad motion is a parse error and its frame count
// can go into c.motionFrames, which ParseFrame checks later `frame` steps against. The motion
// itself is dropped here; RunMotion reads the file again.
bool ParseMotion(ParseContext& c, Step& s) {
    MotionArgs a{s.words[0].text, c.Resolve(s.words[0].text)};
    int pick = 0;
    if (s.words.size() == 2) {
        if (!c.Choice("motion", s.words[1], {"stepped", "realtime"}, &pick)) return false;
        // pick is the place of the word in the list above, so 1 is realtime. Without a second word
        // the step stays stepped.
        a.realtime = pick == 1;
    }
    s.args = a;
    if (!c.options.checkFiles) {
        // Without file checks the length is unknown. INT_MAX lets later `frame` steps pass the
        // length test, leaving just the kMaxFrameNumber limit, and still shows that a motion step
        // came first.
        c.motionFrames = INT_MAX;
        return true;
    }
    std::string why;
    auto motion = simbvh::LoadBvhFile(a.path, &why);
    if (!motion) return c.Error("motion: " + MotionFileError(why));
    // With 0 frames no `frame` number could be valid, not even 0.
    if (motion->frameCount < 1) return c.Error("motion: " + a.path + ": the motion has no frames");
    c.motionFrames = motion->frameCount;
    return true;
}

// A failed read or parse returns before the devices or the record are touched, so what an earlier
// `motion` set up stays in place.
Flow RunMotion(Session& s, const Step& step) {
    const MotionArgs& a = Args<MotionArgs>(step);
    std::string text, error;
    if (!ReadFile(a.path, &text, &error)) return Settled(s, "motion: " + error);
    auto parsed = simbvh::ParseBvh(text, &error);
    if (!parsed) return Settled(s, "motion: " + a.path + ": " + error);
    // text and *parsed are moved into the call, so neither may be used below it. From here on the
    // record is updated even if UseMotion gives an error, which is reported at the end.
    error = s.devices().UseMotion(a.path, std::move(text), std::move(*parsed), a.realtime,
                                  s.clock.DeviceSeconds());
    s.record.motion = s.Label(a.word);
    // The steady clock as a plain count of nanoseconds; a change of the wall clock does not move
    // it.
    s.motionSinceNs =
        std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    // Has to follow UseMotion: asked before it, the devices could not yet answer with the new
    // motion.
    s.record.loadedMotion = s.devices().LoadedMotion();
    const auto source = s.devices().MotionSource();
    if (!source.empty()) s.record.deviceSource = source;
    return Settled(s, error);
}

// ---- frame N, hold, rest

bool ParseFrame(ParseContext& c, Step& s) {
    std::int64_t n = 0;
    if (!c.Int("frame", s.words[0], 0, kMaxFrameNumber, "a frame number from 0", &n)) return false;
    // A negative count means that no motion step has been parsed yet. The test must come before
    // the next one, where 0 would already count as past the end and give a misleading message.
    if (c.motionFrames < 0) return c.Error("frame: no motion step comes before it");
    // Frames count from 0: a motion of 30 frames takes 0 to 29, and `frame 30` is refused.
    if (n >= c.motionFrames)
        return c.Error("frame: " + s.words[0].text + " is past the motion's last frame (" +
                       std::to_string(c.motionFrames) + " frames, 0 to " +
                       std::to_string(c.motionFrames - 1) + ")");
    s.args = static_cast<int>(n);
    return true;
}

// The number was checked against the file as it was at parse time; an error from ShowFrame still
// fails the step.
Flow RunFrame(Session& s, const Step& step) {
    return Settled(s, s.devices().ShowFrame(Args<int>(step)));
}

Flow RunHold(Session& s, const Step&) {
    return Settled(s, s.devices().Hold());
}

Flow RunRest(Session& s, const Step&) {
    return Settled(s, s.devices().ShowRest());
}

// ---- unplug, plug, button down|up

Flow RunUnplug(Session& s, const Step&) {
    s.devices().SetPlugged(false);
    return Flow::Settle;
}

Flow RunPlug(Session& s, const Step&) {
    s.devices().SetPlugged(true);
    return Flow::Settle;
}

bool ParseButton(ParseContext& c, Step& s) {
    int pick = 0;
    if (!c.Choice("button", s.words[0], {"down", "up"}, &pick)) return false;
    // `down` is first in the list, so pick 0 gives true. The comparison yields the bool that
    // RunButton reads.
    s.args = pick == 0;
    return true;
}

Flow RunButton(Session& s, const Step& step) {
    s.devices().SetButton(Args<bool>(step));
    return Flow::Settle;
}

// ---- pad [bN...] [stick1 X Y] [stick2 X Y] [for MS]

struct PadArgs {
    JoyPadEvent state{};
    // Empty when the step has no `for`: RunPad then plans no release.
    std::optional<std::int64_t> forMs;
};

// Walks the words with one index, so the groups may come in any order. A group moves i past its
// own numbers and the loop's ++i lands on the next group: in `b0 stick1 65535 32767`, i = 0 sets
// bit 0, and i = 1 takes words 2 and 3 as X and Y. A stick or `for` may come once; a repeated
// button just sets its bit again.
bool ParsePad(ParseContext& c, Step& s) {
    constexpr const char* kUsage = "(pad [bN...] [stick1 X Y] [stick2 X Y] [for MS])";
    PadArgs a;
    // A `pad` step describes the whole state, so an axis it does not name goes to the centre. Zero
    // would not do as the default: it is one end of the raw range 0 to 65535.
    a.state.stick1X = a.state.stick1Y = a.state.stick2X = a.state.stick2Y = 32767;
    const std::vector<Word>& w = s.words;
    bool seen1 = false, seen2 = false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const std::string& word = w[i].text;
        if (word == "stick1" || word == "stick2") {
            bool& seen = word == "stick1" ? seen1 : seen2;
            // X before Y, the order in which the script gives them; the loop below fills either
            // stick through these pointers.
            std::uint16_t* out[2] = {word == "stick1" ? &a.state.stick1X : &a.state.stick2X,
                                     word == "stick1" ? &a.state.stick1Y : &a.state.stick2Y};
            if (seen) return c.Error("pad: " + word + " given twice");
            seen = true;
            // Both numbers must exist before w[++i] reads them. `pad stick1 10` has 2 words, so at
            // i = 0 the test 2 >= 2 refuses it.
            if (i + 2 >= w.size()) return c.Error("pad: " + word + " needs X and Y " + kUsage);
            for (std::uint16_t* v : out) {
                std::int64_t n = 0;
                if (!c.Int("pad", w[++i], 0, 65535, "a raw stick value from 0 to 65535", &n))
                    return false;
                *v = static_cast<std::uint16_t>(n);
            }
        } else if (word == "for") {
            if (a.forMs) return c.Error("pad: for given twice");
            if (i + 1 >= w.size()) return c.Error(std::string("pad: for needs MS ") + kUsage);
            std::int64_t ms = 0;
            if (!c.Int("pad", w[++i], 1, kMaxPadMs, "whole milliseconds, at least 1", &ms))
                return false;
            a.forMs = ms;
        } else if (word.size() >= 2 && word[0] == 'b') {
            std::int64_t bit = 0;
            // `b10` is out of range and refused here. A lone `b` is too short for this branch and
            // ends as an unknown word.
            if (!script::ParseInt(word.substr(1), 0, 9, &bit))
                return c.Error("pad: '" + word + "' is not a button (b0 to b9)");
            // The bits add up over the words: `b1 b3` gives 2 + 8 = 10.
            a.state.buttons |= std::uint64_t{1} << bit;
        } else {
            return c.Error("pad: unknown word '" + word + "' " + kUsage);
        }
    }
    s.args = a;
    return true;
}

Flow RunPad(Session& s, const Step& step) {
    const PadArgs& a = Args<PadArgs>(step);
    const std::uint64_t number = s.devices().SetPad(a.state);
    // The number from SetPad ties the release to this step's state rather than to one a later
    // `pad` has set. The callback runs after this function has returned: number is copied for that
    // reason, and the session, held by reference, must still be alive then.
    if (a.forMs) s.clock.After(*a.forMs, [&s, number] { s.devices().ReleasePad(number); });
    return Flow::Settle;
}

// ---- fail OPERATION [code C] [after N] [times K|always]

struct FailArgs {
    std::string operation;
    int code = script::kGenericError;
    int after = 0;
    int times = 1;  // -1: always
};

bool ParseFail(ParseContext& c, Step& s) {
    constexpr const char* kUsage = "fail OPERATION [code C] [after N] [times K|always]";
    const std::vector<Word>& w = s.words;
    FailArgs a;
    a.operation = w[0].text;
    const auto names = simdv::OperationNames();
    // timeSetEvent gets its own test because it is accepted whether or not the device library's
    // names include it.
    const bool timer = a.operation == "timeSetEvent";
    if (!timer && std::find(names.begin(), names.end(), a.operation) == names.end())
        return c.Error("fail: '" + a.operation + "' is not an operation of the device library" +
                       " (as in device/dvpdk.h) or timeSetEvent");
    bool code = false, after = false, times = false;
    for (std::size_t i = 1; i < w.size(); ++i) {
        const std::string& word = w[i].text;
        if (word != "code" && word != "after" && word != "times" && word != "always")
            return c.Error("fail: unknown word '" + word + "' (" + kUsage + ")");
        // `always` shares the flag of `times`, since both set a.times; `times 3 always` is
        // therefore refused as given twice.
        bool* seen = word == "code" ? &code : word == "after" ? &after : &times;
        if (*seen) return c.Error("fail: " + word + " given twice");
        *seen = true;
        // RunFail hands the timer nothing but a.times, so a code or a delay would have no effect
        // there.
        if (timer && (word == "code" || word == "after"))
            return c.Error("fail: timeSetEvent takes only times K or always");
        // `always` has no number after it; the continue keeps it from the check below, which would
        // demand one.
        if (word == "always") {
            a.times = -1;
            continue;
        }
        if (i + 1 >= w.size()) return c.Error("fail: " + word + " needs a number (" + kUsage + ")");
        std::int64_t v = 0;
        if (word == "code") {
            if (!c.Int("fail", w[++i], INT32_MIN, INT32_MAX, "a result code", &v)) return false;
            if (v == 0) return c.Error("fail: code 0 is success, not a failure");
            a.code = static_cast<int>(v);
        } else if (word == "after") {
            if (!c.Int("fail", w[++i], 0, 1000000000, "a count of calls", &v)) return false;
            a.after = static_cast<int>(v);
        } else {
            if (!c.Int("fail", w[++i], 1, 1000000000, "a count of at least 1", &v)) return false;
            a.times = static_cast<int>(v);
        }
    }
    s.args = a;
    return true;
}

Flow RunFail(Session& s, const Step& step) {
    const FailArgs& a = Args<FailArgs>(step);
    if (a.operation == "timeSetEvent") {
        // The count goes through unchanged, -1 for always included. A false answer fails the step.
        if (!timer::FailCreation(a.times))
            s.Fail("fail timeSetEvent: Windows' own timer cannot be made to fail");
    } else if (a.times < 0 && a.after == 0) {
        s.failsAsked.insert(a.operation);
        simdv::FailAlways(a.operation, a.code);
    } else {
        s.failsAsked.insert(a.operation);
        // The count of failures comes before the count of successes: `code -4 after 2 times 3`
        // passes -4, 3, 2. `always` together with `after` has no call of its own, so its -1
        // becomes INT_MAX failures following the successes.
        simdv::FailAfterSuccesses(a.operation, a.code, a.times < 0 ? INT_MAX : a.times, a.after);
    }
    return Flow::Settle;
}

// ---- mapping ok|cancel|fail|FILE

struct MappingArgs {
    Devices::Answer answer = Devices::Answer::Automatic;
    std::string path;
};

bool ParseMapping(ParseContext& c, Step& s) {
    const Word& w = s.words[0];
    MappingArgs a;
    // Only the bare words are answers. In quotes they are file names, so a mapping file called
    // `ok` can still be reached.
    if (!w.quoted && (w.text == "ok" || w.text == "cancel" || w.text == "fail")) {
        a.answer = w.text == "ok"       ? Devices::Answer::Automatic
                   : w.text == "cancel" ? Devices::Answer::Cancel
                                        : Devices::Answer::Fail;
        s.args = a;
        return true;
    }
    if (w.text.empty()) return c.Error("mapping: the file name is empty");
    a.answer = Devices::Answer::File;
    a.path = c.Resolve(w.text);
    s.args = a;
    // With file checks off, Readable is not called, and a script parses without its mapping file
    // being there.
    return !c.options.checkFiles || c.Readable("mapping", a.path);
}

Flow RunMapping(Session& s, const Step& step) {
    const MappingArgs& a = Args<MappingArgs>(step);
    // The error code is passed along with whichever answer was chosen; the path is empty unless
    // the answer is File.
    s.devices().AnswerNextMapping(a.answer, script::kGenericError, a.path);
    return Flow::Settle;
}

constexpr StepKind K = StepKind::Device;

// The parsers here read words[0] without checking the count, so a row's minWords must cover the
// words its parser takes unasked. ParsePad checks for itself, hence 0 words and, with -1, no upper
// limit. The 7 of `fail` is the operation and three options with a number each.
constexpr StepDef kSteps[] = {
    {.kind = K,
     .keyword = "devices",
     .usage = {"devices N"},
     .minWords = 1,
     .maxWords = 1,
     .help = "how many devices are plugged in from now on (0 to 4); new ones get the pose source, "
             "the button and the plugged state of the others.",
     .examples = {"devices 2"},
     .parse = ParseDevices,
     .run = RunDevices},
    {.kind = K,
     .keyword = "motion",
     .usage = {"motion FILE [stepped|realtime]"},
     .minWords = 1,
     .maxWords = 2,
     .help = "the devices' pose source is the BVH motion FILE. `stepped` (default) shows frame 0 "
             "until `frame N`; `realtime` plays it, looping, from now.",
     .examples = {"motion walk.bvh realtime"},
     .parse = ParseMotion,
     .run = RunMotion},
    {.kind = K,
     .keyword = "frame",
     .usage = {"frame N"},
     .minWords = 1,
     .maxWords = 1,
     .help = "the devices show motion frame N (0-based), stepped. Checked against the frames of "
             "the last `motion` before it.",
     .examples = {"frame 30"},
     .parse = ParseFrame,
     .run = RunFrame},
    {.kind = K,
     .keyword = "hold",
     .usage = {"hold"},
     .minWords = 0,
     .maxWords = 0,
     .help =
         "the devices hold the pose they show now (a playing motion stops at its present frame).",
     .examples = {"hold"},
     .parse = ParseNothing,
     .run = RunHold},
    {.kind = K,
     .keyword = "rest",
     .usage = {"rest"},
     .minWords = 0,
     .maxWords = 0,
     .help = "the devices show their rest pose (a later `frame N` shows the motion again).",
     .examples = {"rest"},
     .parse = ParseNothing,
     .run = RunRest},
    {.kind = K,
     .keyword = "unplug",
     .usage = {"unplug"},
     .minWords = 0,
     .maxWords = 0,
     .help = "the devices' cables come out: while out they leave the device list and every call "
             "naming them fails as a missing device's would (`-4`).",
     .examples = {"unplug"},
     .parse = ParseNothing,
     .run = RunUnplug},
    {.kind = K,
     .keyword = "plug",
     .usage = {"plug"},
     .minWords = 0,
     .maxWords = 0,
     .help = "the devices' cables go back in: they are what they were, attachments included.",
     .examples = {"plug"},
     .parse = ParseNothing,
     .run = RunPlug},
    {.kind = K,
     .keyword = "button",
     .usage = {"button down|up"},
     .minWords = 1,
     .maxWords = 1,
     .help = "the devices' button.",
     .examples = {"button down"},
     .parse = ParseButton,
     .run = RunButton},
    {.kind = K,
     .keyword = "pad",
     .usage = {"pad [bN...] [stick1 X Y] [stick2 X Y] [for MS]"},
     .minWords = 0,
     .maxWords = -1,
     .help = "the pad's state: buttons held by bit number (`b0` to `b9`: 0/5 view mode, 1/6 "
             "auto-key, 2/7 set key, 3/8 step back, 4/9 step forward), raw unsigned 16-bit sticks "
             "(centre 32767), held for MS milliseconds or until the next `pad`. `pad` alone "
             "releases everything. The state is on the device while its pad runs, so a capture "
             "that starts later sees what is held.",
     .examples = {"pad b4 for 100", "pad b0 stick1 65535 32767", "pad"},
     .parse = ParsePad,
     .run = RunPad},
    {.kind = K,
     .keyword = "fail",
     .usage = {"fail OPERATION [code C] [after N] [times K|always]"},
     .minWords = 1,
     .maxWords = 7,
     .help = "the device-library operation (a name of `device/dvpdk.h`) fails with C (default −99, "
             "the library's generic error) after N more successful calls (default 0), K times "
             "(default once) or always. `fail timeSetEvent [times K|always]` makes the next timer "
             "creations fail.",
     .examples = {"fail DvPdkCopyPose code -4 after 2 times 3"},
     .parse = ParseFail,
     .run = RunFail},
    {.kind = K,
     .keyword = "mapping",
     .usage = {"mapping ok|cancel|fail|FILE"},
     .minWords = 1,
     .maxWords = 1,
     .help = "how the next mapping window answers: `ok` the automatic mapper, `cancel` closed "
             "without a mapping, `fail` an error (−99), FILE a `joint = bone name` mapping file. "
             "After that window the automatic mapper is back.",
     .examples = {"mapping cancel", "mapping hero.map"},
     .parse = ParseMapping,
     .run = RunMapping},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const StepDef> DeviceSteps() {
    return kSteps;
}

}  // namespace app
