// CBufferTransTask: blocks, pacing, ranges, rate control, the receiver's
// bitmap and lists, completion and the resume record, on the virtual clock
// and real files in a temporary folder.
#include "coresdk/core/transfer/BufferTransTask.h"

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coresdk/core/runtime/SocketHelper.h"
#include "coresdk/core/transfer/testsupport/TransTestSupport.h"

using namespace transfer_test;

namespace {

// The packet fields read here sit at odd offsets such as 17 and 19, so memcpy is used instead of a
// pointer cast. The result is in the machine's byte order, and nothing checks that at + 4 lies
// inside the packet.
uint32_t U32(const std::vector<uint8_t>& d, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}

// Lists block indexes in the order the packets were posted, so a test can check order and repeats
// as well as the set. Packets of kind 118 carry one block each, with its index at offset 17.
std::vector<uint32_t> SentBlocks(const RecordingOwner& owner)
{
    std::vector<uint32_t> out;
    for (const TRANS_WORK_ITEM* it : owner.Packets(118)) out.push_back(U32(it->data, 17));
    return out;
}

// Builds a buffer task from user 1 to user 2. Tests pass temporary vectors and send later, which
// works only if the task keeps the bytes in its own slots. m_owner is a raw pointer, so a test
// declares the owner before the task and the task is destroyed first.
sp<CBufferTransTask> Sender(RecordingOwner& owner, const std::vector<uint8_t>& data)
{
    sp<CBufferTransTask> t = new CBufferTransTask();
    t->m_localUserId = 1;
    t->m_owner = &owner;
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and so compiles only in
    // a function returning void.
    EXPECT_EQ(t->InitSendTask(5, 2, data.data(), data.size(), 0, 0, 0, nullptr), 0);
    return t;
}

// Performs only the first half of a file receive, the announcement. A test that stores blocks must
// call InitRecvBuffer on the same task afterwards, with the same ids, flags and length.
sp<CBufferTransTask> FileReceiver(RecordingOwner& owner, ScriptedInterface* iface, const std::string& folder,
                                  uint64_t length, const char* name = "f.bin", uint32_t fileTime = 1234)
{
    sp<CBufferTransTask> t = new CBufferTransTask();
    t->m_localUserId = 2;
    t->m_owner = &owner;
    t->m_interface = iface;
    // Must be set before InitRecvFile, which looks for a resume record and opens the temporary
    // file in this folder. Names are appended without a separator, as in ResumePath, so the folder
    // has to end in a slash.
    t->m_transFolder = folder;
    EXPECT_EQ(t->InitRecvFile(1, 2, 5, 0x11, length, fileTime, "", name, static_cast<uint32_t>(std::strlen(name))), 0);
    return t;
}

// Stores blocks [first, last) of data into the receiver.
void Store(CBufferTransTask& t, const std::vector<uint8_t>& data, uint32_t first, uint32_t last)
{
    // The ASSERT below leaves only this helper when a block is refused, and the calling test runs
    // on. The printed index tells which block was refused.
    for (uint32_t i = first; i < last; ++i) {
        // Taken from the task, so the last block is offered with its short length; a full 1400
        // bytes there would be refused and would read past the end of data.
        const uint32_t n = t.BlockLength(i);
        const uint8_t* p = data.data() + size_t{i} * TRANS_BLOCK_SIZE;
        ASSERT_TRUE(t.StoreBlock(i, 1, CalcInternetChecksum(p, n), p, n)) << i;
    }
}

// Five equal reports and send measurements.
void FillHistory(CBufferTransTask& t, int64_t sendRate, int64_t recvRate, int64_t sent, int64_t recv)
{
    // The rate control works on averages over these five entries. Filling them all with one value
    // makes the average equal that value, so a test states the error and the loss directly. For
    // example, rates of 1000000 sent and 800000 received give an error of 0.2.
    for (int i = 0; i < 5; ++i) {
        t.m_sendRates[i] = sendRate;
        t.m_recvRates[i] = recvRate;
        t.m_sendCounts[i] = sent;
        t.m_recvCounts[i] = recv;
    }
}

}  // namespace

// Walks both sides of the block boundary: 1400 bytes fill one block exactly, and 1401 need a
// second block holding a single byte.
TEST(TransTaskBlocks, CountsAndLastBlockLengths)
{
    struct Case { uint64_t length; uint32_t blocks; uint32_t last; };
    const Case cases[] = {{1, 1, 1}, {1400, 1, 1400}, {1401, 2, 1}, {2800, 2, 1400}, {2801, 3, 1}};
    for (const Case& c : cases) {
        RecordingOwner owner;
        sp<CBufferTransTask> t = Sender(owner, Pattern(c.length));
        EXPECT_EQ(t->m_blockCount, c.blocks) << c.length;
        EXPECT_EQ(t->m_slotCount, c.blocks);
        EXPECT_EQ(t->BlockLength(c.blocks - 1), c.last) << c.length;
        // The size is blocks / 8 + 1, not a rounded-up division, so 8 blocks would take 2 bytes.
        // The resume record stores a bitmap of this size, which makes the formula part of the file
        // format.
        EXPECT_EQ(t->m_bitmapSize, c.blocks / 8 + 1);
    }
}

