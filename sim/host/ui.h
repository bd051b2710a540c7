// The host's main-thread side: the message queue and its pump, the main
// window, dialogs built from a module's dialog templates, the Utilities
// panel (rollup pages, opening and closing a utility), recorded message boxes
// and scripted user input (clicks, keys, callbacks) delivered as messages.
//
// The Windows functions behind it (PostMessageW, GetDlgItem, EnableWindow,
// IsWindowEnabled, CheckDlgButton, IsDlgButtonChecked, MessageBoxW) are
// declared in host/win32.h and defined here.
//
// The Windows message functions over the main thread's queue: PeekMessageW
// and DispatchMessageW take and deliver its entries (entries that are not
// window messages come out as one private message id and are delivered by
// DispatchMessageW alone); MsgWaitForMultipleObjectsEx (no handles) waits
// until a message is queued or a timed callback falls due, or the timeout
// ends. PostMessageW with a null window posts a thread message, which no
// window receives.
//
// Threads: PostMessageW, the Post* functions, MessageBoxW, MessageBoxes and
// the inspectors may be called from any thread. Everything that dispatches
// (PumpMessages, PumpUntil, Click, AddRollupPage, DeleteRollupPage,
// OpenUtility, CloseUtility, Reset) belongs to the main thread: the thread
// that loaded the library, or the last one to call Reset.
//
// Window handles are never reused: a handle of a destroyed window stays
// invalid, so a late message to it is dropped and every function given it
// answers as for an unknown window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/module_resources.h"
#include "host/sdk.h"
#include "host/win32.h"

