/*
 * Exercises CRoomStatus through its public methods, mostly in rooms where site i holds user 100 +
 * i. The parameterized tests set one relation or one value per pair, then ask about every
 * combination of two sites, so a wrong cell formula shows up as a bit or value in the wrong place.
 * The others cover list order and capacity, sites changing hands, indexes and ids that must be
 * refused, and the update packet. The last one runs writers and readers together, to check the
 * locking.
 */
#include "coresdk/core/room/RoomStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Ids start at 100, so none of them equals a site index in the rooms filled by FillRoom, and a
// mix-up of the two cannot pass unseen.
uint32_t UserOfSite(size_t i) { return 100 + static_cast<uint32_t>(i); }

// InitTables drops the former contents, so calling this on a used room also resets its bits.
void FillRoom(CRoomStatus& room, size_t n)
{
    room.InitTables(n);
    for (size_t i = 0; i < n; ++i) room.SetSiteUser(UserOfSite(i), static_cast<int>(i));
}

// Takes the list method as a member pointer, so one helper checks all four lists for their return
// value, their count and writes past the end.
std::vector<uint32_t> List(const CRoomStatus& room, size_t (CRoomStatus::*fn)(uint32_t, uint32_t*, size_t*) const,
                           uint32_t user, size_t capacity = 16)
{
    // One slot more than the method is told about, so that out[count] exists and still holds the
    // marker even when the list fills the capacity.
    std::vector<uint32_t> out(capacity + 1, 0xABABABAB);
    size_t count = capacity;
    size_t ret = (room.*fn)(user, out.data(), &count);
    EXPECT_EQ(ret, count);
    EXPECT_EQ(out[count], 0xABABABABu) << "wrote past the count it reports";
    out.resize(count);
    return out;
}

TEST(RoomStatus, WithoutTablesEveryQueryAnswersNothing)
{
    CRoomStatus room;
    // InitTables has not run, so even index 0 is outside the table and these three changes are
    // dropped.
    room.SetSiteUser(7, 0);
    room.SetPrivateChat(7, 8, true);
    room.SetRecvVideo(7, 8, true);
    uint32_t value = 99;
    EXPECT_EQ(room.GetSiteCount(), 0u);
    EXPECT_EQ(room.GetUserSite(7), -1);
    EXPECT_EQ(room.GetSiteUser(0), kNone);
    EXPECT_FALSE(room.GetPairValue(7, 7, &value));
    // A failed query leaves the caller's variable alone.
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(room.SetPairValue(7, 7, 1), 0);
    EXPECT_EQ(room.HasPrivateChat(7), 0);
    EXPECT_EQ(room.HasVideoReceiver(7), 0);
    EXPECT_TRUE(List(room, &CRoomStatus::GetVideoReceivers, 7).empty());
}

// Every unordered pair of sites has its own cell (the diagonal included) and
// both orders of the users reach it; every ordered pair has its own receive
// byte.
class RoomStatusSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(RoomStatusSizes, PairsDoNotAliasAndAreSymmetric)
{
    const size_t n = GetParam();
    CRoomStatus room;
    FillRoom(room, n);
    // All cells are filled before one is read, so two pairs sharing a cell would overwrite each
    // other. The values differ for each pair: sites 1 and 2 get 1000 + 37 + 2 = 1039.
    for (size_t a = 0; a < n; ++a)
        for (size_t b = a; b < n; ++b) ASSERT_EQ(room.SetPairValue(UserOfSite(a), UserOfSite(b), 1000 + 37 * a + b), 1);
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = 0; b < n; ++b) {
            // Values were stored with the lower site first, so asking for sites 2 and 1 must also
            // give 1039.
            const size_t lo = a < b ? a : b, hi = a < b ? b : a;
            uint32_t v = 0;
            ASSERT_TRUE(room.GetPairValue(UserOfSite(a), UserOfSite(b), &v));
            EXPECT_EQ(v, 1000 + 37 * lo + hi) << "sites " << a << "," << b;
        }
    }
}

