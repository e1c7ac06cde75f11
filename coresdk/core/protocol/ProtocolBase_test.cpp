// CProtocolBase: send and build forms against hand-written bytes, the
// dispatcher table, stream reassembly and the protocol errors.
#include "coresdk/core/protocol/ProtocolBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>

#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/testsupport/ProtocolTestUtil.h"
#include "coresdk/core/protocol/testsupport/RecordingProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives n zero bytes, used for the padding of fixed-width text fields and for payloads whose
// length fields must read as zero.
Bytes Zeros(size_t n) { return Bytes(n, 0); }
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The last eight bytes differ from each other, so a wrong byte order shows. On the wire the first
// three fields go little-endian and the last eight bytes in order, as kGuidHex spells out:
// 0x11223344 becomes 44 33 22 11. A trace prints the first field in decimal, so this GUID reads
// there as guid=287454020.
const GUID kGuid{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
const char* kGuidHex = "44 33 22 11 66 55 88 77 01 02 03 04 05 06 07 08";

// Opens a 1/67 envelope with the reference cipher: the decrypted bytes cut to
// the inner header's length.
Bytes OpenEncrypted(const Bytes& env)
{
    // 21 is the smallest envelope that can hold anything: 5 header bytes and one 16-byte AES
    // block.
    EXPECT_GE(env.size(), 21u);
    EXPECT_EQ(env[1], 1);
    EXPECT_EQ(env[2], 67);
    // The length field counts the bytes after the 5-byte header, so header and buffer must agree
    // exactly. A login envelope of 85 bytes tells 80 here.
    EXPECT_EQ(ReadU16(env.data() + 3) + 5u, env.size());
    // The reference cipher decrypts what follows the outer header, independently of the code under
    // test, so an error shared by sender and receiver would still be found. False selects
    // decryption.
    Bytes plain = ReferenceAesEcb(false, DEFAULT_ENVELOPE_KEY, Bytes(env.begin() + 5, env.end()));
    // ECB works on whole blocks, so the plain text still ends in padding. The inner packet's own
    // length field, at offset 3, tells where it stops: a login decrypts to 80 bytes, its header
    // tells 64, and 5 + 64 = 69 bytes are kept.
    plain.resize(5 + ReadU16(plain.data() + 3));
    return plain;
}

// Runs a build form and takes its packet.
Bytes Built(const std::function<int(uint8_t**, uint32_t*)>& build)
{
    // The build form allocates the packet and hands it over through the two out parameters, so
    // this helper owns it until ReleasePackBuf. A result of 1 means a packet was built.
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(build(&pack, &len), 1);
    // The bytes are copied before the release below, because pack must not be read after it.
    // ReleasePackBuf answers null, so a caller can assign its result back to the pointer and keep
    // no stale one.
    Bytes out(pack, pack + len);
    EXPECT_EQ(CProtocolBase::ReleasePackBuf(pack), nullptr);
    return out;
}

// ---------------------------------------------------------------------------
// Send and build forms
// ---------------------------------------------------------------------------

TEST(ProtocolBaseSend, PlainSendFormsWriteTheHandWrittenBytes)
{
    // One row per send form. The address defaults to 0/0, so rows name ip and port just where the
    // form takes them and must pass them on, as 1/3 does with 9 and 10.
    struct Case {
        const char* what;
        std::function<int(CRecordingProtocol&)> send;
        Bytes expect;
        uint32_t ip = 0, port = 0;
    } cases[] = {
        {"1/1 hello", [](auto& p) { return p.SendConnectRequest(HELLO_VALUE, 0, nullptr); },
         Concat({Hex("01 01 01 1C 00 01 00 04 00 00 00 00 00 18 7C 3E 5D"), Zeros(16)})},
        {"1/1 hello with GUID", [](auto& p) { return p.SendConnectRequest(HELLO_VALUE, 9, &kGuid); },
         Concat({Hex("01 01 01 1C 00 01 00 04 00 09 00 00 00 18 7C 3E 5D"), Hex(kGuidHex)})},
        {"1/3 answer", [](auto& p) { return p.SendConnectAnswer(0x15D30B9C, 9, 10); },
         Hex("01 01 03 04 00 9C 0B D3 15"), 9, 10},
        {"1/9 keep-alive", [](auto& p) { return p.SendKeepAlive(); }, Hex("01 01 09 00 00")},
        {"1/10 device state", [](auto& p) { return p.SendUserDeviceState(0x01020304, 6); },
         Hex("01 01 0A 05 00 04 03 02 01 06")},
        {"1/11 logout", [](auto& p) { return p.SendLogoutNotice(7); }, Hex("01 01 0B 04 00 07 00 00 00")},
        {"1/18 local address", [](auto& p) { return p.SendLocalAddress(0x7F000001, 0xC0A80001, 0, 0x1F90, 0x1F91); },
         Hex("01 01 12 10 00 01 00 00 7F 01 00 A8 C0 00 00 00 00 90 1F 91 1F")},
        {"1/65 link test", [](auto& p) { return p.SendLinkTest(5, 6, 7, 8, 9); },
         Hex("01 01 41 0C 00 05 00 00 00 06 00 00 00 07 00 00 00"), 8, 9},
        {"1/113 status query", [](auto& p) { return p.SendUserStatusQuery(0x10, 1); },
         Hex("01 01 71 08 00 10 00 00 00 01 00 00 00")},
        {"1/49 filter data", [](auto& p) { return p.SendSDKFilterData(reinterpret_cast<const uint8_t*>("xyz"), 3); },
         Hex("01 01 31 05 00 03 00 78 79 7A")},
        {"1/69 text length taken", [](auto& p) {
             // The data length is given as 0 and the form measures the text itself: the length
             // field reads 03 00 for "abc". The payload is then 20 fixed bytes + 3 text bytes =
             // 23, the 0x17 of the header.
             return p.SendUserDefine(1, 2, 14, 5, 6, 0, reinterpret_cast<const uint8_t*>("abc"));
         },
         Hex("01 01 45 17 00 01 00 00 00 02 00 00 00 0E 00 03 00 05 00 00 00 06 00 00 00 61 62 63")},
        {"1/70 video call", [](auto& p) { return p.SendVideoCallEvent(3, 1, 2, 4, 5, 6, 2, "hi", 7, 8); },
         Hex("01 01 46 1A 00 01 00 00 00 02 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 03 00 02 00 68 69"), 7, 8},
        {"1/72 user info control", [](auto& p) { return p.SendUserInfoControl(1, 8, 2, 3, 2, "ok", 4, 5); },
         Hex("01 01 48 14 00 01 00 00 00 08 00 00 00 02 00 00 00 03 00 00 00 02 00 6F 6B"), 4, 5},
        {"1/20 one item", [](auto& p) {
             // A batch payload is the item count, one u16 size per item, then the items. This item
             // is 8 fixed bytes + 2 data bytes = 10, the 0A 00 of the size table, and the payload
             // is 2 + 2 + 10 = 14, the 0x0E of the header.
             USER_EXTRA_INFO_ITEM item{};
             item.dwUserId = 5;
             item.byKind = 2;
             item.byFlags = 1;
             item.wDataLen = 2;
             item.data[0] = 'x';
             item.data[1] = 'y';
             const USER_EXTRA_INFO_ITEM* list[] = {&item};
             return p.SendBatchItems(list, 1);
         },
         Hex("01 01 14 0E 00 01 00 0A 00 05 00 00 00 02 01 02 00 78 79")},
        {"2/8 leave room", [](auto& p) { return p.SendLeaveRoom(100, 2, 3, 4); },
         Hex("01 02 08 10 00 64 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00")},
        {"2/22 user state", [](auto& p) { return p.SendUserState(100, 2, 4, 1, 0); },
         Hex("01 02 16 14 00 64 00 00 00 02 00 00 00 04 00 00 00 01 00 00 00 00 00 00 00")},
        {"2/49 private chat", [](auto& p) { return p.SendPrivateChat(100, 1, 2, 3, 4); },
         Hex("01 02 31 11 00 64 00 00 00 01 02 00 00 00 03 00 00 00 04 00 00 00")},
        {"2/12 exchange", [](auto& p) {
             // Six u32 values, a u16 length and the data: 24 + 2 + 2 = 28 payload bytes, the 0x1C
             // of the header.
             return p.SendP2PExchange(100, 1, 2, 3, 4, 5, 2, reinterpret_cast<const uint8_t*>("zz"));
         },
         Hex("01 02 0C 1C 00 64 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 02 00 7A 7A")},
        {"3/97 media control", [](auto& p) { return p.SendMediaControl(100, 1, 2, 1, 2, 0); },
         Hex("01 03 61 12 00 64 00 00 00 01 00 00 00 02 00 00 00 01 02 00 20 00 00")},
        {"3/98 stream reset", [](auto& p) { return p.SendStreamReset(100, 2, 4, 9); },
         Hex("01 03 62 10 00 64 00 00 00 02 00 00 00 04 00 00 00 09 00 00 00")},
    };
    for (const auto& c : cases) {
        CRecordingProtocol p;
        // 5 is neither a success code nor an error code of the send forms tested here, so finding
        // it in r proves that the value came from SendBuf and was not made up on the way.
        p.sendResult = 5;
        int r = c.send(p);
        // ASSERT rather than EXPECT, since the lines below index sent[0] and would read past an
        // empty vector if the form sent nothing.
        ASSERT_EQ(p.sent.size(), 1u) << c.what;
        EXPECT_EQ(p.sent[0].bytes, c.expect) << c.what;
        EXPECT_EQ(p.sent[0].ip, c.ip) << c.what;
        EXPECT_EQ(p.sent[0].port, c.port) << c.what;
        // SendBuf's result is handed back, except by 1/72 which answers 0.
        EXPECT_EQ(r, std::string(c.what).rfind("1/72", 0) == 0 ? 0 : 5) << c.what;
    }
}

// The cipher text is not compared byte for byte. Each sent envelope is opened with the reference
// cipher and the packet inside it is compared, which checks the key, the padding and the inner
// layout together.
TEST(ProtocolBaseSend, EncryptedSendFormsCarryTheHandWrittenInnerPacket)
{
    // 31 characters are one more than the 30-byte name field of 1/5 can hold, so the login
    // switches to 1/17, which carries its texts behind length fields. A name of exactly 30 still
    // goes as 1/5 and fills the field without a closing zero.
    const std::string name31(31, 'a');
    struct Case {
        const char* what;
        std::function<int(CRecordingProtocol&)> send;
        // The packet expected after decryption, without padding. For 1/17 its payload is 9 fixed
        // bytes + 31 + 2 text bytes = 42, the 0x2A of its header.
        Bytes inner;
    } cases[] = {
        {"1/5 login", [](auto& p) { return p.SendLoginRequest("user1", "pw", 9); },
         Concat({Hex("01 01 05 40 00 75 73 65 72 31"), Zeros(25), Hex("70 77"), Zeros(28), Hex("09 00 00 00")})},
        {"1/5 with a 30-character name", [](auto& p) { return p.SendLoginRequest(std::string(30, 'n').c_str(), "p", 1); },
         Concat({Hex("01 01 05 40 00"), Bytes(30, 'n'), Hex("70"), Zeros(29), Hex("01 00 00 00")})},
        {"1/17 long login", [&](auto& p) { return p.SendLoginRequest(name31.c_str(), "pw", 9); },
         Concat({Hex("01 01 11 2A 00 09 00 00 00 00 1F 00 02 00"), Bytes(31, 'a'), Hex("70 77")})},
        {"1/19 version", [](auto& p) { return p.SendVersionInfo(1, 2, 3, 4, 5, 6); },
         Hex("01 01 13 18 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00")},
        {"1/68 server password", [](auto& p) { return p.SendServerAuthPass("secret"); },
         Hex("01 01 44 06 00 73 65 63 72 65 74")},
        {"2/1 enter room", [](auto& p) { return p.SendEnterRoom(100, "pw", 1); },
         Concat({Hex("01 02 01 26 00 64 00 00 00 70 77"), Zeros(28), Hex("01 00 00 00")})},
        {"2/1 password cut to 29", [](auto& p) { return p.SendEnterRoom(1, std::string(40, 'q').c_str(), 0); },
         Concat({Hex("01 02 01 26 00 01 00 00 00"), Bytes(29, 'q'), Zeros(1), Zeros(4)})},
        {"2/81 enter room by name", [](auto& p) { return p.SendEnterRoomEx("room", "pw"); },
         Hex("01 02 51 08 00 04 02 72 6F 6F 6D 70 77")},
        {"3/1 text", [](auto& p) { return p.SendTextMessage(100, 1, 2, 4, "hey", 3); },
         Hex("01 03 01 12 00 64 00 00 00 01 00 00 00 02 00 00 00 04 03 00 68 65 79")},
    };
    for (const auto& c : cases) {
        CRecordingProtocol p;
        c.send(p);
        ASSERT_EQ(p.sent.size(), 1u) << c.what;
        EXPECT_EQ(OpenEncrypted(p.sent[0].bytes), c.inner) << c.what;
        // Checks the padding, which OpenEncrypted cuts away: the inner packet is rounded up to
        // whole 16-byte blocks behind a 5-byte header. The 1/5 login has 69 bytes, (69 + 15) / 16
        // * 16 = 80, so 85 are sent; the long login has 47 and goes as 5 + 48 = 53.
        EXPECT_EQ(p.sent[0].bytes.size(), 5 + (c.inner.size() + 15) / 16 * 16) << c.what;
    }
}

TEST(ProtocolBaseSend, BuildFormsWriteTheHandWrittenBytes)
{
    // Out parameters of the calls that must be refused. Successful builds go through Built, which
    // has its own and releases the packet.
    uint8_t* pk = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildLinkTest(5, 6, 7, pp, pl); }),
              Hex("01 01 41 0C 00 05 00 00 00 06 00 00 00 07 00 00 00"));
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildUserDefine(1, 2, 14, 5, 6, 3, reinterpret_cast<const uint8_t*>("abc"), pp, pl); }),
              Hex("01 01 45 17 00 01 00 00 00 02 00 00 00 0E 00 03 00 05 00 00 00 06 00 00 00 61 62 63"));
    // The smallest real packet serves as the content to wrap. Its little-endian 16-bit words are
    // 0x0101, 0x0009 and a last lone 0x00; they add up to 0x010A, whose complement 0xFEF5 is the
    // F5 FE expected in the envelope. The payload is 4 bytes + these 5 = 9.
    const Bytes keepAlive = Hex("01 01 09 00 00");
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildCheckSumPack(keepAlive.data(), 5, 0, pp, pl); }),
              Hex("01 01 51 09 00 F5 FE 00 00 01 01 09 00 00"));
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildTransBuffer(1, 2, reinterpret_cast<const uint8_t*>("abc"), 3, pp, pl); }),
              Hex("01 03 02 0D 00 01 00 00 00 02 00 00 00 03 00 61 62 63"));

    // 3/80 video piece: the stream header is copied as given, the data
    // scrambled with the sender id only when asked for.
    const Bytes video = Hex("00 01 00 00 05 00 00 00 03 01");
    // Zero data makes the scrambling visible: whatever it mixes in shows up as it is. With
    // 0x100000 in the flags the five zeros become 0D 0C 0B 0A 0D, the sender id 0x0A0B0C0D
    // little-endian and started again after four bytes.
    const Bytes data = Zeros(5);
    // The part shared by the next two packets. Its length 0x1F is 31: four u32 values, 10 stream
    // header bytes and 5 data bytes. The flags are left out because they are what differs.
    const Bytes head = Hex("01 03 50 1F 00 07 00 00 00 0D 0C 0B 0A FF FF FF FF");
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildStreamPack(7, 0x0A0B0C0D, 0xFFFFFFFF, 2, video.data(), 10, data.data(), 5, pp, pl); }),
              Concat({head, Hex("02 00 00 00"), video, data}));
    // Same call as before except for the 0x100000 flag bit, so the difference in the last five
    // bytes comes from that bit alone. The stream header must stay unchanged in both.
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildStreamPack(7, 0x0A0B0C0D, 0xFFFFFFFF, 0x100002, video.data(), 10,
                                                   data.data(), 5, pp, pl); }),
              Concat({head, Hex("02 00 10 00"), video, Hex("0D 0C 0B 0A 0D")}));
    // No data: nothing to scramble.
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildStreamPack(7, 1, 2, 0x100004, Zeros(8).data(), 8, nullptr, 0, pp, pl); }),
              Concat({Hex("01 03 50 18 00 07 00 00 00 01 00 00 00 02 00 00 00 04 00 10 00"), Zeros(8)}));

    // The GUID leads, followed by 29 bytes of fixed fields and the data: 16 + 29 + 2 = 47, the
    // 0x2F of the header. The data is expected unscrambled here.
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildStreamPackEx(kGuid, 1, 2, 0x20004, 1, 100, 0x10, 0x20, 1, 0,
                                                     reinterpret_cast<const uint8_t*>("ab"), 2, pp, pl); }),
              Concat({Hex("01 03 54 2F 00"), Hex(kGuidHex),
                      Hex("01 00 00 00 02 00 00 00 04 00 02 00 01 64 00 00 00 10 00 00 00 20 00 00 00 01 00 00 00 61 62")}));
    // The three resend forms end in a single byte, so 255 is the largest value it can take. The
    // payload is 5 * 4 + 1 = 21 bytes; the pack-loss form puts one more u32 in front and has 25.
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildResendRequest(100, 1, 2, 2, 9, 255, pp, pl); }),
              Hex("01 03 51 15 00 64 00 00 00 01 00 00 00 02 00 00 00 02 00 00 00 09 00 00 00 FF"));
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildResendAck(100, 1, 2, 2, 9, 255, pp, pl); }),
              Hex("01 03 52 15 00 64 00 00 00 01 00 00 00 02 00 00 00 02 00 00 00 09 00 00 00 FF"));
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildPackLossAck(3, 100, 1, 2, 2, 9, 0, pp, pl); }),
              Hex("01 03 53 19 00 03 00 00 00 64 00 00 00 01 00 00 00 02 00 00 00 02 00 00 00 09 00 00 00 00"));
    // The numbers 1 to 8 are all different, so two swapped fields would show. The payload is 16
    // GUID bytes + 10 u32 values + a u16 length + 1 data byte = 59, the 0x3B of the header.
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildStreamCtrl(kGuid, 1, 5, 1, 2, 3, 4, 5, 6, 7, 8, reinterpret_cast<const uint8_t*>("q"), 1, pp, pl); }),
              Concat({Hex("01 03 63 3B 00"), Hex(kGuidHex),
                      Hex("01 00 00 00 05 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"
                          "05 00 00 00 06 00 00 00 07 00 00 00 08 00 00 00 01 00 71")}));
    // 3/100: the record-information block goes as its 88-byte fixed part and
    // its text (length 3 at 84): a block length of 91; the rest of the
    // 600-byte block stays behind.
    Bytes block(600, 0xEE);
    // Just the fixed part is cleared. The rest stays 0xEE, so a builder that copied the whole
    // block instead of 88 bytes and the text would put 0xEE bytes into the packet and fail the
    // comparison.
    std::fill(block.begin(), block.begin() + 88, 0);
    block[0] = 1;
    WriteU32(block.data() + 84, 3);
    std::copy_n("abc", 3, block.begin() + 88);
    const Bytes rec = Hex("CC");
    // The payload is 40 fixed bytes + the 1-byte name + the 91-byte block + 1 data byte = 133, the
    // 0x85 of the header. The 5B in the fixed part is the block length 91, computed from the text
    // length at offset 84 and not from the size of the caller's buffer.
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildRecordDataPack("n", block.data(), rec.data(), 1, pp, pl); }),
              Concat({Hex("01 03 64 85 00 00 00 00 00 01 00 00 00 5B 00 00 00 01 00 00 00"), Zeros(24),
                      Hex("6E 01"), Zeros(83), Hex("03 00 00 00 61 62 63 CC")}));
    // A text of 512 bytes fills the block; one more runs past it.
    WriteU32(block.data() + 84, 512);
    // 88 + 512 = 600 is the largest block accepted. With an empty name and no data, what remains
    // is the 45 bytes in front of the name (5 header + 40 fixed) and the block.
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildRecordDataPack("", block.data(), nullptr, 0, pp, pl); }).size(),
              45u + 600u);
    // The text length comes from the block itself, so the builder has to check it before copying:
    // 88 + 513 = 601 bytes would read past the 600 of the block.
    WriteU32(block.data() + 84, 513);
    EXPECT_EQ(CProtocolBase::BuildRecordDataPack("n", block.data(), rec.data(), 1, &pk, &len), 0);
    EXPECT_EQ(CProtocolBase::BuildRecordDataPack("n", nullptr, rec.data(), 1, &pk, &len), 0);
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildUDPConnectTest(0xFFFFFFFF, 5, 0x7F000001, 0x1234, 0x99, pp, pl); }),
              Hex("01 04 01 12 00 FF FF FF FF 05 00 00 00 01 00 00 7F 34 12 99 00 00 00"));

    // Refused input builds nothing.
    Bytes big(1201, 1);
    // 1201 data bytes are refused by both stream pack forms. The 8-byte stream header is a valid
    // one, so the data length is the reason for the refusal.
    EXPECT_EQ(CProtocolBase::BuildStreamPack(1, 1, 1, 0, Zeros(8).data(), 8, big.data(), 1201, &pk, &len), 0);
    EXPECT_EQ(CProtocolBase::BuildStreamPackEx(kGuid, 1, 1, 0, 1, 1, 0, 0, 1, 0, big.data(), 1201, &pk, &len), 0);
    // Releasing null is allowed and gives null, so cleanup code need not test the pointer first.
    EXPECT_EQ(CProtocolBase::ReleasePackBuf(nullptr), nullptr);
}

