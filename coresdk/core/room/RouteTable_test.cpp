/*
 * Checks how route records are stored, bounded and searched, using a real room status table
 * instead of a mock. One group of tests drives SetRoute and OnRouteRecord directly and reads the
 * result back through QueryRoute. The RelaySearch fixture ties a six-site room to a table, stores
 * one record for the local user per case and compares the users or the yes/no answer found. Many
 * tables run on one table object, so a case may depend on what earlier ones left stored.
 */
#include "coresdk/core/room/RouteTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coresdk/core/room/RoomStatus.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLocal = 1;
constexpr uint8_t S = ROUTE_SEPARATOR;

// payloadAdjust falsifies just the length field while the bytes stay as they are. Three route
// bytes give a 28-byte packet with payload 23; an adjustment of -4 makes the field say 19.
std::vector<uint8_t> RouteRecord(uint32_t user, uint32_t kind, const Bytes& route, int payloadAdjust = 0)
{
    Bytes p(25 + route.size(), 0);
    p[0] = 1;
    p[1] = 2;
    p[2] = 13;
    const uint16_t payload = static_cast<uint16_t>(20 + route.size() + payloadAdjust);
    p[3] = static_cast<uint8_t>(payload);
    p[4] = static_cast<uint8_t>(payload >> 8);
    // Copied in host byte order, which matches the little-endian reader only on a little-endian
    // host.
    std::memcpy(p.data() + 9, &user, 4);
    std::memcpy(p.data() + 13, &kind, 4);
    // An empty vector may return a null pointer, which memcpy must not get.
    if (!route.empty()) std::memcpy(p.data() + 25, route.data(), route.size());
    return p;
}

// An empty result means there is no such record, since SetRoute never keeps an empty one.
Bytes Stored(CRouteTableClient& table, uint32_t user, uint32_t kind)
{
    Bytes buf(2000);
    size_t len = buf.size();
    if (!table.QueryRoute(user, kind, buf.data(), &len)) return {};
    buf.resize(len);
    return buf;
}

TEST(RouteTable, SetRouteSequences)
{
    CRouteTableClient table;
    struct Step {
        uint32_t user, kind;
        Bytes bytes;
        int result;
    };
    // The steps share one table and must stay in this order. They leave user 7 with kind 128 alone
    // and user 8 without a set.
    const Step steps[] = {
        {7, 16, {}, ROUTE_UNCHANGED},         // empty record for a user without a set
        {7, 16, {0, 1, 2}, ROUTE_CHANGED},    // new set
        {7, 16, {0, 1, 2}, ROUTE_UNCHANGED},  // same bytes again
        {7, 16, {0, 1}, ROUTE_CHANGED},       // replaced
        {7, 128, {}, ROUTE_UNCHANGED},        // empty record for a kind the user lacks
        {7, 128, {3}, ROUTE_CHANGED},
        {7, 16, {}, ROUTE_CHANGED},           // deleted
        {7, 16, {}, ROUTE_UNCHANGED},
        {7, 0, {1}, ROUTE_UNCHANGED},         // kind 0 marks a free entry
        {8, 0, {1}, ROUTE_UNCHANGED},
    };
    for (const Step& s : steps)
        EXPECT_EQ(table.SetRoute(s.user, s.kind, s.bytes.data(), s.bytes.size()), s.result)
            << "kind " << s.kind << " len " << s.bytes.size();
    EXPECT_TRUE(Stored(table, 7, 16).empty());
    EXPECT_EQ(Stored(table, 7, 128), (Bytes{3}));

    // Ten kinds fit (the freed entry is reused); an eleventh is refused and
    // the ten stay.
    for (uint32_t k = 1; k <= 9; ++k) {
        const Bytes b{static_cast<uint8_t>(k)};
        // Kind 1 takes the entry that kind 16 gave up, and with 128 the nine new kinds fill all
        // ten entries.
        ASSERT_EQ(table.SetRoute(7, k, b.data(), b.size()), ROUTE_CHANGED);
    }
    const Bytes extra{42};
    EXPECT_EQ(table.SetRoute(7, 200, extra.data(), extra.size()), ROUTE_REFUSED);
    EXPECT_TRUE(Stored(table, 7, 200).empty());
    for (uint32_t k = 1; k <= 9; ++k) EXPECT_EQ(Stored(table, 7, k), (Bytes{static_cast<uint8_t>(k)}));
    EXPECT_EQ(Stored(table, 7, 128), (Bytes{3}));

    // A short copy buffer gets what fits.
    Bytes small(1);
    size_t len = 1;
    const Bytes longer{5, 6, 7};
    table.SetRoute(8, 16, longer.data(), longer.size());
    EXPECT_EQ(table.QueryRoute(8, 16, small.data(), &len), 1);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(small[0], 5);
    // Larger than the one-byte buffer, which is harmless only because user 9 has no record and
    // nothing is copied; the length must still come back as 0.
    len = 10;
    EXPECT_EQ(table.QueryRoute(9, 16, small.data(), &len), 0);
    EXPECT_EQ(len, 0u);
}

