/*
 * Captures camera frames through a capture session, strips row padding and hands each frame to a
 * delivery callback. The driver class keeps the requested settings under m_state, and Open copies
 * them into a new output object whose InitVideo builds the session and blocks until a first frame
 * reveals the real size and pixel format. Later frames run on the capture queue through
 * captureOutput into Deliver, as long as bNeedCapture is set. Init and SetPreview therefore have
 * to precede Open, while Close or CancelOpen may come from another thread to end an open that is
 * still waiting.
 */
#include "coresdk/libmediacore/iOSVideoCapture.h"

#include <libyuv.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "coresdk/libmediacore/MediaCore.h"
#include "platform/core/main_loop.h"

using plat::CameraPosition;
using plat::CameraSystem;

// Names keep the order of the device list, so a position here is the index InitVideo uses to pick
// a camera. The list stops at ten, and two cameras with the same position get the same name.
std::vector<std::string> ListCameraNames()
{
    std::vector<std::string> names;
    for (auto& d : CameraSystem::shared().devices()) {
        if (names.size() >= 10) break;
        names.push_back(d->position() == CameraPosition::Front  ? "Front Facing Camera"
                        : d->position() == CameraPosition::Back ? "Back Facing Camera"
                                                                : "Normal Camera");
    }
    return names;
}

// --- output ---------------------------------------------------------------------------

iOSVideoOutput::iOSVideoOutput() = default;

iOSVideoOutput::~iOSVideoOutput() { UnInit(); }

// Takes no lock, so it has to run before InitVideo lets frames arrive, as Open does.
void iOSVideoOutput::SetDelivery(VideoDeliveryFn deliver, uint64_t context)
{
    m_deliver = deliver;
    m_context = context;
}

// The result fills the low 16 bits of the delivery flags; 0 stands for an orientation outside the
// six listed.
int32_t iOSVideoOutput::GetDeviceOrientation()
{
    switch (plat::currentDeviceOrientation()) {
    case plat::DeviceOrientation::Portrait: return 5;
    case plat::DeviceOrientation::PortraitUpsideDown: return 6;
    case plat::DeviceOrientation::LandscapeLeft: return 3;
    case plat::DeviceOrientation::LandscapeRight: return 4;
    case plat::DeviceOrientation::FaceUp: return 1;
    case plat::DeviceOrientation::FaceDown: return 2;
    default: return 0;
    }
}

void iOSVideoOutput::Cancel()
{
    {
        // Setting the flag under m_waitLock keeps WaitforFirstFrame from testing it and then
        // sleeping through the notification. WaitForMainThread polls the flag instead.
        std::lock_guard<std::mutex> lock(m_waitLock);
        m_cancelled = true;
    }
    m_waitCv.notify_all();
}

// Leaves m_unInitDone unset, so the destructor runs Teardown again; by then the members are empty
// and the second pass finds nothing to release.
uint32_t iOSVideoOutput::Fail()
{
    Teardown();
    return IOSVIDEO_ERR_NO_FRAME;
}

