/* The device library's C interface (DvPdkDll), imported by name.
 *
 * Every operation returns a 32-bit code, 0 meaning success. Handles are
 * unsigned 32-bit; all ones (DVPDK_NO_HANDLE) means none. Out-values are
 * preset by the caller (handles to all ones, counts and flags to 0) and are
 * written only on success.
 *
 * Matrices are 16 single-precision floats, a row-major 4x4 matrix: rows 0
 * to 2 the axes, row 3 the translation; element 4r + c is row r, column c.
 */
#ifndef DEVICE_DVPDK_H
#define DEVICE_DVPDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t DvPdkResult;
typedef uint32_t DvPdkHandle;

#define DVPDK_NO_HANDLE ((DvPdkHandle)0xFFFFFFFFu)
#define DVPDK_OK 0

/* Library lifetime. DvPdkInit may be repeated; DvPdkDisconnect drops the
 * device connections until the next DvPdkInit; DvPdkFinal closes the
 * library. */
DvPdkResult DvPdkInit(void);
DvPdkResult DvPdkDisconnect(void);
DvPdkResult DvPdkFinal(void);

/* Devices. */
DvPdkResult DvPdkDravGetNumOfHandle(int32_t* count);
DvPdkResult DvPdkDravGetHandle(int32_t index, DvPdkHandle* device);
DvPdkResult DvPdkDravAttachInitPoseModel(DvPdkHandle device, DvPdkHandle character);
DvPdkResult DvPdkDravDetachModel(DvPdkHandle character);
DvPdkResult DvPdkEnableAccelerometer(DvPdkHandle device, int32_t enable);
/* state: 1 while the button is down. */
DvPdkResult DvPdkDravGetButtonState(DvPdkHandle device, int32_t button, int32_t* state);

/* Character models. names: one zero-terminated UTF-8 string per bone, at
 * most 127 bytes before the terminator; parents: the parent bone index per
 * bone, -1 at the top, always below the bone's own index. Both are copied. */
DvPdkResult DvPdkCharacterCreate(DvPdkHandle* character, int32_t boneCount, const int32_t* parents,
                                 const char* const* names);
DvPdkResult DvPdkCharacterDestroy(DvPdkHandle character);
DvPdkResult DvPdkCharacterSetLocalMatrix(DvPdkHandle character, int32_t bone, const float* matrix);
DvPdkResult DvPdkCharacterMemorizeInitialPose(DvPdkHandle character);
DvPdkResult DvPdkCharacterGetLocalMatrix(DvPdkHandle character, int32_t bone, float* matrix);
DvPdkResult DvPdkCharacterGetDravHandle(DvPdkHandle character, DvPdkHandle* device);
/* Copies the attached device's current pose into the model. */
DvPdkResult DvPdkCopyPose(DvPdkHandle character);

/* Bone mapping (NNB data). */
DvPdkResult DvPdkNnbOpenMappingWindow(DvPdkHandle character, int32_t flags);
DvPdkResult DvPdkNnbIsValid(DvPdkHandle character, int32_t* isValid);
/* With a null buffer, *size receives the length of the data; with a buffer
 * of *size bytes, the data is written and *size is the length written. */
DvPdkResult DvPdkNnbSaveToMem(DvPdkHandle character, int32_t mode, void* buffer, int32_t* size);
DvPdkResult DvPdkNnbLoadFromMem(DvPdkHandle character, const void* data, int32_t size);

/* The pad. Events are queued from DvPdkJoyPadInitialize until
 * DvPdkJoyPadTerminate. The eight out fields of an event are, in order, the
 * fields at byte offsets 0, 4, 8, 10, 12, 14, 16 and 24 of JoyPadEvent. */
DvPdkResult DvPdkJoyPadInitialize(void* hostModule);
DvPdkResult DvPdkJoyPadTerminate(void);
DvPdkResult DvPdkGetJoyPadPostEventStackCount(int32_t* count);
DvPdkResult DvPdkGetJoyPadPostEventStack(int32_t index, uint32_t* value0, uint32_t* value1,
                                         uint16_t* stick1X, uint16_t* stick1Y, uint16_t* stick2X,
                                         uint16_t* stick2Y, uint64_t* buttons, uint64_t* value2);

/* One pad event, 32 bytes. Sticks are unsigned 16-bit with the centre at
 * 32767; buttons bits 0 to 9 are used. */
typedef struct JoyPadEvent {
    uint32_t value0;  /* 0: device-defined */
    uint32_t value1;  /* 4: device-defined */
    uint16_t stick1X; /* 8 */
    uint16_t stick1Y; /* 10 */
    uint16_t stick2X; /* 12 */
    uint16_t stick2Y; /* 14 */
    uint64_t buttons; /* 16: bit set of held buttons */
    uint64_t value2;  /* 24: device-defined */
} JoyPadEvent;

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(JoyPadEvent) == 32, "JoyPadEvent is 32 bytes");
static_assert(offsetof(JoyPadEvent, value0) == 0, "offset 0");
static_assert(offsetof(JoyPadEvent, value1) == 4, "offset 4");
static_assert(offsetof(JoyPadEvent, stick1X) == 8, "offset 8");
static_assert(offsetof(JoyPadEvent, stick1Y) == 10, "offset 10");
static_assert(offsetof(JoyPadEvent, stick2X) == 12, "offset 12");
static_assert(offsetof(JoyPadEvent, stick2Y) == 14, "offset 14");
static_assert(offsetof(JoyPadEvent, buttons) == 16, "offset 16");
static_assert(offsetof(JoyPadEvent, value2) == 24, "offset 24");
#endif

#endif /* DEVICE_DVPDK_H */
