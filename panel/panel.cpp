// The rollup page: opening and closing, the enable rules, the page's
// commands, and the host notifications it listens to while it is open.
#include "panel/panel.h"

#include "capture/capture.h"
#include "device/DvPdkCall.h"
#include "device/connection.h"
#include "plugin/plugin.h"
#include "skeleton/skeleton.h"

namespace {

constexpr const MCHAR* kPageTitle = u"DRAVOLIN Plugin 1.1.1 en";

// The three scene callbacks share one body; they are separate functions so
// that each registration is its own (callback, parameter, code) entry.
void OnPreFileOpen(void*, NotifyInfo*) {
    DiscardOnSceneChange(theUtil);
}
void OnPreNewScene(void*, NotifyInfo*) {
    DiscardOnSceneChange(theUtil);
}
void OnPreImport(void*, NotifyInfo*) {
    DiscardOnSceneChange(theUtil);
}

struct Registration {
    NOTIFYPROC proc;
    int code;
};

// Registered at every opening of the page and unregistered at every closing,
// in this order.
constexpr Registration kRegistrations[] = {
    {OnPreFileOpen, NOTIFY_PRE_FILE_OPEN},
    {OnPreNewScene, NOTIFY_PRE_NEW_SCENE},
    {OnPreImport, NOTIFY_PRE_IMPORT},
    {ShutDown, NOTIFY_HOST_SHUTDOWN},
};

// A valid mapping: the query succeeds and answers exactly 1.
bool HasValidMapping(DRAVMCUtil& util) {
    int32_t isValid = 0;
    DvPdkResult rc = DvPdkCall(util, DvPdkNnbIsValid, util.characterHandle, &isValid);
    return rc == 0 && isValid == 1;
}

void Enable(HWND panel, int id, bool on) {
    EnableWindow(GetDlgItem(panel, id), on ? TRUE : FALSE);
}

// The command a scene load posts to the page carries LPARAM 1; a click on
// the button carries the button's window handle, which is never 1.
constexpr LPARAM kPostedBySceneLoad = 1;

// "Bone Settings...", both from the button and from the command a scene
// load posts: stored NNB data is used once, without the mapping window.
INT_PTR OnBoneSettings(DRAVMCUtil& util, LPARAM lParam) {
    // A load posts once per stored chunk, and two loads may post before the
    // page gets to either command. The first one applies the stored mapping;
    // a later one finds nothing waiting and must not open the mapping
    // window, which would throw away the mapping just loaded. This check is
    // deliberate and stays; the button's own command always runs.
    if (lParam == kPostedBySceneLoad && !util.nnbFromScene) return FALSE;
    if (!InitDvPdk(util)) return FALSE;
    if (util.nnbFromScene) {
        Setup(util, false);
        util.nnbFromScene = false;
    } else {
        Setup(util, true);
    }
    return TRUE;
}

}  // namespace

void DRAVMCUtil::BeginEditParams(Interface* ip_, IUtil* iu_) {
    iu = iu_;
    ip = ip_;
    hPanel = ip->AddRollupPage(hInstance, IDD_PANEL, PanelDlgProc, kPageTitle, 0, 0,
                               ROLLUP_CAT_STANDARD);
    if (nnbFromScene) {
        // A failed start keeps the flag for the next attempt.
        if (InitDvPdk(*this) && nnbFromScene) {
            Setup(*this, false);
            nnbFromScene = false;
        }
    } else if (IsHierarchyChanged(*this)) {
        if (captureState == Capturing) StopCapture(*this);
        ResetSetup(*this);
    }
    SelectionSetChanged(ip, iu);
    // The callbacks act on theUtil whatever they are given; theUtil is also
    // the parameter, so closing the page finds the same entries.
    for (const Registration& r : kRegistrations) RegisterNotification(r.proc, &theUtil, r.code);
}

void DRAVMCUtil::EndEditParams(Interface* ip_, IUtil*) {
    for (const Registration& r : kRegistrations) UnRegisterNotification(r.proc, &theUtil, r.code);
    Interface* host = ip_ != nullptr ? ip_ : ip;
    if (host != nullptr && hPanel != nullptr) host->DeleteRollupPage(hPanel);
    hPanel = nullptr;
}

void DRAVMCUtil::SelectionSetChanged(Interface*, IUtil*) {
    if (hPanel == nullptr) return;
    bool boneSettings = false, captureStart = false, captureStop = false, reset = false;
    switch (captureState) {
        case NotSet:
            boneSettings = true;
            break;
        case SetupStarted:
            break;
        case SetupCompleted:
        case Stopped:
            boneSettings = true;
            captureStart = true;
            reset = HasValidMapping(*this);
            break;
        case Capturing:
            captureStop = true;
            break;
        default:
            break;
    }
    Enable(hPanel, IDC_BONE_SETTINGS, boneSettings);
    Enable(hPanel, IDC_CAPTURE_START, captureStart);
    Enable(hPanel, IDC_CAPTURE_STOP, captureStop);
    Enable(hPanel, IDC_BONE_SETTINGS_RESET, reset);
    CheckDlgButton(hPanel, IDC_ACCELEROMETER, accelerometerOn ? BST_CHECKED : BST_UNCHECKED);
}

INT_PTR PanelDlgProc(HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_COMMAND) return FALSE;
    DRAVMCUtil& util = theUtil;
    switch (LOWORD(wParam)) {
        case IDC_BONE_SETTINGS:
            return OnBoneSettings(util, lParam);
        case IDC_BONE_SETTINGS_RESET:
            ResetDevice(util);
            return TRUE;
        case IDC_ACCELEROMETER:
            util.accelerometerOn = !util.accelerometerOn;
            ApplyAccelerometer(util);
            return FALSE;
        case IDC_CAPTURE_START:
            Start(util);
            return TRUE;
        case IDC_CAPTURE_STOP:
            StopCapture(util);
            return TRUE;
        default:
            return FALSE;
    }
}

void DiscardOnSceneChange(DRAVMCUtil& util) {
    if (util.captureState == Capturing) StopCapture(util);
    ResetSetup(util);
}
