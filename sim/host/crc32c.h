// CRC-32C (the Castagnoli polynomial, reflected, as iSCSI and ext4 use it): the checksum of each
// chunk of a scene file. Check value: "123456789" gives 0xE3069283.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// The CRC-32C of size bytes at data, continuing from crc (0 for a fresh checksum), so a checksum
// over pieces equals the one over their concatenation. Uses the processor's CRC instruction where
// there is one.
std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc = 0);
// The same without the processor's instruction (the reference the fast path is tested against).
std::uint32_t Crc32cPortable(const void* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace sim
