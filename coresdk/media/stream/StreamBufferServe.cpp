// Answering other users' resend requests from held frames, the
// acknowledgements, resends of the local user's frames, and the statistics
// of each user's stream.
#include <algorithm>
#include <cstring>

#include "coresdk/core/runtime/Platform.h"
#include "coresdk/media/stream/StreamBufferMgr.h"

namespace {

// Answers resend requests for a user's stream and measures how well that stream arrives. A request
// is served from held frames, passed on as a loss report, or remembered in m_PendingMap, so that
// ServeOnResend can forward a packet that turns up later. Acknowledgements close slots in those
// records or mark this client's own loss records as given up, which later requests then see.
// UpdateStatistics reads both kinds of record together with the held frames. Methods that send
// collect packets in an Outgoing under the item's mutex and flush it after the mutex is released.
constexpr uint8_t kServeLimit = 5;  // one requester gets one packet at most this often

const char* KindName(uint32_t kind) { return kind == STREAM_KIND_AUDIO ? "audio" : "video"; }

// The unsigned subtraction keeps the age right when the tick counter wraps between stamp and now.
// Ages from 1000 to 6000 ms inclusive pass; a stamp later than now becomes a huge age and fails.
bool InWindow(uint32_t now, uint32_t stamp) { return now - stamp >= 1000 && now - stamp <= 6000; }

}  // namespace

// Walks each requester's pending list and queues packet p for those who asked for it, have not
// acknowledged it and have tries left. It takes no lock itself, so the caller must hold the item's
// mutex, which guards m_PendingMap elsewhere.
void CStreamBufferMgr::ServeOnResend(CStreamBufferItem& item, SEQUENCE_ITEM* frame, uint32_t p, Outgoing& out)
{
    const uint32_t kind = StreamKind(frame->dwFlags);
    for (auto& [requester, head] : item.m_PendingMap) {
        for (RESEND_REQUEST_ITEM* r = head; r; r = r->pNext) {
            if (r->dwSequence != frame->dwSequence || StreamKind(r->dwFlags) != kind) continue;
            // A record made before the frame was here holds the whole-frame value as its count.
            // Taking over the real count lets UpdateStatistics go through the packets one by one.
            r->wPackCount = frame->wPackCount;
            if (r->bAsked[p] && !r->bReceived[p] && r->bTries[p] < kServeLimit) {
                r->bTries[p] += 1;
                QueueResend(out, requester, frame->dwFlags | STREAM_FLAG_RESEND, *frame, p);
            }
            // At most one record per requester, kind and sequence is served, so the search ends at
            // the first match, even when nothing was sent.
            break;
        }
    }
}

