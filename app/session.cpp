// What the steps of a running script share (see session.h).
#include "app/session.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/commands.h"
#include "app/devices.h"
#include "app/outputs.h"
#include "app/script.h"
#include "app/timer_view.h"
#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/dvpdk/models.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Holds what the steps of a running script share and turns what each step caused into its record.
// BeginStep notes how far the message boxes, debug lines, failed calls and mapping windows have
// come; once the step has acted, RecordCaused reads the page and records what lies past those
// marks. LoadModule has to find the utility before OpenPage can show it, and the window found
// there is the one that Control, ReadPanel and the clicks work on. A click on Capture Start is
// measured as a whole, and the last state and attach count let ObserveState tell apart two states
// that look alike.
constexpr std::size_t kMaxFoldedLines = 100;
constexpr const char* kRedrawLine = "[Start()] RedrawViews";
constexpr const char* kCaptureStart = "Capture Start";

std::int64_t SteadyNs() {
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

std::string Chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Adds one of a run of equal entries: counted when it is there, else added
// while there are fewer than kMaxFoldedLines.
template <class List, class Same, class Make>
void Fold(List& list, Same same, Make make) {
    // A new text is dropped once the list is full, but entries already in it go on counting. The
    // cap also keeps this linear search short.
    auto it = std::find_if(list.begin(), list.end(), same);
    if (it != list.end())
        ++it->count;
    else if (list.size() < kMaxFoldedLines)
        list.push_back(make());
}

// Non-zero answers that are the normal ones in the plug-in's flow: a question whose usual
// answer is "no".
struct NormalAnswer {
    const char* operation;
    int code;
    const char* why;
};
// RecordCaused looks for the operation and the code together, so another code from the same
// operation still stands as a plain failure.
constexpr NormalAnswer kNormalAnswers[] = {
    {"DvPdkCharacterGetDravHandle", -5,
     "not attached: the setup asks whether a device already drives the character, and none "
     "does yet"},
};

}  // namespace

Session::Session(const EngineOptions& o, Record& r, SessionClock& c)
    : options(o), record(r), clock(c), devices_(std::make_unique<Devices>(o.deviceMapping)) {}

// Defined here, where Devices is a complete type, as destroying the member that owns it requires.
Session::~Session() = default;

bool Session::Fail(const std::string& why) {
    step.ok = false;
    step.error = why;
    return false;
}

// Leaves step.ok alone: an expectation that does not hold is recorded apart from a step that could
// not be carried out.
void Session::Expect(bool held, const std::string& expected, const std::string& found) {
    step.expectation = true;
    step.held = held;
    step.expected = expected;
    step.found = found;
}

void Session::BeginStep(int line, const std::string& text) {
    // Clears the whole record first, so this must run before the step acts or calls Fail or
    // Expect; the marks below are positions in running totals, not copies.
    step = StepRecord();
    step.line = line;
    step.text = text;
    marks_.boxes = sim::ui::MessageBoxes().size();
    marks_.lines = sim::DebugLineCount();
    marks_.failedCalls = simdv::FailedCallCount();
    marks_.mappingWindows = simdv::MappingWindowOpenCount();
}

void Session::RecordCaused() {
    // Read once and used for the state as well, so that both describe the page at the same moment.
    step.panel = ReadPanel();
    step.state = ObserveState(step.panel);
    RecordMapping();
    const auto boxes = sim::ui::MessageBoxes();
    for (std::size_t b = marks_.boxes; b < boxes.size(); ++b)
        step.boxes.push_back({boxes[b].text, boxes[b].caption,
                              static_cast<unsigned>(boxes[b].style), boxes[b].answer});
    for (const std::string& line : sim::DebugLinesFrom(marks_.lines)) {
        // The line ending is cut before comparing, so lines that differ only in it fold into one
        // entry.
        const std::string text = Chomp(line);
        Fold(
            step.debugLines, [&](const LineCount& c) { return c.text == text; },
            [&] {
                return LineCount{text, 1};
            });
    }
    const std::uint64_t failedNow = simdv::FailedCallCount();
    if (failedNow > marks_.failedCalls) {
        // The list may hold fewer entries than the count says, so the step's own are the last n of
        // it. With the mark at 10 and the count at 15, a list of 100 gives entries 95 to 99, and a
        // list of 3 gives all three.
        const auto failed = simdv::FailedCalls();
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(failedNow - marks_.failedCalls, failed.size()));
        for (std::size_t k = failed.size() - n; k < failed.size(); ++k)
            Fold(
                step.failedCalls,
                [&](const FailedCallCount& c) {
                    return c.operation == failed[k].op && c.code == failed[k].code;
                },
                [&] {
                    return FailedCallCount{failed[k].op, failed[k].code, 1, {}};
                });
    }
    // Runs after the folding, on one entry per operation and code. An operation found in
    // failsAsked gets no such excuse, even when its code matches.
    for (FailedCallCount& c : step.failedCalls)
        for (const NormalAnswer& n : kNormalAnswers)
            if (c.operation == n.operation && c.code == n.code && !failsAsked.count(c.operation))
                c.expected = n.why;
    step.mappingWindows = simdv::MappingWindowOpenCount() - marks_.mappingWindows;
    PicturePage(step.state);
}

