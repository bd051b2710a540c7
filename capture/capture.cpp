// Placeholder bodies until the capture routines land.
#include "capture/capture.h"

void Start(DRAVMCUtil&) {}
void CaptureTimerProc(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}
void CaptureDrav(DRAVMCUtil&) {}
void UpdateRotateMatrix(DRAVMCUtil&) {}
void ApplyPose(DRAVMCUtil&) {}
void ApplyBonePose(DRAVMCUtil&, int) {}
bool ComputeNodeTM(DRAVMCUtil&, Matrix3&, int) { return false; }
void PoseToMatrix(DRAVMCUtil&, Matrix3&, int) {}
void SetBipedPose(DRAVMCUtil&, INode*, const Matrix3&, int) {}
