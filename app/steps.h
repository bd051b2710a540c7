// The table of script steps: one entry per step, as a command table keeps
// its commands. An entry holds the step's keyword, its usage, how many words
// it takes, its row of the grammar in app/README.md, and its parse and run
// functions. The reader (app/script.cpp) finds a line's entry by its keyword
// and checks the word count; the engine (app/engine.cpp) runs the entry's
// run function on the host's main thread. A new step is one entry in the
// file of its kind (steps_scene.cpp, steps_device.cpp, steps_user.cpp,
// steps_expect.cpp) and its test.
#pragma once

#include <any>
#include <span>
#include <string>
#include <string_view>

#include "app/script.h"

namespace app {

class Session;

// How a step ends once it has run: after a few turns of the host's message
// pump (Settle: its effects are in place when the next step looks), at once
// (Now: an expectation, judged on what the last step left), or when the
// engine says so (Later: a wait).
enum class Flow { Settle, Now, Later };

// The step's section of the grammar.
enum class StepKind { Scene, Device, User, Expectation };

struct StepDef {
    StepKind kind;
    // One word, or two for the expectations ("expect state").
    std::string_view keyword;
    // The forms the step takes, as the grammar writes them (the second may
    // be empty): "select NODE...", "select none".
    std::string_view usage[2];
    // Words after the keyword: at least minWords, at most maxWords (-1: no
    // limit). A line outside them is refused with the usage.
    int minWords, maxWords;
    // What the step does (the grammar row's text, markdown) and up to three
    // examples that parse.
    std::string_view help;
    std::string_view examples[3];
    // Checks the words (step.words) and leaves what the run needs in
    // step.args; false when the context reported a problem.
    bool (*parse)(script::ParseContext& context, script::Step& step);
    Flow (*run)(Session& session, const script::Step& step);
};

// Parse functions of more than one kind: a step that takes no words, and one
// whose word is the label of one of the page's controls (into args as a
// std::string).
bool ParseNothing(script::ParseContext& context, script::Step& step);
bool ParseControlLabel(script::ParseContext& context, script::Step& step);

// The args a step's parse left, as the type it left them.
template <class T>
const T& Args(const script::Step& step) {
    return std::any_cast<const T&>(step.args);
}

// Every step, by kind in the grammar's order (scene and files, device, user,
// expectations), each kind in its grammar order.
std::span<const StepDef* const> AllSteps();
// The entry of keyword (one word, or "expect state"); null for none.
const StepDef* FindStep(std::string_view keyword);

// The heading of a kind's section of the grammar ("Scene and files").
std::string_view KindHeading(StepKind kind);
// An entry's row of the grammar table, as app/README.md has it:
// | `USAGE` · `USAGE` — HELP | `EXAMPLE` · `EXAMPLE` |   ('|' in a cell as "\|").
std::string GrammarRow(const StepDef& def);
// Every kind's section: "### HEADING", a blank line, the table's head and its rows.
std::string GrammarMarkdown();
// The same as plain text for a terminal: each step's usage, help and examples.
std::string GrammarText();
// A usage for messages: the forms joined by " | ".
std::string UsageLine(const StepDef& def);

// The steps of each kind (their files).
std::span<const StepDef> SceneSteps();
std::span<const StepDef> DeviceSteps();
std::span<const StepDef> UserSteps();
std::span<const StepDef> ExpectationSteps();

}  // namespace app
