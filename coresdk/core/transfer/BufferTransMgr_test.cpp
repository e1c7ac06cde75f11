// CBufferTransMgr: two managers joined by an in-process link that hands each
// packet to the other manager as the protocol centre would: buffers and files
// of every block shape, a dropped link and its resume, refused and hostile
// requests, removal of finished tasks.
#include "coresdk/core/transfer/BufferTransMgr.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "coresdk/core/transfer/testsupport/TransTestSupport.h"

using namespace transfer_test;

namespace {

// Copies through memcpy, so p may point at an unaligned offset inside a packet. The caller must
// make sure that four bytes are there.
uint32_t U32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The clock: real time plus an offset the test can push forward.
std::atomic<uint32_t> g_offset{0};
std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();
// Starts at 1 rather than 0, and g_offset is added on top of the real milliseconds. Adding 61000
// to g_offset therefore ages the managers' tasks by 61 s at once, with no sleep.
uint32_t ShiftedNow()
{
    return 1 + g_offset.load() +
           static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - g_start).count());
}

struct DoneFile {
    uint32_t user;
    std::string name, path;
    uint32_t length;
};

// One side's control centre: sends go straight to the other manager.
class Side : public IBufferTransInterface {
public:
    CBufferTransMgr* peer = nullptr;
    // Governs just what this side sends. To cut the connection in both directions a test has to
    // clear it on both sides.
    std::atomic<bool> linkUp{true};
    std::atomic<int> blocksOut{0};
    std::atomic<int> dropAfter{-1};  // the link goes down after this many blocks
    std::atomic<uint32_t> status{2};

    // Returns 1 when the packet was handed to the peer and 0 when it was lost. The peer's handler
    // is called directly on the sender's thread, and the id at offset 5 is passed on as the user.
    int Forward(const uint8_t* d, uint32_t len)
    {
        {
            // Recorded before the link is checked, so a packet that is then lost still shows up in
            // sent and in Ctrls().
            std::lock_guard<std::mutex> lock(mutex);
            sent.emplace_back(d, d + len);
        }
        if (!linkUp || peer == nullptr || len < 5 || d[1] != 3) return 0;
        if (d[2] == 118) {
            // The block index takes bytes 17 to 20, so a packet needs at least 21 bytes before it
            // can be read.
            if (len >= 21) {
                std::lock_guard<std::mutex> lock(mutex);
                blockIndexes.push_back(U32(d + 17));
            }
            const int n = ++blocksOut;
            // With dropAfter at 150, blocks 1 to 150 pass. The 151st takes the link down and is
            // itself lost, although its index has already been noted. A negative dropAfter turns
            // the limit off.
            if (dropAfter >= 0 && n > dropAfter) {
                linkUp = false;
                return 0;
            }
        }
        const uint32_t user = U32(d + 5);
        switch (d[2]) {
        case 113: peer->OnRecvNewTask(user, d, len); break;
        case 115: peer->OnRecvResendRequest(user, d, len); break;
        case 116: peer->OnRecvTaskStatus(user, d, len); break;
        case 117: peer->OnRecvFileTask(user, d, len); break;
        case 118: peer->OnRecvTaskData(user, d, len); break;
        default: return 0;
        }
        return 1;
    }
    int SendTransCmd(const uint8_t* d, uint32_t len, uint32_t) override { return Forward(d, len); }
    int SendTransDataP2P(const uint8_t* d, uint32_t len, uint32_t) override { return Forward(d, len); }
    int SendTransData(const uint8_t* d, uint32_t len, uint32_t) override { return Forward(d, len); }
    void OnTransBufferEx(uint32_t user, const uint8_t* b, uint32_t len, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        buffers.emplace_back(b, b + len);
        (void)user;
        cv.notify_all();
    }
    void OnTransFile(uint32_t user, const char* name, const char* path, uint32_t len, uint32_t, uint32_t, uint32_t,
                     uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        files.push_back({user, name, path, len});
        cv.notify_all();
    }
    uint32_t GetUserOnlineStatus(uint32_t) override { return status; }

