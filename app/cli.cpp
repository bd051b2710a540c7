// The session commands: demo, pose, live, open and inspect.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/humanoid.h"
#include "app/session.h"
#include "sim/dvpdk/dvpdk_control.h"
#include "sim/host/debug.h"
#include "sim/host/host_app.h"
#include "sim/host/loader.h"
#include "sim/host/notify.h"
#include "sim/host/scenefile.h"
#include "sim/host/svg.h"
#include "sim/host/ui.h"
#include "sim/win32/win32_control.h"

namespace app {
namespace {

// --name VALUE options, --flag switches and positional arguments.
struct Args {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> positional;
};

bool ParseArgs(const char* command, const std::vector<std::string>& in,
               const std::set<std::string>& valueOptions, const std::set<std::string>& flagOptions,
               Args* out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::string& a = in[i];
        if (a.rfind("--", 0) != 0) {
            out->positional.push_back(a);
            continue;
        }
        if (flagOptions.count(a)) {
            out->flags.insert(a);
        } else if (valueOptions.count(a)) {
            if (i + 1 >= in.size()) {
                std::fprintf(stderr, "dravolin-sim %s: %s needs a value\n", command, a.c_str());
                return false;
            }
            out->values[a] = in[++i];
        } else {
            std::fprintf(stderr, "dravolin-sim %s: unknown option %s (try --help)\n", command,
                         a.c_str());
            return false;
        }
    }
    return true;
}

bool ParseCount(const std::string& text, int max, int* out) {
    if (text.empty() || text.size() > 4) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

bool ParseSeconds(const std::string& text, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != 0 || !(v > 0) || v > 3600) return false;
    *out = v;
    return true;
}

// Prints the session's outcome and returns the exit code.
int Finish(const char* command, const SessionOptions& o, const SessionResult& r) {
    if (!r.ok) {
        std::fprintf(stderr, "dravolin-sim %s: %s\n", command, r.error.c_str());
        if (!r.files.empty())
            std::fprintf(stderr, "  what there is to see: %s\n",
                         (std::filesystem::path(o.outDir) / "report.html").string().c_str());
        return 1;
    }
    std::printf("%s session: %zu keys, reopened scene: %s (%s)\n", command, r.keys.size(),
                r.reloadState.c_str(),
                r.reloadMappingWindowOpened ? "mapping window opened" : "no mapping window");
    if (o.kind == SessionKind::Live) {
        std::printf("  %.2f s, %llu ticks, %llu applied, %llu redraws, CPU share %.1f%%\n",
                    r.captureSeconds, static_cast<unsigned long long>(r.ticks),
                    static_cast<unsigned long long>(r.applies),
                    static_cast<unsigned long long>(r.redraws), r.cpuShare * 100);
        if (r.latency)
            std::printf("  pose copy to scene: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu poses)\n",
                        r.latency->p50, r.latency->p99, r.latency->max,
                        r.latency->samplesMs.size());
    }
    for (const std::string& f : r.files) std::printf("  %s\n", f.c_str());
    std::printf("open %s to see the session\n",
                (std::filesystem::path(o.outDir) / "report.html").string().c_str());
    return 0;
}

// Options both session commands take; false (usage error printed) on bad ones.
bool CommonOptions(const char* command, const Args& a, SessionOptions* o) {
    o->modulePath = ModulePathOrDefault({}, 0);
    if (a.values.count("--module")) o->modulePath = a.values.at("--module");
    if (a.values.count("--out")) o->outDir = a.values.at("--out");
    if (a.values.count("--devices") && !ParseCount(a.values.at("--devices"), 16, &o->devices)) {
        std::fprintf(stderr, "dravolin-sim %s: --devices takes a count from 0 to 16\n", command);
        return false;
    }
    o->progress = ErrorOutputIsTerminal();
    return true;
}

bool LoadInputs(const char* command, const Args& a, SessionOptions* o) {
    if (!a.positional.empty()) {
        std::fprintf(stderr, "dravolin-sim %s: unexpected argument '%s' (try --help)\n", command,
                     a.positional.front().c_str());
        return false;
    }
    if (!a.values.count("--skeleton") || !a.values.count("--motion")) {
        std::fprintf(stderr, "dravolin-sim %s: --skeleton and --motion are required (try --help)\n",
                     command);
        return false;
    }
    std::string error;
    o->skeletonLabel = a.values.at("--skeleton");
    o->motionLabel = a.values.at("--motion");
    if (!ReadFile(o->skeletonLabel, &o->skeletonText, &error) ||
        !ReadFile(o->motionLabel, &o->motionText, &error)) {
        std::fprintf(stderr, "dravolin-sim %s: %s\n", command, error.c_str());
        return false;
    }
    return true;
}

}  // namespace

