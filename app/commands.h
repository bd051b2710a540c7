// The subcommands of dravolin-sim and the helpers they share.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app {

inline constexpr const char* kDefaultModuleName = "DRAVOLINPlugin.dlu";

// The directory of the running executable, with a trailing separator;
// empty when it cannot be found.
std::string ExecutableDir();
// Whether the error output is a terminal (progress is drawn only there).
bool ErrorOutputIsTerminal();
// Processor time used by this process so far, user and system, in seconds.
double ProcessCpuSeconds();
// A new folder under the system's temporary folder, named prefix and a
// unique ending, that only this user may enter; empty when none could be made.
std::string MakePrivateDir(const std::string& prefix);
// The module beside the executable.
std::string DefaultModulePath();

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD); null gives "".
std::string Utf8(const char16_t* s);

// Reads a whole file; false and *error, one line "PATH: <cause>" (not found, is a folder, no
// permission, ...: sim/file_read.h), on failure.
bool ReadFile(const std::string& path, std::string* text, std::string* error);
// A motion file's error line as the user reads it: a file that is no BVH
// at all also says that motions are read from BVH files only.
std::string MotionFileError(const std::string& error);

// What one of the plug-in's debug lines means to someone who is not its developer, and how to
// give what it misses; empty for a line that needs no words.
std::string ExplainDebugLine(const std::string& line);

// A mapping file's text for (device joint, name) pairs in joint order, an
// empty name for an unmapped joint: what ReadMappingFile (mapping_files.h)
// reads back as the same mapping. header is the first comment line (its line
// breaks must start comment lines of their own); notes, when given, one per
// pair, are written as a comment line "# joint: note" above the pairs whose
// note is not empty.
std::string MappingFileText(const std::vector<std::pair<std::string, std::string>>& pairs,
                            const std::string& header, const std::vector<std::string>& notes = {});

// What the session commands take (options of the command line).
struct SessionArgs {
    std::string modulePath;
    std::string outDir = "out";
    bool force = false;  // --out may name a folder that holds other files
    int devices = 1;
    std::string skeleton, motion;              // pose, live
    std::string frames;                        // pose: A:B[:STEP]
    bool allowPartial = false;                 // pose: mapping warnings do not fail it
    std::optional<std::string> mapping;        // the mapping window reads it
    std::optional<std::string> deviceMapping;  // device joint -> motion joint
    double seconds = 5.0;                      // live
    bool hold = false;                         // live
    bool record = false;                       // live: every applied pose keyed
    int fps = 30;                              // live --record: keys a second
    std::string scene;                         // open, inspect
    std::string script;                        // run
    double speed = 1.0;                        // run
    bool manualClock = false;                  // run
    bool checkOnly = false;                    // run --check: the script is only checked
    // --max-error: degrees a limb segment may be off (pose_error.h's
    // kDefaultMaxError when not given)
    std::optional<double> maxError;
};

// Each returns the process's exit code: 0 success, 1 a session that ran and
// failed (or a result not written), 2 bad usage or a bad input caught before
// the session, 130/143 a signal (main.cpp's --help tells them).
int RunDemo(const SessionArgs& a);
int RunPose(const SessionArgs& a);
int RunLive(const SessionArgs& a);
int RunOpen(const SessionArgs& a);
int RunInspect(const SessionArgs& a);
int RunScriptCommand(const SessionArgs& a);
int RunInfo(const std::string& modulePath);
// joints: the device's 21 joints with their parents; bones FILE: a skeleton
// file's bones with the joint the automatic mapper gives each (sides from the
// rest pose) and how it matched it, or with asTemplate that choice as a
// mapping file to edit, on the standard output.
int RunJoints();
int RunBones(const std::string& path, bool asTemplate = false);

// rig: the options as given (checked by RunRig).
struct RigArgs {
    std::string bones, out, shape, chainLength;
};
int RunRig(const RigArgs& a);

}  // namespace app
