// Placeholder bodies until the skeleton routines land.
#include "skeleton/skeleton.h"

void ScanBones(DRAVMCUtil&) {}
void ScanNode(std::vector<BoneRecord>&, std::vector<INode*>&, INode*, int32_t) {}
void AddBone(std::vector<BoneRecord>&, INode*, int32_t&) {}
bool IsHierarchyChanged(DRAVMCUtil&) { return true; }
void ComputeBoneFrames(DRAVMCUtil&) {}
void Setup(DRAVMCUtil&, bool) {}