// ---------------------------------------------------------------------------
// Files and nodes.

std::string Session::ReadPath(const std::string& word, const std::string& path) const {
    // A word found in saved_ is read from the output folder, where SavePath puts it, and not from
    // the path the script's own folder would give.
    if (saved_.count(word)) return SavePath(word);
    return path;
}

std::string Session::SavePath(const std::string& word) const {
    // Joining with an absolute word yields that word alone, so only relative words land under
    // outDir.
    return (fs::path(options.outDir) / fs::path(word)).string();
}

std::string Session::Label(const std::string& word) const {
    auto it = options.labels.find(word);
    return it == options.labels.end() ? word : it->second;
}

sim::Node* Session::FindNode(const std::string& stepName, const std::string& name) {
    sim::Node* n = sim::TheHost().FindNode(name);
    if (n == nullptr) Fail(stepName + ": no node named \"" + name + "\"");
    return n;
}

void Session::SaveResultScene() {
    if (!options.writeResults || sceneSaved) return;
    // Once: written, or named among the results not written.
    SaveSceneFile(options.outDir, record);
    sceneSaved = true;
}

// ---------------------------------------------------------------------------
// The module and its page, as the user sees them.

bool Session::LoadModule(std::string* error) {
    module_ = sim::LoadPlugin(options.modulePath, error);
    if (!module_) return false;
    // The loop does not stop at a match, so with several utilities the last one is used.
    for (ClassDesc* cd : module_->Classes())
        if (cd->SuperClassID() == UTILITY_CLASS_ID) utility_ = cd;
    if (utility_ != nullptr) return true;
    *error = options.modulePath + ": the module offers no utility";
    return false;
}

void Session::UnloadModule() {
    if (!module_) return;
    // The page is closed and the waiting messages are handled while the module's code is still
    // loaded; a message delivered after Unload could call into code that is gone.
    sim::ui::CloseUtility();
    sim::ui::PumpMessages();
    module_->Unload();
    module_.reset();
}

bool Session::OpenPage(std::string* error) {
    if (PageOpen()) return true;
    if (!sim::ui::OpenUtility(utility_)) {
        *error = "the Utilities panel could not open the utility";
        return false;
    }
    page_ = nullptr;
    // The page is known by its module's handle, not by its title; if the module added several, the
    // last one counts.
    for (const sim::ui::RollupPageInfo& p : sim::ui::RollupPages())
        if (p.module == module_->Handle()) page_ = p.hwnd;
    if (page_ != nullptr) return true;
    *error = "the utility added no page to the panel";
    return false;
}

void Session::ClosePage() {
    if (PageOpen()) sim::ui::CloseUtility();
    page_ = nullptr;
}

bool Session::PageOpen() const {
    // The window can be destroyed without ClosePage, so a handle that is set does not prove that
    // the page is open.
    return page_ != nullptr && sim::ui::IsWindowAlive(page_);
}

std::optional<sim::ui::ControlInfo> Session::Control(const std::string& label) const {
    if (!PageOpen()) return std::nullopt;
    for (const sim::ui::ControlInfo& c : sim::ui::Controls(page_))
        if (c.text == label) return c;
    return std::nullopt;
}

PanelView Session::ReadPanel() const {
    PanelView v;
    if (!PageOpen()) return v;
    v.open = true;
    // The five controls looked up by their labels, in one pass (the panel
    // is read after every step).
    const auto c = sim::ui::ControlsByText(page_, script::ControlLabels());
    // The places are those of script::ControlLabels. A label with no control on the page has an
    // empty entry and reads as disabled.
    const auto en = [&](std::size_t i) { return c[i] && c[i]->enabled; };
    v.boneSettings = en(0);
    v.captureStart = en(1);
    v.captureStop = en(2);
    v.reset = en(3);
    v.accelerometer = c[4] && c[4]->checked;
    return v;
}

bool Session::CaptureRunning() const {
    // captureDepth_ is above zero only while Click waits inside the Capture Start click, and the
    // timer must run as well, so a click that starts nothing does not count.
    return captureDepth_ > 0 && timer::Running();
}

// The capture state from the page's buttons. Stopped and SetupCompleted
// enable the same buttons: after a capture the page shows Stopped until a
// setup runs again, which attaches the device to the model once more.
std::string Session::ObserveState() {
    return ObserveState(ReadPanel());
}

