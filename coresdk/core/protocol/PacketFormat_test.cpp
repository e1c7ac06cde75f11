// Envelopes, scrambles and the shared constants against byte vectors written
// by hand from the wire layouts.
#include "coresdk/core/protocol/PacketFormat.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "coresdk/core/protocol/testsupport/ProtocolTestUtil.h"

namespace {

// 1/9 keep-alive: the smallest packet.
const std::vector<uint8_t> kKeepAlive = Hex("01 01 09 00 00");
// 1/11 logout notice with value 7: a 9-byte packet.
const std::vector<uint8_t> kLogout7 = Hex("01 01 0B 04 00 07 00 00 00");

// Pins the wire format by comparing builders with hand-written packets and feeding the openers
// both good and damaged ones. Encryption is compared with a separate reference cipher, so a
// mistake shared by the encrypt and decrypt paths would still show. Tables of cases name each
// rejected packet and its expected result, and some packets break more than one rule, which fixes
// the order of the checks. The last test copies raw bytes into the header structs to hold their
// layout. The tests share the process-wide envelope key, which the one that changes it puts back.
TEST(PacketFormat, SharedConstants)
{
    EXPECT_EQ(HelloCheckValue(0x00040001u), 0x5D3E7C18u);
    EXPECT_EQ(ChallengeAnswer(0), 0x15D30B9Cu);
    EXPECT_STREQ(DEFAULT_ENVELOPE_KEY, "QmortVelka.Zinp");
    // Fifteen characters stay below the 16-character cut, so the default is used whole.
    EXPECT_EQ(std::string(DEFAULT_ENVELOPE_KEY).size(), 15u);
}

TEST(PacketFormat, ChecksumEnvelopeGoldenAndChecks)
{
    // Checksum of 01 01 09 00 00: words 0x0101 + 0x0009 + 0x0000 = 0x010A, complemented 0xFEF5.
    const auto golden = Hex("01 01 51 09 00  F5 FE  00 00  01 01 09 00 00");
    // The payload length 9 is checksum 2, value 2 and inner packet 5; the checksum 0xFEF5 is
    // stored low byte first as F5 FE.
    EXPECT_EQ(BuildChecksumEnvelope(kKeepAlive.data(), kKeepAlive.size()), golden);
    // The value field lands at offset 7.
    EXPECT_EQ(BuildChecksumEnvelope(kKeepAlive.data(), kKeepAlive.size(), 0x1234)[7], 0x34);

    const uint8_t* inner = nullptr;
    size_t innerLen = 0;
    ASSERT_EQ(OpenChecksumEnvelope(golden.data(), golden.size(), &inner, &innerLen), EnvelopeResult::Ok);
    // The range built from the two outputs must give back the inner packet without the envelope's
    // 9 leading bytes.
    EXPECT_EQ(std::vector<uint8_t>(inner, inner + innerLen), kKeepAlive);

    // A changed value passes because the checksum leaves it out. In the last case the stored
    // checksum does not match either, so BadLength also shows that the inner length is checked
    // before the sum.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        EnvelopeResult expect;
    } cases[] = {
        {"value changed", Hex("01 01 51 09 00 F5 FE 77 77 01 01 09 00 00"), EnvelopeResult::Ok},
        {"inner altered", Hex("01 01 51 09 00 F5 FE 00 00 01 01 08 00 00"), EnvelopeResult::BadChecksum},
        {"payload under 9", Hex("01 01 51 08 00 F5 FE 00 00 01 01 09 00"), EnvelopeResult::TooShort},
        {"payload past the bytes", Hex("01 01 51 0A 00 F5 FE 00 00 01 01 09 00 00"), EnvelopeResult::BadLength},
        {"inner length past the envelope", Hex("01 01 51 09 00 F4 FE 00 00 01 01 09 01 00"),
         EnvelopeResult::BadLength},
    };
    // Null outputs are allowed: the call then only validates.
    for (const auto& c : cases)
        EXPECT_EQ(OpenChecksumEnvelope(c.bytes.data(), c.bytes.size(), nullptr, nullptr), c.expect) << c.what;
}

