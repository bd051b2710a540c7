// The script grammar of app/README.md against the step table of the built
// dravolin-sim: the README's step rows are the rows `dravolin-sim steps
// --markdown` makes from the table, in order, so the grammar cannot drift;
// and every form each usage line allows (each optional part there or not,
// each choice) and every example is accepted by `dravolin-sim run --check`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/sim_run.h"

namespace {

namespace fs = std::filesystem;

const fs::path kReadme = DV_SOURCE_ROOT "/app/README.md";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The rows of every table headed "| step | example |", in order.
std::vector<std::string> StepRows(const std::string& markdown) {
    std::vector<std::string> rows;
    bool inTable = false;
    for (const std::string& line : Lines(markdown)) {
        if (line == "| step | example |") {
            inTable = true;
        } else if (inTable && line.rfind("|---", 0) == 0) {
            continue;
        } else if (inTable && line.rfind("| ", 0) == 0) {
            rows.push_back(line);
        } else {
            inTable = false;
        }
    }
    return rows;
}

// A row's cell n (from 0): the text after its (n+1)-th unescaped '|', with
// "\|" read as '|'.
std::string Cell(const std::string& row, int n) {
    std::string out;
    int at = -1;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            if (at == n) out += '|';
            ++i;
        } else if (row[i] == '|') {
            ++at;
        } else if (at == n) {
            out += row[i];
        }
    }
    const auto first = out.find_first_not_of(' '), last = out.find_last_not_of(' ');
    return first == std::string::npos ? "" : out.substr(first, last - first + 1);
}

// The `...` spans of a text, in order.
std::vector<std::string> CodeSpans(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = text.find('`'); at != std::string::npos;) {
        const std::size_t end = text.find('`', at + 1);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at + 1, end - at - 1));
        at = text.find('`', end + 1);
    }
    return out;
}

// A row's usage forms (the spans before " — ") and its examples.
std::vector<std::string> Usages(const std::string& row) {
    const std::string cell = Cell(row, 0);
    return CodeSpans(cell.substr(0, cell.find(" — ")));
}
std::vector<std::string> Examples(const std::string& row) {
    return CodeSpans(Cell(row, 1));
}

// What a placeholder of a usage line stands for in a line that must parse.
const std::map<std::string, std::string> kSamples = {
    {"FILE", "walk.bvh"},
    {"N", "1"},
    {"C", "-4"},
    {"K", "3"},
    {"MS", "100"},
    {"X", "1"},
    {"Y", "2"},
    {"Z", "3"},
    {"LABEL", "Capture Start"},
    {"TEXT", "a line"},
    {"NAME", "Stopped"},
    {"NODE", "Hips"},
    {"NODE...", "Hips Spine"},
    {"PARENT", "Hips"},
    {"NEW", "Torso"},
    {"FRAME", "12"},
    {"FPS", "24"},
    {"OPERATION", "DvPdkCopyPose"},
    {"bN...", "b0 b4"},
    {"DEG", "2.5"},
};

bool IsPlaceholder(const std::string& w) {
    if (kSamples.count(w)) return true;
    for (char c : w)
        if (!(c >= 'A' && c <= 'Z') && c != '.') return false;
    return !w.empty();
}

// One word of a form with its placeholder replaced; a failure for a
// placeholder without a sample.
std::string Sample(const std::string& word) {
    const bool quoted = word.size() >= 2 && word.front() == '"' && word.back() == '"';
    const std::string inner = quoted ? word.substr(1, word.size() - 2) : word;
    if (!IsPlaceholder(inner)) return word;
    const auto it = kSamples.find(inner);
    if (it == kSamples.end()) {
        ADD_FAILURE() << "no sample value for " << inner << ": add one to kSamples";
        return word;
    }
    // A sample of more than one word stands for one word only in quotes; a
    // repeated placeholder (NODE...) stands for several.
    const bool several = inner.size() > 3 && inner.compare(inner.size() - 3, 3, "...") == 0;
    if (quoted || (!several && it->second.find(' ') != std::string::npos))
        return "\"" + it->second + "\"";
    return it->second;
}

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == by)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// Every line a usage allows: a [group] there or not, each of its '|'
// choices, each choice of a bare a|b word; placeholders replaced.
std::vector<std::string> Forms(const std::string& usage) {
    // Each part: the texts it may stand for ("" for an optional part left out).
    std::vector<std::vector<std::string>> parts;
    for (std::size_t i = 0; i < usage.size();) {
        if (usage[i] == ' ') {
            ++i;
        } else if (usage[i] == '[') {
            const std::size_t end = usage.find(']', i);
            std::vector<std::string> choices = {""};
            for (const std::string& c : Split(usage.substr(i + 1, end - i - 1), '|'))
                choices.push_back(c);
            parts.push_back(choices);
            i = end + 1;
        } else {
            std::size_t end = usage.find(' ', i);
            if (usage[i] == '"') end = usage.find(' ', usage.find('"', i + 1));
            if (end == std::string::npos) end = usage.size();
            const std::string word = usage.substr(i, end - i);
            parts.push_back(word.front() == '"' ? std::vector<std::string>{word}
                                                : Split(word, '|'));
            i = end;
        }
    }
    std::vector<std::string> forms = {""};
    for (const auto& choices : parts) {
        std::vector<std::string> next;
        for (const std::string& f : forms)
            for (const std::string& c : choices) {
                std::string line = f;
                for (const std::string& w : Split(c, ' ')) {
                    if (w.empty()) continue;
                    line += (line.empty() ? "" : " ") + Sample(w);
                }
                next.push_back(line);
            }
        forms = next;
    }
    return forms;
}

