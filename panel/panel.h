// The rollup page, its commands and enable rules, and the host
// notifications that discard a setup or close the library. Main thread.
#pragma once

#include "plugin/DRAVMCUtil.h"

INT_PTR PanelDlgProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Notifications 9, 7 and 24: stops a capture, then discards the setup.
void DiscardOnSceneChange(DRAVMCUtil& util);