TEST(TransTaskPacing, BurstSizeAndIntervalFollowTheRate)
{
    struct Case { uint32_t rate, blocks, interval; };
    // A block is 1400 x 8 = 11200 bits. At 500000 bit/s that takes 22.4 ms, cut to 22; at 2000000
    // four blocks take the same 22.4 ms. At 10000 one block would need 1120 ms, but the expected
    // interval stops at 1000.
    const Case cases[] = {{10000, 1, 1000}, {500000, 1, 22}, {2000000, 4, 22}};
    for (const Case& c : cases) {
        uint32_t n = 0, ms = 0;
        CBufferTransTask::BurstForRate(c.rate, &n, &ms);
        EXPECT_EQ(n, c.blocks) << c.rate;
        EXPECT_EQ(ms, c.interval) << c.rate;
    }

    // 500 kbit/s: one block every 22 ms of virtual time.
    VirtualClock clock;
    RecordingOwner owner;
    sp<CBufferTransTask> t = Sender(owner, Pattern(1400 * 50));
    t->SetStatus(TRANS_STATE_TRANSFERRING);
    t->AddSendRange(0, 49);
    for (int i = 0; i < 220; ++i) {  // 220 ms in 1 ms steps
        clock.Advance(1);
        t->OnSendTimer();
    }
    // 220 ms / 22 ms gives 10 bursts of one block. The range holds 50 blocks, so it is the pacing
    // and not a lack of work that limits the count.
    EXPECT_EQ(SentBlocks(owner).size(), 10u);
}

