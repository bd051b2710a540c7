// BVH export: the scene's take as a BVH motion.
#include "sim/host/bvh_export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "sim/bvh/bvh.h"
#include "sim/host/file_write.h"

namespace sim {

namespace {

constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

struct OutOfRange {};

// Row-vector change of axes from the file's to the host's (x -> x, y -> z, z -> -y); its transpose
// takes host vectors into the file.
const simbvh::Mat3 kToHost = {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}};

simbvh::Vec3 ToFile(const simbvh::Vec3& host, double scale) {
    const simbvh::Vec3 v = host * simbvh::Transpose(kToHost);
    return {v.x / scale, v.y / scale, v.z / scale};
}

simbvh::Mat3 ToFile(const simbvh::Mat3& host) {
    return kToHost * host * simbvh::Transpose(kToHost);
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

// The value at the scene's own (single) precision, in the shortest fixed form that reads back as
// the same float; tiny values are written as 0 (no "-0"). The reader takes only numbers a float
// holds, and a scale below 1 can carry a length past that: such a take is refused.
void Num(std::string& out, double v) {
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) throw OutOfRange{};
    char buf[64];
    const float f = std::fabs(v) < 5e-7 ? 0.0f : static_cast<float>(v);
    const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, r.ec == std::errc() ? r.ptr : buf);
}

void Vec(std::string& out, const simbvh::Vec3& v) {
    Num(out, v.x), out += ' ', Num(out, v.y), out += ' ', Num(out, v.z);
}

struct Written {
    std::string name;
    simbvh::Vec3 offset;
    bool positions = false;
    bool asEndSite = false;  // a leaf written as its parent's End Site
    bool hasEndSite = false;
    simbvh::Vec3 endSite;
};

std::string Text(const Take& take, const BvhExportOptions& opt) {
    const double scale = opt.scale;
    const std::vector<std::string> names = JointNames(take);
    std::vector<Written> w(take.joints.size());
    for (std::size_t i = 0; i < take.joints.size(); ++i) {
        const TakeJoint& j = take.joints[i];
        Written& x = w[i];
        x.name = names[i];
        // A translation the joint keeps through the take is its OFFSET; only one that moves (and
        // the root's, its place in the world) needs channels.
        const std::optional<simbvh::Vec3> held = HeldTranslation(take, j);
        x.positions = !held.has_value();
        x.offset = ToFile(held.value_or(j.restTranslation), scale);
    }
    for (std::size_t i = 0; i < take.joints.size(); ++i) {
        const TakeJoint& j = take.joints[i];
        if (!j.children.empty()) continue;
        Written& parent = w[static_cast<std::size_t>(std::max(j.parent, 0))];
        if (opt.leavesAsEndSites && j.parent >= 0 && !parent.hasEndSite) {
            w[i].asEndSite = true;
            parent.hasEndSite = true;
            parent.endSite = w[i].offset;
        } else {
            w[i].hasEndSite = true;
            w[i].endSite = ToFile(j.tip, scale);
        }
    }

    // The hierarchy, and the order of the joints' channels in a frame, on a list of joints still
    // to open or close (the take is at most kMaxDepth deep, but a list costs nothing).
    std::string text = "HIERARCHY\n";
    std::vector<std::size_t> order;
    struct Step {
        std::size_t joint;
        int depth;
        bool close;
    };
    std::vector<Step> steps{{0, 0, false}};
    while (!steps.empty()) {
        const Step s = steps.back();
        steps.pop_back();
        const Written& x = w[s.joint];
        const std::string ind(static_cast<std::size_t>(s.depth), '\t');
        if (s.close) {
            if (x.hasEndSite) {
                text += ind + "\tEnd Site\n" + ind + "\t{\n" + ind + "\t\tOFFSET ";
                Vec(text, x.endSite);
                text += "\n" + ind + "\t}\n";
            }
            text += ind + "}\n";
            continue;
        }
        order.push_back(s.joint);
        text += ind + (s.depth == 0 ? "ROOT " : "JOINT ") + x.name + "\n" + ind + "{\n";
        text += ind + "\tOFFSET ";
        Vec(text, x.offset);
        text += "\n" + ind + "\tCHANNELS ";
        text += x.positions ? "6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n"
                            : "3 Zrotation Yrotation Xrotation\n";
        steps.push_back({s.joint, s.depth, true});
        const std::vector<int>& kids = take.joints[s.joint].children;
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            if (!w[static_cast<std::size_t>(*it)].asEndSite)
                steps.push_back({static_cast<std::size_t>(*it), s.depth + 1, false});
    }
    text += "MOTION\nFrames: " + std::to_string(take.frames) + "\nFrame Time: ";
    Num(text, opt.frameTime.value_or(take.step / static_cast<double>(TIME_TICKSPERSEC)));
    text += "\n";

    std::vector<double> prev(take.joints.size() * 3, 0.0);
    for (long long f = 0; f < take.frames; ++f) {
        const std::size_t k = static_cast<std::size_t>(f);
        bool first = true;
        const auto put = [&](double v) {
            if (!first) text += ' ';
            first = false;
            Num(text, v);
        };
        for (std::size_t i : order) {
            const TakeJoint& j = take.joints[i];
            if (w[i].positions) {
                const simbvh::Vec3 t = ToFile(j.translations[k], scale);
                put(t.x), put(t.y), put(t.z);
            }
            double a, b, c;
            EulerZYX(ToFile(j.rotations[k]), a, b, c);
            double* p = &prev[i * 3];
            if (f > 0) c = Unwrap(c, p[0]), b = Unwrap(b, p[1]), a = Unwrap(a, p[2]);
            p[0] = c, p[1] = b, p[2] = a;
            put(c), put(b), put(a);
        }
        text += '\n';
    }
    return text;
}

}  // namespace

