// The tick: the device's button (pause), the pose copy into the character
// model, the pose matrix table and the pad. Runs on the multimedia timer's
// thread; never calls the host (only DebugPrint, which is thread-safe, and
// PostMessageW to wake the capture loop).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "capture/capture.h"
#include "device/DvPdkCall.h"
#include "joypad/joypad.h"

namespace {

// Ticks seen with the device's button down since the last pause toggle.
// Counted across separate presses and never reset otherwise, so every fifth
// tick that sees the button down toggles the pause. Timer thread only.
static int32_t pauseButtonTicks = 0;

// Tells the capture loop that a flag is up or a command is queued. An idle
// loop waits for a message (MsgWaitForMultipleObjectsEx), and a posted
// message ends that wait at once. Without a window (no capture started) there is no loop to
// wake.
void WakeCaptureLoop(DRAVMCUtil& util) {
    bool pending = util.poseDirty.load() || util.redrawPending.load();
    if (!pending) {
        std::lock_guard<std::mutex> hold(util.padMutex);
        pending = !util.padCommands.empty();
    }
    if (pending && util.captureWakeWindow != nullptr) {
        PostMessageW(util.captureWakeWindow, WM_NULL, 0, 0);
    }
}

// The largest magnitude a sampled rotation element may have. Rows 0 to 2,
// columns 0 to 2 of a device matrix hold a bone's axes (unit length times the
// bone's own scale); no real transform comes near 1e9 there (a bone scaled a
// million times is no bone), so a larger element, like a non-finite one, is
// a device fault. The bound also keeps the pose application's row lengths
// (squares summed in float) far from overflow.
constexpr float kPoseElementLimit = 1.0e9f;

// Only the elements the pose application reads decide: rows 0 to 2,
// columns 0 to 2. The translation row and the fourth column are copied as
// the device delivers them, whatever they hold; nothing reads them.
bool UsableMatrix(const PoseMatrix& m) {
    bool usable = true;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            // Written so that NaN fails too; every element is looked at, so
            // that a good matrix (nearly always the case) takes no branch.
            usable &= std::fabs(m[static_cast<std::size_t>(4 * row + col)]) <= kPoseElementLimit;
        }
    }
    return usable;
}

// An entry changes when one of its elements is less or greater than the
// stored one: +0 and -0 are equal, and NaN never differs. Equal bytes are
// equal values, so a bone that holds still (most of them, most of the time)
// is decided by one comparison of the bytes.
bool Differs(const PoseMatrix& a, const PoseMatrix& b) {
    if (std::memcmp(a.data(), b.data(), sizeof(PoseMatrix)) == 0) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k] < b[k] || a[k] > b[k]) return true;
    return false;
}

// A transform about the host's axes as the same transform about the
// library's: with C the row conversion (x, y, z) -> (x, z, -y), C^-1 * m * C.
Matrix3 InLibraryAxes(const Matrix3& m) {
    const Matrix3 toLibrary(Point3(1, 0, 0), Point3(0, 0, -1), Point3(0, 1, 0), Point3(0, 0, 0));
    const Matrix3 toHost(Point3(1, 0, 0), Point3(0, 0, 1), Point3(0, -1, 0), Point3(0, 0, 0));
    return toHost * m * toLibrary;
}

}  // namespace

void CaptureTimerProc(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    CaptureDrav(theUtil);
}

void CaptureDrav(DRAVMCUtil& util) {
    DvPdkHandle device = DVPDK_NO_HANDLE;
    int32_t button = 0;
    // Only the state value counts: a failed query leaves it 0 (up).
    DvPdkCall(util, DvPdkCharacterGetDravHandle, util.characterHandle, &device);
    DvPdkCall(util, DvPdkDravGetButtonState, device, 0, &button);

    if (button == 1) {
        if (pauseButtonTicks <= 3) {
            ++pauseButtonTicks;
        } else {
            const bool nowPaused = !util.paused.load();
            util.paused.store(nowPaused);
            DebugPrint(nowPaused ? u"[CaptureDrav()] Pause ON" : u"[CaptureDrav()] Pause OFF");
            pauseButtonTicks = 0;
        }
        util.redrawPending.store(true);
        HandleJoyPad(util);
        WakeCaptureLoop(util);
        return;
    }

    if (util.paused.load()) return;

    const DvPdkResult copied = DvPdkCall(util, DvPdkCopyPose, util.characterHandle);
    if (copied != DVPDK_OK) {
        DebugPrint(u"[CaptureDrav()] DvPdkCopyPose (%d)\n", static_cast<int>(copied));
        return;
    }
    UpdateRotateMatrix(util);
    HandleJoyPad(util);
    WakeCaptureLoop(util);
}