TEST_P(RoomStatusSizes, PrivateChatOfOnePairIsSeenFromBothSidesOnly)
{
    const size_t n = GetParam();
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = a; b < n; ++b) {
            // A new room for each pair, so that a bit seen below can only come from the one call
            // that follows.
            CRoomStatus room;
            FillRoom(room, n);
            // Set with the higher site first and asked in both orders, to show that the order of
            // the users does not matter.
            room.SetPrivateChat(UserOfSite(b), UserOfSite(a), true);
            for (size_t x = 0; x < n; ++x)
                for (size_t y = 0; y < n; ++y) {
                    const bool expected = (x == a && y == b) || (x == b && y == a);
                    EXPECT_EQ(room.IsPrivateChat(UserOfSite(x), UserOfSite(y)), expected ? 1 : 0)
                        << "set " << a << "," << b << " asked " << x << "," << y;
                }
            // When a equals b the bit is on the diagonal and just that one user is in a private
            // chat.
            for (size_t x = 0; x < n; ++x)
                EXPECT_EQ(room.HasPrivateChat(UserOfSite(x)), (x == a || x == b) ? 1 : 0);
            // Direct-channel bits share the cell without touching the chat bit.
            room.SetP2PState(UserOfSite(a), UserOfSite(b), ROOM_P2P_CHANNEL_UDP, true);
            EXPECT_EQ(room.IsP2PUdpConnected(UserOfSite(b), UserOfSite(a)), 1);
            EXPECT_EQ(room.IsP2PTcpConnected(UserOfSite(b), UserOfSite(a)), 0);
            // Cleared in the opposite order from the one it was set in; the UDP bit in the same
            // value must stay.
            room.SetPrivateChat(UserOfSite(a), UserOfSite(b), false);
            EXPECT_EQ(room.IsPrivateChat(UserOfSite(a), UserOfSite(b)), 0);
            EXPECT_EQ(room.IsP2PUdpConnected(UserOfSite(a), UserOfSite(b)), 1);
        }
    }
}

TEST_P(RoomStatusSizes, ReceiveBitsAreDirected)
{
    const size_t n = GetParam();
    for (size_t a = 0; a < n; ++a) {
        // Starts at 0, not at a as for pairs, because a receiving from b and b receiving from a
        // are separate bytes.
        for (size_t b = 0; b < n; ++b) {
            CRoomStatus room;
            FillRoom(room, n);
            room.SetRecvVideo(UserOfSite(a), UserOfSite(b), true);
            for (size_t x = 0; x < n; ++x)
                for (size_t y = 0; y < n; ++y) {
                    EXPECT_EQ(room.IsRecvVideo(UserOfSite(x), UserOfSite(y)), (x == a && y == b) ? 1 : 0)
                        << "set " << a << "<-" << b << " asked " << x << "<-" << y;
                    // Audio is another bit of the same byte, so setting video must not show here.
                    EXPECT_EQ(room.IsRecvAudio(UserOfSite(x), UserOfSite(y)), 0);
                }
            // Someone else receiving b's video makes a receiver; b "receiving"
            // itself does not.
            for (size_t x = 0; x < n; ++x)
                EXPECT_EQ(room.HasVideoReceiver(UserOfSite(x)), (x == b && a != b) ? 1 : 0);
        }
    }
}

// The two sizes give different row lengths in the receive matrix, and pair tables of 10 and 15
// values.
INSTANTIATE_TEST_SUITE_P(FourAndFive, RoomStatusSizes, ::testing::Values(size_t{4}, size_t{5}));

