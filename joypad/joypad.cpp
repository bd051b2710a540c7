// Placeholder bodies until the pad routines land.
#include "joypad/joypad.h"

void HandleJoyPad(DRAVMCUtil&) {}
ViewExp* GetActiveView() { return nullptr; }
void RunPadCommands(DRAVMCUtil&) {}
