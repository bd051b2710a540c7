// A long text made of many independent rows, made in parts on several
// threads and joined in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace app {

// append(from, to, out) appends rows [from, to) to out. Texts of fewer than
// 2 * minRows rows are made on the calling thread. The parts, in order.
template <class Append>
std::vector<std::string> InPartsList(std::size_t rows, std::size_t minRows, const Append& append) {
    const std::size_t parts =
        std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), 8), 1,
                                std::max<std::size_t>(1, rows / std::max<std::size_t>(minRows, 1)));
    const std::size_t per = (rows + parts - 1) / std::max<std::size_t>(parts, 1);
    std::vector<std::string> texts(parts);
    std::vector<std::thread> threads;
    for (std::size_t p = 1; p < parts; ++p)
        threads.emplace_back(
            [&, p] { append(std::min(rows, p * per), std::min(rows, (p + 1) * per), texts[p]); });
    append(0, std::min(rows, per), texts[0]);
    for (std::thread& t : threads) t.join();
    return texts;
}

// The same, joined.
template <class Append>
std::string InParts(std::size_t rows, std::size_t minRows, const Append& append) {
    std::vector<std::string> texts = InPartsList(rows, minRows, append);
    std::size_t size = 0;
    for (const std::string& t : texts) size += t.size();
    std::string out = std::move(texts[0]);
    out.reserve(size);
    for (std::size_t p = 1; p < texts.size(); ++p) out += texts[p];
    return out;
}

}  // namespace app
