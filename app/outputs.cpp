// poses.csv, session.json, animation.bvh and the drawings of the report.
#include "app/outputs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "app/commands.h"
#include "app/imports.h"
#include "app/in_parts.h"
#include "app/interrupt.h"
#include "app/json_writer.h"
#include "sim/dvpdk/call_log.h"
#include "sim/host/bvh_export.h"
#include "sim/host/bvh_import.h"
#include "sim/host/file_write.h"
#include "sim/host/gltf_export.h"
#include "sim/host/host_app.h"
#include "sim/host/objects.h"
#include "sim/host/scenefile.h"
#include "sim/host/svg.h"
#include "sim/host/take.h"
#include "sim/host/ui.h"

namespace app {
namespace {

// Numbers in their shortest form (to_chars), appended to a text without a
// string per number.
template <class T>
void AppendShortest(std::string& out, T v) {
    // 64 characters hold the shortest form of any int, float or double, so the '0' below is a
    // fallback the types used here do not reach. to_chars ignores the locale: the decimal point
    // stays a point, which the commas between the CSV's columns depend on.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    if (r.ec == std::errc()) {
        // to_chars writes no terminating null; r.ptr is one past the last character written, so
        // the text has to be taken as a range.
        out.append(buf, r.ptr);
    } else {
        out += '0';
    }
}

// The deepest skeleton animation.glb holds. A glTF file lists its joints flat, but readers walk
// them by recursion: Blender's importer stops short of 1,000 levels. (A BVH file nests at most
// simbvh::kMaxDepth, which its writer checks.)
constexpr int kGltfMaxDepth = 512;

// The two overloads let writeOne in WriteSessionOutputs take either one text or a list of parts;
// the argument's type picks the one used.
bool WriteText(const std::string& path, const std::string& text, std::string* error) {
    return sim::WriteFileReplacing(path, text.data(), text.size(), error);
}
// Only views of the parts are handed on, so a long poses.csv is not joined into one more copy in
// memory. The parts must stay alive until the call returns.
bool WriteText(const std::string& path, const std::vector<std::string>& parts, std::string* error) {
    return sim::WriteFileReplacing(path, std::vector<std::string_view>(parts.begin(), parts.end()),
                                   error);
}

// A field with a comma, quote or line break is put in quotes, with each quote inside doubled:
// a"b,c becomes "a""b,c". Any other field goes out as it is, so ordinary bone names stay bare.
std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The file in parts: the header, then the rows (a long session has tens of
// thousands: made in parts on several threads).
std::vector<std::string> PosesCsv(const Record& r) {
    // Each call fills a text of its own with the rows from..to-1 and only reads r, so the parts
    // can be made at the same time without a lock.
    std::vector<std::string> rows =
        InPartsList(r.poses.size(), 4096, [&r](std::size_t from, std::size_t to, std::string& out) {
            // 160 bytes a row is an estimate that spares regrowth; longer rows only make the
            // string grow.
            out.reserve((to - from) * 160);
            for (std::size_t i = from; i < to; ++i) {
                const BonePose& p = r.poses[i];
                AppendShortest(out, p.key);
                out += ',';
                AppendShortest(out, p.frame);
                out += ',';
                AppendShortest(out, p.time);
                out += ',';
                out += CsvField(p.bone);
                // Matrix rows 0 to 2 become r00 to r22 and row 3, the translation, becomes tx, ty,
                // tz. With key, frame, time and bone that makes 16 columns, in the order the
                // header below names them: change both together.
                for (int row = 0; row < 4; ++row) {
                    for (int c = 0; c < 3; ++c) {
                        out += ',';
                        AppendShortest(out, p.m[row][c]);
                    }
                }
                out += '\n';
            }
        });
    rows.insert(rows.begin(), "key,frame,time,bone,r00,r01,r02,r10,r11,r12,r20,r21,r22,tx,ty,tz\n");
    return rows;
}

// Pairs as an object: a name given twice keeps its first place and takes
// its last value.
void Pairs(JsonWriter& w, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // first and last run in parallel, one entry per distinct name. For a=1, b=2, a=3 they end as
    // {0, 1} and {2, 1}, which writes a=3, then b=2. Without this the object would hold the same
    // key twice, which JSON readers treat differently.
    std::vector<std::size_t> last;  // per first place: the index of the last value
    std::vector<std::size_t> first;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::size_t at = first.size();
        // The search is linear and so quadratic over the whole list, which suits a skeleton's
        // worth of names. Names in first are distinct, so at most one entry matches.
        for (std::size_t f = 0; f < first.size(); ++f)
            if (pairs[first[f]].first == pairs[i].first) at = f;
        if (at == first.size()) {
            first.push_back(i);
            last.push_back(i);
        } else {
            last[at] = i;
        }
    }
    w.BeginObject();
    for (std::size_t f = 0; f < first.size(); ++f) {
        w.StringOrNull(pairs[first[f]].first, pairs[last[f]].second);
    }
    w.EndObject();
}

// Like Latency, Steps, Keys, Strings and Reload, this writes one value and no key: the caller
// writes the key first. That is why it serves both the session's boxes and those of a single step.
void Boxes(JsonWriter& w, const std::vector<BoxSeen>& boxes) {
    w.BeginArray();
    for (const BoxSeen& b : boxes) {
        w.BeginObject();
        w.String("text", b.text);
        w.String("caption", b.caption);
        w.UInt("style", b.style);
        // Only 2 is told apart; every other answer is written as ok.
        w.String("answer", b.answer == 2 ? "cancel" : "ok");
        w.EndObject();
    }
    w.EndArray();
}

void Latency(JsonWriter& w, const std::optional<LatencyFigures>& l) {
    if (!l) {
        // No samples gives null rather than zeros, so that a reader cannot take a capture that
        // measured nothing for one without delay.
        w.Null();
        return;
    }
    w.BeginObject();
    w.Double("p50", l->p50);
    w.Double("p99", l->p99);
    w.Double("max", l->max);
    // Only the number of samples is written here, not the samples themselves.
    w.UInt("samples", l->samplesMs.size());
    w.EndObject();
}

// Used for the session's own steps and again for those of the reload, so a change of form here
// shows in both places.
void Steps(JsonWriter& w, const std::vector<StepRecord>& steps) {
    w.BeginArray();
    for (const StepRecord& s : steps) {
        w.BeginObject();
        w.Int("line", s.line);
        w.String("text", s.text);
        w.String("state", s.state);
        w.Key("panel");
        // A closed panel is null, which keeps it apart from an open panel whose buttons are all
        // off.
        if (s.panel.open) {
            w.BeginObject();
            const std::pair<const char*, bool> buttons[] = {
                {"boneSettings", s.panel.boneSettings},
                {"captureStart", s.panel.captureStart},
                {"captureStop", s.panel.captureStop},
                {"boneSettingsReset", s.panel.reset},
                {"accelerometer", s.panel.accelerometer}};
            for (const auto& [name, on] : buttons) w.Bool(name, on);
            w.EndObject();
        } else {
            w.Null();
        }
        w.Bool("ok", s.ok);
        w.Key("error");
        // The error follows ok, not the text: a failed step has a string here even if it is empty,
        // and a step that went well has null.
        if (s.ok)
            w.Null();
        else
            w.String(s.error);
        // The key is left out altogether for a step that expected nothing; readers must test for
        // its presence before reading held.
        if (s.expectation) {
            w.Key("expectation");
            w.BeginObject();
            w.Bool("held", s.held);
            w.String("expected", s.expected);
            w.String("found", s.found);
            w.EndObject();
        }
        w.Key("messageBoxes");
        Boxes(w, s.boxes);
        w.Key("debugLines");
        w.BeginArray();
        for (const LineCount& l : s.debugLines) {
            w.BeginObject();
            w.String("text", l.text);
            w.Int("count", l.count);
            w.EndObject();
        }
        w.EndArray();
        w.Key("failedCalls");
        w.BeginArray();
        for (const FailedCallCount& c : s.failedCalls) {
            w.BeginObject();
            w.String("operation", c.operation);
            w.Int("code", c.code);
            w.Int("count", c.count);
            // The record keeps a text in expected; the file says only whether there was one.
            w.Bool("expected", !c.expected.empty());
            w.EndObject();
        }
        w.EndArray();
        w.Int("mappingWindows", s.mappingWindows);
        w.EndObject();
    }
    w.EndArray();
}

// Angles to a millionth of a degree: finer is rounding noise, and a long
// session's file stays small.
double Angle(double degrees) {
    // For example 12.34567891 becomes 12345678.91, is rounded to 12345679 and comes out as
    // 12.345679.
    return std::round(degrees * 1e6) / 1e6;
}
void Optional(JsonWriter& w, const std::optional<double>& v) {
    // An angle that could not be given still writes null, so that in an array the entries after it
    // keep their places.
    if (v)
        w.Double(Angle(*v));
    else
        w.Null();
}

void Strings(JsonWriter& w, const std::vector<std::string>& v) {
    w.BeginArray();
    for (const std::string& s : v) w.String(s);
    w.EndArray();
}

// The pose check: per mapped bone and key the segment and rule angles in
// degrees, with their worst and median; the scene's bones as the mapping
// table shows them.
void AddPoseCheck(JsonWriter& w, const PoseCheck& c) {
    // Unlike the helpers that write one value, this adds several keys to the object the caller has
    // open: poseErrors, verdict, sceneBones and deviceSourceMatched.
    w.Key("poseErrors");
    w.BeginObject();
    w.Key("keys");
    w.BeginArray();
    for (int k : c.errors.keys) w.Int(k);
    w.EndArray();
    w.Key("betweenKeys");
    w.BeginArray();
    for (int k : c.errors.betweenKeys) w.Int(k);
    w.EndArray();
    w.Key("bones");
    w.BeginArray();
    for (const BoneError& b : c.errors.bones) {
        w.BeginObject();
        w.String("joint", b.joint);
        w.String("bone", b.bone);
        w.StringOrNull("motionJoint", b.motionJoint);
        w.StringOrNull("mappedTo", b.mappedTo);
        w.Bool("limb", b.limb);
        w.Key("direction");
        w.BeginArray();
        for (const auto& d : b.direction) Optional(w, d);
        w.EndArray();
        w.Key("rule");
        w.BeginArray();
        for (double v : b.rule) w.Double(Angle(v));
        w.EndArray();
        w.Key("worstDirection");
        Optional(w, b.worstDirection);
        w.Key("medianDirection");
        Optional(w, b.medianDirection);
        w.Double("worstRule", Angle(b.worstRule));
        w.Double("medianRule", Angle(b.medianRule));
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    w.Key("verdict");
    if (c.verdict) {
        const Verdict& v = *c.verdict;
        w.BeginObject();
        w.Bool("pass", v.pass);
        w.Double("threshold", v.threshold);
        w.Int("measured", v.measured);
        w.Int("over", v.over);
        w.Key("worst");
        // A negative key means there is no worst bone to name; bone, joint and degrees are then
        // not written and worst is null.
        if (v.key >= 0) {
            w.BeginObject();
            w.String("bone", v.bone);
            w.String("joint", v.joint);
            w.Int("key", v.key);
            w.Double("degrees", Angle(v.worst));
            w.EndObject();
        } else {
            w.Null();
        }
        w.Int("warnings", v.warnings);
        w.EndObject();
    } else {
        w.Null();
    }
    w.Key("sceneBones");
    w.BeginArray();
    for (const SceneBoneRow& r : c.sceneBones) {
        w.BeginObject();
        w.String("bone", r.bone);
        w.String("status", r.status);
        w.StringOrNull("joint", r.joint);
        w.StringOrNull("matched", r.matched);
        w.EndObject();
    }
    w.EndArray();
    w.Key("deviceSourceMatched");
    Pairs(w, c.sourceMatched);
}

void Capture(JsonWriter& w, const CaptureRecord& c) {
    w.BeginObject();
    w.Int("line", c.line);
    w.Double("seconds", c.seconds);
    w.Double("cpuShare", c.cpuShare);
    w.UInt("ticks", c.ticks);
    w.UInt("applies", c.applies);
    w.UInt("redraws", c.redraws);
    w.Key("sampleToSceneMs");
    Latency(w, c.latency);
    w.EndObject();
}

void Keys(JsonWriter& w, const std::vector<KeyRecord>& keys) {
    w.BeginArray();
    for (const KeyRecord& k : keys) {
        w.BeginObject();
        w.Int("key", k.key);
        w.Int("frame", k.frame);
        w.Int("time", k.time);
        w.Bool("applied", k.applied);
        // Only keys that have a label carry this member.
        if (!k.label.empty()) {
            w.String("label", k.label);
        }
        w.EndObject();
    }
    w.EndArray();
}

// How many lines there were, and the last of them.
void LastLines(JsonWriter& w, const std::vector<std::string>& lines) {
    constexpr std::size_t kLastLines = 50;
    w.BeginObject();
    w.UInt("count", lines.size());
    w.Key("last");
    w.BeginArray();
    const std::size_t from = lines.size() > kLastLines ? lines.size() - kLastLines : 0;
    for (std::size_t i = from; i < lines.size(); ++i) w.String(lines[i]);
    w.EndArray();
    w.EndObject();
}

void Reload(JsonWriter& w, const std::optional<ReloadRecord>& reload) {
    if (!reload) {
        w.Null();
        return;
    }
    w.BeginObject();
    w.String("state", reload->state);
    w.Bool("mappingWindowOpened", reload->mappingWindowOpened);
    w.Key("steps");
    Steps(w, reload->steps);
    w.EndObject();
}

// The live capture's figures, as the live command has always given them.
void LiveFigures(JsonWriter& w, const std::vector<CaptureRecord>& captures) {
    // Only the first capture counts here; the captures array holds them all. Without any capture a
    // default record stands in, so the keys are present all the same.
    const CaptureRecord c = captures.empty() ? CaptureRecord() : captures.front();
    w.Double("seconds", c.seconds);
    w.Double("cpuShare", c.cpuShare);
    w.Key("sampleToSceneMs");
    Latency(w, c.latency);
    w.UInt("ticks", c.ticks);
    w.UInt("applies", c.applies);
    w.UInt("redraws", c.redraws);
}

}  // namespace

// Written as it goes (a long session has a record per step and per key):
// the text is the one a document tree dumped with an indent of 2 would give.
std::string SessionJson(const Record& r) {
    std::string out;
    // An estimate of the size from the steps and keys, to avoid copying the text again and again
    // as it grows; it sets no limit.
    out.reserve(1024 + r.steps.size() * 600 + r.keys.size() * 120);
    // The writer appends to out as the calls below are made, so their order is the order of the
    // keys in the file, and each Key must be followed by exactly one value.
    JsonWriter w(out, 2, true);
    w.BeginObject();
    w.String("command", r.command);
    w.String("script", r.script);
    w.Key("files");
    // These are the names WriteSessionOutputs collects into resultNames before it calls this, not
    // the paths in r.files, which are still incomplete while this text is made.
    Strings(w, r.resultNames);
    w.Key("unwritten");
    w.BeginArray();
    for (const Record::Unwritten& u : r.unwritten) {
        w.BeginObject();
        w.String("file", u.file);
        w.String("error", u.error);
        w.EndObject();
    }
    w.EndArray();
    w.Bool("ok", r.ok);
    w.StringOrNull("error", r.error);
    w.Int("exitCode", r.exitCode);
    // interrupted holds the signal's number, and 0 means none; the number is turned into a name
    // for the file.
    w.Bool("interrupted", r.interrupted != 0);
    w.Key("signal");
    if (r.interrupted != 0)
        w.String(interrupt::Name(r.interrupted));
    else
        w.Null();
    w.Int("failedExpectations", r.failedExpectations);
    w.Int("failedSteps", r.failedSteps);
    w.String("skeleton", r.skeleton);
    w.String("motion", r.motion);
    ImportsJson(w, r.imports);
    w.Int("devices", r.devices);
    w.String("viewport", r.viewport);
    w.Key("mapping");
    Pairs(w, r.mapping);
    w.Key("deviceSource");
    Pairs(w, r.deviceSource);
    w.Key("warnings");
    // The warnings come from the pose check; without one this is an empty array, so readers can
    // always loop over it.
    Strings(w, r.poseCheck ? r.poseCheck->warnings : std::vector<std::string>());
    if (r.poseCheck) {
        AddPoseCheck(w, *r.poseCheck);
    } else {
        // Without a pose check these two keys are null, while sceneBones and deviceSourceMatched
        // are absent, since only AddPoseCheck writes them.
        w.Key("poseErrors");
        w.Null();
        w.Key("verdict");
        w.Null();
    }
    w.Key("keys");
    Keys(w, r.keys);
    w.Key("messageBoxes");
    Boxes(w, r.messageBoxes);
    w.Key("debugLines");
    LastLines(w, r.debugLines);
    w.Key("states");
    Strings(w, r.states);
    w.Key("steps");
    Steps(w, r.steps);
    w.Key("captures");
    w.BeginArray();
    for (const CaptureRecord& c : r.captures) Capture(w, c);
    w.EndArray();
    w.Key("take");
    if (r.take) {
        w.BeginObject();
        w.String("skeleton", r.take->skeleton);
        w.Key("leftOut");
        Strings(w, r.take->leftOut);
        w.Int("joints", r.take->joints);
        w.Int("frames", static_cast<int>(r.take->frames));
        w.Int("firstKeyTime", r.take->firstKeyTime);
        w.Int("step", r.take->step);
        w.Double("frameTime", r.take->frameTime);
        w.EndObject();
    } else {
        w.Null();
    }
    w.Key("review");
    if (r.review) {
        // The take frame by frame as the report plays it and the pose check measures it.
        w.BeginObject();
        w.UInt("frames", r.review->frames.size());
        w.Int("every", r.review->every);
        w.Double("frameTime", r.review->frameTime);
        w.Int("bones", r.review->bones);
        w.Int("bonesLeftOut", r.review->bonesLeftOut);
        // times and motionFrames are parallel, one entry per frame of the review: entry i of both
        // speaks of the same frame.
        w.Key("times");
        w.BeginArray();
        for (const ReviewFrame& f : r.review->frames) w.Int(f.time);
        w.EndArray();
        w.Key("motionFrames");
        w.BeginArray();
        for (const ReviewFrame& f : r.review->frames) w.Int(f.motionFrame);
        w.EndArray();
        w.EndObject();
    } else {
        w.Null();
    }
    w.Key("reload");
    Reload(w, r.reload);
    // These figures go straight into the outermost object, so they must be written before it is
    // closed below.
    if (r.command == "live") LiveFigures(w, r.captures);
    w.EndObject();
    out += '\n';
    return out;
}

std::string UnwrittenLine(const std::string& outDir, const Record::Unwritten& u) {
    return (std::filesystem::path(outDir) / u.file).string() + ": not written: " + u.error;
}

// False has two meanings, told apart in the record. A scene that cannot be serialized is listed in
// unwritten and the other results still go on; a failure to write the file sets writeError, which
// makes WriteSessionOutputs stop.
bool SaveSceneFile(const std::string& outDir, Record& r) {
    const std::string path = (std::filesystem::path(outDir) / "scene.dvs").string();
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!sim::SerializeScene(bytes, &error)) {
        r.unwritten.push_back({"scene.dvs", error});
        return false;
    }
    if (sim::WriteFileReplacing(path, bytes.data(), bytes.size(), &error)) {
        r.files.push_back(path);
        return true;
    }
    // The first write error is kept, as it is the one reported. A failure without a text gets one,
    // because an empty writeError counts as no error.
    if (r.writeError.empty()) r.writeError = error.empty() ? path + ": cannot write" : error;
    return false;
}

