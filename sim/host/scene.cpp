// Scene nodes: hierarchy, transforms with their cache, object offset.
#include "sim/host/scene.h"

#include <algorithm>
#include <atomic>

#include "sim/host/host_app.h"
#include "sim/host/objects.h"
#include "sim/host/ui_text.h"

namespace sim {

namespace {
std::atomic<std::uint64_t> gRevision{1};
}

std::uint64_t SceneRevision() {
    return gRevision.load();
}
void BumpSceneRevision() {
    gRevision.fetch_add(1);
}

std::string Utf8(const std::u16string& s) {
    return text::ToUtf8(std::u16string_view(s));
}

std::u16string Utf16(const std::string& s) {
    return text::FromUtf8(s);
}

Node::Node(Host* host, std::u16string name, bool isRoot)
    : host_(host), name_(std::move(name)), isRoot_(isRoot) {
    if (!isRoot_) controller_ = std::make_shared<PRSController>();
}

std::string Node::NameUtf8() const {
    return Utf8(name_);
}

INode* Node::GetChildNode(int i) {
    if (i < 0 || i >= static_cast<int>(children_.size())) return nullptr;
    return children_[static_cast<std::size_t>(i)];
}

Matrix3 Node::GetNodeTM(TimeValue t, Interval* valid) {
    if (isRoot_ || !controller_) return Matrix3();
    if (valid != nullptr) {
        for (Node* n = this; n != nullptr && !n->isRoot_ && n->controller_; n = n->parent_) {
            n->controller_->Evaluate(t, valid);
        }
    }
    const std::uint64_t rev = SceneRevision();
    if (cacheValid_ && cacheRevision_ == rev && cacheTime_ == t) return cacheTM_;
    Matrix3 world = controller_->Evaluate(t);
    if (parent_ != nullptr && !parent_->isRoot_) world = world * parent_->GetNodeTM(t);
    ++evaluations_;
    cacheTM_ = world;
    cacheTime_ = t;
    cacheRevision_ = rev;
    cacheValid_ = true;
    return world;
}

void Node::SetNodeTM(TimeValue t, const Matrix3& tm) {
    SetWorldTM(t, tm, host_ != nullptr && host_->Animate());
}

void Node::SetWorldTM(TimeValue t, const Matrix3& world, bool key) {
    if (isRoot_ || !controller_) return;
    Matrix3 local = world;
    if (parent_ != nullptr && !parent_->isRoot_) local = world * Inverse(parent_->GetNodeTM(t));
    SetLocalTM(t, local, key);
}

Matrix3 Node::LocalTM(TimeValue t) const {
    if (isRoot_ || !controller_) return Matrix3();
    return controller_->Evaluate(t);
}

void Node::SetLocalTM(TimeValue t, const Matrix3& local, bool key) {
    if (isRoot_ || !controller_) return;
    controller_->SetValue(t, local, key);
}

const ObjectState& Node::EvalWorldState(TimeValue t, BOOL evalHidden) {
    (void)t;
    state_.obj = nullptr;
    if (hidden_ && !evalHidden) return state_;
    Object* o = object_.get();
    for (int depth = 0; o != nullptr && depth < 1000; ++depth) {
        if (o->SuperClassID() != GEN_DERIVOB_CLASS_ID) break;
        o = static_cast<IDerivedObject*>(o)->GetObjRef();
    }
    if (o != nullptr && o->SuperClassID() == GEN_DERIVOB_CLASS_ID) o = nullptr;
    state_.obj = o;
    return state_;
}

void Node::DetachFromParent() {
    if (parent_ == nullptr) return;
    auto& sib = parent_->children_;
    sib.erase(std::remove(sib.begin(), sib.end(), this), sib.end());
    parent_ = nullptr;
    BumpSceneRevision();
}

bool Node::SetParent(Node* newParent, int index, bool keepWorld) {
    // A node that DeleteNode has in hand is neither moved nor given children:
    // the subtree it frees was fixed when its notifications began.
    if (isRoot_ || !inScene_ || deleting_ || newParent == nullptr || !newParent->inScene_ ||
        newParent->deleting_)
        return false;
    for (Node* n = newParent; n != nullptr; n = n->parent_) {
        if (n == this) return false;
    }
    // World transforms to keep: the constant value (at time 0) and each key.
    std::vector<Matrix3> keyWorlds;
    Matrix3 constantWorld;
    if (keepWorld) {
        constantWorld = controller_->Constant();
        if (parent_ != nullptr) constantWorld = constantWorld * parent_->GetNodeTM(0);
        for (const PRSKey& k : controller_->Keys()) keyWorlds.push_back(GetNodeTM(k.time));
    }
    DetachFromParent();
    auto& sib = newParent->children_;
    if (index < 0 || index > static_cast<int>(sib.size())) index = static_cast<int>(sib.size());
    sib.insert(sib.begin() + index, this);
    parent_ = newParent;
    BumpSceneRevision();
    if (keepWorld) {
        controller_->SetConstant(constantWorld * Inverse(newParent->GetNodeTM(0)));
        const std::vector<PRSKey> keys = controller_->Keys();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            controller_->SetKey(keys[i].time,
                                keyWorlds[i] * Inverse(newParent->GetNodeTM(keys[i].time)));
        }
    }
    return true;
}

void Node::SetObject(std::shared_ptr<Object> obj) {
    object_ = std::move(obj);
    BumpSceneRevision();
}

bool Node::SetController(std::shared_ptr<PRSController> c) {
    if (!c || isRoot_) return false;
    controller_ = std::move(c);
    BumpSceneRevision();
    return true;
}

void Node::SetObjectOffset(const Matrix3& m) {
    objectOffset_ = m;
    BumpSceneRevision();
}

Matrix3 Node::ObjectTM(TimeValue t) {
    return objectOffset_ * GetNodeTM(t);
}

}  // namespace sim
