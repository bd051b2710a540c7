// The page's enable rules per capture state and mapping, the page's record,
// and the dialog procedure's answers.
#include <optional>

#include "panel_fixture.h"
#include "sim/dvpdk/faults.h"
#include "sim/dvpdk/models.h"

namespace panel_test {
namespace {

// AnswersTwo: the query succeeds with a word other than 1 (not a valid
// mapping for the panel, though non-zero).
enum class Mapping { Valid, Invalid, QueryFails, AnswersTwo };

const char* Name(Mapping m) {
    switch (m) {
        case Mapping::Valid:
            return "valid mapping";
        case Mapping::Invalid:
            return "invalid mapping";
        case Mapping::QueryFails:
            return "mapping query fails";
        case Mapping::AnswersTwo:
            return "mapping query answers 2";
    }
    // Every enumerator returns from its own case, so only a value outside the enum gets here. With
    // no default label, a compiler can warn when a new enumerator has no name yet.
    return "?";
}

using EnableRulesTest = PanelTest;

// Each row writes the state and the mapping straight into the utility and the model, triggers one
// refresh through SelectionSetChanged and reads the controls back. The Capturing rows therefore
// have no real capture behind them.
TEST_F(EnableRulesTest, ButtonsFollowTheStateAndTheMapping) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    const DvPdkHandle model = theUtil.characterHandle;
    // Kept because the Invalid rows overwrite the model's mapping with an empty one, and all rows
    // share this one model.
    const simdv::JointMap valid = simdv::InspectModel(model)->mapping;

    struct Row {
        int32_t state;
        Mapping mapping;
        Buttons want;
        bool queries;  // the refresh asks the library about the mapping
    };
    // Only the reset button depends on the mapping, and only in SetupCompleted and Stopped.
    // Capture start stays enabled there even with an invalid mapping. In the other three states
    // the answer could change nothing, so the library must not be asked.
    const Row rows[] = {
        {NotSet, Mapping::Valid, {true, false, false, false}, false},
        {NotSet, Mapping::Invalid, {true, false, false, false}, false},
        {SetupStarted, Mapping::Valid, {false, false, false, false}, false},
        {SetupStarted, Mapping::Invalid, {false, false, false, false}, false},
        {SetupCompleted, Mapping::Valid, {true, true, false, true}, true},
        {SetupCompleted, Mapping::Invalid, {true, true, false, false}, true},
        {SetupCompleted, Mapping::QueryFails, {true, true, false, false}, true},
        {SetupCompleted, Mapping::AnswersTwo, {true, true, false, false}, true},
        {Capturing, Mapping::Valid, {false, false, true, false}, false},
        {Capturing, Mapping::Invalid, {false, false, true, false}, false},
        {Stopped, Mapping::Valid, {true, true, false, true}, true},
        {Stopped, Mapping::Invalid, {true, true, false, false}, true},
        {Stopped, Mapping::QueryFails, {true, true, false, false}, true},
        {Stopped, Mapping::AnswersTwo, {true, true, false, false}, true},
    };
    // Flipped at the top of each row, so the first row runs with true, the second with false and
    // so on. Neighbouring rows always expect opposite check marks.
    bool accelerometer = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("state ") + std::to_string(row.state) + ", " + Name(row.mapping));
        accelerometer = !accelerometer;
        // QueryFails and AnswersTwo keep the valid mapping on the model, so only the query's
        // result can be what turns reset off in those rows.
        ASSERT_TRUE(simdv::SetModelMapping(
            model, row.mapping == Mapping::Invalid ? simdv::EmptyJointMap() : valid));
        if (row.mapping == Mapping::QueryFails) simdv::FailNext("DvPdkNnbIsValid", -6);
        // Passing nullopt in the other rows takes back the answer of 2 that an earlier AnswersTwo
        // row set; without it, the Capturing and Stopped rows would inherit it.
        simdv::SetValidityAnswer(row.mapping == Mapping::AnswersTwo ? std::optional<int32_t>(2)
                                                                    : std::nullopt);
        // Every control starts out the opposite of what the row expects, so
        // each one the refresh leaves alone shows.
        EnableWindow(GetDlgItem(page, IDC_BONE_SETTINGS), !row.want.boneSettings);
        EnableWindow(GetDlgItem(page, IDC_CAPTURE_START), !row.want.captureStart);
        EnableWindow(GetDlgItem(page, IDC_CAPTURE_STOP), !row.want.captureStop);
        EnableWindow(GetDlgItem(page, IDC_BONE_SETTINGS_RESET), !row.want.reset);
        CheckDlgButton(page, IDC_ACCELEROMETER, accelerometer ? BST_UNCHECKED : BST_CHECKED);
        theUtil.captureState = row.state;
        theUtil.accelerometerOn = accelerometer;
        // Clears what the set-up and earlier rows counted, so the counts checked below belong to
        // this one refresh.
        simdv::ResetCallCounts();

