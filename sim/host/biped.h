// Biped rigs of the host stand-in: the rig's track table and the biped
// controllers (part, body and footprint classes) answering I_BIPINTERFACE.
//
// Track table (track id: nodes, by link number):
//    0  body (centre of mass; the body controller)   link 0
//    1  pelvis                                        link 0
//    2  left hand                                     link 0
//    3  right hand                                    link 0
//    4  left arm: clavicle, upper arm, forearm        links 0, 1, 2
//    5  right arm: clavicle, upper arm, forearm       links 0, 1, 2
//    6  left foot                                     link 0
//    7  right foot                                    link 0
//    8  left leg: thigh, calf                         links 0, 1
//    9  right leg: thigh, calf                        links 0, 1
//   10  spine                                         links 0 .. n-1
//   11  neck                                          link 0
//   12  head                                          link 0
//   13  left toe                                      link 0
//   14  right toe                                     link 0
//   15  footprints (the footprint controller)         link 0
// The hands and feet are on tracks 2, 3, 6 and 7.
//
// Every controller of one rig shares the rig (BipedRig), so any of them
// answers for any node of the rig. A track has its own node; other nodes
// may answer a track without being its node (a twist or other part that
// moves with the track): asked for such a node, the interface answers the
// track, and asked for the track, its own node, which is not the node asked
// about. Main-thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "host/sdk.h"
#include "sim/host/controllers.h"

namespace sim {

class Node;

enum BipedTrack : int {
    BIP_TRACK_BODY = 0,
    BIP_TRACK_PELVIS = 1,
    BIP_TRACK_LHAND = 2,
    BIP_TRACK_RHAND = 3,
    BIP_TRACK_LARM = 4,
    BIP_TRACK_RARM = 5,
    BIP_TRACK_LFOOT = 6,
    BIP_TRACK_RFOOT = 7,
    BIP_TRACK_LLEG = 8,
    BIP_TRACK_RLEG = 9,
    BIP_TRACK_SPINE = 10,
    BIP_TRACK_NECK = 11,
    BIP_TRACK_HEAD = 12,
    BIP_TRACK_LTOE = 13,
    BIP_TRACK_RTOE = 14,
    BIP_TRACK_FOOTPRINTS = 15,
};

// The nodes of one rig by (track id, link): each track's own node, and the
// nodes that answer a track without being its node (members).
class BipedRig {
  public:
    // Records node as the own node of (track, link). False, recording
    // nothing, for a null node, a slot already taken or a node already in
    // the rig.
    bool Add(int track, int link, Node* node);
    // Records node as a member of (track, link): it answers that track,
    // whose own node stays the one Add gave it. False, recording nothing,
    // for a null node or a node already in the rig.
    bool Join(int track, int link, Node* node);
    Node* Find(int track, int link) const;  // the track's own node; null when absent
    // The slot a node of the rig answers (its own, or the one it joined);
    // false for any other node.
    bool Slot(const INode* node, int& track, int& link) const;
    const std::map<std::pair<int, int>, Node*>& Slots() const { return slots_; }
    // Members by node, with the slot each joined.
    const std::map<const Node*, std::pair<int, int>>& Members() const { return members_; }
    // Forgets the nodes gone() names (the host does so when nodes are
    // deleted).
    void RemoveIf(const std::function<bool(const Node*)>& gone);

  private:
    std::map<std::pair<int, int>, Node*> slots_;
    std::map<const Node*, std::pair<int, int>> members_;
};

// A biped controller: a PRSController of class BIPSLAVE_CONTROL_CLASS_ID,
// BIPBODY_CONTROL_CLASS_ID or FOOTPRINT_CLASS_ID that answers
// I_BIPINTERFACE for its rig.
//
// SetBipedRotation / SetBipedPosition set the node's world rotation (scale
// and position kept) or world position (rotation and scale kept) at t
// through the node's SetNodeTM path: keyed at t when setKey is TRUE or the
// host animates; otherwise the value is set without a key (the constant
// value, or, on a controller that has keys, a key at t: see PRSController).
// They write a track's own node: a member of a track, and a node that is
// not part of the rig, are ignored.
class BipedController : public PRSController, public IBipedInterface {
  public:
    BipedController(Class_ID cid, std::shared_ptr<BipedRig> rig, const Matrix3& value = Matrix3());
    void* GetInterface(ULONG id) override;

    const std::shared_ptr<BipedRig>& Rig() const { return rig_; }

    // IBipedInterface.
    INode* GetNode(int trackId, int link) override;
    BOOL GetIdLink(INode* node, int& trackId, int& link) override;
    void SetBipedPosition(const Point3& p, TimeValue t, INode* node, BOOL setKey) override;
    void SetBipedRotation(const Quat& q, TimeValue t, INode* node, BOOL setKey) override;

    // Calls of the two setters, for tests.
    int PositionSets() const { return positionSets_; }
    int RotationSets() const { return rotationSets_; }

  private:
    std::shared_ptr<BipedRig> rig_;
    int positionSets_ = 0;
    int rotationSets_ = 0;
};

// True for the three biped controller class ids.
bool IsBipedControllerClass(const Class_ID& cid);

}  // namespace sim
