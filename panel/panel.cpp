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

// True when node is a bone of the setup or an ancestor of one. Every node of
// the bone list is alive here: the host notifies before it frees, and this
// notification stays registered for as long as the list names nodes, so an
// earlier deletion of one of them has emptied the list.
bool IsBoneOrAncestor(DRAVMCUtil& util, INode* node) {
    for (const BoneRecord& rec : util.boneList) {
        for (INode* n = rec.node; n != nullptr; n = n->GetParentNode()) {
            if (n == node) return true;
        }
    }
    return false;
}

// A node is about to be deleted. Losing a bone, or a node above one, leaves
// the setup pointing at a freed node: a running capture stops and the setup
// is discarded, as for a scene change.
void OnPreDeleteNode(void*, NotifyInfo* info) {
    INode* node = info != nullptr ? static_cast<INode*>(info->callParam) : nullptr;
    if (node != nullptr && IsBoneOrAncestor(theUtil, node)) DiscardOnSceneChange(theUtil);
}

struct Registration {
    NOTIFYPROC proc;
    int code;
};

// The scene changes and the shut-down: registered at every opening of the
// page and unregistered at its closing, in this order; a capture that runs
// on with the page closed keeps them until it ends, so that it never
// outlives its scene.
constexpr Registration kSceneRegistrations[] = {
    {OnPreFileOpen, NOTIFY_PRE_FILE_OPEN},
    {OnPreNewScene, NOTIFY_PRE_NEW_SCENE},
    {OnPreImport, NOTIFY_PRE_IMPORT},
    {ShutDown, NOTIFY_HOST_SHUTDOWN},
};

// Node deletion: as long as the scene ones, and besides for as long as a
// setup holds bones with the page closed. Without it a bone deleted then
// would go unnoticed until the next opening, and the bone list would name a
// freed node (a new node at the same address in the same place would even
// pass the hierarchy check as the old bone).
constexpr Registration kDeletionRegistration = {OnPreDeleteNode, NOTIFY_PRE_DELETE_NODE};

// The callbacks act on theUtil whatever they are given; theUtil is also the
// parameter, so unregistering finds the same entries.
void Register(const Registration& r, bool on) {
    if (on) {
        RegisterNotification(r.proc, &theUtil, r.code);
    } else {
        UnRegisterNotification(r.proc, &theUtil, r.code);
    }
}

void HearScene(DRAVMCUtil& util, bool on) {
    if (util.hearsScene == on) return;
    for (const Registration& r : kSceneRegistrations) Register(r, on);
    util.hearsScene = on;
}

void HearDeletions(DRAVMCUtil& util, bool on) {
    if (util.hearsDeletions == on) return;
    Register(kDeletionRegistration, on);
    util.hearsDeletions = on;
}

// While a setup or a capture runs, the page's buttons that the enable rules
// disable cannot be clicked; such a command can only come from a post that
// a modal loop (a message box, the mapping window, the capture loop's pump)
// dispatches, and each would nest work inside the running one: a second
// setup, a capture whose ticks wait on the mapping window's library call, or
// a state change under the running routine. They are ignored.
bool IgnoredWhileBusy(const DRAVMCUtil& util, int id) {
    switch (util.captureState) {
        case SetupStarted:
            return id == IDC_BONE_SETTINGS || id == IDC_BONE_SETTINGS_RESET ||
                   id == IDC_CAPTURE_START || id == IDC_CAPTURE_STOP;
        case Capturing:
            return id == IDC_BONE_SETTINGS || id == IDC_BONE_SETTINGS_RESET ||
                   id == IDC_CAPTURE_START;
        default:
            return false;
    }
}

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
    if (captureState == SetupStarted) {
        // Opened from a modal loop inside a running setup: that setup owns
        // the bone list, and waiting scene data waits for the next attempt.
    } else if (nnbFromScene) {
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
    ListenToHost(*this);
}

void DRAVMCUtil::EndEditParams(Interface* ip_, IUtil*) {
    // Without the page: what a running capture or a held setup still needs
    // stays registered.
    HWND page = hPanel;
    hPanel = nullptr;
    ListenToHost(*this);
    Interface* host = ip_ != nullptr ? ip_ : ip;
    if (host != nullptr && page != nullptr) host->DeleteRollupPage(page);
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

void ListenToHost(DRAVMCUtil& util) {
    const bool scene = util.hPanel != nullptr || util.captureState == Capturing;
    HearScene(util, scene);
    HearDeletions(util, scene || !util.boneList.empty());
}

void StopListeningToHost(DRAVMCUtil& util) {
    HearScene(util, false);
    HearDeletions(util, false);
}

INT_PTR PanelDlgProc(HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_COMMAND) return FALSE;
    DRAVMCUtil& util = theUtil;
    if (IgnoredWhileBusy(util, LOWORD(wParam))) return FALSE;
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