TEST(ProtocolBaseSend, TransferBuildFormsWriteTheHandWrittenBytes)
{
    // The 64-bit value appears twice: its low half, 02 00 00 00, in fourth place among the u32
    // fields, and all eight bytes at the end. A value above 32 bits is used because the upper
    // half, 1, can then be told apart from a field that was merely left zero.
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildTransBufferRequest(1, 2, 3, 0x100000002ull, 0x11, 4, 5, 6, pp, pl); }),
              Hex("01 03 71 28 00 01 00 00 00 02 00 00 00 03 00 00 00 02 00 00 00 11 00 00 00 04 00 00 00 05 00 00 00 "
                  "06 00 00 00 02 00 00 00 01 00 00 00"));
    // 16 bytes of ids and index, one byte, a u32, a u16 data length and the data make 23 + 2 = 25
    // payload bytes, the 0x19 of the header.
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildTransDataBlock(1, 2, 3, 7, 1, 0xABCD, reinterpret_cast<const uint8_t*>("ab"), 2, pp, pl); }),
              Hex("01 03 76 19 00 01 00 00 00 02 00 00 00 03 00 00 00 07 00 00 00 01 CD AB 00 00 02 00 61 62"));
    // The second index has four different bytes, so its order on the wire shows: 04 03 02 01.
    const uint32_t indexes[] = {3, 0x01020304};
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildTransBlockList(9, 7, 5, indexes, 2, pp, pl); }),
              Hex("01 03 73 16 00 09 00 00 00 07 00 00 00 05 00 00 00 02 00 03 00 00 00 04 03 02 01"));
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildTransTaskCtrl(9, 7, 5, 9, 0, 2, pp, pl); }),
              Hex("01 03 74 15 00 09 00 00 00 07 00 00 00 05 00 00 00 09 00 00 00 00 02 00 00 00"));
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildTransFileRequest(1, 2, 3, 0x11, 5, "", 0x11223344, "a.b", pp, pl); }),
              Concat({Hex("01 03 75 3E 00 01 00 00 00 02 00 00 00 03 00 00 00 11 00 00 00 05 00 00 00 05 00 00 00 00 00 00 00 00 00"),
                      Zeros(23), Hex("44 33 22 11 03 00 61 2E 62")}));

    // Limits: 1400 data bytes, 350 indexes, a 255-byte name.
    uint8_t* pk = nullptr;
    uint32_t len = 0;
    // One byte more than a data block may hold. The same buffer serves the accepted case below
    // with a length of 1400.
    const Bytes block = Zeros(1401);
    const std::vector<uint32_t> many(351, 1);
    const std::string longName(256, 'n');
    EXPECT_EQ(CProtocolBase::BuildTransDataBlock(1, 2, 3, 0, 1, 0, block.data(), 1401, &pk, &len), 0);
    EXPECT_EQ(CProtocolBase::BuildTransBlockList(1, 2, 3, many.data(), 351, &pk, &len), 0);
    EXPECT_EQ(CProtocolBase::BuildTransFileRequest(1, 2, 3, 0x11, 1, "", 0, longName.c_str(), &pk, &len), 0);
    // Still null after three refusals: a refused build leaves the out pointer as it was, so there
    // is nothing to release here.
    EXPECT_EQ(pk, nullptr);
    // The largest accepted sizes follow from the layouts: 5 + 23 + 1400 = 1428 for the data block,
    // 5 + 14 + 350 * 4 = 1419 for the block list, and 64 + 255 = 319 for the file request.
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildTransDataBlock(1, 2, 3, 0, 1, 0, block.data(), 1400, pp, pl); }).size(), 1428u);
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildTransBlockList(1, 2, 3, many.data(), 350, pp, pl); }).size(), 1419u);
    // Skipping the first character of the 256-byte name gives a name of 255 with the same closing
    // zero, the longest that is accepted.
    EXPECT_EQ(Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildTransFileRequest(1, 2, 3, 0x11, 1, "", 0, longName.c_str() + 1, pp, pl); }).size(), 319u);
}

