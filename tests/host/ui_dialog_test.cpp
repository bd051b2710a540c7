// Dialogs built from a module's dialog template, the control functions,
// clicks as the user makes them, rollup pages and message boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/win32.h"
#include "sim/host/ui.h"
#include "sim/win32/modules.h"

namespace {

// Ids are distinct although two texts repeat, so a lookup by id tells kGo from kSecondGo while a
// lookup by text can't. The tests use 999 as an id that no control has, so keep it free.
constexpr WORD kGo = 10;
constexpr WORD kHalt = 11;
constexpr WORD kOption = 12;  // automatic check box
constexpr WORD kManual = 13;  // check box that does not toggle itself
constexpr WORD kLabel = 14;
constexpr WORD kSecondGo = 15;
constexpr WORD kAccented = 16;
// Style of a check box whose tick changes when the program sets it, not when the user clicks it.
// The click table relies on this difference from BS_AUTOCHECKBOX.
constexpr DWORD kPlainCheckBox = 0x00000002;

// Order matters here. The template test compares this table with the built controls index by index
// and reads entries 0 and 4 directly, and the first "Go" must stay ahead of kSecondGo for the text
// lookup. No entry starts disabled, which the template test also expects.
constexpr ResDialogItem kItems[] = {
    {kGo, ResControlKind::PushButton, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, u"Go", 4, 4, 60, 14},
    {kHalt, ResControlKind::PushButton, WS_CHILD | WS_VISIBLE, u"Halt", 70, 4, 60, 14},
    {kOption, ResControlKind::CheckBox, WS_CHILD | BS_AUTOCHECKBOX, u"Option", 4, 24, 80, 10},
    {kManual, ResControlKind::CheckBox, WS_CHILD | kPlainCheckBox, u"Manual", 4, 36, 80, 10},
    {kLabel, ResControlKind::StaticText, WS_CHILD | SS_LEFT, nullptr, 4, 48, 120, 10},
    // Found by text: a second "Go" after the first, a text beyond ASCII.
    {kSecondGo, ResControlKind::PushButton, WS_CHILD | WS_VISIBLE, u"Go", 4, 60, 60, 14},
    {kAccented, ResControlKind::PushButton, WS_CHILD | WS_VISIBLE, u"Stopp\u00e9", 70, 60, 60, 14},
};
// Template 200 carries all the controls. Template 201 has no caption, font or items, and covers
// the case where a dialog is still built from nothing.
constexpr ResDialog kDialogs[] = {
    {200, 0, false, WS_CHILD | DS_SETFONT, u"Pan\u00e9l", u"Sans", 8, 140, 60, kItems,
     std::size(kItems)},
    {201, 0, false, WS_CHILD, nullptr, nullptr, 8, 10, 10, nullptr, 0},
};
// The 2 is the number of entries in kDialogs, written by hand, so it has to change together with
// that array.
constexpr ResourceTable kTable = {nullptr, 0, kDialogs, 2};

// What the dialog procedure saw, per test.
struct Seen {
    UINT msg;
    // For WM_COMMAND the low word holds the control id.
    WPARAM wParam;
    // The creation parameter for WM_INITDIALOG, the control's handle for a command that came from
    // a click.
    LPARAM lParam;
    UINT optionCheckedInside;  // the automatic check box's state when the command arrived
};
// Global because a dialog procedure is a plain function pointer and can't reach the fixture. Every
// dialog that uses RecordingProc appends here, so a test that creates another one clears the list
// before it counts messages.
std::vector<Seen> g_seen;

// Asks for the check state inside the call, so the record shows what a handler would find at that
// moment and not the state after the click has finished.
INT_PTR RecordingProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    g_seen.push_back({msg, w, l, IsDlgButtonChecked(h, kOption)});
    return TRUE;
}

class UiDialog : public ::testing::Test {
  protected:
    // Leaves each test with a live dialog from template 200 and an empty record. If creation
    // fails, the fatal assertion makes gtest skip the test body, so the tests use dlg without
    // checking it again.
    void SetUp() override {
        sim::ui::Reset();
        g_seen.clear();
        module = sim::RegisterModule(&kTable, "test-module");
        dlg = sim::ui::CreateDialogFromTemplate(module, 200, RecordingProc, 77);
        ASSERT_NE(dlg, nullptr);
        // Drops the WM_INITDIALOG that creation recorded. Without this, the tests that expect
        // exactly one or two messages would count one too many.
        g_seen.clear();
    }
    // Undoes SetUp in reverse: the simulated UI is reset while the module and its templates are
    // still registered.
    void TearDown() override {
        sim::ui::Reset();
        sim::UnregisterModule(module);
    }
    // Reduces the record to message numbers in arrival order, so that a whole sequence can be
    // compared with one expected vector.
    std::vector<UINT> Messages() const {
        std::vector<UINT> m;
        for (auto& s : g_seen) m.push_back(s.msg);
        return m;
    }
    HINSTANCE module = nullptr;
    HWND dlg = nullptr;
};

