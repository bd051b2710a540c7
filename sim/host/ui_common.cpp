// What the main-thread side does the same on Linux and on Windows: the
// Utilities panel (opening and closing a utility, the panel's IUtil) and
// the record of message boxes with their scripted answers.
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/host/ui.h"
#include "sim/host/ui_internal.h"

namespace sim::ui {
namespace {

class Panel final : public IUtil {
  public:
    // The utility asked to be closed from its own code: it is closed from
    // the queue, so it is not deleted under its feet.
    void CloseUtility() override { detail::PostCloseUtility(); }
};

struct Shared {
    std::mutex mu;
    UtilityObj* utility = nullptr;
    Panel panel;
    std::vector<MessageBoxRecord> boxes;
    std::deque<int> answers;  // scripted answers, next first
    bool echo = false;
};

Shared& State() {
    static Shared* s = new Shared;  // other threads may record while statics go away
    return *s;
}

}  // namespace

bool OpenUtility(ClassDesc* cd) {
    if (cd == nullptr || cd->SuperClassID() != UTILITY_CLASS_ID) return false;
    Interface* ip = GetCOREInterface();
    if (ip == nullptr) return false;
    CloseUtility();
    auto* u = static_cast<UtilityObj*>(cd->Create(FALSE));
    if (u == nullptr) return false;
    auto& s = State();
    {
        std::lock_guard lk(s.mu);
        s.utility = u;
    }
    u->BeginEditParams(ip, &s.panel);
    return true;
}

bool CloseUtility() {
    auto& s = State();
    UtilityObj* u = nullptr;
    {
        std::lock_guard lk(s.mu);
        u = std::exchange(s.utility, nullptr);
    }
    if (u == nullptr) return false;
    u->EndEditParams(GetCOREInterface(), &s.panel);
    u->DeleteThis();
    return true;
}

UtilityObj* OpenedUtility() {
    auto& s = State();
    std::lock_guard lk(s.mu);
    return s.utility;
}

IUtil* UtilityPanel() {
    return &State().panel;
}

void NotifySelectionChanged() {
    UtilityObj* u = OpenedUtility();
    if (u != nullptr) u->SelectionSetChanged(GetCOREInterface(), UtilityPanel());
}

void QueueMessageBoxAnswer(int answer) {
    auto& s = State();
    std::lock_guard lk(s.mu);
    s.answers.push_back(answer);
}

std::vector<MessageBoxRecord> MessageBoxes() {
    auto& s = State();
    std::lock_guard lk(s.mu);
    return s.boxes;
}

void ClearMessageBoxes() {
    auto& s = State();
    std::lock_guard lk(s.mu);
    s.boxes.clear();
}

void SetMessageBoxEcho(bool on) {
    auto& s = State();
    std::lock_guard lk(s.mu);
    s.echo = on;
}

namespace detail {

int TakeScriptedAnswer(int otherwise) {
    auto& s = State();
    std::lock_guard lk(s.mu);
    if (s.answers.empty()) return otherwise;
    const int a = s.answers.front();
    s.answers.pop_front();
    return a;
}

void RecordMessageBox(MessageBoxRecord record) {
    auto& s = State();
    std::lock_guard lk(s.mu);
    if (s.echo) {
        std::fprintf(stderr, "[message box] %s: %s\n", record.caption.c_str(), record.text.c_str());
        std::fflush(stderr);
    }
    s.boxes.push_back(std::move(record));
}

void ResetMessageBoxes() {
    auto& s = State();
    std::lock_guard lk(s.mu);
    s.boxes.clear();
    s.answers.clear();
}

}  // namespace detail
}  // namespace sim::ui