TEST(PacketFormat, EncryptEnvelopeMatchesReferenceCipher)
{
    // A 9-byte inner packet gives one block: 21 bytes in all.
    auto env = BuildEncryptEnvelope(DEFAULT_ENVELOPE_KEY, kLogout7.data(), kLogout7.size());
    // 5 header bytes plus one 16-byte block.
    ASSERT_EQ(env.size(), 21u);
    // 0x43 is sub-type 67, and the length 0x0010 is the padded size, not the 9 bytes of the inner
    // packet.
    EXPECT_EQ(std::vector<uint8_t>(env.begin(), env.begin() + 5), Hex("01 01 43 10 00"));
    const auto cipher = ReferenceAesEcb(true, "QmortVelka.Zinp", PadBlocks(kLogout7));
    EXPECT_EQ(std::vector<uint8_t>(env.begin() + 5, env.end()), cipher);

    // Sized for the largest result, because the last call in this test writes 1488 bytes into it.
    uint8_t plain[MAX_DECRYPT_LEN] = {0};
    ASSERT_EQ(DecryptEnvelopePayload(DEFAULT_ENVELOPE_KEY, env.data() + 5, 16, plain), 16u);
    // The zero padding stays in the output; nothing strips it.
    EXPECT_EQ(std::vector<uint8_t>(plain, plain + 16), PadBlocks(kLogout7));

    // A trailing partial block is zero-filled before decryption.
    std::vector<uint8_t> partial(cipher.begin(), cipher.begin() + 10);
    // A cut cipher block does not decrypt to the original text, so the expectation comes from the
    // reference cipher on the same zero-filled block.
    auto ref = ReferenceAesEcb(false, "QmortVelka.Zinp", PadBlocks(partial));
    ASSERT_EQ(DecryptEnvelopePayload(DEFAULT_ENVELOPE_KEY, partial.data(), partial.size(), plain), 16u);
    EXPECT_EQ(std::vector<uint8_t>(plain, plain + 16), ref);

    // At most 1024 inner bytes; at most 1488 bytes are opened.
    std::vector<uint8_t> big(1025, 0);
    // Sets the marker byte; the builder looks at the length only, so the rest may stay zero.
    big[0] = 1;
    EXPECT_TRUE(BuildEncryptEnvelope(DEFAULT_ENVELOPE_KEY, big.data(), 1025).empty());
    // 1024 is exactly 64 blocks, and no extra padding block is added.
    EXPECT_EQ(BuildEncryptEnvelope(DEFAULT_ENVELOPE_KEY, big.data(), 1024).size(), 5u + 1024u);
    // 1499 is 93 blocks and 11 bytes; the 11 bytes are dropped.
    std::vector<uint8_t> longCipher(1499, 0x5A);
    EXPECT_EQ(DecryptEnvelopePayload(DEFAULT_ENVELOPE_KEY, longCipher.data(), longCipher.size(), plain), 1488u);
}

TEST(PacketFormat, EnvelopeKeyIsASetting)
{
    // Holds only while the setting is untouched, so any other test that changes the key has to
    // restore it.
    EXPECT_EQ(GetEnvelopeKey(), "QmortVelka.Zinp");
    SetEnvelopeKey("AnotherKey12345");
    EXPECT_EQ(GetEnvelopeKey(), "AnotherKey12345");
    // The builder does not read the setting by itself; the key reaches it through this argument.
    auto env = BuildEncryptEnvelope(GetEnvelopeKey(), kLogout7.data(), kLogout7.size());
    EXPECT_EQ(std::vector<uint8_t>(env.begin() + 5, env.end()),
              ReferenceAesEcb(true, "AnotherKey12345", PadBlocks(kLogout7)));
    // The empty key brings back the default and leaves the shared setting as this test found it.
    SetEnvelopeKey("");
    EXPECT_EQ(GetEnvelopeKey(), DEFAULT_ENVELOPE_KEY);
}

TEST(PacketFormat, UserMessageGolden)
{
    // Command 1010, p1..p4 = 1..4, data "AB": 'A'^6B = 2A, 'B'^1F = 5D. Checksum over
    // offsets 7..28: 03F2+0001+0002+0003+0004+0002+5D2A = 6128, complemented 9ED7.
    const auto golden = Hex(
        "01 01 16 18 00  D7 9E  F2 03  01 00 00 00  02 00 00 00  03 00 00 00  04 00 00 00  02 00  2A 5D");
    const uint8_t data[] = {'A', 'B'};
    // The length field 0x18 in the expected bytes is 24: the fixed 22 plus 2 data bytes.
    EXPECT_EQ(BuildUserMessagePack(1010, 1, 2, 3, 4, data, 2), golden);
    // Length 0 with a text takes the text's length.
    EXPECT_EQ(BuildUserMessagePack(1010, 1, 2, 3, 4, reinterpret_cast<const uint8_t*>("AB"), 0), golden);
    // Computed over the finished packet, the sum must equal the stored field, because the range
    // starts after that field.
    EXPECT_EQ(UserMessageChecksum(golden.data(), golden.size()), 0x9ED7);

    // The vectors have no terminator, which is fine because a non-zero length is taken as given
    // and not scanned for.
    std::vector<uint8_t> max(8191, 'x'), over(8192, 'x');
    EXPECT_EQ(BuildUserMessagePack(1, 0, 0, 0, 0, max.data(), 8191).size(), 27u + 8191u);
    // One byte over the limit gives an empty packet, not a shortened one.
    EXPECT_TRUE(BuildUserMessagePack(1, 0, 0, 0, 0, over.data(), 8192).empty());
}

