/*
 * Answers a 4/87 packet on its own link, repeating its words at 5 and 9 and adding the peer
 * address the server sees.
 */
#include "tools/video_server/nat_stage.h"

#include "coresdk/core/protocol/PacketFormat.h"

namespace videoserver {

void NatPortStage::onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack,
                            uint32_t length, int)
{
    if (length < 19 || PackType(pack) != 4 || PackSubType(pack) != 87) return;
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!server.peerLocked(linkId, &ip, &port)) return;
    uint8_t* answer = nullptr;
    uint32_t answerLen = 0;
    if (!CProtocolBase::BuildP2PLogin(ReadU32(pack + 5), ReadU32(pack + 9), ip, port, &answer, &answerLen)) return;
    ++m_answered;
    link.SendBuf(answer, answerLen, 0, 0);
    // The built answer belongs to this method, so it is released after sending.
    CProtocolBase::ReleasePackBuf(answer);
}

}  // namespace videoserver