// The two accepted stream header lengths are 8 and 10. Both are built here with the same audio
// flag, so the check looks at the length alone and does not match it against the flags.
TEST(ProtocolBaseSend, StreamPackTakesAnAudioOrAVideoStreamHeaderOnly)
{
    // 16 bytes cover the longest length in the table, so no row reads past the buffer, including
    // those that should be refused.
    const Bytes header(16, 0x33), data = Text("piece");
    struct Case {
        const uint8_t* header;
        uint32_t headerLen;
        bool built;
    } cases[] = {
        {header.data(), 8, true},  {header.data(), 10, true}, {header.data(), 0, false},
        {header.data(), 7, false}, {header.data(), 9, false}, {header.data(), 11, false},
        {header.data(), 16, false}, {nullptr, 8, false},      {nullptr, 0, false},
    };
    for (const auto& c : cases) {
        uint8_t* pk = nullptr;
        uint32_t len = 0;
        int r = CProtocolBase::BuildStreamPack(7, 1, 2, MEDIA_PACKFLAG_AUDIO, c.header, c.headerLen, data.data(), 5,
                                               &pk, &len);
        EXPECT_EQ(r, c.built ? 1 : 0) << c.headerLen << (c.header ? "" : " without header");
        if (c.built) {
            // 21 is the 5-byte packet header and the four u32 fields. The stream header follows at
            // once, so the data starts at 21 + headerLen: at 29 for an 8-byte header, at 31 for a
            // 10-byte one.
            EXPECT_EQ(len, 21 + c.headerLen + 5);
            EXPECT_EQ(Bytes(pk + 21 + c.headerLen, pk + len), data);
        } else {
            EXPECT_EQ(pk, nullptr);
        }
        // Runs for both outcomes, since ReleasePackBuf takes the null of a refused build as well.
        CProtocolBase::ReleasePackBuf(pk);
    }
}

// A refused send has to answer -1 and hand nothing to SendBuf. The accepted neighbours answer 0
// and send one packet, which pins the limit from both sides.
TEST(ProtocolBaseSend, RefusedInputSendsNothing)
{
    // The lengths sit at the edge of a 1024-byte inner packet. A text packet has 5 + 15 bytes
    // before the text, so 1004 characters give 1024 and fit, while 1005 do not; a server password
    // has just the header before it, so 1019 fits and 1020 does not. The room name of 256 is one
    // more than its one-byte length field can tell.
    const std::string s1005(1005, 't'), s1004(1004, 't'), s1020(1020, 'p'), s1019(1019, 'p'), s600(600, 'u'),
        s256(256, 'r'), s1025(1025, 'v');
    // The last two rows state lengths larger than the buffers they pass (1025 for 1001 bytes,
    // 65541 for 8192), so those refusals must come from the length alone, before any byte is read.
    // 65541 is one more than a packet can have: 65535 payload bytes that a u16 can tell, and 5
    // header bytes.
    const Bytes d8192(8192, 1), d1001(1001, 1), d1476(1476, 1);
    struct Case {
        const char* what;
        std::function<int(CRecordingProtocol&)> send;
        int result;
        size_t packets;
    } cases[] = {
        {"user message of 8192 bytes",
         [&](auto& p) { return p.SendUserMessage(1, 0, 0, 0, 0, d8192.data(), 8192, 0, 0); }, -1, 0},
        {"text that does not fit the envelope", [&](auto& p) { return p.SendTextMessage(1, 1, 2, 0, s1005.c_str(), 1005); },
         -1, 0},
        {"text that fits", [&](auto& p) { return p.SendTextMessage(1, 1, 2, 0, s1004.c_str(), 1004); }, 0, 1},
        {"server password of 1020 bytes", [&](auto& p) { return p.SendServerAuthPass(s1020.c_str()); }, -1, 0},
        {"server password of 1019 bytes", [&](auto& p) { return p.SendServerAuthPass(s1019.c_str()); }, 0, 1},
        {"long login past the envelope", [&](auto& p) { return p.SendLoginRequest(s600.c_str(), s600.c_str(), 0); },
         -1, 0},
        {"video call text of 1025", [&](auto& p) { return p.SendVideoCallEvent(1, 1, 1, 0, 0, 0, 1025, s1025.c_str(), 0, 0); },
         -1, 0},
        {"user info text of 1025", [&](auto& p) { return p.SendUserInfoControl(1, 1, 0, 0, 1025, s1025.c_str(), 0, 0); },
         -1, 0},
        {"room name of 256", [&](auto& p) { return p.SendEnterRoomEx(s256.c_str(), "x"); }, -1, 0},
        {"exchange data of 1001", [&](auto& p) { return p.SendP2PExchange(1, 1, 1, 1, 0, 0, 1001, d1001.data()); }, -1,
         0},
        {"system command past 1500", [&](auto& p) { return p.SendUserDefine(1, 1, 1, 0, 0, 1476, d1476.data()); }, -1,
         0},
        {"encrypt a 1025-byte packet", [&](auto& p) { return p.SendEncryptPack(d1001.data(), 1025, 0, 0); }, -1, 0},
        {"fragments of 65541 bytes", [&](auto& p) { return p.SendFragmentPack(d8192.data(), 65541, 0, 0); }, -1, 0},
    };
    for (const auto& c : cases) {
        CRecordingProtocol p;
        EXPECT_EQ(c.send(p), c.result) << c.what;
        EXPECT_EQ(p.sent.size(), c.packets) << c.what;
    }
}

TEST(ProtocolBaseSend, LongUserMessagesGoAsFragments)
{
    // 1473 data bytes make a 1500-byte packet: two fragments.
    CRecordingProtocol p;
    // A user message has 27 bytes before its data: the 5-byte header and 22 fixed payload bytes.
    // So 1473 + 27 = 1500, the smallest size that goes as fragments.
    Bytes d(1473, 'x');
    EXPECT_EQ(p.SendUserMessage(1, 0, 0, 0, 0, d.data(), 1473, 3, 4), 0);
    ASSERT_EQ(p.sent.size(), 2u);
    // Each fragment has 15 bytes in front of its piece and carries at most 1200: 15 + 1200 = 1215
    // for the first, and the remaining 300 bytes in the second.
    EXPECT_EQ(p.sent[0].bytes.size(), 1215u);
    EXPECT_EQ(p.sent[1].bytes.size(), 15u + 300u);
    // The second fragment must go to the same address as the first, so the destination is passed
    // along for the whole series.
    EXPECT_EQ(p.sent[1].ip, 3u);

    // 1472 data bytes: 1499 bytes, sent whole.
    p.Clear();
    // One data byte less gives 1499 bytes, which stay one ordinary packet without a fragment
    // header.
    EXPECT_EQ(p.SendUserMessage(1, 0, 0, 0, 0, d.data(), 1472, 0, 0), 0);
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_EQ(p.sent[0].bytes.size(), 1499u);
}

TEST(ProtocolBaseSend, BatchesStartANewPacketBefore1392Bytes)
{
    // The vector gets its full size at once, because list keeps pointers to its elements; growing
    // it later could move the items and leave those pointers dangling.
    std::vector<USER_EXTRA_INFO_ITEM> items(13);
    std::vector<const USER_EXTRA_INFO_ITEM*> list;
    for (size_t i = 0; i < items.size(); ++i) {
        items[i] = USER_EXTRA_INFO_ITEM{};
        items[i].dwUserId = static_cast<uint32_t>(i);
        items[i].wDataLen = 100;
        list.push_back(&items[i]);
    }
    CRecordingProtocol p;
    p.SendBatchItems(list.data(), list.size());
    ASSERT_EQ(p.sent.size(), 2u);
    // An item costs 8 fixed bytes + 100 data bytes + 2 bytes in the size table = 110. Twelve make
    // 5 + 2 + 12 * 110 = 1327; a thirteenth would make 1437, over 1392, and so opens the second
    // packet.
    EXPECT_EQ(p.sent[0].bytes.size(), 1327u);
    // The count at offset 5 belongs to its own packet, not to the whole batch: 12 in the first and
    // 1 in the second. The receiver walks the size table by this number.
    EXPECT_EQ(ReadU16(p.sent[0].bytes.data() + 5), 12);
    EXPECT_EQ(ReadU16(p.sent[1].bytes.data() + 5), 1);
    // The receiver gets all 13 items in order.
    CRecordingProtocol r;
    for (const auto& s : p.sent) r.OnReceiveData(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), 0, 0, 0, 0);
    ASSERT_EQ(r.calls.size(), 13u);
    // The last item still has user id 12 and 100 data bytes, which shows that splitting neither
    // drops nor reorders items. The data itself follows in the string and is cut off by substr.
    EXPECT_EQ(r.calls[12].args.substr(0, 10), "12 0 0 100");
    EXPECT_TRUE(r.errors.empty());
}

// ---------------------------------------------------------------------------
// Dispatcher table
// ---------------------------------------------------------------------------

Bytes MinimalPacket(uint8_t type, uint8_t sub)
{
    // An empty hello is a valid form. The 64 zero bytes used for other messages would not do here,
    // as their check value does not match and the dispatcher would drop the packet without calling
    // the handler.
    if (type == 1 && sub == 1) return Hex("01 01 01 00 00");
    // The builder is used because a user message needs a correct checksum; zeros alone would raise
    // a protocol error.
    if (type == 1 && sub == 22) return BuildUserMessagePack(1, 0, 0, 0, 0, nullptr, 0);
    if (type == 1 && sub == 23) {
        Bytes p = Concat({Hex("01 01 17 36 00"), Zeros(54)});
        // Written last, since the checksum is taken over the packet with its other bytes in place.
        WriteU16(p.data() + 5, UserMessageChecksum(p.data(), p.size()));
        return p;
    }
    // One item without data: its size 8 is just the fixed part, and the payload is 2 + 2 + 8 = 12.
    // A count of zero would be accepted without reaching the item handler.
    if (type == 1 && sub == 20) return Hex("01 01 14 0C 00 01 00 08 00 05 00 00 00 02 01 00 00");
    // 64 zero bytes satisfy the remaining messages of the table: they are long enough for their
    // fixed fields, 1/5 being the tightest with exactly 64, and length fields inside them read as
    // zero and ask for nothing more.
    Bytes p = Concat({Hex("01"), Bytes{type, sub}, Hex("40 00"), Zeros(64)});
    return p;
}

