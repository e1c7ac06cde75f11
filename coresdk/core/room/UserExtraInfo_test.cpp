/*
 * Checks CUserExtraInfoMgr through its public calls: items go in by Update, UpdateFromNetwork or
 * UpdateStreamRecord and come back as copies or text to compare. Item builds the input, while
 * Holds and Stream turn a look-up into a string, with "-" for nothing, so that expectations read
 * as plain text. Each test, and each row of the table test, starts with a fresh manager and so
 * depends on no earlier one. The last test runs a writer thread against a reader; the others use
 * one thread.
 */
#include "coresdk/core/room/UserExtraInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kAll = USER_EXTRA_ALL_USERS;

// Zero-fills the whole item first, so bytes after the data are 0. The copy has no length check:
// data must fit the item's data area, which 1024 bytes fill exactly.
USER_EXTRA_INFO_ITEM Item(uint32_t user, uint8_t kind, uint8_t flags, const std::string& data = "")
{
    USER_EXTRA_INFO_ITEM item;
    std::memset(&item, 0, sizeof(item));
    item.dwUserId = user;
    item.byKind = kind;
    item.byFlags = flags;
    item.wDataLen = static_cast<uint16_t>(data.size());
    std::memcpy(item.data, data.data(), data.size());
    return item;
}

// What a (user, kind) holds: "-" for nothing, else its text.
std::string Holds(CUserExtraInfoMgr& mgr, uint32_t user, uint8_t kind)
{
    auto text = mgr.FindText(user, kind);
    return text ? *text : "-";
}

// Reads the half by its stored length, not up to a NUL as FindText does.
std::string Stream(CUserExtraInfoMgr& mgr, uint32_t user, uint32_t stream, uint8_t kind)
{
    auto rec = mgr.FindStreamRecord(user, stream, kind);
    if (!rec) return "-";
    return std::string(reinterpret_cast<const char*>(rec->data), rec->wDataLen);
}

constexpr uint8_t STORE = USER_EXTRA_FLAG_STORE;
constexpr uint8_t DEL = USER_EXTRA_FLAG_DELETE;

TEST(UserExtraInfo, StoreDeleteReplaceSequences)
{
    // Remove uses only user and kind; stream matters only to the two stream operations, so other
    // rows pass 0.
    struct Op {
        enum { Update, Remove, StreamUpdate, StreamClear } what;
        uint32_t user;
        uint8_t kind;
        uint8_t flags;
        std::string data;
        uint32_t stream;
    };
    // stream0 is compared only for kinds 2 and 3; rows of other kinds leave it empty.
    struct Check {
        uint32_t user;
        uint8_t kind;
        std::string item;      // FindText
        std::string stream0;   // FindStreamRecord stream 0 (kinds 2 and 3)
    };
    struct Case {
        const char* what;
        std::vector<Op> ops;
        std::vector<Check> checks;
    };
    // In the "remove -1" row, Remove(kAll, 1) drops user 8's kind 6 record although the kind
    // differs, because the kind only filters records filed under -1 itself: there "own1" goes and
    // "own5" stays.
    const Case cases[] = {
        {"store then overwrite keeps one record with the later data",
         {{Op::Update, 7, 1, STORE, "alice", 0}, {Op::Update, 7, 1, STORE, "bo", 0}},
         {{7, 1, "bo", ""}}},
        {"store and delete flags together store",
         {{Op::Update, 7, 1, STORE | DEL, "x", 0}},
         {{7, 1, "x", ""}}},
        {"neither flag does nothing",
         {{Op::Update, 7, 1, 0, "x", 0}},
         {{7, 1, "-", ""}}},
        {"kind 2 fills the stream-0 video half; deleting it keeps the audio half",
         {{Op::Update, 7, 2, STORE, "v", 0}, {Op::Update, 7, 3, STORE, "a", 0}, {Op::Update, 7, 2, DEL, "", 0}},
         {{7, 2, "-", "-"}, {7, 3, "a", "a"}}},
        {"kind 255 delete removes every kind and the stream entries",
         {{Op::Update, 7, 1, STORE, "n", 0},
          {Op::Update, 7, 2, STORE, "v", 0},
          {Op::StreamUpdate, 7, 3, STORE, "s1", 1},
          {Op::Update, 8, 1, STORE, "m", 0},
          {Op::Update, 7, 255, DEL, "", 0}},
         {{7, 1, "-", ""}, {7, 2, "-", "-"}, {8, 1, "m", ""}}},
        {"remove -1 empties every other user, keeps -1's other kinds",
         {{Op::Update, 7, 1, STORE, "n", 0},
          {Op::Update, 8, 6, STORE, "j", 0},
          {Op::Update, kAll, 1, STORE, "own1", 0},
          {Op::Update, kAll, 5, STORE, "own5", 0},
          {Op::Remove, kAll, 1, 0, "", 0}},
         {{7, 1, "-", ""}, {8, 6, "-", ""}, {kAll, 1, "-", ""}, {kAll, 5, "own5", ""}}},
        {"stream record of another index only in the stream table",
         {{Op::StreamUpdate, 7, 2, STORE, "v2", 2}},
         {{7, 2, "-", "-"}}},
        {"shorter overwrite leaves no stale bytes",
         {{Op::Update, 7, 7, STORE, "{\"userstrid\":\"abcdef\"}", 0}, {Op::Update, 7, 7, STORE, "{}", 0}},
         {{7, 7, "{}", ""}}},
    };
    for (const Case& c : cases) {
        CUserExtraInfoMgr mgr;
        for (const Op& op : c.ops) {
            // Built for every operation, though only the two update calls read it.
            USER_EXTRA_INFO_ITEM item = Item(op.user, op.kind, op.flags, op.data);
            switch (op.what) {
            case Op::Update: EXPECT_EQ(mgr.Update(item), USER_EXTRA_OK) << c.what; break;
            case Op::Remove: mgr.Remove(op.user, op.kind); break;
            case Op::StreamUpdate: EXPECT_EQ(mgr.UpdateStreamRecord(item, op.stream), USER_EXTRA_OK); break;
            case Op::StreamClear: mgr.ClearStreamRecord(op.user, op.stream, op.kind); break;
            }
        }
        for (const Check& k : c.checks) {
            EXPECT_EQ(Holds(mgr, k.user, k.kind), k.item) << c.what << " user " << k.user << " kind " << int(k.kind);
            if (k.kind == 2 || k.kind == 3) {
                EXPECT_EQ(Stream(mgr, k.user, 0, k.kind), k.stream0) << c.what;
            }
        }
    }
}

