// The receive side of the media transport: one buffer per user, frames
// reassembled from their packets, lost packets and frames found and asked for
// again, other users' resend requests answered from what is held, stream
// statistics, and play-out of complete frames to the owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "coresdk/core/protocol/centre/ProtocolCenterPeers.h"
#include "coresdk/core/runtime/CoreTypes.h"
#include "coresdk/core/runtime/MemoryPool.h"
#include "coresdk/media/stream/StreamBufferDefs.h"

class CDebugInfo;

// Loss report: ask `userId` for packet `index` (0xFFFF: the whole frame).
using StreamLossReportFunc = void (*)(const GUID& session, uint32_t streamIndex, uint32_t userId, uint32_t kind,
                                      uint32_t sequence, uint32_t index, void* context);
// Packet send: one media packet of `owner`'s stream to `target` (0: through the server).
using StreamPacketSendFunc = void (*)(const GUID& session, uint32_t streamIndex, uint32_t owner, uint32_t target,
                                      uint32_t flags, uint32_t timeStamp, uint32_t sequence, uint32_t index,
                                      uint32_t count, const uint8_t* data, uint32_t length, void* context);
// Play: one complete frame (video) or packet (audio) of `userId`.
using StreamPlayFunc = void (*)(uint32_t streamIndex, uint32_t userId, uint32_t flags, const uint8_t* data,
                                uint32_t length, uint8_t play, uint32_t timeStamp, void* context);
// Query: 0 when answered (the answer in *word). Asked during play-out with
// the user's buffer locked: it must not call back into the manager.
using StreamQueryFunc = int (*)(uint32_t streamIndex, uint32_t kind, uint32_t userId, uint32_t value, uint32_t* word,
                                void* context);

struct STREAM_VIDEO_PLAY_STATE {
    int32_t iPlaySeq;
    uint32_t dwPlayTs;
    uint32_t dwPlayTick;
    uint8_t bGap;
    int32_t iState;
    uint32_t dwStateTick;
    uint32_t dwAnchorTick;
    uint32_t dwAnchorTs;
    int32_t iDecodeDelay;
};

struct STREAM_AUDIO_PLAY_STATE {
    int32_t iPlaySeq;
    uint32_t dwPlayTs;
    uint32_t dwPlayTick;
    uint32_t dwAnchorTick;
    uint32_t dwAnchorTs;
    int32_t iState;
    uint32_t dwStateTick;
    uint8_t bSilence;
    int32_t iPlaySlot;
};

// One user's buffer. Every field is used with m_Mutex held; the two figures
// the getters read without it are atomic.
class CStreamBufferItem {
public:
    CStreamBufferItem() { Reset(); }
    virtual ~CStreamBufferItem() = default;

    // The fresh state of a buffer taken for a user.
    void Reset();

    std::mutex m_Mutex;
    // Set when the manager let the buffer go; a holder then finds it empty.
    bool m_bRemoved = false;
    int32_t m_iUserId = -1;
    uint32_t m_dwUserFlags = 0;  // bit 0: doubled buffer time
    SEQUENCE_ITEM* m_pFrames = nullptr;
    // The frames of the list by kind and sequence.
    std::unordered_map<uint64_t, SEQUENCE_ITEM*> m_FrameIndex;
    RESEND_REQUEST_ITEM* m_pLossList = nullptr;
    std::map<uint32_t, RESEND_REQUEST_ITEM*> m_PendingMap;
    uint32_t m_dwPendingSweep = 0;
    uint32_t m_dwLossSweep = 0;
    uint32_t m_dwFrameSweep = 0;
    int32_t m_iVideoFirst = -1;
    int32_t m_iVideoLast = -1;
    int32_t m_iAudioFirst = -1;
    int32_t m_iAudioLast = -1;
    STREAM_VIDEO_PLAY_STATE m_Video{};
    STREAM_AUDIO_PLAY_STATE m_Audio{};
    uint32_t m_dwStatTick = 0;
    uint32_t m_dwStatusTick = 0;
    std::atomic<uint32_t> m_dwNetworkStatus{0};
    uint32_t m_dwResendRing[5] = {0, 0, 0, 0, 0};
    uint32_t m_dwResendCounter = 0;
    uint32_t m_dwAvgResend = 0;
    std::atomic<uint32_t> m_dwLossRate{0};
    int32_t m_iVideoTimeBase = -1;
    uint32_t m_dwVideoTimeBaseTick = 0;
    int32_t m_iAudioTimeBase = -1;
    uint32_t m_dwAudioTimeBaseTick = 0;
};

