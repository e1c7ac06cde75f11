// Server stage S2, login part: accounts (name and password, or a signed
// JSON ticket in user message 1200) answered with the login result 1/6, then
// the member's name (1/20 kind 1; kind 7 "userstrid" after a ticket) and the
// server information 1/7; UDP checks (4/1) answered with 4/2; link tests
// (1/65) and keep-alives (1/9) to every logged-in link at an interval. The packets a client sends
// around the login are decoded into a list tests read (1/10, 1/18, 1/19,
// 1/20, system commands 11 and 14). Fault modes: a silent or failing login,
// unanswered UDP checks, link tests stopped, a close reason then a close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/video_server/video_server.h"

namespace videoserver {

constexpr int16_t LOGIN_ERR_NO_USER = 203;
constexpr int16_t LOGIN_ERR_PASSWORD = 202;

struct LoginAccount {
    std::string password;
    uint32_t userId = 0;
};

struct LoginOptions {
    std::map<std::string, LoginAccount> accounts;
    bool silentLogin = false;     // no answer to a login
    int16_t forcedError = 0;      // every login fails with this
    bool udpCheckSilent = false;  // 4/1 unanswered
    // The 57-byte server information; empty: a default one. A zero UDP port
    // (its first two bytes) becomes the server's UDP port.
    std::vector<uint8_t> serverInfo;
    std::chrono::milliseconds linkTestInterval{200};
};

class LoginStage : public Stage {
public:
    explicit LoginStage(LoginOptions options = {});
    ~LoginStage() override;

    void onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack, uint32_t length,
                  int depth) override;

    // Ends the link-test thread; call before the server goes.
    void stop();
    void setLinkTestsStopped(bool stopped);
    void setSilentLogin(bool silent);
    // A 1/14 with the reason on the link, then the server closes it.
    bool closeWithReason(int linkId, uint8_t reason);
    // The link's logged-in user id, 0 for none.
    uint32_t userOf(int linkId);
    int loginRequests(int linkId);
    int linkTestsSent();
    // "1/18 ...", "cmd14 len=282", ... in the order received.
    std::vector<std::string> decoded();
    // The default server information record for a UDP port.
    static std::vector<uint8_t> DefaultServerInfo(uint16_t udpPort);

private:
    struct LinkState {
        uint32_t userId = 0;
        int loginRequests = 0;
    };
    void login(VideoServer& server, int linkId, CProtocolBase& link, const std::string& name,
               const std::string& password, const std::string& userStrId, uint32_t ticketUser, bool ticket);
    void note(std::string line);
    void tickerLoop();

    LoginOptions m_options;
    std::mutex m_mutex;
    std::map<int, LinkState> m_links;
    std::vector<std::string> m_decoded;
    std::atomic<VideoServer*> m_server{nullptr};
    std::atomic<bool> m_linkTestsStopped{false};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_linkTests{0};
    std::thread m_ticker;
    std::mutex m_tickerMutex;
};

}  // namespace videoserver
