// The session commands. demo, pose, live and open are short scripts run by
// the script engine, like any `run`; this file writes those scripts from the
// command's options, checks the inputs first (in the user's terms) and
// prints what came of them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/engine.h"
#include "app/humanoid.h"
#include "app/interrupt.h"
#include "app/mapping_files.h"
#include "app/outputs.h"
#include "app/results_folder.h"
#include "app/script.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/mapping.h"
#include "sim/dvpdk/models.h"
#include "sim/host/file_write.h"
#include "sim/host/host_app.h"
#include "sim/host/importer.h"
#include "sim/host/scenefile.h"
#include "sim/host/svg.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Motion frames from begin up to but not including end, every step.
struct FrameRange {
    int begin = 0;
    int end = 0;
    int step = 1;
};

bool ParseNatural(const std::string& s, int* out) {
    if (s.empty() || s.size() > 9) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// "A:B" or "A:B:STEP"; false and *error on bad text.
bool ParseFrameRange(const std::string& text, FrameRange* r, std::string* error) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == ':')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    if ((parts.size() != 2 && parts.size() != 3) || !ParseNatural(parts[0], &r->begin) ||
        !ParseNatural(parts[1], &r->end) ||
        (parts.size() == 3 && !ParseNatural(parts[2], &r->step))) {
        *error = "bad frame range '" + text + "' (expected A:B or A:B:STEP, whole numbers)";
        return false;
    }
    if (r->step < 1) {
        *error = "bad frame range '" + text + "': STEP must be at least 1";
        return false;
    }
    if (r->end <= r->begin) {
        *error = "bad frame range '" + text + "': B must be greater than A";
        return false;
    }
    return true;
}

// About 24 frames spread over the whole motion (all of them when fewer).
FrameRange DefaultFrameRange(int frameCount) {
    constexpr int kWanted = 24;
    FrameRange r;
    r.end = std::max(1, frameCount);
    r.step = std::max(1, (frameCount + kWanted - 1) / kWanted);
    return r;
}

int Failure(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "dravolin-sim %s: %s\n", command.c_str(), message.c_str());
    return 1;
}

// What was asked cannot be done as asked: nothing ran.
int Usage(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "dravolin-sim %s: %s\n", command.c_str(), message.c_str());
    return 2;
}

constexpr const char* kStartClick = "click \"Capture Start\"";

std::string Q(const std::string& word) {
    return script::QuoteWord(word).value_or("\"\"");
}

// A file the command's script names (Q): a name with a line break in it cannot be, since a
// script's word ends with its line. 0, or the usage error's exit code once it is said (the
// name shown with its line breaks as \n and \r).
int Nameable(const std::string& command, const std::string& what, const std::string& path) {
    if (script::QuoteWord(path)) return 0;
    std::string shown;
    for (char ch : path) shown += ch == '\n' ? "\\n" : ch == '\r' ? "\\r" : std::string(1, ch);
    return Usage(command, what + " \"" + shown +
                              "\": a name with a line break cannot be used (the session's script "
                              "names its files one a line); rename it");
}

simdv::Skeleton SkeletonOf(const simbvh::Motion& m) {
    simdv::Skeleton s;
    for (const simbvh::Joint& j : m.joints) {
        s.names.push_back(j.name);
        s.parents.push_back(j.parent);
    }
    return s;
}

