// dravolin-sim: the command-line host. Subcommands, options, help and usage
// errors come from CLI11; `dravolin-sim --help` lists them and the exit codes
// (a usage error or a bad input always exits 2).
#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/interrupt.h"
#include "app/out_of_memory.h"
#include "app/script.h"
#include "app/steps.h"
#include "sim/file_read.h"

namespace {

// Turns a command line into one call of a command function and returns that function's result as
// the exit code. CLI11 writes the options into one Given, bound by reference while the subcommands
// are registered; main then finds the subcommand that was parsed, refuses leftover words, and has
// TakeValues check the values kept as text. Sessions also need a readable module and get their
// signal and memory handling before RunChosen starts them. Usage errors are reported through one
// helper and give 2, the code the help text promises, so that text and the returns have to change
// together.
constexpr const char* kFooter =
    "The module is DRAVOLINPlugin.dlu beside the executable (--module PATH to change it).\n"
    "demo, pose, live and run write their results into DIR (out/): scene.dvs, poses.csv,\n"
    "animation.bvh, mapping.txt, device-mapping.txt, session.json and report.html, in a\n"
    "new folder that replaces DIR whole at the end (docs/formats.md tells each file);\n"
    "open writes DIR/scene.svg and prints JSON. --devices N sets how many virtual\n"
    "devices are connected (1). Ctrl-C ends a session as Escape would and still writes\n"
    "its results (exit 130; 143 for SIGTERM); a second Ctrl-C ends it at once, writes\n"
    "nothing and leaves DIR as it was (the process ends by the signal itself).\n"
    "Exit codes, for every command:\n"
    "  0  the session ran and everything held\n"
    "  1  the session ran and failed: a step or an expectation failed, the setup or the\n"
    "     capture did not come about, a verdict was over its threshold, or a result\n"
    "     could not be written\n"
    "  2  nothing ran: a usage error, or a bad input caught before the session (a missing\n"
    "     or unreadable skeleton, motion, mapping file, scene, script or module, frames\n"
    "     out of range, a path that is not UTF-8, a results folder that is not taken)\n"
    "  130, 143  interrupted by SIGINT, SIGTERM (the results are written)";

// Takes a whole number from 0 to max and nothing else in the text: "12x" stops before the x and is
// refused, as are "+3", " 3" and a number too large for int. On failure *out keeps its value, so a
// default already there survives.
bool ParseCount(const std::string& text, int max, int* out) {
    int v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || v < 0 || v > max) return false;
    *out = v;
    return true;
}

// Like ParseCount for a fraction, but 0 is refused too. from_chars also reads "1e3", "inf" and
// "nan": the first is 1000, infinity is above max, and !(v > 0) catches NaN, which a plain v <= 0
// would let through.
bool ParsePositive(const std::string& text, double max, double* out) {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || !(v > 0) || v > max) return false;
    *out = v;
    return true;
}

// Returns the exit code as well as printing, so a caller can write return Usage(...). With an
// empty command the space before it goes too, giving "dravolin-sim: message".
int Usage(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "dravolin-sim%s%s: %s (try --help)\n", command.empty() ? "" : " ",
                 command.c_str(), message.c_str());
    return 2;
}

// What the command line gives: the session's options, and the words of the
// options that are checked once CLI11 has read them.
struct Given {
    // CLI11 keeps references to these members, so the object has to stay in place from
    // registration until parsing is done.
    app::SessionArgs a;
    app::RigArgs rig;
    // Text rather than numbers so that the range errors are worded here. Empty means not given,
    // and the default in SessionArgs then stands.
    std::string devices, seconds, speed, fps, maxError;
    std::string infoModule, bonesFile;
    bool stepsMarkdown = false, bonesTemplate = false;
};

// The CLI::App that registers the subcommands owns them; these pointers are valid while it lives
// and serve as identities that main and RunChosen compare with the chosen one.
struct Commands {
    CLI::App *demo, *pose, *live, *open, *run;                // sessions
    CLI::App *inspect, *rig, *info, *joints, *bones, *steps;  // the rest
};

