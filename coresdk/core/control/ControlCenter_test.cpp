// The control centre's records and tables: the version record, the LoginEx
// text, the log upload, the server information, the event switch's drops,
// the stream buffer map and the debug switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/room/LocalConfig.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "platform/device/device.h"

namespace {

using namespace cctest;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
using Notice = NoticeLog::Notice;

// The golden bytes hold the record's length in byte 0 (0x17 = 23), a flag word at offset 1
// (0x8009, low byte first) and the build time at offset 7, where 0x57504502 is stored as 02 45 50
// 57.
TEST(ControlRecords, VersionRecordGoldenInUtc)
{
    // The expected build time is a fixed number, so the zone is pinned to UTC; tzset makes the C
    // library read the changed TZ before the record is built.
    setenv("TZ", "UTC", 1);
    tzset();
    g_CoreValues.dwInitFlags = 0;
    EXPECT_EQ(CControlCenter::InitClientVersionInfo(), 0x57504502u);
    uint8_t r[CLIENT_VERSION_INFO_SIZE];
    g_CoreValues.GetClientVersion(r);
    const Bytes golden = {0x17, 0x09, 0x80, 0x00, 0x00, 0x01, 0x06, 0x02, 0x45, 0x50, 0x57,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(r, r + sizeof(r)), golden);
    // The device description repeats the version record's flag word at its offset 4, so the two
    // must change together.
    EXPECT_EQ(ReadU32(g_CoreValues.GetDeviceDescription().bytes + 4), 0x8009u);
    // The record is built from the init flags at the time of the call, so it has to be built again
    // after the flag changes. The client mark adds bit 0x2000: 0x8009 becomes 0xA009.
    g_CoreValues.dwInitFlags = INIT_FLAG_CLIENT_MARK;
    CControlCenter::InitClientVersionInfo();
    g_CoreValues.GetClientVersion(r);
    EXPECT_EQ(ReadU32(r + 1), 0xA009u);
    EXPECT_EQ(ReadU32(g_CoreValues.GetDeviceDescription().bytes), DEVICE_DESCRIPTION_SIZE);
    // The flags are process-wide, so they go back to 0 or later tests would start with the client
    // mark.
    g_CoreValues.dwInitFlags = 0;
}

TEST(ControlRecords, LoginExTextWithOrWithoutBraces)
{
    // The kept text is compared byte for byte: keys in alphabetical order, three spaces of indent,
    // a space on both sides of the colon and a final newline. The timestamp and userid are
    // numbers, the other values strings.
    const char* golden =
        "{\n"
        "   \"appGuid\" : \"11223344-5566-7788-99AA-BBCCDDEEFF00\",\n"
        "   \"nickname\" : \"nick\",\n"
        "   \"sigstr\" : \"sig\",\n"
        "   \"strparam\" : \"p\",\n"
        "   \"timestamp\" : 1700000000,\n"
        "   \"userid\" : 1001,\n"
        "   \"userstrid\" : \"u-1\"\n"
        "}\n";
    // Both spellings of the id must give the same text and the same application id, so a pair of
    // braces is stripped before the id is stored.
    for (const char* guid : {"11223344-5566-7788-99AA-BBCCDDEEFF00", "{11223344-5566-7788-99AA-BBCCDDEEFF00}"}) {
        SCOPED_TRACE(guid);
        CControlCenter cc;
        ASSERT_EQ(cc.LoginEx("nick", 1001, "u-1", guid, 1700000000, "sig", "p"), 0);
        EXPECT_EQ(cc.GetLoginExText(), golden);
        EXPECT_EQ(GuidToString(g_CoreValues.GetAppGuid()), "11223344-5566-7788-99AA-BBCCDDEEFF00");
    }
    CControlCenter cc;
    // An empty and a null nickname get the same refusal, 210, so the argument may be null.
    EXPECT_EQ(cc.LoginEx("", 1, "", "", 0, "", ""), ERR_NO_NICKNAME);
    EXPECT_EQ(cc.LoginEx(nullptr, 1, "", "", 0, "", ""), ERR_NO_NICKNAME);
    // A lone brace is no pair: kept as it is.
    ASSERT_EQ(cc.LoginEx("nick", 1, "", "{", 0, "", ""), 0);
    EXPECT_NE(cc.GetLoginExText().find("\"appGuid\" : \"{\""), std::string::npos);
    // Too long a ticket: refused, the kept one stays.
    const std::string before = cc.GetLoginExText();
    // The signature alone has 1500 characters, one more than LOGIN_EX_MAX_TEXT (1499), so the text
    // built around it cannot fit. The refusal has to come before the kept text is replaced.
    EXPECT_EQ(cc.LoginEx("nick", 1, "", "", 0, std::string(1500, 's').c_str(), ""), ERR_BAD_ARGUMENT);
    EXPECT_EQ(cc.GetLoginExText(), before);
}

TEST(ControlRecords, ServerInformationTable)
{
    // Each case starts from the server's default record and edits just the bytes it is about, so a
    // difference in the result comes from that edit.
    auto record = [](std::function<void(uint8_t*)> edit) {
        Bytes r = videoserver::LoginStage::DefaultServerInfo(5000);
        edit(r.data());
        return r;
    };
    // One row gives the record sent, the media centre calls expected in order, and what the
    // control centre keeps or publishes from it. An audio format that cannot be used drops the
    // audio call from the list and leaves the video call standing.
    struct Case {
        const char* name;
        Bytes record;
        Strings media;
        uint32_t keptMask;  // the word at 30 as kept
        uint32_t functionMask;
        uint32_t interval, timeout;
    };
    const uint32_t all = 0xFFFFFFFFu;
    const std::string audio = "Audio(1ch,16000,16bit,align 2,avg 32000,codec 10,rate 16000)";
    // Values out of range fall back instead of failing: frame rate 0 becomes 8, codec 28 becomes
    // 1, and the unknown size code 9 gives 176x144, the same as code 2.
    std::vector<Case> cases = {
        {"default", record([](uint8_t*) {}), {"Video(352x288,codec 1,fps 10,gop 30,q 3,rate 100000,preset 3)", audio},
         all, all, 5000, 20000},
        {"size code 2, frame rate 0, codec 28", record([](uint8_t* r) { r[6] = 2; r[11] = 0; r[17] = 28; }),
         {"Video(176x144,codec 1,fps 8,gop 30,q 3,rate 100000,preset 3)", audio}, all, all, 5000, 20000},
        {"size code 9", record([](uint8_t* r) { r[6] = 9; }),
         {"Video(176x144,codec 1,fps 10,gop 30,q 3,rate 100000,preset 3)", audio}, all, all, 5000, 20000},
        {"size code 0 and preset", record([](uint8_t* r) {
             // Size code 0 means the width and height are read from the words at 7 and 9, here 640
             // and 360. Flag 0x8000 goes with the preset byte at 42, so 5 replaces the usual 3.
             r[6] = 0;
             WriteU16(r + 7, 640);
             WriteU16(r + 9, 360);
             WriteU32(r + 2, 0x2000 | 0x8000);
             r[42] = 5;
         }),
         {"Video(640x360,codec 1,fps 10,gop 30,q 3,rate 100000,preset 5)", audio}, all, all, 5000, 20000},
        {"no function mask, bit 0x8", record([](uint8_t* r) {
             // With the flag word cleared, the mask 0x10 is kept as 0x18, bit 0x8 being added,
             // while the published function mask stays all ones.
             WriteU32(r + 2, 0);
             WriteU32(r + 30, 0x10);
         }),
         {"Video(352x288,codec 1,fps 10,gop 30,q 3,rate 100000,preset 3)", audio}, 0x18, all, 5000, 20000},
        {"mask with 0x400000 kept as sent", record([](uint8_t* r) { WriteU32(r + 30, 0x400001); }),
         {"Video(352x288,codec 1,fps 10,gop 30,q 3,rate 100000,preset 3)", audio}, 0x400001, 0x400001, 5000, 20000},
        {"link parameters", record([](uint8_t* r) {
             // Flag 0x80000 says that the words at 47 and 51 carry the link test interval and the
             // link time-out. The other rows end with 5000 and 20000.
             WriteU32(r + 2, 0x2000 | 0x80000);
             WriteU32(r + 47, 3000);
             WriteU32(r + 51, 9000);
         }),
         {"Video(352x288,codec 1,fps 10,gop 30,q 3,rate 100000,preset 3)", audio}, all, all, 3000, 9000},
        {"audio with 0 channels", record([](uint8_t* r) { r[23] = 0; }),
         {"Video(352x288,codec 1,fps 10,gop 30,q 3,rate 100000,preset 3)"}, all, all, 5000, 20000},
        {"audio of 12 bits", record([](uint8_t* r) { r[24] = 12; }),
         {"Video(352x288,codec 1,fps 10,gop 30,q 3,rate 100000,preset 3)"}, all, all, 5000, 20000},
        {"audio rate 0", record([](uint8_t* r) { WriteU32(r + 19, 0); }),
         {"Video(352x288,codec 1,fps 10,gop 30,q 3,rate 100000,preset 3)"}, all, all, 5000, 20000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new media recorder and control centre for each row keep the calls and link parameters
        // of one row out of the next.
        CRecordingMedia media;
        CControlCenter cc;
        cc.SetMediaCenter(&media);
        cc.OnReceiveServerInfo(k.record.data(), static_cast<uint32_t>(k.record.size()));
        EXPECT_EQ(media.calls(), k.media);
        const Bytes kept = cc.GetServerInfoRecord();
        EXPECT_EQ(ReadU32(kept.data() + 30), k.keptMask);
        EXPECT_EQ(g_CoreValues.dwFunctionMask.load(), k.functionMask);
        EXPECT_EQ(cc.GetLinkTestInterval(), k.interval);
        EXPECT_EQ(cc.GetLinkTimeout(), k.timeout);
        // Fields whose flag is not set do not keep what was sent: without 0x100000 the word at 55
        // is kept as 255, and without 0x4000 the buffer times at 34 are zeroed.
        if (!(ReadU32(k.record.data() + 2) & 0x100000)) {
            EXPECT_EQ(ReadU16(kept.data() + 55), 255);
        }
        if (!(ReadU32(k.record.data() + 2) & 0x4000)) {
            EXPECT_EQ(ReadU32(kept.data() + 34), 0u);
        }
    }
    // A record under 57 bytes is refused whole.
    CRecordingMedia media;
    CControlCenter cc;
    cc.SetMediaCenter(&media);
    Bytes shortRecord = record([](uint8_t*) {});
    // The buffer is full size and just the length argument is one short of 57, so the refusal must
    // rest on the length passed in. Neither the media centre nor the kept record may be touched.
    cc.OnReceiveServerInfo(shortRecord.data(), 56);
    EXPECT_TRUE(media.calls().empty());
    EXPECT_EQ(cc.GetServerInfoRecord(), Bytes(SERVER_INFO_SIZE, 0));
}

TEST(ControlRecords, IPv6OnlyNetworkNeedsAServerThatServesIt)
{
    for (bool serves : {false, true}) {
        SCOPED_TRACE(serves);
        Client c;
        // Addresses travel through the connect road as 32-bit values, so an IPv6 address is
        // represented by an id, which IsIPv6AddrId can tell from an IPv4 address.
        const uint32_t v6 = IPv6AddrToId("2001:db8::7");
        ASSERT_TRUE(IsIPv6AddrId(v6));
        c.cc.OnPreConnectionResult(0, 0x10, v6, 8906, 1, 0);
        Bytes r = videoserver::LoginStage::DefaultServerInfo(5000);
        // The default mask of all ones includes the IPv6 capability; 0x400000 alone lacks it.
        if (!serves) WriteU32(r.data() + 30, 0x400000);
        c.cc.OnReceiveServerInfo(r.data(), static_cast<uint32_t>(r.size()));
        if (serves) {
            EXPECT_TRUE(c.notices.All().empty());
            EXPECT_EQ(ReadU16(c.cc.GetServerInfoRecord().data()), 5000);
        } else {
            // The refusal shows as a link close notice with error 123 (ERR_IPV6_UNSUPPORTED). It
            // must happen before the record is stored or the media centre is set up, hence the two
            // checks that follow.
            EXPECT_EQ(c.notices.All(), (std::vector<Notice>{Notice(NOTIFYMSG_LINKCLOSE, -1, 123)}));
            EXPECT_EQ(c.cc.GetServerInfoRecord(), Bytes(SERVER_INFO_SIZE, 0));
            EXPECT_TRUE(c.media.calls().empty());
        }
    }
}

// A received-data event carrying a server information packet on the
// server link: whether it was handled shows in the kept record.
Bytes ServerInfoEvent(uint32_t lengthField)
{
    // The value 6000 in the record's first word is the marker the test looks for; an unfilled
    // record reads 0 there.
    Bytes info = videoserver::LoginStage::DefaultServerInfo(6000);
    Bytes pack(5 + info.size());
    // The packet is a 5-byte header for command 1/7 followed by the 57-byte record, 62 bytes
    // together. The length in the header counts the record without the header.
    WritePackHeader(pack.data(), 1, 7, static_cast<uint16_t>(info.size()));
    std::memcpy(pack.data() + 5, info.data(), info.size());
    Bytes ev(RECV_DATA_HEAD_LEN + pack.size(), 0);
    WriteU32(ev.data(), 5);
    WriteU32(ev.data() + 4, NET_SOCKET_TCP | NET_SOCKET_LOGINSERVER);
    // The length field is taken from the caller and not from the packet, so a case can claim 0 or
    // 63 bytes while 62 are there.
    WriteU32(ev.data() + 16, lengthField);
    std::memcpy(ev.data() + RECV_DATA_HEAD_LEN, pack.data(), pack.size());
    return ev;
}

TEST(ControlEvents, ReceivedDataIsDroppedWhenItMayNotBeRead)
{
    const uint32_t len = 5 + SERVER_INFO_SIZE;
    struct Case {
        const char* name;
        std::function<void(CControlCenter&)> state;
        Bytes event;
        bool handled;
    };
    const std::vector<Case> cases = {
        {"taken", [](CControlCenter&) {}, ServerInfoEvent(len), true},
        {"refused client", [](CControlCenter& cc) { cc.SetLinkCloseReason(3); }, ServerInfoEvent(len), false},
        {"length 0", [](CControlCenter&) {}, ServerInfoEvent(0), false},
        {"length past the data", [](CControlCenter&) {}, ServerInfoEvent(len + 1), false},
        {"head only", [](CControlCenter&) {}, Bytes(RECV_DATA_HEAD_LEN - 1, 0), false},
        {"released", [](CControlCenter& cc) { cc.Release(); }, ServerInfoEvent(len), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        c.Start();
        k.state(c.cc);
        // After Release the handler is called directly on the test's thread, so that its own check
        // of the release state is reached whatever the queue does with late events. The live cases
        // go through the queue to the engine thread.
        if (c.cc.IsReleasing()) {
            c.cc.OnAsyncMessage(CONTROL_EVENT_RECVDATA, 0, 0, 0, 0, 0, 0,
                                reinterpret_cast<const char*>(k.event.data()), static_cast<uint32_t>(k.event.size()));
        } else {
            c.cc.DeliverAsyncMessage(CONTROL_EVENT_RECVDATA, 0, 0, 0, 0, 0, 0, k.event.data(),
                                     static_cast<uint32_t>(k.event.size()));
            // An event without data follows the real one and must be dropped without reading its
            // pointer.
            c.cc.DeliverAsyncMessage(CONTROL_EVENT_RECVDATA, 0, 0, 0, 0, 0, 0, nullptr, 0);
        }
        // A drop gives no signal to wait for, so those cases watch the record for 200 ms and
        // expect no change, while the accepted case may take up to 5 s.
        const bool handled =
            WaitUntil([&] { return ReadU16(c.cc.GetServerInfoRecord().data()) == 6000; }, k.handled ? 5s : 200ms);
        EXPECT_EQ(handled, k.handled);
    }
}

TEST(ControlStreamBuffers, IndexesZeroToEightAndStopOutsideTheMapLock)
{
    Client c;
    std::vector<std::shared_ptr<CRecordingStreamBuffer>> made;
    std::mutex madeMutex;
    // The stop hook asks the map for index 1 and expects null. Release therefore has to empty the
    // map and let go of its mutex before it stops the managers; stopping under the mutex would
    // deadlock here.
    c.cc.SetStreamBufferFactory([&](uint32_t index) {
        auto b = std::make_shared<CRecordingStreamBuffer>(index);
        // A manager whose stop calls back into the map (its thread would).
        b->onStop = [&c] { EXPECT_EQ(c.cc.GetStreamBufferShared(1), nullptr); };
        std::lock_guard<std::mutex> lock(madeMutex);
        made.push_back(b);
        return b;
    });
    c.Start();
    for (uint32_t i = 0; i <= 8; ++i) EXPECT_NE(c.cc.GetStreamBufferShared(i), nullptr) << i;
    EXPECT_EQ(c.cc.GetStreamBufferShared(9), nullptr);
    EXPECT_EQ(c.cc.GetStreamBufferMgr(100), nullptr);
    // Asking twice for an index gives the same manager, which the count of 9 after 20-odd lookups
    // confirms: one each for 0 to 8 and none for 9 or 100.
    EXPECT_EQ(c.cc.GetStreamBufferShared(3), c.cc.GetStreamBufferShared(3));
    EXPECT_EQ(made.size(), 9u);
    EXPECT_EQ(c.cc.SetDebugSwitch(3, 1), 0);
    EXPECT_TRUE(made[0]->switches[0].load());
    uint8_t record[CLIENT_USER_RECORD_LEN] = {0};
    WriteU32(record, 1001);
    c.cc.OnLoginSystem(1001, 0, record);
    // A successful login has to pass the local user's id on to the managers that already exist,
    // not just to ones made later.
    for (const auto& b : made) EXPECT_EQ(b->localUser.load(), 1001u);
    // Released by hand so the managers can be inspected afterwards. This also has to precede the
    // end of the scope, because made is destroyed before c and the factory refers to it.
    c.cc.Release();
    for (const auto& b : made) {
        EXPECT_TRUE(b->cleared.load());
        EXPECT_TRUE(b->stopped.load());
    }
    // A released control centre must not make a new manager on request, although the factory is
    // still set.
    EXPECT_EQ(c.cc.GetStreamBufferShared(0), nullptr);
}

TEST(ControlStreamBuffers, DebugSwitchKinds)
{
    Client c;
    c.Start();
    EXPECT_EQ(c.cc.SetDebugSwitch(1, 1), 0);
    EXPECT_EQ(g_LocalConfig.bOutputAPIInvoke, 1);
    EXPECT_EQ(c.cc.SetDebugSwitch(2, 1), 0);
    EXPECT_EQ(g_LocalConfig.bOutputCallBackInvoke, 1);
    EXPECT_EQ(c.cc.SetDebugSwitch(4, 1), 0);
    EXPECT_EQ(g_LocalConfig.bOutputTransTask, 1);
    EXPECT_EQ(c.cc.SetDebugSwitch(5, 0), 0);
    EXPECT_EQ(g_LocalConfig.bOutputTransBuffer, 0);
    EXPECT_EQ(c.cc.SetDebugSwitch(3, 1), 0);  // no manager can be made: nothing
    EXPECT_EQ(c.cc.SetDebugSwitch(6, 1), 0);
    // Kind 7 is outside the known kinds and is answered with 20, whereas kind 6 is accepted with
    // 0.
    EXPECT_EQ(c.cc.SetDebugSwitch(7, 1), 20);
    // The switches live in the global configuration, so they are reset for the tests that follow.
    g_LocalConfig.Reset();
}

TEST(ControlLogUpload, LinesGoUpAsCommandElevenCutTo899)
{
    videoserver::LoginOptions lo;
    lo.serverInfo = videoserver::LoginStage::DefaultServerInfo(0);
    // Bit 0x10000 in the flag word is the server's permission to upload log lines. The word starts
    // at offset 2, low byte first, so the bit shows up as 0x01 in byte 4, which the wait below
    // checks.
    WriteU32(lo.serverInfo.data() + 2, 0x2000 | 0x10000);
    LoginServer s({}, lo);
    ASSERT_TRUE(s.Start());
    Client c;
    c.Start();
    // Not logged in, or an empty line: kept by the log.
    EXPECT_EQ(CControlCenter::OnLogLineUpload(4, 1, 2, "early", &c.cc), -1);
    ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
    c.cc.Login("user1001", "908172");
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM));
    ASSERT_TRUE(WaitUntil([&] { return c.cc.GetServerInfoRecord()[4] == 0x01; }));  // flag 0x10000 kept
    EXPECT_EQ(CControlCenter::OnLogLineUpload(4, 1, 2, "", &c.cc), -1);
    // The hook gets its control centre through the context pointer; a null one gives -1, the same
    // answer as for a line that was not sent.
    EXPECT_EQ(CControlCenter::OnLogLineUpload(4, 1, 2, "x", nullptr), -1);
    // The line has 1000 characters and is sent cut to LOG_UPLOAD_MAX_TEXT, so 101 are lost, yet
    // the hook still returns 0.
    const std::string line = "L" + std::string(999, 'z');
    EXPECT_EQ(CControlCenter::OnLogLineUpload(3, 1700000000, 250, line.c_str(), &c.cc), 0);
    const std::string expected = "cmd11 level=3 len=899 text=" + line.substr(0, 899);
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& d : s.login->decoded())
            if (d == expected) return true;
        return false;
    }));
}

