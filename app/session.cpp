// Pose and live sessions: what a user does with the plug-in, played on the
// stand-ins, and what they can see of it.
//
// "Capture Start" runs the capture loop inside the dispatch of the click, so
// once it is pressed the rest of the session runs from inside the host's
// message pump: each step is a posted callback that does one thing (a pad
// event, a device change, a clock step) and posts the next. A pose session
// runs the timer on the manual clock, one 50 ms tick per step, so it is
// deterministic and as fast as the machine; a live session runs in real time.
#include "app/session.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "app/commands.h"
#include "app/outputs.h"
#include "app/progress.h"
#include "sim/dvpdk/dvpdk_control.h"
#include "sim/host/bvh_import.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/loader.h"
#include "sim/host/notify.h"
#include "sim/host/scenefile.h"
#include "sim/host/svg.h"
#include "sim/host/ui.h"
#include "sim/win32/win32_control.h"

namespace app {

// ---------------------------------------------------------------------------
// Frame ranges.

namespace {

// Accepts digits only, so a sign, a space or an empty string fails. The limit of nine characters
// keeps the value at or below 999999999, so the multiplication cannot overflow a 32-bit int.
// Nothing is written to *out unless the whole string is valid.
bool ParseInt(const std::string& s, int* out) {
    if (s.empty() || s.size() > 9) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

}  // namespace

// Splits the text at colons and keeps empty pieces, so "5:" becomes "5" and "" and is then refused
// by ParseInt. "0:10:3" gives begin 0, end 10, step 3, which selects frames 0, 3, 6 and 9. The
// error string is written only on failure.
std::optional<FrameRange> ParseFrameRange(const std::string& text, std::string* error) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == ':') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last piece has no colon after it, so it is added here. Empty text gives one empty piece,
    // which the count test below refuses.
    parts.push_back(cur);
    FrameRange r;
    // The size test must come first, because it guarantees that parts[0] and parts[1] exist. With
    // two parts, r.step keeps the value FrameRange starts with.
    if ((parts.size() != 2 && parts.size() != 3) || !ParseInt(parts[0], &r.begin) ||
        !ParseInt(parts[1], &r.end) || (parts.size() == 3 && !ParseInt(parts[2], &r.step))) {
        *error = "bad frame range '" + text + "' (expected A:B or A:B:STEP, whole numbers)";
        return std::nullopt;
    }
    // A step of 0 passes ParseInt but would keep the frame loop in Session::Prepare from ever
    // ending.
    if (r.step < 1) {
        *error = "bad frame range '" + text + "': STEP must be at least 1";
        return std::nullopt;
    }
    // The end is exclusive, so "5:5" would select no frame at all.
    if (r.end <= r.begin) {
        *error = "bad frame range '" + text + "': B must be greater than A";
        return std::nullopt;
    }
    return r;
}

// Because the end is exclusive, it may equal the frame count: with 10 frames, 0:10 fits and 0:11
// does not.
bool CheckFrameRange(const FrameRange& r, int frameCount, std::string* error) {
    if (r.begin >= frameCount || r.end > frameCount) {
        *error = "frame range " + std::to_string(r.begin) + ":" + std::to_string(r.end) + ":" +
                 std::to_string(r.step) + " does not fit the motion's " +
                 std::to_string(frameCount) + " frames (0.." + std::to_string(frameCount - 1) + ")";
        return false;
    }
    return true;
}

// Picks a step that gives at most 24 keys by rounding the division up. 100 frames give (100 + 23)
// / 24 = 5, so frames 0, 5 .. 95 make 20 keys; 24 frames or fewer give step 1. Both max calls keep
// the range valid when the count is 0.
FrameRange DefaultFrameRange(int frameCount) {
    constexpr int kWanted = 24;
    FrameRange r;
    r.begin = 0;
    r.end = std::max(1, frameCount);
    r.step = std::max(1, (frameCount + kWanted - 1) / kWanted);
    return r;
}

// ---------------------------------------------------------------------------
// The panel as the user sees it.

namespace {

// Control ids on the plug-in's page. FindControl, Click and PostClick address the controls by
// these numbers, so they have to match the page.
constexpr int kBoneSettings = 1000;
constexpr int kBoneSettingsReset = 1002;
constexpr int kAccelerometer = 1006;
constexpr int kCaptureStart = 1007;
constexpr int kCaptureStop = 1008;

// Bits of JoyPadEvent::buttons, as passed to PadEvent.
constexpr std::uint64_t kPadAutoKey = 0x002;
constexpr std::uint64_t kPadStepForward = 0x010;
constexpr std::uint32_t kTickMs = 50;

// A control that is not on the page counts as disabled, so callers need no separate test for it.
bool Enabled(HWND page, int id) {
    auto c = sim::ui::FindControl(page, id);
    return c && c->enabled;
}

// Takes a snapshot of the controls. It names the state only for a missing or closed page; for an
// open page Session::Step has InferState work it out from the flags read here.
PanelStep ReadPanel(HWND page, const std::string& step) {
    PanelStep s;
    s.step = step;
    if (page == nullptr || !sim::ui::IsWindowAlive(page)) {
        s.state = "Closed";
        return s;
    }
    s.boneSettings = Enabled(page, kBoneSettings);
    s.captureStart = Enabled(page, kCaptureStart);
    s.captureStop = Enabled(page, kCaptureStop);
    s.reset = Enabled(page, kBoneSettingsReset);
    auto acc = sim::ui::FindControl(page, kAccelerometer);
    s.accelerometer = acc && acc->checked;
    return s;
}

}  // namespace

