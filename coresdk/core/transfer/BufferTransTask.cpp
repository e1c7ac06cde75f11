/*
 * Moves one file or one memory buffer between two users as numbered blocks, with a sending half, a
 * receiving half and a shared clean-up. The sender queues block ranges and single resends, and its
 * timer sends them in bursts whose size follows a delivery rate; reports from the receiver raise
 * or lower that rate. The receiver checks each block, stores it in a slot or straight into a
 * temporary file, marks it in a bitmap, and asks for missing blocks when data stops coming. An
 * interrupted file can leave a resume record, which the next request for the same file reads back.
 * Packets and results leave through the owner's work queue. One recursive mutex guards the state,
 * because locked methods call one another.
 */
#include "coresdk/core/transfer/BufferTransTask.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/FileHelper.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

// Marks a slot that holds no block. InitSendTask accepts block counts up to this value, so the
// highest real index is one below it and cannot be mistaken for the mark.
constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
// Multiply by a block count and divide by elapsed milliseconds to get bits per second: 100 blocks
// in 1000 ms give 1,120,000 bit/s.
constexpr uint64_t kBitsPerBlockMs = 11200000ull;  // 1400 bytes x 8 bits x 1000 ms

// Paths are held in GB18030 and converted just before the system call. A path that cannot be
// converted gives the same null result as a file that cannot be opened.
FILE* OpenPath(const std::string& path, const char* mode)
{
    std::string utf8;
    if (!Gb18030PathToUtf8(path.c_str(), utf8)) return nullptr;
    return std::fopen(utf8.c_str(), mode);
}

bool StatPath(const std::string& path, struct stat* st)
{
    std::string utf8;
    if (!Gb18030PathToUtf8(path.c_str(), utf8)) return false;
    return ::stat(utf8.c_str(), st) == 0;
}

// Renames without replacing an existing file.
bool RenameNoReplace(const std::string& from, const std::string& to)
{
    // The kernel tests for the target and renames in one step, so a file created by someone else
    // in between is not overwritten. False covers every failure alike: target exists, bad path, or
    // a target on another file system.
    std::string a, b;
    if (!Gb18030PathToUtf8(from.c_str(), a) || !Gb18030PathToUtf8(to.c_str(), b)) return false;
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0;
}

uint32_t ClampU32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// Expects a ring of five samples, where a negative value means that place has not been measured
// yet.
bool AllFilled(const int64_t* v)
{
    for (int i = 0; i < 5; ++i)
        if (v[i] < 0) return false;
    return true;
}

int64_t Sum(const int64_t* v)
{
    int64_t s = 0;
    for (int i = 0; i < 5; ++i) s += v[i];
    return s;
}

}  // namespace

CBufferTransTask::CBufferTransTask()
{
    const uint32_t now = GetTickCount();
    // The clocks start at the present tick, since a zero start would make the first timer call see
    // a huge elapsed time and act as if the peer had long been silent.
    m_lastActivity = now;
    m_measureTime = now;
    m_lastReportTime = now;
}

CBufferTransTask::~CBufferTransTask()
{
    // Destroying an unfinished file receive can still write a resume record, because Release goes
    // through ReleaseData.
    Release();
}

void CBufferTransTask::Log(const char* format, ...)
{
    if (m_log == nullptr) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    // The finished text is passed as an argument, not as the format, so a percent sign in a file
    // name is not interpreted again. Text beyond 1023 bytes is cut.
    m_log->LogDebugInfo("%s", text);
}

// All blocks are full except perhaps the last, and an index past the end gives 0. With 1400-byte
// blocks, 3000 bytes in three blocks give 1400, 1400 and 200; 2800 bytes in two blocks leave
// remainder 0, which means a full last block and not an empty one.
uint32_t CBufferTransTask::BlockLength(uint32_t index) const
{
    const uint64_t length = IsFileTask() ? m_fileLength : m_bufferLength;
    if (index >= m_blockCount) return 0;
    if (index + 1 < m_blockCount) return TRANS_BLOCK_SIZE;
    const uint32_t rest = static_cast<uint32_t>(length % TRANS_BLOCK_SIZE);
    return rest ? rest : TRANS_BLOCK_SIZE;
}

// Block i is bit i % 8 of byte i / 8, lowest bit first, so block 10 is bit 2 of byte 1. The resume
// record stores the bitmap in this same layout.
uint32_t CBufferTransTask::CountStoredBlocks() const
{
    if (m_bitmap == nullptr) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_blockCount; ++i)
        if (m_bitmap[i / 8] & (1u << (i % 8))) ++n;
    return n;
}

bool CBufferTransTask::AllocBitmap()
{
    const uint32_t size = m_blockCount / 8 + 1;
    // A bitmap of the right size is kept together with its bits. A resumed file depends on this:
    // ReadResumeFile loads the bits, and the later calls from InitRecvFile and InitRecvBuffer must
    // not wipe them.
    if (m_bitmap != nullptr && m_bitmapSize == size) return true;
    delete[] m_bitmap;
    m_bitmap = new (std::nothrow) uint8_t[size]();
    m_bitmapSize = m_bitmap ? size : 0;
    return m_bitmap != nullptr;
}

// Replaces any earlier slots. A count of 0 succeeds with no slots, which is what a received file
// needs, as its blocks go directly to disk.
bool CBufferTransTask::AllocSlots(uint32_t count)
{
    FreeSlots();
    if (count == 0) return true;
    m_slots = new (std::nothrow) TRANS_BLOCK_SLOT*[count]();
    if (m_slots == nullptr) return false;
    // Set before the slots are created, so that FreeSlots can clean up a half-filled array;
    // entries not reached yet are null, and deleting null does nothing.
    m_slotCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        m_slots[i] = new (std::nothrow) TRANS_BLOCK_SLOT();
        if (m_slots[i] == nullptr) {
            FreeSlots();
            return false;
        }
        m_slots[i]->index = kEmptySlot;
    }
    return true;
}

void CBufferTransTask::FreeSlots()
{
    if (m_slots != nullptr) {
        for (uint32_t i = 0; i < m_slotCount; ++i) delete m_slots[i];
        delete[] m_slots;
    }
    m_slots = nullptr;
    m_slotCount = 0;
}

// ---------------------------------------------------------------------------
// Sender
// ---------------------------------------------------------------------------

