// dravolin-sim: the command-line host. Each subcommand is one entry of the
// command table; `dravolin-sim help` lists them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/commands.h"

namespace {

const app::Command kCommands[] = {
    {"info", "[MODULE.dlu]", "load the module and print its description and classes as JSON",
     app::RunInfo},
};

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "usage: dravolin-sim COMMAND [ARGS]\n\ncommands:\n");
    for (const app::Command& c : kCommands) {
        std::fprintf(out, "  %-6s %-14s %s\n", c.name, c.args, c.summary);
    }
    std::fprintf(out,
                 "\nMODULE defaults to %s beside the executable.\n"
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
                std::printf("usage: dravolin-sim %s %s\n  %s\n", c.name, c.args, c.summary);
                return 0;
            }
        }
        return c.run(rest);
    }
    std::fprintf(stderr, "dravolin-sim: unknown command '%s' (try --help)\n", args[0].c_str());
    return 2;
}