// Builds a second dialog beside the fixture's. Its parameter 1234 differs from the fixture's 77,
// so the value seen must come from this call.
TEST_F(UiDialog, TemplateBecomesControlsAndInitDialogCarriesTheParameter) {
    g_seen.clear();
    HWND d = sim::ui::CreateDialogFromTemplate(module, 200, RecordingProc, 1234);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].msg, WM_INITDIALOG);
    EXPECT_EQ(g_seen[0].lParam, 1234);
    // The template holds UTF-16 and the simulator reports UTF-8, so U+00E9 becomes the bytes C3
    // A9. A hex escape swallows every hex digit after it; "l" ends it here, but a letter from a to
    // f would need a split literal.
    EXPECT_EQ(sim::ui::DialogCaption(d), "Pan\xc3\xa9l");

    auto controls = sim::ui::Controls(d);
    // Fatal on purpose: the loop below indexes kItems by position in controls, so the sizes must
    // agree first.
    ASSERT_EQ(controls.size(), std::size(kItems));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        SCOPED_TRACE("control " + std::to_string(kItems[i].id));
        const auto& c = controls[i];
        EXPECT_EQ(c.id, kItems[i].id);
        EXPECT_EQ(c.kind, kItems[i].kind);
        EXPECT_EQ(c.style, kItems[i].style);
        EXPECT_EQ(c.x, kItems[i].x);
        EXPECT_EQ(c.cy, kItems[i].cy);
        EXPECT_TRUE(c.enabled);
        EXPECT_FALSE(c.checked);
        EXPECT_EQ(GetDlgItem(d, c.id), c.hwnd);
        EXPECT_NE(c.hwnd, GetDlgItem(dlg, c.id));  // each dialog has its own controls
    }
    EXPECT_EQ(controls[0].text, "Go");
    EXPECT_EQ(controls[4].text, "");  // null text
    EXPECT_EQ(GetDlgItem(d, 999), nullptr);
}

// A control looked up by its text answers as the full list does: the first
// in template order with that text, non-ASCII texts and the empty text too,
// its state as it is now; nothing for a text no control has or a dead dialog.
TEST_F(UiDialog, AControlIsFoundByItsText) {
    EnableWindow(GetDlgItem(dlg, kAccented), FALSE);
    CheckDlgButton(dlg, kOption, BST_CHECKED);
    struct Case {
        const char* text;
        WORD id;
        bool enabled, checked;
    };
    const Case cases[] = {
        {"Go", kGo, true, false},  // the first of the two
        {"Stopp\xc3\xa9", kAccented, false, false},
        {"Option", kOption, true, true},
        {"", kLabel, true, false},  // the control without text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto found = sim::ui::ControlByText(dlg, c.text);
        // Fatal because the lines below dereference the result.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->id, c.id);
        EXPECT_EQ(found->hwnd, GetDlgItem(dlg, c.id));
        EXPECT_EQ(found->enabled, c.enabled);
        EXPECT_EQ(found->checked, c.checked);
    }
    // Near misses that must fail: other case, a mere prefix, a trailing space and an extra
    // character. The text has to match exactly.
    for (const char* missing : {"go", "Stopp", "Stopp\xc3\xa9 ", "Halt!"}) {
        SCOPED_TRACE(missing);
        EXPECT_FALSE(sim::ui::ControlByText(dlg, missing));
    }
    EXPECT_FALSE(sim::ui::ControlByText(nullptr, "Go"));
}

