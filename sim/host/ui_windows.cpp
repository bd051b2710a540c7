// The host's main-thread side on Windows: the main window is a real
// top-level window, rollup pages are dialogs that Windows builds from the
// module's own dialog resource, and the pump is Windows' message loop.
#include <algorithm>
#include <mutex>
#include <vector>

#include "sim/host/ui.h"
#include "sim/host/ui_text.h"

namespace sim::ui {
namespace {

constexpr wchar_t kMainClass[] = L"DravolinHostMain";
// Posted by each pump to the main window, with the pump's serial number:
// everything before it was pending when that pump began.
constexpr UINT kPumpMark = WM_APP + 0x101;

struct UiState {
    std::mutex mu;
    HWND main = nullptr;
    DWORD mainThread = 0;
    std::vector<RollupPageInfo> pages;
    WPARAM nextMark = 1;
    WPARAM lastMarkSeen = 0;  // marks leave the queue in order
};

UiState& S() {
    static UiState* s = new UiState;  // outlives every static destructor
    return *s;
}

LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kPumpMark) {
        // Whichever loop dispatches it (a pump, a nested pump, a modal
        // box's loop), every message before it has been taken.
        auto& s = S();
        std::lock_guard lk(s.mu);
        s.lastMarkSeen = std::max(s.lastMarkSeen, wParam);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HWND CreateMainWindow() {
    HINSTANCE self = GetModuleHandleW(static_cast<LPCWSTR>(nullptr));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = MainWindowProc;
    wc.hInstance = self;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kMainClass;
    RegisterClassExW(&wc);
    return CreateWindowExW(0, kMainClass, L"dravolin host", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                           0, 0, 320, 360, nullptr, nullptr, self, nullptr);
}

}  // namespace

HWND MainWindow() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    if (s.main == nullptr) {
        s.main = CreateMainWindow();
        s.mainThread = GetCurrentThreadId();
    }
    return s.main;
}

bool IsMainThread() {
    MainWindow();
    auto& s = S();
    std::lock_guard lk(s.mu);
    return s.mainThread == GetCurrentThreadId();
}

std::size_t PumpMessages() {
    HWND main = MainWindow();
    auto& s = S();
    WPARAM mark = 0;
    {
        std::lock_guard lk(s.mu);
        mark = s.nextMark++;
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
        const bool counted = !(msg.hwnd == main && msg.message == kPumpMark);
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (counted) ++n;
    }
    return n;
}

HWND AddRollupPage(HINSTANCE hInst, int dialogId, DLGPROC dlgProc, const MCHAR* title, LPARAM param,
                   DWORD flags, int category) {
    if (dlgProc == nullptr) return nullptr;
    HWND page = CreateDialogParamW(hInst, MAKEINTRESOURCEW(dialogId), MainWindow(), dlgProc, param);
    if (page == nullptr) return nullptr;
    auto& s = S();
    std::lock_guard lk(s.mu);
    s.pages.push_back({page, text::ToUtf8(title), flags, category, hInst, dialogId});
    return page;
}

void DeleteRollupPage(HWND page) {
    auto& s = S();
    {
        std::lock_guard lk(s.mu);
        auto it = std::find_if(s.pages.begin(), s.pages.end(),
                               [&](const RollupPageInfo& p) { return p.hwnd == page; });
        if (it == s.pages.end()) return;
        s.pages.erase(it);
    }
    DestroyWindow(page);
}

std::vector<RollupPageInfo> RollupPages() {
    auto& s = S();
    std::lock_guard lk(s.mu);
    return s.pages;
}

}  // namespace sim::ui