TEST(ProtocolBaseDispatch, EveryMessageReachesExactlyItsHandler)
{
    // The envelopes 1/21, 1/67 and 1/81 have no row, because they lead to the packet they contain
    // rather than to a handler. 1/5 and 1/17 share a handler, since they are two forms of one
    // login.
    struct Row {
        uint8_t type, sub;
        const char* handler;
    } rows[] = {
        {1, 1, "OnReceiveConnectRequest"}, {1, 2, "OnReceiveConnectChallenge"}, {1, 3, "OnReceiveConnectAnswer"},
        {1, 4, "OnReceiveConnectResult"}, {1, 68, "OnReceiveServerAuthPass"}, {1, 69, "OnReceiveUserDefine"},
        {1, 19, "OnReceiveVersionInfo"}, {1, 18, "OnReceiveLocalAddress"}, {1, 20, "OnReceiveBatchItem"},
        {1, 5, "OnReceiveLoginRequest"}, {1, 17, "OnReceiveLoginRequest"}, {1, 6, "OnReceiveLoginResult"},
        {1, 7, "OnReceiveServerInfo"}, {1, 8, "OnReceiveServerTime"}, {1, 9, "OnReceiveKeepAlive"},
        {1, 65, "OnReceiveLinkTest"}, {1, 10, "OnReceiveUserDeviceState"}, {1, 11, "OnReceiveLogoutNotice"},
        {1, 14, "OnReceiveLinkCloseReason"}, {1, 33, "OnReceiveType1Sub33"}, {1, 34, "OnReceiveType1Sub34"},
        {1, 35, "OnReceiveType1Sub35"}, {1, 36, "OnReceiveType1Sub36"}, {1, 37, "OnReceiveType1Sub37"},
        {1, 49, "OnReceiveSDKFilterData"}, {1, 50, "OnReceiveType1Sub50"}, {1, 51, "OnReceiveType1Sub51"},
        {1, 80, "OnReceiveType1Sub80"}, {1, 96, "OnReceiveType1Sub96"}, {1, 97, "OnReceiveType1Sub97"},
        {1, 52, "OnReceiveType1Sub52"}, {1, 70, "OnVideoCallEvent"}, {1, 71, "OnReceiveUserInfo"},
        {1, 72, "OnReceiveUserInfoControl"}, {1, 22, "OnReceiveUserMessage"}, {1, 23, "OnReceiveUserMessageEx"},
        {1, 113, "OnReceiveUserStatusQuery"}, {1, 114, "OnReceiveUserStatus"},
        {2, 1, "OnReceiveEnterRoom"}, {2, 81, "OnReceiveEnterRoomEx"}, {2, 2, "OnReceiveEnterRoomResult"},
        {2, 3, "OnReceiveType2Sub3"}, {2, 4, "OnReceiveType2Sub4"}, {2, 5, "OnReceiveRoomUser"},
        {2, 6, "OnReceiveOnlineUserList"}, {2, 7, "OnReceiveUserEnterRoom"}, {2, 8, "OnReceiveUserLeaveRoom"},
        {2, 9, "OnReceiveRoomInfo"}, {2, 10, "OnReceiveType2Sub10"}, {2, 17, "OnReceiveType2Sub17"},
        {2, 18, "OnReceiveType2Sub18"}, {2, 19, "OnReceiveType2Sub19"}, {2, 20, "OnReceiveType2Sub20"},
        {2, 21, "OnReceiveType2Sub21"}, {2, 22, "OnReceiveUserState"}, {2, 33, "OnReceiveType2Sub33"},
        {2, 34, "OnReceiveType2Sub34"}, {2, 35, "OnReceiveType2Sub35"}, {2, 36, "OnReceiveType2Sub36"},
        {2, 37, "OnReceiveType2Sub37"}, {2, 65, "OnReceiveType2Sub65"}, {2, 66, "OnReceiveType2Sub66"},
        {2, 49, "OnReceivePrivateChat"}, {2, 53, "OnReceiveType2Sub53"}, {2, 11, "OnReceiveUserNetInfo"},
        {2, 12, "OnReceiveP2PExchange"}, {2, 13, "OnReceiveRouteTable"}, {2, 14, "OnReceiveRoomStatus"},
        {2, 82, "OnReceiveType2Sub82"},
        {3, 1, "OnReceiveTextMessage"}, {3, 2, "OnReceiveTransBuffer"}, {3, 97, "OnReceiveMediaControl"},
        {3, 81, "OnReceiveResendRequest"}, {3, 82, "OnReceiveResendAck"}, {3, 83, "OnReceivePackLossAck"},
        {3, 98, "OnReceiveStreamReset"}, {3, 113, "OnReceiveTransBufferRequest"},
        {3, 114, "OnReceiveTransDataPlain"}, {3, 118, "OnReceiveTransDataBlock"},
        {3, 115, "OnReceiveTransBlockList"}, {3, 116, "OnReceiveTransTaskCtrl"},
        {3, 117, "OnReceiveTransFileRequest"}, {3, 80, "OnReceiveStreamPack"}, {3, 84, "OnReceiveStreamPackEx"},
        {3, 99, "OnReceiveStreamCtrl"}, {3, 100, "OnReceiveRecordData"},
        {4, 1, "OnReceiveUDPConnectTest"}, {4, 2, "OnReceiveUDPConnectResult"}, {4, 4, "OnReceiveType4Sub4"},
        {4, 33, "OnReceiveType4Sub33"}, {4, 34, "OnReceiveType4Sub34"}, {4, 35, "OnReceiveType4Sub35"},
        {4, 36, "OnReceiveType4Sub36"}, {4, 81, "OnReceiveP2PProbe"}, {4, 82, "OnReceiveP2PProbeReply"},
        {4, 85, "OnReceiveP2PProbeConfirm"}, {4, 84, "OnReceiveP2PStateReport"},
        {4, 86, "OnReceiveP2PDelayReport"}, {4, 87, "OnReceiveP2PLogin"},
        {5, 1, "OnReceiveType5Sub1"}, {5, 2, "OnReceiveType5Sub2"}, {5, 3, "OnReceiveType5Sub3"},
        {5, 4, "OnReceiveType5Sub4"}, {5, 17, "OnReceiveType5Sub17"}, {5, 18, "OnReceiveType5Sub18"},
        {5, 19, "OnReceiveType5Sub19"}, {5, 20, "OnReceiveType5Sub20"}, {5, 21, "OnReceiveType5Sub21"},
        {5, 22, "OnReceiveType5Sub22"}, {6, 1, "OnReceiveType6Sub1"}, {6, 2, "OnReceiveType6Sub2"},
        {6, 3, "OnReceiveType6Sub3"}, {6, 4, "OnReceiveType6Sub4"}, {6, 5, "OnReceiveType6Sub5"},
        {7, 1, "OnReceiveType7Sub1"}, {7, 2, "OnReceiveType7Sub2"}, {7, 3, "OnReceiveType7Sub3"},
        {7, 4, "OnReceiveType7Sub4"}, {7, 5, "OnReceiveType7Sub5"}, {7, 6, "OnReceiveType7Sub6"},
    };
    for (const auto& r : rows) {
        CRecordingProtocol p;
        Bytes pack = MinimalPacket(r.type, r.sub);
        p.DispatchPack(pack.data(), static_cast<uint32_t>(pack.size()), 0x7F000001, 4000, 12, 3);
        // Comparing the whole list of names proves that one handler ran, and once. A case falling
        // through into the next would add a second name.
        EXPECT_EQ(p.Names(), std::vector<std::string>{r.handler}) << int(r.type) << "/" << int(r.sub);
        EXPECT_TRUE(p.errors.empty()) << int(r.type) << "/" << int(r.sub);
    }
    // Pairs without a handler are ignored without an error, so a peer that knows more messages
    // does not break the stream. The list takes gaps between known numbers, values just outside a
    // range and the extremes 0 and 255. 4/88 is among them although a build form exists for it.
    const std::pair<uint8_t, uint8_t> ignored[] = {{1, 12}, {1, 13}, {1, 15}, {1, 16}, {2, 15}, {2, 16},
                                                   {3, 3},  {3, 40}, {3, 79}, {4, 3},  {4, 83}, {4, 88},
                                                   {0, 1},  {8, 1},  {1, 0},  {1, 255}, {255, 255}};
    for (const auto& [type, sub] : ignored) {
        CRecordingProtocol p;
        Bytes pack = MinimalPacket(type, sub);
        p.DispatchPack(pack.data(), static_cast<uint32_t>(pack.size()), 0, 0, 0, 0);
        EXPECT_TRUE(p.calls.empty()) << int(type) << "/" << int(sub);
        EXPECT_TRUE(p.errors.empty()) << int(type) << "/" << int(sub);
    }
}

TEST(ProtocolBaseDispatch, HandlersGetTheDecodedArguments)
{
    // 1/17: value 42, name "bob", password "x", one byte more in the payload.
    const Bytes login17 = Concat({Hex("01 01 11 0E 00 2A 00 00 00 00 03 00 01 00"), Text("bobx"), Text("Z")});
    // Differs from a good hello in the last check byte, 5C for 5D. Such a packet has a valid
    // length, so it is dropped quietly: its row expects an empty trace, and the loop expects no
    // error either.
    Bytes helloBadCheck = Concat({Hex("01 01 01 1C 00 01 00 04 00 03 00 00 00 18 7C 3E 5C"), Zeros(16)});
    struct Case {
        const char* what;
        Bytes pack;
        std::vector<std::string> trace;
    } cases[] = {
        {"1/1 hello", Concat({Hex("01 01 01 1C 00 01 00 04 00 03 00 00 00 18 7C 3E 5D"), Hex(kGuidHex)}),
         {"OnReceiveConnectRequest(00040001 3 guid=287454020 ip=1 port=2)"}},
        {"1/1 bad check is dropped", helloBadCheck, {}},
        {"1/1 empty", Hex("01 01 01 00 00"), {"OnReceiveConnectRequest(00000000 0 guid=null ip=1 port=2)"}},
        {"1/2 of 10 bytes: values 0", Hex("01 01 02 0A 00 00 00 78 56 34 12 AA BB CC DD"),
         {"OnReceiveConnectChallenge(0 12345678 0 0 ip=1 port=2 sock=3 flags=4)"}},
        {"1/2 of 14 bytes", Hex("01 01 02 0E 00 F9 FF 78 56 34 12 05 00 00 00 06 00 00 00"),
         {"OnReceiveConnectChallenge(-7 12345678 5 6 ip=1 port=2 sock=3 flags=4)"}},
        {"1/4 error only", Hex("01 01 04 02 00 FE FF"), {"OnReceiveConnectResult(-2 0 extra=null ip=1 port=2)"}},
        {"1/4 full", Concat({Hex("01 01 04 1A 00 00 00 09 00 00 00 00 00 00 00"), Zeros(16)}),
         {"OnReceiveConnectResult(0 9 extra=yes ip=1 port=2)"}},
        {"1/3 answer", Hex("01 01 03 04 00 9C 0B D3 15"), {"OnReceiveConnectAnswer(15D30B9C ip=1 port=2)"}},
        {"1/5 login, 30-character name", Concat({Hex("01 01 05 40 00"), Bytes(30, 'n'), Text("pw"), Zeros(28),
                                                  Hex("09 00 00 00")}),
         {"OnReceiveLoginRequest(" + std::string(30, 'n') + " pw 9)"}},
        {"1/17 login by lengths", login17, {"OnReceiveLoginRequest(bob x 42)"}},
        {"1/68 password", Hex("01 01 44 03 00 61 62 63"), {"OnReceiveServerAuthPass(abc)"}},
        {"1/69 command", Hex("01 01 45 17 00 01 00 00 00 02 00 00 00 0E 00 03 00 05 00 00 00 06 00 00 00 61 62 63"),
         {"OnReceiveUserDefine(1 2 14 5 6 3 abc)"}},
        {"1/10 device state", Hex("01 01 0A 05 00 04 03 02 01 06"), {"OnReceiveUserDeviceState(16909060 6)"}},
        {"1/14 close reason", Hex("01 01 0E 01 00 06"), {"OnReceiveLinkCloseReason(6)"}},
        {"1/50 payload length", Hex("01 01 32 03 00 01 02 03"), {"OnReceiveType1Sub50(3 ip=1 port=2)"}},
        {"1/70 text gets its zero", Concat({Hex("01 01 46 1B 00"), Zeros(20), Hex("00 00 02 00"), Text("hiZ")}),
         {"OnVideoCallEvent(hi ip=1 port=2)"}},
        {"1/72 text gets its zero", Concat({Hex("01 01 48 15 00"), Zeros(16), Hex("02 00"), Text("okZ")}),
         {"OnReceiveUserInfoControl(ok ip=1 port=2)"}},
        {"1/22 unscrambled", BuildUserMessagePack(1010, 1, 2, 3, 4, reinterpret_cast<const uint8_t*>("AB"), 2),
         {"OnReceiveUserMessage(1010 1 2 3 4 len=2 zero=1 ip=1 port=2 sock=3 flags=4 AB)"}},
        {"1/20 two items", Hex("01 01 14 19 00 02 00 0A 00 09 00 05 00 00 00 02 01 02 00 78 79 06 00 00 00 03 02 01 00 7A"),
         {"OnReceiveBatchItem(5 2 1 2 xy)", "OnReceiveBatchItem(6 3 2 1 z)"}},
        {"2/81 by name", Hex("01 02 51 08 00 04 02 72 6F 6F 6D 70 77"), {"OnReceiveEnterRoomEx(room pw)"}},
        {"3/100 record data length", Hex("01 03 64 03 00 01 02 03"),
         {"OnReceiveRecordData(len=8 ip=1 port=2 sock=3 flags=4)"}},
        {"1/71 data pointer", Hex("01 01 47 0D 00 01 00 00 00 01 00 00 00 01 00 00 00 41"),
         {"OnReceiveUserInfo(data@17)"}},
    };
    for (const auto& c : cases) {
        CRecordingProtocol p;
        // The address, port, socket and flags are 1, 2, 3 and 4, so a trace shows which of them a
        // handler received and whether two were swapped.
        p.DispatchPack(c.pack.data(), static_cast<uint32_t>(c.pack.size()), 1, 2, 3, 4);
        // The trace holds names with their decoded arguments, so these rows check offsets and
        // widths. A 1/2 of 10 bytes, for example, gets 0 for its two last values though four more
        // bytes are there, because those values need 8.
        EXPECT_EQ(p.Trace(), c.trace) << c.what;
        EXPECT_TRUE(p.errors.empty()) << c.what;
    }

    // 1/23: data unscrambled before the handler.
    Bytes ex = Concat({Hex("01 01 17 38 00 00 00 07 00"), Hex("01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"),
                       Hex("03 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00"),
                       Hex("05 00 00 00 06 00 00 00 07 00 00 00 08 00 00 00 02 00"), Text("OK")});
    // The data starts at 59: 5 header bytes and 54 fixed payload bytes. Scrambling comes before
    // the checksum because the checksum covers the bytes as sent; the dispatcher verifies it first
    // and then restores "OK" for the handler.
    ScrambleUserMsgData(ex.data() + 59, 2);
    WriteU16(ex.data() + 5, UserMessageChecksum(ex.data(), ex.size()));
    CRecordingProtocol p;
    p.DispatchPack(ex.data(), static_cast<uint32_t>(ex.size()), 0, 0, 0, 0);
    EXPECT_EQ(p.Trace(), std::vector<std::string>{"OnReceiveUserMessageEx(1 2 3 4 7 5 6 7 8 2 OK)"});
}

