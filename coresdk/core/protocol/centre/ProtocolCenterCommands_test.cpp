// System commands of the protocol centre against recording stand-ins: remote
// debug by wParam, where commands are taken from, subscriptions, record
// results, media information and remote video parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/testsupport/temp_dir.h"
#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/protocol/centre/testsupport/RecordingPeers.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/SubscriptHelper.h"
#include "coresdk/core/room/UserExtraInfo.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pctest::CapturingLog;
using pctest::CRecordingPCMRecord;
using pctest::CRecordingPeers;

// Builds command packets with the protocol's own packet builder, hands them to a real protocol
// centre as if they had come from a chosen socket, and compares the outcome with expected text. A
// single recording peer object stands behind most of the centre's links, so calls to different
// services land in one ordered list and packets sent back are kept as bytes. The room tables,
// extra information and subscription helper are real objects whose state is read directly. Tests
// that walk a table clear the peer before each case, since otherwise the calls of earlier cases
// would be compared as well.
constexpr uint32_t kLocal = 1001;
constexpr uint32_t kAgent = 2002;
// The source id that the cases use for the server's own commands. The log prints it through a
// signed format, so it shows up as -1 in the expected log line of command 14.
constexpr uint32_t kServer = 0xFFFFFFFFu;

// Returns a copy the caller owns, so a test can cut or overwrite the packet freely. The data
// length is passed in 16 bits, so the data has to stay below 65536 bytes.
Bytes Command(uint32_t src, uint32_t dst, uint16_t command, uint32_t wParam, uint32_t lParam,
              const Bytes& data = {})
{
    uint8_t* p = nullptr;
    uint32_t n = 0;
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    // Empty data is passed as a null pointer with length 0.
    EXPECT_EQ(CProtocolBase::BuildUserDefine(src, dst, command, wParam, lParam, static_cast<uint16_t>(data.size()),
                                             data.empty() ? nullptr : data.data(), &p, &n),
              1);
    // The bytes are copied before the release, as the builder's buffer must not be read after it.
    Bytes out(p, p + n);
    CProtocolBase::ReleasePackBuf(p);
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The three origins differ in socket, kind and address. Socket 7 of UserChannel is the one the
// fixture's address lookup resolves to kAgent, while socket 6 of StrayUdp resolves to no user.
enum class From { ServerLink, UserChannel, StrayUdp };

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        room.InitTables(4);
        room.SetSiteUser(kLocal, 0);
        room.SetSiteUser(kAgent, 1);
        peers.localUserId = kLocal;
        // The lookup goes by the socket alone and ignores address and port, so the number has to
        // stay in step with the 7 that Feed passes for UserChannel.
        peers.userByAddr = [](int sock, uint32_t, uint32_t) { return sock == 7 ? kAgent : 0xFFFFFFFFu; };
        // Only indexes 1 and 3 get a path. That is why wParam 33 and 35 send a file in the table
        // below, while 34, which falls on index 2, does nothing.
        pcm.paths[1] = "/tmp/mic.pcm";
        pcm.paths[3] = "/tmp/playback.pcm";
        // Six links share the same peer object, which is what gives one common order of calls
        // across services.
        ProtocolCenterLinks links;
        links.control = &peers;
        links.network = &peers;
        links.transfer = &peers;
        links.services = &peers;
        links.media = &peers;
        links.callbacks = &peers;
        links.roomStatus = &room;
        links.extraInfo = &extra;
        links.subscripts = &subs;
        links.pcmRecord = &pcm;
        links.log = &log.log;
        centre.SetLinks(links);
    }
    // Delivers one whole packet directly to the centre, with no network and no thread between, so
    // the effects can be checked as soon as it returns.
    void Feed(const Bytes& p, From from = From::ServerLink)
    {
        switch (from) {
        case From::ServerLink:
            centre.OnReceiveItem(5, NET_KIND_SERVER_LINK, 0x7F000001, 8906, p.data(), static_cast<uint32_t>(p.size()));
            break;
        case From::UserChannel:
            centre.OnReceiveItem(7, NET_KIND_USER_TCP, 0x7F000002, 7000, p.data(), static_cast<uint32_t>(p.size()));
            break;
        case From::StrayUdp:
            centre.OnReceiveItem(6, NET_KIND_LOCAL_UDP, 0x7F000009, 4444, p.data(), static_cast<uint32_t>(p.size()));
            break;
        }
    }
    // The one command sent, as (src, dst, command, wParam, lParam).
    std::vector<uint32_t> Answer()
    {
        auto sent = peers.sent();
        // The last field ends at byte 25 (21 + 4). Anything but exactly one sent packet of at
        // least that size gives an empty vector, so a comparison with five values fails instead of
        // reading past the end.
        if (sent.size() != 1 || sent[0].bytes.size() < 25) return {};
        const uint8_t* b = sent[0].bytes.data();
        // The source is at 5, the target at 9 and the command at 13 in two bytes. Bytes 15 and 16
        // hold the data length and are skipped here, then follow wParam at 17 and lParam at 21.
        return {ReadU32(b + 5), ReadU32(b + 9), ReadU16(b + 13), ReadU32(b + 17), ReadU32(b + 21)};
    }

    CapturingLog log;
    CRecordingPeers peers;
    // Takes a reference to peers, so it has to be declared after it.
    CRecordingPCMRecord pcm{peers};
    CRoomStatus room;
    CUserExtraInfoMgr extra;
    CSubscriptHelper subs;
    // Declared last and so destroyed first, while the objects its links point to still exist.
    CProtocolCenter centre;
};