int CBufferTransTask::InitSendTask(uint32_t taskId, uint32_t targetUserId, const uint8_t* data, uint64_t length,
                                   uint32_t wParam, uint32_t lParam, uint32_t flags, FILE* file)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const uint64_t blocks = TransBlockCount(length);
    if (blocks > 0xFFFFFFFFull || (file == nullptr && data == nullptr)) return TRANS_ERR_NO_MEMORY;
    m_srcUserId = m_localUserId;
    m_taskId = taskId;
    m_dstUserId = targetUserId;
    m_wParam = wParam;
    m_lParam = lParam;
    m_flags = flags;
    m_bufferLength = length;
    m_blockCount = static_cast<uint32_t>(blocks);
    // The length and the flag must be set before BlockLength is used, since it picks the file or
    // buffer length by them.
    if (file != nullptr) {
        m_fileLength = length;
        m_flags |= TRANS_FLAG_FILE;
    }
    // A buffer needs one slot for each block because the slots are its only copy. A file can be
    // read again, so its slots are just a cache of limited size.
    const uint32_t slots = file ? std::min(m_blockCount, TRANS_FILE_SLOT_MAX) : m_blockCount;
    m_state = TRANS_STATE_WAITING;
    m_lastActivity = GetTickCount();
    m_checkKind = 1;
    if (!AllocSlots(slots) || !AllocBitmap()) {
        FreeSlots();
        m_flags = flags;
        return TRANS_ERR_NO_MEMORY;
    }
    m_file = file;
    if (data != nullptr) {
        const uint32_t now = GetTickCount();
        for (uint32_t i = 0; i < m_blockCount; ++i) {
            TRANS_BLOCK_SLOT* s = m_slots[i];
            s->index = i;
            s->length = BlockLength(i);
            s->stamp = now;
            std::memcpy(s->data, data + uint64_t{i} * TRANS_BLOCK_SIZE, s->length);
        }
    }
    return 0;
}

// Takes ownership of the pack: its bytes are copied into the work item and the pack is released on
// return, even when there is no owner to post to. Callers must not touch it afterwards.
void CBufferTransTask::PostPacket(uint32_t kind, uint8_t* pack, uint32_t length, uint32_t userId)
{
    if (pack == nullptr) return;
    if (m_owner != nullptr) {
        TRANS_WORK_ITEM item;
        item.kind = kind;
        item.p[0] = userId;
        item.data.assign(pack, pack + length);
        m_owner->PostTransWork(std::move(item));
    }
    CProtocolBase::ReleasePackBuf(pack);
}

// The packet itself names the peer of this task, while userId only tells the queue where to
// deliver it. If the packet cannot be built, nothing is posted.
void CBufferTransTask::SendCtrl(uint32_t kind, uint8_t code, uint32_t p1, uint32_t p2, uint32_t userId)
{
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    if (CProtocolBase::BuildTransTaskCtrl(m_localUserId, PeerUser(), m_taskId, code, p1, p2, &pack, &len))
        PostPacket(kind, pack, len, userId);
}

void CBufferTransTask::SendTransRequest()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    if (CProtocolBase::BuildTransBufferRequest(m_localUserId, m_dstUserId, m_taskId, m_bufferLength, m_flags,
                                               m_wParam, m_lParam, m_blockCount, &pack, &len))
        PostPacket(TRANS_WORK_SEND_CMD, pack, len, m_dstUserId);
}

void CBufferTransTask::SendFileRequest()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    if (CProtocolBase::BuildTransFileRequest(m_localUserId, m_dstUserId, m_taskId, m_flags, m_fileLength,
                                             m_checkText.c_str(), m_fileTime, m_fileName.c_str(), &pack, &len))
        PostPacket(TRANS_WORK_SEND_CMD, pack, len, m_dstUserId);
}

// Returns 0 only when file data could not be supplied, so that the caller can try again later. An
// index out of range or a packet that cannot be built returns 1, because trying again would not
// help and a range would stall on it. It takes no lock itself; SendBlocks holds it.
int CBufferTransTask::SendBlock(uint32_t index, bool linkFlag)
{
    if (index >= m_blockCount || m_slots == nullptr) return 1;
    TRANS_BLOCK_SLOT* slot = nullptr;
    if (!IsFileTask()) {
        if (index >= m_slotCount) return 1;
        slot = m_slots[index];
    } else {
        TRANS_BLOCK_SLOT* empty = nullptr;
        TRANS_BLOCK_SLOT* oldest = nullptr;
        // Looks for the block in the cache and, in the same pass, remembers the first empty slot
        // and the one sent longest ago. An empty slot is preferred; otherwise the oldest is
        // overwritten.
        for (uint32_t i = 0; i < m_slotCount; ++i) {
            TRANS_BLOCK_SLOT* s = m_slots[i];
            if (s->index == index) {
                slot = s;
                break;
            }
            if (s->index == kEmptySlot) {
                if (empty == nullptr) empty = s;
            } else if (oldest == nullptr || s->stamp < oldest->stamp) {
                oldest = s;
            }
        }
        if (slot == nullptr) {
            slot = empty ? empty : oldest;
            if (slot == nullptr || m_file == nullptr) return 0;
            // The slot is marked empty before reading. If the seek or read fails, the
            // half-overwritten data is then not taken for the block it held before.
            slot->index = kEmptySlot;
            slot->checksum = 0;
            const uint32_t want = BlockLength(index);
            if (fseeko(m_file, static_cast<off_t>(uint64_t{index} * TRANS_BLOCK_SIZE), SEEK_SET) != 0) return 0;
            if (std::fread(slot->data, 1, want, m_file) != want) return 0;
            slot->index = index;
            slot->length = want;
            slot->checksum = CalcInternetChecksum(slot->data, want);
        }
    }
    // Zero stands for a checksum not yet computed, so buffer blocks are summed on first sending
    // and not all at once in InitSendTask. A block whose real sum is 0 is merely summed again each
    // time.
    if (slot->checksum == 0) slot->checksum = CalcInternetChecksum(slot->data, slot->length);
    slot->stamp = GetTickCount();

    uint8_t* pack = nullptr;
    uint32_t len = 0;
    if (!CProtocolBase::BuildTransDataBlock(m_localUserId, m_dstUserId, m_taskId, index, 1, slot->checksum,
                                            slot->data, slot->length, &pack, &len))
        return 1;
    if (linkFlag && m_dstUserId != 0) {
        // Bit 0 of the result means the direct link has taken the data, so only the pack remains
        // to be released. Without that bit the same pack goes through the work queue, and
        // PostPacket releases it.
        if (m_interface != nullptr && (m_interface->SendTransDataP2P(pack, len, m_dstUserId) & 1)) {
            CProtocolBase::ReleasePackBuf(pack);
            return 1;
        }
        PostPacket(TRANS_WORK_SEND_DATA, pack, len, m_dstUserId);
    } else if (linkFlag) {
        PostPacket(TRANS_WORK_SEND_CMD, pack, len, m_dstUserId);
    } else {
        PostPacket(TRANS_WORK_SEND_DATA, pack, len, m_dstUserId);
    }
    return 1;
}

