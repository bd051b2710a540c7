// The host's main-thread side on Windows. Everything here is Windows' own:
// the main window is a real top-level window, rollup pages are dialogs that
// Windows builds from the module's dialog resource and drives with the
// module's dialog procedure, clicks are BM_CLICK messages to real buttons,
// message boxes are Windows' (a WH_CBT hook on the main thread reads each
// one as it opens and answers it through its own queue), and the pump is
// a PeekMessageW / TranslateMessage / DispatchMessageW loop.
//
// Callbacks, posted clicks, timed callbacks and the panel's close request
// are messages to the main window, so every loop that serves the queue (the
// pump, a nested pump, a message box's or the mapping window's own loop)
// runs them in posting order with everything else.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "sim/host/ui.h"
#include "sim/host/ui_internal.h"
#include "sim/host/ui_text.h"

namespace sim::ui {
namespace {

using Clock = std::chrono::steady_clock;

constexpr wchar_t kMainClass[] = L"DravolinHostMain";
constexpr int kMainWidth = 360;
constexpr int kMainHeight = 420;
constexpr int kPageTop = 28;  // below the page's title
constexpr UINT_PTR kTimedCallbackTimer = 1;
constexpr int kMaxLowPriority = 64;  // input and paint messages served per pump

// Private messages of the main window.
constexpr UINT kPumpMark = WM_APP + 0x101;     // wParam: the pump's serial
constexpr UINT kCallbackMsg = WM_APP + 0x102;  // wParam: the callback's serial
constexpr UINT kClickMsg = WM_APP + 0x103;     // wParam: dialog, lParam: control id
constexpr UINT kCloseUtilityMsg = WM_APP + 0x104;

struct UiState {
    std::mutex mu;
    HWND main = nullptr;
    HWND pageTitle = nullptr;  // the rollup's title above the page
    DWORD mainThread = 0;
    std::thread::id mainThreadId;
    HHOOK hook = nullptr;
    bool ownDesktop = false;  // the main thread's desktop is not on the display
    HDESK desktop = nullptr;  // that desktop, when it is one of its own
    std::uint64_t nextSerial = 1;
    WPARAM lastMarkSeen = 0;  // marks leave the queue in order
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::multimap<Clock::time_point, std::function<void()>> timed;
    std::set<HWND> dialogs;  // made here and not yet destroyed
    std::vector<RollupPageInfo> pages;
    std::uint64_t dispatched = 0;
    std::uint64_t pumps = 0;
    std::vector<std::string> errors;
    std::set<HWND> answered;  // message boxes already answered
    std::function<void(UINT, WPARAM, LPARAM)> mainHandler;
};

UiState& S() {
    static UiState* s = new UiState;  // other threads may post while statics go away
    return *s;
}

// The loading thread is the main thread until a Reset says otherwise.
[[maybe_unused]] const bool g_mainThread = [] {
    S().mainThread = GetCurrentThreadId();
    S().mainThreadId = std::this_thread::get_id();
    return true;
}();

std::u16string Utf16(const wchar_t* s) {
    return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string();
}

std::string WindowText(HWND h) {
    const int n = GetWindowTextLengthW(h);
    std::wstring buf(static_cast<std::size_t>(n) + 1, L'\0');
    GetWindowTextW(h, buf.data(), n + 1);
    return text::ToUtf8(Utf16(buf.c_str()));
}

std::wstring ClassOf(HWND h) {
    wchar_t name[64] = {};
    GetClassNameW(h, name, 64);
    return name;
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

// Posts a callback to the main window under a new serial. False when there
// is no main window to post to.
bool PostToMain(UiState& s, std::function<void()> fn) {
    std::uint64_t serial = 0;
    HWND main = nullptr;
    {
        std::lock_guard lk(s.mu);
        main = s.main;
        if (main == nullptr) return false;
        serial = s.nextSerial++;
        s.callbacks.emplace(serial, std::move(fn));
    }
    if (PostMessageW(main, kCallbackMsg, static_cast<WPARAM>(serial), 0)) return true;
    std::lock_guard lk(s.mu);
    s.callbacks.erase(serial);
    return false;
}

// Moves the timed callbacks that are due into the queue, in due order, and
// sets the main window's timer for the next one.
void TakeDueTimed(UiState& s) {
    std::vector<std::function<void()>> due;
    HWND main = nullptr;
    UINT nextMs = 0;
    {
        std::lock_guard lk(s.mu);
        main = s.main;
        if (main == nullptr) return;
        const auto now = Clock::now();
        while (!s.timed.empty() && s.timed.begin()->first <= now) {
            due.push_back(std::move(s.timed.begin()->second));
            s.timed.erase(s.timed.begin());
        }
        if (!s.timed.empty()) {
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(s.timed.begin()->first - now);
            nextMs = static_cast<UINT>(std::max<long long>(1, wait.count()));
        }
    }
    for (auto& fn : due) PostToMain(s, std::move(fn));
    if (nextMs > 0) {
        SetTimer(main, kTimedCallbackTimer, nextMs, nullptr);
    } else {
        KillTimer(main, kTimedCallbackTimer);
    }
}

// The buttons and the icon Windows shows make up the style a box was asked
// for.
UINT BoxStyle(HWND box) {
    auto has = [&](int id) { return GetDlgItem(box, id) != nullptr; };
    UINT style = MB_OK;
    if (has(IDABORT) && has(IDRETRY) && has(IDIGNORE)) {
        style = MB_ABORTRETRYIGNORE;
    } else if (has(IDYES) && has(IDNO)) {
        style = has(IDCANCEL) ? MB_YESNOCANCEL : MB_YESNO;
    } else if (has(IDRETRY) && has(IDCANCEL)) {
        style = MB_RETRYCANCEL;
    } else if (has(IDOK) && has(IDCANCEL)) {
        style = MB_OKCANCEL;
    }
    struct Icon {
        LPCWSTR id;
        UINT style;
    };
    const Icon icons[] = {{reinterpret_cast<LPCWSTR>(IDI_HAND), MB_ICONHAND},
                          {reinterpret_cast<LPCWSTR>(IDI_QUESTION), MB_ICONQUESTION},
                          {reinterpret_cast<LPCWSTR>(IDI_EXCLAMATION), MB_ICONEXCLAMATION},
                          {reinterpret_cast<LPCWSTR>(IDI_ASTERISK), MB_ICONASTERISK}};
    for (HWND c = GetWindow(box, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        if ((GetWindowLongW(c, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) continue;
        const auto shown = reinterpret_cast<HICON>(SendMessageW(c, STM_GETICON, 0, 0));
        for (const Icon& i : icons) {
            if (shown != nullptr && shown == LoadIconW(nullptr, i.id)) style |= i.style;
        }
    }
    return style;
}

// The button a box is answered with: the scripted answer when the box has
// that button; otherwise what Windows answers for Escape (Cancel where
// there is one, else OK), as a user can press no other.
int AnswerButton(HWND box, int wanted) {
    if (GetDlgItem(box, wanted) != nullptr) return wanted;
    return GetDlgItem(box, IDCANCEL) != nullptr ? IDCANCEL : IDOK;
}

// The main thread's hook: every message box that opens is recorded and then
// answered (OK, or the next scripted answer), through its own queue, so what
// was pending before it opened is dispatched by its loop first.
LRESULT CALLBACK CbtHook(int code, WPARAM wParam, LPARAM lParam) {
    auto& s = S();
    if (code == HCBT_ACTIVATE) {
        const HWND box = reinterpret_cast<HWND>(wParam);
        // A message box: a dialog window with the text control 0xFFFF.
        if (ClassOf(box) == L"#32770" && GetDlgItem(box, 0xFFFF) != nullptr) {
            bool fresh = false;
            {
                std::lock_guard lk(s.mu);
                fresh = s.answered.insert(box).second;
            }
            if (fresh) {
                MessageBoxRecord r;
                r.owner = GetWindow(box, GW_OWNER);
                r.text = WindowText(GetDlgItem(box, 0xFFFF));
                r.caption = WindowText(box);
                r.style = BoxStyle(box);
                r.thread = std::this_thread::get_id();
                r.onMainThread = true;
                r.answer = AnswerButton(box, detail::TakeScriptedAnswer(IDOK));
                const int answer = r.answer;
                detail::RecordMessageBox(std::move(r));
                PostMessageW(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(box, answer)));
            }
        }
    } else if (code == HCBT_DESTROYWND) {
        std::lock_guard lk(s.mu);
        s.answered.erase(reinterpret_cast<HWND>(wParam));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto& s = S();
    switch (msg) {
        case kPumpMark: {
            // Whichever loop dispatches it, everything before it has been taken.
            std::lock_guard lk(s.mu);
            s.lastMarkSeen = std::max(s.lastMarkSeen, wParam);
            return 0;
        }
        case kCallbackMsg: {
            std::function<void()> fn;
            {
                std::lock_guard lk(s.mu);
                auto it = s.callbacks.find(static_cast<std::uint64_t>(wParam));
                if (it == s.callbacks.end()) return 0;  // dropped by a Reset
                fn = std::move(it->second);
                s.callbacks.erase(it);
            }
            Guarded(fn, "callback");
            return 0;
        }
        case kClickMsg:
            Click(reinterpret_cast<HWND>(wParam), static_cast<int>(lParam));
            return 0;
        case kCloseUtilityMsg:
            CloseUtility();
            return 0;
        case WM_TIMER:
            if (wParam == kTimedCallbackTimer) TakeDueTimed(s);
            return 0;
        case WM_CLOSE:
            return 0;  // the host's window stays for the life of the process
        default:
            break;
    }
    // Commands and application messages go to the handler the command-line
    // host sets; Windows' own messages (painting, sizing, keys) are
    // Windows' business, and WM_NULL only wakes the queue.
    if (msg == WM_COMMAND || msg >= WM_USER) {
        std::function<void(UINT, WPARAM, LPARAM)> handler;
        {
            std::lock_guard lk(s.mu);
            handler = s.mainHandler;
        }
        if (handler) Guarded([&] { handler(msg, wParam, lParam); }, "main window handler");
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Under Wine every process of a prefix shares one desktop, and with it the
// keyboard's state: a key one test presses would reach another test's
// GetAsyncKeyState. Asked by DV_HOST_DESKTOP=own (cmake/wine-run sets it for
// the tests), the host's main thread takes a desktop of its own, which has
// its own keyboard state, before it makes any window.
void TakeOwnDesktopIfAsked() {
    const char* want = std::getenv("DV_HOST_DESKTOP");
    if (want == nullptr || std::string(want) != "own") return;
    const std::wstring name = L"dravolin-host-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetCurrentThreadId());
    HDESK desk = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (desk != nullptr && SetThreadDesktop(desk)) {
        auto& s = S();
        std::lock_guard lk(s.mu);
        s.ownDesktop = true;
        s.desktop = desk;
    }
}

// Puts the calling thread on the host's own desktop, where there is one
// (a thread with no windows of its own may change desktops).
void JoinHostDesktop() {
    auto& s = S();
    HDESK desk = nullptr;
    {
        std::lock_guard lk(s.mu);
        desk = s.desktop;
    }
    if (desk != nullptr && GetThreadDesktop(GetCurrentThreadId()) != desk) SetThreadDesktop(desk);
}

// Makes the main window on this thread, with the hook that answers message
// boxes. The caller holds no lock.
void CreateMainWindow(UiState& s) {
    TakeOwnDesktopIfAsked();
    HINSTANCE self = GetModuleHandleW(static_cast<LPCWSTR>(nullptr));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = MainWindowProc;
    wc.hInstance = self;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kMainClass;
    RegisterClassExW(&wc);  // fails harmlessly when already registered
    HWND main = CreateWindowExW(0, kMainClass, L"DRAVOLIN host stand-in",
                                WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, kMainWidth,
                                kMainHeight, nullptr, nullptr, self, nullptr);
    HWND title = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT, 8, 6,
                                 kMainWidth - 24, 18, main, nullptr, self, nullptr);
    HHOOK hook = SetWindowsHookExW(WH_CBT, CbtHook, nullptr, GetCurrentThreadId());
    // Active, as the host's window is when the user works in it: windows the
    // plug-in or the device library open take it as their owner.
    if (main != nullptr) ShowWindow(main, SW_SHOW);
    std::lock_guard lk(s.mu);
    s.main = main;
    s.pageTitle = title;
    s.hook = hook;
    s.mainThread = GetCurrentThreadId();
    s.mainThreadId = std::this_thread::get_id();
}

HWND EnsureMainWindow() {
    auto& s = S();
    {
        std::lock_guard lk(s.mu);
        if (s.main != nullptr || s.mainThread != GetCurrentThreadId()) return s.main;
    }
    CreateMainWindow(s);
    std::lock_guard lk(s.mu);
    return s.main;
}

bool IsLiveDialog(UiState& s, HWND h) {
    std::lock_guard lk(s.mu);
    return s.dialogs.count(h) != 0 && IsWindow(h);
}

// The procedure a page starts with: it records the page as soon as Windows
// has made it, before the module's procedure hears WM_INITDIALOG, then hands
// the page to that procedure for good. Messages before WM_INITDIALOG
// (WM_SETFONT) go to the module's procedure too.
struct PendingPage {
    DLGPROC proc = nullptr;
    LPARAM param = 0;
    RollupPageInfo info;
    bool page = false;
};
thread_local PendingPage* g_pending = nullptr;

INT_PTR CALLBACK StartingDialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    PendingPage* p = g_pending;
    if (p == nullptr) return FALSE;
    if (msg != WM_INITDIALOG) return p->proc(hwnd, msg, wParam, lParam);
    auto& s = S();
    {
        std::lock_guard lk(s.mu);
        s.dialogs.insert(hwnd);
        if (p->page) {
            p->info.hwnd = hwnd;
            s.pages.push_back(p->info);
        }
    }
    SetWindowLongPtrW(hwnd, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(p->proc));
    g_pending = nullptr;
    INT_PTR r = FALSE;
    Guarded([&] { r = p->proc(hwnd, WM_INITDIALOG, wParam, p->param); }, "WM_INITDIALOG");
    return r;
}

HWND MakeDialog(HINSTANCE hInst, int dialogId, DLGPROC dlgProc, LPARAM initParam,
                PendingPage* page) {
    if (dlgProc == nullptr || hInst == nullptr) return nullptr;
    HWND main = EnsureMainWindow();
    PendingPage local;
    PendingPage* p = page != nullptr ? page : &local;
    p->proc = dlgProc;
    p->param = initParam;
    PendingPage* outer = std::exchange(g_pending, p);
    HWND d = CreateDialogParamW(hInst, MAKEINTRESOURCEW(dialogId), main, StartingDialogProc, 0);
    g_pending = outer;
    return d;
}

// Destroys a dialog made here, with or without telling its procedure.
void Destroy(UiState& s, HWND dialog, bool tellProcedure) {
    if (!tellProcedure) {
        SetWindowLongPtrW(dialog, DWLP_DLGPROC, 0);
    }
    DestroyWindow(dialog);
    std::lock_guard lk(s.mu);
    s.dialogs.erase(dialog);
    std::erase_if(s.pages, [&](const RollupPageInfo& p) { return p.hwnd == dialog; });
}

// Dialog units of a pixel distance along one axis: the value that the
// dialog's own mapping turns into exactly those pixels.
short ToDialogUnits(int pixels, int base, int units) {
    int v = MulDiv(pixels, units, base);
    for (int d : {0, -1, 1}) {
        if (MulDiv(v + d, base, units) == pixels) return static_cast<short>(v + d);
    }
    return static_cast<short>(v);
}

ControlInfo Info(HWND dialog, HWND c) {
    ControlInfo info;
    info.hwnd = c;
    info.id = GetDlgCtrlID(c);
    info.style = static_cast<DWORD>(GetWindowLongW(c, GWL_STYLE));
    const std::wstring cls = ClassOf(c);
    if (lstrcmpiW(cls.c_str(), L"Button") == 0) {
        const DWORD type = info.style & BS_TYPEMASK;
        info.kind = type == BS_AUTOCHECKBOX || type == BS_CHECKBOX ? ResControlKind::CheckBox
                                                                   : ResControlKind::PushButton;
    } else {
        info.kind = ResControlKind::StaticText;
    }
    info.text = WindowText(c);
    RECT r;
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    RECT base{0, 0, 4, 8};
    MapDialogRect(dialog, &base);
    info.x = ToDialogUnits(r.left, base.right, 4);
    info.y = ToDialogUnits(r.top, base.bottom, 8);
    info.cx = ToDialogUnits(r.right - r.left, base.right, 4);
    info.cy = ToDialogUnits(r.bottom - r.top, base.bottom, 8);
    info.enabled = IsWindowEnabled(c) != FALSE;
    info.checked =
        info.kind == ResControlKind::CheckBox && SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED;
    return info;
}

}  // namespace

namespace detail {

void PostCloseUtility() {
    HWND main = EnsureMainWindow();
    if (main != nullptr) PostMessageW(main, kCloseUtilityMsg, 0, 0);
}

}  // namespace detail

HWND MainWindow() {
    return EnsureMainWindow();
}

bool IsMainThread() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    return s.mainThread == GetCurrentThreadId();
}

std::size_t PumpMessages() {
    auto& s = S();
    HWND main = EnsureMainWindow();
    if (main == nullptr) return 0;
    TakeDueTimed(s);
    WPARAM mark = 0;
    {
        std::lock_guard lk(s.mu);
        ++s.pumps;
        mark = static_cast<WPARAM>(s.nextSerial++);
    }
    if (!PostMessageW(main, kPumpMark, mark, 0)) return 0;
    std::size_t n = 0;
    MSG msg;
    for (;;) {
        {
            std::lock_guard lk(s.mu);
            if (s.lastMarkSeen >= mark) break;
        }
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) break;
        // A thread message (no window) is taken, but no window receives it.
        const bool counted = msg.hwnd != nullptr && !(msg.hwnd == main && msg.message == kPumpMark);
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (counted) {
            ++n;
            std::lock_guard lk(s.mu);
            ++s.dispatched;
        }
    }
    // Input and painting come after every posted message in Windows' order;
    // what of them is waiting now is served too, so the windows stay drawn.
    for (int i = 0; i < kMaxLowPriority &&
                    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT | PM_QS_PAINT);
         ++i) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return n;
}

std::uint64_t PumpCount() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    return s.pumps;
}

bool PumpUntil(const std::function<bool()>& done, int maxMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(std::max(0, maxMs));
    while (!done()) {
        const auto now = Clock::now();
        if (now >= end) return done();
        PumpMessages();
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<long long>(5, left)),
                                    QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    return true;
}

std::size_t PendingMessages() {
    auto& s = S();
    TakeDueTimed(s);
    std::size_t ours = 0;
    {
        std::lock_guard lk(s.mu);
        ours = s.callbacks.size();
    }
    // Windows tells whether anything else is queued (posted, or keys and
    // clicks the user made), not how much.
    const bool others = HIWORD(GetQueueStatus(QS_POSTMESSAGE | QS_KEY | QS_MOUSEBUTTON)) != 0;
    return ours > 0 ? ours : (others ? 1 : 0);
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
    EnsureMainWindow();
    PostToMain(s, std::move(fn));
}

void PostCallbackAt(int ms, std::function<void()> fn) {
    if (!fn) return;
    auto& s = S();
    EnsureMainWindow();
    const auto due = Clock::now() + std::chrono::milliseconds(std::max(0, ms));
    {
        std::lock_guard lk(s.mu);
        s.timed.emplace(due, std::move(fn));  // equal keys keep insertion order
    }
    TakeDueTimed(s);
}

void PostKey(int vk, bool down) {
    // The user's key goes in as input: Windows' key state (GetAsyncKeyState)
    // changes, and the focused window gets the key message. Input goes to
    // the desktop of the thread that makes it, so a thread other than the
    // host's joins the host's desktop first.
    JoinHostDesktop();
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = static_cast<WORD>(vk);
    in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    SendInput(1, &in, sizeof(in));
}

void SetMainWindowHandler(std::function<void(UINT msg, WPARAM wParam, LPARAM lParam)> handler) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    s.mainHandler = std::move(handler);
}

