// Server stages S2/S3, relay part: a test binds each link to a user id and a
// room (login and rooms come later); then text (3/1), buffers (3/2), user
// state (2/22), direct-channel exchanges (2/12), private chat (2/49), media control (3/97), transfers (3/113 to
// 3/118) and the system commands 7, 8, 9 and 23 (1/69) from a bound link go to
// the target's link, or to every other link of the room for target -1, with
// the source stamped with the sender's user id whatever the packet claims.
// Nothing goes back to the link it came from.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "tools/video_server/video_server.h"

namespace videoserver {

class RelayStage : public Stage {
public:
    void bind(int linkId, uint32_t userId, uint32_t roomId);
    // Packets relayed so far.
    int relayed();

    void onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack, uint32_t length,
                  int depth) override;

private:
    struct Binding {
        uint32_t userId;
        uint32_t roomId;
    };
    std::mutex m_mutex;
    std::map<int, Binding> m_bindings;
    int m_relayed = 0;
};

}  // namespace videoserver