// Follows one task through a burst that ends early, a burst that finishes the range and then
// serves the resend list, and a burst with nothing to do. The all-sent control belongs only to the
// burst that empties both.
TEST(TransTaskRanges, BudgetRangesResendAndTheAllSentControl)
{
    RecordingOwner owner;
    sp<CBufferTransTask> t = Sender(owner, Pattern(1400 * 10));
    t->AddSendRange(0, 9);
    t->AddSendRange(2, 5);  // inside a range not started: not added
    EXPECT_EQ(t->m_ranges.size(), 1u);
    t->AddSendRange(3, 0xFFFFFFFFu);  // clamped to the last block, not contained by {0, 9}? it is: dropped
    EXPECT_EQ(t->m_ranges.size(), 1u);
    t->AddSendRange(7, 3);  // first > last
    t->AddSendRange(10, 12);  // past the block count
    EXPECT_EQ(t->m_ranges.size(), 1u);

    EXPECT_EQ(t->SendBlocks(9, false), 9u);
    EXPECT_EQ(SentBlocks(owner), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Block 9 is still waiting, so the budget ended this burst and the peer must not yet be told
    // that everything was sent.
    EXPECT_TRUE(owner.Ctrls().empty());
    ASSERT_EQ(t->m_ranges.size(), 1u);

    const uint32_t again[] = {3, 3, 10, 0xFFFFFFFFu, 1};
    t->AddResendBlocks(again, 5);  // 3 once, indexes past the count dropped
    owner.items.clear();
    EXPECT_EQ(t->SendBlocks(9, false), 3u);
    // The rest of the range goes first, then the resend list in the order it was filled. A budget
    // of 9 is more than the 3 blocks left, so this burst empties both and posts the control.
    EXPECT_EQ(SentBlocks(owner), (std::vector<uint32_t>{9, 3, 1}));
    EXPECT_EQ(owner.Ctrls(), (std::vector<uint8_t>{TRANS_CTRL_SENT_ALL}));
    // The control after a burst uses the same work kind as data. The one sent on silence uses
    // TRANS_WORK_SEND_CMD instead, as ReportsFillTheHistoryAndSilenceCutsTheRate checks.
    EXPECT_EQ(owner.Packets(116)[0]->kind, TRANS_WORK_SEND_DATA);

    owner.items.clear();
    EXPECT_EQ(t->SendBlocks(9, false), 0u);  // nothing left, no control
    EXPECT_TRUE(owner.items.empty());
}

// Each part uses a fresh task, so timers, the first-cut flag and the last raised rate do not carry
// over. The clock is shared and only moves forward. E is the average send rate, F the average
// received rate, and the error is (E - F) / E.
TEST(TransTaskRate, AdjustmentTable)
{
    VirtualClock clock;
    RecordingOwner owner;
    // First cut: E 1 000 000, F 400 000.
    {
        sp<CBufferTransTask> t = Sender(owner, Pattern(1400));
        FillHistory(*t, 1000000, 400000, 50, 20);
        t->AdjustBitrate();
        // The first cut jumps straight to the measured received rate. A step to 0.9 of the
        // starting 500000 would give 450000, and halving would give 250000.
        EXPECT_EQ(t->m_deliverRate, 400000u);
        EXPECT_FALSE(t->m_firstAdjust);
    }
    // Too few blocks sent: nothing.
    {
        sp<CBufferTransTask> t = Sender(owner, Pattern(1400));
        FillHistory(*t, 1000000, 400000, 0, 0);
        // Only 4 blocks were sent over all five entries, too small a sample to judge the link. The
        // first-cut flag must stay set, so that the cut is still available once enough blocks have
        // been measured.
        t->m_sendCounts[0] = 4;
        t->AdjustBitrate();
        EXPECT_EQ(t->m_deliverRate, TRANS_START_BITRATE);
        EXPECT_TRUE(t->m_firstAdjust);
    }
    // Within a second of a link burst: nothing.
    {
        sp<CBufferTransTask> t = Sender(owner, Pattern(1400));
        FillHistory(*t, 1000000, 800000, 50, 50);
        // One millisecond short of a full second, so the wait still applies.
        t->m_linkBurstTime = g_now - 999;
        t->AdjustBitrate();
        EXPECT_EQ(t->m_deliverRate, TRANS_START_BITRATE);
    }
    // subrate1: no loss, error 0.2: 0.9 of the rate, or the last raised rate below it.
    {
        sp<CBufferTransTask> t = Sender(owner, Pattern(1400));
        FillHistory(*t, 1000000, 800000, 50, 50);
        // Skips the one-time jump to the received rate so that the gradual rules are reached. The
        // later parts clear the flag for the same reason.
        t->m_firstAdjust = false;
        t->AdjustBitrate();
        EXPECT_EQ(t->m_deliverRate, 450000u);
        t->m_lastRaisedRate = 300000;
        // 0.9 x 450000 would be 405000. The last raised rate of 300000 lies below that and is
        // taken instead.
        t->AdjustBitrate();
        EXPECT_EQ(t->m_deliverRate, 300000u);
    }
    // subrate2: loss and error at or above 0.2 for 2.5 s halve, floored at 10 000.
    {
        sp<CBufferTransTask> t = Sender(owner, Pattern(1400));
        // 50 blocks sent and 25 received per entry make a loss of 0.5, and the rates give an error
        // of 0.5, so both conditions hold.
        FillHistory(*t, 1000000, 500000, 50, 25);
        t->m_firstAdjust = false;
        t->m_deliverRate = 15000;
        t->AdjustBitrate();
        EXPECT_EQ(t->m_deliverRate, 15000u);  // lower timer started
        clock.Advance(2499);
        t->AdjustBitrate();
        EXPECT_EQ(t->m_deliverRate, 15000u);
        clock.Advance(1);
        t->AdjustBitrate();
        // Half of 15000 is 7500, which the floor lifts to 10000.
        EXPECT_EQ(t->m_deliverRate, TRANS_MIN_BITRATE);
        t->m_deliverRate = 400000;
        // Starts a new 2.5 s wait, since a cut ends the previous one. Without that restart the
        // rate would be halved here and again after the wait, ending at 100000 instead of 200000.
        t->AdjustBitrate();
        clock.Advance(2500);
        t->AdjustBitrate();
        EXPECT_EQ(t->m_deliverRate, 200000u);
    }
    // Raise grid after 5 s stable: {rate, last raised, F for the error} -> new rate.
    struct Raise { uint32_t rate, lastRaised; int64_t recv; uint32_t cap, expect; };
    // "Same" means that the current rate equals the last raised one, which calls for a smaller
    // factor. A cap of 0 means no cap. In the last two rows 20000 x 1.8 = 36000 is lifted to
    // 50000, and 500000 x 1.8 = 900000 is held to 600000.
    const Raise grid[] = {
        {500000, 0, 1000000, 0, 900000},        // below 1 M, new, error 0     -> 1.8
        {500000, 0, 970000, 0, 750000},         // below 1 M, new, error 0.03  -> 1.5
        {500000, 500000, 1000000, 0, 750000},   // below 1 M, same, error 0    -> 1.5
        {500000, 500000, 970000, 0, 600000},    // below 1 M, same, error 0.03 -> 1.2
        {2000000, 0, 1000000, 0, 3000000},      // 1 M or more, new, error 0   -> 1.5
        {2000000, 0, 970000, 0, 2600000},       // 1 M or more, new, 0.03      -> 1.3
        {2000000, 2000000, 1000000, 0, 2400000},  // same, error 0             -> 1.2
        {2000000, 2000000, 970000, 0, 2200000},   // same, 0.03                -> 1.1
        {20000, 0, 1000000, 0, 50000},          // at least 50 000
        {500000, 0, 1000000, 600000, 600000},   // at most the cap
    };
    for (const Raise& g : grid) {
        sp<CBufferTransTask> t = Sender(owner, Pattern(1400));
        FillHistory(*t, 1000000, g.recv, 50, 50);
        t->m_firstAdjust = false;
        t->m_deliverRate = g.rate;
        t->m_lastRaisedRate = g.lastRaised;
        t->m_rateCap = g.cap;
        // The first call only starts the stability timer and must leave the rate alone. The call
        // 5000 ms later makes the raise.
        t->AdjustBitrate();
        EXPECT_EQ(t->m_deliverRate, g.rate);
        clock.Advance(5000);
        t->AdjustBitrate();
        EXPECT_EQ(t->m_deliverRate, g.expect) << g.rate << " " << g.lastRaised << " " << g.recv;
        // The new rate is remembered after the limits are applied, so a further raise from it
        // counts as "same".
        EXPECT_EQ(t->m_lastRaisedRate, g.expect);
    }
}

TEST(TransTaskRate, ReportsFillTheHistoryAndSilenceCutsTheRate)
{
    VirtualClock clock;
    RecordingOwner owner;
    sp<CBufferTransTask> t = Sender(owner, Pattern(1400 * 4));
    t->SetStatus(TRANS_STATE_TRANSFERRING);
    clock.Advance(1000);
    // 500 blocks x 1400 bytes x 8 = 5600000 bits. Multiplied by 1000 for a period in milliseconds
    // that is 5600000000, more than 32 bits can hold, so the calculation needs 64 bits. The
    // reported total is cut to the task's 4 blocks.
    t->OnRecvReport(500, 99999);  // 500 blocks in 1 s: 5.6 Mbit/s, no wrap; total clamped
    EXPECT_EQ(t->m_recvRates[0], 5600000);
    EXPECT_EQ(t->m_doneBlocks, 4u);
    owner.items.clear();
    clock.Advance(3000);
    // After 3 s without a report the sender lowers its rate to 0.9 x 500000 = 450000. It repeats
    // the all-sent control, which gives the receiver a reason to answer.
    t->OnSendTimer();
    EXPECT_EQ(t->m_deliverRate, 450000u);
    EXPECT_EQ(owner.Ctrls(), (std::vector<uint8_t>{TRANS_CTRL_SENT_ALL}));
    EXPECT_EQ(owner.Packets(116)[0]->kind, TRANS_WORK_SEND_CMD);
}

// Takes a buffer from an empty bitmap to delivery. Its 300 blocks are more than one missing-block
// list can name, and the last block holds 5 bytes.
TEST(TransTaskReceive, BufferBlocksListsReportsAndCompletion)
{
    VirtualClock clock;
    RecordingOwner owner;
    const std::vector<uint8_t> data = Pattern(1400 * 299 + 5);
    sp<CBufferTransTask> t = new CBufferTransTask();
    t->m_localUserId = 2;
    t->m_owner = &owner;
    ASSERT_EQ(t->InitRecvBuffer(1, 2, 5, 0, data.size(), 7, 8, 300), 0);

    // At most 200 missing blocks are listed.
    t->CheckRecvComplete();
    ASSERT_EQ(owner.Packets(115).size(), 1u);
    const auto& list = owner.Packets(115)[0]->data;
    // The list packet has a 16-bit count at offset 17 and 4-byte indexes from offset 19, so 200
    // entries end at 19 + 800 bytes. Entry 199 naming block 199 shows that the lowest missing
    // blocks are listed first.
    EXPECT_EQ(list[17] | (list[18] << 8), 200);
    EXPECT_EQ(list.size(), 19u + 800u);
    EXPECT_EQ(U32(list, 19 + 4 * 199), 199u);

    // Wrong lengths, checksums and indexes are not stored.
    const uint8_t* p = data.data();
    // The checksums here and on the next line fit the bytes passed, so the length alone is the
    // reason for refusal.
    EXPECT_FALSE(t->StoreBlock(0, 1, CalcInternetChecksum(p, 1401), p, 1401));
    EXPECT_FALSE(t->StoreBlock(0, 1, CalcInternetChecksum(p, 1399), p, 1399));
    EXPECT_FALSE(t->StoreBlock(0, 1, CalcInternetChecksum(p, 1400) ^ 1, p, 1400));
    EXPECT_FALSE(t->StoreBlock(300, 2, 0, p, 5));
    EXPECT_FALSE(t->StoreBlock(299, 2, 0, p, 1400));  // the last block holds 5 bytes
    EXPECT_TRUE(t->StoreBlock(0, 2, 0, p, 1400));     // kind 2: no check
    EXPECT_FALSE(t->StoreBlock(0, 2, 0, p, 1400));    // already held
    EXPECT_EQ(t->m_state, TRANS_STATE_TRANSFERRING);
    Store(*t, data, 1, 300);

    owner.items.clear();
    clock.Advance(1000);
    t->OnRecvTimer();  // one report: 300 blocks in the period, 300 in all
    ASSERT_EQ(owner.Packets(116).size(), 1u);
    EXPECT_EQ(owner.Packets(116)[0]->data[17], TRANS_CTRL_REPORT);
    // The period count sits at offset 18, after the control code at 17. Refused blocks and the
    // repeated block 0 are not counted, or it would be more than 300.
    EXPECT_EQ(U32(owner.Packets(116)[0]->data, 18), 300u);

    owner.items.clear();
    t->CheckRecvComplete();
    EXPECT_EQ(owner.Ctrls(), (std::vector<uint8_t>{TRANS_CTRL_FINISHED}));
    ASSERT_EQ(owner.OfKind(TRANS_WORK_BUFFER_DONE).size(), 1u);
    const TRANS_WORK_ITEM& done = *owner.OfKind(TRANS_WORK_BUFFER_DONE)[0];
    EXPECT_EQ(done.data, data);
    // The two user values of the request, 7 and 8, come back unchanged with the finished buffer.
    EXPECT_EQ(done.p[1], 7u);
    EXPECT_EQ(done.p[2], 8u);
    EXPECT_EQ(t->m_state, TRANS_STATE_FINISHED);
    int pct = 0;
    EXPECT_EQ(t->GetTaskInfo(1, &pct, 4), 0);
    EXPECT_EQ(pct, 100);
}

// A refused request must leave nothing behind: no file in the folder and no slots allocated.
TEST(TransTaskReceive, BadRequestsAreRefused)
{
    TempFolder dir;
    struct Case { const char* name; uint32_t nameLen; uint64_t length; };
    const std::string longName(256, 'n');
    const Case files[] = {
        {"../x", 4, 10}, {"a/b", 3, 10}, {"/abs", 4, 10}, {"", 0, 10}, {".", 1, 10}, {"..", 2, 10},
        {"x\n", 2, 10}, {"a\0b", 3, 10}, {longName.c_str(), 256, 10}, {"ok", 2, 0}, {"ok", 2, ~0ull},
    };
    for (const Case& c : files) {
        sp<CBufferTransTask> t = new CBufferTransTask();
        t->m_localUserId = 2;
        t->m_transFolder = dir.path;
        EXPECT_EQ(t->InitRecvFile(1, 2, 5, 0x11, c.length, 0, "", c.name, c.nameLen), TRANS_ERR_BAD_REQUEST)
            << c.nameLen;
    }
    EXPECT_TRUE(dir.Names().empty());

    struct Buf { uint64_t length; uint32_t blocks; };
    // The block count must agree with the length: 1401 bytes need 2 blocks, 1400 need 1. For ~0 a
    // plain (length + 1399) / 1400 would wrap to 1398 / 1400 = 0 and match the count given, so the
    // length has to be checked before rounding.
    const Buf bufs[] = {{0, 0}, {1401, 1}, {1400, 2}, {~0ull, 0}, {TRANS_MAX_BUFFER_LENGTH + 1, 47935}};
    for (const Buf& b : bufs) {
        sp<CBufferTransTask> t = new CBufferTransTask();
        t->m_localUserId = 2;
        EXPECT_EQ(t->InitRecvBuffer(1, 2, 5, 0, b.length, 0, 0, b.blocks), TRANS_ERR_BAD_REQUEST) << b.length;
        EXPECT_EQ(t->m_slots, nullptr);
    }
}

// Each name is received twice into one folder. The first round finds the name free; the second
// finds it taken and must add an underscore and one to four digits, before the extension if there
// is one.
TEST(TransTaskFile, ReceivedFileIsRenamedWithoutReplacing)
{
    TempFolder dir;
    ScriptedInterface iface;
    struct Case { const char* name; const char* pattern; };
    const Case cases[] = {{"a.txt", "a_[0-9]{1,4}\\.txt"}, {"a", "a_[0-9]{1,4}"}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> data = Pattern(2801);
        std::vector<std::string> paths;
        for (int round = 0; round < 2; ++round) {
            RecordingOwner owner;
            sp<CBufferTransTask> t = FileReceiver(owner, &iface, dir.path, data.size(), c.name);
            ASSERT_EQ(t->InitRecvBuffer(1, 2, 5, 0x11, data.size(), 0, 0, 3), 0);
            Store(*t, data, 0, 3);
            t->CheckRecvComplete();
            EXPECT_EQ(owner.Ctrls(), (std::vector<uint8_t>{TRANS_CTRL_FINISHED}));
            ASSERT_EQ(owner.OfKind(TRANS_WORK_FILE_DONE).size(), 1u);
            TRANS_FILE_DONE_RECORD rec{};
            std::memcpy(&rec, owner.OfKind(TRANS_WORK_FILE_DONE)[0]->data.data(), sizeof(rec));
            // The record keeps the announced name even when the file was stored under another;
            // only path shows where it went.
            EXPECT_STREQ(rec.fileName, c.name);
            EXPECT_EQ(rec.length, 2801u);
            EXPECT_EQ(ReadAll(rec.path), data);
            paths.push_back(rec.path);
        }
        EXPECT_EQ(paths[0], dir.path + c.name);
        EXPECT_TRUE(std::regex_match(paths[1].substr(dir.path.size()), std::regex(c.pattern))) << paths[1];
        EXPECT_EQ(ReadAll(paths[0]), data);  // the first file was kept
    }
}

TEST(TransTaskFile, AFileOfTheWrongSizeIsNotDelivered)
{
    TempFolder dir;
    ScriptedInterface iface;
    RecordingOwner owner;
    const std::vector<uint8_t> data = Pattern(2801);
    sp<CBufferTransTask> t = FileReceiver(owner, &iface, dir.path, data.size());
    ASSERT_EQ(t->InitRecvBuffer(1, 2, 5, 0x11, data.size(), 0, 0, 3), 0);
    Store(*t, data, 0, 3);
    {
        // Grows the temporary file behind the task's back, from 2801 to 2806 bytes. The bitmap
        // still says complete, so only a check of the real size can notice. The inner scope closes
        // the stream, so the extra bytes are written before the completion check.
        std::ofstream grow(t->m_tempPath, std::ios::binary | std::ios::app);
        grow << "extra";
    }
    t->CheckRecvComplete();
    EXPECT_EQ(owner.Ctrls(), (std::vector<uint8_t>{TRANS_CTRL_REFUSED}));
    EXPECT_TRUE(owner.OfKind(TRANS_WORK_FILE_DONE).empty());
    EXPECT_TRUE(dir.Names().empty());
}

// The parts share one folder and one file name, so each must leave the folder empty for the next.
// Release decides what stays: with 100 or more blocks held the record and the temporary file are
// kept, with 99 both are gone.
TEST(TransTaskResume, RecordWrittenReadAndDiscarded)
{
    VirtualClock clock;
    TempFolder dir;
    ScriptedInterface iface;
    const std::vector<uint8_t> data = Pattern(1400 * 150);

    // 100 blocks: the record, byte for byte.
    {
        RecordingOwner owner;
        sp<CBufferTransTask> t = FileReceiver(owner, &iface, dir.path, data.size());
        ASSERT_EQ(t->InitRecvBuffer(1, 2, 5, 0x11, data.size(), 0, 0, 150), 0);
        Store(*t, data, 0, 100);
        // The save time comes from the real clock, not the virtual one, so it can only be
        // bracketed by two readings.
        const time_t before = time(nullptr);
        t->Release();
        const time_t after = time(nullptr);
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"f.bin.cfg", "f.bin.tmp"}));
        const std::vector<uint8_t> cfg = ReadAll(dir.path + "f.bin.cfg");
        const std::string text(cfg.begin(), cfg.end());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex("savetime:([0-9]+)\n")));
        const long saved = std::stol(m[1]);
        EXPECT_GE(saved, before);
        EXPECT_LE(saved, after);
        std::string head = "pathname:" + dir.path + "f.bin.tmp\nlength:210000\nfiletime:1234\nmd5:\nsavetime:" +
                           m[1].str() + "\nblock:1\n";
        std::vector<uint8_t> golden(head.begin(), head.end());
        // One bit per block, lowest bit first: 12 bytes of 0xFF cover 96 blocks and 0x0F adds 4,
        // making 100. The size is 150 / 8 + 1 = 19, and the bytes not listed are zero.
        const uint8_t bitmap[19] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
        golden.insert(golden.end(), bitmap, bitmap + 19);
        EXPECT_EQ(cfg, golden);
    }
    // Offered again: resumed at block 100; finishing removes the record.
    {
        RecordingOwner owner;
        sp<CBufferTransTask> t = FileReceiver(owner, &iface, dir.path, data.size());
        // The progress is restored by InitRecvFile alone. InitRecvBuffer must then keep the
        // restored bitmap, which the first missing block of 100 confirms.
        EXPECT_EQ(t->m_doneBlocks, 100u);
        ASSERT_EQ(t->InitRecvBuffer(1, 2, 5, 0x11, data.size(), 0, 0, 150), 0);
        EXPECT_EQ(t->FirstMissingBlock(), 100u);
        Store(*t, data, 100, 150);
        t->CheckRecvComplete();
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"f.bin"}));
        EXPECT_EQ(ReadAll(dir.path + "f.bin"), data);
        // Left in place, this file would occupy the name and show up in the folder checks of the
        // parts below.
        std::filesystem::remove(dir.path + "f.bin");
    }
    // 99 blocks: no record, the temporary file removed.
    {
        RecordingOwner owner;
        sp<CBufferTransTask> t = FileReceiver(owner, &iface, dir.path, data.size());
        ASSERT_EQ(t->InitRecvBuffer(1, 2, 5, 0x11, data.size(), 0, 0, 150), 0);
        Store(*t, data, 0, 99);
        t->Release();
        EXPECT_TRUE(dir.Names().empty());
    }
    // Length or time different: record and temporary file removed, from 0.
    struct Mismatch { uint64_t length; uint32_t time; };
    // One byte more or one unit of file time is enough to treat the offer as a different file. Its
    // blocks must not be mixed with those already stored.
    const Mismatch mismatches[] = {{data.size() + 1, 1234}, {data.size(), 1235}};
    for (const Mismatch& mm : mismatches) {
        {
            RecordingOwner owner;
            sp<CBufferTransTask> t = FileReceiver(owner, &iface, dir.path, data.size());
            ASSERT_EQ(t->InitRecvBuffer(1, 2, 5, 0x11, data.size(), 0, 0, 150), 0);
            Store(*t, data, 0, 120);
            t->Release();
        }
        RecordingOwner owner;
        sp<CBufferTransTask> t = FileReceiver(owner, &iface, dir.path, mm.length, "f.bin", mm.time);
        EXPECT_EQ(t->m_doneBlocks, 0u);
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"f.bin.tmp"}));  // a fresh one
        t->Release();
        EXPECT_TRUE(dir.Names().empty());
    }
    // A short bitmap: resumed with nothing done.
    {
        {
            RecordingOwner owner;
            sp<CBufferTransTask> t = FileReceiver(owner, &iface, dir.path, data.size());
            ASSERT_EQ(t->InitRecvBuffer(1, 2, 5, 0x11, data.size(), 0, 0, 150), 0);
            Store(*t, data, 0, 120);
            t->Release();
        }
        // With 120 blocks held only the first 15 bitmap bytes are set, so the byte cut off here is
        // zero. The record is still not used in part: a bitmap of the wrong size counts as no
        // progress.
        std::filesystem::resize_file(dir.path + "f.bin.cfg", std::filesystem::file_size(dir.path + "f.bin.cfg") - 1);
        RecordingOwner owner;
        sp<CBufferTransTask> t = FileReceiver(owner, &iface, dir.path, data.size());
        EXPECT_EQ(t->m_doneBlocks, 0u);
        EXPECT_EQ(t->m_tempPath, dir.path + "f.bin.tmp");
        t->Release();
        EXPECT_TRUE(dir.Names().empty());
    }
    // A record pointing outside the folder is not followed.
    {
        const std::string outside = dir.path + "../victim.tmp";
        { std::ofstream v(outside); v << "keep"; }
        { std::ofstream r(dir.path + "f.bin.cfg", std::ios::binary);
          // Length, file time and check text match the offer, and the bitmap has the right size,
          // so the path is what must stop this record from being used.
          r << "pathname:" << outside << "\nlength:210000\nfiletime:1234\nmd5:\nsavetime:1\nblock:1\n"
            << std::string(19, '\xFF'); }
        RecordingOwner owner;
        sp<CBufferTransTask> t = FileReceiver(owner, &iface, dir.path, data.size());
        EXPECT_EQ(t->m_doneBlocks, 0u);
        EXPECT_EQ(t->m_tempPath, dir.path + "f.bin.tmp");
        // All 4 bytes are still there, so the file was neither opened for a fresh start nor
        // deleted with the rejected record.
        EXPECT_EQ(ReadAll(outside).size(), 4u);
        // The file lies beside the temporary folder, not in it, so the test removes it itself.
        std::filesystem::remove(outside);
        t->Release();
    }
}