void UpdateRotateMatrix(DRAVMCUtil& util) {
    // The table is written only by this thread while a capture runs, so it
    // is read here without the lock. Changed entries are written under
    // poseMutex, taken at the first change and kept to the end of the walk:
    // ApplyPose's copy then holds either all of this tick's changes or none.
    // rootOffset and rootRotation are written by HandleJoyPad on this same
    // thread (and by Setup only while no capture runs).
    //
    // The library's guard is held once for the whole walk (always taken
    // before poseMutex), so each bone's read only re-enters it: a large rig
    // does not pay a lock per bone, and a call from the main thread waits
    // at most one walk.
    const std::lock_guard<std::recursive_mutex> device(util.deviceMutex);
    std::unique_lock<std::mutex> hold(util.poseMutex, std::defer_lock);
    bool raise = false;
    // A matrix the device should never deliver is not taken into the table,
    // so the bone keeps its last pose. One line reports the first tick of a
    // run of such ticks, not every tick: a stuck device does not flood the
    // debug output, and a fault that clears and comes back is reported anew.
    int32_t rejected = 0;
    int32_t firstRejected = -1;
    const bool offsetSet =
        util.rootOffset.x != 0.0f || util.rootOffset.y != 0.0f || util.rootOffset.z != 0.0f;
    // The pad's turn is about the host's axes. Bone 0's matrix is in the
    // library's axes, where each row (x, y, z) became (x, z, -y), so the turn
    // is brought into those axes for it; every other top bone crossed
    // unchanged and takes it as it is.
    Matrix3 turn;
    turn.SetRotate(util.rootRotation);
    const Matrix3 turnForBoneZero = InLibraryAxes(turn);

    for (std::size_t i = 0; i < util.poseTable.size() && i < util.boneList.size(); ++i) {
        PoseMatrix local{};
        const DvPdkResult r = DvPdkCall(device, DvPdkCharacterGetLocalMatrix, util.characterHandle,
                                        static_cast<int32_t>(i), local.data());
        if (r != DVPDK_OK) {
            DebugPrint(u"[UpdateRotateMatrix()] DvPdkCharacterGetLocalMatrix (%d)\n",
                       static_cast<int>(r));
            break;
        }

        if (util.boneList[i].parentIndex < 0) {
            // A top bone: its own transform first, then the pad's turn, which
            // also swings its translation about the parent space's origin.
            Matrix3 a;
            for (int row = 0; row < 4; ++row) {
                a.SetRow(row, Point3(local[4 * row], local[4 * row + 1], local[4 * row + 2]));
            }
            a = a * (i == 0 ? turnForBoneZero : turn);
            // Re-apply while the pad holds an offset, even if nothing moved.
            if (offsetSet) raise = true;
            for (int row = 0; row < 4; ++row) {
                for (int col = 0; col < 3; ++col) local[4 * row + col] = a.m[row][col];
                local[4 * row + 3] = 0.0f;
            }
        }

        if (!UsableMatrix(local)) {
            if (rejected++ == 0) firstRejected = static_cast<int32_t>(i);
            continue;
        }

        PoseMatrix& entry = util.poseTable[i];
        if (Differs(local, entry)) {
            if (!hold.owns_lock()) hold.lock();
            entry = local;
            raise = true;
        }
    }

    if (hold.owns_lock()) hold.unlock();
    if (rejected > 0 && !util.poseRejectReported) {
        DebugPrint(u"[UpdateRotateMatrix()] matrix out of range idx:%d (%d bones), pose kept\n",
                   static_cast<int>(firstRejected), static_cast<int>(rejected));
    }
    util.poseRejectReported = rejected > 0;
    // Raised after the entries are written; the loop takes it with
    // exchange(false) before copying, so a raise during a copy waits for the
    // next turn instead of being lost.
    if (raise) util.poseDirty.store(true);
}