// Each row spoils one argument and keeps the others valid, so a refusal can be traced to that
// argument. Plain dialogs and rollup pages are held to the same rules.
TEST_F(UiDialog, NothingIsBuiltFromBadInput) {
    // Registered but without a resource table, unlike the first row's handle, which is a made-up
    // value.
    HINSTANCE bare = sim::RegisterModule(nullptr, "no-resources");
    struct Row {
        const char* name;
        HINSTANCE module;
        int id;
        DLGPROC proc;
    } rows[] = {
        {"unknown module", reinterpret_cast<HINSTANCE>(std::uintptr_t{0xBAD0}), 200, RecordingProc},
        {"module without resources", bare, 200, RecordingProc},
        {"missing template", module, 999, RecordingProc},
        {"null procedure", module, 200, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        g_seen.clear();
        EXPECT_EQ(sim::ui::CreateDialogFromTemplate(r.module, r.id, r.proc, 0), nullptr);
        EXPECT_EQ(sim::ui::AddRollupPage(r.module, r.id, r.proc, u"x"), nullptr);
        // The procedure must not be called at all, not even with WM_INITDIALOG.
        EXPECT_TRUE(g_seen.empty());
        EXPECT_TRUE(sim::ui::RollupPages().empty());
    }
    sim::UnregisterModule(bare);
    // An empty template still makes a dialog.
    EXPECT_NE(sim::ui::CreateDialogFromTemplate(module, 201, RecordingProc, 0), nullptr);
}

// The steps share one button, and each starts from the state the step before left. Disabling
// twice, for example, returns FALSE and then TRUE, because the return value describes the state
// before the call. Reordering the rows changes the expected values.
TEST_F(UiDialog, EnableWindowAnswersWhetherTheWindowWasDisabled) {
    HWND go = GetDlgItem(dlg, kGo);
    struct Step {
        BOOL enable;
        BOOL expectReturn;
        BOOL expectEnabledAfter;
    } steps[] = {
        {TRUE, FALSE, TRUE},    // enabled stays enabled
        {FALSE, FALSE, FALSE},  // was enabled
        {FALSE, TRUE, FALSE},   // was disabled
        {TRUE, TRUE, TRUE},     // was disabled
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        // Both sides are reduced to true or false first, since any nonzero BOOL means true and
        // need not equal TRUE.
        EXPECT_EQ(EnableWindow(go, steps[i].enable) != FALSE, steps[i].expectReturn != FALSE);
        EXPECT_EQ(IsWindowEnabled(go) != FALSE, steps[i].expectEnabledAfter != FALSE);
    }
    EXPECT_EQ(EnableWindow(nullptr, TRUE), FALSE);
    EXPECT_EQ(IsWindowEnabled(nullptr), FALSE);
}

TEST_F(UiDialog, ClicksAreDeliveredOnlyAsAUserCouldMakeThem) {
    struct Row {
        const char* name;
        int id;
        int clicks;
        bool disableControl;
        bool disableDialog;
        bool delivered;
        bool optionCheckedAfter;  // kOption's state after the clicks
        bool manualCheckedAfter;
    } rows[] = {
        {"push button", kGo, 1, false, false, true, false, false},
        {"disabled push button", kGo, 1, true, false, false, false, false},
        {"button of a disabled dialog", kGo, 1, false, true, false, false, false},
        {"automatic check box ticks", kOption, 1, false, false, true, true, false},
        {"automatic check box unticks", kOption, 2, false, false, true, false, false},
        {"disabled check box stays", kOption, 1, true, false, false, false, false},
        {"plain check box leaves its tick", kManual, 1, false, false, true, false, false},
        {"static text sends nothing", kLabel, 1, false, false, false, false, false},
        {"unknown control", 999, 1, false, false, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new dialog for each row keeps ticks and disabled states from leaking into the next
        // one.
        HWND d = sim::ui::CreateDialogFromTemplate(module, 200, RecordingProc, 0);
        g_seen.clear();
        if (r.disableControl) EnableWindow(GetDlgItem(d, r.id), FALSE);
        // The control itself stays enabled here, so a refused click must come from the state of
        // its dialog.
        if (r.disableDialog) EnableWindow(d, FALSE);
        // Click reports whether the command was delivered, and every repeat in a row must give the
        // same answer.
        for (int i = 0; i < r.clicks; ++i) EXPECT_EQ(sim::ui::Click(d, r.id), r.delivered);
        EXPECT_EQ(IsDlgButtonChecked(d, kOption),
                  r.optionCheckedAfter ? BST_CHECKED : BST_UNCHECKED);
        EXPECT_EQ(IsDlgButtonChecked(d, kManual),
                  r.manualCheckedAfter ? BST_CHECKED : BST_UNCHECKED);
        // One command per delivered click: the row that unticks the box clicks twice and expects
        // two messages, while a refused row expects none. A refused click must not reach the
        // procedure in some other form either.
        ASSERT_EQ(g_seen.size(), r.delivered ? static_cast<std::size_t>(r.clicks) : 0u);
        for (const Seen& s : g_seen) {
            EXPECT_EQ(s.msg, WM_COMMAND);
            // The high word is the notification code, and 0 is BN_CLICKED.
            EXPECT_EQ(s.wParam, MAKEWPARAM(static_cast<WORD>(r.id), 0));
            EXPECT_EQ(s.lParam, reinterpret_cast<LPARAM>(GetDlgItem(d, r.id)));
        }
    }
}

// The state after a click would look the same whether the tick changed before or after the command
// was sent. The state recorded inside the procedure tells the two apart: ticked during the first
// command, unticked during the second.
TEST_F(UiDialog, TheAutomaticCheckBoxHasToggledWhenItsCommandArrives) {
    ASSERT_TRUE(sim::ui::Click(dlg, kOption));
    ASSERT_TRUE(sim::ui::Click(dlg, kOption));
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].optionCheckedInside, BST_CHECKED);
    EXPECT_EQ(g_seen[1].optionCheckedInside, BST_UNCHECKED);
}

