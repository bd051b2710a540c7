// dravolin-sim: the command-line host. Each subcommand is one entry of the
// command table; `dravolin-sim help` lists them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/commands.h"

namespace {

const app::Command kCommands[] = {
    {"demo", "[--out DIR]",
     "pose the built-in humanoid with the built-in walk (no file needed); results in DIR (out/)",
     app::RunDemo},
    {"pose",
     "--skeleton SKEL.bvh --motion MOTION.bvh [--frames A:B:STEP] [--mapping FILE]\n"
     "         [--device-mapping FILE] [--devices N] [--out DIR]",
     "capture keys frame by frame: the device shows each listed motion frame (0-based, A up to\n"
     "         but not including B, every STEP; default about 24 over the whole motion), the pad\n"
     "         keys it and steps the time slider; the saved scene is opened again in a fresh host",
     app::RunPose},
    {"live",
     "--skeleton SKEL.bvh --motion MOTION.bvh [--seconds S] [--hold] [--devices N]\n"
     "         [--out DIR]",
     "capture for S seconds (5) while the device plays the motion in real time (or holds its\n"
     "         first frame); reports CPU share and pose latency",
     app::RunLive},
    {"open", "SCENE [--devices N] [--out DIR]",
     "open a saved scene with the plug-in's page open; print the resulting state, draw the scene",
     app::RunOpen},
    {"inspect", "SCENE", "list a scene file's chunk tree (class data included)", app::RunInspect},
    {"rig", "--bones N --out FILE.bvh [--shape humanoid|chains] [--chain-length L]",
     "write a generated character of N bones (20 to 65536) as a BVH skeleton: a humanoid with\n"
     "         toes, fingers, twist and face bones, then cloth strands round the hips (humanoid)\n"
     "         or chains of up to L segments under the head (chains; L 200, at most 250)",
     app::RunRig},
    {"info", "[MODULE.dlu]", "load the module and print its description and classes as JSON",
     app::RunInfo},
};

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "usage: dravolin-sim COMMAND [ARGS]\n\ncommands:\n");
    for (const app::Command& c : kCommands) {
        std::fprintf(out, "  %s %s\n         %s\n", c.name, c.args, c.summary);
    }
    std::fprintf(out,
                 "\nThe module is %s beside the executable (pose, live, demo and open take\n"
                 "--module PATH). Every session writes scene.dvs, poses.csv, animation.bvh,\n"
                 "session.json and report.html into DIR. --devices N sets how many virtual\n"
                 "devices are connected (1). Exit codes: 0 success, 1 failure, 2 bad usage.\n"
                 "  --help   show this text (also after a command)\n",
                 app::kDefaultModuleName);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        PrintUsage(stderr);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintUsage(stdout);
        return 0;
    }
    for (const app::Command& c : kCommands) {
        if (args[0] != c.name) continue;
        std::vector<std::string> rest(args.begin() + 1, args.end());
        for (const std::string& a : rest) {
            if (a == "--help" || a == "-h") {
                std::printf("usage: dravolin-sim %s %s\n         %s\n", c.name, c.args, c.summary);
                return 0;
            }
        }
        return c.run(rest);
    }
    std::fprintf(stderr, "dravolin-sim: unknown command '%s' (try --help)\n", args[0].c_str());
    return 2;
}
