// BVH export: the scene's keyed bones as a BVH motion.
#include "sim/host/bvh_export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "sim/bvh/bvh.h"
#include "sim/host/bvh_import.h"
#include "sim/host/file_write.h"

namespace sim {

namespace {

constexpr long long kMaxFrames = 1000000;
constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

struct Joint {
    Node* node = nullptr;
    int parent = -1;
    std::string name;
    bool endSite = false;     // a leaf written as its parent's End Site
    bool hasEndSite = false;  // has an End Site block
    simbvh::Vec3 endOffset;
    simbvh::Vec3 offset;
    bool positions = false;  // writes position channels
    std::vector<int> children;
};

struct TooLarge {
    std::string message;
};

// Appends the subtree under top in depth-first pre-order. A file the BVH reader would refuse is
// never written, so a tree deeper or larger than the reader takes is refused here (TooLarge), on a
// list rather than recursion, before anything is built from it.
void Collect(Node* top, std::vector<Joint>& out) {
    struct Pending {
        Node* node;
        int parent;
        int depth;
    };
    std::vector<Pending> pending{{top, -1, 1}};
    while (!pending.empty()) {
        const Pending p = pending.back();
        pending.pop_back();
        if (p.depth > simbvh::kMaxDepth)
            throw TooLarge{"joints nested deeper than " + std::to_string(simbvh::kMaxDepth)};
        if (out.size() >= static_cast<std::size_t>(simbvh::kMaxJoints))
            throw TooLarge{"more than " + std::to_string(simbvh::kMaxJoints) + " joints"};
        Joint j;
        j.node = p.node;
        j.parent = p.parent;
        const int self = static_cast<int>(out.size());
        out.push_back(j);
        if (p.parent >= 0) out[static_cast<std::size_t>(p.parent)].children.push_back(self);
        const auto& kids = p.node->Children();
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            pending.push_back({*it, self, p.depth + 1});
    }
}

std::string CleanName(const std::string& raw, int index, std::set<std::string>& used) {
    std::string s;
    for (char c : raw) s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '_' : c;
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (s.size() > 200) s.resize(200);
    if (s.empty() || s == "{" || s == "}") s = "joint" + std::to_string(index);
    std::string name = s;
    for (int k = 2; !used.insert(name).second; ++k) name = s + "_" + std::to_string(k);
    return name;
}

// Angles (degrees) of R = Rx(a) * Ry(b) * Rz(c), row vectors: the channels "Zrotation Yrotation
// Xrotation" in file order.
void EulerZYX(const simbvh::Mat3& r, double& a, double& b, double& c) {
    double sb = std::clamp(-r.m[0][2], -1.0, 1.0);
    b = std::asin(sb);
    if (std::fabs(sb) < 0.9999999) {
        a = std::atan2(r.m[1][2], r.m[2][2]);
        c = std::atan2(r.m[0][1], r.m[0][0]);
    } else {
        // Gimbal lock: the turns about x and z share one axis; put it all on x.
        a = std::atan2(-r.m[2][1], r.m[1][1]);
        c = 0;
    }
    a *= kRadToDeg, b *= kRadToDeg, c *= kRadToDeg;
}

// The value equal to v modulo 360 that is nearest to prev, so curves do not jump.
double Unwrap(double v, double prev) {
    while (v - prev > 180) v -= 360;
    while (v - prev < -180) v += 360;
    return v;
}

// The value at the scene's own (single) precision, in the shortest fixed
// form that reads back as the same float; tiny values are written as 0 (no
// "-0"). The reader takes only numbers a float holds, and a scale below 1 can
// carry a length past that: such a tree is refused.
void Num(std::string& out, double v) {
    if (!(std::fabs(v) <= std::numeric_limits<float>::max()))
        throw TooLarge{"a value beyond the float range"};
    char buf[64];
    const float f = std::fabs(v) < 5e-7 ? 0.0f : static_cast<float>(v);
    const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, r.ec == std::errc() ? r.ptr : buf);
}

void WriteJoint(const std::vector<Joint>& js, int i, int depth, std::string& out) {
    const Joint& j = js[i];
    std::string ind(static_cast<std::size_t>(depth), '\t');
    out += ind + (j.parent < 0 ? "ROOT " : "JOINT ") + j.name + "\n" + ind + "{\n";
    out += ind + "\tOFFSET ";
    Num(out, j.offset.x), out += " ", Num(out, j.offset.y), out += " ", Num(out, j.offset.z);
    out += "\n" + ind + "\tCHANNELS ";
    out += j.positions ? "6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n"
                       : "3 Zrotation Yrotation Xrotation\n";
    for (int c : j.children)
        if (!js[c].endSite) WriteJoint(js, c, depth + 1, out);
    if (j.hasEndSite) {
        out += ind + "\tEnd Site\n" + ind + "\t{\n" + ind + "\t\tOFFSET ";
        Num(out, j.endOffset.x), out += " ", Num(out, j.endOffset.y), out += " ",
            Num(out, j.endOffset.z);
        out += "\n" + ind + "\t}\n";
    }
    out += ind + "}\n";
}

simbvh::Mat3 Rotation(const Matrix3& local) {
    Matrix3 r;
    r.SetRotate(Quat(local));
    return HostToBvhRotation(r);
}

bool WriteText(Node* root, const BvhExportOptions& opt, std::string& out, std::string* error) {
    if (root == nullptr || !root->InScene()) return Fail(error, "no root node to export");
    if (!std::isfinite(opt.scale) || opt.scale <= 0) return Fail(error, "scale must be positive");
    if (opt.step <= 0) return Fail(error, "the frame step must be positive");
    if (opt.frameTime && !(std::isfinite(*opt.frameTime) && *opt.frameTime > 0))
        return Fail(error, "the frame time must be positive");

    std::vector<Joint> js;
    std::vector<int> roots;
    if (root->IsRoot()) {
        for (Node* c : root->Children()) {
            roots.push_back(static_cast<int>(js.size()));
            Collect(c, js);
        }
    } else {
        roots.push_back(0);
        Collect(root, js);
    }
    if (js.empty()) return Fail(error, "the scene has no nodes to export");

    // Frame times: the requested span, or the span of the keys.
    bool anyKey = false;
    TimeValue first = 0, last = 0;
    for (const Joint& j : js)
        for (const PRSKey& k : j.node->Controller()->Keys()) {
            first = anyKey ? std::min(first, k.time) : k.time;
            last = anyKey ? std::max(last, k.time) : k.time;
            anyKey = true;
        }
    TimeValue start = opt.start.value_or(first);
    TimeValue end = opt.end.value_or(anyKey ? last : start);
    if (end < start) end = start;
    long long frames = (static_cast<long long>(end) - start) / opt.step + 1;
    if (frames > kMaxFrames) return Fail(error, "more than 1000000 frames");

    std::set<std::string> used;
    for (std::size_t i = 0; i < js.size(); ++i) {
        Joint& j = js[i];
        j.name = CleanName(j.node->NameUtf8(), static_cast<int>(i), used);
        j.offset = HostToBvhPoint(j.node->LocalTM(opt.restTime).GetTrans(), opt.scale);
        if (j.parent < 0) {
            j.offset = {};
            j.positions = true;
        }
    }
    for (std::size_t i = 0; i < js.size(); ++i) {
        Joint& j = js[i];
        if (!j.children.empty()) continue;
        if (opt.leavesAsEndSites && j.parent >= 0 && !js[j.parent].hasEndSite) {
            j.endSite = true;
            js[j.parent].hasEndSite = true;
            js[j.parent].endOffset = j.offset;
        } else {
            j.hasEndSite = true;
        }
    }
    // Each joint's local transform at every frame; a joint whose translation moves away from its
    // OFFSET gets position channels.
    std::vector<std::vector<Matrix3>> locals(js.size());
    for (std::size_t i = 0; i < js.size(); ++i) {
        locals[i].reserve(static_cast<std::size_t>(frames));
        for (long long f = 0; f < frames; ++f)
            locals[i].push_back(js[i].node->LocalTM(static_cast<TimeValue>(start + f * opt.step)));
        if (js[i].endSite || js[i].positions) continue;
        for (const Matrix3& m : locals[i]) {
            simbvh::Vec3 t = HostToBvhPoint(m.GetTrans(), opt.scale);
            if (std::fabs(t.x - js[i].offset.x) + std::fabs(t.y - js[i].offset.y) +
                    std::fabs(t.z - js[i].offset.z) >
                1e-4) {
                js[i].positions = true;
                break;
            }
        }
    }

    std::string text = "HIERARCHY\n";
    for (int r : roots) WriteJoint(js, r, 0, text);
    text += "MOTION\nFrames: " + std::to_string(frames) + "\nFrame Time: ";
    Num(text, opt.frameTime.value_or(opt.step / static_cast<double>(TIME_TICKSPERSEC)));
    text += "\n";

    // Channel order in a frame follows the hierarchy order in which joints were written.
    std::vector<int> order;
    std::function<void(int)> visit = [&](int i) {
        order.push_back(i);
        for (int c : js[i].children)
            if (!js[c].endSite) visit(c);
    };
    for (int r : roots) visit(r);

    std::vector<double> prev(js.size() * 3, 0.0);
    for (long long f = 0; f < frames; ++f) {
        bool firstValue = true;
        auto put = [&](double v) {
            if (!firstValue) text += ' ';
            firstValue = false;
            Num(text, v);
        };
        for (int i : order) {
            const Joint& j = js[i];
            const Matrix3& m = locals[i][static_cast<std::size_t>(f)];
            if (j.positions) {
                simbvh::Vec3 t = HostToBvhPoint(m.GetTrans(), opt.scale);
                put(t.x - j.offset.x), put(t.y - j.offset.y), put(t.z - j.offset.z);
            }
            double a, b, c;
            EulerZYX(Rotation(m), a, b, c);
            double* p = &prev[static_cast<std::size_t>(i) * 3];
            if (f > 0) c = Unwrap(c, p[0]), b = Unwrap(b, p[1]), a = Unwrap(a, p[2]);
            p[0] = c, p[1] = b, p[2] = a;
            put(c), put(b), put(a);
        }
        text += '\n';
    }
    out = std::move(text);
    return true;
}

}  // namespace

bool WriteBvhText(Node* root, const BvhExportOptions& opt, std::string& out, std::string* error) {
    try {
        return WriteText(root, opt, out, error);
    } catch (const TooLarge& e) {
        return Fail(error, e.message + ": a BVH file cannot hold it");
    }
}

bool ExportBvh(const std::string& path, Node* root, const BvhExportOptions& opt,
               std::string* error) {
    std::string text;
    std::string why;
    if (!WriteBvhText(root, opt, text, &why)) return Fail(error, path + ": " + why);
    return WriteFileReplacing(path, text.data(), text.size(), error);
}

}  // namespace sim
