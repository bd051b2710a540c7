// The main thread's queue, pump, windows, dialogs, Utilities panel and
// message boxes. One mutex guards all of it; it is never held while a
// dialog procedure, a callback or a utility runs, so any of them may post,
// pump, build or destroy windows.
//
// Window handles are serial numbers cast to HWND and never reused, so a
// stale handle simply finds nothing.
#include "sim/host/ui.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "sim/host/ui_internal.h"
#include "sim/host/ui_text.h"
#include "sim/win32/modules.h"
#include "sim/win32/win32_control.h"

namespace sim::ui {
namespace {

using Clock = std::chrono::steady_clock;

// PumpUntil's longest wait between two looks at its condition.
constexpr auto kUntilWait = std::chrono::milliseconds(1);

// The message id under which PeekMessageW hands out queue entries that are
// not window messages (callbacks, clicks, the panel's close); wParam then
// carries the entry's serial and DispatchMessageW delivers the entry.
constexpr UINT kQueueEntryMessage = WM_APP + 0x3F00;

enum class WindowKind { Main, Dialog, Control };

struct Window {
    WindowKind kind = WindowKind::Control;
    std::uintptr_t parent = 0;
    // Control fields.
    int id = 0;
    ResControlKind ctrlKind = ResControlKind::StaticText;
    DWORD style = 0;
    std::u16string text;
    short x = 0, y = 0, cx = 0, cy = 0;
    UINT check = BST_UNCHECKED;
    bool enabled = true;
    // Dialog fields.
    DLGPROC proc = nullptr;
    std::vector<std::uintptr_t> children;  // template order
    std::u16string caption;
    bool destroying = false;
};

enum class MsgKind { Window, Callback, Click, CloseUtility };

struct Message {
    std::uint64_t seq = 0;
    MsgKind kind = MsgKind::Window;
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    int controlId = 0;
    std::function<void()> fn;
};

struct Timed {
    std::function<void()> fn;
};

struct UiState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Message> queue;
    // Timed callbacks by (due time, posting order).
    std::multimap<Clock::time_point, std::function<void()>> timed;
    std::uint64_t nextSeq = 1;
    std::unordered_map<std::uintptr_t, Window> windows;
    std::uintptr_t nextHandle = 0x10000;
    std::uintptr_t mainWindow = 0;
    std::thread::id mainThread;
    std::uint64_t dispatched = 0;
    std::vector<std::string> errors;
    std::function<void(UINT, WPARAM, LPARAM)> mainHandler;
    std::vector<RollupPageInfo> pages;
    std::uint64_t pumps = 0;
    // Entries taken by PeekMessageW and not yet dispatched, by serial.
    std::map<std::uint64_t, Message> peeked;

    UiState() {
        mainWindow = nextHandle++;
        windows[mainWindow].kind = WindowKind::Main;
        mainThread = std::this_thread::get_id();
    }
};

UiState& S() {
    // Never destroyed: other threads may still post while statics go away.
    static UiState* s = new UiState;
    return *s;
}

// Built while the library loads, so the loading thread becomes the main thread.
[[maybe_unused]] const bool g_built = (S(), true);

std::uintptr_t Key(HWND h) {
    return reinterpret_cast<std::uintptr_t>(h);
}
HWND Handle(std::uintptr_t k) {
    return reinterpret_cast<HWND>(k);
}

// Lookups; the caller holds the lock.
Window* Find(UiState& s, HWND h) {
    auto it = s.windows.find(Key(h));
    return it == s.windows.end() ? nullptr : &it->second;
}
Window* FindDialog(UiState& s, HWND h) {
    Window* w = Find(s, h);
    return w && w->kind == WindowKind::Dialog ? w : nullptr;
}
std::pair<std::uintptr_t, Window*> FindChild(UiState& s, HWND dialog, int id) {
    Window* d = Find(s, dialog);
    if (d == nullptr) return {0, nullptr};
    for (std::uintptr_t c : d->children) {
        auto it = s.windows.find(c);
        if (it != s.windows.end() && it->second.id == id) return {c, &it->second};
    }
    return {0, nullptr};
}

void Enqueue(UiState& s, Message m) {
    m.seq = s.nextSeq++;
    s.queue.push_back(std::move(m));
    s.cv.notify_all();
}

// Moves due timed callbacks into the queue; the caller holds the lock.
void TakeDueTimed(UiState& s) {
    const auto now = Clock::now();
    while (!s.timed.empty() && s.timed.begin()->first <= now) {
        Message m;
        m.kind = MsgKind::Callback;
        m.fn = std::move(s.timed.begin()->second);
        s.timed.erase(s.timed.begin());
        m.seq = s.nextSeq++;
        s.queue.push_back(std::move(m));
    }
}

void RecordError(const std::string& what) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    s.errors.push_back(what);
}

