// Position/rotation/scale controllers with keys.
#include "sim/host/controllers.h"

#include <algorithm>
#include <cmath>

#include "sim/host/scene.h"

namespace sim {

// Expects unit quaternions, since their dot product is taken as the cosine of the angle between
// them. Negating b when the dot is negative keeps the same rotation but takes the shorter way
// round.
Quat SlerpQuat(const Quat& a, const Quat& b, float u) {
    float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    Quat bb = b;
    if (dot < 0.0f) {  // the shorter arc
        dot = -dot;
        bb = Quat(-b.x, -b.y, -b.z, -b.w);
    }
    float wa = 1.0f - u;
    float wb = u;
    // Near-equal quaternions keep the linear weights, because sin(theta) in the divisor would
    // approach zero; Normalize below restores unit length. Otherwise, with dot 0.5 (theta 60
    // degrees) and u 0.5, both weights are sin 30 / sin 60, about 0.577.
    if (dot < 0.9995f) {
        const float theta = std::acos(std::clamp(dot, -1.0f, 1.0f));
        const float s = std::sin(theta);
        wa = std::sin((1.0f - u) * theta) / s;
        wb = std::sin(u * theta) / s;
    }
    Quat r(wa * a.x + wb * bb.x, wa * a.y + wb * bb.y, wa * a.z + wb * bb.z, wa * a.w + wb * bb.w);
    r.Normalize();
    return r;
}

// With row vectors the product applies from left to right: turn into the stretch axes, scale
// there, turn back, then rotate by q.
Matrix3 ComposeAffine(const AffineParts& p) {
    Matrix3 u;
    u.SetRotate(p.u);
    Matrix3 uInv;
    uInv.SetRotate(p.u.Inverse());
    Matrix3 q;
    q.SetRotate(p.q);
    Matrix3 m = uInv * ScaleMatrix(p.k) * u * q;
    // A negative sign mirrors all three axes. It is applied before SetTrans, so the position is
    // not negated with them.
    if (p.f < 0.0f) {
        for (int r = 0; r < 3; ++r) m.SetRow(r, -m.GetRow(r));
    }
    m.SetTrans(p.t);
    return m;
}

Matrix3 InterpolateTM(const Matrix3& a, const Matrix3& b, float u) {
    // The ends return the given matrices untouched, sparing them the rounding of a decomposition
    // and recomposition.
    if (u <= 0.0f) return a;
    if (u >= 1.0f) return b;
    AffineParts pa;
    AffineParts pb;
    decomp_affine(a, &pa);
    decomp_affine(b, &pb);
    AffineParts r;
    r.t = pa.t + (pb.t - pa.t) * u;
    r.q = SlerpQuat(pa.q, pb.q, u);
    r.k = pa.k + (pb.k - pa.k) * u;
    r.u = SlerpQuat(pa.u, pb.u, u);
    // The sign is not blended: going from 1 to -1 has no meaningful halfway value. A differing
    // sign in b takes effect once u reaches 1.
    r.f = pa.f;
    return ComposeAffine(r);
}

PRSController::PRSController(Class_ID cid, const Matrix3& value)
    : classId_(cid), constant_(value) {}

Matrix3 PRSController::Evaluate(TimeValue t, Interval* valid) const {
    // The constant counts only while there are no keys. It holds at all times, so valid stays as
    // the caller passed it.
    if (keys_.empty()) {
        return constant_;
    }
    // At or after the last key, where a take being recorded asks: it holds.
    const PRSKey& last = keys_.back();
    if (t >= last.time) {
        if (valid != nullptr) *valid = Interval(std::max(valid->Start(), last.time), valid->End());
        return last.value;
    }
    // Finds the first key later than t; the one before it is at or before t. With keys at 0, 160
    // and 320 and t = 200, after is 320, before is 160, and u below is 40 / 160 = 0.25.
    auto after = std::upper_bound(keys_.begin(), keys_.end(), t,
                                  [](TimeValue v, const PRSKey& k) { return v < k.time; });
    if (after == keys_.begin()) {  // before the first key: it holds
        if (valid != nullptr)
            *valid = Interval(valid->Start(), std::min(valid->End(), after->time));
        return after->value;
    }
    auto before = after - 1;
    if (before->time == t || after == keys_.end()) {
        if (valid != nullptr) {
            if (after == keys_.end()) {
                *valid = Interval(std::max(valid->Start(), before->time), valid->End());
            } else {
                *valid = Interval(t, t);
            }
        }
        return before->value;
    }
    if (valid != nullptr) *valid = Interval(t, t);
    // The divisor cannot be zero, because SetKey never stores two keys with the same time.
    const float u =
        static_cast<float>(t - before->time) / static_cast<float>(after->time - before->time);
    return InterpolateTM(before->value, after->value, u);
}

void PRSController::SetConstant(const Matrix3& value) {
    constant_ = value;
    Changed();
}

void PRSController::SetKey(TimeValue t, const Matrix3& value) {
    // A take being recorded keys each node after its last key.
    if (keys_.empty() || keys_.back().time < t) {
        keys_.push_back(PRSKey{t, value});
        Changed();
        return;
    }
    // Finds the first key not earlier than t, which is either the key to replace or the place to
    // insert that keeps the order Evaluate's binary search relies on.
    auto it = std::lower_bound(keys_.begin(), keys_.end(), t,
                               [](const PRSKey& k, TimeValue v) { return k.time < v; });
    if (it != keys_.end() && it->time == t) {
        it->value = value;
    } else {
        keys_.insert(it, PRSKey{t, value});
    }
    Changed();
}

// Owners are invalidated only when a key was really removed. Removing the last remaining key
// brings the constant value back.
bool PRSController::RemoveKey(TimeValue t) {
    auto it =
        std::find_if(keys_.begin(), keys_.end(), [t](const PRSKey& k) { return k.time == t; });
    if (it == keys_.end()) return false;
    keys_.erase(it);
    Changed();
    return true;
}

// The transform falls back to constant_, not to the value of any former key.
void PRSController::ClearKeys() {
    keys_.clear();
    Changed();
}

// A node is listed once however often it is added, so one RemoveOwner is enough to drop it.
void PRSController::AddOwner(Node* node) {
    if (node == nullptr || node == owner_) return;
    if (std::find(moreOwners_.begin(), moreOwners_.end(), node) != moreOwners_.end()) return;
    if (owner_ == nullptr) {
        owner_ = node;
    } else {
        moreOwners_.push_back(node);
    }
}

void PRSController::RemoveOwner(Node* node) {
    if (node == owner_) {
        owner_ = nullptr;
        // Promotes the next owner, so owner_ is null only when there are no owners at all;
        // AddOwner counts on this when it fills an empty owner_.
        if (!moreOwners_.empty()) {
            owner_ = moreOwners_.front();
            moreOwners_.erase(moreOwners_.begin());
        }
        return;
    }
    moreOwners_.erase(std::remove(moreOwners_.begin(), moreOwners_.end(), node), moreOwners_.end());
}

// Called after the new value is stored, so transforms recomputed after the invalidation read the
// new one.
void PRSController::Changed() {
    if (owner_ != nullptr) owner_->InvalidateSubtree();
    for (Node* n : moreOwners_) n->InvalidateSubtree();
}

bool PRSController::HasKeyAt(TimeValue t) const {
    return std::any_of(keys_.begin(), keys_.end(), [t](const PRSKey& k) { return k.time == t; });
}

void PRSController::SetValue(TimeValue t, const Matrix3& value, bool key) {
    // An existing track forces a key even when key is false: Evaluate ignores constant_ while keys
    // exist, so a constant written then would not show.
    if (key || !keys_.empty()) {
        SetKey(t, value);
    } else {
        SetConstant(value);
    }
}

}  // namespace sim