// The options every session command shares.
void AddCommon(CLI::App* s, Given& g, bool devicesToo) {
    s->add_option("--out", g.a.outDir, "results folder (out)")->type_name("DIR");
    // open gets no --force, so for it the flag ends up among the extras and is reported as an
    // unknown option.
    if (s->get_name() != "open")
        s->add_flag("--force", g.a.force,
                    "DIR may hold files that are not a session's results (they stay)");
    s->add_option("--module", g.a.modulePath, "the module to load")->type_name("PATH");
    if (devicesToo)
        s->add_option("--devices", g.devices, "virtual devices plugged in (1)")->type_name("N");
    s->allow_extras();  // reported by main in our own words
}

// The character and motion that pose and live take.
void AddInputs(CLI::App* s, Given& g) {
    s->add_option("--skeleton", g.a.skeleton,
                  "the character: BVH, or a skinned FBX, glTF, Collada or X file (any format the "
                  "host's importer reads)")
        ->type_name("CHARACTER")
        ->required();
    s->add_option("--motion", g.a.motion, "the motion the device plays (BVH)")
        ->type_name("MOTION.bvh")
        ->required();
    // Neither mapping is required. Both members are tested for being set before they are read, so
    // a command line without the option leaves them unset.
    s->add_option("--mapping", g.a.mapping, "the mapping window reads this joint = bone file")
        ->type_name("FILE");
    s->add_option("--device-mapping", g.a.deviceMapping,
                  "device joint = motion joint file for the device")
        ->type_name("FILE");
}

// The verdict's gate, for every command that checks a pose.
void AddGate(CLI::App* s, Given& g) {
    // Shared by four commands, but the help differs for run, where the number also serves expect
    // verdict steps that give no threshold. The name is read while registering, so the subcommand
    // must exist already.
    s->add_option("--max-error", g.maxError,
                  s->get_name() == "run"
                      ? "the verdict's threshold, and expect verdict's without its own: an arm's "
                        "or a leg's segment may point DEG degrees away from the motion's (5)"
                      : "the verdict fails (exit 1) when an arm's or a leg's segment points more "
                        "than DEG degrees away from the motion's at any key (5)")
        ->type_name("DEG");
}

// Each subcommand is created before the Add helpers are called on it, since they read its name and
// attach options to it. demo and run pass false to AddCommon and so have no --devices.
void AddSessionCommands(CLI::App& cli, Given& g, Commands& c) {
    c.demo = cli.add_subcommand(
        "demo", "pose the built-in humanoid with the built-in walk (no file needed)");
    AddCommon(c.demo, g, false);
    AddGate(c.demo, g);
    c.pose = cli.add_subcommand(
        "pose",
        "capture keys frame by frame: the device shows each listed motion frame (0-based, A up "
        "to but not including B, every STEP; default about 24 over the whole motion), the pad "
        "keys it and steps the time slider; the saved scene is opened again in a fresh host");
    AddCommon(c.pose, g, true);
    AddInputs(c.pose, g);
    AddGate(c.pose, g);
    c.pose->add_option("--frames", g.a.frames, "motion frames to key")->type_name("A:B[:STEP]");
    c.pose->add_flag("--allow-partial", g.a.allowPartial,
                     "succeed even when the motion leaves device joints without a source or the "
                     "skeleton leaves key joints without a bone (they are still warned about, and "
                     "the verdict judges only the limb segments they leave in)");
    c.live = cli.add_subcommand(
        "live",
        "capture for S seconds (5) while the device plays the motion in real time (or holds its "
        "first frame); reports CPU share and pose latency");
    AddCommon(c.live, g, true);
    AddInputs(c.live, g);
    AddGate(c.live, g);
    c.live->add_option("--seconds", g.seconds, "capture length (5)")->type_name("S");
    c.live->add_flag("--hold", g.a.hold, "the device holds the motion's first frame");
    c.live->add_flag("--record", g.a.record,
                     "auto-key on and the time slider playing: every applied pose is keyed at "
                     "its own time, so animation.bvh is the take");
    // Can be given without --record as far as CLI11 is concerned; TakeValues refuses that pairing
    // once both values are known.
    c.live->add_option("--fps", g.fps, "--record: the time slider's frames a second (30)")
        ->type_name("FPS");
    c.open = cli.add_subcommand(
        "open",
        "open a saved scene with the plug-in's page open; print the resulting state as JSON "
        "and draw the scene into DIR/scene.svg (nothing else is written)");
    AddCommon(c.open, g, true);
    c.open->add_option("SCENE", g.a.scene, "the scene file")->required();
    c.run = cli.add_subcommand(
        "run",
        "run a session script (one user action, device event, fault or expectation a line; "
        "`dravolin-sim steps` lists the steps, app/README.md tells the whole grammar)");
    AddCommon(c.run, g, false);
    AddGate(c.run, g);
    c.run->add_option("SCRIPT", g.a.script, "the script")->required();
    c.run->add_option("--speed", g.speed, "time runs X times as fast (1)")->type_name("X");
    c.run->add_flag("--manual-clock", g.a.manualClock,
                    "time moves only while the script waits, from one timer tick to the next "
                    "(repeatable, as fast as the machine)");
    c.run->add_flag("--check", g.a.checkOnly,
                    "only check the script and the files its steps read (exit 0, or 2 with "
                    "every problem); nothing runs");
}

