// The process-wide objects of the video platform client. They live in this one
// file so that they are built in this order at start-up and destroyed in the
// reverse order at exit.
#include "coresdk/core/DebugInfo.h"
#include "coresdk/core/SocketHelper.h"

// 1. The IPv6 address table.
CIPv6AddrMap g_IPv6AddrMap;

// 2. The core log (enabled, threshold 4, no file until the platform starts).
CDebugInfo g_DebugInfo;
