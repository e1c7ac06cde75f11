// The user information store: intake of the three record kinds, checked
// whole before anything is applied, and the queries.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/UserInfoMgr.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v low byte first, the order the record fields use: 0x01020304 goes in as 04 03 02 01.
void U32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void U16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Lays out a record: version 1 at offset 0, user at 1, checksum at 5, count at 7, entries from 9.
// The checksum is filled in last because it is taken over the entries. It does not cover the
// count, so a record with a wrong count still has a good checksum.
Bytes Record(uint32_t user, uint16_t count, const Bytes& entries)
{
    Bytes b{1};
    U32(b, user);
    U16(b, 0);
    U16(b, count);
    b.insert(b.end(), entries.begin(), entries.end());
    WriteU16(b.data() + 5, CUserInfoMgr::RecordChecksum(b.data(), static_cast<uint32_t>(b.size())));
    return b;
}
// One item: id, value, text length and a zero field make 16 bytes, then the text and a NUL that
// the length leaves out. "first" gives length 5 and 16 + 5 + 1 = 22 bytes.
Bytes Info(uint32_t id, uint32_t value, const std::string& text)
{
    Bytes b;
    U32(b, id);
    U32(b, value);
    U32(b, static_cast<uint32_t>(text.size()));
    U32(b, 0);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}