// Decides in a fixed order: refuse bad input, reject outdated sequences, look at what this client
// itself is waiting for, serve what is held, report what is lacking, and last record the request.
// STREAMBUF_OK therefore does not mean that a packet was sent.
int CStreamBufferMgr::OnRecvResendRequest(uint32_t owner, uint32_t requester, uint32_t flags, uint32_t s,
                                          uint32_t n)
{
    m_dwRequestCount.fetch_add(1);
    Entry e(*this);
    if (!e.ok) return STREAMBUF_REFUSED;
    const uint32_t kind = StreamKind(flags);
    const bool whole = n == STREAMBUF_WHOLE_FRAME;
    // n indexes the per-packet arrays below, so anything out of range other than the whole-frame
    // value has to be stopped here.
    if (!IsStreamKind(kind) || (!whole && n >= STREAMBUF_MAX_PACKS)) return STREAMBUF_REFUSED;
    const int si = static_cast<int>(m_dwStreamIndex.load());
    Debug(2, "%d-Recv ReSend Request: src:%d, req:%d, seq:%d, no:%d, %s", si, static_cast<int>(owner),
          static_cast<int>(requester), static_cast<int>(s), static_cast<int>(n), KindName(kind));
    std::shared_ptr<CStreamBufferItem> item = FindOrMakeUser(static_cast<int32_t>(owner));
    if (!item) return STREAMBUF_REFUSED;
    const int32_t local = m_iLocalUserId.load();
    const bool ownerIsLocal = static_cast<int32_t>(owner) == local;
    const uint32_t now = GetTickCount();
    Outgoing out;
    {
        std::lock_guard<std::mutex> lock(item->m_Mutex);
        // The buffer may have been removed between the lookup and the lock. The shared_ptr keeps
        // the memory alive, but the flag has to be checked under the mutex.
        if (item->m_bRemoved) return STREAMBUF_REFUSED;
        const int32_t first = kind == STREAM_KIND_AUDIO ? item->m_iAudioFirst : item->m_iVideoFirst;
        // A first sequence of -1 means there is no lower bound yet, so nothing counts as outdated.
        // With a first of 8, a request for 7 ends here.
        if (first != -1 && SeqBefore(s, static_cast<uint32_t>(first))) return STREAMBUF_OUTDATED;

        bool ownAsked = false, ownRecv = false, givenUp = false;
        // Three results come from this client's own loss record: whether it asked for the data
        // itself, whether any of it came, and whether it gave up. A finished record counts as both
        // asked and received, so the request goes on to be served.
        if (RESEND_REQUEST_ITEM* rec = FindLossRecord(*item, kind, s)) {
            if (rec->bDone) {
                ownAsked = ownRecv = true;
            } else if (!whole) {
                ownAsked = rec->bAsked[n];
                ownRecv = rec->bReceived[n];
                givenUp = ownAsked && !ownRecv && rec->bTries[n] >= 5;
            } else {
                // For a whole frame, "asked" holds until a packet is found that was neither asked
                // for nor received. With a count of 3, packet 0 received, 1 asked and 2 neither,
                // ownAsked becomes false and ownRecv true. While the count is unknown, slot 0
                // carries the tries for the whole frame.
                ownAsked = true;
                if (rec->wPackCount == STREAMBUF_WHOLE_FRAME) {
                    givenUp = rec->bTries[0] >= 5;
                } else if (rec->wPackCount != 0) {
                    for (uint32_t i = 0; i < std::min<uint32_t>(rec->wPackCount, STREAMBUF_MAX_PACKS); ++i) {
                        if (!rec->bAsked[i] && !rec->bReceived[i]) ownAsked = false;
                        if (rec->bReceived[i]) ownRecv = true;
                    }
                }
            }
        }
        if (givenUp) return STREAMBUF_PACKET_GONE;
        // This client is still waiting for the same data, so it has nothing to send and a second
        // loss report would repeat its own. The request is not recorded either.
        if (ownAsked && !ownRecv) return STREAMBUF_OK;

        SEQUENCE_ITEM* frame = FindFrame(*item, kind, s);
        // On a stream already at status 3 or worse, requests for absent frames are dropped without
        // a report or a record, which adds no further traffic.
        if (frame == nullptr && item->m_dwNetworkStatus.load() >= 3) return STREAMBUF_OK;
        RESEND_REQUEST_ITEM* R = FindPendingRecord(*item, requester, kind, s);
        // Remembers what goes out while no record exists yet, so that a record created further
        // down starts with the right number of tries.
        uint8_t sent[STREAMBUF_MAX_PACKS] = {0};
        if (frame) {
            if (!whole && R && R->bReceived[n]) return STREAMBUF_OK;
            // Slots that were never asked for pass this check; one asked slot without an
            // acknowledgement is enough to go on.
            if (whole && R) {
                bool allAcked = true;
                for (uint32_t i = 0; i < STREAMBUF_MAX_PACKS && allAcked; ++i)
                    allAcked = !R->bAsked[i] || R->bReceived[i];
                if (allAcked) return STREAMBUF_OK;
            }
            // Skips a packet that is not held, already acknowledged or out of tries. Without a
            // record there is no limit to check, because this is then the requester's first
            // request for the frame on record.
            auto serve = [&](uint32_t i) {
                if (!frame->lpPacks[i]) return;
                if (R && (R->bReceived[i] || R->bTries[i] >= kServeLimit)) return;
                QueueResend(out, requester, frame->dwFlags | STREAM_FLAG_RESEND, *frame, i);
                if (R) R->bTries[i] += 1;
                sent[i] = 1;
            };
            if (!whole) serve(n);
            else
                for (uint32_t i = 0; i < frame->wPackCount; ++i) serve(i);
        }
        const bool holdsN = frame && !whole && frame->lpPacks[n] != nullptr;
        // Loss is reported if this client has not asked already, the owner is someone else, and
        // the data is absent or the frame incomplete without the wanted packet. holdsN stays false
        // for whole-frame requests, so an incomplete frame is both served in part and reported.
        if (!ownAsked && !ownerIsLocal && (frame == nullptr || (!holdsN && !frame->bComplete))) {
            ReportLoss(*item, frame, kind, s, n, frame ? frame->wPackCount : STREAMBUF_WHOLE_FRAME, true, out);
        }
        // A frame this client itself waits for is on its way here: nothing to record.
        if (!(frame == nullptr && ownAsked)) {
            if (R == nullptr) {
                R = NewRequest();
                R->dwCreated = R->dwLastActive = now;
                R->dwRequester = requester;
                R->dwFlags = kind;
                R->dwSequence = s;
                R->wPackCount = frame ? frame->wPackCount : static_cast<uint16_t>(STREAMBUF_WHOLE_FRAME);
                R->bDone = ownerIsLocal ? 1 : 0;
                for (uint32_t i = 0; i < STREAMBUF_MAX_PACKS; ++i)
                    if (sent[i]) R->bTries[i] = 1;
                // operator[] creates a null head for a new requester. The reference lets the new
                // record be put in front without a second lookup.
                RESEND_REQUEST_ITEM*& head = item->m_PendingMap[requester];
                R->pNext = head;
                if (head) head->pPrev = R;
                head = R;
            }
            // The asked marks are what ServeOnResend checks when a packet arrives later. A
            // whole-frame request marks all slots, since the real packet count may not be known
            // yet.
            if (whole) std::memset(R->bAsked, 1, sizeof(R->bAsked));
            else R->bAsked[n] = 1;
        }
    }
    Flush(owner, out);
    return STREAMBUF_OK;
}