template <typename F>
void Guarded(F&& f, const char* what) {
    try {
        f();
    } catch (const std::exception& e) {
        RecordError(std::string(what) + " threw: " + e.what());
    } catch (...) {
        RecordError(std::string(what) + " threw");
    }
}

// utf8: the window's text in UTF-8 where the caller has it already.
ControlInfo Info(std::uintptr_t h, const Window& w, const std::string* utf8 = nullptr) {
    ControlInfo c;
    c.hwnd = Handle(h);
    c.id = w.id;
    c.kind = w.ctrlKind;
    c.style = w.style;
    c.text = utf8 != nullptr ? *utf8 : text::ToUtf8(w.text.c_str());
    c.x = w.x;
    c.y = w.y;
    c.cx = w.cx;
    c.cy = w.cy;
    c.enabled = w.enabled;
    c.checked = w.check == BST_CHECKED;
    return c;
}

// Builds the windows of a dialog without sending anything. Null when the
// template cannot be found.
HWND BuildDialog(HINSTANCE hInst, int dialogId, DLGPROC proc) {
    if (proc == nullptr) return nullptr;
    const ResourceTable* table = ModuleResources(hInst);
    if (table == nullptr || (table->dialogCount > 0 && table->dialogs == nullptr)) return nullptr;
    const ResDialog* tpl = nullptr;
    for (std::size_t i = 0; i < table->dialogCount; ++i) {
        if (static_cast<int>(table->dialogs[i].id) == dialogId) {
            tpl = &table->dialogs[i];
            break;
        }
    }
    if (tpl == nullptr || (tpl->itemCount > 0 && tpl->items == nullptr)) return nullptr;

    auto& s = S();
    std::lock_guard lk(s.mu);
    const std::uintptr_t dh = s.nextHandle++;
    Window d;
    d.kind = WindowKind::Dialog;
    d.parent = s.mainWindow;
    d.proc = proc;
    d.style = tpl->style;
    d.caption = text::Copy(tpl->caption);
    d.cx = tpl->cx;
    d.cy = tpl->cy;
    d.id = dialogId;
    for (std::size_t i = 0; i < tpl->itemCount; ++i) {
        const ResDialogItem& it = tpl->items[i];
        Window c;
        c.kind = WindowKind::Control;
        c.parent = dh;
        c.id = it.id;
        c.ctrlKind = it.kind;
        c.style = it.style;
        c.text = text::Copy(it.text);
        c.x = it.x;
        c.y = it.y;
        c.cx = it.cx;
        c.cy = it.cy;
        const std::uintptr_t ch = s.nextHandle++;
        d.children.push_back(ch);
        s.windows.emplace(ch, std::move(c));
    }
    s.windows.emplace(dh, std::move(d));
    return Handle(dh);
}

void SendInitDialog(HWND dialog, LPARAM initParam) {
    auto& s = S();
    DLGPROC proc = nullptr;
    WPARAM focus = 0;
    {
        std::lock_guard lk(s.mu);
        Window* d = FindDialog(s, dialog);
        if (d == nullptr) return;
        proc = d->proc;
        if (!d->children.empty()) focus = static_cast<WPARAM>(d->children.front());
    }
    Guarded([&] { proc(dialog, WM_INITDIALOG, focus, initParam); }, "WM_INITDIALOG");
}

