// Control interface of the device-library stand-in (libDvPdkDll.so), for
// tests and the command-line host. Not part of device/dvpdk.h: the system
// never includes it.
//
// Every function here takes the library's one internal mutex, like the C
// operations, so a test may drive devices from one thread while the system
// samples them from another. A replaced clock function is called with that
// mutex held and must not call back into the library.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/dvpdk.h"

namespace simdv {

// ---- Result codes of the C operations (0 is DVPDK_OK) ----------------------
inline constexpr DvPdkResult kErrNotInitialised = -1;  // DvPdkInit not called (or DvPdkFinal since)
inline constexpr DvPdkResult kErrBadHandle = -2;       // not a live character model handle
inline constexpr DvPdkResult kErrBadArgument = -3;  // null pointer, index/count/mode out of range
inline constexpr DvPdkResult kErrNoDevice = -4;  // device handle not connected / no device at index
inline constexpr DvPdkResult kErrNotAttached = -5;  // the model has no device attached
inline constexpr DvPdkResult kErrInvalidNnb =
    -6;  // NNB data damaged, truncated or of another version
inline constexpr DvPdkResult kErrMismatchedNnb = -7;  // sound NNB data made for another skeleton
inline constexpr DvPdkResult kErrBufferTooSmall =
    -8;  // DvPdkNnbSaveToMem buffer shorter than the data
inline constexpr DvPdkResult kErrNameTooLong = -9;  // a bone name not terminated within 128 bytes
inline constexpr DvPdkResult kErrBadParent = -10;  // a parent not -1 and not below the bone's index
inline constexpr DvPdkResult kErrPadNotActive = -11;  // pad queries outside Initialize..Terminate
inline constexpr DvPdkResult kErrMappingFile = -12;   // mapping file unreadable or wrong (window)
inline constexpr DvPdkResult kErrInternal = -99;  // unexpected internal failure (never thrown out)

// ---- The device's joints --------------------------------------------------
inline constexpr int kJointCount = 21;
enum Joint : int {
    kHips,
    kSpine,
    kChest,
    kNeck,
    kHead,
    kLClavicle,
    kLUpperArm,
    kLForeArm,
    kLHand,
    kRClavicle,
    kRUpperArm,
    kRForeArm,
    kRHand,
    kLThigh,
    kLCalf,
    kLFoot,
    kLToe,
    kRThigh,
    kRCalf,
    kRFoot,
    kRToe,
};
// "hips", "spine", ..., "r_toe"; nullptr out of range.
const char* JointName(int joint);
// Index of a joint name (exact, lower case); -1 when unknown.
int JointIndex(std::string_view name);
// The joint's parent in the device's own tree (hips -1, spine hips, chest
// spine, neck chest, head neck, clavicles chest, arms down from their
// clavicle, thighs hips, legs down from their thigh); -1 out of range.
int JointParent(int joint);
// The joint a joint's rest direction runs to (hips->spine, spine->chest,
// chest->neck, neck->head, clavicle->upper arm, upper arm->forearm,
// forearm->hand, thigh->calf, calf->foot, foot->toe); -1 for the head, the
// hands, the toes and out of range.
int JointChainChild(int joint);

// ---- Small rotation math (the library's own; Y-up world) ------------------
// 3x3 rotation, row-major, row vectors: p' = p * M; Mul(a, b) applies a first.
using Mat3 = std::array<double, 9>;
Mat3 Identity3();
Mat3 Mul(const Mat3& a, const Mat3& b);
Mat3 Transpose(const Mat3& m);
// Right-handed rotations by an angle in radians about the x, y or z axis
// (counter-clockwise looking down the axis): RotZ(pi/2) turns x into y.
Mat3 RotX(double radians);
Mat3 RotY(double radians);
Mat3 RotZ(double radians);
using Vec3 = std::array<double, 3>;
// The rotation of least angle that turns direction `from` onto direction
// `to` (row vectors: from * R points along to). Identity when either is
// zero or not finite; a half turn about an axis perpendicular to `from` when
// the two are opposite.
Mat3 ShortestArc(const Vec3& from, const Vec3& to);

// ---- Mapping ---------------------------------------------------------------
// Joint -> bone index of a skeleton, -1 where the joint is unmapped. No bone
// appears twice.
using JointMap = std::array<int, kJointCount>;
JointMap EmptyJointMap();

// A skeleton by names and parents (parent -1 or below the bone's index).
struct Skeleton {
    std::vector<std::string> names;
    std::vector<int> parents;
};

// The automatic humanoid mapper: finds the joints from bone names of the
// common naming families and the skeleton's topology (chains from the hips,
// branch points, chain lengths). Bones it cannot place stay unmapped. Bad
// input (sizes differ, a bad parent) gives an empty map.
JointMap AutoMap(std::span<const std::string> names, std::span<const int> parents);
JointMap AutoMap(const Skeleton& skeleton);
// True when a bone's name alone says it is this joint (its body word, and
// its side for the limbs), as the automatic mapper reads names; false when
// the mapper can only have placed it there by the skeleton's topology.
bool NameNamesJoint(std::string_view boneName, int joint);

// Parses a mapping file: one `joint = bone name` line per mapped joint
// (joint names as JointName; the bone name is the rest of the line, trimmed;
// an empty right side leaves the joint unmapped), '#' starts a comment line,
// blank lines are skipped. Unknown joints, a joint named twice, a bone name
// not in the skeleton or a bone used twice are errors: nullopt and a
// one-line *error ("line 3: no bone named 'Foo'").
std::optional<JointMap> ParseMappingText(std::string_view text, const Skeleton& skeleton,
                                         std::string* error);

// The validity rule of DvPdkNnbIsValid: hips, chest, head and both arms' and
// legs' upper and lower segments are mapped to distinct bones in a
// consistent chain (chest below hips, head below chest, upper arms below the
// chest, forearms below their upper arm, thighs below the hips but not below
// the chest, calves below their thigh).
bool IsValidMapping(const JointMap& map, std::span<const int> parents);

// What NNB data holds, read without a model (for inspectors): the bone
// count and the hash of the skeleton it was made for, and the mapping.
// Nullopt and a one-line *error for data DvPdkNnbLoadFromMem refuses as
// damaged (kErrInvalidNnb).
struct NnbContents {
    std::uint32_t boneCount = 0;
    std::uint64_t skeletonHash = 0;
    JointMap map{};
};
std::optional<NnbContents> ReadNnb(std::span<const std::uint8_t> bytes, std::string* error);
// The hash NNB data carries: of every bone name with its terminator and every
// parent, in bone order.
std::uint64_t SkeletonHash(const Skeleton& skeleton);

// Reads a BVH file's skeleton (joint names and parents); nullopt and *error
// on failure.
std::optional<Skeleton> ReadBvhSkeleton(const std::string& path, std::string* error);

// ---- Whole library ---------------------------------------------------------
// Back to the state of a fresh process: not initialised, no devices, no
// models, pad off, no scripted failures, counts zero, automatic mapper, real
// clock.
void Reset();
bool IsInitialised();
bool IsConnected();  // initialised and not disconnected

// ---- Devices ---------------------------------------------------------------
// Plugs in a new virtual device (rest pose, button up, accelerometer off)
// and returns its handle, unique for the process. Devices are listed by the
// C queries in plug order while the library is connected.
DvPdkHandle PlugDevice();
// Unplugs a device: it leaves the queries and every model attached to it is
// detached. False for an unknown handle.
bool UnplugDevice(DvPdkHandle device);
std::vector<DvPdkHandle> Devices();  // plugged devices, plug order
// Takes a plugged device out (present false) or puts it back, as pulling
// and reconnecting its cable: while out it leaves the queries, and every
// call naming it, or copying a pose to a model attached to it, fails with
// kErrNoDevice as for a missing device. Its handle, pose source, button and
// attachments stay, so it comes back as it was. A new device is present.
// False for an unknown handle.
bool SetDevicePresent(DvPdkHandle device, bool present);
bool DevicePresent(DvPdkHandle device);  // false for an unknown handle

// Button 0 of a device. False for an unknown device.
bool SetButton(DvPdkHandle device, bool down);
// The raw state DvPdkDravGetButtonState answers (SetButton writes 1 or 0);
// lets a test show what a reader makes of other values. False for an
// unknown device.
bool SetButtonState(DvPdkHandle device, int32_t state);
// Makes a successful DvPdkNnbIsValid answer this word instead of the
// mapping's validity (nullopt: back to the real answer). Cleared by Reset.
void SetValidityAnswer(std::optional<int32_t> word);
// Last accelerometer switch set by DvPdkEnableAccelerometer (0 or 1); -1 for
// an unknown device. A new device starts at 0.
int AccelerometerState(DvPdkHandle device);
// Models attached to the device, in attach order.
std::vector<DvPdkHandle> AttachedModels(DvPdkHandle device);

// ---- Pose sources (each false for an unknown device or bad input) ----------
// Each source has a rest pose; a model a device drives is aligned to its
// device's rest whenever the device changes source (see README.md).
//
// A static pose: 21 world rotations in the library's world. The rest pose is
// all identity, standing in the device's zero pose (JointRestPositions).
bool SetStaticPose(DvPdkHandle device, std::span<const Mat3> worldRotations);
// Joint rotations set directly: the joint's rotation relative to its parent
// joint (world = local * parentWorld); the rest pose is all identity, the
// device's zero pose. Switching from another source starts from the rest
// pose.
bool SetJointRotation(DvPdkHandle device, int joint, const Mat3& local);
// A BVH motion mapped onto the joints: map is joint -> BVH joint index (the
// automatic mapper on the BVH skeleton when nullopt). A device joint with no
// BVH joint follows its nearest mapped parent joint. The motion's rest pose
// is the device's rest pose. Starts stepped at frame 0.
bool LoadMotion(DvPdkHandle device, std::string_view bvhText, const std::optional<JointMap>& map,
                std::string* error);
bool LoadMotionFile(DvPdkHandle device, const std::string& path, const std::optional<JointMap>& map,
                    std::string* error);
// The joint -> BVH joint map in use; empty map without a motion.
JointMap MotionMap(DvPdkHandle device);
int MotionFrameCount(DvPdkHandle device);  // 0 without a motion
// Stepping: shows frame f (0 <= f < count) and stops real-time play.
bool SetMotionFrame(DvPdkHandle device, int frame);
// Real-time play from a start instant of the clock, in seconds: the frame
// shown is floor((now - start) / frameTime), wrapped when loop, else held at
// the ends.
bool PlayMotion(DvPdkHandle device, double startSeconds, bool loop);
// The frame the device shows now (-1 without a motion).
int MotionFrame(DvPdkHandle device);
// The clock of real-time play, seconds; the default is a steady clock.
// An empty function restores the default.
void SetClock(std::function<double()> secondsNow);

// The device's current joint world rotations and its rest rotations.
std::optional<std::array<Mat3, kJointCount>> JointWorldRotations(DvPdkHandle device);
std::optional<std::array<Mat3, kJointCount>> JointRestRotations(DvPdkHandle device);
// The joints' positions in the device's rest pose, in the library's Y-up
// world: a motion's joints at their BVH rest positions (none for a joint
// without a BVH joint); for a static pose or set joint rotations the
// device's own zero pose, a figure standing straight with its arms out
// sideways (T-pose), facing +z with its left on +x, in centimetres.
using JointPositions = std::array<std::optional<Vec3>, kJointCount>;
std::optional<JointPositions> JointRestPositions(DvPdkHandle device);

// ---- Pad -----------------------------------------------------------------
// The stack keeps the last kPadStackDepth events; reading does not remove
// them. DvPdkJoyPadInitialize starts an empty stack, DvPdkJoyPadTerminate
// empties it.
inline constexpr int kPadStackDepth = 64;
// Queues an event; false (and dropped) while the pad is not initialised.
bool PushPadEvent(const JoyPadEvent& event);
bool PadActive();
void* PadModule();                     // last module handle given to DvPdkJoyPadInitialize
std::vector<JoyPadEvent> PadEvents();  // oldest first

// ---- Mapping window --------------------------------------------------------
// What DvPdkNnbOpenMappingWindow does: the automatic mapper (default), a
// mapping file read at the time the window opens, mapping text, a cancel
// (returns 0, mapping unchanged), or a failure with a code (mapping
// unchanged).
void UseAutomaticMapper();
void UseMappingFile(std::string path);
void UseMappingText(std::string text);
void ScriptMappingCancelled();
void ScriptMappingFailed(DvPdkResult code);
int MappingWindowOpenCount();  // windows opened (valid handle reached the mapper)
int LastMappingWindowFlags();  // flags of the last opened window

// ---- Models ----------------------------------------------------------------
struct ModelInfo {
    std::vector<std::string> names;
    std::vector<int> parents;
    std::vector<std::array<float, 16>> initial;  // memorised initial pose
    std::vector<std::array<float, 16>> current;  // what DvPdkCharacterGetLocalMatrix answers
    bool initialMemorised = false;
    JointMap mapping{};
    DvPdkHandle device = DVPDK_NO_HANDLE;  // attached device
    // Per bone, the rest alignment DvPdkCopyPose applies (row vectors, the
    // library's world): the shortest arc from the bone's rest direction to
    // its joint's, identity for unmapped bones and undefined directions.
    std::vector<Mat3> alignment;
};
std::vector<DvPdkHandle> Models();  // live models, creation order
std::optional<ModelInfo> InspectModel(DvPdkHandle character);
// Only a model's bone names, mapping and attached device: what a session
// records after every step, without copying the matrices.
struct ModelMapping {
    std::vector<std::string> names;
    JointMap mapping{};
    DvPdkHandle device = DVPDK_NO_HANDLE;
};
std::optional<ModelMapping> InspectMapping(DvPdkHandle character);
// Makes DvPdkCharacterGetLocalMatrix answer this matrix for the bone from
// now on, whatever the model holds: any values, non-finite ones too, as a
// faulty device would deliver them (nullopt: back to the model's own).
// Lives as long as the model. False for a bad handle or bone index.
bool SetLocalMatrixAnswer(DvPdkHandle character, int32_t bone,
                          const std::optional<std::array<float, 16>>& matrix);
// Sets a model's mapping directly; false for a bad handle or a bad map
// (index out of range, a bone twice).
bool SetModelMapping(DvPdkHandle character, const JointMap& map);

// ---- Fault injection and call counts ---------------------------------------
// Operation names are the C names ("DvPdkCopyPose"); an unknown name throws
// std::invalid_argument. A failing call is counted, returns the code and
// does nothing else (out-values untouched).
// FailNext lets the next `skip` calls of op through, then fails `times`
// calls (so skip 3 fails the fourth call, for example bone index 3 of a
// per-bone walk).
void FailNext(std::string_view op, DvPdkResult code, int times = 1, int skip = 0);
// The same counting only the calls that succeed: the next `successes`
// successful calls go through (failed ones, for any other reason, do not
// count), then `times` calls fail (INT_MAX: from then on).
void FailAfterSuccesses(std::string_view op, DvPdkResult code, int times, int successes);
void FailAlways(std::string_view op, DvPdkResult code);
void ClearFailures();
int CallCount(std::string_view op);
void ResetCallCounts();
// Steady-clock instants (ns since the steady clock's epoch) at which
// DvPdkCopyPose returned DVPDK_OK, oldest first; the last 100000 are kept.
// Cleared by Reset and ResetCallCounts.
std::vector<std::int64_t> CopyPoseInstants();
// Every C operation call in order (its name), failed ones included; the
// last 100000 are kept. Cleared by Reset and ResetCallCounts. Lets a test
// check the order of calls across operations.
std::vector<std::string> CallLog();
// Every C operation call that answered a non-zero code (scripted failures
// included), oldest first; the last 100000 are kept. FailedCallCount counts
// all of them, so a caller can take what came after an earlier count even
// when old ones were dropped. Both cleared by Reset and ResetCallCounts.
struct FailedCall {
    std::string op;
    DvPdkResult code = 0;
};
std::vector<FailedCall> FailedCalls();
std::uint64_t FailedCallCount();
// The C operation names, in header order.
std::span<const char* const> OperationNames();

}  // namespace simdv