void SavePagePicture(const std::string& outDir, const std::string& state, Record& r) {
    const std::string file = "page-" + state + ".bmp";
    const std::string path = (std::filesystem::path(outDir) / file).string();
    // A picture that cannot be saved is simply left out: neither unwritten nor writeError is set,
    // and the report gets no entry for it.
    if (!sim::ui::SaveMainWindowPicture(path)) return;
    // pagePictures takes the bare file name, which is relative to the results folder; files takes
    // the whole path.
    r.pagePictures.emplace_back(state, file);
    r.files.push_back(path);
}

namespace {

// Writes data to path on a thread of its own; the future's text is empty
// once it is written, else the error.
template <class Data>
std::future<std::string> WriteAside(std::string path, Data data) {
    // The path and data are moved into the task, which owns them until it ends, so the caller may
    // drop its own copies at once.
    return Async([path = std::move(path), data = std::move(data)] {
        std::string error;
        if (sim::WriteFileReplacing(path, data.data(), data.size(), &error)) return error;
        // SceneResults::Finish takes an empty text for success, so a failure must never return
        // one.
        return error.empty() ? path + ": cannot write" : error;
    });
}

// Whether a .glb's JSON chunk lists meshes (the skinned character), read from its header.
bool GlbHasMesh(const std::string& glb) {
    // Reads four bytes with the lowest first, whatever the machine's own order: 10 02 00 00 in hex
    // gives 0x210, or 528. The cast to unsigned char keeps bytes above 0x7F from being
    // sign-extended. It checks no bounds; the size test below has to come first.
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(glb[at + static_cast<std::size_t>(i)]);
        return v;
    };
    // A .glb starts with a 12-byte header, then the first chunk's length at 12 and its type at 16,
    // with its data from 20. The order of the tests matters: u32(16) is reached only when at least
    // 20 bytes are there.
    if (glb.size() < 20 || glb.compare(0, 4, "glTF") != 0 || u32(16) != 0x4E4F534Au) return false;
    const std::size_t length = u32(12);
    // The size is at least 20 here, so the subtraction cannot wrap; a length running past the end
    // of the bytes is refused.
    if (length > glb.size() - 20) return false;
    // The search stays within the JSON chunk, so bytes of the binary chunk that happen to match do
    // not count.
    return std::string_view(glb).substr(20, length).find("\"meshes\"") != std::string_view::npos;
}

}  // namespace