// A packet of the given payload bytes.
Bytes Pack(uint8_t type, uint8_t sub, Bytes payload)
{
    // The header starts with length 0 and is filled in on the next line from the payload, so the
    // two cannot disagree. Tests that want a wrong length write it by hand or change the result.
    Bytes p = Concat({Bytes{1, type, sub, 0, 0}, payload});
    WriteU16(p.data() + 3, static_cast<uint16_t>(payload.size()));
    return p;
}

// The packet cut or grown (with 0x5A bytes) to the given payload length; a
// user message keeps a matching checksum.
Bytes WithPayload(Bytes pack, size_t payload)
{
    // Growing with 0x5A instead of zero makes extra bytes recognisable, should a handler wrongly
    // take them into its text or data. The packet is a parameter by value, so the caller's
    // original stays intact for the next row.
    pack.resize(5 + payload, 0x5A);
    WriteU16(pack.data() + 3, static_cast<uint16_t>(payload));
    // The length has changed, so an old checksum would no longer match and the test would see
    // BadChecksum instead of the length error it is after. It comes after the length is written,
    // and needs at least 2 payload bytes because it is stored in the first two.
    if ((pack[2] == 22 || pack[2] == 23) && payload >= 2) WriteU16(pack.data() + 5, UserMessageChecksum(pack.data(), pack.size()));
    return pack;
}

Bytes Hello(size_t payload)
{
    Bytes b(payload, 0);
    // The check value occupies payload bytes 8 to 11, so it can be written from 12 bytes on.
    // Hellos of 12 to 27 bytes therefore carry a correct check, and the length alone makes them
    // refused.
    if (payload >= 12) {
        WriteU32(b.data(), HELLO_VALUE);
        WriteU32(b.data() + 8, HelloCheckValue(HELLO_VALUE));
    }
    return Pack(1, 1, b);
}

// Too short a record ends in one of two ways. Records with fixed fields are skipped with a
// "refused" log line and no protocol error; records with length, count or size fields inside raise
// an error such as BadFieldLength. A longer record is accepted in both groups and its surplus
// ignored.
TEST(ProtocolBaseDispatch, RecordsShorterThanTheirFormAreRefusedAndLongerOnesReadToTheirSize)
{
    // The two texts fill their 30-byte fields completely, so no closing zero separates them. The
    // handler must still get 30 characters each and the value 7, even when more bytes follow.
    const Bytes login5 = Concat({Bytes(30, 'n'), Bytes(30, 'p'), Hex("07 00 00 00")});
    const Bytes login17 = Concat({Hex("2A 00 00 00 00 03 00 01 00"), Text("bobx")});
    const Bytes batch = Hex("01 01 14 0E 00 01 00 0A 00 05 00 00 00 02 01 02 00 78 79");
    // A fragment holding a whole 5-byte keep-alive: 15 + 5 = 20 bytes, the first and last of its
    // series, so it completes at once and reaches the keep-alive handler. Its payload of 15 is the
    // exact size; 14 cuts off the last data byte.
    Bytes fragment(20);
    BuildFragment(Hex("01 01 09 00 00").data(), 5, 0, fragment.data());
    const Bytes um = BuildUserMessagePack(1010, 1, 2, 3, 4, reinterpret_cast<const uint8_t*>("AB"), 2);
    // WithPayload keeps the size of 56 here and is called for its other effect, filling in the
    // checksum.
    const Bytes umEx = WithPayload(Concat({Hex("01 01 17 38 00 00 00 07 00"), Zeros(48), Hex("02 00"), Text("OK")}), 56);
    const Bytes cmd = Hex("01 01 45 17 00 01 00 00 00 02 00 00 00 0E 00 03 00 05 00 00 00 06 00 00 00 61 62 63");
    const std::string at = " ip=0 port=0";
    const std::string atFull = at + " sock=0 flags=0";

    struct Case {
        const char* what;
        Bytes pack;
        // Null does not mean that nothing runs: the keep-alive behind the record must still
        // arrive, so the loop expects its name in either case.
        const char* handler;  // nullptr: refused
        std::string logLine;  // the one line logged, empty for none
        ProtocolError error = ProtocolError::None;
        std::string args = {};  // the handler's arguments when given
    } cases[] = {
        // 1/1: empty or 28 bytes and more.
        {"1/1 empty", Hello(0), "OnReceiveConnectRequest", ""},
        {"1/1 of 1", Hello(1), nullptr, "DispatchPack\t1/1 refused: payload of 1 bytes, needs none or 28 or more"},
        {"1/1 of 27", Hello(27), nullptr, "DispatchPack\t1/1 refused: payload of 27 bytes, needs none or 28 or more"},
        {"1/1 of 28", Hello(28), "OnReceiveConnectRequest", "", ProtocolError::None, "00040001 0 guid=0" + at},
        {"1/1 of 40", Hello(40), "OnReceiveConnectRequest", "", ProtocolError::None, "00040001 0 guid=0" + at},
        // 1/2: 6 bytes and more; the values at 11 and 15 need more than 13.
        {"1/2 of 5", Pack(1, 2, Bytes(5, 0x11)), nullptr, "DispatchPack\t1/2 refused: payload of 5 bytes, needs 6 or more"},
        {"1/2 of 6", Pack(1, 2, Bytes(6, 0x11)), "OnReceiveConnectChallenge", "", ProtocolError::None,
         "4369 11111111 0 0" + atFull},
        {"1/2 of 13", Pack(1, 2, Bytes(13, 0x11)), "OnReceiveConnectChallenge", "", ProtocolError::None,
         "4369 11111111 0 0" + atFull},
        {"1/2 of 14", Pack(1, 2, Bytes(14, 0x11)), "OnReceiveConnectChallenge", "", ProtocolError::None,
         "4369 11111111 286331153 286331153" + atFull},
        {"1/2 of 30", Pack(1, 2, Bytes(30, 0x11)), "OnReceiveConnectChallenge", ""},
        // 1/3: 4 bytes and more.
        {"1/3 of 0", Pack(1, 3, {}), nullptr, "DispatchPack\t1/3 refused: payload of 0 bytes, needs 4 or more"},
        {"1/3 of 3", Pack(1, 3, Bytes(3, 1)), nullptr, "DispatchPack\t1/3 refused: payload of 3 bytes, needs 4 or more"},
        {"1/3 of 4", Pack(1, 3, Hex("9C 0B D3 15")), "OnReceiveConnectAnswer", "", ProtocolError::None, "15D30B9C" + at},
        {"1/3 of 8", Pack(1, 3, Hex("9C 0B D3 15 01 02 03 04")), "OnReceiveConnectAnswer", "", ProtocolError::None,
         "15D30B9C" + at},
        // 1/4: 2 bytes, or 26 and more.
        {"1/4 of 0", Pack(1, 4, {}), nullptr, "DispatchPack\t1/4 refused: payload of 0 bytes, needs 2 or 26 or more"},
        {"1/4 of 1", Pack(1, 4, Bytes(1, 0)), nullptr, "DispatchPack\t1/4 refused: payload of 1 bytes, needs 2 or 26 or more"},
        {"1/4 of 2", Pack(1, 4, Hex("FE FF")), "OnReceiveConnectResult", "", ProtocolError::None, "-2 0 extra=null" + at},
        {"1/4 of 3", Pack(1, 4, Bytes(3, 0)), nullptr, "DispatchPack\t1/4 refused: payload of 3 bytes, needs 2 or 26 or more"},
        {"1/4 of 25", Pack(1, 4, Bytes(25, 0)), nullptr,
         "DispatchPack\t1/4 refused: payload of 25 bytes, needs 2 or 26 or more"},
        {"1/4 of 26", Pack(1, 4, Concat({Hex("00 00 09 00 00 00"), Zeros(20)})), "OnReceiveConnectResult", "",
         ProtocolError::None, "0 9 extra=yes" + at},
        {"1/4 of 40", Pack(1, 4, Concat({Hex("00 00 09 00 00 00"), Zeros(34)})), "OnReceiveConnectResult", "",
         ProtocolError::None, "0 9 extra=yes" + at},
        // 1/5: 64 bytes and more.
        {"1/5 of 63", Pack(1, 5, Bytes(login5.begin(), login5.end() - 1)), nullptr,
         "DispatchPack\t1/5 refused: payload of 63 bytes, needs 64 or more"},
        {"1/5 of 64", Pack(1, 5, login5), "OnReceiveLoginRequest", "", ProtocolError::None,
         std::string(30, 'n') + " " + std::string(30, 'p') + " 7"},
        {"1/5 of 70", Pack(1, 5, Concat({login5, Text("zzzzzz")})), "OnReceiveLoginRequest", "", ProtocolError::None,
         std::string(30, 'n') + " " + std::string(30, 'p') + " 7"},
        // 1/68: at most 1019 bytes.
        {"1/68 of 0", Pack(1, 68, {}), "OnReceiveServerAuthPass", "", ProtocolError::None, ""},
        {"1/68 of 1019", Pack(1, 68, Bytes(1019, 'w')), "OnReceiveServerAuthPass", "", ProtocolError::None,
         std::string(1019, 'w')},
        {"1/68 of 1020", Pack(1, 68, Bytes(1020, 'w')), nullptr,
         "DispatchPack\t1/68 refused: payload of 1020 bytes, needs 1019 or fewer"},
        // Records whose length fields fix their size: shorter is a protocol
        // error, longer is read to the declared size.
        {"1/17 of 8", WithPayload(Pack(1, 17, login17), 8), nullptr, "OnProtocolError\tlength field past the payload",
         ProtocolError::BadFieldLength},
        {"1/17 shorter than its texts", WithPayload(Pack(1, 17, login17), 12), nullptr,
         "OnProtocolError\tlength field past the payload", ProtocolError::BadFieldLength},
        {"1/17 exact", Pack(1, 17, login17), "OnReceiveLoginRequest", "", ProtocolError::None, "bob x 42"},
        {"1/17 longer", WithPayload(Pack(1, 17, login17), 20), "OnReceiveLoginRequest", "", ProtocolError::None,
         "bob x 42"},
        {"1/20 size table past the payload", WithPayload(batch, 3), nullptr, "OnProtocolError\tbad batch item",
         ProtocolError::BadBatch},
        {"1/20 item past the payload", WithPayload(batch, 13), nullptr, "OnProtocolError\tbad batch item",
         ProtocolError::BadBatch},
        {"1/20 exact", batch, "OnReceiveBatchItem", "", ProtocolError::None, "5 2 1 2 xy"},
        {"1/20 longer", WithPayload(batch, 17), "OnReceiveBatchItem", "", ProtocolError::None, "5 2 1 2 xy"},
        {"1/21 of 9", WithPayload(fragment, 9), nullptr, "OnProtocolError\tbad fragment", ProtocolError::BadFragment},
        {"1/21 data past the payload", WithPayload(fragment, 14), nullptr, "OnProtocolError\tbad fragment",
         ProtocolError::BadFragment},
        {"1/21 exact", fragment, "OnReceiveKeepAlive", ""},
        {"1/21 longer", WithPayload(fragment, 30), "OnReceiveKeepAlive", ""},
        {"1/22 of 21", WithPayload(um, 21), nullptr, "OnProtocolError\tbad user message", ProtocolError::BadUserMessage},
        {"1/22 data past the payload", WithPayload(um, 23), nullptr, "OnProtocolError\tbad user message",
         ProtocolError::BadUserMessage},
        {"1/22 exact", um, "OnReceiveUserMessage", ""},
        {"1/22 longer", WithPayload(um, 40), "OnReceiveUserMessage", ""},
        {"1/23 of 53", WithPayload(umEx, 53), nullptr, "OnProtocolError\tbad user message",
         ProtocolError::BadUserMessage},
        {"1/23 data past the payload", WithPayload(umEx, 55), nullptr, "OnProtocolError\tbad user message",
         ProtocolError::BadUserMessage},
        {"1/23 exact", umEx, "OnReceiveUserMessageEx", ""},
        {"1/23 longer", WithPayload(umEx, 70), "OnReceiveUserMessageEx", ""},
        {"1/69 of 19", WithPayload(cmd, 19), nullptr, "OnProtocolError\tlength field past the payload",
         ProtocolError::BadFieldLength},
        {"1/69 data past the payload", WithPayload(cmd, 22), nullptr, "OnProtocolError\tlength field past the payload",
         ProtocolError::BadFieldLength},
        {"1/69 exact", cmd, "OnReceiveUserDefine", "", ProtocolError::None, "1 2 14 5 6 3 abc"},
        {"1/69 longer", WithPayload(cmd, 30), "OnReceiveUserDefine", "", ProtocolError::None, "1 2 14 5 6 3 abc"},
    };
    const Bytes ka = Hex("01 01 09 00 00");
    for (const auto& c : cases) {
        // The log and the lines are declared before the protocol object that points to them, so
        // they are destroyed after it.
        CDebugInfo log;
        std::vector<std::string> lines;
        // A lambda without captures converts to a plain function pointer, so the vector travels
        // through the user pointer given beside it and is cast back inside.
        log.SetLogSink(
            [](uint32_t, uint32_t, uint32_t, const char* text, void* user) {
                static_cast<std::vector<std::string>*>(user)->push_back(text);
                return 0;
            },
            &lines);
        CRecordingProtocol p;
        p.SetDebugInfo(&log);
        // The stream goes on after the record either way.
        const Bytes chunk = Concat({c.pack, ka});
        p.OnReceiveData(chunk.data(), static_cast<uint32_t>(chunk.size()), 0, 0, 0, 0);
        std::vector<std::string> names;
        // The record's handler comes first and the keep-alive second, which also fixes the order.
        // A refused record leaves the keep-alive alone.
        if (c.handler) names.push_back(c.handler);
        names.push_back("OnReceiveKeepAlive");
        EXPECT_EQ(p.Names(), names) << c.what;
        if (c.handler && !c.args.empty()) {
            EXPECT_EQ(p.calls[0].args, c.args) << c.what;
        }
        // Compares the full list, so a refusal that should be only logged fails the test if it
        // also raises an error, and an error raised twice fails too.
        EXPECT_EQ(p.errors, c.error == ProtocolError::None ? std::vector<ProtocolError>{}
                                                           : std::vector<ProtocolError>{c.error})
            << c.what;
        if (c.logLine.empty()) {
            EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0]);
        } else {
            // One bad record gives one line, so a flood of reports for a single packet would be
            // caught. ASSERT guards the access to lines[0].
            ASSERT_EQ(lines.size(), 1u) << c.what;
            // Searched for and not compared, because the logged line may hold more than the text
            // that matters here.
            EXPECT_NE(lines[0].find(c.logLine), std::string::npos) << c.what << ": " << lines[0];
        }
    }
}