// More than 3 s of silence leads to one of two results, depending on the peer's status: a request
// for the missing blocks, or the end of the task. The 110 blocks held are enough for a record to
// be kept.
TEST(TransTaskResume, SilenceWithThePeerGoneKeepsTheRecord)
{
    VirtualClock clock;
    TempFolder dir;
    ScriptedInterface iface;
    RecordingOwner owner;
    const std::vector<uint8_t> data = Pattern(1400 * 150);
    sp<CBufferTransTask> t = FileReceiver(owner, &iface, dir.path, data.size());
    ASSERT_EQ(t->InitRecvBuffer(1, 2, 5, 0x11, data.size(), 0, 0, 150), 0);
    Store(*t, data, 0, 110);
    clock.Advance(3001);
    t->OnRecvTimer();  // still online: asks for the missing blocks
    EXPECT_EQ(t->m_state, TRANS_STATE_TRANSFERRING);
    EXPECT_EQ(owner.Packets(115).size(), 1u);
    // The scripted interface now reports the peer as gone, so the same silence ends the task
    // instead of causing another request.
    iface.status = 1;
    clock.Advance(3001);
    t->OnRecvTimer();
    EXPECT_EQ(t->m_state, TRANS_STATE_OFFLINE);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"f.bin.cfg", "f.bin.tmp"}));
}