TEST(ControlLogUpload, KeptWithoutTheServersFlag)
{
    LoginServer s;
    ASSERT_TRUE(s.Start());
    Client c;
    c.Start();
    ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
    c.cc.Login("user1001", "908172");
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM));
    // The login notice may come before the server information, so the test waits for the record;
    // otherwise the -1 below could just mean that the flags had not arrived.
    ASSERT_TRUE(WaitUntil([&] { return ReadU16(c.cc.GetServerInfoRecord().data()) != 0; }));
    EXPECT_EQ(CControlCenter::OnLogLineUpload(4, 1, 2, "line", &c.cc), -1);
    // The local option bit permits the upload by itself, even when the server's flag is missing.
    g_CoreValues.dwOptionFlags.fetch_or(CORE_OPTION_LOG_UPLOAD);
    EXPECT_EQ(CControlCenter::OnLogLineUpload(4, 1, 2, "line", &c.cc), 0);
    g_CoreValues.dwOptionFlags.fetch_and(~CORE_OPTION_LOG_UPLOAD);
}

}  // namespace

namespace {

TEST(ControlRecords, ResetKeepsOptionsSetBeforeTheStart)
{
    g_CoreValues.SetIntOption(14, 3);
    g_CoreValues.SetIntOption(43, 1);
    g_CoreValues.SetTextOption(DOVC_SO_CLOUD_APPGUID, "guid");
    g_CoreValues.dwOptionFlags = CORE_OPTION_SYSTEM_BELOW_6;
    // The values from here to the capture device differ from their start values, so a reset that
    // leaves one out is noticed: 3 must become 0, 55 become 0, true become false and 2 become -1.
    // The options set above must survive.
    g_CoreValues.dwP2PPolicy = 3;
    g_CoreValues.dwLastError = 55;
    g_CoreValues.bCongestion = true;
    g_CoreValues.nVideoCaptureDevice = 2;
    {
        Client c;
        c.Start();
        EXPECT_EQ(g_CoreValues.GetIntOption(14), 3);
        EXPECT_EQ(g_CoreValues.GetIntOption(43), 1);
        EXPECT_EQ(g_CoreValues.GetTextOption(DOVC_SO_CLOUD_APPGUID), "guid");
        EXPECT_EQ(g_CoreValues.dwOptionFlags.load(), CORE_OPTION_SYSTEM_BELOW_6);
        EXPECT_EQ(g_CoreValues.dwP2PPolicy.load(), 0u);  // no direct channels until asked for
        EXPECT_EQ(g_CoreValues.dwLastError.load(), 0u);
        EXPECT_FALSE(g_CoreValues.bCongestion.load());
        EXPECT_EQ(g_CoreValues.nVideoCaptureDevice.load(), -1);
        EXPECT_EQ(c.cc.GetLocalUserId(), 0xFFFFFFFFu);
        EXPECT_EQ(c.cc.GetLinkTimeout(), 20000u);
    }
    g_CoreValues.dwOptionFlags = 0;
}

TEST(ControlRecords, DeviceDescriptionCarriesTheModel)
{
    plat::Device::setModel("iPhone7,2");
    plat::Device::setSystemVersion("9.3");
    // The description is built from the device's present values. The model text starts at offset 8
    // and the system version at 72, which leaves 64 bytes for the model with its closing NUL.
    const DEVICE_DESCRIPTION d = g_CoreValues.GetDeviceDescription();
    EXPECT_EQ(ReadU32(d.bytes), DEVICE_DESCRIPTION_SIZE);
    EXPECT_STREQ(reinterpret_cast<const char*>(d.bytes + 8), "iPhone7,2");
    EXPECT_STREQ(reinterpret_cast<const char*>(d.bytes + 72), "9.3");
    plat::Device::reset();
}

}  // namespace

