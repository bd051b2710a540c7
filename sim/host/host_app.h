// The host application of the stand-in: the scene (root node and every
// node), time, the animate (auto-key) mode, the selection, the track bar,
// the viewports, redraw and time counters, and the script subset. It
// implements Interface; GetCOREInterface() answers TheHost().
//
// Threads: the scene, selection, viewports and scripts are main-thread
// only. GetTime, Animating, the counters' increments and the recorded call
// lists are safe from any thread (atomics and a lock), so a stray call from
// another thread does not tear them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/sdk.h"
#include "sim/host/scene.h"

namespace sim {

// A viewport: a name, alive or not, perspective or not, and its affine view
// transform (world to view, row vectors). The renderer (svg.h) projects
// orthographically: view x to the right, view y up, view z ignored.
class Viewport final : public ViewExp {
  public:
    Viewport(std::string name, const Matrix3& view, bool perspective)
        : name_(std::move(name)), view_(view), perspective_(perspective) {}
    BOOL IsAlive() override { return alive_ ? TRUE : FALSE; }
    void GetAffineTM(Matrix3& tm) override { tm = view_; }
    void SetAffineTM(const Matrix3& tm) override;

    const std::string& Name() const { return name_; }
    const Matrix3& View() const { return view_; }
    bool Perspective() const { return perspective_; }
    void SetAlive(bool on) { alive_ = on; }
    int AffineSets() const { return affineSets_; }  // SetAffineTM calls

  private:
    std::string name_;
    Matrix3 view_;
    bool perspective_;
    bool alive_ = true;
    int affineSets_ = 0;
};

struct SetTimeCall {
    TimeValue time = 0;
    bool redraw = false;
};

struct RedrawCall {
    TimeValue time = 0;
    DWORD flags = 0;
    ReferenceTarget* change = nullptr;
    std::int64_t steadyNs = 0;  // steady clock at the call, ns since its epoch
};

struct ScriptRun {
    std::string text;  // UTF-8
    bool quiet = false;
    bool ok = false;
};

struct ScriptError {
    std::string text;     // the script, UTF-8
    std::string message;  // what was wrong, with the position
};

class Host final : public Interface, public ITrackBar {
  public:
    Host();
    ~Host() override;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // ---- Interface.
    INode* GetRootNode() override { return root_; }
    HWND GetMAXHWnd() override;  // sim::ui::MainWindow()
    TimeValue GetTime() override { return time_.load(); }
    // Sets the current time; recorded with its redraw flag (that redraw is
    // not recorded again as a RedrawViews call).
    void SetTime(TimeValue t, BOOL redraw = TRUE) override;
    void RedrawViews(TimeValue t, DWORD flags = REDRAW_NORMAL,
                     ReferenceTarget* change = nullptr) override;
    // The active viewport, alive or not.
    ViewExp& GetActiveViewExp() override;
    // This host (as ITrackBar), or null while the track bar is hidden.
    ITrackBar* GetTrackBar() override;
    HWND AddRollupPage(HINSTANCE hInst, int dialogId, DLGPROC dlgProc, const MCHAR* title,
                       LPARAM param = 0, DWORD flags = 0,
                       int category = ROLLUP_CAT_STANDARD) override;
    void DeleteRollupPage(HWND hRollup) override;
    void PumpMessages() override;

    // ---- ITrackBar: the nearest key time of the selected nodes'
    // controllers strictly after t (forward) or strictly before it; t when
    // there is none.
    TimeValue GetNextKey(TimeValue t, BOOL forward) override;

    // ---- Scene.
    Node* Root() { return root_; }
    // A new node under parent (null: the root) at the end of its children,
    // with a PRSController holding local and an optional object. Never null.
    Node* CreateNode(const std::u16string& name, Node* parent = nullptr,
                     std::shared_ptr<Object> obj = nullptr, const Matrix3& local = Matrix3());
    Node* CreateNode(const std::string& nameUtf8, Node* parent = nullptr,
                     std::shared_ptr<Object> obj = nullptr, const Matrix3& local = Matrix3());
    // Deletes a node and its whole subtree: first NOTIFY_PRE_DELETE_NODE is
    // broadcast for each node (parents first, all still whole), then the
    // nodes leave the scene, the selection, skins and biped rigs, and are
    // freed, so any pointer kept to them is stale. False for the root,
    // null, or a node already being deleted.
    bool DeleteNode(Node* node);
    // Deletes every node but the root; clears the selection.
    void ClearScene();
    // The first node in depth-first pre-order with this name (UTF-8), or null.
    Node* FindNode(const std::string& nameUtf8);
    // Every node in the scene in depth-first pre-order, root excluded.
    std::vector<Node*> AllNodes();

    // ---- Time and animation.
    bool Animate() const { return animate_.load(); }
    void SetAnimate(bool on) { animate_.store(on); }
    // The animation range, used by the script's time commands.
    Interval AnimRange() const { return range_; }
    void SetAnimRange(Interval r) { range_ = r; }

    // ---- Selection (order of selecting kept; no duplicates; deleted
    // nodes leave it).
    void Select(Node* node, bool add = true);  // add false: the selection becomes {node}
    void Deselect(Node* node);
    void ClearSelection();
    const std::vector<Node*>& Selection() const { return selection_; }

    // ---- Track bar.
    void SetTrackBarShown(bool on) { trackBarShown_ = on; }

    // ---- Viewports. Four by default: "Top", "Front", "Left" and
    // "Perspective", the perspective one active.
    int NumViewports() const { return static_cast<int>(viewports_.size()); }
    Viewport& GetViewport(int i);  // i clamped into range
    int ActiveViewport() const { return active_; }
    bool SetActiveViewport(int i);  // false out of range

    // ---- Counters and records (since construction or ResetCounters).
    int SetTimeCount() const { return setTimeCount_.load(); }
    int RedrawCount() const { return redrawCount_.load(); }
    int ScriptRunCount() const { return scriptRunCount_.load(); }
    std::vector<SetTimeCall> SetTimeCalls() const;
    std::vector<RedrawCall> RedrawCalls() const;
    std::vector<ScriptRun> ScriptRuns() const;
    std::vector<ScriptError> ScriptErrors() const;
    void ResetCounters();

    // ---- Scripts: runs a script of the subset (script.h). TRUE when it
    // ran; FALSE on a script error, which is recorded and, unless quiet,
    // shown as a message box owned by the main window.
    BOOL RunScript(const MCHAR* text, BOOL quietErrors);

  private:
    std::vector<std::unique_ptr<Node>> nodes_;  // every node ever made, root first
    Node* root_ = nullptr;
    std::vector<Node*> selection_;
    std::atomic<TimeValue> time_{0};
    std::atomic<bool> animate_{false};
    Interval range_{0, 100 * 160};
    bool trackBarShown_ = true;
    std::vector<std::unique_ptr<Viewport>> viewports_;
    int active_ = 0;

    mutable std::mutex recordsMutex_;
    std::atomic<int> setTimeCount_{0};
    std::atomic<int> redrawCount_{0};
    std::atomic<int> scriptRunCount_{0};
    std::vector<SetTimeCall> setTimeCalls_;
    std::vector<RedrawCall> redrawCalls_;
    std::vector<ScriptRun> scriptRuns_;
    std::vector<ScriptError> scriptErrors_;
};

// The host. Made on first use; ResetHost replaces it.
Host& TheHost();
// A fresh host: empty scene, time 0, animate off, track bar shown, default
// viewports, counters zero. Every node, object and pointer of the old host
// is gone.
void ResetHost();

}  // namespace sim
