// The utility object: the host's utility plug-in object and the record of
// all run-time state of the module. There is exactly one, theUtil.
//
// Threads. The main thread runs the panel, notifications, scene load and
// save, setup, the capture loop and pose application. The multimedia
// timer's thread runs the ticks (CaptureDrav, UpdateRotateMatrix,
// HandleJoyPad). What the two share:
// - poseDirty, redrawPending, paused, accelerometerOn are atomics; the main
//   thread takes a flag with exchange(false) before acting on it, so a flag
//   raised meanwhile waits for the next turn.
// - poseTable and rootOffset are written by the tick under poseMutex; the
//   main thread copies them out under it and writes the scene without it.
// - Every device-library call, from either thread, holds deviceMutex (the
//   library is not assumed to be thread-safe): see device/DvPdkCall.h. It
//   is recursive: the mapping window's modal loop may dispatch work on the
//   main thread that calls the library again.
// - The tick never calls the host: the pad's host operations are queued in
//   padCommands and run, in order, by the capture loop, which the tick
//   wakes by posting WM_NULL to captureWakeWindow. When a turn finds
//   nothing to do the loop waits for a message (MsgWaitForMultipleObjectsEx),
//   so that post ends the wait.
// - The timer is made with TIME_KILL_SYNCHRONOUS: once StopCapture returns,
//   no tick runs and none will start.
// Everything else belongs to the main thread, or is written only while no
// capture runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "device/dvpdk.h"
#include "host/host.h"

// One bone of the skeleton, in scan order (each bone before its
// descendants). Its position in boneList is its bone index everywhere.
struct BoneRecord {
    INode* node = nullptr;     // not owned
    int32_t parentIndex = -1;  // nearest bone ancestor's index, -1 for none
    Matrix3 localTM;           // reference frame relative to the scene parent
};

// A device matrix: 16 floats, row-major 4x4 (rows 0 to 2 the axes, row 3
// the translation), as transforms cross into and out of the device library.
using PoseMatrix = std::array<float, 16>;

// A host operation that a tick's pad handler asks the main thread to run.
struct PadCommand {
    enum class Kind : uint8_t {
        OrbitView,  // orbit the active viewport by yaw and pitch, then redraw
        RunScript,  // run script (quiet errors)
        StepTime,   // step the time slider, then redraw
    };
    Kind kind = Kind::RunScript;
    float yaw = 0.0f;  // OrbitView: normalised stick sums
    float pitch = 0.0f;
    const MCHAR* script = nullptr;  // RunScript: a static text
    bool forward = false;           // StepTime: direction
    bool viewMode = false;          // StepTime: to the next key (view mode) or by one frame
};

enum CaptureState : int32_t {
    NotSet = 0,
    SetupStarted = 1,
    SetupCompleted = 2,
    Capturing = 3,
    Stopped = 4,
};

class DRAVMCUtil : public UtilityObj, public IParamArray {
  public:
    DRAVMCUtil();
    ~DRAVMCUtil() override;

    // UtilityObj
    void BeginEditParams(Interface* ip, IUtil* iu) override;
    void EndEditParams(Interface* ip, IUtil* iu) override;
    // The panel refresh: applies the enable rules from captureState,
    // characterHandle and accelerometerOn. Ignores both arguments.
    void SelectionSetChanged(Interface* ip, IUtil* iu) override;
    void DeleteThis() override {}

    // Fields, in declaration order.
    IUtil* iu = nullptr;
    Interface* ip = nullptr;
    HWND hPanel = nullptr;
    std::vector<BoneRecord> boneList;
    std::vector<INode*> meshNodes;
    UINT timerId = 0;
    UINT timerPeriodMs = 0;
    std::atomic<bool> poseDirty{false};
    std::atomic<bool> redrawPending{false};
    int32_t captureState = NotSet;
    unsigned char* nnbData = nullptr;  // C run-time heap (malloc/free)
    int32_t nnbSize = 0;
    bool nnbFromScene = false;
    DvPdkHandle characterHandle = DVPDK_NO_HANDLE;
    std::vector<PoseMatrix> poseTable;
    TimeValue frameTime = 0;
    std::atomic<bool> paused{false};
    std::atomic<bool> accelerometerOn{false};
    Box3 sceneBounds;
    Point3 rootOffset;
    Quat rootRotation{0.0f, 0.0f, 0.0f, 1.0f};
    JoyPadEvent padState{};
    JoyPadEvent padPrevState{};

    // Guards of the hand-over between the timer thread and the main thread.
    std::mutex poseMutex;              // poseTable entries and rootOffset
    std::recursive_mutex deviceMutex;  // every device-library call
    std::mutex padMutex;               // padCommands
    std::vector<PadCommand> padCommands;
    // ApplyPose's copy of the table (main thread only), kept between calls so
    // that applying a pose allocates nothing once the table's size is known.
    std::vector<PoseMatrix> poseCopy;
    // The window the tick posts WM_NULL to so that the capture loop wakes;
    // set by Start on the main thread before the timer starts.
    HWND captureWakeWindow = nullptr;
    // True while consecutive ticks refuse sampled matrices (the refusal has
    // been reported once). Timer thread; Start clears it before the timer.
    bool poseRejectReported = false;
    // Which host notifications are registered now (ListenToHost): the scene
    // changes and the shut-down, and node deletion. Main thread.
    bool hearsScene = false;
    bool hearsDeletions = false;
};

extern DRAVMCUtil theUtil;

// Discards the setup and returns to NotSet: flags cleared, panel refreshed,
// boneList, meshNodes and poseTable emptied, NNB data released, and the pad
// commands a stopped capture left queued dropped (they belong to the scene
// and setup that are gone); then, with no bones left, the deletion
// notification goes unless the page or a capture needs it. Leaves the
// character model, nnbFromScene, accelerometerOn, sceneBounds, rootOffset,
// rootRotation, frameTime, the pad records, timerId, iu, ip and hPanel.
// Does not stop a capture: callers stop it first.
void ResetSetup(DRAVMCUtil& util);

// Registers or unregisters the host notifications so that they follow what
// the object holds now (defined with the page, panel/panel.cpp): the scene
// changes and the shut-down (9, 7, 24, 73) while the page is open or a
// capture runs; node deletion also for as long as the bone list names scene
// nodes, page open or not, so that deleting one of them discards the setup
// at once and the list never names a freed node. Each registration is made
// once and removed once, however often this runs; with nothing to change it
// calls nothing. Main thread.
void ListenToHost(DRAVMCUtil& util);
// Unregisters whatever ListenToHost registered: the module is being
// unloaded, and the host must not call into it afterwards.
void StopListeningToHost(DRAVMCUtil& util);

// Ends a running capture: kills the timer (no tick runs once it returns),
// sets Stopped, refreshes the panel, terminates the pad and disconnects.
// Results are ignored; nothing else is touched.
void StopCapture(DRAVMCUtil& util);
