/*
 * Keeps a process-wide map of display channels and turns frames into pictures for the
 * application's views. DOMS_Init starts a thread that makes a layout check on new channels;
 * DOMS_OpenChannel adds a channel with its driver, and a show area then gives it a view.
 * DOMS_ShowFrame finds the channel, locks it and lets the driver copy the pixels, work out the
 * orientation and post the result to the main loop. Where locks nest, the order is lifecycle,
 * mapLock, then the channel's own lock. DOMS_Release stops the thread before it empties the map.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "coresdk/libmediashow/VideoShow.h"
#include "platform/core/main_loop.h"
#include "platform/graphics/picture.h"
#include "platform/media/capture.h"
#include "platform/ui/view.h"

namespace {

// The atomics are read without a lock by the entries and the display thread. lifecycle keeps
// DOMS_Init and DOMS_Release from overlapping, and callbackLock keeps each callback paired with
// its user pointer.
struct MediaShowModule {
    std::atomic<bool> initialised{false};
    std::atomic<bool> stop{false};
    std::mutex lifecycle;
    std::thread display;
    std::mutex mapLock;  // lives for the process
    std::map<uint32_t, sp<CVideoChannelObject>> channels;
    std::atomic<uint32_t> nextId{0};
    std::atomic<uint32_t> displayFlag{0};
    std::atomic<int32_t> acceptedFormat{-1};
    std::mutex callbackLock;
    void* eventCb = nullptr;
    void* eventUser = nullptr;
    void* logCb = nullptr;
    void* logUser = nullptr;
};

// The object is never deleted, so the map and its locks remain usable while other static objects
// are being destroyed at exit.
MediaShowModule& S()
{
    static MediaShowModule* s = new MediaShowModule;
    return *s;
}
// The channel map exists from process start.
[[maybe_unused]] MediaShowModule& g_showAtStart = S();

// Degrees of the last upright or sideways device position, used while the device lies flat or its
// position is unknown. It is shared by all channels.
std::atomic<int> g_lastRotation{0};

void mediaShowThreadProc()
{
    while (!S().stop) {
        {
            std::lock_guard<std::mutex> lock(S().mapLock);
            for (auto& [id, channel] : S().channels) {
                sp<CVideoChannelObject> hold = channel;
                std::lock_guard<std::mutex> c(hold->m_lock);
                // The check waits until a show area has been set. Clearing the flag first keeps
                // later passes from repeating it.
                if (hold->m_needLayout && hold->m_hasShowArea && hold->m_driver) {
                    hold->m_needLayout = false;
                    hold->m_driver->CheckLayout(0);
                }
            }
        }
        // Ten short sleeps make a pause of about 100 ms but let a stop be noticed after about 10
        // ms, which bounds the join in DOMS_Release.
        for (int i = 0; i < 10 && !S().stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// Adds the frame's rotation to the device's and maps the sum to an orientation code. For example,
// flags 8 and 16 on an upside-down device give 270 + 180 = 450, which is 90 after the modulo, and
// mirrored that is code 6.
int32_t imageOrientationForFlags(uint32_t flags)
{
    int rotation = 0;
    // The bits are tested in this order, so if several are set the smallest rotation wins.
    if (flags & 2) rotation = 90;
    else if (flags & 4) rotation = 180;
    else if (flags & 8) rotation = 270;
    // Flag 32 leaves the device out: its position is neither added nor remembered.
    if (!(flags & 32)) {
        int device;
        switch (plat::currentDeviceOrientation()) {
        case plat::DeviceOrientation::Portrait: device = 0; break;
        case plat::DeviceOrientation::PortraitUpsideDown: device = 180; break;
        case plat::DeviceOrientation::LandscapeLeft: device = 90; break;
        case plat::DeviceOrientation::LandscapeRight: device = 270; break;
        default: device = g_lastRotation; break;
        }
        g_lastRotation = device;
        rotation += device;
    }
    const bool mirrored = flags & 16;
    // The mirrored code is not simply the plain one plus 4: 90 degrees goes from 3 to 6 and 270
    // from 2 to 7, as mirroring swaps the direction of a quarter turn.
    switch (rotation % 360) {
    case 90: return mirrored ? 6 : 3;
    case 180: return mirrored ? 5 : 1;
    case 270: return mirrored ? 7 : 2;
    default: return mirrored ? 4 : 0;
    }
}

// --- driver ---------------------------------------------------------------------------

void CiOSVideoShow::Open(uint32_t width, uint32_t height, uint32_t pixelFormat, uint32_t value, uint32_t displayFlag,
                         int32_t userId)
{
    m_width = width;
    m_height = height;
    m_pixelFormat = pixelFormat;
    m_value = value;
    m_displayFlag = displayFlag;
    m_userId = userId;
}

int CiOSVideoShow::CheckLayout(uint32_t flag) { return (m_area.hView && flag) ? 0 : 2; }

int CiOSVideoShow::Close()
{
    // Without a view address ShowFrame draws nothing more. Pictures already posted carry their own
    // copy of the address and still run.
    m_area.hView = 0;
    return 0;
}

int CiOSVideoShow::SetShowArea(const DOMS_CHANNEL_SHOWAREA& area)
{
    m_area = area;
    return 0;
}

// Runs under the channel's lock, taken by DOMS_ShowFrame, so the area and the driver cannot change
// during the copy.
int CiOSVideoShow::ShowFrame(const uint8_t* data, uint32_t length, uint32_t flags, uint32_t, uint32_t)
{
    if (!m_area.hView || m_width == 0 || m_height == 0) return 2;
    // Computed in 64 bits because 65536 * 65536 * 4 would wrap to 0 in 32 and let a short buffer
    // through. A 4 by 2 frame needs 32 bytes.
    const uint64_t need = uint64_t(m_width) * m_height * 4;
    if (!data || length < need) return DOMS_ERR_BAD_ARGUMENT;
    // Checked before the casts to int below.
    if (m_width > plat::Picture::kMaxDimension || m_height > plat::Picture::kMaxDimension) return DOMS_ERR_BAD_ARGUMENT;
    auto picture = plat::Picture::fromBGRA(data, static_cast<int>(m_width), static_cast<int>(m_height),
                                           static_cast<size_t>(m_width) * 4);
    if (!picture) return DOMS_ERR_BAD_ARGUMENT;
    // Worked out now and not on the main thread, so the picture keeps the device position of the
    // moment the frame came.
    const int orientation = imageOrientationForFlags(flags);
    auto* view = reinterpret_cast<plat::ImageView*>(static_cast<uintptr_t>(m_area.hView));
    // The picture owns its pixels, so the caller's buffer is free once this returns. The view is a
    // bare address and has to live until the main loop has run the post.
    plat::MainLoop::main().post([view, picture = std::move(*picture), orientation]() mutable {
        view->setImage(std::move(picture), orientation);
    });
    return 0;
}

// --- channel --------------------------------------------------------------------------

CVideoChannelObject::CVideoChannelObject() = default;

CVideoChannelObject::~CVideoChannelObject() { delete m_driver; }

// Taking the lock waits for a frame in progress. A caller that looked the channel up earlier then
// finds no driver and draws nothing.
void CVideoChannelObject::Release()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_driver) {
        m_driver->Close();
        delete m_driver;
        m_driver = nullptr;
    }
}

// Takes mapLock itself, so it must not be called with that lock held. The lock is free again on
// return, before the caller locks the channel.
sp<CVideoChannelObject> getVideoChannel(uint32_t channelId)
{
    std::lock_guard<std::mutex> lock(S().mapLock);
    auto it = S().channels.find(channelId);
    return it == S().channels.end() ? sp<CVideoChannelObject>() : it->second;
}

// --- entries --------------------------------------------------------------------------

int32_t DOMS_GetLibraryInfo(uint32_t* major, uint32_t* minor, char* text, uint32_t size)
{
    if (major) *major = 6;
    if (minor) *minor = 1;
    if (text && size) std::snprintf(text, size, "%s %s", "Jun  2 2016", "14:39:08");
    return 0;
}

int32_t DOMS_SetCallback(void* callback, void* user)
{
    std::lock_guard<std::mutex> lock(S().callbackLock);
    S().eventCb = callback;
    S().eventUser = user;
    return 0;
}

int32_t DOMS_SetLogCallback(uint32_t flag, void* callback, void* user)
{
    // Other flag values are accepted but change nothing.
    if (flag != 0) return 0;
    std::lock_guard<std::mutex> lock(S().callbackLock);
    S().logCb = callback;
    S().logUser = user;
    return 0;
}

int32_t DOMS_Init(uint32_t)
{
    std::lock_guard<std::mutex> lock(S().lifecycle);
    if (S().initialised) return 0;
    // Must be cleared before the thread starts, or its loop would end at once. A second DOMS_Init
    // returns 0 above and starts no second thread.
    S().stop = false;
    if (!S().display.joinable()) S().display = std::thread(mediaShowThreadProc);
    S().initialised = true;
    return 0;
}

// The log callback, the accepted pixel format and the next channel id are left as they are and
// carry over into the next DOMS_Init.
int32_t DOMS_Release()
{
    std::lock_guard<std::mutex> lock(S().lifecycle);
    if (!S().initialised) return DOMS_ERR_NOT_INIT;
    S().initialised = false;
    S().stop = true;
    // Joined before mapLock is taken: the thread takes that lock on each pass, so joining while
    // holding it could deadlock.
    if (S().display.joinable()) S().display.join();
    {
        std::lock_guard<std::mutex> m(S().mapLock);
        for (auto& [id, channel] : S().channels) channel->Release();
        S().channels.clear();
    }
    S().displayFlag = 0;
    S().stop = false;
    std::lock_guard<std::mutex> c(S().callbackLock);
    S().eventCb = nullptr;
    S().eventUser = nullptr;
    return 0;
}

int32_t DOMS_CheckPixelFormat(int32_t pixelFormat)
{
    // A refused format leaves the one accepted earlier in place.
    if (pixelFormat != 1) return DOMS_ERR_UNSUPPORTED;
    S().acceptedFormat = pixelFormat;
    return 0;
}

int32_t DOMS_OpenChannel(uint32_t width, uint32_t height, uint32_t pixelFormat, uint32_t value, int32_t userId,
                         uint32_t* channelId)
{
    // Written before any check, so a failed open does not leave an old id in the caller's
    // variable.
    if (channelId) *channelId = 0xFFFFFFFFu;
    if (!S().initialised) return DOMS_ERR_NOT_INIT;
    sp<CVideoChannelObject> channel(new CVideoChannelObject);
    auto* driver = new CiOSVideoShow;
    std::lock_guard<std::mutex> lock(S().mapLock);
    // The counter only goes up, so the id of a closed channel does not soon come to mean another
    // one.
    const uint32_t id = S().nextId++;
    if (channelId) *channelId = id;
    // The display flag is read once here; setting the option later affects only channels opened
    // after that.
    driver->Open(width, height, pixelFormat, value, S().displayFlag, userId);
    {
        std::lock_guard<std::mutex> c(channel->m_lock);
        channel->m_driver = driver;
        channel->m_needLayout = true;
    }
    S().channels[id] = channel;
    return 0;
}

int32_t DOMS_CloseChannel(uint32_t channelId)
{
    if (!S().initialised) return DOMS_ERR_NOT_INIT;
    sp<CVideoChannelObject> channel;
    {
        std::lock_guard<std::mutex> lock(S().mapLock);
        auto it = S().channels.find(channelId);
        if (it == S().channels.end()) return DOMS_ERR_NO_CHANNEL;
        channel = it->second;
        S().channels.erase(it);
        // Done with mapLock held, so the close also waits for a frame that is being copied on this
        // channel.
        channel->Release();
    }
    return 0;
}

int32_t DOMS_ShowFrame(uint32_t channelId, const uint8_t* data, uint32_t length, uint32_t flags, uint32_t value1,
                       uint32_t value2)
{
    if (!S().initialised) return DOMS_ERR_NOT_INIT;
    sp<CVideoChannelObject> channel = getVideoChannel(channelId);
    if (!channel.get()) return DOMS_ERR_NO_CHANNEL;
    std::lock_guard<std::mutex> lock(channel->m_lock);
    // The driver's result is dropped: a short frame or a missing view still returns 0 to the
    // caller. mapLock is not held here, so a slow copy does not block other channels' lookups.
    if (channel->m_driver) channel->m_driver->ShowFrame(data, length, flags, value1, value2);
    return 0;
}

// Each type has its own length rule: the pixel format needs at least 4 bytes, the display flag
// exactly 4, the show area at least 32. Unknown types return 0, but only after the buffer check.
int32_t DOMS_MediaShowOption(uint32_t type, void* buffer, uint32_t length)
{
    if (!buffer || length < 1) return DOMS_ERR_BAD_ARGUMENT;
    auto* b = static_cast<uint8_t*>(buffer);
    switch (type) {
    case DOMS_OPTION_PIXEL_FORMAT: {
        if (length < 4) return DOMS_ERR_BAD_ARGUMENT;
        const int32_t v = S().acceptedFormat;
        std::memcpy(b, &v, 4);
        return 0;
    }
    case DOMS_OPTION_DISPLAY_FLAG: {
        if (length != 4) return DOMS_ERR_BAD_ARGUMENT;
        uint32_t v;
        std::memcpy(&v, b, 4);
        S().displayFlag = v;
        return 0;
    }
    case DOMS_OPTION_SHOWAREA: {
        if (length < sizeof(DOMS_CHANNEL_SHOWAREA)) return DOMS_ERR_BAD_ARGUMENT;
        DOMS_CHANNEL_SHOWAREA area;
        // Copied out because the caller's buffer need not be aligned. The structure's own cbSize
        // is checked as well as the length.
        std::memcpy(&area, b, sizeof(area));
        if (area.cbSize < sizeof(area)) return DOMS_ERR_BAD_ARGUMENT;
        sp<CVideoChannelObject> channel = getVideoChannel(area.dwChannelId);
        // An unknown channel is no error here, unlike in DOMS_ShowFrame.
        if (!channel.get()) return 0;
        std::lock_guard<std::mutex> lock(channel->m_lock);
        if (channel->m_driver) channel->m_driver->SetShowArea(area);
        // Lets the display thread make its pending layout check.
        channel->m_hasShowArea = true;
        return 0;
    }
    default: return 0;
    }
}
