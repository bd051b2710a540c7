// Feeds arbitrary bytes to the session-script checker (files not looked
// at): every refusal names its lines, and an accepted script is one checked
// step per line, in order, whose text is a part of its line as the checker
// reads it (bytes that are not UTF-8 as U+FFFD, by the host's rule).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/script.h"
#include "sim/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    app::script::ParseOptions o;
    o.checkFiles = false;
    std::vector<std::string> errors;
    auto script = app::script::Parse(text, "f", o, &errors);
    if (!script) {
        if (errors.empty()) __builtin_trap();
        for (const std::string& e : errors)
            if (e.rfind("f:", 0) != 0) __builtin_trap();
        return 0;
    }
    if (!errors.empty()) __builtin_trap();
    const std::string read = sim::text::ValidUtf8(text);
    int last = 0;
    for (const app::script::Step& s : script->steps) {
        if (s.line <= last || s.text.empty() || read.find(s.text) == std::string::npos)
            __builtin_trap();
        last = s.line;
        // Every word round-trips through the checker quoted.
        for (const app::script::Word& w : s.words) {
            auto quoted = app::script::QuoteWord(w.text);
            if (!quoted) continue;
            std::vector<std::string> again;
            auto one = app::script::Parse("snapshot " + *quoted, "g", o, &again);
            if (!one || one->steps.size() != 1 || one->steps[0].words.size() != 1 ||
                one->steps[0].words[0].text != w.text || !one->steps[0].words[0].quoted)
                __builtin_trap();
        }
    }
    return 0;
}
