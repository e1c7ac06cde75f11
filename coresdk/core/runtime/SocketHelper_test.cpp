/*
 * Tests the helpers on known values, on seeded random input and on real sockets. The IPv6 table is
 * shared by the whole process, so the table tests first empty it and restart its counter before
 * they expect exact ids. Tests that depend on the machine, such as the local address list, check
 * only limits and rules and not particular addresses.
 */
#include "coresdk/core/runtime/SocketHelper.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

uint16_t Checksum(const std::vector<uint8_t>& v) { return CalcInternetChecksum(v.data(), v.size()); }

TEST(Checksum, KnownValues)
{
    // Bytes and their expected checksum. The eight RFC bytes form the words 0x0100, 0x03F2, 0xF5F4
    // and 0xF7F6, which add up to 0x1F2DC; folded that is 0xF2DD, and its complement is 0x0D22.
    struct Case {
        std::vector<uint8_t> data;
        uint16_t sum;
    } cases[] = {
        {{'a', 'b', 'c'}, 0x9D3B},
        {{}, 0xFFFF},
        // The RFC 1071 example bytes; taken as little-endian words.
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x0D22},
        {{0xFF}, 0xFF00},
        {{0x01, 0x00}, 0xFFFE},
    };
    for (const auto& c : cases) EXPECT_EQ(Checksum(c.data), c.sum) << c.data.size();
    EXPECT_EQ(CalcInternetChecksum(nullptr, 0), 0xFFFF);
}

TEST(Checksum, VerifiesWithItselfAndHandlesOddAndLongInput)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 100; ++round) {
        std::vector<uint8_t> data(static_cast<size_t>(rng() % 300));
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        if (data.size() % 2 == 1) {
            // An odd last byte counts as the low byte of a word with high byte 0.
            std::vector<uint8_t> even = data;
            even.push_back(0);
            EXPECT_EQ(Checksum(data), Checksum(even));
            // The checksum appended below has to start at an even offset to count as a word of its
            // own, so the padded copy is used from here on.
            data = even;
        }
        uint16_t sum = Checksum(data);
        // The low byte goes first, as in the summed words. The data's sum plus its own complement
        // is 0xFFFF, which is inverted to 0: for {0x01, 0x00} the checksum 0xFFFE is appended and
        // 0x0001 + 0xFFFE = 0xFFFF.
        data.push_back(static_cast<uint8_t>(sum & 0xFF));
        data.push_back(static_cast<uint8_t>(sum >> 8));
        EXPECT_EQ(Checksum(data), 0) << round;
    }
    // 1 MiB of 0xFF: the 32-bit running sum must not overflow.
    std::vector<uint8_t> big(1 << 20, 0xFF);
    // The plain sum would be 2^19 * 0xFFFF = 0x7FFF80000, more than 32 bits hold, so the folding
    // inside the loop is exercised here.
    EXPECT_EQ(Checksum(big), 0);
    std::vector<uint8_t> ones(1 << 20, 0);
    for (size_t i = 0; i < ones.size(); i += 2) ones[i] = 1;
    // 2^19 words of 1: 0x80000 folds to 0x0008.
    EXPECT_EQ(Checksum(ones), static_cast<uint16_t>(~0x0008));
}

TEST(Guid, TextFormAndRoundTrip)
{
    GUID g = StringToGuid("0000000A-000B-000C-0102-030405060708");
    EXPECT_EQ(g.Data1, 10u);
    EXPECT_EQ(g.Data2, 11);
    EXPECT_EQ(g.Data3, 12);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g.Data4[i], i + 1);
    EXPECT_EQ(GuidToString(g), "0000000A-000B-000C-0102-030405060708");

    // Lower-case input is accepted, while the output is upper case.
    GUID lower = StringToGuid("deadbeef-cafe-babe-0a0b-0c0d0e0f1011");
    EXPECT_EQ(GuidToString(lower), "DEADBEEF-CAFE-BABE-0A0B-0C0D0E0F1011");

    // Fields the text does not supply stay 0 and nothing spills into the
    // neighbouring fields.
    GUID part = StringToGuid("0000000A-000B-000C-FF");
    EXPECT_EQ(GuidToString(part), "0000000A-000B-000C-FF00-000000000000");
    EXPECT_TRUE(IsGuidNull(StringToGuid("")));
    EXPECT_TRUE(IsGuidNull(StringToGuid(nullptr)));

    std::set<GUID> seen;
    for (int i = 0; i < 100; ++i) {
        GUID r = NewGuid();
        // Text and back must give the same GUID, which also shows that no field loses its leading
        // zeros.
        EXPECT_EQ(StringToGuid(GuidToString(r).c_str()), r);
        EXPECT_EQ(GuidToString(r).size(), GUID_TEXT_LEN);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 100u);

    // Room for the 8 digits of the first field and the terminating zero.
    char small[9];
    GuidToString(g, small, sizeof(small));
    EXPECT_STREQ(small, "0000000A");

    // Arbitrary outside text never reads or writes out of bounds.
    std::mt19937 rng(3);
    const char alphabet[] = "0123456789abcdefABCDEFxX- %";
    for (int i = 0; i < 2000; ++i) {
        std::string text(static_cast<size_t>(rng() % 60), ' ');
        // The - 1 leaves out the terminating zero of the alphabet, so the text isn't ended early
        // by chance.
        for (auto& c : text) c = alphabet[rng() % (sizeof(alphabet) - 1)];
        GUID parsed = StringToGuid(text.c_str());
        EXPECT_EQ(GuidToString(parsed).size(), GUID_TEXT_LEN);
    }
}

