/*
 * Tracks one video call and carries its events both ways. VideoCallControl checks and sends the
 * application's events, OnVideoCallEvent applies the server's events to m_State and hands them to
 * the sink, and SendHookData uses that state to decide whether input records may go to the peer.
 * One mutex guards all members; the sender and the sink are copied under it and called after it is
 * released. The local user id must be set before VideoCallControl accepts anything.
 */
#include "coresdk/core/room/VideoCallHelper.h"

#include <cstring>
#include <string>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"

CVideoCallHelper::CVideoCallHelper()
{
    m_Sink = [](uint32_t e, uint32_t u, uint32_t err, uint32_t f, uint32_t p, const char* t) {
        g_DerOdudCallbackHelper.OnVideoCallEventCallBack(e, u, err, f, p, t);
    };
}

void CVideoCallHelper::SetSender(IServiceSender* sender)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_pSender = sender;
}

void CVideoCallHelper::SetLocalUserId(int32_t userId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_State.nLocalUserId = userId;
}

void CVideoCallHelper::SetViewOffset(int32_t x, int32_t y)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_nOffsetX = x;
    m_nOffsetY = y;
}

void CVideoCallHelper::SetEventSink(EventSink sink)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Sink = std::move(sink);
}

// The local user id, the sender and the view offset are kept; only the call itself is forgotten.
void CVideoCallHelper::ResetCallState()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_State.nCallerId = -1;
    m_State.nPeerId = -1;
    m_State.dwFlags = 0;
    m_State.bActive = false;
}

VIDEO_CALL_STATE CVideoCallHelper::GetState()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_State;
}

int CVideoCallHelper::VideoCallControl(uint32_t eventType, uint32_t userId, uint32_t errorCode, uint32_t flags,
                                       uint32_t param, const char* text, uint32_t length)
{
    IServiceSender* sender;
    int32_t local;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_State.nLocalUserId == -1) return 208;
        if (userId == 0xFFFFFFFFu) return 21;
        switch (eventType) {
        // Takes effect at once, without waiting for the server, so a new request is accepted right
        // after. The peer id is left as it is here.
        case EVENT_FINISH: m_State.bActive = false; break;
        // The peer is noted already, but bActive turns true only with the server's start event, so
        // a second request before that is not refused with 440. A request carries no error,
        // whatever the caller passed.
        case EVENT_REQUEST:
            if (m_State.bActive) return 440;
            m_State.nPeerId = static_cast<int32_t>(userId);
            errorCode = 0;
            break;
        case EVENT_REPLY: break;
        default: return 21;
        }
        sender = m_pSender;
        local = m_State.nLocalUserId;
    }
    if (text == nullptr) length = 0;
    // n may be below 1024: a two-byte character that starts at byte 1023 is left out whole, which
    // gives 1023.
    const uint32_t n = static_cast<uint32_t>(Gb18030CutLength(text, length, MAX_TEXT));
    std::string cut(text ? text : "", n);
    if (sender != nullptr)
        sender->SendVideoCallEvent(static_cast<uint16_t>(eventType), static_cast<uint32_t>(local), userId, errorCode,
                                   flags, param, n, cut.c_str());
    return 0;
}

void CVideoCallHelper::OnVideoCallEvent(const uint8_t* pack, uint32_t length)
{
    // The fixed part is 29 bytes, with the text length at 27 and the text from 29. This check also
    // keeps length - 29 below from wrapping; a packet of 40 bytes can hold at most 11 bytes of
    // text.
    if (pack == nullptr || length < 29) return;
    const uint32_t src = ReadU32(pack + 5), user = ReadU32(pack + 9), error = ReadU32(pack + 13);
    const uint32_t flags = ReadU32(pack + 17), param = ReadU32(pack + 21);
    const uint16_t event = ReadU16(pack + 25);
    uint32_t textLen = ReadU16(pack + 27);
    if (textLen > length - 29) return;
    if (textLen > 1199) textLen = 1199;
    // The copy supplies the terminating NUL, which the packet need not have.
    std::string text(reinterpret_cast<const char*>(pack + 29), textLen);
    EventSink sink;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        switch (event) {
        case EVENT_REQUEST: m_State.nPeerId = static_cast<int32_t>(user); break;
        case EVENT_REPLY:
            // A refusal clears the peer; an accepting reply changes nothing until the start event
            // arrives.
            if (error != 0) m_State.nPeerId = -1;
            break;
        case EVENT_START:
            m_State.bActive = true;
            m_State.dwFlags = flags;
            m_State.nCallerId = static_cast<int32_t>(src);
            m_State.nPeerId = static_cast<int32_t>(user);
            break;
        case EVENT_FINISH:
            m_State.nPeerId = -1;
            m_State.bActive = false;
            break;
        default: break;
        }
        // Copied so that it runs without the lock: the application may call back into this object
        // from the event.
        sink = m_Sink;
    }
    if (sink) sink(event, user, error, flags, param, text.c_str());
}

// Works on a copy, as the caller's 32 bytes are const. In a record of type 0 the two 64-bit values
// at 4 and 12 are moved by the view offset: 250 with an x offset of 100 becomes 350. They go
// through memcpy because offset 4 is not aligned for them.
void CVideoCallHelper::OnHookEvent(const uint8_t* record)
{
    if (record == nullptr) return;
    uint8_t r[32];
    std::memcpy(r, record, sizeof(r));
    if (ReadU32(r) == 0) {
        int32_t x, y;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            x = m_nOffsetX;
            y = m_nOffsetY;
        }
        int64_t a, b;
        std::memcpy(&a, r + 4, 8);
        std::memcpy(&b, r + 12, 8);
        a += x;
        b += y;
        std::memcpy(r + 4, &a, 8);
        std::memcpy(r + 12, &b, 8);
    }
    SendHookData(r, sizeof(r));
}

int CVideoCallHelper::SendHookData(const uint8_t* data, uint32_t length)
{
    IServiceSender* sender;
    VIDEO_CALL_STATE st;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        sender = m_pSender;
        st = m_State;
    }
    // With neither flag set both sides may send. FLAG_PEER_SENDS limits sending to the peer,
    // FLAG_CALLER_SENDS to the caller.
    if ((st.dwFlags & FLAG_PEER_SENDS) != 0 && st.nLocalUserId != st.nPeerId) return -1;
    if ((st.dwFlags & FLAG_CALLER_SENDS) != 0 && st.nLocalUserId != st.nCallerId) return -1;
    // The length travels in 16 bits, so anything longer is refused rather than cut by the cast.
    if (sender == nullptr || st.nPeerId == -1 || length > 0xFFFF) return -1;
    return sender->SendUserDefine(static_cast<uint32_t>(st.nLocalUserId), static_cast<uint32_t>(st.nPeerId), 24, 0, 0,
                                  static_cast<uint16_t>(length), data);
}