// One group: id, 16-bit member count, the members, 16-bit name length, name and an uncounted NUL.
// {5, 6} with "team" takes 4 + 2 + 8 + 2 + 4 + 1 = 21 bytes.
Bytes Group(uint32_t id, const std::vector<uint32_t>& members, const std::string& name)
{
    Bytes b;
    U32(b, id);
    U16(b, static_cast<uint16_t>(members.size()));
    for (uint32_t m : members) U32(b, m);
    U16(b, static_cast<uint16_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The buffer starts as "-", so a result of "-" means the query wrote nothing.
std::string InfoText(CUserInfoMgr& m, int32_t user, int32_t id)
{
    char buf[64] = "-";
    m.GetUserInfo(user, id, buf, sizeof(buf));
    return buf;
}

TEST(UserInfoMgr, ChecksumGolden)
{
    // Entry bytes 01 00 02 00 ff ff: words 0x0001 + 0x0002 + 0xffff = 0x10002,
    // folded 0x0003, complemented 0xfffc.
    Bytes b{1, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x02, 0x00, 0xff, 0xff};
    EXPECT_EQ(CUserInfoMgr::RecordChecksum(b.data(), static_cast<uint32_t>(b.size())), 0xfffc);
}

TEST(UserInfoMgr, IntakeAndQueries)
{
    CUserInfoMgr m;
    // Item 7 comes twice in one record; the later entry has to win.
    Bytes r = Record(9, 3, Cat({Info(7, 1, "first"), Info(8, 2, "eight"), Info(7, 3, "later")}));
    ASSERT_EQ(m.OnReceiveUserInfo(r.data(), static_cast<uint32_t>(r.size())), 0);
    EXPECT_EQ(InfoText(m, 9, 7), "later");
    EXPECT_EQ(InfoText(m, 9, 8), "eight");
    EXPECT_EQ(InfoText(m, 9, 99), "-");
    EXPECT_EQ(m.GetUserInfo(10, 7, nullptr, 0), 205);

    Bytes f;
    for (uint32_t id : {21u, 22u, 23u}) {
        U32(f, id);
        // The record carries online as bit 0x2, while GetFriendStatus below answers 1 or 0.
        U32(f, id == 22 ? 2 : 0);
    }
    Bytes fr = Record(9, 3, f);
    ASSERT_EQ(m.OnReceiveFriendStatus(fr.data(), static_cast<uint32_t>(fr.size())), 0);
    uint32_t ids[3] = {0, 0, 0};
    // Room for one id with three friends: one id is written, ids[1] stays untouched and count
    // comes back as the full 3.
    uint32_t count = 1;
    EXPECT_EQ(m.GetUserFriends(9, ids, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ids[0], 23u);  // newest first
    EXPECT_EQ(ids[1], 0u);
    uint32_t st = 9;
    m.GetFriendStatus(9, 22, &st);
    EXPECT_EQ(st, 1u);
    m.SetFriendStatus(9, 22, false);
    m.GetFriendStatus(9, 22, &st);
    EXPECT_EQ(st, 0u);
    m.SetFriendStatus(9, 99, true);  // unlisted: not added
    // A null array with count 0 asks for the number alone.
    count = 0;
    m.GetUserFriends(9, nullptr, &count);
    EXPECT_EQ(count, 3u);

    Bytes g = Record(9, 2, Cat({Group(1, {5, 6}, "team"), Group(2, {}, "empty")}));
    ASSERT_EQ(m.OnReceiveGroupInfo(g.data(), static_cast<uint32_t>(g.size())), 0);
    // A second record for group 1 merges: members 5, 6 and then 6, 7 make three, since 6 is not
    // added twice. 7 came last and so is listed first, and the name is replaced.
    Bytes g2 = Record(9, 1, Group(1, {6, 7}, "renamed"));
    ASSERT_EQ(m.OnReceiveGroupInfo(g2.data(), static_cast<uint32_t>(g2.size())), 0);
    count = 3;
    EXPECT_EQ(m.GetGroupFriends(9, 1, ids, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ids[0], 7u);
    // A group without members answers 4, an unknown group -1.
    EXPECT_EQ(m.GetGroupFriends(9, 2, ids, &count), 4);
    EXPECT_EQ(m.GetGroupFriends(9, 3, ids, &count), -1);
    // "renamed" and its NUL fill the 8 bytes exactly.
    char name[8] = {0};
    m.GetGroupName(9, 1, name, sizeof(name));
    EXPECT_STREQ(name, "renamed");
}

TEST(UserInfoMgr, RefusalsLeaveTheStoreUnchanged)
{
    CUserInfoMgr m;
    Bytes good = Record(9, 1, Info(7, 1, "kept"));
    ASSERT_EQ(m.OnReceiveUserInfo(good.data(), static_cast<uint32_t>(good.size())), 0);

    struct Case {
        const char* name;
        Bytes bytes;
        int kind;  // 1 info, 2 friends, 3 groups
        int expected;
    };
    Bytes version = Record(9, 1, Info(7, 1, "new"));
    version[0] = 2;
    Bytes flipped = Record(9, 1, Info(7, 1, "new"));
    // Offset 20 is entry byte 11, the high byte of the text length. It changes after the checksum
    // was made, so the two no longer agree.
    flipped[20] ^= 1;
    Bytes longText = Info(7, 1, "new");
    // Set before Record computes the checksum, so only the length check can refuse it. Adding the
    // 16-byte item head to this length wraps to 0 in 32 bits, which a plain sum would let through.
    WriteU32(longText.data() + 8, 0xFFFFFFF0u);  // text length past the end
    Bytes groupCount = Group(1, {5}, "x");
    // 65535 members would need 262140 bytes; the entry holds one.
    WriteU16(groupCount.data() + 4, 0xFFFF);
    Bytes friends;
    U32(friends, 5);
    U32(friends, 2);
    std::vector<Case> cases = {
        {"version 2", version, 1, 32},
        {"one byte changed", flipped, 1, 4},
        {"text past the end", Record(9, 1, longText), 1, 4},
        {"count above entries", Record(9, 3, Info(7, 1, "new")), 1, 4},
        {"friend count above pairs", Record(9, 2, friends), 2, 4},
        {"member count past the end", Record(9, 1, groupCount), 3, 4},
        {"head only cut", Bytes{1, 9, 0}, 1, 4},
        {"none", Bytes{}, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // data() of an empty vector need not be null, so the missing record is passed as an
        // explicit null.
        const uint8_t* p = c.bytes.empty() ? nullptr : c.bytes.data();
        const uint32_t n = static_cast<uint32_t>(c.bytes.size());
        const int got = c.kind == 1 ? m.OnReceiveUserInfo(p, n)
                        : c.kind == 2 ? m.OnReceiveFriendStatus(p, n)
                                      : m.OnReceiveGroupInfo(p, n);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(InfoText(m, 9, 7), "kept");
        uint32_t count = 0;
        // Code 4 here means the lists are still empty: no friend or group from a refused record
        // was kept.
        EXPECT_EQ(m.GetUserFriends(9, nullptr, &count), 4);
        EXPECT_EQ(m.GetUserGroups(9, nullptr, &count), 4);
        EXPECT_EQ(m.GetUserCount(), 1u);
    }
}

// Intake and Clear run against queries from a second thread. Query results are not checked, as a
// user may or may not be there at that moment; the point is that the locking holds up.
TEST(UserInfoMgrThreads, IntakeClearAndQueries)
{
    CUserInfoMgr m;
    std::atomic<bool> stop{false};
    std::thread intake([&] {
        for (int i = 0; i < 300; ++i) {
            Bytes r = Record(static_cast<uint32_t>(i % 5), 1, Info(7, 1, "text" + std::to_string(i)));
            m.OnReceiveUserInfo(r.data(), static_cast<uint32_t>(r.size()));
            Bytes g = Record(static_cast<uint32_t>(i % 5), 1, Group(1, {static_cast<uint32_t>(i)}, "g"));
            m.OnReceiveGroupInfo(g.data(), static_cast<uint32_t>(g.size()));
            // Runs at i = 0, 50 and so on up to 250, so records are recycled while queries may be
            // looking at them.
            if (i % 50 == 0) m.Clear();
        }
        stop = true;
    });
    int queries = 0;
    while (!stop.load()) {
        char buf[32];
        uint32_t ids[4];
        uint32_t count = 4;
        m.GetUserInfo(queries % 5, 7, buf, sizeof(buf));
        m.GetGroupFriends(queries % 5, 1, ids, &count);
        ++queries;
    }
    intake.join();
    EXPECT_GT(queries, 0);
    // The user ids are i % 5, so no more than five users can exist.
    EXPECT_LE(m.GetUserCount(), 5u);
}

}  // namespace
