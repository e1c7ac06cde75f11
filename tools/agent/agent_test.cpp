// Two clients through the loopback server: the test's own and the agent
// process started with the server's port. Room entry, the member list, texts
// both ways, a private chat each way, a leave, and the agent killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/control/testsupport/RoomTestSupport.h"
#include "coresdk/core/room/DerOdudNotify.h"

extern char** environ;

namespace {

using namespace cctest;
using Notice = NoticeLog::Notice;

// The agent process and the lines it printed.
class Agent {
public:
    explicit Agent(const std::vector<std::string>& script)
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> args = {KUVO_AGENT_PATH, "--idle-ms", "15000"};
        args.insert(args.end(), script.begin(), script.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, KUVO_AGENT_PATH, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_fd = fds[0];
        m_reader = std::thread([this] { Read(); });
    }
    ~Agent()
    {
        Kill();
        if (m_reader.joinable()) m_reader.join();
        if (m_fd >= 0) close(m_fd);
    }
    bool Started() const { return m_pid > 0; }
    bool WaitLine(const std::string& line, std::chrono::milliseconds limit = 20s)
    {
        return WaitUntil([&] { return Has(line); }, limit);
    }
    bool Has(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& l : m_lines)
            if (l == line) return true;
        return false;
    }
    // The number of the agent's last "notice <msg> <w> N".
    std::string LastField(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it)
            if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
        return {};
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The exit code once it ended by itself.
    int Wait()
    {
        if (m_pid <= 0) return -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Kill()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    void Read()
    {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(m_fd, buf, sizeof(buf));
            if (n <= 0) return;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }
    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The texts the test's client receives.
class TextLog : public ICallbackDelivery {
public:
    void OnTextMessageCallBack(uint32_t from, uint32_t to, uint32_t secret, const char* text, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        texts.push_back({from, to, secret, std::string(text, length)});
    }
    void OnTransBufferCallBack(uint32_t, const uint8_t*, uint32_t) override {}
    void OnSDKFilterDataCallBack(const uint8_t*, uint32_t) override {}
    void OnRecordSnapShotCallBack(uint32_t, uint32_t, const char*, uint32_t, uint32_t, uint32_t, const char*) override
    {
    }
    struct Text {
        uint32_t from, to, secret;
        std::string bytes;
        bool operator==(const Text&) const = default;
    };
    std::vector<Text> All()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return texts;
    }

private:
    std::mutex m_mutex;
    std::vector<Text> texts;
};

// "你好，世界" in GB18030.
const std::string kChinese = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7";
const std::string kChineseHex = "c4e3bac3a3accac0bde7";

TEST(TwoClients, RoomTextAndPrivateChatWithTheAgentProcess)
{
    RoomServer s;
    ASSERT_TRUE(s.server->start());
    Client a;
    TextLog texts;
    a.cc.SetCallbackDelivery(&texts);
    a.Start();
    LogIn(a, s, 1);
    Enter(a, 7, 1);

    const std::string port = std::to_string(s.server->tcpPort());
    Agent agent({"connect:127.0.0.1:" + port, "login:user1002:pw", "wait:1226", "enter:7", "wait:1231",
                 "text:4294967295:1:" + kChineseHex, "wait:1245:1001", "echo:1001:0", "wait:1247:1001",
                 "private:1001", "wait:1246:1001", "exit:1001", "hold:300", "leave", "hold:300"});
    ASSERT_TRUE(agent.Started());

    // Both in one room: each hears the other, the agent counts two.
    ASSERT_TRUE(agent.WaitLine("notice 1231 2 7")) << ::testing::PrintToString(agent.Lines());
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_USERATROOM)[0], Notice(NOTIFYMSG_USERATROOM, 1002, 1));

    // Texts both ways, the secret flag kept, the Chinese text whole.
    ASSERT_TRUE(WaitUntil([&] { return !texts.All().empty(); }));
    EXPECT_EQ(texts.All()[0], (TextLog::Text{1002, 0xFFFFFFFFu, 1, kChinese}));
    ASSERT_EQ(a.cc.SendTextMessage(1002, 0, kChinese.data(), static_cast<uint32_t>(kChinese.size())), 0);
    EXPECT_TRUE(agent.WaitLine("text 1001 1002 0 " + kChineseHex)) << ::testing::PrintToString(agent.Lines());

    // a asks, the agent accepts: both private; a ends it.
    ASSERT_EQ(a.cc.PrivateChatRequest(1002), 0);
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_PRIVATEECHO));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_PRIVATEECHO)[0], Notice(NOTIFYMSG_PRIVATEECHO, 1002, 0));
    EXPECT_FALSE(agent.LastField("notice 1245 1001 ").empty());
    EXPECT_EQ(a.cc.GetChatMode(0xFFFFFFFFu), 1u);
    EXPECT_TRUE(agent.WaitLine("notice 1236 1002 1"));
    ASSERT_TRUE(WaitUntil([&] { return a.cc.GetChatMode(1002) == 1; }));
    ASSERT_EQ(a.cc.PrivateChatExit(1002), 0);
    EXPECT_TRUE(agent.WaitLine("notice 1247 1001 0"));

    // The agent asks, a accepts; the agent ends it.
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_PRIVATEREQUEST)) << ::testing::PrintToString(agent.Lines());
    const auto request = a.notices.Of(NOTIFYMSG_PRIVATEREQUEST)[0];
    EXPECT_EQ(std::get<1>(request), 1002);
    ASSERT_EQ(a.cc.PrivateChatEcho(1002, static_cast<uint32_t>(std::get<2>(request)), 0), 0);
    EXPECT_TRUE(agent.WaitLine("notice 1246 1001 0"));
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_PRIVATEEXIT, 2));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_PRIVATEEXIT).back(), Notice(NOTIFYMSG_PRIVATEEXIT, 1002, 0));

    // With policy 0 on both sides no direct channel started.
    EXPECT_EQ(a.cc.GetP2PConnectState(1002), 0u);

    // The agent leaves; its name still answers.
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM, 2));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_USERATROOM)[1], Notice(NOTIFYMSG_USERATROOM, 1002, 0));
    EXPECT_EQ(a.cc.GetUserName(1002), "user1002");
    EXPECT_EQ(agent.Wait(), 0) << ::testing::PrintToString(agent.Lines());
    EXPECT_TRUE(agent.Has("done"));

    // A second agent is killed in the room: the server's leave reaches a.
    Agent killed({"connect:127.0.0.1:" + port, "login:user1002:pw", "wait:1226", "enter:7", "wait:1231",
                  "hold:60000"});
    ASSERT_TRUE(killed.WaitLine("notice 1231 2 7")) << ::testing::PrintToString(killed.Lines());
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM, 3));
    killed.Kill();
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM, 4));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_USERATROOM)[3], Notice(NOTIFYMSG_USERATROOM, 1002, 0));
}

}  // namespace
