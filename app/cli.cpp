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
#include "app/snapshots.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/mapping.h"
#include "sim/dvpdk/models.h"
#include "sim/file_read.h"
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

// "1 step", "3 steps".
std::string Counted(std::size_t n, const std::string& what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Every file the results folder holds, the files `save` steps wrote in it included, under DIR
// as given.
void PrintResultFiles(const std::string& outDir, const Record& r) {
    for (const std::string& name : r.resultNames)
        std::printf("  %s\n", (fs::path(outDir) / name).string().c_str());
}

std::string JoinBoxes(const std::vector<BoxSeen>& boxes) {
    std::string out;
    for (const BoxSeen& b : boxes)
        out += (out.empty() ? "" : "; ") + ("\"" + b.text + "\" (" + b.caption + ")");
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
    simdv::Skeleton skeleton;       // the character's bones, as the host's importer reads them
    std::vector<simdv::Vec3> rest;  // where they stand at rest
    simbvh::Motion motion;
    FrameRange frames;
    std::optional<simdv::JointMap> deviceMapping;
};

// 0 with *in filled, or the command's exit code once the problem is said: an input that
// cannot be read or used is a bad input, caught before the session (2).
int ReadCaptureInputs(const Capture& c, const SessionArgs& a, CaptureInputs* in) {
    const std::string& cmd = c.command;
    const std::string skelLabel = c.Label(c.skeletonPath), motionLabel = c.Label(c.motionPath);
    std::string text, error;
    sim::ImportSkeleton bones;
    // (A read a signal cut short judges nothing: the session then ends as interrupted.)
    if (!sim::CheckImportFile(c.skeletonPath, &error, &bones) && !sim::FileReadsStopped()) {
        if (error.rfind(c.skeletonPath, 0) == 0)
            error = skelLabel + error.substr(c.skeletonPath.size());
        return Usage(cmd, error);
    }
    if (bones.names.empty() && !sim::FileReadsStopped())
        return Usage(cmd, skelLabel + ": no bones");
    in->skeleton = {bones.names, bones.parents};
    for (const Point3& p : bones.rest) in->rest.push_back({p.x, p.y, p.z});
    if (!ReadFile(c.motionPath, &text, &error)) return Usage(cmd, error);
    auto motion = simbvh::ParseBvh(text, &error);
    if (!motion) return Usage(cmd, MotionFileError(motionLabel + ": " + error));
    if (motion->frameCount < 1) return Usage(cmd, motionLabel + ": the motion has no frames");
    in->motion = std::move(*motion);
    const int frames = in->motion.frameCount;
    in->frames = DefaultFrameRange(frames);
    if (!c.live && !a.frames.empty()) {
        FrameRange& fr = in->frames;
        if (!ParseFrameRange(a.frames, &fr, &error)) return Usage(cmd, error);
        if (fr.begin >= frames || fr.end > frames)
            return Usage(cmd, "frame range " + std::to_string(fr.begin) + ":" +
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
            return Usage(cmd, error);
        in->deviceMapping = map;
    }
    if (a.mapping) {
        // The mapping window reads the file when it opens; a file that cannot
        // fit this skeleton is reported here, in the user's terms.
        simdv::JointMap map;
        if (!ReadMappingFile(*a.mapping, in->skeleton, &map, &error)) return Usage(cmd, error);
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
// else). It measures the take frame by frame where the session left one (TakeReview), else its
// snapshots, against the motion the devices took last.
class PoseCheckRun {
  public:
    // sourceFromFile: the devices' motion joints came from a mapping file (--device-mapping).
    explicit PoseCheckRun(bool sourceFromFile) { in_.sourceFromFile = sourceFromFile; }
    // The scene's nodes and the device model's bones: called while the host is up.
    void TakeScene() { scene_ = SceneBones(&model_); }
    void Start(const Record& rec) {
        if (check_.valid() || rec.mapping.empty() || !rec.loadedMotion) return;
        motion_ = rec.loadedMotion;
        in_.motion = motion_.get();
        in_.mapping = rec.mapping;
        in_.mappingFromFile = rec.mappingFromFile;
        in_.deviceSource = rec.deviceSource;
        const bool review = rec.review && !rec.review->frames.empty();
        if (review) {
            // The rest rows (first in the record), then the take's frames.
            const auto keys = std::find_if(rec.poses.begin(), rec.poses.end(),
                                           [](const BonePose& b) { return b.key >= 0; });
            in_.poses = PoseSamples({rec.poses.begin(), keys}, rec.review->poses);
            for (std::size_t k = 0; k < rec.review->frames.size(); ++k)
                if (!rec.review->frames[k].keyed) in_.betweenKeys.push_back(static_cast<int>(k));
        } else {
            in_.poses = PoseSamples({}, rec.poses);
        }
        in_.scene = std::move(scene_);
        in_.model = std::move(model_);
        check_ = std::async(std::launch::async, [this] { return CheckPose(in_); });
    }
    std::optional<PoseCheck> Result() {
        if (!check_.valid()) return std::nullopt;
        return check_.get();
    }

  private:
    std::vector<SceneNodeInfo> scene_;
    std::shared_ptr<const simbvh::Motion> motion_;
    simdv::Skeleton model_;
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
        std::string explained;
        for (const LineCount& l : setup->debugLines) {
            if (l.text.rfind("[BBox", 0) == 0) continue;
            why += "; debug: " + l.text;
            if (explained.empty()) explained = ExplainDebugLine(l.text);
        }
        if (a.devices == 0) return "no device connected: " + why;
        std::string hint;
        if (!a.mapping) {
            // Which joints the automatic mapper could not place.
            const simdv::JointMap map = simdv::AutoMapFromRest(in.skeleton, in.rest).map;
            for (int j = 0; j < simdv::kJointCount; ++j)
                if (map[static_cast<std::size_t>(j)] < 0)
                    hint += (hint.empty() ? "" : ", ") + std::string(simdv::JointName(j));
            if (!hint.empty()) hint = "; the automatic mapper found no bone for " + hint;
        }
        return c.Label(c.skeletonPath) + ": the setup did not complete (" + why + ")" + hint +
               (explained.empty() || a.mapping ? std::string() : "; " + explained);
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
    ro.progress = nullptr;
    ro.outDirShown.clear();  // its steps are looked up by their text as written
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
void PrintCaptureSummary(const Capture& c, const Record& r, const std::string& outDir,
                         const std::string& report) {
    const std::string& cmd = c.command;
    // What the session keyed: a live take by its frames, pose and demo by their keys.
    std::string what = Counted(r.keys.size(), "key");
    if (c.live && r.review) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f s",
                      static_cast<double>(r.review->takeFrames) * r.review->frameTime);
        what = "a take of " + Counted(static_cast<std::size_t>(r.review->takeFrames), "frame") +
               " (" + seconds + ")";
    }
    if (r.interrupted != 0) {
        std::printf("%s session interrupted by %s after %s; its results are written\n", cmd.c_str(),
                    interrupt::Name(r.interrupted), what.c_str());
    } else {
        std::printf("%s session: %s, reopened scene: %s (%s)\n", cmd.c_str(), what.c_str(),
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
    PrintResultFiles(outDir, r);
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
    if (!script) return 2;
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
    Progress progress;
    progress.Enable(Progress::ForStderr(), "dravolin-sim " + cmd);
    o.progress = &progress;
    o.resultStagesAfter = 2;  // the reopened scene, then the session's own files
    o.labels = c.labels;
    if (in.deviceMapping)
        o.deviceMapping.assign(in.deviceMapping->begin(), in.deviceMapping->end());
    // The results go into a new folder that takes --out's place at the end.
    std::string error;
    ResultsFolder results;
    if (!results.Prepare(a.outDir, a.force, &error)) return Usage(cmd, error);
    // A second Ctrl-C quits at once: what was written so far goes with it.
    interrupt::RemoveOnQuit(results.Path());
    // The saved scene is opened again by a script that names it.
    if (const int usage = Nameable(cmd, "--out", results.Path()); usage != 0) return usage;
    o.outDir = results.Path();
    o.outDirShown = a.outDir;
    o.beforeExit = [&](Record&) {
        if (!results.Commit(&error)) Failure(cmd, error);
    };
    // The pose check starts as soon as the record holds every pose, while the
    // results are written and the saved scene is opened again.
    PoseCheckRun check(a.deviceMapping.has_value());
    o.atEnd = [&](Record&) { check.TakeScene(); };
    o.posesDone = [&](Record& rec) { check.Start(rec); };
    Record r = RunScript(*script, o);
    if (r.exitCode == 2) return Usage(cmd, results.Final(r.error));
    // A result that cannot be written: --out keeps what it held.
    if (!r.writeError.empty()) return Failure(cmd, results.Final(r.writeError));

    std::string failure = CaptureFailure(c, a, in, r);
    check.Start(r);  // where the engine did not come to the end of its poses
    // Not after an interruption: the user asked to stop.
    progress.Stage(4, 6, "opening the saved scene again");
    if (failure.empty() && r.interrupted == 0 && interrupt::Caught() == 0)
        failure = Reload(cmd, a, o, results, r);
    r.poseCheck = check.Result();
    if (r.poseCheck) {
        PoseCheck& pc = *r.poseCheck;
        for (const std::string& w : pc.warnings)
            std::fprintf(stderr, "dravolin-sim %s: warning: %s\n", cmd.c_str(), w.c_str());
        if (failure.empty() && cmd == "pose" && !a.allowPartial && pc.partial > 0)
            failure = pc.warnings.front() +
                      (pc.warnings.size() > 1 ? " (and more: see the report)" : "") +
                      "; --allow-partial accepts this";
        // pose accepts partial mappings only when asked; demo and live only warn of them.
        const std::string verdictFailure =
            JudgeTake(pc, a.maxError, cmd != "pose" || a.allowPartial);
        // Not after a signal: the user asked to stop.
        if (failure.empty() && r.interrupted == 0 && interrupt::Caught() == 0)
            failure = verdictFailure;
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
    progress.Stage(5, 6, "writing poses.csv, session.json and report.html");
    const bool written = WriteSessionOutputs(results.Path(), r);
    progress.Done();
    if (!written) return Failure(cmd, results.Final(r.writeError));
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
    } else {
        PrintCaptureSummary(c, r, a.outDir, report);
    }
    // The last line says what the take is worth, however the session ended.
    std::printf("%s\n", VerdictText(r.poseCheck).c_str());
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
    // A scene file that cannot be read at all is a bad input; one the host refuses is a failed
    // session (the JSON below says why).
    if (std::string why; !simio::CheckReadable(a.scene, &why)) return Usage("open", why);
    auto script = ParseGenerated(
        "open", "devices " + std::to_string(a.devices) + "\npage open\nopen " + Q(a.scene) + "\n");
    if (!script) return 2;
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
    interrupt::RemoveOnQuit(results.Path());  // a second Ctrl-C takes it with it
    EngineOptions o;
    o.command = "run";
    o.modulePath = a.modulePath;
    o.outDir = results.Path();
    o.outDirShown = a.outDir;
    o.speed = a.speed;
    o.manualClock = a.manualClock;
    Progress progress;
    progress.Enable(Progress::ForStderr(), "dravolin-sim run");
    o.progress = &progress;
    o.resultStagesAfter = 1;  // the session's own files
    o.beforeExit = [&](Record&) {
        if (!results.Commit(&error)) Failure("run", error);
    };
    o.maxError = a.maxError;
    // The pose check of the whole run, over the session's take (or its snapshots), against the
    // last motion loaded: made before the results are written, so that they show it. A run is
    // judged by its own expectations (expect verdict); the verdict is said at the end.
    o.deferRecordFiles = true;
    PoseCheckRun check(!o.deviceMapping.empty());
    o.atEnd = [&](Record&) { check.TakeScene(); };
    o.posesDone = [&](Record& rec) { check.Start(rec); };
    Record r = RunScript(*script, o);
    r.poseCheck = check.Result();
    if (r.poseCheck) {
        // A script accepts partial mappings (it only warns of them).
        JudgeTake(*r.poseCheck, a.maxError, true);
        for (const std::string& w : r.poseCheck->warnings)
            std::fprintf(stderr, "dravolin-sim run: warning: %s\n", w.c_str());
    }
    const bool ranNothing =
        r.exitCode == 2 || (r.steps.empty() && !r.error.empty() && r.interrupted == 0);
    if (!ranNothing && r.writeError.empty()) {
        progress.Stage(4, 5, "writing poses.csv, session.json and report.html");
        if (!WriteSessionOutputs(results.Path(), r)) r.exitCode = 1;
        progress.Done();
    }
    if (!r.writeError.empty()) return Failure("run", results.Final(r.writeError));
    if (ranNothing) {
        // The results folder or the module, before any step ran.
        std::fprintf(stderr, "dravolin-sim run: %s\n", results.Final(r.error).c_str());
        return r.exitCode == 0 ? 1 : r.exitCode;
    }
    if (!results.Commit(&error)) return Failure("run", error);
    for (const Record::Unwritten& u : r.unwritten)
        Failure("run", results.Final(UnwrittenLine(results.Path(), u)));
    std::printf("%s: %s, %s failed, %s failed", a.script.c_str(),
                Counted(script->steps.size(), "step").c_str(),
                Counted(r.failedExpectations, "expectation").c_str(),
                Counted(r.failedSteps, "step").c_str());
    if (r.interrupted != 0)
        std::printf("; interrupted by %s after %s", interrupt::Name(r.interrupted),
                    Counted(r.steps.size(), "step").c_str());
    std::printf("\n");
    PrintResultFiles(a.outDir, r);
    if (!r.files.empty())
        std::printf("open %s to see the session\n",
                    (fs::path(a.outDir) / "report.html").string().c_str());
    std::printf("%s\n", VerdictText(r.poseCheck).c_str());
    return r.exitCode;
}

}  // namespace app