// Closes one packet slot of a requester's record, after which that packet is not sent to them
// again. Whole-frame and out-of-range indexes are ignored, though the call has been counted by
// then.
void CStreamBufferMgr::OnRecvResendAck(uint32_t owner, uint32_t requester, uint32_t flags, uint32_t s, uint32_t n)
{
    m_dwResendAckCount.fetch_add(1);
    Entry e(*this);
    if (!e.ok) return;
    const uint32_t kind = StreamKind(flags);
    Debug(2, "%d-Recv ReSend ACK: src:%d, req:%d, seq:%d, no:%d %s", static_cast<int>(m_dwStreamIndex.load()),
          static_cast<int>(owner), static_cast<int>(requester), static_cast<int>(s), static_cast<int>(n),
          KindName(kind));
    if (!IsStreamKind(kind) || n >= STREAMBUF_MAX_PACKS) return;
    std::shared_ptr<CStreamBufferItem> item = GetUserBuffer(static_cast<int32_t>(owner));
    if (!item) return;
    std::lock_guard<std::mutex> lock(item->m_Mutex);
    if (item->m_bRemoved) return;
    if (RESEND_REQUEST_ITEM* R = FindPendingRecord(*item, requester, kind, s)) {
        // Stops at 255, because wrapping to 0 would make the packet look unacknowledged and open
        // it for sending again.
        if (R->bReceived[n] < 255) R->bReceived[n] += 1;
        R->dwCompleted = GetTickCount();
    }
}

// Any result value, which is merely logged, sets the tries of the matching loss record to 5.
// OnRecvResendRequest reads that as given up and answers STREAMBUF_PACKET_GONE while the packet is
// still missing.
void CStreamBufferMgr::OnRecvPackLossAck(uint32_t owner, uint32_t result, uint32_t flags, uint32_t s, uint32_t n)
{
    m_dwLossAckCount.fetch_add(1);
    Entry e(*this);
    if (!e.ok) return;
    const uint32_t kind = StreamKind(flags);
    Debug(2, "%d-Recv PackLoss ACK: src:%d, seq:%d, no:%d %s, ret:%d", static_cast<int>(m_dwStreamIndex.load()),
          static_cast<int>(owner), static_cast<int>(s), static_cast<int>(n), KindName(kind), static_cast<int>(result));
    if (!IsStreamKind(kind) || (n != STREAMBUF_WHOLE_FRAME && n >= STREAMBUF_MAX_PACKS)) return;
    std::shared_ptr<CStreamBufferItem> item = GetUserBuffer(static_cast<int32_t>(owner));
    if (!item) return;
    std::lock_guard<std::mutex> lock(item->m_Mutex);
    if (item->m_bRemoved) return;
    if (RESEND_REQUEST_ITEM* rec = FindLossRecord(*item, kind, s))
        rec->bTries[n == STREAMBUF_WHOLE_FRAME ? 0 : n] = 5;
}