TEST(PacketFormat, ScrambleGoldenAndRoundTrip)
{
    // XOR with zero exposes the table itself. 70 bytes cover one whole round of words and a 6-byte
    // tail.
    std::vector<uint8_t> zeros(70, 0);
    ScrambleUserMsgData(zeros.data(), zeros.size());
    EXPECT_EQ(std::vector<uint8_t>(zeros.begin(), zeros.begin() + 3), Hex("6B 1F C2"));
    // The last byte of the word-wise round; the next one comes from the byte loop.
    EXPECT_EQ(zeros[63], 0x8D);
    EXPECT_EQ(zeros[64], 0x6B);  // wraps at 64
    EXPECT_EQ(zeros[65], 0x1F);

    std::vector<uint8_t> media(5, 0);
    ScrambleMediaData(media.data(), media.size(), 0x44332211u);
    // The id's lowest byte comes first, and the fifth byte starts over with it.
    EXPECT_EQ(media, Hex("11 22 33 44 11"));

    // The fixed seed gives the same data on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(3000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    auto copy = data;
    ScrambleUserMsgData(copy.data(), copy.size());
    // Without this, a scramble that did nothing would pass the round trip.
    EXPECT_NE(copy, data);
    ScrambleUserMsgData(copy.data(), copy.size());
    EXPECT_EQ(copy, data);
    ScrambleMediaData(copy.data(), copy.size(), 0xDEADBEEF);
    // The second pass with the same id cancels the first; another id would not.
    ScrambleMediaData(copy.data(), copy.size(), 0xDEADBEEF);
    EXPECT_EQ(copy, data);

    // Every length, at an odd address, against the table byte by byte; the
    // bytes around stay as they were.
    for (size_t len = 0; len <= 200; ++len) {
        // Two bytes more than scrambled: one guard before the range and one after it.
        std::vector<uint8_t> buf(data.begin(), data.begin() + static_cast<long>(len) + 2);
        ScrambleUserMsgData(buf.data() + 1, len);
        std::vector<uint8_t> expect(data.begin(), data.begin() + static_cast<long>(len) + 2);
        // Lengths up to 200 span zero to three whole rounds, with every tail from 0 to 63 bytes
        // among them.
        for (size_t i = 0; i < len; ++i) expect[1 + i] ^= USER_MSG_SCRAMBLE_TABLE[i % 64];
        ASSERT_EQ(buf, expect) << "length " << len;
    }
}

TEST(PacketFormat, FragmentsGolden)
{
    // A packet of exactly 2400 bytes: two fragments of 1200 bytes.
    std::vector<uint8_t> pack(2400);
    // Byte k holds k mod 256, so the first data byte of a fragment tells where it was cut.
    std::iota(pack.begin(), pack.end(), 0);
    ASSERT_EQ(FragmentCount(2400), 2u);
    uint8_t frag[MAX_FRAGMENT_PACK_LEN];
    ASSERT_EQ(BuildFragment(pack.data(), 2400, 0, frag), 1215u);
    // The payload 0x04BA is 1210, the 10 field bytes plus 1200 data bytes; 0x0960 is the total
    // 2400, repeated in each fragment.
    EXPECT_EQ(std::vector<uint8_t>(frag, frag + 15), Hex("01 01 15 BA 04  60 09 00 00  02 00  00 00  B0 04"));
    EXPECT_EQ(frag[15], 0x00);
    ASSERT_EQ(BuildFragment(pack.data(), 2400, 1, frag), 1215u);
    EXPECT_EQ(std::vector<uint8_t>(frag, frag + 15), Hex("01 01 15 BA 04  60 09 00 00  02 00  01 00  B0 04"));
    // 1200 mod 256 is 0xB0, which shows that the second fragment starts at offset 1200.
    EXPECT_EQ(frag[15], static_cast<uint8_t>(1200 & 0xFF));
    // An exact multiple of 1200 gets no empty third fragment.
    EXPECT_EQ(BuildFragment(pack.data(), 2400, 2, frag), 0u);

    // 2427 bytes: 1200, 1200 and 27.
    std::vector<uint8_t> longer(2427, 9);
    ASSERT_EQ(FragmentCount(2427), 3u);
    ASSERT_EQ(BuildFragment(longer.data(), 2427, 2, frag), 42u);
    // 0x25 is 37, 27 data bytes plus 10, and 0x097B is 2427.
    EXPECT_EQ(std::vector<uint8_t>(frag, frag + 15), Hex("01 01 15 25 00  7B 09 00 00  03 00  02 00  1B 00"));

    FragmentInfo info;
    // The length passed is that of the fragment, not of the larger buffer.
    ASSERT_EQ(ParseFragment(frag, 42, &info), EnvelopeResult::Ok);
    EXPECT_EQ(info.total, 2427u);
    EXPECT_EQ(info.index, 2u);
    EXPECT_EQ(info.dataLen, 27u);
}