uint32_t iOSVideoOutput::InitVideo(uint32_t device, uint32_t width, uint32_t height, uint32_t, ILocalVideoView* view)
{
    // An existing session counts as success and is left as it is.
    if (avCaptureSession) return 0;
    avCaptureSession = plat::CaptureSession::create();
    if (!avCaptureSession) return IOSVIDEO_ERR_NO_FRAME;

    auto devices = CameraSystem::shared().devices();
    if (devices.empty()) return Fail();
    std::shared_ptr<plat::CaptureDevice> camera;
    // 0xFFFFFFFF asks for the default camera, and an index past the list falls back to it too;
    // both report device id 0.
    if (device != 0xFFFFFFFFu && device < devices.size()) {
        camera = devices[device];
        dwOutDeviceId = device;
    } else {
        camera = CameraSystem::shared().defaultDevice();
        dwOutDeviceId = 0;
    }
    // This value becomes the upper 16 bits of the delivery flags.
    iCameraPosition = camera->position() == CameraPosition::Front  ? 1
                      : camera->position() == CameraPosition::Back ? 0
                                                                   : 255;

    // Exceeding either limit selects the largest preset: 1024x768 gives 1920x1080 because 768 is
    // above 720, while 800x600 falls through to medium.
    std::string preset;
    if (width > 1280 || height > 720) preset = "1920x1080";
    else if (width == 1280 && height == 720) preset = "1280x720";
    else if (width == 640 && height == 480) preset = "640x480";
    else if (width == 352 && height == 288) preset = "352x288";
    else if (width >= 320 && height >= 240) preset = "medium";
    else preset = "low";

    if (camera->lockForConfiguration()) {
        // A refused 1920x1080 tries 352x288 next, then medium, 640x480 and 1280x720, and ends at
        // low, which is accepted without a test. Both the camera and the session must agree to a
        // preset.
        static const char* const chain[] = {"352x288", "medium", "640x480", "1280x720", "low"};
        size_t next = 0;
        while (preset != "low" &&
               (!camera->supportsSessionPreset(preset) || !avCaptureSession->canSetSessionPreset(preset))) {
            // Along the chain, skipping the preset just refused.
            while (next < 5 && preset == chain[next]) ++next;
            if (next >= 5) {
                preset = "low";
                break;
            }
            preset = chain[next++];
        }
    }
    camera->unlockForConfiguration();
    avCaptureSession->setSessionPreset(preset);

    avInput = plat::CaptureDeviceInput::deviceInputWithDevice(camera);
    if (!avInput) return Fail();
    avCaptureSession->addInput(avInput);

    avOutput = plat::VideoDataOutput::create();
    if (!avOutput) return Fail();
    m_queue = std::make_shared<plat::DispatchQueue>("myQueue");
    // The delegate holds only a weak pointer, so the capture queue does not keep this object alive
    // between frames. It needs an owning shared_ptr, which Open provides; without one the lock
    // fails and no frame is ever seen.
    std::weak_ptr<iOSVideoOutput> weak = weak_from_this();
    avOutput->setSampleBufferDelegate(
        [weak](const plat::SampleBuffer& sample) {
            if (auto self = weak.lock()) self->captureOutput(sample);
        },
        m_queue);
    // Tried in order of preference: a refused format throws and the next one is tried. The format
    // reported later is read from the first frame, not from this choice.
    for (uint32_t format : {plat::kPixelFormat420v, plat::kPixelFormatY420, plat::kPixelFormatBGRA,
                            plat::kPixelFormat2vuy}) {
        try {
            avOutput->setPixelFormat(format);
            break;
        } catch (const std::invalid_argument&) {
        }
    }
    avOutput->setAlwaysDiscardsLateVideoFrames(true);
    avCaptureSession->addOutput(avOutput);
    // A minimum of 1/25 s, or 40 ms, between frames caps the rate at 25 fps; the requested rate is
    // not used.
    if (avOutput->supportsMinFrameDuration()) avOutput->setMinFrameDuration(1, 25);

    if (view) {
        // parentView is set only after the view has had its init call, so a failure here makes
        // Teardown post no release for it.
        if (!WaitForMainThread(view)) return Fail();
        parentView = view;
    }
    avCaptureSession->startRunning();
    if (!WaitforFirstFrame()) return Fail();
    return 0;
}

