// The device library's C operations (device/dvpdk.h) over the virtual
// devices. Each runs through Run (operations.h): one call in flight at a
// time, counted, faults applied, its body under the library's lock, nothing
// thrown across the interface.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/dvpdk.h"
#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/mapping.h"
#include "sim/dvpdk/nnb.h"
#include "sim/dvpdk/operations.h"
#include "sim/dvpdk/retarget.h"
#include "sim/dvpdk/state.h"

namespace {

// Each entry point hands Run an operation id and a lambda that checks its arguments, then reads or
// changes the shared State and returns a result code. A character model is created first, given
// local matrices, memorised and attached; DvPdkCopyPose then fills it from its device and the host
// reads the bones back. Models refer to devices by handle, so the device is looked up again at
// each use. Caller outputs are written only after the checks pass, so a refused call leaves them
// as they were. The pad operations share one event list, which can be read only between initialise
// and terminate.
constexpr int kMaxBones = 65536;
// Counts the terminator: a name of 127 bytes fits, one with no terminator in its first 128 bytes
// is refused.
constexpr size_t kNameBuffer = 128;

}  // namespace

using namespace simdv;

extern "C" {

DvPdkResult DvPdkInit(void) {
    return Run(kInit, [](State& s) {
        s.initialised = true;
        s.connected = true;
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkDisconnect(void) {
    return Run(kDisconnect, [](State& s) {
        // Only the connection flag drops. Models, their attachments and the initialised flag stay,
        // and DvPdkInit sets the flag again.
        s.connected = false;
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkFinal(void) {
    return Run(kFinal, [](State& s) {
        // Handles the host still holds match nothing after this. nextModel is not reset here, so
        // models made later carry on the numbering instead of reusing old handles.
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
        // The list is built afresh on each call and the lock is not held between calls, so an
        // index taken from an earlier count may since name another device or none. Callers should
        // keep the handle, not the index.
        const std::vector<const Device*> listed = ListedDevices(s);
        if (index < 0 || static_cast<size_t>(index) >= listed.size()) return kErrNoDevice;
        *device = listed[static_cast<size_t>(index)]->handle;
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkDravAttachInitPoseModel(DvPdkHandle device, DvPdkHandle character) {
    return Run(kAttach, [&](State& s) {
        Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        // Checked before the assignment, so a failed attach keeps the earlier device. Attaching
        // over an existing device needs no detach first.
        if (!ConnectedDevice(s, device)) return kErrNoDevice;
        m->device = device;
        // Realign follows each change here to a model's device, initial pose or mapping; a new
        // operation that changes one of these needs the call too.
        Realign(*m);
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkDravDetachModel(DvPdkHandle character) {
    return Run(kDetach, [&](State& s) {
        Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        // The device itself is not looked up, so a model can be detached from one that is no
        // longer connected. A second detach gets kErrNotAttached.
        if (m->device == DVPDK_NO_HANDLE) return kErrNotAttached;
        m->device = DVPDK_NO_HANDLE;
        Realign(*m);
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
        // Built as a local and added to the state only at the end, so a bad bone halfway through
        // leaves no partial model and uses up no handle.
        Model m;
        for (int32_t i = 0; i < boneCount; ++i) {
            const char* name = names[i];
            if (!name) return kErrBadArgument;
            // The bounded scan never reads past 128 bytes of a name that lacks its terminator.
            const size_t len = strnlen(name, kNameBuffer);
            if (len >= kNameBuffer) return kErrNameTooLong;
            // Parents must come before their children: bone 0 can only take -1, bone 3 takes -1 to
            // 2. This rules out cycles, and several roots are allowed.
            if (parents[i] < -1 || parents[i] >= i) return kErrBadParent;
            m.names.emplace_back(name, len);
            m.parents.push_back(parents[i]);
        }
        // Taken over names and parents; saving writes it into the mapping data and loading passes
        // it to the decoder to compare skeletons.
        m.hash = nnb::SkeletonHash(m.names, m.parents);
        m.initial.assign(static_cast<size_t>(boneCount), IdentityMatrix());
        m.current = m.initial;
        Realign(m);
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
        Matrix16 v;
        // Collected in a copy first, so a NaN or infinity at element 9 leaves the bone's old
        // matrix whole.
        for (size_t k = 0; k < 16; ++k) {
            if (!std::isfinite(matrix[k])) return kErrBadArgument;
            v[k] = matrix[k];
        }
        m->current[static_cast<size_t>(bone)] = v;
        m->copied = false;  // current no longer holds the last copy
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkCharacterMemorizeInitialPose(DvPdkHandle character) {
    return Run(kMemorize, [&](State& s) {
        Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        // A snapshot of current as it stands now, so the host must set the bones before this call;
        // later changes to current do not reach it.
        m->initial = m->current;
        m->memorised = true;
        Realign(*m);
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkCharacterGetLocalMatrix(DvPdkHandle character, int32_t bone, float* matrix) {
    return Run(kGetLocal, [&](State& s) {
        const Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        if (!matrix || bone < 0 || static_cast<size_t>(bone) >= m->names.size())
            return kErrBadArgument;
        // An entry in answers replaces the bone's matrix for reading only. While it exists, values
        // set through DvPdkCharacterSetLocalMatrix are stored but not seen here.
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
        // The model keeps its device handle when the device goes away, so this case is told apart
        // from never having been attached.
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
        // Must run before RecordCopy, which reads the shownFrame that this sampling sets. The
        // failures above return earlier and so record no copy.
        CopyPoseInto(s, *d, *m);
        // The frame the pose came from: the one CopyPoseInto's sampling showed.
        RecordCopy(d->handle, d->source == Source::Motion ? d->shownFrame : -1);
        return DVPDK_OK;
    });
}

// DvPdkNnbOpenMappingWindow: mapping_window.cpp.

DvPdkResult DvPdkNnbIsValid(DvPdkHandle character, int32_t* isValid) {
    return Run(kIsValid, [&](State& s) {
        if (!isValid) return kErrBadArgument;
        // The handle is checked even when validityAnswer is set, so a scripted answer never hides
        // a bad handle.
        const Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        *isValid =
            s.validityAnswer ? *s.validityAnswer : (IsValidMapping(m->map, m->parents) ? 1 : 0);
        return DVPDK_OK;
    });
}

DvPdkResult DvPdkNnbSaveToMem(DvPdkHandle character, int32_t mode, void* buffer, int32_t* size) {
    return Run(kSave, [&](State& s) {
        if (!size || mode != 1) return kErrBadArgument;
        const Model* m = FindModel(s, character);
        if (!m) return kErrBadHandle;
        const std::vector<uint8_t> bytes =
            nnb::Encode(static_cast<uint32_t>(m->names.size()), m->hash, m->map);
        const int32_t length = static_cast<int32_t>(bytes.size());
        // size works both ways. With a null buffer the call only reports the length, say 300; with
        // a buffer and size 200 it fails and size stays 200; with 300 or more it copies and sets
        // size to 300.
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
        // A negative size has to be refused before the cast to size_t, which would turn it into a
        // huge length.
        if (!data || size <= 0) return kErrBadArgument;
        const DvPdkResult r = nnb::Decode(
            std::span<const uint8_t>(static_cast<const uint8_t*>(data), static_cast<size_t>(size)),
            static_cast<uint32_t>(m->names.size()), m->hash, &m->map);
        // Only a successful decode realigns the model; otherwise the decoder's code goes back to
        // the caller unchanged.
        if (r == DVPDK_OK) Realign(*m);
        return r;
    });
}

DvPdkResult DvPdkJoyPadInitialize(void* hostModule) {
    return Run(kPadInit, [&](State& s) {
        if (!hostModule) return kErrBadArgument;
        s.padActive = true;
        s.padModule = hostModule;
        // Initialising again while active also drops the events gathered so far.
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
        // All eight outputs are required, even those the caller has no use for.
        if (!value0 || !value1 || !stick1X || !stick1Y || !stick2X || !stick2Y || !buttons ||
            !value2)
            return kErrBadArgument;
        if (!s.padActive) return kErrPadNotActive;
        // Reading does not remove the event, so the same index can be read again; valid indices
        // run from 0 to the count less one.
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
