// A long text made of many independent rows, made in parts on several
// threads and joined in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace app {

// The threads that run the parts of one job. Each part runs on a thread of its own where the
// system gives one, else at once on the calling thread (the same result, later); Join, or the
// end of the Workers, waits for them all.
class Workers {
  public:
    Workers() = default;
    ~Workers() { Join(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    template <class F>
    void Run(F part) {
        try {
            threads_.emplace_back(part);
        } catch (const std::system_error&) {
            part();
        }
    }
    void Join() {
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

  private:
    std::vector<std::thread> threads_;
};

// fn's result, made on a thread of its own where the system gives one, else when it is asked for.
template <class F>
auto Async(F fn) {
    // Shared, so that fn is still there when no thread was given.
    const auto call = [shared = std::make_shared<F>(std::move(fn))] { return (*shared)(); };
    try {
        return std::async(std::launch::async, call);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, call);
    }
}

// append(from, to, out) appends rows [from, to) to out. Texts of fewer than
// 2 * minRows rows are made on the calling thread. The parts, in order.
template <class Append>
std::vector<std::string> InPartsList(std::size_t rows, std::size_t minRows, const Append& append) {
    const std::size_t parts =
        std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), 8), 1,
                                std::max<std::size_t>(1, rows / std::max<std::size_t>(minRows, 1)));
    const std::size_t per = (rows + parts - 1) / std::max<std::size_t>(parts, 1);
    std::vector<std::string> texts(parts);
    {
        Workers workers;
        for (std::size_t p = 1; p < parts; ++p)
            workers.Run([&, p] {
                append(std::min(rows, p * per), std::min(rows, (p + 1) * per), texts[p]);
            });
        append(0, std::min(rows, per), texts[0]);
    }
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
