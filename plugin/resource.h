/* The module's resource identifiers and the panel's layout: the one source
 * of both the resource script (resources.rc, Windows) and the resource table
 * (resources.cpp, Linux). Preprocessor definitions only, so the resource
 * compiler reads it as well as the C++ compiler. */
#ifndef PLUGIN_RESOURCE_H
#define PLUGIN_RESOURCE_H

#define IDS_LIBDESCRIPTION 113
#define IDD_PANEL 103
#define IDC_BONE_SETTINGS 1000
#define IDC_BONE_SETTINGS_RESET 1002
#define IDC_ACCELEROMETER 1006
#define IDC_CAPTURE_START 1007
#define IDC_CAPTURE_STOP 1008
#define IDC_STATUS_TEXT 1056

/* String 113, the module's description. It names the plug-in only: the
 * description says what the module is, not whose host it runs in. */
#define DV_DESCRIPTION_TEXT "DRAVOLIN Motion Capture"

/* Dialog 103, the utility panel: an extended template in dialog units. */
#define DV_PANEL_STYLE (WS_CHILD | DS_SETFONT)
#define DV_PANEL_WIDTH 108
#define DV_PANEL_HEIGHT 133
#define DV_PANEL_FONT "MS Sans Serif"
#define DV_PANEL_FONT_POINTS 8

#define DV_BUTTON_STYLE (WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON)
#define DV_CHECKBOX_STYLE (WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX)
#define DV_TEXT_STYLE (WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT)

/* The panel's controls in template (tab) order, one X(kind, id, text, style,
 * x, y, width, height) each; kind is PUSH (push button), CHECK (check box)
 * or TEXT (static text). */
#define DV_PANEL_CONTROLS(X)                                                                \
    X(PUSH, IDC_BONE_SETTINGS, "Bone Settings...", DV_BUTTON_STYLE, 8, 42, 92, 14)          \
    X(PUSH, IDC_CAPTURE_START, "Capture Start", DV_BUTTON_STYLE, 8, 6, 92, 14)              \
    X(PUSH, IDC_CAPTURE_STOP, "Capture Stop", DV_BUTTON_STYLE, 8, 24, 92, 14)               \
    X(TEXT, IDC_STATUS_TEXT, "", DV_TEXT_STYLE, 10, 113, 86, 11)                            \
    X(PUSH, IDC_BONE_SETTINGS_RESET, "Bone Settings Reset", DV_BUTTON_STYLE, 8, 60, 92, 14) \
    X(CHECK, IDC_ACCELEROMETER, "Accelerometer", DV_CHECKBOX_STYLE, 13, 78, 78, 14)

#endif