// A private folder for the built-in character's files, removed at the end.
class TempDir {
  public:
    TempDir() : path_(MakePrivateDir("dravolin-demo-")) {}
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

std::optional<script::Script> ParseGenerated(const std::string& command, const std::string& text) {
    std::vector<std::string> errors;
    script::ParseOptions po;
    po.baseDir = "";
    po.maxDevices = 16;
    auto s = script::Parse(text, command, po, &errors);
    for (const std::string& e : errors)
        std::fprintf(stderr, "dravolin-sim %s: %s\n", command.c_str(), e.c_str());
    return s;
}

const StepRecord* FindStep(const Record& r, const std::string& text) {
    for (const StepRecord& s : r.steps)
        if (s.text == text) return &s;
    return nullptr;
}

std::string JoinBoxes(const std::vector<BoxSeen>& boxes) {
    std::string out;
    for (const BoxSeen& b : boxes)
        out += (out.empty() ? "" : "; ") + ("\"" + b.text + "\" (" + b.caption + ")");
    return out;
}

// The scene's nodes as the mapping table shows them: which are the
// character model's bones and which the bone scan leaves out.
std::vector<SceneNodeInfo> SceneNodes() {
    std::vector<SceneNodeInfo> out;
    std::set<std::string> model;
    for (DvPdkHandle m : simdv::Models()) {
        const auto info = simdv::InspectModel(m);
        if (info && info->device != DVPDK_NO_HANDLE)
            model.insert(info->names.begin(), info->names.end());
    }
    std::map<const sim::Node*, int> index;
    for (sim::Node* n : sim::TheHost().AllNodes()) {
        if (n->IsRoot()) continue;
        SceneNodeInfo info;
        info.name = n->NameUtf8();
        const auto p = index.find(n->Parent());
        info.parent = p == index.end() ? -1 : p->second;
        BOOL excluded = FALSE;
        info.excluded = (n->GetUserPropBool(u"dravolinExclude", excluded) && excluded) ||
                        (info.parent >= 0 && out[static_cast<std::size_t>(info.parent)].excluded);
        info.inModel = model.count(info.name) > 0;
        index[n] = static_cast<int>(out.size());
        out.push_back(std::move(info));
    }
    return out;
}

// pose, demo and live: the capture session, then its saved scene opened
// again in a fresh host.
struct Capture {
    std::string command;
    bool live = false;
    std::string skeletonPath, motionPath;
    std::map<std::string, std::string> labels;

