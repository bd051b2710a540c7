// poses.csv, session.json, animation.bvh and the drawings of the report.
#include "app/outputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/commands.h"
#include "sim/dvpdk/dvpdk_control.h"
#include "sim/host/bvh_export.h"
#include "sim/host/bvh_import.h"
#include "sim/host/host_app.h"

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
        out += std::to_string(p.key) + "," + std::to_string(p.frame) + "," +
               std::to_string(p.time) + "," + CsvField(p.bone);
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

std::string JsonBool(bool b) {
    return b ? "true" : "false";
}

const char* KindName(SessionKind k) {
    return k == SessionKind::Pose ? "pose" : "live";
}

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
               ", \"caption\": " + JsonString(b.caption) +
               ", \"style\": " + std::to_string(b.style) + "}";
    }
    out += "],\n";
    constexpr std::size_t kLastLines = 50;
    out += "  \"debugLines\": {\"count\": " + std::to_string(r.debugLineCount) + ", \"last\": [";
    const std::size_t from =
        r.debugLines.size() > kLastLines ? r.debugLines.size() - kLastLines : 0;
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
            out += "{\"p50\": " + Num(r.latency->p50, "%.3f") +
                   ", \"p99\": " + Num(r.latency->p99, "%.3f") +
                   ", \"max\": " + Num(r.latency->max, "%.3f") +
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

}  // namespace

bool WriteAnimationBvh(const std::string& outDir, const std::vector<KeyRecord>& keys,
                       std::vector<std::string>* files, std::string* error) {
    sim::BvhExportOptions eo;
    if (!keys.empty()) {
        TimeValue lo = keys.front().time, hi = keys.front().time;
        for (const KeyRecord& k : keys) lo = std::min(lo, k.time), hi = std::max(hi, k.time);
        eo.start = lo;
        eo.end = hi;
    }
    eo.step = GetTicksPerFrame();  // the pad steps the time slider one frame per key
    const std::string path = (std::filesystem::path(outDir) / "animation.bvh").string();
    if (!sim::ExportBvh(path, sim::TheHost().Root(), eo, error)) return false;
    files->push_back(path);
    return true;
}

std::string RenderMotionSvg(const simbvh::Motion& motion, int frame, const Matrix3& view, int width,
                            int height) {
    std::vector<simbvh::Mat3> rot;
    std::vector<simbvh::Vec3> pos;
    simbvh::WorldPose(motion, frame, rot, pos);
    struct Seg {
        Point3 a, b;
    };
    std::vector<Point3> dots, ends;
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
            ends.push_back(end);
        }
    }
    float lox = 0, loy = 0, hix = 0, hiy = 0;
    if (!dots.empty()) {
        lox = hix = dots[0].x;
        loy = hiy = dots[0].y;
    }
    for (const std::vector<Point3>* set : {&dots, &ends}) {
        for (const Point3& p : *set) {
            lox = std::min(lox, p.x), hix = std::max(hix, p.x);
            loy = std::min(loy, p.y), hiy = std::max(hiy, p.y);
        }
    }
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const float margin = 0.05f * std::min(w, h);
    const float dx = hix - lox, dy = hiy - loy;
    float scale = 1;
    if (dx > 0 || dy > 0)
        scale = std::min(dx > 0 ? (w - 2 * margin) / dx : 1e30f,
                         dy > 0 ? (h - 2 * margin) / dy : 1e30f);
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
    std::vector<std::int64_t> copies = simdv::CopyPoseInstants();
    std::vector<std::int64_t> redraws;
    for (const sim::RedrawCall& c : sim::TheHost().RedrawCalls())
        if (c.flags == REDRAW_NORMAL && c.steadyNs > fromNs) redraws.push_back(c.steadyNs);
    std::sort(copies.begin(), copies.end());
    std::sort(redraws.begin(), redraws.end());
    // The capture loop redraws right after the ApplyPose that wrote a pose;
    // that pose came from the latest copy before it. Copies overtaken by a
    // newer one before any redraw were never shown and count for nothing.
    LatencyFigures l;
    std::int64_t previous = fromNs;
    std::size_t ci = 0;
    for (std::int64_t r : redraws) {
        std::optional<std::int64_t> last;
        while (ci < copies.size() && copies[ci] <= r) {
            if (copies[ci] > previous && copies[ci] >= fromNs && copies[ci] <= toNs)
                last = copies[ci];
            ++ci;
        }
        if (last) l.samplesMs.push_back(static_cast<double>(r - *last) * 1e-6);
        previous = r;
    }
    if (l.samplesMs.empty()) return std::nullopt;
    std::vector<double> sorted = l.samplesMs;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
        const std::size_t i =
            static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
        return sorted[std::min(i, sorted.size() - 1)];
    };
    l.p50 = at(0.50);
    l.p99 = at(0.99);
    l.max = sorted.back();
    return l;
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
