// The mapping window: DvPdkNnbOpenMappingWindow, its modal message loop on
// both platforms, the mapper it runs, and its control (mapping_window.h).
#include "sim/dvpdk/mapping_window.h"

#include <atomic>

#include "host/win32.h"
#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/in_flight.h"
#include "sim/dvpdk/mapping.h"
#include "sim/dvpdk/operations.h"
#include "sim/dvpdk/retarget.h"
#include "sim/dvpdk/state.h"
#include "sim/file_read.h"

namespace simdv {

namespace {

#ifdef _WIN32
// On Windows the mapping window is a real one: a top-level window owned by
// the window that was active when it opened (the host's), which stays
// disabled while it is open, as a modal window's owner does.
class MappingWindow {
  public:
    MappingWindow() {
        HINSTANCE self = GetModuleHandleW(static_cast<LPCWSTR>(nullptr));
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = self;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kClass;
        RegisterClassExW(&wc);  // fails harmlessly when already registered
        owner_ = GetActiveWindow();
        window_ = CreateWindowExW(WS_EX_DLGMODALFRAME, kClass, L"DRAVOLIN bone mapping",
                                  WS_POPUP | WS_CAPTION | WS_VISIBLE, 40, 40, 320, 120, owner_,
                                  nullptr, self, nullptr);
        if (window_ != nullptr) {
            CreateWindowExW(0, L"STATIC", L"Mapping the character's bones to the device's joints",
                            WS_CHILD | WS_VISIBLE | SS_LEFT, 10, 10, 290, 40, window_, nullptr,
                            self, nullptr);
        }
        if (owner_ != nullptr && window_ != nullptr)
            ownerWasEnabled_ = !EnableWindow(owner_, FALSE);
    }
    ~MappingWindow() {
        if (owner_ != nullptr && window_ != nullptr && ownerWasEnabled_) EnableWindow(owner_, TRUE);
        if (window_ != nullptr) DestroyWindow(window_);
    }
    MappingWindow(const MappingWindow&) = delete;
    MappingWindow& operator=(const MappingWindow&) = delete;

  private:
    static constexpr wchar_t kClass[] = L"DravolinMappingWindow";
    HWND owner_ = nullptr;
    HWND window_ = nullptr;
    bool ownerWasEnabled_ = false;
};
#endif

// The window's message loop: it serves every message that was pending when
// the window opened, in order, then lets the user map. The end of that
// stretch is marked by a thread message of its own; should a nested loop
// take the mark first, the loop ends when the queue is empty. Off the host's
// main thread there is no queue to serve. Runs without the library's lock,
// the call still in flight: what it dispatches on this thread may call in.
void RunMessageLoop() {
#ifdef _WIN32
    MappingWindow window;
#endif
    const ModalLoop modal;
    constexpr UINT kWindowDone = WM_APP + 0x3E01;
    static std::atomic<WPARAM> serial{0};
    const WPARAM mine = ++serial;
    if (!PostMessageW(nullptr, kWindowDone, mine, 0)) return;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.hwnd == nullptr && msg.message == kWindowDone && msg.wParam == mine) return;
        DispatchMessageW(&msg);
    }
}

// The window opens over a live model.
DvPdkResult Open(State& s, DvPdkHandle character, int32_t flags) {
    if (!FindModel(s, character)) return kErrBadHandle;
    ++s.window.openCount;
    s.window.lastFlags = flags;
    return DVPDK_OK;
}

// The mapping a file or a text gives the skeleton; kErrMappingFile when it
// cannot be read or does not fit.
DvPdkResult MapFromText(const MappingWindowState& w, const Skeleton& skeleton, JointMap& map) {
    std::string text = w.text;
    if (w.mapper == Mapper::File) {
        // A folder, an empty or an unreadable file maps nothing: an error.
        simio::ReadOptions options;
        options.emptyIsError = true;
        if (!simio::ReadWholeFile(w.text, text, nullptr, options)) return kErrMappingFile;
    }
    std::optional<JointMap> parsed = ParseMappingText(text, skeleton, nullptr);
    if (!parsed) return kErrMappingFile;
    map = *parsed;
    return DVPDK_OK;
}

// The user has mapped, as the configured mapper says. A cancel or a failure
// leaves the mapping as it was.
DvPdkResult Decide(State& s, DvPdkHandle character) {
    Model* m = FindModel(s, character);
    if (!m) return kErrBadHandle;  // destroyed while the window was open
    const Skeleton skeleton{m->names, m->parents};
    JointMap map{};
    DvPdkResult rc = DVPDK_OK;
    switch (s.window.mapper) {
        case Mapper::Automatic:
            // Sides from where the bones stand at rest; the names confirm them.
            map = AutoMapFromRest(skeleton, RestPositions(*m)).map;
            break;
        case Mapper::Cancel:
            return DVPDK_OK;
        case Mapper::Fail:
            return s.window.code;
        case Mapper::File:
        case Mapper::Text:
            rc = MapFromText(s.window, skeleton, map);
            break;
    }
    if (rc != DVPDK_OK) return rc;
    m->map = map;
    Realign(*m);
    return DVPDK_OK;
}

void SetMapper(Mapper kind, std::string text, DvPdkResult code) {
    Locked([&](State& s) {
        s.window.mapper = kind;
        s.window.text = std::move(text);
        s.window.code = code;
    });
}

}  // namespace

void UseAutomaticMapper() {
    SetMapper(Mapper::Automatic, {}, 0);
}
void UseMappingFile(std::string path) {
    SetMapper(Mapper::File, std::move(path), 0);
}
void UseMappingText(std::string text) {
    SetMapper(Mapper::Text, std::move(text), 0);
}
void ScriptMappingCancelled() {
    SetMapper(Mapper::Cancel, {}, 0);
}
void ScriptMappingFailed(DvPdkResult code) {
    SetMapper(Mapper::Fail, {}, code);
}
int MappingWindowOpenCount() {
    return Locked([](State& s) { return s.window.openCount; });
}
int LastMappingWindowFlags() {
    return Locked([](State& s) { return s.window.lastFlags; });
}

}  // namespace simdv

using namespace simdv;

// The window opens (counted, faults applied, as every call), its loop
// serves the host's queue without the lock, and the mapper decides with it;
// the call is in flight from start to end.
extern "C" DvPdkResult DvPdkNnbOpenMappingWindow(DvPdkHandle character, int32_t flags) {
    try {
        const CallInFlight call(kWindow);
        const DvPdkResult opened =
            RunStep(kWindow, [&](State& s) { return Open(s, character, flags); });
        if (opened != DVPDK_OK) return opened;
        RunMessageLoop();
        return Locked([&](State& s) { return RecordAnswer(kWindow, Decide(s, character)); });
    } catch (...) {
        return kErrInternal;
    }
}