int RunPose(const std::vector<std::string>& args) {
    Args a;
    if (!ParseArgs("pose", args,
                   {"--skeleton", "--motion", "--frames", "--mapping", "--device-mapping", "--out",
                    "--devices", "--module"},
                   {}, &a))
        return 2;
    SessionOptions o;
    o.kind = SessionKind::Pose;
    if (!CommonOptions("pose", a, &o)) return 2;
    if (a.values.count("--frames")) {
        std::string error;
        o.frames = ParseFrameRange(a.values.at("--frames"), &error);
        if (!o.frames) {
            std::fprintf(stderr, "dravolin-sim pose: %s\n", error.c_str());
            return 2;
        }
    }
    if (a.values.count("--mapping")) o.mappingFile = a.values.at("--mapping");
    if (a.values.count("--device-mapping")) o.deviceMappingFile = a.values.at("--device-mapping");
    if (!LoadInputs("pose", a, &o)) return 1;
    return Finish("pose", o, RunSession(o));
}

int RunLive(const std::vector<std::string>& args) {
    Args a;
    if (!ParseArgs("live", args,
                   {"--skeleton", "--motion", "--seconds", "--out", "--devices", "--module",
                    "--device-mapping", "--mapping"},
                   {"--hold"}, &a))
        return 2;
    SessionOptions o;
    o.kind = SessionKind::Live;
    if (!CommonOptions("live", a, &o)) return 2;
    if (a.values.count("--seconds") && !ParseSeconds(a.values.at("--seconds"), &o.seconds)) {
        std::fprintf(stderr, "dravolin-sim live: --seconds takes a number above 0, at most 3600\n");
        return 2;
    }
    o.hold = a.flags.count("--hold") != 0;
    if (a.values.count("--mapping")) o.mappingFile = a.values.at("--mapping");
    if (a.values.count("--device-mapping")) o.deviceMappingFile = a.values.at("--device-mapping");
    if (!LoadInputs("live", a, &o)) return 1;
    return Finish("live", o, RunSession(o));
}

int RunDemo(const std::vector<std::string>& args) {
    Args a;
    if (!ParseArgs("demo", args, {"--out", "--module"}, {}, &a)) return 2;
    if (!a.positional.empty()) {
        std::fprintf(stderr, "dravolin-sim demo: unexpected argument '%s'\n",
                     a.positional.front().c_str());
        return 2;
    }
    SessionOptions o;
    o.kind = SessionKind::Pose;
    if (!CommonOptions("demo", a, &o)) return 2;
    o.skeletonLabel = "built-in humanoid";
    o.motionLabel = "built-in walk";
    o.skeletonText = BuiltinSkeletonBvh();
    o.motionText = BuiltinMotionBvh();
    return Finish("demo", o, RunSession(o));
}