    // Control codes this side sent.
    std::vector<uint8_t> Ctrls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint8_t> out;
        // A task control packet is 26 bytes long with sub-type 116 and its code at byte 17. The
        // codes come out in the order they were sent, which lets a test compare the whole
        // sequence.
        for (const auto& p : sent)
            if (p.size() == 26 && p[2] == 116) out.push_back(p[17]);
        return out;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<DoneFile> files;
    std::vector<uint32_t> blockIndexes;  // of every block forwarded
};

// Joins manager A (user 1) and manager B (user 2) through two Sides, each with its own folder.
// Most tests send from A and check what B reports or leaves on disk.
class TransferPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock, the peers, the user ids and the folders are set before Start, so the
        // managers' threads never run with a half-built pair.
        SetTickCountOverride(&ShiftedNow);
        a.peer = &mb;
        b.peer = &ma;
        ma.SetLocalUserId(1);
        mb.SetLocalUserId(2);
        ma.SetTransFolder(dirA.path.c_str());
        mb.SetTransFolder(dirB.path.c_str());
        ma.Start();
        mb.Start();
    }
    void TearDown() override
    {
        // Both managers stop before the clock override is removed, so no running timer sees the
        // time jump from one clock to the other.
        ma.Stop();
        mb.Stop();
        SetTickCountOverride(nullptr);
    }
    // Pumps link bursts from A until pred holds (or 60 s pass). The bursts
    // are spaced so that B's worker keeps up: a control message lost to a
    // full worker queue is never sent again.
    bool PumpUntil(const std::function<bool()>& pred)
    {
        // The deadline uses the real steady clock, so pushing g_offset forward does not shorten
        // the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            // The predicate runs on the test thread and takes whatever locks it needs. The caller
            // must not hold a Side's mutex here if the predicate locks it too, since that mutex is
            // not recursive.
            if (pred()) return true;
            ma.OnUserLinkReady(2);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last check, for a condition that came true during the final sleep.
        return pred();
    }
    size_t Files()
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        return b.files.size();
    }
    std::string WriteSource(const std::string& name, const std::vector<uint8_t>& data)
    {
        const std::string path = dirA.path + name;
        // The stream closes when the function returns, so the data is flushed before a caller
        // hands the path to TransFile.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return path;
    }

    // Declaration order matters: the folders and Sides are built before the managers that use
    // them, and destroyed after them.
    TempFolder dirA, dirB;
    Side a, b;
    CBufferTransMgr ma{&a};
    CBufferTransMgr mb{&b};
};

}  // namespace

TEST_F(TransferPair, BuffersArriveWhole)
{
    uint32_t id = 0, id2 = 0;
    const std::vector<uint8_t> one = Pattern(1);
    // A's own id is 1, so this is a send to itself. Neither this call nor the empty one below may
    // leave a task behind.
    EXPECT_EQ(ma.TransBufferEx(1, one.data(), 1, 0, 0, &id), TRANS_ERR_SELF);
    EXPECT_EQ(ma.TransBufferEx(2, one.data(), 0, 0, 0, &id), TRANS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ma.TaskCount(), 0u);
    // With blocks of 1400 bytes, 2801 bytes make two full blocks and one of a single byte, and
    // 262144 bytes make 187 full blocks and one of 344.
    const std::vector<std::vector<uint8_t>> sizes = {Pattern(1, 1), Pattern(2801, 2), Pattern(256 * 1024, 3)};
    for (size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_EQ(ma.TransBufferEx(2, sizes[i].data(), static_cast<uint32_t>(sizes[i].size()), 7, 8, &id2), 0);
        // Task ids of successive sends are consecutive. The first round has no earlier id to
        // compare with.
        if (i > 0) {
            EXPECT_EQ(id2, id + 1);
        }
        id = id2;
        ASSERT_TRUE(PumpUntil([&] {
            std::lock_guard<std::mutex> lock(b.mutex);
            return b.buffers.size() == i + 1;
        }));
        // Taken after the wait and released at the end of the round, because the next wait's
        // predicate locks the same mutex.
        std::lock_guard<std::mutex> lock(b.mutex);
        EXPECT_EQ(b.buffers[i], sizes[i]) << i;
    }
    // The sender's task finishes; 60 s after its last activity both are gone.
    ASSERT_TRUE(PumpUntil([&] {
        uint32_t st = 0;
        return ma.QueryTransTaskInfo(2, id, 3, &st, 4) == 0 && st == TRANS_STATE_FINISHED;
    }));
    int pct = 0;
    // Type 1 is asked for with a 4-byte int here; the test with the querying thread passes an
    // 8-byte double for the same type.
    EXPECT_EQ(ma.QueryTransTaskInfo(2, id, 1, &pct, 4), 0);
    EXPECT_EQ(pct, 100);
    // Just past the 60 s after which an idle finished task is removed.
    g_offset += 61000;
    ASSERT_TRUE(PumpUntil([&] { return ma.TaskCount() == 0 && mb.TaskCount() == 0; }));
    EXPECT_EQ(ma.QueryTransTaskInfo(2, id, 1, &pct, 4), TRANS_ERR_NO_TASK);
}