// A record is overwritten in place by a shorter one: after 300 bytes and then "ab", bytes 2 to the
// end must be 0, or remains of the old text would show.
TEST(UserExtraInfo, OverwriteClearsTheWholeDataArea)
{
    CUserExtraInfoMgr mgr;
    mgr.Update(Item(7, 1, STORE, std::string(300, 'x')));
    mgr.Update(Item(7, 1, STORE, "ab"));
    auto rec = mgr.Find(7, 1);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->wDataLen, 2);
    // ASSERT rather than EXPECT, so the first stale byte ends the test instead of reporting
    // hundreds.
    for (size_t i = 2; i < USER_EXTRA_INFO_MAX_DATA; ++i) ASSERT_EQ(rec->data[i], 0) << i;
    EXPECT_EQ(mgr.GetItemCount(), 1u);

    // The stream half too.
    mgr.UpdateStreamRecord(Item(7, 3, STORE, std::string(100, 'y')), 4);
    // After 100 bytes and then "z", index 1 is the first byte that must be cleared and index 99
    // the last one the old data used.
    mgr.UpdateStreamRecord(Item(7, 3, STORE, "z"), 4);
    auto half = mgr.FindStreamRecord(7, 4, 3);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->data[1], 0);
    EXPECT_EQ(half->data[99], 0);
}

TEST(UserExtraInfo, LengthLimitsAndTermination)
{
    CUserExtraInfoMgr mgr;
    USER_EXTRA_INFO_ITEM full = Item(7, 1, STORE, std::string(1024, 'n'));
    EXPECT_EQ(mgr.Update(full), USER_EXTRA_OK);
    auto rec = mgr.Find(7, 1);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->wDataLen, 1024);
    EXPECT_EQ(rec->data[1023], 'n');  // 1024 bytes fill the area, no NUL after them
    EXPECT_EQ(mgr.FindText(7, 1)->size(), 1024u);  // the text still ends at the length

    USER_EXTRA_INFO_ITEM over = Item(8, 1, STORE, "abc");
    // Only the length field is raised; the item still carries 3 bytes. The refusal must therefore
    // come from wDataLen, before that many bytes are copied.
    over.wDataLen = 1025;
    EXPECT_EQ(mgr.Update(over), USER_EXTRA_REFUSED);
    // Kind 2 is one the stream table accepts, so the length is the only reason left to refuse.
    over.byKind = 2;
    EXPECT_EQ(mgr.UpdateStreamRecord(over, 0), USER_EXTRA_REFUSED);
    EXPECT_FALSE(mgr.Find(8, 1));
    EXPECT_EQ(mgr.GetStreamEntryCount(), 0u);

    // The explicit size 5 keeps the embedded NUL. The record holds all 5 bytes with a 0 after
    // them, while its text stops at 2.
    mgr.Update(Item(9, 1, STORE, std::string("ab\0cd", 5)));
    EXPECT_EQ(*mgr.FindText(9, 1), "ab");
    EXPECT_EQ(mgr.Find(9, 1)->data[5], 0);
}