        // As the host calls it when the selection changes.
        theUtil.SelectionSetChanged(GetCOREInterface(), sim::ui::UtilityPanel());

        const Buttons got = ButtonsOf(page);
        EXPECT_EQ(got, row.want) << ToString(got);
        const auto box = sim::ui::FindControl(page, IDC_ACCELEROMETER);
        ASSERT_TRUE(box.has_value());
        EXPECT_TRUE(box->enabled);
        EXPECT_EQ(box->checked, accelerometer);
        EXPECT_EQ(simdv::CallCount("DvPdkNnbIsValid"), row.queries ? 1 : 0);
        // The same number as the line above: the validity query is the only device call a refresh
        // may make.
        EXPECT_EQ(AllDeviceCalls(), row.queries ? 1 : 0);
        EXPECT_EQ(theUtil.captureState, row.state);  // the refresh changes nothing else
        simdv::ClearFailures();
    }
}

// The page is closed after a completed setup, so the utility still holds a model. In
// SetupCompleted and Stopped a refresh that ignored the missing page would have a mapping to
// query, and the call count would show it.
TEST_F(EnableRulesTest, WithNoPageOpenTheRefreshTouchesNothing) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    ClosePage();
    ASSERT_EQ(theUtil.hPanel, nullptr);
    // Another page from the same template: a refresh that went to any window
    // with these control ids would show here.
    HWND other = sim::ui::CreateDialogFromTemplate(
        hInstance, IDD_PANEL, [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    ASSERT_NE(other, nullptr);
    for (int32_t state : {NotSet, SetupStarted, SetupCompleted, Capturing, Stopped}) {
        SCOPED_TRACE(state);
        theUtil.captureState = state;
        theUtil.accelerometerOn = true;
        simdv::ResetCallCounts();
        theUtil.SelectionSetChanged(GetCOREInterface(), sim::ui::UtilityPanel());
        EXPECT_EQ(AllDeviceCalls(), 0);
        // No state's rules enable all four buttons at once, so a refresh that reached this window
        // would have to change at least one. The check box below works likewise: the flag is true,
        // yet the box must stay clear.
        EXPECT_EQ(ButtonsOf(other), (Buttons{true, true, true, true}));
        EXPECT_FALSE(sim::ui::FindControl(other, IDC_ACCELEROMETER)->checked);
        EXPECT_EQ(theUtil.captureState, state);
    }
    EXPECT_FALSE(sim::ui::IsWindowAlive(page));
}

TEST_F(EnableRulesTest, AFreshPageOffersOnlyBoneSettingsAndCallsNoDevice) {
    HWND page = OpenPage();
    ASSERT_NE(page, nullptr);
    const auto pages = sim::ui::RollupPages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].title, "DRAVOLIN Plugin 1.1.1 en");
    EXPECT_EQ(pages[0].category, 4000);
    EXPECT_EQ(pages[0].flags, 0u);
    EXPECT_EQ(pages[0].dialogId, 103);
    EXPECT_EQ(pages[0].module, hInstance);
    EXPECT_EQ(ButtonsOf(page), kOnlyBoneSettings);
    EXPECT_TRUE(sim::ui::FindControl(page, IDC_ACCELEROMETER)->enabled);
    EXPECT_FALSE(sim::ui::FindControl(page, IDC_ACCELEROMETER)->checked);
    EXPECT_EQ(theUtil.ip, GetCOREInterface());
    EXPECT_EQ(theUtil.iu, sim::ui::UtilityPanel());
    // With no scene data waiting, opening the page has nothing to set up and leaves the device
    // library alone.
    EXPECT_EQ(AllDeviceCalls(), 0);
}

