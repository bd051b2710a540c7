// The host application's interface as the module calls it: identifiers,
// scene nodes, objects and modifiers, the skin and biped interfaces,
// controllers, viewports, time, the utility panel, class descriptors,
// scene-file chunks, notifications, scripts and debug output.
//
// Declarations only. The host stand-in (sim/host, libsimhost.so) provides
// every class behind these interfaces and every function declared here.
// All of it is main-thread only unless a comment says otherwise.
#pragma once

#include <cstdint>

#include "host/geom.h"
#include "host/strclass.h"
#include "host/win32.h"

using TimeValue = int;  // host ticks: 4800 per second, 160 per frame
constexpr TimeValue TIME_TICKSPERSEC = 4800;

using SClass_ID = ULONG;
using Interface_ID_Number = ULONG;

class Class_ID {
  public:
    constexpr Class_ID() = default;
    constexpr Class_ID(ULONG a, ULONG b) : a_(a), b_(b) {}
    constexpr ULONG PartA() const { return a_; }
    constexpr ULONG PartB() const { return b_; }
    constexpr bool operator==(const Class_ID& o) const { return a_ == o.a_ && b_ == o.b_; }
    constexpr bool operator!=(const Class_ID& o) const { return !(*this == o); }
    constexpr bool operator<(const Class_ID& o) const {
        return a_ < o.a_ || (a_ == o.a_ && b_ < o.b_);
    }

  private:
    ULONG a_ = 0xFFFFFFFF;
    ULONG b_ = 0xFFFFFFFF;
};

// Super classes.
constexpr SClass_ID GEN_DERIVOB_CLASS_ID = 0x0002;
constexpr SClass_ID GEOMOBJECT_CLASS_ID = 0x0010;
constexpr SClass_ID CAMERA_CLASS_ID = 0x0020;
constexpr SClass_ID LIGHT_CLASS_ID = 0x0030;
constexpr SClass_ID SHAPE_CLASS_ID = 0x0040;
constexpr SClass_ID HELPER_CLASS_ID = 0x0050;
constexpr SClass_ID OSM_CLASS_ID = 0x0810;  // object-space modifiers
constexpr SClass_ID CTRL_MATRIX3_CLASS_ID = 0x9008;
constexpr SClass_ID UTILITY_CLASS_ID = 0x1020;

// Classes.
constexpr Class_ID TRIOBJ_CLASS_ID(9, 0);
constexpr Class_ID BONE_OBJ_CLASSID(0x28bf6e8d, 0x2ecca840);
constexpr Class_ID DUMMY_CLASS_ID(0x876234, 0);
constexpr Class_ID POINTHELP_CLASS_ID(0x8a63c0, 0);
constexpr Class_ID BIPSLAVE_CONTROL_CLASS_ID(0x9154, 0);
constexpr Class_ID BIPBODY_CONTROL_CLASS_ID(0x9156, 0);
constexpr Class_ID FOOTPRINT_CLASS_ID(0x3011, 0);
constexpr Class_ID SKIN_CLASSID(0x95C723, 0x15666);
constexpr Class_ID DERIVED_OBJECT_CLASS_ID(0xe4e3c9, 0);

// Interface ids for Animatable::GetInterface.
constexpr ULONG I_SKIN = 0x00010000;
constexpr ULONG I_BIPINTERFACE = 0x9172;

// Animatable flags.
constexpr DWORD A_MOD_DISABLED = 0x00000100;

constexpr int SKIN_OK = 1;

// Redraw flags.
constexpr DWORD REDRAW_BEGIN = 1;
constexpr DWORD REDRAW_INTERACTIVE = 2;
constexpr DWORD REDRAW_END = 4;
constexpr DWORD REDRAW_NORMAL = 8;

// Rollup categories.
constexpr int ROLLUP_CAT_STANDARD = 4000;

// Notification codes, broadcast synchronously on the main thread.
constexpr int NOTIFY_PRE_NEW_SCENE = 7;   // before a new empty scene replaces the scene
constexpr int NOTIFY_PRE_FILE_OPEN = 9;   // before a scene file opens
constexpr int NOTIFY_PRE_IMPORT = 24;     // before a file is imported into the scene
constexpr int NOTIFY_HOST_SHUTDOWN = 73;  // the host shuts down
// Before a node is deleted; NotifyInfo::callParam is the node (INode*),
// still whole. Sent for every node of a deleted subtree, parents first,
// before any of them is freed.
constexpr int NOTIFY_PRE_DELETE_NODE = 90;