// Queues the local user's own packets for target 0 with their original flags, without adding the
// resend flag. A frame that is no longer held still gives STREAMBUF_OK, with nothing sent.
int CStreamBufferMgr::ResendPacket(uint32_t kind, uint32_t s, uint32_t n)
{
    Entry e(*this);
    if (!e.ok) return STREAMBUF_REFUSED;
    kind = StreamKind(kind);
    if (!IsStreamKind(kind) || (n != STREAMBUF_WHOLE_FRAME && n >= STREAMBUF_MAX_PACKS)) return STREAMBUF_REFUSED;
    const int32_t local = m_iLocalUserId.load();
    std::shared_ptr<CStreamBufferItem> item = GetUserBuffer(local);
    if (!item) return STREAMBUF_REFUSED;
    Outgoing out;
    {
        std::lock_guard<std::mutex> lock(item->m_Mutex);
        if (item->m_bRemoved) return STREAMBUF_REFUSED;
        if (SEQUENCE_ITEM* frame = FindFrame(*item, kind, s))
            for (uint32_t i = 0; i < frame->wPackCount; ++i)
                if (n == STREAMBUF_WHOLE_FRAME || i == n) QueueResend(out, 0, frame->dwFlags, *frame, i);
    }
    Flush(static_cast<uint32_t>(local), out);
    return STREAMBUF_OK;
}

