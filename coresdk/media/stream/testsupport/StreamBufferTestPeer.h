// Test-only: reaches the manager's single steps (statistics, outdate test,
// video time check, audio hold test) and crafts own loss records.
#pragma once

#include <cstring>
#include <vector>

#include "coresdk/media/stream/StreamBufferMgr.h"

// Forwards test calls to single steps of the stream buffer manager and builds list entries by
// hand, so that a test can set up a state without sending traffic. The loss list belongs to the
// item passed in, while the video queue and the starved users belong to the manager. The queue and
// the starved users are accessed under the manager's own mutexes; the loss list is changed here
// without taking a lock.
class CStreamBufferMgrTestPeer {
public:
    static void UpdateStatistics(CStreamBufferMgr& m, CStreamBufferItem& item, uint32_t now)
    {
        m.UpdateStatistics(item, now);
    }
    static int CheckOutdate(CStreamBufferMgr& m, CStreamBufferItem& item, const SEQUENCE_ITEM& f, uint32_t now)
    {
        return m.CheckOutdate(item, f, now);
    }
    static bool CheckVideoTime(CStreamBufferMgr& m, CStreamBufferItem& item, const SEQUENCE_ITEM& f, uint32_t now)
    {
        return m.CheckVideoTime(item, f, now);
    }
    static bool HoldAudioForVideo(CStreamBufferMgr& m, CStreamBufferItem& item, const SEQUENCE_ITEM& f,
                                  uint32_t now)
    {
        return m.HoldAudioForVideo(item, f, now);
    }
    static SEQUENCE_ITEM* FindFrame(CStreamBufferItem& item, uint32_t kind, uint32_t seq)
    {
        return CStreamBufferMgr::FindFrame(item, kind, seq);
    }
    static RESEND_REQUEST_ITEM* FindLossRecord(CStreamBufferItem& item, uint32_t kind, uint32_t seq)
    {
        return CStreamBufferMgr::FindLossRecord(item, kind, seq);
    }
    static RESEND_REQUEST_ITEM* FindPending(CStreamBufferItem& item, uint32_t requester, uint32_t kind, uint32_t seq)
    {
        return CStreamBufferMgr::FindPendingRecord(item, requester, kind, seq);
    }
    // A finished (done) own loss record made at `created`, completed at `completed`.
    static void AddDoneRecord(CStreamBufferMgr& m, CStreamBufferItem& item, uint32_t seq, uint32_t created,
                              uint32_t completed)
    {
        // The record comes from the manager's NewRequest because ClearLossList hands it back
        // through FreeRequest.
        RESEND_REQUEST_ITEM* r = m.NewRequest();
        r->dwCreated = r->dwLastActive = created;
        r->dwCompleted = completed;
        r->dwFlags = STREAM_KIND_VIDEO;
        r->dwSequence = seq;
        r->wPackCount = 1;
        r->bDone = 1;
        // Inserted at the head, so records added as 1, 2, 3 are walked as 3, 2, 1. The old head's
        // pPrev must be set as well to keep the list linked both ways.
        r->pNext = item.m_pLossList;
        if (item.m_pLossList) item.m_pLossList->pPrev = r;
        item.m_pLossList = r;
    }
    // Appends a video play item of `user` to the video queue.
    static void QueueVideo(CStreamBufferMgr& m, uint32_t user, uint32_t seq, bool key)
    {
        BUFFER_ITEM* b = m.NewBufferItem();
        b->dwUserId = user;
        b->dwFlags = STREAM_KIND_VIDEO | (key ? STREAM_FLAG_KEYFRAME : 0);
        b->dwSequence = seq;
        std::lock_guard<std::mutex> l(m.m_VideoQueueMutex);
        // A null tail means an empty queue, so the new item becomes the head too; otherwise it
        // goes behind the last one and play order is the order of the calls.
        if (m.m_pVideoTail) m.m_pVideoTail->pNext = b;
        else m.m_pVideoHead = b;
        m.m_pVideoTail = b;
    }
    static std::vector<int32_t> StarvedUsers(CStreamBufferMgr& m)
    {
        std::lock_guard<std::mutex> l(m.m_StarvedMutex);
        // Copies exactly ten entries under the lock, so the test gets a snapshot that later
        // changes do not touch. The count must match the manager's array.
        return std::vector<int32_t>(m.m_StarvedUsers, m.m_StarvedUsers + 10);
    }
    static void ClearLossList(CStreamBufferMgr& m, CStreamBufferItem& item)
    {
        while (item.m_pLossList) {
            RESEND_REQUEST_ITEM* r = item.m_pLossList;
            // The head moves on before the record is freed, since pNext may not be read
            // afterwards. The list ends up null and can be filled again.
            item.m_pLossList = r->pNext;
            m.FreeRequest(r);
        }
    }
};
