// The application's object that shows the local camera preview: the view handle of
// DOMC_VIDEO_VIEW is the address of one of these. Both calls come on the main thread.
#pragma once

#include <memory>

namespace plat {
class CaptureSession;
}

class ILocalVideoView {
public:
    virtual ~ILocalVideoView() = default;
    // The capture session is configured and about to start; the camera waits for this.
    virtual void OnLocalVideoInit(const std::shared_ptr<plat::CaptureSession>& session) = 0;
    // Capture has ended; not waited for.
    virtual void OnLocalVideoRelease() = 0;
};
