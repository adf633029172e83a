// What the fuzz targets of the core library share: its interface, its internal functions and a
// quiet log.
#pragma once

#include "fuzz_common.h"
#include "zyb.h"
#include "zyb_internal.h"

namespace fuzzcommon {

// The core library logs nothing: its lines would go to the standard error stream (no
// zyb_create yet) and slow every run down.
inline void quiet_core_log() { zyb_log_level = ZYB_LOG_ERROR + 1; }

}  // namespace fuzzcommon
