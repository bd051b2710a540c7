#include "sim/bvh/bvh.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "sim/file_read.h"
#include "sim/utf8.h"

namespace simbvh {

Mat3 Mat3::Identity() {
    Mat3 r{};
    r.m[0][0] = r.m[1][1] = r.m[2][2] = 1.0;
    return r;
}

Mat3 operator*(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
    return r;
}

Vec3 operator*(const Vec3& p, const Mat3& m) {
    return {p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0],
            p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1],
            p.x * m.m[0][2] + p.y * m.m[1][2] + p.z * m.m[2][2]};
}

Mat3 Transpose(const Mat3& m) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = m.m[j][i];
    return r;
}

namespace {

constexpr std::size_t kMaxNameBytes = 256;

// A plain decimal ("-12.3456": a sign, at most 15 digits, a point, no
// exponent) read exactly as std::from_chars reads it: the digits make an
// integer below 2^53 and the point a power of ten up to 10^15, both exact in
// double, so their quotient is the correctly rounded value. Anything else
// gives null and is left to from_chars. Frame data is mostly such numbers.
const char* PlainDecimal(const char* p, const char* end, double& v) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    std::uint64_t mantissa = 0;
    int digits = 0, fraction = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p, ++digits)
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    if (p != end && *p == '.') {
        for (++p; p != end && *p >= '0' && *p <= '9'; ++p, ++digits, ++fraction)
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (digits == 0 || digits > 15) return nullptr;
    if (p != end && (*p == 'e' || *p == 'E')) return nullptr;
    const double magnitude = static_cast<double>(mantissa) / kPow10[fraction];
    v = negative ? -magnitude : magnitude;
    return p;
}

// Thrown inside the parser only; ParseBvh turns it into the error line.
struct ParseError {
    std::string message;
};

class Lexer {
  public:
    explicit Lexer(std::string_view text) : text_(text) {}

    [[noreturn]] void Fail(const std::string& what) const {
        throw ParseError{"line " + std::to_string(line_) + ": " + what};
    }

