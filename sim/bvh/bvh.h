// BVH motion files: a strict reader and the pose arithmetic on the parsed data.
// Used by the host's importer and by the device library's motion source; it depends on nothing but
// the standard library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simbvh {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

// 3x3 rotation, row-vector convention (p' = p * M); the rows are the rotated axes.
struct Mat3 {
    double m[3][3];
    static Mat3 Identity();
};
Mat3 operator*(const Mat3& a, const Mat3& b);  // a first, then b
Vec3 operator*(const Vec3& p, const Mat3& m);
Mat3 Transpose(const Mat3& m);  // the inverse of a rotation

enum class Channel : uint8_t { Xposition, Yposition, Zposition, Xrotation, Yrotation, Zrotation };

struct Joint {
    std::string name;
    int parent = -1;                // index into Motion::joints, -1 for the root(s)
    Vec3 offset;                    // OFFSET (the rest translation), in the file's units and axes
    std::vector<Channel> channels;  // in file order
    int firstChannel = 0;           // index of its first value within a frame
    bool hasEndSite = false;
    Vec3 endSite;  // End Site OFFSET, when present
};

struct Motion {
    std::vector<Joint> joints;  // file order: each joint before its children
    int channelCount = 0;       // values per frame
    int frameCount = 0;
    double frameTime = 0;       // seconds
    std::vector<float> values;  // frameCount * channelCount
};

// Limits the reader enforces on any input.
inline constexpr int kMaxDepth = 256;
inline constexpr int kMaxJoints = 65536;
inline constexpr std::size_t kMaxFileBytes = std::size_t{512} << 20;

// Parses BVH text. On any error returns std::nullopt and sets *error (when not null) to one line
// saying what and where ("line 12: expected OFFSET"). Checks everything: keywords, numbers (finite
// and within the float range: OFFSETs, End Sites, the frame time and every frame value), nesting
// depth (kMaxDepth), joint count (kMaxJoints), channel counts (0..6, valid names, no repeats),
// unique joint names, the frame count against the values present (at least frameCount *
// channelCount values; numbers past them are ignored, as some writers leave an uncounted last
// frame), and sizes that would overflow. A file without a MOTION section parses with no frames.
// Never crashes on hostile input and never allocates beyond the input's size.
std::optional<Motion> ParseBvh(std::string_view text, std::string* error);
// Reads the file at path (at most kMaxFileBytes) and parses it; a file that cannot be read is
// reported with its cause ("<path>: not found", "is a folder", "no permission", ..., see
// sim/file_read.h), a file that is no BVH at all as "<path>: line 1: not a BVH file (...)".
std::optional<Motion> LoadBvhFile(const std::string& path, std::string* error);

// Joint j's local rotation at frame f (frame < 0, beyond the frames or no motion: the rest pose,
// identity), composed from its rotation channels in file order: for "Zrotation Yrotation Xrotation"
// the rotation about X is applied first (row-vector product Rx * Ry * Rz). Angles are degrees in
// the file; positive is counter-clockwise about the axis (right-handed). An invalid joint index
// gives identity.
Mat3 LocalRotation(const Motion& m, int joint, int frame);
// Joint j's local translation at frame f, by the convention the common readers follow: a position
// channel holds the joint's whole translation along its axis, so its value replaces that part of
// the OFFSET (the rest); the parts without a channel keep the OFFSET's. (The rest pose, frame < 0,
// is OFFSET alone.) An invalid joint index gives zero.
Vec3 LocalTranslation(const Motion& m, int joint, int frame);
// World rotations and positions of every joint at frame f (f < 0: rest pose), row-vector
// convention: world = local * parentWorld. Resizes both vectors to the joint count.
void WorldPose(const Motion& m, int frame, std::vector<Mat3>& rotations,
               std::vector<Vec3>& positions);

}  // namespace simbvh
