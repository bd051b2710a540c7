// The script engine: each step as a posted callback on the host's main
// thread, and the record of what it caused.
#include "app/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands.h"
#include "app/interrupt.h"
#include "app/outputs.h"
#include "app/progress.h"
#include "device/dvpdk.h"
#include "sim/bvh/bvh.h"
#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/faults.h"
#include "sim/dvpdk/library.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/dvpdk/models.h"
#include "sim/dvpdk/pad.h"
#include "sim/host/debug.h"
#include "sim/host/file_write.h"
#include "sim/host/host_app.h"
#include "sim/host/importer.h"
#include "sim/host/loader.h"
#include "sim/host/notify.h"
#include "sim/host/scenefile.h"
#include "sim/host/svg.h"
#include "sim/host/ui.h"
#include "sim/win32/win32_control.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using script::Op;
using script::Step;

constexpr int kSettleHops = 3;         // pump turns a step gets before the next one
constexpr std::uint32_t kTickMs = 50;  // the manual clock moves one tick at a time
constexpr std::size_t kMaxFoldedLines = 100;
constexpr int kSvgWidth = 360, kSvgHeight = 420;

// The report's scene pictures: a character's meshes as shaded triangles, posed by their skins, with
// at most 1000 triangles a picture.
sim::SvgOptions PictureOptions(TimeValue t) {
    sim::SvgOptions so;
    so.width = kSvgWidth;
    so.height = kSvgHeight;
    so.time = t;
    so.meshTriangles = true;
    so.shaded = true;
    so.maxTriangles = 1000;
    return so;
}
constexpr const char* kRedrawLine = "[Start()] RedrawViews";
constexpr const char* kCaptureStart = "Capture Start";
constexpr const char* kCaptureStop = "Capture Stop";

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t SteadyNs() {
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

// The capture timer as the engine sees it. On the Windows stand-in the
// engine moves the timer's manual clock and reads its records. On Windows
// the timer is Windows' own, keeps real time and keeps no records: there a
// tick is seen by the device library (each tick starts by reading the
// device's button, which nothing else reads), and a timer runs while the
// device's pad is open (a capture opens it before it makes its timer and
// closes it after the timer is gone).
std::uint64_t TicksRun() {
#ifdef _WIN32
    return static_cast<std::uint64_t>(simdv::CallCount("DvPdkDravGetButtonState"));
#else
    return sim::win32::TimerCallbackCount();
#endif
}

bool TimerRunning() {
#ifdef _WIN32
    return simdv::PadActive();
#else
    return sim::win32::ActiveTimerCount() > 0;
#endif
}

#ifdef _WIN32
// Script time moves on by ms. Each tick period of it is one real tick of
// Windows' timer while one runs: the engine waits until a tick that started
// after the wait began has ended, which it has once the next tick has
// started (ticks never overlap). False when no tick came within seconds.
bool AdvanceTimerClock(std::int64_t ms) {
    static std::int64_t owed = 0;  // script time not yet matched by a tick
    owed += ms;
    for (; owed >= kTickMs; owed -= kTickMs) {
        if (!TimerRunning()) continue;
        const std::uint64_t started = TicksRun();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (TicksRun() < started + 2 && TimerRunning()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            Sleep(1);
        }
    }
    return true;
}
#else
bool AdvanceTimerClock(std::int64_t ms) {
    // The manual clock does not wait for the ticks it makes due by itself.
    sim::win32::AdvanceClockAndWait(static_cast<std::uint32_t>(ms));
    return true;
}
#endif

std::string Chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::size_t CountRedrawLines(const std::vector<std::string>& lines) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [](const auto& l) { return l.rfind(kRedrawLine, 0) == 0; }));
}

void CopyMatrix(const Matrix3& from, float (&to)[4][3]) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) to[r][c] = from.m[r][c];
}

// The device library's clock for real-time play: timer time, so that it
// follows --speed and the manual clock. Kept here, not read from the timer
// stand-in, because the device library calls it with its own lock held.
std::atomic<std::int64_t> g_clockBaseNs{0};
std::atomic<double> g_clockSpeed{1.0};
std::atomic<bool> g_clockManual{false};
std::atomic<std::int64_t> g_manualMs{0};

double DeviceClockSeconds() {
    if (g_clockManual.load()) return static_cast<double>(g_manualMs.load()) / 1000.0;
    return static_cast<double>(SteadyNs() - g_clockBaseNs.load()) * 1e-9 * g_clockSpeed.load();
}

// Ends the process when the host stops serving its messages: no step has
// moved for longer than the step in hand can take.
class Watchdog {
  public:
    // where(step) names a step for the message; it is called only when the
    // process is given up on, from the watchdog's thread.
    explicit Watchdog(std::function<std::string(std::size_t)> where)
        : where_(std::move(where)), thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // A beat costs a lock and three stores: it comes at every hop of every step.
    void Beat(std::size_t step, double graceSeconds) {
        std::lock_guard lk(mu_);
        ++beats_;
        step_ = step;
        grace_ = graceSeconds;
    }

