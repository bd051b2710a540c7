// The rollup page, its commands and enable rules, and the host
// notifications that discard a setup or close the library. Main thread.
#pragma once

#include "plugin/DRAVMCUtil.h"

INT_PTR PanelDlgProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Notifications 9, 7 and 24, and the deletion of a bone or of a node above
// one: stops a capture, then discards the setup.
void DiscardOnSceneChange(DRAVMCUtil& util);
// ListenToHost and StopListeningToHost (plugin/DRAVMCUtil.h) are defined
// here, with the callbacks they register.