void CBufferTransTask::AddSendRange(uint32_t first, uint32_t last)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_lastActivity = GetTickCount();
    if (m_blockCount == 0) return;
    // The upper end is cut to the last block, so a caller may pass a larger number to mean the
    // rest. The zero-count test above keeps this subtraction from wrapping.
    last = std::min(last, m_blockCount - 1);
    if (first > last) return;
    for (const TRANS_SEND_RANGE& r : m_ranges) {
        // A request is dropped only if a queued range will still send all of it. With range 0-99
        // at next 50, a request for 60-80 is dropped, but 40-80 is queued again because 40-49 have
        // already gone. A negative next means the range has not started.
        if (r.first <= first && r.last >= last && (r.next < 0 || r.next <= int64_t{first})) return;
    }
    m_ranges.push_back({first, last, -1});
}

void CBufferTransTask::AddResendBlocks(const uint32_t* indexes, uint32_t count)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The list exists only while resends are waiting; SendBlocks reads a null pointer as nothing
    // to resend.
    if (m_resendList == nullptr) m_resendList = new (std::nothrow) std::list<uint32_t>();
    if (m_resendList == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t index = indexes[i];
        if (index >= m_blockCount) continue;
        if (std::find(m_resendList->begin(), m_resendList->end(), index) != m_resendList->end()) continue;
        m_resendList->push_back(index);
    }
}

// Sends up to budget blocks and leaves the position in range.next, so a long range is spread over
// many timer ticks. A failed block does not advance the position and is tried again on the next
// call.
uint32_t CBufferTransTask::SendRange(TRANS_SEND_RANGE& range, uint32_t budget, bool linkFlag)
{
    if (range.next < 0) range.next = range.first;
    uint32_t sent = 0;
    while (sent < budget && range.next <= int64_t{range.last}) {
        if (!SendBlock(static_cast<uint32_t>(range.next), linkFlag)) break;
        ++sent;
        ++range.next;
    }
    return sent;
}

uint32_t CBufferTransTask::SendResendList(uint32_t budget, bool linkFlag)
{
    uint32_t sent = 0;
    while (sent < budget && m_resendList != nullptr && !m_resendList->empty()) {
        const uint32_t index = m_resendList->front();
        // The index is removed whether or not the block can be sent, so the loop ends even if the
        // file cannot be read.
        m_resendList->pop_front();
        if (SendBlock(index, linkFlag)) ++sent;
    }
    if (m_resendList != nullptr && m_resendList->empty()) {
        delete m_resendList;
        m_resendList = nullptr;
    }
    return sent;
}

// Works off the queued ranges in order, then the single resends, until the budget is spent. With a
// budget of 10 and a head range that has 4 blocks left, those 4 go out, the range is removed, and
// the next one gets 6.
uint32_t CBufferTransTask::SendBlocks(uint32_t budget, bool linkFlag)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_lastBurstTime = GetTickCount();
    uint32_t sent = 0;
    while (sent < budget) {
        if (!m_ranges.empty()) {
            TRANS_SEND_RANGE& head = m_ranges.front();
            const uint32_t n = SendRange(head, budget - sent, linkFlag);
            sent += n;
            // Must be worked out before pop_front, which destroys the range that head refers to.
            const bool used = head.next > int64_t{head.last};
            if (used) m_ranges.pop_front();
            // No progress on an unfinished range means its block could not be read. Leaving here
            // avoids an endless loop and keeps the range for a later burst.
            if (n == 0 && !used) break;
        } else if (m_resendList != nullptr) {
            sent += SendResendList(budget - sent, linkFlag);
            break;
        } else {
            break;
        }
    }
    m_sentBlocks += sent;
    // Sent only by the burst that empties both queues; a call that finds them already empty sends
    // 0 blocks and stays quiet.
    if (sent > 0 && m_ranges.empty() && m_resendList == nullptr)
        SendCtrl(TRANS_WORK_SEND_DATA, TRANS_CTRL_SENT_ALL, 0, 0, m_dstUserId);
    return sent;
}

// Finds the smallest burst whose interval is at least 20 ms, so that high rates send more blocks
// at a time instead of needing a faster timer. For 1,120,000 bit/s, b is 100 and one block takes
// about 9.9 ms; n = 1 and 2 give 9 and 19 ms, so the result is 3 blocks every 29 ms. The + 1
// avoids dividing by zero at rates under 11,200.
void CBufferTransTask::BurstForRate(uint32_t rate, uint32_t* blocks, uint32_t* intervalMs)
{
    const uint32_t b = rate / 11200;
    uint32_t n = 1;
    uint32_t interval = 0;
    for (;; ++n) {
        interval = static_cast<uint32_t>(1000.0 / (b + 1) * n);
        if (interval >= 20) break;
    }
    *blocks = n;
    *intervalMs = interval;
}

// Does three jobs on each tick: sends a burst if its interval has passed, closes a measuring
// period, and slows down when the receiver has been silent. Nothing happens until the task is
// transferring and has a delivery rate.
void CBufferTransTask::OnSendTimer()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state != TRANS_STATE_TRANSFERRING || m_deliverRate == 0) return;
    uint32_t now = GetTickCount();
    uint32_t n = 0, interval = 0;
    BurstForRate(m_deliverRate, &n, &interval);
    if (now - m_lastBurstTime >= interval) SendBlocks(n, false);

    now = GetTickCount();
    // Unsigned subtraction stays right when the tick counter wraps: from 4294967000 to 704 is 1000
    // ms.
    const uint32_t elapsed = now - m_measureTime;
    if (elapsed >= (m_longMode ? 3000u : 1000u)) {
        m_measuredRate = ClampU32(kBitsPerBlockMs * m_sentBlocks / elapsed);
        // Rate and count share one index, so each place in the two rings describes the same
        // period. AdjustBitrate waits until all five are filled.
        m_sendRates[m_sendIndex] = m_measuredRate;
        m_sendCounts[m_sendIndex] = m_sentBlocks;
        m_sendIndex = (m_sendIndex + 1) % 5;
        m_sentBlocks = 0;
        m_measureTime = now;
        // In long mode the published rate is the mean of the periods measured so far; the ring
        // keeps the single values.
        if (m_longMode) {
            int64_t sum = 0, count = 0;
            for (int64_t r : m_sendRates)
                if (r >= 0) sum += r, ++count;
            if (count) m_measuredRate = ClampU32(static_cast<uint64_t>(sum / count));
        }
    }
    // Without a report for 3 s, or 10 s in long mode, the rate drops by a tenth. Restarting the
    // clock limits this to one cut per period: 1,000,000 becomes 900,000, then 810,000.
    if (now - m_lastReportTime >= (m_longMode ? 10000u : 3000u)) {
        m_deliverRate = static_cast<uint32_t>(m_deliverRate * 0.9);
        m_lastReportTime = now;
        if (m_taskLog)
            Log("Thread SubRate, userid:%d, taskid:%d, dwDeliverBitrate:%dkbps", m_srcUserId, m_taskId,
                m_deliverRate / 1000);
        SendCtrl(TRANS_WORK_SEND_CMD, TRANS_CTRL_SENT_ALL, 0, 0, m_dstUserId);
    }
}

