// Handlers of a user's direct channels: the server's network records and
// exchange messages, probes and their answers, and the NAT port answer.
#include <cstring>

#include "coresdk/core/network/ClientUser.h"
#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/runtime/Platform.h"

namespace {

// Any socket without the TCP flag counts as UDP.
uint32_t ChannelOf(uint32_t sockFlags) { return (sockFlags & NET_SOCKET_TCP) ? P2P_CHANNEL_TCP : P2P_CHANNEL_UDP; }

}  // namespace

// Returns null for a missing user table, for NO_USER_ID and for a user the table does not know, so
// callers must test the result. The object stays with the table and is not released here.
CClientUser* CProtocolCenter::ClientUser(uint32_t userId)
{
    if (m_Links.users == nullptr || userId == NO_USER_ID) return nullptr;
    return m_Links.users->GetClientUser(userId);
}

// A policy of zero forbids direct channels, and so does a missing user table.
bool CProtocolCenter::DirectChannelsAllowed()
{
    return m_Links.users != nullptr && m_Links.users->GetLocalP2PPolicy() != 0;
}

void CProtocolCenter::OnReceiveUserDeviceState(uint32_t userId, uint8_t deviceFlags)
{
    if (CClientUser* user = ClientUser(userId)) user->SetDeviceFlags(deviceFlags);
}

void CProtocolCenter::OnReceiveUserNetInfo(const uint8_t* pack)
{
    if (!FromServer(pack)) return;
    const uint32_t payload = PackPayloadLen(pack);
    const uint32_t count = ReadU16(pack + 9);
    // The size test comes first because payload - 6 is unsigned and would wrap to a huge number.
    // After it, a payload of 6 plus two records accepts a count of 2 and drops a count of 3.
    if (payload < 6 || count > (payload - 6) / sizeof(USER_NAT_RECORD)) {
        Drop(pack, "more network records than its packet holds");
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        USER_NAT_RECORD record;
        // Records lie packed from offset 11 with no alignment, so each is copied out before its
        // fields are read.
        std::memcpy(&record, pack + 11 + i * sizeof(USER_NAT_RECORD), sizeof(record));
        if (CClientUser* user = ClientUser(record.dwUserId)) user->SetNetInfo(record);
    }
}

void CProtocolCenter::OnReceiveP2PExchange(const uint8_t* pack)
{
    if (!FromServer(pack)) return;
    const uint32_t source = ReadU32(pack + 9), kind = ReadU32(pack + 17), channel = ReadU32(pack + 21);
    // A dump request uses neither channel nor user, so it is served before those are checked.
    if (kind == P2P_EXCHANGE_DUMP) {
        if (m_Links.control) m_Links.control->DumpLocalStatus();
        return;
    }
    if (channel > P2P_CHANNEL_TCP) {
        Drop(pack, "unknown channel");
        return;
    }
    CClientUser* user = ClientUser(source);
    if (user == nullptr) return;
    uint32_t ip = 0, port = 0;
    const uint32_t dataLen = ReadU16(pack + 29);
    // The address is optional. With fewer than six data bytes, ip and port stay 0 and the user
    // object is still told of the request or answer.
    if ((kind == P2P_EXCHANGE_REQUEST || kind == P2P_EXCHANGE_ANSWER) && dataLen >= 6) {
        // The data length is only what the packet claims. The port ends at offset 37, which is the
        // five-byte header plus 32 payload bytes, so the real length must reach that far.
        if (PackPayloadLen(pack) < 32) {
            Drop(pack, "address longer than its packet");
            return;
        }
        ip = ReadU32(pack + 31);
        port = ReadU16(pack + 35);
    }
    switch (kind) {
    case P2P_EXCHANGE_REQUEST:
        // Only a request depends on the local policy; answers, aborts, punches and closes are
        // passed on regardless.
        if (DirectChannelsAllowed()) user->OnPeerConnectRequest(channel, ip, port);
        break;
    case P2P_EXCHANGE_ANSWER: user->OnPeerConnectAnswer(channel, ip, port); break;
    case P2P_EXCHANGE_ABORT: user->OnPeerConnectAbort(channel); break;
    case P2P_EXCHANGE_PUNCH: user->OnPeerPunchRequest(channel); break;
    case P2P_EXCHANGE_CLOSED: user->SetP2PConnectState(channel, false, 0, 0, 0, -1); break;
    default: break;
    }
}

