// Placeholder bodies until the panel lands.
#include "panel/panel.h"

void DRAVMCUtil::BeginEditParams(Interface* ip_, IUtil* iu_) {
    ip = ip_;
    iu = iu_;
}
void DRAVMCUtil::EndEditParams(Interface*, IUtil*) {}
void DRAVMCUtil::SelectionSetChanged(Interface*, IUtil*) {}
INT_PTR PanelDlgProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
void DiscardOnSceneChange(DRAVMCUtil&) {}
