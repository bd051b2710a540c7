// Runs a fuzz target's reader on given inputs, without libFuzzer: each
// argument is a file, or a folder whose files are taken in name order, and
// each file is fed once to LLVMFuzzerTestOneInput. A crash or a trap in the
// reader ends the run as it would end a fuzzing one; otherwise the exit code
// is 0, or 1 when an argument cannot be read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool Feed(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int fed = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(arg, ec))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const fs::path& f : files) fed += Feed(f) ? 1 : (ok = false, 0);
        } else {
            fed += Feed(arg) ? 1 : (ok = false, 0);
        }
    }
    std::printf("%d inputs read\n", fed);
    return ok && fed > 0 ? 0 : 1;
}