// Scene-file I/O results.
enum IOResult : int { IO_OK = 0, IO_END = 1, IO_ERROR = 2 };

class INode;
class ViewExp;
class Interface;
class ReferenceTarget;

// Heap operators of the host: objects the host deletes are allocated here.
class MaxHeapOperators {
  public:
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
    static void* operator new[](std::size_t size);
    static void operator delete[](void* p) noexcept;
};

class Interval {
  public:
    constexpr Interval() = default;
    constexpr Interval(TimeValue s, TimeValue e) : start_(s), end_(e) {}
    constexpr TimeValue Start() const { return start_; }
    constexpr TimeValue End() const { return end_; }
    constexpr bool InInterval(TimeValue t) const { return t >= start_ && t <= end_; }

  private:
    TimeValue start_ = 0;
    TimeValue end_ = 0;
};
constexpr Interval FOREVER(INT32_MIN, INT32_MAX);

// Anything in the scene with a class: objects, modifiers, controllers.
class Animatable {
  public:
    virtual ~Animatable() = default;
    virtual Class_ID ClassID() = 0;
    virtual SClass_ID SuperClassID() = 0;
    // A further interface of this object by id, or null.
    virtual void* GetInterface(ULONG id) {
        (void)id;
        return nullptr;
    }
    // Animatable flags (A_MOD_DISABLED, ...).
    virtual BOOL TestAFlag(DWORD mask) = 0;
};

class ReferenceTarget : public Animatable {};

class Object : public ReferenceTarget {
  public:
    // Non-zero when the object can be converted to an object of that class.
    virtual int CanConvertToType(Class_ID obtype) = 0;
    // The object's bounding box in world space as placed by inode at t.
    // vpt may be null.
    virtual void GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) = 0;
};

class Modifier : public ReferenceTarget {};

// An object with a modifier stack (super class GEN_DERIVOB_CLASS_ID).
// Modifier 0 is the top of the stack.
class IDerivedObject : public Object {
  public:
    virtual int NumModifiers() = 0;
    virtual Modifier* GetModifier(int index) = 0;
    // The next object down the chain (a base object or another derived one).
    virtual Object* GetObjRef() = 0;
};

struct ObjectState {
    Object* obj = nullptr;
};

// The skin modifier's interface (I_SKIN).
class ISkin {
  public:
    virtual ~ISkin() = default;
    virtual int GetNumBones() = 0;
    virtual INode* GetBone(int index) = 0;
    // The bone's world transform when it was bound to the skin. With
    // includeObjOffset the node's object offset is included. SKIN_OK on
    // success; the matrix is left as it was otherwise.
    virtual int GetBoneInitTM(INode* node, Matrix3& tm, bool includeObjOffset = false) = 0;
};

// A node's transform controller.
class Control : public ReferenceTarget {};

// The biped controllers' interface (I_BIPINTERFACE), answered by biped
// part, body and footprint controllers.
class IBipedInterface {
  public:
    virtual ~IBipedInterface() = default;
    // The node at a track id and link number, or null.
    virtual INode* GetNode(int trackId, int link) = 0;
    // The track id and link number of a node of this biped; FALSE when the
    // node is not part of it.
    virtual BOOL GetIdLink(INode* node, int& trackId, int& link) = 0;
    // Set a biped node's world position or rotation at t; with setKey (or
    // in animate mode) the value is keyed at t.
    virtual void SetBipedPosition(const Point3& p, TimeValue t, INode* node, BOOL setKey) = 0;
    virtual void SetBipedRotation(const Quat& q, TimeValue t, INode* node, BOOL setKey) = 0;
};

class INode {
  public:
    virtual ~INode() = default;
    virtual const MCHAR* GetName() = 0;
    virtual INode* GetParentNode() = 0;  // the root node for top-level nodes; null for the root
    virtual int NumberOfChildren() = 0;
    virtual INode* GetChildNode(int i) = 0;
    virtual BOOL IsRootNode() = 0;
    // World transform at t. valid, when given, is narrowed to the interval
    // over which the result holds.
    virtual Matrix3 GetNodeTM(TimeValue t, Interval* valid = nullptr) = 0;
    // Set the world transform at t (keyed at t in animate mode).
    virtual void SetNodeTM(TimeValue t, const Matrix3& tm) = 0;
    virtual const ObjectState& EvalWorldState(TimeValue t, BOOL evalHidden = TRUE) = 0;
    virtual Object* GetObjectRef() = 0;
    virtual Control* GetTMController() = 0;
    virtual BOOL GetBoneNodeOnOff() = 0;
    // A user-defined property of the node ("key = value" in its properties),
    // read as a yes/no value: TRUE with value set when the key is there and
    // its value reads as true or false (or a number: non-zero is true);
    // FALSE with value untouched otherwise.
    virtual BOOL GetUserPropBool(const MCHAR* key, BOOL& value) = 0;
    virtual BOOL IsHidden() = 0;
};