class CStreamBufferMgr : public IStreamBufferMgr {
public:
    CStreamBufferMgr();
    ~CStreamBufferMgr() override;

    CStreamBufferMgr(const CStreamBufferMgr&) = delete;
    CStreamBufferMgr& operator=(const CStreamBufferMgr&) = delete;

    // ---- owner fields (may be set before or after Start). The loss-report,
    // packet-send and play callbacks are called with no manager lock held.
    void SetSessionGuid(const GUID& guid);
    void SetStreamIndex(uint32_t index) { m_dwStreamIndex.store(index); }
    uint32_t GetStreamIndex() const { return m_dwStreamIndex.load(); }
    void SetLocalUserId(int32_t userId) { m_iLocalUserId.store(userId); }
    int32_t GetLocalUserId() const { return m_iLocalUserId.load(); }
    void SetBaseBufferTime(uint32_t ms) { m_dwBaseBufferTime.store(ms); }
    void SetMinBufferTime(uint32_t ms) { m_dwMinBufferTime.store(ms); }
    uint32_t GetBaseBufferTime() const { return m_dwBaseBufferTime.load(); }
    uint32_t GetMinBufferTime() const { return m_dwMinBufferTime.load(); }
    void SetLossReportCallback(StreamLossReportFunc fn, void* context);
    void SetPacketSendCallback(StreamPacketSendFunc fn, void* context);
    void SetPlayCallback(StreamPlayFunc fn, void* context);
    void SetQueryCallback(StreamQueryFunc fn, void* context);

    // ---- life
    // 1. mode: STREAMBUF_MODE_* bits.
    int Start(uint32_t mode, int32_t localUserId, CDebugInfo* log);
    // Returns after every thread is joined and every entry under way has left.
    void Stop();
    bool IsRunning() const { return m_bRunning.load(); }

    // ---- users
    int AddUser(int32_t userId);
    int RemoveUser(int32_t userId);
    // Held shared: stays valid while held; check m_bRemoved under its mutex.
    std::shared_ptr<CStreamBufferItem> GetUserBuffer(int32_t userId);

    // ---- packets (IStreamBufferMgr)
    // A whole 3/80 packet; fromUserId is the peer link's user (0xFFFFFFFF: none).
    int OnReceiveMediaPacket(const uint8_t* pack, uint32_t length, uint32_t fromUserId) override;
    int OnRecvStreamPack(uint32_t userId, uint32_t flags, uint32_t timeStamp, uint32_t sequence, uint32_t packCount,
                         uint32_t packIndex, const uint8_t* data, uint32_t length) override;
    int OnRecvResendRequest(uint32_t owner, uint32_t requester, uint32_t flags, uint32_t sequence,
                            uint32_t packIndex) override;
    void OnRecvResendAck(uint32_t owner, uint32_t requester, uint32_t flags, uint32_t sequence,
                         uint32_t packIndex) override;
    void OnRecvPackLossAck(uint32_t owner, uint32_t result, uint32_t flags, uint32_t sequence,
                           uint32_t packIndex) override;
    int ResendPacket(uint32_t kind, uint32_t sequence, uint32_t packIndex) override;
    void ResetUserStream(uint32_t userId, uint32_t flags, uint32_t sequence) override;
    int GetLossRate(uint32_t userId) override;
    int GetNetworkStatus(uint32_t userId);
    void SetDebugSwitch(int index, bool on) override;
    bool GetDebugSwitch(int index) const;

    // ---- play-out setters
    void SetVideoTimeBase(uint32_t userId, uint32_t value) override;
    void SetAudioTimeBase(uint32_t userId, uint32_t value) override;
    void SetVideoDecodeDelay(uint32_t userId, int32_t ms);
    void SetAudioPlaySlot(uint32_t userId, int32_t slot);
    void MarkAudioStarved(uint32_t userId, bool set);
    void ResetAudioPlayState();

