/*
 * Runs the server's half of the handshake as a small state machine for each link. A good hello
 * earns a challenge and sets challenged; a good answer uses that flag up, earns result 0 and sets
 * connected, and then the version, the optional server information and the optional close reason
 * follow in that order. Out-of-turn answers get no reply. The two Build functions keep no state
 * and only lay out bytes. Packet handling and the two queries share one mutex, so a query never
 * sees a half-handled packet.
 */
#include "tools/video_server/handshake_stage.h"

#include <cstring>

#include "coresdk/core/protocol/PacketFormat.h"

namespace videoserver {

namespace {
constexpr uint32_t kServerUser = 0xFFFFFFFFu;
}

std::vector<uint8_t> BuildChallenge(int16_t error, uint32_t challenge, uint32_t value3, uint32_t value4)
{
    // The 19 bytes are the 5-byte header plus the 14 payload bytes declared in it, so both numbers
    // must change together.
    std::vector<uint8_t> b(19, 0);
    WritePackHeader(b.data(), 1, SUBTYPE_CONNECT_CHALLENGE, 14);
    WriteU16(b.data() + 5, static_cast<uint16_t>(error));
    WriteU32(b.data() + 7, challenge);
    WriteU32(b.data() + 11, value3);
    WriteU32(b.data() + 15, value4);
    return b;
}

std::vector<uint8_t> BuildResult(int16_t error, const std::optional<GUID>& resumeGuid, bool shortError)
{
    // The short form applies to errors alone. A success with shortError set still goes out in the
    // 31-byte form, which has room for the flag and the GUID.
    if (error != 0 && shortError) {
        std::vector<uint8_t> b(7, 0);
        WritePackHeader(b.data(), 1, SUBTYPE_CONNECT_RESULT, 2);
        WriteU16(b.data() + 5, static_cast<uint16_t>(error));
        return b;
    }
    std::vector<uint8_t> b(31, 0);
    WritePackHeader(b.data(), 1, SUBTYPE_CONNECT_RESULT, 26);
    WriteU16(b.data() + 5, static_cast<uint16_t>(error));
    // A GUID given along with an error is left out, so the bytes after the error stay zero. When
    // it is written, its 16 bytes run from 15 to 30 and fill the pack to its end.
    if (error == 0 && resumeGuid) {
        WriteU32(b.data() + 7, 1u);
        std::memcpy(b.data() + 15, &*resumeGuid, sizeof(GUID));
    }
    return b;
}

void HandshakeStage::sendResult(CProtocolBase& link, int16_t error)
{
    const std::vector<uint8_t> r = BuildResult(error);
    link.SendBuf(r.data(), static_cast<uint32_t>(r.size()), 0, 0);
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
        // The length is tested first because the last read covers bytes 13 to 16; a shorter hello
        // counts as a bad one without being read.
        const bool ok = length >= 17 && ReadU32(pack + 5) == HELLO_VALUE &&
                        ReadU32(pack + 13) == HelloCheckValue(ReadU32(pack + 5));
        // A bad hello takes precedence over the ChallengeError fault, so its reply carries
        // HANDSHAKE_BAD_HELLO even when errorCode is set.
        int16_t error = !ok ? HANDSHAKE_BAD_HELLO
                            : (m_options.fault == HandshakeFault::ChallengeError ? m_options.errorCode : 0);
        const std::vector<uint8_t> c = BuildChallenge(error, m_options.challenge);
        link.SendBuf(c.data(), static_cast<uint32_t>(c.size()), 0, 0);
        // A refused hello also clears the flag left by an earlier good one.
        st.challenged = error == 0;
        return;
    }
    case SUBTYPE_CONNECT_ANSWER: {
        if (!st.challenged) return;
        // Cleared before the check, so each challenge allows one answer; after a wrong one the
        // client has to send a new hello.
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
    // A lookup with find leaves the map as it is, so asking about an unknown link gives false
    // without creating a state for it.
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
