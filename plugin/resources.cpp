// The module's resources: the description string and the panel's dialog.
#include "plugin/plugin.h"

#define DV_EXPORT __attribute__((visibility("default")))

namespace {

constexpr WORD kLangEnUs = 1033;
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

constexpr ResString kStrings[] = {
    {IDS_LIBDESCRIPTION, kLangEnUs, u"DRAVOLIN Motion Capture (Autodesk)"},
};

// In template (tab) order.
constexpr ResDialogItem kPanelItems[] = {
    {IDC_BONE_SETTINGS, ResControlKind::PushButton, kChild | WS_TABSTOP | BS_PUSHBUTTON,
     u"Bone Settings...", 8, 42, 92, 14},
    {IDC_CAPTURE_START, ResControlKind::PushButton, kChild | WS_TABSTOP | BS_PUSHBUTTON,
     u"Capture Start", 8, 6, 92, 14},
    {IDC_CAPTURE_STOP, ResControlKind::PushButton, kChild | WS_TABSTOP | BS_PUSHBUTTON,
     u"Capture Stop", 8, 24, 92, 14},
    {IDC_STATUS_TEXT, ResControlKind::StaticText, kChild | WS_GROUP | SS_LEFT, u"", 10, 113, 86,
     11},
    {IDC_BONE_SETTINGS_RESET, ResControlKind::PushButton, kChild | WS_TABSTOP | BS_PUSHBUTTON,
     u"Bone Settings Reset", 8, 60, 92, 14},
    {IDC_ACCELEROMETER, ResControlKind::CheckBox, kChild | WS_TABSTOP | BS_AUTOCHECKBOX,
     u"Accelerometer", 13, 78, 78, 14},
};

constexpr ResDialog kDialogs[] = {
    {IDD_PANEL, kLangEnUs, true, WS_CHILD | DS_SETFONT, nullptr, u"MS Sans Serif", 8, 108, 133,
     kPanelItems, sizeof(kPanelItems) / sizeof(kPanelItems[0])},
};

constexpr ResourceTable kResources = {
    kStrings,
    sizeof(kStrings) / sizeof(kStrings[0]),
    kDialogs,
    sizeof(kDialogs) / sizeof(kDialogs[0]),
};

}  // namespace

extern "C" DV_EXPORT const ResourceTable* DvModuleResources() {
    return &kResources;
}