    std::string Label(const std::string& path) const {
        const auto it = labels.find(path);
        return it == labels.end() ? path : it->second;
    }
};

// What a capture session reads before anything runs, checked in the user's terms.
struct CaptureInputs {
    simdv::Skeleton skeleton;  // the character's bones, as the host's importer reads them
    simbvh::Motion motion;
    FrameRange frames;
    std::optional<simdv::JointMap> deviceMapping;
};

// 0 with *in filled, or the command's exit code once the problem is said.
int ReadCaptureInputs(const Capture& c, const SessionArgs& a, CaptureInputs* in) {
    const std::string& cmd = c.command;
    const std::string skelLabel = c.Label(c.skeletonPath), motionLabel = c.Label(c.motionPath);
    std::string text, error;
    sim::ImportSkeleton bones;
    // (A read a signal cut short judges nothing: the session then ends as interrupted.)
    if (!sim::CheckImportFile(c.skeletonPath, &error, &bones) && !sim::FileReadsStopped()) {
        if (error.rfind(c.skeletonPath, 0) == 0)
            error = skelLabel + error.substr(c.skeletonPath.size());
        return Failure(cmd, error);
    }
    if (bones.names.empty() && !sim::FileReadsStopped())
        return Failure(cmd, skelLabel + ": no bones");
    in->skeleton = {bones.names, bones.parents};
    if (!ReadFile(c.motionPath, &text, &error)) return Failure(cmd, error);
    auto motion = simbvh::ParseBvh(text, &error);
    if (!motion) return Failure(cmd, MotionFileError(motionLabel + ": " + error));
    if (motion->frameCount < 1) return Failure(cmd, motionLabel + ": the motion has no frames");
    in->motion = std::move(*motion);
    const int frames = in->motion.frameCount;
    in->frames = DefaultFrameRange(frames);
    if (!c.live && !a.frames.empty()) {
        FrameRange& fr = in->frames;
        if (!ParseFrameRange(a.frames, &fr, &error)) return Usage(cmd, error);
        if (fr.begin >= frames || fr.end > frames)
            return Failure(cmd, "frame range " + std::to_string(fr.begin) + ":" +
                                    std::to_string(fr.end) + ":" + std::to_string(fr.step) +
                                    " does not fit the motion's " + std::to_string(frames) +
                                    " frames (0.." + std::to_string(frames - 1) + ")");
        // Each frame keyed is a snapshot of the session's script.
        const std::int64_t keyed = (fr.end - fr.begin + fr.step - 1) / fr.step;
        if (keyed > script::kMaxSnapshots)
            return Usage(cmd, "--frames " + a.frames + " keys " + std::to_string(keyed) +
                                  " frames: a session keys at most " +
                                  std::to_string(script::kMaxSnapshots) + " (give a STEP)");
    }
    // Both mappings are checked alike, before anything runs: a folder, an empty or unreadable
    // file, or one that maps no whole humanoid would otherwise leave joints unmapped (a partial
    // device mapping only where --allow-partial asks for it).
    if (a.deviceMapping) {
        simdv::JointMap map;
        if (!ReadMappingFile(*a.deviceMapping, SkeletonOf(in->motion), &map, &error,
                             !a.allowPartial))
            return Failure(cmd, error);
        in->deviceMapping = map;
    }
    if (a.mapping) {
        // The mapping window reads the file when it opens; a file that cannot
        // fit this skeleton is reported here, in the user's terms.
        simdv::JointMap map;
        if (!ReadMappingFile(*a.mapping, in->skeleton, &map, &error)) return Failure(cmd, error);
    }
    return 0;
}

// The session as a user plays it.
std::string CaptureScript(const Capture& c, const SessionArgs& a, const FrameRange& fr) {
    std::string s = "devices " + std::to_string(a.devices) + "\n";
    s += "skeleton " + Q(c.skeletonPath) + "\n";
    if (c.live) {
        s += "motion " + Q(c.motionPath) + (a.hold ? "\nframe 0\n" : " realtime\n");
    } else {
        // The device stands at rest until auto-key is on, so the capture's
        // first pose (applied unkeyed) is the device's rest posture.
        s += "motion " + Q(c.motionPath) + "\nrest\n";
    }
    if (a.mapping) s += "mapping " + Q(*a.mapping) + "\n";
    s += "page open\nclick \"Bone Settings...\"\nexpect state SetupCompleted\n";
    // A recorded take: auto-key on and the time slider playing, so each
    // applied pose is keyed at its own time.
    const bool record = c.live && a.record;
    if (record) s += "animate on\n";
    s += std::string(kStartClick) + "\nexpect state Capturing\n";
    if (record) s += "play on " + std::to_string(a.fps) + "\n";
    if (c.live) {
        s +=
            "wait " + std::to_string(static_cast<long long>(std::llround(a.seconds * 1000))) + "\n";
        s += "expect state Capturing\nsnapshot\n";
    } else {
        // The first tick shows the rest pose; the pad's auto-key button turns
        // auto-key on; then each frame is shown, keyed, and the pad's step
        // button moves the time slider one frame on. Each waits for the next
        // tick the timer serves, whatever its period.
        s += "wait tick\npad b1\nwait tick\npad\nwait tick\n";
        for (int f = fr.begin; f < fr.end; f += fr.step) {
            s += "frame " + std::to_string(f) + "\nwait tick\nsnapshot\n";
            s += "pad b4\nwait tick\npad\nwait tick\n";
        }
    }
    s += "key escape\nexpect state Stopped\n";
    if (record) s += "play off\n";
    return s;
}

// How the character followed the motion, and what the mappings leave out: worked out from a
// session's record as soon as it holds every pose, on a thread of its own (it reads nothing
// else).
class PoseCheckRun {
  public:
    PoseCheckRun(const simbvh::Motion& motion, const SessionArgs& a) : a_(a) {
        in_.motion = &motion;
    }
    // The scene's nodes, read while the host is up.
    void TakeScene(std::vector<SceneNodeInfo> scene) { scene_ = std::move(scene); }
    void Start(const Record& rec) {
        if (check_.valid() || rec.mapping.empty()) return;
        in_.mapping = rec.mapping;
        in_.deviceSource = rec.deviceSource;
        in_.poses.clear();
        in_.poses.reserve(rec.poses.size());
        for (const BonePose& b : rec.poses) {
            PoseSample p;
            p.key = b.key;
            p.frame = b.frame;
            p.bone = b.bone;
            std::copy(&b.m[0][0], &b.m[0][0] + 12, &p.m[0][0]);
            in_.poses.push_back(std::move(p));
        }
        in_.scene = std::move(scene_);
        in_.mappingFromFile = a_.mapping.has_value();
        in_.sourceFromFile = a_.deviceMapping.has_value();
        check_ = std::async(std::launch::async, [this] { return CheckPose(in_); });
    }
    std::optional<PoseCheck> Result() {
        if (!check_.valid()) return std::nullopt;
        return check_.get();
    }