TEST_F(EnableRulesTest, AccelerometerWithoutAModelOnlyFlipsTheFlag) {
    HWND page = OpenPage();
    ASSERT_TRUE(sim::ui::Click(page, IDC_ACCELEROMETER));
    EXPECT_TRUE(theUtil.accelerometerOn);
    EXPECT_TRUE(sim::ui::FindControl(page, IDC_ACCELEROMETER)->checked);
    // With no model attached, the click is only remembered in the flag. The device stays off until
    // a setup attaches it.
    EXPECT_EQ(simdv::CallCount("DvPdkEnableAccelerometer"), 0);
    EXPECT_EQ(simdv::AccelerometerState(device), 0);
    // The attachment of the next setup applies it.
    SetUpCharacter(page);
    EXPECT_EQ(simdv::AccelerometerState(device), 1);
    EXPECT_TRUE(sim::ui::FindControl(page, IDC_ACCELEROMETER)->checked);
    // Now that a model is attached, the same click reaches the device at once as well as clearing
    // the flag.
    ASSERT_TRUE(sim::ui::Click(page, IDC_ACCELEROMETER));
    EXPECT_FALSE(theUtil.accelerometerOn);
    EXPECT_EQ(simdv::AccelerometerState(device), 0);
}

// The rows share one page and run in order, each starting from the state the last one left:
// SetupCompleted, then Stopped after the stop, NotSet after the reset, still NotSet without a
// device, and SetupCompleted again once one is plugged in. Reordering them breaks the checks.
TEST_F(EnableRulesTest, DialogProcedureAnswersPerCommand) {
    HWND page = OpenPage();
    SetUpCharacter(page);
    struct Row {
        const char* what;
        UINT msg;
        WPARAM wParam;
        std::function<void()> arrange;
        INT_PTR want;
        std::function<void()> check;
    };
    // The first row pairs a message other than WM_COMMAND with the stop button's id. A procedure
    // that looked at the id alone would stop the capture and leave Stopped instead of
    // SetupCompleted.
    const Row rows[] = {
        {"another message", WM_INITDIALOG, MAKEWPARAM(IDC_CAPTURE_STOP, 0), [] {}, FALSE,
         [] { EXPECT_EQ(theUtil.captureState, SetupCompleted); }},
        {"the status text", WM_COMMAND, MAKEWPARAM(IDC_STATUS_TEXT, 0), [] {}, FALSE,
         [] { EXPECT_EQ(theUtil.captureState, SetupCompleted); }},
        {"an unknown id", WM_COMMAND, MAKEWPARAM(4242, 0), [] {}, FALSE,
         [] { EXPECT_EQ(theUtil.captureState, SetupCompleted); }},
        {"accelerometer, notification code ignored", WM_COMMAND, MAKEWPARAM(IDC_ACCELEROMETER, 7),
         [] {}, FALSE,
         [this] {
             EXPECT_TRUE(theUtil.accelerometerOn);
             EXPECT_EQ(simdv::AccelerometerState(device), 1);
         }},
        {"capture stop outside a capture", WM_COMMAND, MAKEWPARAM(IDC_CAPTURE_STOP, 0), [] {}, TRUE,
         [] {
             EXPECT_EQ(theUtil.captureState, Stopped);
             // Stopping disconnects the device even though no capture was running.
             EXPECT_EQ(simdv::CallCount("DvPdkDisconnect"), 1);
         }},
        {"bone settings reset", WM_COMMAND, MAKEWPARAM(IDC_BONE_SETTINGS_RESET, 0), [] {}, TRUE,
         [] {
             EXPECT_EQ(theUtil.captureState, NotSet);
             EXPECT_EQ(theUtil.nnbData, nullptr);
         }},
        {"bone settings without a device", WM_COMMAND, MAKEWPARAM(IDC_BONE_SETTINGS, 0),
         [this] { simdv::UnplugDevice(device); }, FALSE,
         [] {
             ASSERT_EQ(sim::ui::MessageBoxes().size(), 1u);
             EXPECT_EQ(sim::ui::MessageBoxes()[0].text, "No DRAVOLIN device");
             // Still the one window from SetUpCharacter, as ResetCallCounts does not clear this
             // count. The next row's successful setup brings it to 2.
             EXPECT_EQ(simdv::MappingWindowOpenCount(), 1);
         }},
        {"bone settings", WM_COMMAND, MAKEWPARAM(IDC_BONE_SETTINGS, 0),
         [this] { device = simdv::PlugDevice(); }, TRUE,
         [] {
             EXPECT_EQ(theUtil.captureState, SetupCompleted);
             EXPECT_EQ(simdv::MappingWindowOpenCount(), 2);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.arrange();
        // Comes after arrange, so that calls made while preparing a row are not counted as the
        // procedure's own.
        simdv::ResetCallCounts();
        sim::ui::ClearMessageBoxes();
        // Called directly rather than through a click, because the return value is what is tested.
        // FALSE does not always mean ignored: the accelerometer command is carried out and still
        // answers FALSE.
        EXPECT_EQ(PanelDlgProc(page, row.msg, row.wParam, 0), row.want);
        row.check();
    }
}

}  // namespace
}  // namespace panel_test