    void SkipSpace() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '\n') {
                ++line_;
            } else if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') {
                return;
            }
            ++pos_;
        }
    }

    bool AtEnd() {
        SkipSpace();
        return pos_ >= text_.size();
    }

    // The next whitespace-separated token; empty at the end of the text.
    std::string_view Token() {
        SkipSpace();
        std::size_t start = pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') break;
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    void Expect(std::string_view word) {
        std::string_view t = Token();
        if (t != word) Fail("expected " + std::string(word) + Found(t));
    }

    // The rest of the current line, trimmed (joint names may hold spaces).
    std::string_view RestOfLine() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
        std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        std::string_view s = text_.substr(start, pos_ - start);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
            s.remove_suffix(1);
        return s;
    }

    // A number that a float holds: every value of the format is stored as one, so a finite
    // double beyond the float range (it would become infinite) is refused like any bad number.
    double Number(const char* what) {
        std::string_view t = Token();
        if (t.empty()) Fail("unexpected end of file, expected " + std::string(what));
        double v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v))
            Fail("expected " + std::string(what) + Found(t));
        if (std::fabs(v) > std::numeric_limits<float>::max())
            Fail(std::string(what) + " beyond the float range" + Found(t));
        return v;
    }

    // The next number when it is one Number would take: a finite value in
    // the float range that ends at a separator or at the end of the text. Otherwise nothing is
    // consumed and the answer is false (the caller goes through Number, for
    // its error). The frame data takes this way: it is most of a file.
    bool QuickNumber(double& v) {
        SkipSpace();
        const char* begin = text_.data() + pos_;
        const char* end = text_.data() + text_.size();
        const char* p = PlainDecimal(begin, end, v);
        if (p == nullptr) {
            const auto r = std::from_chars(begin, end, v);
            if (r.ec != std::errc() || r.ptr == begin || !std::isfinite(v)) return false;
            p = r.ptr;
        }
        if (std::fabs(v) > std::numeric_limits<float>::max()) return false;
        if (p != end) {
            const char c = *p;
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f')
                return false;
        }
        pos_ += static_cast<std::size_t>(p - begin);
        return true;
    }

    long long Integer(const char* what) {
        std::string_view t = Token();
        if (t.empty()) Fail("unexpected end of file, expected " + std::string(what));
        long long v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || p != t.data() + t.size())
            Fail("expected " + std::string(what) + Found(t));
        return v;
    }

    std::size_t Remaining() const { return text_.size() - pos_; }

    static std::string Found(std::string_view t) {
        if (t.empty()) return ", found the end of the file";
        std::string shown;
        for (char c : t.substr(0, 32)) {
            unsigned char u = static_cast<unsigned char>(c);
            shown += (u < 0x20 || u >= 0x7f) ? '?' : c;
        }
        if (t.size() > 32) shown += "...";
        return ", found '" + shown + "'";
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

class Parser {
  public:
    explicit Parser(std::string_view text) : lex_(text) {}

    Motion Run() {
        // Anything else is not a motion file at all: say so rather than what was expected.
        if (std::string_view t = lex_.Token(); t != "HIERARCHY")
            lex_.Fail("not a BVH file (expected HIERARCHY" + Lexer::Found(t) + ")");
        lex_.Expect("ROOT");
        ParseJoint(-1, 1);
        for (;;) {
            std::string_view t = lex_.Token();
            if (t.empty()) return std::move(m_);  // no motion section
            if (t == "ROOT") {
                ParseJoint(-1, 1);
                continue;
            }
            if (t != "MOTION") lex_.Fail("expected ROOT or MOTION" + Lexer::Found(t));
            break;
        }
        ParseMotion();
        return std::move(m_);
    }

  private:
    void ParseJoint(int parent, int depth) {
        if (depth > kMaxDepth) lex_.Fail("joints nested deeper than " + std::to_string(kMaxDepth));
        if (static_cast<int>(m_.joints.size()) >= kMaxJoints)
            lex_.Fail("more than " + std::to_string(kMaxJoints) + " joints");
        // Names are text by the host's one rule, whatever bytes the file holds.
        const std::string name = sim::text::ValidUtf8(lex_.RestOfLine());
        if (name.empty()) lex_.Fail("expected a joint name");
        if (name.size() > kMaxNameBytes) lex_.Fail("joint name longer than 256 bytes");
        for (char c : name) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) lex_.Fail("control character in joint name");
        }
        if (!names_.insert(name).second) lex_.Fail("duplicate joint name '" + name + "'");

        Joint j;
        j.name = name;
        j.parent = parent;
        lex_.Expect("{");
        lex_.Expect("OFFSET");
        j.offset = ReadVec("an OFFSET value");
        lex_.Expect("CHANNELS");
        long long n = lex_.Integer("a channel count");
        if (n < 0 || n > 6) lex_.Fail("channel count " + std::to_string(n) + " outside 0..6");
        unsigned seen = 0;
        for (long long i = 0; i < n; ++i) {
            std::string_view t = lex_.Token();
            Channel c = ChannelOf(t);
            unsigned bit = 1u << static_cast<unsigned>(c);
            if (seen & bit) lex_.Fail("repeated channel " + std::string(t));
            seen |= bit;
            j.channels.push_back(c);
        }
        j.firstChannel = m_.channelCount;
        m_.channelCount += static_cast<int>(n);
        int self = static_cast<int>(m_.joints.size());
        m_.joints.push_back(std::move(j));

        for (;;) {
            std::string_view t = lex_.Token();
            if (t == "}") return;
            if (t == "JOINT") {
                ParseJoint(self, depth + 1);
            } else if (t == "End") {
                lex_.Expect("Site");
                if (m_.joints[self].hasEndSite) lex_.Fail("second End Site in one joint");
                lex_.Expect("{");
                lex_.Expect("OFFSET");
                Vec3 e = ReadVec("an End Site OFFSET value");
                lex_.Expect("}");
                m_.joints[self].hasEndSite = true;
                m_.joints[self].endSite = e;
            } else if (t.empty()) {
                lex_.Fail("unexpected end of file inside joint '" + m_.joints[self].name + "'");
            } else {
                lex_.Fail("expected JOINT, End Site or }" + Lexer::Found(t));
            }
        }
    }

    Channel ChannelOf(std::string_view t) {
        static constexpr std::string_view kNames[] = {"Xposition", "Yposition", "Zposition",
                                                      "Xrotation", "Yrotation", "Zrotation"};
        for (int i = 0; i < 6; ++i)
            if (t == kNames[i]) return static_cast<Channel>(i);
        lex_.Fail("expected a channel name" + Lexer::Found(t));
    }

    Vec3 ReadVec(const char* what) {
        Vec3 v;
        v.x = lex_.Number(what);
        v.y = lex_.Number(what);
        v.z = lex_.Number(what);
        return v;
    }

    void ParseMotion() {
        lex_.Expect("Frames:");
        long long frames = lex_.Integer("a frame count");
        if (frames < 0 || frames > std::numeric_limits<int>::max())
            lex_.Fail("frame count " + std::to_string(frames) + " out of range");
        lex_.Expect("Frame");
        lex_.Expect("Time:");
        double ft = lex_.Number("a frame time");
        if (ft < 0 || (frames > 0 && ft <= 0)) lex_.Fail("frame time must be positive");

        // Every value takes at least one character and one separator, so a count the remaining
        // text cannot hold is refused before anything is allocated.
        unsigned long long total = static_cast<unsigned long long>(frames) *
                                   static_cast<unsigned long long>(m_.channelCount);
        if (total > lex_.Remaining() / 2 + 1)
            lex_.Fail("Frames: " + std::to_string(frames) + " needs " + std::to_string(total) +
                      " values, the file is too short for them");
        m_.frameCount = static_cast<int>(frames);
        m_.frameTime = ft;
        m_.values.reserve(static_cast<std::size_t>(total));
        for (unsigned long long i = 0; i < total; ++i) {
            double v = 0;
            if (!lex_.QuickNumber(v)) {
                if (lex_.AtEnd())
                    lex_.Fail("frame data ends after " + std::to_string(i) + " of " +
                              std::to_string(total) + " values");
                v = lex_.Number("a frame value");
            }
            m_.values.push_back(static_cast<float>(v));
        }
        // Some writers leave a frame more than they count: values past the count are ignored, but
        // they must still be numbers, so text that is not frame data is refused.
        while (!lex_.AtEnd()) lex_.Number("a frame value after the counted frames");
    }

    Lexer lex_;
    Motion m_;
    std::unordered_set<std::string> names_;
};

