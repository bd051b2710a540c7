// The mapping saved in the scene: the class descriptor's class data is one
// chunk, id 2, holding a 4-byte signed length N (at least 1) and then the N
// bytes of NNB data exactly as the device library produced them.
#include <cstdlib>

#include "device/connection.h"
#include "plugin/DRAVMCUtil.h"
#include "plugin/plugin.h"

IOResult SaveNnbChunk(DRAVMCUtil& util, ISave* isave) {
    if (util.nnbData == nullptr || util.nnbSize < 1) return IO_OK;
    isave->BeginChunk(NNB_CHUNK_ID);
    ULONG written = 0;
    int32_t size = util.nnbSize;
    IOResult r = isave->Write(&size, sizeof(size), &written);
    if (r != IO_OK) return r;
    r = isave->Write(util.nnbData, static_cast<ULONG>(size), &written);
    if (r != IO_OK) return r;
    isave->EndChunk();
    return IO_OK;
}

IOResult LoadNnbChunk(DRAVMCUtil& util, ILoad* iload) {
    if (util.captureState == Capturing) StopCapture(util);
    ResetSetup(util);
    for (;;) {
        // IO_END is the end of the class data. Anything else but IO_OK is a
        // damaged file: it is passed on, so the host does not report the
        // scene as read, and the data of earlier chunks stays held.
        const IOResult opened = iload->OpenChunk();
        if (opened == IO_END) break;
        if (opened != IO_OK) return opened;
        if (iload->CurChunkID() == NNB_CHUNK_ID) {
            int32_t length = 0;
            ULONG read = 0;
            IOResult r = iload->Read(&length, sizeof(length), &read);
            if (r != IO_OK) return r;
            if (length < 1) return IO_ERROR;
            // A damaged scene must not make us reserve more than the chunk
            // can hold: a length past the chunk's end is refused before any
            // allocation. Deliberate and kept: a damaged length could
            // otherwise ask for up to 2 GiB before the read fails.
            if (static_cast<ULONGLONG>(length) > iload->CurChunkLengthLeft()) return IO_ERROR;
            auto* scratch = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length)));
            if (scratch == nullptr) return IO_ERROR;
            r = iload->Read(scratch, static_cast<ULONG>(length), &read);
            if (r != IO_OK) {
                std::free(scratch);
                return r;
            }
            // Without memory for the copy the data held before stays; the
            // load goes on.
            StoreNnbData(util, scratch, length);
            util.nnbFromScene = true;
            std::free(scratch);
            if (util.hPanel != nullptr) {
                PostMessageW(util.hPanel, WM_COMMAND, MAKEWPARAM(IDC_BONE_SETTINGS, 0), 1);
            }
        }
        iload->CloseChunk();
    }
    return IO_OK;
}
