// Session scripts: one user action, device behaviour, fault or expectation
// per line (the grammar is in app/README.md). Parse reads and checks a whole
// script before anything runs, so a script that is accepted can only fail at
// run time where the host cannot carry a step out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::script {

enum class Op {
    // scene and files
    Skeleton,
    New,
    Open,
    Save,
    Import,
    Shutdown,
    // device
    Devices,
    Motion,
    Frame,
    Hold,
    Rest,
    Unplug,
    Plug,
    Button,
    Pad,
    Fail,
    Mapping,
    // user
    Page,
    Click,
    Key,
    Box,
    Wait,
    Time,
    Play,
    Animate,
    Select,
    Snapshot,
    Delete,
    Freeze,
    Unfreeze,
    Rename,
    Link,
    Scale,
    Move,
    // expectations
    ExpectState,
    ExpectEnabled,
    ExpectDisabled,
    ExpectBox,
    ExpectDebug,
    ExpectKeys,
    ExpectNoBox,
};

enum class KeyAction { Press, Down, Up };
enum class MappingAnswer { Automatic, Cancel, Fail, File };

// One checked step. Only the fields of its Op are set.
struct Step {
    int line = 0;
    std::string text;  // the line without its comment and outer blanks
    Op op = Op::New;

    // Files: the word as written, and the path it names (relative words are
    // resolved against the script's folder). save resolves by itself.
    std::string word;
    std::string path;
    // Node names (NODE, PARENT or NEW; select's list), labels and texts.
    std::string name, name2;
    std::vector<std::string> names;
    bool toWorld = false;       // link NODE world
    bool selectNone = false;    // select none
    bool on = false;            // page open, button down, animate on, realtime motion
    std::int64_t number = 0;    // devices, frame, wait, time, expect keys, play's frame rate
    double xyz[3] = {0, 0, 0};  // scale, move
    KeyAction key = KeyAction::Press;
    int boxAnswer = 1;  // IDOK / IDCANCEL
    MappingAnswer mapping = MappingAnswer::Automatic;
    int motionFrames = 0;  // motion: the file's frame count
    // pad
    std::uint64_t buttons = 0;
    std::uint16_t stick1[2] = {32767, 32767}, stick2[2] = {32767, 32767};
    std::optional<std::int64_t> forMs;
    // fail
    std::string operation;
    int code = -99;
    int after = 0;
    int times = 1;  // -1: always
};

struct Script {
    std::string name;  // as shown in messages (the path as given)
    std::vector<Step> steps;
    std::int64_t totalWaitMs = 0;  // the sum of the wait steps
};

struct ParseOptions {
    std::string baseDir = ".";  // relative file words are resolved against it
    int maxDevices = 4;         // devices N takes 0 up to this
    // False: files are not looked at (frame numbers are then not checked
    // against the motion's length either).
    bool checkFiles = true;
};

// The five labels a click or an enable expectation may name.
const std::vector<std::string>& ControlLabels();
// The capture state names an expectation may name ("Closed": the page is
// not open and no capture runs).
const std::vector<std::string>& StateNames();
// The generic error code of the device library, the default of fail.
inline constexpr int kGenericError = -99;
// Whether the time slider can play at fps frames a second: a whole number
// of host ticks (4800 a second) a frame.
inline bool IsPlayRate(std::int64_t fps) {
    return fps >= 1 && fps <= 4800 && 4800 % fps == 0;
}

// Checks the whole text; on any problem nullopt, with one line per problem
// in *errors ("NAME:LINE: what is wrong"). Files that steps read as inputs
// (skeleton, motion, a mapping file) must exist and be readable then.
std::optional<Script> Parse(std::string_view text, const std::string& name,
                            const ParseOptions& options, std::vector<std::string>* errors);

// Reads and parses the file at path (base folder: the file's own folder).
std::optional<Script> Load(const std::string& path, std::vector<std::string>* errors,
                           int maxDevices = 4);

// word as a quoted script word (\" and \\ inside), so it is never taken for
// a keyword. Nullopt for a word that no script line can hold (a line break).
std::optional<std::string> QuoteWord(std::string_view word);

}  // namespace app::script
