// Skeleton setup: the scene walk into the bone list, the bones' reference
// frames, and the character model with its bone mapping. Main thread.
#pragma once

#include <vector>

#include "plugin/DRAVMCUtil.h"

// The node user property that leaves a node and its whole subtree out of
// the skeleton ("dravolinExclude = true" in the node's properties; the root
// with it leaves out the whole scene). A state of its own, because the
// host's other node states have uses of their own: users freeze a skinned
// mesh so that they can pick bones through it, and that mesh must still be
// found for the skin's bind pose.
constexpr const MCHAR* kExcludeUserProperty = u"dravolinExclude";
// True when node has that property set to a true value.
bool IsExcludedNode(INode* node);

// Replaces boneList and meshNodes with a walk of the scene (depth-first
// pre-order from the root's children, excluded subtrees left out) and
// empties poseTable; every localTM is the identity.
void ScanBones(DRAVMCUtil& util);
// Appends node N (may be null) and its subtree to B and M; P is the parent
// index handed down (-1 at the top). Visits depth-first in pre-order with
// children in the host's order; iterative, so any depth of nesting is fine.
void ScanNode(std::vector<BoneRecord>& B, std::vector<INode*>& M, INode* N, int32_t P);
// Appends a record for N with parentIndex P and sets P to its index.
void AddBone(std::vector<BoneRecord>& B, INode* N, int32_t& P);
// True when boneList is empty or no longer matches a fresh walk of the
// scene (node identity and order). Changes nothing.
bool IsHierarchyChanged(DRAVMCUtil& util);
// Fills every bone's localTM: from the skin's bind pose where there is one,
// else from the scene at frameTime; a bone outside the skin whose localTM is
// not flagged identity keeps it.
void ComputeBoneFrames(DRAVMCUtil& util);
// "Bone Settings...": builds the character model when the skeleton changed
// and maps it (mapping window when withWindow, else held NNB data). Ends in
// SetupCompleted, or in NotSet through ResetSetup.
void Setup(DRAVMCUtil& util, bool withWindow);

// The UTF-8 form of a node name as the device library takes it: at most 127
// bytes, cut on a character boundary, zero-terminated in a 128-byte buffer.
constexpr int kBoneNameBufferSize = 128;