std::string LogPath() { return plat::test::ProcessTempDir() + "protocol_centre_core.log"; }

// The expected calls for each wParam, written out by hand so that the test does not repeat the
// centre's own logic. The user 2002 in the file transfers is the sender of the request, and the 3
// in the later cases is the lParam the test sends.
std::vector<std::string> RemoteDebugEffect(uint32_t w)
{
    auto buf = [](int i, int on) { return "Buffer[0].SetDebugSwitch(" + std::to_string(i) + "," + std::to_string(on) + ")"; };
    auto med = [](int i, int on) { return "Media.SetDebugSwitch(" + std::to_string(i) + "," + std::to_string(on) + ")"; };
    switch (w) {
    case 1: return {"TransFile(2002," + LogPath() + ")"};
    case 3: return {"DumpLocalStatus()"};
    // Switches off 0 to 4 on both sides and the three dumps, in this order. Buffer switch 5 is not
    // in the list, so it keeps its state.
    case 4: return {buf(0, 0), buf(1, 0), buf(2, 0), buf(3, 0), buf(4, 0), med(0, 0), med(1, 0), med(2, 0), med(3, 0),
                    med(4, 0), "EnableDump(1,0)", "EnableDump(2,0)", "EnableDump(3,0)"};
    // Both values turn buffer switch 0 on. In this table only wParam 4 turns it off again.
    case 5: case 6: return {buf(0, 1)};
    // From 7 to 26 an odd value switches on and the next even one switches the same thing off. The
    // switch numbers do not follow the wParam: 7 goes to 3, 9 to 4, 11 to 1 and 13 to 2.
    case 7: return {buf(3, 1)};
    case 8: return {buf(3, 0)};
    case 9: return {buf(4, 1)};
    case 10: return {buf(4, 0)};
    case 11: return {buf(1, 1)};
    case 12: return {buf(1, 0)};
    case 13: return {buf(2, 1)};
    case 14: return {buf(2, 0)};
    case 15: return {med(0, 1)};
    case 16: return {med(0, 0)};
    case 17: return {med(2, 1)};
    case 18: return {med(2, 0)};
    case 19: return {med(1, 1)};
    case 20: return {med(1, 0)};
    case 21: return {med(3, 1)};
    case 22: return {med(3, 0)};
    case 23: return {med(4, 1)};
    case 24: return {med(4, 0)};
    case 25: return {buf(5, 1)};
    case 26: return {buf(5, 0)};
    // Maps 27, 28 and 29 to dumps 1, 2 and 3. The next case does the same for 30 to 32 with 29
    // subtracted, so 32 switches off dump 3.
    case 27: case 28: case 29: return {"EnableDump(" + std::to_string(w - 26) + ",1)"};
    case 30: case 31: case 32: return {"EnableDump(" + std::to_string(w - 29) + ",0)"};
    case 33: return {"TransFile(2002,/tmp/mic.pcm)"};
    case 35: return {"TransFile(2002,/tmp/playback.pcm)"};
    case 39: return {"MediaCoreOption(36,1)"};
    case 40: return {"MediaCoreOption(36,0)"};
    case 41: return {"TransFile(2002,/tmp/core38.pcm)", "TransFile(2002,/tmp/core39.pcm)", "TransFile(2002,/tmp/core40.pcm)"};
    case 42: return {"MediaCoreOption(37,42)"};
    // From 43 to 47 the value passed on is the request's lParam. The value for 42 is not the
    // lParam.
    case 43: return {"MediaCoreOption(34,3)"};
    case 44: return {"MediaCoreOption(13,3)"};
    case 45: return {"MediaCoreOption(15,3)"};
    case 46: return {"MediaCoreOption(23,3)"};
    case 47: return {"MediaCoreOption(11,3)"};
    default: return {};  // 0, 2, 34 (no path), 36 to 38, 48
    }
}