TEST(RouteTable, RouteRecordPacketsAreChecked)
{
    CRouteTableClient table;
    struct Case {
        Bytes packet;
        size_t givenLen;  // 0: the whole packet
        int result;
    };
    const Bytes route{0, 1, 2};
    // The second case repeats the first and so finds the same bytes stored. With +1 the payload is
    // 24, and 5 + 24 = 29 exceeds the 28 bytes given. A given length of 24 is below the 25-byte
    // head, so the payload field is not even read.
    const Case cases[] = {
        {RouteRecord(5, 16, route), 0, ROUTE_CHANGED},
        {RouteRecord(5, 16, route), 0, ROUTE_UNCHANGED},
        {RouteRecord(6, 16, route, -4), 0, ROUTE_REFUSED},  // payload 19: shorter than the fields
        {RouteRecord(6, 16, route, +1), 0, ROUTE_REFUSED},  // payload past the bytes given
        {RouteRecord(6, 16, route), 24, ROUTE_REFUSED},     // cut inside the fields
        {RouteRecord(6, 16, {}), 0, ROUTE_UNCHANGED},       // payload 20: no route bytes
    };
    for (const Case& c : cases)
        EXPECT_EQ(table.OnRouteRecord(c.packet.data(), c.givenLen ? c.givenLen : c.packet.size()), c.result);
    EXPECT_EQ(Stored(table, 5, 16), route);
    // None of user 6's packets may create a set, not even the accepted one without route bytes.
    EXPECT_EQ(table.GetUserCount(), 1u);
}

TEST(RouteTable, UserMapIsBoundedByTheRoom)
{
    CRoomStatus room;
    room.InitTables(3);
    for (uint32_t u = 1; u <= 3; ++u) room.SetSiteUser(u, static_cast<int>(u - 1));
    CRouteTableClient table;
    table.SetRoomStatus(&room);
    const Bytes b{1};
    for (uint32_t u = 1; u <= 3; ++u) EXPECT_EQ(table.SetRoute(u, 16, b.data(), b.size()), ROUTE_CHANGED);
    // User 4 is refused because the three stored users all still have sites, so the sweep frees
    // nothing.
    EXPECT_EQ(table.SetRoute(4, 16, b.data(), b.size()), ROUTE_REFUSED);
    EXPECT_EQ(table.GetUserCount(), 3u);
    // Known users may still change their records.
    const Bytes c{2};
    EXPECT_EQ(table.SetRoute(2, 128, c.data(), c.size()), ROUTE_CHANGED);

    // Users come and go: a newcomer's record takes the place of one who left,
    // however many have passed through the room.
    for (uint32_t u = 4; u <= 20; ++u) {
        const int site = static_cast<int>(u % 3);
        // The old user must lose the site before the newcomer's record arrives, or the sweep would
        // keep its set. User 4 goes to site 4 % 3 = 1, which user 2 held, and so takes over the
        // place of user 2's set.
        room.ClearSite(room.GetSiteUser(site), site);
        room.SetSiteUser(u, site);
        ASSERT_EQ(table.SetRoute(u, 16, b.data(), b.size()), ROUTE_CHANGED) << u;
        EXPECT_LE(table.GetUserCount(), 3u);
        EXPECT_EQ(Stored(table, u, 16), b);
    }
    // User 7 took site 1 from user 4, and storing user 7's record swept user 4's set away.
    EXPECT_TRUE(Stored(table, 4, 16).empty());  // left the room

    // Reset also drops the room pointer, so the limit rises from the room's three sites to
    // MAX_SITES, and no sweep can make room for user 1000.
    table.Reset();
    EXPECT_EQ(table.GetUserCount(), 0u);
    for (uint32_t u = 1; u <= CRoomStatus::MAX_SITES; ++u) ASSERT_EQ(table.SetRoute(u, 16, b.data(), b.size()), 1);
    EXPECT_EQ(table.SetRoute(1000, 16, b.data(), b.size()), ROUTE_REFUSED);
}

