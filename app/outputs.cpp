// poses.csv, session.json, animation.bvh and the drawings of the report.
#include "app/outputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/commands.h"
#include "sim/host/bvh_import.h"

namespace app {
namespace {

std::string Num(double v, const char* format = "%.9g") {
    char buf[40];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (f) f << text;
    if (!f || !f.flush()) {
        *error = path + ": cannot write";
        return false;
    }
    return true;
}

std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string PosesCsv(const SessionResult& r) {
    std::string out = "key,frame,time,bone,r00,r01,r02,r10,r11,r12,r20,r21,r22,tx,ty,tz\n";
    for (const BonePose& p : r.poses) {
        out += std::to_string(p.key) + "," + std::to_string(p.frame) + "," + std::to_string(p.time) +
               "," + CsvField(p.bone);
        for (int row = 0; row < 4; ++row)
            for (int c = 0; c < 3; ++c) out += "," + Num(p.m[row][c]);
        out += "\n";
    }
    return out;
}

std::string JsonPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out = "{";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        out += (i ? ", " : "") + JsonString(pairs[i].first) + ": " +
               (pairs[i].second.empty() ? std::string("null") : JsonString(pairs[i].second));
    }
    return out + "}";
}

std::string JsonBool(bool b) { return b ? "true" : "false"; }

const char* KindName(SessionKind k) { return k == SessionKind::Pose ? "pose" : "live"; }

std::string SessionJson(const SessionOptions& o, const SessionResult& r) {
    std::string out = "{\n";
    out += "  \"command\": " + JsonString(KindName(o.kind)) + ",\n";
    out += "  \"ok\": " + JsonBool(r.ok) + ",\n";
    out += "  \"error\": " + (r.ok ? std::string("null") : JsonString(r.error)) + ",\n";
    out += "  \"skeleton\": " + JsonString(o.skeletonLabel) + ",\n";
    out += "  \"motion\": " + JsonString(o.motionLabel) + ",\n";
    out += "  \"devices\": " + std::to_string(o.devices) + ",\n";
    out += "  \"viewport\": " + JsonString(r.viewportName) + ",\n";
    out += "  \"mapping\": " + JsonPairs(r.mapping) + ",\n";
    out += "  \"deviceSource\": " + JsonPairs(r.deviceSource) + ",\n";
    out += "  \"keys\": [";
    for (std::size_t i = 0; i < r.keys.size(); ++i) {
        const KeyRecord& k = r.keys[i];
        out += std::string(i ? ",\n    " : "\n    ") + "{\"key\": " + std::to_string(k.key) +
               ", \"frame\": " + std::to_string(k.frame) + ", \"time\": " + std::to_string(k.time) +
               ", \"applied\": " + JsonBool(k.applied) + "}";
    }
    out += r.keys.empty() ? "],\n" : "\n  ],\n";
    out += "  \"messageBoxes\": [";
    for (std::size_t i = 0; i < r.messageBoxes.size(); ++i) {
        const auto& b = r.messageBoxes[i];
        out += std::string(i ? ", " : "") + "{\"text\": " + JsonString(b.text) +
               ", \"caption\": " + JsonString(b.caption) + ", \"style\": " +
               std::to_string(b.style) + "}";
    }
    out += "],\n";
    constexpr std::size_t kLastLines = 50;
    out += "  \"debugLines\": {\"count\": " + std::to_string(r.debugLineCount) + ", \"last\": [";
    const std::size_t from = r.debugLines.size() > kLastLines ? r.debugLines.size() - kLastLines : 0;
    for (std::size_t i = from; i < r.debugLines.size(); ++i)
        out += std::string(i > from ? ", " : "") + JsonString(r.debugLines[i]);
    out += "]},\n";
    out += "  \"states\": [";
    for (std::size_t i = 0; i < r.states.size(); ++i)
        out += std::string(i ? ", " : "") + JsonString(r.states[i]);
    out += "],\n";
    out += "  \"steps\": [";
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
        const PanelStep& s = r.steps[i];
        out += std::string(i ? ",\n    " : "\n    ") + "{\"step\": " + JsonString(s.step) +
               ", \"state\": " + JsonString(s.state) +
               ", \"boneSettings\": " + JsonBool(s.boneSettings) +
               ", \"captureStart\": " + JsonBool(s.captureStart) +
               ", \"captureStop\": " + JsonBool(s.captureStop) +
               ", \"boneSettingsReset\": " + JsonBool(s.reset) +
               ", \"accelerometer\": " + JsonBool(s.accelerometer) + "}";
    }
    out += r.steps.empty() ? "],\n" : "\n  ],\n";
    out += "  \"reload\": ";
    if (r.reloaded) {
        out += "{\"state\": " + JsonString(r.reloadState) +
               ", \"mappingWindowOpened\": " + JsonBool(r.reloadMappingWindowOpened) + "}";
    } else {
        out += "null";
    }
    if (o.kind == SessionKind::Live) {
        out += ",\n  \"seconds\": " + Num(r.captureSeconds, "%.3f");
        out += ",\n  \"cpuShare\": " + Num(r.cpuShare, "%.4f");
        out += ",\n  \"sampleToSceneMs\": ";
        if (r.latency) {
            out += "{\"p50\": " + Num(r.latency->p50, "%.3f") + ", \"p99\": " +
                   Num(r.latency->p99, "%.3f") + ", \"max\": " + Num(r.latency->max, "%.3f") +
                   ", \"samples\": " + std::to_string(r.latency->samplesMs.size()) + "}";
        } else {
            out += "null";
        }
        out += ",\n  \"ticks\": " + std::to_string(r.ticks);
        out += ",\n  \"applies\": " + std::to_string(r.applies);
        out += ",\n  \"redraws\": " + std::to_string(r.redraws);
    }
    out += "\n}\n";
    return out;
}