TEST_F(CommandTest, RemoteDebugByWParam)
{
    // Set before the loop because wParam 1 sends the log file, and the expected call names this
    // same path.
    log.log.SetLogFilePath(LogPath().c_str(), 0);
    for (uint32_t w = 0; w <= 48; ++w) {
        peers.clear();
        Feed(Command(kAgent, kLocal, 1, w, 3));
        EXPECT_EQ(peers.calls(), RemoteDebugEffect(w)) << "wParam " << w;
    }
    // Requests without an effect are logged too, which the two ends of the range show. The count
    // also matches parts of a line, so a text ending in wParam:4 would take in 40 to 48 as well.
    EXPECT_EQ(log.count("Receive Remote Debug Command, SrcUserId:2002, wParam:0"), 1u);
    EXPECT_EQ(log.count("Receive Remote Debug Command, SrcUserId:2002, wParam:48"), 1u);
    // wParam 4 leaves switch 5 as it was.
    Feed(Command(kAgent, kLocal, 1, 25, 0));
    Feed(Command(kAgent, kLocal, 1, 4, 0));
    EXPECT_TRUE(peers.bufferSwitches[5]);
}

// Needs a real file, since deleting one leaves no call in the peer's list. For the same reason 36
// to 38 count as having no effect in the table above.
TEST_F(CommandTest, RemoteDebugDeletesDumpFiles)
{
    const std::string path = plat::test::ProcessTempDir() + "dump_mic.pcm";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("pcm", f);
    fclose(f);
    pcm.paths[1] = path;
    Feed(Command(kAgent, kLocal, 1, 36, 0));
    EXPECT_EQ(fopen(path.c_str(), "r"), nullptr);
}

