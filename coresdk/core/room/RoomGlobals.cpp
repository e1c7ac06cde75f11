// The process-wide objects of the shared room state (order: runtime/GlobalOrder.h).
#include "coresdk/core/room/CoreValues.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/room/LocalConfig.h"
#include "coresdk/core/room/UDPTraceHelper.h"
#include "coresdk/core/runtime/GlobalOrder.h"

// The local configuration: all zero until the platform starts and reads it.
KUVO_GLOBAL_ORDER(kGlobalOrderLocalConfig) CLocalConfig g_LocalConfig;

// The callback helper: the delivery of events to the application. No thread
// until the platform starts it.
KUVO_GLOBAL_ORDER(kGlobalOrderCallbackHelper) CDerOdudCallbackHelper g_DerOdudCallbackHelper;

// The UDP trace helper: no sender until the control centre starts.
KUVO_GLOBAL_ORDER(kGlobalOrderUdpTrace) CUDPTraceHelper g_UDPTraceHelper;

// The core's process-wide values: plain fields, no thread, no log.
CCoreValues g_CoreValues;
