// The device-library stand-in (libDvPdkDll.so) as a whole, for tests and the
// command-line host. Not part of device/dvpdk.h: the system never includes it.
//
// The lock. The library keeps its state behind one internal lock, so that
// its control interface (these headers) may change the virtual devices from
// any thread while the system's calls run, as a physical device changes under
// the real library:
// - every C operation of device/dvpdk.h holds it for its whole body, but
//   for the stretches where mapping_window.h and faults.h say it lets go;
// - every control function holds it for its own duration only, and none
//   holds it while it calls out, except the clock given to SetClock
//   (devices.h), which is called with it held and must not call back in.
//
// One call at a time. The lock guards the library's state, not its callers:
// like the real library, the stand-in is not thread-safe for the C
// operations. Two of them in flight at once, from any threads, print both
// calls on stderr and abort the process, as overlapping calls would corrupt
// the real library; the caller's own mutex is what keeps them apart. The one
// exception is the mapping window: the work its message loop dispatches on
// the window's own thread may call in (the window waits for the user then).
// The control functions are not C operations and may run at any moment.
#pragma once

namespace simdv {

// Back to the state of a fresh process: not initialised, no devices, no
// models, pad off, no scripted faults (faults.h says what becomes of the
// calls they touch), counts zero, automatic mapper, real clock. Handles stay
// unique for the process.
void Reset();
bool IsInitialised();
bool IsConnected();  // initialised and not disconnected

}  // namespace simdv