// Room of six sites: 0 the local user (1), 1 user 2, 2 user 3, 3 user 4,
// 4 user 5 (receives nothing), 5 free. Users 2, 3 and 4 receive the local
// video; 2 also the audio.
class RelaySearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        room.InitTables(6);
        const uint32_t users[5] = {kLocal, 2, 3, 4, 5};
        for (int i = 0; i < 5; ++i) room.SetSiteUser(users[i], i);
        // The receiver comes first and the sender second, the same order in which
        // CheckReceiverLocked asks.
        for (uint32_t u : {2u, 3u, 4u}) room.SetRecvVideo(u, kLocal, true);
        room.SetRecvAudio(2, kLocal, true);
        table.SetRoomStatus(&room);
    }

    // Replaces the local user's relay record and searches it with the local user as both A and B,
    // so the key byte is site 0. The vector has one slot more than the capacity passed, which lets
    // the check after the call see a write past the returned count.
    std::vector<uint32_t> Relay(const Bytes& record, size_t capacity = 200, uint32_t flags = ROUTE_STREAM_VIDEO)
    {
        table.SetRoute(kLocal, ROUTE_KIND_RELAY, record.data(), record.size());
        std::vector<uint32_t> users(capacity + 1, 0xABABABAB);
        size_t count = capacity;
        size_t n = table.GetRelayUsers(kLocal, kLocal, kLocal, flags, users.data(), &count);
        EXPECT_EQ(n, count);
        EXPECT_EQ(users[count], 0xABABABABu);
        users.resize(count);
        return users;
    }

    // Declared before the table, so it is destroyed after it and the table's borrowed pointer
    // stays valid.
    CRoomStatus room;
    CRouteTableClient table;
};