// First step of a three-way exchange: probe, reply, confirmation. A known user gets a reply even
// when refused, with 0 in place of 1, and the sender's tick is returned unchanged so that it can
// measure the round trip.
void CProtocolCenter::OnReceiveP2PProbe(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                        uint32_t sockFlags)
{
    const uint32_t room = ReadU32(pack + 5), sender = ReadU32(pack + 9), target = ReadU32(pack + 13);
    const uint32_t tick = ReadU32(pack + 17);
    CClientUser* user = ClientUser(sender);
    if (user == nullptr || m_Links.network == nullptr) return;
    const bool accepted = DirectChannelsAllowed() && target == LocalUserId();
    if (accepted) {
        user->ExtendConnectDeadline(ChannelOf(sockFlags));
        // Must happen for each accepted probe, because the confirmation handler takes a
        // confirmation only from an address noted here.
        user->NoteAcceptedReply(ip, port);
    }
    uint8_t* reply = nullptr;
    uint32_t len = 0;
    if (!BuildP2PProbeReply(room, LocalUserId(), accepted ? 1 : 0, tick, &reply, &len)) return;
    m_Links.network->QueueSendBuf(sock, reply, len, ROUTE_ANSWER_SIGNAL, ip, port);
    ReleasePackBuf(reply);
}

void CProtocolCenter::OnReceiveP2PProbeReply(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                             uint32_t sockFlags)
{
    const uint32_t room = ReadU32(pack + 5), replier = ReadU32(pack + 9), tick = ReadU32(pack + 14);
    // Byte 13 is the accepted mark written by the probe handler; a refusal ends the exchange here.
    if (pack[13] != 1 || m_Links.network == nullptr) return;
    CClientUser* user = ClientUser(replier);
    if (user == nullptr) return;
    const uint32_t channel = ChannelOf(sockFlags);
    // Only the answer to a probe this side sent for the user: over TCP on the
    // socket opened for it, over UDP from an address probed with that tick.
    if (channel == P2P_CHANNEL_TCP) {
        if (!(sockFlags & NET_SOCKET_USERNAT) || m_Links.network->GetSocketUserId(sock) != replier) {
            Drop(pack, "reply on a socket not opened for the user");
            return;
        }
    } else if (!user->IsProbeAnswer(ip, tick)) {
        Drop(pack, "reply to no probe of this side");
        return;
    }
    m_Links.network->SetSocketPeerAddr(sock, ip, port);
    // Half the round trip. Unsigned subtraction survives a wrap of the tick counter: sent at
    // 0xFFFFFFF0 and answered at 0x10 gives 32, so the delay is 16.
    const uint32_t delay = (GetTickCount() - tick) / 2;
    // This side counts as connected before the confirmation is built, so a failed build leaves the
    // channel up here.
    user->SetP2PConnectState(channel, true, ip, port, delay, sock);
    uint8_t* confirm = nullptr;
    uint32_t len = 0;
    if (!BuildP2PProbeConfirm(room, LocalUserId(), delay, &confirm, &len)) return;
    // The confirmation carries the measured delay, which the other side stores instead of
    // measuring its own.
    m_Links.network->QueueSendBuf(sock, confirm, len, ROUTE_ANSWER_SIGNAL, ip, port);
    ReleasePackBuf(confirm);
}

void CProtocolCenter::OnReceiveP2PProbeConfirm(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                               uint32_t sockFlags)
{
    const uint32_t sender = ReadU32(pack + 9), delay = ReadU32(pack + 14);
    if (pack[13] != 1 || m_Links.network == nullptr) return;
    CClientUser* user = ClientUser(sender);
    if (user == nullptr) return;
    // Only from an address this side answered with an accepted reply.
    if (!user->IsConfirmExpected(ip, port)) {
        Drop(pack, "confirmation from an address never answered");
        return;
    }
    const uint32_t channel = ChannelOf(sockFlags);
    m_Links.network->SetSocketPeerAddr(sock, ip, port);
    // A TCP socket is tied to the user only now that the sender has passed the address check. A
    // UDP socket's user id is left alone.
    if (channel == P2P_CHANNEL_TCP) m_Links.network->SetSocketUserId(sock, sender);
    user->SetP2PConnectState(channel, true, ip, port, delay, sock);
}

void CProtocolCenter::OnReceiveP2PLogin(const uint8_t* pack, uint32_t ip, uint32_t, int sock, uint32_t sockFlags)
{
    const uint32_t peer = ReadU32(pack + 9), address = ReadU32(pack + 13), mappedPort = ReadU16(pack + 17);
    CClientUser* user = ClientUser(peer);
    if (user == nullptr || m_Links.network == nullptr || m_Links.users == nullptr) return;
    // Only on the user's NAT-mapping socket, from the server.
    const bool natSocket = (sockFlags & NET_SOCKET_GETNATPORT) ||
                           ((sockFlags & NET_SOCKET_USERNAT) && (sockFlags & NET_SOCKET_UDP));
    // The socket must be a mapping socket, belong to the user named in the packet, and have
    // received this from the server's address. The source port is not compared.
    if (!natSocket || m_Links.network->GetSocketUserId(sock) != peer || ip != m_Links.users->GetServerIp()) {
        Drop(pack, "NAT port answer not on the user's mapping socket from the server");
        return;
    }
    // The channel comes from the socket the answer arrived on, not from the packet.
    user->OnNatMappingResult(address, mappedPort, ChannelOf(sockFlags));
}