// Turns one receiver report into samples for the receive rings and then reconsiders the rate. The
// rate covers the time since the previous report, so m_lastReportTime may only be updated after it
// is computed. That update also holds off the silent-peer cut in OnSendTimer.
void CBufferTransTask::OnRecvReport(uint32_t periodBlocks, uint32_t totalBlocks)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const uint32_t now = GetTickCount();
    m_periodBlocks = periodBlocks;
    m_doneBlocks = std::min(totalBlocks, m_blockCount);
    // Two reports within one tick would divide by zero; the place then keeps its former rate and
    // only the count is replaced.
    if (m_lastReportTime != now)
        m_recvRates[m_recvIndex] = static_cast<int64_t>(kBitsPerBlockMs * periodBlocks / (now - m_lastReportTime));
    m_recvCounts[m_recvIndex] = periodBlocks;
    m_recvIndex = (m_recvIndex + 1) % 5;
    m_lastActivity = now;
    m_lastReportTime = now;
    AdjustBitrate();
}

// Compares five-period means of what was sent and what arrived. Small differences held for some
// time raise the rate, while larger ones lower it at once or after a delay, depending on whether
// blocks are missing too. Until all four rings are full it does nothing.
void CBufferTransTask::AdjustBitrate()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!AllFilled(m_recvRates) || !AllFilled(m_recvCounts) || !AllFilled(m_sendRates) || !AllFilled(m_sendCounts))
        return;
    const uint32_t now = GetTickCount();
    const int64_t sumSendRates = Sum(m_sendRates);
    const int64_t E = sumSendRates / 5;
    const int64_t F = Sum(m_recvRates) / 5;
    const int64_t sumSent = Sum(m_sendCounts);
    const int64_t S = sumSent / 5;
    const int64_t R = Sum(m_recvCounts) / 5;
    // Share of the sent bit rate that did not arrive: E = 1,000,000 and F = 850,000 give 0.15. A
    // sum under 5 makes E zero, so that case is caught before the division, and a receiver faster
    // than the sender counts as no error.
    const double error = (sumSendRates < 5 || E < F) ? 0.0 : static_cast<double>(E - F) / static_cast<double>(E);
    const int64_t diff = S - R;
    // With four blocks or fewer in five periods the mean S is 0 and says nothing about the link,
    // so both timers start over.
    if (sumSent <= 4) {
        m_raiseTimer = 0;
        m_lowerTimer = 0;
        return;
    }
    // The same measure taken on block counts: S = 100 and R = 97 give 0.03.
    const double loss = (S < R || S == 0) ? 0.0 : static_cast<double>(S - R) / static_cast<double>(S);
    auto statistics = [&](const char* tail) {
        if (!m_taskLog) return;
        Log("statist taruserid:%d, taskid:%d, sendbitrate:%dkbps, recvbitrate:%dkbps, bitrate:%dkbps, "
            "dwDeliverBitrate:%dkbps fLossRate:%.02f, fBitrateError:%.02f, finishpacknum:%d%s",
            m_dstUserId, m_taskId, static_cast<int>(E / 1000), static_cast<int>(F / 1000), m_measuredRate / 1000,
            m_deliverRate / 1000, loss, error, m_doneBlocks, tail);
    };
    // For 999 ms after m_linkBurstTime the figures are only logged and the rate is left as it is;
    // zero means no such time is set.
    if (m_linkBurstTime != 0 && now - m_linkBurstTime <= 999) {
        statistics(" tcpnat");
        return;
    }
    // If the first rate is more than twice what arrives, go straight down to the received rate and
    // skip the slow steps: E = 4,000,000 and F = 1,500,000 set 1,500,000. The flag is cleared on
    // both paths, so later calls use the normal rules.
    if (m_firstAdjust && F > 100000 && 2 * F < E) {
        m_deliverRate = ClampU32(static_cast<uint64_t>(F));
        m_raiseTimer = 0;
        m_lowerTimer = 0;
        m_firstAdjust = false;
        if (m_taskLog)
            Log("****first subrate taruserid:%d, taskid:%d, sendbitrate:%dkbps, recvbitrate:%dkbps, bitrate:%dkbps",
                m_dstUserId, m_taskId, static_cast<int>(E / 1000), static_cast<int>(F / 1000), m_measuredRate / 1000);
        return;
    }
    m_firstAdjust = false;
    const uint32_t old = m_deliverRate;
    // Steady means an error under 5 percent and a loss of at most 5 percent. A difference of a
    // single block is also accepted, since at low counts it is already a large share: 9 of 10 is a
    // loss of 0.1.
    const bool stable = !(E > F && static_cast<double>(E) >= 1.2 * static_cast<double>(F)) && error < 0.05 &&
                        (loss <= 0.05 || (diff < 0 ? -diff : diff) < 2);
    if (stable) {
        m_lowerTimer = 0;
        // Zero means the timer is not running. The link has to stay steady for 5 s, or 20 s in
        // long mode, before a raise, and each raise starts a new wait.
        if (m_raiseTimer == 0) {
            m_raiseTimer = now;
        } else if (now - m_raiseTimer >= (m_longMode ? 20000u : 5000u)) {
            const bool low = m_deliverRate < 1000000;
            // True while the rate is still the one set by the last raise. Repeated raises then use
            // smaller factors: 800,000 with no error goes to 1,440,000 by 1.8, and after another
            // steady wait to about 1,728,000 by 1.2.
            const bool same = m_deliverRate == m_lastRaisedRate;
            const bool fine = error <= 0.01;
            double factor;
            if (low) factor = same ? (fine ? 1.5 : 1.2) : (fine ? 1.8 : 1.5);
            else factor = same ? (fine ? 1.2 : 1.1) : (fine ? 1.5 : 1.3);
            uint64_t rate = static_cast<uint64_t>(factor * m_deliverRate);
            rate = std::max<uint64_t>(rate, 50000);
            // Applied after the lower bound of 50,000, so a smaller cap wins. A cap of 0 means no
            // limit.
            if (m_rateCap) rate = std::min<uint64_t>(rate, m_rateCap);
            m_deliverRate = ClampU32(rate);
            m_lastRaisedRate = m_deliverRate;
            m_raiseTimer = 0;
            if (m_taskLog)
                Log("addrate - dwLastBitrate:%d kbps, dwDeliverBitrate:%d kbps", old / 1000, m_deliverRate / 1000);
        }
    } else if (loss > 0.05 || error < 0.1) {
        m_raiseTimer = 0;
        if (loss >= 0.1 && error >= 0.1) {
            if (m_lowerTimer == 0) {
                m_lowerTimer = now;
            } else if (now - m_lowerTimer >= (m_longMode ? 10000u : 2500u)) {
                // An error of 0.25 halves the rate, while 0.15 takes 1,000,000 down to 750,000.
                const double f = error >= 0.2 ? 0.5 : 0.75;
                m_deliverRate = std::max(static_cast<uint32_t>(f * m_deliverRate), TRANS_MIN_BITRATE);
                m_lowerTimer = 0;
                if (m_taskLog)
                    Log("subrate2 - dwLastBitrate:%d kbps, dwDeliverBitrate:%d kbps", old / 1000, m_deliverRate / 1000);
            }
        } else {
            m_lowerTimer = 0;
        }
    } else {
        // Here the bit rate falls behind by a tenth or more although hardly any blocks are
        // missing, so the cut is made without waiting. It goes back to the last raised rate if
        // that is lower, and otherwise down by a tenth, as from 2,000,000 to 1,800,000.
        uint32_t rate = (m_lastRaisedRate != 0 && m_lastRaisedRate < m_deliverRate)
                            ? m_lastRaisedRate
                            : static_cast<uint32_t>(0.9 * m_deliverRate);
        m_deliverRate = std::max(rate, TRANS_MIN_BITRATE);
        if (m_taskLog)
            Log("subrate1 - dwLastBitrate:%d kbps, dwDeliverBitrate:%d kbps", old / 1000, m_deliverRate / 1000);
    }
    statistics("");
}

