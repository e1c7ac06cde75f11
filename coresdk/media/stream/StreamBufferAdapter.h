// The stream buffer manager of the media side as the control centre runs it:
// the factory's default product.
#pragma once

#include "coresdk/media/stream/StreamBufferControl.h"
#include "coresdk/media/stream/StreamBufferMgr.h"

// Passes each call straight to the CStreamBufferMgr it owns, so state, locking and result codes
// are the manager's. Where the manager takes user ids signed, they are cast to int32_t with the
// same bits, and it casts them back when it reports. The callbacks should be in place before
// Start, since the loss thread may report as soon as it runs.
class CStreamBufferAdapter : public IStreamBufferControl {
public:
    CStreamBufferAdapter() = default;
    // The manager's own destructor stops as well; the second Stop finds it not running and returns
    // at once.
    ~CStreamBufferAdapter() override { m_Mgr.Stop(); }

    // Gives access to operations outside this interface, such as RunLossPass in manual mode. The
    // reference is good only while the adapter lives.
    CStreamBufferMgr& Manager() { return m_Mgr; }

    // IStreamBufferControl
    void SetLocalUserId(uint32_t userId) override { m_Mgr.SetLocalUserId(static_cast<int32_t>(userId)); }
    void SetSessionGuid(const GUID& guid) override { m_Mgr.SetSessionGuid(guid); }
    // The manager's result, 0 for an unknown user, is dropped here.
    void RemoveUser(uint32_t userId) override { m_Mgr.RemoveUser(static_cast<int32_t>(userId)); }
    void ClearCallbacks() override;
    void SetCallbacks(const STREAM_BUFFER_CALLBACKS& callbacks) override;
    void SetStreamIndex(uint32_t index) override { m_Mgr.SetStreamIndex(index); }
    void SetBufferTimes(uint32_t minMs, uint32_t baseMs) override
    {
        // The minimum also delays resend requests: with 100 the first one waits 120 ms.
        m_Mgr.SetMinBufferTime(minMs);
        m_Mgr.SetBaseBufferTime(baseMs);
    }
    // Returns 1 even if the manager already runs; the new mode and user id are then ignored.
    int Start(uint32_t mode, uint32_t localUserId) override;
    void Stop() override { m_Mgr.Stop(); }

    // IStreamBufferMgr
    int OnReceiveMediaPacket(const uint8_t* pack, uint32_t length, uint32_t fromUserId) override
    {
        return m_Mgr.OnReceiveMediaPacket(pack, length, fromUserId);
    }
    int OnRecvStreamPack(uint32_t userId, uint32_t flags, uint32_t timeStamp, uint32_t sequence,
                         uint32_t pieceCount, uint32_t pieceIndex, const uint8_t* data, uint32_t length) override
    {
        return m_Mgr.OnRecvStreamPack(userId, flags, timeStamp, sequence, pieceCount, pieceIndex, data, length);
    }
    int OnRecvResendRequest(uint32_t source, uint32_t requester, uint32_t flags, uint32_t sequence,
                            uint32_t pieceIndex) override
    {
        return m_Mgr.OnRecvResendRequest(source, requester, flags, sequence, pieceIndex);
    }
    void OnRecvResendAck(uint32_t source, uint32_t ackUserId, uint32_t flags, uint32_t sequence,
                         uint32_t pieceIndex) override
    {
        m_Mgr.OnRecvResendAck(source, ackUserId, flags, sequence, pieceIndex);
    }
    void OnRecvPackLossAck(uint32_t source, uint32_t result, uint32_t flags, uint32_t sequence,
                           uint32_t pieceIndex) override
    {
        m_Mgr.OnRecvPackLossAck(source, result, flags, sequence, pieceIndex);
    }
    void ResetUserStream(uint32_t userId, uint32_t kind, uint32_t sequence) override
    {
        m_Mgr.ResetUserStream(userId, kind, sequence);
    }
    int ResendPacket(uint32_t kind, uint32_t sequence, uint32_t pieceIndex) override
    {
        return m_Mgr.ResendPacket(kind, sequence, pieceIndex);
    }
    // A user without a buffer reads as 100.
    int GetLossRate(uint32_t userId) override { return m_Mgr.GetLossRate(userId); }
    void SetDebugSwitch(int index, bool on) override { m_Mgr.SetDebugSwitch(index, on); }
    // The first value holds until the stream is reset; later calls change nothing.
    void SetVideoTimeBase(uint32_t userId, uint32_t timeStamp) override { m_Mgr.SetVideoTimeBase(userId, timeStamp); }
    void SetAudioTimeBase(uint32_t userId, uint32_t timeStamp) override { m_Mgr.SetAudioTimeBase(userId, timeStamp); }

private:
    CStreamBufferMgr m_Mgr;
};
