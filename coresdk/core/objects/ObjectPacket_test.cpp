/*
 * Pins the packet format with hand-written payload bytes. Wrap puts header, scramble and checksum
 * around such a payload without using the builders, so the builders can be compared with it and
 * the decoder fed from it. The remaining tests probe the edges: buffers one byte short, damaged
 * headers, payloads cut at every length, a wrong integer length and texts around the longest one
 * kept.
 */
#include "coresdk/core/objects/ObjectPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coresdk/core/protocol/ProtocolDefs.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The expected packet from its plain payload: scrambled with the shared key and
// checksummed here, independently of the builders.
Bytes Wrap(uint8_t type, const Bytes& plain)
{
    // The vector starts zeroed, which supplies the two zero bytes of the header.
    Bytes p(8 + plain.size());
    p[0] = 1;
    p[1] = type;
    p[4] = static_cast<uint8_t>(plain.size());
    p[5] = static_cast<uint8_t>(plain.size() >> 8);
    for (size_t j = 0; j < plain.size(); ++j) p[8 + j] = plain[j] ^ OBJECT_PACK_SCRAMBLE_KEY[j % 4];
    uint32_t sum = 0;
    // Adds little-endian 16-bit words of the scrambled bytes. An odd last byte counts as a word
    // with a zero high byte: in the 19-byte text payload that is the byte at j = 18.
    for (size_t j = 0; j < plain.size(); j += 2)
        sum += p[8 + j] | (j + 1 < plain.size() ? p[9 + j] << 8 : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The carries have been folded back into 16 bits by now; the inverted sum is what the header
    // carries.
    sum = ~sum & 0xFFFF;
    p[6] = static_cast<uint8_t>(sum);
    p[7] = static_cast<uint8_t>(sum >> 8);
    return p;
}

// Kind 1, value length 4, type 8, id 42, property 7, value 2: 20 bytes, so 28 with the header.
const Bytes kIntPlain = {0x01, 0x00, 0x04, 0x00, 0x08, 0x00, 0x00, 0x00, 0x2A, 0x00,
                         0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
// Type 4, id 3, property 8, "abc": 19 bytes, the last a word of its own.
const Bytes kTextPlain = {0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00,
                          0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 'a',  'b',  'c'};
// Event 402 on area 3, params 1, 2, 3, 0x01020304, text "ok".
const Bytes kEventPlain = {0x92, 0x01, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00,
                           0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01,
                           'o',  'k'};
// Control 501 on queue 9, params 7, 0, 0, 0, no text.
const Bytes kCtrlPlain = {0xF5, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x07, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Copies after the builder has run. A builder that returned 0 yields an empty vector, which cannot
// equal a wrapped packet.
Bytes Built(uint32_t n, const uint8_t* buf) { return Bytes(buf, buf + n); }

TEST(ObjectPacketTest, BuildersWriteTheGoldenBytes)
{
    uint8_t buf[OBJECT_PACK_BUF_LEN];
    EXPECT_EQ(Built(BuildObjectIntProperty(buf, sizeof(buf), 8, 42, 7, 2), buf), Wrap(1, kIntPlain));
    EXPECT_EQ(Built(BuildObjectTextProperty(buf, sizeof(buf), 4, 3, 8, "abc"), buf), Wrap(1, kTextPlain));
    EXPECT_EQ(Built(BuildObjectEventPack(buf, sizeof(buf), 4, 3, 402, 1, 2, 3, 0x01020304, "ok"), buf),
              Wrap(2, kEventPlain));
    EXPECT_EQ(Built(BuildObjectCtrlPack(buf, sizeof(buf), 5, 9, 501, 7, 0, 0, 0, nullptr), buf), Wrap(3, kCtrlPlain));
    // An empty string must give the same bytes as a null text.
    EXPECT_EQ(Built(BuildObjectCtrlPack(buf, sizeof(buf), 5, 9, 501, 7, 0, 0, 0, ""), buf), Wrap(3, kCtrlPlain));
}

TEST(ObjectPacketTest, ABufferOneByteShortIsRefusedUntouched)
{
    struct Case {
        const char* name;
        uint32_t need;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        uint32_t (*build)(uint8_t*, uint32_t);
    };
    // The needed sizes are head plus text: 28 fixed for the integer, 24 + 3, 36 + 2 and 36 + 0.
    const Case cases[] = {
        {"int", 28, [](uint8_t* b, uint32_t s) { return BuildObjectIntProperty(b, s, 8, 42, 7, 2); }},
        {"text", 27, [](uint8_t* b, uint32_t s) { return BuildObjectTextProperty(b, s, 4, 3, 8, "abc"); }},
        {"event", 38, [](uint8_t* b, uint32_t s) { return BuildObjectEventPack(b, s, 4, 3, 402, 1, 2, 3, 4, "ok"); }},
        {"ctrl", 36, [](uint8_t* b, uint32_t s) { return BuildObjectCtrlPack(b, s, 5, 9, 501, 7, 0, 0, 0, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buf[64];
        // A fill pattern over the whole buffer, larger than any case needs, reveals a write inside
        // the given size as well as one beyond it.
        memset(buf, 0xEE, sizeof(buf));
        EXPECT_EQ(c.build(buf, c.need - 1), 0u);
        for (uint8_t b : buf) ASSERT_EQ(b, 0xEE);
        // The exact size must be accepted, which pins the limit from both sides.
        EXPECT_EQ(c.build(buf, c.need), c.need);
    }
}

TEST(ObjectPacketTest, TheGoldenBytesDecodeToTheirFields)
{
    // One struct serves all four decodes, so a field left over from an earlier packet would show
    // in a later check.
    OBJECT_PACKET_FIELDS f;
    Bytes p = Wrap(1, kIntPlain);
    ASSERT_EQ(DecodeObjectPacket(p.data(), static_cast<uint32_t>(p.size()), &f), 0);
    EXPECT_EQ(f.packType, 1);
    EXPECT_EQ(f.kind, 1);
    EXPECT_EQ(f.objectType, 8u);
    EXPECT_EQ(f.objectId, 42u);
    EXPECT_EQ(f.propertyId, 7);
    EXPECT_EQ(f.intValue[0], 2);

    p = Wrap(1, kTextPlain);
    ASSERT_EQ(DecodeObjectPacket(p.data(), static_cast<uint32_t>(p.size()), &f), 0);
    EXPECT_EQ(f.kind, 0);
    EXPECT_TRUE(f.hasText);
    EXPECT_STREQ(f.text, "abc");
    EXPECT_EQ(f.propertyId, 8);

    p = Wrap(2, kEventPlain);
    ASSERT_EQ(DecodeObjectPacket(p.data(), static_cast<uint32_t>(p.size()), &f), 0);
    EXPECT_EQ(f.packType, 2);
    EXPECT_EQ(f.kind, 402);
    EXPECT_EQ(f.objectType, 4u);
    EXPECT_EQ(f.objectId, 3u);
    EXPECT_EQ(f.params[0], 1u);
    // Four different bytes, so a swapped byte order could not go unnoticed.
    EXPECT_EQ(f.params[3], 0x01020304u);
    EXPECT_STREQ(f.text, "ok");

    p = Wrap(3, kCtrlPlain);
    ASSERT_EQ(DecodeObjectPacket(p.data(), static_cast<uint32_t>(p.size()), &f), 0);
    EXPECT_EQ(f.packType, 3);
    EXPECT_EQ(f.kind, 501);
    EXPECT_FALSE(f.hasText);
    // The event before it left "ok" here; the empty text shows that a decode replaces the whole
    // struct.
    EXPECT_STREQ(f.text, "");
}

TEST(ObjectPacketTest, BadHeadersAndEveryTruncationAreRefused)
{
    const Bytes goods[] = {Wrap(1, kIntPlain), Wrap(1, kTextPlain), Wrap(2, kEventPlain), Wrap(3, kCtrlPlain)};
    for (const Bytes& good : goods) {
        OBJECT_PACKET_FIELDS f;
        // A marker that no packet here carries. It is checked after all refusals, to show that a
        // failed decode leaves the output alone.
        f.objectId = 777;
        Bytes bad = good;
        bad[0] = 2;  // version
        EXPECT_EQ(DecodeObjectPacket(bad.data(), static_cast<uint32_t>(bad.size()), &f), -1);
        bad = good;
        bad[6] ^= 1;  // checksum
        EXPECT_EQ(DecodeObjectPacket(bad.data(), static_cast<uint32_t>(bad.size()), &f), -1);
        bad = good;
        bad.push_back(0);  // length field no longer matches
        EXPECT_EQ(DecodeObjectPacket(bad.data(), static_cast<uint32_t>(bad.size()), &f), -1);
        // Every shorter packet with a consistent header and checksum.
        const uint8_t type = good[1];
        Bytes plain(good.begin() + 8, good.end());
        // Applying the key a second time restores the plain payload, ready to be cut.
        for (size_t j = 0; j < plain.size(); ++j) plain[j] ^= OBJECT_PACK_SCRAMBLE_KEY[j % 4];
        // Wrap gives each cut a matching length and checksum, so only the checks on the content
        // can refuse it. For the text packet, cuts below 16 bytes lack the fixed fields and 16 to
        // 18 lack part of "abc".
        for (size_t n = 0; n < plain.size(); ++n) {
            Bytes cut = Wrap(type, Bytes(plain.begin(), plain.begin() + static_cast<long>(n)));
            // Exact-size heap copy: ASan sees any read past its end.
            std::vector<uint8_t> heap(cut);
            EXPECT_EQ(DecodeObjectPacket(heap.data(), static_cast<uint32_t>(heap.size()), &f), -1) << n;
        }
        EXPECT_EQ(f.objectId, 777u);
    }
}

TEST(ObjectPacketTest, IntegerPropertyNeedsValueLengthFour)
{
    Bytes plain = kIntPlain;
    // Lowers the value length from 4 to 3 while all 20 payload bytes stay, so nothing but the rule
    // on that length can fail.
    plain[2] = 3;
    Bytes p = Wrap(1, plain);
    OBJECT_PACKET_FIELDS f;
    EXPECT_EQ(DecodeObjectPacket(p.data(), static_cast<uint32_t>(p.size()), &f), -1);
}

TEST(ObjectPacketTest, TextLengthsAtTheKeptBound)
{
    for (uint32_t n : {0u, 2047u, 2048u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> buf(36 + n + 8);
        std::string text(n, 'x');
        uint32_t len = BuildObjectEventPack(buf.data(), static_cast<uint32_t>(buf.size()), 4, 1, 402, 0, 0, 0, 0,
                                            text.c_str());
        // The builder does not apply the 2047 limit; it is the decoder that drops a longer text.
        ASSERT_EQ(len, 36 + n);
        OBJECT_PACKET_FIELDS f;
        ASSERT_EQ(DecodeObjectPacket(buf.data(), len, &f), 0);
        EXPECT_EQ(f.hasText, n == 2047u);
        // For 2047 characters strlen also proves that the terminating NUL is there.
        EXPECT_EQ(strlen(f.text), n == 2047u ? 2047u : 0u);
    }
}

}  // namespace
