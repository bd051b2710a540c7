// poses.csv, session.json, animation.bvh and the drawings of the report.
#include "app/outputs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/commands.h"
#include "app/interrupt.h"
#include "sim/dvpdk/dvpdk_control.h"
#include "sim/host/bvh_export.h"
#include "sim/host/bvh_import.h"
#include "sim/host/file_write.h"
#include "sim/host/host_app.h"
#include "sim/host/svg.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// Numbers in their shortest form (to_chars), appended to a text without a
// string per number.
template <class T>
void AppendShortest(std::string& out, T v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    if (r.ec == std::errc()) {
        out.append(buf, r.ptr);
    } else {
        out += '0';
    }
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
    return sim::WriteFileReplacing(path, text.data(), text.size(), error);
}

std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string PosesCsv(const Record& r) {
    std::string out = "key,frame,time,bone,r00,r01,r02,r10,r11,r12,r20,r21,r22,tx,ty,tz\n";
    out.reserve(out.size() + r.poses.size() * 160);
    for (const BonePose& p : r.poses) {
        AppendShortest(out, p.key);
        out += ',';
        AppendShortest(out, p.frame);
        out += ',';
        AppendShortest(out, p.time);
        out += ',';
        out += CsvField(p.bone);
        for (int row = 0; row < 4; ++row) {
            for (int c = 0; c < 3; ++c) {
                out += ',';
                AppendShortest(out, p.m[row][c]);
            }
        }
        out += '\n';
    }
    return out;
}

Json Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    Json out = Json::object();
    for (const auto& [k, v] : pairs) out[k] = v.empty() ? Json(nullptr) : Json(v);
    return out;
}

Json Boxes(const std::vector<BoxSeen>& boxes) {
    Json out = Json::array();
    for (const BoxSeen& b : boxes)
        out.push_back({{"text", b.text},
                       {"caption", b.caption},
                       {"style", b.style},
                       {"answer", b.answer == 2 ? "cancel" : "ok"}});
    return out;
}

Json Latency(const std::optional<LatencyFigures>& l) {
    if (!l) return nullptr;
    return {{"p50", l->p50}, {"p99", l->p99}, {"max", l->max}, {"samples", l->samplesMs.size()}};
}

Json Steps(const std::vector<StepRecord>& steps) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(steps.size());
    for (const StepRecord& s : steps) {
        // Room for every field at once: a long session has a record per step.
        Json j = Json::object();
        j.get_ref<Json::object_t&>().reserve(12);
        j["line"] = s.line;
        j["text"] = s.text;
        j["state"] = s.state;
        if (s.panel.open) {
            j["panel"] = {{"boneSettings", s.panel.boneSettings},
                          {"captureStart", s.panel.captureStart},
                          {"captureStop", s.panel.captureStop},
                          {"boneSettingsReset", s.panel.reset},
                          {"accelerometer", s.panel.accelerometer}};
        } else {
            j["panel"] = nullptr;
        }
        j["ok"] = s.ok;
        j["error"] = s.ok ? Json(nullptr) : Json(s.error);
        if (s.expectation)
            j["expectation"] = {{"held", s.held}, {"expected", s.expected}, {"found", s.found}};
        j["messageBoxes"] = Boxes(s.boxes);
        Json lines = Json::array();
        for (const LineCount& l : s.debugLines)
            lines.push_back({{"text", l.text}, {"count", l.count}});
        j["debugLines"] = std::move(lines);
        Json calls = Json::array();
        for (const FailedCallCount& c : s.failedCalls)
            calls.push_back({{"operation", c.operation}, {"code", c.code}, {"count", c.count}});
        j["failedCalls"] = std::move(calls);
        j["mappingWindows"] = s.mappingWindows;
        out.push_back(std::move(j));
    }
    return out;
}

// Angles to a millionth of a degree: finer is rounding noise, and a long
// session's file stays small.
double Angle(double degrees) {
    return std::round(degrees * 1e6) / 1e6;
}
Json Optional(const std::optional<double>& v) {
    return v ? Json(Angle(*v)) : Json(nullptr);
}