namespace sim::ui {

// ---------------------------------------------------------------------------
// Main window and message pump.

// The host's main window (owner of message boxes). Never null; the same
// handle for the whole life of the process (Reset keeps it).
HWND MainWindow();

// True on the main thread.
bool IsMainThread();

// Dispatches every message pending at entry, in posting order, and returns
// at once, as a real host's pump does: it never waits. Messages posted while
// it dispatches wait for the next call (unless a nested pump inside a
// dispatched message takes them first). Re-entrant: a dispatched command
// may itself loop on PumpMessages. Returns the number of messages
// dispatched. An exception thrown by a callback is caught and recorded in
// DispatchErrors; it never leaves the pump.
std::size_t PumpMessages();

// Calls of PumpMessages since start or Reset (message boxes' own loops
// included).
std::uint64_t PumpCount();

// Pumps until done() is true or about maxMs of steady time have passed;
// done is checked before each pump, and between pumps it waits briefly for
// a post. Returns done()'s last answer.
bool PumpUntil(const std::function<bool()>& done, int maxMs = 2000);

// Messages currently queued (timed callbacks not yet due excluded).
std::size_t PendingMessages();

// Messages dispatched since start or Reset (dropped ones excluded).
std::uint64_t DispatchedCount();

// What dispatched callbacks threw, in order ("callback threw: <what>").
std::vector<std::string> DispatchErrors();

// Runs fn on the main thread when the pump reaches it. Any thread.
void PostCallback(std::function<void()> fn);

// Runs fn on the main thread once ms milliseconds of steady time (real
// time, not the timer stand-in's clock) have passed; due callbacks join the
// queue in due order (ties in posting order) when a pump looks at the queue.
// A negative ms is taken as 0. Any thread.
void PostCallbackAt(int ms, std::function<void()> fn);

// The user presses or releases a key: the key state read by
// GetAsyncKeyState changes at once (from any thread), and WM_KEYDOWN /
// WM_KEYUP with wParam = vk is posted to the main window. A key message
// posted by other means does not change the key state.
void PostKey(int vk, bool down);

// The main window's handler for messages other than keys and WM_NULL
// (the command-line host uses it); empty to drop them. Main thread.
void SetMainWindowHandler(std::function<void(UINT msg, WPARAM wParam, LPARAM lParam)> handler);

// ---------------------------------------------------------------------------
// Dialogs.

// Builds a dialog from the template dialogId of module hInst (found through
// sim::ModuleResources): one window per control with its id, kind, style,
// text and position, all enabled and unchecked; then sends WM_INITDIALOG
// (lParam = initParam) to dlgProc. Returns null, building nothing, for an
// unknown module, a module without resources, a missing template or a null
// dlgProc. Main thread.
HWND CreateDialogFromTemplate(HINSTANCE hInst, int dialogId, DLGPROC dlgProc, LPARAM initParam);

// Sends WM_DESTROY to the dialog's procedure, then destroys the dialog and
// its controls; messages still queued for them are dropped. False for a
// handle that is not a live dialog. Main thread.
bool DestroyDialog(HWND dialog);

// Clicks a control as the user would: ignored (false) when the dialog or the
// control is missing, either is disabled, or the control is a static text
// (it sends no command). An automatic check box toggles
// its own check first. Then WM_COMMAND with MAKEWPARAM(controlId, 0) and
// lParam = the control's handle is dispatched to the dialog's procedure, and
// the call returns true. Main thread.
bool Click(HWND dialog, int controlId);

// The same click through the queue: decided (enabled? toggle?) when the pump
// delivers it. False only when dialog is not a live dialog at posting.
// Any thread.
bool PostClick(HWND dialog, int controlId);

// A control of a dialog as tests and the command-line host see it.
struct ControlInfo {
    HWND hwnd = nullptr;
    int id = 0;
    ResControlKind kind = ResControlKind::StaticText;
    DWORD style = 0;
    std::string text;  // UTF-8
    short x = 0, y = 0, cx = 0, cy = 0;
    bool enabled = true;
    bool checked = false;
};

// The controls of a live dialog in template order; empty otherwise.
std::vector<ControlInfo> Controls(HWND dialog);
// The first of them whose text (UTF-8) is text; nullopt when there is none.
std::optional<ControlInfo> ControlByText(HWND dialog, const std::string& text);
// ControlByText for each of texts, in one pass over the controls.
std::vector<std::optional<ControlInfo>> ControlsByText(HWND dialog,
                                                       const std::vector<std::string>& texts);

// One control by id; nullopt when the dialog or the control is missing.
std::optional<ControlInfo> FindControl(HWND dialog, int controlId);

// The dialog's caption (UTF-8); empty when it has none or is not a dialog.
std::string DialogCaption(HWND dialog);

// True while hwnd is a live window (main window, dialog or control).
bool IsWindowAlive(HWND hwnd);

// ---------------------------------------------------------------------------
// The Utilities panel.

// Builds a rollup page from a dialog template (CreateDialogFromTemplate with
// initParam = param) and records it with its title, flags and category.
// Null, recording nothing, when the dialog cannot be built. Main thread.
HWND AddRollupPage(HINSTANCE hInst, int dialogId, DLGPROC dlgProc, const MCHAR* title,
                   LPARAM param = 0, DWORD flags = 0, int category = ROLLUP_CAT_STANDARD);

// Destroys a page made by AddRollupPage (DestroyDialog) and forgets it.
// Unknown handles are ignored. Main thread.
void DeleteRollupPage(HWND page);

struct RollupPageInfo {
    HWND hwnd = nullptr;
    std::string title;  // UTF-8
    DWORD flags = 0;
    int category = 0;
    HINSTANCE module = nullptr;
    int dialogId = 0;
};

// The pages of the panel, in the order they were added.
std::vector<RollupPageInfo> RollupPages();

// Opens a utility as the panel does when the user picks it: closes the open
// one first, then Create(FALSE) on the descriptor and
// BeginEditParams(GetCOREInterface(), panel). False, opening nothing, for a
// null descriptor, one whose super class is not UTILITY_CLASS_ID, no host
// interface, or a Create that answers null. Main thread.
bool OpenUtility(ClassDesc* cd);

// Closes the open utility: EndEditParams(GetCOREInterface(), panel), then
// DeleteThis(). False when none is open. Main thread.
bool CloseUtility();

// The open utility, or null.
UtilityObj* OpenedUtility();

// The panel's IUtil, as handed to BeginEditParams. Its CloseUtility() posts
// the close to the queue, so a utility asking to be closed from its own
// code is not deleted under its feet.
IUtil* UtilityPanel();

// What the host does after the user changed the scene selection: the open
// utility's SelectionSetChanged(GetCOREInterface(), panel). Nothing when
// none is open. Main thread.
void NotifySelectionChanged();

// ---------------------------------------------------------------------------
// Message boxes.
//
// MessageBoxW is modal: on the main thread it records the box, then runs
// its own message loop over what is pending (one PumpMessages: posted
// commands, notifications, due timed callbacks) and answers IDOK. From
// another thread it only records and answers.

struct MessageBoxRecord {
    HWND owner = nullptr;
    std::string text;     // UTF-8; empty for a null text
    std::string caption;  // UTF-8; empty for a null caption
    UINT style = 0;
    std::thread::id thread;
    bool onMainThread = false;
    int answer = IDOK;  // what MessageBoxW returned
};

// Every MessageBoxW call since start, Reset or ClearMessageBoxes, in order.
std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();

// Also print each message box to stderr as it is shown.
void SetMessageBoxEcho(bool on);

// The answer of the next message box that is shown (IDOK 1, IDCANCEL 2, ...);
// answers queue up, one per box, and boxes beyond them answer IDOK. A box
// without that button answers as Escape would (Cancel where it has one,
// else OK on an OK box), as Windows' boxes do. Reset clears the queue. Any
// thread.
void QueueMessageBoxAnswer(int answer);
inline constexpr int kIdCancel = 2;  // IDCANCEL

// ---------------------------------------------------------------------------
// Pictures.

// Writes the main window's client area, the page included, as the display
// shows it, to a 24-bit BMP file at path. False, writing nothing, where
// nothing is drawn (the Linux stand-in, or a host on a desktop of its own,
// which is not on the display) or the file cannot be written. Main thread.
bool SaveMainWindowPicture(const std::string& path);

// ---------------------------------------------------------------------------

// A fresh host side: closes the open utility (EndEditParams, DeleteThis),
// destroys every dialog without further messages, clears the queue, timed
// callbacks, message boxes, dispatch errors and the main-window handler, and
// makes the calling thread the main thread. The main window stays.
void Reset();

}  // namespace sim::ui
