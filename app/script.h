// Session scripts: one user action, device behaviour, fault or expectation
// per line. Parse reads and checks a whole script before anything runs, so a
// script that is accepted can only fail at run time where the host cannot
// carry a step out. What each step takes and does is its entry in the step
// table (app/steps.h); this file reads lines into words and hands each line
// to its entry.
#pragma once

#include <any>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {
struct StepDef;
}

namespace app::script {

// One word of a line: quoted ("...") or not. A quoted word is never taken for
// a keyword or a choice.
struct Word {
    std::string text;
    bool quoted = false;
};

// One checked step.
struct Step {
    int line = 0;
    std::string text;  // the line without its comment and outer blanks
    const StepDef* def = nullptr;
    std::vector<Word> words;  // the words after the step's keyword
    std::any args;            // what the entry's parse made of them, for its run
};

struct Script {
    std::string name;  // as shown in messages (the path as given)
    std::vector<Step> steps;
    std::int64_t totalWaitMs = 0;  // the sum of the timed waits
};

// What a script may ask for. A session holds its record and results in memory until it writes
// them, so a script past these is refused before it runs.
inline constexpr std::int64_t kMaxSteps = 100000;
// Each snapshot is a key of poses.csv and two pictures of the report.
inline constexpr std::int64_t kMaxSnapshots = 10000;
// The rows of poses.csv: every node of the scene at every snapshot (about 70 bytes each in the
// file, and some 500 in memory while the results are made).
inline constexpr std::int64_t kMaxPoses = 2000000;
// The problems a check names, one a line; the rest are counted.
inline constexpr std::size_t kNamedProblems = 20;

struct ParseOptions {
    std::string baseDir = ".";  // relative file words are resolved against it
    int maxDevices = 4;         // devices N takes 0 up to this
    // False: files are not looked at (frame numbers are then not checked
    // against the motion's length either).
    bool checkFiles = true;
};

// What an entry's parse function works with: the options, the checks that
// report a problem on the line in hand, and what spans lines.
class ParseContext {
  public:
    ParseContext(const std::string& name, const ParseOptions& options,
                 std::vector<std::string>* errors)
        : options(options), name_(name), errors_(errors) {}

    const ParseOptions& options;

    // Reports "NAME:LINE: what" for the line in hand; always false.
    bool Error(const std::string& what);
    // w as a whole number from lo to hi into *out; else an error naming what it should be.
    bool Int(const std::string& step, const Word& w, std::int64_t lo, std::int64_t hi,
             const std::string& what, std::int64_t* out);
    // w as a finite decimal number.
    bool Real(const std::string& step, const Word& w, double* out);
    // w as one of words (unquoted), its place into *index.
    bool Choice(const std::string& step, const Word& w, std::initializer_list<const char*> words,
                int* index);
    // A node name: any word but an empty one.
    bool NodeName(const std::string& step, const Word& w, std::string* out);
    // A file the step reads when it runs: there, readable and not empty now.
    bool Readable(const std::string& step, const std::string& path);
    // word as a path: relative words are found in the script's folder.
    std::string Resolve(const std::string& word) const;

    // What spans lines.
    int motionFrames = -1;  // frames of the motion in use; -1 before any motion step
    int shutdownLine = 0;   // the line of shutdown, after which no step may come
    std::int64_t totalWaitMs = 0;
    // The fewest nodes the scene holds for the steps that follow, as far as the check knows (the
    // bones of a skeleton step's file; 0 after a step that may empty the scene).
    std::int64_t nodesAtLeast = 0;

    // The line in hand (set by the reader).
    int line = 0;
    bool Ok() const { return ok_; }

    // The problems reported so far (the first kNamedProblems are in errors).
    std::size_t Problems() const { return problems_; }

  private:
    const std::string& name_;
    std::vector<std::string>* errors_;
    bool ok_ = true;
    std::size_t problems_ = 0;
};

// text as a whole number from lo to hi (no sign but '-', no blanks).
bool ParseInt(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t* out);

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
// in *errors ("NAME:LINE: what is wrong"): the first kNamedProblems, then
// one line that counts the rest. Files that steps read as inputs (skeleton,
// motion, a mapping file) must exist and be readable then. A script of more
// than kMaxSteps steps or kMaxSnapshots snapshots, or whose snapshots are
// sure to pass kMaxPoses rows of poses.csv, is refused on the line that
// passes the limit.
std::optional<Script> Parse(std::string_view text, const std::string& name,
                            const ParseOptions& options, std::vector<std::string>* errors);

// Reads and parses the file at path (base folder: the file's own folder).
std::optional<Script> Load(const std::string& path, std::vector<std::string>* errors,
                           int maxDevices = 4);

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view s);

// word as a quoted script word (\" and \\ inside), so it is never taken for
// a keyword. Nullopt for a word that no script line can hold (a line break).
std::optional<std::string> QuoteWord(std::string_view word);

}  // namespace app::script
