// The step table: the entries of the four kinds in one list, the lookup by
// keyword, and the grammar made from the same entries.
#include "app/steps.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include "sim/closest_names.h"

namespace app {
namespace {

// Both members point into the arrays behind the kinds' spans, and the map's keys are views of the
// entries' keywords, so those arrays must last as long as the program uses the table.
struct Table {
    std::vector<const StepDef*> all;
    std::map<std::string_view, const StepDef*> byKeyword;
};

const Table& TheTable() {
    // Built on the first call and then shared. If a duplicate keyword throws, the table stays
    // unbuilt and the next call tries again.
    static const Table table = [] {
        Table t;
        for (std::span<const StepDef> kind :
             {SceneSteps(), DeviceSteps(), UserSteps(), ExpectationSteps()})
            for (const StepDef& d : kind) {
                // The order of this list is the grammar's order, and the grammar functions need
                // the entries of one kind to stand together.
                t.all.push_back(&d);
                // A keyword named twice would make the later entry unreachable.
                if (!t.byKeyword.emplace(d.keyword, &d).second)
                    throw std::logic_error("two script steps are called " + std::string(d.keyword));
            }
        return t;
    }();
    return table;
}

// A table cell's text: '|' would end the cell.
std::string Cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

// "`A` · `B`" for the non-empty ones of a list.
template <std::size_t N>
std::string Forms(const std::string_view (&forms)[N]) {
    std::string out;
    for (std::string_view f : forms)
        if (!f.empty()) out += (out.empty() ? "`" : " · `") + Cell(f) + "`";
    return out;
}

// text in lines of at most width characters (a longer word stands alone),
// each begun with indent.
std::string Wrapped(std::string_view text, std::size_t width, const std::string& indent) {
    std::string out, line;
    std::size_t at = 0;
    while (at < text.size()) {
        // After the last word find returns npos, which min turns into the end of the text; at then
        // passes the end and the loop stops.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string_view word = text.substr(at, end - at);
        // The 1 is the space before the word. At width 10, "alpha beta" fits exactly (5 + 1 + 4),
        // and "gamma" then starts a new line. The indent is not counted.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
        at = end + 1;
    }
    if (!line.empty()) out += indent + line + "\n";
    return out;
}

}  // namespace

// The word count is checked from the step's entry, so nothing is left to check. step.args is not
// set, so a run function paired with this must not read it through Args.
bool ParseNothing(script::ParseContext&, script::Step&) {
    return true;
}

// Reads the first word without a check, so an entry using this needs minWords of at least 1. The
// label must match exactly; near misses only shape the message.
bool ParseControlLabel(script::ParseContext& c, script::Step& s) {
    const auto& labels = script::ControlLabels();
    const std::string& label = s.words[0].text;
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
        // The closest labels, quoted as a script quotes them.
        return c.Error(std::string(s.def->keyword) + ": no control of the page is labelled \"" +
                       label + "\"" + simtext::DidYouMean(label, labels, '"'));
    }
    // Stored as a std::string, and any_cast wants that exact type: the run function must ask for
    // Args<std::string>.
    s.args = label;
    return true;
}

std::span<const StepDef* const> AllSteps() {
    return TheTable().all;
}

const StepDef* FindStep(std::string_view keyword) {
    const auto& by = TheTable().byKeyword;
    const auto it = by.find(keyword);
    return it == by.end() ? nullptr : it->second;
}

std::string_view KindHeading(StepKind kind) {
    switch (kind) {
        case StepKind::Scene:
            return "Scene and files";
        case StepKind::Device:
            return "Device";
        case StepKind::User:
            return "User";
        case StepKind::Expectation:
            return "Expectations";
    }
    // Reached only by a value outside the enumerators, since every kind returns above.
    return "";
}

std::string UsageLine(const StepDef& def) {
    std::string out(def.usage[0]);
    // The second form may be empty, and then no separator is added. With both, the line reads
    // "select NODE... | select none".
    if (!def.usage[1].empty()) out += " | " + std::string(def.usage[1]);
    return out;
}

// The usage and examples go in backticks, while the help stays outside them because it is markdown
// itself. All three pass through Cell, so a '|' in them cannot split the row.
std::string GrammarRow(const StepDef& def) {
    std::string row = "| " + Forms(def.usage);
    if (!def.help.empty()) row += " — " + Cell(def.help);
    return row + " | " + Forms(def.examples) + " |";
}

std::string GrammarMarkdown() {
    std::string out;
    const StepDef* previous = nullptr;
    for (const StepDef* d : AllSteps()) {
        // A section starts wherever the kind differs from the previous entry's, so a kind whose
        // entries were split up would get its heading twice. The null check keeps a blank line
        // from opening the text.
        if (previous == nullptr || previous->kind != d->kind) {
            if (previous != nullptr) out += "\n";
            out += "### " + std::string(KindHeading(d->kind)) + "\n\n";
            out += "| step | example |\n|---|---|\n";
        }
        out += GrammarRow(*d) + "\n";
        previous = d;
    }
    return out;
}

std::string GrammarText() {
    std::string out;
    const StepDef* previous = nullptr;
    for (const StepDef* d : AllSteps()) {
        if (previous == nullptr || previous->kind != d->kind)
            out += (previous != nullptr ? "\n" : "") + std::string(KindHeading(d->kind)) + "\n";
        out += "  " + UsageLine(*d) + "\n";
        // The width leaves out the six spaces of indent, so a help line reaches 78 characters at
        // most unless a single word is longer.
        out += Wrapped(d->help, 72, "      ");
        for (std::string_view e : d->examples)
            if (!e.empty()) out += "      e.g. " + std::string(e) + "\n";
        previous = d;
    }
    return out;
}

}  // namespace app