void SceneResults::StartScene(const std::string& outDir, Record& r) {
    scene_.path = (std::filesystem::path(outDir) / "scene.dvs").string();
    std::vector<std::uint8_t> bytes;
    std::string error;
    // The scene is serialized before this returns and only the write goes to another thread, so
    // later changes to the scene cannot reach the file. If serializing fails, scene_.error stays
    // without a task and Finish passes over it.
    if (sim::SerializeScene(bytes, &error))
        scene_.error = WriteAside(scene_.path, std::move(bytes));
    else
        r.unwritten.push_back({"scene.dvs", error});
}

void SceneResults::StartTake(const std::string& outDir, const AnimationTiming& timing,
                             const std::string& skeletonBone, Record& r) {
    // The note starts from whether a glTF file can be made at all, and is replaced below when one
    // was made but is too large for the page.
    r.takeGlbNote = sim::GltfExportAvailable()
                        ? std::string()
                        : "This build writes no animation.glb: the 3D view shows the bones "
                          "without the mesh.";
    for (AnimationFile& f : AnimationFiles(outDir, timing, skeletonBone, &r.take)) {
        // One file failing does not stop the other: a take too deep for BVH can still give
        // animation.glb. The record gets the file name alone, as UnwrittenLine adds the folder.
        if (!f.error.empty()) {
            r.unwritten.push_back({std::filesystem::path(f.path).filename().string(), f.error});
            continue;
        }
        if (std::filesystem::path(f.path).filename() == "animation.glb") {
            if (!GlbHasMesh(f.bytes)) {
                // The page draws the bones itself: a file of bones alone adds nothing to it.
            } else if (f.bytes.size() <= kReportGlbBytes) {
                // A copy, since the bytes themselves are moved to the writing task below.
                r.takeGlb = f.bytes;
            } else {
                // Decimal megabytes with one place: 61234567 bytes read as 61.2.
                char mb[32];
                std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(f.bytes.size()) / 1e6);
                r.takeGlbNote = "animation.glb (" + std::string(mb) +
                                " MB) is more than the page holds (" +
                                std::to_string(kReportGlbBytes / 1000000) +
                                " MB): the 3D view shows the bones without the mesh; open "
                                "animation.glb in a glTF viewer for the whole take.";
            }
        }
        Pending& p = takes_.emplace_back();
        // The path is copied before the next line moves it away; Finish needs it for the list of
        // files.
        p.path = f.path;
        p.error = WriteAside(std::move(f.path), std::move(f.bytes));
    }
}