std::string Session::ObserveState(const PanelView& p) {
    std::string state;
    if (!p.open) {
        state = CaptureRunning() ? "Capturing" : "Closed";
    } else if (p.boneSettings && !p.captureStart && !p.captureStop && !p.reset) {
        state = "NotSet";
    } else if (!p.boneSettings && !p.captureStart && !p.captureStop && !p.reset) {
        state = "SetupStarted";
    } else if (p.boneSettings && p.captureStart && !p.captureStop) {
        const int attaches = simdv::CallCount("DvPdkDravAttachInitPoseModel");
        // Example: the count was 1 while capturing. If it is still 1 now, the state is Stopped; a
        // new setup makes it 2, and the state is SetupCompleted.
        const bool afterCapture = lastState_ == "Capturing" || lastState_ == "Stopped";
        state = afterCapture && attaches == attachesAtStop_ ? "Stopped" : "SetupCompleted";
    } else if (!p.boneSettings && !p.captureStart && p.captureStop && !p.reset) {
        state = "Capturing";
    } else {
        state = "Unknown";
    }
    // Taken at each look during a capture, so a capture that nobody observed leaves neither this
    // count nor lastState_ behind, and the page then reads as SetupCompleted.
    if (state == "Capturing") attachesAtStop_ = simdv::CallCount("DvPdkDravAttachInitPoseModel");
    // Closed is not remembered, so a page closed and opened again after a capture can still read
    // as Stopped.
    if (state != "Closed") lastState_ = state;
    return state;
}

void Session::PostClick(const std::string& label, int line) {
    // The label and line are copied because the callback may run after this call has returned; the
    // session is held by pointer and must still exist then.
    sim::ui::PostCallback([this, label, line] { Click(label, line); });
}

void Session::PostPageClick(const std::string& label) {
    // Unlike Click, this neither checks that the control is enabled nor measures a capture, and it
    // does nothing when the label is missing.
    if (auto c = Control(label)) sim::ui::PostClick(page_, c->id);
}

void Session::Click(const std::string& label, int line) {
    auto c = Control(label);
    if (!c || !c->enabled) return;  // changed since the step looked
    const HWND page = page_;
    if (label != kCaptureStart) {
        sim::ui::Click(page, c->id);
        return;
    }
    // The click returns when the capture has ended: measure it as a whole.
    const auto wallFrom = std::chrono::steady_clock::now();
    const double cpu = ProcessCpuSeconds();
    const std::int64_t fromNs = SteadyNs();
    // These counters are running totals, so their values before the click are kept and subtracted
    // afterwards.
    const std::uint64_t ticks = timer::Count();
    const int redraws = sim::TheHost().RedrawCount();
    const std::size_t applies = RedrawLinesSoFar();
    // A count and not a flag: if another Click runs inside this one, its return must not make the
    // outer capture look finished.
    ++captureDepth_;
    sim::ui::Click(page, c->id);
    --captureDepth_;
    CaptureRecord cap;
    cap.line = line;
    cap.ticks = timer::Count() - ticks;
    if (cap.ticks == 0) return;  // it did not start
    cap.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallFrom).count();
    // Processor time over wall time: 0.5 s of work in a 2 s capture gives 0.25, and work on
    // several threads can pass 1.
    cap.cpuShare = cap.seconds > 0 ? (ProcessCpuSeconds() - cpu) / cap.seconds : 0;
    cap.redraws = static_cast<std::uint64_t>(sim::TheHost().RedrawCount() - redraws);
    cap.applies = RedrawLinesSoFar() - applies;
    if (!options.manualClock)
        cap.latency = LiveLatency(simdv::CopyPoseInstants(), fromNs, SteadyNs());
    record.captures.push_back(cap);
}

// The mapping the device stand-in holds for the model a device drives.
void Session::RecordMapping() {
    for (DvPdkHandle m : simdv::Models()) {
        const auto info = simdv::InspectMapping(m);
        if (!info || info->device == DVPDK_NO_HANDLE) continue;
        // Cleared only once a model with a device is found, so the last mapping stays on record
        // after the device is gone. With several such models the last one wins.
        record.mapping.clear();
        for (int j = 0; j < simdv::kJointCount; ++j) {
            const int b = info->mapping[static_cast<std::size_t>(j)];
            record.mapping.emplace_back(simdv::JointName(j),
                                        b >= 0 && b < static_cast<int>(info->names.size())
                                            ? info->names[static_cast<std::size_t>(b)]
                                            : "");
        }
    }
}

// The page as it is drawn now, once per capture state.
void Session::PicturePage(const std::string& state) {
    if (!PageOpen() || options.outDir.empty()) return;
    for (const auto& [seen, file] : record.pagePictures)
        if (seen == state) return;
    SavePagePicture(options.outDir, state, record);
}

std::size_t Session::RedrawLinesSoFar() {
    // Fetches only the lines added since the last call, so repeated calls do not scan the whole
    // log again. With linesCounted_ at 500 and 20 new lines, 8 of them redraws, the total grows by
    // 8 and the next call starts at 520.
    const std::vector<std::string> fresh = sim::DebugLinesFrom(linesCounted_);
    redrawLines_ += static_cast<std::size_t>(std::count_if(
        fresh.begin(), fresh.end(), [](const auto& l) { return l.rfind(kRedrawLine, 0) == 0; }));
    linesCounted_ += fresh.size();
    return redrawLines_;
}

}  // namespace app
