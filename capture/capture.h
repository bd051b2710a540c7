// Capture: the main-thread capture loop, the tick's pose sampling, and
// writing poses into scene nodes.
#pragma once

#include "plugin/DRAVMCUtil.h"

// "Capture Start": checks, starts the 50 ms timer and the pad, and runs the
// capture loop until captureState is no longer Capturing. Main thread.
void Start(DRAVMCUtil& util);
// The timer callback: runs CaptureDrav on theUtil. Timer thread.
void CaptureTimerProc(UINT timerId, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2);
// One tick: the button (pause), the pose copy, the table, the pad.
void CaptureDrav(DRAVMCUtil& util);
// Refreshes poseTable from the character model; raises poseDirty.
void UpdateRotateMatrix(DRAVMCUtil& util);
// Writes every bone's sampled rotation into its scene node. Main thread.
void ApplyPose(DRAVMCUtil& util);
void ApplyBonePose(DRAVMCUtil& util, int i);
bool ComputeNodeTM(DRAVMCUtil& util, Matrix3& out, int i);
void PoseToMatrix(DRAVMCUtil& util, Matrix3& out, int i);
void SetBipedPose(DRAVMCUtil& util, INode* node, const Matrix3& tm, int i);
