// Server stage for direct channels: every NAT port request (4/87) is answered
// on the link it came on, TCP or UDP, with the address and port it came from;
// no handshake is needed.
#pragma once

#include <atomic>

#include "tools/video_server/video_server.h"

namespace videoserver {

class NatPortStage : public Stage {
public:
    int answered() const { return m_answered.load(); }

    void onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack, uint32_t length,
                  int depth) override;

private:
    std::atomic<int> m_answered{0};
};

}  // namespace videoserver
