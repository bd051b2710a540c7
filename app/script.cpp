// Reading and checking session scripts.
#include "app/script.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "app/commands.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/dvpdk_control.h"
#include "sim/file_read.h"
#include "sim/host/importer.h"
#include "sim/utf8.h"

namespace app::script {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxScriptBytes = std::size_t{16} << 20;
constexpr std::int64_t kMaxWaitMs = 24LL * 3600 * 1000;
constexpr std::int64_t kMaxFrameNumber = 1000000;  // keeps frame * 160 ticks in range

struct Word {
    std::string text;
    bool quoted = false;
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Splits one line into words. *content is the line without its comment and
// outer blanks. False with *error on a malformed quoted word.
bool SplitLine(std::string_view line, std::vector<Word>* words, std::string* content,
               std::string* error) {
    std::size_t i = 0, first = std::string_view::npos, last = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && IsBlank(line[i])) ++i;
        if (i >= n || line[i] == '#') break;
        if (first == std::string_view::npos) first = i;
        Word w;
        if (line[i] == '"') {
            w.quoted = true;
            ++i;
            bool closed = false;
            while (i < n) {
                const char c = line[i];
                if (c == '\\' && i + 1 < n && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    w.text += line[i + 1];
                    i += 2;
                } else if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    w.text += c;
                    ++i;
                }
            }
            if (!closed) {
                *error = "a quoted word is not closed";
                return false;
            }
            if (i < n && !IsBlank(line[i]) && line[i] != '#') {
                *error = "a quoted word must be followed by a space";
                return false;
            }
        } else {
            while (i < n && !IsBlank(line[i]) && line[i] != '#') {
                if (line[i] == '"') {
                    *error = "a quote inside a word (put the whole word in quotes)";
                    return false;
                }
                w.text += line[i++];
            }
        }
        last = i;
        words->push_back(std::move(w));
    }
    *content = first == std::string_view::npos ? std::string()
                                               : std::string(line.substr(first, last - first));
    return true;
}