TEST(ProtocolBaseDispatch, TheCallersBytesAreNeverWritten)
{
    // 1/72 whose text ends the packet, then a keep-alive: the zero after the
    // text goes to the dispatcher's own copy.
    const Bytes chunk = Concat({Hex("01 01 48 14 00"), Zeros(16), Hex("02 00"), Text("ok"), Hex("01 01 09 00 00")});
    // The text "ok" is followed directly by the keep-alive's marker. A zero written in place would
    // turn that 01 into 00, which would change the caller's buffer and lose the next packet; the
    // comparison and the handler list below check both effects.
    const Bytes copy = chunk;
    CRecordingProtocol p;
    p.OnReceiveData(chunk.data(), static_cast<uint32_t>(chunk.size()), 0, 0, 0, 0);
    EXPECT_EQ(chunk, copy);
    EXPECT_EQ(p.Names(), (std::vector<std::string>{"OnReceiveUserInfoControl", "OnReceiveKeepAlive"}));
    EXPECT_EQ(p.calls[0].args, "ok ip=0 port=0");
}

TEST(ProtocolBaseDispatch, EnvelopesOpenAndNest)
{
    // 1/81(1/67(1/5)) reaches the login handler with both texts.
    CRecordingProtocol sender;
    sender.SendLoginRequest("user1", "pw", 9);
    ASSERT_EQ(sender.sent.size(), 1u);
    const Bytes enc = sender.sent[0].bytes;
    // The 1/5 packet has 69 bytes, padded to 80, plus 5 for the envelope header. The checksum
    // envelope adds 9 more: 94 for the outermost packet.
    ASSERT_EQ(enc.size(), 85u);
    const Bytes outer = BuildChecksumEnvelope(enc.data(), enc.size());
    CRecordingProtocol p;
    p.OnReceiveData(outer.data(), static_cast<uint32_t>(outer.size()), 0, 0, 0, 0);
    EXPECT_EQ(p.Trace(), std::vector<std::string>{"OnReceiveLoginRequest(user1 pw 9)"});
    // An entry reads type/sub@depth:size. Depth grows by one per opened envelope, and 1/5 shows 80
    // and not 69, because the decrypted blocks are dispatched with their padding and the inner
    // header tells where the packet ends.
    EXPECT_EQ(p.decoded, (std::vector<std::string>{"1/81@0:94", "1/67@1:85", "1/5@2:80"}));

    // A 9-byte packet in 1/67: 16 bytes dispatched, the header telling 9.
    CRecordingProtocol q;
    // 9 bytes fill one block of 16, and 5 + 16 = 21.
    q.SendEncryptPack(Hex("01 01 0B 04 00 07 00 00 00").data(), 9, 0, 0);
    ASSERT_EQ(q.sent[0].bytes.size(), 21u);
    CRecordingProtocol r;
    r.OnReceiveData(q.sent[0].bytes.data(), 21, 0, 0, 0, 0);
    EXPECT_EQ(r.decoded, (std::vector<std::string>{"1/67@0:21", "1/11@1:16"}));
    EXPECT_EQ(r.Names(), std::vector<std::string>{"OnReceiveLogoutNotice"});

    // 1/67 that decrypts to nothing is dropped without a report.
    CRecordingProtocol s;
    // An encrypted envelope without payload has no header inside to dispatch. It passes silently,
    // unlike the one in the error tests, whose inner header promises more than was decrypted.
    s.DispatchPack(Hex("01 01 43 00 00").data(), 5, 0, 0, 0, 0);
    EXPECT_TRUE(s.calls.empty());
    EXPECT_TRUE(s.errors.empty());
}

// ---------------------------------------------------------------------------
// Fragments
// ---------------------------------------------------------------------------

std::vector<Bytes> FragmentsOfUserMessage(size_t dataLen, Bytes* data = nullptr)
{
    // Sends a user message of dataLen bytes and returns what went out, header included. For 2400
    // bytes these are three fragments; below 1473 it would be a single ordinary packet. The plain
    // data is copied out when asked for, to compare after reassembly.
    Bytes d(dataLen);
    // The letters repeat every 26 bytes and 1200 is not a multiple of 26, so two fragments put
    // together in the wrong order give different bytes and do not go unnoticed.
    for (size_t i = 0; i < dataLen; ++i) d[i] = static_cast<uint8_t>('a' + i % 26);
    if (data) *data = d;
    CRecordingProtocol s;
    EXPECT_EQ(s.SendUserMessage(1250, 1, 2, 3, 4, d.data(), static_cast<uint32_t>(dataLen), 0, 0), 0);
    std::vector<Bytes> out;
    for (const auto& x : s.sent) out.push_back(x.bytes);
    return out;
}

TEST(ProtocolBaseFragments, A2400ByteUserMessageGoesAsThreeFragmentsAndComesBackWhole)
{
    Bytes data;
    auto frags = FragmentsOfUserMessage(2400, &data);
    ASSERT_EQ(frags.size(), 3u);
    // A fragment's piece length is at offset 13. The message has 27 + 2400 = 2427 bytes, cut into
    // 1200 + 1200 + 27; the total at offset 5 is repeated in later fragments so that they can be
    // matched to the open reassembly.
    EXPECT_EQ(ReadU16(frags[0].data() + 13), 1200);
    EXPECT_EQ(ReadU16(frags[1].data() + 13), 1200);
    EXPECT_EQ(ReadU16(frags[2].data() + 13), 27);
    EXPECT_EQ(ReadU32(frags[0].data() + 5), 2427u);

    // In order, and out of order: complete only once every fragment is in.
    for (const auto& order : {std::vector<int>{0, 1, 2}, std::vector<int>{0, 2, 1}}) {
        CRecordingProtocol p;
        for (int i : order) {
            // Checked before each fragment goes in. In the order 0, 2, 1 this shows that the last
            // index does not complete the message by itself; what counts is that every piece has
            // arrived.
            EXPECT_TRUE(p.calls.empty());
            p.OnReceiveData(frags[i].data(), static_cast<uint32_t>(frags[i].size()), 0, 0, 0, 0);
        }
        ASSERT_EQ(p.calls.size(), 1u);
        EXPECT_EQ(p.calls[0].name, "OnReceiveUserMessage");
        // The data starts at 27 in the reassembled packet, as in one that was never split, and is
        // already unscrambled when the handler sees it.
        EXPECT_EQ(Bytes(p.calls[0].packet.begin() + 27, p.calls[0].packet.end()), data);
        EXPECT_FALSE(p.HasOpenReassembly());
        EXPECT_TRUE(p.errors.empty());
    }

    // A missing middle fragment: nothing is dispatched.
    CRecordingProtocol m;
    m.OnReceiveData(frags[0].data(), static_cast<uint32_t>(frags[0].size()), 0, 0, 0, 0);
    m.OnReceiveData(frags[2].data(), static_cast<uint32_t>(frags[2].size()), 0, 0, 0, 0);
    EXPECT_TRUE(m.calls.empty());
    // The reassembly stays open and waits; a gap is not an error. It ends with the missing piece,
    // a new first fragment, a protocol error or ResetRecvState.
    EXPECT_TRUE(m.HasOpenReassembly());

    // A later fragment without an open reassembly is dropped silently; a new
    // first fragment discards the open one.
    CRecordingProtocol d;
    // Without a first fragment there is nothing to add the piece to, so it is dropped and opens
    // nothing.
    d.OnReceiveData(frags[1].data(), static_cast<uint32_t>(frags[1].size()), 0, 0, 0, 0);
    EXPECT_FALSE(d.HasOpenReassembly());
    d.OnReceiveData(frags[0].data(), static_cast<uint32_t>(frags[0].size()), 0, 0, 0, 0);
    // The repeated first fragment starts over, so the two that follow complete one message. One
    // call and no error below show that the repeat is neither counted twice nor reported.
    d.OnReceiveData(frags[0].data(), static_cast<uint32_t>(frags[0].size()), 0, 0, 0, 0);
    d.OnReceiveData(frags[1].data(), static_cast<uint32_t>(frags[1].size()), 0, 0, 0, 0);
    d.OnReceiveData(frags[2].data(), static_cast<uint32_t>(frags[2].size()), 0, 0, 0, 0);
    EXPECT_EQ(d.calls.size(), 1u);
    EXPECT_TRUE(d.errors.empty());
}