// The pose check: per mapped bone and key the segment and rule angles in
// degrees, with their worst and median; the scene's bones as the mapping
// table shows them.
void AddPoseCheck(const PoseCheck& c, Json& j) {
    Json bones = Json::array();
    for (const BoneError& b : c.errors.bones) {
        Json direction = Json::array(), rule = Json::array();
        for (const auto& d : b.direction) direction.push_back(Optional(d));
        for (double v : b.rule) rule.push_back(Angle(v));
        bones.push_back({{"joint", b.joint},
                         {"bone", b.bone},
                         {"direction", direction},
                         {"rule", rule},
                         {"worstDirection", Optional(b.worstDirection)},
                         {"medianDirection", Optional(b.medianDirection)},
                         {"worstRule", Angle(b.worstRule)},
                         {"medianRule", Angle(b.medianRule)}});
    }
    j["poseErrors"] = {{"keys", c.errors.keys}, {"bones", bones}};
    Json rows = Json::array();
    for (const SceneBoneRow& r : c.sceneBones) {
        Json row = {{"bone", r.bone}, {"status", r.status}};
        row["joint"] = r.joint.empty() ? Json(nullptr) : Json(r.joint);
        row["matched"] = r.matched.empty() ? Json(nullptr) : Json(r.matched);
        rows.push_back(row);
    }
    j["sceneBones"] = rows;
    j["deviceSourceMatched"] = Pairs(c.sourceMatched);
}

}  // namespace