TEST(PacketFormat, FragmentChecks)
{
    // Each BadFragment case breaks one rule of the fields. The last of three must carry 2427 -
    // 2400 = 27 bytes but claims 3; 65541 comes with its matching count 0x37 = 55, so the total is
    // what fails; and a payload of 14 leaves 4 bytes where 5 are claimed.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        EnvelopeResult expect;
    } cases[] = {
        {"last of three", Hex("01 01 15 0D 00 7B 09 00 00 03 00 02 00 03 00 AA BB CC"), EnvelopeResult::BadFragment},
        {"good short packet", Hex("01 01 15 0F 00 05 00 00 00 01 00 00 00 05 00 01 01 09 00 00"),
         EnvelopeResult::Ok},
        {"total under 5", Hex("01 01 15 0E 00 04 00 00 00 01 00 00 00 04 00 01 01 09 00"),
         EnvelopeResult::BadFragment},
        {"total over 65540", Hex("01 01 15 0A 00 05 00 01 00 37 00 00 00 00 00"), EnvelopeResult::BadFragment},
        {"count not ceil(total/1200)", Hex("01 01 15 0F 00 05 00 00 00 02 00 00 00 05 00 01 01 09 00 00"),
         EnvelopeResult::BadFragment},
        {"index not below count", Hex("01 01 15 0F 00 05 00 00 00 01 00 01 00 05 00 01 01 09 00 00"),
         EnvelopeResult::BadFragment},
        {"data length past the payload", Hex("01 01 15 0E 00 05 00 00 00 01 00 00 00 05 00 01 01 09 00"),
         EnvelopeResult::BadFragment},
        {"payload under 10", Hex("01 01 15 09 00 05 00 00 00 01 00 00 00 05"), EnvelopeResult::TooShort},
        {"payload past the bytes", Hex("01 01 15 10 00 05 00 00 00 01 00 00 00 05 00 01 01 09 00 00"),
         EnvelopeResult::BadLength},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseFragment(c.bytes.data(), c.bytes.size(), nullptr), c.expect) << c.what;
}

TEST(PacketFormat, RecordLayoutsReadHandWrittenBytes)
{
    // 3/80 video: room 7, sender 0x0A0B0C0D, target -1, flags 2, ts 0x100, seq 5,
    // piece count 3 at byte 29, piece index 1 at byte 30.
    const auto bytes = Hex(
        "01 03 50 1A 00  07 00 00 00  0D 0C 0B 0A  FF FF FF FF  02 00 00 00  00 01 00 00  05 00 00 00  03  01");
    MEDIA_PACK_HEADER head;
    VIDEO_STREAM_HEADER video;
    // The raw copy works only if the structs have no padding and the host is little-endian. The
    // media header takes 21 bytes, so the video header starts with the time stamp at offset 21.
    std::memcpy(&head, bytes.data(), sizeof(head));
    std::memcpy(&video, bytes.data() + sizeof(head), sizeof(video));
    // The unary plus makes a plain value, since the macro takes references and those cannot bind
    // to fields of a packed struct.
    EXPECT_EQ(+head.header.byType, 3);
    EXPECT_EQ(+head.header.bySubType, 80);
    EXPECT_EQ(+head.dwRoomId, 7u);
    EXPECT_EQ(+head.dwSrcUserId, 0x0A0B0C0Du);
    EXPECT_EQ(+head.dwDstUserId, 0xFFFFFFFFu);
    EXPECT_EQ(+head.dwFlags, MEDIA_PACKFLAG_VIDEO);
    EXPECT_EQ(+video.dwTimeStamp, 0x100u);
    EXPECT_EQ(+video.dwSequence, 5u);
    EXPECT_EQ(+video.byPieceCount, 3);
    EXPECT_EQ(+video.byPieceIndex, 1);

    // 1/69: source 1, target 2, command 14, data length 3, wParam 5, lParam 6.
    const auto cmd = Hex("01 01 45 17 00 01 00 00 00 02 00 00 00 0E 00 03 00 05 00 00 00 06 00 00 00 61 62 63");
    SYS_CMD_HEADER sys;
    // Copies the header alone; the three data bytes 61 62 63 follow it and are counted by
    // wDataLen.
    std::memcpy(&sys, cmd.data(), sizeof(sys));
    EXPECT_EQ(+sys.dwSrcUserId, 1u);
    EXPECT_EQ(+sys.dwDstUserId, 2u);
    EXPECT_EQ(+sys.wCommand, 14);
    EXPECT_EQ(+sys.wDataLen, 3);
    EXPECT_EQ(+sys.wParam, 5u);
    EXPECT_EQ(+sys.lParam, 6u);
}

}  // namespace