// Deduces the plug-in's state from which buttons are enabled. "Stopped" and "SetupCompleted" show
// the same buttons, so the previous state decides between them: only a snapshot taken directly
// after "Capturing" reads as "Stopped". A combination that fits no rule gives "Unknown".
std::string InferState(const PanelStep& s, const std::string& previous) {
    if (s.state == "Closed") return "Closed";
    const bool bs = s.boneSettings, start = s.captureStart, stop = s.captureStop;
    if (bs && !start && !stop && !s.reset) return "NotSet";
    if (!bs && !start && !stop && !s.reset) return "SetupStarted";
    if (bs && start && !stop) return previous == "Capturing" ? "Stopped" : "SetupCompleted";
    if (!bs && !start && stop && !s.reset) return "Capturing";
    return "Unknown";
}

// ---------------------------------------------------------------------------
// The session.

namespace {

// The steady clock does not jump when the system time is set, so differences between two calls are
// usable as durations.
double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// User plus system time of the whole process, all threads included, so a share computed from it
// can exceed 1 on several cores.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Counts the debug lines that begin with the redraw message; rfind with position 0 tests the
// prefix only. Callers compare two counts to learn whether poses were applied in between, so the
// debug log must not be cleared between the two calls.
std::size_t CountRedrawLines() {
    std::size_t n = 0;
    for (const std::string& l : sim::DebugLines())
        if (l.rfind("[Start()] RedrawViews", 0) == 0) ++n;
    return n;
}

// The buttons value is the full set held down at that moment, so PadEvent(0) serves as the release
// of whatever was pressed before.
JoyPadEvent PadEvent(std::uint64_t buttons) {
    JoyPadEvent ev{};
    ev.stick1X = ev.stick1Y = ev.stick2X = ev.stick2Y = 32767;  // sticks at rest
    ev.buttons = buttons;
    return ev;
}

void Copy(const Matrix3& from, float (&to)[4][3]) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) to[r][c] = from.m[r][c];
}

// Plays one session from start to finish and fills the result as it goes. Run drives the stages in
// order, and the capture stages work through callbacks posted to the host's message queue. Options
// and result are held by reference, so both must outlive the object.
class Session {
  public:
    Session(const SessionOptions& o, SessionResult& r) : o_(o), r_(r) {}
    // Callbacks still queued refer to this session: the host side is reset
    // (closing the page) while the module is still loaded.
    ~Session() {
        // A destructor body runs before the members are destroyed, so module_ still holds the
        // plug-in while the page is closed here.
        sim::ui::Reset();
        sim::win32::Reset();
    }
    // Posted callbacks capture this, so a copy would not receive them and they would go on acting
    // on the original.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Run();

  private:
    // Keeps the first message only, so a later consequence cannot hide the cause. It returns false
    // so that callers can write "return Fail(...)".
    bool Fail(const std::string& message) {
        if (r_.error.empty()) r_.error = message;
        return false;
    }
    // Every snapshot goes into steps, while states gets an entry only when the state changes.
    // lastState_ feeds the next InferState call, so leaving out a Step can change later results:
    // without the one taken during the capture, the closing step would read "SetupCompleted"
    // instead of "Stopped".
    void Step(const std::string& name) {
        PanelStep s = ReadPanel(page_, name);
        s.state = InferState(s, lastState_);
        lastState_ = s.state;
        if (r_.states.empty() || r_.states.back() != s.state) r_.states.push_back(s.state);
        r_.steps.push_back(s);
    }
    // An enabled "Capture Stop" button is the session's only sign that the capture loop is
    // running.
    bool Capturing() const { return Enabled(page_, kCaptureStop); }

    bool Prepare();
    bool LoadAndOpen(const std::string& stepName);
    bool SetUp();
    void RecordRest();
    void RunPoseCapture();
    void RunLiveCapture();
    void PoseTurn();
    void RecordKeys();
    void CollectRecords();
    bool Reload();
    // One tick on the manual clock, run to its end before the session looks.
    void Tick() { sim::win32::AdvanceClockAndWait(kTickMs); }
    void Post(std::function<void()> fn) { sim::ui::PostCallback(std::move(fn)); }