std::string SessionJson(const Record& r) {
    Json j;
    j["command"] = r.command;
    j["script"] = r.script;
    j["files"] = r.resultNames;
    j["ok"] = r.ok;
    j["error"] = r.error.empty() ? Json(nullptr) : Json(r.error);
    j["exitCode"] = r.exitCode;
    j["interrupted"] = r.interrupted != 0;
    j["signal"] = r.interrupted != 0 ? Json(interrupt::Name(r.interrupted)) : Json(nullptr);
    j["failedExpectations"] = r.failedExpectations;
    j["failedSteps"] = r.failedSteps;
    j["skeleton"] = r.skeleton;
    j["motion"] = r.motion;
    j["devices"] = r.devices;
    j["viewport"] = r.viewport;
    j["mapping"] = Pairs(r.mapping);
    j["deviceSource"] = Pairs(r.deviceSource);
    j["warnings"] = r.poseCheck ? Json(r.poseCheck->warnings) : Json::array();
    if (r.poseCheck) {
        AddPoseCheck(*r.poseCheck, j);
    } else {
        j["poseErrors"] = nullptr;
    }
    Json keys = Json::array();
    for (const KeyRecord& k : r.keys) {
        Json e = {{"key", k.key}, {"frame", k.frame}, {"time", k.time}, {"applied", k.applied}};
        if (!k.label.empty()) e["label"] = k.label;
        keys.push_back(std::move(e));
    }
    j["keys"] = std::move(keys);
    j["messageBoxes"] = Boxes(r.messageBoxes);
    constexpr std::size_t kLastLines = 50;
    Json last = Json::array();
    const std::size_t from =
        r.debugLines.size() > kLastLines ? r.debugLines.size() - kLastLines : 0;
    for (std::size_t i = from; i < r.debugLines.size(); ++i) last.push_back(r.debugLines[i]);
    j["debugLines"] = {{"count", r.debugLines.size()}, {"last", last}};
    j["states"] = r.states;
    j["steps"] = Steps(r.steps);
    Json captures = Json::array();
    for (const CaptureRecord& c : r.captures)
        captures.push_back({{"line", c.line},
                            {"seconds", c.seconds},
                            {"cpuShare", c.cpuShare},
                            {"ticks", c.ticks},
                            {"applies", c.applies},
                            {"redraws", c.redraws},
                            {"sampleToSceneMs", Latency(c.latency)}});
    j["captures"] = captures;
    if (r.reload) {
        j["reload"] = {{"state", r.reload->state},
                       {"mappingWindowOpened", r.reload->mappingWindowOpened},
                       {"steps", Steps(r.reload->steps)}};
    } else {
        j["reload"] = nullptr;
    }
    if (r.command == "live") {
        // The live capture's figures, as the live command has always given them.
        const CaptureRecord c = r.captures.empty() ? CaptureRecord() : r.captures.front();
        j["seconds"] = c.seconds;
        j["cpuShare"] = c.cpuShare;
        j["sampleToSceneMs"] = Latency(c.latency);
        j["ticks"] = c.ticks;
        j["applies"] = c.applies;
        j["redraws"] = c.redraws;
    }
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool WriteAnimationBvh(const std::string& outDir, const AnimationTiming& timing,
                       std::vector<std::string>* files, std::string* error) {
    sim::BvhExportOptions eo;
    eo.step = timing.step;
    eo.frameTime = timing.frameTime;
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
    std::string out;
    out.reserve(128 + 96 * (segs.size() + dots.size()));
    auto X = [&](const Point3& p) { sim::AppendFixed2(out, w / 2 + (p.x - cx) * scale); };
    auto Y = [&](const Point3& p) { sim::AppendFixed2(out, h / 2 - (p.y - cy) * scale); };
    const std::string wText = std::to_string(width), hText = std::to_string(height);
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + wText + "\" height=\"" + hText +
           "\" viewBox=\"0 0 " + wText + ' ' + hText + "\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#f6f3ee\"/>\n";
    for (const Seg& s : segs) {
        out += "<line class=\"motion-bone\" stroke=\"#337744\" stroke-width=\"2\" x1=\"";
        X(s.a);
        out += "\" y1=\"";
        Y(s.a);
        out += "\" x2=\"";
        X(s.b);
        out += "\" y2=\"";
        Y(s.b);
        out += "\"/>\n";
    }
    for (const Point3& p : dots) {
        out += "<circle class=\"motion-joint\" fill=\"#aa7722\" r=\"3\" cx=\"";
        X(p);
        out += "\" cy=\"";
        Y(p);
        out += "\"/>\n";
    }
    out += "</svg>\n";
    return out;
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
        if (last) {
            l.samplesMs.push_back(static_cast<double>(r - *last) * 1e-6);
            l.atSeconds.push_back(static_cast<double>(r - fromNs) * 1e-9);
        }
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

bool WriteSessionOutputs(const std::string& outDir, Record& r) {
    const std::filesystem::path dir(outDir);
    // The mappings in the form --mapping and --device-mapping read back.
    const auto anyName = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
        return std::any_of(pairs.begin(), pairs.end(),
                           [](const auto& p) { return !p.second.empty(); });
    };
    const bool mapping = anyName(r.mapping), deviceMapping = anyName(r.deviceSource);
    // What the folder will hold: what is in it now and the files below.
    std::set<std::string> names = {"poses.csv", "session.json", "report.html"};
    if (mapping) names.insert("mapping.txt");
    if (deviceMapping) names.insert("device-mapping.txt");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) names.insert(e.path().filename().string());
    r.resultNames.assign(names.begin(), names.end());
    auto write = [&](const char* name, const std::string& text) {
        if (!r.writeError.empty()) return;  // the command ends at the first failed file
        const std::string path = (dir / name).string();
        std::string error;
        if (WriteText(path, text, &error))
            r.files.push_back(path);
        else
            r.writeError = error;
    };
    // The three texts only read the record: they are made at the same time.
    auto csv = std::async(std::launch::async, [&r] { return PosesCsv(r); });
    auto json = std::async(std::launch::async, [&r] { return SessionJson(r); });
    const std::string html = ReportHtml(r);
    write("poses.csv", csv.get());
    if (mapping)
        write("mapping.txt",
              MappingFileText(r.mapping,
                              "The scene mapping of this session, device joint = scene "
                              "bone; --mapping reads it back."));
    if (deviceMapping)
        write("device-mapping.txt",
              MappingFileText(r.deviceSource,
                              "Where the device's joints took their motion, device "
                              "joint = motion joint; --device-mapping reads it back."));
    write("session.json", json.get());
    write("report.html", html);
    return r.writeError.empty();
}

}  // namespace app
