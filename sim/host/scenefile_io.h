// Byte-level pieces of the scene-file format shared by the reader, the writer, the inspector and
// the class-data I/O: little-endian output, a bounds-checked input cursor that throws FormatError,
// and the chunk header walk. Internal to sim/host.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "host/sdk.h"
#include "sim/host/crc32c.h"

namespace sim::scenefile {

inline constexpr char kMagic[8] = {'S', 'I', 'M', 'S', 'C', 'N', '\x1a', '\n'};
inline constexpr std::size_t kHeaderBytes = 20;       // magic, version, length of the chunks
inline constexpr std::size_t kChunkHeaderBytes = 14;  // id u16, size u64, checksum u32
inline constexpr std::size_t kChunkSumFrom = 10;      // the checksum covers the bytes before it
inline constexpr std::uint64_t kContainerBit = std::uint64_t{1} << 63;
inline constexpr int kMaxChunkDepth = 64;

// Thrown inside the reader only; the public operations turn it into their error line.
struct FormatError {
    std::string message;
};

class Out {
  public:
    std::vector<std::uint8_t> bytes;

    void Raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void U8(std::uint8_t v) { bytes.push_back(v); }
    void U16(std::uint16_t v) { Le(v, 2); }
    void U32(std::uint32_t v) { Le(v, 4); }
    void I32(std::int32_t v) { Le(static_cast<std::uint32_t>(v), 4); }
    void U64(std::uint64_t v) { Le(v, 8); }
    void F32(float f) {
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        U32(u);
    }
    void P3(const Point3& p) { F32(p.x), F32(p.y), F32(p.z); }
    // Twelve floats and the identity flags, appended at once: scenes hold many matrices.
    void Mat(const Matrix3& m) {
        std::uint32_t words[13];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 3; ++c) std::memcpy(&words[3 * r + c], &m.m[r][c], 4);
        words[12] = m.GetIdentFlags() & MAT_IDENT;
        std::uint8_t* out = Grow(sizeof words);
        for (std::uint32_t w : words)
            for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(w >> (8 * i));
    }
    // Starts a chunk; returns the position of its header for End.
    std::size_t Begin(std::uint16_t id) {
        std::size_t at = bytes.size();
        U16(id);
        U64(0);
        U32(0);
        return at;
    }
    // Ends the chunk begun at at: its length and its checksum (ChunkChecksum).
    void End(std::size_t at, bool container) {
        std::uint64_t len = bytes.size() - at - kChunkHeaderBytes;
        if (container) len |= kContainerBit;
        for (int i = 0; i < 8; ++i) bytes[at + 2 + i] = static_cast<std::uint8_t>(len >> (8 * i));
        std::uint32_t sum = ChunkChecksum(bytes.data() + at, container);
        for (int i = 0; i < 4; ++i)
            bytes[at + kChunkSumFrom + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    }

    // The checksum of the chunk whose header starts at header: its id and size, and, for a chunk
    // of data, its content. A container's content is its sub-chunks, which carry their own, so
    // every byte after the file header is covered by exactly one checksum.
    static std::uint32_t ChunkChecksum(const std::uint8_t* header, bool container) {
        std::uint32_t sum = Crc32c(header, kChunkSumFrom);
        if (container) return sum;
        std::uint64_t len = 0;
        for (int i = 0; i < 8; ++i) len |= static_cast<std::uint64_t>(header[2 + i]) << (8 * i);
        return Crc32c(header + kChunkHeaderBytes, static_cast<std::size_t>(len), sum);
    }

  private:
    std::uint8_t* Grow(std::size_t n) {
        const std::size_t at = bytes.size();
        bytes.resize(at + n);
        return bytes.data() + at;
    }
    void Le(std::uint64_t v, int n) {
        std::uint8_t* out = Grow(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
};

// A cursor over [pos, end) of a byte span. Every read checks the bytes left; a failure throws
// FormatError with the context given at construction.
class In {
  public:
    In(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end, std::string context)
        : data_(data), pos_(begin), end_(end), context_(std::move(context)) {}
    // The context "<item> <index> at offset <offset>", put together only for an error: a table of
    // many records is read without making a string per record.
    In(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end, const char* item,
       std::size_t index, std::size_t offset)
        : data_(data), pos_(begin), end_(end), item_(item), index_(index), offset_(offset) {}

    [[noreturn]] void Fail(const std::string& what) const {
        if (item_ != nullptr)
            throw FormatError{std::string(item_) + " " + std::to_string(index_) + " at offset " +
                              std::to_string(offset_) + ": " + what};
        throw FormatError{context_ + ": " + what};
    }
    std::size_t Left() const { return end_ - pos_; }
    std::size_t Pos() const { return pos_; }

    std::uint8_t U8() { return static_cast<std::uint8_t>(Le(1)); }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Le(2)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Le(4)); }
    std::int32_t I32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(Le(4))); }
    std::uint64_t U64() { return Le(8); }
    float F32() {
        std::uint32_t u = U32();
        float f;
        std::memcpy(&f, &u, 4);
        if (!std::isfinite(f)) Fail("number not finite");
        return f;
    }
    Point3 P3() {
        Point3 p;
        p.x = F32(), p.y = F32(), p.z = F32();
        return p;
    }
    Matrix3 Mat() {
        Point3 r0 = P3(), r1 = P3(), r2 = P3(), r3 = P3();
        Matrix3 m(r0, r1, r2, r3);
        m.SetIdentFlags(U32() & MAT_IDENT);
        return m;
    }
    bool Flag() {
        std::uint8_t v = U8();
        if (v > 1) Fail("flag byte " + std::to_string(v) + " is neither 0 nor 1");
        return v == 1;
    }
    // A count of items of itemBytes each that must fit in the bytes left.
    std::uint32_t Count(std::size_t itemBytes, const char* what) {
        std::uint32_t n = U32();
        if (itemBytes > 0 && n > Left() / itemBytes)
            Fail(std::string(what) + " count " + std::to_string(n) + " needs more than the " +
                 std::to_string(Left()) + " bytes left");
        return n;
    }
    void Done() const {
        if (pos_ != end_) Fail(std::to_string(end_ - pos_) + " bytes left over");
    }

  private:
    std::uint64_t Le(int n) {
        if (Left() < static_cast<std::size_t>(n)) Fail("ends too early");
        const std::uint8_t* p = data_.data() + pos_;
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        pos_ += static_cast<std::size_t>(n);
        return v;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_;
    std::size_t end_;
    std::string context_;
    const char* item_ = nullptr;
    std::size_t index_ = 0, offset_ = 0;
};

