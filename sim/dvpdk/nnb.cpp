// NNB data: encode and strict decode.
#include "sim/dvpdk/nnb.h"

#include <algorithm>
#include <cstring>

#include "sim/dvpdk/mapping.h"

namespace simdv::nnb {

namespace {

constexpr uint8_t kMagic[4] = {'D', 'V', 'N', 'B'};
// The last four of the 112 bytes, from offset 108, hold the checksum of all the bytes before them.
constexpr size_t kChecksumAt = kSize - 4;

uint32_t Fnv32(std::span<const uint8_t> bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

// Lowest byte first whatever the host's byte order: 0x0102 in 2 bytes is appended as 02 01. Bits
// of v above the given width are dropped.
void Put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads what Put wrote. It checks no bounds, so the caller must know that at + bytes fits. Each
// byte is widened to 64 bits before the shift, which reaches 56 for the hash.
uint64_t Get(std::span<const uint8_t> in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{in[at + static_cast<size_t>(i)]} << (8 * i);
    return v;
}

}  // namespace

uint64_t SkeletonHash(std::span<const std::string> names, std::span<const int> parents) {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&](uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    for (size_t i = 0; i < names.size(); ++i) {
        for (char c : names[i]) mix(static_cast<uint8_t>(c));
        // The zero ends the name, so that its characters cannot run into the parent bytes after
        // it.
        mix(0);
        // A parent of -1 is mixed in as four 0xFF bytes; a bone beyond the end of parents counts
        // as having parent 0.
        const uint32_t p = i < parents.size() ? static_cast<uint32_t>(parents[i]) : 0u;
        for (int k = 0; k < 4; ++k) mix(static_cast<uint8_t>(p >> (8 * k)));
    }
    return h;
}

std::vector<uint8_t> Encode(uint32_t boneCount, uint64_t hash, const JointMap& map) {
    std::vector<uint8_t> out;
    out.reserve(kSize);
    out.insert(out.end(), kMagic, kMagic + 4);
    Put(out, kVersion, 2);
    Put(out, 0, 2);
    Put(out, boneCount, 4);
    Put(out, hash, 8);
    Put(out, kJointCount, 4);
    // An unmapped joint's -1 is stored as FF FF FF FF, which Parse casts back to -1.
    for (int b : map) Put(out, static_cast<uint32_t>(b), 4);
    // The checksum is computed before Put appends it, so it does not cover itself.
    Put(out, Fnv32(out), 4);
    return out;
}

namespace {

// The strict read shared by Decode and ReadNnb: nullptr, or what is wrong.
const char* Parse(std::span<const uint8_t> in, NnbContents* out) {
    // This has to come first: the reads below rely on the length.
    if (in.size() != kSize) return "not 112 bytes long";
    if (std::memcmp(in.data(), kMagic, 4) != 0) return "no DVNB mark";
    if (Get(in, 4, 2) != kVersion || Get(in, 6, 2) != 0) return "another version";
    if (Get(in, kChecksumAt, 4) != Fnv32(in.first(kChecksumAt))) return "a wrong checksum";
    if (Get(in, 20, 4) != static_cast<uint64_t>(kJointCount)) return "another joint count";
    const uint64_t storedCount = Get(in, 8, 4);
    JointMap m;
    for (int j = 0; j < kJointCount; ++j) {
        const int32_t b = static_cast<int32_t>(Get(in, 24 + 4 * static_cast<size_t>(j), 4));
        // Compared in 64 bits, as the stored count may exceed an int32_t. With 20 bones, -1 to 19
        // pass.
        if (b < -1 || (b >= 0 && static_cast<uint64_t>(b) >= storedCount))
            return "a bone index out of range";
        // A bone maps to one joint at most. The joints seen so far are the
        // only record needed: bone indices come from the data and may be
        // near 2^31, so nothing is sized by them.
        if (b >= 0 && std::find(m.begin(), m.begin() + j, b) != m.begin() + j)
            return "a bone mapped twice";
        m[static_cast<size_t>(j)] = b;
    }
    // Written only once every check has passed, so a failure leaves *out as it was.
    out->boneCount = static_cast<uint32_t>(storedCount);
    out->skeletonHash = Get(in, 12, 8);
    out->map = m;
    return nullptr;
}

}  // namespace

DvPdkResult Decode(std::span<const uint8_t> in, uint32_t boneCount, uint64_t hash, JointMap* map) {
    NnbContents c;
    if (Parse(in, &c) != nullptr) return kErrInvalidNnb;
    // Parse held the indices against the stored count; with equal counts they also fit the
    // caller's skeleton.
    if (c.boneCount != boneCount || c.skeletonHash != hash) return kErrMismatchedNnb;
    *map = c.map;
    return DVPDK_OK;
}

}  // namespace simdv::nnb

namespace simdv {

std::optional<NnbContents> ReadNnb(std::span<const std::uint8_t> bytes, std::string* error) {
    NnbContents c;
    // No skeleton is compared here: the caller gets the stored bone count and hash to judge by.
    if (const char* why = nnb::Parse(bytes, &c)) {
        if (error) *error = std::string("damaged mapping data (") + why + ")";
        return std::nullopt;
    }
    return c;
}

std::uint64_t SkeletonHash(const Skeleton& skeleton) {
    return nnb::SkeletonHash(skeleton.names, skeleton.parents);
}

}  // namespace simdv