TEST_F(TransferPair, FilesArriveWhole)
{
    uint32_t id = 0;
    const std::string empty = WriteSource("empty.bin", {});
    EXPECT_EQ(ma.TransFile(2, empty.c_str(), 0, 0, 0, &id), TRANS_ERR_EMPTY_FILE);
    EXPECT_EQ(ma.TransFile(2, (dirA.path + "missing").c_str(), 0, 0, 0, &id), TRANS_ERR_FILE);
    // The block edges: below one block, exactly one, one byte over, and 307200 bytes, which are
    // 219 full blocks and one of 600.
    const size_t sizes[] = {1, 1400, 1401, 300 * 1024};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::vector<uint8_t> data = Pattern(sizes[i], static_cast<uint32_t>(i + 9));
        const std::string name = "f" + std::to_string(i) + ".dat";
        ASSERT_EQ(ma.TransFile(2, WriteSource(name, data).c_str(), 0, 0, 0, &id), 0);
        ASSERT_TRUE(PumpUntil([&] { return Files() == i + 1; })) << sizes[i];
        std::lock_guard<std::mutex> lock(b.mutex);
        EXPECT_EQ(b.files[i].user, 1u);
        EXPECT_EQ(b.files[i].name, name);
        EXPECT_EQ(b.files[i].path, dirB.path + name);
        EXPECT_EQ(b.files[i].length, sizes[i]);
        EXPECT_EQ(ReadAll(b.files[i].path), data) << sizes[i];
    }
}