    const SessionOptions& o_;
    SessionResult& r_;
    simbvh::Motion skeleton_, motion_;
    // Stays empty without a device mapping file, and is handed to LoadMotion in that form.
    std::optional<simdv::JointMap> deviceMap_;
    // Motion frames to key, in order; filled for pose sessions only.
    std::vector<int> frames_;
    std::unique_ptr<sim::LoadedModule> module_;
    ClassDesc* utility_ = nullptr;
    HWND page_ = nullptr;
    std::vector<DvPdkHandle> devices_;
    std::string lastState_;
    std::string scenePath_;
    Progress progress_;

    // Pose capture.
    enum class Phase {
        // The phases run from top to bottom, with SetFrame to StepRelease repeated for each entry
        // of frames_. StartMotion goes directly to Finish when auto-key is off or there are no
        // frames.
        FirstTick,
        AutoKeyPress,
        AutoKeyRelease,
        StartMotion,
        SetFrame,
        CheckApplied,
        StepPress,
        StepRelease,
        Finish,
        Done
    };
    // Ending the capture as a user does: Escape, and "Capture Stop" when
    // Escape does not end it. A capture that neither ends cannot be left
    // from here (the loop runs inside the click), so the app reports that
    // and exits.
    void EndCapture();
    void CheckEnded(int turnsLeft, bool stopClicked);
    void Watchdog(std::uint64_t seen);
    // Counts the PoseTurn calls, which is how Watchdog tells progress from a stall.
    std::uint64_t turns_ = 0;
    // Set once the end of the capture is under way, and also after the click has returned, so that
    // a late EndCapture does nothing.
    bool ending_ = false;
    Phase phase_ = Phase::FirstTick;
    std::size_t key_ = 0;
    std::size_t linesBefore_ = 0;
    int retries_ = 0;
    // Errors found inside the callbacks wait here until the click returns; the capture methods
    // then pass them to Fail.
    std::string captureError_;
    bool started_ = false;

    // Live capture.
    double liveStartWall_ = 0, liveStartCpu_ = 0;
    std::int64_t liveStartNs_ = 0, liveEndNs_ = 0;
    // Counter values at the start of the measured stretch; the closing callback subtracts them, so
    // work done during setup is not counted.
    std::uint64_t ticksAtStart_ = 0;
    int redrawsAtStart_ = 0;
    std::size_t linesAtStart_ = 0;
    bool liveDone_ = false;
};