// For type 1 the buffer size selects the result: 4 bytes for a whole percentage, 8 for a double.
// One block of 3 gives 33 and 33.33, and a size of 2 fits neither.
TEST(TransTaskInfo, QueriesBySizeAndType)
{
    TempFolder dir;
    RecordingOwner owner;
    sp<CBufferTransTask> t = new CBufferTransTask();
    t->m_localUserId = 2;
    ASSERT_EQ(t->InitRecvBuffer(1, 2, 5, 0, 1400 * 3, 0, 0, 3), 0);
    const std::vector<uint8_t> data = Pattern(1400 * 3);
    Store(*t, data, 0, 1);
    int pct = 0;
    double frac = 0;
    uint16_t small = 0;
    EXPECT_EQ(t->GetTaskInfo(1, &pct, 4), 0);
    EXPECT_EQ(pct, 33);
    EXPECT_EQ(t->GetTaskInfo(1, &frac, 8), 0);
    EXPECT_NEAR(frac, 33.33, 0.01);
    EXPECT_EQ(t->GetTaskInfo(1, &small, 2), TRANS_ERR_BAD_ARGUMENT);
    uint32_t state = 0;
    EXPECT_EQ(t->GetTaskInfo(3, &state, 4), 0);
    EXPECT_EQ(state, TRANS_STATE_TRANSFERRING);
    std::string good = dir.path + "x.bin";
    std::string bad = dir.path + "missing/x.bin";
    // The size passed leaves out the terminating zero, so the path has to be taken by length.
    EXPECT_EQ(t->GetTaskInfo(4, good.data(), static_cast<uint32_t>(good.size())), 0);
    EXPECT_EQ(t->m_savePath, good);
    // The parent folder does not exist, so this is reported as a file error and not as a bad
    // argument.
    EXPECT_EQ(t->GetTaskInfo(4, bad.data(), static_cast<uint32_t>(bad.size())), TRANS_ERR_FILE);
    EXPECT_EQ(t->GetTaskInfo(4, good.data(), 3), TRANS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(t->GetTaskInfo(9, &state, 4), TRANS_ERR_UNKNOWN_TYPE);
}

TEST(TransTaskSend, FileBlocksAreReadThroughTheCache)
{
    TempFolder dir;
    RecordingOwner owner;
    const std::vector<uint8_t> data = Pattern(1400 * 3 + 10);
    { std::ofstream f(dir.path + "src.bin", std::ios::binary); f.write(reinterpret_cast<const char*>(data.data()), data.size()); }
    FILE* f = std::fopen((dir.path + "src.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    sp<CBufferTransTask> t = new CBufferTransTask();
    t->m_localUserId = 1;
    t->m_owner = &owner;
    // From here the task owns the file and closes it, so the test must not call fclose. Without a
    // buffer to copy, the blocks are read from the file as they are sent.
    ASSERT_EQ(t->InitSendTask(5, 2, nullptr, data.size(), 0, 0, TRANS_FLAG_LENGTH64, f), 0);
    EXPECT_EQ(t->m_slotCount, 4u);
    t->AddSendRange(0, 3);
    EXPECT_EQ(t->SendBlocks(10, false), 4u);
    std::vector<uint8_t> joined;
    for (const TRANS_WORK_ITEM* it : owner.Packets(118)) {
        // A data packet holds the checksum at offset 22, a 16-bit length at 26 and the block's
        // bytes from 28. The length matters for the last block, which carries only 10 bytes.
        const uint32_t n = it->data[26] | (it->data[27] << 8);
        EXPECT_EQ(U32(it->data, 22), CalcInternetChecksum(it->data.data() + 28, n));
        joined.insert(joined.end(), it->data.begin() + 28, it->data.begin() + 28 + n);
    }
    EXPECT_EQ(joined, data);
}

TEST(TransTaskSend, AFullFileCacheReusesTheLeastRecentlyUsedSlot)
{
    VirtualClock clock;
    TempFolder dir;
    RecordingOwner owner;
    // Two blocks more than there are slots, so exactly two slots must be reused during the first
    // pass. The last block is 100 bytes short of full.
    const uint32_t blocks = TRANS_FILE_SLOT_MAX + 2;
    const std::vector<uint8_t> data = Pattern(size_t{1400} * blocks - 100, 9);
    { std::ofstream f(dir.path + "src.bin", std::ios::binary); f.write(reinterpret_cast<const char*>(data.data()), data.size()); }
    FILE* f = std::fopen((dir.path + "src.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    sp<CBufferTransTask> t = new CBufferTransTask();
    t->m_localUserId = 1;
    t->m_owner = &owner;
    ASSERT_EQ(t->InitSendTask(5, 2, nullptr, data.size(), 0, 0, TRANS_FLAG_LENGTH64, f), 0);
    ASSERT_EQ(t->m_slotCount, TRANS_FILE_SLOT_MAX);
    // Maps the slots back to the blocks they hold. An empty slot has the index 0xFFFFFFFF, which
    // the comparison with blocks leaves out.
    auto cached = [&] {
        std::vector<bool> held(blocks, false);
        for (uint32_t i = 0; i < t->m_slotCount; ++i)
            if (t->m_slots[i]->index < blocks) held[t->m_slots[i]->index] = true;
        return held;
    };
    t->AddSendRange(0, blocks - 1);
    for (uint32_t i = 0; i < blocks; ++i) {
        // Gives each block its own stamp. If several were sent within one tick their stamps would
        // be equal, and which slot is the oldest would be undefined.
        clock.Advance(1);
        ASSERT_EQ(t->SendBlocks(1, false), 1u) << i;
    }
    // Blocks 0 and 1, the oldest, made room for the last two.
    std::vector<bool> held = cached();
    EXPECT_FALSE(held[0]);
    EXPECT_FALSE(held[1]);
    EXPECT_TRUE(held[2]);
    EXPECT_TRUE(held[blocks - 1]);
    // Block 2 used again is the newest; block 1 read again takes block 3's slot.
    const uint32_t again[] = {2};
    // Block 2 is the oldest in the cache at this point. Sending it from there must renew its
    // stamp, or the read of block 1 below would take its slot instead of block 3's.
    t->AddResendBlocks(again, 1);
    clock.Advance(1);
    EXPECT_EQ(t->SendBlocks(1, false), 1u);
    const uint32_t back[] = {1};
    t->AddResendBlocks(back, 1);
    clock.Advance(1);
    EXPECT_EQ(t->SendBlocks(1, false), 1u);
    held = cached();
    EXPECT_TRUE(held[1]);
    EXPECT_TRUE(held[2]);
    EXPECT_FALSE(held[3]);
    EXPECT_TRUE(held[4]);
    // Every block sent carried the file's bytes.
    const auto packets = owner.Packets(118);
    // The first pass sends each block once and the two resends add 2. The loop below thus also
    // covers block 1 after it was dropped and read again, where a stale slot would show up as
    // wrong bytes.
    ASSERT_EQ(packets.size(), size_t{blocks} + 2);
    for (const TRANS_WORK_ITEM* it : packets) {
        const uint32_t index = U32(it->data, 17);
        const uint32_t n = it->data[26] | (it->data[27] << 8);
        // ASSERT, because the index and the length decide where memcmp reads in data.
        ASSERT_LT(index, blocks);
        ASSERT_EQ(n, t->BlockLength(index));
        EXPECT_EQ(0, std::memcmp(it->data.data() + 28, data.data() + size_t{1400} * index, n)) << index;
    }
}