void AddOtherCommands(CLI::App& cli, Given& g, Commands& c) {
    c.inspect = cli.add_subcommand("inspect",
                                   "list a scene file's chunk tree, its nodes by name and the "
                                   "mapping the plug-in keeps in it");
    // Bound to the same member as open's SCENE. That works because at most one subcommand is
    // accepted on a command line, so the two never write it in one run.
    c.inspect->add_option("SCENE", g.a.scene, "the scene file")->required();
    c.rig = cli.add_subcommand(
        "rig",
        "write a generated character of N bones (20 to 65536) as a BVH skeleton: a humanoid with "
        "toes, fingers, twist and face bones, then cloth strands round the hips (humanoid) or "
        "chains of up to L segments under the head (chains; L 200, at most 250)");
    // Neither --bones nor --out is marked required, so CLI11 lets rig through without them and
    // RunRig receives the arguments as they are. This --out is a file in RigArgs, apart from the
    // sessions' results folder.
    c.rig->add_option("--bones", g.rig.bones, "how many bones (needed)")->type_name("N");
    c.rig->add_option("--out", g.rig.out, "the BVH file to write (needed)")->type_name("FILE.bvh");
    c.rig->add_option("--shape", g.rig.shape, "humanoid (default) or chains")
        ->type_name("humanoid|chains");
    c.rig->add_option("--chain-length", g.rig.chainLength, "chains: segments under the head (200)")
        ->type_name("L");
    c.info =
        cli.add_subcommand("info", "load the module and print its description and classes as JSON");
    c.info->add_option("MODULE", g.infoModule, "the module (default: beside the executable)")
        ->type_name("MODULE.dlu");
    c.joints = cli.add_subcommand(
        "joints",
        "list the device's 21 joints with their parents (the left side of a mapping file)");
    c.bones = cli.add_subcommand(
        "bones", "list a skeleton file's bones with the joint the automatic mapper gives each");
    c.bones->add_option("FILE", g.bonesFile, "the skeleton (any format the host's importer reads)")
        ->required();
    c.bones->add_flag("--template", g.bonesTemplate,
                      "print the automatic mapper's choice as a mapping file to edit and give to "
                      "--mapping");
    c.steps = cli.add_subcommand("steps", "list the steps a session script may use, by kind");
    c.steps->add_flag("--markdown", g.stepsMarkdown,
                      "as the tables of app/README.md (one row a step)");
    // Leftover words are kept here as for the sessions, so main words the error the same way for
    // every subcommand.
    for (CLI::App* s : {c.inspect, c.rig, c.info, c.joints, c.bones, c.steps}) s->allow_extras();
}