TEST_F(CommandTest, CommandsCountOnlyOnTheServerLink)
{
    // Each of these has a visible effect when it comes over the server link, as the other tests
    // show, so an empty call list here means it was refused and not merely unknown.
    const std::vector<Bytes> commands = {
        Command(kAgent, kLocal, 1, 5, 0), Command(kServer, kLocal, 2, 9, 0), Command(kServer, kLocal, 3, 0, 1),
        Command(kServer, kLocal, 20, 1, 0), Command(kAgent, kLocal, 7, 6, 0), Command(kAgent, kLocal, 9, 77, 0),
        Command(kServer, kLocal, 5, 4, 1)};
    for (From from : {From::UserChannel, From::StrayUdp}) {
        for (const Bytes& c : commands) Feed(c, from);
    }
    EXPECT_TRUE(peers.calls().empty());
    EXPECT_TRUE(peers.sent().empty());
    EXPECT_EQ(room.IsRecvVideo(kAgent, kLocal), 0);
    // Seven commands from two origins make 14 refusals, each of which has to leave a line in the
    // log.
    EXPECT_GE(log.count("taken only on the server link"), 14u);
    // Every remote debug request from a direct channel or a stray address.
    log.log.SetLogFilePath(LogPath().c_str(), 0);
    for (From from : {From::UserChannel, From::StrayUdp}) {
        for (uint32_t w = 0; w <= 48; ++w) Feed(Command(kAgent, kLocal, 1, w, 3), from);
    }
    EXPECT_TRUE(peers.calls().empty());
    for (bool on : peers.bufferSwitches) EXPECT_FALSE(on);
}

// Source 0 counts as the server just as 0xFFFFFFFF does, as the first record case shows. Command 3
// takes its value from lParam. Command 20 takes its value from wParam and reduces it to 0 or 1, so
// 5 arrives as 1.
TEST_F(CommandTest, ServerStateCommandsOnlyFromTheServer)
{
    struct Case {
        Bytes pack;
        std::string call;
    };
    const Bytes rot(16, 0x0A);
    const Case cases[] = {
        {Command(kServer, kLocal, 2, 9, 0), "SetLastErrorCode(9)"},
        {Command(0, kLocal, 3, 0, 1), "SetServerRecord(1)"},
        {Command(kServer, kLocal, 3, 0, 0), "SetServerRecord(0)"},
        {Command(kServer, kLocal, 15, 0, 0, rot), "SetCameraRotation(0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a)"},
        {Command(kServer, kLocal, 20, 5, 0), "SetOptionBit(32768,1)"},
        {Command(kServer, kLocal, 20, 0, 0), "SetOptionBit(32768,0)"},
    };
    for (const Case& c : cases) {
        peers.clear();
        Feed(c.pack);
        EXPECT_EQ(peers.calls(), std::vector<std::string>{c.call}) << c.call;
        // The same from a user the server relayed it for does nothing.
        Bytes fromUser = c.pack;
        // Only the source at offset 5 changes. The packet still comes over the server link, so it
        // is the source check alone that refuses it.
        WriteU32(fromUser.data() + 5, kAgent);
        peers.clear();
        Feed(fromUser);
        EXPECT_TRUE(peers.calls().empty()) << c.call;
    }
}

// In wParam, 2 asks for video and 4 for audio. The answer is -1 when neither is asked for, 23 when
// the stream was not yet subscribed and 0 when it was. With both bits set the video state decides:
// audio off and video on gives 0 for wParam 6, although audio is switched on. A request does not
// clear a subscription that already exists.
TEST_F(CommandTest, SubscriptionRequests)
{
    struct Case {
        bool priorAudio, priorVideo;
        uint32_t wParam;
        int32_t result;
        bool audioAfter, videoAfter;
    };
    // Prior (audio, video) x wParam 0, 2, 4, 6: the answer and the pair afterwards.
    const Case cases[] = {
        {false, false, 0, -1, false, false}, {false, false, 2, 23, false, true}, {false, false, 4, 23, true, false},
        {false, false, 6, 23, true, true},   {true, false, 0, -1, true, false},  {true, false, 2, 23, true, true},
        {true, false, 4, 0, true, false},    {true, false, 6, 23, true, true},   {false, true, 0, -1, false, true},
        {false, true, 2, 0, false, true},    {false, true, 4, 23, true, true},   {false, true, 6, 0, true, true},
        {true, true, 0, -1, true, true},     {true, true, 2, 0, true, true},     {true, true, 4, 0, true, true},
        {true, true, 6, 0, true, true},
    };
    for (const Case& c : cases) {
        // Both flags are set anew for each case because the case before may have changed them. The
        // requester comes first and the user whose stream is wanted second.
        room.SetRecvAudio(kAgent, kLocal, c.priorAudio);
        room.SetRecvVideo(kAgent, kLocal, c.priorVideo);
        peers.clear();
        Feed(Command(kAgent, kLocal, 7, c.wParam, 41));
        // The answer swaps source and target, carries the result in wParam and returns lParam
        // raised by one, 41 becoming 42.
        EXPECT_EQ(Answer(), (std::vector<uint32_t>{kLocal, kAgent, 8, static_cast<uint32_t>(c.result), 42}))
            << c.wParam << " " << c.priorAudio << c.priorVideo;
        EXPECT_EQ(room.IsRecvAudio(kAgent, kLocal) != 0, c.audioAfter);
        EXPECT_EQ(room.IsRecvVideo(kAgent, kLocal) != 0, c.videoAfter);
    }
    // For another user: not answered, nothing set.
    peers.clear();
    Feed(Command(kAgent, 3003, 7, 6, 41));
    EXPECT_TRUE(peers.sent().empty());
}

