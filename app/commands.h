// The subcommands of dravolin-sim and what they share.
#pragma once

#include <string>
#include <vector>

namespace app {

// One subcommand: run gets the arguments after the command's name and
// returns the process's exit code (0 success, 1 failure, 2 bad usage).
struct Command {
    const char* name;
    const char* args;
    const char* summary;
    int (*run)(const std::vector<std::string>& args);
};

inline constexpr const char* kDefaultModuleName = "DRAVOLINPlugin.dlu";

// The directory of the running executable, with a trailing '/'; empty when
// it cannot be found.
std::string ExecutableDir();
// The module argument, or the default module beside the executable.
std::string ModulePathOrDefault(const std::vector<std::string>& args, std::size_t index);

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD); null gives "".
std::string Utf8(const char16_t* s);
// s as a JSON string literal, quotes included.
std::string JsonString(const std::string& s);

// Reads a whole file; false and *error ("PATH: cannot read") on failure.
bool ReadFile(const std::string& path, std::string* text, std::string* error);

int RunInfo(const std::vector<std::string>& args);
int RunDemo(const std::vector<std::string>& args);
int RunPose(const std::vector<std::string>& args);
int RunLive(const std::vector<std::string>& args);
int RunOpen(const std::vector<std::string>& args);
int RunInspect(const std::vector<std::string>& args);
int RunRig(const std::vector<std::string>& args);

}  // namespace app