// Checks the user's input first, then builds the scene and the devices, all before the plug-in is
// loaded. The order matters from FreshHost on: it resets the host and the device side, so the
// import, the plugged devices and the choice of mapper have to come after it.
bool Session::Prepare() {
    std::string error;
    auto skel = simbvh::ParseBvh(o_.skeletonText, &error);
    if (!skel) return Fail(o_.skeletonLabel + ": " + error);
    if (skel->joints.empty()) return Fail(o_.skeletonLabel + ": no joints");
    skeleton_ = std::move(*skel);
    auto mot = simbvh::ParseBvh(o_.motionText, &error);
    if (!mot) return Fail(o_.motionLabel + ": " + error);
    if (mot->frameCount < 1) return Fail(o_.motionLabel + ": the motion has no frames");
    motion_ = std::move(*mot);

    if (o_.kind == SessionKind::Pose) {
        // The default range is used only when none was given; either one passes the same check
        // against the motion's length.
        FrameRange fr = o_.frames ? *o_.frames : DefaultFrameRange(motion_.frameCount);
        if (!CheckFrameRange(fr, motion_.frameCount, &error)) return Fail(error);
        for (int f = fr.begin; f < fr.end; f += fr.step) frames_.push_back(f);
    }
    if (o_.deviceMappingFile) {
        std::ifstream in(*o_.deviceMappingFile, std::ios::binary);
        if (!in) return Fail(*o_.deviceMappingFile + ": cannot read");
        std::stringstream text;
        text << in.rdbuf();
        simdv::Skeleton s;
        // This mapping is parsed against the motion's joints, because it describes what the device
        // plays. The mapping file further down is parsed against the skeleton's joints.
        for (const simbvh::Joint& j : motion_.joints) {
            s.names.push_back(j.name);
            s.parents.push_back(j.parent);
        }
        auto map = simdv::ParseMappingText(text.str(), s, &error);
        if (!map) return Fail(*o_.deviceMappingFile + ": " + error);
        deviceMap_ = *map;
    }
    if (o_.mappingFile) {
        // The mapping window reads the file when it opens; a file that cannot
        // fit this skeleton is reported here, in the user's terms.
        std::string text;
        if (!ReadFile(*o_.mappingFile, &text, &error)) return Fail(error);
        simdv::Skeleton s;
        for (const simbvh::Joint& j : skeleton_.joints) {
            s.names.push_back(j.name);
            s.parents.push_back(j.parent);
        }
        // The parsed map is dropped; only success or failure matters here.
        if (!simdv::ParseMappingText(text, s, &error)) return Fail(*o_.mappingFile + ": " + error);
    }

    std::error_code ec;
    std::filesystem::create_directories(o_.outDir, ec);
    if (ec) return Fail(o_.outDir + ": cannot create the directory (" + ec.message() + ")");
    // Run saves the scene under this path and Reload opens it again.
    scenePath_ = (std::filesystem::path(o_.outDir) / "scene.dvs").string();

    // A fresh host and devices, as after starting the host application.
    FreshHost();

    // The scene: the skeleton alone, at its rest pose.
    sim::BvhImportOptions io;
    io.motion = false;
    if (!sim::ImportBvhMotion(skeleton_, io, nullptr, &error))
        return Fail(o_.skeletonLabel + ": " + error);

    // The devices, each showing the motion; the first capture tick sees them
    // at rest (the motion starts once auto-key is on).
    for (int i = 0; i < o_.devices; ++i) {
        DvPdkHandle d = simdv::PlugDevice();
        if (!simdv::LoadMotion(d, o_.motionText, deviceMap_, &error))
            return Fail(o_.motionLabel + ": the device cannot play it: " + error);
        devices_.push_back(d);
    }
    if (!devices_.empty()) {
        // All devices were given the same motion and map, so the first one speaks for the rest. A
        // joint with no source in the motion is recorded with an empty name.
        const simdv::JointMap map = simdv::MotionMap(devices_.front());
        for (int j = 0; j < simdv::kJointCount; ++j) {
            const int m = map[static_cast<std::size_t>(j)];
            r_.deviceSource.emplace_back(simdv::JointName(j),
                                         m >= 0 && m < static_cast<int>(motion_.joints.size())
                                             ? motion_.joints[static_cast<std::size_t>(m)].name
                                             : "");
        }
    }
    // Until auto-key is on the devices stand at rest, so the capture's first
    // pose (applied unkeyed) is the scene's own rest pose.
    const std::vector<simdv::Mat3> rest(simdv::kJointCount, simdv::Identity3());
    // This comes after LoadMotion, which has already shown that the device can play the motion.
    // PoseTurn loads the motion again in its StartMotion phase.
    if (o_.kind == SessionKind::Pose)
        for (DvPdkHandle d : devices_) simdv::SetStaticPose(d, rest);
    if (o_.mappingFile)
        simdv::UseMappingFile(*o_.mappingFile);
    else
        simdv::UseAutomaticMapper();
    return true;
}

// Loads the module, opens its utility and finds its page. Run and Reload both use it, so it sets
// utility_ and page_ afresh instead of relying on earlier values.
bool Session::LoadAndOpen(const std::string& stepName) {
    std::string error;
    module_ = sim::LoadPlugin(o_.modulePath, &error);
    if (!module_) return Fail(error);
    utility_ = nullptr;
    for (ClassDesc* cd : module_->Classes())
        if (cd->SuperClassID() == UTILITY_CLASS_ID) utility_ = cd;
    if (utility_ == nullptr) return Fail(o_.modulePath + ": the module offers no utility");
    if (!sim::ui::OpenUtility(utility_))
        return Fail("the Utilities panel could not open the plug-in");
    page_ = nullptr;
    // The page is recognised by the module that added it; if there are several, the last one is
    // used.
    for (const sim::ui::RollupPageInfo& p : sim::ui::RollupPages())
        if (p.module == module_->Handle()) page_ = p.hwnd;
    if (page_ == nullptr) return Fail("the plug-in added no page to the Utilities panel");
    Step(stepName);
    return true;
}

// Gives each box as its quoted text and its caption in brackets, separated by semicolons, for use
// inside an error message.
std::string JoinBoxes(const std::vector<sim::ui::MessageBoxRecord>& boxes) {
    std::string out;
    for (const auto& b : boxes) {
        if (!out.empty()) out += "; ";
        out += "\"" + b.text + "\" (" + b.caption + ")";
    }
    return out;
}

