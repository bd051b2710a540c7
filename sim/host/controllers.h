// Transform controllers of the host stand-in.
//
// A PRSController holds a node's local transform (relative to its parent)
// either as one constant value or as keys. A key stores the whole local
// transform at its time, both as the matrix and as its affine parts, so a
// value read at a key time is exactly the matrix that was keyed. Between two
// keys the parts are interpolated: position and scale linearly, rotation and
// stretch rotation by slerp; the mirroring sign is that of the earlier key.
// Before the first key and after the last the nearest key holds.
//
// Every change (constant value, key added, moved, removed) invalidates the
// cached world transforms of the subtrees of the nodes that use the
// controller (scene.h). Main-thread only.
#pragma once

#include <deque>
#include <vector>

#include "host/sdk.h"

namespace sim {

class Node;

// Class id of the stand-in's position/rotation/scale controller.
constexpr Class_ID SIM_PRS_CONTROL_CLASS_ID(0x51d0c001, 0x0001);

struct PRSKey {
    TimeValue time = 0;
    Matrix3 value;  // the local transform at time
};

// A controller's keys, sorted by time. Kept in blocks of a few keys each
// rather than in one array: a take recorded into thousands of nodes at once
// adds a key to every node at every pose, and an array would move all of a
// node's keys each time it grows, for every node at the same pose (tens of
// milliseconds at 10,000 bones); a block is only ever added. The blocks also
// hold little spare room (bench/ measures the bytes a recorded key takes).
using PRSKeys = std::deque<PRSKey>;

class PRSController : public Control {
  public:
    // cid is what ClassID answers; any class id may be given (a mesh with a
    // footprint-class controller that is not a biped, for example). Only the
    // biped controllers (biped.h) answer I_BIPINTERFACE.
    explicit PRSController(Class_ID cid = SIM_PRS_CONTROL_CLASS_ID,
                           const Matrix3& value = Matrix3());
    ~PRSController() override = default;
    // The owner list belongs to the nodes: a copy would answer for them.
    PRSController(const PRSController&) = delete;
    PRSController& operator=(const PRSController&) = delete;

    Class_ID ClassID() override { return classId_; }
    SClass_ID SuperClassID() override { return CTRL_MATRIX3_CLASS_ID; }
    BOOL TestAFlag(DWORD mask) override {
        (void)mask;
        return FALSE;
    }

    // The local transform at t. valid, when given, is narrowed to the span
    // over which that value holds (FOREVER for a constant, the key's own
    // time between two keys).
    Matrix3 Evaluate(TimeValue t, Interval* valid = nullptr) const;

    // Replaces the constant value; kept keys stay and still win.
    void SetConstant(const Matrix3& value);
    const Matrix3& Constant() const { return constant_; }

    // Keys: SetKey adds a key at t or replaces the one there; RemoveKey
    // gives false when there is no key at t. Keys stay sorted by time.
    void SetKey(TimeValue t, const Matrix3& value);
    bool RemoveKey(TimeValue t);
    void ClearKeys();
    const PRSKeys& Keys() const { return keys_; }
    int NumKeys() const { return static_cast<int>(keys_.size()); }
    bool HasKeyAt(TimeValue t) const;

    // Writes a local value at t: with key or when the controller already
    // has keys, keys it at t (a keyed track has no value of its own between
    // keys); otherwise replaces the constant value.
    void SetValue(TimeValue t, const Matrix3& value, bool key);

    // The nodes whose transform this controller gives (Node keeps this up
    // to date); a change of value invalidates their subtrees.
    void AddOwner(Node* node);
    void RemoveOwner(Node* node);

  private:
    void Changed();

    Class_ID classId_;
    Matrix3 constant_;
    PRSKeys keys_;
    // Nearly always one node: it is kept in place, others in the vector.
    Node* owner_ = nullptr;
    std::vector<Node*> moreOwners_;
};

// Interpolation helpers, exposed for tests and the scene file code.
// Slerp from a to b by u in [0, 1], along the shorter arc; unit output.
Quat SlerpQuat(const Quat& a, const Quat& b, float u);
// The matrix of affine parts (the inverse of decomp_affine).
Matrix3 ComposeAffine(const AffineParts& parts);
// The local transform between two keyed matrices by u in [0, 1].
Matrix3 InterpolateTM(const Matrix3& a, const Matrix3& b, float u);

}  // namespace sim