namespace {

TEST(ControlEvents, FailedLinkAndCongestion)
{
    VirtualTick::Install(5000);
    {
        // The inner scope destroys the client before the virtual clock is uninstalled, so its
        // engine thread does not see time jump from the virtual to the real clock.
        Client c;
        c.Start();
        std::this_thread::sleep_for(30ms);
        // A failed TCP connect: one connect notice 108, a reconnect scheduled.
        c.cc.DeliverAsyncMessage(CONTROL_EVENT_LINKCONNECT, 0, 7, 0, 0, 0, 0, nullptr, 0);
        // The same failure is delivered a second time; the application must still hear a single
        // connect notice. The pause further down gives a wrong second notice time to show up.
        c.cc.DeliverAsyncMessage(CONTROL_EVENT_LINKCONNECT, 0, 7, 0, 0, 0, 0, nullptr, 0);
        ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_CONNECT));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(c.notices.Of(NOTIFYMSG_CONNECT), (std::vector<Notice>{Notice(NOTIFYMSG_CONNECT, 0, 108)}));
        EXPECT_NE(c.cc.GetNextConnectTime(), 0xFFFFFFFFu);
        EXPECT_EQ(g_CoreValues.dwLastError.load(), 108u);
        // Congestion: on at once, off 20000 ms later.
        c.cc.DeliverAsyncMessage(CONTROL_EVENT_CONGESTION, 3, 9, 0, 0, 0, 0, nullptr, 0);
        ASSERT_TRUE(WaitUntil([&] { return c.cc.IsCongested(); }));
        // Time moves to 19000 ms after the congestion event, still inside the 20000 ms hold, and
        // then to 20100 ms, just past it. Congestion must be seen as on before the clock moves, or
        // the hold would start from the later time.
        VirtualTick::Now() += 19000;
        // The virtual clock moves at once, but the engine thread needs real time to run its tick
        // against the new value.
        std::this_thread::sleep_for(60ms);
        EXPECT_TRUE(c.cc.IsCongested());
        VirtualTick::Now() += 1100;
        EXPECT_TRUE(WaitUntil([&] { return !c.cc.IsCongested(); }, 2s));
    }
    VirtualTick::Uninstall();
}

TEST(ControlEvents, QueuedPacketGoesToTheServer)
{
    LoginServer s;
    ASSERT_TRUE(s.Start());
    Client c;
    c.Start();
    ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
    c.cc.Login("user1001", "908172");
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM));
    uint8_t* pack = nullptr;
    uint32_t n = 0;
    const uint8_t record[282] = {0};
    // BuildUserDefine allocates the packet and hands it to the caller, who gives it back with
    // ReleasePackBuf after the event is delivered.
    ASSERT_TRUE(CProtocolBase::BuildUserDefine(1001, 0, 14, 0, 0, sizeof(record), record, &pack, &n));
    c.cc.DeliverAsyncEvent(CONTROL_EVENT_SENDPACK, 0, 0, 0, pack, n, 1);
    CProtocolBase::ReleasePackBuf(pack);
    // The handshake's description and this one.
    EXPECT_TRUE(WaitUntil([&] {
        const auto d = s.login->decoded();
        // The handshake already sends one such packet, so finding a match would prove nothing; the
        // count has to reach 2.
        return std::count(d.begin(), d.end(), std::string("cmd14 len=282")) == 2;
    }));
}

}  // namespace
