// Every part of the device-library stand-in's control interface at once.
// Include the part you use instead (library.h, devices.h, pad.h, models.h,
// mapping_window.h, faults.h, call_log.h, and the pure codes.h, joints.h,
// rotation.h, mapping.h), so that a change to one part rebuilds only its
// users; this header is kept for code written before the split.
#pragma once

#include "sim/dvpdk/call_log.h"
#include "sim/dvpdk/codes.h"
#include "sim/dvpdk/devices.h"
#include "sim/dvpdk/faults.h"
#include "sim/dvpdk/joints.h"
#include "sim/dvpdk/library.h"
#include "sim/dvpdk/mapping.h"
#include "sim/dvpdk/mapping_window.h"
#include "sim/dvpdk/models.h"
#include "sim/dvpdk/pad.h"
#include "sim/dvpdk/rotation.h"