// R = Rx(a) * Ry(b) * Rz(c) in row vectors, the order "Zrotation Yrotation
// Xrotation" means; angles in degrees.
void EulerZYX(const simbvh::Mat3& r, double* z, double* y, double* x) {
    constexpr double kDeg = 57.29577951308232;
    const double sb = std::clamp(-r.m[0][2], -1.0, 1.0);
    *y = std::asin(sb) * kDeg;
    if (std::fabs(sb) < 0.9999999) {
        *x = std::atan2(r.m[1][2], r.m[2][2]) * kDeg;
        *z = std::atan2(r.m[0][1], r.m[0][0]) * kDeg;
    } else {
        // Gimbal lock: put the whole turn into x.
        *z = 0;
        *x = std::atan2(-r.m[2][1], r.m[1][1]) * kDeg;
    }
}

}  // namespace

bool WriteAnimationBvh(const std::string& outDir, const simbvh::Motion& skeleton,
                       const std::vector<sim::Node*>& joints, const std::vector<KeyRecord>& keys,
                       std::vector<std::string>* files, std::string* error) {
    if (joints.size() != skeleton.joints.size()) {
        *error = "animation.bvh: the scene no longer holds the skeleton's joints";
        return false;
    }
    std::string out = "HIERARCHY\n";
    const std::size_t n = skeleton.joints.size();
    std::vector<int> depth(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const simbvh::Joint& j = skeleton.joints[i];
        depth[i] = j.parent < 0 ? 0 : depth[static_cast<std::size_t>(j.parent)] + 1;
        const std::string in(static_cast<std::size_t>(depth[i]) * 2, ' ');
        out += in + (j.parent < 0 ? "ROOT " : "JOINT ") + j.name + "\n" + in + "{\n";
        out += in + "  OFFSET " + Num(j.offset.x, "%.6f") + " " + Num(j.offset.y, "%.6f") + " " +
               Num(j.offset.z, "%.6f") + "\n";
        out += in + (j.parent < 0
                         ? "  CHANNELS 6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n"
                         : "  CHANNELS 3 Zrotation Yrotation Xrotation\n");
        if (j.hasEndSite) {
            out += in + "  End Site\n" + in + "  {\n" + in + "    OFFSET " +
                   Num(j.endSite.x, "%.6f") + " " + Num(j.endSite.y, "%.6f") + " " +
                   Num(j.endSite.z, "%.6f") + "\n" + in + "  }\n";
        }
        // Close this joint and every open one that the next joint is not inside.
        int nextDepth = 0;
        if (i + 1 < n) {
            const int p = skeleton.joints[i + 1].parent;
            nextDepth = p < 0 ? 0 : depth[static_cast<std::size_t>(p)] + 1;
        }
        for (int d = depth[i]; d >= nextDepth; --d)
            out += std::string(static_cast<std::size_t>(d) * 2, ' ') + "}\n";
    }
    out += "MOTION\nFrames: " + std::to_string(keys.size()) + "\nFrame Time: " +
           Num(static_cast<double>(GetTicksPerFrame()) / 4800.0, "%.6f") + "\n";
    for (const KeyRecord& k : keys) {
        std::string line;
        for (std::size_t i = 0; i < n; ++i) {
            sim::Node* node = joints[i];
            Matrix3 world = node->GetNodeTM(k.time);
            Matrix3 parent = node->GetParentNode() ? node->GetParentNode()->GetNodeTM(k.time)
                                                   : Matrix3();
            Matrix3 local = world * Inverse(parent);
            Point3 t = local.GetTrans();
            local.NoScale();
            const simbvh::Mat3 r = sim::HostToBvhRotation(local);
            double z, y, x;
            EulerZYX(r, &z, &y, &x);
            if (skeleton.joints[i].parent < 0) {
                const simbvh::Vec3 p = sim::HostToBvhPoint(t);
                line += Num(p.x, "%.6f") + " " + Num(p.y, "%.6f") + " " + Num(p.z, "%.6f") + " ";
            }
            line += Num(z, "%.6f") + " " + Num(y, "%.6f") + " " + Num(x, "%.6f");
            line += i + 1 < n ? " " : "\n";
        }
        out += line;
    }
    const std::string path = (std::filesystem::path(outDir) / "animation.bvh").string();
    if (!WriteText(path, out, error)) return false;
    files->push_back(path);
    return true;
}

