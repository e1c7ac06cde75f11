// The receive buffer with its own threads, entered at once by a protocol
// thread, a sender, the control side and the play threads, and stopped at a
// random moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "coresdk/media/stream/RemoteUserStream.h"
#include "coresdk/media/stream/StreamBufferMgr.h"
#include "coresdk/media/stream/testsupport/FakeMediaModules.h"
#include "coresdk/media/stream/testsupport/StreamTestSupport.h"

using namespace streamtest;

namespace {

// Runs the manager and a remote user stream under several threads at once. The first test has a
// protocol, a sender and a control thread calling a running manager, which is stopped while they
// are still calling and then checked. The second keeps a user's buffer beyond its removal and the
// manager's end. The third feeds video data from one thread while another keeps changing the view
// and format. The expected values are few, since the main point is that overlapping calls finish
// without a crash or deadlock.
constexpr int32_t kLocal = 1;

struct Counters {
    // Atomic, because the callbacks that raise them run on different threads without a common
    // lock.
    std::atomic<int> plays{0}, losses{0}, sends{0}, queries{0};
};

// Reads all bytes of the packet, so a buffer freed or reused too early is really touched. The
// volatile sum keeps the compiler from dropping the loop.
void OnPlay(uint32_t, uint32_t, uint32_t, const uint8_t* data, uint32_t len, uint8_t, uint32_t, void* ctx)
{
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    static_cast<Counters*>(ctx)->plays.fetch_add(1);
}
void OnLoss(const GUID&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, void* ctx)
{
    static_cast<Counters*>(ctx)->losses.fetch_add(1);
}
void OnSend(const GUID&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
            const uint8_t*, uint32_t, void* ctx)
{
    static_cast<Counters*>(ctx)->sends.fetch_add(1);
}
int OnQuery(uint32_t, uint32_t kind, uint32_t, uint32_t, uint32_t* word, void* ctx)
{
    static_cast<Counters*>(ctx)->queries.fetch_add(1);
    // The output word is written for kind 2 alone; for other kinds the caller's value stays.
    if (kind == 2) *word = 1;
    return 0;
}

}  // namespace

