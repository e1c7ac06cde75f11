/*
 * Checks the discovery records from outside: sizes, kind names, the JSON readers, the writers'
 * exact text and the log line. The reader tests preset or clear a record, run one reader and
 * compare both the return code and the fields, since a field that keeps its old value is as much
 * part of the contract as one that is written. The writer tests compare whole strings, so a change
 * in spacing or member order fails them. The log test captures its line through a sink and fixes
 * the time zone first.
 */
#include "coresdk/core/discovery/ServerInfo.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

// Its text form is 01234567-89AB-CDEF-0123-456789ABCDEF: the first two bytes of the array make the
// fourth group and the other six the last.
const GUID kGuid{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

TEST(ServerInfoRecords, SizesAndKindNames)
{
    EXPECT_EQ(sizeof(SERVER_INFO_STRUCT), 184u);
    EXPECT_EQ(sizeof(CONNECT_PARAM_STRUCT), 58u);
    EXPECT_EQ(sizeof(SERVER_ADDR_STRUCT), 72u);
    // Bits 1 and 4 are both set; the lower one decides the name.
    EXPECT_STREQ(GetServerTypeName(0x12), "doverozaruzizadi");
    EXPECT_STREQ(GetServerTypeName(0x10), "derodudcoreserver");
    EXPECT_STREQ(GetServerTypeName(0x1000), "vozivedazeradaz");
    // Bit 16 is the last entry of the name table; 0x20000 below is the first bit beyond it and
    // falls to the unknown text.
    EXPECT_STREQ(GetServerTypeName(0x10000), "derodudhtml5server");
    EXPECT_STREQ(GetServerTypeName(0), "unknow server(flags:0x0)");
    EXPECT_STREQ(GetServerTypeName(0x20000), "unknow server(flags:0x20000)");
}

// One member of a server-information text and what the record holds after it.
struct InfoCase {
    const char* name;
    const char* json;
    int result;
    // Receives the record after the reader has returned, also when the reader failed.
    std::function<void(const SERVER_INFO_STRUCT&)> check;
};

TEST(ServerInfoRecords, ReaderTable)
{
    // Rows whose name ends in "keeps" expect the preset value to survive. A string without digits
    // is different: it counts as a number and writes 0.
    const std::vector<InfoCase> cases = {
        {"number", R"({"ServerId": 42})", 0, [](const auto& r) { EXPECT_EQ(r.ServerId, 42u); }},
        {"numeric string", R"({"ServerId": "42"})", 0, [](const auto& r) { EXPECT_EQ(r.ServerId, 42u); }},
        {"text string", R"({"ServerId": "abc"})", 0, [](const auto& r) { EXPECT_EQ(r.ServerId, 0u); }},
        {"boolean keeps", R"({"ServerId": true})", 0, [](const auto& r) { EXPECT_EQ(r.ServerId, 7u); }},
        {"integral real", R"({"ServerId": 42.0})", 0, [](const auto& r) { EXPECT_EQ(r.ServerId, 42u); }},
        {"fractional real keeps", R"({"ServerId": 42.5})", 0, [](const auto& r) { EXPECT_EQ(r.ServerId, 7u); }},
        {"out of range keeps", R"({"ServerId": 3000000000})", 0, [](const auto& r) { EXPECT_EQ(r.ServerId, 7u); }},
        {"negative number", R"({"ServerId": -1})", 0, [](const auto& r) { EXPECT_EQ(r.ServerId, 0xFFFFFFFFu); }},
        {"huge string clamps", R"({"ServerId": "99999999999"})", 0,
         [](const auto& r) { EXPECT_EQ(r.ServerId, 0x7FFFFFFFu); }},
        {"string in ver keeps", R"({"ver": {"Main": "Main", "Sub": 3, "Develop": 70000}})", 0,
         [](const auto& r) {
             // Strings are not taken as numbers inside "ver", so the preset 9 stays.
             EXPECT_EQ(r.Main, 9);
             EXPECT_EQ(r.Sub, 3);
             // 70000 cut to 16 bits: 70000 - 65536.
             EXPECT_EQ(r.Develop, 4464);
         }},
        {"address list", R"({"LocalIpAddrList": ["10.0.0.1"]})", 0,
         [](const auto& r) {
             // Host order puts the first dotted part in the highest byte.
             EXPECT_EQ(r.LocalIpAddrList[0], 0x0A000001u);
             for (int i = 1; i < 5; ++i) EXPECT_EQ(r.LocalIpAddrList[i], 0u);
         }},
        {"address list past five", R"({"InternetIPAddrList": ["1.1.1.1","2.2.2.2",3,"4.4.4.4","5.5.5.5","6.6.6.6"]})",
         0,
         [](const auto& r) {
             EXPECT_EQ(r.InternetIPAddrList[0], 0x01010101u);
             // The third entry is the number 3, so its slot stays zero while the later addresses
             // keep their own positions.
             EXPECT_EQ(r.InternetIPAddrList[2], 0u);
             // The fifth address fills the last slot; the sixth is dropped and must not spill into
             // the fields after the list.
             EXPECT_EQ(r.InternetIPAddrList[4], 0x05050505u);
         }},
        {"bad NatIpAddr", R"({"NatIpAddr": "x"})", 0, [](const auto& r) { EXPECT_EQ(r.NatIpAddr, 0xFFFFFFFFu); }},
        {"out-of-range dotted", R"({"NatIpAddr": "256.1.1.1"})", 0,
         [](const auto& r) { EXPECT_EQ(r.NatIpAddr, 0xFFFFFFFFu); }},
        {"guids", R"({"serviceGuid": "01234567-89AB-CDEF-0123-456789ABCDEF", "machineGuid": 5})", 0,
         [](const auto& r) {
             EXPECT_EQ(r.serviceGuid, kGuid);
             // The member was the number 5, not a string, so the cleared GUID is left alone.
             EXPECT_TRUE(IsGuidNull(r.machineGuid));
         }},
        {"empty object", "{}", 0, [](const auto& r) { EXPECT_EQ(r.ServerId, 7u); }},
        {"array", "[]", 5, [](const auto& r) { EXPECT_EQ(r.dwSize, 184u); }},
        {"not JSON", "{not json", -1, [](const auto& r) { EXPECT_EQ(r.dwSize, 0u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each row keeps one case from affecting the next.
        SERVER_INFO_STRUCT r{};
        // Nonzero presets let a row tell a field that was kept from one that was overwritten with
        // 0.
        r.ServerId = 7;
        r.Main = 9;
        EXPECT_EQ(JsonToServerInfo(c.json, &r), c.result);
        // The size is stamped as soon as the text parses, so it is expected for result 5 as well
        // as 0.
        if (c.result != -1) {
            EXPECT_EQ(r.dwSize, 184u);
        }
        c.check(r);
    }
}

TEST(ServerInfoRecords, ConnectParamAndServerAddrReaders)
{
    CONNECT_PARAM_STRUCT p{};
    EXPECT_EQ(JsonToConnectParam(R"({"LinkTestTimeOutTime": 70000, "LBServerTimeOutTime": "1000", "Policy": 2})", &p),
              0);
    EXPECT_EQ(p.dwSize, 58u);
    // The number exceeds 16 bits and is cut, as with Develop in the table above.
    EXPECT_EQ(p.LinkTestTimeOutTime, 4464);
    EXPECT_EQ(p.LBServerTimeOutTime, 1000);
    EXPECT_EQ(p.Policy, 2);
    EXPECT_EQ(p.MaxConnectPerServer, 0);  // missing stays as cleared
    CONNECT_PARAM_STRUCT q{};
    EXPECT_EQ(JsonToConnectParam("x", &q), -1);
    EXPECT_EQ(q.dwSize, 0u);  // not JSON: unchanged
    // "[1]" is valid JSON, so parsing passes and the first member lookup on the array throws.
    EXPECT_EQ(JsonToConnectParam("[1]", &q), -1);
    EXPECT_EQ(q.dwSize, 58u);  // failed part way, after the size

    SERVER_ADDR_STRUCT a{};
    EXPECT_EQ(JsonToServerAddr(R"({"IpAddr": -1062731510, "dwPort": 8906, "TCP": 1, "AvgConnectTime": 5})", &a), 0);
    EXPECT_EQ(a.IpAddr, 0xC0A8010Au);  // 192.168.1.10
    EXPECT_EQ(a.Port, 0u);             // "dwPort" is not read
    EXPECT_EQ(a.TCP, 1u);
    // The text carries 5 for this member, but the reader does not look at it.
    EXPECT_EQ(a.AvgConnectTime, 0u);
    SERVER_ADDR_STRUCT b{};
    // SecureCode is given as a string to show that this reader also accepts numeric strings.
    EXPECT_EQ(JsonToServerAddr(R"({"Port": 8906, "SecureCode": "77"})", &b), 0);
    EXPECT_EQ(b.Port, 8906u);
    EXPECT_EQ(b.SecureCode, 77u);
    EXPECT_EQ(JsonToServerAddr("[]", &b), -1);
    EXPECT_EQ(JsonToServerAddr("", &b), -1);
}

TEST(ServerInfoRecords, WritersMatchGoldenTexts)
{
    char buf[1000];
    BuildGuidJsonString(kGuid, "appGuid", buf, sizeof(buf));
    EXPECT_STREQ(buf, "{\n   \"appGuid\" : \"01234567-89AB-CDEF-0123-456789ABCDEF\"\n}\n");
    char small[10];
    // The filler makes a missing terminator visible, since the comparison would run on into the z
    // characters.
    std::memset(small, 'z', sizeof(small));
    BuildGuidJsonString(kGuid, "appGuid", small, sizeof(small));
    // Nine characters fit in ten bytes: brace, newline, three spaces, quote and "app", then the
    // terminator.
    EXPECT_STREQ(small, "{\n   \"app");

    SERVER_ADDR_STRUCT a{};
    a.dwSize = 72;
    a.ServerId = 3;
    a.AppFlags = 0x80;
    a.SvrFlags = 0x10;
    // The top bit is set, so the writer must emit this as -2; the address below turns negative the
    // same way.
    a.SecureCode = 0xFFFFFFFE;
    a.IpAddr = 0xC0A8010A;
    a.Port = 8906;
    a.TCP = 1;
    a.AvgConnectTime = NO_CONNECT_TIME;
    char text[SERVER_ADDR_JSON_BUF_LEN] = {0};
    ServerAddrToJsonString(&a, text, sizeof(text));
    // Members come out sorted by name rather than in the order they were added, with capitals
    // before small letters, which puts dwPort and serviceGuid last. The unmeasured time appears as
    // -1.
    EXPECT_STREQ(text,
                 "{\n"
                 "   \"AppFlags\" : 128,\n"
                 "   \"AvgConnectTime\" : -1,\n"
                 "   \"Flags\" : 0,\n"
                 "   \"IpAddr\" : -1062731510,\n"
                 "   \"SecureCode\" : -2,\n"
                 "   \"ServerId\" : 3,\n"
                 "   \"SvrFlags\" : 16,\n"
                 "   \"TCP\" : 1,\n"
                 "   \"dwPort\" : 8906,\n"
                 "   \"serviceGuid\" : \"00000000-0000-0000-0000-000000000000\"\n"
                 "}\n");
    // Round trip of the address through the number form.
    SERVER_ADDR_STRUCT back{};
    // Both compared values have their top bit set, so this shows that the signed form restores the
    // exact u32 bits.
    ASSERT_EQ(JsonToServerAddr(text, &back), 0);
    EXPECT_EQ(back.IpAddr, a.IpAddr);
    EXPECT_EQ(back.SecureCode, a.SecureCode);
    // dwSize and the reserved bytes are not written.
    EXPECT_EQ(ServerAddrToJson(&a).size(), 10u);
}

// The user pointer must be the vector given to SetLogSink. The text is copied into a string, so
// the captured line does not depend on the logger's buffer.
int CaptureSink(uint32_t, uint32_t, uint32_t, const char* text, void* user)
{
    static_cast<std::vector<std::string>*>(user)->push_back(text);
    return 0;
}

TEST(ServerInfoRecords, LogLineInUtc)
{
    // LogServerInfo formats in local time, so the expected text holds only with a fixed zone.
    // tzset makes the new TZ value take effect for localtime_r.
    setenv("TZ", "UTC", 1);
    tzset();
    // Declared before the logger, so it is destroyed after it and the sink's pointer stays valid
    // for the logger's whole life.
    std::vector<std::string> lines;
    CDebugInfo log;
    log.SetLogSink(CaptureSink, &lines);
    SERVER_INFO_STRUCT info{};
    info.SvrFlags = 0x10;
    info.ServerId = 12;
    info.NatIpAddr = 0x7F000002;
    info.InternetTCPPort = 8906;
    info.InternetUDPPort = 8907;
    info.AppFlags = 0x80;
    info.BuildTime = 1700000000;  // 2023-11-14 22:13:20 UTC
    info.Main = 5;
    info.Sub = 2;
    info.Develop = 301;
    info.serviceGuid = kGuid;
    LogServerInfo(&info, &log);
    // The two calls with a null argument must add nothing, which the count of one line below
    // confirms.
    LogServerInfo(nullptr, &log);
    LogServerInfo(&info, nullptr);
    // ASSERT ends the test on a wrong count, before lines[0] could be read from an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "\tderodudcoreserver, id:12, ip:127.0.0.2(tcp:8906, udp:8907), OS:Windows, build Time:2023-11-14 "
              "22:13:20, version:5.2.301, serviceGuid:01234567-89AB-CDEF-0123-456789ABCDEF, "
              "machineGuid:00000000-0000-0000-0000-000000000000");
}

}  // namespace