// Clicks "Bone Settings..." and judges the outcome by the buttons alone. The counts taken before
// the click let the failure message quote only the boxes and debug lines that the click added.
bool Session::SetUp() {
    const std::size_t boxesBefore = sim::ui::MessageBoxes().size();
    const std::size_t linesBefore = sim::DebugLines().size();
    sim::ui::Click(page_, kBoneSettings);
    // Handles what the click left in the queue, so that the snapshot shows the finished result.
    sim::ui::PumpMessages();
    Step("Bone Settings...");
    if (lastState_ == "SetupCompleted") {
        // The mapping the device stand-in holds for the model it drives.
        for (DvPdkHandle m : simdv::Models()) {
            auto info = simdv::InspectModel(m);
            // A model without a device is not being driven, so its mapping is of no interest.
            if (!info || info->device == DVPDK_NO_HANDLE) continue;
            // Starts over for each driven model, so with several the last one's mapping is what
            // remains.
            r_.mapping.clear();
            for (int j = 0; j < simdv::kJointCount; ++j) {
                const int b = info->mapping[static_cast<std::size_t>(j)];
                r_.mapping.emplace_back(simdv::JointName(j),
                                        b >= 0 && b < static_cast<int>(info->names.size())
                                            ? info->names[static_cast<std::size_t>(b)]
                                            : "");
            }
        }
        return true;
    }
    auto boxes = sim::ui::MessageBoxes();
    boxes.erase(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(boxesBefore));
    std::string why = boxes.empty() ? "no message" : "the plug-in said " + JoinBoxes(boxes);
    const std::vector<std::string> lines = sim::DebugLines();
    for (std::size_t i = linesBefore; i < lines.size(); ++i) {
        std::string l = lines[i];
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        // Lines with this prefix are left out of the user's message.
        if (l.rfind("[BBox", 0) == 0) continue;
        why += "; debug: " + l;
    }
    // Without a device the bone names are not to blame, so the mapper hint below is skipped.
    if (o_.devices == 0) return Fail("no device connected: " + why);
    std::string hint;
    if (!o_.mappingFile) {
        // Which joints the automatic mapper could not place, to help the user.
        std::vector<std::string> names;
        std::vector<int> parents;
        for (const simbvh::Joint& j : skeleton_.joints) {
            names.push_back(j.name);
            parents.push_back(j.parent);
        }
        // Runs the automatic mapper again on the same joint names and parents; a negative index
        // marks a joint for which it found no bone.
        const simdv::JointMap map = simdv::AutoMap(names, parents);
        for (int j = 0; j < simdv::kJointCount; ++j) {
            if (map[static_cast<std::size_t>(j)] >= 0) continue;
            hint += (hint.empty() ? "" : ", ") + std::string(simdv::JointName(j));
        }
        if (!hint.empty()) hint = "; the automatic mapper found no bone for " + hint;
    }
    return Fail(o_.skeletonLabel + ": the setup did not complete (" + why + ")" + hint);
}

// Stores every node's matrix at time 0 and a picture of the scene. Run calls it before SetUp, so
// it shows the imported skeleton before the plug-in has been asked to do anything with it.
void Session::RecordRest() {
    sim::Host& host = sim::TheHost();
    for (sim::Node* n : host.AllNodes()) {
        BonePose p;
        p.bone = n->NameUtf8();
        Copy(n->GetNodeTM(0), p.m);
        r_.poses.push_back(p);
    }
    sim::Viewport& vp = host.GetViewport(host.ActiveViewport());
    r_.viewportName = vp.Name();
    sim::SvgOptions so;
    so.width = 360;
    so.height = 420;
    so.time = 0;
    r_.restSvg = sim::RenderSvg(host, vp, so);
}

void Session::EndCapture() {
    // Several paths can ask for the end; only the first request may send the keys and start the
    // countdown.
    if (ending_) return;
    ending_ = true;
    sim::ui::PostKey(VK_ESCAPE, true);
    sim::ui::PostKey(VK_ESCAPE, false);
    // The keys are dispatched in the next turn and the loop checks Escape at
    // its end; look two turns later.
    Post([this] { CheckEnded(2, false); });
}

// Counts down by posting itself, which lets the capture loop run between looks. Starting from 2,
// the first two calls only post again and the third acts: it clicks "Capture Stop" and starts a
// second countdown with stopClicked set. If the capture still runs when that one reaches 0, the
// process ends.
void Session::CheckEnded(int turnsLeft, bool stopClicked) {
    if (!Capturing()) return;
    if (turnsLeft > 0) {
        Post([this, turnsLeft, stopClicked] { CheckEnded(turnsLeft - 1, stopClicked); });
        return;
    }
    if (!stopClicked) {
        // An earlier error explains more than the failed Escape, so it is kept.
        if (captureError_.empty())
            captureError_ = "Escape did not end the capture (it was ended with \"Capture Stop\")";
        sim::ui::PostClick(page_, kCaptureStop);
        Post([this] { CheckEnded(2, true); });
        return;
    }
    progress_.Done();
    std::fprintf(
        stderr, "dravolin-sim: neither Escape nor \"Capture Stop\" ended the capture; giving up\n");
    std::fflush(stderr);
    // _Exit runs no destructors, so nothing is reset or unloaded beneath the capture loop that is
    // still on the stack.
    std::_Exit(1);
}