// A viewport.
class ViewExp {
  public:
    virtual ~ViewExp() = default;
    virtual BOOL IsAlive() = 0;
    // The viewport's affine view transform (world to view).
    virtual void GetAffineTM(Matrix3& tm) = 0;
    virtual void SetAffineTM(const Matrix3& tm) = 0;
};

// The time slider's track bar: key times of the selected nodes.
class ITrackBar {
  public:
    virtual ~ITrackBar() = default;
    // The nearest key time after t (forward) or before t (backward) of the
    // selected nodes; t itself when there is none.
    virtual TimeValue GetNextKey(TimeValue t, BOOL forward) = 0;
};

// The Utilities panel.
class IUtil {
  public:
    virtual ~IUtil() = default;
    virtual void CloseUtility() = 0;
};

class Interface {
  public:
    virtual ~Interface() = default;
    virtual INode* GetRootNode() = 0;
    virtual HWND GetMAXHWnd() = 0;  // the main window, owner of message boxes
    virtual TimeValue GetTime() = 0;
    virtual void SetTime(TimeValue t, BOOL redraw = TRUE) = 0;
    virtual void RedrawViews(TimeValue t, DWORD flags = REDRAW_NORMAL,
                             ReferenceTarget* change = nullptr) = 0;
    virtual ViewExp& GetActiveViewExp() = 0;
    virtual ITrackBar* GetTrackBar() = 0;  // null when the host shows none
    // Adds a rollup page built from a dialog template of hInst; the page
    // window is created and dlgProc receives WM_INITDIALOG.
    virtual HWND AddRollupPage(HINSTANCE hInst, int dialogId, DLGPROC dlgProc, const MCHAR* title,
                               LPARAM param = 0, DWORD flags = 0,
                               int category = ROLLUP_CAT_STANDARD) = 0;
    virtual void DeleteRollupPage(HWND hRollup) = 0;
    // The message pump: dispatches every pending message of the main
    // thread's queue (panel commands, keys, notifications, scripted user
    // input) and returns. With nothing pending it waits a few milliseconds
    // for a message. Re-entrant.
    virtual void PumpMessages() = 0;
};

// The host's interface, or null before the host is running.
Interface* GetCOREInterface();

// Utility plug-ins.
class UtilityObj : public MaxHeapOperators {
  public:
    virtual ~UtilityObj() = default;
    virtual void BeginEditParams(Interface* ip, IUtil* iu) = 0;
    virtual void EndEditParams(Interface* ip, IUtil* iu) = 0;
    virtual void SelectionSetChanged(Interface* ip, IUtil* iu) {
        (void)ip;
        (void)iu;
    }
    virtual void DeleteThis() = 0;
    virtual void SetStartupParam(MSTR param) { (void)param; }
};

class IParamArray : public MaxHeapOperators {
  public:
    virtual ~IParamArray() = default;
    virtual BOOL SetValue(int i, TimeValue t, float v) {
        (void)i;
        (void)t;
        (void)v;
        return FALSE;
    }
    virtual BOOL SetValue(int i, TimeValue t, int v) {
        (void)i;
        (void)t;
        (void)v;
        return FALSE;
    }
    virtual BOOL SetValue(int i, TimeValue t, Point3& v) {
        (void)i;
        (void)t;
        (void)v;
        return FALSE;
    }
    virtual BOOL GetValue(int i, TimeValue t, float& v, Interval& ivalid) {
        (void)i;
        (void)t;
        (void)v;
        (void)ivalid;
        return FALSE;
    }
    virtual BOOL GetValue(int i, TimeValue t, int& v, Interval& ivalid) {
        (void)i;
        (void)t;
        (void)v;
        (void)ivalid;
        return FALSE;
    }
    virtual BOOL GetValue(int i, TimeValue t, Point3& v, Interval& ivalid) {
        (void)i;
        (void)t;
        (void)v;
        (void)ivalid;
        return FALSE;
    }
    virtual Control* GetController(int i) {
        (void)i;
        return nullptr;
    }
    virtual BOOL SetController(int i, Control* c, BOOL preserveFrame0Value = TRUE) {
        (void)i;
        (void)c;
        (void)preserveFrame0Value;
        return FALSE;
    }
};

