/*
 * Computes CRC-32C with two interchangeable loops, one built on the SSE4.2 instruction and one on
 * lookup tables made at compile time. Crc32c chooses between them by a processor check whose
 * answer is kept, while Crc32cPortable goes straight to the tables. Both loops work on the raw
 * register; the public functions invert it on the way in and out, so a returned checksum can be
 * passed in again to continue.
 */
#include "sim/host/crc32c.h"

#include <array>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 reflected

// Slicing by eight: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    constexpr Tables() {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t c = b;
            // Shifts the byte out low bit first and folds in the polynomial when a 1 drops out.
            // For b = 128 seven shifts leave 1, and the eighth gives kPolynomial itself.
            for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
            t[0][b] = c;
        }
        // Each table carries the one before it over one more zero byte, so they must be filled in
        // rising k.
        for (std::size_t k = 1; k < 8; ++k)
            for (std::size_t b = 0; b < 256; ++b)
                t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
};
constexpr Tables kTables;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("sse4.2"))) std::uint32_t Hardware(const std::uint8_t* p, std::size_t n,
                                                         std::uint32_t c) {
    std::uint64_t c64 = c;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t v;
        // memcpy because p need not be aligned for a 64-bit read.
        std::memcpy(&v, p, 8);
        c64 = __builtin_ia32_crc32di(c64, v);
    }
    c = static_cast<std::uint32_t>(c64);
    for (; n > 0; ++p, --n) c = __builtin_ia32_crc32qi(c, *p);
    return c;
}
bool HaveHardware() {
    static const bool have = __builtin_cpu_supports("sse4.2");
    return have;
}
#else
std::uint32_t Hardware(const std::uint8_t*, std::size_t, std::uint32_t c) {
    return c;
}
bool HaveHardware() {
    return false;
}
#endif

std::uint32_t Portable(const std::uint8_t* p, std::size_t n, std::uint32_t c) {
    const auto& t = kTables.t;
    for (; n >= 8; p += 8, n -= 8) {
        // Assembled byte by byte, so the result does not depend on the machine's byte order. p[0]
        // has seven bytes after it in the block and so uses t[7]; p[7] has none and uses t[0].
        const std::uint32_t lo = c ^ (static_cast<std::uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 |
                                      static_cast<std::uint32_t>(p[3]) << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; ++p, --n) c = (c >> 8) ^ t[0][(c ^ *p) & 0xFF];
    return c;
}

}  // namespace

std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    return ~(HaveHardware() ? Hardware(p, size, ~crc) : Portable(p, size, ~crc));
}

std::uint32_t Crc32cPortable(const void* data, std::size_t size, std::uint32_t crc) {
    return ~Portable(static_cast<const std::uint8_t*>(data), size, ~crc);
}

}  // namespace sim