void SceneResults::Finish(Record& r) {
    // Every write is waited for, whatever happens to the others; the scene first.
    const auto finish = [&r](Pending& p) {
        // No task was started, or an earlier Finish already took its result: get() leaves the
        // future invalid, so a file is not listed twice.
        if (!p.error.valid()) return;
        // get() blocks until the write is over. As the tasks are asked in a fixed order, the list
        // of files and the error kept do not depend on which write ended first.
        const std::string error = p.error.get();
        if (error.empty())
            r.files.push_back(p.path);
        else if (r.writeError.empty())
            r.writeError = error;
    };
    finish(scene_);
    for (Pending& p : takes_) finish(p);
}

std::vector<AnimationFile> AnimationFiles(const std::string& outDir, const AnimationTiming& timing,
                                          const std::string& skeletonBone,
                                          std::optional<TakeRecord>* take) {
    sim::Host& host = sim::TheHost();
    const auto& nodes = host.AllNodes();
    // A scene without bones gives no files at all and leaves *take as it was, which is different
    // from files that carry an error.
    if (std::none_of(nodes.begin(), nodes.end(), [](sim::Node* n) { return sim::IsBoneNode(n); }))
        return {};
    std::vector<AnimationFile> files;
    // The order is relied on below: entry 0 is the BVH file, and entry 1, if there is one, is the
    // glTF file.
    files.push_back({(std::filesystem::path(outDir) / "animation.bvh").string(), {}, {}});
    if (sim::GltfExportAvailable())
        files.push_back({(std::filesystem::path(outDir) / "animation.glb").string(), {}, {}});
    // One take for both files, sampled within the glTF file's bounds; the BVH writer keeps its
    // format's own, narrower ones.
    sim::TakeOptions to;
    to.skeleton = skeletonBone.empty() ? nullptr : host.FindNode(skeletonBone);
    to.step = timing.step;
    // The larger of the two limits, so that sampling does not refuse a skeleton which one of the
    // formats could still hold.
    to.maxDepth = std::max(kGltfMaxDepth, simbvh::kMaxDepth);
    sim::Take sampled;
    std::string why;
    if (!sim::SampleTake(host.Root(), to, sampled, &why)) {
        // The case is recognized by the start of SampleTake's message. If that wording changes,
        // both files just carry the message as it is, without the hint about their format.
        const bool deep = why.rfind("joints nested deeper than", 0) == 0;
        files[0].error = deep ? "joints nested deeper than " + std::to_string(simbvh::kMaxDepth) +
                                    ": a BVH file cannot hold it"
                              : why;
        if (files.size() > 1)
            files[1].error =
                deep ? why + ": more than the readers of glTF files are known to take" : why;
        // Sampling failed for both: the entries go back with errors and no bytes, and *take is
        // left alone.
        return files;
    }
    // A frame time given by the caller wins. Otherwise it is the step in seconds: a step of one
    // thirtieth of TIME_TICKSPERSEC gives 1/30. The cast keeps the division from being done in
    // integers.
    const double frameTime =
        timing.frameTime.value_or(timing.step / static_cast<double>(TIME_TICKSPERSEC));
    sim::BvhExportOptions eo;
    eo.frameTime = frameTime;
    // Drops whatever a writer had produced before it failed, and makes sure there is an error
    // text, since StartTake tells a failed file by that text alone.
    const auto refused = [](AnimationFile& f) {
        f.bytes.clear();
        if (f.error.empty()) f.error = "the take cannot be written";
    };
    if (!sim::WriteBvhText(sampled, eo, files[0].bytes, &files[0].error)) refused(files[0]);
    if (files.size() > 1) {
        std::vector<std::uint8_t> bytes;
        sim::GltfExportOptions go;
        go.frameTime = frameTime;
        if (sim::WriteGltfBinary(sampled, go, bytes, &files[1].error))
            files[1].bytes.assign(bytes.begin(), bytes.end());
        else
            refused(files[1]);
    }
    TakeRecord t;
    // A take that was sampled is expected to have at least one joint; the first one gives the
    // skeleton its name. The record is filled even if a writer refused the take.
    t.skeleton = sampled.joints.front().node->NameUtf8();
    for (sim::Node* n : sampled.leftOut) t.leftOut.push_back(n->NameUtf8());
    t.joints = static_cast<int>(sampled.joints.size());
    t.frames = sampled.frames;
    t.firstKeyTime = sampled.start;
    t.step = sampled.step;
    t.frameTime = frameTime;
    *take = std::move(t);
    return files;
}