    // ---- one step at a time (STREAMBUF_MODE_MANUAL; also what the threads run)
    // One pass of the loss/resend thread over every user.
    void RunLossPass();
    // Pops one play item of the kind (4 audio, 2 video) and hands it to the
    // play callback; false when none waits.
    bool PlayOne(uint32_t kind);
    // The next play item of the kind, or null; free it with FreePlayItem.
    BUFFER_ITEM* PopPlayItem(uint32_t kind);
    void FreePlayItem(BUFFER_ITEM* item);

    // ---- figures
    static uint32_t GetBufferTime(uint32_t base, uint32_t status, uint32_t userFlags);
    // Counters: loss ACKs, resend ACKs, resend requests, packets received.
    uint32_t GetPackLossAckCount() const { return m_dwLossAckCount.load(); }
    uint32_t GetResendAckCount() const { return m_dwResendAckCount.load(); }
    uint32_t GetResendRequestCount() const { return m_dwRequestCount.load(); }
    uint32_t GetPacketCount() const { return m_dwPacketCount.load(); }

    // Results of the outdate test.
    enum { OUTDATE_WAIT = 1, OUTDATE_LATE = 2, OUTDATE_ONTIME = 3 };

private:
    // An entry of the manager's packet and control operations: Stop waits
    // until none is under way.
    struct Entry {
        explicit Entry(CStreamBufferMgr& mgr) : m(mgr)
        {
            m.m_nActive.fetch_add(1);
            ok = m.m_bRunning.load();
        }
        ~Entry() { m.m_nActive.fetch_sub(1); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        CStreamBufferMgr& m;
        bool ok = false;
    };
    struct Outgoing {
        std::vector<BUFFER_ITEM*> items;
    };
    struct PassLists {
        std::vector<BUFFER_ITEM*> play;
        std::vector<BUFFER_ITEM*> loss;
        std::vector<SEQUENCE_ITEM*> frames;
        std::vector<RESEND_REQUEST_ITEM*> requests;
    };
    struct Callbacks {
        StreamLossReportFunc loss = nullptr;
        void* lossCtx = nullptr;
        StreamPacketSendFunc send = nullptr;
        void* sendCtx = nullptr;
        StreamPlayFunc play = nullptr;
        void* playCtx = nullptr;
        StreamQueryFunc query = nullptr;
        void* queryCtx = nullptr;
        GUID session{};
    };

    Callbacks GetCallbacks();
    void Debug(int sw, const char* format, ...) __attribute__((format(printf, 3, 4)));
    std::shared_ptr<CStreamBufferItem> FindOrMakeUser(int32_t userId);
    void ReleaseItemContents(CStreamBufferItem& item, PassLists* later);

    // records
    SEQUENCE_ITEM* NewFrame();
    void FreeFrame(SEQUENCE_ITEM* frame);
    char* NewPackBuffer();
    RESEND_REQUEST_ITEM* NewRequest();
    void FreeRequest(RESEND_REQUEST_ITEM* req) { m_RequestPool.PushItem(req); }
    BUFFER_ITEM* NewBufferItem();
    void FreeBufferItem(BUFFER_ITEM* item);
    static SEQUENCE_ITEM* FindFrame(const CStreamBufferItem& item, uint32_t kind, uint32_t seq);
    static RESEND_REQUEST_ITEM* FindLossRecord(const CStreamBufferItem& item, uint32_t kind, uint32_t seq);
    static RESEND_REQUEST_ITEM* FindPendingRecord(const CStreamBufferItem& item, uint32_t requester, uint32_t kind,
                                                  uint32_t seq);
    static void UnlinkFrame(CStreamBufferItem& item, SEQUENCE_ITEM* frame);
    static void UnlinkLoss(CStreamBufferItem& item, RESEND_REQUEST_ITEM* req);

