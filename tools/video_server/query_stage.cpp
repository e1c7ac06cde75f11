/*
 * Records each query and answers it as the current setting says. A packet is checked, stored and,
 * for AtOnce, answered on the spot; for OnCall it is marked as held until answerHeld sends it. The
 * mutex guards the setting, the list and the mark, and is let go before sending.
 */
#include "tools/video_server/query_stage.h"

#include "coresdk/core/protocol/PacketFormat.h"

namespace videoserver {

namespace {
constexpr uint16_t kQueryCommand = 21;
constexpr uint16_t kAnswerCommand = 22;
constexpr uint32_t kCommandHead = 25;
}  // namespace

void QueryStage::setAnswer(QueryAnswer answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = std::move(answer);
}

std::vector<HeardQuery> QueryStage::heard()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heard;
}

void QueryStage::Send(CProtocolBase& link, const HeardQuery& q, const QueryAnswer& a)
{
    // The length field has 16 bits, so longer data is cut to 65535 bytes.
    const size_t n = a.data.size() < 0xFFFF ? a.data.size() : 0xFFFF;
    link.SendUserDefine(a.fromUserId, q.sourceUserId, kAnswerCommand, static_cast<uint32_t>(a.result), q.queryId,
                        static_cast<uint16_t>(n), reinterpret_cast<const uint8_t*>(a.data.data()));
}

bool QueryStage::answerHeld(VideoServer& server)
{
    HeardQuery q;
    QueryAnswer a;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_held || m_heard.empty()) return false;
        // Cleared before sending, so a second call returns false. The answer is the one set now,
        // not when the query came.
        m_held = false;
        q = m_heard.back();
        a = m_answer;
    }
    return server.withLink(q.linkId, [&](CProtocolBase& link) { Send(link, q, a); });
}

void QueryStage::onPacket(VideoServer&, int linkId, CProtocolBase& link, const uint8_t* pack, uint32_t length, int)
{
    if (PackType(pack) != 1 || PackSubType(pack) != 69 || length < kCommandHead) return;
    if (ReadU16(pack + 13) != kQueryCommand || ReadU32(pack + 9) != 0) return;
    const uint16_t dataLen = ReadU16(pack + 15);
    // With 10 bytes of data the packet must have at least 35.
    if (kCommandHead + dataLen > length) return;
    HeardQuery q;
    q.linkId = linkId;
    q.sourceUserId = ReadU32(pack + 5);
    q.infoName = ReadU32(pack + 17);
    q.queryId = ReadU32(pack + 21);
    q.data.assign(reinterpret_cast<const char*>(pack + kCommandHead), dataLen);
    QueryAnswer a;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_heard.push_back(q);
        a = m_answer;
        // A new query replaces the one held before.
        m_held = a.when == QueryAnswer::When::OnCall;
    }
    if (a.when == QueryAnswer::When::AtOnce) Send(link, q, a);
}

}  // namespace videoserver
