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
    : isRoot_(isRoot), host_(host), name_(std::move(name)) {
    if (!isRoot_) {
        controller_ = std::make_shared<PRSController>();
        controller_->AddOwner(this);
    }
}

Node::~Node() {
    // The controller may outlive the node (it is shared): it must not call
    // back into freed memory.
    if (controller_) controller_->RemoveOwner(this);
}

bool Node::CacheValid() const {
    return cacheValid_ && cacheRevision_ == SceneRevision();
}

void Node::InvalidateSubtree() {
    if (!CacheValid()) return;  // and so is every descendant (see scene.h)
    cacheValid_ = false;
    // Usually the children are invalid already (a pose is written top-down),
    // and nothing more is to do.
    bool more = false;
    for (const Node* c : children_) more = more || c->CacheValid();
    if (!more) return;
    // Kept between calls so that invalidating allocates nothing once warm;
    // the scene is main-thread only.
    static std::vector<Node*> pending;
    pending.clear();
    for (Node* c : children_) {
        if (c->CacheValid()) pending.push_back(c);
    }
    while (!pending.empty()) {
        Node* n = pending.back();
        pending.pop_back();
        n->cacheValid_ = false;
        for (Node* c : n->children_) {
            if (c->CacheValid()) pending.push_back(c);
        }
    }
}

std::string Node::NameUtf8() const {
    return Utf8(name_);
}

bool Node::SetUserProp(const std::u16string& key, const std::u16string& value) {
    if (key.empty()) return false;
    userProps_[key] = value;
    return true;
}

std::optional<std::u16string> Node::UserProp(const std::u16string& key) const {
    auto it = userProps_.find(key);
    if (it == userProps_.end()) return std::nullopt;
    return it->second;
}

namespace {

// A property value as yes/no: true or false in any case, or an integer
// (non-zero is true), blanks around it ignored. Anything else is no value.
std::optional<bool> ReadBool(const std::u16string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == u' ' || text[b] == u'\t')) ++b;
    while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t')) --e;
    std::string word;
    for (std::size_t i = b; i < e; ++i) {
        const char16_t c = text[i];
        if (c > 0x7f) return std::nullopt;
        word.push_back(static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c));
    }
    if (word == "true") return true;
    if (word == "false") return false;
    std::size_t i = word.size() > 1 && (word[0] == '-' || word[0] == '+') ? 1 : 0;
    if (i == word.size()) return std::nullopt;
    bool nonZero = false;
    for (; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return std::nullopt;
        nonZero = nonZero || word[i] != '0';
    }
    return nonZero;
}

}  // namespace

BOOL Node::GetUserPropBool(const MCHAR* key, BOOL& value) {
    // Most nodes have no properties: no key string is made for them.
    if (key == nullptr || userProps_.empty()) return FALSE;
    auto it = userProps_.find(key);
    if (it == userProps_.end()) return FALSE;
    const std::optional<bool> b = ReadBool(it->second);
    if (!b) return FALSE;
    value = *b ? TRUE : FALSE;
    return TRUE;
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
    const auto cached = [&](const Node* n) {
        return n->cacheValid_ && n->cacheRevision_ == rev && n->cacheTime_ == t;
    };
    if (cached(this)) return cacheTM_;
    const auto evaluate = [&](Node* n) {
        Matrix3 world = n->controller_->Evaluate(t);
        Node* p = n->parent_;
        if (p != nullptr && !p->isRoot_ && p->controller_) world = world * p->cacheTM_;
        ++n->evaluations_;
        n->cacheTM_ = world;
        n->cacheTime_ = t;
        n->cacheRevision_ = rev;
        n->cacheValid_ = true;
    };
    // The parent first: a valid cache always has a valid parent cache. Usually the parent is known
    // (or there is none); otherwise the uncached ancestors, nearest first, up to the first known
    // one, and then each from the top down: a loop, not recursion, since a hierarchy may nest
    // deeper than any stack.
    const auto known = [&](const Node* p) {
        return p == nullptr || p->isRoot_ || !p->controller_ || cached(p);
    };
    if (known(parent_)) {
        evaluate(this);
        return cacheTM_;
    }
    std::vector<Node*> chain{this};
    for (Node* p = parent_; !known(p); p = p->parent_) chain.push_back(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) evaluate(*it);
    return cacheTM_;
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
    InvalidateSubtree();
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
    InvalidateSubtree();
    if (keepWorld) {
        controller_->SetConstant(constantWorld * Inverse(newParent->GetNodeTM(0)));
        const PRSKeys keys = controller_->Keys();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            controller_->SetKey(keys[i].time,
                                keyWorlds[i] * Inverse(newParent->GetNodeTM(keys[i].time)));
        }
    }
    return true;
}

void Node::SetObject(std::shared_ptr<Object> obj) {
    // Objects do not take part in world transforms.
    object_ = std::move(obj);
}

bool Node::SetController(std::shared_ptr<PRSController> c) {
    if (!c || isRoot_) return false;
    if (controller_) controller_->RemoveOwner(this);
    controller_ = std::move(c);
    controller_->AddOwner(this);
    InvalidateSubtree();
    return true;
}

void Node::SetObjectOffset(const Matrix3& m) {
    // The offset places the object only; no world transform depends on it.
    objectOffset_ = m;
}

Matrix3 Node::ObjectTM(TimeValue t) {
    return objectOffset_ * GetNodeTM(t);
}

}  // namespace sim
