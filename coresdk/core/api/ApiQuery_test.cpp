// The synchronous server query: local answers from the users' extra
// information, and the test server answering at once, late, too long, never
// or in another user's name.
#include <gtest/gtest.h>

#include <string>

#include "coresdk/core/api/testsupport/ServiceTestSupport.h"

namespace {

using namespace apitest;
using videoserver::QueryAnswer;

struct Answer {
    int32_t code;
    std::string text;
    uint32_t size;
};

Answer Query(uint32_t name, const std::string& param, uint32_t size = 64)
{
    std::string buffer(size, '#');
    uint32_t n = size;
    const int32_t code = QueryInfoFromServer(name, param.c_str(), 0, buffer.data(), &n, 7);
    return {code, code == 0 ? std::string(buffer.c_str()) : buffer, n};
}

class QueryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Start());
        LogIn(s, server);
        Enter(s, 5, 1);
        peer.Start();
        s.log.Attach();  // the second control centre took the log's sink
        cctest::LogIn(peer, server.rooms, 2);
        cctest::Enter(peer, 5, 2);
        ASSERT_TRUE(cctest::WaitUntil([&] { return s.cc.IsRoomUser(1002); }));
        link = server.rooms.LinkOf(1001);
        ASSERT_NE(link, 0);
    }
    size_t Heard() { return server.query->heard().size(); }

    FullServer server;
    StartedApi s;
    cctest::Client peer;
    int link = 0;
};

TEST_F(QueryTest, LocalAnswersAskNobody)
{
    ASSERT_TRUE(SendExtraInfo(server, link, 1002, 7, "{\"userstrid\": \"agent-7\"}"));
    ASSERT_TRUE(SendExtraInfo(server, link, 1001, 7, "{\"userstrid\": 88001}"));
    ASSERT_TRUE(cctest::WaitUntil([&] { return s.cc.ExtraInfo().Find(1001, 7).has_value(); }));
    ASSERT_TRUE(cctest::WaitUntil([&] { return s.cc.ExtraInfo().Find(1002, 1).has_value(); }));
    struct Row {
        uint32_t name;
        const char* param;
        const char* answer;
    };
    const Row rows[] = {
        {1, "user1002", "1002"},   // an online user's name
        {1, "user1001", "1001"},   // the local user's own name
        {2, "agent-7", "1002"},    // a string id
        {2, "88001", "1001"},      // a numeric string id
        {3, "1002", "agent-7"},
        {3, "1001", "88001"},      // a number written as text
    };
    for (const Row& r : rows) {
        const Answer a = Query(r.name, r.param);
        EXPECT_EQ(a.code, 0) << r.name << " " << r.param;
        EXPECT_EQ(a.text, r.answer) << r.name << " " << r.param;
        EXPECT_EQ(a.size, std::string(r.answer).size());
    }
    // A JSON text without the member: the empty answer.
    ASSERT_TRUE(SendExtraInfo(server, link, 1002, 7, "{\"other\": 1}"));
    ASSERT_TRUE(cctest::WaitUntil([&] { return s.cc.ExtraInfo().FindText(1002, 7).value_or("") == "{\"other\": 1}"; }));
    const Answer empty = Query(3, "1002");
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.size, 0u);
    // A local answer that does not fit: the size it needs.
    const Answer small = Query(3, "1001", 4);
    EXPECT_EQ(small.code, 21);
    EXPECT_EQ(small.size, 6u);
    EXPECT_EQ(small.text, "####");
    EXPECT_EQ(Heard(), 0u);
    EXPECT_EQ(s.log.count("Invoke\tQueryInfoFromServer(dwInfoName:3, lpInParam:1002, lpResult:agent-7, dwFlags:7) = 0"),
              1u);
}

TEST_F(QueryTest, ServerAnswers)
{
    // A miss of a local name goes to the server, as does every other name.
    server.query->setAnswer({QueryAnswer::When::AtOnce, 0, "answer-text", 0});
    Answer a = Query(1, "nobody");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.text, "answer-text");
    EXPECT_EQ(a.size, 11u);
    a = Query(9, "abc");
    EXPECT_EQ(a.text, "answer-text");
    auto heard = server.query->heard();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].sourceUserId, 1001u);
    EXPECT_EQ(heard[1].infoName, 9u);
    EXPECT_EQ(heard[1].data, "abc");
    EXPECT_EQ(heard[1].queryId, heard[0].queryId + 1);

    // The server's error code is the result.
    server.query->setAnswer({QueryAnswer::When::AtOnce, 305, "", 0});
    EXPECT_EQ(Query(9, "abc").code, 305);

    // Too long for the buffer: untouched, 21 and the size it needs.
    server.query->setAnswer({QueryAnswer::When::AtOnce, 0, std::string(100, 'z'), 0});
    a = Query(9, "abc", 16);
    EXPECT_EQ(a.code, 21);
    EXPECT_EQ(a.size, 101u);
    EXPECT_EQ(a.text, std::string(16, '#'));

    // An in-parameter one command cannot carry: refused before any wait.
    const size_t before = Heard();
    EXPECT_EQ(Query(9, std::string(1476, 'q')).code, 21);
    EXPECT_EQ(Heard(), before);
    EXPECT_EQ(Query(9, std::string(1475, 'q')).code, 21);  // sent; the answer is still too long
    EXPECT_EQ(Heard(), before + 1);
}

TEST_F(QueryTest, UnansweredLateAndForeignAnswers)
{
    // Never answered: 100 after the default time-out.
    server.query->setAnswer({QueryAnswer::When::Never, 0, "", 0});
    EXPECT_EQ(Query(9, "never").code, 100);
    EXPECT_EQ(s.cc.SyncObjects().GetCount(), 0u);

    g_CoreValues.SetIntOption(213, 200);
    // Late: the answer comes after the wait ended and is dropped.
    server.query->setAnswer({QueryAnswer::When::OnCall, 0, "late", 0});
    EXPECT_EQ(Query(9, "late").code, 100);
    ASSERT_TRUE(server.query->answerHeld(*server.rooms.server));
    // An answer in another user's name completes nothing.
    server.query->setAnswer({QueryAnswer::When::AtOnce, 0, "forged", 1002});
    EXPECT_EQ(Query(9, "forged").code, 100);
    // The next query gets its own answer.
    server.query->setAnswer({QueryAnswer::When::AtOnce, 0, "fresh", 0});
    const Answer a = Query(9, "fresh");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.text, "fresh");
    EXPECT_EQ(s.cc.SyncObjects().GetCount(), 0u);
}

TEST_F(QueryTest, RefusedArguments)
{
    char buffer[8];
    uint32_t n = sizeof(buffer);
    EXPECT_EQ(QueryInfoFromServer(9, nullptr, 0, buffer, &n, 0), 208);
    EXPECT_EQ(QueryInfoFromServer(9, "", 0, buffer, &n, 0), 208);
    EXPECT_EQ(QueryInfoFromServer(9, "x", 0, nullptr, &n, 0), 21);
    EXPECT_EQ(QueryInfoFromServer(9, "x", 0, buffer, nullptr, 0), 21);
    EXPECT_EQ(Heard(), 0u);
}

}  // namespace
