// Device connection: the library's start, device discovery and attachment,
// the accelerometer, reset, shut-down, and the NNB data buffer.
//
// Every library call goes through DvPdkCall, which holds util.deviceMutex:
// the timer thread of a running capture calls the library too.
#include "device/connection.h"

#include <cstdlib>
#include <cstring>

#include "device/DvPdkCall.h"

namespace {

constexpr UINT kBoxStyle = MB_OK | MB_ICONEXCLAMATION;
constexpr const MCHAR* kConnectCaption = u"Connect valid DRAVOLIN";

// Message boxes belong to the host's main window; before the panel has
// ever been opened there is no interface and the box has no owner.
HWND BoxOwner(DRAVMCUtil& util) {
    return util.ip ? util.ip->GetMAXHWnd() : nullptr;
}

bool IsHandle(DvPdkHandle h) {
    return h != DVPDK_NO_HANDLE;
}

}  // namespace

bool InitDvPdk(DRAVMCUtil& util) {
    DvPdkResult rc = DvPdkCall(util, DvPdkInit);
    if (rc != 0) {
        DebugPrint(u"[InitDvPdk()] DvPdkInit (%d)\n", rc);
        MessageBoxW(BoxOwner(util), u"DRAVOLIN device was not initialized", kConnectCaption,
                    kBoxStyle);
        return false;
    }
    int32_t count = 0;
    rc = DvPdkCall(util, DvPdkDravGetNumOfHandle, &count);
    if (rc != 0) {
        DebugPrint(u"[InitDvPdk()] DvPdkDravGetNumOfHandle (%d)\n", rc);
        MessageBoxW(BoxOwner(util), u"No DRAVOLIN device", kConnectCaption, kBoxStyle);
        return false;
    }
    // A negative count is as good as none. Deliberate and kept: taken as a
    // count it would pass the check with no device to attach.
    if (count <= 0) {
        MessageBoxW(BoxOwner(util), u"No DRAVOLIN device", kConnectCaption, kBoxStyle);
        return false;
    }
    // Asking for every handle lets the library open each device; neither
    // the codes nor the handles matter here.
    for (int32_t i = 0; i < count; ++i) {
        DvPdkHandle device = DVPDK_NO_HANDLE;
        (void)DvPdkCall(util, DvPdkDravGetHandle, i, &device);
    }
    return true;
}

bool AttachDrav(DRAVMCUtil& util) {
    int32_t count = 0;
    DvPdkResult rc = DvPdkCall(util, DvPdkDravGetNumOfHandle, &count);
    if (rc != 0) {
        DebugPrint(u"[AttachDrav()] DvPdkDravGetHandle (%d) num:%d\n", rc, count);
        return false;
    }
    // A negative count is none here too.
    if (count <= 0) {
        DebugPrint(u"[AttachDrav()] Error! no DRAV device was detected.\n");
        return false;
    }

    // A device already driving the model is attached again first.
    DvPdkHandle device = DVPDK_NO_HANDLE;
    (void)DvPdkCall(util, DvPdkCharacterGetDravHandle, util.characterHandle, &device);
    if (IsHandle(device) &&
        DvPdkCall(util, DvPdkDravAttachInitPoseModel, device, util.characterHandle) == 0) {
        ApplyAccelerometer(util);
        return true;
    }

    // Otherwise the first index that answers a handle. The variable is not
    // preset again, so a handle found above stays the fallback.
    bool found = false;
    for (int32_t i = 0; i < count; ++i) {
        rc = DvPdkCall(util, DvPdkDravGetHandle, i, &device);
        if (rc == 0 && IsHandle(device)) {
            found = true;
            break;
        }
    }
    if (!found && !IsHandle(device)) {
        DebugPrint(u"[AttachDrav()] DvPdkDravGetHandle (%d)\n", rc);
        return false;
    }
    rc = DvPdkCall(util, DvPdkDravAttachInitPoseModel, device, util.characterHandle);
    if (rc != 0) {
        DebugPrint(u"[AttachDrav()] DvPdkDravAttachInitPoseModel (%d)\n", rc);
        return false;
    }
    ApplyAccelerometer(util);
    return true;
}