// Runs the view's init on the main thread and waits for it, returning false only when the open is
// cancelled.
bool iOSVideoOutput::WaitForMainThread(ILocalVideoView* view)
{
    auto session = avCaptureSession;
    plat::MainLoop& loop = plat::MainLoop::main();
    // Posting and then waiting on the main thread would block the very loop that has to run the
    // task.
    if (loop.isMainThread()) {
        view->OnLocalVideoInit(session);
        return true;
    }
    struct Call {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false, abandoned = false;
    };
    // Shared ownership, because after a cancel the posted task can outlive this function and its
    // stack.
    auto call = std::make_shared<Call>();
    loop.post([call, view, session] {
        {
            std::lock_guard<std::mutex> lock(call->lock);
            if (call->abandoned) return;
        }
        // Called without the lock, so the waiting thread can keep waking to check for a cancel
        // while the view works.
        view->OnLocalVideoInit(session);
        std::lock_guard<std::mutex> lock(call->lock);
        call->done = true;
        call->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(call->lock);
    while (!call->done) {
        if (m_cancelled) {
            call->abandoned = true;
            return false;
        }
        // Cancel notifies m_waitCv, not this condition, so the wait is cut into 10 ms slices to
        // notice it.
        call->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

bool iOSVideoOutput::WaitforFirstFrame()
{
    std::unique_lock<std::mutex> lock(m_waitLock);
    // The predicate also catches a frame that came before the wait began. A cancel or 2000 ms
    // without a frame yields false, which makes InitVideo fail.
    m_waitCv.wait_for(lock, std::chrono::milliseconds(2000), [this] { return bRecvVideoCallBack || m_cancelled; });
    return bRecvVideoCallBack;
}

void iOSVideoOutput::CaptureControl(bool on)
{
    // The flag is stored even without a session; when off, it also drops frames still arriving
    // while the session stops.
    bNeedCapture = on;
    if (!avCaptureSession) return;
    if (on) avCaptureSession->startRunning();
    else avCaptureSession->stopRunning();
}

void iOSVideoOutput::Teardown()
{
    if (parentView) {
        ILocalVideoView* view = parentView;
        parentView = nullptr;
        // The release is posted and not awaited, so the view must stay alive until the main loop
        // has run it.
        plat::MainLoop::main().post([view] { view->OnLocalVideoRelease(); });
    }
    if (avCaptureSession) {
        avCaptureSession->stopRunning();
        if (avOutput) avCaptureSession->removeOutput(avOutput);
        if (avInput) avCaptureSession->removeInput(avInput);
        avCaptureSession.reset();
    }
    if (avOutput) {
        // The delegate goes before the queue is drained, so no new frame is handed over behind the
        // sync below.
        avOutput->setSampleBufferDelegate(nullptr, nullptr);
        avOutput.reset();
    }
    // A frame in progress on the capture queue finishes before its buffer goes.
    if (m_queue) {
        m_queue->sync([] {});
        m_queue.reset();
    }
    avInput.reset();
    // Deliver uses the callback and the swap buffer under this lock. Swapping with an empty vector
    // gives the memory back, which clear would not.
    std::lock_guard<std::mutex> lock(m_hSection);
    m_deliver = nullptr;
    std::vector<uint8_t>().swap(m_lpSwapBuf);
}

void iOSVideoOutput::UnInit()
{
    // Close and the destructor both end up here; only the first call does the work.
    if (m_unInitDone) return;
    m_unInitDone = true;
    Teardown();
}

void iOSVideoOutput::captureOutput(const plat::SampleBuffer& sample)
{
    if (!sample.pixels) return;
    plat::PixelBuffer& pb = *sample.pixels;
    if (pb.lockBaseAddress() != 0) return;
    // The first frame only fixes the reported format and wakes the open; it is not delivered. The
    // fields are filled before the flag is raised, so Open reads finished values after its wait.
    if (!bRecvVideoCallBack) {
        dwOutWidth = static_cast<uint32_t>(pb.width());
        dwOutHeight = static_cast<uint32_t>(pb.height());
        dwOutFps = 25;
        switch (pb.pixelFormat()) {
        case plat::kPixelFormat2vuy: outPixfmt = 103; break;
        case plat::kPixelFormat420v:
            // Has to match Deliver, which splits the chroma planes when the stride equals the
            // width and otherwise keeps them interleaved. At width 640, a stride of 640 reports
            // 100 and a stride of 704 reports 106.
            outPixfmt = pb.bytesPerRowOfPlane(0) == static_cast<size_t>(pb.width()) ? 100 : 106;
            break;
        case plat::kPixelFormatBGRA: outPixfmt = 1; break;
        case plat::kPixelFormatY420: outPixfmt = 100; break;
        default: outPixfmt = -1; break;
        }
        {
            std::lock_guard<std::mutex> lock(m_waitLock);
            bRecvVideoCallBack = true;
        }
        m_waitCv.notify_all();
        pb.unlockBaseAddress();
        return;
    }
    if (bNeedCapture) {
        // Held for the whole delivery, so Teardown cannot clear the callback or free the buffer in
        // the middle of a frame.
        std::lock_guard<std::mutex> lock(m_hSection);
        Deliver(pb);
    }
    pb.unlockBaseAddress();
}

void iOSVideoOutput::Deliver(const plat::PixelBuffer& pb)
{
    if (!m_deliver) return;
    // Camera position above, orientation below: a front camera held in portrait gives 0x00010005.
    const uint32_t flags = (uint32_t(iCameraPosition.load()) << 16) | (uint32_t(GetDeviceOrientation()) & 0xFFFF);
    const int w = pb.width(), h = pb.height();
    // The 8192 limit also keeps each computed size within 32 bits: at four bytes per pixel the
    // largest is 268435456.
    if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return;
    const size_t W = static_cast<size_t>(w), H = static_cast<size_t>(h);
    // Checks pointer, stride and row count first, so the copies below cannot read past a short
    // plane.
    auto planeOk = [&](size_t i, size_t rowBytes, size_t rows) {
        return pb.baseAddressOfPlane(i) && pb.bytesPerRowOfPlane(i) >= rowBytes &&
               static_cast<size_t>(pb.heightOfPlane(i)) >= rows;
    };
    // Drops the padding at the end of each row and returns the position after the last one, where
    // the next plane is appended.
    auto copyRows = [](uint8_t* dst, const uint8_t* src, size_t stride, size_t rowBytes, size_t rows) {
        for (size_t r = 0; r < rows; ++r) std::memcpy(dst + r * rowBytes, src + r * stride, rowBytes);
        return dst + rows * rowBytes;
    };
    // The buffer only grows and is reused between frames. A failed allocation returns null and
    // costs one frame instead of throwing into the capture queue.
    auto swap = [&](size_t bytes) -> uint8_t* {
        try {
            if (m_lpSwapBuf.size() < bytes) m_lpSwapBuf.resize(bytes);
        } catch (...) {
            return nullptr;
        }
        return m_lpSwapBuf.data();
    };
    const uint32_t format = pb.pixelFormat();
    if (pb.isPlanar()) {
        // Chroma is halved in both directions, so odd sizes are dropped.
        if ((w & 1) || (h & 1)) return;
        const size_t size = W * H * 3 / 2;
        if (format == plat::kPixelFormat420v && pb.planeCount() == 2) {
            if (!planeOk(0, W, H) || !planeOk(1, W, H / 2)) return;
            uint8_t* dst = swap(size);
            if (!dst) return;
            // Unpadded input becomes three planes: at 640x480 luma starts at 0, U at 307200 and V
            // at 384000, 460800 bytes in all.
            if (pb.bytesPerRowOfPlane(0) == W) {
                libyuv::NV12ToI420(pb.baseAddressOfPlane(0), static_cast<int>(pb.bytesPerRowOfPlane(0)),
                                   pb.baseAddressOfPlane(1), static_cast<int>(pb.bytesPerRowOfPlane(1)), dst, w,
                                   dst + W * H, w / 2, dst + W * H + W * H / 4, w / 2, w, h);
            } else {
                // Padded input keeps its interleaved chroma, placed straight after the luma rows.
                uint8_t* at = copyRows(dst, pb.baseAddressOfPlane(0), pb.bytesPerRowOfPlane(0), W, H);
                copyRows(at, pb.baseAddressOfPlane(1), pb.bytesPerRowOfPlane(1), W, H / 2);
            }
            m_deliver(m_context, dst, static_cast<uint32_t>(size), flags);
        } else if (format == plat::kPixelFormatY420 && pb.planeCount() == 3) {
            if (!planeOk(0, W, H) || !planeOk(1, W / 2, H / 2) || !planeOk(2, W / 2, H / 2)) return;
            uint8_t* dst = swap(size);
            if (!dst) return;
            uint8_t* at = copyRows(dst, pb.baseAddressOfPlane(0), pb.bytesPerRowOfPlane(0), W, H);
            at = copyRows(at, pb.baseAddressOfPlane(1), pb.bytesPerRowOfPlane(1), W / 2, H / 2);
            copyRows(at, pb.baseAddressOfPlane(2), pb.bytesPerRowOfPlane(2), W / 2, H / 2);
            m_deliver(m_context, dst, static_cast<uint32_t>(size), flags);
        }
        return;
    }
    size_t bytesPerPixel = 0;
    if (format == plat::kPixelFormatBGRA) bytesPerPixel = 4;
    else if (format == plat::kPixelFormat2vuy) bytesPerPixel = 2;
    if (!bytesPerPixel) {
        m_deliver(m_context, pb.baseAddress(), static_cast<uint32_t>(pb.dataSize()), flags);
        return;
    }
    const size_t rowBytes = W * bytesPerPixel;
    if (!planeOk(0, rowBytes, H)) return;
    // Without padding the camera's own memory is passed on uncopied. captureOutput unlocks it on
    // return, so the callback must finish with the data or copy it before returning.
    if (pb.bytesPerRow() == rowBytes) {
        m_deliver(m_context, pb.baseAddress(), static_cast<uint32_t>(rowBytes * H), flags);
        return;
    }
    uint8_t* dst = swap(rowBytes * H);
    if (!dst) return;
    copyRows(dst, pb.baseAddress(), pb.bytesPerRow(), rowBytes, H);
    m_deliver(m_context, dst, static_cast<uint32_t>(rowBytes * H), flags);
}

// --- driver ---------------------------------------------------------------------------

int CiOSVideoCapture::Init(uint32_t device, const char* name, uint32_t width, uint32_t height, uint32_t fps,
                           int32_t pixelFormat, uint32_t flags, VideoDeliveryFn deliver, uint64_t user)
{
    // Only stores the request; an output that is already open keeps its settings until the next
    // Open.
    std::lock_guard<std::mutex> lock(m_state);
    m_device = static_cast<int32_t>(device);
    // A null or empty name keeps the earlier one.
    if (name && *name) std::snprintf(m_name, sizeof(m_name), "%s", name);
    m_width = width;
    m_height = height;
    m_fps = fps;
    m_pixelFormat = pixelFormat;
    m_flags = flags;
    m_deliver = deliver;
    m_user = user;
    return 0;
}

int CiOSVideoCapture::GetFormat(int32_t* deviceId, uint32_t* width, uint32_t* height, uint32_t* fps,
                                uint32_t* frameBytes, int32_t* pixelFormat)
{
    // Reports the values of the last successful open, which Close does not reset. Null pointers
    // are skipped.
    std::lock_guard<std::mutex> lock(m_state);
    if (deviceId) *deviceId = m_openDevice;
    if (width) *width = m_openWidth;
    if (height) *height = m_openHeight;
    if (fps) *fps = m_openFps;
    if (frameBytes) *frameBytes = m_openFrameBytes;
    if (pixelFormat) *pixelFormat = m_openPixelFormat;
    return 0;
}

int CiOSVideoCapture::Open(bool)
{
    std::shared_ptr<iOSVideoOutput> output;
    uint32_t device, width, height, fps;
    uint64_t view;
    {
        std::lock_guard<std::mutex> lock(m_state);
        // A second call returns 0 at once, even while the first is still waiting and no format is
        // known yet.
        if (m_output || m_opening) return 0;
        output = std::make_shared<iOSVideoOutput>();
        output->SetDelivery(m_deliver, m_user);
        // Published before the wait so that Close and CancelOpen can reach the output and cancel
        // it.
        m_opening = output;
        device = static_cast<uint32_t>(m_device);
        width = m_width;
        height = m_height;
        fps = m_fps;
        view = m_view;
    }
    // No lock is held while the open waits for the main thread and the first frame.
    const int ret = static_cast<int>(
        output->InitVideo(device, width, height, fps, reinterpret_cast<ILocalVideoView*>(static_cast<uintptr_t>(view))));
    std::lock_guard<std::mutex> lock(m_state);
    m_opening.reset();
    if (ret == 0) {
        m_openDevice = static_cast<int32_t>(output->dwOutDeviceId.load());
        m_openFps = output->dwOutFps;
        m_openWidth = output->dwOutWidth;
        m_openHeight = output->dwOutHeight;
        m_openPixelFormat = output->outPixfmt;
        // CaptureControl reaches only m_output, so a switch changed during the wait is picked up
        // here.
        output->bNeedCapture = m_switch;
        m_output = output;
    }
    MediaCoreLog("video init finish: %dx%d, %dfps, fmt:%d, ret:%d", int(m_openWidth), int(m_openHeight),
                 int(m_openFps), int(m_openPixelFormat), ret);
    return ret;
}

// The view is a pointer carried as an integer and is read once by the next Open; an output already
// opening or open does not see the change.
void CiOSVideoCapture::SetPreview(uint64_t view, int32_t left, int32_t top, int32_t right, int32_t bottom,
                                  uint32_t reserved)
{
    std::lock_guard<std::mutex> lock(m_state);
    m_view = view;
    m_rect[0] = left;
    m_rect[1] = top;
    m_rect[2] = right;
    m_rect[3] = bottom;
    m_reserved = reserved;
}

int CiOSVideoCapture::CaptureControl(bool on)
{
    std::lock_guard<std::mutex> lock(m_state);
    // Remembered even with nothing open, since Open copies it to the new output.
    m_switch = on;
    if (m_output) m_output->CaptureControl(on);
    return 0;
}

void CiOSVideoCapture::Close()
{
    std::shared_ptr<iOSVideoOutput> output;
    {
        std::lock_guard<std::mutex> lock(m_state);
        m_switch = false;
        // Moved out under the lock but shut down outside it: UnInit waits for the frame in
        // progress, and a callback that called into this driver would otherwise block on m_state.
        output = std::move(m_output);
        if (m_opening) m_opening->Cancel();
    }
    if (output) output->UnInit();
}

void CiOSVideoCapture::SetDeviceNameOverride(const char* name)
{
    std::lock_guard<std::mutex> lock(m_state);
    // Null clears the override, and a name too long for the buffer is cut and still terminated.
    std::snprintf(m_nameOverride, sizeof(m_nameOverride), "%s", name ? name : "");
}

void CiOSVideoCapture::SetSlot(uint32_t slot)
{
    std::lock_guard<std::mutex> lock(m_state);
    m_slot = slot;
}

void CiOSVideoCapture::SetStoredValues(uint32_t option42, uint32_t option43)
{
    std::lock_guard<std::mutex> lock(m_state);
    m_stored42 = option42;
    m_stored43 = option43;
}

// Gives the index as requested, not the one opened: a request for the default camera reads -1
// here, while GetFormat reports 0 once it is open.
int32_t CiOSVideoCapture::GetRequestedIndex()
{
    std::lock_guard<std::mutex> lock(m_state);
    return m_device;
}

// Signals a waiting open and returns without waiting for it to end; unlike Close, it leaves an
// output that is already open running.
void CiOSVideoCapture::CancelOpen()
{
    std::lock_guard<std::mutex> lock(m_state);
    if (m_opening) m_opening->Cancel();
}
