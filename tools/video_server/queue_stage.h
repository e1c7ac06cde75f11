// Server stage S3, queue service part: the areas, queues and agents a test
// sets up, kept by the client library's own service objects in their service
// role. Object packets (system command 19 to user 0) from a bound link are
// applied in the name of the link's user: its client-user object (whose
// arrival is answered with every area and event 401), control 401 and 402 to
// an area, 501 and 502 to a queue. Every answer is a command 19 from user 0
// to the user's link.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "coresdk/core/objects/ServiceQueueCenter.h"
#include "tools/video_server/video_server.h"

namespace videoserver {

class QueueStage : public Stage {
public:
    QueueStage();
    ~QueueStage() override;

    void bind(int linkId, uint32_t userId);
    // For the test's set-up before clients come; not while packets flow.
    CServiceQueueCenter& center() { return m_center; }
    // An agent takes the first waiting user of the queue (on the poll lock
    // through one of the server's links); false when nobody was taken.
    bool popFirstUser(VideoServer& server, int anyLinkId, uint32_t queueId);
    // Object packets applied so far.
    int applied();

    void onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack, uint32_t length,
                  int depth) override;

private:
    static int Send(uint32_t target, const uint8_t* pack, uint32_t length, void* context);
    void apply(uint32_t userId, const uint8_t* data, uint32_t length);

    std::mutex m_mutex;  // bindings, current server, count
    std::map<int, uint32_t> m_bindings;
    VideoServer* m_server = nullptr;  // set while the link lock is held
    int m_applied = 0;
    CServiceQueueCenter m_center;
};

}  // namespace videoserver