std::string RenderMotionSvg(const simbvh::Motion& motion, int frame, const Matrix3& view, int width,
                            int height) {
    // The pose is worked out in the motion's own space, turned into host points, then by view, and
    // flattened by dropping z. The drawing is therefore a parallel projection without perspective.
    std::vector<simbvh::Mat3> rot;
    std::vector<simbvh::Vec3> pos;
    simbvh::WorldPose(motion, frame, rot, pos);
    struct Seg {
        Point3 a, b;
    };
    // ends is kept apart from dots because end sites get no circle; they still count for the
    // bounds, so that the last segments are not cut off.
    std::vector<Point3> dots, ends;
    std::vector<Seg> segs;
    auto project = [&](const simbvh::Vec3& p) {
        const Point3 v = sim::BvhToHostPoint(p) * view;
        return Point3(v.x, v.y, 0);
    };
    for (std::size_t i = 0; i < motion.joints.size(); ++i) {
        const simbvh::Joint& j = motion.joints[i];
        const Point3 at = project(pos[i]);
        dots.push_back(at);
        // A joint without a parent has no segment leading to it.
        if (j.parent >= 0) segs.push_back({project(pos[static_cast<std::size_t>(j.parent)]), at});
        if (j.hasEndSite) {
            // The end site is an offset in the joint's own frame: it is turned by the joint's
            // world rotation and then added to its position.
            const simbvh::Vec3 e = j.endSite * rot[i];
            const Point3 end = project({pos[i].x + e.x, pos[i].y + e.y, pos[i].z + e.z});
            segs.push_back({at, end});
            ends.push_back(end);
        }
    }
    float lox = 0, loy = 0, hix = 0, hiy = 0;
    // The bounds start at the first joint, not at zero, or a figure far from the origin would be
    // drawn small to take the origin in.
    if (!dots.empty()) {
        lox = hix = dots[0].x;
        loy = hiy = dots[0].y;
    }
    for (const std::vector<Point3>* set : {&dots, &ends}) {
        for (const Point3& p : *set) {
            lox = std::min(lox, p.x), hix = std::max(hix, p.x);
            loy = std::min(loy, p.y), hiy = std::max(hiy, p.y);
        }
    }
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const float margin = 0.05f * std::min(w, h);
    const float dx = hix - lox, dy = hiy - loy;
    float scale = 1;
    // The tighter side decides. In a 400 by 300 picture the margin is 15, so a figure 2 wide and 4
    // high gives min(370 / 2, 270 / 4) = 67.5. A side without extent gets 1e30 so that the other
    // decides, and a single point keeps scale 1.
    if (dx > 0 || dy > 0)
        scale = std::min(dx > 0 ? (w - 2 * margin) / dx : 1e30f,
                         dy > 0 ? (h - 2 * margin) / dy : 1e30f);
    const float cx = (lox + hix) / 2, cy = (loy + hiy) / 2;
    std::string out;
    out.reserve(128 + 96 * (segs.size() + dots.size()));
    // The middle of the bounds lands in the middle of the picture. Y subtracts because SVG counts
    // y downwards while the projected points count it upwards.
    auto X = [&](const Point3& p) { sim::AppendFixed2(out, w / 2 + (p.x - cx) * scale); };
    auto Y = [&](const Point3& p) { sim::AppendFixed2(out, h / 2 - (p.y - cy) * scale); };
    const std::string wText = std::to_string(width), hText = std::to_string(height);
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + wText + "\" height=\"" + hText +
           "\" viewBox=\"0 0 " + wText + ' ' + hText + "\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#f6f3ee\"/>\n";
    // The segments come first so that the circles are drawn over them.
    for (const Seg& s : segs) {
        out += "<line class=\"motion-bone\" stroke=\"#337744\" stroke-width=\"2\" x1=\"";
        X(s.a);
        out += "\" y1=\"";
        Y(s.a);
        out += "\" x2=\"";
        X(s.b);
        out += "\" y2=\"";
        Y(s.b);
        out += "\"/>\n";
    }
    for (const Point3& p : dots) {
        out += "<circle class=\"motion-joint\" fill=\"#aa7722\" r=\"3\" cx=\"";
        X(p);
        out += "\" cy=\"";
        Y(p);
        out += "\"/>\n";
    }
    out += "</svg>\n";
    return out;
}

