// The host application: scene, time, selection, track bar, viewports,
// counters, and the free functions of the host's interface.
#include "sim/host/host_app.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "sim/host/biped.h"
#include "sim/host/notify.h"
#include "sim/host/objects.h"
#include "sim/host/ui.h"

namespace sim {

void Viewport::SetAffineTM(const Matrix3& tm) {
    view_ = tm;
    // Counts every call, even one that sets the matrix already in place.
    ++affineSets_;
}

namespace {

// Uses the four-row constructor, which clears every identity flag, so even a view without
// translation counts as a general matrix.
Matrix3 RowsMatrix(Point3 r0, Point3 r1, Point3 r2, Point3 t = Point3()) {
    return Matrix3(r0, r1, r2, t);
}

}  // namespace

Host::Host() {
    // The root comes first because CreateNode falls back on root_; nodes_ owns it and root_ only
    // points to it.
    nodes_.push_back(std::make_unique<Node>(this, u"Scene Root", true));
    root_ = nodes_.back().get();
    // World to view: view x right, view y up, view z towards the viewer.
    const Matrix3 top;                                                   // looking down the z axis
    // Each row is the view-space image of a world axis: world z (0, 0, 1) becomes (0, 1, 0), up on
    // the screen, and world y becomes (0, 0, -1), away from the viewer.
    const Matrix3 front = RowsMatrix({1, 0, 0}, {0, 0, -1}, {0, 1, 0});  // looking along +y
    const Matrix3 left = RowsMatrix({0, 0, -1}, {-1, 0, 0}, {0, 1, 0});  // looking along +x
    // With row vectors the factors apply from left to right: a turn of -45 degrees about world z,
    // the front view, then a tilt about view x.
    Matrix3 persp = RotateZMatrix(-0.785398f) * front * RotateXMatrix(0.4f);
    // View z points towards the viewer, so -300 puts the world origin 300 units in front of it.
    persp.SetTrans(Point3(0.0f, 0.0f, -300.0f));
    viewports_.push_back(std::make_unique<Viewport>("Top", top, false));
    viewports_.push_back(std::make_unique<Viewport>("Front", front, false));
    viewports_.push_back(std::make_unique<Viewport>("Left", left, false));
    viewports_.push_back(std::make_unique<Viewport>("Perspective", persp, true));
    // The index of "Perspective" in the order pushed above; it must follow any change of that
    // order.
    active_ = 3;
}

Host::~Host() = default;

HWND Host::GetMAXHWnd() {
    return ui::MainWindow();
}

// The redraw flag is only recorded; nothing is redrawn from here.
void Host::SetTime(TimeValue t, BOOL redraw) {
    time_.store(t);
    ++setTimeCount_;
    std::lock_guard<std::mutex> lock(recordsMutex_);
    setTimeCalls_.push_back(SetTimeCall{t, redraw != FALSE});
}

void Host::RedrawViews(TimeValue t, DWORD flags, ReferenceTarget* change) {
    ++redrawCount_;
    std::lock_guard<std::mutex> lock(recordsMutex_);
    // Read under the lock, so the times in the list never decrease. Dividing one duration by
    // another leaves a plain count of nanoseconds.
    const std::int64_t now =
        std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    redrawCalls_.push_back(RedrawCall{t, flags, change, now});
}

ViewExp& Host::GetActiveViewExp() {
    return *viewports_[static_cast<std::size_t>(active_)];
}

ITrackBar* Host::GetTrackBar() {
    // The host is its own track bar; callers get null while it is hidden.
    return trackBarShown_ ? static_cast<ITrackBar*>(this) : nullptr;
}

HWND Host::AddRollupPage(HINSTANCE hInst, int dialogId, DLGPROC dlgProc, const MCHAR* title,
                         LPARAM param, DWORD flags, int category) {
    return ui::AddRollupPage(hInst, dialogId, dlgProc, title, param, flags, category);
}

void Host::DeleteRollupPage(HWND hRollup) {
    ui::DeleteRollupPage(hRollup);
}

void Host::PumpMessages() {
    ui::PumpMessages();
}

// Finds the key nearest to t, strictly after or before it, over all selected nodes, or returns t
// if there is none. With keys at 0, 160 and 480 and t = 160, forward gives 480 and backward 0.
TimeValue Host::GetNextKey(TimeValue t, BOOL forward) {
    bool found = false;
    TimeValue best = t;
    for (Node* n : selection_) {
        if (!n->InScene() || !n->Controller()) continue;
        for (const PRSKey& k : n->Controller()->Keys()) {
            const bool candidate = forward ? k.time > t : k.time < t;
            if (!candidate) continue;
            // The first candidate must be taken unconditionally: best starts as t, which is nearer
            // than any candidate and would win every comparison.
            if (!found || (forward ? k.time < best : k.time > best)) best = k.time;
            found = true;
        }
    }
    return best;
}

Node* Host::CreateNode(const std::u16string& name, Node* parent, std::shared_ptr<Object> obj,
                       const Matrix3& local) {
    // A listener may create a node during DeleteNode's broadcast, when the list of doomed nodes is
    // already fixed; a child hung under one of them would outlive its parent.
    if (parent == nullptr || !parent->InScene() || parent->deleting_) parent = root_;
    nodes_.push_back(std::make_unique<Node>(this, name, false));
    Node* n = nodes_.back().get();
    n->Controller()->SetConstant(local);
    n->SetObject(std::move(obj));
    n->parent_ = parent;
    parent->children_.push_back(n);
    BumpSceneRevision();
    return n;
}

Node* Host::CreateNode(const std::string& nameUtf8, Node* parent, std::shared_ptr<Object> obj,
                       const Matrix3& local) {
    return CreateNode(Utf16(nameUtf8), parent, std::move(obj), local);
}

bool Host::DeleteNode(Node* node) {
    // The deleting_ test turns down a repeated request for a doomed node, such as one from a
    // listener during the broadcast below.
    if (node == nullptr || node->IsRoot() || !node->InScene() || node->deleting_) return false;
    // The whole subtree, parents first, with a list instead of recursion:
    // any depth is fine.
    std::vector<Node*> doomed;
    std::vector<Node*> pending{node};
    while (!pending.empty()) {
        Node* n = pending.back();
        pending.pop_back();
        doomed.push_back(n);
        n->deleting_ = true;
        // Reversed, so that the first child is taken next: for A with children B and C, and D
        // under B, the order is A, B, D, C.
        pending.insert(pending.end(), n->children_.rbegin(), n->children_.rend());
    }
    // Everyone hears of every node while all of them are still whole.
    for (Node* n : doomed) BroadcastNotification(NOTIFY_PRE_DELETE_NODE, static_cast<INode*>(n));

    // Only the top node needs detaching, as the links below it stay within the subtree. This waits
    // until the listeners have seen the hierarchy intact.
    node->DetachFromParent();
    for (Node* n : doomed) {
        Deselect(n);
        n->inScene_ = false;
    }
    // What the remaining scene refers to: skin bones and biped rig slots.
    auto gone = [](const Node* n) { return n->deleting_; };
    // Must run before the nodes are freed, because the predicate reads deleting_ through the
    // stored pointers. The inner loop follows a chain of derived objects down to the first object
    // of another kind.
    for (const std::unique_ptr<Node>& keep : nodes_) {
        if (keep->deleting_) continue;
        for (Object* o = keep->GetObjectRef(); o != nullptr;) {
            auto* derived = dynamic_cast<DerivedObject*>(o);
            if (derived == nullptr) break;
            for (const std::shared_ptr<Modifier>& m : derived->Modifiers()) {
                if (auto* skin = dynamic_cast<SkinModifier*>(m.get())) skin->RemoveBonesIf(gone);
            }
            o = derived->GetObjRef();
        }
        auto* biped = dynamic_cast<BipedController*>(keep->Controller().get());
        if (biped != nullptr && biped->Rig()) biped->Rig()->RemoveIf(gone);
    }
    // Freed now: a pointer kept to any of them is stale.
    std::erase_if(nodes_, [](const std::unique_ptr<Node>& n) { return n->deleting_; });
    BumpSceneRevision();
    return true;
}

// Ends because each DeleteNode takes its node off the root's child list; the root itself stays.
void Host::ClearScene() {
    while (!root_->children_.empty()) DeleteNode(root_->children_.back());
    selection_.clear();
}

std::vector<Node*> Host::AllNodes() {
    // Depth-first pre-order with the pending children on a list (last child pushed first), so a
    // hierarchy of any depth is walked without recursion.
    std::vector<Node*> out;
    std::vector<Node*> pending;
    const auto push = [&](const std::vector<Node*>& kids) {
        // Tests before decrementing, so the unsigned index is never used below zero and an empty
        // list pushes nothing.
        for (std::size_t i = kids.size(); i-- > 0;) pending.push_back(kids[i]);
    };
    push(root_->children_);
    while (!pending.empty()) {
        Node* n = pending.back();
        pending.pop_back();
        out.push_back(n);
        push(n->children_);
    }
    return out;
}

// Among nodes of equal name the first in depth-first order wins; the root is not searched.
Node* Host::FindNode(const std::string& nameUtf8) {
    const std::u16string name = Utf16(nameUtf8);
    for (Node* n : AllNodes()) {
        if (n->Name() == name) return n;
    }
    return nullptr;
}

void Host::Select(Node* node, bool add) {
    // Checked before the selection is cleared, so a refused node leaves the selection as it was.
    if (node == nullptr || node->IsRoot() || !node->InScene()) return;
    if (!add) selection_.clear();
    if (std::find(selection_.begin(), selection_.end(), node) == selection_.end()) {
        selection_.push_back(node);
    }
}

void Host::Deselect(Node* node) {
    selection_.erase(std::remove(selection_.begin(), selection_.end(), node), selection_.end());
}

void Host::ClearSelection() {
    selection_.clear();
}

Viewport& Host::GetViewport(int i) {
    // Clamps where SetActiveViewport refuses: with four viewports, -1 gives the first and 9 the
    // last.
    i = std::clamp(i, 0, NumViewports() - 1);
    return *viewports_[static_cast<std::size_t>(i)];
}

bool Host::SetActiveViewport(int i) {
    if (i < 0 || i >= NumViewports()) return false;
    active_ = i;
    return true;
}

std::vector<SetTimeCall> Host::SetTimeCalls() const {
    // The copy is made under the lock, so the caller can walk it while other threads add records.
    std::lock_guard<std::mutex> lock(recordsMutex_);
    return setTimeCalls_;
}

std::vector<RedrawCall> Host::RedrawCalls() const {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    return redrawCalls_;
}

std::vector<ScriptRun> Host::ScriptRuns() const {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    return scriptRuns_;
}

std::vector<ScriptError> Host::ScriptErrors() const {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    return scriptErrors_;
}

void Host::ResetCounters() {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    setTimeCount_ = 0;
    redrawCount_ = 0;
    scriptRunCount_ = 0;
    setTimeCalls_.clear();
    redrawCalls_.clear();
    scriptRuns_.clear();
    scriptErrors_.clear();
}

namespace {
// Guards the pointer gHost, not the contents of the host.
std::mutex gHostMutex;
std::unique_ptr<Host> gHost;
}  // namespace

Host& TheHost() {
    std::lock_guard<std::mutex> lock(gHostMutex);
    // Runs with the mutex held, so Host's constructor must not call TheHost.
    if (!gHost) gHost = std::make_unique<Host>();
    return *gHost;
}

void ResetHost() {
    // Built before the lock is taken. The old host is destroyed on return, after the lock is
    // released, so neither constructor nor destructor runs under the mutex here.
    std::unique_ptr<Host> fresh = std::make_unique<Host>();
    std::unique_ptr<Host> old;
    {
        std::lock_guard<std::mutex> lock(gHostMutex);
        old = std::move(gHost);
        gHost = std::move(fresh);
    }
    BumpSceneRevision();
}

}  // namespace sim

Interface* GetCOREInterface() {
    // The pointer goes stale at the next ResetHost, so it should be fetched again rather than
    // kept.
    return &sim::TheHost();
}

BOOL Animating() {
    return sim::TheHost().Animate() ? TRUE : FALSE;
}

int GetTicksPerFrame() {
    return 160;
}

BOOL ExecuteMAXScriptScript(const MCHAR* s, BOOL quietErrors, FPValue* fpv) {
    (void)fpv;
    return sim::TheHost().RunScript(s, quietErrors);
}
