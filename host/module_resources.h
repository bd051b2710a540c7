// Module resources on Linux. A Linux module carries its resources as one
// exported table, found by the resource functions through the module handle:
// every module exports `DvModuleResources` returning it. A Windows module
// carries real resources, compiled from a resource script; there the host
// stand-in uses only ResControlKind, to describe a dialog's controls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/win32.h"

enum class ResControlKind : std::uint8_t { PushButton, CheckBox, StaticText };

struct ResString {
    UINT id;
    WORD language;
    const char16_t* text;
};

struct ResDialogItem {
    WORD id;
    ResControlKind kind;
    DWORD style;  // WS_* | BS_* / SS_* bits
    const char16_t* text;
    short x, y, cx, cy;  // dialog units
};

struct ResDialog {
    UINT id;
    WORD language;
    bool extended;  // extended template form
    DWORD style;
    const char16_t* caption;  // null: no caption
    const char16_t* fontName;
    WORD pointSize;
    short cx, cy;  // dialog units
    const ResDialogItem* items;
    std::size_t itemCount;
};

struct ResourceTable {
    const ResString* strings;
    std::size_t stringCount;
    const ResDialog* dialogs;
    std::size_t dialogCount;
};

using ModuleResourcesFn = const ResourceTable* (*)();
inline constexpr const char* kModuleResourcesExport = "DvModuleResources";
