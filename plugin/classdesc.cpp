// The class descriptor: one public utility class whose Create always hands
// out the static utility object.
#include "plugin/DRAVMCUtil.h"
#include "plugin/plugin.h"

// Describes the plug-in's one class to the host and passes the saving and loading of its class
// data to the chunk functions, which work on the shared theUtil.
DRAVMCUtilClassDesc theClassDesc;

namespace {
constexpr const MCHAR* kClassName = u"DRAVOLIN Plugin";
}  // namespace

int DRAVMCUtilClassDesc::IsPublic() {
    return 1;
}

void* DRAVMCUtilClassDesc::Create(BOOL loading) {
    (void)loading;
    // The cast comes before the conversion to void*, which drops the type, so the address is that
    // of the UtilityObj base.
    return static_cast<UtilityObj*>(&theUtil);
}

const MCHAR* DRAVMCUtilClassDesc::ClassName() {
    return kClassName;
}

SClass_ID DRAVMCUtilClassDesc::SuperClassID() {
    return UTILITY_CLASS_ID;
}

Class_ID DRAVMCUtilClassDesc::ClassID() {
    return DRAVMCUTIL_CLASS_ID;
}

const MCHAR* DRAVMCUtilClassDesc::Category() {
    return kClassName;
}

BOOL DRAVMCUtilClassDesc::NeedsToSave() {
    // Holds even with no NNB data; SaveNnbChunk then writes no chunk and returns IO_OK.
    return TRUE;
}

IOResult DRAVMCUtilClassDesc::Save(ISave* isave) {
    return SaveNnbChunk(theUtil, isave);
}

IOResult DRAVMCUtilClassDesc::Load(ILoad* iload) {
    return LoadNnbChunk(theUtil, iload);
}