// ---------------------------------------------------------------------------
// Receiver
// ---------------------------------------------------------------------------

bool CBufferTransTask::IsSafeFileName(const char* name, uint32_t length)
{
    if (name == nullptr || length == 0 || length > 255) return false;
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) return false;
    for (uint32_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/') return false;
    }
    return true;
}

// Prepares a file receive, either continuing an earlier partial file or starting a new temporary
// one. The name, length, time and block count must be set before ReadResumeFile, which compares
// them with the record and sizes the bitmap from them.
int CBufferTransTask::InitRecvFile(uint32_t srcUserId, uint32_t dstUserId, uint32_t taskId, uint32_t flags,
                                   uint64_t fileLength, uint32_t fileTime, const char* checkText, const char* name,
                                   uint32_t nameLength)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const uint64_t blocks = TransBlockCount(fileLength);
    if (fileLength == 0 || blocks > 0xFFFFFFFFull || !IsSafeFileName(name, nameLength)) {
        Log("trans file request refused: userid:%d, taskid:%d, length:%llu", srcUserId, taskId,
            static_cast<unsigned long long>(fileLength));
        return TRANS_ERR_BAD_REQUEST;
    }
    m_srcUserId = srcUserId;
    m_dstUserId = dstUserId;
    m_taskId = taskId;
    m_flags = flags | TRANS_FLAG_FILE;
    m_doneBlocks = 0;
    m_state = TRANS_STATE_WAITING;
    m_lastActivity = GetTickCount();
    m_fileLength = fileLength;
    m_bufferLength = fileLength;
    m_fileTime = fileTime;
    // At most 22 bytes are looked at, so a longer text need not be terminated.
    m_checkText = checkText ? std::string(checkText, strnlen(checkText, 22)) : std::string();
    m_fileName.assign(name, nameLength);
    m_blockCount = static_cast<uint32_t>(blocks);

    if (ReadResumeFile()) {
        // Mode rb+ keeps the blocks already on disk, whereas wb+ below would empty the file.
        m_file = OpenPath(m_tempPath, "rb+");
    } else {
        m_tempPath = m_transFolder + m_fileName + ".tmp";
        // A temporary file of that name may belong to another transfer, so a different one is
        // chosen, such as a.zip(51234-77).tmp. It still begins with the file name and ends in
        // .tmp, as ReadResumeFile requires.
        if (IsFileExist(m_tempPath.c_str())) {
            char tail[64];
            std::snprintf(tail, sizeof(tail), "(%u-%d).tmp", GetTickCount(), std::rand() % 1000);
            m_tempPath = m_transFolder + m_fileName + tail;
        }
        m_file = OpenPath(m_tempPath, "wb+");
    }
    if (m_file == nullptr) {
        m_tempPath.clear();
        return TRANS_ERR_FILE;
    }
    if (!AllocBitmap()) return TRANS_ERR_NO_MEMORY;
    return 0;
}

// Sets up a buffer receive, or completes a file receive that InitRecvFile has already opened. In
// the second case the length must match the file, and m_doneBlocks is left alone so that resumed
// blocks stay counted.
int CBufferTransTask::InitRecvBuffer(uint32_t srcUserId, uint32_t dstUserId, uint32_t taskId, uint32_t flags,
                                     uint64_t length, uint32_t wParam, uint32_t lParam, uint32_t blockCount)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const bool file = IsFileTask() && m_file != nullptr;
    if (length == 0 || TransBlockCount(length) != blockCount || (!file && length > TRANS_MAX_BUFFER_LENGTH) ||
        (file && length != m_fileLength)) {
        Log("trans buffer request refused: userid:%d, taskid:%d, blocks:%u", srcUserId, taskId, blockCount);
        return TRANS_ERR_BAD_REQUEST;
    }
    // The manager's lookups read the source and task id without the task's
    // lock: a reused task keeps them as they are.
    if (m_srcUserId != srcUserId) m_srcUserId = srcUserId;
    if (m_taskId != taskId) m_taskId = taskId;
    m_dstUserId = dstUserId;
    // The file flag follows from whether a file is open here, not from what the request says.
    m_flags = file ? (flags | TRANS_FLAG_FILE) : (flags & ~TRANS_FLAG_FILE);
    m_bufferLength = length;
    m_wParam = wParam;
    m_lParam = lParam;
    m_blockCount = blockCount;
    const uint32_t now = GetTickCount();
    m_measureTime = now;
    m_lastReportTime = now;
    m_periodBlocks = 0;
    m_sentBlocks = 0;
    m_state = TRANS_STATE_WAITING;
    m_lastActivity = now;
    if (!AllocSlots(file ? 0 : blockCount) || !AllocBitmap()) return TRANS_ERR_NO_MEMORY;
    return 0;
}

