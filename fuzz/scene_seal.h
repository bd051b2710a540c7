// Shared by the fuzz targets that feed scene files: gives every chunk of a (mutated) scene file
// a matching checksum again, so mutations reach the checks behind the checksums, and wraps a class
// body into a whole scene file. The layout is the scene file's (sim/host/scenefile.h): a 20-byte
// header, then chunks of id u16, size u64 (bit 63: holds chunks), CRC-32C u32, content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/host/crc32c.h"

namespace fuzzseal {

inline constexpr std::size_t kFileHeader = 20;
inline constexpr std::size_t kChunkHeader = 14;
inline constexpr std::uint64_t kContainer = std::uint64_t{1} << 63;

inline std::uint64_t Get(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
    return v;
}
inline void Set(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reseals the chunks tiling [begin, end) and, in containers, below them (as deep as depth allows);
// stops at a chunk whose length runs past its parent.
inline void Reseal(std::vector<std::uint8_t>& b, std::size_t begin, std::size_t end, int depth) {
    std::size_t pos = begin;
    while (end - pos >= kChunkHeader) {
        const std::uint64_t size = Get(b, pos + 2, 8);
        const std::uint64_t len = size & ~kContainer;
        if (len > end - pos - kChunkHeader) return;
        const std::size_t content = pos + kChunkHeader;
        std::uint32_t sum = sim::Crc32c(b.data() + pos, 10);
        if (size & kContainer) {
            if (depth > 0) Reseal(b, content, content + len, depth - 1);
        } else {
            sum = sim::Crc32c(b.data() + content, static_cast<std::size_t>(len), sum);
        }
        Set(b, pos + 10, sum, 4);
        pos = content + static_cast<std::size_t>(len);
    }
}

// A whole file: the header's length made to match, every chunk resealed.
inline void ResealFile(std::vector<std::uint8_t>& b) {
    if (b.size() < kFileHeader) return;
    Set(b, 12, b.size() - kFileHeader, 8);
    Reseal(b, kFileHeader, b.size(), 70);
}

// Appends a chunk holding content (a container when container is set) with its checksum.
inline void PutChunk(std::vector<std::uint8_t>& out, std::uint16_t id, bool container,
                     const std::uint8_t* content, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + kChunkHeader);
    Set(out, at, id, 2);
    Set(out, at + 2, n | (container ? kContainer : 0), 8);
    out.insert(out.end(), content, content + n);
    std::uint32_t sum = sim::Crc32c(out.data() + at, 10);
    if (!container) sum = sim::Crc32c(out.data() + at + kChunkHeader, n, sum);
    Set(out, at + 10, sum, 4);
}
inline void PutChunk(std::vector<std::uint8_t>& out, std::uint16_t id, bool container,
                     const std::vector<std::uint8_t>& content) {
    PutChunk(out, id, container, content.data(), content.size());
}

}  // namespace fuzzseal