TEST_F(CommandTest, EchoAndSubscriptionResult)
{
    Feed(Command(kAgent, kLocal, 9, 77, 5));
    auto a = Answer();
    // Stops here when there was no single answer, since the lines below index into the vector.
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0], kLocal);
    EXPECT_EQ(a[1], kAgent);
    EXPECT_EQ(a[2], 9u);
    EXPECT_EQ(a[3], 77u);
    peers.clear();
    Feed(Command(kAgent, 3003, 9, 77, 5));
    EXPECT_TRUE(peers.sent().empty());
    // The result line goes to the subscription log only once it is set up.
    Feed(Command(kAgent, kLocal, 8, 23, 42));
    EXPECT_EQ(log.count("Subscript result"), 0u);
    subs.SetDebugInfo(&log.log);
    Feed(Command(kAgent, kLocal, 8, 23, 42));
    EXPECT_EQ(log.count("Subscript result: src(2002), tar(1001), error(23), ttl(42)"), 1u);
}

TEST_F(CommandTest, RecordResults)
{
    // Lays out a record by hand: the user at 0, numbers at 4 to 19, the file name from 32 and an
    // optional text from 232. The text is written only when the record has room for it.
    auto record = [](size_t size, uint32_t flags) {
        Bytes d(size, 0);
        WriteU32(d.data(), kAgent);
        WriteU32(d.data() + 4, 12);
        WriteU32(d.data() + 8, flags);
        WriteU32(d.data() + 12, 3);
        WriteU32(d.data() + 16, 99);
        std::memcpy(d.data() + 32, "rec.mp4", 7);
        if (size > 236) std::memcpy(d.data() + 232, "note", 4);
        return d;
    };
    // One byte short of the 232 that the fixed part takes, so no callback follows. At exactly 232
    // it is accepted with an empty text.
    Feed(Command(kServer, kLocal, 12, 0, 0, record(231, 0x4000)));
    EXPECT_TRUE(peers.calls().empty());
    Feed(Command(kServer, kLocal, 12, 0, 0, record(232, 0x4000)));
    Feed(Command(kServer, kLocal, 12, 0, 0, record(240, 0x1)));
    // The 99 stored at offset 16 is passed on with flag 0x4000 (16384 in the text) but reported as
    // 0 with flag 1.
    EXPECT_EQ(peers.calls(), (std::vector<std::string>{"OnRecordSnapShotCallBack(2002,99,rec.mp4,12,16384,3,)",
                                                        "OnRecordSnapShotCallBack(2002,0,rec.mp4,12,1,3,note)"}));
}