HWND CreateDialogFromTemplate(HINSTANCE hInst, int dialogId, DLGPROC dlgProc, LPARAM initParam) {
    return MakeDialog(hInst, dialogId, dlgProc, initParam, nullptr);
}

bool DestroyDialog(HWND dialog) {
    auto& s = S();
    if (!IsLiveDialog(s, dialog)) return false;
    Destroy(s, dialog, true);
    return true;
}

bool Click(HWND dialog, int controlId) {
    auto& s = S();
    if (!IsLiveDialog(s, dialog) || !IsWindowEnabled(dialog)) return false;
    HWND c = GetDlgItem(dialog, controlId);
    if (c == nullptr || !IsWindowEnabled(c) || lstrcmpiW(ClassOf(c).c_str(), L"Button") != 0) {
        return false;
    }
    // The button does the rest: an automatic check box toggles itself, and
    // the dialog's procedure gets WM_COMMAND with BN_CLICKED.
    SendMessageW(c, BM_CLICK, 0, 0);
    return true;
}

bool PostClick(HWND dialog, int controlId) {
    auto& s = S();
    if (!IsLiveDialog(s, dialog)) return false;
    HWND main = EnsureMainWindow();
    return main != nullptr &&
           PostMessageW(main, kClickMsg, reinterpret_cast<WPARAM>(dialog), controlId) != FALSE;
}