TEST_F(UiDialog, CheckDlgButtonSetsOnlyCheckBoxes) {
    EXPECT_EQ(CheckDlgButton(dlg, kOption, BST_CHECKED), TRUE);
    EXPECT_EQ(IsDlgButtonChecked(dlg, kOption), BST_CHECKED);
    // The simulator's own view and the Win32 call must agree on the same state.
    EXPECT_TRUE(sim::ui::FindControl(dlg, kOption)->checked);
    EXPECT_EQ(CheckDlgButton(dlg, kOption, BST_UNCHECKED), TRUE);
    EXPECT_EQ(IsDlgButtonChecked(dlg, kOption), BST_UNCHECKED);
    // A push button exists but can't hold a tick, so the call answers FALSE as it does for an id
    // that isn't there.
    EXPECT_EQ(CheckDlgButton(dlg, kGo, BST_CHECKED), FALSE);
    EXPECT_EQ(IsDlgButtonChecked(dlg, kGo), BST_UNCHECKED);
    EXPECT_EQ(CheckDlgButton(dlg, 999, BST_CHECKED), FALSE);
    EXPECT_EQ(CheckDlgButton(nullptr, kOption, BST_CHECKED), FALSE);
    // 7 is not a valid check state. The call is refused and the box stays unticked, as the next
    // line shows.
    EXPECT_EQ(CheckDlgButton(dlg, kOption, 7), FALSE);
    EXPECT_EQ(IsDlgButtonChecked(dlg, kOption), BST_UNCHECKED);
}

// Posting succeeds for both buttons because it merely queues the click. Whether the control can be
// clicked is tested when the pump reaches it, so of two accepted clicks one arrives.
TEST_F(UiDialog, PostedClicksAreDecidedWhenDelivered) {
    ASSERT_TRUE(sim::ui::PostClick(dlg, kGo));
    ASSERT_TRUE(sim::ui::PostClick(dlg, kOption));
    EXPECT_TRUE(g_seen.empty());
    EnableWindow(GetDlgItem(dlg, kGo), FALSE);  // disabled before the pump gets there
    sim::ui::PumpMessages();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(LOWORD(g_seen[0].wParam), kOption);
    // The tick also changes at delivery, together with the command.
    EXPECT_EQ(IsDlgButtonChecked(dlg, kOption), BST_CHECKED);
    EXPECT_FALSE(sim::ui::PostClick(nullptr, kGo));
}

// A posted command bypasses the click rules: the 1 in lParam is no control's handle, yet it
// arrives as it was sent.
TEST_F(UiDialog, PostedCommandReachesTheProcedureUnchanged) {
    ASSERT_EQ(PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(kGo, 0), 1), TRUE);
    EXPECT_TRUE(g_seen.empty());
    sim::ui::PumpMessages();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].msg, WM_COMMAND);
    EXPECT_EQ(g_seen[0].wParam, MAKEWPARAM(kGo, 0));
    EXPECT_EQ(g_seen[0].lParam, 1);
}

