// The module's resources on Linux, as the table the Windows stand-in reads:
// the description string and the panel's dialog. Identifiers, texts and
// layout come from resource.h, which the Windows resource script shares.
#include "plugin/plugin.h"

#define DV_EXPORT __attribute__((visibility("default")))

namespace {

constexpr WORD kLangEnUs = 1033;

constexpr ResString kStrings[] = {
    {IDS_LIBDESCRIPTION, kLangEnUs, u"" DV_DESCRIPTION_TEXT},
};

#define DV_KIND_PUSH ResControlKind::PushButton
#define DV_KIND_CHECK ResControlKind::CheckBox
#define DV_KIND_TEXT ResControlKind::StaticText
#define DV_ITEM(kind, id, text, style, x, y, cx, cy) \
    {id, DV_KIND_##kind, style, u"" text, x, y, cx, cy},

// In template (tab) order.
constexpr ResDialogItem kPanelItems[] = {DV_PANEL_CONTROLS(DV_ITEM)};

constexpr ResDialog kDialogs[] = {
    {IDD_PANEL, kLangEnUs, true, DV_PANEL_STYLE, nullptr, u"" DV_PANEL_FONT, DV_PANEL_FONT_POINTS,
     DV_PANEL_WIDTH, DV_PANEL_HEIGHT, kPanelItems, sizeof(kPanelItems) / sizeof(kPanelItems[0])},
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