TEST(StreamBufferMgrThreads, ProtocolSenderControlAndPlayThreadsWithStopAtRandom)
{
    for (int round = 0; round < 4; ++round) {
        // Declared before the manager and so destroyed after it, since the callbacks hold a
        // pointer to it.
        Counters counters;
        CStreamBufferMgr mgr;
        mgr.Start(7, kLocal, nullptr);
        // Owner fields set after the start, while threads run.
        mgr.SetLocalUserId(kLocal);
        mgr.SetPlayCallback(&OnPlay, &counters);
        mgr.SetLossReportCallback(&OnLoss, &counters);
        mgr.SetPacketSendCallback(&OnSend, &counters);
        mgr.SetQueryCallback(&OnQuery, &counters);
        std::atomic<bool> done{false};

        std::thread protocol([&] {
            // Each thread has a generator of its own, because std::mt19937 may not be shared
            // without locking. Seeds depend on the round, so the rounds differ.
            std::mt19937 rng(round * 11 + 1);
            // Indexed by user id; ids run from 2 to 4, so the first two slots stay unused.
            uint32_t seq[5] = {0, 0, 0, 0, 0};
            while (!done.load()) {
                const uint32_t user = 2 + rng() % 3;
                const bool audio = rng() % 2;
                // Halving makes each number come up twice per user (0, 0, 1, 1), so repeated
                // sequences occur along with the packets left out below.
                const uint32_t s = seq[user]++ / 2;
                const uint32_t count = audio ? 1 : 1 + rng() % 3;
                for (uint32_t i = 0; i < count; ++i) {
                    if (rng() % 10 == 0) continue;  // lost
                    auto p = Build3_80(user, audio ? 4u : (2u | (s % 20 == 0 ? 0x10u : 0u)), s * 20, s,
                                       static_cast<uint8_t>(count), static_cast<uint8_t>(i), Payload(s, i, 40));
                    mgr.OnReceiveMediaPacket(p.data(), static_cast<uint32_t>(p.size()), 0xFFFFFFFFu);
                }
                // Asks for kind 2 even when this pass sent kind 4, so requests hit held, partly
                // held and absent frames alike.
                mgr.OnRecvResendRequest(user, 9, 2, s, rng() % 3);
                mgr.OnRecvResendAck(user, 9, 2, s, 0);
                mgr.OnRecvPackLossAck(user, 352, 4, s, 0);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        std::thread sender([&] {
            uint32_t s = 0;
            auto d = Payload(1, 0, 200);
            while (!done.load()) {
                mgr.OnRecvStreamPack(kLocal, 4, s * 20, s, 1, 0, d.data(), static_cast<uint32_t>(d.size()));
                // On the first pass s - 1 wraps to the largest value, which matches no held frame.
                if (mgr.GetLossRate(kLocal) >= 0) mgr.ResendPacket(4, s - 1, STREAMBUF_WHOLE_FRAME);
                ++s;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        std::thread control([&] {
            std::mt19937 rng(round * 7 + 5);
            while (!done.load()) {
                // The same users the protocol thread feeds, so removing, adding and resetting
                // overlap with packets arriving for them.
                const uint32_t user = 2 + rng() % 3;
                switch (rng() % 10) {
                case 0: mgr.RemoveUser(static_cast<int32_t>(user)); break;
                case 1: mgr.AddUser(static_cast<int32_t>(user)); break;
                case 2: mgr.ResetUserStream(user, rng() % 2 ? 2 : 4, 0); break;
                case 3: mgr.SetVideoTimeBase(user, rng()); mgr.SetAudioTimeBase(user, rng()); break;
                case 4: mgr.SetVideoDecodeDelay(user, static_cast<int32_t>(rng() % 50)); mgr.SetAudioPlaySlot(user, 1); break;
                case 5: mgr.MarkAudioStarved(user, rng() % 2); mgr.ResetAudioPlayState(); break;
                case 6: mgr.SetBaseBufferTime(400 + rng() % 800); mgr.SetMinBufferTime(rng() % 50); break;
                case 7: mgr.SetDebugSwitch(static_cast<int>(rng() % 6), rng() % 2); mgr.SetStreamIndex(0); break;
                case 8: {
                    mgr.GetNetworkStatus(user);
                    mgr.GetLossRate(user);
                    if (auto item = mgr.GetUserBuffer(static_cast<int32_t>(user))) {
                        // Another thread may be changing the buffer, so even this plain read needs
                        // its mutex.
                        std::lock_guard<std::mutex> l(item->m_Mutex);
                        (void)item->m_iVideoLast;
                    }
                    break;
                }
                // Sets the same callback again while play threads may be calling it.
                default: mgr.SetPlayCallback(&OnPlay, &counters); break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::mt19937 rng(round);
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 200));
        // Stops the manager while the three threads are still calling it; they are told to end
        // only after a further pause, so some calls come after the stop.
        mgr.Stop();
        // Entries after the stop are refused and touch nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        done.store(true);
        // All threads must be joined before the round ends, because they use the manager, counters
        // and flag by reference.
        protocol.join();
        sender.join();
        control.join();
        EXPECT_FALSE(mgr.IsRunning());
        // After the stop the query gives 5, a value outside the 0 to 4 that UpdateStatistics steps
        // through.
        EXPECT_EQ(mgr.GetNetworkStatus(2), 5);
        EXPECT_GT(mgr.GetPacketCount(), 0u);
    }
}

TEST(StreamBufferMgrThreads, HeldBufferOutlivesRemovalAndStop)
{
    // Lives outside the inner block, so this reference outlasts the manager itself.
    std::shared_ptr<CStreamBufferItem> held;
    {
        CStreamBufferMgr mgr;
        mgr.Start(7, kLocal, nullptr);
        auto d = Payload(1, 0, 10);
        mgr.OnRecvStreamPack(5, 2, 0, 1, 1, 0, d.data(), 10);
        held = mgr.GetUserBuffer(5);
        ASSERT_TRUE(held);
        // Removal runs against the locked read below. Either may come first, so nothing is
        // expected of the frames at that point.
        std::thread remover([&] { mgr.RemoveUser(5); });
        {
            std::lock_guard<std::mutex> l(held->m_Mutex);
            (void)held->m_pFrames;
        }
        remover.join();
        mgr.Stop();
    }
    std::lock_guard<std::mutex> l(held->m_Mutex);
    // The kept buffer is still valid memory and can be locked, but it is marked as removed and its
    // frames are gone.
    EXPECT_TRUE(held->m_bRemoved);
    EXPECT_EQ(held->m_pFrames, nullptr);
}

TEST(RemoteUserStreamThreads, FieldsUnderTheirMutex)
{
    DOMU_Init(0);
    MEDIA_UTIL_MODULE mu;
    BindMediaUtilModule(mu);
    FakeModules::Get().Reset();
    MEDIA_SHOW_MODULE show = FakeModules::ShowModule();
    MEDIA_CORE_MODULE core = FakeModules::CoreModule();
    RecordingStreamOwner owner;
    owner.initFlags = STREAM_INIT_SHOW_VIDEO;
    sp<CRemoteUserStream> rs = new CRemoteUserStream(&owner, &mu, &core, &show);
    rs->Attach(3, 2);
    rs->SetVideoFormat(MEDIA_CODEC_MJPEG, 64, 48, 100, 15);
    std::atomic<bool> done{false};
    std::thread player([&] {
        // Feeds 300 bytes of constant filler without a pause, to overlap as much as possible with
        // the calls of the main thread.
        const std::vector<uint8_t> junk(300, 0x11);
        while (!done.load()) rs->OnVideoData(junk.data(), static_cast<uint32_t>(junk.size()), 0, 0x12);
    });
    int view = 0;
    for (int i = 0; i < 200; ++i) {
        // Switches between a view and none on each pass. The int merely supplies an address to
        // stand for a window.
        rs->SetVideoPos(i % 2 ? &view : nullptr, 0, 0, 64, 48);
        rs->SnapShot(0, "t");
        // Runs at passes 0, 50, 100 and 150, and closing at 0, 70 and 140, so data also arrives
        // between a close and the next format.
        if (i % 50 == 0) rs->SetVideoFormat(MEDIA_CODEC_MJPEG, 64, 48, 100, 15);
        if (i % 70 == 0) rs->CloseVideo();
    }
    done.store(true);
    player.join();
    // The player has been joined by now, so no data can arrive after this close and change the
    // channel id checked next.
    EXPECT_EQ(rs->CloseVideo(), 0);
    EXPECT_EQ(rs->GetChannelId(), -1);
    rs->Release();
}
