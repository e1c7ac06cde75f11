// The video call between the local user and one peer: requests, replies,
// start and finish go to the server as 1/70 events; the server's events set
// the call state and reach the application (callback kind 12). During a
// call the remote-assist input events travel as system command 24.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "coresdk/core/room/ServiceSender.h"

// Receives input-event records of 32 bytes.
class IHookEventDeleage {
public:
    virtual ~IHookEventDeleage() = default;
    virtual void OnHookEvent(const uint8_t* record) = 0;
    virtual void OnHookIdle() {}
};

class CRemoteAssistHelper : public IHookEventDeleage {
public:
    virtual int SendHookData(const uint8_t* data, uint32_t length) = 0;
};

struct VIDEO_CALL_STATE {
    int32_t nLocalUserId = -1;
    int32_t nCallerId = -1;
    int32_t nPeerId = -1;
    uint32_t dwFlags = 0;
    bool bActive = false;
};

class CVideoCallHelper : public CRemoteAssistHelper {
public:
    static constexpr uint32_t MAX_TEXT = 1024;
    static constexpr uint32_t EVENT_REQUEST = 1;
    static constexpr uint32_t EVENT_REPLY = 2;
    static constexpr uint32_t EVENT_START = 3;
    static constexpr uint32_t EVENT_FINISH = 4;
    static constexpr uint32_t FLAG_PEER_SENDS = 0x100;
    static constexpr uint32_t FLAG_CALLER_SENDS = 0x200;
    using EventSink = std::function<void(uint32_t eventType, uint32_t userId, uint32_t errorCode, uint32_t flags,
                                         uint32_t param, const char* text)>;

    CVideoCallHelper();
    ~CVideoCallHelper() override = default;

    void SetSender(IServiceSender* sender);
    void SetLocalUserId(int32_t userId);
    void SetViewOffset(int32_t x, int32_t y);
    // Where the server's events go (default: the callback helper).
    void SetEventSink(EventSink sink);
    // Back to no call (link close, logout).
    void ResetCallState();
    VIDEO_CALL_STATE GetState();

    // 0 sent; 208 before login, 21 for user -1 or an unknown event, 440 for a
    // request during a call. The text is cut to 1024 bytes on a character
    // boundary.
    int VideoCallControl(uint32_t eventType, uint32_t userId, uint32_t errorCode, uint32_t flags, uint32_t param,
                         const char* text, uint32_t length);
    // A 1/70 from the server (whole packet); a short one is dropped.
    void OnVideoCallEvent(const uint8_t* pack, uint32_t length);

    void OnHookEvent(const uint8_t* record) override;
    int SendHookData(const uint8_t* data, uint32_t length) override;

private:
    std::mutex m_Mutex;
    int32_t m_nOffsetX = 0;
    int32_t m_nOffsetY = 0;
    IServiceSender* m_pSender = nullptr;
    VIDEO_CALL_STATE m_State;
    EventSink m_Sink;
};