// Receiver and source lists: site order, never the user asked about, free
// sites skipped, stop at the caller's count.
TEST(RoomStatus, ReceiverAndSourceListsFollowSiteOrder)
{
    CRoomStatus room;
    room.InitTables(5);
    const uint32_t sites[5] = {50, 10, 40, 20, 30};  // ids not in site order on purpose
    for (int i = 0; i < 5; ++i) room.SetSiteUser(sites[i], i);
    // 30 <- 10 video; 50 <- 10 video and audio; 20 <- 10 audio; 10 <- 10 (self).
    room.SetRecvVideo(30, 10, true);
    room.SetRecvVideo(50, 10, true);
    room.SetRecvAudio(50, 10, true);
    room.SetRecvAudio(20, 10, true);
    room.SetRecvVideo(10, 10, true);
    // 10 receives the video of 40 and 50.
    room.SetRecvVideo(10, 40, true);
    room.SetRecvVideo(10, 50, true);

    struct Case {
        size_t (CRoomStatus::*fn)(uint32_t, uint32_t*, size_t*) const;
        uint32_t user;
        size_t capacity;
        std::vector<uint32_t> expected;
    };
    // For user 10 the video receivers are 50 in site 0 and 30 in site 4, so 50 comes first and is
    // the one kept at capacity 1. User 10 also receives its own video, yet is missing from its own
    // lists.
    const Case cases[] = {
        {&CRoomStatus::GetVideoReceivers, 10, 16, {50, 30}},
        {&CRoomStatus::GetVideoReceivers, 10, 1, {50}},
        {&CRoomStatus::GetVideoReceivers, 10, 0, {}},
        {&CRoomStatus::GetAudioReceivers, 10, 16, {50, 20}},
        {&CRoomStatus::GetVideoSources, 10, 16, {50, 40}},
        {&CRoomStatus::GetAudioSources, 10, 16, {}},
        {&CRoomStatus::GetVideoSources, 30, 16, {10}},
        {&CRoomStatus::GetAudioSources, 50, 16, {10}},
        {&CRoomStatus::GetVideoReceivers, 77, 16, {}},  // no site
    };
    for (const Case& c : cases) EXPECT_EQ(List(room, c.fn, c.user, c.capacity), c.expected) << "user " << c.user;

    // A site freed in the middle drops out of the list.
    room.ClearSite(50, 0);
    // Only 30 is left: clearing site 0 reset its receive bytes and freed the site.
    EXPECT_EQ(List(room, &CRoomStatus::GetVideoReceivers, 10), (std::vector<uint32_t>{30}));
}

TEST(RoomStatus, ClearSiteOnlyForItsUserAndNewOccupantStartsClean)
{
    CRoomStatus room;
    FillRoom(room, 4);
    const uint32_t a = UserOfSite(1), b = UserOfSite(2);
    // Sets a pair bit, a receive bit in each direction and a diagonal bit, so that every kind of
    // cell belonging to site 1 has something to lose.
    room.SetPrivateChat(a, b, true);
    room.SetRecvVideo(a, b, true);
    room.SetRecvAudio(b, a, true);
    room.SetPrivateChat(a, a, true);

    // A stale leave naming another user changes nothing.
    room.ClearSite(999, 1);
    EXPECT_EQ(room.GetSiteUser(1), a);
    EXPECT_EQ(room.IsPrivateChat(a, b), 1);

    room.ClearSite(a, 1);
    EXPECT_EQ(room.GetSiteUser(1), kNone);
    room.SetSiteUser(a, 1);  // the same user back: nothing left over
    EXPECT_EQ(room.IsPrivateChat(a, b), 0);
    EXPECT_EQ(room.IsRecvVideo(a, b), 0);
    EXPECT_EQ(room.IsRecvAudio(b, a), 0);
    // Covers the diagonal bit, which belongs to site 1 alone.
    EXPECT_EQ(room.HasPrivateChat(a), 0);

    // A site taken over without a leave first: the newcomer inherits nothing.
    room.SetRecvVideo(b, a, true);
    room.SetP2PState(a, b, ROOM_P2P_CHANNEL_TCP, true);
    // Takes site 1 from a without ClearSite, so SetSiteUser itself has to reset the bits.
    room.SetSiteUser(555, 1);
    // The bit was stored in the row of b, not in that of site 1; if only the row of site 1 were
    // reset, b would now seem to receive from 555.
    EXPECT_EQ(room.IsRecvVideo(b, 555), 0);
    EXPECT_EQ(room.IsP2PTcpConnected(555, b), 0);
    // Site 1 was the only one a held, so being replaced there leaves it without a site.
    EXPECT_EQ(room.GetUserSite(a), -1);
    // Setting the same occupant again keeps the bits.
    room.SetRecvVideo(b, 555, true);
    room.SetSiteUser(555, 1);
    EXPECT_EQ(room.IsRecvVideo(b, 555), 1);
}

