// The process-wide objects of the video platform client. They live in this one
// file so that they are built in this order at start-up and destroyed in the
// reverse order at exit.
#include "coresdk/core/DebugInfo.h"
#include "coresdk/core/DerOdudCallbackHelper.h"
#include "coresdk/core/SocketHelper.h"

// 1. The IPv6 address table.
CIPv6AddrMap g_IPv6AddrMap;

// 2. The core log (enabled, threshold 4, no file until the platform starts).
CDebugInfo g_DebugInfo;

// 3. The local configuration goes here (before the callback helper).

// 4. The callback helper: the delivery of events to the application. No
//    thread until the platform starts it.
CDerOdudCallbackHelper g_DerOdudCallbackHelper;

// 5. The UDP trace helper, then 6. the object manager, go here, in that order.