// Delivers one queued message. False when it was dropped.
bool Dispatch(Message& m) {
    auto& s = S();
    switch (m.kind) {
        case MsgKind::Callback:
            Guarded(m.fn, "callback");
            return true;
        case MsgKind::Click: {
            {
                std::lock_guard lk(s.mu);
                if (FindDialog(s, m.hwnd) == nullptr) return false;
            }
            Click(m.hwnd, m.controlId);
            return true;
        }
        case MsgKind::CloseUtility:
            CloseUtility();
            return true;
        case MsgKind::Window:
            break;
    }
    if (m.hwnd == nullptr) return false;  // a thread message: no window to deliver it to
    DLGPROC proc = nullptr;
    std::function<void(UINT, WPARAM, LPARAM)> handler;
    {
        std::lock_guard lk(s.mu);
        Window* w = Find(s, m.hwnd);
        if (w == nullptr) return false;
        if (w->kind == WindowKind::Control) return false;  // controls have no procedure here
        if (w->kind == WindowKind::Dialog) {
            if (w->destroying) return false;
            proc = w->proc;
        } else {
            handler = s.mainHandler;
        }
    }
    if (proc != nullptr) {
        Guarded([&] { proc(m.hwnd, m.msg, m.wParam, m.lParam); }, "dialog procedure");
        return true;
    }
    // Key messages tell the window about a key; the key state itself
    // changed when the key was pressed (PostKey), as on the real platform.
    if (m.msg != WM_NULL && m.msg != WM_KEYDOWN && m.msg != WM_KEYUP && handler) {
        Guarded([&] { handler(m.msg, m.wParam, m.lParam); }, "main window handler");
    }
    return true;
}

// The answer a box can give: the one asked for when the box has that
// button; otherwise what Escape gives, as a user can press nothing else
// (Cancel where there is one, else OK on an OK box). Windows' own boxes
// answer so.
int AnswerFor(UINT style, int wanted) {
    constexpr int kIdAbort = 3, kIdRetry = 4, kIdIgnore = 5, kIdYes = 6, kIdNo = 7,
                  kIdTryAgain = 10, kIdContinue = 11;
    std::vector<int> buttons;
    switch (style & 0xF) {
        case 0:
            buttons = {IDOK};
            break;
        case 1:
            buttons = {IDOK, kIdCancel};
            break;
        case 2:
            buttons = {kIdAbort, kIdRetry, kIdIgnore};
            break;
        case 3:
            buttons = {kIdYes, kIdNo, kIdCancel};
            break;
        case 4:
            buttons = {kIdYes, kIdNo};
            break;
        case 5:
            buttons = {kIdRetry, kIdCancel};
            break;
        case 6:
            buttons = {kIdCancel, kIdTryAgain, kIdContinue};
            break;
        default:
            return wanted;
    }
    if (std::find(buttons.begin(), buttons.end(), wanted) != buttons.end()) return wanted;
    if (std::find(buttons.begin(), buttons.end(), kIdCancel) != buttons.end()) return kIdCancel;
    return buttons.front() == IDOK ? IDOK : wanted;
}

}  // namespace

namespace detail {

void PostCloseUtility() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    Message m;
    m.kind = MsgKind::CloseUtility;
    Enqueue(s, std::move(m));
}

}  // namespace detail

namespace {

// Waits until the queue holds a message (a timed callback falling due
// counts) or until `until`; the caller holds the lock. True when a message
// is there.
bool WaitForMessageLocked(UiState& s, std::unique_lock<std::mutex>& lk, Clock::time_point until) {
    for (;;) {
        TakeDueTimed(s);
        if (!s.queue.empty()) return true;
        auto wakeAt = until;
        if (!s.timed.empty()) wakeAt = std::min(wakeAt, s.timed.begin()->first);
        if (Clock::now() >= until) return false;
        s.cv.wait_until(lk, wakeAt);
    }
}

}  // namespace

