#include "tools/video_server/handshake_stage.h"

#include "coresdk/core/protocol/PacketFormat.h"

namespace videoserver {

namespace {
constexpr uint32_t kServerUser = 0xFFFFFFFFu;
}

void HandshakeStage::sendResult(CProtocolBase& link, int16_t error)
{
    uint8_t r[31] = {0};
    WritePackHeader(r, 1, SUBTYPE_CONNECT_RESULT, 26);
    WriteU16(r + 5, static_cast<uint16_t>(error));
    link.SendBuf(r, sizeof(r), 0, 0);
}

void HandshakeStage::onPacket(VideoServer&, int linkId, CProtocolBase& link, const uint8_t* pack, uint32_t length,
                              int)
{
    if (PackType(pack) != 1) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    LinkState& st = m_links[linkId];
    switch (PackSubType(pack)) {
    case SUBTYPE_CONNECT_REQUEST: {
        if (m_options.fault == HandshakeFault::Silence) return;
        const bool ok = length >= 17 && ReadU32(pack + 5) == HELLO_VALUE &&
                        ReadU32(pack + 13) == HelloCheckValue(ReadU32(pack + 5));
        uint8_t c[19] = {0};
        WritePackHeader(c, 1, SUBTYPE_CONNECT_CHALLENGE, 14);
        int16_t error = !ok ? HANDSHAKE_BAD_HELLO
                            : (m_options.fault == HandshakeFault::ChallengeError ? m_options.errorCode : 0);
        WriteU16(c + 5, static_cast<uint16_t>(error));
        WriteU32(c + 7, m_options.challenge);
        link.SendBuf(c, sizeof(c), 0, 0);
        st.challenged = error == 0;
        return;
    }
    case SUBTYPE_CONNECT_ANSWER: {
        if (!st.challenged) return;
        st.challenged = false;
        if (length < 9 || ReadU32(pack + 5) != ChallengeAnswer(m_options.challenge)) {
            sendResult(link, HANDSHAKE_BAD_ANSWER);
            return;
        }
        if (m_options.fault == HandshakeFault::ResultError) {
            sendResult(link, m_options.errorCode);
            return;
        }
        sendResult(link, 0);
        st.connected = true;
        uint8_t v[29] = {0};
        WritePackHeader(v, 1, 19, 24);
        WriteU32(v + 5, kServerUser);
        WriteU32(v + 9, m_options.fault == HandshakeFault::OldVersion ? 4 : m_options.mainVersion);
        WriteU32(v + 13, m_options.fault == HandshakeFault::OldVersion ? 0 : m_options.subVersion);
        WriteU32(v + 17, m_options.buildTime);
        WriteU32(v + 25, 0x20);
        link.SendBuf(v, sizeof(v), 0, 0);
        if (m_options.checksumMode) {
            uint8_t info[13] = {0};
            WritePackHeader(info, 1, 7, 8);
            info[9] = 0x2;
            link.SendBuf(info, sizeof(info), 0, 0);
        }
        if (m_options.closeReason >= 0) {
            uint8_t reason[6] = {0};
            WritePackHeader(reason, 1, 14, 1);
            reason[5] = static_cast<uint8_t>(m_options.closeReason);
            link.SendBuf(reason, sizeof(reason), 0, 0);
        }
        return;
    }
    case 65: {
        // Echoes of the server's own tests (sender -1) are not echoed again.
        if (length < 17 || ReadU32(pack + 5) == kServerUser) return;
        if (m_options.fault == HandshakeFault::LinkTestStop) return;
        link.SendLinkTest(ReadU32(pack + 5), ReadU32(pack + 9), ReadU32(pack + 13), 0, 0);
        ++st.echoes;
        return;
    }
    default: return;
    }
}

bool HandshakeStage::connected(int linkId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_links.find(linkId);
    return it != m_links.end() && it->second.connected;
}

int HandshakeStage::echoes(int linkId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_links.find(linkId);
    return it == m_links.end() ? 0 : it->second.echoes;
}

}  // namespace videoserver
