// The flat interface's process-wide flags beside the control layer's values
// (CoreValues.h): the initialised and released flags, the log switch and the
// control centre itself.
#pragma once

#include <atomic>

class CControlCenter;

namespace coreapi {

struct ApiState {
    std::atomic<bool> bInitialised{false};
    std::atomic<bool> bReleased{false};
    // The last value given to ActiveCallLog (on until then and after a release).
    std::atomic<bool> bLogSwitch{true};
    std::atomic<CControlCenter*> pControlCenter{nullptr};
};

extern ApiState g_ApiState;

}  // namespace coreapi