    // intake and loss detection (item locked)
    void DetectLoss(CStreamBufferItem& item, SEQUENCE_ITEM* frame, uint32_t index, bool newer, Outgoing& out);
    void ReportLoss(CStreamBufferItem& item, SEQUENCE_ITEM* frame, uint32_t kind, uint32_t seq, uint32_t index,
                    uint32_t count, bool immediate, Outgoing& out);
    void MarkArrival(CStreamBufferItem& item, SEQUENCE_ITEM* frame, uint32_t index, bool resent);
    void ServeOnResend(CStreamBufferItem& item, SEQUENCE_ITEM* frame, uint32_t index, Outgoing& out);
    void QueueResend(Outgoing& out, uint32_t target, uint32_t flags, const SEQUENCE_ITEM& frame, uint32_t index);
    void QueueLossReport(Outgoing& out, uint32_t user, uint32_t kind, uint32_t seq, uint32_t index);
    void Flush(uint32_t owner, Outgoing& out);

    // loss thread (item locked)
    void SweepFrames(CStreamBufferItem& item, uint32_t now, PassLists& lists);
    void SweepPending(CStreamBufferItem& item, uint32_t now, PassLists& lists);
    void SweepLossList(CStreamBufferItem& item, uint32_t now, PassLists& lists);
    void ResendPass(CStreamBufferItem& item, uint32_t now, PassLists& lists);
    void UpdateStatistics(CStreamBufferItem& item, uint32_t now);

    // play-out (item locked)
    int CheckOutdate(CStreamBufferItem& item, const SEQUENCE_ITEM& frame, uint32_t now);
    void PlayoutStep(CStreamBufferItem& item, uint32_t kind, bool starved, uint32_t now, PassLists& lists);
    SEQUENCE_ITEM* FindFirstVideoFrame(CStreamBufferItem& item, bool haveAudioClock, uint32_t audioClock,
                                       PassLists& lists);
    bool CheckVideoTime(CStreamBufferItem& item, const SEQUENCE_ITEM& frame, uint32_t now);
    bool HoldAudioForVideo(CStreamBufferItem& item, const SEQUENCE_ITEM& frame, uint32_t now);
    void DeliverFrame(CStreamBufferItem& item, const SEQUENCE_ITEM& frame, uint8_t play, PassLists& lists);
    void PlayThread(uint32_t kind);
    void LossThread();

    friend class CStreamBufferMgrTestPeer;

    std::mutex m_OwnerMutex;
    Callbacks m_Callbacks;
    std::atomic<uint32_t> m_dwStreamIndex{0};
    std::atomic<uint32_t> m_dwMode{0};
    std::atomic<int32_t> m_iLocalUserId{-1};
    std::atomic<uint32_t> m_dwBaseBufferTime{800};
    std::atomic<uint32_t> m_dwMinBufferTime{0};

    std::mutex m_StarvedMutex;
    int32_t m_StarvedUsers[10];

    std::mutex m_MapMutex;
    std::map<int32_t, std::shared_ptr<CStreamBufferItem>> m_UserMap;

    std::mutex m_AudioQueueMutex;
    BUFFER_ITEM* m_pAudioHead = nullptr;
    BUFFER_ITEM* m_pAudioTail = nullptr;
    std::mutex m_VideoQueueMutex;
    BUFFER_ITEM* m_pVideoHead = nullptr;
    BUFFER_ITEM* m_pVideoTail = nullptr;

    std::mutex m_StartMutex;
    std::atomic<bool> m_bRunning{false};
    std::atomic<int> m_nActive{0};
    std::thread m_LossThread;
    std::thread m_AudioThread;
    std::thread m_VideoThread;

    // The item pool outlives the manager while a held buffer needs it.
    std::shared_ptr<CMemoryPool<CStreamBufferItem>> m_ItemPool;
    CMemoryPool<SEQUENCE_ITEM> m_FramePool;
    CMemoryPool<char> m_PackPool{true};
    CMemoryPool<BUFFER_ITEM> m_BufferPool;
    CMemoryPool<RESEND_REQUEST_ITEM> m_RequestPool;

    std::atomic<CDebugInfo*> m_pLog{nullptr};
    std::atomic<uint8_t> m_bDebug[6];
    std::atomic<uint32_t> m_dwLossAckCount{0};
    std::atomic<uint32_t> m_dwResendAckCount{0};
    std::atomic<uint32_t> m_dwRequestCount{0};
    std::atomic<uint32_t> m_dwPacketCount{0};
};