class StepGrammar : public simrun::SimRun {
  protected:
    void SetUp() override {
        SimRun::SetUp();
        // The files the samples and examples name.
        const std::string walk = simrun::ReadAll(DV_SOURCE_ROOT "/examples/walk.bvh");
        for (const char* name : {"walk.bvh", "dance.bvh"})
            std::ofstream(dir_ / name, std::ios::binary) << walk;
        std::ofstream(dir_ / "hero.map") << "hips = Hips\n";
    }

    // Checks lines as one script (a motion first, for frame N; shutdown,
    // after which nothing may come, last) and reports each refused line.
    void ExpectAccepted(std::vector<std::string> lines, const std::string& what) {
        std::stable_partition(lines.begin(), lines.end(),
                              [](const std::string& l) { return l != "shutdown"; });
        lines.insert(lines.begin(), "motion walk.bvh");
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        std::ofstream(dir_ / "t.session", std::ios::binary) << text;
        const simrun::Outcome r = Sim({"run", "t.session", "--check"});
        EXPECT_EQ(r.exitCode, 0) << what << " refused:\n" << r.err;
        for (const std::string& e : Lines(r.err)) {
            // "t.session:LINE: what is wrong"
            const std::size_t colon = e.find(':', std::string("t.session:").size());
            const int line = std::atoi(e.c_str() + std::string("t.session:").size());
            if (colon != std::string::npos && line >= 1 && line <= static_cast<int>(lines.size()))
                ADD_FAILURE() << what << ": `" << lines[static_cast<std::size_t>(line - 1)]
                              << "` refused:" << e.substr(colon + 1);
        }
        EXPECT_EQ(r.out, "t.session: " + std::to_string(lines.size()) + " steps, checked\n");
    }
};

TEST_F(StepGrammar, TheReadmesStepRowsAreTheStepTablesRows) {
    const simrun::Outcome r = Sim({"steps", "--markdown"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string readme = simrun::ReadAll(kReadme);
    const std::vector<std::string> table = StepRows(r.out), documented = StepRows(readme);
    ASSERT_FALSE(table.empty());
    const std::size_t n = std::max(table.size(), documented.size());
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_EQ(i < documented.size() ? documented[i] : "(none)",
                  i < table.size() ? table[i] : "(none)");
    }
    // Each kind's section, heading and all, as the table makes it.
    std::vector<std::string> sections;
    for (const std::string& line : Lines(r.out)) {
        if (line.rfind("### ", 0) == 0) sections.emplace_back();
        if (!sections.empty() && !line.empty()) sections.back() += line + "\n";
    }
    EXPECT_EQ(sections.size(), 4u);
    for (const std::string& section : sections) {
        // The heading, a blank line, then the table.
        const std::string block = section.substr(0, section.find('\n') + 1) + "\n" +
                                  section.substr(section.find('\n') + 1);
        EXPECT_NE(readme.find(block), std::string::npos) << "app/README.md lacks, word for word:\n"
                                                         << block;
    }
}

TEST_F(StepGrammar, EveryFormOfEveryUsageLineParses) {
    const std::vector<std::string> rows = StepRows(simrun::ReadAll(kReadme));
    ASSERT_FALSE(rows.empty());
    std::vector<std::string> lines;
    for (const std::string& row : rows) {
        const std::vector<std::string> usages = Usages(row);
        EXPECT_FALSE(usages.empty()) << row;
        for (const std::string& u : usages)
            for (const std::string& f : Forms(u)) lines.push_back(f);
    }
    // The expansion reaches a step's longest form: every option at once.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "fail DvPdkCopyPose code -4 after 1 times 3"),
              lines.end());
    ExpectAccepted(lines, "a usage form");
}

TEST_F(StepGrammar, EveryExampleParses) {
    std::vector<std::string> lines;
    for (const std::string& row : StepRows(simrun::ReadAll(kReadme))) {
        const std::vector<std::string> examples = Examples(row);
        EXPECT_FALSE(examples.empty()) << "a step without an example: " << row;
        lines.insert(lines.end(), examples.begin(), examples.end());
    }
    ExpectAccepted(lines, "an example");
}

}  // namespace