TEST_F(CommandTest, OtherCommandsReachTheirServices)
{
    Feed(Command(kServer, kLocal, 5, 4, 1));
    Feed(Command(kServer, kLocal, 17, 1, 8));
    Feed(Command(kAgent, kLocal, 19, 0, 0, {0xAB}));
    // The answer is reported with lParam first: 55 identifies the query and 3 is its result.
    Feed(Command(kServer, kLocal, 22, 3, 55, {0xCD}));
    // A query answer in a user's name completes nothing.
    Feed(Command(kAgent, kLocal, 22, 0, 56, {0xEF}));
    // Neither 24 nor 14 shows up in the expected calls. For 14 the log line checked below is the
    // sign that it arrived.
    Feed(Command(kServer, kLocal, 24, 1, 1, {0x01}));
    Feed(Command(kServer, kLocal, 14, 1, 2));
    EXPECT_EQ(peers.calls(), (std::vector<std::string>{"OnFriendStatusChange(4,1)", "ResendUserControlFlags(1,8)",
                                                        "OnReceiveObjectPacket(2002,ab)", "OnSyncAnswer(55,3,cd)"}));
    EXPECT_EQ(log.count("OnReceiveUserDefine(dwSrcUserId:-1, dwTarUserId:1001, dwCommand:14, wParam:1, lParam:2, "
                        "dwBufSize:0)"),
              1u);
    EXPECT_EQ(log.count("Drop 1/69 command 22 from user 2002: only the server sends it"), 1u);
}

TEST_F(CommandTest, MediaInformationChange)
{
    // One codec is given as a number and the other as a string. Both are read as numbers, as the
    // stored text shows.
    const std::string first = "{\"VCodec\":5,\"ACodec\":\"7\"}";
    Feed(Command(kAgent, kLocal, 23, 0, 0, Text(first)));
    EXPECT_EQ(peers.calls(), (std::vector<std::string>{"SetEncoderReinit()", "OnUserMediaInfoChange(2002,5,7)"}));
    auto stored = extra.FindText(kAgent, 6);
    ASSERT_TRUE(stored.has_value());
    // What is stored is not the received text but a rewritten one, with keys in alphabetical order
    // and the missing Flags filled in as 0.
    EXPECT_EQ(*stored, "{\n   \"ACodec\" : 7,\n   \"Flags\" : 0,\n   \"VCodec\" : 5\n}\n");
    EXPECT_EQ(log.count("On receive user(2002) media info change notify, vcodec:0x5(reinit:1), acodec:0x7"), 1u);
    // The same video codec again: no re-initialisation.
    peers.clear();
    peers.encoderReinit = false;
    Feed(Command(kAgent, kLocal, 23, 0, 0, Text("{\"VCodec\":5,\"ACodec\":9}")));
    EXPECT_EQ(peers.calls(), std::vector<std::string>{"OnUserMediaInfoChange(2002,5,9)"});
    // For another user: stored, nothing else.
    peers.clear();
    Feed(Command(kAgent, 3003, 23, 0, 0, Text("{\"VCodec\":1}")));
    EXPECT_TRUE(peers.calls().empty());
    EXPECT_NE(extra.FindText(kAgent, 6)->find("\"VCodec\" : 1"), std::string::npos);
    // A zero byte before the end, or no JSON: ignored.
    Bytes withZero = Text("{\"VCodec\":2}");
    // The zero lands inside the text and the data length covers it, so a reader that stopped at
    // the zero would see only the first three characters.
    withZero.insert(withZero.begin() + 3, 0);
    Feed(Command(kAgent, kLocal, 23, 0, 0, withZero));
    Feed(Command(kAgent, kLocal, 23, 0, 0, Text("nope")));
    EXPECT_TRUE(peers.calls().empty());
}