// Every few seconds of real time: a session that made no step since the
// last look has stalled, and is ended.
void Session::Watchdog(std::uint64_t seen) {
    // Not posting again here is what ends the chain of looks.
    if (phase_ == Phase::Done && !Capturing()) return;
    // An unchanged count means that no PoseTurn ran since the last look. The first look gets 0,
    // although a turn has already been counted by then, so a stall shows at the second look at the
    // earliest, about ten seconds in. Once ending_ is set, CheckEnded is in charge.
    if (turns_ == seen && !ending_) {
        captureError_ = "the session stalled inside the capture";
        EndCapture();
    }
    const std::uint64_t now = turns_;
    sim::ui::PostCallbackAt(5000, [this, now] { Watchdog(now); });
}

// A state machine that does one phase per callback and then posts itself, so the capture loop gets
// control between phases. Leaving the switch with break posts the next turn; returning ends the
// chain.
void Session::PoseTurn() {
    ++turns_;
    if (phase_ == Phase::Done) return;
    // The capture can end without the session asking for it. Any further tick or pad event would
    // then have no loop to act on it.
    if (!Capturing()) {
        captureError_ = "the capture ended before the session did";
        phase_ = Phase::Done;
        return;
    }
    switch (phase_) {
        case Phase::FirstTick:
            started_ = true;
            Step("capture running");
            Tick();
            phase_ = Phase::AutoKeyPress;
            break;
        case Phase::AutoKeyPress:
            // Press and release get a tick each, so that the capture sees the button go down and
            // then up.
            simdv::PushPadEvent(PadEvent(kPadAutoKey));
            Tick();
            phase_ = Phase::AutoKeyRelease;
            break;
        case Phase::AutoKeyRelease:
            simdv::PushPadEvent(PadEvent(0));
            Tick();
            phase_ = Phase::StartMotion;
            break;
        case Phase::StartMotion:
            // Tests the host's own auto-key state, not the pad event. On failure the session goes
            // to Finish, because the capture is running and must still be ended.
            if (!sim::TheHost().Animate()) {
                captureError_ = "the pad's auto-key button did not turn auto-key on";
                phase_ = Phase::Finish;
                break;
            }
            Step("auto-key on (pad)");
            // Replaces the static rest pose set in Prepare, now that poses will be keyed.
            for (DvPdkHandle d : devices_) simdv::LoadMotion(d, o_.motionText, deviceMap_, nullptr);
            phase_ = frames_.empty() ? Phase::Finish : Phase::SetFrame;
            break;
        case Phase::SetFrame:
            for (DvPdkHandle d : devices_) simdv::SetMotionFrame(d, frames_[key_]);
            // Counted before the tick; counted after it, the line that this tick adds would be
            // missed in CheckApplied.
            linesBefore_ = CountRedrawLines();
            retries_ = 0;
            Tick();
            phase_ = Phase::CheckApplied;
            break;
        case Phase::CheckApplied: {
            const bool applied = CountRedrawLines() > linesBefore_;
            // Allows two more ticks, three in all with the one in SetFrame. After that the key is
            // recorded anyway, with applied left false.
            if (!applied && retries_ < 2) {
                ++retries_;
                Tick();
                break;
            }
            KeyRecord k;
            k.key = static_cast<int>(key_);
            k.frame = frames_[key_];
            // Read before the step-forward button is pressed, so it is the time at which this pose
            // was captured.
            k.time = sim::TheHost().GetTime();
            k.applied = applied;
            r_.keys.push_back(k);
            phase_ = Phase::StepPress;
            break;
        }
        case Phase::StepPress:
            simdv::PushPadEvent(PadEvent(kPadStepForward));
            Tick();
            phase_ = Phase::StepRelease;
            break;
        case Phase::StepRelease:
            simdv::PushPadEvent(PadEvent(0));
            Tick();
            ++key_;
            // key_ has just been advanced, so it equals the number of finished keys: 3 of 12 gives
            // 0.25.
            progress_.Update(static_cast<double>(key_) / static_cast<double>(frames_.size()),
                             std::to_string(key_) + "/" + std::to_string(frames_.size()) + " keys");
            phase_ = key_ < frames_.size() ? Phase::SetFrame : Phase::Finish;
            break;
        case Phase::Finish:
            // Set before EndCapture, so that no further turn does any work and Watchdog can stop
            // once the capture is over.
            phase_ = Phase::Done;
            EndCapture();
            return;
        case Phase::Done:
            return;
    }
    Post([this] { PoseTurn(); });
}

// The first turn is posted before the click, because Click does not return until the capture has
// ended. Everything in between happens in callbacks that the capture loop dispatches.
void Session::RunPoseCapture() {
    sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    Post([this] {
        PoseTurn();
        sim::ui::PostCallbackAt(5000, [this] { Watchdog(0); });
    });
    sim::ui::Click(page_, kCaptureStart);
    // Whatever the session left queued runs now, outside the capture.
    phase_ = Phase::Done;
    // Together with the Done phase this turns leftover PoseTurn and EndCapture calls into no-ops
    // when the queue is emptied below.
    ending_ = true;
    sim::ui::PumpMessages();
    progress_.Done();
    Step("Escape");
    // started_ is set by the first turn that finds the capture running. If the click returned at
    // once, that turn finds the Done phase instead and leaves it false. Fail keeps the first
    // message, so this one wins over captureError_.
    if (!started_)
        Fail("the capture did not start (the plug-in said " + JoinBoxes(sim::ui::MessageBoxes()) +
             ")");
    if (!captureError_.empty()) Fail(captureError_);
}

