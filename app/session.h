// What the steps of a running script share: the options and the record, the
// step in hand and how it went, the module and its page as the user sees
// them, the devices, the snapshots, the time slider's playback, and the
// engine's clock. Everything is read from what a user or the stand-ins can
// see, never from the system. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/engine.h"
#include "app/record.h"
#include "app/snapshots.h"
#include "host/sdk.h"
#include "sim/host/loader.h"
#include "sim/host/scene.h"
#include "sim/host/ui.h"

namespace app {

class Devices;

// The engine's clock as the steps use it. Script time is the manual clock,
// or real time times the speed.
class SessionClock {
  public:
    virtual ~SessionClock() = default;
    // fn runs on the main thread once ms of script time have passed.
    virtual void After(std::int64_t ms, std::function<void()> fn) = 0;
    // Script time now, in milliseconds.
    virtual double ScriptMs() const = 0;
    // The device library's clock for real-time play, in seconds.
    virtual double DeviceSeconds() const = 0;
    // The step in hand waits (its run returns Flow::Later): for ms of script
    // time, or until the capture timer's next ticks (as many as ticks, from
    // 1) have been served. The engine ends the step when the wait is over.
    virtual void Wait(std::int64_t ms) = 0;
    virtual void WaitTicks(std::int64_t ticks) = 0;
};

// The time slider playing (`play on`): from startTime at startMs of script
// time, fps frames a second; its callbacks carry id and stop when it changes.
struct Playback {
    bool playing = false;
    std::int64_t fps = 30;
    double startMs = 0;
    TimeValue startTime = 0;
    std::uint64_t id = 0;
    std::int64_t lastFps = 0;  // of the last play on: animation.bvh's frames
};

class Session {
  public:
    Session(const EngineOptions& options, Record& record, SessionClock& clock);
    ~Session();

    const EngineOptions& options;
    Record& record;
    SessionClock& clock;

    // ---- The step in hand.
    StepRecord step;
    // The host could not carry it out: why (always false).
    bool Fail(const std::string& why);
    // An expectation's outcome.
    void Expect(bool held, const std::string& expected, const std::string& found);
    // A new step begins: what was seen so far is marked, to record what it caused.
    void BeginStep(int line, const std::string& text);
    // What the step caused since BeginStep, and the panel and state after it, into step.
    void RecordCaused();

    // ---- Files and nodes named by steps.
    // A file a step reads: one this run saved is read back from where it was saved.
    std::string ReadPath(const std::string& word, const std::string& path) const;
    // Where save writes word (a plain file name, as its parse checked): into the results folder.
    std::string SavePath(const std::string& word) const;
    void Saved(const std::string& word) { saved_.insert(word); }
    // The name to show for a file word.
    std::string Label(const std::string& word) const;
    // The scene node named name; null, and the step failed, when there is none.
    sim::Node* FindNode(const std::string& stepName, const std::string& name);

    // ---- The module and its page.
    bool LoadModule(std::string* error);
    void UnloadModule();  // the page closed first
    // The Utilities panel opens the utility's page (false and *error when it cannot) or closes it.
    bool OpenPage(std::string* error);
    void ClosePage();
    bool PageOpen() const;
    // The open page's control with this label.
    std::optional<sim::ui::ControlInfo> Control(const std::string& label) const;
    PanelView ReadPanel() const;
    // The capture state the page shows (see expect state).
    std::string ObserveState();
    std::string ObserveState(const PanelView& panel);  // from a panel just read
    // Posts a click on the page's control (the step on line): "Capture
    // Start" returns only when its capture ends, which is recorded as one
    // (CaptureRecord). Nothing when the control is disabled by then.
    void PostClick(const std::string& label, int line);
    // Posts the control's click message to the page, as the window system
    // would (nothing without the control).
    void PostPageClick(const std::string& label);
    // "Capture Start" clicks still running.
    int CapturesRunning() const { return captureDepth_; }
    bool CaptureRunning() const;

    // ---- What the steps drive and record.
    Devices& devices() { return *devices_; }
    Snapshots snapshots;
    Playback play;
    // When the last motion step gave the devices their motion (steady ns):
    // pose copies before it showed another motion's frames.
    std::int64_t motionSinceNs = 0;
    // The capture loop's redraw lines among the debug lines so far, counted
    // as they come (the lines are cleared only when the run starts).
    std::size_t RedrawLinesSoFar();
    // The device-library operations `fail` steps asked to fail so far: their answers are never
    // taken for normal ones.
    std::set<std::string> failsAsked;
    // Where expect box and expect debug look from.
    std::size_t boxMark = 0, debugMark = 0;
    // The host has shut down (no page, the module goes at the end).
    bool shutDown = false;
    // scene.dvs, as the host holds the scene now, into the results (once).
    void SaveResultScene();
    bool sceneSaved = false;

  private:
    void Click(const std::string& label, int line);
    void RecordMapping();
    void PicturePage(const std::string& state);

    std::unique_ptr<Devices> devices_;
    std::set<std::string> saved_;  // save words of this run
    std::unique_ptr<sim::LoadedModule> module_;
    ClassDesc* utility_ = nullptr;
    HWND page_ = nullptr;
    // The capture: depth of "Capture Start" clicks still running, and the
    // state tracker (Stopped and SetupCompleted look alike on the page).
    int captureDepth_ = 0;
    std::string lastState_;
    int attachesAtStop_ = 0;
    std::size_t linesCounted_ = 0, redrawLines_ = 0;
    // What had been seen when the step began.
    struct Marks {
        std::size_t boxes = 0, lines = 0;
        std::uint64_t failedCalls = 0;
        int mappingWindows = 0;
    } marks_;
};

}  // namespace app
