// The process-wide objects of the control layer (order: runtime/GlobalOrder.h).
#include "coresdk/core/control/LocalConfig.h"
#include "coresdk/core/runtime/GlobalOrder.h"

// The local configuration: all zero until the platform starts and reads it.
KUVO_GLOBAL_ORDER(kGlobalOrderLocalConfig) CLocalConfig g_LocalConfig;

// The core's process-wide values: plain fields, no thread, no log.
#include "coresdk/core/control/CoreValues.h"
CCoreValues g_CoreValues;