TEST_F(TransferPair, ADroppedLinkResumesWithTheMissingBlocksOnly)
{
    // 559993 bytes: 400 blocks, the last one 1393 bytes long.
    const std::vector<uint8_t> data = Pattern(1400 * 400 - 7, 5);
    const std::string src = WriteSource("big.bin", data);
    a.dropAfter = 150;
    uint32_t id = 0;
    ASSERT_EQ(ma.TransFile(2, src.c_str(), 0, 0, 0, &id), 0);
    ASSERT_TRUE(PumpUntil([&] { return !a.linkUp.load(); }));
    b.linkUp = false;
    // The control centres end every task when their server link closes.
    ma.CancelUserTasks(0xFFFFFFFFu);
    mb.CancelUserTasks(0xFFFFFFFFu);
    ASSERT_TRUE(PumpUntil([&] { return ma.TaskCount() == 0 && mb.TaskCount() == 0; }));
    // A task leaves the map before its release writes the record.
    PumpUntil([&] { return dirB.Names().size() == 2; });
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"big.bin.cfg", "big.bin.tmp"}));
    // The blocks the record holds (a loaded worker may have had to drop some
    // of the 150 sent).
    const std::vector<uint8_t> cfg = ReadAll(dirB.path + "big.bin.cfg");
    const std::string text(cfg.begin(), cfg.end());
    // The marker is 8 bytes long and the raw bitmap follows it directly, hence the bits + 8 below.
    const size_t bits = text.find("block:1\n");
    ASSERT_NE(bits, std::string::npos);
    std::vector<bool> held(400, false);
    int stored = 0;
    // One bit per block, lowest bit first: block 10 is bit 2 of byte 1. The size check makes a
    // record that ends early count as not holding the rest.
    for (uint32_t i = 0; i < 400 && bits + 8 + i / 8 < cfg.size(); ++i)
        if (cfg[bits + 8 + i / 8] & (1u << (i % 8))) held[i] = true, ++stored;
    EXPECT_GE(stored, 100);
    // No more than 150 blocks got through before the link fell.
    EXPECT_LE(stored, 150);
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        // Forgets the first run, so that the indexes checked later come from the resumed transfer
        // alone.
        a.blockIndexes.clear();
    }

    // Must be reset before sending again: the count has already passed 150, so the old limit would
    // cut the link at the next block.
    a.dropAfter = -1;
    a.blocksOut = 0;
    a.linkUp = true;
    b.linkUp = true;
    ASSERT_EQ(ma.TransFile(2, src.c_str(), 0, 0, 0, &id), 0);
    ASSERT_TRUE(PumpUntil([&] { return Files() == 1; }));
    // Only blocks the record did not hold travel again, each at least once
    // (more than once only when a loaded worker dropped one).
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        std::vector<bool> again(400, false);
        for (uint32_t i : a.blockIndexes) {
            ASSERT_LT(i, 400u);
            EXPECT_FALSE(held[i]) << i;
            again[i] = true;
        }
        for (uint32_t i = 0; i < 400; ++i) EXPECT_TRUE(held[i] || again[i]) << i;
        // If the record held 150 blocks, for instance, at least 250 must have been sent in the
        // second run.
        EXPECT_GE(a.blockIndexes.size(), static_cast<size_t>(400 - stored));
    }
    EXPECT_EQ(ReadAll(dirB.path + "big.bin"), data);
    // The finished file has replaced both the .tmp data and the .cfg record.
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"big.bin"}));
}