std::vector<ControlInfo> Controls(HWND dialog) {
    std::vector<ControlInfo> out;
    auto& s = S();
    if (!IsLiveDialog(s, dialog)) return out;
    // Child windows in Z order: for a dialog, the template's order.
    for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        out.push_back(Info(dialog, c));
    }
    return out;
}

std::optional<ControlInfo> ControlByText(HWND dialog, const std::string& text) {
    auto found = ControlsByText(dialog, {text});
    return std::move(found.front());
}

std::vector<std::optional<ControlInfo>> ControlsByText(HWND dialog,
                                                       const std::vector<std::string>& texts) {
    std::vector<std::optional<ControlInfo>> out(texts.size());
    auto& s = S();
    if (!IsLiveDialog(s, dialog)) return out;
    // Only the text is read first; the rest of a control only for a match.
    for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        const std::string text = WindowText(c);
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (!out[i] && text == texts[i]) out[i] = Info(dialog, c);
    }
    return out;
}

std::optional<ControlInfo> FindControl(HWND dialog, int controlId) {
    auto& s = S();
    if (!IsLiveDialog(s, dialog)) return std::nullopt;
    HWND c = GetDlgItem(dialog, controlId);
    if (c == nullptr) return std::nullopt;
    return Info(dialog, c);
}