HWND MainWindow() {
    auto& s = S();
    return Handle(s.mainWindow);
}

bool IsMainThread() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    return s.mainThread == std::this_thread::get_id();
}

std::size_t PumpMessages() {
    auto& s = S();
    std::unique_lock lk(s.mu);
    ++s.pumps;
    TakeDueTimed(s);
    if (s.queue.empty()) return 0;
    // Only what is pending now; a nested pump may take some of it first,
    // which keeps the global order since everyone takes from the front.
    const std::uint64_t last = s.queue.back().seq;
    std::size_t n = 0;
    while (!s.queue.empty() && s.queue.front().seq <= last) {
        Message m = std::move(s.queue.front());
        s.queue.pop_front();
        lk.unlock();
        const bool delivered = Dispatch(m);
        m.fn = nullptr;  // release captures outside the lock
        lk.lock();
        if (delivered) {
            ++n;
            ++s.dispatched;
        }
    }
    return n;
}

bool PumpUntil(const std::function<bool()>& done, int maxMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(std::max(0, maxMs));
    while (!done()) {
        if (Clock::now() >= end) return done();
        PumpMessages();
        // Between looks, wait for a post, briefly: done() may depend on
        // more than messages.
        auto& s = S();
        std::unique_lock lk(s.mu);
        WaitForMessageLocked(s, lk, std::min(end, Clock::now() + kUntilWait));
    }
    return true;
}

std::uint64_t PumpCount() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    return s.pumps;
}

std::size_t PendingMessages() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    TakeDueTimed(s);
    return s.queue.size();
}

std::uint64_t DispatchedCount() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    return s.dispatched;
}

std::vector<std::string> DispatchErrors() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    return s.errors;
}

void PostCallback(std::function<void()> fn) {
    if (!fn) return;
    auto& s = S();
    std::lock_guard lk(s.mu);
    Message m;
    m.kind = MsgKind::Callback;
    m.fn = std::move(fn);
    Enqueue(s, std::move(m));
}

void PostCallbackAt(int ms, std::function<void()> fn) {
    if (!fn) return;
    auto& s = S();
    const auto due = Clock::now() + std::chrono::milliseconds(std::max(0, ms));
    std::lock_guard lk(s.mu);
    s.timed.emplace(due, std::move(fn));  // equal keys keep insertion order
    s.cv.notify_all();
}

void PostKey(int vk, bool down) {
    // The key changes now, whatever the main thread is doing; the window
    // hears of it when the pump gets to the message.
    sim::win32::SetKeyDown(vk, down);
    PostMessageW(MainWindow(), down ? WM_KEYDOWN : WM_KEYUP, static_cast<WPARAM>(vk), 0);
}

void SetMainWindowHandler(std::function<void(UINT, WPARAM, LPARAM)> handler) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    s.mainHandler = std::move(handler);
}

HWND CreateDialogFromTemplate(HINSTANCE hInst, int dialogId, DLGPROC dlgProc, LPARAM initParam) {
    HWND d = BuildDialog(hInst, dialogId, dlgProc);
    if (d != nullptr) SendInitDialog(d, initParam);
    return d;
}

bool DestroyDialog(HWND dialog) {
    auto& s = S();
    DLGPROC proc = nullptr;
    {
        std::lock_guard lk(s.mu);
        Window* d = FindDialog(s, dialog);
        if (d == nullptr || d->destroying) return false;
        d->destroying = true;
        proc = d->proc;
    }
    Guarded([&] { proc(dialog, WM_DESTROY, 0, 0); }, "WM_DESTROY");
    std::lock_guard lk(s.mu);
    Window* d = FindDialog(s, dialog);
    if (d != nullptr) {
        for (std::uintptr_t c : d->children) s.windows.erase(c);
        s.windows.erase(Key(dialog));
    }
    std::erase_if(s.pages, [&](const RollupPageInfo& p) { return p.hwnd == dialog; });
    return true;
}

