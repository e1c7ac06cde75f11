#pragma once

// The video platform client's process-wide objects live in one file per library
// (runtime, then the layers above it). Their construction order across those
// files is fixed by these priorities: lower first, and destruction in reverse,
// so that an object may use the log and the objects below it until it is gone.
// Objects without a priority are built after all of these.
#define KUVO_GLOBAL_ORDER(n) __attribute__((init_priority(1000 + (n))))

enum KuvoGlobalOrder {
    kGlobalOrderIPv6AddrMap = 1,
    kGlobalOrderDebugInfo = 2,
    kGlobalOrderLocalConfig = 3,
    kGlobalOrderCallbackHelper = 4,
    kGlobalOrderUdpTrace = 5,
    kGlobalOrderObjectManager = 6,
};