  private:
    const SessionArgs& a_;
    std::vector<SceneNodeInfo> scene_;
    PoseCheckInput in_;
    std::future<PoseCheck> check_;
};

// Why a capture session failed, in the user's terms; empty when it did not.
std::string CaptureFailure(const Capture& c, const SessionArgs& a, const CaptureInputs& in,
                           const Record& r) {
    if (r.steps.empty()) return r.error;
    if (const StepRecord* setup = FindStep(r, "click \"Bone Settings...\"");
        setup != nullptr && setup->state != "SetupCompleted") {
        std::string why =
            setup->boxes.empty() ? "no message" : "the plug-in said " + JoinBoxes(setup->boxes);
        for (const LineCount& l : setup->debugLines)
            if (l.text.rfind("[BBox", 0) != 0) why += "; debug: " + l.text;
        if (a.devices == 0) return "no device connected: " + why;
        std::string hint;
        if (!a.mapping) {
            // Which joints the automatic mapper could not place.
            const simdv::JointMap map = simdv::AutoMap(in.skeleton);
            for (int j = 0; j < simdv::kJointCount; ++j)
                if (map[static_cast<std::size_t>(j)] < 0)
                    hint += (hint.empty() ? "" : ", ") + std::string(simdv::JointName(j));
            if (!hint.empty()) hint = "; the automatic mapper found no bone for " + hint;
        }
        return c.Label(c.skeletonPath) + ": the setup did not complete (" + why + ")" + hint;
    }
    if (const StepRecord* st = FindStep(r, kStartClick); st != nullptr && st->state != "Capturing")
        return "the capture did not start (the plug-in said " + JoinBoxes(st->boxes) + ")";
    if (!r.ok && !r.error.empty()) return r.error;
    return {};
}

// The saved scene opened again in a fresh host with the same devices, into
// r.reload; empty, or why it could not be opened.
std::string Reload(const std::string& cmd, const SessionArgs& a, const EngineOptions& o,
                   const ResultsFolder& results, Record& r) {
    const std::string scene = (fs::path(results.Path()) / "scene.dvs").string();
    auto reload = ParseGenerated(
        cmd, "devices " + std::to_string(a.devices) + "\npage open\nopen " + Q(scene) + "\n");
    if (!reload) return "reload: the script of the reopened scene does not parse";
    EngineOptions ro = o;
    ro.writeResults = false;
    ro.labels.clear();
    ro.atEnd = nullptr;
    ro.posesDone = nullptr;  // the check is this session's, not the reopened scene's
    Record rr = RunScript(*reload, ro);
    ReloadRecord rec;
    std::string failure;
    const StepRecord* opened = FindStep(rr, "open " + Q(scene));
    if (opened == nullptr || !opened->ok) {
        failure = "reload: " + (opened != nullptr ? opened->error : rr.error);
    } else {
        rec.state = opened->state;
        rec.mappingWindowOpened = opened->mappingWindows > 0;
    }
    rec.steps = rr.steps;
    for (StepRecord& st : rec.steps) {
        st.text = results.Final(st.text);
        st.error = results.Final(st.error);
    }
    r.reload = rec;
    r.messageBoxes.insert(r.messageBoxes.end(), rr.messageBoxes.begin(), rr.messageBoxes.end());
    r.debugLines.insert(r.debugLines.end(), rr.debugLines.begin(), rr.debugLines.end());
    return failure;
}

// What came of a capture session that ran to its end (or was interrupted).
void PrintCaptureSummary(const Capture& c, const Record& r, const ResultsFolder& results,
                         const std::string& report) {
    const std::string& cmd = c.command;
    if (r.interrupted != 0) {
        std::printf("%s session interrupted by %s after %zu keys; its results are written\n",
                    cmd.c_str(), interrupt::Name(r.interrupted), r.keys.size());
    } else {
        std::printf("%s session: %zu keys, reopened scene: %s (%s)\n", cmd.c_str(), r.keys.size(),
                    r.reload->state.c_str(),
                    r.reload->mappingWindowOpened ? "mapping window opened" : "no mapping window");
    }
    if (c.live && !r.captures.empty()) {
        const CaptureRecord& cap = r.captures.front();
        std::printf("  %.2f s, %llu ticks, %llu applied, %llu redraws, CPU share %.1f%%\n",
                    cap.seconds, static_cast<unsigned long long>(cap.ticks),
                    static_cast<unsigned long long>(cap.applies),
                    static_cast<unsigned long long>(cap.redraws), cap.cpuShare * 100);
        if (cap.latency)
            std::printf("  pose copy to scene: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu poses)\n",
                        cap.latency->p50, cap.latency->p99, cap.latency->max,
                        cap.latency->samplesMs.size());
    }
    for (const std::string& f : r.files) std::printf("  %s\n", results.Final(f).c_str());
    std::printf("open %s to see the session\n", report.c_str());
}

int RunCapture(const Capture& c, const SessionArgs& a) {
    const std::string& cmd = c.command;
    for (const auto& [what, path] :
         {std::pair<std::string, std::string>{"--skeleton", c.skeletonPath},
          {"--motion", c.motionPath},
          {"--mapping", a.mapping.value_or("")},
          {"--device-mapping", a.deviceMapping.value_or("")}})
        if (const int usage = Nameable(cmd, what, path); usage != 0) return usage;
    CaptureInputs in;
    if (const int failed = ReadCaptureInputs(c, a, &in); failed != 0) return failed;
    auto script = ParseGenerated(cmd, CaptureScript(c, a, in.frames));
    if (!script) return 1;
    EngineOptions o;
    o.command = cmd;
    o.modulePath = a.modulePath;
    o.manualClock = !c.live;
    // One scene frame per key, each standing for the motion time between two keys.
    if (!c.live && in.motion.frameTime > 0)
        o.animation.frameTime = in.frames.step * in.motion.frameTime;
    o.deferRecordFiles = true;
    o.stopOnFailure = true;
    o.echo = false;
    o.progress = Progress::ForStderr();
    o.labels = c.labels;
    if (in.deviceMapping)
        o.deviceMapping.assign(in.deviceMapping->begin(), in.deviceMapping->end());
    // The results go into a new folder that takes --out's place at the end.
    std::string error;
    ResultsFolder results;
    if (!results.Prepare(a.outDir, a.force, &error)) return Usage(cmd, error);
    // The saved scene is opened again by a script that names it.
    if (const int usage = Nameable(cmd, "--out", results.Path()); usage != 0) return usage;
    o.outDir = results.Path();
    o.outDirShown = a.outDir;
    o.beforeExit = [&](Record&) {
        if (!results.Commit(&error)) Failure(cmd, error);
    };
    // The pose check starts as soon as the record holds every pose, while the
    // results are written and the saved scene is opened again.
    PoseCheckRun check(in.motion, a);
    o.atEnd = [&](Record&) { check.TakeScene(SceneNodes()); };
    o.posesDone = [&](Record& rec) { check.Start(rec); };
    Record r = RunScript(*script, o);
    if (r.exitCode == 2) return Failure(cmd, results.Final(r.error));
    // A result that cannot be written: --out keeps what it held.
    if (!r.writeError.empty()) return Failure(cmd, results.Final(r.writeError));

    std::string failure = CaptureFailure(c, a, in, r);
    check.Start(r);  // where the engine did not come to the end of its poses
    // Not after an interruption: the user asked to stop.
    if (failure.empty() && r.interrupted == 0 && interrupt::Caught() == 0)
        failure = Reload(cmd, a, o, results, r);
    r.poseCheck = check.Result();
    if (r.poseCheck) {
        for (const std::string& w : r.poseCheck->warnings)
            std::fprintf(stderr, "dravolin-sim %s: warning: %s\n", cmd.c_str(), w.c_str());
        if (failure.empty() && cmd == "pose" && !a.allowPartial && !r.poseCheck->warnings.empty())
            failure = r.poseCheck->warnings.front() +
                      (r.poseCheck->warnings.size() > 1 ? " (and more: see the report)" : "") +
                      "; --allow-partial accepts this";
    }
    if (r.interrupted == 0 && interrupt::Caught() != 0) {
        // The signal came after the script's end: the results are still written, as they are.
        r.interrupted = interrupt::Caught();
    }
    if (!failure.empty()) {
        r.ok = false;
        r.error = failure;
        r.exitCode = 1;
    }
    if (r.interrupted != 0) {
        r.ok = false;
        r.exitCode = interrupt::ExitCode(r.interrupted);
    }
    if (!WriteSessionOutputs(results.Path(), r)) return Failure(cmd, results.Final(r.writeError));
    if (!results.Commit(&error)) return Failure(cmd, error);
    const std::string report = (fs::path(a.outDir) / "report.html").string();
    if (!failure.empty()) {
        // Every result not written, and what else failed.
        bool named = false;
        for (const Record::Unwritten& u : r.unwritten) {
            const std::string line = results.Final(UnwrittenLine(results.Path(), u));
            named = named || line == results.Final(failure);
            Failure(cmd, line);
        }
        if (!named) Failure(cmd, results.Final(failure));
        std::fprintf(stderr, "  what there is to see: %s\n", report.c_str());
        return r.exitCode;
    }
    PrintCaptureSummary(c, r, results, report);
    return r.exitCode;
}

}  // namespace