// Recomputes average resend time, loss rate and network status at most once per 5 seconds. It
// reads lists guarded by the item's mutex without locking, so the caller must hold it.
void CStreamBufferMgr::UpdateStatistics(CStreamBufferItem& item, uint32_t now)
{
    if (now - item.m_dwStatTick < 5000) return;
    item.m_dwStatTick = now;
    uint32_t finished = 0, waiting = 0;
    uint64_t sum = 0;
    for (RESEND_REQUEST_ITEM* r = item.m_pLossList; r; r = r->pNext) {
        // Records younger than a second are left out, since their resend may still be under way.
        if (!InWindow(now, r->dwCreated)) continue;
        if (r->bDone) {
            ++finished;
            sum += r->dwCompleted - r->dwCreated;
        } else {
            ++waiting;
        }
    }
    // With 3 finished and 1 waiting this is 0.75; with nothing waiting it is 1.0, even if nothing
    // finished.
    double finishRate = waiting == 0 ? 1.0 : static_cast<double>(finished) / (finished + waiting);

    // Zero marks a run without a sample, and the average below skips such slots instead of being
    // pulled down by them.
    item.m_dwResendRing[item.m_dwResendCounter % 5] = finished ? static_cast<uint32_t>(sum / finished) : 0;
    item.m_dwResendCounter += 1;
    uint64_t ringSum = 0;
    uint32_t ringCount = 0;
    for (uint32_t v : item.m_dwResendRing)
        if (v) {
            ringSum += v;
            ++ringCount;
        }
    uint32_t avg = ringCount ? static_cast<uint32_t>(ringSum / ringCount) : 0;
    const uint32_t drop = (item.m_dwUserFlags & 1) ? 20 : 80;
    // Lets the average rise at once but fall by at most drop per run: from 300 with a new mean of
    // 200, it goes to 220. The comparison also keeps the subtraction from going below zero.
    if (item.m_dwAvgResend > avg + drop) avg = item.m_dwAvgResend - drop;
    item.m_dwAvgResend = std::min<uint32_t>(avg, 1000);

    uint32_t direct = 0, lossy = 0;
    for (SEQUENCE_ITEM* f = item.m_pFrames; f; f = f->pNext) {
        const uint32_t age = now - f->dwLastRecvTick;
        if (age < 1000) continue;
        // Leaving the loop here relies on the list running from recently received frames to older
        // ones.
        if (age > 6000) break;
        for (uint32_t i = 0; i < f->wPackCount; ++i) {
            // A packet that came through a resend was lost on the direct way, so it counts like a
            // missing one. Of 4 packets with 2 missing and 1 resent, direct is 1 and lossy 3.
            if (f->lpPacks[i] && !(f->bPackFlags[i] & STREAM_FLAG_RESEND)) ++direct;
            else ++lossy;
        }
    }
    const int32_t local = m_iLocalUserId.load();
    const bool isLocal = item.m_iUserId == local;
    double t = 0;
    uint32_t status;
    // Captures t and finishRate by reference, so both must have their final values before the
    // call. A loss of 0.15 with a rate of 1.0 gives 2; a loss of 0.5 with a rate of 0 gives 4.
    auto common = [&]() -> uint32_t {
        if (t <= 0.1 || finishRate >= 0.9) return 2;
        if (finishRate < 0.8 && t > 0.3) return 4;
        return 3;
    };
    if (isLocal) {
        uint32_t acked = 0;
        bool allAcked;
        // Losses of the local stream show up as requests from requester 0, and they add to the
        // lossy count of the frame loop.
        auto it = item.m_PendingMap.find(0);
        if (it != item.m_PendingMap.end()) {
            for (RESEND_REQUEST_ITEM* r = it->second; r; r = r->pNext) {
                if (!InWindow(now, r->dwCreated) || r->wPackCount == 0) continue;
                if (r->wPackCount == STREAMBUF_WHOLE_FRAME) {
                    // With the packet count unknown, the whole frame counts as one loss,
                    // acknowledged through slot 0.
                    lossy += 1;
                    if (r->bReceived[0]) acked += 1;
                    continue;
                }
                for (uint32_t i = 0; i < std::min<uint32_t>(r->wPackCount, STREAMBUF_MAX_PACKS); ++i) {
                    if (r->bAsked[i]) ++lossy;
                    if (r->bAsked[i] && r->bReceived[i]) ++acked;
                }
            }
            allAcked = lossy == acked;
            if (lossy && acked) finishRate = static_cast<double>(acked) / lossy;
        } else {
            allAcked = lossy == 0;
        }
        // Measured against direct packets rather than the total, because requested local packets
        // are still held as direct ones: 3 requests on 20 packets give 0.15.
        t = (lossy && direct) ? static_cast<double>(lossy) / direct : 0;
        if (t <= 0.02 && allAcked) status = 0;
        else if (t <= 0.05 && allAcked) status = 1;
        else status = common();
    } else {
        // A stream that came only through resends is all loss.
        t = lossy ? static_cast<double>(lossy) / (lossy + direct) : 0;
        if (t <= 0.02 && waiting == 0) status = 0;
        else if (t <= 0.05 && waiting == 0) status = 1;
        else status = common();
    }
    // The percentage is cut, not rounded, so 0.237 gives 23. A ratio of 1 or more is stored as 99.
    item.m_dwLossRate.store(t < 1 ? static_cast<uint32_t>(t * 100) : 99);

    const uint32_t cur = item.m_dwNetworkStatus.load();
    if (status != cur && now - item.m_dwStatusTick >= 10000) {
        // Moves one step towards the computed status and then holds for 10 seconds, so a single
        // bad window cannot swing it. Going down requires status below cur, so cur - 1 cannot
        // wrap.
        item.m_dwNetworkStatus.store(status > cur ? std::min<uint32_t>(cur + 1, 4) : cur - 1);
        item.m_dwStatusTick = now;
    }
    if (!isLocal && (item.m_iAudioLast != -1 || item.m_iVideoLast != -1)) {
        // Buffered time in milliseconds from the frame being played, or else the first kept frame,
        // to the newest one. It is 0 if either end is not held.
        auto span = [&](uint32_t kind) {
            const int32_t last = kind == STREAM_KIND_AUDIO ? item.m_iAudioLast : item.m_iVideoLast;
            const int32_t play = kind == STREAM_KIND_AUDIO ? item.m_Audio.iPlaySeq : item.m_Video.iPlaySeq;
            const int32_t first = kind == STREAM_KIND_AUDIO ? item.m_iAudioFirst : item.m_iVideoFirst;
            if (last == -1) return 0;
            SEQUENCE_ITEM* newest = FindFrame(item, kind, static_cast<uint32_t>(last));
            SEQUENCE_ITEM* from = play != -1 ? FindFrame(item, kind, static_cast<uint32_t>(play)) : nullptr;
            if (from == nullptr && first != -1) from = FindFrame(item, kind, static_cast<uint32_t>(first));
            return (newest && from) ? static_cast<int>(newest->dwTimeStamp - from->dwTimeStamp) : 0;
        };
        Debug(5,
              "%d-userid:%d, NetworkStatus:%d, fPackFinishRate:%.02f, resend(avg:%dms), finish:%d, waiting:%d, "
              "LossRate:%d%%, A:%dms, V:%dms",
              static_cast<int>(m_dwStreamIndex.load()), static_cast<int>(item.m_iUserId),
              static_cast<int>(item.m_dwNetworkStatus.load()), finishRate, static_cast<int>(item.m_dwAvgResend),
              static_cast<int>(finished), static_cast<int>(waiting), static_cast<int>(item.m_dwLossRate.load()),
              span(STREAM_KIND_AUDIO), span(STREAM_KIND_VIDEO));
    }
}