bool Click(HWND dialog, int controlId) {
    auto& s = S();
    DLGPROC proc = nullptr;
    std::uintptr_t control = 0;
    {
        std::lock_guard lk(s.mu);
        Window* d = FindDialog(s, dialog);
        if (d == nullptr || d->destroying || !d->enabled) return false;
        auto [ch, c] = FindChild(s, dialog, controlId);
        if (c == nullptr || !c->enabled || c->ctrlKind == ResControlKind::StaticText) return false;
        if (c->ctrlKind == ResControlKind::CheckBox && (c->style & 0xF) == BS_AUTOCHECKBOX)
            c->check = c->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        proc = d->proc;
        control = ch;
    }
    Guarded(
        [&] {
            proc(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(controlId), 0),
                 static_cast<LPARAM>(control));
        },
        "dialog procedure");
    return true;
}

bool PostClick(HWND dialog, int controlId) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    if (FindDialog(s, dialog) == nullptr) return false;
    Message m;
    m.kind = MsgKind::Click;
    m.hwnd = dialog;
    m.controlId = controlId;
    Enqueue(s, std::move(m));
    return true;
}

std::vector<ControlInfo> Controls(HWND dialog) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    std::vector<ControlInfo> out;
    Window* d = FindDialog(s, dialog);
    if (d == nullptr) return out;
    for (std::uintptr_t c : d->children) {
        auto it = s.windows.find(c);
        if (it != s.windows.end()) out.push_back(Info(c, it->second));
    }
    return out;
}

namespace {
// Whether a window text is text (UTF-8). Only a text beyond ASCII is
// converted: an ASCII text equals a window text of the same characters.
bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool SameText(const std::u16string& t, const std::string& text, bool ascii) {
    if (!ascii) return text::ToUtf8(t.c_str()) == text;
    return t.size() == text.size() &&
           std::equal(t.begin(), t.end(), text.begin(),
                      [](char16_t a, char b) { return a == static_cast<char16_t>(b); });
}
}  // namespace

std::optional<ControlInfo> ControlByText(HWND dialog, const std::string& text) {
    auto found = ControlsByText(dialog, {text});
    return std::move(found.front());
}

std::vector<std::optional<ControlInfo>> ControlsByText(HWND dialog,
                                                       const std::vector<std::string>& texts) {
    std::vector<std::optional<ControlInfo>> out(texts.size());
    auto& s = S();
    std::lock_guard lk(s.mu);
    Window* d = FindDialog(s, dialog);
    if (d == nullptr) return out;
    // Only a match's text is converted.
    std::vector<bool> ascii;
    for (const std::string& t : texts) ascii.push_back(IsAscii(t));
    std::size_t left = texts.size();
    for (std::uintptr_t c : d->children) {
        if (left == 0) break;
        auto it = s.windows.find(c);
        if (it == s.windows.end()) continue;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (!out[i] && SameText(it->second.text, texts[i], ascii[i])) {
                out[i] = Info(c, it->second, &texts[i]);  // the texts are the same
                --left;
            }
        }
    }
    return out;
}

std::optional<ControlInfo> FindControl(HWND dialog, int controlId) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    if (FindDialog(s, dialog) == nullptr) return std::nullopt;
    auto [ch, c] = FindChild(s, dialog, controlId);
    if (c == nullptr) return std::nullopt;
    return Info(ch, *c);
}

std::string DialogCaption(HWND dialog) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    Window* d = FindDialog(s, dialog);
    return d ? text::ToUtf8(d->caption.c_str()) : std::string();
}

bool IsWindowAlive(HWND hwnd) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    return Find(s, hwnd) != nullptr;
}

HWND AddRollupPage(HINSTANCE hInst, int dialogId, DLGPROC dlgProc, const MCHAR* title, LPARAM param,
                   DWORD flags, int category) {
    HWND page = BuildDialog(hInst, dialogId, dlgProc);
    if (page == nullptr) return nullptr;
    {
        // Recorded before WM_INITDIALOG, so the page is listed while it initialises.
        auto& s = S();
        std::lock_guard lk(s.mu);
        s.pages.push_back({page, text::ToUtf8(title), flags, category, hInst, dialogId});
    }
    SendInitDialog(page, param);
    return page;
}