std::string DialogCaption(HWND dialog) {
    auto& s = S();
    return IsLiveDialog(s, dialog) ? WindowText(dialog) : std::string();
}

bool IsWindowAlive(HWND hwnd) {
    return hwnd != nullptr && IsWindow(hwnd) != FALSE;
}

HWND AddRollupPage(HINSTANCE hInst, int dialogId, DLGPROC dlgProc, const MCHAR* title, LPARAM param,
                   DWORD flags, int category) {
    PendingPage page;
    page.page = true;
    page.info = {nullptr, text::ToUtf8(title), flags, category, hInst, dialogId};
    HWND h = MakeDialog(hInst, dialogId, dlgProc, param, &page);
    if (h == nullptr) return nullptr;
    auto& s = S();
    HWND titleLabel = nullptr;
    {
        std::lock_guard lk(s.mu);
        titleLabel = s.pageTitle;
    }
    // The host lays the page out below its title, as a rollup shows it.
    SetWindowPos(h, nullptr, 8, kPageTop, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (titleLabel != nullptr) {
        SetWindowTextW(titleLabel, reinterpret_cast<LPCWSTR>(title != nullptr ? title : u""));
    }
    ShowWindow(h, SW_SHOWNA);
    return h;
}

void DeleteRollupPage(HWND page) {
    auto& s = S();
    {
        std::lock_guard lk(s.mu);
        if (std::none_of(s.pages.begin(), s.pages.end(),
                         [&](const RollupPageInfo& p) { return p.hwnd == page; }))
            return;
    }
    Destroy(s, page, true);
}

std::vector<RollupPageInfo> RollupPages() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    return s.pages;
}

