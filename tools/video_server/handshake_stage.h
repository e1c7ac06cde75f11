// Server stage S1: the handshake (hello checked, challenge, answer checked,
// result, then the server's version and, as set, the server information that
// switches checksum mode on and a link-close reason), and the link tests a
// client sends, echoed. Keep-alives and link tests from the server are sent
// by tests through VideoServer::withLink. Fault modes make the server stay
// silent, refuse with an error code, report an old version or stop echoing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/video_server/video_server.h"

namespace videoserver {

enum class HandshakeFault {
    None,
    Silence,         // no answer to the hello
    ChallengeError,  // the challenge carries errorCode
    ResultError,     // the result carries errorCode
    OldVersion,      // the version sent is 4.0
    LinkTestStop,    // the client's link tests are not echoed
};

struct HandshakeOptions {
    HandshakeFault fault = HandshakeFault::None;
    int16_t errorCode = 0;
    uint32_t challenge = 0x2468ACE1u;
    uint32_t mainVersion = 6;
    uint32_t subVersion = 1;
    uint32_t buildTime = 1700000000u;
    bool checksumMode = false;  // a server information with bit 0x2 after the result
    int closeReason = -1;       // 0 and up: a link-close reason after the result
};

// The server's handshake packets, shared by every stage that answers a hello.
// The challenge (1/2): error, challenge value and the two values at 11 and 15.
std::vector<uint8_t> BuildChallenge(int16_t error, uint32_t challenge, uint32_t value3 = 0, uint32_t value4 = 0);
// The result (1/4) in its 26-byte form: error, and with a resume GUID flag bit 0
// and the GUID at 15; with shortError an error goes in the 2-byte form.
std::vector<uint8_t> BuildResult(int16_t error, const std::optional<GUID>& resumeGuid = std::nullopt,
                                 bool shortError = false);

// Errors of the result when the client's records are wrong.
constexpr int16_t HANDSHAKE_BAD_HELLO = 1;
constexpr int16_t HANDSHAKE_BAD_ANSWER = 2;

class HandshakeStage : public Stage {
public:
    explicit HandshakeStage(HandshakeOptions options = {}) : m_options(options) {}

    void onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack, uint32_t length,
                  int depth) override;

    // The link completed the handshake (a result 0 was sent).
    bool connected(int linkId);
    // Link tests of the client echoed on the link.
    int echoes(int linkId);

private:
    struct LinkState {
        bool challenged = false;
        bool connected = false;
        int echoes = 0;
    };
    void sendResult(CProtocolBase& link, int16_t error);

    HandshakeOptions m_options;
    std::mutex m_mutex;
    std::map<int, LinkState> m_links;
};

}  // namespace videoserver