TEST_F(UiDialog, DestroyedDialogGetsWmDestroyThenNothingMore) {
    HWND go = GetDlgItem(dlg, kGo);
    ASSERT_EQ(PostMessageW(dlg, WM_COMMAND, kGo, 0), TRUE);  // queued before the destroy
    ASSERT_TRUE(sim::ui::DestroyDialog(dlg));
    EXPECT_EQ(Messages(), (std::vector<UINT>{WM_DESTROY}));
    sim::ui::PumpMessages();
    // Still the same single entry: the command queued before the destroy was dropped by the pump
    // and not delivered to a dead dialog.
    EXPECT_EQ(Messages(), (std::vector<UINT>{WM_DESTROY}));
    EXPECT_FALSE(sim::ui::IsWindowAlive(dlg));
    // Controls die with their dialog.
    EXPECT_FALSE(sim::ui::IsWindowAlive(go));
    // From here on, calls with the stale handles must fail quietly: posting, clicking, looking up,
    // enabling and destroying a second time.
    EXPECT_EQ(PostMessageW(dlg, WM_COMMAND, kGo, 0), FALSE);
    EXPECT_FALSE(sim::ui::Click(dlg, kGo));
    EXPECT_EQ(GetDlgItem(dlg, kGo), nullptr);
    EXPECT_EQ(EnableWindow(go, FALSE), FALSE);
    EXPECT_FALSE(sim::ui::DestroyDialog(dlg));
    // A new dialog never gets the old handles.
    HWND again = sim::ui::CreateDialogFromTemplate(module, 200, RecordingProc, 0);
    // If handles were reused, code that kept an old one would act on the wrong window without
    // noticing.
    EXPECT_NE(again, dlg);
    EXPECT_NE(GetDlgItem(again, kGo), go);
}

TEST_F(UiDialog, RollupPagesAreListedWithTitleAndCategory) {
    // Static so that the lambda below can use it without a capture; a lambda with captures doesn't
    // convert to a DLGPROC. It outlives the test, hence the clear for repeated runs.
    static std::vector<std::size_t> pagesDuringInit;
    pagesDuringInit.clear();
    DLGPROC proc = [](HWND, UINT msg, WPARAM, LPARAM) -> INT_PTR {
        if (msg == WM_INITDIALOG) pagesDuringInit.push_back(sim::ui::RollupPages().size());
        return FALSE;
    };
    HWND a = sim::ui::AddRollupPage(module, 200, proc, u"Fl\u00fcgel", 0, 3, ROLLUP_CAT_STANDARD);
    // Null title and a category that isn't one of the named constants: the title is listed as
    // empty and the 17 is kept as given.
    HWND b = sim::ui::AddRollupPage(module, 201, proc, nullptr, 0, 0, 17);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A page is already listed when its own WM_INITDIALOG arrives, so the first sees 1 page and
    // the second sees 2.
    EXPECT_EQ(pagesDuringInit, (std::vector<std::size_t>{1, 2}));
    auto pages = sim::ui::RollupPages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].hwnd, a);
    EXPECT_EQ(pages[0].title, "Fl\xc3\xbcgel");
    EXPECT_EQ(pages[0].flags, 3u);
    EXPECT_EQ(pages[0].category, ROLLUP_CAT_STANDARD);
    EXPECT_EQ(pages[0].module, module);
    EXPECT_EQ(pages[0].dialogId, 200);
    EXPECT_EQ(pages[1].title, "");
    EXPECT_EQ(pages[1].category, 17);

    sim::ui::DeleteRollupPage(dlg);  // not a page: ignored
    EXPECT_TRUE(sim::ui::IsWindowAlive(dlg));
    sim::ui::DeleteRollupPage(a);
    EXPECT_FALSE(sim::ui::IsWindowAlive(a));
    ASSERT_EQ(sim::ui::RollupPages().size(), 1u);
    EXPECT_EQ(sim::ui::RollupPages()[0].hwnd, b);
    sim::ui::DeleteRollupPage(a);  // twice: ignored
    EXPECT_EQ(sim::ui::RollupPages().size(), 1u);
}

// A command that stays in a pumping loop until another command stops it,
// the way a capture runs inside its start command.
std::atomic<bool> g_looping{false};
// A plain bool is enough: it is written and read on the pumping thread, as is g_order. The other
// thread merely posts.
bool g_halted = false;
std::vector<std::string> g_order;

// The kGo branch doesn't return until a kHalt command has run. That command is delivered by the
// PumpMessages call inside the loop, so this function is entered a second time while the first
// call is still on the stack.
INT_PTR LoopingProc(HWND, UINT msg, WPARAM w, LPARAM) {
    if (msg != WM_COMMAND) return FALSE;
    if (LOWORD(w) == kGo) {
        g_order.push_back("go begins");
        g_looping = true;
        while (!g_halted) sim::ui::PumpMessages();
        g_looping = false;
        g_order.push_back("go ends");
    } else if (LOWORD(w) == kHalt) {
        g_order.push_back("halt");
        g_halted = true;
    }
    return TRUE;
}

