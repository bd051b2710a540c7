// The scene chunk of the class descriptor's Save and Load. Until the chunk
// format is in, nothing is written or read and both answer IO_OK.
#include "plugin/DRAVMCUtil.h"

IOResult SaveNnbChunk(DRAVMCUtil& util, ISave* isave);
IOResult LoadNnbChunk(DRAVMCUtil& util, ILoad* iload);

IOResult SaveNnbChunk(DRAVMCUtil& util, ISave* isave) {
    (void)util;
    (void)isave;
    return IO_OK;
}

IOResult LoadNnbChunk(DRAVMCUtil& util, ILoad* iload) {
    (void)util;
    (void)iload;
    return IO_OK;
}