Mat3 AxisRotation(Channel c, double degrees) {
    double a = degrees * (3.14159265358979323846 / 180.0);
    double s = std::sin(a), co = std::cos(a);
    Mat3 r = Mat3::Identity();
    switch (c) {
        case Channel::Xrotation:
            r.m[1][1] = co, r.m[1][2] = s, r.m[2][1] = -s, r.m[2][2] = co;
            break;
        case Channel::Yrotation:
            r.m[0][0] = co, r.m[0][2] = -s, r.m[2][0] = s, r.m[2][2] = co;
            break;
        case Channel::Zrotation:
            r.m[0][0] = co, r.m[0][1] = s, r.m[1][0] = -s, r.m[1][1] = co;
            break;
        default:
            break;
    }
    return r;
}

bool HasFrame(const Motion& m, int frame) {
    return frame >= 0 && frame < m.frameCount && m.channelCount >= 0 &&
           static_cast<std::size_t>(frame + 1) * static_cast<std::size_t>(m.channelCount) <=
               m.values.size();
}

// A motion built by hand may hold channel indices the parser would never make; they are not read.
bool ChannelInFrame(const Motion& m, const Joint& j, std::size_t k) {
    return j.firstChannel >= 0 &&
           static_cast<std::size_t>(j.firstChannel) + k < static_cast<std::size_t>(m.channelCount);
}