// The option values CLI11 leaves as text, checked and taken into g.a: 0, or
// the usage error's exit code.
int TakeValues(const std::string& name, Given& g) {
    app::SessionArgs& a = g.a;
    // 0 is a valid count, a session with no device connected; 17 or "-1" is a usage error.
    if (!g.devices.empty() && !ParseCount(g.devices, 16, &a.devices))
        return Usage(name, "--devices takes a count from 0 to 16");
    if (!g.seconds.empty() && !ParsePositive(g.seconds, 3600, &a.seconds))
        return Usage(name, "--seconds takes a number above 0, at most 3600");
    if (!g.speed.empty() && !ParsePositive(g.speed, 1000, &a.speed))
        return Usage(name, "--speed takes a factor above 0, at most 1000");
    // Parsed into a local first, so a.maxError is set only by a value that passed and otherwise
    // stays as SessionArgs made it.
    if (!g.maxError.empty()) {
        double deg = 0;
        if (!ParsePositive(g.maxError, 180, &deg))
            return Usage(name, "--max-error takes degrees above 0, at most 180");
        a.maxError = deg;
    }
    if (!g.fps.empty()) {
        if (!a.record) return Usage(name, "--fps goes with --record");
        // The order matters: IsPlayRate looks at a.fps, which holds the given value only after
        // ParseCount succeeded. At 24 a frame lasts 4800 / 24 = 200 ticks and passes; 7 would need
        // about 685.7 and does not.
        if (!ParseCount(g.fps, 4800, &a.fps) || !app::script::IsPlayRate(a.fps))
            return Usage(name,
                         "--fps takes frames a second that make a whole number of ticks a frame "
                         "(4800 ticks a second: 24, 25, 30, 50, 60, ...)");
    }
    // Filled in before the path check below and before main's readability check, so both see the
    // module that will really be loaded.
    if (a.modulePath.empty()) a.modulePath = app::DefaultModulePath();
    // Every file is named in UTF-8 in what a session writes (session.json, the report, a
    // script's words): a path that is not UTF-8 cannot be told there.
    const std::pair<const char*, const std::string*> paths[] = {
        {"--skeleton", &a.skeleton},
        {"--motion", &a.motion},
        {"--out", &a.outDir},
        {"--module", &a.modulePath},
        {"SCENE", &a.scene},
        {"SCRIPT", &a.script},
        {"MODULE", &g.infoModule},
        {"FILE", &g.bonesFile},
        {"--out", &g.rig.out},
        {"--mapping", a.mapping ? &*a.mapping : nullptr},
        {"--device-mapping", a.deviceMapping ? &*a.deviceMapping : nullptr}};
    // Options of other commands are still empty and unset optional ones are null, so one table
    // serves every command. The first bad path in table order is the one reported.
    for (const auto& [option, path] : paths)
        if (path != nullptr && !app::script::IsUtf8(*path))
            return Usage(name, std::string(option) +
                                   ": the path is not UTF-8 text (session.json "
                                   "and the report name every file in UTF-8)");
    return 0;
}