TEST_F(TransferPair, HostileRequestsAndControlsChangeNothing)
{
    // Packets from user 1 (or a third user 3) handed straight to B.
    auto fileRequest = [](uint32_t src, uint32_t dst, const std::string& name, uint64_t length) {
        uint8_t* p = nullptr;
        uint32_t len = 0;
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The requests
        // share task id 77, so a task left by a bad one from user 1 would be found under the good
        // one's key.
        EXPECT_EQ(CProtocolBase::BuildTransFileRequest(src, dst, 77, 0x11, length, "", 1, name.c_str(), &p, &len), 1);
        // The packet is copied before the builder's buffer is given back.
        std::vector<uint8_t> v(p, p + len);
        CProtocolBase::ReleasePackBuf(p);
        return v;
    };
    std::vector<std::vector<uint8_t>> refused;
    // These names climb out of the folder, name a subfolder or an absolute path, are dots alone,
    // or hold a control character.
    for (const char* name : {"../x", "a/b", "/abs", ".", "..", "x\n"}) refused.push_back(fileRequest(1, 2, name, 10));
    refused.push_back(fileRequest(1, 2, "ok", 0));
    // A length that does not fit in 32 bits.
    refused.push_back(fileRequest(1, 2, "ok", ~0ull));
    for (const auto& p : refused) mb.OnRecvFileTask(1, p.data(), static_cast<uint32_t>(p.size()));

    std::vector<std::vector<uint8_t>> dropped;
    dropped.push_back(fileRequest(1, 5, "other", 10));  // for someone else
    {
        auto p = fileRequest(1, 2, "abc", 10);
        p[62] = 200;  // name length past the packet
        dropped.push_back(p);
        auto s = fileRequest(1, 2, "abc", 10);
        s.resize(40);  // short
        // The length field leaves out the 5 bytes before the payload, and 40 - 5 = 35. The header
        // thus agrees with the cut packet, and what is tested is the missing fixed fields.
        s[3] = 35;
        s[4] = 0;
        dropped.push_back(s);
    }
    for (const auto& p : dropped) mb.OnRecvFileTask(1, p.data(), static_cast<uint32_t>(p.size()));

    // A good request after them: once it is answered, all above were handled.
    const auto good = fileRequest(1, 2, "good.bin", 1400 * 2);
    mb.OnRecvFileTask(1, good.data(), static_cast<uint32_t>(good.size()));
    // Eight refusals plus one acceptance. The dropped packets must draw no answer, so the exact
    // comparison below would expose one.
    ASSERT_TRUE(PumpUntil([&] { return b.Ctrls().size() >= refused.size() + 1; }));
    std::vector<uint8_t> expect(refused.size(), TRANS_CTRL_REFUSED);
    expect.push_back(TRANS_CTRL_FILE_ACCEPTED);
    EXPECT_EQ(b.Ctrls(), expect);

    // Blocks of bad lengths, and a cancel from a third user, do nothing.
    const std::vector<uint8_t> data = Pattern(1400 * 2, 3);
    auto block = [&](uint32_t src, uint32_t index, uint32_t n) {
        uint8_t* p = nullptr;
        uint32_t len = 0;
        // The checksum is computed over the same n bytes that are sent, so it matches, and a block
        // has to be turned down for its length, index or sender.
        EXPECT_EQ(CProtocolBase::BuildTransDataBlock(src, 2, 77, index, 1, CalcInternetChecksum(data.data(), n),
                                                     data.data(), n, &p, &len), 1);
        std::vector<uint8_t> v(p, p + len);
        CProtocolBase::ReleasePackBuf(p);
        return v;
    };
    // The file is 2800 bytes, so both of its blocks must be 1400 long and the valid indexes are 0
    // and 1. The third packet names user 3, who has no such task.
    const std::vector<std::vector<uint8_t>> blocks = {block(1, 0, 1399), block(1, 1, 1), block(3, 0, 1400),
                                                      block(1, 2, 1400)};
    for (const auto& p : blocks) mb.OnRecvTaskData(1, p.data(), static_cast<uint32_t>(p.size()));
    auto longer = block(1, 0, 1400);
    // Low byte first: 0x0579 is 1401, one more than the bytes that follow.
    longer[26] = 0x79;  // 1401 claimed
    longer[27] = 0x05;
    mb.OnRecvTaskData(1, longer.data(), static_cast<uint32_t>(longer.size()));
    uint8_t* p = nullptr;
    uint32_t len = 0;
    // Carries the right task id but the wrong user: task 77 belongs to user 1.
    ASSERT_EQ(CProtocolBase::BuildTransTaskCtrl(3, 2, 77, TRANS_CTRL_CANCELLED, 0, 0, &p, &len), 1);
    mb.OnRecvTaskStatus(3, p, len);
    CProtocolBase::ReleasePackBuf(p);

    // Still waiting, nothing stored; only the good task's file is there.
    // A short block as the protocol centre brings it (sub-type 114, no
    // checksum) is stored unchecked; it is the barrier here.
    std::vector<uint8_t> ok = block(1, 1, 1400);
    ok[2] = 114;
    ok[21] = 0;
    std::memset(ok.data() + 22, 0, 4);
    mb.OnRecvTaskData(1, ok.data(), static_cast<uint32_t>(ok.size()));
    ASSERT_TRUE(PumpUntil([&] {
        sp<CBufferTransTask> t = mb.FindTask(1, 77);
        return t != nullptr && t->m_doneBlocks == 1;
    }));
    sp<CBufferTransTask> t = mb.FindTask(1, 77);
    // One of the two blocks is still missing, so the task stays open and its data stays under the
    // .tmp name.
    EXPECT_EQ(t->m_state, TRANS_STATE_TRANSFERRING);
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"good.bin.tmp"}));
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(dirB.path + "../x", ec));
}