std::string RenderMotionSvg(const simbvh::Motion& motion, int frame, const Matrix3& view,
                            int width, int height) {
    std::vector<simbvh::Mat3> rot;
    std::vector<simbvh::Vec3> pos;
    simbvh::WorldPose(motion, frame, rot, pos);
    struct Seg {
        Point3 a, b;
    };
    std::vector<Point3> dots;
    std::vector<Seg> segs;
    auto project = [&](const simbvh::Vec3& p) {
        const Point3 v = sim::BvhToHostPoint(p) * view;
        return Point3(v.x, v.y, 0);
    };
    for (std::size_t i = 0; i < motion.joints.size(); ++i) {
        const simbvh::Joint& j = motion.joints[i];
        const Point3 at = project(pos[i]);
        dots.push_back(at);
        if (j.parent >= 0) segs.push_back({project(pos[static_cast<std::size_t>(j.parent)]), at});
        if (j.hasEndSite) {
            const simbvh::Vec3 e = j.endSite * rot[i];
            const Point3 end = project({pos[i].x + e.x, pos[i].y + e.y, pos[i].z + e.z});
            segs.push_back({at, end});
        }
    }
    float lox = 0, loy = 0, hix = 0, hiy = 0;
    if (!dots.empty()) {
        lox = hix = dots[0].x;
        loy = hiy = dots[0].y;
    }
    for (const Point3& p : dots) {
        lox = std::min(lox, p.x), hix = std::max(hix, p.x);
        loy = std::min(loy, p.y), hiy = std::max(hiy, p.y);
    }
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const float margin = 0.05f * std::min(w, h);
    const float dx = hix - lox, dy = hiy - loy;
    float scale = 1;
    if (dx > 0 || dy > 0)
        scale = std::min(dx > 0 ? (w - 2 * margin) / dx : 1e30f, dy > 0 ? (h - 2 * margin) / dy : 1e30f);
    const float cx = (lox + hix) / 2, cy = (loy + hiy) / 2;
    auto X = [&](const Point3& p) { return Num(w / 2 + (p.x - cx) * scale, "%.2f"); };
    auto Y = [&](const Point3& p) { return Num(h / 2 - (p.y - cy) * scale, "%.2f"); };
    std::ostringstream out;
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height << "\">\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"#f6f3ee\"/>\n";
    for (const Seg& s : segs) {
        out << "<line class=\"motion-bone\" stroke=\"#337744\" stroke-width=\"2\" x1=\"" << X(s.a)
            << "\" y1=\"" << Y(s.a) << "\" x2=\"" << X(s.b) << "\" y2=\"" << Y(s.b) << "\"/>\n";
    }
    for (const Point3& p : dots) {
        out << "<circle class=\"motion-joint\" fill=\"#aa7722\" r=\"3\" cx=\"" << X(p) << "\" cy=\""
            << Y(p) << "\"/>\n";
    }
    out << "</svg>\n";
    return out.str();
}

std::optional<LatencyFigures> LiveLatency(std::int64_t fromNs, std::int64_t toNs) {
    (void)fromNs;
    (void)toNs;
    return std::nullopt;
}

void WriteSessionOutputs(const SessionOptions& options, SessionResult& result) {
    std::error_code ec;
    std::filesystem::create_directories(options.outDir, ec);
    const std::filesystem::path dir(options.outDir);
    std::string error;
    auto write = [&](const char* name, const std::string& text) {
        const std::string path = (dir / name).string();
        if (WriteText(path, text, &error))
            result.files.push_back(path);
        else
            std::fprintf(stderr, "dravolin-sim: %s\n", error.c_str());
    };
    if (!result.poses.empty()) write("poses.csv", PosesCsv(result));
    write("session.json", SessionJson(options, result));
    write("report.html", ReportHtml(options, result));
}

}  // namespace app