TEST(UserExtraInfo, NetworkDeleteForEveryUserIsRefused)
{
    CUserExtraInfoMgr mgr;
    mgr.Update(Item(7, 1, STORE, "alice"));
    // Update accepts user -1, since the client files its own records there; the check applies to
    // network items alone.
    mgr.Update(Item(kAll, 2, STORE, "local video"));
    EXPECT_EQ(mgr.UpdateFromNetwork(Item(kAll, 1, DEL)), USER_EXTRA_REFUSED);
    // With Update the store flag would win over delete, but from the network the delete flag on
    // user -1 is enough for a refusal.
    EXPECT_EQ(mgr.UpdateFromNetwork(Item(kAll, 255, DEL | STORE)), USER_EXTRA_REFUSED);
    EXPECT_EQ(Holds(mgr, 7, 1), "alice");
    EXPECT_EQ(Holds(mgr, kAll, 2), "local video");
    // Other network items pass.
    EXPECT_EQ(mgr.UpdateFromNetwork(Item(7, 1, DEL)), USER_EXTRA_OK);
    EXPECT_EQ(Holds(mgr, 7, 1), "-");
    EXPECT_EQ(mgr.UpdateFromNetwork(Item(kAll, 6, STORE, "{}")), USER_EXTRA_OK);
}

// Compares how far each removal reaches into the stream table: kind 255 takes every index of one
// user, user -1 takes the whole table, and kind 2 takes just the video half of stream 0.
TEST(UserExtraInfo, DeletingAllClearsEveryStreamIndex)
{
    CUserExtraInfoMgr mgr;
    for (uint32_t s = 0; s < 4; ++s) {
        mgr.UpdateStreamRecord(Item(7, 2, STORE, "v"), s);
        mgr.UpdateStreamRecord(Item(8, 3, STORE, "a"), s);
    }
    mgr.Remove(7, 255);
    for (uint32_t s = 0; s < 4; ++s) {
        EXPECT_EQ(Stream(mgr, 7, s, 2), "-") << s;
        EXPECT_EQ(Stream(mgr, 8, s, 3), "a") << s;
    }
    // Kind 1 has no stream half, yet user 8's four entries must go too, because user -1 clears the
    // stream table whatever the kind.
    mgr.Remove(kAll, 1);
    EXPECT_EQ(mgr.GetStreamEntryCount(), 0u);

    // Kind 2 alone only touches stream 0.
    mgr.UpdateStreamRecord(Item(7, 2, STORE, "v"), 0);
    mgr.UpdateStreamRecord(Item(7, 2, STORE, "v"), 1);
    mgr.Remove(7, 2);
    EXPECT_EQ(Stream(mgr, 7, 0, 2), "-");
    EXPECT_EQ(Stream(mgr, 7, 1, 2), "v");
    // The entry for stream 1 exists here, so the empty result is due to the kind.
    EXPECT_FALSE(mgr.FindStreamRecord(7, 1, 5));  // only kinds 2 and 3

    // Any other kind removes matching entries outright; -1 matches every stream.
    mgr.ClearStreamRecord(7, USER_EXTRA_ALL_STREAMS, 6);
    EXPECT_EQ(mgr.GetStreamEntryCount(), 0u);
}

// Find hands out copies: readers keep valid records while another thread
// removes and stores them.
TEST(UserExtraInfo, FindRacingRemove)
{
    CUserExtraInfoMgr mgr;
    std::atomic<bool> stop{false};
    // The reader counts mismatches here, and the total is checked once after both threads have
    // ended.
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int i = 0; i < 4000; ++i) {
            // Lengths run from 1 to 900 and letters through the alphabet, so successive records
            // differ in both and a mixed copy shows up. For i = 905 the data is 6 times 'v'.
            const std::string data(static_cast<size_t>(1 + i % 900), static_cast<char>('a' + i % 26));
            mgr.Update(Item(7, 2, STORE, data));
            if (i % 3 == 0) mgr.Remove(7, 255);
            // User 7 is not -1, so this removes its record as well, along with its stream entries.
            if (i % 5 == 0) mgr.Remove(kAll, 2);
        }
        stop.store(true);
    });
    std::thread reader([&] {
        while (!stop.load()) {
            // Storing kind 2 also fills the video half of stream 0, so one writer exercises both
            // look-ups.
            for (auto rec : {mgr.Find(7, 2), mgr.FindStreamRecord(7, 0, 2)}) {
                // An empty result is normal: the read fell between a removal and the next store.
                if (!rec) continue;
                // A consistent copy: one letter repeated for its length, zeros after.
                const uint16_t len = rec->wDataLen;
                if (len == 0 || len > 900) {
                    ++bad;
                    continue;
                }
                for (uint16_t k = 1; k < len; ++k)
                    if (rec->data[k] != rec->data[0]) ++bad;
                // In bounds, because len is at most 900 here and the data area holds 1024 bytes.
                if (rec->data[len] != 0) ++bad;
            }
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