std::optional<LatencyFigures> LiveLatency(std::vector<std::int64_t> copies, std::int64_t fromNs,
                                          std::int64_t toNs) {
    std::vector<std::int64_t> redraws;
    // Only normal redraws strictly after the start count; other kinds would pair a copy with a
    // redraw that the capture did not make.
    for (const sim::RedrawCall& c : sim::TheHost().RedrawCalls())
        if (c.flags == REDRAW_NORMAL && c.steadyNs > fromNs) redraws.push_back(c.steadyNs);
    // The pass below walks both lists once and needs them in rising order; copies came by value,
    // so the caller's list is untouched.
    std::sort(copies.begin(), copies.end());
    std::sort(redraws.begin(), redraws.end());
    // The capture loop redraws right after the ApplyPose that wrote a pose;
    // that pose came from the latest copy before it. Copies overtaken by a
    // newer one before any redraw were never shown and count for nothing.
    LatencyFigures l;
    std::int64_t previous = fromNs;
    std::size_t ci = 0;
    // With the start at 0, copies at 10, 14 and 30 ms and redraws at 20, 25 and 33 ms: the first
    // redraw pairs with 14 and gives 6 ms, the second has no new copy and gives nothing, the third
    // pairs with 30 and gives 3 ms.
    for (std::int64_t r : redraws) {
        std::optional<std::int64_t> last;
        while (ci < copies.size() && copies[ci] <= r) {
            if (copies[ci] > previous && copies[ci] >= fromNs && copies[ci] <= toNs)
                last = copies[ci];
            // ci moves on for copies outside the range too, and never goes back, so each copy is
            // looked at for one redraw only.
            ++ci;
        }
        if (last) {
            // Nanoseconds become milliseconds here and seconds on the next line. Both lists grow
            // together, so entry i of each belongs to the same redraw.
            l.samplesMs.push_back(static_cast<double>(r - *last) * 1e-6);
            l.atSeconds.push_back(static_cast<double>(r - fromNs) * 1e-9);
        }
        previous = r;
    }
    if (l.samplesMs.empty()) return std::nullopt;
    // A copy is sorted, because samplesMs has to stay in the order of time to match atSeconds.
    std::vector<double> sorted = l.samplesMs;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
        // The nearest rank, so each figure is a real sample: of 3 samples, p50 takes ceil(1.5) - 1
        // = 1, the middle one, and p99 takes ceil(2.97) - 1 = 2, the largest. There is at least
        // one sample and q is above 0, so the subtraction cannot wrap.
        const std::size_t i =
            static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
        return sorted[std::min(i, sorted.size() - 1)];
    };
    l.p50 = at(0.50);
    l.p99 = at(0.99);
    l.max = sorted.back();
    return l;
}

