// CProtocolBase receive path: packets handed on where they lie, short packets
// padded with zero bytes up to their fixed layout, and no allocation but the
// fragment reassembly (counted by the operator new of this test binary).
#include "coresdk/core/protocol/ProtocolBase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/testsupport/ProtocolTestUtil.h"
#include "coresdk/core/protocol/testsupport/RecordingProtocol.h"

// ---------------------------------------------------------------------------
// Allocation counter: every operator new of this binary goes through here and
// counts on the thread that armed it.
// ---------------------------------------------------------------------------

namespace {

// This flag and the counter need no run-time initialisation, so operator new may read them before
// main, when kSignallingHandlers is being built. Allocations on other threads leave this thread's
// count alone.
thread_local bool t_counting = false;
thread_local long t_allocations = 0;

// Must not itself use operator new, directly or through a library call, or it would recurse. A
// request for 0 bytes becomes 1, because malloc(0) may return null and the throwing forms would
// take that for exhaustion.
void* CountedAlloc(std::size_t n) noexcept
{
    if (t_counting) ++t_allocations;
    return std::malloc(n == 0 ? 1 : n);
}

void* CountedAllocOrThrow(std::size_t n)
{
    void* p = CountedAlloc(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// Counts the allocations made on this thread while it lives.
class AllocationCount {
public:
    // Both variables belong to the thread, not to the object, so only one counter may live per
    // thread at a time: a second one would restart the first one's count at zero.
    AllocationCount()
    {
        t_allocations = 0;
        t_counting = true;
    }
    ~AllocationCount() { t_counting = false; }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    // Disarms before returning, so that the checks that follow may build strings and vectors
    // without adding to the result. What was allocated before the constructor ran is not in it
    // either.
    long Stop()
    {
        t_counting = false;
        return t_allocations;
    }
};

}  // namespace

// The new and delete forms are replaced together because the memory comes from malloc and has to
// go back through free. The count sees only what passes through these operators, not a direct
// malloc call.
void* operator new(std::size_t n) { return CountedAllocOrThrow(n); }
void* operator new[](std::size_t n) { return CountedAllocOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// free needs no size, so the sized forms ignore it.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<uint8_t>;

// Records, without allocating, where each handler's packet lay and the first
// bytes it could read.
class CPlacesProtocol : public CProtocolBase {
public:
    // Fixed arrays keep the recording itself off the heap, since the handlers run while
    // allocations are being counted.
    struct Call {
        char name[24];
        // Kept for comparing addresses. The tests compare contents through head, which is filled
        // during the callback, while the packet is still there to read. Null for handlers whose
        // packet place is not recorded.
        const uint8_t* pack;
        uint8_t head[64];  // the packet's first bytes, up to its fixed layout
        char text[2][64];  // texts of 1/17, 1/5 and 1/68
    };
    // The longest run in these tests makes 19 calls: 4 media, 11 signalling and 4 media again.
    static constexpr int kMaxCalls = 64;
    Call calls[kMaxCalls];
    int count = 0;
    int errors = 0;

    // Returns a std::string, which may allocate, so call it only once counting has stopped.
    std::string Name(int i) const { return calls[i].name; }

protected:
    void OnProtocolError() override { ++errors; }

    // reach is how many bytes the handler may read, which can be more than the packet holds.
    // Reading all of them is deliberate: it shows what a short packet has past its end. When the
    // table is full the call is dropped and null returned, so callers test the result.
    Call* Add(const char* name, const uint8_t* pack, uint32_t reach)
    {
        if (count == kMaxCalls) return nullptr;
        Call& c = calls[count++];
        // calls has no initialiser. This zeroing is what ends name and both texts with a zero, and
        // what leaves head zero beyond the bytes copied.
        std::memset(&c, 0, sizeof(c));
        std::strncpy(c.name, name, sizeof(c.name) - 1);
        c.pack = pack;
        if (pack) std::memcpy(c.head, pack, reach < sizeof(c.head) ? reach : sizeof(c.head));
        return &c;
    }
    static void Put(char* out, std::string_view text)
    {
        // A string_view need not end in a zero, so its length decides. At most 63 characters are
        // copied, which leaves the last byte as the terminator set by Add; the 40-character login
        // name fits uncut.
        size_t n = text.size() < 63 ? text.size() : 63;
        std::memcpy(out, text.data(), n);
    }

    void OnReceiveStreamPack(const uint8_t* p, uint32_t, uint32_t, int, uint32_t) override
    {
        Add("StreamPack", p, FixedLayoutLen(3, 80));
    }
    void OnReceiveStreamPackEx(const uint8_t* p, uint32_t, uint32_t, int, uint32_t) override
    {
        Add("StreamPackEx", p, FixedLayoutLen(3, 84));
    }
    void OnReceiveLinkTest(const uint8_t* p, uint32_t, uint32_t, int, uint32_t) override
    {
        Add("LinkTest", p, FixedLayoutLen(1, 65));
    }
    void OnReceiveTextMessage(const uint8_t* p) override { Add("TextMessage", p, FixedLayoutLen(3, 1)); }
    void OnReceiveUserMessage(const uint8_t* p, uint32_t, uint32_t, int, uint32_t) override
    {
        Add("UserMessage", p, FixedLayoutLen(1, 22));
    }
    void OnReceiveKeepAlive() override { Add("KeepAlive", nullptr, 0); }
    void OnReceiveUserDefine(uint32_t, uint32_t, uint16_t, uint32_t, uint32_t, uint16_t, const uint8_t*) override
    {
        Add("UserDefine", nullptr, 0);
    }
    void OnReceiveBatchItem(const USER_EXTRA_INFO_ITEM*) override { Add("BatchItem", nullptr, 0); }
    void OnVideoCallEvent(const uint8_t* p, uint32_t, uint32_t) override { Add("VideoCallEvent", p, 29); }
    void OnReceiveServerAuthPass(std::string_view text) override
    {
        if (Call* c = Add("ServerAuthPass", nullptr, 0)) Put(c->text[0], text);
    }
    void OnReceiveLoginRequest(std::string_view name, std::string_view password, uint32_t) override
    {
        if (Call* c = Add("LoginRequest", nullptr, 0)) {
            Put(c->text[0], name);
            Put(c->text[1], password);
        }
    }
};

Bytes Built(int (*build)(uint8_t**, uint32_t*))
{
    uint8_t* pk = nullptr;
    uint32_t len = 0;
    // The builders report success with 1, unlike SendUserMessage, which is checked against 0
    // below. EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(build(&pk, &len), 1);
    Bytes out(pk, pk + len);
    // The bytes are copied out first, so the builder's buffer can be given back here and callers
    // own a plain vector.
    CProtocolBase::ReleasePackBuf(pk);
    return out;
}

Bytes VideoPack()
{
    return Built([](uint8_t** pk, uint32_t* len) {
        // The test data is made inside the lambda because Built takes a plain function pointer,
        // and only a lambda without captures converts to one.
        const Bytes header(10, 0x01), data(1200, 0x42);
        return CProtocolBase::BuildStreamPack(1, 2, 0xFFFFFFFF, MEDIA_PACKFLAG_VIDEO, header.data(), 10, data.data(),
                                              1200, pk, len);
    });
}

Bytes AudioPack()
{
    return Built([](uint8_t** pk, uint32_t* len) {
        const Bytes header(8, 0x02), data(62, 0x17);
        return CProtocolBase::BuildStreamPack(1, 3, 0xFFFFFFFF, MEDIA_PACKFLAG_AUDIO | MEDIA_PACKFLAG_SCRAMBLED,
                                              header.data(), 8, data.data(), 62, pk, len);
    });
}

Bytes ExtendedPack()
{
    return Built([](uint8_t** pk, uint32_t* len) {
        const Bytes data(300, 0x33);
        return CProtocolBase::BuildStreamPackEx(GUID{}, 4, 5, MEDIA_PACKFLAG_EXTENDED | MEDIA_PACKFLAG_AUDIO, 1, 1,
                                                10, 20, 1, 0, data.data(), 300, pk, len);
    });
}

Bytes LinkTestPack()
{
    return Built([](uint8_t** pk, uint32_t* len) { return CProtocolBase::BuildLinkTest(5, 6, 7, pk, len); });
}

// Every other packet the receive path opens, from the send forms.
Bytes SignallingStream()
{
    // The recorder keeps each sent packet in order in sent. That order has to match
    // kSignallingHandlers, so a packet added here needs its handler's name at the same place
    // there.
    CRecordingProtocol s;
    s.SendKeepAlive();
    s.SendTextMessage(1, 2, 3, 0, "hello there", 11);                   // 1/67(3/1)
    s.SendServerAuthPass("secret");                                   // 1/67(1/68)
    s.SendLoginRequest("user1", "pw", 9);                             // 1/67(1/5)
    // The longer name and password take the other login form, yet both forms end in the same
    // handler, hence two LoginRequest entries in a row.
    s.SendLoginRequest(std::string(40, 'n').c_str(), "long pw", 9);   // 1/67(1/17)
    s.SendUserDefine(1, 2, 14, 3, 4, 3, reinterpret_cast<const uint8_t*>("dev"));
    s.SendVideoCallEvent(1, 2, 3, 4, 5, 6, 4, "call", 0, 0);
    s.SendUserMessage(1010, 1, 2, 3, 4, reinterpret_cast<const uint8_t*>("short message"), 0, 0, 0);
    USER_EXTRA_INFO_ITEM item{};
    item.dwUserId = 9;
    item.wDataLen = 4;
    // One send with the same item listed twice: the receiver calls the item handler once per
    // entry, giving the two BatchItem names.
    const USER_EXTRA_INFO_ITEM* list[] = {&item, &item};
    s.SendBatchItems(list, 2);
    Bytes ka = Hex("01 01 09 00 00");
    s.sent.push_back({BuildChecksumEnvelope(ka.data(), ka.size()), 0, 0});  // 1/81(1/9)
    Bytes out;
    // Packets are joined without separators, so the receiver has to find each boundary by itself.
    for (const auto& x : s.sent) out.insert(out.end(), x.bytes.begin(), x.bytes.end());
    return out;
}

// TextsReachTheirHandlersAsTheyCame reads entries 2, 3 and 4 by index, so an insertion near the
// front shifts those too.
const std::vector<std::string> kSignallingHandlers = {"KeepAlive",    "TextMessage",    "ServerAuthPass",
                                                      "LoginRequest", "LoginRequest",   "UserDefine",
                                                      "VideoCallEvent", "UserMessage", "BatchItem",
                                                      "BatchItem",    "KeepAlive"};

std::vector<std::string> Names(const CPlacesProtocol& p)
{
    std::vector<std::string> out;
    for (int i = 0; i < p.count; ++i) out.push_back(p.Name(i));
    return out;
}

// ---------------------------------------------------------------------------

// A 16-character envelope key (one more than a short text holds in place)
// while it lives.
struct LongEnvelopeKey {
    LongEnvelopeKey() { SetEnvelopeKey("QmortVelka.Zinp6"); }
    ~LongEnvelopeKey() { SetEnvelopeKey(""); }
};

TEST(ProtocolBaseReceive, MediaAndSignallingAllocateNothingInAnyChunking)
{
    // Set before SignallingStream runs and held until the last read, so packets are built and
    // opened under the same key. Its length matters: a std::string copy of the key made while
    // receiving would show up in the count.
    LongEnvelopeKey key;
    const Bytes media = Concat({VideoPack(), AudioPack(), ExtendedPack(), LinkTestPack()});
    // The second run of media shows that packets are still split and handed on correctly after the
    // signalling ones.
    const Bytes all = Concat({media, SignallingStream(), media});
    std::vector<std::string> expect = {"StreamPack", "StreamPack", "StreamPackEx", "LinkTest"};
    expect.insert(expect.end(), kSignallingHandlers.begin(), kSignallingHandlers.end());
    expect.insert(expect.end(), {"StreamPack", "StreamPack", "StreamPackEx", "LinkTest"});

    // The first size delivers everything in one read; size 1 cuts every packet at every byte, and
    // the others cut at changing places.
    for (size_t chunk : {all.size(), size_t{1}, size_t{7}, size_t{100}, size_t{1460}, size_t{4096}}) {
        // A new receiver for each size, so no buffer grown in an earlier pass can hide an
        // allocation. It is built before counting starts, which leaves its construction out.
        CPlacesProtocol p;
        AllocationCount allocations;
        for (size_t pos = 0; pos < all.size(); pos += chunk)
            p.OnReceiveData(all.data() + pos, static_cast<uint32_t>(std::min(chunk, all.size() - pos)), 0, 0, 0, 0);
        EXPECT_EQ(allocations.Stop(), 0) << "chunks of " << chunk;
        EXPECT_EQ(Names(p), expect) << "chunks of " << chunk;
        EXPECT_EQ(p.errors, 0) << "chunks of " << chunk;
        // Nothing may be left waiting as an unfinished packet once the last byte is in.
        EXPECT_EQ(p.RemainderLength(), 0u);
    }
}

TEST(ProtocolBaseReceive, TextsReachTheirHandlersAsTheyCame)
{
    const Bytes all = SignallingStream();
    CPlacesProtocol p;
    p.OnReceiveData(all.data(), static_cast<uint32_t>(all.size()), 0, 0, 0, 0);
    // ASSERT, because the lines below index into calls, whose entries hold nothing defined beyond
    // count.
    ASSERT_EQ(Names(p), kSignallingHandlers);
    EXPECT_STREQ(p.calls[2].text[0], "secret");
    EXPECT_STREQ(p.calls[3].text[0], "user1");
    EXPECT_STREQ(p.calls[3].text[1], "pw");
    EXPECT_EQ(std::string(p.calls[4].text[0]), std::string(40, 'n'));
    EXPECT_STREQ(p.calls[4].text[1], "long pw");
}

TEST(ProtocolBaseReceive, AFragmentedPacketAllocatesItsReassemblyOnly)
{
    CRecordingProtocol s;
    Bytes data(2400, 'f');
    ASSERT_EQ(s.SendUserMessage(1250, 1, 2, 3, 4, data.data(), 2400, 0, 0), 0);
    // The 2400 bytes go out as three fragments, so one allocation per round means a buffer
    // obtained once, not once per fragment.
    ASSERT_EQ(s.sent.size(), 3u);
    CPlacesProtocol p;
    // The same receiver is used for all rounds: a finished reassembly must not disturb the next,
    // and each round brings exactly one more handler call.
    for (int round = 1; round <= 3; ++round) {
        AllocationCount allocations;
        for (const auto& f : s.sent) p.OnReceiveData(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), 0, 0, 0, 0);
        EXPECT_EQ(allocations.Stop(), 1) << "round " << round;
        ASSERT_EQ(p.count, round);
        EXPECT_EQ(p.Name(round - 1), "UserMessage");
        EXPECT_EQ(p.errors, 0);
    }
}

TEST(ProtocolBaseReceive, PacketsLieInTheReadUnlessTheyStraddleTwoReads)
{
    const Bytes video = VideoPack(), audio = AudioPack(), ex = ExtendedPack(), link = LinkTestPack();
    const Bytes read = Concat({video, audio, ex, link});
    const size_t at[] = {0, video.size(), video.size() + audio.size(), video.size() + audio.size() + ex.size()};

    // One read: each packet is handed on at its place in the read.
    CPlacesProtocol p;
    p.OnReceiveData(read.data(), static_cast<uint32_t>(read.size()), 0, 0, 0, 0);
    ASSERT_EQ(p.count, 4);
    // Comparing addresses rather than bytes is the point, since a copy would have equal contents.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.calls[i].pack, read.data() + at[i]) << p.Name(i);

    // Two reads split inside the audio packet: only that one is copied (and
    // whole); the packets after it lie in the second read.
    const size_t split = at[1] + 40;
    const Bytes first(read.begin(), read.begin() + split), second(read.begin() + split, read.end());
    CPlacesProtocol q;
    q.OnReceiveData(first.data(), static_cast<uint32_t>(first.size()), 0, 0, 0, 0);
    q.OnReceiveData(second.data(), static_cast<uint32_t>(second.size()), 0, 0, 0, 0);
    ASSERT_EQ(q.count, 4);
    EXPECT_EQ(q.calls[0].pack, first.data());
    const uint8_t* a = q.calls[1].pack;
    // Lying in neither read means the packet was put together in other storage.
    EXPECT_FALSE(a >= first.data() && a < first.data() + first.size());
    EXPECT_FALSE(a >= second.data() && a < second.data() + second.size());
    EXPECT_EQ(Bytes(q.calls[1].head, q.calls[1].head + 31), Bytes(audio.begin(), audio.begin() + 31));
    EXPECT_EQ(q.calls[2].pack, second.data() + (at[2] - split));
    EXPECT_EQ(q.calls[3].pack, second.data() + (at[3] - split));
    EXPECT_EQ(q.errors, 0);
}

TEST(ProtocolBaseReceive, APacketShorterThanItsFixedLayoutReadsZeroPastItsEnd)
{
    // A 3/80 of 24 bytes, then a link test: the media handler may read up to
    // byte 31, and must see zero there, not the next packet.
    const Bytes shortMedia = Hex("01 03 50 13 00 01 00 00 00 02 00 00 00 FF FF FF FF 04 00 00 00 AA BB CC");
    const Bytes link = LinkTestPack();
    const Bytes read = Concat({shortMedia, link});
    CPlacesProtocol p;
    p.OnReceiveData(read.data(), static_cast<uint32_t>(read.size()), 0, 0, 0, 0);
    ASSERT_EQ(p.count, 2);
    // Padding in place would overwrite the link test that follows directly, so the short packet
    // has to be handed on as a copy.
    EXPECT_NE(p.calls[0].pack, read.data());
    EXPECT_EQ(Bytes(p.calls[0].head, p.calls[0].head + 24), shortMedia);
    // Bytes 24 to 30 are the seven missing from the 31-byte layout. Without padding they would be
    // the first seven bytes of the link test.
    EXPECT_EQ(Bytes(p.calls[0].head + 24, p.calls[0].head + 31), Bytes(7, 0));
    // The copy is confined to the short packet; its neighbour is still handed on at offset 24 of
    // the read.
    EXPECT_EQ(p.calls[1].pack, read.data() + shortMedia.size());

    // The same packet alone at the end of a read of exactly its size, and
    // handed to DispatchPack: the reads past it stay inside the padded copy.
    Bytes alone(shortMedia);
    CPlacesProtocol q;
    q.OnReceiveData(alone.data(), static_cast<uint32_t>(alone.size()), 0, 0, 0, 0);
    // DispatchPack is given the packet directly, so the padding has to hold on this way in as well
    // as through OnReceiveData.
    q.DispatchPack(alone.data(), static_cast<uint32_t>(alone.size()), 0, 0, 0, 0);
    ASSERT_EQ(q.count, 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Bytes(q.calls[i].head + 24, q.calls[i].head + 31), Bytes(7, 0));
}

}  // namespace