// Returns 0 both when block 0 is missing and when no block is, so the result alone does not show
// that the transfer is complete.
uint32_t CBufferTransTask::FirstMissingBlock()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bitmap == nullptr) return 0;
    for (uint32_t i = 0; i < m_blockCount; ++i)
        if (!(m_bitmap[i / 8] & (1u << (i % 8)))) return i;
    return 0;
}

// Returns true only when the block is new and has been stored. Repeats, wrong lengths, failed
// checksums and write errors return false and leave the bitmap unchanged, so a block that is still
// missing can be asked for again.
bool CBufferTransTask::StoreBlock(uint32_t index, uint8_t checkKind, uint32_t checksum, const uint8_t* data,
                                  uint32_t length)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state >= TRANS_STATE_FINISHED || m_state == TRANS_STATE_NONE || index >= m_blockCount ||
        m_bitmap == nullptr)
        return false;
    if (m_bitmap[index / 8] & (1u << (index % 8))) return false;
    if (IsFileTask() ? m_file == nullptr : (m_slots == nullptr || index >= m_slotCount)) return false;
    if (length != BlockLength(index)) {
        Log("trans task block length error:userid:%d, taskid=%d, seq=%d, len=%d", m_srcUserId, m_taskId, index,
            length);
        return false;
    }
    if (checkKind <= 1 && checksum != CalcInternetChecksum(data, length)) {
        Log("trans task checksum error:userid:%d, taskid=%d, seq=%d", m_srcUserId, m_taskId, index);
        return false;
    }
    if (IsFileTask()) {
        if (fseeko(m_file, static_cast<off_t>(uint64_t{index} * TRANS_BLOCK_SIZE), SEEK_SET) != 0 ||
            std::fwrite(data, 1, length, m_file) != length) {
            Log("trans task write error:userid:%d, taskid=%d, seq=%d", m_srcUserId, m_taskId, index);
            return false;
        }
    } else {
        TRANS_BLOCK_SLOT* s = m_slots[index];
        std::memcpy(s->data, data, length);
        s->index = index;
        s->length = length;
    }
    // The bit is set only after the data is in place; set earlier, a failed write would leave a
    // hole that counts as received.
    m_bitmap[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
    m_lastActivity = GetTickCount();
    m_doneBlocks = std::min(m_doneBlocks + 1, m_blockCount);
    ++m_periodBlocks;
    m_state = TRANS_STATE_TRANSFERRING;
    return true;
}

// Handles silence first and the report second. After more than 3 s without a block, or 8 s in long
// mode, it asks for what is missing or finishes the task. If it is still unfinished and either
// user has status 1, the task goes offline.
void CBufferTransTask::OnRecvTimer()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    uint32_t now = GetTickCount();
    if (now - m_lastActivity > (m_longMode ? 8000u : 3000u)) {
        // Restarting the clock first means the request for missing blocks is repeated once per
        // silent period and not on every tick.
        m_lastActivity = now;
        CheckRecvComplete();
        if (m_state < TRANS_STATE_FINISHED && m_interface != nullptr &&
            (m_interface->GetUserOnlineStatus(m_srcUserId) == 1 || m_interface->GetUserOnlineStatus(m_dstUserId) == 1))
            SetStatus(TRANS_STATE_OFFLINE);
    }
    if (m_state >= TRANS_STATE_FINISHED) return;
    now = GetTickCount();
    const uint32_t elapsed = now - m_measureTime;
    // A period without blocks sends no report and does not restart the measuring clock, so the
    // next report covers the pause as well. With 150 blocks in 1000 ms the rate is 150 x 11,200 =
    // 1,680,000 bit/s.
    if (elapsed >= (m_longMode ? 3000u : 1000u) && m_periodBlocks > 0) {
        m_measuredRate = ClampU32(uint64_t{m_periodBlocks} * (kBitsPerBlockMs / elapsed));
        SendCtrl(TRANS_WORK_SEND_DATA, TRANS_CTRL_REPORT, m_periodBlocks, m_doneBlocks, m_srcUserId);
        m_measureTime = now;
        m_periodBlocks = 0;
    }
}

// Either requests missing blocks or completes the task. One request lists at most
// TRANS_MAX_LIST_BLOCKS indexes from the start of the data; later gaps have to wait for another
// call. Tasks that are already finished, cancelled or offline are left alone.
void CBufferTransTask::CheckRecvComplete()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if ((m_state != TRANS_STATE_WAITING && m_state != TRANS_STATE_TRANSFERRING) || m_blockCount == 0 ||
        m_bitmap == nullptr)
        return;
    uint32_t missing[TRANS_MAX_LIST_BLOCKS];
    uint32_t count = 0;
    for (uint32_t i = 0; i < m_blockCount && count < TRANS_MAX_LIST_BLOCKS; ++i)
        if (!(m_bitmap[i / 8] & (1u << (i % 8)))) missing[count++] = i;
    if (count > 0) {
        uint8_t* pack = nullptr;
        uint32_t len = 0;
        if (CProtocolBase::BuildTransBlockList(m_localUserId, m_srcUserId, m_taskId, missing, count, &pack, &len))
            PostPacket(TRANS_WORK_SEND_DATA, pack, len, m_srcUserId);
        return;
    }
    if (IsFileTask()) {
        FinishFile();
    } else {
        m_doneBlocks = m_blockCount;
        m_state = TRANS_STATE_FINISHED;
        SendCtrl(TRANS_WORK_SEND_CMD, TRANS_CTRL_FINISHED, 0, 0, m_srcUserId);
        TRANS_WORK_ITEM item;
        item.kind = TRANS_WORK_BUFFER_DONE;
        item.p[0] = m_srcUserId;
        item.p[1] = m_wParam;
        item.p[2] = m_lParam;
        item.p[3] = m_flags;
        item.p[4] = m_taskId;
        try {
            item.data.resize(static_cast<size_t>(m_bufferLength) + 1, 0);
            uint64_t at = 0;
            for (uint32_t i = 0; i < m_blockCount && i < m_slotCount; ++i) {
                // Limits the copy to the space still left, so the joined blocks cannot run past
                // the announced length.
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(m_slots[i]->length, m_bufferLength - at));
                std::memcpy(item.data.data() + at, m_slots[i]->data, n);
                at += n;
            }
            item.data.resize(static_cast<size_t>(m_bufferLength));
            if (m_owner != nullptr) m_owner->PostTransWork(std::move(item));
        } catch (const std::bad_alloc&) {
            Log("trans task buffer cannot be joined: userid:%d, taskid:%d", m_srcUserId, m_taskId);
        }
    }
    // Runs only after the blocks have been copied out or the file closed, as it frees the slots.
    ReleaseData();
    m_lastActivity = GetTickCount();
}

