// Keyboard state, string resources, thread-library-call flags, module
// lookup by name, and the stand-in's reset.
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "host/win32.h"
#include "sim/host/ui_text.h"
#include "sim/win32/modules.h"
#include "sim/win32/win32_control.h"
#include "sim/win32/win32_internal.h"

namespace sim::win32 {
namespace {

// Holds two process-wide states: down and pressed flags per key, and the set of modules that
// turned thread calls off. The control calls write the key flags and GetAsyncKeyState reads them;
// they are atomics and need no lock, while the module set and its call count share a mutex.
// LoadStringW and GetModuleHandleW keep nothing here and ask the module registry.
constexpr int kKeyCount = 256;
constexpr WORD kPreferredLanguage = 1033;

struct KeyState {
    std::array<std::atomic<bool>, kKeyCount> down{};
    std::array<std::atomic<bool>, kKeyCount> pressed{};  // since the last query
};

KeyState& Keys() {
    static KeyState* keys = new KeyState;  // read by callbacks until the process ends
    return *keys;
}

bool ValidKey(int vk) {
    return vk >= 0 && vk < kKeyCount;
}

struct ThreadCalls {
    std::mutex mutex;
    std::set<HINSTANCE> disabled;
    std::uint64_t count = 0;
};

ThreadCalls& Calls() {
    static ThreadCalls* calls = new ThreadCalls;
    return *calls;
}

// An entry in the preferred language wins wherever it stands in the table; otherwise the first
// entry with the id is used. The result points into the table, not to a copy.
const ResString* FindString(const ResourceTable& table, UINT id) {
    if (table.strings == nullptr) return nullptr;
    const ResString* any = nullptr;
    for (std::size_t i = 0; i < table.stringCount; ++i) {
        const ResString& s = table.strings[i];
        if (s.id != id) continue;
        if (s.language == kPreferredLanguage) return &s;
        if (any == nullptr) any = &s;
    }
    return any;
}

}  // namespace

void SetKeyDown(int vk, bool down) {
    if (!ValidKey(vk)) return;
    KeyState& k = Keys();
    bool was = k.down[vk].exchange(down);
    // Only the change from up to down counts as a press, so repeating down on a held key adds
    // none. Releasing leaves the mark for the next query.
    if (down && !was) k.pressed[vk] = true;
}

void PressKey(int vk) {
    if (!ValidKey(vk)) return;
    KeyState& k = Keys();
    k.pressed[vk] = true;
    k.down[vk] = false;
}

std::uint64_t DisableThreadLibraryCallsCount() {
    ThreadCalls& c = Calls();
    std::lock_guard<std::mutex> hold(c.mutex);
    return c.count;
}

bool ThreadLibraryCallsDisabled(HINSTANCE h) {
    ThreadCalls& c = Calls();
    std::lock_guard<std::mutex> hold(c.mutex);
    return c.disabled.count(h) != 0;
}

void Reset() {
    // Timers go first: off the timer thread this waits for a running callback to end before the
    // key flags are cleared.
    detail::ResetTimers();
    KeyState& k = Keys();
    for (int vk = 0; vk < kKeyCount; ++vk) {
        k.down[vk] = false;
        k.pressed[vk] = false;
    }
    ThreadCalls& c = Calls();
    std::lock_guard<std::mutex> hold(c.mutex);
    c.count = 0;
    c.disabled.clear();
}

namespace detail {

void ForgetModule(HINSTANCE h) {
    ThreadCalls& c = Calls();
    std::lock_guard<std::mutex> hold(c.mutex);
    c.disabled.erase(h);
}

}  // namespace detail
}  // namespace sim::win32

extern "C" SHORT GetAsyncKeyState(int vKey) {
    if (!sim::win32::ValidKey(vKey)) return 0;
    auto& k = sim::win32::Keys();
    // Reading uses up the pressed mark: a key newly held gives 0x8001, then 0x8000 while it stays
    // down; one tapped between queries gives 1, then 0.
    unsigned bits =
        (k.down[vKey].load() ? 0x8000u : 0u) | (k.pressed[vKey].exchange(false) ? 1u : 0u);
    return static_cast<SHORT>(bits);
}

extern "C" int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    // A zero-sized buffer asks for a pointer to the resource itself, which
    // this stand-in does not hand out: nothing is loaded.
    if (lpBuffer == nullptr || cchBufferMax <= 0) return 0;
    const ResourceTable* table = sim::ModuleResources(hInstance);
    if (table == nullptr) return 0;
    const ResString* s = sim::win32::FindString(*table, uID);
    if (s == nullptr) return 0;
    int n = 0;
    if (s->text != nullptr) {
        // One place is kept for the terminator: "Hello" into a buffer of 4 gives "Hel" and returns
        // 3. An entry without text gives an empty string and 0.
        while (n < cchBufferMax - 1 && s->text[n] != 0) {
            lpBuffer[n] = s->text[n];
            ++n;
        }
    }
    lpBuffer[n] = 0;
    return n;
}

extern "C" BOOL DisableThreadLibraryCalls(HMODULE hLibModule) {
    auto& c = sim::win32::Calls();
    // Asked before taking the lock below, so the registry's mutex is not taken inside this one.
    bool known = sim::IsModuleHandle(hLibModule);
    std::lock_guard<std::mutex> hold(c.mutex);
    // Counts refused calls as well as accepted ones.
    ++c.count;
    if (!known) return FALSE;
    c.disabled.insert(hLibModule);
    return TRUE;
}

extern "C" HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (lpModuleName == nullptr) return sim::HostModuleHandle();
    try {
        return sim::win32::detail::FindModuleByName(sim::text::ToUtf8(lpModuleName));
    } catch (...) {
        return nullptr;
    }
}
