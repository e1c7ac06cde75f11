// The process-wide objects of the runtime. Every library of the client defines
// its own in one file like this one; KUVO_GLOBAL_ORDER fixes the order across
// them: the IPv6 address table, the core log, the local configuration, the
// callback helper, the UDP trace helper, the object manager. They are destroyed
// in the reverse order at exit.
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/GlobalOrder.h"
#include "coresdk/core/runtime/SocketHelper.h"

// The IPv6 address table.
KUVO_GLOBAL_ORDER(kGlobalOrderIPv6AddrMap) CIPv6AddrMap g_IPv6AddrMap;

// The core log (enabled, threshold 4, no file until the platform starts).
KUVO_GLOBAL_ORDER(kGlobalOrderDebugInfo) CDebugInfo g_DebugInfo;