// Closes the temporary file, checks its size and moves it to its final name. The file is closed
// before the size is read so that buffered bytes are counted, and m_file becomes null so that
// ReleaseData does not treat it as an unfinished receive.
void CBufferTransTask::FinishFile()
{
    if (m_file != nullptr) {
        std::fflush(m_file);
        std::fclose(m_file);
        m_file = nullptr;
    }
    RemoveFile(ResumePath().c_str());
    struct stat st{};
    const bool sized = StatPath(m_tempPath, &st);
    // All blocks are marked as stored, yet the size on disk must also match exactly. Otherwise the
    // file is deleted and the sender is told that it was refused.
    if (!sized || static_cast<uint64_t>(st.st_size) != m_fileLength) {
        Log("Recv File(%s) Error:%d, size:%dk, ret:%d, packnum:%d", m_tempPath.c_str(), GetLastError(),
            sized ? static_cast<int>(st.st_size / 1000) : 0, sized ? 0 : -1, m_blockCount);
        RemoveFile(m_tempPath.c_str());
        m_tempPath.clear();
        SendCtrl(TRANS_WORK_SEND_CMD, TRANS_CTRL_REFUSED, 0, 0, m_srcUserId);
        m_state = TRANS_STATE_REFUSED;
        return;
    }
    m_doneBlocks = m_blockCount;
    m_state = TRANS_STATE_FINISHED;
    SendCtrl(TRANS_WORK_SEND_CMD, TRANS_CTRL_FINISHED, 0, 0, m_srcUserId);

    std::string final = m_savePath.empty() ? m_transFolder + m_fileName : m_savePath;
    std::string where = m_tempPath;
    if (RenameNoReplace(m_tempPath, final)) {
        where = final;
    } else {
        // The name is taken or the move failed, so up to eight random suffixes are tried:
        // /d/report.pdf becomes, for example, /d/report_4821.pdf. The dot must come after the last
        // slash, or a folder such as /d/v1.2/ would be split instead of the name.
        const size_t slash = final.rfind('/');
        const size_t dot = final.rfind('.');
        const bool ext = m_fileName.find('.') != std::string::npos && dot != std::string::npos &&
                         (slash == std::string::npos || dot > slash);
        for (int attempt = 0; attempt < 8; ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof(suffix), "_%d", std::rand() % 10000);
            std::string candidate = ext ? final.substr(0, dot) + suffix + final.substr(dot) : final + suffix;
            if (RenameNoReplace(m_tempPath, candidate)) {
                where = candidate;
                break;
            }
        }
    }
    m_tempPath.clear();
    TRANS_FILE_DONE_RECORD rec{};
    rec.userId = m_srcUserId;
    std::snprintf(rec.fileName, sizeof(rec.fileName), "%s", m_fileName.c_str());
    // If no rename succeeded, this is still the temporary path, so the owner is told where the
    // data really is.
    std::snprintf(rec.path, sizeof(rec.path), "%s", where.c_str());
    rec.length = static_cast<uint32_t>(m_fileLength);
    rec.wParam = m_wParam;
    rec.lParam = m_lParam;
    rec.flags = m_flags;
    rec.taskId = m_taskId;
    TRANS_WORK_ITEM item;
    item.kind = TRANS_WORK_FILE_DONE;
    item.p[0] = m_srcUserId;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&rec);
    // The record travels as raw bytes, so whoever handles this work item must read it with the
    // same struct layout.
    item.data.assign(raw, raw + sizeof(rec));
    if (m_owner != nullptr) m_owner->PostTransWork(std::move(item));
}

// ---------------------------------------------------------------------------
// Both sides
// ---------------------------------------------------------------------------

void CBufferTransTask::SetStatus(uint32_t state)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_state = state;
    if (state == TRANS_STATE_FINISHED) m_doneBlocks = m_blockCount;
    m_lastActivity = GetTickCount();
    if (state != TRANS_STATE_TRANSFERRING) ReleaseData();
}

// The code sent depends on the side: the source reports a cancel, the receiver a refusal. For a
// receiver, the cancelled state also removes the partial file.
void CBufferTransTask::Cancel()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const bool source = m_srcUserId == m_localUserId;
    SendCtrl(TRANS_WORK_SEND_CMD, source ? TRANS_CTRL_CANCELLED : TRANS_CTRL_REFUSED, 0, 0, PeerUser());
    SetStatus(TRANS_STATE_CANCELLED);
}

// Types 1, 2, 3 and 5 copy a value out, but type 4 reads from buffer and sets the save path.
int CBufferTransTask::GetTaskInfo(uint32_t type, void* buffer, uint32_t size)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    switch (type) {
    case 1: {
        if (buffer == nullptr || (size != 4 && size != 8)) return TRANS_ERR_BAD_ARGUMENT;
        double pct = 0;
        if (m_state == TRANS_STATE_FINISHED) pct = 100;
        else if (m_blockCount) pct = static_cast<double>(m_doneBlocks) * 100.0 / m_blockCount;
        // The size selects the form: 4 bytes for an int, 8 for a double. With 50 of 400 blocks
        // done, the int is 12 and the double 12.5.
        if (size == 4) {
            const int v = static_cast<int>(pct);
            std::memcpy(buffer, &v, 4);
        } else {
            std::memcpy(buffer, &pct, 8);
        }
        return 0;
    }
    case 2:
        if (buffer == nullptr || size != 4) return TRANS_ERR_BAD_ARGUMENT;
        std::memcpy(buffer, &m_measuredRate, 4);
        return 0;
    case 3:
        if (buffer == nullptr || size != 4) return TRANS_ERR_BAD_ARGUMENT;
        std::memcpy(buffer, &m_state, 4);
        return 0;
    case 4: {
        if (buffer == nullptr) return TRANS_ERR_BAD_ARGUMENT;
        const char* text = static_cast<const char*>(buffer);
        // Here size is the text length without its terminator. The text must have no zero byte
        // inside and a zero at position size, so size + 1 bytes have to be readable.
        if (strnlen(text, size + 1) != size) return TRANS_ERR_BAD_ARGUMENT;
        std::string path(text, size);
        const size_t slash = path.rfind('/');
        // The last slash stays in the folder, so a path like /a.txt tests / and not an empty name;
        // a path without a slash tests the current directory.
        const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
        std::string utf8;
        if (!Gb18030PathToUtf8(folder.c_str(), utf8) || !IsDirectoryExist(utf8.c_str())) return TRANS_ERR_FILE;
        m_savePath = path;
        return 0;
    }
    case 5:
        if (buffer == nullptr || size == 0) return TRANS_ERR_BAD_ARGUMENT;
        std::snprintf(static_cast<char*>(buffer), size, "%s", m_sourcePath.c_str());
        return 0;
    default: return TRANS_ERR_UNKNOWN_TYPE;
    }
}

