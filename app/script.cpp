// Reading session scripts: lines into words, each line to its step's entry.
#include "app/script.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "app/commands.h"
#include "app/steps.h"
#include "sim/closest_names.h"
#include "sim/file_read.h"
#include "sim/utf8.h"

namespace app::script {
namespace {

namespace fs = std::filesystem;

// Turns the text of a session script into a checked Script. Load bounds the file's size, reads it
// and passes the text to Parse, which gives it line by line to CheckLine; that splits a line into
// words, finds the step's table entry, checks the word count and lets the entry's parse function
// judge the words. One ParseContext lives through the whole check and carries what spans lines,
// and problems are gathered in it instead of ending the check. Asked tallies what the sound steps
// need, the limits are judged after the last line, and one problem anywhere means no script is
// returned.
constexpr std::size_t kMaxScriptBytes = std::size_t{16} << 20;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Splits one line into words. *content is the line without its comment and
// outer blanks. False with *error on a malformed quoted word.
bool SplitLine(std::string_view line, std::vector<Word>* words, std::string* content,
               std::string* error) {
    std::size_t i = 0, first = std::string_view::npos, last = 0;
    const std::size_t n = line.size();
    // Each turn takes one word, so new "a b" # c gives the words new and a b, and the content new
    // "a b".
    while (true) {
        while (i < n && IsBlank(line[i])) ++i;
        // A # starts a comment between words and also ends an unquoted word (ab#c is the word ab);
        // inside quotes it is plain text.
        if (i >= n || line[i] == '#') break;
        if (first == std::string_view::npos) first = i;
        Word w;
        if (line[i] == '"') {
            w.quoted = true;
            ++i;
            bool closed = false;
            while (i < n) {
                const char c = line[i];
                // A backslash escapes only a quote or another backslash and is kept as it is
                // before anything else, so "C:\dir" needs no doubling. Just before the closing
                // quote it would escape that quote, so a word that ends in a backslash must double
                // it.
                if (c == '\\' && i + 1 < n && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    w.text += line[i + 1];
                    i += 2;
                } else if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    w.text += c;
                    ++i;
                }
            }
            // The loop above also ends when the line runs out, and only the flag tells that from a
            // closing quote in the last column.
            if (!closed) {
                *error = "a quoted word is not closed";
                return false;
            }
            // Keeps "a"b from being read as two words; a comment may follow the quote directly.
            if (i < n && !IsBlank(line[i]) && line[i] != '#') {
                *error = "a quoted word must be followed by a space";
                return false;
            }
        } else {
            while (i < n && !IsBlank(line[i]) && line[i] != '#') {
                if (line[i] == '"') {
                    *error = "a quote inside a word (put the whole word in quotes)";
                    return false;
                }
                w.text += line[i++];
            }
        }
        // One past the word, closing quote included, so that the content cut from first to last
        // loses the trailing blanks and the comment but keeps the quotes.
        last = i;
        words->push_back(std::move(w));
    }
    *content = first == std::string_view::npos ? std::string()
                                               : std::string(line.substr(first, last - first));
    return true;
}

bool ParseReal(const std::string& s, double* out) {
    double v = 0;
    const char* end = s.data() + s.size();
    const auto r = std::from_chars(s.data(), end, v);
    if (s.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// The words after the first that a group of two-word keywords takes
// ("expect state"): the group's second words, in table order.
std::vector<std::string_view> GroupWords(std::string_view first) {
    std::vector<std::string_view> out;
    // The length test comes first so that the index at first.size() is in range, and the blank
    // tested there keeps a longer word with the same beginning out: for "expect", the keyword
    // "expect state" yields "state".
    for (const StepDef* d : AllSteps())
        if (d->keyword.size() > first.size() && d->keyword.substr(0, first.size()) == first &&
            d->keyword[first.size()] == ' ')
            out.push_back(d->keyword.substr(first.size() + 1));
    return out;
}

std::string Joined(const std::vector<std::string_view>& words, const char* between) {
    std::string out;
    for (std::string_view w : words) out += (out.empty() ? "" : between) + std::string(w);
    return out;
}

// What a script asks of the session's memory, counted as its lines are checked: each limit's
// count and the line that first passed it.
struct Asked {
    struct Count {
        std::int64_t n = 0;
        int pastAt = 0;           // the line that passed the limit; 0: none did
        std::int64_t atPast = 0;  // the count there
        void Add(std::int64_t by, std::int64_t limit, int line) {
            n += by;
            // Only the first crossing is kept while n goes on growing, so a message can name both
            // the line and the total: with 10003 snapshots, pastAt is the line of number 10001 and
            // n ends at 10003.
            if (n > limit && pastAt == 0) pastAt = line, atPast = n;
        }
    };
    Count steps, snapshots, poses;
};

// A sound step, counted; what a step does to the scene's least count of nodes (a skeleton step's
// parse sets it to its file's bones).
void Count(ParseContext& c, const Step& s, Asked& asked) {
    asked.steps.Add(1, kMaxSteps, s.line);
    const std::string_view keyword = s.def->keyword;
    if (keyword == "snapshot") {
        asked.snapshots.Add(1, kMaxSnapshots, s.line);
        // Adds a lower bound, not the true size: with at least 50 nodes known, ten snapshots add
        // 500 poses, and with nothing known they add none.
        asked.poses.Add(c.nodesAtLeast, kMaxPoses, s.line);
    }
    // A delete may leave nodes behind, but the count has to stay a lower bound; too high a value
    // would refuse scripts that keep within the limit.
    if (keyword == "new" || keyword == "open" || keyword == "delete") c.nodesAtLeast = 0;
}

// The limits a script passed, each on the line that passed it.
void CheckLimits(ParseContext& c, const Asked& asked) {
    if (asked.steps.pastAt != 0) {
        // Error names the line held in the context, which by now is the last one of the script, so
        // it is moved back to where the limit was passed.
        c.line = asked.steps.pastAt;
        c.Error("step " + std::to_string(kMaxSteps + 1) + " of " + std::to_string(asked.steps.n) +
                ": a script takes at most " + std::to_string(kMaxSteps) +
                " steps (split it into several sessions)");
    }
    if (asked.snapshots.pastAt != 0) {
        c.line = asked.snapshots.pastAt;
        c.Error("snapshot " + std::to_string(kMaxSnapshots + 1) + " of " +
                std::to_string(asked.snapshots.n) + ": a script takes at most " +
                std::to_string(kMaxSnapshots) +
                " snapshots (each is a key of poses.csv and two pictures of the report)");
    }
    if (asked.poses.pastAt != 0) {
        c.line = asked.poses.pastAt;
        c.Error("snapshot: the snapshots up to here hold at least " +
                std::to_string(asked.poses.atPast) +
                " bone poses (every node of the scene at each), past the " +
                std::to_string(kMaxPoses) + " a session's poses.csv holds");
    }
}

// Checks one line and, when it is sound, adds its step to the script (up to the steps a script
// takes: the others are checked and counted).
void CheckLine(ParseContext& c, int number, std::string_view raw, Script& script, Asked& asked) {
    c.line = number;
    // A line ending of CR LF leaves the CR here, and as IsBlank does not count it as a blank it
    // would stick to the last word.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string text = sim::text::ValidUtf8(raw);  // names follow the host's one rule
    // From here raw views the local text, which lives until the return; the words and the content
    // are copies, so the step can outlive it.
    raw = text;
    if (raw.find('\0') != std::string_view::npos) {
        c.Error("a NUL character in the line");
        return;
    }
    std::vector<Word> words;
    std::string content, error;
    if (!SplitLine(raw, &words, &content, &error)) {
        c.Error(error);
        return;
    }
    // Blank and comment lines leave before the shutdown test, so they may still follow a shutdown
    // step.
    if (words.empty()) return;
    if (c.shutdownLine != 0) {
        c.Error("no step can follow shutdown (line " + std::to_string(c.shutdownLine) + ")");
        return;
    }
    Step s;
    s.line = number;
    s.text = content;
    // The keyword: the first word, or the first two for a group (expect ...).
    const Word first = words.front();
    words.erase(words.begin());
    // A quoted first word leaves the keyword empty. That skips both lookups and ends in the
    // unknown step message, which then shows the whole line's content.
    std::string keyword = first.quoted ? std::string() : first.text;
    const StepDef* def = first.quoted ? nullptr : FindStep(keyword);
    // The single word is looked up first, so a group is tried only when its first word is no
    // keyword by itself.
    if (def == nullptr && !keyword.empty()) {
        const std::vector<std::string_view> group = GroupWords(keyword);
        if (!group.empty()) {
            if (words.empty()) {
                c.Error("wrong argument count: " + keyword + " " + Joined(group, "|") + " ...");
                return;
            }
            const Word second = words.front();
            def = second.quoted ? nullptr : FindStep(keyword + " " + second.text);
            if (def == nullptr) {
                const std::vector<std::string> words2(group.begin(), group.end());
                c.Error(keyword + ": unknown " + (keyword == "expect" ? "expectation" : "word") +
                        " '" + second.text + "' (" + Joined(group, ", ") + ")" +
                        simtext::DidYouMean(second.text, words2));
                return;
            }
            // Drops the second half of the keyword too, so that minWords and maxWords count
            // arguments alone.
            words.erase(words.begin());
        }
    }
    if (def == nullptr) {
        // The closest keywords, where one is close: a typo names what was meant.
        std::vector<std::string> keywords;
        for (const StepDef* d : AllSteps()) {
            // Cuts a two-word keyword to its first word, and the search below keeps a group from
            // being suggested once per entry. Without a blank, find gives npos and substr takes
            // the whole keyword.
            const std::string_view k = d->keyword.substr(0, d->keyword.find(' '));
            if (std::find(keywords.begin(), keywords.end(), k) == keywords.end())
                keywords.emplace_back(k);
        }
        c.Error("unknown step '" + (keyword.empty() ? "\"" + content + "\"" : keyword) + "'" +
                (keyword.empty() ? std::string() : simtext::DidYouMean(keyword, keywords)));
        return;
    }
    const auto n = static_cast<int>(words.size());
    // A negative maxWords means there is no upper bound.
    if (n < def->minWords || (def->maxWords >= 0 && n > def->maxWords)) {
        c.Error("wrong argument count: " + UsageLine(*def));
        return;
    }
    s.def = def;
    s.words = std::move(words);
    // An entry's parse must report its problem through the context before it returns false: only
    // Error marks the script as refused, and a silent false would just drop the step.
    if (!def->parse(c, s)) return;
    // Has to come before the move below, as it reads the step, and after parse, which may have
    // changed nodesAtLeast.
    Count(c, s, asked);
    // Steps past the limit are counted but not stored, so an oversized script cannot grow the
    // vector without end.
    if (asked.steps.n <= kMaxSteps) script.steps.push_back(std::move(s));
}

}  // namespace

bool IsUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            // A continuation byte with no lead byte before it (0x80 to 0xBF), or a byte from 0xF8
            // up.
            return false;
        }
        // The index tested is that of the sequence's last byte, so a lead byte cut off by the end
        // of the text is refused before anything past the end is read.
        if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The least code point for each number of extra bytes; a smaller one is an overlong form.
        // C3 A9 gives 3 << 6 | 0x29 = 0xE9 and passes, while C0 80 gives 0, below 0x80, and fails.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// Both bounds are included. A number too large for 64 bits fails through r.ec, trailing characters
// through r.ptr, and *out is written only on success.
bool ParseInt(std::string_view s, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
    std::int64_t v = 0;
    const char* end = s.data() + s.size();
    const auto r = std::from_chars(s.data(), end, v);
    if (s.empty() || r.ec != std::errc() || r.ptr != end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseContext::Error(const std::string& what) {
    // Counted before it is compared, so exactly kNamedProblems are named and the later ones only
    // raise the count that Parse reports.
    if (++problems_ <= kNamedProblems)
        errors_->push_back(name_ + ":" + std::to_string(line) + ": " + what);
    ok_ = false;
    return false;
}

bool ParseContext::Int(const std::string& step, const Word& w, std::int64_t lo, std::int64_t hi,
                       const std::string& what, std::int64_t* out) {
    if (ParseInt(w.text, lo, hi, out)) return true;
    return Error(step + ": bad number '" + w.text + "' (" + what + ")");
}

bool ParseContext::Real(const std::string& step, const Word& w, double* out) {
    if (ParseReal(w.text, out)) return true;
    return Error(step + ": bad number '" + w.text + "' (a finite decimal number)");
}

bool ParseContext::Choice(const std::string& step, const Word& w,
                          std::initializer_list<const char*> words, int* index) {
    int i = 0;
    std::string list;
    for (const char* c : words) {
        if (w.text == c) {
            *index = i;
            return true;
        }
        // The list for the message grows during the search and is complete only when nothing
        // matched, the one case that shows it.
        list += (i ? "|" : "") + std::string(c);
        ++i;
    }
    return Error(step + ": '" + w.text + "' is not one of " + list);
}

bool ParseContext::NodeName(const std::string& step, const Word& w, std::string* out) {
    if (w.text.empty()) return Error(step + ": a node name cannot be empty");
    *out = w.text;
    return true;
}

// Reads the whole file and drops the text, so a failure in mid-read also shows up now. It does not
// look at options.checkFiles; a caller that respects that option has to test it first.
bool ParseContext::Readable(const std::string& step, const std::string& path) {
    std::string text, why;
    simio::ReadOptions o;
    o.emptyIsError = true;
    if (simio::ReadWholeFile(path, text, &why, o)) return true;
    return Error(step + ": " + why);
}

std::string ParseContext::Resolve(const std::string& word) const {
    const fs::path p(word);
    const std::string& base = options.baseDir;
    // With an empty base or "." the word is returned as spelled, since joining would change
    // nothing but its look in messages.
    if (p.is_absolute() || base.empty() || base == ".") return word;
    return (fs::path(base) / p).string();
}

// The order is part of the contract: Session::ReadPanel takes the controls by their place in this
// list, so a label that moves must move there too.
const std::vector<std::string>& ControlLabels() {
    static const std::vector<std::string> kLabels = {"Bone Settings...", "Capture Start",
                                                     "Capture Stop", "Bone Settings Reset",
                                                     "Accelerometer"};
    return kLabels;
}

// The spellings must match the strings Session::ObserveState returns. It can also return
// "Unknown", which is not listed here.
const std::vector<std::string>& StateNames() {
    static const std::vector<std::string> kNames = {"NotSet",    "SetupStarted", "SetupCompleted",
                                                    "Capturing", "Stopped",      "Closed"};
    return kNames;
}

std::optional<Script> Parse(std::string_view text, const std::string& name,
                            const ParseOptions& options, std::vector<std::string>* errors) {
    Script script;
    script.name = name;
    // Left in place, the mark would become part of the first word and make its keyword unknown.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark
    ParseContext context(script.name, options, errors);
    Asked asked;
    int line = 0;
    std::size_t at = 0;
    // At most equal, not less: a text that ends in a newline gives one more, empty line, which
    // CheckLine ignores, and an empty text is checked as one empty line.
    while (at <= text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        CheckLine(context, ++line, text.substr(at, end - at), script, asked);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    // Comes before the problems are summed up so that a passed limit counts as one; if the quota
    // of named problems is used up by then, it is only counted.
    CheckLimits(context, asked);
    if (context.Problems() > kNamedProblems)
        errors->push_back(name + ": " + std::to_string(context.Problems() - kNamedProblems) +
                          " more problems not shown (" + std::to_string(context.Problems()) +
                          " in all)");
    if (!context.Ok()) return std::nullopt;
    script.totalWaitMs = context.totalWaitMs;
    return script;
}

std::optional<Script> Load(const std::string& path, std::vector<std::string>* errors,
                           int maxDevices) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A failed size query is passed over here because ReadFile then meets the same file and gives
    // the message. Exactly 16 MiB is still accepted.
    if (!ec && size > kMaxScriptBytes) {
        errors->push_back(path + ": too large for a script");
        return std::nullopt;
    }
    std::string text, error;
    if (!ReadFile(path, &text, &error)) {
        errors->push_back(error);
        return std::nullopt;
    }
    ParseOptions o;
    // Empty for a bare file name, in which case Resolve leaves relative words as they are.
    o.baseDir = fs::path(path).parent_path().string();
    o.maxDevices = maxDevices;
    return Parse(text, path, o, errors);
}

std::optional<std::string> QuoteWord(std::string_view word) {
    if (word.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    std::string out = "\"";
    for (char c : word) {
        // Every backslash is doubled, even where SplitLine would take a single one, so that
        // reading the word back gives the same text: a"b becomes "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace app::script