bool SaveMainWindowPicture(const std::string& path) {
    HWND main = EnsureMainWindow();
    auto& s = S();
    {
        // A desktop of its own is never on the display: nothing is drawn.
        std::lock_guard lk(s.mu);
        if (main == nullptr || s.ownDesktop) return false;
    }
    RECT rc;
    GetClientRect(main, &rc);
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    if (w <= 0 || h <= 0) return false;
    // What the display shows of the window, once it has drawn itself anew.
    HDC screen = GetDC(main);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;  // bottom-up, as BMP files store rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bmp != nullptr && bits != nullptr) {
        HGDIOBJ old = SelectObject(mem, bmp);
        RedrawWindow(main, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
        GdiFlush();
        SelectObject(mem, old);
        const DWORD rowBytes = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
        const DWORD imageBytes = rowBytes * static_cast<DWORD>(h);
        BITMAPFILEHEADER fh{};
        fh.bfType = 0x4D42;  // "BM"
        fh.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
        fh.bfSize = fh.bfOffBits + imageBytes;
        if (FILE* f =
                _wfopen(reinterpret_cast<const wchar_t*>(text::FromUtf8(path).c_str()), L"wb")) {
            ok = std::fwrite(&fh, sizeof fh, 1, f) == 1 &&
                 std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f) == 1 &&
                 std::fwrite(bits, imageBytes, 1, f) == 1;
            ok = std::fclose(f) == 0 && ok;
        }
    }
    if (bmp != nullptr) DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(main, screen);
    return ok;
}