TEST_F(CommandTest, RemoteVideoParameters)
{
    // Lists the nine option calls in the order they have to come. Option 35 with value 1 is last,
    // after the eight parameters have been set.
    auto order = [](int32_t w, int32_t h, int32_t fps, int32_t gop, int32_t q, int32_t br, int32_t preset,
                    int32_t codec) {
        const int32_t v[] = {w, h, fps, gop, q, br, preset, codec, 1};
        const uint32_t codes[] = {38, 39, 33, 32, 31, 30, 34, 93, 35};
        std::vector<std::string> out;
        for (int i = 0; i < 9; ++i)
            out.push_back("SetLocalVideoOption(" + std::to_string(codes[i]) + "," + std::to_string(v[i]) + ")");
        return out;
    };
    struct Case {
        const char* json;
        uint32_t wParam;
        std::vector<std::string> calls;
    };
    // A field that is missing or not a number falls back to its default: 640 by 480, 15 frames,
    // gop 30, quality 3, bitrate 500, preset 2, codec 1. The string "800" is still read as a
    // number, while "wide" leaves the width at 640. With wParam 2 nothing is set at all.
    const Case cases[] = {
        {"{\"bitrate\":\"800\"}", 1, order(640, 480, 15, 30, 3, 800, 2, 1)},
        {"{\"width\":320,\"height\":240,\"framerate\":10,\"gopsize\":20,\"quality\":4,\"preset\":1,\"codecid\":2}", 1,
         order(320, 240, 10, 20, 4, 500, 1, 2)},
        {"{\"width\":\"wide\"}", 1, order(640, 480, 15, 30, 3, 500, 2, 1)},
        {"{\"bitrate\":800}", 2, {}},
        {"not json", 1, {}},
        {"", 1, {}},
    };
    for (const Case& c : cases) {
        peers.clear();
        Feed(Command(kServer, kLocal, 25, c.wParam, 0, Text(c.json)));
        EXPECT_EQ(peers.calls(), c.calls) << c.json;
    }
    // Three of the six cases set options, and only those write the line.
    EXPECT_EQ(log.count("Start remotely adjust video parameters!"), 3u);
}

// The two inner loops compare nothing. They pass when the centre gets through every damaged packet
// without a crash.
TEST_F(CommandTest, TruncatedAndInflatedCommands)
{
    Bytes record(240, 0);
    std::memcpy(record.data() + 32, "x", 1);
    const std::vector<Bytes> commands = {
        Command(kAgent, kLocal, 12, 0, 0, record),
        Command(kAgent, kLocal, 23, 0, 0, Text("{\"VCodec\":5}")),
        Command(kServer, kLocal, 25, 1, 0, Text("{\"bitrate\":800}")),
        Command(kServer, kLocal, 15, 0, 0, Bytes(16, 1)),
        Command(kAgent, kLocal, 22, 0, 0, Bytes(8, 2)),
    };
    for (const Bytes& full : commands) {
        for (size_t len = PACK_HEADER_LEN; len <= full.size(); ++len) {
            Bytes p(full.begin(), full.begin() + static_cast<long>(len));
            // The length in the header is set to the shortened size, so the frame agrees with
            // itself and the cut is left for the command handling to notice.
            WriteU16(p.data() + 3, static_cast<uint16_t>(len - PACK_HEADER_LEN));
            Feed(p);
        }
        // Moves a pair of 0xFF bytes over the fields one position at a time, up to offset 40 or
        // the end, so that each length and number is hit at some step.
        for (size_t at = PACK_HEADER_LEN; at + 1 < full.size() && at < 40; ++at) {
            Bytes p = full;
            p[at] = 0xFF;
            p[at + 1] = 0xFF;
            Feed(p);
        }
    }
    // A data length past the payload never reaches a handler.
    peers.clear();
    Bytes inflated = Command(kServer, kLocal, 22, 0, 0, Bytes(4, 2));
    // The packet carries 4 data bytes but now claims 5, the smallest excess there can be.
    WriteU16(inflated.data() + 15, 5);
    Feed(inflated);
    EXPECT_TRUE(peers.calls().empty());
}

}  // namespace
