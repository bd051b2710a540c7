// Everything the module may include of the host and of Windows.
#pragma once

#include "host/geom.h"
#include "host/sdk.h"
#include "host/strclass.h"
#include "host/win32.h"