  private:
    void Watch() {
        std::unique_lock lk(mu_);
        std::uint64_t seen = beats_;
        auto since = std::chrono::steady_clock::now();
        while (!stop_) {
            cv_.wait_for(lk, std::chrono::milliseconds(500));
            if (stop_) return;
            const auto now = std::chrono::steady_clock::now();
            if (beats_ != seen) {
                seen = beats_;
                since = now;
            } else if (std::chrono::duration<double>(now - since).count() > grace_) {
                const std::string where = beats_ == 0 ? "start" : where_(step_);
                std::fprintf(stderr,
                             "dravolin-sim: %s: the host stopped serving its messages; giving up\n",
                             where.c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    }
    std::function<std::string(std::size_t)> where_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::uint64_t beats_ = 0;
    std::size_t step_ = 0;
    double grace_ = 60;
    std::thread thread_;
};

// What has been seen up to a moment, to take what came after it.
struct Marks {
    std::size_t boxes = 0, lines = 0;
    std::uint64_t failedCalls = 0;
    int mappingWindows = 0;
};

Marks MarkNow() {
    Marks m;
    m.boxes = sim::ui::MessageBoxes().size();
    m.lines = sim::DebugLineCount();
    m.failedCalls = simdv::FailedCallCount();
    m.mappingWindows = simdv::MappingWindowOpenCount();
    return m;
}

class Engine {
  public:
    Engine(const script::Script& s, const EngineOptions& o, Record& r) : s_(s), o_(o), r_(r) {}
    ~Engine() {
        // Callbacks still queued refer to this engine.
        sim::ui::Reset();
        sim::win32::Reset();
        simdv::SetClock({});
        g_clockManual.store(false);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void Run();

  private:
    enum class Flow { Settle, Now, Later };

    // text as the user reads it: the results folder under the name it will have.
    std::string Shown(std::string text) const {
        if (o_.outDirShown.empty() || o_.outDir.empty()) return text;
        for (std::size_t at = text.find(o_.outDir); at != std::string::npos;
             at = text.find(o_.outDir, at + o_.outDirShown.size()))
            text.replace(at, o_.outDir.size(), o_.outDirShown);
        return text;
    }
    // Where the engine stands, for messages.
    std::string Where(const Step& s) const { return s_.name + ":" + std::to_string(s.line); }
    std::string Where() const {
        return current_ < s_.steps.size() ? Where(s_.steps[current_]) : s_.name + ": end";
    }
    void Beat(double graceSeconds = 60) {
        if (watchdog_) watchdog_->Beat(current_, graceSeconds);
    }
    void Post(std::function<void()> fn) { sim::ui::PostCallback(std::move(fn)); }
    // An engine action after ms of script time.
    void After(std::int64_t ms, std::function<void()> fn);
    void RunDueTimers();

    bool StartHost();
    void Loop();
    void Finish();

    void Begin(std::size_t i);
    Flow Execute(const Step& s);
    void Settle(std::size_t i, int hops);
    void End(std::size_t i);
    void ManualWait(std::uint64_t id, std::size_t i, std::int64_t remaining);
    void RealWait(std::uint64_t id, std::size_t i, double untilSeconds, std::int64_t totalMs);
    void ShowWaitProgress(double doneMs);
    double ScriptMs() const;
    void PlayTick(std::uint64_t id);
    void EndOfScript();
    void Interrupt();
    void CheckEnded(int hops, bool stopClicked);
    void GiveUp(const std::string& why);

    // Steps.
    bool Fail(const std::string& why) {
        step_.ok = false;
        step_.error = why;
        return false;
    }
    void Expect(bool held, const std::string& expected, const std::string& found) {
        step_.expectation = true;
        step_.held = held;
        step_.expected = expected;
        step_.found = found;
    }
    std::string ReadPath(const Step& s) const;
    std::string SavePath(const Step& s) const;
    std::string Label(const std::string& word) const {
        auto it = o_.labels.find(word);
        return it == o_.labels.end() ? word : it->second;
    }
    sim::Node* FindNode(const std::string& step, const std::string& name);
    void SetDeviceCount(int n);
    void ApplySource(DvPdkHandle d);
    void ApplySourceToAll();
    void RecordDeviceSource();
    void RecordMapping();
    void PushPad();
    void Snapshot(const std::string& label);
    void PicturePage(const std::string& state);
    void RecordRest();
    void Click(const std::string& label, int line);
    void SaveResultScene();

    // The panel.
    bool PageOpen() const { return page_ != nullptr && sim::ui::IsWindowAlive(page_); }
    std::optional<sim::ui::ControlInfo> Control(const std::string& label) const;
    PanelView ReadPanel() const;
    std::string ObserveState();
    std::string ObserveState(const PanelView& p);  // from a panel just read
    bool CaptureRunning() const { return captureDepth_ > 0 && TimerRunning(); }

    const script::Script& s_;
    const EngineOptions& o_;
    Record& r_;
    std::unique_ptr<Watchdog> watchdog_;
    std::unique_ptr<sim::LoadedModule> module_;
    ClassDesc* utility_ = nullptr;
    HWND page_ = nullptr;
    Progress progress_;

    bool finished_ = false;
    bool shutDown_ = false;
    bool interrupted_ = false;  // a signal came: no further step runs
    // The wait in hand: its posted callbacks carry its number and do nothing
    // once another wait began or an interruption cut it short.
    std::uint64_t waitId_ = 0;
    bool waiting_ = false;
    // The time slider playing (`play on`): from playStartTime_ at
    // playStartMs_ of script time, playFps_ frames a second; its callbacks
    // carry playId_ and stop when it changes.
    bool playing_ = false;
    std::int64_t playFps_ = 30;
    double playStartMs_ = 0;
    TimeValue playStartTime_ = 0;
    std::uint64_t playId_ = 0;
    std::int64_t lastPlayFps_ = 0;  // of the last play on: animation.bvh's frames
    bool sceneSaved_ = false;       // the result scene.dvs is written
    std::size_t current_ = 0;
    StepRecord step_;
    Marks marks_;
    std::size_t boxMark_ = 0, debugMark_ = 0;  // expect box / debug windows
    std::int64_t waitedMs_ = 0;                // script time of finished waits
    std::set<std::string> saved_;              // save words of this run

    // Engine timers on the manual clock: due time (ms) -> action.
    std::multimap<std::int64_t, std::function<void()>> timers_;

    // The capture: depth of "Capture Start" clicks still running, and the
    // state tracker (Stopped and SetupCompleted look alike on the page).
    int captureDepth_ = 0;
    std::string lastState_;
    int attachesAtStop_ = 0;

    // The devices and their pose source.
    std::vector<DvPdkHandle> devices_;
    bool unplugged_ = false;
    bool buttonDown_ = false;
    struct Source {
        bool motion = false;  // a motion is loaded
        std::string path;
        std::string text;
        std::shared_ptr<simbvh::Motion> parsed;
        bool rest = true;  // the rest pose is shown
        bool realtime = false;
        double playStart = 0;
        int frame = 0;
    } source_;
    std::set<DvPdkHandle> motionLoaded_;  // devices holding source_.text
    JoyPadEvent pad_{};
    std::uint64_t padSerial_ = 0;
    bool mappingPending_ = false;  // a mapping answer waits for the next window
    int windowsAtMapping_ = 0;

    // Snapshots.
    std::vector<BonePose> rest_;
    // Motion drawings still to make: r_.motionSvgs[index] shows frame of
    // motion through view.
    struct MotionPicture {
        std::size_t index;
        std::shared_ptr<simbvh::Motion> motion;
        int frame;
        Matrix3 view;
    };
    std::vector<MotionPicture> motionPictures_;
    // Scene pictures whose text is still to make: r_.sceneSvgs[index].
    struct ScenePicture {
        std::size_t index;
        sim::SvgDrawing drawing;
    };
    std::vector<ScenePicture> scenePictures_;
    // Makes the pictures' text (the scene's and the motion's) on several threads.
    void DrawPictures();
    std::size_t redrawsAtSnapshot_ = 0;
    // The capture loop's redraw lines among the debug lines so far, counted
    // as they come (the lines are cleared only when the run starts).
    std::size_t RedrawLinesSoFar();
    std::size_t linesCounted_ = 0, redrawLines_ = 0;
};

// ---------------------------------------------------------------------------
// Running.

void Engine::Run() {
    watchdog_ = std::make_unique<Watchdog>([this](std::size_t step) {
        return step < s_.steps.size() ? Where(s_.steps[step]) : s_.name + ": end";
    });
    progress_.Enable(o_.progress, "dravolin-sim " + o_.command);
    if (!StartHost()) return;
    interrupt::SetHandler([this] { Interrupt(); });
    Post([this] { Begin(0); });
    Loop();
    interrupt::SetHandler({});
    Finish();
    watchdog_.reset();
}

bool Engine::StartHost() {
    FreshHost();
    g_manualMs.store(0);
    g_clockBaseNs.store(SteadyNs());
    g_clockSpeed.store(o_.speed);
    g_clockManual.store(o_.manualClock);
    simdv::SetClock(DeviceClockSeconds);
    if (o_.manualClock)
        sim::win32::SetClockMode(sim::win32::ClockMode::Manual);
    else
        sim::win32::SetClockMode(sim::win32::ClockMode::RealTime, o_.speed);
    pad_.stick1X = pad_.stick1Y = pad_.stick2X = pad_.stick2Y = 32767;

    std::string error;
    module_ = sim::LoadPlugin(o_.modulePath, &error);
    if (!module_) {
        r_.error = error;
        r_.exitCode = 1;
        return false;
    }
    for (ClassDesc* cd : module_->Classes())
        if (cd->SuperClassID() == UTILITY_CLASS_ID) utility_ = cd;
    if (utility_ == nullptr) {
        r_.error = o_.modulePath + ": the module offers no utility";
        r_.exitCode = 1;
        return false;
    }
    SetDeviceCount(1);
    r_.devices = 1;
    return true;
}

void Engine::Loop() {
    while (!finished_) {
        // The pump returns at once when nothing is pending; the wait is ours.
        if (sim::ui::PumpMessages() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Engine::After(std::int64_t ms, std::function<void()> fn) {
    if (o_.manualClock) {
        timers_.emplace(g_manualMs.load() + ms, std::move(fn));
        return;
    }
    sim::ui::PostCallbackAt(static_cast<int>(std::min<double>(
                                std::ceil(static_cast<double>(ms) / o_.speed), INT_MAX / 2)),
                            std::move(fn));
}

void Engine::RunDueTimers() {
    while (!timers_.empty() && timers_.begin()->first <= g_manualMs.load()) {
        auto fn = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        fn();
    }
}

void Engine::Begin(std::size_t i) {
    current_ = i;
    Beat();
    // A mapping answer serves one window, then the automatic mapper is back.
    if (mappingPending_ && simdv::MappingWindowOpenCount() > windowsAtMapping_) {
        simdv::UseAutomaticMapper();
        mappingPending_ = false;
    }
    PushPad();
    if (!interrupted_ && interrupt::Caught() != 0) Interrupt();
    if (i >= s_.steps.size() || interrupted_) {
        EndOfScript();
        return;
    }
    const Step& s = s_.steps[i];
    step_ = StepRecord();
    step_.line = s.line;
    step_.text = s.text;
    marks_ = MarkNow();
    const double done = static_cast<double>(i) / static_cast<double>(s_.steps.size());
    if (s_.totalWaitMs == 0 && progress_.Wants(done))
        progress_.Update(done,
                         std::to_string(i) + "/" + std::to_string(s_.steps.size()) + " steps");
    Flow flow = Flow::Settle;
    try {
        flow = Execute(s);
    } catch (const std::exception& e) {
        Fail(std::string("internal error: ") + e.what());
        flow = Flow::Settle;
    }
    if (flow == Flow::Settle) Settle(i, kSettleHops);
    if (flow == Flow::Now) End(i);
}

void Engine::Settle(std::size_t i, int hops) {
    Beat();
    if (hops > 0) {
        Post([this, i, hops] { Settle(i, hops - 1); });
        return;
    }
    End(i);
}

void Engine::End(std::size_t i) {
    Beat();
    const Step& s = s_.steps[i];
    step_.panel = ReadPanel();
    step_.state = ObserveState(step_.panel);
    RecordMapping();
    // What the step caused.
    const auto boxes = sim::ui::MessageBoxes();
    for (std::size_t b = marks_.boxes; b < boxes.size(); ++b)
        step_.boxes.push_back({boxes[b].text, boxes[b].caption,
                               static_cast<unsigned>(boxes[b].style), boxes[b].answer});
    for (const std::string& line : sim::DebugLinesFrom(marks_.lines)) {
        const std::string text = Chomp(line);
        auto it = std::find_if(step_.debugLines.begin(), step_.debugLines.end(),
                               [&](const LineCount& c) { return c.text == text; });
        if (it != step_.debugLines.end())
            ++it->count;
        else if (step_.debugLines.size() < kMaxFoldedLines)
            step_.debugLines.push_back({text, 1});
    }
    const std::uint64_t failedNow = simdv::FailedCallCount();
    if (failedNow > marks_.failedCalls) {
        const auto failed = simdv::FailedCalls();
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(failedNow - marks_.failedCalls, failed.size()));
        for (std::size_t k = failed.size() - n; k < failed.size(); ++k) {
            auto it = std::find_if(
                step_.failedCalls.begin(), step_.failedCalls.end(), [&](const FailedCallCount& c) {
                    return c.operation == failed[k].op && c.code == failed[k].code;
                });
            if (it != step_.failedCalls.end())
                ++it->count;
            else if (step_.failedCalls.size() < kMaxFoldedLines)
                step_.failedCalls.push_back({failed[k].op, failed[k].code, 1});
        }
    }
    step_.mappingWindows = simdv::MappingWindowOpenCount() - marks_.mappingWindows;

    step_.error = Shown(step_.error);
    if (!step_.ok) {
        ++r_.failedSteps;
        const std::string line = Where(s) + ": " + step_.error;
        if (r_.error.empty()) r_.error = line;
        if (o_.echo) std::fprintf(stderr, "%s\n", line.c_str());
    } else if (step_.expectation && !step_.held) {
        ++r_.failedExpectations;
        const std::string line =
            Where(s) + ": expected " + step_.expected + ", found " + step_.found;
        if (r_.error.empty()) r_.error = line;
        if (o_.echo) std::fprintf(stderr, "%s\n", line.c_str());
    }
    const bool failed = !step_.ok || (step_.expectation && !step_.held);
    if (step_.state != "Closed" && (r_.states.empty() || r_.states.back() != step_.state))
        r_.states.push_back(step_.state);
    PicturePage(step_.state);
    r_.steps.push_back(std::move(step_));
    const std::size_t next = failed && o_.stopOnFailure ? s_.steps.size() : i + 1;
    Post([this, next] { Begin(next); });
}

void Engine::ManualWait(std::uint64_t id, std::size_t i, std::int64_t remaining) {
    if (id != waitId_ || !waiting_) return;  // cut short
    Beat();
    if (remaining <= 0) {
        waiting_ = false;
        Settle(i, kSettleHops);
        return;
    }
    std::int64_t step = std::min<std::int64_t>(kTickMs, remaining);
    if (!timers_.empty())
        step =
            std::max<std::int64_t>(1, std::min(step, timers_.begin()->first - g_manualMs.load()));
    // Ticks falling due up to the new time run first, then what the script
    // scheduled for that time.
    if (!AdvanceTimerClock(step)) Fail("the capture timer stopped ticking");
    g_manualMs.fetch_add(step);
    waitedMs_ += step;
    ShowWaitProgress(static_cast<double>(waitedMs_));
    RunDueTimers();
    // One capture-loop turn (or top-level pump) between advances.
    Post([this, id, i, remaining, step] { ManualWait(id, i, remaining - step); });
}

// Script time in ms: the manual clock, or real time scaled by the speed.
double Engine::ScriptMs() const {
    if (o_.manualClock) return static_cast<double>(g_manualMs.load());
    return static_cast<double>(SteadyNs() - g_clockBaseNs.load()) * 1e-6 * o_.speed;
}

// The playing time slider: at each frame of its rate the scene time moves
// on to that frame (what the capture then writes in auto-key mode is keyed
// there), as the host's playback moves it.
void Engine::PlayTick(std::uint64_t id) {
    if (id != playId_ || !playing_) return;
    sim::Host& host = sim::TheHost();
    const double elapsed = ScriptMs() - playStartMs_;
    const auto frame = static_cast<std::int64_t>(
        std::floor(elapsed * static_cast<double>(playFps_) / 1000.0 + 1e-9));
    const TimeValue t =
        playStartTime_ + static_cast<TimeValue>(frame * (TIME_TICKSPERSEC / playFps_));
    if (host.GetTime() != t) host.SetTime(t, FALSE);
    const double next =
        static_cast<double>(frame + 1) * 1000.0 / static_cast<double>(playFps_) - elapsed;
    After(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(next))),
          [this, id] { PlayTick(id); });
}

// The bar follows script time when the script waits at all.
void Engine::ShowWaitProgress(double doneMs) {
    if (s_.totalWaitMs == 0 || !progress_.Wants(doneMs / static_cast<double>(s_.totalWaitMs)))
        return;
    char label[64];
    std::snprintf(label, sizeof label, "%.1f/%.1f s", doneMs / 1000.0,
                  static_cast<double>(s_.totalWaitMs) / 1000.0);
    progress_.Update(doneMs / static_cast<double>(s_.totalWaitMs), label);
}

void Engine::RealWait(std::uint64_t id, std::size_t i, double untilSeconds, std::int64_t totalMs) {
    if (id != waitId_ || !waiting_) return;  // cut short
    const double left = untilSeconds - SteadySeconds();
    ShowWaitProgress(static_cast<double>(waitedMs_) +
                     std::clamp(static_cast<double>(totalMs) - left * 1000.0 * o_.speed, 0.0,
                                static_cast<double>(totalMs)));
    if (left <= 0) {
        waitedMs_ += totalMs;
        waiting_ = false;
        Settle(i, kSettleHops);
        return;
    }
    Beat(left + 60);
    // Wake at the end, or a few times a second for the progress bar.
    const double next = progress_.On() ? std::min(left, 0.2) : left;
    sim::ui::PostCallbackAt(
        static_cast<int>(std::ceil(next * 1000.0)),
        [this, id, i, untilSeconds, totalMs] { RealWait(id, i, untilSeconds, totalMs); });
}

// ---------------------------------------------------------------------------
// The end of the script.

// A signal: the step in hand ends (a wait at once), no further step runs,
// and the script ends as at its last line.
void Engine::Interrupt() {
    if (interrupted_ || finished_) return;
    interrupted_ = true;
    r_.interrupted = interrupt::Caught();
    if (waiting_) {
        waiting_ = false;
        ++waitId_;
        Settle(current_, kSettleHops);
    }
}

void Engine::EndOfScript() {
    progress_.Done();
    if (captureDepth_ == 0) {
        finished_ = true;
        return;
    }
    // A capture still runs: the user ends it before quitting, with Escape
    // and, if that does not end it, "Capture Stop".
    step_ = StepRecord();
    step_.text = interrupted_ ? std::string("interrupted by ") + interrupt::Name(r_.interrupted) +
                                    ": the capture still runs; Escape pressed"
                              : "end of script: the capture still runs; Escape pressed";
    marks_ = MarkNow();
    sim::ui::PostKey(VK_ESCAPE, true);
    sim::ui::PostKey(VK_ESCAPE, false);
    Post([this] { CheckEnded(kSettleHops, false); });
}

void Engine::CheckEnded(int hops, bool stopClicked) {
    Beat();
    if (captureDepth_ == 0) {
        step_.panel = ReadPanel();
        step_.state = ObserveState(step_.panel);
        if (step_.state != "Closed" && (r_.states.empty() || r_.states.back() != step_.state))
            r_.states.push_back(step_.state);
        r_.steps.push_back(std::move(step_));
        finished_ = true;
        return;
    }
    if (hops > 0) {
        Post([this, hops, stopClicked] { CheckEnded(hops - 1, stopClicked); });
        return;
    }
    if (!stopClicked) {
        step_.ok = false;
        step_.error = "Escape did not end the capture; it was ended with \"Capture Stop\"";
        ++r_.failedSteps;
        if (r_.error.empty()) r_.error = s_.name + ": " + step_.error;
        if (o_.echo) std::fprintf(stderr, "%s: %s\n", s_.name.c_str(), step_.error.c_str());
        if (auto stop = Control(kCaptureStop)) sim::ui::PostClick(page_, stop->id);
        Post([this] { CheckEnded(kSettleHops, true); });
        return;
    }
    GiveUp("neither Escape nor \"Capture Stop\" ended the capture");
}

// The capture loop cannot be left from here (it runs inside the click):
// the results so far are written and the process ends.
void Engine::GiveUp(const std::string& why) {
    progress_.Done();
    step_.ok = false;
    step_.error = why;
    r_.steps.push_back(step_);
    r_.error = s_.name + ": " + why + "; giving up";
    r_.exitCode = 1;
    r_.ok = false;
    if (o_.writeResults) {
        SaveResultScene();
        DrawPictures();
        r_.poses.insert(r_.poses.begin(), rest_.begin(), rest_.end());
        if (r_.writeError.empty() && WriteSessionOutputs(o_.outDir, r_) && o_.beforeExit)
            o_.beforeExit(r_);
    }
    std::fprintf(stderr, "dravolin-sim: %s\n", r_.error.c_str());
    std::fflush(stderr);
    std::_Exit(r_.interrupted != 0 ? interrupt::ExitCode(r_.interrupted) : 1);
}

void Engine::SaveResultScene() {
    if (!o_.writeResults || sceneSaved_) return;
    const std::string path = (fs::path(o_.outDir) / "scene.dvs").string();
    std::string error;
    if (sim::SaveScene(path, &error)) {
        r_.files.push_back(path);
        sceneSaved_ = true;
    } else if (r_.writeError.empty()) {
        r_.writeError = error;
    }
}

void Engine::Finish() {
    // The pictures' text is made while the scene and animation.bvh are
    // written; the thread touches only sceneSvgs and motionSvgs of the
    // record, and is joined before anything reads them (the result files,
    // or the caller once this returns).
    struct Joined {
        std::thread t;
        void Join() {
            if (t.joinable()) t.join();
        }
        ~Joined() { Join(); }
    } pictures{std::thread([this] { DrawPictures(); })};
    // scene.dvs and animation.bvh are made here and written to the disk on
    // threads of their own while the rest goes on: each write waits for its
    // disk. An empty answer: written.
    const auto writeAside = [](std::string path, auto data) {
        return std::async(std::launch::async, [path = std::move(path), data = std::move(data)] {
            std::string error;
            if (sim::WriteFileReplacing(path, data.data(), data.size(), &error)) return error;
            return error.empty() ? path + ": cannot write" : error;
        });
    };
    const std::string scenePath = (fs::path(o_.outDir) / "scene.dvs").string();
    std::future<std::string> sceneWritten;
    if (!shutDown_ && o_.writeResults && !sceneSaved_) {
        std::vector<std::uint8_t> bytes;
        std::string error;
        if (sim::SerializeScene(bytes, &error))
            sceneWritten = writeAside(scenePath, std::move(bytes));
        else if (r_.writeError.empty())
            r_.writeError = scenePath + ": " + error;
    }
    if (o_.atEnd) o_.atEnd(r_);
    if (module_) {
        sim::ui::CloseUtility();
        sim::ui::PumpMessages();
        module_->Unload();
        module_.reset();
    }
    for (const auto& b : sim::ui::MessageBoxes())
        r_.messageBoxes.push_back({b.text, b.caption, static_cast<unsigned>(b.style), b.answer});
    r_.debugLines = sim::DebugLines();
    r_.poses.insert(r_.poses.begin(), rest_.begin(), rest_.end());
    r_.exitCode = r_.failedExpectations > 0 || r_.failedSteps > 0 ? 1 : 0;
    if (r_.interrupted != 0) r_.exitCode = interrupt::ExitCode(r_.interrupted);
    r_.ok = r_.exitCode == 0;
    if (!o_.writeResults) return;
    std::vector<std::string> animationPaths;
    std::string animationError;
    std::vector<std::future<std::string>> animationWritten;
    if (r_.writeError.empty() && !sim::TheHost().AllNodes().empty()) {
        // After the time slider played, one frame per frame it played.
        AnimationTiming timing = o_.animation;
        if (lastPlayFps_ > 0 && !timing.frameTime)
            timing.step = static_cast<TimeValue>(TIME_TICKSPERSEC / lastPlayFps_);
        // The skeleton the mapping drives is the one the take files hold.
        std::string mappedBone;
        for (const auto& [joint, bone] : r_.mapping)
            if (mappedBone.empty()) mappedBone = bone;
        std::vector<AnimationFile> files;
        if (AnimationFiles(o_.outDir, timing, mappedBone, &files, &r_.take, &animationError)) {
            for (AnimationFile& f : files) {
                animationPaths.push_back(f.path);
                animationWritten.push_back(writeAside(f.path, std::move(f.bytes)));
            }
        }
    }
    for (std::future<std::string>& w : animationWritten) {
        const std::string error = w.get();
        if (animationError.empty()) animationError = error;
    }
    // The scene first: its failure is the one reported, and animation.bvh is
    // one of the results only when the scene is.
    if (sceneWritten.valid()) {
        const std::string error = sceneWritten.get();
        if (error.empty()) {
            r_.files.push_back(scenePath);
            sceneSaved_ = true;
        } else {
            r_.writeError = error;
            std::error_code ec;
            if (animationError.empty())
                for (const std::string& p : animationPaths) fs::remove(p, ec);
        }
    }
    if (r_.writeError.empty()) {
        if (animationError.empty())
            r_.files.insert(r_.files.end(), animationPaths.begin(), animationPaths.end());
        else
            r_.writeError = animationError;
    }
    pictures.Join();
    if (!o_.deferRecordFiles && r_.writeError.empty()) WriteSessionOutputs(o_.outDir, r_);
    // A result file that could not be written fails the command.
    if (!r_.writeError.empty()) {
        r_.exitCode = std::max(r_.exitCode, 1);
        r_.ok = false;
        if (r_.error.empty()) r_.error = r_.writeError;
    }
}

// ---------------------------------------------------------------------------
// The panel as the user sees it.

std::optional<sim::ui::ControlInfo> Engine::Control(const std::string& label) const {
    if (!PageOpen()) return std::nullopt;
    for (const sim::ui::ControlInfo& c : sim::ui::Controls(page_))
        if (c.text == label) return c;
    return std::nullopt;
}

PanelView Engine::ReadPanel() const {
    PanelView v;
    if (!PageOpen()) return v;
    v.open = true;
    // The five controls looked up by their labels, in one pass (the panel
    // is read after every step).
    static const std::vector<std::string> labels = {"Bone Settings...", kCaptureStart, kCaptureStop,
                                                    "Bone Settings Reset", "Accelerometer"};
    const auto c = sim::ui::ControlsByText(page_, labels);
    const auto en = [&](std::size_t i) { return c[i] && c[i]->enabled; };
    v.boneSettings = en(0);
    v.captureStart = en(1);
    v.captureStop = en(2);
    v.reset = en(3);
    v.accelerometer = c[4] && c[4]->checked;
    return v;
}

// The capture state from the page's buttons. Stopped and SetupCompleted
// enable the same buttons: after a capture the page shows Stopped until a
// setup runs again, which attaches the device to the model once more.
std::string Engine::ObserveState() {
    return ObserveState(ReadPanel());
}

std::string Engine::ObserveState(const PanelView& p) {
    std::string state;
    if (!p.open) {
        state = CaptureRunning() ? "Capturing" : "Closed";
    } else if (p.boneSettings && !p.captureStart && !p.captureStop && !p.reset) {
        state = "NotSet";
    } else if (!p.boneSettings && !p.captureStart && !p.captureStop && !p.reset) {
        state = "SetupStarted";
    } else if (p.boneSettings && p.captureStart && !p.captureStop) {
        const int attaches = simdv::CallCount("DvPdkDravAttachInitPoseModel");
        const bool afterCapture = lastState_ == "Capturing" || lastState_ == "Stopped";
        state = afterCapture && attaches == attachesAtStop_ ? "Stopped" : "SetupCompleted";
    } else if (!p.boneSettings && !p.captureStart && p.captureStop && !p.reset) {
        state = "Capturing";
    } else {
        state = "Unknown";
    }
    if (state == "Capturing") attachesAtStop_ = simdv::CallCount("DvPdkDravAttachInitPoseModel");
    if (state != "Closed") lastState_ = state;
    return state;
}

// The mapping the device stand-in holds for the model a device drives.
void Engine::RecordMapping() {
    for (DvPdkHandle m : simdv::Models()) {
        const auto info = simdv::InspectMapping(m);
        if (!info || info->device == DVPDK_NO_HANDLE) continue;
        r_.mapping.clear();
        for (int j = 0; j < simdv::kJointCount; ++j) {
            const int b = info->mapping[static_cast<std::size_t>(j)];
            r_.mapping.emplace_back(simdv::JointName(j),
                                    b >= 0 && b < static_cast<int>(info->names.size())
                                        ? info->names[static_cast<std::size_t>(b)]
                                        : "");
        }
    }
}

// ---------------------------------------------------------------------------
// Devices.

void Engine::SetDeviceCount(int n) {
    while (static_cast<int>(devices_.size()) < n) {
        const DvPdkHandle d = simdv::PlugDevice();
        devices_.push_back(d);
        simdv::SetDevicePresent(d, !unplugged_);
        simdv::SetButton(d, buttonDown_);
        ApplySource(d);
    }
    while (static_cast<int>(devices_.size()) > n) {
        simdv::UnplugDevice(devices_.back());
        motionLoaded_.erase(devices_.back());
        devices_.pop_back();
    }
    RecordDeviceSource();
}

void Engine::ApplySource(DvPdkHandle d) {
    if (!source_.motion || source_.rest) {
        static const std::vector<simdv::Mat3> kRest(simdv::kJointCount, simdv::Identity3());
        simdv::SetStaticPose(d, kRest);
        motionLoaded_.erase(d);
        return;
    }
    if (!motionLoaded_.count(d)) {
        std::string error;
        if (!simdv::LoadMotion(d, source_.text, o_.deviceMapping, &error)) {
            Fail("the device cannot play " + source_.path + ": " + error);
            return;
        }
        motionLoaded_.insert(d);
    }
    if (source_.realtime)
        simdv::PlayMotion(d, source_.playStart, true);
    else
        simdv::SetMotionFrame(d, source_.frame);
}

void Engine::ApplySourceToAll() {
    for (DvPdkHandle d : devices_) ApplySource(d);
}

void Engine::RecordDeviceSource() {
    if (!source_.motion || !source_.parsed || devices_.empty()) return;
    const simdv::JointMap map = simdv::MotionMap(devices_.front());
    if (map == simdv::EmptyJointMap()) return;
    r_.deviceSource.clear();
    const auto& joints = source_.parsed->joints;
    for (int j = 0; j < simdv::kJointCount; ++j) {
        const int m = map[static_cast<std::size_t>(j)];
        r_.deviceSource.emplace_back(simdv::JointName(j),
                                     m >= 0 && m < static_cast<int>(joints.size())
                                         ? joints[static_cast<std::size_t>(m)].name
                                         : "");
    }
}

// The pad's state is physical: it is on the device's event stack whenever
// the pad is active (a capture that starts later sees what is held).
void Engine::PushPad() {
    if (!simdv::PadActive()) return;
    const auto events = simdv::PadEvents();
    const JoyPadEvent released = [] {
        JoyPadEvent e{};
        e.stick1X = e.stick1Y = e.stick2X = e.stick2Y = 32767;
        return e;
    }();
    const JoyPadEvent& last = events.empty() ? released : events.back();
    if (std::memcmp(&last, &pad_, sizeof pad_) != 0) simdv::PushPadEvent(pad_);
}

// ---------------------------------------------------------------------------
// Snapshots.

void Engine::RecordRest() {
    rest_.clear();
    sim::Host& host = sim::TheHost();
    for (sim::Node* n : host.AllNodes()) {
        BonePose p;
        p.bone = n->NameUtf8();
        CopyMatrix(n->GetNodeTM(host.GetTime()), p.m);
        rest_.push_back(p);
    }
    sim::Viewport& vp = host.GetViewport(host.ActiveViewport());
    r_.viewport = vp.Name();
    r_.restSvg = sim::RenderSvg(host, vp, PictureOptions(host.GetTime()));
}

// The page as it is drawn now, once per capture state.
void Engine::PicturePage(const std::string& state) {
    if (!PageOpen() || o_.outDir.empty()) return;
    for (const auto& [seen, file] : r_.pagePictures)
        if (seen == state) return;
    const std::string file = "page-" + state + ".bmp";
    const std::string path = (fs::path(o_.outDir) / file).string();
    if (!sim::ui::SaveMainWindowPicture(path)) return;
    r_.pagePictures.emplace_back(state, file);
    r_.files.push_back(path);
}

std::size_t Engine::RedrawLinesSoFar() {
    const std::vector<std::string> fresh = sim::DebugLinesFrom(linesCounted_);
    redrawLines_ += CountRedrawLines(fresh);
    linesCounted_ += fresh.size();
    return redrawLines_;
}

void Engine::Snapshot(const std::string& label) {
    sim::Host& host = sim::TheHost();
    KeyRecord k;
    k.key = static_cast<int>(r_.keys.size());
    k.frame = source_.motion && !source_.rest && !devices_.empty()
                  ? simdv::MotionFrame(devices_.front())
                  : -1;
    // A motion playing in real time has moved on since the pose the scene
    // shows was copied: the frame is that pose's, the last copy before the
    // last redraw.
    if (k.frame >= 0 && source_.realtime) {
        std::int64_t shown = -1;
        for (const sim::RedrawCall& c : host.RedrawCalls())
            if (c.flags == REDRAW_NORMAL) shown = std::max(shown, c.steadyNs);
        for (const simdv::PoseCopy& c : simdv::PoseCopies())
            if (c.steadyNs <= shown && c.frame >= 0) k.frame = c.frame;
    }
    k.time = host.GetTime();
    const std::size_t redraws = RedrawLinesSoFar();
    k.applied = redraws > redrawsAtSnapshot_;
    redrawsAtSnapshot_ = redraws;
    k.label = label;
    for (sim::Node* n : host.AllNodes()) {
        BonePose p;
        p.key = k.key;
        p.frame = k.frame;
        p.time = k.time;
        p.bone = n->NameUtf8();
        CopyMatrix(n->GetNodeTM(k.time), p.m);
        r_.poses.push_back(p);
    }
    r_.keys.push_back(k);
    sim::Viewport& vp = host.GetViewport(host.ActiveViewport());
    r_.viewport = vp.Name();
    // The scene is read now; the pictures' text, like the motion's own pose
    // (which depends on nothing the session changes later), is made once the
    // script has run, several at a time.
    r_.sceneSvgs.emplace_back();
    scenePictures_.push_back(
        {r_.sceneSvgs.size() - 1, sim::DrawScene(host, vp, PictureOptions(k.time))});
    r_.motionSvgs.emplace_back();
    if (source_.parsed)
        motionPictures_.push_back({r_.motionSvgs.size() - 1, source_.parsed, k.frame, vp.View()});
}

void Engine::DrawPictures() {
    const std::size_t scenes = scenePictures_.size();
    const std::size_t n = scenes + motionPictures_.size();
    if (n == 0) return;
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    const std::size_t per = (n + threads - 1) / threads;
    auto draw = [this, scenes](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (i < scenes) {
                const ScenePicture& p = scenePictures_[i];
                r_.sceneSvgs[p.index] = sim::SvgText(p.drawing);
                continue;
            }
            const MotionPicture& p = motionPictures_[i - scenes];
            r_.motionSvgs[p.index] =
                RenderMotionSvg(*p.motion, p.frame, p.view, kSvgWidth, kSvgHeight);
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t from = per; from < n; from += per)
        workers.emplace_back(draw, from, std::min(n, from + per));
    draw(0, std::min(n, per));
    for (std::thread& t : workers) t.join();
    scenePictures_.clear();
    motionPictures_.clear();
}

// ---------------------------------------------------------------------------
// The steps.

std::string Engine::ReadPath(const Step& s) const {
    // A file this run saved is read back from where it was saved.
    if (saved_.count(s.word)) return SavePath(s);
    return s.path;
}

std::string Engine::SavePath(const Step& s) const {
    const fs::path p(s.word);
    return p.is_absolute() ? s.word : (fs::path(o_.outDir) / p).string();
}

sim::Node* Engine::FindNode(const std::string& step, const std::string& name) {
    sim::Node* n = sim::TheHost().FindNode(name);
    if (n == nullptr) Fail(step + ": no node named \"" + name + "\"");
    return n;
}

void Engine::Click(const std::string& label, int line) {
    auto c = Control(label);
    if (!c || !c->enabled) return;  // changed since the step looked
    const HWND page = page_;
    if (label != kCaptureStart) {
        sim::ui::Click(page, c->id);
        return;
    }
    // The click returns when the capture has ended: measure it as a whole.
    const double wall = SteadySeconds(), cpu = ProcessCpuSeconds();
    const std::int64_t fromNs = SteadyNs();
    const std::uint64_t ticks = TicksRun();
    const int redraws = sim::TheHost().RedrawCount();
    const std::size_t applies = RedrawLinesSoFar();
    ++captureDepth_;
    sim::ui::Click(page, c->id);
    --captureDepth_;
    CaptureRecord cap;
    cap.line = line;
    cap.ticks = TicksRun() - ticks;
    if (cap.ticks == 0) return;  // it did not start
    cap.seconds = SteadySeconds() - wall;
    cap.cpuShare = cap.seconds > 0 ? (ProcessCpuSeconds() - cpu) / cap.seconds : 0;
    cap.redraws = static_cast<std::uint64_t>(sim::TheHost().RedrawCount() - redraws);
    cap.applies = RedrawLinesSoFar() - applies;
    if (!o_.manualClock) cap.latency = LiveLatency(fromNs, SteadyNs());
    r_.captures.push_back(cap);
}

Engine::Flow Engine::Execute(const Step& s) {
    sim::Host& host = sim::TheHost();
    std::string error;
    switch (s.op) {
        // ---- Scene and files.
        case Op::Skeleton: {
            sim::NewScene();
            sim::ImportFileOptions io;
            io.motion = false;
            if (!sim::ImportFile(s.path, io, &error)) {
                Fail("skeleton: " + error);
                return Flow::Settle;
            }
            r_.skeleton = Label(s.word);
            RecordRest();
            return Flow::Settle;
        }
        case Op::New:
            sim::NewScene();
            return Flow::Settle;
        case Op::Open:
            if (!sim::OpenScene(ReadPath(s), &error)) Fail("open: " + error);
            return Flow::Settle;
        case Op::Save: {
            const std::string path = SavePath(s);
            if (sim::SaveScene(path, &error))
                saved_.insert(s.word);
            else
                Fail("save: " + error);
            return Flow::Settle;
        }
        case Op::Import: {
            sim::ImportFileOptions io;
            if (!sim::ImportFile(ReadPath(s), io, &error)) Fail("import: " + error);
            return Flow::Settle;
        }
        case Op::Shutdown:
            // The scene as the host held it; the module goes once nothing of
            // it is running any more (at the end of the script).
            SaveResultScene();
            sim::BroadcastNotification(NOTIFY_HOST_SHUTDOWN);
            if (PageOpen()) sim::ui::CloseUtility();
            page_ = nullptr;
            shutDown_ = true;
            return Flow::Settle;

        // ---- Device.
        case Op::Devices:
            SetDeviceCount(static_cast<int>(s.number));
            r_.devices = static_cast<int>(s.number);
            return Flow::Settle;
        case Op::Motion: {
            std::string text;
            if (!ReadFile(s.path, &text, &error)) {
                Fail("motion: " + error);
                return Flow::Settle;
            }
            auto parsed = simbvh::ParseBvh(text, &error);
            if (!parsed) {
                Fail("motion: " + s.path + ": " + error);
                return Flow::Settle;
            }
            source_ = Source();
            source_.motion = true;
            source_.rest = false;
            source_.path = s.path;
            source_.text = std::move(text);
            source_.parsed = std::make_shared<simbvh::Motion>(std::move(*parsed));
            source_.realtime = s.on;
            source_.playStart = DeviceClockSeconds();
            motionLoaded_.clear();
            ApplySourceToAll();
            r_.motion = Label(s.word);
            RecordDeviceSource();
            return Flow::Settle;
        }
        case Op::Frame:
            source_.rest = false;
            source_.realtime = false;
            source_.frame = static_cast<int>(s.number);
            ApplySourceToAll();
            return Flow::Settle;
        case Op::Hold:
            if (source_.motion && !source_.rest && source_.realtime && !devices_.empty()) {
                source_.frame = std::max(0, simdv::MotionFrame(devices_.front()));
                source_.realtime = false;
                ApplySourceToAll();
            }
            return Flow::Settle;
        case Op::Rest:
            source_.rest = true;
            ApplySourceToAll();
            return Flow::Settle;
        case Op::Unplug:
        case Op::Plug:
            unplugged_ = s.op == Op::Unplug;
            for (DvPdkHandle d : devices_) simdv::SetDevicePresent(d, !unplugged_);
            return Flow::Settle;
        case Op::Button:
            buttonDown_ = s.on;
            for (DvPdkHandle d : devices_) simdv::SetButton(d, buttonDown_);
            return Flow::Settle;
        case Op::Pad: {
            pad_ = JoyPadEvent{};
            pad_.buttons = s.buttons;
            pad_.stick1X = s.stick1[0];
            pad_.stick1Y = s.stick1[1];
            pad_.stick2X = s.stick2[0];
            pad_.stick2Y = s.stick2[1];
            const std::uint64_t serial = ++padSerial_;
            PushPad();
            if (s.forMs) {
                After(*s.forMs, [this, serial] {
                    if (padSerial_ != serial) return;  // a later pad step took over
                    pad_ = JoyPadEvent{};
                    pad_.stick1X = pad_.stick1Y = pad_.stick2X = pad_.stick2Y = 32767;
                    PushPad();
                });
            }
            return Flow::Settle;
        }
        case Op::Fail:
            if (s.operation == "timeSetEvent") {
#ifdef _WIN32
                Fail("fail timeSetEvent: Windows' own timer cannot be made to fail");
#else
                sim::win32::FailTimerCreation(s.times < 0 ? INT_MAX : s.times);
#endif
            } else if (s.times < 0 && s.after == 0) {
                simdv::FailAlways(s.operation, s.code);
            } else {
                simdv::FailAfterSuccesses(s.operation, s.code, s.times < 0 ? INT_MAX : s.times,
                                          s.after);
            }
            return Flow::Settle;
        case Op::Mapping:
            switch (s.mapping) {
                case script::MappingAnswer::Automatic:
                    simdv::UseAutomaticMapper();
                    break;
                case script::MappingAnswer::Cancel:
                    simdv::ScriptMappingCancelled();
                    break;
                case script::MappingAnswer::Fail:
                    simdv::ScriptMappingFailed(script::kGenericError);
                    break;
                case script::MappingAnswer::File:
                    simdv::UseMappingFile(s.path);
                    break;
            }
            mappingPending_ = true;
            windowsAtMapping_ = simdv::MappingWindowOpenCount();
            return Flow::Settle;

        // ---- User.
        case Op::Page:
            if (s.on) {
                if (PageOpen()) return Flow::Settle;
                if (!sim::ui::OpenUtility(utility_)) {
                    Fail("page open: the Utilities panel could not open the utility");
                    return Flow::Settle;
                }
                page_ = nullptr;
                for (const sim::ui::RollupPageInfo& p : sim::ui::RollupPages())
                    if (p.module == module_->Handle()) page_ = p.hwnd;
                if (page_ == nullptr) Fail("page open: the utility added no page to the panel");
            } else if (PageOpen()) {
                sim::ui::CloseUtility();
                page_ = nullptr;
            }
            return Flow::Settle;
        case Op::Click: {
            if (!PageOpen()) {
                Fail("click: the page is not open");
                return Flow::Settle;
            }
            auto c = Control(s.name);
            if (!c) {
                Fail("click: the page has no control labelled \"" + s.name + "\"");
            } else if (!c->enabled) {
                Fail("click: \"" + s.name + "\" is disabled");
            } else {
                Post([this, label = s.name, line = s.line] { Click(label, line); });
            }
            return Flow::Settle;
        }
        case Op::Key:
            if (s.key != script::KeyAction::Up) sim::ui::PostKey(VK_ESCAPE, true);
            if (s.key != script::KeyAction::Down) sim::ui::PostKey(VK_ESCAPE, false);
            return Flow::Settle;
        case Op::Box:
            sim::ui::QueueMessageBoxAnswer(s.boxAnswer);
            return Flow::Settle;
        case Op::Wait:
            waiting_ = true;
            if (o_.manualClock) {
                ManualWait(++waitId_, current_, s.number);
            } else {
                RealWait(++waitId_, current_,
                         SteadySeconds() + static_cast<double>(s.number) / 1000.0 / o_.speed,
                         s.number);
            }
            return Flow::Later;
        case Op::Time:
            host.SetTime(static_cast<TimeValue>(s.number) * GetTicksPerFrame(), TRUE);
            if (playing_) {
                // The slider moved by hand plays on from there.
                playStartTime_ = host.GetTime();
                playStartMs_ = ScriptMs();
            }
            return Flow::Settle;
        case Op::Play:
            ++playId_;
            playing_ = s.on;
            if (s.on) {
                playFps_ = s.number;
                lastPlayFps_ = s.number;
                playStartTime_ = host.GetTime();
                playStartMs_ = ScriptMs();
                PlayTick(playId_);
            }
            return Flow::Settle;
        case Op::Animate:
            host.SetAnimate(s.on);
            return Flow::Settle;
        case Op::Select: {
            if (s.selectNone) {
                host.ClearSelection();
            } else {
                std::vector<sim::Node*> nodes;
                for (const std::string& n : s.names) {
                    sim::Node* node = FindNode("select", n);
                    if (node == nullptr) return Flow::Settle;
                    nodes.push_back(node);
                }
                host.ClearSelection();
                for (sim::Node* n : nodes) host.Select(n, true);
            }
            sim::ui::NotifySelectionChanged();
            return Flow::Settle;
        }
        case Op::Snapshot:
            Snapshot(s.name);
            return Flow::Settle;
        case Op::Delete:
            if (sim::Node* n = FindNode("delete", s.name)) host.DeleteNode(n);
            return Flow::Settle;
        case Op::Freeze:
        case Op::Unfreeze:
            if (sim::Node* n = FindNode(s.op == Op::Freeze ? "freeze" : "unfreeze", s.name)) {
                n->SetFrozen(s.op == Op::Freeze);
            }
            return Flow::Settle;
        case Op::Rename:
            if (sim::Node* n = FindNode("rename", s.name)) n->SetName(sim::Utf16(s.name2));
            return Flow::Settle;
        case Op::Link: {
            sim::Node* n = FindNode("link", s.name);
            if (n == nullptr) return Flow::Settle;
            sim::Node* parent = s.toWorld ? host.Root() : FindNode("link", s.name2);
            if (parent == nullptr) return Flow::Settle;
            if (!n->SetParent(parent, -1, true))
                Fail("link: \"" + s.name + "\" cannot go under \"" +
                     (s.toWorld ? std::string("world") : s.name2) +
                     "\" (a node cannot go under itself or its own children)");
            return Flow::Settle;
        }
        case Op::Scale: {
            sim::Node* n = FindNode("scale", s.name);
            if (n == nullptr) return Flow::Settle;
            // The node's own axes keep their directions and get these lengths.
            const TimeValue t = host.GetTime();
            Matrix3 local = n->LocalTM(t);
            for (int r = 0; r < 3; ++r) {
                Point3 row = local.GetRow(r);
                const float len = row.Length();
                if (len > 0)
                    row = row / len;
                else
                    row = Point3(r == 0 ? 1.0f : 0.0f, r == 1 ? 1.0f : 0.0f, r == 2 ? 1.0f : 0.0f);
                local.SetRow(r, row * static_cast<float>(s.xyz[r]));
            }
            n->SetLocalTM(t, local, host.Animate());
            return Flow::Settle;
        }
        case Op::Move: {
            sim::Node* n = FindNode("move", s.name);
            if (n == nullptr) return Flow::Settle;
            const TimeValue t = host.GetTime();
            Matrix3 world = n->GetNodeTM(t);
            world.SetTrans(Point3(static_cast<float>(s.xyz[0]), static_cast<float>(s.xyz[1]),
                                  static_cast<float>(s.xyz[2])));
            n->SetNodeTM(t, world);
            return Flow::Settle;
        }

        // ---- Expectations: judged now, on what the last step left.
        case Op::ExpectState: {
            const std::string state = ObserveState();
            Expect(state == s.name, "state " + s.name, state);
            return Flow::Now;
        }
        case Op::ExpectEnabled:
        case Op::ExpectDisabled: {
            const bool want = s.op == Op::ExpectEnabled;
            const std::string what =
                std::string(want ? "enabled" : "disabled") + " \"" + s.name + "\"";
            if (!PageOpen()) {
                Expect(false, what, "the page closed");
                return Flow::Now;
            }
            auto c = Control(s.name);
            const bool enabled = c && c->enabled;
            Expect(c && enabled == want, what,
                   !c        ? "no such control"
                   : enabled ? "enabled"
                             : "disabled");
            return Flow::Now;
        }
        case Op::ExpectBox:
        case Op::ExpectNoBox: {
            const auto boxes = sim::ui::MessageBoxes();
            std::string found;
            bool match = false;
            for (std::size_t b = boxMark_; b < boxes.size(); ++b) {
                found += (found.empty() ? "" : ", ") + std::string("box \"") + boxes[b].text + "\"";
                if (boxes[b].text == s.name) match = true;
            }
            if (found.empty()) found = "no message box";
            boxMark_ = boxes.size();
            if (s.op == Op::ExpectBox)
                Expect(match, "box \"" + s.name + "\"", found);
            else
                Expect(found == "no message box", "no message box", found);
            return Flow::Now;
        }
        case Op::ExpectDebug: {
            const auto lines = sim::DebugLinesFrom(debugMark_);
            bool match = false;
            for (std::size_t l = 0; l < lines.size() && !match; ++l)
                match = lines[l].find(s.name) != std::string::npos;
            Expect(match, "debug line containing \"" + s.name + "\"",
                   std::to_string(lines.size()) + " debug lines without it");
            debugMark_ += lines.size();
            return Flow::Now;
        }
        case Op::ExpectKeys: {
            const std::string what = std::to_string(s.number) + (s.number == 1 ? " key" : " keys") +
                                     " on \"" + s.name + "\"";
            sim::Node* n = host.FindNode(s.name);
            if (n == nullptr) {
                Expect(false, what, "no node named \"" + s.name + "\"");
                return Flow::Now;
            }
            const int keys = n->Controller() ? n->Controller()->NumKeys() : 0;
            Expect(keys == s.number, what, std::to_string(keys));
            return Flow::Now;
        }
    }
    return Flow::Settle;
}

}  // namespace

void FreshHost() {
    simdv::Reset();
    sim::win32::Reset();
    sim::ui::Reset();
    sim::ResetHost();
    sim::ResetNotifications();
    sim::ClearDebugLines();
}

Record RunScript(const script::Script& script, const EngineOptions& options) {
    Record record;
    record.command = options.command;
    record.script = script.name;
    if (options.writeResults) {
        std::error_code ec;
        fs::create_directories(options.outDir, ec);
        if (ec) {
            record.error = options.outDir + ": cannot create the directory (" + ec.message() + ")";
            record.exitCode = 2;
            return record;
        }
    }
    try {
        Engine engine(script, options, record);
        engine.Run();
    } catch (const std::exception& e) {
        record.error = std::string("internal error: ") + e.what();
        record.exitCode = 1;
    }
    record.ok = record.exitCode == 0;
    return record;
}

}  // namespace app