TEST(ProtocolBaseFragments, AReassembledFragmentOpensItsOwnReassembly)
{
    // The reassembled packet is itself a fragment: it replaces the object's
    // reassembly while it is being dispatched.
    Bytes inner(20);
    // 15 bytes of fragment header and the 5-byte keep-alive; index 0 makes it a first fragment,
    // and as its piece is the whole packet it is also complete.
    ASSERT_EQ(BuildFragment(Hex("01 01 09 00 00").data(), 5, 0, inner.data()), 20u);
    Bytes outer(35);
    ASSERT_EQ(BuildFragment(inner.data(), 20, 0, outer.data()), 35u);
    CRecordingProtocol p;
    p.OnReceiveData(outer.data(), 35, 0, 0, 0, 0);
    EXPECT_EQ(p.Names(), std::vector<std::string>{"OnReceiveKeepAlive"});
    // Each level is dispatched one depth further: 35, then 20, then 5 bytes. For this to work the
    // finished packet must not live in storage that the inner first fragment resets when it opens
    // its own reassembly.
    EXPECT_EQ(p.decoded, (std::vector<std::string>{"1/21@0:35", "1/21@1:20", "1/9@2:5"}));
    EXPECT_FALSE(p.HasOpenReassembly());
}

// ---------------------------------------------------------------------------
// Stream reassembly
// ---------------------------------------------------------------------------

Bytes MixedStream()
{
    // Builds a stream with each kind of framing: plain packets, a checksum envelope around an
    // encrypted one, three fragments, a media packet and a batch. They are 8 packets and 2651
    // bytes but lead to 6 handler calls, because three of them are pieces of one message.
    CRecordingProtocol s;
    s.SendKeepAlive();
    s.SendLoginRequest("user1", "pw", 9);
    // The login just recorded is wrapped and put back in its place, so the stream carries 1/81
    // around 1/67 around 1/5. The wrapped bytes are built completely before the original is
    // overwritten.
    Bytes checked = BuildChecksumEnvelope(s.sent.back().bytes.data(), s.sent.back().bytes.size());
    s.sent.back().bytes = checked;
    Bytes d(2400, 'm');
    s.SendUserMessage(1250, 1, 2, 3, 4, d.data(), 2400, 0, 0);
    uint8_t* pk = nullptr;
    uint32_t len = 0;
    CProtocolBase::BuildStreamPack(7, 9, 0xFFFFFFFF, 4, Zeros(8).data(), 8, Text("audio").data(), 5, &pk, &len);
    // Passes the built packet through the recorder, so that it takes its place in the order of the
    // stream. It is released only after that.
    s.SendBuf(pk, len, 0, 0);
    CProtocolBase::ReleasePackBuf(pk);
    USER_EXTRA_INFO_ITEM item{};
    item.dwUserId = 5;
    item.wDataLen = 1;
    item.data[0] = 'i';
    const USER_EXTRA_INFO_ITEM* list[] = {&item};
    s.SendBatchItems(list, 1);
    s.SendUserDefine(1, 2, 14, 0, 0, 3, Text("dev").data());
    Bytes stream;
    for (const auto& x : s.sent) stream.insert(stream.end(), x.bytes.begin(), x.bytes.end());
    return stream;
}

TEST(ProtocolBaseStream, SplitAtEveryByteAndInRandomChunksGivesTheSameHandlers)
{
    const Bytes stream = MixedStream();
    ASSERT_GT(stream.size(), 1500u);
    // The stream read in one go gives the reference. Its names are checked by hand first, since a
    // comparison with a wrong reference would prove nothing.
    CRecordingProtocol whole;
    whole.OnReceiveData(stream.data(), static_cast<uint32_t>(stream.size()), 0, 0, 0, 0);
    const auto expect = whole.Trace();
    ASSERT_EQ(whole.Names(), (std::vector<std::string>{"OnReceiveKeepAlive", "OnReceiveLoginRequest",
                                                       "OnReceiveUserMessage", "OnReceiveStreamPack",
                                                       "OnReceiveBatchItem", "OnReceiveUserDefine"}));
    ASSERT_TRUE(whole.errors.empty());

    // Covers each cut point, inside headers, length fields and encrypted data. Both ends are
    // included, so one of the two reads is empty for k = 0 and for k = stream.size(), and an empty
    // read must change nothing.
    for (size_t k = 0; k <= stream.size(); ++k) {
        CRecordingProtocol p;
        p.OnReceiveData(stream.data(), static_cast<uint32_t>(k), 0, 0, 0, 0);
        p.OnReceiveData(stream.data() + k, static_cast<uint32_t>(stream.size() - k), 0, 0, 0, 0);
        ASSERT_EQ(p.Trace(), expect) << "split at " << k;
        ASSERT_TRUE(p.errors.empty()) << "split at " << k;
        // The stream ends on a packet boundary, so nothing may be left over however it was cut.
        ASSERT_EQ(p.RemainderLength(), 0u);
    }
    // The fixed seed gives the same cuts on each run, so a failing round can be repeated. Reads of
    // 1 to 300 bytes spread a 1215-byte fragment over several reads, which a single split cannot
    // do.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        CRecordingProtocol p;
        size_t pos = 0;
        while (pos < stream.size()) {
            size_t n = std::min<size_t>(stream.size() - pos, 1 + rng() % 300);
            p.OnReceiveData(stream.data() + pos, static_cast<uint32_t>(n), 0, 0, 0, 0);
            pos += n;
        }
        ASSERT_EQ(p.Trace(), expect) << "round " << round;
    }
}

TEST(ProtocolBaseStream, RemainderRules)
{
    const Bytes ka = Hex("01 01 09 00 00");
    const Bytes logout = Hex("01 01 0B 04 00 07 00 00 00");
    // Two packets and the first 3 bytes of a third: 3 bytes kept.
    CRecordingProtocol p;
    // 5 + 9 + 3 = 17 bytes. The last 3 stop before the length field, so the receiver cannot know
    // yet how long the packet will be and has to keep them.
    Bytes chunk = Concat({ka, logout, Bytes(logout.begin(), logout.begin() + 3)});
    p.OnReceiveData(chunk.data(), static_cast<uint32_t>(chunk.size()), 0, 0, 0, 0);
    EXPECT_EQ(p.calls.size(), 2u);
    EXPECT_EQ(p.RemainderLength(), 3u);
    // The missing 6 bytes join the 3 kept ones to the full 9 of the logout notice, which then
    // appears a second time.
    p.OnReceiveData(logout.data() + 3, 6, 0, 0, 0, 0);
    EXPECT_EQ(p.Names(), (std::vector<std::string>{"OnReceiveKeepAlive", "OnReceiveLogoutNotice",
                                                   "OnReceiveLogoutNotice"}));
    EXPECT_EQ(p.RemainderLength(), 0u);

    // Four bytes or fewer are kept whatever they hold; five or more starting
    // with 2 are a protocol error even with good packets further on.
    CRecordingProtocol q;
    // A header takes 5 bytes, so with 4 nothing is judged, not even the marker 2 that would be an
    // error one byte later.
    q.OnReceiveData(Hex("02 02 02 02").data(), 4, 0, 0, 0, 0);
    EXPECT_TRUE(q.errors.empty());
    EXPECT_EQ(q.RemainderLength(), 4u);
    CRecordingProtocol r;
    Bytes bad = Concat({Hex("02"), ka});
    // The receiver does not look for the next good marker. The valid keep-alive behind the bad
    // byte is thrown away with the rest of the read.
    r.OnReceiveData(bad.data(), static_cast<uint32_t>(bad.size()), 0, 0, 0, 0);
    EXPECT_EQ(r.errors, std::vector<ProtocolError>{ProtocolError::BadMarker});
    EXPECT_TRUE(r.calls.empty());
    // After the error the next chunk is read afresh.
    r.OnReceiveData(ka.data(), 5, 0, 0, 0, 0);
    EXPECT_EQ(r.Names(), std::vector<std::string>{"OnReceiveKeepAlive"});

    // Length 1499 is dispatched; 1500 is an error.
    Bytes big = Concat({Hex("01 01 21 DB 05"), Bytes(1499, 7)});
    // DB 05 is 0x05DB = 1499, the largest payload length; with the header the handler gets 1504
    // bytes.
    CRecordingProtocol s;
    s.OnReceiveData(big.data(), static_cast<uint32_t>(big.size()), 0, 0, 0, 0);
    ASSERT_EQ(s.Names(), std::vector<std::string>{"OnReceiveType1Sub33"});
    EXPECT_EQ(s.calls[0].packet.size(), 1504u);
    CRecordingProtocol t;
    // DC 05 is 1500. The error comes from the header at once, with a single payload byte present,
    // so a peer cannot make the receiver wait for a packet that is too long.
    t.OnReceiveData(Hex("01 01 21 DC 05 00").data(), 6, 0, 0, 0, 0);
    EXPECT_EQ(t.errors, std::vector<ProtocolError>{ProtocolError::LengthTooLarge});

    // 1000 kept bytes + 11000 new bytes reach 12000: error; 10999 do not.
    for (uint32_t more : {11000u, 10999u}) {
        CRecordingProtocol u;
        Bytes part = Concat({Hex("01 01 21 DB 05"), Bytes(995, 7)});
        // A header telling 1499 bytes and 995 of them. The packet is incomplete, so all 1000 bytes
        // are kept.
        u.OnReceiveData(part.data(), 1000, 0, 0, 0, 0);
        ASSERT_EQ(u.RemainderLength(), 1000u);
        Bytes rest = Concat({Bytes(504, 7), Bytes()});
        while (rest.size() < more) rest.insert(rest.end(), ka.begin(), ka.end());
        // The loop may overshoot by a part of a keep-alive, and this cuts to the wanted size. For
        // 10999 it fits exactly: 504 bytes end the open packet and 10495 are 2099 keep-alives.
        rest.resize(more);
        u.OnReceiveData(rest.data(), more, 0, 0, 0, 0);
        if (more == 11000u) {
            EXPECT_EQ(u.errors, std::vector<ProtocolError>{ProtocolError::PendingOverflow});
            EXPECT_EQ(u.RemainderLength(), 0u);
            // The overflow is found before anything is dispatched, so the packet that the new
            // bytes would have completed is lost as well, together with the kept 1000 bytes.
            EXPECT_TRUE(u.calls.empty());
        } else {
            EXPECT_TRUE(u.errors.empty());
            // The completed packet and (10999 - 504) / 5 = 2099 keep-alives make 2100 calls, so
            // nothing is lost just below the limit.
            EXPECT_EQ(u.calls.size(), 1u + (10999u - 504u) / 5u);
        }
    }
}

// ---------------------------------------------------------------------------
// Protocol errors
// ---------------------------------------------------------------------------

