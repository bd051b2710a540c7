// The Windows functions and values the module calls, declared as the module
// sees them.
//
// On Windows they are Windows' own: <windows.h> and <mmsystem.h>. Elsewhere
// this header declares them itself, with Windows' types, sizes and values,
// and libsimhost.so (sim/win32, sim/host) provides them; a check compiled
// against the real headers keeps the two in step (tests/windows).
//
// Wide strings are UTF-16. The host's texts are char16_t (MCHAR, see
// host/strclass.h); on Windows WCHAR is wchar_t, of the same size and
// encoding, and the overloads below hand the module's texts to Windows
// as they are.
#pragma once

#if defined(_WIN32) && !defined(DV_WIN32_OWN_DECLARATIONS)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <mmsystem.h>

#include <cstddef>

static_assert(sizeof(wchar_t) == sizeof(char16_t) && alignof(wchar_t) == alignof(char16_t),
              "UTF-16 texts pass to Windows unchanged");

inline int MessageBoxW(HWND hWnd, const char16_t* lpText, const char16_t* lpCaption, UINT uType) {
    return ::MessageBoxW(hWnd, reinterpret_cast<LPCWSTR>(lpText),
                         reinterpret_cast<LPCWSTR>(lpCaption), uType);
}
inline int LoadStringW(HINSTANCE hInstance, UINT uID, char16_t* lpBuffer, int cchBufferMax) {
    return ::LoadStringW(hInstance, uID, reinterpret_cast<LPWSTR>(lpBuffer), cchBufferMax);
}
inline HMODULE GetModuleHandleW(const char16_t* lpModuleName) {
    return ::GetModuleHandleW(reinterpret_cast<LPCWSTR>(lpModuleName));
}
// The executable's own module: a null name would fit either overload.
inline HMODULE GetModuleHandleW(std::nullptr_t) {
    return ::GetModuleHandleW(static_cast<LPCWSTR>(nullptr));
}

#else  // the module's own declarations

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using SHORT = short;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using ULONGLONG = std::uint64_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using MMRESULT = UINT;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;

struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using HANDLE = void*;

struct POINT {
    LONG x;
    LONG y;
};

// A message taken from a thread's queue.
struct MSG {
    HWND hwnd;  // null for a thread message
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Window messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_APP = 0x8000;

// PeekMessageW options.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// MsgWaitForMultipleObjectsEx: what wakes it, its options and its answers.
constexpr DWORD QS_ALLINPUT = 0x1CFF;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD INFINITE = 0xFFFFFFFF;

// Message box styles and answers.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr int IDOK = 1;

// Button check states.
constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;

// Virtual keys.
constexpr int VK_ESCAPE = 0x1B;

// Multimedia timer event types.
constexpr UINT TIME_ONESHOT = 0x0000;
constexpr UINT TIME_PERIODIC = 0x0001;
// timeKillEvent returns only when no callback runs and none will start.
constexpr UINT TIME_KILL_SYNCHRONOUS = 0x0100;
constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;

// DllMain reasons.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// Dialog and control styles used by the module's dialog templates.
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD DS_SETFONT = 0x00000040;
constexpr DWORD BS_PUSHBUTTON = 0x00000000;
constexpr DWORD BS_AUTOCHECKBOX = 0x00000003;
constexpr DWORD SS_LEFT = 0x00000000;

constexpr WORD LOWORD(std::uintptr_t v) {
    return static_cast<WORD>(v & 0xFFFF);
}
constexpr WORD HIWORD(std::uintptr_t v) {
    return static_cast<WORD>((v >> 16) & 0xFFFF);
}
constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) {
    return static_cast<WPARAM>(lo) | (static_cast<WPARAM>(hi) << 16);
}

using LPTIMECALLBACK = void (*)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1,
                                DWORD_PTR dw2);
using DLGPROC = INT_PTR (*)(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);

// The drift check declares these as C++ functions in a namespace of its own.
#ifndef DV_WIN32_CPP_LINKAGE
extern "C" {
#endif
MMRESULT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK fptc, DWORD_PTR dwUser,
                      UINT fuEvent);
MMRESULT timeKillEvent(UINT uTimerID);

HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
BOOL IsWindowEnabled(HWND hWnd);
BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck);
UINT IsDlgButtonChecked(HWND hDlg, int nIDButton);
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
LRESULT DispatchMessageW(const MSG* lpMsg);
DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                  DWORD dwWakeMask, DWORD dwFlags);
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
SHORT GetAsyncKeyState(int vKey);
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
#ifndef DV_WIN32_CPP_LINKAGE
}
#endif

#include "host/module_resources.h"

#endif  // own declarations
