// dravolin-sim: the command-line host. Subcommands, options, help and usage
// errors come from CLI11; `dravolin-sim --help` lists them. A usage error
// always exits 2.
#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/interrupt.h"
#include "app/script.h"

namespace {

constexpr const char* kFooter =
    "The module is DRAVOLINPlugin.dlu beside the executable (--module PATH to change it).\n"
    "demo, pose, live and run write their results into DIR (out/): scene.dvs, poses.csv,\n"
    "animation.bvh, mapping.txt, device-mapping.txt, session.json and report.html, in a\n"
    "new folder that replaces DIR whole at the end (docs/formats.md tells each file);\n"
    "open writes DIR/scene.svg and prints JSON. --devices N sets how many virtual\n"
    "devices are connected (1). Ctrl-C ends a session as Escape would and still writes\n"
    "its results (exit 130; 143 for SIGTERM). Exit codes: 0 success, 1 failure (for run:\n"
    "a step or an expectation failed), 2 bad usage (for run: a bad script or input file).";

bool ParseCount(const std::string& text, int max, int* out) {
    int v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || v < 0 || v > max) return false;
    *out = v;
    return true;
}

bool ParsePositive(const std::string& text, double max, double* out) {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || !(v > 0) || v > max) return false;
    *out = v;
    return true;
}

