// Server stage S3, synchronous query part: system command 21 to user 0 (a
// query: wParam the info name, lParam the query id, data the in-parameter)
// is answered with command 22 (wParam the result code, lParam the query id,
// data the answer) the way the test set it: at once, later on the test's
// call, or never. The answer may be sent in another user's name, which a
// client must not take.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/video_server/video_server.h"

namespace videoserver {

struct QueryAnswer {
    enum class When { AtOnce, OnCall, Never };
    When when = When::AtOnce;
    int32_t result = 0;
    std::string data;
    // The source the answer names (0: the server).
    uint32_t fromUserId = 0;
};

// A query the stage heard.
struct HeardQuery {
    int linkId = 0;
    uint32_t sourceUserId = 0;
    uint32_t infoName = 0;
    uint32_t queryId = 0;
    std::string data;
};

class QueryStage : public Stage {
public:
    // The answer for the queries from now on.
    void setAnswer(QueryAnswer answer);
    std::vector<HeardQuery> heard();
    // Sends the answer held back (When::OnCall) for the last query heard;
    // false when there is none or its link went.
    bool answerHeld(VideoServer& server);

    void onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack, uint32_t length,
                  int depth) override;

private:
    static void Send(CProtocolBase& link, const HeardQuery& q, const QueryAnswer& a);

    std::mutex m_mutex;
    QueryAnswer m_answer;
    std::vector<HeardQuery> m_heard;
    bool m_held = false;
};

}  // namespace videoserver
