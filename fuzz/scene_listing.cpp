// Feeds arbitrary bytes to the scene-file listing that `dravolin-sim inspect` prints: any input
// gives a listing, one line each, never a crash; a damaged file is listed up to the damage and
// ends in an "error:" line, and a file the reader accepts is listed without one. Each input is
// also tried with its length and chunk checksums resealed, so the listing meets the chunk tree.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/scene_seal.h"
#include "sim/host/host_app.h"
#include "sim/host/scenefile.h"

namespace {

void ListOnce(std::span<const uint8_t> bytes) {
    const std::string listing = sim::DescribeSceneBytes(bytes);
    if (listing.empty() || listing.back() != '\n') __builtin_trap();
    const bool damaged = listing.find("error: ") != std::string::npos;
    sim::ResetHost();
    std::string error;
    if (sim::LoadSceneBytes(bytes, &error) && damaged) __builtin_trap();
    // The listing names nothing but ids and numbers: no byte of the file reaches it raw.
    for (char c : listing) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\n' && (u < 0x20 || u >= 0x7f)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ListOnce(std::span<const uint8_t>(data, size));
    if (size >= fuzzseal::kFileHeader) {
        std::vector<uint8_t> patched(data, data + size);
        fuzzseal::ResealFile(patched);
        ListOnce(patched);
    }
    return 0;
}
