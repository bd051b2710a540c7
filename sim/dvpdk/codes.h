// Result codes of the device-library stand-in's C operations (device/dvpdk.h;
// 0 is DVPDK_OK). The system never includes this: it reads codes as numbers.
#pragma once

#include "device/dvpdk.h"

namespace simdv {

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

}  // namespace simdv