int RunOpen(const std::vector<std::string>& args) {
    Args a;
    if (!ParseArgs("open", args, {"--out", "--module", "--devices"}, {}, &a)) return 2;
    if (a.positional.size() != 1) {
        std::fprintf(stderr, "dravolin-sim open: one SCENE file expected (try --help)\n");
        return 2;
    }
    SessionOptions o;
    if (!CommonOptions("open", a, &o)) return 2;
    const std::string scene = a.positional.front();

    FreshHost();
    for (int i = 0; i < o.devices; ++i) simdv::PlugDevice();

    std::string error;
    auto module = sim::LoadPlugin(o.modulePath, &error);
    if (!module) {
        std::fprintf(stderr, "dravolin-sim open: %s\n", error.c_str());
        return 1;
    }
    ClassDesc* utility = nullptr;
    for (ClassDesc* cd : module->Classes())
        if (cd->SuperClassID() == UTILITY_CLASS_ID) utility = cd;
    if (utility == nullptr || !sim::ui::OpenUtility(utility)) {
        std::fprintf(stderr, "dravolin-sim open: the plug-in could not be opened in the panel\n");
        return 1;
    }
    HWND page = nullptr;
    for (const auto& p : sim::ui::RollupPages())
        if (p.module == module->Handle()) page = p.hwnd;
    const int windowsBefore = simdv::MappingWindowOpenCount();
    const bool opened = sim::OpenScene(scene, &error);
    sim::ui::PumpUntil([] { return sim::ui::PendingMessages() == 0; }, 2000);
    sim::ui::PumpMessages();

    PanelStep step;
    step.step = "scene opened";
    if (page != nullptr) {
        auto en = [&](int id) {
            auto c = sim::ui::FindControl(page, id);
            return c && c->enabled;
        };
        step.boneSettings = en(1000);
        step.captureStart = en(1007);
        step.captureStop = en(1008);
        step.reset = en(1002);
    } else {
        step.state = "Closed";
    }
    const std::string state = InferState(step, "");
    std::string out =
        "{\"scene\": " + JsonString(scene) + ", \"opened\": " + (opened ? "true" : "false");
    if (!opened) out += ", \"error\": " + JsonString(error);
    out += ", \"state\": " + JsonString(state) + ", \"mappingWindowOpened\": " +
           (simdv::MappingWindowOpenCount() != windowsBefore ? "true" : "false");
    out += ", \"nodes\": " + std::to_string(sim::TheHost().AllNodes().size());
    out += ", \"messageBoxes\": [";
    bool first = true;
    for (const auto& b : sim::ui::MessageBoxes()) {
        out += std::string(first ? "" : ", ") + "{\"text\": " + JsonString(b.text) +
               ", \"caption\": " + JsonString(b.caption) + "}";
        first = false;
    }
    out += "], \"debugLines\": [";
    first = true;
    for (const std::string& l : sim::DebugLines()) {
        out += std::string(first ? "" : ", ") + JsonString(l);
        first = false;
    }
    out += "]";
    if (opened) {
        std::error_code ec;
        std::filesystem::create_directories(o.outDir, ec);
        const std::string svg = (std::filesystem::path(o.outDir) / "scene.svg").string();
        sim::Host& host = sim::TheHost();
        if (sim::WriteSvgFile(svg, host, host.GetViewport(host.ActiveViewport())))
            out += ", \"svg\": " + JsonString(svg);
        else
            std::fprintf(stderr, "dravolin-sim open: %s: cannot write\n", svg.c_str());
    }
    out += "}";
    std::printf("%s\n", out.c_str());
    sim::ui::CloseUtility();
    module->Unload();
    if (!opened) {
        std::fprintf(stderr, "dravolin-sim open: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int RunInspect(const std::vector<std::string>& args) {
    Args a;
    if (!ParseArgs("inspect", args, {}, {}, &a)) return 2;
    if (a.positional.size() != 1) {
        std::fprintf(stderr, "dravolin-sim inspect: one SCENE file expected (try --help)\n");
        return 2;
    }
    const std::string listing = sim::DescribeSceneFile(a.positional.front());
    std::printf("%s", listing.c_str());
    if (listing.rfind("error: ", 0) == 0 || listing.find("\nerror: ") != std::string::npos)
        return 1;
    // The plug-in's own class data: the chunk inside the CLASS_BODY of its
    // class (4-byte length, then the NNB data).
    const std::string ours = "class (0x0ce24c63, 0x322f784f)";
    const std::size_t cls = listing.find(ours);
    const std::size_t body = cls == std::string::npos ? cls : listing.find("CLASS_BODY", cls);
    const std::size_t chunk = body == std::string::npos ? body : listing.find('\n', body);
    if (chunk != std::string::npos) {
        const std::size_t len = listing.find("length ", chunk);
        const std::size_t eol = listing.find('\n', chunk + 1);
        if (len != std::string::npos && len < eol) {
            std::printf(
                "plug-in class data chunk: %s bytes\n",
                listing
                    .substr(len + 7, listing.find_first_not_of("0123456789", len + 7) - (len + 7))
                    .c_str());
            return 0;
        }
    }
    std::printf("plug-in class data chunk: none\n");
    return 0;
}

}  // namespace app