// Arranged like RunPoseCapture, with the work posted before a click that blocks, but timed by the
// real clock. One callback takes the starting values, a second takes the differences after the
// requested time and ends the capture, and a third redraws the progress bar.
void Session::RunLiveCapture() {
    sim::win32::SetClockMode(sim::win32::ClockMode::RealTime);
    simdv::SetClock([] { return SteadySeconds(); });
    const double now = SteadySeconds();
    for (DvPdkHandle d : devices_) {
        if (o_.hold)
            simdv::SetMotionFrame(d, 0);
        else
            simdv::PlayMotion(d, now, true);
    }
    // Rounds instead of truncating, so a product that falls just below a whole millisecond does
    // not lose one.
    const int ms = static_cast<int>(std::lround(o_.seconds * 1000.0));
    Post([this, ms] {
        if (!Capturing()) {
            captureError_ = "the capture did not start";
            return;
        }
        Step("capture running");
        liveStartWall_ = SteadySeconds();
        liveStartCpu_ = CpuSeconds();
        liveStartNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
        ticksAtStart_ = sim::win32::TimerCallbackCount();
        redrawsAtStart_ = sim::TheHost().RedrawCount();
        linesAtStart_ = CountRedrawLines();
        sim::ui::PostCallbackAt(ms, [this] {
            // The callback may run later than asked, so the measured time is used for the rates,
            // not the requested one.
            const double wall = SteadySeconds() - liveStartWall_;
            r_.captureSeconds = wall;
            r_.cpuShare = wall > 0 ? (CpuSeconds() - liveStartCpu_) / wall : 0;
            liveEndNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
            r_.ticks = sim::win32::TimerCallbackCount() - ticksAtStart_;
            r_.redraws = static_cast<std::uint64_t>(sim::TheHost().RedrawCount() - redrawsAtStart_);
            r_.applies = CountRedrawLines() - linesAtStart_;
            if (!Capturing()) captureError_ = "the capture ended before the session did";
            char done[32];
            // Shows the requested length on both sides, so the bar finishes on a full count even
            // if the callback came late.
            std::snprintf(done, sizeof done, "%.1f/%.1f s", o_.seconds, o_.seconds);
            progress_.Update(1.0, done);
            liveDone_ = true;
            EndCapture();
        });
        // The progress bar, redrawn a few times a second.
        // The callback re-posts itself; it holds itself weakly so that the
        // last posted copy is the only owner and nothing is left behind.
        auto tick = std::make_shared<std::function<void()>>();
        *tick = [this, weak = std::weak_ptr<std::function<void()>>(tick)] {
            auto self = weak.lock();
            // liveDone_ ends the chain of redraws: without a new post, the last strong reference
            // goes away with this callback.
            if (liveDone_ || !self) return;
            // The lower bound avoids a division by zero for a session of 0 seconds. The fraction
            // can pass 1 when the end is late, so the label clamps it.
            const double f = (SteadySeconds() - liveStartWall_) / std::max(o_.seconds, 1e-3);
            char label[48];
            std::snprintf(label, sizeof label, "%.1f/%.1f s", std::min(f, 1.0) * o_.seconds,
                          o_.seconds);
            progress_.Update(f, label);
            sim::ui::PostCallbackAt(200, [self] { (*self)(); });
        };
        sim::ui::PostCallbackAt(200, [tick] { (*tick)(); });
    });
    sim::ui::Click(page_, kCaptureStart);
    liveDone_ = true;
    ending_ = true;
    sim::ui::PumpMessages();
    progress_.Done();
    Step("Escape");
    if (!captureError_.empty()) Fail(captureError_);

    // The last pose shown, as one key at the current time.
    KeyRecord k;
    k.key = 0;
    // -1 stands for no frame when there is no device to ask.
    k.frame = devices_.empty() ? -1 : simdv::MotionFrame(devices_.front());
    k.time = sim::TheHost().GetTime();
    r_.keys.push_back(k);
    r_.latency = LiveLatency(liveStartNs_, liveEndNs_);
    simdv::SetClock({});
}

