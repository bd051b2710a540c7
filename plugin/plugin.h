// The module's entry point, exports and class descriptor.
#pragma once

#include "host/host.h"
#include "plugin/resource.h"

class DRAVMCUtil;

extern HINSTANCE hInstance;

class DRAVMCUtilClassDesc : public ClassDesc {
  public:
    int IsPublic() override;
    void* Create(BOOL loading = FALSE) override;
    const MCHAR* ClassName() override;
    SClass_ID SuperClassID() override;
    Class_ID ClassID() override;
    const MCHAR* Category() override;
    BOOL NeedsToSave() override;
    IOResult Save(ISave* isave) override;
    IOResult Load(ILoad* iload) override;
};

extern DRAVMCUtilClassDesc theClassDesc;

// Writes util's NNB data as the class data chunk (id 2: a 4-byte length,
// then the data); writes nothing when no data is held.
IOResult SaveNnbChunk(DRAVMCUtil& util, ISave* isave);
// Reads the class data: stops a capture, discards the setup, keeps the NNB
// data of each chunk 2 and posts "Bone Settings..." to an open panel.
IOResult LoadNnbChunk(DRAVMCUtil& util, ILoad* iload);

constexpr Class_ID DRAVMCUTIL_CLASS_ID(0x0ce24c63, 0x322f784f);
constexpr USHORT NNB_CHUNK_ID = 2;

extern "C" {
BOOL DllMain(HINSTANCE hinstDLL, ULONG fdwReason, void* lpvReserved);
const MCHAR* LibDescription();
int LibNumberClasses();
ClassDesc* LibClassDesc(int i);
ULONG LibVersion();
#ifndef _WIN32
const ResourceTable* DvModuleResources();
#endif
}
