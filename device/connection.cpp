// Placeholder bodies until the device connection routines land.
#include "device/connection.h"

bool InitDvPdk(DRAVMCUtil&) { return false; }
bool AttachDrav(DRAVMCUtil&) { return false; }
void ApplyAccelerometer(DRAVMCUtil&) {}
void ResetDevice(DRAVMCUtil&) {}
void ShutDown(void*, NotifyInfo*) {}
bool CreateNnbMemData(DRAVMCUtil&) { return false; }
bool ApplyNnbMemData(DRAVMCUtil&) { return false; }
void ClearNnbData(DRAVMCUtil&) {}
bool StoreNnbData(DRAVMCUtil&, const void*, int32_t) { return false; }
