// The device library's C operations over virtual devices, and the control
// interface that scripts them. All state sits behind one mutex; nothing is
// thrown across the C interface.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "device/dvpdk.h"
#include "host/win32.h"
#include "sim/dvpdk/dvpdk_control.h"
#include "sim/dvpdk/motion.h"
#include "sim/dvpdk/nnb.h"
#include "sim/file_read.h"

namespace simdv {

namespace {

// Positions matter: entry i must name the operation whose Op value is i. OpIndex turns a name into
// that index, and the call logs store the index and read the name back from here.
constexpr const char* kOpNames[] = {
    "DvPdkInit",
    "DvPdkDisconnect",
    "DvPdkFinal",
    "DvPdkDravGetNumOfHandle",
    "DvPdkDravGetHandle",
    "DvPdkDravAttachInitPoseModel",
    "DvPdkDravDetachModel",
    "DvPdkEnableAccelerometer",
    "DvPdkDravGetButtonState",
    "DvPdkCharacterCreate",
    "DvPdkCharacterDestroy",
    "DvPdkCharacterSetLocalMatrix",
    "DvPdkCharacterMemorizeInitialPose",
    "DvPdkCharacterGetLocalMatrix",
    "DvPdkCharacterGetDravHandle",
    "DvPdkCopyPose",
    "DvPdkNnbOpenMappingWindow",
    "DvPdkNnbIsValid",
    "DvPdkNnbSaveToMem",
    "DvPdkNnbLoadFromMem",
    "DvPdkJoyPadInitialize",
    "DvPdkJoyPadTerminate",
    "DvPdkGetJoyPadPostEventStackCount",
    "DvPdkGetJoyPadPostEventStack",
};
constexpr int kOpCount = static_cast<int>(std::size(kOpNames));
// Oldest entries are dropped past this many calls. The ring reserves the whole amount at its first
// entry, so raising the limit costs memory at once, not gradually.
constexpr std::size_t kCallLogLimit = 100000;
constexpr std::size_t kKeptInstants = 100000;

// Each value indexes both kOpNames and State::ops, so a new operation goes at the same position
// here and in the name table. kCopyPose, for instance, is 15, and entry 15 of the table is
// "DvPdkCopyPose".
enum Op : int {
    kInit,
    kDisconnect,
    kFinal,
    kGetNumOfHandle,
    kGetHandle,
    kAttach,
    kDetach,
    kAccel,
    kButton,
    kCreate,
    kDestroy,
    kSetLocal,
    kMemorize,
    kGetLocal,
    kGetDrav,
    kCopyPose,
    kWindow,
    kIsValid,
    kSave,
    kLoad,
    kPadInit,
    kPadTerm,
    kPadCount,
    kPadStack,
};

constexpr int kMaxBones = 65536;
// The size counts the terminating zero: a name of 127 characters fits, one of 128 is refused with
// kErrNameTooLong.
constexpr size_t kNameBuffer = 128;

using Matrix16 = std::array<float, 16>;

Matrix16 IdentityMatrix() {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// Takes the upper-left 3x3 of a 4x4 matrix stored row by row for row vectors. Elements 3, 7 and 11
// are skipped, and the translation sits in 12 to 14, where Align reads it.
Mat3 RotationOf(const Matrix16& m) {
    return {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
}

// General inverse (bones may carry scale); a singular matrix falls back to
// the transpose so a degenerate input cannot produce NaNs.
Mat3 Inverse(const Mat3& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
                 i = m[8];
    // Cofactors of the first row. They give the determinant by expansion along that row, and once
    // divided by it they form the first column of the inverse.
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    // Written as a negated comparison so that a NaN determinant also takes the fallback. A uniform
    // scale of 0.001 has a determinant of about 1e-9 and is still inverted; 0.00001 gives about
    // 1e-15 and is transposed.
    if (!(std::fabs(det) > 1e-12)) return Transpose(m);
    const double k = 1.0 / det;
    return {A * k, -(b * i - c * h) * k, (b * f - c * e) * k,
            B * k, (a * i - c * g) * k,  -(a * f - c * d) * k,
            C * k, -(a * h - b * g) * k, (a * e - b * d) * k};
}

// The device's zero pose, the rest of a static pose and of set joint
// rotations: each joint's offset from its parent joint (centimetres, Y up,
// facing +z, left on +x), standing straight with the arms out sideways.
constexpr double kZeroPoseOffsets[kJointCount][3] = {
    {0, 0, 0},    // hips
    {0, 10, 0},   // spine
    {0, 20, 0},   // chest
    {0, 25, 0},   // neck
    {0, 10, 0},   // head
    {4, 20, 0},   // l_clavicle
    {14, 0, 0},   // l_upperarm
    {28, 0, 0},   // l_forearm
    {25, 0, 0},   // l_hand
    {-4, 20, 0},  // r_clavicle
    {-14, 0, 0},  // r_upperarm
    {-28, 0, 0},  // r_forearm
    {-25, 0, 0},  // r_hand
    {9, -5, 0},   // l_thigh
    {0, -43, 0},  // l_calf
    {0, -43, 0},  // l_foot
    {0, -7, 14},  // l_toe
    {-9, -5, 0},  // r_thigh
    {0, -43, 0},  // r_calf
    {0, -43, 0},  // r_foot
    {0, -7, 14},  // r_toe
};

// Sums the offsets down the hierarchy in one forward pass. It dereferences the parent's entry, so
// a joint's parent must have a lower index. A parent at (0, 10, 0) and an offset of (0, 20, 0) put
// the joint at (0, 30, 0).
JointPositions ZeroPosePositions() {
    JointPositions out;
    for (int j = 0; j < kJointCount; ++j) {
        const int p = JointParent(j);
        const Vec3 base = p < 0 ? Vec3{0, 0, 0} : *out[static_cast<size_t>(p)];
        out[static_cast<size_t>(j)] =
            Vec3{base[0] + kZeroPoseOffsets[j][0], base[1] + kZeroPoseOffsets[j][1],
                 base[2] + kZeroPoseOffsets[j][2]};
    }
    return out;
}

// Chooses which of the device's data Worlds reads: staticWorld, jointLocal chained through the
// parents, or a frame of the motion.
enum class Source { Static, Joints, Motion };

// One virtual device. Devices live by value in State::devices, so plugging or unplugging one can
// move the others; a pointer to a Device holds only within one hold of the lock.
struct Device {
    DvPdkHandle handle = DVPDK_NO_HANDLE;
    int32_t button = 0;   // the state DvPdkDravGetButtonState answers: 1 down, 0 up
    bool present = true;  // false while taken out (SetDevicePresent)
    // The last value DvPdkEnableAccelerometer accepted, so 0 or 1.
    int accelerometer = 0;
    Source source = Source::Static;
    // World rotations, used as they are, whereas jointLocal below holds rotations relative to the
    // parent joint.
    std::array<Mat3, kJointCount> staticWorld;
    std::array<Mat3, kJointCount> jointLocal;
    // Set exactly while source is Motion: the setters that switch to another source release it.
    // Worlds relies on this and dereferences it without a check.
    std::shared_ptr<const MotionSource> motion;
    // The frame shown while playing is false. During playback CurrentFrame works the frame out
    // from the clock and ignores this value.
    int frame = 0;
    bool playing = false;
    bool loop = false;
    // In seconds on the clock that Now reads, so it can only be compared with times from that same
    // clock.
    double playStart = 0;
    // The source's rest pose, taken when the source changes.
    std::array<Mat3, kJointCount> restWorld;
    // A joint can lack a position here; Align skips such joints both when measuring the figure and
    // when looking for directions.
    JointPositions restPositions;
    // Scratch of the motion's world pose, kept so that sampling allocates
    // nothing once it has run.
    std::vector<simbvh::Mat3> scratchRotations;
    std::vector<simbvh::Vec3> scratchPositions;
    // The motion's joint rotations of the frame last shown, so that ticks
    // that see the same frame do not work it out again.
    const MotionSource* shownMotion = nullptr;
    int shownFrame = 0;
    std::array<Mat3, kJointCount> shownWorld;
};

// One character of the host. Bones are stored with each parent before its children, as
// DvPdkCharacterCreate enforces, which lets Align and CopyPoseInto finish the hierarchy in a
// single forward pass.
struct Model {
    DvPdkHandle handle = DVPDK_NO_HANDLE;
    std::vector<std::string> names;
    std::vector<int> parents;
    // Worked out once at creation from names and parents, which do not change afterwards. Saving a
    // mapping passes it to the encoder, loading one passes it to the decoder.
    uint64_t hash = 0;
    // Local matrices. DvPdkCharacterSetLocalMatrix writes only current; memorising copies current
    // to initial; a pose copy starts from initial and overwrites current.
    std::vector<Matrix16> initial, current;
    // Only reported by InspectModel. A pose copy does not ask for it and works from the identity
    // matrices given at creation if nothing was memorised.
    bool memorised = false;
    // Indexed by joint and holding the bone it drives, with -1 for none. Align inverts it into
    // boneJoint.
    JointMap map = EmptyJointMap();
    // A handle and not a pointer, because the device list may move its elements. UnplugDevice
    // clears it in every model that holds it.
    DvPdkHandle device = DVPDK_NO_HANDLE;
    // What DvPdkCopyPose needs besides the device's pose, rebuilt by Align
    // whenever the mapping, the initial pose, the attached device or that
    // device's source changes: the joint driving each bone (-1: none), each
    // bone's alignment A, the constant part W_rest * A * W_joint,rest^-1 of
    // its world rotation (row vectors), and the world rotations the copy
    // writes. A change only marks them stale; they are rebuilt when next
    // used, so a setup that changes the model several times builds them once.
    std::vector<int> boneJoint;
    std::vector<Mat3> alignment, fromJoint, world;
    bool aligned = false;
    // Bone -> what DvPdkCharacterGetLocalMatrix answers instead of current.
    std::map<int32_t, Matrix16> answers;
};

// A log that keeps its newest `limit` entries. Its storage is taken once,
// at the first entry, so that logging from the sampling path allocates
// nothing after that.
template <class T>
class Ring {
  public:
    // The limit must be at least 1: Push takes a remainder by it once the log is full.
    explicit Ring(size_t limit) : limit_(limit) {}
    void Push(T v) {
        if (items_.capacity() < limit_) items_.reserve(limit_);
        if (items_.size() < limit_) {
            items_.push_back(v);
            return;
        }
        // The log is full, so the oldest entry is replaced and the next one becomes the oldest.
        // With a limit of 3, pushing 1, 2, 3, 4 stores 4 over 1 and sets head_ to 1, and ForEach
        // then gives 2, 3, 4.
        items_[head_] = v;
        head_ = (head_ + 1) % limit_;
    }
    // Clearing a vector keeps its capacity, so logging after a Clear still does not allocate.
    // head_ must return to 0, because ForEach counts from it while the log refills.
    void Clear() {
        items_.clear();
        head_ = 0;
    }
    size_t Size() const { return items_.size(); }
    // Oldest first.
    template <class F>
    void ForEach(F&& f) const {
        // Until the log is full head_ is 0 and this is plain insertion order. With no items the
        // body does not run, so the remainder by zero does not arise.
        for (size_t i = 0; i < items_.size(); ++i) f(items_[(head_ + i) % items_.size()]);
    }

  private:
    size_t limit_;
    std::vector<T> items_;
    size_t head_ = 0;  // the oldest entry once the log is full
};

// What DvPdkNnbOpenMappingWindow does in the user's place once its message loop has ended.
enum class Mapper { Automatic, File, Text, Cancel, Fail };

// Call count and failure script of one operation. Run looks at the three counters in the order
// they stand here, and each applies only when those before it are zero.
struct OpState {
    int calls = 0;
    int failSkip = 0;       // calls let through before failRemaining applies
    int failSkipOk = 0;     // then successful calls let through before it applies
    int failRemaining = 0;  // -1: always
    // Answered as it stands. A code of DVPDK_OK therefore makes the call report success without
    // running its body, and the call is not logged as failed.
    DvPdkResult failCode = 0;
};

// Everything the C operations and the control interface share. A new field also needs a line in
// Reset, which restores the fields one by one.
struct State {
    // Not recursive: a function that receives State& already runs under this lock and must not
    // call Locked, Run or any public function of the library.
    std::mutex mu;
    bool initialised = false;
    // Set by DvPdkInit together with initialised, but DvPdkDisconnect clears it alone. In between,
    // operations still run while no device is listed or found.
    bool connected = false;
    std::vector<Device> devices;
    std::vector<Model> models;
    bool padActive = false;
    // The last module given to DvPdkJoyPadInitialize. Terminating the pad leaves it in place;
    // Reset clears it.
    void* padModule = nullptr;
    // Oldest first, at most kPadStackDepth entries; PushPadEvent drops from the front.
    std::deque<JoyPadEvent> events;
    Mapper mapper = Mapper::Automatic;
    std::string mapperText;  // the path or the text
    DvPdkResult mapperCode = 0;
    int windowCount = 0;
    int lastWindowFlags = 0;
    std::optional<int32_t> validityAnswer;  // replaces DvPdkNnbIsValid's word when set
    std::array<OpState, kOpCount> ops{};
    // Called with the mutex held, so the function must not call back into the library. When empty,
    // Now uses the steady clock.
    std::function<double()> clock;
    // Steady instants (ns) of successful pose copies, for latency reports.
    Ring<std::int64_t> copyInstants{kKeptInstants};
    Ring<int> callLog{kCallLogLimit};  // operation indexes
    // Calls that answered a non-zero code: operation index and code.
    Ring<std::pair<int, DvPdkResult>> failedCalls{kCallLogLimit};
    // Counts on after the ring above starts to drop entries, so the two can differ.
    std::uint64_t failedCallCount = 0;
    // Handles stay unique for the process, across Reset.
    uint32_t nextDevice = 0x00000100u;
    // Starts well above the device handles, so a model handle passed where a device is expected
    // does not match one by accident, short of 65280 plugged devices.
    uint32_t nextModel = 0x00010000u;
};

State& S() {
    // Never destroyed: the system's timer thread may still call in while the
    // process exits.
    static State* s = new State;
    return *s;
}

// Seconds from an arbitrary starting point. Only differences mean anything, so a start time given
// to PlayMotion has to come from the same clock.
double Now(State& s) {
    if (s.clock) return s.clock();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Device* FindDevice(State& s, DvPdkHandle h) {
    for (Device& d : s.devices)
        if (d.handle == h) return &d;
    return nullptr;
}
// The lookup of the C operations: the library must be connected and the device plugged and
// present. The control interface uses FindDevice instead, so a script can still change a device
// that is taken out or disconnected.
Device* ConnectedDevice(State& s, DvPdkHandle h) {
    Device* d = s.connected ? FindDevice(s, h) : nullptr;
    return d != nullptr && d->present ? d : nullptr;
}

// The devices the queries list: plugged and present, in plug order.
std::vector<const Device*> ListedDevices(const State& s) {
    std::vector<const Device*> out;
    // Being disconnected gives an empty list and not an error, so DvPdkDravGetNumOfHandle then
    // answers 0 with DVPDK_OK.
    if (!s.connected) return out;
    for (const Device& d : s.devices)
        if (d.present) out.push_back(&d);
    return out;
}

Model* FindModel(State& s, DvPdkHandle h) {
    for (Model& m : s.models)
        if (m.handle == h) return &m;
    return nullptr;
}

// Compares by content, and throws on an unknown name. Callers use it before taking the lock, so a
// misspelt name changes nothing and the exception reaches the script.
int OpIndex(std::string_view name) {
    for (int i = 0; i < kOpCount; ++i)
        if (name == kOpNames[i]) return i;
    throw std::invalid_argument("unknown device-library operation: " + std::string(name));
}

// The frame to show now, or -1 without a motion or without frames. Example with 4 frames of 0.5 s,
// 2.6 s after the start: the quotient 5.2 is floored to 5, which gives frame 1 when looping (5 mod
// 4) and the last frame, 3, when not.
int CurrentFrame(State& s, const Device& d) {
    if (!d.motion) return -1;
    const int count = d.motion->motion.frameCount;
    if (count <= 0) return -1;
    if (!d.playing) return d.frame;
    const double ft = d.motion->motion.frameTime;
    const double t = Now(s) - d.playStart;
    // Negated comparisons, so NaN lands here too. A start time still in the future shows frame 0
    // until it is reached.
    if (!(ft > 0) || !(t > 0)) return 0;
    const double f = std::floor(t / ft);
    // The remainder is taken in double and cast afterwards: after a long playback the raw frame
    // number might not fit an int. The line below clamps before its cast for the same reason.
    if (d.loop) return static_cast<int>(std::fmod(f, static_cast<double>(count)));
    return f >= count - 1 ? count - 1 : static_cast<int>(f);
}

// Takes the rest pose of the device's current source.
void TakeRest(Device& d) {
    d.shownMotion = nullptr;  // a new source: nothing of the old one is shown
    if (d.source == Source::Motion && d.motion) {
        // Frame -1 asks the motion for its rest pose. Worlds passes the same index when a motion
        // has no frames.
        d.restWorld = d.motion->JointWorlds(-1);
        d.restPositions = d.motion->RestPositions();
    } else {
        // Static poses and set joint rotations are measured from the zero pose, so every joint
        // rests at identity.
        d.restWorld.fill(Identity3());
        d.restPositions = ZeroPosePositions();
    }
}

// The device's joint world rotations now.
std::array<Mat3, kJointCount> Worlds(State& s, Device& d) {
    std::array<Mat3, kJointCount> w;
    switch (d.source) {
        case Source::Static:
            return d.staticWorld;
        case Source::Joints:
            // Joints in index order, parent first, since each world rotation is the joint's local
            // one times the parent's finished world rotation (row vectors).
            for (int j = 0; j < kJointCount; ++j) {
                const int p = JointParent(j);
                w[static_cast<size_t>(j)] =
                    p < 0 ? d.jointLocal[static_cast<size_t>(j)]
                          : Mul(d.jointLocal[static_cast<size_t>(j)], w[static_cast<size_t>(p)]);
            }
            return w;
        case Source::Motion: {
            const int frame = CurrentFrame(s, d);
            // The pointer and the frame together identify the cached pose. Playback sampled faster
            // than the motion's frame rate computes each frame once and returns the stored copy in
            // between.
            if (d.shownMotion != d.motion.get() || d.shownFrame != frame) {
                d.motion->JointWorlds(frame, d.scratchRotations, d.scratchPositions, d.shownWorld);
                d.shownMotion = d.motion.get();
                d.shownFrame = frame;
            }
            return d.shownWorld;
        }
    }
    // Reached only if source holds none of the listed values; it keeps the function returning a
    // usable pose.
    w.fill(Identity3());
    return w;
}

Vec3 Minus(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
double Length(const Vec3& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Rebuilds the model's copy cache from its initial matrices, its mapping and
// the rest pose of the device attached to it (no device: no alignment).
// A bone mapped to joint j is aligned by the shortest arc from its rest
// direction (towards the bone mapped to j's chain child) onto the device's
// rest direction from j to that child. A direction shorter than a
// hundred-thousandth of the figure's size counts as undefined: joints
// stacked at one point (zero offsets) would otherwise give a rounding
// noise direction.
void Align(State& s, Model& m) {
    const size_t n = m.names.size();
    // Rest pose of the bones in world space, accumulated from the initial local matrices.
    std::vector<Mat3> restWorld(n);
    std::vector<Vec3> restPos(n);
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (size_t b = 0; b < n; ++b) {
        const Mat3 local = RotationOf(m.initial[b]);
        const Vec3 t{m.initial[b][12], m.initial[b][13], m.initial[b][14]};
        const int p = m.parents[b];
        if (p < 0) {
            restWorld[b] = local;
            restPos[b] = t;
        } else {
            const Mat3& pw = restWorld[static_cast<size_t>(p)];
            const Vec3& pp = restPos[static_cast<size_t>(p)];
            restWorld[b] = Mul(local, pw);
            // The bone's offset as a row vector times the parent's world rotation, added to the
            // parent's position. The rotation's columns are therefore read at steps of 3: c, 3 +
            // c, 6 + c.
            for (size_t c = 0; c < 3; ++c)
                restPos[b][c] = pp[c] + t[0] * pw[c] + t[1] * pw[3 + c] + t[2] * pw[6 + c];
        }
        // Bounding box of all bone positions. The first bone seeds it, so a character standing far
        // from the origin is not measured as larger than it is.
        for (size_t c = 0; c < 3; ++c) {
            lo[c] = b == 0 ? restPos[b][c] : std::min(lo[c], restPos[b][c]);
            hi[c] = b == 0 ? restPos[b][c] : std::max(hi[c], restPos[b][c]);
        }
    }
    // The box diagonal sets the scale, so the test works in whatever unit the host uses: a
    // diagonal of 200 gives a threshold of 0.002.
    const double modelEps = 1e-5 * Length({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});

    m.boneJoint.assign(n, -1);
    for (int j = 0; j < kJointCount; ++j) {
        const int b = m.map[static_cast<size_t>(j)];
        // Entries outside the skeleton are ignored. Should two joints name one bone, the joint
        // with the lower index keeps it.
        if (b >= 0 && static_cast<size_t>(b) < n && m.boneJoint[static_cast<size_t>(b)] < 0)
            m.boneJoint[static_cast<size_t>(b)] = j;
    }
    m.alignment.assign(n, Identity3());
    // Presence and connection do not matter here: a device taken out keeps its models aligned, and
    // nothing needs rebuilding when it returns.
    const Device* d = m.device == DVPDK_NO_HANDLE ? nullptr : FindDevice(s, m.device);
    if (d) {
        double dlo[3] = {0, 0, 0}, dhi[3] = {0, 0, 0};
        // Marks that the box is seeded. The index cannot tell this, as the first joints may have
        // no position.
        bool any = false;
        for (const std::optional<Vec3>& p : d->restPositions) {
            if (!p) continue;
            for (size_t c = 0; c < 3; ++c) {
                dlo[c] = any ? std::min(dlo[c], (*p)[c]) : (*p)[c];
                dhi[c] = any ? std::max(dhi[c], (*p)[c]) : (*p)[c];
            }
            any = true;
        }
        const double deviceEps = 1e-5 * Length({dhi[0] - dlo[0], dhi[1] - dlo[1], dhi[2] - dlo[2]});
        for (size_t b = 0; b < n; ++b) {
            const int j = m.boneJoint[b];
            const int c = JointChainChild(j);
            // Bones without a joint, and bones whose joint has no chain child to point at, keep
            // the identity alignment.
            if (j < 0 || c < 0) continue;
            const int cb = m.map[static_cast<size_t>(c)];
            const std::optional<Vec3>& pj = d->restPositions[static_cast<size_t>(j)];
            const std::optional<Vec3>& pc = d->restPositions[static_cast<size_t>(c)];
            // The direction needs both ends on both sides: a mapped child bone in the model and
            // two known joint positions on the device.
            if (cb < 0 || static_cast<size_t>(cb) >= n || !pj || !pc) continue;
            const Vec3 boneDir = Minus(restPos[static_cast<size_t>(cb)], restPos[b]);
            const Vec3 jointDir = Minus(*pc, *pj);
            // Negated so that a NaN length is refused as well. The bone then keeps the identity
            // alignment.
            if (!(Length(boneDir) > modelEps) || !(Length(jointDir) > deviceEps)) continue;
            // Example: a character resting with its arm straight down, while the device rests with
            // the arm sideways, gets the quarter turn that carries the first direction onto the
            // second.
            m.alignment[b] = ShortestArc(boneDir, jointDir);
        }
    }
    m.fromJoint.resize(n);
    for (size_t b = 0; b < n; ++b) {
        const int j = m.boneJoint[b];
        // Without a device or a driving joint this is all there is. Otherwise the joint's rest is
        // divided out below, so that a joint standing at its rest leaves the bone at its own
        // aligned rest rotation.
        m.fromJoint[b] = Mul(restWorld[b], m.alignment[b]);
        if (d && j >= 0)
            m.fromJoint[b] = Mul(m.fromJoint[b], Transpose(d->restWorld[static_cast<size_t>(j)]));
    }
    // Sized here so that CopyPoseInto can write into it without allocating.
    m.world.assign(n, Identity3());
    m.aligned = true;
}

// The model's inputs changed: its caches are rebuilt at their next use.
void Realign(State&, Model& m) {
    m.aligned = false;
}

void EnsureAligned(State& s, Model& m) {
    if (!m.aligned) Align(s, m);
}

// A device's source changed: its rest is taken again and every model it
// drives is aligned to it.
void SourceChanged(State& s, Device& d) {
    // Has to run whenever source or motion changes, since Align reads restWorld and restPositions
    // and Worlds trusts shownMotion. A new pose within the same source does not need it.
    TakeRest(d);
    for (Model& m : s.models)
        if (m.device == d.handle) Realign(s, m);
}

// Retargets the device's pose onto the model (rule in README.md). Reads
// only the caches Align built (building them first when stale); allocates
// nothing when they are fresh.
void CopyPoseInto(State& s, Device& d, Model& m) {
    EnsureAligned(s, m);
    // Sampled once for the whole model, so all bones come from the same frame even while the clock
    // moves on.
    const auto joint = Worlds(s, d);
    const size_t n = m.names.size();
    // Parents come first, so m.world of the parent already holds this copy's value when a child
    // reads it.
    for (size_t b = 0; b < n; ++b) {
        const Mat3 initLocal = RotationOf(m.initial[b]);
        const int p = m.parents[b];
        Mat3 local;
        const int j = m.boneJoint[b];
        if (j >= 0) {
            // W_b = W_b,rest * A * W_j,rest^-1 * W_j (row vectors).
            m.world[b] = Mul(m.fromJoint[b], joint[static_cast<size_t>(j)]);
            // Takes the parent's world rotation out again to get the local one. The general
            // inverse is needed because a parent's matrix may carry scale from the initial pose.
            local = p < 0 ? m.world[b] : Mul(m.world[b], Inverse(m.world[static_cast<size_t>(p)]));
        } else {
            // A bone no joint drives keeps its initial local rotation and so follows its parent.
            // Its world rotation is still needed by driven bones further down.
            local = initLocal;
            m.world[b] = p < 0 ? initLocal : Mul(initLocal, m.world[static_cast<size_t>(p)]);
        }
        Matrix16& out = m.current[b];
        // Starting from the initial matrix keeps the memorised translation, so bone lengths do not
        // change; only the rotation part is replaced. Anything the host set in current since then
        // is overwritten.
        out = m.initial[b];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                out[static_cast<size_t>(4 * r + c)] =
                    static_cast<float>(local[static_cast<size_t>(3 * r + c)]);
            out[static_cast<size_t>(4 * r + 3)] = 0.0f;
        }
        out[15] = 1.0f;
    }
}

// A usable map names each bone at most once, with -1 for joints left out. For a skeleton of 3
// bones, entries 0, -1, 2 fit; an entry of 3 or a second 0 does not.
bool MapFits(const JointMap& map, size_t boneCount) {
    std::vector<bool> used(boneCount, false);
    for (int b : map) {
        if (b < -1 || (b >= 0 && static_cast<size_t>(b) >= boneCount)) return false;
        if (b >= 0) {
            if (used[static_cast<size_t>(b)]) return false;
            used[static_cast<size_t>(b)] = true;
        }
    }
    return true;
}

// Runs one C operation: counts it, applies a scripted failure, then the body
// under the mutex; any exception becomes kErrInternal.
template <class Body>
DvPdkResult Run(Op op, Body&& body) noexcept {
    try {
        State& s = S();
        // Held for the whole body, so bodies must not call another operation or Locked.
        std::lock_guard<std::mutex> hold(s.mu);
        OpState& o = s.ops[static_cast<size_t>(op)];
        // Counted and logged before any check, so calls refused by a script or for want of
        // DvPdkInit appear as well.
        ++o.calls;
        s.callLog.Push(static_cast<int>(op));
        // Each result below passes through here so that a non-zero code reaches the failure log.
        // An exception bypasses it: its kErrInternal is answered but not logged.
        const auto answer = [&](DvPdkResult rc) {
            if (rc != DVPDK_OK) {
                s.failedCalls.Push({static_cast<int>(op), rc});
                ++s.failedCallCount;
            }
            return rc;
        };
        // Uses up one skip whatever the result will be, then goes on to the normal path at the
        // end.
        if (o.failSkip > 0) {
            --o.failSkip;
        } else if (o.failSkipOk > 0) {
            // Repeats the check and the body of the normal path because the result is needed here:
            // only a successful call uses up a place, so refused calls do not bring the failure
            // nearer.
            const DvPdkResult rc = op != kInit && !s.initialised ? kErrNotInitialised : body(s);
            if (rc == DVPDK_OK) --o.failSkipOk;
            return answer(rc);
        } else if (o.failRemaining != 0) {
            // A count of -1 is left alone and thus never runs out.
            if (o.failRemaining > 0) --o.failRemaining;
            // The body does not run, so state stays as it was. This comes before the check for
            // DvPdkInit, so a scripted code shows even on an uninitialised library.
            return answer(o.failCode);
        }
        if (op != kInit && !s.initialised) return answer(kErrNotInitialised);
        return answer(body(s));
    } catch (...) {
        return kErrInternal;
    }
}

// The control interface's way to the state: the same lock as Run, but without counting, scripted
// failures or the check for DvPdkInit. Exceptions from the function pass on to the caller.
template <class T, class F>
T Locked(F&& f) {
    State& s = S();
    std::lock_guard<std::mutex> hold(s.mu);
    return f(s);
}

// The mapping window's message loop: it serves every message that was
// pending when the window opened, in order, then lets the user map. The
// end of that stretch is marked by a thread message of its own; should a
// nested loop take the mark first, the loop ends when the queue is empty.
// Off the host's main thread there is no queue to serve.
#ifdef _WIN32
// On Windows the mapping window is a real one: a top-level window owned by
// the window that was active when it opened (the host's), which stays
// disabled while it is open, as a modal window's owner does.
class MappingWindow {
  public:
    MappingWindow() {
        HINSTANCE self = GetModuleHandleW(static_cast<LPCWSTR>(nullptr));
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        // The default procedure is enough, as the window only shows a text and takes no input of
        // its own.
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = self;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kClass;
        RegisterClassExW(&wc);  // fails harmlessly when already registered
        // Read before the window is created, since a new visible window may become the active one
        // itself. It is null if the calling thread has no active window, and the mapping window
        // then has no owner.
        owner_ = GetActiveWindow();
        window_ = CreateWindowExW(WS_EX_DLGMODALFRAME, kClass, L"DRAVOLIN bone mapping",
                                  WS_POPUP | WS_CAPTION | WS_VISIBLE, 40, 40, 320, 120, owner_,
                                  nullptr, self, nullptr);
        if (window_ != nullptr) {
            CreateWindowExW(0, L"STATIC", L"Mapping the character's bones to the device's joints",
                            WS_CHILD | WS_VISIBLE | SS_LEFT, 10, 10, 290, 40, window_, nullptr,
                            self, nullptr);
        }
        // EnableWindow returns non-zero if the window was disabled before, hence the negation. An
        // owner that was already disabled is left disabled at the end.
        if (owner_ != nullptr && window_ != nullptr)
            ownerWasEnabled_ = !EnableWindow(owner_, FALSE);
    }
    ~MappingWindow() {
        // The owner is enabled before the window is destroyed. In the other order Windows would
        // find the owner disabled and hand activation to some other window.
        if (owner_ != nullptr && window_ != nullptr && ownerWasEnabled_) EnableWindow(owner_, TRUE);
        if (window_ != nullptr) DestroyWindow(window_);
    }
    MappingWindow(const MappingWindow&) = delete;
    MappingWindow& operator=(const MappingWindow&) = delete;

  private:
    static constexpr wchar_t kClass[] = L"DravolinMappingWindow";
    HWND owner_ = nullptr;
    HWND window_ = nullptr;
    bool ownerWasEnabled_ = false;
};
#endif

void RunMappingWindowLoop() {
#ifdef _WIN32
    // Lives until the function returns, so every way out enables the owner again and destroys the
    // window.
    MappingWindow window;
#endif
    constexpr UINT kWindowDone = WM_APP + 0x3E01;
    // Numbers the openings. A message served by one loop can open another mapping window, and each
    // loop must recognise its own mark.
    static std::atomic<WPARAM> serial{0};
    const WPARAM mine = ++serial;
    // With no window handle the message goes to the calling thread's own queue, behind what is
    // already posted there. If posting fails there would be no mark to wait for, so the loop is
    // not entered.
    if (!PostMessageW(nullptr, kWindowDone, mine, 0)) return;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.hwnd == nullptr && msg.message == kWindowDone && msg.wParam == mine) return;
        // A mark belonging to an outer loop comes through here too. It has no window, so
        // dispatching it does nothing, and the outer loop then ends on an empty queue.
        DispatchMessageW(&msg);
    }
}

}  // namespace

// ---- Control interface -----------------------------------------------------

void Reset() {
    Locked<int>([](State& s) {
        // The handle counters are carried over, so a handle kept from before the reset cannot
        // match a later device or model. The other fields are set singly because State holds a
        // mutex and cannot be assigned as a whole.
        const uint32_t nd = s.nextDevice, nm = s.nextModel;
        s.initialised = s.connected = false;
        s.devices.clear();
        s.models.clear();
        s.padActive = false;
        s.padModule = nullptr;
        s.events.clear();
        s.mapper = Mapper::Automatic;
        s.mapperText.clear();
        s.mapperCode = 0;
        s.windowCount = 0;
        s.lastWindowFlags = 0;
        s.validityAnswer.reset();
        // Clears the call counts along with the failure scripts.
        s.ops = {};
        s.clock = nullptr;
        s.copyInstants.Clear();
        s.callLog.Clear();
        s.failedCalls.Clear();
        s.failedCallCount = 0;
        s.nextDevice = nd;
        s.nextModel = nm;
        return 0;
    });
}

bool IsInitialised() {
    return Locked<bool>([](State& s) { return s.initialised; });
}
bool IsConnected() {
    return Locked<bool>([](State& s) { return s.initialised && s.connected; });
}

// Works before DvPdkInit too. The new device is present, shows the static pose with all joints at
// identity, and has its rest taken at once so that a model can be aligned to it.
DvPdkHandle PlugDevice() {
    return Locked<DvPdkHandle>([](State& s) {
        Device d;
        d.handle = s.nextDevice++;
        d.staticWorld.fill(Identity3());
        d.jointLocal.fill(Identity3());
        TakeRest(d);
        s.devices.push_back(std::move(d));
        return s.devices.back().handle;
    });
}

bool UnplugDevice(DvPdkHandle device) {
    return Locked<bool>([&](State& s) {
        const auto it = std::find_if(s.devices.begin(), s.devices.end(),
                                     [&](const Device& d) { return d.handle == device; });
        if (it == s.devices.end()) return false;
        s.devices.erase(it);
        // Models are detached, so their next pose copy answers kErrNotAttached. Taking a device
        // out with SetDevicePresent keeps the attachment and gives kErrNoDevice until it returns.
        for (Model& m : s.models) {
            if (m.device != device) continue;
            m.device = DVPDK_NO_HANDLE;
            Realign(s, m);
        }
        return true;
    });
}

bool SetDevicePresent(DvPdkHandle device, bool present) {
    return Locked<bool>([&](State& s) {
        Device* d = FindDevice(s, device);
        if (!d) return false;
        d->present = present;
        return true;
    });
}

bool DevicePresent(DvPdkHandle device) {
    return Locked<bool>([&](State& s) {
        const Device* d = FindDevice(s, device);
        return d != nullptr && d->present;
    });
}

// Lists every plugged device, including those taken out and those hidden by a disconnect, unlike
// DvPdkDravGetHandle.
std::vector<DvPdkHandle> Devices() {
    return Locked<std::vector<DvPdkHandle>>([](State& s) {
        std::vector<DvPdkHandle> out;
        for (const Device& d : s.devices) out.push_back(d.handle);
        return out;
    });
}

bool SetButton(DvPdkHandle device, bool down) {
    return Locked<bool>([&](State& s) {
        Device* d = FindDevice(s, device);
        if (!d) return false;
        d->button = down ? 1 : 0;
        return true;
    });
}

// Stores any word unchanged, where SetButton is limited to 0 and 1, so a host can be shown unusual
// states.
bool SetButtonState(DvPdkHandle device, int32_t state) {
    return Locked<bool>([&](State& s) {
        Device* d = FindDevice(s, device);
        if (!d) return false;
        d->button = state;
        return true;
    });
}

// An empty optional brings back the real check of the mapping.
void SetValidityAnswer(std::optional<int32_t> word) {
    Locked<int>([&](State& s) {
        s.validityAnswer = word;
        return 0;
    });
}

int AccelerometerState(DvPdkHandle device) {
    return Locked<int>([&](State& s) {
        const Device* d = FindDevice(s, device);
        return d ? d->accelerometer : -1;
    });
}

// Unattached models carry DVPDK_NO_HANDLE, so asking for that handle would otherwise list all of
// them.
std::vector<DvPdkHandle> AttachedModels(DvPdkHandle device) {
    return Locked<std::vector<DvPdkHandle>>([&](State& s) {
        std::vector<DvPdkHandle> out;
        for (const Model& m : s.models)
            if (m.device == device && device != DVPDK_NO_HANDLE) out.push_back(m.handle);
        return out;
    });
}

bool SetStaticPose(DvPdkHandle device, std::span<const Mat3> worldRotations) {
    return Locked<bool>([&](State& s) {
        Device* d = FindDevice(s, device);
        if (!d || worldRotations.size() != static_cast<size_t>(kJointCount)) return false;
        std::copy(worldRotations.begin(), worldRotations.end(), d->staticWorld.begin());
        // The rest pose belongs to the source and not to the pose shown. Setting one static pose
        // after another therefore keeps the models' caches valid and the next copy cheap.
        const bool changed = d->source != Source::Static;
        d->source = Source::Static;
        d->motion.reset();
        d->playing = false;
        if (changed) SourceChanged(s, *d);
        return true;
    });
}

bool SetJointRotation(DvPdkHandle device, int joint, const Mat3& local) {
    return Locked<bool>([&](State& s) {
        Device* d = FindDevice(s, device);
        if (!d || joint < 0 || joint >= kJointCount) return false;
        // The first joint set after another source starts all joints from identity. Later calls
        // change one joint and keep the others.
        if (d->source != Source::Joints) {
            d->jointLocal.fill(Identity3());
            d->source = Source::Joints;
            d->motion.reset();
            d->playing = false;
            SourceChanged(s, *d);
        }
        d->jointLocal[static_cast<size_t>(joint)] = local;
        return true;
    });
}

bool LoadMotion(DvPdkHandle device, std::string_view bvhText, const std::optional<JointMap>& map,
                std::string* error) {
    // Parse outside the lock: a long file must not stall the sampling thread.
    auto source = std::make_shared<MotionSource>();
    // A text that does not load leaves the device with the source it had.
    if (!source->Load(bvhText, map, error)) return false;
    return Locked<bool>([&](State& s) {
        Device* d = FindDevice(s, device);
        if (!d) {
            if (error) *error = "unknown device";
            return false;
        }
        d->motion = std::move(source);
        d->source = Source::Motion;
        d->frame = 0;
        d->playing = false;
        SourceChanged(s, *d);
        return true;
    });
}

// Reads the file without holding the lock as well; only the hand-over at the end of LoadMotion
// takes it.
bool LoadMotionFile(DvPdkHandle device, const std::string& path, const std::optional<JointMap>& map,
                    std::string* error) {
    std::string text;
    if (!simio::ReadWholeFile(path, text, error)) return false;
    return LoadMotion(device, text, map, error);
}

JointMap MotionMap(DvPdkHandle device) {
    return Locked<JointMap>([&](State& s) {
        const Device* d = FindDevice(s, device);
        return d && d->motion ? d->motion->map : EmptyJointMap();
    });
}

int MotionFrameCount(DvPdkHandle device) {
    return Locked<int>([&](State& s) {
        const Device* d = FindDevice(s, device);
        return d && d->motion ? d->motion->motion.frameCount : 0;
    });
}

// Showing a fixed frame also stops playback. Frames run from 0 to frameCount - 1, and anything
// else is refused without a change.
bool SetMotionFrame(DvPdkHandle device, int frame) {
    return Locked<bool>([&](State& s) {
        Device* d = FindDevice(s, device);
        if (!d || !d->motion || frame < 0 || frame >= d->motion->motion.frameCount) return false;
        d->frame = frame;
        d->playing = false;
        return true;
    });
}

// Stores the start only; the frame is worked out from the clock each time the pose is read. A
// start in the past begins partway through, one in the future holds frame 0.
bool PlayMotion(DvPdkHandle device, double startSeconds, bool loop) {
    return Locked<bool>([&](State& s) {
        Device* d = FindDevice(s, device);
        if (!d || !d->motion || d->motion->motion.frameCount <= 0 || !std::isfinite(startSeconds))
            return false;
        d->playing = true;
        d->loop = loop;
        d->playStart = startSeconds;
        return true;
    });
}

int MotionFrame(DvPdkHandle device) {
    return Locked<int>([&](State& s) {
        const Device* d = FindDevice(s, device);
        return d ? CurrentFrame(s, *d) : -1;
    });
}

void SetClock(std::function<double()> secondsNow) {
    Locked<int>([&](State& s) {
        s.clock = std::move(secondsNow);
        return 0;
    });
}

// The device is not const here because Worlds refreshes its cached frame. Presence and connection
// are not asked for.
std::optional<std::array<Mat3, kJointCount>> JointWorldRotations(DvPdkHandle device) {
    return Locked<std::optional<std::array<Mat3, kJointCount>>>(
        [&](State& s) -> std::optional<std::array<Mat3, kJointCount>> {
            Device* d = FindDevice(s, device);
            if (!d) return std::nullopt;
            return Worlds(s, *d);
        });
}

std::optional<std::array<Mat3, kJointCount>> JointRestRotations(DvPdkHandle device) {
    return Locked<std::optional<std::array<Mat3, kJointCount>>>(
        [&](State& s) -> std::optional<std::array<Mat3, kJointCount>> {
            const Device* d = FindDevice(s, device);
            if (!d) return std::nullopt;
            return d->restWorld;
        });
}

std::optional<JointPositions> JointRestPositions(DvPdkHandle device) {
    return Locked<std::optional<JointPositions>>([&](State& s) -> std::optional<JointPositions> {
        const Device* d = FindDevice(s, device);
        if (!d) return std::nullopt;
        return d->restPositions;
    });
}

// Events are refused while the pad is not active. Beyond kPadStackDepth the oldest go first, so
// index 0 is the oldest event still kept.
bool PushPadEvent(const JoyPadEvent& event) {
    return Locked<bool>([&](State& s) {
        if (!s.padActive) return false;
        s.events.push_back(event);
        while (s.events.size() > static_cast<size_t>(kPadStackDepth)) s.events.pop_front();
        return true;
    });
}

bool PadActive() {
    return Locked<bool>([](State& s) { return s.padActive; });
}
void* PadModule() {
    return Locked<void*>([](State& s) { return s.padModule; });
}
std::vector<JoyPadEvent> PadEvents() {
    return Locked<std::vector<JoyPadEvent>>(
        [](State& s) { return std::vector<JoyPadEvent>(s.events.begin(), s.events.end()); });
}

namespace {
// Replaces kind, text and code together, so nothing from an earlier script remains. The setting is
// read after the window's message loop, so a call made while the window is open still takes
// effect.
void SetMapper(Mapper kind, std::string text, DvPdkResult code) {
    Locked<int>([&](State& s) {
        s.mapper = kind;
        s.mapperText = std::move(text);
        s.mapperCode = code;
        return 0;
    });
}
}  // namespace

void UseAutomaticMapper() {
    SetMapper(Mapper::Automatic, {}, 0);
}
// Only the path is stored. The file is read each time a mapping window closes, so it may be
// written or changed after this call.
void UseMappingFile(std::string path) {
    SetMapper(Mapper::File, std::move(path), 0);
}
void UseMappingText(std::string text) {
    SetMapper(Mapper::Text, std::move(text), 0);
}
// A cancelled window answers DVPDK_OK and leaves the mapping as it was.
void ScriptMappingCancelled() {
    SetMapper(Mapper::Cancel, {}, 0);
}
// The window still opens and is counted before the code is answered. FailNext on the same
// operation answers before anything opens.
void ScriptMappingFailed(DvPdkResult code) {
    SetMapper(Mapper::Fail, {}, code);
}
int MappingWindowOpenCount() {
    return Locked<int>([](State& s) { return s.windowCount; });
}
int LastMappingWindowFlags() {
    return Locked<int>([](State& s) { return s.lastWindowFlags; });
}

std::vector<DvPdkHandle> Models() {
    return Locked<std::vector<DvPdkHandle>>([](State& s) {
        std::vector<DvPdkHandle> out;
        for (const Model& m : s.models) out.push_back(m.handle);
        return out;
    });
}

std::optional<ModelInfo> InspectModel(DvPdkHandle character) {
    return Locked<std::optional<ModelInfo>>([&](State& s) -> std::optional<ModelInfo> {
        Model* m = FindModel(s, character);
        if (!m) return std::nullopt;
        ModelInfo info;
        info.names = m->names;
        info.parents = m->parents;
        info.initial = m->initial;
        info.current = m->current;
        info.initialMemorised = m->memorised;
        info.mapping = m->map;
        info.device = m->device;
        // Brings stale caches up to date first; otherwise alignment could be empty or belong to an
        // earlier mapping.
        EnsureAligned(s, *m);
        info.alignment = m->alignment;
        return info;
    });
}

// The light version of InspectModel: it copies no matrices and does not trigger a rebuild of the
// caches.
std::optional<ModelMapping> InspectMapping(DvPdkHandle character) {
    return Locked<std::optional<ModelMapping>>([&](State& s) -> std::optional<ModelMapping> {
        Model* m = FindModel(s, character);
        if (!m) return std::nullopt;
        return ModelMapping{m->names, m->map, m->device};
    });
}

// Changes only what DvPdkCharacterGetLocalMatrix reports. Pose copies and memorising go on working
// with the real matrix, which shows again once the answer is removed.
bool SetLocalMatrixAnswer(DvPdkHandle character, int32_t bone,
                          const std::optional<std::array<float, 16>>& matrix) {
    return Locked<bool>([&](State& s) {
        Model* m = FindModel(s, character);
        if (!m || bone < 0 || static_cast<size_t>(bone) >= m->names.size()) return false;
        if (matrix)
            m->answers[bone] = *matrix;
        else
            m->answers.erase(bone);
        return true;
    });
}

bool SetModelMapping(DvPdkHandle character, const JointMap& map) {
    return Locked<bool>([&](State& s) {
        Model* m = FindModel(s, character);
        if (!m || !MapFits(map, m->names.size())) return false;
        m->map = map;
        Realign(s, *m);
        return true;
    });
}

// Replaces any earlier script of the operation. With times 2 and skip 1, the first call runs
// normally, the second and third answer the code, and the fourth runs again. A times of 0 leaves
// no failure.
void FailNext(std::string_view op, DvPdkResult code, int times, int skip) {
    const int i = OpIndex(op);
    if (times < 0) throw std::invalid_argument("FailNext: negative count");
    if (skip < 0) throw std::invalid_argument("FailNext: negative skip");
    Locked<int>([&](State& s) {
        s.ops[static_cast<size_t>(i)].failSkip = skip;
        s.ops[static_cast<size_t>(i)].failSkipOk = 0;
        s.ops[static_cast<size_t>(i)].failRemaining = times;
        s.ops[static_cast<size_t>(i)].failCode = code;
        return 0;
    });
}

// Like FailNext, but only successful calls count down. With successes 2 and times 1, the results
// ok, error, ok are let through and the fourth call answers the code.
void FailAfterSuccesses(std::string_view op, DvPdkResult code, int times, int successes) {
    const int i = OpIndex(op);
    if (times < 0) throw std::invalid_argument("FailAfterSuccesses: negative count");
    if (successes < 0) throw std::invalid_argument("FailAfterSuccesses: negative successes");
    Locked<int>([&](State& s) {
        OpState& o = s.ops[static_cast<size_t>(i)];
        o.failSkip = 0;
        o.failSkipOk = successes;
        o.failRemaining = times;
        o.failCode = code;
        return 0;
    });
}

void FailAlways(std::string_view op, DvPdkResult code) {
    const int i = OpIndex(op);
    Locked<int>([&](State& s) {
        s.ops[static_cast<size_t>(i)].failSkip = 0;
        s.ops[static_cast<size_t>(i)].failSkipOk = 0;
        s.ops[static_cast<size_t>(i)].failRemaining = -1;
        s.ops[static_cast<size_t>(i)].failCode = code;
        return 0;
    });
}

// failCode may stay, as Run does not read it while failRemaining is 0.
void ClearFailures() {
    Locked<int>([](State& s) {
        for (OpState& o : s.ops) o.failSkip = o.failSkipOk = o.failRemaining = 0;
        return 0;
    });
}

int CallCount(std::string_view op) {
    const int i = OpIndex(op);
    return Locked<int>([&](State& s) { return s.ops[static_cast<size_t>(i)].calls; });
}

// Clears counts and logs but leaves failure scripts in force, unlike Reset.
void ResetCallCounts() {
    Locked<int>([](State& s) {
        for (OpState& o : s.ops) o.calls = 0;
        s.copyInstants.Clear();
        s.callLog.Clear();
        s.failedCalls.Clear();
        s.failedCallCount = 0;
        return 0;
    });
}

std::vector<std::int64_t> CopyPoseInstants() {
    return Locked<std::vector<std::int64_t>>([](State& s) {
        std::vector<std::int64_t> out;
        out.reserve(s.copyInstants.Size());
        s.copyInstants.ForEach([&](std::int64_t t) { out.push_back(t); });
        return out;
    });
}

std::vector<std::string> CallLog() {
    return Locked<std::vector<std::string>>([](State& s) {
        std::vector<std::string> names;
        names.reserve(s.callLog.Size());
        s.callLog.ForEach([&](int op) { names.emplace_back(kOpNames[op]); });
        return names;
    });
}

std::vector<FailedCall> FailedCalls() {
    return Locked<std::vector<FailedCall>>([](State& s) {
        std::vector<FailedCall> out;
        out.reserve(s.failedCalls.Size());
        s.failedCalls.ForEach([&](const std::pair<int, DvPdkResult>& c) {
            out.push_back({kOpNames[c.first], c.second});
        });
        return out;
    });
}

// The true total. After 100005 failures FailedCalls returns the newest 100000 while this answers
// 100005.
std::uint64_t FailedCallCount() {
    return Locked<std::uint64_t>([](State& s) { return s.failedCallCount; });
}

// Needs no lock, because the table is constant.
std::span<const char* const> OperationNames() {
    return kOpNames;
}

}  // namespace simdv

// ---- The C operations ------------------------------------------------------

using namespace simdv;

extern "C" {

// The one operation Run lets through on an uninitialised library. Calling it again is harmless and
// also reconnects after DvPdkDisconnect.
DvPdkResult DvPdkInit(void) {
    return Run(kInit, [](State& s) {
        s.initialised = true;
        s.connected = true;
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkDisconnect(void) {
    return Run(kDisconnect, [](State& s) {
        s.connected = false;
        return DVPDK_OK;
    });
}

// Drops the host's characters and pad events but keeps the plugged devices, scripts and counts. A
// second call answers kErrNotInitialised, because Run checks for that first.
DvPdkResult DvPdkFinal(void) {
    return Run(kFinal, [](State& s) {
        s.models.clear();
        s.padActive = false;
        s.events.clear();
        s.initialised = false;
        s.connected = false;
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkDravGetNumOfHandle(int32_t* count) {
    return Run(kGetNumOfHandle, [&](State& s) {
        if (!count) return kErrBadArgument;
        *count = static_cast<int32_t>(ListedDevices(s).size());
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkDravGetHandle(int32_t index, DvPdkHandle* device) {
    return Run(kGetHandle, [&](State& s) {
        if (!device) return kErrBadArgument;
        const std::vector<const Device*> listed = ListedDevices(s);
        // The index counts listed devices only, so it shifts when one is taken out: of three
        // devices with the second out, index 1 is the third.
        if (index < 0 || static_cast<size_t>(index) >= listed.size()) return kErrNoDevice;
        *device = listed[static_cast<size_t>(index)]->handle;
        return DVPDK_OK;
    });
}

// Attaching to another device simply replaces the old attachment. Several characters may share one
// device.
DvPdkResult DvPdkDravAttachInitPoseModel(DvPdkHandle device, DvPdkHandle character) {
    return Run(kAttach, [&](State& s) {
        Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        if (!ConnectedDevice(s, device)) return kErrNoDevice;
        m->device = device;
        Realign(s, *m);
        return DVPDK_OK;
    });
}

// Does not ask for the device itself, so a character can be detached while its device is out or
// disconnected.
DvPdkResult DvPdkDravDetachModel(DvPdkHandle character) {
    return Run(kDetach, [&](State& s) {
        Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        if (m->device == DVPDK_NO_HANDLE) return kErrNotAttached;
        m->device = DVPDK_NO_HANDLE;
        Realign(s, *m);
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkEnableAccelerometer(DvPdkHandle device, int32_t enable) {
    return Run(kAccel, [&](State& s) {
        Device* d = ConnectedDevice(s, device);
        if (!d) return kErrNoDevice;
        if (enable != 0 && enable != 1) return kErrBadArgument;
        d->accelerometer = enable;
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkDravGetButtonState(DvPdkHandle device, int32_t button, int32_t* state) {
    return Run(kButton, [&](State& s) {
        // Each device has a single button, number 0.
        if (!state || button != 0) return kErrBadArgument;
        const Device* d = ConnectedDevice(s, device);
        if (!d) return kErrNoDevice;
        *state = d->button;
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkCharacterCreate(DvPdkHandle* character, int32_t boneCount, const int32_t* parents,
                                 const char* const* names) {
    return Run(kCreate, [&](State& s) {
        if (!character || !parents || !names || boneCount < 1 || boneCount > kMaxBones)
            return kErrBadArgument;
        // Built as a local object, so a bone refused halfway leaves no partial character behind.
        Model m;
        for (int32_t i = 0; i < boneCount; ++i) {
            const char* name = names[i];
            if (!name) return kErrBadArgument;
            // Reads at most 128 characters, so a name without a terminator is not followed any
            // further.
            const size_t len = strnlen(name, kNameBuffer);
            if (len >= kNameBuffer) return kErrNameTooLong;
            // Each parent must come before its child, with -1 for a root, so bone 0 is a root.
            // Parents -1, 0, 0, 2 are accepted; -1, 2, 0 is refused at bone 1.
            if (parents[i] < -1 || parents[i] >= i) return kErrBadParent;
            m.names.emplace_back(name, len);
            m.parents.push_back(parents[i]);
        }
        m.hash = nnb::SkeletonHash(m.names, m.parents);
        m.initial.assign(static_cast<size_t>(boneCount), IdentityMatrix());
        m.current = m.initial;
        Realign(s, m);
        // Taken after all bones passed, so a refused call uses up no handle.
        m.handle = s.nextModel++;
        *character = m.handle;
        s.models.push_back(std::move(m));
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkCharacterDestroy(DvPdkHandle character) {
    return Run(kDestroy, [&](State& s) {
        const auto it = std::find_if(s.models.begin(), s.models.end(),
                                     [&](const Model& m) { return m.handle == character; });
        if (it == s.models.end()) return kErrBadHandle;
        s.models.erase(it);
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkCharacterSetLocalMatrix(DvPdkHandle character, int32_t bone, const float* matrix) {
    return Run(kSetLocal, [&](State& s) {
        Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        if (!matrix || bone < 0 || static_cast<size_t>(bone) >= m->names.size())
            return kErrBadArgument;
        // Gathered first and stored at the end: a NaN or infinity in the last element still leaves
        // the bone as it was.
        Matrix16 v;
        for (size_t k = 0; k < 16; ++k) {
            if (!std::isfinite(matrix[k])) return kErrBadArgument;
            v[k] = matrix[k];
        }
        // No Realign is needed: the caches depend on the initial pose, and this changes only the
        // current one.
        m->current[static_cast<size_t>(bone)] = v;
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkCharacterMemorizeInitialPose(DvPdkHandle character) {
    return Run(kMemorize, [&](State& s) {
        Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        // Takes all bones at once, so the host sets every local matrix before this call.
        m->initial = m->current;
        m->memorised = true;
        Realign(s, *m);
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkCharacterGetLocalMatrix(DvPdkHandle character, int32_t bone, float* matrix) {
    return Run(kGetLocal, [&](State& s) {
        const Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        if (!matrix || bone < 0 || static_cast<size_t>(bone) >= m->names.size())
            return kErrBadArgument;
        const auto answer = m->answers.find(bone);
        const Matrix16& v =
            answer != m->answers.end() ? answer->second : m->current[static_cast<size_t>(bone)];
        std::memcpy(matrix, v.data(), 16 * sizeof(float));
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkCharacterGetDravHandle(DvPdkHandle character, DvPdkHandle* device) {
    return Run(kGetDrav, [&](State& s) {
        if (!device) return kErrBadArgument;
        const Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        if (m->device == DVPDK_NO_HANDLE) return kErrNotAttached;
        // Attached to a device that is out or disconnected gives kErrNoDevice, which a host can
        // tell from kErrNotAttached.
        if (!ConnectedDevice(s, m->device)) return kErrNoDevice;
        *device = m->device;
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkCopyPose(DvPdkHandle character) {
    return Run(kCopyPose, [&](State& s) {
        Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        if (m->device == DVPDK_NO_HANDLE) return kErrNotAttached;
        Device* d = ConnectedDevice(s, m->device);
        if (!d) return kErrNoDevice;
        CopyPoseInto(s, *d, *m);
        // Taken when the copy is finished, on the steady clock even if SetClock supplied another
        // one. Refused and scripted calls add no instant.
        s.copyInstants.Push(std::chrono::steady_clock::now().time_since_epoch() /
                            std::chrono::nanoseconds(1));
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkNnbOpenMappingWindow(DvPdkHandle character, int32_t flags) {
    // The first half goes through Run, so one opening counts as one call and can be scripted to
    // fail. An unknown character or a failure here opens no window.
    const DvPdkResult opened = Run(kWindow, [&](State& s) {
        if (!FindModel(s, character)) return kErrBadHandle;
        ++s.windowCount;
        s.lastWindowFlags = flags;
        return DVPDK_OK;
    });
    if (opened != DVPDK_OK) return opened;
    // The window is modal: while it is open, its message loop serves the
    // host's queue, and the user maps the bones afterwards. The library's
    // lock is not held meanwhile, so what the loop dispatches may call in.
    RunMappingWindowLoop();
    // The second half uses Locked, so its result is not in the failure log. Exceptions have to be
    // caught here, as Locked passes them on. The character is looked up again because the list may
    // have changed meanwhile.
    try {
        return Locked<DvPdkResult>([&](State& s) -> DvPdkResult {
            Model* m = FindModel(s, character);
            if (!m) return kErrBadHandle;  // destroyed while the window was open
            const Skeleton skeleton{m->names, m->parents};
            switch (s.mapper) {
                case Mapper::Automatic:
                    m->map = AutoMap(skeleton);
                    Realign(s, *m);
                    return DVPDK_OK;
                case Mapper::Cancel:
                    return DVPDK_OK;
                case Mapper::Fail:
                    return s.mapperCode;
                case Mapper::File:
                case Mapper::Text: {
                    std::string text = s.mapperText;
                    if (s.mapper == Mapper::File) {
                        // A folder, an empty or an unreadable file maps nothing: an error.
                        simio::ReadOptions options;
                        options.emptyIsError = true;
                        if (!simio::ReadWholeFile(s.mapperText, text, nullptr, options))
                            return kErrMappingFile;
                    }
                    // A text that does not parse leaves the existing mapping in place.
                    std::optional<JointMap> map = ParseMappingText(text, skeleton, nullptr);
                    if (!map) return kErrMappingFile;
                    m->map = *map;
                    Realign(s, *m);
                    return DVPDK_OK;
                }
            }
            return kErrInternal;
        });
    } catch (...) {
        return kErrInternal;
    }
}

DvPdkResult DvPdkNnbIsValid(DvPdkHandle character, int32_t* isValid) {
    return Run(kIsValid, [&](State& s) {
        if (!isValid) return kErrBadArgument;
        const Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        *isValid =
            s.validityAnswer ? *s.validityAnswer : (IsValidMapping(m->map, m->parents) ? 1 : 0);
        return DVPDK_OK;
    });
}

// Called with a null buffer it only reports the size needed; called with a buffer it expects the
// buffer's size in *size and replaces it with the length written. If the buffer is too small,
// *size stays unchanged.
DvPdkResult DvPdkNnbSaveToMem(DvPdkHandle character, int32_t mode, void* buffer, int32_t* size) {
    return Run(kSave, [&](State& s) {
        if (!size || mode != 1) return kErrBadArgument;
        const Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        const std::vector<uint8_t> bytes =
            nnb::Encode(static_cast<uint32_t>(m->names.size()), m->hash, m->map);
        const int32_t length = static_cast<int32_t>(bytes.size());
        if (buffer) {
            if (*size < length) return kErrBufferTooSmall;
            std::memcpy(buffer, bytes.data(), bytes.size());
        }
        *size = length;
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkNnbLoadFromMem(DvPdkHandle character, const void* data, int32_t size) {
    return Run(kLoad, [&](State& s) {
        Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        if (!data || size <= 0) return kErrBadArgument;
        // The bone count and skeleton hash go along so the data can be matched against this
        // character. The caches are marked stale only on success, and the decoder's code is
        // answered as it is.
        const DvPdkResult r = nnb::Decode(
            std::span<const uint8_t>(static_cast<const uint8_t*>(data), static_cast<size_t>(size)),
            static_cast<uint32_t>(m->names.size()), m->hash, &m->map);
        if (r == DVPDK_OK) Realign(s, *m);
        return r;
    });
}

DvPdkResult DvPdkJoyPadInitialize(void* hostModule) {
    return Run(kPadInit, [&](State& s) {
        if (!hostModule) return kErrBadArgument;
        s.padActive = true;
        s.padModule = hostModule;
        // Initialising again starts with an empty event stack, so events from an earlier session
        // are not delivered.
        s.events.clear();
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkJoyPadTerminate(void) {
    return Run(kPadTerm, [](State& s) {
        s.padActive = false;
        s.events.clear();
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkGetJoyPadPostEventStackCount(int32_t* count) {
    return Run(kPadCount, [&](State& s) {
        if (!count) return kErrBadArgument;
        if (!s.padActive) return kErrPadNotActive;
        *count = static_cast<int32_t>(s.events.size());
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkGetJoyPadPostEventStack(int32_t index, uint32_t* value0, uint32_t* value1,
                                         uint16_t* stick1X, uint16_t* stick1Y, uint16_t* stick2X,
                                         uint16_t* stick2Y, uint64_t* buttons, uint64_t* value2) {
    return Run(kPadStack, [&](State& s) {
        if (!value0 || !value1 || !stick1X || !stick1Y || !stick2X || !stick2Y || !buttons ||
            !value2)
            return kErrBadArgument;
        if (!s.padActive) return kErrPadNotActive;
        // Index 0 is the oldest event. Reading does not remove it, so the same index gives the
        // same event until a push drops the oldest or the pad is started or stopped.
        if (index < 0 || static_cast<size_t>(index) >= s.events.size()) return kErrBadArgument;
        const JoyPadEvent& e = s.events[static_cast<size_t>(index)];
        *value0 = e.value0;
        *value1 = e.value1;
        *stick1X = e.stick1X;
        *stick1Y = e.stick1Y;
        *stick2X = e.stick2X;
        *stick2Y = e.stick2Y;
        *buttons = e.buttons;
        *value2 = e.value2;
        return DVPDK_OK;
    });
}

}  // extern "C"
