// "Did you mean": the names closest to a word a user typed that names nothing (a bone or a joint
// of a mapping file, a script's step, a button's label). Standard library only, so the stand-ins
// and the command-line host share it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace simtext {

// The edit distance (insertions, deletions, substitutions) between a and b, letters compared
// without case.
inline std::size_t EditDistance(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t change = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, change});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Up to `most` of the candidates nearest to word, nearest first (ties in the candidates' order),
// without regard to case: those no further than half of word's length (at least 2) or that hold
// word, and of them only those within one edit of the nearest. None when nothing is that near: a
// list of unrelated names helps nobody.
inline std::vector<std::string> ClosestNames(std::string_view word,
                                             const std::vector<std::string>& candidates,
                                             std::size_t most = 3) {
    const auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string w = lower(word);
    const std::size_t limit = std::max<std::size_t>(2, w.size() / 2);
    struct Near {
        std::size_t distance, order;
    };
    std::vector<Near> near;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string c = lower(candidates[i]);
        if (c == w) continue;
        // A word that is part of the name is near whatever the lengths; otherwise names whose
        // length alone puts them further than the limit are not worked out.
        const bool part = !w.empty() && c.find(w) != std::string::npos;
        const std::size_t apart = c.size() > w.size() ? c.size() - w.size() : w.size() - c.size();
        if (!part && apart > limit) continue;
        std::size_t d = EditDistance(w, c);
        if (d > limit && !part) continue;
        if (part) d = std::min(d, limit);
        near.push_back({d, i});
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const Near& a, const Near& b) { return a.distance < b.distance; });
    std::vector<std::string> out;
    for (std::size_t k = 0; k < near.size() && out.size() < most; ++k) {
        if (near[k].distance > near.front().distance + 1) break;
        const std::string& name = candidates[near[k].order];
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
}

// "; did you mean 'a', 'b' or 'c'?" for the closest names, each between quote marks; "" when
// there are none.
inline std::string DidYouMean(std::string_view word, const std::vector<std::string>& candidates,
                              char quote = '\'', std::size_t most = 3) {
    const std::vector<std::string> names = ClosestNames(word, candidates, most);
    if (names.empty()) return {};
    std::string out = "; did you mean ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += quote + names[i] + quote;
    }
    return out + "?";
}

}  // namespace simtext