// Needs a chosen subcommand that is not null. run has no test of its own: whatever matches none of
// the others falls through to the last line, so a new subcommand needs its branch above it.
int RunChosen(const CLI::App* chosen, const Commands& c, const Given& g) {
    if (chosen == c.demo) return app::RunDemo(g.a);
    if (chosen == c.pose) return app::RunPose(g.a);
    if (chosen == c.live) return app::RunLive(g.a);
    if (chosen == c.open) return app::RunOpen(g.a);
    if (chosen == c.inspect) return app::RunInspect(g.a);
    if (chosen == c.rig) return app::RunRig(g.rig);
    // info takes its module from its own argument, not from --module, and so needs the default
    // applied here.
    if (chosen == c.info)
        return app::RunInfo(g.infoModule.empty() ? app::DefaultModulePath() : g.infoModule);
    if (chosen == c.joints) return app::RunJoints();
    if (chosen == c.bones) return app::RunBones(g.bonesFile, g.bonesTemplate);
    if (chosen == c.steps) {
        std::printf("%s", (g.stepsMarkdown ? app::GrammarMarkdown() : app::GrammarText()).c_str());
        return 0;
    }
    return app::RunScriptCommand(g.a);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli("dravolin-sim: runs the DRAVOLIN plug-in on the stand-ins, as a user would.",
                 "dravolin-sim");
    cli.footer(kFooter);
    // Zero subcommands is allowed so that a line without one gets main's own answer instead of a
    // CLI11 error; two are not.
    cli.require_subcommand(0, 1);
    // Options are written --name on every platform; on Windows a path may
    // begin with a slash and is not taken for a /name option.
    cli.allow_windows_style_options(false);
    Given g;
    Commands c{};
    AddSessionCommands(cli, g, c);
    AddOtherCommands(cli, g, c);

    // Running with no arguments counts as a usage error: the same help as for the word help, but
    // on stderr and with 2 instead of 0.
    if (argc < 2) {
        std::fprintf(stderr, "%s", cli.help().c_str());
        return 2;
    }
    if (std::strcmp(argv[1], "help") == 0) {
        std::printf("%s", cli.help().c_str());
        return 0;
    }
    // Checked ahead of parsing so that a mistyped command is named plainly: "walk" gives "unknown
    // command 'walk'". An empty first argument also lands here, since its first character is the
    // terminator and not a dash.
    if (argv[1][0] != '-') {
        bool known = false;
        // With an empty filter get_subcommands returns all registered subcommands; called without
        // an argument it would give just the parsed ones, and before parsing there are none.
        for (const CLI::App* s : cli.get_subcommands({})) known = known || s->get_name() == argv[1];
        if (!known) return Usage("", std::string("unknown command '") + argv[1] + "'");
    }
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a help request as an exception with exit code 0; cli.exit prints the help
        // and returns that 0. Other parse errors go on to Usage and become 2, whatever code CLI11
        // gave them.
        if (e.get_exit_code() == 0) return cli.exit(e);  // --help
        std::string where;
        // A subcommand counts as parsed once its words are being read, so an error inside it, such
        // as a missing --skeleton, is reported under its name. where stays empty when none was
        // reached.
        for (const CLI::App* s : cli.get_subcommands({}))
            if (s->parsed()) where = s->get_name();
        return Usage(where, e.what());
    }
    CLI::App* chosen = nullptr;
    for (CLI::App* s : cli.get_subcommands({}))
        if (s->parsed()) chosen = s;
    if (chosen == nullptr) {
        std::fprintf(stderr, "%s", cli.help().c_str());
        return 2;
    }
    const std::string name = chosen->get_name();
    // Holds what allow_extras let through. Parsing has succeeded by now, so a missing required
    // option is reported before a stray word, and of several stray words only the first is named.
    const std::vector<std::string> extra = chosen->remaining();
    if (!extra.empty()) {
        const std::string& w = extra.front();
        return Usage(
            name, w.rfind('-', 0) == 0 ? "unknown option " + w : "unexpected argument '" + w + "'");
    }
    // Runs for every command, since the path check covers them all, and has to come before the
    // module check because it fills in the default module path.
    if (const int usage = TakeValues(name, g); usage != 0) return usage;
    // Only these five load the module in a session and take over the signals; the other commands
    // keep the default action. run --check skips the module test because it runs nothing.
    const bool session = chosen == c.demo || chosen == c.pose || chosen == c.live ||
                         chosen == c.open || chosen == c.run;
    // The module a session loads is one of its inputs: not there, nothing runs (2); one that is
    // there but does not load fails the session (1).
    if (std::string why; session && !(chosen == c.run && g.a.checkOnly) &&
                         !simio::CheckReadable(g.a.modulePath, &why))
        return Usage(name, "the module: " + why);
    // Ctrl-C and SIGTERM end a session as the user would and keep its results.
    if (session) {
        // Installed before the command starts, so a signal that comes before the session has set
        // its handler is remembered and not lost.
        app::interrupt::Catch();
        // Memory that runs out ends the session at once, DIR as it was.
        app::out_of_memory::EndSessionsOnFailure();
    }
    return RunChosen(chosen, c, g);
}