TEST(RoomStatus, IndexesOutsideTheTableAndSiteCountCap)
{
    CRoomStatus room;
    FillRoom(room, 4);
    // Four sites have the indexes 0 to 3, so 4 is the first one outside.
    room.SetSiteUser(9, 4);
    room.SetSiteUser(9, -1);
    room.ClearSite(UserOfSite(0), 4);
    EXPECT_EQ(room.GetUserSite(9), -1);
    EXPECT_EQ(room.GetSiteUser(4), kNone);
    EXPECT_EQ(room.GetSiteUser(-1), kNone);

    room.InitTables(70000);
    EXPECT_EQ(room.GetSiteCount(), CRoomStatus::MAX_SITES);
    // 254 is the last index after the cap. Site 254 receiving from site 0 uses byte 0 + 255 * 254
    // = 64770, while the reverse uses byte 254.
    room.SetSiteUser(1, 254);
    room.SetSiteUser(2, 0);
    room.SetRecvVideo(1, 2, true);
    EXPECT_EQ(room.IsRecvVideo(1, 2), 1);
    EXPECT_EQ(room.IsRecvVideo(2, 1), 0);

    // A user in two sites is found at the first one.
    room.SetSiteUser(1, 3);
    // User 1 still holds site 254 as well; the search from index 0 meets site 3 first.
    EXPECT_EQ(room.GetUserSite(1), 3);
}

// Free sites hold -1, so user -1 must not be taken for the user of a free
// site: it holds no site and every operation on it does nothing.
TEST(RoomStatus, UserMinusOneHoldsNoSite)
{
    CRoomStatus room;
    room.InitTables(4);
    // Sites 1 and 3 stay free, so a plain search for -1 would stop at site 1 and treat it as that
    // user's.
    room.SetSiteUser(100, 0);
    room.SetSiteUser(101, 2);
    room.SetRecvVideo(kNone, 100, true);
    room.SetRecvAudio(100, kNone, true);
    room.SetPrivateChat(kNone, kNone, true);
    room.SetP2PState(kNone, 101, ROOM_P2P_CHANNEL_UDP, true);
    uint32_t value = 99;
    EXPECT_EQ(room.GetUserSite(kNone), -1);
    EXPECT_FALSE(room.GetPairValue(kNone, kNone, &value));
    EXPECT_EQ(room.SetPairValue(kNone, 100, 1), 0);
    EXPECT_EQ(room.HasVideoReceiver(100), 0);
    EXPECT_EQ(room.IsRecvVideo(kNone, 100), 0);
    EXPECT_EQ(room.IsRecvAudio(100, kNone), 0);
    EXPECT_EQ(room.HasAudioReceiver(kNone), 0);
    EXPECT_EQ(room.HasPrivateChat(kNone), 0);
    EXPECT_EQ(room.IsP2PUdpConnected(kNone, 101), 0);
    EXPECT_TRUE(List(room, &CRoomStatus::GetVideoSources, kNone).empty());
    EXPECT_TRUE(List(room, &CRoomStatus::GetAudioSources, 100).empty());
    // A newcomer in a free site finds nothing left by such calls.
    room.SetSiteUser(102, 1);
    // Site 1 is where bits set for user -1 would have landed, had it been matched with the first
    // free site.
    EXPECT_EQ(room.IsRecvVideo(102, 100), 0);
    EXPECT_EQ(room.IsRecvAudio(100, 102), 0);
    EXPECT_EQ(room.HasPrivateChat(102), 0);
}