TEST(IPv6AddrTable, IdsCaseAndRelease)
{
    // Both calls are needed: the release empties the table but keeps the counter, and the init
    // resets the counter only when the table is empty.
    ReleaseIPv6AddrMap();
    InitIPv6AddrMap();
    uint32_t a = IPv6AddrToId("fe80::1");
    EXPECT_EQ(a, IPV6_PSEUDO_ADDR_BASE);
    EXPECT_EQ(IPv6AddrToId("FE80::1"), a);
    uint32_t b = IPv6AddrToId("2001:db8::5");
    EXPECT_EQ(b, IPV6_PSEUDO_ADDR_BASE + 1);
    EXPECT_EQ(IPv6AddrToId(""), 0u);
    EXPECT_EQ(IsIPv6AddrId(a), 1);
    // This is the next id to be handed out, so it lies in the range but isn't in the table yet.
    EXPECT_EQ(IsIPv6AddrId(IPV6_PSEUDO_ADDR_BASE + 2), 0);
    EXPECT_EQ(IsIPv6AddrId(0x7F000001), 0);

    char buf[64] = "unchanged";
    EXPECT_STREQ(IPv6AddrIdToString(b, buf, sizeof(buf)), "2001:db8::5");
    strcpy(buf, "unchanged");
    EXPECT_STREQ(IPv6AddrIdToString(0x7F000001, buf, sizeof(buf)), "unchanged");
    // Holds 4 characters and the end, so the address is cut at its first colon.
    char tiny[5];
    EXPECT_STREQ(IPv6AddrIdToString(b, tiny, sizeof(tiny)), "2001");

    // A long text is kept cut to 99 characters and still finds its id.
    std::string longText(150, 'a');
    uint32_t c = IPv6AddrToId(longText.c_str());
    EXPECT_EQ(IPv6AddrToId(longText.c_str()), c);
    char out[200];
    EXPECT_EQ(std::string(IPv6AddrIdToString(c, out, sizeof(out))).size(), IPV6_ADDR_TEXT_MAX);

    ReleaseIPv6AddrMap();
    // An id from before the release is no longer known, although its value is handed out again two
    // lines further down.
    EXPECT_EQ(IsIPv6AddrId(a), 0);
    InitIPv6AddrMap();
    EXPECT_EQ(IPv6AddrToId("::2"), IPV6_PSEUDO_ADDR_BASE);
}

TEST(IPv6AddrTable, ConcurrentLookupsShareIds)
{
    ReleaseIPv6AddrMap();
    InitIPv6AddrMap();
    const char* addrs[] = {"::1", "fe80::2", "2001:db8::3", "2001:db8::4"};
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread fills only its own set, so no lock is needed
    // around the sets.
    std::vector<std::set<uint32_t>> ids(8);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the thread is running.
        threads.emplace_back([&, t] {
            // Each thread starts at a different address from its neighbour, so the first
            // insertions compete with each other.
            for (int i = 0; i < 200; ++i) ids[t].insert(IPv6AddrToId(addrs[(i + t) % 4]));
        });
    }
    for (auto& th : threads) th.join();
    // Equal sets mean that no address got two ids. The four consecutive ids checked below mean
    // that no id was lost.
    for (const auto& s : ids) EXPECT_EQ(s, ids[0]);
    EXPECT_EQ(ids[0].size(), 4u);
    EXPECT_EQ(*ids[0].begin(), IPV6_PSEUDO_ADDR_BASE);
    EXPECT_EQ(*ids[0].rbegin(), IPV6_PSEUDO_ADDR_BASE + 3);
}