// Frees the slots and closes the file. For a receiver with a temporary file, the resume record
// must be written while the file is still open; if none is kept, the partial file is removed. A
// sender's source file is only closed.
void CBufferTransTask::ReleaseData()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    FreeSlots();
    if (m_file != nullptr) {
        const bool receiver = m_srcUserId != m_localUserId && !m_tempPath.empty();
        const int kept = receiver ? WriteResumeFile() : 0;
        std::fclose(m_file);
        m_file = nullptr;
        if (receiver && !kept) {
            RemoveFile(m_tempPath.c_str());
            RemoveFile(ResumePath().c_str());  // a record read earlier no longer matches
        }
    }
}

void CBufferTransTask::Release()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Must come before the bitmap is deleted, since WriteResumeFile saves that bitmap.
    ReleaseData();
    delete m_resendList;
    m_resendList = nullptr;
    m_ranges.clear();
    delete[] m_bitmap;
    m_bitmap = nullptr;
    m_bitmapSize = 0;
}

// Returns 1 only if a complete record is on disk; on 0, ReleaseData deletes the partial file.
// Nothing is kept for finished, refused or cancelled tasks, nor for those with too few stored
// blocks.
int CBufferTransTask::WriteResumeFile()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_file == nullptr || m_bitmap == nullptr || m_tempPath.empty()) return 0;
    if (m_state != TRANS_STATE_WAITING && m_state != TRANS_STATE_TRANSFERRING && m_state != TRANS_STATE_OFFLINE)
        return 0;
    if (CountStoredBlocks() < TRANS_RESUME_MIN_BLOCKS) return 0;
    // Pushes buffered blocks to the file first, so that the record does not claim blocks the
    // program has not yet handed over.
    std::fflush(m_file);
    const std::string path = ResumePath();
    RemoveFile(path.c_str());
    FILE* f = OpenPath(path, "w+b");
    if (f == nullptr) return 0;
    std::fprintf(f, "pathname:%s\n", m_tempPath.c_str());
    std::fprintf(f, "length:%lld\n", static_cast<long long>(m_fileLength));
    std::fprintf(f, "filetime:%d\n", static_cast<int>(m_fileTime));
    std::fprintf(f, "md5:%s\n", m_checkText.c_str());
    std::fprintf(f, "savetime:%d\n", static_cast<int>(std::time(nullptr)));
    // This line ends the text part. The raw bitmap begins right after its newline, and
    // ReadResumeFile relies on that.
    std::fprintf(f, "block:%d\n", 1);
    const size_t ok = std::fwrite(m_bitmap, 1, m_bitmapSize, f);
    // Buffered data may fail to be written only at closing, so the result of fclose counts as much
    // as that of fwrite.
    const int closed = std::fclose(f);
    if (ok != m_bitmapSize || closed != 0) {
        RemoveFile(path.c_str());
        return 0;
    }
    return 1;
}

// Returns 1 when an earlier partial file can be continued, with m_tempPath, the bitmap and
// m_doneBlocks set. A record that does not match is deleted, together with its temporary file if
// that belongs to this file name.
int CBufferTransTask::ReadResumeFile()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::string path = ResumePath();
    if (!IsFileExist(path.c_str())) return 0;
    FILE* f = OpenPath(path, "r");
    if (f == nullptr) return 0;
    std::string tempPath;
    long long length = -1;
    long long fileTime = -1;
    char line[256];
    bool ended = false;
    // Stops right after the block line, which leaves the read position at the first byte of the
    // bitmap. Reading on by lines would swallow part of it.
    while (!ended && std::fgets(line, sizeof(line), f) != nullptr) {
        const size_t n = std::strlen(line);
        if (n > 0) line[n - 1] = '\0';
        // Splits at the first colon only, so a path that contains colons is kept whole.
        const char* colon = std::strchr(line, ':');
        const char* value = colon ? colon + 1 : "";
        if (std::strstr(line, "pathname:") == line) tempPath = value;
        else if (std::strstr(line, "length:") == line) length = std::strtoll(value, nullptr, 10);
        else if (std::strstr(line, "filetime:") == line) fileTime = std::strtoll(value, nullptr, 10);
        else if (std::strstr(line, "block:") == line) ended = true;
    }
    // The temporary file must be this file's, in the transfer folder.
    const std::string prefix = m_transFolder + m_fileName;
    // With folder /d/ and name a.zip, both /d/a.zip.tmp and /d/a.zip(51234-77).tmp pass, but
    // /d/a.zip/x.tmp does not. This also decides whether the file may be deleted below, so a
    // record cannot cause the removal of an unrelated file.
    const bool ours = tempPath.size() >= prefix.size() + 4 && tempPath.compare(0, prefix.size(), prefix) == 0 &&
                      tempPath.find('/', m_transFolder.size()) == std::string::npos &&
                      tempPath.compare(tempPath.size() - 4, 4, ".tmp") == 0;
    if (ended && ours && IsFileExist(tempPath.c_str()) && length >= 0 &&
        static_cast<uint64_t>(length) == m_fileLength && fileTime == static_cast<long long>(m_fileTime) &&
        AllocBitmap()) {
        if (std::fread(m_bitmap, 1, m_bitmapSize, f) == m_bitmapSize) {
            // Bits past the block count are not blocks.
            for (uint32_t i = m_blockCount; i < m_bitmapSize * 8; ++i)
                m_bitmap[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
            m_doneBlocks = CountStoredBlocks();
        } else {
            // A bitmap cut short is not used even in part. The temporary file is still reused, but
            // with no block marked, so all of them are received again and written over the old
            // data.
            std::memset(m_bitmap, 0, m_bitmapSize);
            m_doneBlocks = 0;
        }
        std::fclose(f);
        m_tempPath = tempPath;
        return 1;
    }
    std::fclose(f);
    if (ours) RemoveFile(tempPath.c_str());
    RemoveFile(path.c_str());
    return 0;
}