TEST(RoomStatus, StatusUpdatePacketAppliesFlagsAndRefusesShortPackets)
{
    CRoomStatus room;
    FillRoom(room, 4);
    // Builds the smallest packet that is accepted. Bytes 0 to 2 are filled in although
    // ApplyRoomStatusUpdate does not read them.
    auto packet = [](uint32_t flags, uint32_t on, uint32_t a, uint32_t b) {
        std::vector<uint8_t> p(25, 0);
        p[0] = 1;
        p[1] = 2;
        p[2] = 14;
        // Low byte of the payload length: 5 + 20 is exactly the 25 bytes of the packet.
        p[3] = 20;
        // Copies in the host's byte order, which agrees with the little-endian reader on a
        // little-endian host.
        auto put = [&](size_t at, uint32_t v) { std::memcpy(p.data() + at, &v, 4); };
        put(9, flags);
        put(13, on);
        put(17, a);
        put(21, b);
        return p;
    };
    const uint32_t a = UserOfSite(0), b = UserOfSite(3);
    // Leaves out 0x2, so the TCP channel must stay off while the other four relations go on.
    auto p = packet(0x10 | 0x20 | 0x1 | 0x4, 1, a, b);
    ASSERT_TRUE(ApplyRoomStatusUpdate(room, p.data(), p.size()));
    EXPECT_EQ(room.IsRecvVideo(a, b), 1);
    EXPECT_EQ(room.IsRecvAudio(a, b), 1);
    // Receiving is directed, so b does not receive from a, while the private chat below is seen
    // from both sides.
    EXPECT_EQ(room.IsRecvVideo(b, a), 0);
    EXPECT_EQ(room.IsPrivateChat(b, a), 1);
    EXPECT_EQ(room.IsP2PUdpConnected(a, b), 1);
    EXPECT_EQ(room.IsP2PTcpConnected(a, b), 0);

    // Switches off audio alone; the video bit in the same byte has to remain.
    p = packet(0x20, 0, a, b);
    ASSERT_TRUE(ApplyRoomStatusUpdate(room, p.data(), p.size()));
    EXPECT_EQ(room.IsRecvAudio(a, b), 0);
    EXPECT_EQ(room.IsRecvVideo(a, b), 1);

    p = packet(0x10, 0, a, b);
    p[3] = 19;  // payload says less than the fields
    EXPECT_FALSE(ApplyRoomStatusUpdate(room, p.data(), p.size()));
    // 24 bytes end one short of user B's last byte.
    EXPECT_FALSE(ApplyRoomStatusUpdate(room, p.data(), 24));
    // Both refused packets would have switched this video bit off, so finding it on shows that
    // neither was applied.
    EXPECT_EQ(room.IsRecvVideo(a, b), 1);
}

// Readers and writers at once; run under ThreadSanitizer too. The lists must
// stay well formed whatever the writers do.
TEST(RoomStatus, ReadersAndWritersStress)
{
    CRoomStatus room;
    FillRoom(room, 8);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        // w is captured by value, because the loop variable changes while the thread runs.
        threads.emplace_back([&, w] {
            for (int i = 0; i < 3000; ++i) {
                const uint32_t x = UserOfSite(static_cast<size_t>((i + w) % 8));
                const uint32_t y = UserOfSite(static_cast<size_t>((i * 3 + w) % 8));
                room.SetRecvVideo(x, y, (i & 1) != 0);
                room.SetPrivateChat(x, y, (i & 2) != 0);
                room.SetP2PState(x, y, static_cast<uint32_t>(i & 1), (i & 4) != 0);
                // Frees a site and seats the same user again, so the readers meet users who come
                // and go. The site moves on by one each time: 0 at i = 0, 1 at i = 97, back to 0
                // at i = 776.
                if (i % 97 == 0) {
                    const int site = (i / 97) % 8;
                    room.ClearSite(UserOfSite(static_cast<size_t>(site)), site);
                    room.SetSiteUser(UserOfSite(static_cast<size_t>(site)), site);
                }
                // One writer rebuilds all the tables at i = 999, 1999 and 2999, which replaces the
                // vectors while the readers are busy.
                if (w == 0 && i % 1000 == 999) FillRoom(room, 8);
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            uint32_t users[16];
            while (!stop.load()) {
                for (size_t s = 0; s < 8; ++s) {
                    const uint32_t u = UserOfSite(s);
                    size_t count = 16;
                    room.GetVideoReceivers(u, users, &count);
                    // Site i is only ever given to user 100 + i, so nobody is listed twice and 8
                    // is a firm upper limit. Breaches are counted in an atomic and checked once,
                    // after the threads have ended.
                    if (count > 8) ++bad;
                    for (size_t k = 0; k < count; ++k)
                        if (users[k] == u) ++bad;
                    // The answers change from moment to moment and are ignored; these calls are
                    // here to read the tables during the writes.
                    room.HasPrivateChat(u);
                    room.IsP2PUdpConnected(u, UserOfSite((s + 1) % 8));
                    uint32_t v = 0;
                    room.GetPairValue(u, u, &v);
                }
            }
        });
    }
    // The writers end by themselves, the readers only once stop is set, so joining a reader before
    // that would wait forever.
    threads[0].join();
    threads[1].join();
    stop.store(true);
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
