// Display channels and their drivers.
#pragma once

#include <cstdint>
#include <mutex>

#include "coresdk/core/runtime/RefBase.h"
#include "coresdk/libmediashow/MediaShow.h"

// A channel reaches its display driver through this interface. CVideoChannelObject keeps a pointer
// of this base type, so the destructor has to be virtual for the concrete driver to be destroyed
// properly through it.
class CVideoShowBase {
public:
    virtual ~CVideoShowBase() = default;
    virtual int CheckLayout(uint32_t flag) = 0;
    virtual int Close() = 0;
    virtual int SetShowArea(const DOMS_CHANNEL_SHOWAREA& area) = 0;
    virtual int ShowFrame(const uint8_t* data, uint32_t length, uint32_t flags, uint32_t value1, uint32_t value2) = 0;
    // The reserved slots have default bodies, so a driver may leave them out, unlike the pure
    // virtual calls above.
    virtual void Reserved1() {}
    virtual int Reserved2() { return 0; }
    virtual int Reserved3() { return 0; }
};

class CiOSVideoShow : public CVideoShowBase {
public:
    void Open(uint32_t width, uint32_t height, uint32_t pixelFormat, uint32_t value, uint32_t displayFlag,
              int32_t userId);
    int CheckLayout(uint32_t flag) override;
    int Close() override;
    int SetShowArea(const DOMS_CHANNEL_SHOWAREA& area) override;
    // Copies the frame into an image the view keeps; the caller may reuse its buffer at once.
    int ShowFrame(const uint8_t* data, uint32_t length, uint32_t flags, uint32_t value1, uint32_t value2) override;

private:
    uint32_t m_width = 0, m_height = 0, m_pixelFormat = 0, m_value = 0, m_displayFlag = 0;
    // Stays at -1 until a user id is set; 0 is therefore distinguishable from unset.
    int32_t m_userId = -1;
    DOMS_CHANNEL_SHOWAREA m_area{};
};

class CVideoChannelObject : public RefBase {
public:
    CVideoChannelObject();
    void Release();

    std::mutex m_lock;
    CVideoShowBase* m_driver = nullptr;  // owned; none once released
    bool m_needLayout = false;
    bool m_hasShowArea = false;

protected:
    // Protected, so outside code cannot delete a channel or place one on the stack; its lifetime
    // runs through the RefBase count that sp holds.
    ~CVideoChannelObject() override;
};

sp<CVideoChannelObject> getVideoChannel(uint32_t channelId);