void DeleteRollupPage(HWND page) {
    {
        auto& s = S();
        std::lock_guard lk(s.mu);
        if (std::none_of(s.pages.begin(), s.pages.end(),
                         [&](const RollupPageInfo& p) { return p.hwnd == page; }))
            return;
    }
    DestroyDialog(page);
}

std::vector<RollupPageInfo> RollupPages() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    return s.pages;
}

bool SaveMainWindowPicture(const std::string&) {
    return false;  // nothing here is drawn
}

void Reset() {
    CloseUtility();
    detail::ResetMessageBoxes();
    auto& s = S();
    std::deque<Message> dropped;
    std::multimap<Clock::time_point, std::function<void()>> droppedTimed;
    std::function<void(UINT, WPARAM, LPARAM)> droppedHandler;
    std::map<std::uint64_t, Message> droppedPeeked;
    {
        std::lock_guard lk(s.mu);
        for (auto it = s.windows.begin(); it != s.windows.end();) {
            if (it->second.kind == WindowKind::Main) {
                ++it;
            } else {
                it = s.windows.erase(it);
            }
        }
        s.pages.clear();
        dropped.swap(s.queue);
        droppedTimed.swap(s.timed);
        droppedHandler.swap(s.mainHandler);
        s.errors.clear();
        s.dispatched = 0;
        s.pumps = 0;
        droppedPeeked.swap(s.peeked);
        s.mainThread = std::this_thread::get_id();
    }
    // Captured state of dropped callbacks is released here, outside the lock.
}

}  // namespace sim::ui

// ---------------------------------------------------------------------------
// The Windows functions. None of them throws.

using sim::ui::S;

extern "C" {

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    try {
        auto& s = S();
        std::lock_guard lk(s.mu);
        // A null window posts a thread message to the caller's queue; only
        // the main thread has one here.
        if (hWnd == nullptr ? s.mainThread != std::this_thread::get_id()
                            : sim::ui::Find(s, hWnd) == nullptr)
            return FALSE;
        sim::ui::Message m;
        m.hwnd = hWnd;
        m.msg = Msg;
        m.wParam = wParam;
        m.lParam = lParam;
        sim::ui::Enqueue(s, std::move(m));
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (lpMsg == nullptr) return FALSE;
    try {
        auto& s = S();
        std::lock_guard lk(s.mu);
        if (s.mainThread != std::this_thread::get_id()) return FALSE;  // no queue of its own
        sim::ui::TakeDueTimed(s);
        const bool anyId = wMsgFilterMin == 0 && wMsgFilterMax == 0;
        for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
            const bool window = it->kind == sim::ui::MsgKind::Window;
            const HWND to = window ? it->hwnd : sim::ui::Handle(s.mainWindow);
            const UINT id = window ? it->msg : sim::ui::kQueueEntryMessage;
            if (hWnd != nullptr && to != hWnd) continue;
            if (!anyId && (id < wMsgFilterMin || id > wMsgFilterMax)) continue;
            *lpMsg = MSG{to,
                         id,
                         window ? it->wParam : static_cast<WPARAM>(it->seq),
                         window ? it->lParam : 0,
                         0,
                         POINT{0, 0}};
            if ((wRemoveMsg & PM_REMOVE) != 0) {
                if (!window) s.peeked.emplace(it->seq, std::move(*it));
                s.queue.erase(it);
            }
            return TRUE;
        }
        return FALSE;
    } catch (...) {
        return FALSE;
    }
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
    if (lpMsg == nullptr) return 0;
    try {
        auto& s = S();
        sim::ui::Message m;
        {
            std::lock_guard lk(s.mu);
            if (s.mainThread != std::this_thread::get_id()) return 0;
            auto it = lpMsg->message == sim::ui::kQueueEntryMessage
                          ? s.peeked.find(static_cast<std::uint64_t>(lpMsg->wParam))
                          : s.peeked.end();
            if (it != s.peeked.end()) {
                m = std::move(it->second);
                s.peeked.erase(it);
            } else {
                m.hwnd = lpMsg->hwnd;
                m.msg = lpMsg->message;
                m.wParam = lpMsg->wParam;
                m.lParam = lpMsg->lParam;
            }
        }
        const bool delivered = sim::ui::Dispatch(m);
        m.fn = nullptr;
        if (delivered) {
            std::lock_guard lk(s.mu);
            ++s.dispatched;
        }
        return 0;
    } catch (...) {
        return 0;
    }
}

DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                  DWORD dwWakeMask, DWORD dwFlags) {
    (void)pHandles;
    (void)dwFlags;  // with or without MWMO_INPUTAVAILABLE, a queued message wakes it
    if (nCount != 0) return WAIT_FAILED;  // no waitable objects in this stand-in
    try {
        auto& s = S();
        using Clock = std::chrono::steady_clock;
        const auto until = dwMilliseconds == INFINITE
                               ? Clock::time_point::max()
                               : Clock::now() + std::chrono::milliseconds(dwMilliseconds);
        std::unique_lock lk(s.mu);
        const bool ownQueue = s.mainThread == std::this_thread::get_id();
        if (!ownQueue || (dwWakeMask & QS_ALLINPUT) == 0) {
            // Nothing can wake it: it waits out its time.
            if (dwMilliseconds == INFINITE) return WAIT_FAILED;
            lk.unlock();
            std::this_thread::sleep_until(until);
            return WAIT_TIMEOUT;
        }
        return sim::ui::WaitForMessageLocked(s, lk, until) ? WAIT_OBJECT_0 + nCount : WAIT_TIMEOUT;
    } catch (...) {
        return WAIT_FAILED;
    }
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    return sim::ui::Handle(sim::ui::FindChild(s, hDlg, nIDDlgItem).first);
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    sim::ui::Window* w = sim::ui::Find(s, hWnd);
    if (w == nullptr) return FALSE;
    const bool wasDisabled = !w->enabled;
    w->enabled = bEnable != FALSE;
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hWnd) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    sim::ui::Window* w = sim::ui::Find(s, hWnd);
    return w != nullptr && w->enabled ? TRUE : FALSE;
}

BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    auto [h, c] = sim::ui::FindChild(s, hDlg, nIDButton);
    if (c == nullptr || c->ctrlKind != ResControlKind::CheckBox || uCheck > 2) return FALSE;
    c->check = uCheck;
    return TRUE;
}

UINT IsDlgButtonChecked(HWND hDlg, int nIDButton) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    auto [h, c] = sim::ui::FindChild(s, hDlg, nIDButton);
    return c != nullptr && c->ctrlKind == ResControlKind::CheckBox ? c->check : BST_UNCHECKED;
}

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    bool onMain = false;
    int answer = IDOK;
    try {
        sim::ui::MessageBoxRecord r;
        r.owner = hWnd;
        r.text = sim::text::ToUtf8(lpText);
        r.caption = sim::text::ToUtf8(lpCaption);
        r.style = uType;
        r.thread = std::this_thread::get_id();
        {
            auto& s = S();
            std::lock_guard lk(s.mu);
            r.onMainThread = onMain = r.thread == s.mainThread;
        }
        answer = sim::ui::AnswerFor(uType, sim::ui::detail::TakeScriptedAnswer(IDOK));
        r.answer = answer;
        sim::ui::detail::RecordMessageBox(std::move(r));
    } catch (...) {
        // Recording failed (out of memory); the box still runs and answers.
    }
    // A message box is modal: its own message loop serves what is pending
    // (posted commands, notifications, timed work) before the user answers.
    if (onMain) sim::ui::PumpMessages();
    return answer;
}

}  // extern "C"
