// The device's pad: character and view navigation, auto-key, set key and
// time stepping.
#pragma once

#include "plugin/DRAVMCUtil.h"

// Reads the newest pad event and turns it into rootRotation, rootOffset and
// queued host commands. Timer thread; never calls the host.
void HandleJoyPad(DRAVMCUtil& util);
// The host's active viewport when it is alive, else null. Main thread.
ViewExp* GetActiveView();
// Runs the queued pad commands in order and answers how many there were.
// Main thread (the capture loop).
std::size_t RunPadCommands(DRAVMCUtil& util);