int RunPose(const SessionArgs& a) {
    Capture c;
    c.command = "pose";
    c.skeletonPath = a.skeleton;
    c.motionPath = a.motion;
    return RunCapture(c, a);
}

int RunLive(const SessionArgs& a) {
    Capture c;
    c.command = "live";
    c.live = true;
    c.skeletonPath = a.skeleton;
    c.motionPath = a.motion;
    return RunCapture(c, a);
}

int RunDemo(const SessionArgs& a) {
    TempDir dir;
    if (dir.Path().empty()) return Failure("demo", "cannot make a temporary folder");
    Capture c;
    c.command = "demo";
    c.skeletonPath = (fs::path(dir.Path()) / "humanoid.bvh").string();
    c.motionPath = (fs::path(dir.Path()) / "walk.bvh").string();
    std::string error;
    for (const auto& [path, text] : {std::pair{c.skeletonPath, BuiltinSkeletonBvh()},
                                     std::pair{c.motionPath, BuiltinMotionBvh()}})
        if (!sim::WriteFileReplacing(path, text.data(), text.size(), &error))
            return Failure("demo", error);
    c.labels[c.skeletonPath] = "built-in humanoid";
    c.labels[c.motionPath] = "built-in walk";
    return RunCapture(c, a);
}

int RunOpen(const SessionArgs& a) {
    if (const int usage = Nameable("open", "SCENE", a.scene); usage != 0) return usage;
    auto script = ParseGenerated(
        "open", "devices " + std::to_string(a.devices) + "\npage open\nopen " + Q(a.scene) + "\n");
    if (!script) return 1;
    EngineOptions o;
    o.command = "open";
    o.modulePath = a.modulePath;
    o.outDir = a.outDir;
    o.manualClock = true;
    o.writeResults = false;
    o.echo = false;
    std::size_t nodes = 0;
    std::string svg, svgError;
    bool opened = false;
    o.atEnd = [&](Record& r) {
        nodes = sim::TheHost().AllNodes().size();
        const StepRecord* step = r.steps.empty() ? nullptr : &r.steps.back();
        opened = step != nullptr && step->line == 3 && step->ok;
        if (!opened) return;
        std::error_code ec;
        fs::create_directories(a.outDir, ec);
        if (ec) {
            svgError = a.outDir + ": cannot create the folder (" + ec.message() + ")";
            return;
        }
        const std::string path = (fs::path(a.outDir) / "scene.svg").string();
        sim::Host& host = sim::TheHost();
        if (sim::WriteSvgFile(path, host, host.GetViewport(host.ActiveViewport()), {}, &svgError))
            svg = path;
    };
    const Record r = RunScript(*script, o);
    if (r.steps.size() < 3) return Failure("open", r.error);
    if (!svgError.empty()) return Failure("open", svgError);
    const StepRecord& step = r.steps[2];
    // The host's own words, without the step's name.
    const std::string error =
        step.error.rfind("open: ", 0) == 0 ? step.error.substr(6) : step.error;
    using Json = nlohmann::ordered_json;
    Json out;
    out["scene"] = a.scene;
    out["opened"] = opened;
    if (!opened) out["error"] = error;
    out["state"] = step.state;
    out["mappingWindowOpened"] = step.mappingWindows > 0;
    out["nodes"] = nodes;
    out["messageBoxes"] = Json::array();
    for (const BoxSeen& b : r.messageBoxes)
        out["messageBoxes"].push_back({{"text", b.text}, {"caption", b.caption}});
    out["debugLines"] = r.debugLines;
    if (!svg.empty()) out["svg"] = svg;
    std::printf("%s\n", out.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    if (!opened) return Failure("open", error);
    return 0;
}

int RunScriptCommand(const SessionArgs& a) {
    std::vector<std::string> errors;
    auto script = script::Load(a.script, &errors);
    if (!script) {
        for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
        return 2;
    }
    if (a.checkOnly) {
        std::printf("%s: %zu steps, checked\n", a.script.c_str(), script->steps.size());
        return 0;
    }
    ResultsFolder results;
    std::string error;
    if (!results.Prepare(a.outDir, a.force, &error)) return Usage("run", error);
    EngineOptions o;
    o.command = "run";
    o.modulePath = a.modulePath;
    o.outDir = results.Path();
    o.outDirShown = a.outDir;
    o.speed = a.speed;
    o.manualClock = a.manualClock;
    o.progress = Progress::ForStderr();
    o.beforeExit = [&](Record&) {
        if (!results.Commit(&error)) Failure("run", error);
    };
    const Record r = RunScript(*script, o);
    if (!r.writeError.empty()) return Failure("run", results.Final(r.writeError));
    if (r.exitCode == 2 || (r.steps.empty() && !r.error.empty() && r.interrupted == 0)) {
        // The results folder or the module, before any step ran.
        std::fprintf(stderr, "dravolin-sim run: %s\n", results.Final(r.error).c_str());
        return r.exitCode == 0 ? 1 : r.exitCode;
    }
    if (!results.Commit(&error)) return Failure("run", error);
    for (const Record::Unwritten& u : r.unwritten)
        Failure("run", results.Final(UnwrittenLine(results.Path(), u)));
    std::printf("%s: %zu steps, %d expectations failed, %d steps failed", a.script.c_str(),
                script->steps.size(), r.failedExpectations, r.failedSteps);
    if (r.interrupted != 0)
        std::printf("; interrupted by %s after %zu steps", interrupt::Name(r.interrupted),
                    r.steps.size());
    std::printf("\n");
    for (const std::string& f : r.files) std::printf("  %s\n", results.Final(f).c_str());
    if (!r.files.empty())
        std::printf("open %s to see the session\n",
                    (fs::path(a.outDir) / "report.html").string().c_str());
    return r.exitCode;
}

}  // namespace app