TEST(Address, UsableLocalAddressesAndDomainNames)
{
    struct {
        const char* text;
        int usable;
    } addrs[] = {
        {"0.1.2.3", 0},       {"127.0.0.1", 0},      {"127.0.0.2", 1},      {"192.168.238.7", 0},
        {"192.168.11.1", 0},  {"192.168.255.1", 0},  {"192.168.10.1", 1},   {"192.168.11.2", 1},
        {"169.254.3.4", 0},   {"169.154.3.4", 0},    {"169.155.3.4", 1},    {"10.0.0.1", 1},
    };
    // Goes through StringToIPv4Addr, so the host byte order of the result is tested along with the
    // rules.
    for (const auto& a : addrs) EXPECT_EQ(IsUsableLocalAddr(StringToIPv4Addr(a.text)), a.usable) << a.text;

    struct {
        const char* text;
        int domain;
    } names[] = {{"192.168.1.10", 0}, {"", 0}, {"example.com", 1}, {"my-host", 1}, {"10.0.0.1a", 1}, {"::1", 1}};
    for (const auto& n : names) EXPECT_EQ(IsDomainName(n.text), n.domain) << n.text;
}

TEST(Address, IPv4TextConversions)
{
    EXPECT_EQ(StringToIPv4Addr("192.168.1.10"), 0xC0A8010Au);
    EXPECT_EQ(StringToIPv4Addr("not an address"), 0xFFFFFFFFu);
    // Exactly enough for the longest dotted text with its end.
    char buf[16];
    EXPECT_STREQ(IPv4AddrToString(0xC0A8010A, buf, sizeof(buf)), "192.168.1.10");
    char small[6];
    EXPECT_STREQ(IPv4AddrToString(0xC0A8010A, small, sizeof(small)), "192.1");
    EXPECT_STREQ(IPv4AddrToStaticString(0xFFFFFFFF), "255.255.255.255");

    // Each thread has its own text buffer.
    const char* mine = IPv4AddrToStaticString(0x01020304);
    // Joined before the comparison, so the other thread has surely written its own text by then.
    std::thread([] { IPv4AddrToStaticString(0x05060708); }).join();
    EXPECT_STREQ(mine, "1.2.3.4");

    char hw[32];
    EXPECT_STREQ(FormatHardwareId(0x0123456789ABCDEFull, hw, sizeof(hw)), "01-23-45-67-89-AB");
}

TEST(Address, ResolveNumericAndLoopbackNames)
{
    InitIPv6AddrMap();
    uint32_t addr = 0;
    EXPECT_EQ(ResolveHostName("127.0.0.1", &addr), 1);
    EXPECT_EQ(addr, 0x7F000001u);
    addr = 0;
    // Numeric text needs no name server. The IPv6 result arrives as a table id, which is turned
    // back into text below.
    ASSERT_EQ(ResolveHostName("::1", &addr), 1);
    EXPECT_EQ(IsIPv6AddrId(addr), 1);
    char text[64] = {0};
    EXPECT_STREQ(IPv6AddrIdToString(addr, text, sizeof(text)), "::1");
    EXPECT_EQ(ResolveHostName("", &addr), 0);
    EXPECT_EQ(ResolveHostName("127.0.0.1", nullptr), 0);
}

TEST(Address, LocalAddressListHonoursMaximum)
{
    uint32_t list[8] = {0};
    int n = GetLocalIPAddrList(list, 1);
    // The count depends on the machine and may be 0, so only its limits are checked.
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 1);
    n = GetLocalIPAddrList(list, 8);
    for (int i = 0; i < n; ++i) EXPECT_EQ(IsUsableLocalAddr(list[i]), 1);
    EXPECT_EQ(GetLocalIPAddrList(list, 0), 0);
}

TEST(Sockets, PairBlockingAndTimeout)
{
    int a = -1, b = -1;
    ASSERT_EQ(CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, &a, &b), 0);
    ASSERT_EQ(SetSocketNonBlocking(a), 0);
    char c;
    EXPECT_EQ(recv(a, &c, 1, 0), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    // Back to blocking mode, otherwise the receive further down would return at once and the
    // time-out would not be tested.
    ASSERT_EQ(SetSocketBlocking(a), 0);

    ASSERT_EQ(SetSocketRecvTimeout(a, 1500), 0);
    struct timeval tv {};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(getsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);

    ASSERT_EQ(SetSocketRecvTimeout(a, 20), 0);
    EXPECT_EQ(recv(a, &c, 1, 0), -1);  // times out instead of blocking
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    // With a byte waiting, the receive succeeds although the 20 ms time-out is still set.
    ASSERT_EQ(send(b, "x", 1, 0), 1);
    EXPECT_EQ(recv(a, &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
    close(a);
    close(b);
    EXPECT_EQ(SetSocketNonBlocking(-1), -1);
    EXPECT_EQ(CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, nullptr, &b), -1);
}

}  // namespace