bool ParseInt(const std::string& s, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
    std::int64_t v = 0;
    const char* end = s.data() + s.size();
    const auto r = std::from_chars(s.data(), end, v);
    if (s.empty() || r.ec != std::errc() || r.ptr != end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseReal(const std::string& s, double* out) {
    double v = 0;
    const char* end = s.data() + s.size();
    const auto r = std::from_chars(s.data(), end, v);
    if (s.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

std::string Resolve(const std::string& base, const std::string& word) {
    const fs::path p(word);
    if (p.is_absolute() || base.empty() || base == ".") return word;
    return (fs::path(base) / p).string();
}

// The checker of one script: the state that spans lines (the motion in
// use, whether the host has shut down) and the error list.
class Checker {
  public:
    Checker(const std::string& name, const ParseOptions& o, std::vector<std::string>* errors)
        : name_(name), o_(o), errors_(errors) {}

    void Line(int number, std::string_view raw, Script& script);
    bool Ok() const { return ok_; }

  private:
    bool Error(const std::string& what) {
        errors_->push_back(name_ + ":" + std::to_string(line_) + ": " + what);
        ok_ = false;
        return false;
    }
    bool Count(const std::vector<Word>& a, std::size_t lo, std::size_t hi, const char* usage) {
        if (a.size() >= lo && a.size() <= hi) return true;
        return Error(std::string("wrong argument count: ") + usage);
    }
    bool Int(const std::string& step, const Word& w, std::int64_t lo, std::int64_t hi,
             const std::string& what, std::int64_t* out) {
        if (ParseInt(w.text, lo, hi, out)) return true;
        return Error(step + ": bad number '" + w.text + "' (" + what + ")");
    }
    bool Choice(const std::string& step, const Word& w, std::initializer_list<const char*> words,
                int* index) {
        int i = 0;
        std::string list;
        for (const char* c : words) {
            if (w.text == c) {
                *index = i;
                return true;
            }
            list += (i ? "|" : "") + std::string(c);
            ++i;
        }
        return Error(step + ": '" + w.text + "' is not one of " + list);
    }
    bool NodeName(const std::string& step, const Word& w, std::string* out) {
        if (w.text.empty()) return Error(step + ": a node name cannot be empty");
        *out = w.text;
        return true;
    }
    // A file the step reads when it runs: it must be there, readable and not empty now.
    bool Readable(const std::string& step, const std::string& path) {
        std::string text, why;
        simio::ReadOptions options;
        options.emptyIsError = true;
        if (simio::ReadWholeFile(path, text, &why, options)) return true;
        return Error(step + ": " + why);
    }

    bool Parse(const std::string& op, const std::vector<Word>& a, Step& s);
    bool ParsePad(const std::vector<Word>& a, Step& s);
    bool ParseFail(const std::vector<Word>& a, Step& s);
    bool ParseExpect(const std::vector<Word>& a, Step& s);

    const std::string& name_;
    const ParseOptions& o_;
    std::vector<std::string>* errors_;
    bool ok_ = true;
    int line_ = 0;
    int motionFrames_ = -1;  // frames of the motion in use; -1 before any motion step
    int shutdownLine_ = 0;
};

void Checker::Line(int number, std::string_view raw, Script& script) {
    line_ = number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string text = sim::text::ValidUtf8(raw);  // names follow the host's one rule
    raw = text;
    if (raw.find('\0') != std::string_view::npos) {
        Error("a NUL character in the line");
        return;
    }
    std::vector<Word> words;
    std::string content, error;
    if (!SplitLine(raw, &words, &content, &error)) {
        Error(error);
        return;
    }
    if (words.empty()) return;
    if (shutdownLine_ != 0) {
        Error("no step can follow shutdown (line " + std::to_string(shutdownLine_) + ")");
        return;
    }
    Step s;
    s.line = number;
    s.text = content;
    const std::string op = words.front().quoted ? std::string() : words.front().text;
    words.erase(words.begin());
    if (!Parse(op.empty() ? "\"" + content + "\"" : op, words, s)) return;
    if (s.op == Op::Shutdown) shutdownLine_ = number;
    if (s.op == Op::Wait) script.totalWaitMs += s.number;
    script.steps.push_back(std::move(s));
}

bool Checker::Parse(const std::string& op, const std::vector<Word>& a, Step& s) {
    int pick = 0;
    // Scene and files.
    if (op == "skeleton" || op == "open" || op == "save" || op == "import") {
        static const std::map<std::string, std::pair<Op, const char*>> kFileSteps = {
            {"skeleton", {Op::Skeleton, "skeleton FILE"}},
            {"open", {Op::Open, "open FILE"}},
            {"save", {Op::Save, "save FILE"}},
            {"import", {Op::Import, "import FILE"}}};
        const auto& [kind, usage] = kFileSteps.at(op);
        s.op = kind;
        if (!Count(a, 1, 1, usage)) return false;
        if (a[0].text.empty()) return Error(op + ": the file name is empty");
        s.word = a[0].text;
        s.path = Resolve(o_.baseDir, s.word);
        if (kind == Op::Skeleton && o_.checkFiles) {
            std::string why;
            // A read a signal cut short judges nothing: the session ends as interrupted.
            if (!sim::CheckImportFile(s.path, &why) && !sim::FileReadsStopped())
                return Error("skeleton: " + why);
        }
        return true;
    }
    if (op == "new" || op == "shutdown" || op == "hold" || op == "rest" || op == "unplug" ||
        op == "plug") {
        static const std::map<std::string, Op> kBare = {
            {"new", Op::New},   {"shutdown", Op::Shutdown}, {"hold", Op::Hold},
            {"rest", Op::Rest}, {"unplug", Op::Unplug},     {"plug", Op::Plug}};
        s.op = kBare.at(op);
        return Count(a, 0, 0, op.c_str());
    }
    // Device.
    if (op == "devices") {
        s.op = Op::Devices;
        if (!Count(a, 1, 1, "devices N")) return false;
        return Int(op, a[0], 0, o_.maxDevices,
                   "a whole number from 0 to " + std::to_string(o_.maxDevices), &s.number);
    }
    if (op == "motion") {
        s.op = Op::Motion;
        if (!Count(a, 1, 2, "motion FILE [stepped|realtime]")) return false;
        if (a.size() == 2) {
            if (!Choice(op, a[1], {"stepped", "realtime"}, &pick)) return false;
            s.on = pick == 1;
        }
        s.word = a[0].text;
        s.path = Resolve(o_.baseDir, s.word);
        if (!o_.checkFiles) {
            motionFrames_ = INT_MAX;
            return true;
        }
        std::string why;
        auto motion = simbvh::LoadBvhFile(s.path, &why);
        if (!motion) return Error("motion: " + MotionFileError(why));
        if (motion->frameCount < 1)
            return Error("motion: " + s.path + ": the motion has no frames");
        s.motionFrames = motion->frameCount;
        motionFrames_ = motion->frameCount;
        return true;
    }
    if (op == "frame") {
        s.op = Op::Frame;
        if (!Count(a, 1, 1, "frame N")) return false;
        if (!Int(op, a[0], 0, kMaxFrameNumber, "a frame number from 0", &s.number)) return false;
        if (motionFrames_ < 0) return Error("frame: no motion step comes before it");
        if (s.number >= motionFrames_)
            return Error("frame: " + a[0].text + " is past the motion's last frame (" +
                         std::to_string(motionFrames_) + " frames, 0 to " +
                         std::to_string(motionFrames_ - 1) + ")");
        return true;
    }
    if (op == "button") {
        s.op = Op::Button;
        if (!Count(a, 1, 1, "button down|up") || !Choice(op, a[0], {"down", "up"}, &pick))
            return false;
        s.on = pick == 0;
        return true;
    }
    if (op == "pad") {
        s.op = Op::Pad;
        return ParsePad(a, s);
    }
    if (op == "fail") {
        s.op = Op::Fail;
        return ParseFail(a, s);
    }
    if (op == "mapping") {
        s.op = Op::Mapping;
        if (!Count(a, 1, 1, "mapping ok|cancel|fail|FILE")) return false;
        const Word& w = a[0];
        if (!w.quoted && (w.text == "ok" || w.text == "cancel" || w.text == "fail")) {
            s.mapping = w.text == "ok"       ? MappingAnswer::Automatic
                        : w.text == "cancel" ? MappingAnswer::Cancel
                                             : MappingAnswer::Fail;
            return true;
        }
        if (w.text.empty()) return Error("mapping: the file name is empty");
        s.mapping = MappingAnswer::File;
        s.word = w.text;
        s.path = Resolve(o_.baseDir, s.word);
        return !o_.checkFiles || Readable(op, s.path);
    }
    // User.
    if (op == "page") {
        s.op = Op::Page;
        if (!Count(a, 1, 1, "page open|close") || !Choice(op, a[0], {"open", "close"}, &pick))
            return false;
        s.on = pick == 0;
        return true;
    }
    if (op == "click") {
        s.op = Op::Click;
        if (!Count(a, 1, 1, "click \"LABEL\"")) return false;
        const auto& labels = ControlLabels();
        if (std::find(labels.begin(), labels.end(), a[0].text) == labels.end())
            return Error("click: no control of the page is labelled \"" + a[0].text + "\"");
        s.name = a[0].text;
        return true;
    }
    if (op == "key") {
        s.op = Op::Key;
        if (!Count(a, 1, 2, "key escape [down|up]")) return false;
        if (a[0].text != "escape") return Error("key: '" + a[0].text + "' is not a key (escape)");
        if (a.size() == 2) {
            if (!Choice(op, a[1], {"down", "up"}, &pick)) return false;
            s.key = pick == 0 ? KeyAction::Down : KeyAction::Up;
        }
        return true;
    }
    if (op == "box") {
        s.op = Op::Box;
        if (!Count(a, 1, 1, "box ok|cancel") || !Choice(op, a[0], {"ok", "cancel"}, &pick))
            return false;
        s.boxAnswer = pick == 0 ? 1 : 2;
        return true;
    }
    if (op == "wait") {
        s.op = Op::Wait;
        if (!Count(a, 1, 1, "wait MS")) return false;
        return Int(op, a[0], 0, kMaxWaitMs, "whole milliseconds, at most a day", &s.number);
    }
    if (op == "time") {
        s.op = Op::Time;
        if (!Count(a, 1, 1, "time FRAME")) return false;
        return Int(op, a[0], -kMaxFrameNumber, kMaxFrameNumber, "a whole frame number", &s.number);
    }
    if (op == "play") {
        s.op = Op::Play;
        if (!Count(a, 1, 2, "play on [FPS] | play off") || !Choice(op, a[0], {"on", "off"}, &pick))
            return false;
        s.on = pick == 0;
        s.number = 30;
        if (a.size() == 2) {
            if (!s.on) return Error("play: off takes nothing after it");
            if (!Int(op, a[1], 1, 4800, "frames a second", &s.number)) return false;
        }
        if (!IsPlayRate(s.number))
            return Error("play: " + std::to_string(s.number) +
                         " frames a second is not a whole number of ticks a frame (4800 ticks a "
                         "second: 24, 25, 30, 50, 60, ...)");
        return true;
    }
    if (op == "animate") {
        s.op = Op::Animate;
        if (!Count(a, 1, 1, "animate on|off") || !Choice(op, a[0], {"on", "off"}, &pick))
            return false;
        s.on = pick == 0;
        return true;
    }
    if (op == "select") {
        s.op = Op::Select;
        if (!Count(a, 1, SIZE_MAX, "select NODE... | select none")) return false;
        if (!a[0].quoted && a[0].text == "none") {
            if (a.size() != 1) return Error("select: none takes nothing after it");
            s.selectNone = true;
            return true;
        }
        for (const Word& w : a) {
            std::string n;
            if (!NodeName(op, w, &n)) return false;
            s.names.push_back(n);
        }
        return true;
    }
    if (op == "snapshot") {
        s.op = Op::Snapshot;
        if (!Count(a, 0, 1, "snapshot [LABEL]")) return false;
        if (!a.empty()) s.name = a[0].text;
        return true;
    }
    if (op == "delete" || op == "freeze" || op == "unfreeze") {
        s.op = op == "delete" ? Op::Delete : op == "freeze" ? Op::Freeze : Op::Unfreeze;
        if (!Count(a, 1, 1, (op + " NODE").c_str())) return false;
        return NodeName(op, a[0], &s.name);
    }
    if (op == "rename") {
        s.op = Op::Rename;
        if (!Count(a, 2, 2, "rename NODE NEW")) return false;
        return NodeName(op, a[0], &s.name) && NodeName(op, a[1], &s.name2);
    }
    if (op == "link") {
        s.op = Op::Link;
        if (!Count(a, 2, 2, "link NODE PARENT|world") || !NodeName(op, a[0], &s.name)) return false;
        if (!a[1].quoted && a[1].text == "world") {
            s.toWorld = true;
            return true;
        }
        return NodeName(op, a[1], &s.name2);
    }
    if (op == "scale" || op == "move") {
        s.op = op == "scale" ? Op::Scale : Op::Move;
        if (!Count(a, 4, 4, (op + " NODE X Y Z").c_str()) || !NodeName(op, a[0], &s.name))
            return false;
        for (int i = 0; i < 3; ++i) {
            const Word& w = a[static_cast<std::size_t>(i) + 1];
            if (!ParseReal(w.text, &s.xyz[i]))
                return Error(op + ": bad number '" + w.text + "' (a finite decimal number)");
            if (s.op == Op::Scale && s.xyz[i] == 0)
                return Error("scale: a scale factor of 0 leaves no transform to invert");
        }
        return true;
    }
    if (op == "expect") return ParseExpect(a, s);
    return Error("unknown step '" + op + "'");
}

bool Checker::ParsePad(const std::vector<Word>& a, Step& s) {
    constexpr const char* kUsage = "(pad [bN...] [stick1 X Y] [stick2 X Y] [for MS])";
    bool seen1 = false, seen2 = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string& w = a[i].text;
        if (w == "stick1" || w == "stick2") {
            bool& seen = w == "stick1" ? seen1 : seen2;
            std::uint16_t* out = w == "stick1" ? s.stick1 : s.stick2;
            if (seen) return Error("pad: " + w + " given twice");
            seen = true;
            if (i + 2 >= a.size()) return Error("pad: " + w + " needs X and Y " + kUsage);
            for (int k = 0; k < 2; ++k) {
                std::int64_t v = 0;
                if (!Int("pad", a[++i], 0, 65535, "a raw stick value from 0 to 65535", &v))
                    return false;
                out[k] = static_cast<std::uint16_t>(v);
            }
        } else if (w == "for") {
            if (s.forMs) return Error("pad: for given twice");
            if (i + 1 >= a.size()) return Error(std::string("pad: for needs MS ") + kUsage);
            std::int64_t ms = 0;
            if (!Int("pad", a[++i], 1, kMaxWaitMs, "whole milliseconds, at least 1", &ms))
                return false;
            s.forMs = ms;
        } else if (w.size() >= 2 && w[0] == 'b') {
            std::int64_t bit = 0;
            if (!ParseInt(w.substr(1), 0, 9, &bit))
                return Error("pad: '" + w + "' is not a button (b0 to b9)");
            s.buttons |= std::uint64_t{1} << bit;
        } else {
            return Error("pad: unknown word '" + w + "' " + kUsage);
        }
    }
    return true;
}

bool Checker::ParseFail(const std::vector<Word>& a, Step& s) {
    constexpr const char* kUsage = "fail OPERATION [code C] [after N] [times K|always]";
    if (!Count(a, 1, 6, kUsage)) return false;
    s.operation = a[0].text;
    const auto names = simdv::OperationNames();
    const bool timer = s.operation == "timeSetEvent";
    if (!timer && std::find(names.begin(), names.end(), s.operation) == names.end())
        return Error("fail: '" + s.operation + "' is not an operation of the device library" +
                     " (as in device/dvpdk.h) or timeSetEvent");
    bool code = false, after = false, times = false;
    for (std::size_t i = 1; i < a.size(); ++i) {
        const std::string& w = a[i].text;
        bool* seen = w == "code" ? &code : w == "after" ? &after : &times;
        if (w != "code" && w != "after" && w != "times" && w != "always")
            return Error("fail: unknown word '" + w + "' (" + kUsage + ")");
        if (*seen) return Error("fail: " + w + " given twice");
        *seen = true;
        if (timer && (w == "code" || w == "after"))
            return Error("fail: timeSetEvent takes only times K or always");
        if (w == "always") {
            s.times = -1;
            continue;
        }
        if (i + 1 >= a.size()) return Error("fail: " + w + " needs a number (" + kUsage + ")");
        std::int64_t v = 0;
        if (w == "code") {
            if (!Int("fail", a[++i], INT32_MIN, INT32_MAX, "a result code", &v)) return false;
            if (v == 0) return Error("fail: code 0 is success, not a failure");
            s.code = static_cast<int>(v);
        } else if (w == "after") {
            if (!Int("fail", a[++i], 0, 1000000000, "a count of calls", &v)) return false;
            s.after = static_cast<int>(v);
        } else {
            if (!Int("fail", a[++i], 1, 1000000000, "a count of at least 1", &v)) return false;
            s.times = static_cast<int>(v);
        }
    }
    return true;
}

bool Checker::ParseExpect(const std::vector<Word>& all, Step& s) {
    if (all.empty())
        return Error(
            "wrong argument count: expect state|enabled|disabled|box|debug|keys|no-box ...");
    const std::string kind = all[0].text;
    const std::vector<Word> a(all.begin() + 1, all.end());
    if (kind == "state") {
        s.op = Op::ExpectState;
        if (!Count(a, 1, 1, "expect state NAME")) return false;
        const auto& names = StateNames();
        if (std::find(names.begin(), names.end(), a[0].text) == names.end()) {
            std::string list;
            for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
            return Error("expect state: '" + a[0].text + "' is not a capture state (" + list + ")");
        }
        s.name = a[0].text;
        return true;
    }
    if (kind == "enabled" || kind == "disabled") {
        s.op = kind == "enabled" ? Op::ExpectEnabled : Op::ExpectDisabled;
        if (!Count(a, 1, 1, ("expect " + kind + " \"LABEL\"").c_str())) return false;
        const auto& labels = ControlLabels();
        if (std::find(labels.begin(), labels.end(), a[0].text) == labels.end())
            return Error("expect " + kind + ": no control of the page is labelled \"" + a[0].text +
                         "\"");
        s.name = a[0].text;
        return true;
    }
    if (kind == "box" || kind == "debug") {
        s.op = kind == "box" ? Op::ExpectBox : Op::ExpectDebug;
        if (!Count(a, 1, 1, ("expect " + kind + " \"TEXT\"").c_str())) return false;
        if (kind == "debug" && a[0].text.empty())
            return Error("expect debug: the text is empty (every line contains it)");
        s.name = a[0].text;
        return true;
    }
    if (kind == "keys") {
        s.op = Op::ExpectKeys;
        if (!Count(a, 2, 2, "expect keys NODE N") || !NodeName("expect keys", a[0], &s.name))
            return false;
        return Int("expect keys", a[1], 0, 1000000000, "a count of keys", &s.number);
    }
    if (kind == "no-box") {
        s.op = Op::ExpectNoBox;
        return Count(a, 0, 0, "expect no-box");
    }
    return Error("expect: unknown expectation '" + kind +
                 "' (state, enabled, disabled, box, debug, keys, no-box)");
}

}  // namespace

const std::vector<std::string>& ControlLabels() {
    static const std::vector<std::string> kLabels = {"Bone Settings...", "Capture Start",
                                                     "Capture Stop", "Bone Settings Reset",
                                                     "Accelerometer"};
    return kLabels;
}

const std::vector<std::string>& StateNames() {
    static const std::vector<std::string> kNames = {"NotSet",    "SetupStarted", "SetupCompleted",
                                                    "Capturing", "Stopped",      "Closed"};
    return kNames;
}

std::optional<Script> Parse(std::string_view text, const std::string& name,
                            const ParseOptions& options, std::vector<std::string>* errors) {
    Script script;
    script.name = name;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark
    Checker checker(script.name, options, errors);
    int line = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        checker.Line(++line, text.substr(at, end - at), script);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    if (!checker.Ok()) return std::nullopt;
    return script;
}

std::optional<Script> Load(const std::string& path, std::vector<std::string>* errors,
                           int maxDevices) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > kMaxScriptBytes) {
        errors->push_back(path + ": too large for a script");
        return std::nullopt;
    }
    std::string text, error;
    if (!ReadFile(path, &text, &error)) {
        errors->push_back(error);
        return std::nullopt;
    }
    ParseOptions o;
    o.baseDir = fs::path(path).parent_path().string();
    o.maxDevices = maxDevices;
    return Parse(text, path, o, errors);
}

std::optional<std::string> QuoteWord(std::string_view word) {
    if (word.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace app::script