bool WriteSessionOutputs(const std::string& outDir, Record& r) {
    const std::filesystem::path dir(outDir);
    // The mappings in the form --mapping and --device-mapping read back.
    const auto anyName = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
        return std::any_of(pairs.begin(), pairs.end(),
                           [](const auto& p) { return !p.second.empty(); });
    };
    // A mapping in which no joint has a partner is not worth a file; the same two flags decide
    // both the names listed and the files written, so the list agrees with the folder.
    const bool mapping = anyName(r.mapping), deviceMapping = anyName(r.deviceSource);
    // What the folder will hold: what is in it now and the files below.
    std::set<std::string> names = {"poses.csv", "session.json", "report.html"};
    if (mapping) names.insert("mapping.txt");
    if (deviceMapping) names.insert("device-mapping.txt");
    std::error_code ec;
    // The scene and animation files are found by looking in the folder, so their writes have to be
    // finished before this function is called. If the folder cannot be listed, only the names
    // above remain.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) names.insert(e.path().filename().string());
    r.resultNames.assign(names.begin(), names.end());
    // An earlier write error, from the scene or the take, ends it here: nothing more is written,
    // though resultNames is already set.
    if (!r.writeError.empty()) return false;
    // The texts only read the record: they are made, and written, at the
    // same time (each file's writing waits for its disk). The record then
    // lists the files in their order up to the first that could not be
    // written, whose error it keeps: the command ends there, and the results
    // folder, with what else was written into it, does not take DIR's place.
    struct Written {
        std::string path, error;
        bool ok = false;
    };
    // Each call returns a result of its own and touches nothing shared, so it can run on several
    // threads at once.
    const auto writeOne = [&dir](const char* name, const auto& text) {
        Written w;
        w.path = (dir / name).string();
        w.ok = WriteText(w.path, text, &w.error);
        return w;
    };
    // Both tasks hold r by reference. Nothing may change the record until both get() calls below
    // have returned, which is why files and writeError are set only after them.
    auto csv = Async([&] { return writeOne("poses.csv", PosesCsv(r)); });
    auto json = Async([&] { return writeOne("session.json", SessionJson(r)); });
    std::vector<Written> mappings;
    if (mapping) {
        // How each joint was matched, where it was not simply by its name, and
        // what the rest pose says of the sides, as comments.
        std::string header =
            "The scene mapping of this session, device joint = scene bone; --mapping reads it "
            "back.";
        std::vector<std::string> notes;
        if (r.poseCheck) {
            std::map<std::string, std::string> matched;
            // Looked up by the bone's name, as r.mapping gives joint and bone but not how they
            // were matched.
            for (const SceneBoneRow& b : r.poseCheck->sceneBones) matched[b.bone] = b.matched;
            for (const auto& [joint, bone] : r.mapping) {
                const auto it = matched.find(bone);
                // The plain cases (by name, from a file as written) go without a note.
                const bool plain = it == matched.end() || it->second.empty() ||
                                   it->second == "name" || it->second == "file";
                // One note is pushed for every pair, empty for the plain ones, so that note i
                // belongs to pair i of r.mapping.
                notes.push_back(plain ? std::string() : "matched by " + it->second);
            }
            const PoseCheck& c = *r.poseCheck;
            // The warnings about the character's sides are one run within the list: with partial 2
            // and characterSides 1, only warnings[2] is added. Each starts a new line of the
            // header with its own # mark.
            for (std::size_t i = c.partial; i < c.partial + c.characterSides; ++i)
                header += "\n# warning: " + c.warnings[i];
        }
        mappings.push_back(writeOne("mapping.txt", MappingFileText(r.mapping, header, notes)));
    }
    if (deviceMapping)
        mappings.push_back(
            writeOne("device-mapping.txt",
                     MappingFileText(r.deviceSource,
                                     "Where the device's joints took their motion, device "
                                     "joint = motion joint; --device-mapping reads it back.")));
    // The report is made on this thread while the other two texts are made on theirs.
    Written html = writeOne("report.html", ReportHtml(r));
    std::vector<Written> written;
    // The results are taken in a fixed order, poses, mappings, session, report, whichever was
    // ready first, so the list of files is the same from run to run.
    written.push_back(csv.get());
    for (Written& m : mappings) written.push_back(std::move(m));
    written.push_back(json.get());
    written.push_back(std::move(html));
    for (const Written& w : written) {
        if (!w.ok) {
            r.writeError = w.error;
            // If session.json fails, for example, poses.csv and the mappings are listed, and
            // report.html is not, even if it was written.
            break;
        }
        r.files.push_back(w.path);
    }
    return r.writeError.empty();
}

}  // namespace app