void ApplyAccelerometer(DRAVMCUtil& util) {
    if (!IsHandle(util.characterHandle)) return;
    DvPdkHandle device = DVPDK_NO_HANDLE;
    DvPdkResult rc = DvPdkCall(util, DvPdkCharacterGetDravHandle, util.characterHandle, &device);
    if (rc != 0 || !IsHandle(device)) return;
    (void)DvPdkCall(util, DvPdkEnableAccelerometer, device,
                    static_cast<int32_t>(util.accelerometerOn.load() ? 1 : 0));
}

void ResetDevice(DRAVMCUtil& util) {
    ClearNnbData(util);
    // The detach takes the model's handle: the library knows which device
    // drives it.
    DvPdkResult rc = DvPdkCall(util, DvPdkDravDetachModel, util.characterHandle);
    if (rc != 0) DebugPrint(u"[ResetDevice()] DvPdkDravDetachModel (%d) \n", rc);
    util.captureState = NotSet;
    util.SelectionSetChanged(util.ip, util.iu);
    (void)DvPdkCall(util, DvPdkJoyPadTerminate);
}

void ShutDown(void* /*param*/, NotifyInfo* /*info*/) {
    if (theUtil.captureState == Capturing) StopCapture(theUtil);
    DvPdkResult rc = DvPdkCall(theUtil, DvPdkFinal);
    if (rc != 0) DebugPrint(u"[ShutDown()] DvPdkFinal (%d)\n", rc);
}

bool CreateNnbMemData(DRAVMCUtil& util) {
    ClearNnbData(util);
    int32_t length = 0;
    DvPdkResult rc = DvPdkCall(util, DvPdkNnbSaveToMem, util.characterHandle, 1, nullptr, &length);
    if (rc != 0) {
        DebugPrint(u"[CreateNnbMemData()] DvPdkNnbSaveToMem (%d) size:%d\n", rc, length);
        return false;
    }
    if (length <= 0) return true;  // nothing to keep; not an error

    const int32_t capacity = length;
    auto* buffer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity)));
    if (buffer == nullptr) return true;  // no memory: nothing held, as with no data
    rc = DvPdkCall(util, DvPdkNnbSaveToMem, util.characterHandle, 1, static_cast<void*>(buffer),
                   &length);
    if (rc != 0) {
        DebugPrint(u"[CreateNnbMemData()] DvPdkNnbSaveToMem (%d) size:%d\n", rc, length);
        std::free(buffer);
        return false;
    }
    // The length written can never exceed the buffer; a library that says
    // otherwise is not believed beyond what was allocated.
    if (length > capacity) length = capacity;
    if (length <= 0) {
        std::free(buffer);
        return true;
    }
    util.nnbData = buffer;
    util.nnbSize = length;
    return true;
}

bool ApplyNnbMemData(DRAVMCUtil& util) {
    if (util.nnbData == nullptr || util.nnbSize < 1) return true;
    DvPdkResult rc = DvPdkCall(util, DvPdkNnbLoadFromMem, util.characterHandle,
                               static_cast<const void*>(util.nnbData), util.nnbSize);
    if (rc != 0) {
        DebugPrint(u"[ApplyNnbMemData()] DvPdkNnbLoadFromMem failed. (%d)\n", rc);
        return false;
    }
    return true;
}

void ClearNnbData(DRAVMCUtil& util) {
    std::free(util.nnbData);
    util.nnbData = nullptr;
    util.nnbSize = 0;
}

bool StoreNnbData(DRAVMCUtil& util, const void* bytes, int32_t length) {
    if (bytes == nullptr || length < 1) return true;
    auto* buffer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length)));
    if (buffer == nullptr) return false;
    std::memcpy(buffer, bytes, static_cast<size_t>(length));
    ClearNnbData(util);
    util.nnbData = buffer;
    util.nnbSize = length;
    return true;
}
