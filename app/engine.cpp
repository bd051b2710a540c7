// The script engine: the loop, the clock, the waits, interrupts and the end
// of a session. Each step is a posted callback on the host's main thread
// that runs its entry of the step table (app/steps.h).
#include "app/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "app/devices.h"
#include "app/in_parts.h"
#include "app/interrupt.h"
#include "app/out_of_memory.h"
#include "app/outputs.h"
#include "app/progress.h"
#include "app/session.h"
#include "app/steps.h"
#include "app/take_review.h"
#include "app/timer_view.h"
#include "app/watchdog.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/library.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/notify.h"
#include "sim/host/ui.h"
#include "sim/win32/win32_control.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr int kSettleHops = 3;  // pump turns a step gets before the next one
// Real time a tick may take to come while a capture timer runs (Windows'
// timer, or a real-time wait for one): beyond it the timer has stopped.
constexpr double kTickGiveUpSeconds = 10;

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t SteadyNs() {
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

// The device library's clock for real-time play: script time, so that it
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

class Engine final : public SessionClock {
  public:
    Engine(const script::Script& s, const EngineOptions& o, Record& r)
        : s_(s),
          o_(o),
          r_(r),
          session_(o, r, *this),
          progress_(o.progress != nullptr ? *o.progress : noProgress_) {}
    ~Engine() override {
        // Callbacks still queued refer to this engine.
        sim::ui::Reset();
        sim::win32::Reset();
        simdv::SetClock({});
        g_clockManual.store(false);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void Run();

    // The clock, as the steps use it.
    void After(std::int64_t ms, std::function<void()> fn) override;
    double ScriptMs() const override;
    double DeviceSeconds() const override { return DeviceClockSeconds(); }
    void Wait(std::int64_t ms) override;
    void WaitTicks(std::int64_t ticks) override;

  private:
    // text as the user reads it: the results folder under the name it will have.
    std::string Shown(std::string text) const;
    // Where the engine stands, for messages.
    std::string Where(std::size_t step) const {
        return step < s_.steps.size() ? s_.name + ":" + std::to_string(s_.steps[step].line)
                                      : s_.name + ": end";
    }
    void Beat(double graceSeconds = 60) {
        if (watchdog_) watchdog_->Beat(current_, graceSeconds);
    }
    void Post(std::function<void()> fn) { sim::ui::PostCallback(std::move(fn)); }

    bool StartHost();
    void Loop();
    void Finish();

    // A step: begun, settled for a few pump turns, ended and recorded.
    void Begin(std::size_t i);
    void Settle(std::size_t i, int hops);
    void End(std::size_t i);

    // Waits. Each carries its number: its posted callbacks do nothing once
    // another wait began or an interruption cut it short.
    bool WaitGoesOn(std::uint64_t id) const { return id == waitId_ && waiting_; }
    void EndWait();
    void ManualWait(std::uint64_t id, std::int64_t remaining);
    void RealWait(std::uint64_t id, double untilSeconds, std::int64_t totalMs);
    // A wait for ticks: its number, the ticks to be served after mark, and
    // when a tick last began (a timer that lets kTickGiveUpSeconds pass
    // without one has stopped).
    struct TickWait {
        std::uint64_t id = 0;
        timer::Mark mark;
        std::uint64_t ticks = 1;
        std::uint64_t seen = 0;
        double since = 0;
    };
    TickWait StartTickWait(std::uint64_t id, std::uint64_t ticks) const;
    void StepToTicks(TickWait w);
    // Until the ticks have been served (then(true)), or the timer stopped or
    // gave up (then(false)), looking every millisecond.
    void PollTicks(TickWait w, std::function<void(bool)> then);
    // The manual clock moves ms on; engine timers that fell due run.
    void MoveScriptTime(std::int64_t ms);
    void RunDueTimers();
    void ShowWaitProgress(double doneMs);

    // The end.
    void Interrupt();
    void EndOfScript();
    void CheckEnded(int hops, bool stopClicked);
    void GiveUp(const std::string& why);

    const script::Script& s_;
    const EngineOptions& o_;
    Record& r_;
    Session session_;
    std::unique_ptr<Watchdog> watchdog_;
    Progress noProgress_;
    Progress& progress_;

    bool finished_ = false;
    bool interrupted_ = false;  // a signal came: no further step runs
    std::uint64_t waitId_ = 0;
    bool waiting_ = false;
    std::size_t current_ = 0;
    std::int64_t waitedMs_ = 0;  // script time of finished timed waits
    // Engine timers on the manual clock: due time (ms) -> action.
    std::multimap<std::int64_t, std::function<void()>> timers_;
};

// ---------------------------------------------------------------------------
// Running.

void Engine::Run() {
    watchdog_ = std::make_unique<Watchdog>([this](std::size_t step) { return Where(step); });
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
    timer::UseClock(o_.manualClock, o_.speed);
    std::string error;
    if (!session_.LoadModule(&error)) {
        r_.error = error;
        r_.exitCode = 1;
        return false;
    }
    session_.devices().SetCount(1);
    r_.devices = 1;
    return true;
}

void Engine::Loop() {
    while (!finished_) {
        // The pump returns at once when nothing is pending; the wait is ours.
        if (sim::ui::PumpMessages() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string Engine::Shown(std::string text) const {
    // Files the command made for itself (the demo's built-in inputs) by their names.
    for (const auto& [path, label] : o_.labels) {
        // As a script word (quoted, a backslash doubled), then as itself.
        for (const std::string& form :
             {script::QuoteWord(path).value_or("\"" + path + "\""), path}) {
            const std::string shown = form == path ? label : "(" + label + ")";
            for (std::size_t at = text.find(form); at != std::string::npos;
                 at = text.find(form, at + shown.size()))
                text.replace(at, form.size(), shown);
        }
    }
    if (o_.outDirShown.empty() || o_.outDir.empty()) return text;
    for (std::size_t at = text.find(o_.outDir); at != std::string::npos;
         at = text.find(o_.outDir, at + o_.outDirShown.size()))
        text.replace(at, o_.outDir.size(), o_.outDirShown);
    return text;
}

void Engine::Begin(std::size_t i) {
    current_ = i;
    Beat();
    session_.devices().ServeMappingAnswer();
    session_.devices().PushPad();
    if (!interrupted_ && interrupt::Caught() != 0) Interrupt();
    if (i >= s_.steps.size() || interrupted_) {
        EndOfScript();
        return;
    }
    const script::Step& s = s_.steps[i];
    session_.BeginStep(s.line, Shown(s.text));
    const double done = static_cast<double>(i) / static_cast<double>(s_.steps.size());
    if (s_.totalWaitMs == 0 && progress_.Wants(done))
        progress_.Update(done,
                         std::to_string(i) + "/" + std::to_string(s_.steps.size()) + " steps");
    Flow flow = Flow::Settle;
    try {
        flow = s.def->run(session_, s);
    } catch (const std::exception& e) {
        session_.Fail(std::string("internal error: ") + e.what());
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
    StepRecord& step = session_.step;
    session_.RecordCaused();
    step.error = Shown(step.error);
    const bool failed = !step.ok || (step.expectation && !step.held);
    if (failed) {
        const std::string line =
            Where(i) + ": " +
            (!step.ok ? step.error : "expected " + step.expected + ", found " + step.found);
        ++(step.ok ? r_.failedExpectations : r_.failedSteps);
        if (r_.error.empty()) r_.error = line;
        if (o_.echo) std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (step.state != "Closed" && (r_.states.empty() || r_.states.back() != step.state))
        r_.states.push_back(step.state);
    r_.steps.push_back(std::move(step));
    const std::size_t next = failed && o_.stopOnFailure ? s_.steps.size() : i + 1;
    Post([this, next] { Begin(next); });
}

// ---------------------------------------------------------------------------
// The clock and the waits.

void Engine::After(std::int64_t ms, std::function<void()> fn) {
    if (o_.manualClock) {
        timers_.emplace(g_manualMs.load() + ms, std::move(fn));
        return;
    }
    sim::ui::PostCallbackAt(static_cast<int>(std::min<double>(
                                std::ceil(static_cast<double>(ms) / o_.speed), INT_MAX / 2)),
                            std::move(fn));
}

// Script time in ms: the manual clock, or real time scaled by the speed.
double Engine::ScriptMs() const {
    if (o_.manualClock) return static_cast<double>(g_manualMs.load());
    return static_cast<double>(SteadyNs() - g_clockBaseNs.load()) * 1e-6 * o_.speed;
}

void Engine::RunDueTimers() {
    while (!timers_.empty() && timers_.begin()->first <= g_manualMs.load()) {
        auto fn = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        fn();
    }
}

void Engine::MoveScriptTime(std::int64_t ms) {
    g_manualMs.fetch_add(ms);
    RunDueTimers();
}

void Engine::Wait(std::int64_t ms) {
    waiting_ = true;
    if (o_.manualClock)
        ManualWait(++waitId_, ms);
    else
        RealWait(++waitId_, SteadySeconds() + static_cast<double>(ms) / 1000.0 / o_.speed, ms);
}

void Engine::EndWait() {
    waiting_ = false;
    Settle(current_, kSettleHops);
}

// Script time moves on by whole steps, each to the next event due (a tick of
// the timer, or an engine timer such as a pad's release) or the wait's end,
// with the ticks that fell due run first and then one turn of the capture
// loop (or of the top-level pump) before the next step.
void Engine::ManualWait(std::uint64_t id, std::int64_t remaining) {
    if (!WaitGoesOn(id)) return;
    Beat();
    if (remaining <= 0) {
        EndWait();
        return;
    }
    std::int64_t step = remaining;
    if (!timers_.empty())
        step = std::clamp<std::int64_t>(timers_.begin()->first - g_manualMs.load(), 1, step);
    const auto moved = [this, id, remaining](std::int64_t ms) {
        MoveScriptTime(ms);
        waitedMs_ += ms;
        ShowWaitProgress(static_cast<double>(waitedMs_));
        Post([this, id, remaining, ms] { ManualWait(id, remaining - ms); });
    };
    if (timer::Steppable()) {
        if (const auto due = timer::NextTickInMs()) step = std::clamp<std::int64_t>(*due, 1, step);
        timer::Step(static_cast<std::uint32_t>(step));
        moved(step);
        return;
    }
    if (!timer::Running()) {
        moved(step);
        return;
    }
    // Windows' own timer keeps real time: script time follows it from one
    // served tick to the next, so that every step timed in script time meets
    // a tick.
    const double from = SteadySeconds();
    PollTicks(StartTickWait(id, 1), [this, from, step, moved](bool served) {
        if (!served && timer::Running()) session_.Fail("the capture timer stopped ticking");
        const auto real = static_cast<std::int64_t>(std::llround((SteadySeconds() - from) * 1000));
        moved(std::clamp<std::int64_t>(real, 1, step));
    });
}

void Engine::RealWait(std::uint64_t id, double untilSeconds, std::int64_t totalMs) {
    if (!WaitGoesOn(id)) return;
    const double left = untilSeconds - SteadySeconds();
    ShowWaitProgress(static_cast<double>(waitedMs_) +
                     std::clamp(static_cast<double>(totalMs) - left * 1000.0 * o_.speed, 0.0,
                                static_cast<double>(totalMs)));
    if (left <= 0) {
        waitedMs_ += totalMs;
        EndWait();
        return;
    }
    Beat(left + 60);
    // Wake at the end, or a few times a second for the progress bar.
    const double next = progress_.On() ? std::min(left, 0.2) : left;
    sim::ui::PostCallbackAt(
        static_cast<int>(std::ceil(next * 1000.0)),
        [this, id, untilSeconds, totalMs] { RealWait(id, untilSeconds, totalMs); });
}

Engine::TickWait Engine::StartTickWait(std::uint64_t id, std::uint64_t ticks) const {
    TickWait w;
    w.id = id;
    w.mark = timer::MarkNow();
    w.ticks = ticks;
    w.seen = timer::Count();
    w.since = SteadySeconds();
    return w;
}

void Engine::WaitTicks(std::int64_t ticks) {
    waiting_ = true;
    const std::uint64_t id = ++waitId_;
    if (!timer::Running()) {
        session_.Fail("wait tick: no capture timer runs");
        EndWait();
        return;
    }
    const TickWait w = StartTickWait(id, static_cast<std::uint64_t>(ticks));
    if (o_.manualClock && timer::Steppable()) {
        StepToTicks(w);
        return;
    }
    PollTicks(w, [this, from = w.since](bool served) {
        if (o_.manualClock)
            MoveScriptTime(std::max<std::int64_t>(
                1, static_cast<std::int64_t>(std::llround((SteadySeconds() - from) * 1000))));
        if (!served) session_.Fail("wait tick: no tick was served (the capture timer stopped)");
        EndWait();
    });
}

// The manual clock to the timer's next event (or an engine timer before it),
// until the ticks begun after the mark have run; then the host serves them.
void Engine::StepToTicks(TickWait w) {
    if (!WaitGoesOn(w.id)) return;
    Beat();
    if (timer::ServedSince(w.mark, w.ticks)) {
        EndWait();
        return;
    }
    const std::optional<std::int64_t> due = timer::NextTickInMs();
    if (!due) {
        session_.Fail("wait tick: no tick was served (the capture timer stopped)");
        EndWait();
        return;
    }
    std::int64_t step = std::max<std::int64_t>(1, *due);
    if (!timers_.empty())
        step = std::clamp<std::int64_t>(timers_.begin()->first - g_manualMs.load(), 1, step);
    timer::Step(static_cast<std::uint32_t>(step));
    MoveScriptTime(step);
    // One turn of the capture loop after each tick, as in a timed wait.
    Post([this, w] { StepToTicks(w); });
}

void Engine::PollTicks(TickWait w, std::function<void(bool)> then) {
    if (!WaitGoesOn(w.id)) return;
    Beat();
    if (timer::ServedSince(w.mark, w.ticks)) {
        then(true);
        return;
    }
    const double now = SteadySeconds();
    if (const std::uint64_t count = timer::Count(); count != w.seen) {
        w.seen = count;
        w.since = now;
    }
    if (!timer::Running() || now - w.since > kTickGiveUpSeconds) {
        then(false);
        return;
    }
    sim::ui::PostCallbackAt(
        1, [this, w, then = std::move(then)]() mutable { PollTicks(w, std::move(then)); });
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

// ---------------------------------------------------------------------------
// The end of the script.

// A signal: the step in hand ends (a wait at once), no further step runs,
// and the script ends as at its last line.
void Engine::Interrupt() {
    if (interrupted_ || finished_) return;
    interrupted_ = true;
    r_.interrupted = interrupt::Caught();
    if (waiting_) {
        ++waitId_;
        EndWait();
    }
}

void Engine::EndOfScript() {
    progress_.Done();
    if (session_.CapturesRunning() == 0) {
        finished_ = true;
        return;
    }
    // A capture still runs: the user ends it before quitting, with Escape
    // and, if that does not end it, "Capture Stop".
    session_.BeginStep(0, interrupted_
                              ? std::string("interrupted by ") + interrupt::Name(r_.interrupted) +
                                    ": the capture still runs; Escape pressed"
                              : "end of script: the capture still runs; Escape pressed");
    sim::ui::PostKey(VK_ESCAPE, true);
    sim::ui::PostKey(VK_ESCAPE, false);
    Post([this] { CheckEnded(kSettleHops, false); });
}

void Engine::CheckEnded(int hops, bool stopClicked) {
    Beat();
    StepRecord& step = session_.step;
    if (session_.CapturesRunning() == 0) {
        step.panel = session_.ReadPanel();
        step.state = session_.ObserveState(step.panel);
        if (step.state != "Closed" && (r_.states.empty() || r_.states.back() != step.state))
            r_.states.push_back(step.state);
        r_.steps.push_back(std::move(step));
        finished_ = true;
        return;
    }
    if (hops > 0) {
        Post([this, hops, stopClicked] { CheckEnded(hops - 1, stopClicked); });
        return;
    }
    if (!stopClicked) {
        session_.Fail("Escape did not end the capture; it was ended with \"Capture Stop\"");
        ++r_.failedSteps;
        if (r_.error.empty()) r_.error = s_.name + ": " + step.error;
        if (o_.echo) std::fprintf(stderr, "%s: %s\n", s_.name.c_str(), step.error.c_str());
        session_.PostPageClick("Capture Stop");
        Post([this] { CheckEnded(kSettleHops, true); });
        return;
    }
    GiveUp("neither Escape nor \"Capture Stop\" ended the capture");
}

// The capture loop cannot be left from here (it runs inside the click):
// the results so far are written and the process ends.
void Engine::GiveUp(const std::string& why) {
    progress_.Done();
    session_.Fail(why);
    r_.steps.push_back(session_.step);
    r_.error = s_.name + ": " + why + "; giving up";
    r_.exitCode = 1;
    r_.ok = false;
    if (o_.writeResults) {
        session_.SaveResultScene();
        session_.snapshots.DrawPictures(r_);
        r_.poses.insert(r_.poses.begin(), session_.snapshots.Rest().begin(),
                        session_.snapshots.Rest().end());
        if (r_.writeError.empty() && WriteSessionOutputs(o_.outDir, r_) && o_.beforeExit)
            o_.beforeExit(r_);
    }
    std::fprintf(stderr, "dravolin-sim: %s\n", r_.error.c_str());
    std::fflush(stderr);
    std::_Exit(r_.interrupted != 0 ? interrupt::ExitCode(r_.interrupted) : 1);
}

void Engine::Finish() {
    // The pictures' text is made while the scene and the take are written;
    // the thread touches only sceneSvgs and motionSvgs of the record, and is
    // joined before anything reads them (the result files, or the caller
    // once this returns).
    Workers pictures;
    pictures.Run([this] { session_.snapshots.DrawPictures(r_); });
    SceneResults results;
    const int stages = 4 + o_.resultStagesAfter;
    if (o_.writeResults) progress_.Stage(0, stages, "making scene.dvs");
    if (!session_.shutDown && o_.writeResults && !session_.sceneSaved)
        results.StartScene(o_.outDir, r_);
    if (o_.atEnd) o_.atEnd(r_);
    session_.UnloadModule();
    for (const auto& b : sim::ui::MessageBoxes())
        r_.messageBoxes.push_back({b.text, b.caption, static_cast<unsigned>(b.style), b.answer});
    r_.debugLines = sim::DebugLines();
    const std::vector<BonePose>& rest = session_.snapshots.Rest();
    r_.poses.insert(r_.poses.begin(), rest.begin(), rest.end());
    r_.exitCode = r_.failedExpectations > 0 || r_.failedSteps > 0 ? 1 : 0;
    if (r_.interrupted != 0) r_.exitCode = interrupt::ExitCode(r_.interrupted);
    r_.ok = r_.exitCode == 0;
    r_.mappingFromFile = session_.devices().MappingFromFile();
    if (o_.writeResults && r_.writeError.empty() && !sim::TheHost().AllNodes().empty()) {
        // After the time slider played, one frame per frame it played.
        AnimationTiming timing = o_.animation;
        if (session_.play.lastFps > 0 && !timing.frameTime)
            timing.step = static_cast<TimeValue>(TIME_TICKSPERSEC / session_.play.lastFps);
        // The skeleton the mapping drives is the one the take files hold.
        std::string mappedBone;
        for (const auto& [joint, bone] : r_.mapping)
            if (mappedBone.empty()) mappedBone = bone;
        progress_.Stage(1, stages, "making animation.bvh and animation.glb");
        results.StartTake(o_.outDir, timing, mappedBone, r_);
        // The take frame by frame, for the report and the pose check.
        progress_.Stage(2, stages, "reading the take frame by frame for the report");
        if (r_.take) r_.review = SampleReview(*r_.take, r_.mapping, session_.motionSinceNs);
    }
    if (o_.posesDone) o_.posesDone(r_);
    if (!o_.writeResults) return;
    progress_.Stage(3, stages, "writing scene.dvs and the take files");
    results.Finish(r_);
    pictures.Join();
    // A result that could not be made fails the session, whose record names it; the others are
    // written all the same.
    if (!r_.unwritten.empty()) {
        r_.exitCode = std::max(r_.exitCode, 1);
        r_.ok = false;
        if (r_.error.empty()) r_.error = Shown(UnwrittenLine(o_.outDir, r_.unwritten.front()));
    }
    if (!o_.deferRecordFiles && r_.writeError.empty()) WriteSessionOutputs(o_.outDir, r_);
    // A result file the disk did not take fails the command, and none of them is kept.
    if (!r_.writeError.empty()) {
        r_.exitCode = std::max(r_.exitCode, 1);
        r_.ok = false;
        if (r_.error.empty()) r_.error = r_.writeError;
    }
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
        // A thread the system does not give: the process is out of memory.
        if (const auto* s = dynamic_cast<const std::system_error*>(&e);
            s != nullptr && s->code() == std::errc::resource_unavailable_try_again)
            out_of_memory::End();
        record.error = std::string("internal error: ") + e.what();
        record.exitCode = 1;
        // What the session wrote is not a whole session's results: none of it takes DIR's place.
        if (options.writeResults) record.writeError = record.error;
    }
    record.ok = record.exitCode == 0;
    return record;
}

}  // namespace app