// Scene-file chunks, as handed to a class descriptor's Save and Load.
class ISave {
  public:
    virtual ~ISave() = default;
    virtual void BeginChunk(USHORT id) = 0;
    virtual void EndChunk() = 0;
    virtual IOResult Write(const void* buf, ULONG nbytes, ULONG* nwrit) = 0;
};

class ILoad {
  public:
    virtual ~ILoad() = default;
    // Opens the next chunk at the current level: IO_OK, or IO_END when the
    // level has no further chunk, or IO_ERROR for a damaged file.
    virtual IOResult OpenChunk() = 0;
    virtual USHORT CurChunkID() = 0;
    // Bytes of content of the open chunk not yet read.
    virtual ULONGLONG CurChunkLengthLeft() = 0;
    virtual IOResult CloseChunk() = 0;
    // Reads nbytes from the open chunk; IO_ERROR when the chunk holds fewer.
    virtual IOResult Read(void* buf, ULONG nbytes, ULONG* nread) = 0;
};

class FPInterface;

class ClassDesc {
  public:
    virtual ~ClassDesc();
    virtual int IsPublic() = 0;
    virtual void* Create(BOOL loading = FALSE) = 0;
    virtual const MCHAR* ClassName() = 0;
    virtual SClass_ID SuperClassID() = 0;
    virtual Class_ID ClassID() = 0;
    virtual const MCHAR* Category() = 0;
    virtual int BeginCreate(Interface* i) {
        (void)i;
        return 0;
    }
    virtual int EndCreate(Interface* i) {
        (void)i;
        return 0;
    }
    virtual BOOL OkToCreate(Interface* i) {
        (void)i;
        return TRUE;
    }
    virtual BOOL HasClassParams() { return FALSE; }
    virtual int NumActionTables() { return 0; }
    virtual int NumManipulators() { return 0; }
    virtual int NumParamBlockDescs() { return 0; }
    virtual const MCHAR* InternalName() { return nullptr; }
    virtual BOOL NeedsToSave() { return FALSE; }
    virtual IOResult Save(ISave* isave) {
        (void)isave;
        return IO_OK;
    }
    virtual IOResult Load(ILoad* iload) {
        (void)iload;
        return IO_OK;
    }
    int NumInterfaces() const { return numInterfaces_; }

  protected:
    // The base's table of published interfaces, released by the destructor.
    FPInterface** interfaces_ = nullptr;
    int numInterfaces_ = 0;
};

// Notifications.
struct NotifyInfo {
    int intcode = 0;
    void* callParam = nullptr;
};
using NOTIFYPROC = void (*)(void* param, NotifyInfo* info);
int RegisterNotification(NOTIFYPROC proc, void* param, int code);
int UnRegisterNotification(NOTIFYPROC proc, void* param, int code);

// Animation.
BOOL Animating();  // the animate (auto-key) mode is on
int GetTicksPerFrame();

// Scripts. Runs a script of the host's scripting language; with
// quietErrors a script error is not shown. TRUE when the script ran.
class FPValue;
BOOL ExecuteMAXScriptScript(const MCHAR* s, BOOL quietErrors = FALSE, FPValue* fpv = nullptr);

// Debug output, printf-style with a wide format. Thread-safe.
void DebugPrint(const MCHAR* format, ...);

// The library version word of this host: (release << 16) + (api << 8) + sdk revision.
constexpr ULONG HOST_RELEASE = 15000;
constexpr ULONG HOST_API_NUM = 40;
constexpr ULONG HOST_SDK_REV = 0;
constexpr ULONG HOST_LIB_VERSION = (HOST_RELEASE << 16) + (HOST_API_NUM << 8) + HOST_SDK_REV;

// The exports every plug-in module offers the host.
using LibDescriptionFn = const MCHAR* (*)();
using LibNumberClassesFn = int (*)();
using LibClassDescFn = ClassDesc* (*)(int i);
using LibVersionFn = ULONG (*)();
using DllMainFn = BOOL (*)(HINSTANCE hinstDLL, ULONG fdwReason, void* lpvReserved);