TEST(ProtocolBaseErrors, EachMalformedFrameRaisesOneErrorAndClearsTheState)
{
    auto frags = FragmentsOfUserMessage(2400);
    const Bytes ka = Hex("01 01 09 00 00");
    Bytes badSum = BuildUserMessagePack(1010, 1, 2, 3, 4, Text("AB").data(), 2);
    // Flips one bit of the stored checksum and leaves the message itself correct.
    badSum[5] ^= 1;
    Bytes exLong = Concat({Hex("01 01 17 36 00"), Zeros(52), Hex("01 00")});
    // Both messages that are too long by their length field get a valid checksum, so that the
    // refusal comes from the length of 1 without a data byte behind it and not from the checksum.
    WriteU16(exLong.data() + 5, UserMessageChecksum(exLong.data(), exLong.size()));
    Bytes umLong = Concat({Hex("01 01 16 16 00 00 00"), Zeros(18), Hex("01 00")});
    WriteU16(umLong.data() + 5, UserMessageChecksum(umLong.data(), umLong.size()));
    Bytes checked = BuildChecksumEnvelope(ka.data(), 5);
    // The envelope has 9 bytes in front of its content, so 11 is the sub type of the keep-alive
    // inside, changed from 9 to 8. Both are valid messages, which leaves the checksum as the one
    // sign of the change.
    checked[11] = 0x08;
    // The inner header tells 0x20 = 32 payload bytes, but the 5 bytes were padded to one block of
    // 16. The dispatcher must compare that length with what was decrypted.
    Bytes lyingInner = BuildEncryptEnvelope(DEFAULT_ENVELOPE_KEY, Hex("01 01 09 20 00").data(), 5);
    Bytes deep = ka;
    // Seven envelopes, each correct in itself and 9 bytes larger than the one inside, 68 bytes in
    // the end. The depth is what is refused, which bounds the recursion of the dispatcher.
    for (int i = 0; i < 7; ++i) deep = BuildChecksumEnvelope(deep.data(), deep.size());
    Bytes otherTotal = frags[1];
    // The open reassembly was started for 2427 bytes, so a piece that claims 2428 belongs to
    // another message.
    WriteU32(otherTotal.data() + 5, 2428);
    Bytes badCount = frags[1];
    // 2427 bytes need three pieces of up to 1200, so a count of 4 contradicts the total.
    WriteU16(badCount.data() + 9, 4);
    Bytes badIndex = frags[2];
    // With three pieces the indexes are 0 to 2; an index of 3 would place the piece behind the end
    // of the buffer.
    WriteU16(badIndex.data() + 11, 3);

    struct Case {
        const char* what;
        Bytes bytes;
        ProtocolError error;
        std::vector<std::string> handlers;  // after the keep-alive in front
    } cases[] = {
        {"bad marker", Hex("03 01 09 00 00"), ProtocolError::BadMarker, {}},
        {"length 1500", Hex("01 01 09 DC 05"), ProtocolError::LengthTooLarge, {}},
        {"bad batch item after a good one",
         Hex("01 01 14 19 00 02 00 0A 00 09 00 05 00 00 00 02 01 02 00 78 79 06 00 00 00 03 02 00 00 7A"),
         ProtocolError::BadBatch, {"OnReceiveBatchItem"}},
        {"batch item past the payload", Hex("01 01 14 0C 00 01 00 0A 00 05 00 00 00 02 01 02 00"),
         ProtocolError::BadBatch, {}},
        {"batch size table past the payload", Hex("01 01 14 04 00 02 00 08 00"), ProtocolError::BadBatch, {}},
        {"1/22 checksum", badSum, ProtocolError::BadChecksum, {}},
        {"1/22 data past the payload", umLong, ProtocolError::BadUserMessage, {}},
        {"1/23 data past the payload", exLong, ProtocolError::BadUserMessage, {}},
        {"1/81 inner altered", checked, ProtocolError::BadChecksum, {}},
        {"1/81 nested too deep", deep, ProtocolError::EnvelopeTooDeep, {}},
        {"1/67 inner longer than decrypted", lyingInner, ProtocolError::BadEnvelope, {}},
        {"1/69 data past the payload", Concat({Hex("01 01 45 14 00"), Zeros(10), Hex("01 00"), Zeros(8)}),
         ProtocolError::BadFieldLength, {}},
        {"1/17 texts past the payload", Hex("01 01 11 09 00 00 00 00 00 00 01 00 00 00"),
         ProtocolError::BadFieldLength, {}},
        {"2/81 texts past the payload", Hex("01 02 51 03 00 01 01 41"), ProtocolError::BadFieldLength, {}},
        {"1/70 text past the payload", Concat({Hex("01 01 46 18 00"), Zeros(22), Hex("01 00")}),
         ProtocolError::BadFieldLength, {}},
        {"1/72 text past the payload", Concat({Hex("01 01 48 12 00"), Zeros(16), Hex("01 00")}),
         ProtocolError::BadFieldLength, {}},
        {"1/52 text past the payload", Concat({Hex("01 01 34 12 00"), Zeros(16), Hex("01 00")}),
         ProtocolError::BadFieldLength, {}},
        {"1/71 data past the payload", Hex("01 01 47 0C 00 01 00 00 00 01 00 00 00 01 00 00 00"),
         ProtocolError::BadFieldLength, {}},
        {"fragment of another total", otherTotal, ProtocolError::BadFragment, {}},
        {"fragment count wrong", badCount, ProtocolError::BadFragment, {}},
        {"fragment index past the count", badIndex, ProtocolError::BadFragment, {}},
    };
    for (const auto& c : cases) {
        CRecordingProtocol p;
        // An open reassembly and a kept remainder before the bad frame.
        p.OnReceiveData(frags[0].data(), static_cast<uint32_t>(frags[0].size()), 0, 0, 0, 0);
        ASSERT_TRUE(p.HasOpenReassembly());
        // The keep-alive in front shows that earlier packets of the same read are still
        // dispatched. The two bytes behind are the start of a next packet and tell whether the
        // stream went on.
        Bytes chunk = Concat({ka, c.bytes, Hex("01 01")});
        p.OnReceiveData(chunk.data(), static_cast<uint32_t>(chunk.size()), 0, 0, 0, 0);
        EXPECT_EQ(p.errors, std::vector<ProtocolError>{c.error}) << c.what;
        std::vector<std::string> names{"OnReceiveKeepAlive"};
        names.insert(names.end(), c.handlers.begin(), c.handlers.end());
        EXPECT_EQ(p.Names(), names) << c.what;
        // Even an error that has nothing to do with fragments closes the open reassembly, so
        // pieces arriving after it cannot be joined to those from before.
        EXPECT_FALSE(p.HasOpenReassembly()) << c.what;
        EXPECT_EQ(p.LastProtocolError(), c.error) << c.what;
        // Framing errors drop the rest of the chunk; errors inside a packet
        // keep the stream going (the two trailing bytes are kept).
        bool framing = c.error == ProtocolError::BadMarker || c.error == ProtocolError::LengthTooLarge;
        // An error inside a packet leaves its outer length trustworthy for finding the next
        // packet, so the 2 trailing bytes are kept as a remainder. With a bad marker or length the
        // next boundary is unknown, and nothing is kept.
        EXPECT_EQ(p.RemainderLength(), framing ? 0u : 2u) << c.what;
    }
}

TEST(ProtocolBaseErrors, DirectDispatchChecksTheHeaderAgainstTheBytes)
{
    CRecordingProtocol p;
    // The header promises 5 payload bytes and the buffer ends after the header. In OnReceiveData
    // this is normal and means waiting for more; in DispatchPack, which takes one whole packet, it
    // is an error.
    p.DispatchPack(Hex("01 01 09 05 00").data(), 5, 0, 0, 0, 0);
    EXPECT_EQ(p.errors, std::vector<ProtocolError>{ProtocolError::Truncated});
    // Empties the recorded errors, so the checks below speak for the next two calls alone.
    p.Clear();
    // Too short for a header: ignored, not reported as Truncated. A null pointer is treated the
    // same way, whatever length comes with it.
    p.DispatchPack(Hex("01 01 09 00").data(), 4, 0, 0, 0, 0);
    p.DispatchPack(nullptr, 10, 0, 0, 0, 0);
    EXPECT_TRUE(p.errors.empty());
    EXPECT_TRUE(p.calls.empty());
}

TEST(ProtocolBaseErrors, ResetRecvStateDropsRemainderAndReassembly)
{
    auto frags = FragmentsOfUserMessage(2400);
    CRecordingProtocol p;
    p.OnReceiveData(frags[0].data(), static_cast<uint32_t>(frags[0].size()), 0, 0, 0, 0);
    // 100 of the fragment's 1215 bytes are kept as a remainder while the first fragment's
    // reassembly is open, so both parts of the receive state are in use before the reset.
    p.OnReceiveData(frags[1].data(), 100, 0, 0, 0, 0);
    EXPECT_TRUE(p.HasOpenReassembly());
    EXPECT_EQ(p.RemainderLength(), 100u);
    p.ResetRecvState();
    EXPECT_FALSE(p.HasOpenReassembly());
    EXPECT_EQ(p.RemainderLength(), 0u);
    // The rest of the second fragment now reads as garbage.
    p.OnReceiveData(frags[1].data() + 100, static_cast<uint32_t>(frags[1].size() - 100), 0, 0, 0, 0);
    // The bytes from 100 on are message data and do not start with the marker 1. The first wrong
    // byte ends the read, so there is one error and not one for each byte.
    EXPECT_EQ(p.errors.size(), 1u);
    EXPECT_TRUE(p.calls.empty());
}

TEST(ProtocolBaseErrors, ProtocolErrorsGoToTheLogWhenOneIsSet)
{
    CDebugInfo log;
    std::vector<std::string> lines;
    log.SetLogSink(
        [](uint32_t, uint32_t, uint32_t, const char* text, void* user) {
            static_cast<std::vector<std::string>*>(user)->push_back(text);
            return 0;
        },
        &lines);
    CRecordingProtocol p;
    // Without a log the error is still raised but has nowhere to be written. The object goes on
    // working, so the same one can be given a log and made to fail again.
    p.OnReceiveData(Hex("02 01 09 00 00").data(), 5, 0, 0, 0, 0);
    EXPECT_TRUE(lines.empty());
    p.SetDebugInfo(&log);
    p.OnReceiveData(Hex("01 01 09 DC 05").data(), 5, 0, 0, 0, 0);
    ASSERT_EQ(lines.size(), 1u);
    // The second error alone is logged, and its text names the length limit; the bad marker from
    // before the log was set is not made up for.
    EXPECT_NE(lines[0].find("OnProtocolError\tlength 1500 or more"), std::string::npos) << lines[0];
}

}  // namespace

TEST(ProtocolBaseSend, DirectChannelBuildersWriteTheHandWrittenBytes)
{
    using B = std::function<int(uint8_t**, uint32_t*)>;
    // The expected bytes have no address or port of their own to check, since build forms just
    // make a packet and send nothing. In 4/85 the 01 after the two ids is written by the builder
    // itself and is not among the arguments; in 4/87 a zero address and port make the request and
    // real ones the answer.
    const struct {
        const char* name;
        B build;
        Bytes bytes;
    } rows[] = {
        {"4/81 probe", [](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildP2PProbe(7, 0x11223344, 9, 0xA0B0C0D0, pp, pl); },
         Hex("01 04 51 10 00 07 00 00 00 44 33 22 11 09 00 00 00 D0 C0 B0 A0")},
        {"4/82 reply", [](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildP2PProbeReply(7, 9, 1, 0x01020304, pp, pl); },
         Hex("01 04 52 0D 00 07 00 00 00 09 00 00 00 01 04 03 02 01")},
        {"4/85 confirm", [](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildP2PProbeConfirm(7, 9, 25, pp, pl); },
         Hex("01 04 55 0D 00 07 00 00 00 09 00 00 00 01 19 00 00 00")},
        {"4/84 state", [](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildP2PStateReport(7, 1, 2, 3, 0x7F000001, 0x1234, 40, pp, pl); },
         Hex("01 04 54 17 00 07 00 00 00 01 00 00 00 02 00 00 00 03 01 00 00 7F 34 12 28 00 00 00")},
        {"4/86 delay", [](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildP2PDelayReport(7, 1, 2, 300, pp, pl); },
         Hex("01 04 56 11 00 07 00 00 00 01 00 00 00 02 00 00 00 00 2C 01 00 00")},
        {"4/87 request", [](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildP2PLogin(1, 2, 0, 0, pp, pl); },
         Hex("01 04 57 0E 00 01 00 00 00 02 00 00 00 00 00 00 00 00 00")},
        {"4/87 answer", [](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildP2PLogin(1, 2, 0xC0A80001, 0x5000, pp, pl); },
         Hex("01 04 57 0E 00 01 00 00 00 02 00 00 00 01 00 A8 C0 00 50")},
        {"4/88 welcome", [](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildP2PWelcome(5, "hi", pp, pl); },
         Hex("01 04 58 06 00 05 00 00 00 68 69")},
    };
    // Built also checks the result code and releases the packet, so a row needs just the call and
    // its bytes.
    for (const auto& row : rows) EXPECT_EQ(Built(row.build), row.bytes) << row.name;

    const std::string welcome = "welcome login derodud user";
    Bytes w = Built([&](uint8_t** pp, uint32_t* pl) { return CProtocolBase::BuildP2PWelcome(5, welcome.c_str(), pp, pl); });
    // 5 header bytes, the u32 value and 26 characters. The text goes without a closing zero, so
    // its length follows from the payload length: 35 - 9 = 26.
    EXPECT_EQ(w.size(), 35u);
    const std::string longText(1024, 'x');
    uint8_t* p = nullptr;
    uint32_t n = 0;
    // A text of 1024 characters is refused with 0.
    EXPECT_EQ(CProtocolBase::BuildP2PWelcome(5, longText.c_str(), &p, &n), 0);
    // A missing out pointer is refused before anything is written through it.
    EXPECT_EQ(CProtocolBase::BuildP2PProbe(1, 2, 3, 4, nullptr, &n), 0);
}
