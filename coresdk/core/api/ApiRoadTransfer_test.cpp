// The application's road with texts and transfers: in the room with the agent
// process, a Chinese and an ASCII text reach it whole and its "verified"
// comes back as a text notification; a 300 KiB buffer and a 1 MiB file reach
// it with their parameters, task ids and the same sha256, and the sender's
// task reports 100; a buffer the agent sends back arrives whole. The agent's
// name is answered locally by the synchronous query.
#include <openssl/evp.h>

#include <fstream>
#include <string>

#include "coresdk/core/api/testsupport/ServiceTestSupport.h"

namespace {

using namespace apitest;
namespace K = DerOdudNotifyKey;

std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string Sha(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return Hex(std::string(reinterpret_cast<char*>(md), n));
}

std::string Pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed + (i >> 11)) & 0xFF);
    return s;
}

TEST_F(ApiRoad, TextsAndTransfersWithTheAgent)
{
    const std::string verified = "verified";
    const std::string folder = sandbox.Documents() + "agent/";
    StartServer();
    RunUpToRoom("127.0.0.1", server->server->tcpPort(),
                {"--folder", folder, "--idle-ms", "40000", "received:2", "text:1001:0:" + Hex(verified), "buffer:1001:7:8:5000",
                 "hold:3000"});
    if (HasFatalFailure()) return;
    MainThreadNotes texts;

    // "你好，世界" in GB18030, then an ASCII text, to the agent alone and to the room.
    const std::string chinese = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7";
    EXPECT_EQ(DOVC_SendTextMessage(1002, 0, chinese.c_str(), 0), 0);
    EXPECT_EQ(DOVC_SendTextMessage(-1, 0, "Hello, agent", 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return agent->HasPrefix("text 1001 1002 0 " + Hex(chinese)); }));
    EXPECT_TRUE(WaitUntil([&] { return agent->HasPrefix("text 1001 -1 0 " + Hex("Hello, agent")); }));

    // A total rate for the transfers, which each task gets its share of at once.
    const int32_t rate = 40000000;
    ASSERT_EQ(SetSDKOption(46, reinterpret_cast<const char*>(&rate), 4), 0);
    // The agent's name, answered from its extra information without asking the server.
    char id[16] = {0};
    uint32_t idSize = sizeof(id);
    EXPECT_EQ(QueryInfoFromServer(1, "user1002", 0, id, &idSize, 0), 0);
    EXPECT_STREQ(id, "1002");
    size_t queries = 0;
    for (const auto& e : server->server->trace())
        queries += e.kind == videoserver::TraceEntry::Kind::Packet && e.type == 1 && e.subType == 69 &&
                   e.bytes.size() >= 15 && ReadU16(e.bytes.data() + 13) == 21;
    EXPECT_EQ(queries, 0u);

    // The transfer blocks travel over UDP: the server relays those links too.
    ASSERT_TRUE(BindUdpLinks(*server, kRoom, 2));
    const std::string buffer = Pattern(300 * 1024, 1);
    const std::string file = Pattern(1024 * 1024, 2);
    const std::string path = sandbox.Documents() + "statement.pdf";
    std::ofstream(path, std::ios::binary) << file;
    uint32_t bufferTask = 0, fileTask = 0;
    ASSERT_EQ(DOVC_TransBufferEx(1002, reinterpret_cast<const uint8_t*>(buffer.data()),
                                 static_cast<uint32_t>(buffer.size()), 301, 302, 0, &bufferTask),
              0);
    ASSERT_EQ(TransFile(1002, path.c_str(), 401, 402, 0, &fileTask), 0);
    const std::string bufferLine = "recv buffer 1001 301 302 " + std::to_string(bufferTask) + " 307200 " + Sha(buffer);
    const std::string fileLine = "recv file 1001 401 402 " + std::to_string(fileTask) + " 1048576 " + Sha(file);
    EXPECT_TRUE(WaitUntil([&] { return agent->Has(bufferLine); }, 60s));
    EXPECT_TRUE(WaitUntil([&] { return agent->Has(fileLine); }, 60s));
    if (HasFailure())
        for (const auto& l : agent->Lines()) ADD_FAILURE() << l;
    // The sender's task reaches 100 with the receiver's last report.
    uint32_t progress = 0;
    EXPECT_TRUE(WaitUntil([&] {
        return DOVC_QueryTransTaskInfo(-1, static_cast<int32_t>(fileTask), 1, reinterpret_cast<char*>(&progress),
                                       4) == 0 &&
               progress == 100;
    })) << progress;

    // The agent's answer, as the application hears it.
    ASSERT_TRUE(texts.WaitFor(DERODUD_NOTIFYTYPE_TEXTMESSAGE));
    const plat::UserInfo t = texts.Of(DERODUD_NOTIFYTYPE_TEXTMESSAGE)[0];
    EXPECT_EQ(t.integer(K::FROMUSERID), 1002);
    EXPECT_EQ(t.integer(K::TOUSERID), 1001);
    EXPECT_EQ(t.string(K::MSGBUF), verified);
    // And a buffer of its own (byte i = (i * 7 + 3) & 0xFF).
    ASSERT_TRUE(texts.WaitFor(DERODUD_NOTIFYTYPE_TRANSBUFFEREX));
    const plat::UserInfo b = texts.Of(DERODUD_NOTIFYTYPE_TRANSBUFFEREX)[0];
    std::string expected(5000, '\0');
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    const auto got = b.bytes(K::BUF).value_or(plat::UserInfo::Bytes{});
    EXPECT_EQ(b.integer(K::USERID), 1002);
    EXPECT_EQ(b.integer(K::WPARAM), 7);
    EXPECT_EQ(b.integer(K::LPARAM), 8);
    EXPECT_EQ(std::string(got.begin(), got.end()), expected);
    EXPECT_TRUE(agent->HasPrefix("sent buffer " + std::to_string(b.integer(K::TASKID).value_or(-1)) + " " +
                                 Sha(expected)));
    FinishRoad();
}

}  // namespace