// Evaluates the finished animation at the time of each key, after the capture is over. One scene
// picture and one motion picture are added per key, so both lists run parallel to r_.keys.
void Session::RecordKeys() {
    sim::Host& host = sim::TheHost();
    sim::Viewport& vp = host.GetViewport(host.ActiveViewport());
    const std::vector<sim::Node*> nodes = host.AllNodes();
    for (const KeyRecord& k : r_.keys) {
        for (sim::Node* n : nodes) {
            BonePose p;
            p.key = k.key;
            p.frame = k.frame;
            p.time = k.time;
            p.bone = n->NameUtf8();
            Copy(n->GetNodeTM(k.time), p.m);
            r_.poses.push_back(p);
        }
        sim::SvgOptions so;
        so.width = 360;
        so.height = 420;
        so.time = k.time;
        r_.sceneSvgs.push_back(sim::RenderSvg(host, vp, so));
        // Uses the same view and size as the scene picture, so that the two can be compared
        // directly.
        r_.motionSvgs.push_back(RenderMotionSvg(motion_, k.frame, vp.View(), so.width, so.height));
    }
}

// Appends to the result instead of replacing it. Reload calls it once before the host's records
// are cleared and once at the end, so both halves are kept and nothing is added twice.
void Session::CollectRecords() {
    for (const auto& b : sim::ui::MessageBoxes())
        r_.messageBoxes.push_back({b.text, b.caption, static_cast<unsigned>(b.style)});
    for (const std::string& l : sim::DebugLines()) r_.debugLines.push_back(l);
    r_.debugLineCount = r_.debugLines.size();
}

// Plays a restart of the host and opens the saved scene. Unlike FreshHost it leaves simdv alone,
// so the devices and the chosen mapper carry over.
bool Session::Reload() {
    // The host quits: its shut-down notice, the page closes, the module goes.
    sim::BroadcastNotification(NOTIFY_HOST_SHUTDOWN);
    sim::ui::CloseUtility();
    sim::ui::PumpMessages();
    // The page is closed and the queue emptied first, so that no pending message reaches code that
    // is gone.
    module_->Unload();
    module_.reset();
    page_ = nullptr;
    CollectRecords();

    // A fresh host with the same devices plugged in.
    sim::win32::Reset();
    sim::ui::Reset();
    sim::ResetHost();
    sim::ResetNotifications();
    sim::ClearDebugLines();
    // The new page must not be judged by the state in which the old one ended.
    lastState_.clear();
    if (!LoadAndOpen("reload: page opened")) return false;
    // Counted after the page has opened and before the scene loads, so a difference later on comes
    // from opening the scene.
    const int windowsBefore = simdv::MappingWindowOpenCount();
    std::string error;
    if (!sim::OpenScene(scenePath_, &error)) return Fail("reload: " + error);
    // The scene load posts "Bone Settings..." to the open page.
    sim::ui::PumpUntil([] { return sim::ui::PendingMessages() == 0; }, 2000);
    sim::ui::PumpMessages();
    Step("reload: scene opened");
    r_.reloaded = true;
    r_.reloadState = lastState_;
    r_.reloadMappingWindowOpened = simdv::MappingWindowOpenCount() != windowsBefore;

    // Its records join the session's.
    CollectRecords();
    sim::ui::CloseUtility();
    module_->Unload();
    module_.reset();
    return true;
}

// Runs the stages in the order they depend on: the rest pose before setup, the keys before saving,
// and the saved scene before Reload opens it. The first failure ends the run.
bool Session::Run() {
    progress_.Enable(o_.progress);
    if (!Prepare()) return false;
    if (!LoadAndOpen("page opened")) return false;
    RecordRest();
    if (!SetUp()) {
        CollectRecords();
        return false;
    }
    if (o_.kind == SessionKind::Pose)
        RunPoseCapture();
    else
        RunLiveCapture();
    // The capture methods return nothing, so their failures show only in r_.error.
    if (!r_.error.empty()) {
        CollectRecords();
        return false;
    }
    RecordKeys();
    std::string error;
    if (!sim::SaveScene(scenePath_, &error)) return Fail(error);
    r_.files.push_back(scenePath_);
    if (!WriteAnimationBvh(o_.outDir, r_.keys, &r_.files, &error)) return Fail(error);
    return Reload();
}

}  // namespace

// Clears the devices along with the host, so devices must be plugged in and a mapper chosen after
// this call.
void FreshHost() {
    simdv::Reset();
    sim::win32::Reset();
    sim::ui::Reset();
    sim::ResetHost();
    sim::ResetNotifications();
    sim::ClearDebugLines();
}

// The Session lives only inside the try block, so its destructor has reset the host side before
// the outputs are written. They are written for failed sessions too, and a standard exception
// becomes an ordinary error in the result.
SessionResult RunSession(const SessionOptions& options) {
    SessionResult result;
    try {
        Session s(options, result);
        result.ok = s.Run();
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = std::string("internal error: ") + e.what();
    }
    // Guarantees that a failed result carries some message.
    if (!result.ok && result.error.empty()) result.error = "the session failed";
    WriteSessionOutputs(options, result);
    return result;
}

}  // namespace app