TEST_F(UiDialog, CommandLoopPumpsAndIsStoppedByAClickFromAnotherThread) {
    g_halted = false;
    g_order.clear();
    HWND d = sim::ui::CreateDialogFromTemplate(module, 200, LoopingProc, 0);
    // Posted and not clicked directly, so that the loop runs inside the PumpMessages call below
    // and the pump is entered while already pumping.
    ASSERT_TRUE(sim::ui::PostClick(d, kGo));
    // Waits for the loop to be running before it posts, so the halt must reach a pump that is
    // already nested inside a command.
    std::thread user([d] {
        while (!g_looping.load()) std::this_thread::yield();
        sim::ui::PostClick(d, kHalt);
    });
    // Counts 1 although two commands ran: the halt was taken by the nested pump, not by this one.
    EXPECT_EQ(sim::ui::PumpMessages(), 1u);  // returns once the looping command returns
    user.join();
    EXPECT_EQ(g_order, (std::vector<std::string>{"go begins", "halt", "go ends"}));
    EXPECT_EQ(sim::ui::PendingMessages(), 0u);
}

TEST_F(UiDialog, MessageBoxesAreRecordedFromAnyThread) {
    EXPECT_EQ(MessageBoxW(sim::ui::MainWindow(), u"node was \u00e4nders", u"Do it",
                          MB_OK | MB_ICONEXCLAMATION),
              IDOK);
    int fromOther = 0;
    // fromOther is captured by reference, so it may be read only after the join.
    std::thread t([&] { fromOther = MessageBoxW(nullptr, nullptr, nullptr, MB_OK); });
    t.join();
    EXPECT_EQ(fromOther, IDOK);
    auto boxes = sim::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].owner, sim::ui::MainWindow());
    EXPECT_EQ(boxes[0].text, "node was \xc3\xa4nders");
    EXPECT_EQ(boxes[0].caption, "Do it");
    // MB_OK is 0, so just the 0x30 of MB_ICONEXCLAMATION remains.
    EXPECT_EQ(boxes[0].style, 0x30u);
    EXPECT_TRUE(boxes[0].onMainThread);
    EXPECT_EQ(boxes[0].thread, std::this_thread::get_id());
    EXPECT_EQ(boxes[1].owner, nullptr);
    EXPECT_EQ(boxes[1].text, "");
    EXPECT_FALSE(boxes[1].onMainThread);
    sim::ui::ClearMessageBoxes();
    EXPECT_TRUE(sim::ui::MessageBoxes().empty());
}

// Answers are used up in the order they were queued: Cancel, OK, Cancel for boxes a, b and c. Box
// d finds the queue empty and falls back to OK.
TEST_F(UiDialog, ScriptedAnswersServeOneBoxEachThenBoxesAnswerOk) {
    constexpr UINT kOkCancel = 0x1;  // MB_OKCANCEL
    sim::ui::QueueMessageBoxAnswer(sim::ui::kIdCancel);
    sim::ui::QueueMessageBoxAnswer(IDOK);
    sim::ui::QueueMessageBoxAnswer(sim::ui::kIdCancel);
    EXPECT_EQ(MessageBoxW(nullptr, u"a", u"", kOkCancel), sim::ui::kIdCancel);
    EXPECT_EQ(MessageBoxW(nullptr, u"b", u"", kOkCancel), IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, u"c", u"", kOkCancel), sim::ui::kIdCancel);
    EXPECT_EQ(MessageBoxW(nullptr, u"d", u"", kOkCancel), IDOK);
    const auto boxes = sim::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].answer, sim::ui::kIdCancel);
    EXPECT_EQ(boxes[3].answer, IDOK);
    // A box has only its own buttons: Cancel asked of an OK box is OK, as
    // Escape gives there.
    sim::ui::QueueMessageBoxAnswer(sim::ui::kIdCancel);
    EXPECT_EQ(MessageBoxW(nullptr, u"e", u"", MB_OK | MB_ICONEXCLAMATION), IDOK);
    // The record holds the answer the caller received, not the Cancel that was queued.
    EXPECT_EQ(sim::ui::MessageBoxes().back().answer, IDOK);
    sim::ui::QueueMessageBoxAnswer(sim::ui::kIdCancel);
    sim::ui::Reset();  // forgets what was queued
    EXPECT_EQ(MessageBoxW(nullptr, u"f", u"", kOkCancel), IDOK);
}

}  // namespace
