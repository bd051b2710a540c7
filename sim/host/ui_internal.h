// Links between the main-thread side's source files: what the Linux side
// (ui.cpp) and the Windows side (ui_windows.cpp) share, in ui_common.cpp.
// Not for tests.
#pragma once

#include "sim/host/ui.h"

namespace sim::ui::detail {

// The next scripted message-box answer, taken from the queue, or
// `otherwise` when none is queued. Any thread.
int TakeScriptedAnswer(int otherwise);

// Keeps the record of a box that was shown (and prints it when asked to).
// Any thread.
void RecordMessageBox(MessageBoxRecord record);

// Forgets the box records and the queued answers (part of Reset).
void ResetMessageBoxes();

// Posts the panel's request to close the open utility to the main thread's
// queue; each side's own queue does it.
void PostCloseUtility();

}  // namespace sim::ui::detail
