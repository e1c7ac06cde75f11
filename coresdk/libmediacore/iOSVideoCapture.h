// The phone's camera driver: a capture session for the chosen camera, a pixel format it
// supports, the preview view told about the session, a wait for the first frame, then
// every frame to the media core with the camera's position and the device orientation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/libmediacore/DriverBase.h"
#include "coresdk/libmediacore/LocalVideoView.h"
#include "platform/media/capture.h"

// Names of the camera list, by position.
std::vector<std::string> ListCameraNames();

class iOSVideoOutput : public std::enable_shared_from_this<iOSVideoOutput> {
public:
    iOSVideoOutput();
    ~iOSVideoOutput();
    iOSVideoOutput(const iOSVideoOutput&) = delete;
    iOSVideoOutput& operator=(const iOSVideoOutput&) = delete;

    void SetDelivery(VideoDeliveryFn deliver, uint64_t context);
    // Builds and starts the session; 0, or 10001 (the session is then torn down).
    uint32_t InitVideo(uint32_t device, uint32_t width, uint32_t height, uint32_t fps, ILocalVideoView* view);
    bool WaitforFirstFrame();
    void CaptureControl(bool on);
    void UnInit();
    // Makes the waits of InitVideo on another thread give up.
    void Cancel();
    static int32_t GetDeviceOrientation();
    void captureOutput(const plat::SampleBuffer& sample);

    std::shared_ptr<plat::CaptureSession> avCaptureSession;
    std::shared_ptr<plat::VideoDataOutput> avOutput;
    std::shared_ptr<plat::CaptureDeviceInput> avInput;
    ILocalVideoView* parentView = nullptr;
    std::atomic<uint32_t> dwOutWidth{0}, dwOutHeight{0}, dwOutDeviceId{0}, dwOutFps{0};
    std::atomic<int32_t> outPixfmt{-1};
    std::atomic<bool> bRecvVideoCallBack{false};
    std::atomic<bool> bNeedCapture{false};
    std::atomic<uint8_t> iCameraPosition{255};

private:
    bool WaitForMainThread(ILocalVideoView* view);
    uint32_t Fail();
    void Teardown();
    void Deliver(const plat::PixelBuffer& pb);

    std::vector<uint8_t> m_lpSwapBuf;
    std::mutex m_hSection;
    std::shared_ptr<plat::DispatchQueue> m_queue;
    VideoDeliveryFn m_deliver = nullptr;
    uint64_t m_context = 0;
    std::atomic<bool> m_cancelled{false};
    std::mutex m_waitLock;
    std::condition_variable m_waitCv;
    bool m_unInitDone = false;
};

class CiOSVideoCapture : public CVideoCaptureBase {
public:
    CiOSVideoCapture() = default;
    ~CiOSVideoCapture() override { Close(); }
    int Init(uint32_t device, const char* name, uint32_t width, uint32_t height, uint32_t fps, int32_t pixelFormat,
             uint32_t flags, VideoDeliveryFn deliver, uint64_t user) override;
    int GetFormat(int32_t* deviceId, uint32_t* width, uint32_t* height, uint32_t* fps, uint32_t* frameBytes,
                  int32_t* pixelFormat) override;
    int Open(bool cameraSwitch) override;
    void SetParam(uint64_t, const uint8_t*, uint32_t, uint32_t) override {}
    void SetPreview(uint64_t view, int32_t left, int32_t top, int32_t right, int32_t bottom,
                    uint32_t reserved) override;
    int CaptureControl(bool on) override;
    void OnTimer() override {}
    void Close() override;
    int SetOption(uint32_t) override { return 0; }
    void SetDeviceNameOverride(const char* name) override;
    void SetSlot(uint32_t slot) override;
    void SetStoredValues(uint32_t option42, uint32_t option43) override;
    int32_t GetRequestedIndex() override;
    void CancelOpen() override;

private:
    std::mutex m_state;  // never held across the open's waits
    char m_nameOverride[256] = {};
    char m_name[50] = {};
    int32_t m_device = -1;
    uint32_t m_width = 0, m_height = 0, m_fps = 0;
    int32_t m_pixelFormat = -1;
    uint32_t m_flags = 0;
    uint32_t m_stored42 = 0, m_stored43 = 0;
    int32_t m_openDevice = -1;
    uint32_t m_openWidth = 0, m_openHeight = 0, m_openFrameBytes = 0, m_openFps = 0;
    int32_t m_openPixelFormat = -1;
    VideoDeliveryFn m_deliver = nullptr;
    uint64_t m_user = 0;
    uint32_t m_slot = 0;
    std::shared_ptr<iOSVideoOutput> m_output, m_opening;
    bool m_switch = false;
    uint64_t m_view = 0;
    int32_t m_rect[4] = {};
    uint32_t m_reserved = 0;
};