TEST_F(RelaySearch, RelayUsersFromRouteRecords)
{
    Bytes beyond(97, 9);  // filler: site 9 holds nobody, no key byte
    Bytes inside = beyond;
    // 97 filler bytes plus 3 make exactly the 100 bytes that the search copies. In the other
    // record the key sits at index 100 and is cut off.
    inside.insert(inside.end(), {0, 1, 2});  // key at 97: the segment ends at byte 100
    Bytes outside(100, 9);
    outside.insert(outside.end(), {0, 1, 2});  // key at 100: past what the search reads

    struct Case {
        const char* what;
        Bytes record;
        size_t capacity;
        std::vector<uint32_t> expected;
    };
    // Site n holds user n + 1 for sites 0 to 4. In {0, 4, 2}, user 5 does not receive, user 3
    // does, and the hop is user 5 as the path's first site. In {0, 5, 4, 0, 1}, free site 5 and
    // non-receiver 5 are skipped, then site 0 is the local user and the path is given up. In {0,
    // 5, 1}, user 2 receives but the first site is empty, so there is no hop.
    const Case cases[] = {
        {"first hop of one segment", {0, 1, 2, S}, 200, {2}},
        {"two segments", {0, 1, 2, S, 0, 2, 3}, 200, {2, 3}},
        {"same first hop twice is listed once", {0, 1, S, 0, 1, 3}, 200, {2}},
        {"first site holds the local user", {0, 0, 1}, 200, {}},
        {"path reaches the local user first", {0, 5, 4, 0, 1}, 200, {}},
        {"first site free gives nobody", {0, 5, 1}, 200, {}},
        {"first hop need not receive itself", {0, 4, 2}, 200, {5}},
        {"key not in the record", {1, 2, 3}, 200, {}},
        {"empty segment stops the search", {0, S, 0, 1}, 200, {}},
        {"stops at the caller's count", {0, 1, S, 0, 2}, 1, {2}},
        {"key inside the first 100 bytes", inside, 200, {2}},
        {"key past the first 100 bytes", outside, 200, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Relay(c.record, c.capacity), c.expected) << c.what;

    // Audio: only user 2 receives it.
    EXPECT_EQ(Relay({0, 1, S, 0, 2}, 200, ROUTE_STREAM_AUDIO), (std::vector<uint32_t>{2}));
    EXPECT_EQ(Relay({0, 2}, 200, ROUTE_STREAM_AUDIO), (std::vector<uint32_t>{}));
}

TEST_F(RelaySearch, PrivateChatLimitsTheReceivers)
{
    room.SetPrivateChat(kLocal, 3, true);
    // User 2 receives the video but is not the chat partner, so the first segment yields nothing
    // and the second yields user 3.
    EXPECT_EQ(Relay({0, 1, S, 0, 2}), (std::vector<uint32_t>{3}));
    EXPECT_EQ(table.CheckStreamReceiver(kLocal, 2, ROUTE_STREAM_VIDEO), 0);
    EXPECT_EQ(table.CheckStreamReceiver(kLocal, 3, ROUTE_STREAM_VIDEO), 1);
}

TEST_F(RelaySearch, ServerPathFromRouteRecords)
{
    struct Case {
        const char* what;
        Bytes record;
        uint32_t flags;
        int expected;
    };
    // The video receivers sit at sites 1, 2 and 3, so a record of 4 and 5 matches none of them.
    // The last case stores an empty record, which deletes the one left by the case before it.
    const Case cases[] = {
        {"a video receiver's site", {1}, ROUTE_STREAM_VIDEO, 1},
        {"sites of a non-receiver and a free site", {4, 5}, ROUTE_STREAM_VIDEO, 0},
        {"audio receiver's site", {1}, ROUTE_STREAM_AUDIO, 1},
        {"a video-only receiver for audio", {2}, ROUTE_STREAM_AUDIO, 0},
        {"neither video nor audio", {1, 2, 3}, 0x1, 0},
        {"no record", {}, ROUTE_STREAM_VIDEO, 0},
    };
    for (const Case& c : cases) {
        table.SetRoute(kLocal, ROUTE_KIND_SERVER, c.record.data(), c.record.size());
        EXPECT_EQ(table.HasRelayPath(kLocal, c.flags), c.expected) << c.what;
    }
    const Bytes r{1};
    // Stored again because the last case deleted the record. The same bytes answered 1 before the
    // private chat, so the 0 below comes from the chat rule.
    table.SetRoute(kLocal, ROUTE_KIND_SERVER, r.data(), r.size());
    room.SetPrivateChat(kLocal, 3, true);
    EXPECT_EQ(table.HasRelayPath(kLocal, ROUTE_STREAM_VIDEO), 0);
}

TEST_F(RelaySearch, WithoutRoomStatusBothSearchesAnswerNothing)
{
    const Bytes relay{0, 1, 2};
    const Bytes server{1};
    table.SetRoute(kLocal, ROUTE_KIND_RELAY, relay.data(), relay.size());
    table.SetRoute(kLocal, ROUTE_KIND_SERVER, server.data(), server.size());
    table.SetRoomStatus(nullptr);
    uint32_t users[4] = {77, 77, 77, 77};
    size_t count = 4;
    EXPECT_EQ(table.GetRelayUsers(kLocal, kLocal, kLocal, ROUTE_STREAM_VIDEO, users, &count), 0u);
    EXPECT_EQ(count, 0u);
    // The caller's array must stay untouched when there is no answer.
    EXPECT_EQ(users[0], 77u);
    EXPECT_EQ(table.HasRelayPath(kLocal, ROUTE_STREAM_VIDEO), 0);
    table.Reset();  // forgets the records too
    // With the room back in place, a 0 can come only from the records being gone.
    table.SetRoomStatus(&room);
    EXPECT_EQ(table.HasRelayPath(kLocal, ROUTE_STREAM_VIDEO), 0);
}

TEST(RouteTable, FindRouteSegment)
{
    const Bytes r{3, 7, 8, S, 3, S, 4, 3};
    struct Case {
        uint8_t key;
        size_t from;
        int found;
        size_t position, last;
    };
    // From 1, key 3 is found at index 4 right before a separator, so both outputs are 5 and the
    // segment is empty. From 6 it is the last byte, so both equal the length, 8. Key 4 at index 6
    // starts a segment that runs to the end without a separator.
    const Case cases[] = {
        {3, 0, 1, 1, 3}, {3, 1, 1, 5, 5}, {3, 6, 1, 8, 8}, {4, 0, 1, 7, 8}, {9, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        size_t pos = c.from, last = 0;
        EXPECT_EQ(CRouteTableBase::FindRouteSegment(r.data(), r.size(), c.key, &pos, &last), c.found);
        // The outputs are compared only on success, since a failed search does not write them.
        if (c.found) {
            EXPECT_EQ(pos, c.position);
            EXPECT_EQ(last, c.last);
        }
    }
}

}  // namespace