int Usage(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "dravolin-sim%s%s: %s (try --help)\n", command.empty() ? "" : " ",
                 command.c_str(), message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli("dravolin-sim: runs the DRAVOLIN plug-in on the stand-ins, as a user would.",
                 "dravolin-sim");
    cli.footer(kFooter);
    cli.require_subcommand(0, 1);
    // Options are written --name on every platform; on Windows a path may
    // begin with a slash and is not taken for a /name option.
    cli.allow_windows_style_options(false);

    app::SessionArgs a;
    std::string devices, seconds, speed, fps, maxError;
    const auto common = [&](CLI::App* s, bool devicesToo) {
        s->add_option("--out", a.outDir, "results folder (out)")->type_name("DIR");
        if (s->get_name() != "open")
            s->add_flag("--force", a.force,
                        "DIR may hold files that are not a session's results (they stay)");
        s->add_option("--module", a.modulePath, "the module to load")->type_name("PATH");
        if (devicesToo)
            s->add_option("--devices", devices, "virtual devices plugged in (1)")->type_name("N");
        s->allow_extras();  // reported below in our own words
    };
    const auto inputs = [&](CLI::App* s) {
        s->add_option("--skeleton", a.skeleton,
                      "the character: BVH, or a skinned FBX, glTF, Collada or X file (any format "
                      "the host's importer reads)")
            ->type_name("CHARACTER")
            ->required();
        s->add_option("--motion", a.motion, "the motion the device plays (BVH)")
            ->type_name("MOTION.bvh")
            ->required();
        s->add_option("--mapping", a.mapping, "the mapping window reads this joint = bone file")
            ->type_name("FILE");
        s->add_option("--device-mapping", a.deviceMapping,
                      "device joint = motion joint file for the device")
            ->type_name("FILE");
    };

    // The verdict's gate, for every command that checks a pose.
    const auto gate = [&](CLI::App* s) {
        s->add_option("--max-error", maxError,
                      "the verdict fails (exit 1) when a limb segment is off its motion's by more "
                      "than DEG degrees at any key (5)")
            ->type_name("DEG");
    };
    CLI::App* demo = cli.add_subcommand(
        "demo", "pose the built-in humanoid with the built-in walk (no file needed)");
    common(demo, false);
    gate(demo);
    CLI::App* pose = cli.add_subcommand(
        "pose",
        "capture keys frame by frame: the device shows each listed motion frame (0-based, A up "
        "to but not including B, every STEP; default about 24 over the whole motion), the pad "
        "keys it and steps the time slider; the saved scene is opened again in a fresh host");
    common(pose, true);
    inputs(pose);
    gate(pose);
    pose->add_option("--frames", a.frames, "motion frames to key")->type_name("A:B[:STEP]");
    pose->add_flag("--allow-partial", a.allowPartial,
                   "succeed even when the motion leaves device joints without a source or the "
                   "skeleton leaves key joints without a bone (they are still warned about, and "
                   "the verdict judges only the limb segments they leave in)");
    CLI::App* live = cli.add_subcommand(
        "live",
        "capture for S seconds (5) while the device plays the motion in real time (or holds its "
        "first frame); reports CPU share and pose latency");
    common(live, true);
    inputs(live);
    gate(live);
    live->add_option("--seconds", seconds, "capture length (5)")->type_name("S");
    live->add_flag("--hold", a.hold, "the device holds the motion's first frame");
    live->add_flag("--record", a.record,
                   "auto-key on and the time slider playing: every applied pose is keyed at its "
                   "own time, so animation.bvh is the take");
    live->add_option("--fps", fps, "--record: the time slider's frames a second (30)")
        ->type_name("FPS");
    CLI::App* open = cli.add_subcommand(
        "open",
        "open a saved scene with the plug-in's page open; print the resulting state as JSON "
        "and draw the scene into DIR/scene.svg (nothing else is written)");
    common(open, true);
    open->add_option("SCENE", a.scene, "the scene file")->required();
    CLI::App* inspect =
        cli.add_subcommand("inspect",
                           "list a scene file's chunk tree, its nodes by name and the mapping the "
                           "plug-in keeps in it");
    inspect->add_option("SCENE", a.scene, "the scene file")->required();
    inspect->allow_extras();
    CLI::App* rig = cli.add_subcommand(
        "rig",
        "write a generated character of N bones (20 to 65536) as a BVH skeleton: a humanoid with "
        "toes, fingers, twist and face bones, then cloth strands round the hips (humanoid) or "
        "chains of up to L segments under the head (chains; L 200, at most 250)");
    app::RigArgs rigArgs;
    rig->add_option("--bones", rigArgs.bones, "how many bones (needed)")->type_name("N");
    rig->add_option("--out", rigArgs.out, "the BVH file to write (needed)")->type_name("FILE.bvh");
    rig->add_option("--shape", rigArgs.shape, "humanoid (default) or chains")
        ->type_name("humanoid|chains");
    rig->add_option("--chain-length", rigArgs.chainLength, "chains: segments under the head (200)")
        ->type_name("L");
    rig->allow_extras();
    CLI::App* info =
        cli.add_subcommand("info", "load the module and print its description and classes as JSON");
    std::string infoModule;
    info->add_option("MODULE", infoModule, "the module (default: beside the executable)")
        ->type_name("MODULE.dlu");
    info->allow_extras();
    CLI::App* joints = cli.add_subcommand(
        "joints",
        "list the device's 21 joints with their parents (the left side of a mapping file)");
    joints->allow_extras();
    CLI::App* bonesCmd = cli.add_subcommand(
        "bones", "list a skeleton file's bones with the joint the automatic mapper gives each");
    std::string bonesFile;
    bonesCmd->add_option("FILE", bonesFile, "the skeleton (any format the host's importer reads)")
        ->required();
    bool bonesTemplate = false;
    bonesCmd->add_flag("--template", bonesTemplate,
                       "print the automatic mapper's choice as a mapping file to edit and give "
                       "to --mapping");
    bonesCmd->allow_extras();
    CLI::App* run = cli.add_subcommand(
        "run",
        "run a session script (one user action, device event, fault or expectation a "
        "line; the grammar is in app/README.md)");
    common(run, false);
    run->add_option("SCRIPT", a.script, "the script")->required();
    run->add_option("--speed", speed, "time runs X times as fast (1)")->type_name("X");
    run->add_flag("--manual-clock", a.manualClock,
                  "time moves only while the script waits, one 50 ms tick at a time "
                  "(repeatable, as fast as the machine)");

    if (argc < 2) {
        std::fprintf(stderr, "%s", cli.help().c_str());
        return 2;
    }
    if (std::strcmp(argv[1], "help") == 0) {
        std::printf("%s", cli.help().c_str());
        return 0;
    }
    if (argv[1][0] != '-') {
        bool known = false;
        for (const CLI::App* s : cli.get_subcommands({})) known = known || s->get_name() == argv[1];
        if (!known) return Usage("", std::string("unknown command '") + argv[1] + "'");
    }

    CLI::App* chosen = nullptr;
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return cli.exit(e);  // --help
        std::string where;
        for (const CLI::App* s : cli.get_subcommands({}))
            if (s->parsed()) where = s->get_name();
        return Usage(where, e.what());
    }
    for (CLI::App* s : cli.get_subcommands({}))
        if (s->parsed()) chosen = s;
    if (chosen == nullptr) {
        std::fprintf(stderr, "%s", cli.help().c_str());
        return 2;
    }
    const std::string name = chosen->get_name();
    const std::vector<std::string> extra = chosen->remaining();
    if (!extra.empty()) {
        const std::string& w = extra.front();
        return Usage(
            name, w.rfind('-', 0) == 0 ? "unknown option " + w : "unexpected argument '" + w + "'");
    }
    if (!devices.empty() && !ParseCount(devices, 16, &a.devices))
        return Usage(name, "--devices takes a count from 0 to 16");
    if (!seconds.empty() && !ParsePositive(seconds, 3600, &a.seconds))
        return Usage(name, "--seconds takes a number above 0, at most 3600");
    if (!speed.empty() && !ParsePositive(speed, 1000, &a.speed))
        return Usage(name, "--speed takes a factor above 0, at most 1000");
    if (!maxError.empty()) {
        double deg = 0;
        if (!ParsePositive(maxError, 180, &deg))
            return Usage(name, "--max-error takes degrees above 0, at most 180");
        a.maxError = deg;
    }
    if (!fps.empty()) {
        if (!a.record) return Usage(name, "--fps goes with --record");
        if (!ParseCount(fps, 4800, &a.fps) || !app::script::IsPlayRate(a.fps))
            return Usage(name,
                         "--fps takes frames a second that make a whole number of ticks a frame "
                         "(4800 ticks a second: 24, 25, 30, 50, 60, ...)");
    }
    if (a.modulePath.empty()) a.modulePath = app::DefaultModulePath();
    // Ctrl-C and SIGTERM end a session as the user would and keep its results.
    if (chosen == demo || chosen == pose || chosen == live || chosen == open || chosen == run)
        app::interrupt::Catch();

    if (chosen == demo) return app::RunDemo(a);
    if (chosen == pose) return app::RunPose(a);
    if (chosen == live) return app::RunLive(a);
    if (chosen == open) return app::RunOpen(a);
    if (chosen == inspect) return app::RunInspect(a);
    if (chosen == rig) return app::RunRig(rigArgs);
    if (chosen == info)
        return app::RunInfo(infoModule.empty() ? app::DefaultModulePath() : infoModule);
    if (chosen == joints) return app::RunJoints();
    if (chosen == bonesCmd) return app::RunBones(bonesFile, bonesTemplate);
    return app::RunScriptCommand(a);
}
