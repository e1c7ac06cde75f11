// The flat interface's process-wide flags beside the control layer's values
// (CoreValues.h): the initialised and released flags, the log switch and the
// control centre itself.
#pragma once

#include <atomic>
#include <functional>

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

class IControlMediaCenter;

namespace coreapi {

// The media centre the next InitSDK hands its control centre (null: the
// control centre's own). Tests set a recording stand-in here.
void SetMediaCenterForInit(IControlMediaCenter* media);
IControlMediaCenter* MediaCenterForInit();
// Called with the new control centre before InitSDK starts it (tests: the
// bind address, the random source); an empty function: none.
void SetInitHook(std::function<void(CControlCenter&)> hook);

}  // namespace coreapi