// The last texts parsed and their motions: a session reads the same files
// several times (the script check, the importer's check and import, the
// device library, the command itself), and each parse of a long take costs
// far more than comparing its text. Shared by every thread.
class ParsedTexts {
  public:
    std::optional<Motion> Find(std::string_view text) {
        std::lock_guard<std::mutex> hold(mu_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].text != text) continue;
            std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                        entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return entries_.front().motion;
        }
        return std::nullopt;
    }
    void Keep(std::string_view text, const Motion& motion) {
        std::lock_guard<std::mutex> hold(mu_);
        if (entries_.size() == kEntries) entries_.pop_back();
        entries_.insert(entries_.begin(), Entry{std::string(text), motion});
    }

  private:
    static constexpr std::size_t kEntries = 2;  // a character and a motion
    struct Entry {
        std::string text;
        Motion motion;
    };
    std::mutex mu_;
    std::vector<Entry> entries_;
};

ParsedTexts& Parsed() {
    static ParsedTexts* p = new ParsedTexts;  // never destroyed: threads may parse at exit
    return *p;
}

}  // namespace

std::optional<Motion> ParseBvh(std::string_view text, std::string* error) {
    try {
        if (auto known = Parsed().Find(text)) return known;
        Parser p(text);
        std::optional<Motion> m = p.Run();
        if (m) Parsed().Keep(text, *m);
        return m;
    } catch (const ParseError& e) {
        if (error) *error = e.message;
    } catch (const std::bad_alloc&) {
        if (error) *error = "out of memory";
    }
    return std::nullopt;
}

std::optional<Motion> LoadBvhFile(const std::string& path, std::string* error) {
    std::string text;
    simio::ReadOptions options;
    options.maxBytes = kMaxFileBytes;
    if (!simio::ReadWholeFile(path, text, error, options)) return std::nullopt;
    std::string inner;
    auto m = ParseBvh(text, &inner);
    if (!m && error) *error = path + ": " + inner;
    return m;
}

Mat3 LocalRotation(const Motion& m, int joint, int frame) {
    Mat3 r = Mat3::Identity();
    if (joint < 0 || joint >= static_cast<int>(m.joints.size()) || !HasFrame(m, frame)) return r;
    const Joint& j = m.joints[joint];
    const float* v = m.values.data() + static_cast<std::size_t>(frame) * m.channelCount;
    for (std::size_t k = 0; k < j.channels.size() && ChannelInFrame(m, j, k); ++k) {
        Channel c = j.channels[k];
        if (c == Channel::Xrotation || c == Channel::Yrotation || c == Channel::Zrotation)
            r = AxisRotation(c, v[j.firstChannel + k]) * r;
    }
    return r;
}

Vec3 LocalTranslation(const Motion& m, int joint, int frame) {
    if (joint < 0 || joint >= static_cast<int>(m.joints.size())) return {};
    const Joint& j = m.joints[joint];
    Vec3 t = j.offset;
    if (!HasFrame(m, frame)) return t;
    const float* v = m.values.data() + static_cast<std::size_t>(frame) * m.channelCount;
    // A position channel holds the whole local translation along its axis (the OFFSET is the
    // rest): the value replaces the OFFSET's part.
    for (std::size_t k = 0; k < j.channels.size() && ChannelInFrame(m, j, k); ++k) {
        double x = v[j.firstChannel + k];
        switch (j.channels[k]) {
            case Channel::Xposition:
                t.x = x;
                break;
            case Channel::Yposition:
                t.y = x;
                break;
            case Channel::Zposition:
                t.z = x;
                break;
            default:
                break;
        }
    }
    return t;
}

void WorldPose(const Motion& m, int frame, std::vector<Mat3>& rotations,
               std::vector<Vec3>& positions) {
    std::size_t n = m.joints.size();
    rotations.assign(n, Mat3::Identity());
    positions.assign(n, Vec3{});
    for (std::size_t i = 0; i < n; ++i) {
        int id = static_cast<int>(i);
        Mat3 r = LocalRotation(m, id, frame);
        Vec3 t = LocalTranslation(m, id, frame);
        int p = m.joints[i].parent;
        // Joints come before their children; a parent index that breaks that rule is treated as a
        // root rather than read out of order.
        if (p >= 0 && p < id) {
            rotations[i] = r * rotations[p];
            Vec3 q = t * rotations[p];
            positions[i] = {q.x + positions[p].x, q.y + positions[p].y, q.z + positions[p].z};
        } else {
            rotations[i] = r;
            positions[i] = t;
        }
    }
}

}  // namespace simbvh