bool WriteBvhText(const Take& take, const BvhExportOptions& opt, std::string& out,
                  std::string* error) {
    if (!std::isfinite(opt.scale) || opt.scale <= 0) return Fail(error, "scale must be positive");
    if (opt.frameTime && !(std::isfinite(*opt.frameTime) && *opt.frameTime > 0))
        return Fail(error, "the frame time must be positive");
    if (take.joints.empty()) return Fail(error, "the take has no joints");
    if (take.joints.size() > static_cast<std::size_t>(simbvh::kMaxJoints))
        return Fail(error, "more than " + std::to_string(simbvh::kMaxJoints) +
                               " joints: a BVH file cannot hold it");
    // Pre-order: a joint's parent comes before it.
    std::vector<int> depth(take.joints.size(), 1);
    for (std::size_t i = 0; i < take.joints.size(); ++i) {
        const int parent = take.joints[i].parent;
        if (parent >= 0) depth[i] = depth[static_cast<std::size_t>(parent)] + 1;
        if (depth[i] > simbvh::kMaxDepth)
            return Fail(error, "joints nested deeper than " + std::to_string(simbvh::kMaxDepth) +
                                   ": a BVH file cannot hold it");
    }
    try {
        out = Text(take, opt);
        return true;
    } catch (const OutOfRange&) {
        return Fail(error, "a value beyond the float range: a BVH file cannot hold it");
    }
}

bool WriteBvhText(Node* root, const BvhExportOptions& opt, std::string& out, std::string* error) {
    if (!std::isfinite(opt.scale) || opt.scale <= 0) return Fail(error, "scale must be positive");
    if (opt.frameTime && !(std::isfinite(*opt.frameTime) && *opt.frameTime > 0))
        return Fail(error, "the frame time must be positive");
    TakeOptions to;
    to.skeleton = opt.skeleton;
    to.start = opt.start;
    to.end = opt.end;
    to.step = opt.step;
    Take take;
    std::string why;
    if (!SampleTake(root, to, take, &why)) {
        const bool tooLarge = why.rfind("joints nested", 0) == 0 || why.rfind("more than", 0) == 0;
        return Fail(error, tooLarge ? why + ": a BVH file cannot hold it" : why);
    }
    return WriteBvhText(take, opt, out, error);
}

bool ExportBvh(const std::string& path, Node* root, const BvhExportOptions& opt,
               std::string* error) {
    std::string text;
    std::string why;
    if (!WriteBvhText(root, opt, text, &why)) return Fail(error, path + ": " + why);
    return WriteFileReplacing(path, text.data(), text.size(), error);
}

}  // namespace sim