// One chunk header as found in the data.
struct ChunkRef {
    std::uint16_t id = 0;
    bool container = false;
    std::size_t at = 0;     // offset of the header
    std::size_t begin = 0;  // offset of the content
    std::size_t end = 0;    // one past the content
};

// Whose ids a chunk carries: the format's own (named by ChunkName) or a class's (written through
// ISave inside a CLASS_BODY, where the same numbers mean other things).
enum class Ids { Format, Class };

// Reads the chunk header at pos within [pos, limit) and checks the chunk's checksum before anything
// else uses it. Throws FormatError naming the chunk when the header is cut off, the length runs
// past limit (parentName says what limit belongs to) or the checksum does not match.
ChunkRef ReadChunkHeader(std::span<const std::uint8_t> data, std::size_t pos, std::size_t limit,
                         const std::string& parentName, Ids ids = Ids::Format);

// Calls fn(ChunkRef) for each chunk tiling [begin, end); throws on a bad header.
template <class Fn>
void ForEachChunk(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end,
                  const std::string& parentName, Fn&& fn, Ids ids = Ids::Format) {
    std::size_t pos = begin;
    while (pos < end) {
        ChunkRef c = ReadChunkHeader(data, pos, end, parentName, ids);
        fn(c);
        pos = c.end;
    }
}

// Checks that every chunk marked as a container, from c down, is tiled exactly by its sub-chunks
// (nesting at most kMaxChunkDepth deep) and that each of them matches its checksum.
void ValidateChunk(std::span<const std::uint8_t> data, const ChunkRef& c, int depth,
                   Ids ids = Ids::Format);

// A file of format version 1 (chunk headers without checksums) as the same file in the current
// format, so files written before checksums still open. Throws FormatError on a damaged structure.
// The content of data chunks is copied as it is.
std::vector<std::uint8_t> UpgradeVersion1(std::span<const std::uint8_t> data);

// The display name of a chunk id of the scene format.
const char* ChunkName(std::uint16_t id);

}  // namespace sim::scenefile
