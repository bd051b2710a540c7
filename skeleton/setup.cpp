// "Bone Settings...": the character model in the device library, built from
// the bone list, and its bone mapping.
#include <array>
#include <cstring>
#include <string>

#include "device/DvPdkCall.h"
#include "device/connection.h"
#include "skeleton/skeleton.h"

namespace {

using NameBuffer = std::array<char, kBoneNameBufferSize>;

HWND BoxOwner(DRAVMCUtil& util) {
    return util.ip ? util.ip->GetMAXHWnd() : nullptr;
}

// The node's name in UTF-8, zero-filled, cut to fit before the terminator
// without splitting a character. Broken UTF-16 arrives as U+FFFD. The cut
// on a character boundary is deliberate and stays: the library reads the
// buffer as a zero-terminated string, and a name ending in half a character
// would not be UTF-8 any more.
void FillName(NameBuffer& out, INode* node) {
    out.fill('\0');
    const MCHAR* wide = node->GetName();
    if (wide == nullptr) return;
    const CStr utf8 = WStr::FromMCHAR(wide).ToUTF8();
    const std::string& s = utf8.str();
    size_t n = s.size();
    if (n > out.size() - 1) {
        n = out.size() - 1;
        // Back up over continuation bytes to the start of the cut character.
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(out.data(), s.data(), n);
}

// The device matrix of a frame. The first bone crosses into the library's
// axes: each row (x, y, z) becomes (x, z, -y).
PoseMatrix ToDeviceMatrix(const Matrix3& tm, bool firstBone) {
    PoseMatrix d{};
    for (int r = 0; r < 4; ++r) {
        const Point3 row = tm.GetRow(r);
        float* out = &d[static_cast<size_t>(r) * 4];
        if (firstBone) {
            out[0] = row.x;
            out[1] = row.z;
            out[2] = -row.y;
        } else {
            out[0] = row.x;
            out[1] = row.y;
            out[2] = row.z;
        }
        out[3] = 0.0f;
    }
    d[15] = 1.0f;
    return d;
}

// World box of every bone's object at the current time.
void MeasureBounds(DRAVMCUtil& util) {
    util.sceneBounds.Init();
    if (util.ip == nullptr) return;
    for (const BoneRecord& rec : util.boneList) {
        const TimeValue now = util.ip->GetTime();
        ViewExp& view = util.ip->GetActiveViewExp();
        ViewExp* vpt = view.IsAlive() ? &view : nullptr;
        Object* obj = rec.node->EvalWorldState(now, TRUE).obj;
        if (obj == nullptr) continue;
        Box3 box;
        obj->GetWorldBoundBox(now, rec.node, vpt, box);
        util.sceneBounds += box;
    }
    if (!util.sceneBounds.IsEmpty()) {
        const Point3 d = util.sceneBounds.pmax - util.sceneBounds.pmin;
        DebugPrint(u"[BBox = %g, %g, %g, %g]\n", static_cast<double>(d.x), static_cast<double>(d.y),
                   static_cast<double>(d.z), static_cast<double>(d.Length()));
    }
}

// Rebuilds the character model from a fresh scan. False (after its debug
// line) when the setup must be given up.
bool BuildCharacter(DRAVMCUtil& util) {
    ScanBones(util);
    ComputeBoneFrames(util);

    if (util.boneList.empty()) {
        MessageBoxW(BoxOwner(util), u"No bone", u"Create valid bone", MB_OK | MB_ICONEXCLAMATION);
        DebugPrint(u"[Setup()] No bone\n");
        return false;
    }

    const size_t count = util.boneList.size();
    std::vector<int32_t> parents;
    std::vector<NameBuffer> nameStore(count);
    std::vector<const char*> names;
    parents.reserve(count);
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        parents.push_back(util.boneList[i].parentIndex);
        FillName(nameStore[i], util.boneList[i].node);
        names.push_back(nameStore[i].data());
    }

    MeasureBounds(util);

    if (util.characterHandle != DVPDK_NO_HANDLE) {
        (void)DvPdkCall(util, DvPdkCharacterDestroy, util.characterHandle);
    }
    // The destroy leaves the field as it was; the creation call writes it
    // through the pointer. A failed creation leaves whatever the call left
    // there: the line below reports it, and the next full setup hands it to
    // the destroy unless it is all ones.
    DvPdkResult rc = DvPdkCall(util, DvPdkCharacterCreate, &util.characterHandle,
                               static_cast<int32_t>(count), parents.data(), names.data());
    nameStore.clear();
    names.clear();
    if (rc != 0) {
        DebugPrint(u"[Setup()] DvPdkCharacterCreate (%d), modelHandle(0x%x)\n", rc,
                   static_cast<unsigned>(util.characterHandle));
        return false;
    }

    for (size_t i = 0; i < count; ++i) {
        const PoseMatrix m = ToDeviceMatrix(util.boneList[i].localTM, i == 0);
        {
            std::lock_guard<std::mutex> hold(util.poseMutex);
            util.poseTable.push_back(m);
        }
        rc = DvPdkCall(util, DvPdkCharacterSetLocalMatrix, util.characterHandle,
                       static_cast<int32_t>(i), m.data());
        if (rc != 0) {
            DebugPrint(u"[Setup()] DvPdkCharacterSetLocalMatrix (%d) idx:%d\n", rc,
                       static_cast<int>(i));
            return false;
        }
    }
    rc = DvPdkCall(util, DvPdkCharacterMemorizeInitialPose, util.characterHandle);
    if (rc != 0) {
        DebugPrint(u"[Setup()] DvPdkCharacterMemorizeInitialPose (%d)\n", rc);
        return false;
    }
    return true;
}

// The mapping: the library's window, or the held NNB data; then the
// validity check, the device and the data kept for the scene file.
bool MapCharacter(DRAVMCUtil& util, bool withWindow) {
    if (withWindow) {
        ClearNnbData(util);
        // Returns when the user has closed the window. The window is modal:
        // its message loop may have served a scene change or a deletion that
        // discarded this setup, and then there is nothing left to map.
        DvPdkResult rc = DvPdkCall(util, DvPdkNnbOpenMappingWindow, util.characterHandle, 0);
        if (util.captureState != SetupStarted) return false;
        if (rc != 0) {
            DebugPrint(u"[Setup()] DvPdkNnbOpenMappingWindow (%d)\n", rc);
            return false;
        }
    } else if (!ApplyNnbMemData(util)) {
        return false;
    }

    int32_t isValid = 0;
    DvPdkResult rc = DvPdkCall(util, DvPdkNnbIsValid, util.characterHandle, &isValid);
    if (rc != 0) {
        DebugPrint(u"[Setup()] DvPdkNnbIsValid (%d), isValid(%d)\n", rc, isValid);
        return false;
    }
    if (isValid == 0) {
        DebugPrint(u"[Setup()] No NNB data\n");
        return false;
    }
    if (!AttachDrav(util)) {
        DebugPrint(u"[Setup()] attach DRAV device failed.\n");
        return false;
    }
    // Data loaded from the scene stays as it came; after the window the
    // mapping is read back from the model.
    if (util.nnbData == nullptr && !CreateNnbMemData(util)) {
        DebugPrint(u"[Setup()] Error! could not create NNB data.\n");
        return false;
    }
    return true;
}

}  // namespace

void Setup(DRAVMCUtil& util, bool withWindow) {
    // A setup starts from any state but its own: one reached again from a
    // modal loop inside the running setup does nothing.
    if (util.captureState == SetupStarted) return;
    if (util.captureState == Capturing) StopCapture(util);
    util.captureState = SetupStarted;
    util.SelectionSetChanged(util.ip, util.iu);

    util.frameTime = 0;
    {
        std::lock_guard<std::mutex> hold(util.poseMutex);
        util.rootOffset = Point3(0.0f, 0.0f, 0.0f);
    }
    util.rootRotation = Quat(0.0f, 0.0f, 0.0f, 1.0f);

    bool ok = true;
    if (IsHierarchyChanged(util)) ok = BuildCharacter(util);
    if (ok) ok = MapCharacter(util, withWindow);

    // A message box or the mapping window served work that discarded this
    // setup (a scene change, a deleted bone): what that work left stands,
    // scene data it may have loaded included.
    if (util.captureState != SetupStarted) return;
    if (ok) {
        util.captureState = SetupCompleted;
        util.SelectionSetChanged(util.ip, util.iu);
        return;
    }
    if (util.captureState == Capturing) StopCapture(util);
    ResetSetup(util);
}
