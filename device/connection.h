// Device connection: starting the device library, finding and attaching a
// device, the accelerometer, reset, shut-down, and moving NNB data between
// the library and the utility object. Main thread.
#pragma once

#include "plugin/DRAVMCUtil.h"

// Starts the library and checks that a device is connected; shows the
// "Connect valid DRAVOLIN" message box and answers false otherwise.
bool InitDvPdk(DRAVMCUtil& util);
// Attaches a device to util.characterHandle (the one already attached
// first, else the first usable index), then applies the accelerometer.
bool AttachDrav(DRAVMCUtil& util);
// Switches the attached device's accelerometer as accelerometerOn says.
// Reports nothing.
void ApplyAccelerometer(DRAVMCUtil& util);
// "Bone Settings Reset": drops the NNB data, detaches, NotSet, pad off.
void ResetDevice(DRAVMCUtil& util);
// Host shut-down notification: stops a capture, then finalises the library.
void ShutDown(void* param, NotifyInfo* info);
// Reads the model's mapping into nnbData/nnbSize. False on a library error.
bool CreateNnbMemData(DRAVMCUtil& util);
// Hands held NNB data to the model; true when there is none or it loaded.
bool ApplyNnbMemData(DRAVMCUtil& util);
// Releases nnbData; nnbSize 0.
void ClearNnbData(DRAVMCUtil& util);
// Replaces the held data with a copy of bytes; no bytes or a length below 1
// change nothing. False only when no buffer could be allocated (nothing
// changed then).
bool StoreNnbData(DRAVMCUtil& util, const void* bytes, int32_t length);