void Reset() {
    CloseUtility();
    detail::ResetMessageBoxes();
    auto& s = S();
    bool otherThread = false;
    {
        std::lock_guard lk(s.mu);
        otherThread = s.main != nullptr && s.mainThread != GetCurrentThreadId();
        s.mainThread = GetCurrentThreadId();
        s.mainThreadId = std::this_thread::get_id();
    }
    if (otherThread) {
        // Windows ties a window to the thread that made it: a new main
        // thread gets a main window of its own.
        std::lock_guard lk(s.mu);
        s.main = nullptr;
        s.pageTitle = nullptr;
        s.hook = nullptr;
    }
    HWND main = EnsureMainWindow();
    std::set<HWND> dialogs;
    {
        std::lock_guard lk(s.mu);
        dialogs = s.dialogs;
    }
    for (HWND d : dialogs) Destroy(s, d, false);
    // Whatever is still posted to the main thread is dropped.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE)) {
    }
    std::map<std::uint64_t, std::function<void()>> droppedCallbacks;
    std::multimap<Clock::time_point, std::function<void()>> droppedTimed;
    std::function<void(UINT, WPARAM, LPARAM)> droppedHandler;
    {
        std::lock_guard lk(s.mu);
        droppedCallbacks.swap(s.callbacks);
        droppedTimed.swap(s.timed);
        droppedHandler.swap(s.mainHandler);
        s.pages.clear();
        s.dialogs.clear();
        s.answered.clear();
        s.errors.clear();
        s.dispatched = 0;
        s.pumps = 0;
    }
    if (main != nullptr) KillTimer(main, kTimedCallbackTimer);
    HWND title = nullptr;
    {
        std::lock_guard lk(s.mu);
        title = s.pageTitle;
    }
    if (title != nullptr) SetWindowTextW(title, L"");
    // Captured state of dropped callbacks is released here, outside the lock.
}

}  // namespace sim::ui