TEST_F(TransferPair, TheRateLimitIsSharedBetweenSendingTasks)
{
    ma.SetRateLimit(200000);
    // 2800000 bytes are 22.4 million bits. At 100000 bits per second that takes 224 s, so neither
    // task can finish within the 30 s wait.
    const std::vector<uint8_t> data = Pattern(1400 * 2000, 6);
    uint32_t id1 = 0, id2 = 0;
    ASSERT_EQ(ma.TransBufferEx(2, data.data(), static_cast<uint32_t>(data.size()), 0, 0, &id1), 0);
    ASSERT_EQ(ma.TransBufferEx(2, data.data(), static_cast<uint32_t>(data.size()), 0, 0, &id2), 0);
    auto capped = [&](uint32_t id) {
        // The all-ones user id means the local user, who is the source of both tasks. A task that
        // cannot be found counts as not capped.
        sp<CBufferTransTask> t = ma.FindTask(0xFFFFFFFFu, id);
        if (t == nullptr) return false;
        // Holding the task's lock makes the cap and the rate belong to the same moment.
        std::lock_guard<std::recursive_mutex> lock(t->m_mutex);
        return t->m_rateCap == 100000 && t->m_deliverRate <= 100000;
    };
    // Polls without PumpUntil, so no link bursts are triggered and the sharing has to come from
    // the manager's own timer thread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && !(capped(id1) && capped(id2)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(capped(id1));
    EXPECT_TRUE(capped(id2));
}

TEST_F(TransferPair, QueriesAndCancelsFromAnotherThreadDuringTrafficAndStop)
{
    const std::vector<uint8_t> data = Pattern(1400 * 600, 12);
    uint32_t id = 0;
    ASSERT_EQ(ma.TransBufferEx(2, data.data(), static_cast<uint32_t>(data.size()), 0, 0, &id), 0);
    std::atomic<bool> stop{false};
    // The thread gets its own copy, because id is overwritten by the second transfer while the
    // thread is still running.
    const uint32_t first = id;
    std::thread app([&, first] {
        const uint32_t id = first;
        while (!stop) {
            double pct = 0;
            uint32_t rate = 0;
            // The results are ignored: the queries are there to run against the workers, the
            // cancel and Stop, and may well find no task.
            ma.QueryTransTaskInfo(2, id, 1, &pct, 8);
            ma.QueryTransTaskInfo(2, id, 2, &rate, 4);
            mb.QueryTransTaskInfo(1, id, 1, &pct, 8);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(PumpUntil([&] {
        sp<CBufferTransTask> t = mb.FindTask(1, id);
        if (t == nullptr) return false;
        std::lock_guard<std::recursive_mutex> lock(t->m_mutex);
        // A third of the 600 blocks, so that the cancel lands in the middle of the transfer.
        return t->m_doneBlocks >= 200;
    }));
    EXPECT_EQ(ma.CancelTransTask(2, id), 0);
    // A cancels, and the state is read on B, so the control message must have crossed the link.
    ASSERT_TRUE(PumpUntil([&] {
        uint32_t st = 0;
        return mb.QueryTransTaskInfo(1, id, 3, &st, 4) == 0 && st == TRANS_STATE_CANCELLED;
    }));
    // A second transfer is stopped while blocks flow.
    ASSERT_EQ(ma.TransBufferEx(2, data.data(), static_cast<uint32_t>(data.size()), 0, 0, &id), 0);
    // A few bursts get blocks moving, with no wait for a result, so that Stop meets a transfer
    // under way.
    for (int i = 0; i < 3; ++i) {
        ma.OnUserLinkReady(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The query thread is still running at this point. TearDown calls Stop again, so a second Stop
    // has to be harmless.
    ma.Stop();
    mb.Stop();
    EXPECT_EQ(ma.TaskCount(), 0u);
    EXPECT_EQ(mb.TaskCount(), 0u);
    // Set before the join, since the thread's loop ends on this flag alone.
    stop = true;
    app.join();
}
