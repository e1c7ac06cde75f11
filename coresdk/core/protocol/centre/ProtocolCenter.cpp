/*
 * Takes received socket data apart into packets, works out who sent each one, and turns it into
 * calls on the linked interfaces; it also sends packets out through the network link. Data enters
 * at OnReceiveDataEvent or OnReceiveItem, which fills m_Src, and goes through HandlePacket, with
 * fragments joined on the way, to DispatchPack. The OnReceive handlers then compare m_Src with
 * what the packet claims before they act, so they depend on being called while OnReceiveItem is
 * running. m_Src and the reassembly map are shared without a lock here, so two threads must not
 * receive through one object at the same time.
 */
#include "coresdk/core/protocol/centre/ProtocolCenter.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "coresdk/core/network/ClientUser.h"
#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/RouteTable.h"
#include "coresdk/core/room/UserExtraInfo.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"

namespace {

constexpr uint16_t USER_MSG_ECHO_REQUEST = 1250;
constexpr uint16_t USER_MSG_ECHO_ANSWER = 1251;
constexpr uint16_t USER_MSG_LOG_LEVEL = 1233;
// Compared with the main version number alone: a server reporting 5.0 passes, one reporting 4.9 is
// turned away.
constexpr uint32_t LOWEST_SERVER_VERSION = 5;
constexpr int ERROR_SERVER_VERSION = 107;

// Whole packet size, header included. It reads the length out of the header, so the caller must
// know that PACK_HEADER_LEN bytes are present before calling it.
uint32_t PackLen(const uint8_t* pack) { return PACK_HEADER_LEN + PackPayloadLen(pack); }

// Passes each callback unchanged to the global g_DerOdudCallbackHelper. It holds no state of its
// own, so one shared instance is enough.
class CHelperDelivery : public ICallbackDelivery {
public:
    void OnTextMessageCallBack(uint32_t from, uint32_t to, uint32_t secret, const char* text,
                               uint32_t length) override
    {
        g_DerOdudCallbackHelper.OnTextMessageCallBack(from, to, secret, text, length);
    }
    void OnTransBufferCallBack(uint32_t userId, const uint8_t* data, uint32_t length) override
    {
        g_DerOdudCallbackHelper.OnTransBufferCallBack(userId, data, length);
    }
    void OnSDKFilterDataCallBack(const uint8_t* data, uint32_t length) override
    {
        g_DerOdudCallbackHelper.OnSDKFilterDataCallBack(data, length);
    }
    void OnRecordSnapShotCallBack(uint32_t userId, uint32_t errorCode, const char* fileName, uint32_t elapse,
                                  uint32_t flags, uint32_t param, const char* userText) override
    {
        g_DerOdudCallbackHelper.OnRecordSnapShotCallBack(userId, errorCode, fileName, elapse, flags, param, userText);
    }
};

}  // namespace

ICallbackDelivery& DefaultCallbackDelivery()
{
    // Built on the first call and kept until the program ends, so the returned reference can be
    // stored by the caller.
    static CHelperDelivery delivery;
    return delivery;
}

// ---------------------------------------------------------------------------
// Network adapter
// ---------------------------------------------------------------------------

int CNetworkCenterSender::SendBuf(const uint8_t* data, uint32_t length, uint32_t userId, uint32_t route, uint32_t ip,
                                  uint32_t port)
{
    return m_centre.SendBuf(data, length, userId, route, ip, port);
}
int CNetworkCenterSender::QueueSendBuf(int sock, const uint8_t* data, uint32_t length, uint32_t route, uint32_t ip,
                                       uint32_t port)
{
    return m_centre.QueueSendBuf(sock, data, length, route, ip, port);
}
uint32_t CNetworkCenterSender::GetUserIdByAddr(int sock, uint32_t ip, uint32_t port)
{
    return m_centre.GetUserIdByAddr(sock, ip, port);
}
void CNetworkCenterSender::SetSocketPeerAddr(int sock, uint32_t ip, uint32_t port)
{
    m_centre.SetSocketPeerAddr(sock, ip, port);
}
uint32_t CNetworkCenterSender::GetSocketUserId(int sock)
{
    // The engine reports the user through an out parameter and a success flag. Both are folded
    // into one return value here, with NO_USER_ID standing for failure.
    uint32_t user = NO_USER_ID;
    if (!m_centre.GetSocketUserId(sock, &user)) return NO_USER_ID;
    return user;
}
void CNetworkCenterSender::SetSocketUserId(int sock, uint32_t userId) { m_centre.SetSocketUserId(sock, userId); }
void CNetworkCenterSender::StopNetworkEngine() { m_centre.StopNetworkEngine(); }
int CNetworkCenterSender::SendBufByRoute(uint32_t localUserId, uint32_t senderId, uint32_t targetId,
                                         const uint8_t* pack, uint32_t length, uint32_t mediaFlags,
                                         uint32_t fromUserId)
{
    // Only the audio and video bits take part in the route table lookup; other media flags are
    // masked off.
    const uint32_t stream = mediaFlags & (MEDIA_PACKFLAG_VIDEO | MEDIA_PACKFLAG_AUDIO);
    // Video decides the route when both media bits are set; a packet without the video bit takes
    // the other route.
    const uint32_t route = ((mediaFlags & MEDIA_PACKFLAG_VIDEO) ? 0x20030002u : 0x40030004u) | NET_ROUTE_ONE_USER;
    uint32_t users[64];
    // Goes in as the capacity of users and comes back as the number of relay users. The loop tests
    // both count and 64, so a larger count cannot lead it past the array.
    size_t count = 64;
    m_centre.GetRouteTable().GetRelayUsers(senderId, 0, localUserId, stream, users, &count);
    int sent = 0;
    for (size_t i = 0; i < count && i < 64; ++i) {
        const uint32_t u = users[i];
        // The local user, the stream's sender and the user the packet came from are left out,
        // since a relayed copy would otherwise go back to someone who already has it.
        if (u == localUserId || u == senderId || u == fromUserId) continue;
        // A target of 0xFFFFFFFF means all relay users; any other value narrows the list to that
        // one user.
        if (targetId != 0xFFFFFFFFu && u != targetId) continue;
        // Results are joined with OR, so the return value tells whether some send gave a nonzero
        // result. It is not a count, and it stays 0 when no user was left to send to.
        sent |= m_centre.SendBuf(pack, length, u, route, 0, 0);
    }
    return sent;
}

// ---------------------------------------------------------------------------
// RTP helper
// ---------------------------------------------------------------------------

CRTPHelper::CRTPHelper() = default;
CRTPHelper::~CRTPHelper() = default;
void CRTPHelper::SendRTPDebugData(const uint8_t*, uint32_t, uint32_t) {}
void CRTPHelper::ClearRTPState()
{
    // Resetting a slot gives up what it holds. The slots need this step of their own because the
    // memset covers m_State alone.
    for (auto& slot : m_Slots) slot.reset();
    std::memset(m_State, 0, sizeof(m_State));
}

const char* PacketOriginName(PacketOrigin origin)
{
    switch (origin) {
    case PacketOrigin::ServerLink: return "server link";
    case PacketOrigin::ServerUdp: return "server udp";
    case PacketOrigin::User: return "user";
    case PacketOrigin::Other: return "other";
    }
    // Reached when the value matches none of the enumerators, for example after a cast from a
    // number.
    return "?";
}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

CProtocolCenter::CProtocolCenter() = default;
CProtocolCenter::~CProtocolCenter() = default;

void CProtocolCenter::SetLinks(const ProtocolCenterLinks& links)
{
    // The links are copied as a set, and a link may be null: the methods here test the one they
    // need and do nothing, or return a failure value, without it. The log link is also handed to
    // SetDebugInfo.
    m_Links = links;
    SetDebugInfo(links.log);
}

void CProtocolCenter::SetServerUdpAddr(uint32_t ip, uint32_t port)
{
    // An ip of 0 switches off the server UDP match in Classify, so server datagrams are then not
    // recognised by their address.
    m_dwServerUdpIp.store(ip);
    m_dwServerUdpPort.store(port);
}

void CProtocolCenter::Log(const char* format, ...)
{
    if (m_Links.log == nullptr) return;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    // A longer line is cut to 1023 characters plus the terminator.
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    // The finished line is passed as an argument to "%s" and not as the format, because text
    // already filled in may contain percent signs that must not be expanded a second time.
    m_Links.log->LogDebugInfo("%s", line);
}

// Gives 0 when there is no control link, so callers must not take 0 for a real user.
uint32_t CProtocolCenter::LocalUserId() { return m_Links.control ? m_Links.control->GetLocalUserId() : 0; }

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

void CProtocolCenter::OnReceiveDataEvent(const uint8_t* eventData, uint32_t eventLen)
{
    // This test must come first: the later subtraction eventLen - RECV_DATA_HEAD_LEN is unsigned
    // and would wrap to a huge number for a record shorter than its head.
    if (eventData == nullptr || eventLen < RECV_DATA_HEAD_LEN) {
        Log("OnReceiveDataEvent\tshort record of %u bytes dropped", eventLen);
        return;
    }
    RECV_DATA_ITEM head;
    // The head is copied out because the event buffer need not be aligned for RECV_DATA_ITEM.
    std::memcpy(&head, eventData, RECV_DATA_HEAD_LEN);
    // The length stated in the head must fit both the general limit and the bytes that really
    // follow. A record that carries more than it states is accepted, and the surplus is ignored.
    if (head.dwLength > RECV_DATA_MAX || head.dwLength > eventLen - RECV_DATA_HEAD_LEN) {
        Log("OnReceiveDataEvent\trecord says %u data bytes, carries %u: dropped", head.dwLength,
            eventLen - RECV_DATA_HEAD_LEN);
        return;
    }
    OnReceiveItem(head.hSocket, head.dwSocketFlags, head.dwIpAddr, head.dwPort, eventData + RECV_DATA_HEAD_LEN,
                  head.dwLength);
}

// Decides the origin in a fixed order: the login server flag first, then the known server UDP
// address, then the user registered for the address. If nothing matches, the origin keeps the
// default of RecvSource and the handlers that ask for the server or a named user refuse the
// packet.
RecvSource CProtocolCenter::Classify(int sock, uint32_t sockFlags, uint32_t ip, uint32_t port)
{
    RecvSource s;
    s.sock = sock;
    s.sockFlags = sockFlags;
    s.ip = ip;
    s.port = port;
    if (sockFlags & NET_SOCKET_LOGINSERVER) {
        s.origin = PacketOrigin::ServerLink;
        return s;
    }
    uint32_t serverIp = m_dwServerUdpIp.load();
    // Both ip and port must match; a datagram from the server's ip but another port goes on to the
    // user lookup.
    if ((sockFlags & NET_SOCKET_UDP) && serverIp != 0 && ip == serverIp && port == m_dwServerUdpPort.load()) {
        s.origin = PacketOrigin::ServerUdp;
        return s;
    }
    uint32_t user = m_Links.network ? m_Links.network->GetUserIdByAddr(sock, ip, port) : NO_USER_ID;
    // Both NO_USER_ID and 0 count as "no user", so neither can become the identity of a channel.
    if (user != NO_USER_ID && user != 0) {
        s.origin = PacketOrigin::User;
        s.userId = user;
    }
    return s;
}

// One delivery may hold several packets back to back. With 30 bytes made of a 12 byte and an 18
// byte packet, off runs 0, 12, 30 and the loop ends.
void CProtocolCenter::OnReceiveItem(int sock, uint32_t sockFlags, uint32_t ip, uint32_t port, const uint8_t* data,
                                    uint32_t length)
{
    if (data == nullptr || length == 0) return;
    // Set before any packet is handled, because the checks in the handlers and the answer address
    // in EchoLinkTest are taken from m_Src.
    m_Src = Classify(sock, sockFlags, ip, port);
    uint32_t off = 0;
    while (off < length) {
        const uint8_t* p = data + off;
        uint32_t rest = length - off;
        // The order of the tests matters: PackLen may read the header only after rest is known to
        // cover it. A failed test ends the loop and drops everything left, since without a valid
        // length the start of the next packet is unknown.
        if (rest < PACK_HEADER_LEN || p[0] != PACK_MARKER || PackLen(p) > rest) {
            Log("OnReceiveItem\t%u bytes from %s (socket %d) are no whole packet: dropped", rest,
                PacketOriginName(m_Src.origin), sock);
            break;
        }
        HandlePacket(p, PackLen(p));
        // PackLen is at least PACK_HEADER_LEN, so off moves forward even for a packet with an
        // empty payload and the loop cannot stall.
        off += PackLen(p);
    }
    // Cleared so that a handler called outside a delivery does not act on the source of the
    // previous one.
    m_Src = RecvSource{};
}

// Fragments, plain or inside a checksum envelope, are sorted out here and go to reassembly.
// Everything else goes to DispatchPack as it is, including envelopes around other packets.
void CProtocolCenter::HandlePacket(const uint8_t* pack, uint32_t length)
{
    if (PackType(pack) == 1 && PackSubType(pack) == SUBTYPE_FRAGMENT) {
        OnFragmentPiece(pack, length);
        return;
    }
    // The wrapped packet starts at offset 9, so bytes 10 and 11 are its type and subtype. The
    // length test covers the envelope's 9 bytes plus a whole inner header, which makes both reads
    // valid.
    if (PackType(pack) == 1 && PackSubType(pack) == SUBTYPE_CHECKSUM && length > 9 + PACK_HEADER_LEN &&
        pack[10] == 1 && pack[11] == SUBTYPE_FRAGMENT) {
        const uint8_t* inner = nullptr;
        size_t innerLen = 0;
        // A good checksum alone is not enough: the inner packet must also hold a full header,
        // because ParseFragment and Drop work on packet headers.
        if (OpenChecksumEnvelope(pack, length, &inner, &innerLen) != EnvelopeResult::Ok || innerLen < PACK_HEADER_LEN) {
            Drop(pack, "bad checksum envelope around a fragment");
            return;
        }
        OnFragmentPiece(inner, static_cast<uint32_t>(innerLen));
        return;
    }
    DispatchPack(pack, length, m_Src.ip, m_Src.port, m_Src.sock, m_Src.sockFlags);
}

// Fragments are reassembled per socket and source, so that no source can
// disturb another's packet.
void CProtocolCenter::OnFragmentPiece(const uint8_t* pack, uint32_t length)
{
    FragmentInfo info;
    if (ParseFragment(pack, length, &info) != EnvelopeResult::Ok) {
        Drop(pack, "bad fragment");
        return;
    }
    // The key comes from the receiving socket and address, not from anything the fragment says
    // about itself.
    SourceKey key{m_Src.sock, m_Src.ip, m_Src.port};
    auto it = m_Reassembly.find(key);
    // A different total size or a piece with index 0 means a new packet has begun, so the
    // half-built one is discarded. It follows that piece 0 has to arrive first: pieces that came
    // ahead of it are thrown away.
    if (it != m_Reassembly.end() && (it->second.total != info.total || info.index == 0)) {
        m_Reassembly.erase(it);
        it = m_Reassembly.end();
    }
    if (it == m_Reassembly.end()) {
        // Caps the memory that unfinished packets can hold. When the map is full, the entry that
        // has gone longest without a new piece makes room.
        if (m_Reassembly.size() >= MAX_OPEN_REASSEMBLIES) {
            auto oldest = m_Reassembly.begin();
            for (auto i = m_Reassembly.begin(); i != m_Reassembly.end(); ++i)
                if (i->second.lastUse < oldest->second.lastUse) oldest = i;
            Log("OnFragment\ttoo many open packets: the oldest one (socket %d) is dropped", std::get<0>(oldest->first));
            m_Reassembly.erase(oldest);
        }
        Reassembly r;
        r.total = info.total;
        r.count = info.count;
        // The buffer gets its full size at once, so pieces can be written at their own place in
        // whatever order they follow piece 0.
        r.bytes.assign(info.total, 0);
        it = m_Reassembly.emplace(key, std::move(r)).first;
    }
    Reassembly& r = it->second;
    // A counter and not a time: it grows by one with each accepted piece, which is all the search
    // for the oldest entry needs.
    r.lastUse = ++m_dwReassemblyClock;
    // The place is index times FRAGMENT_DATA_LEN, so the pieces before the last are expected to be
    // full. The copy makes no bounds test of its own and relies on the index and length that
    // ParseFragment accepted.
    std::memcpy(r.bytes.data() + static_cast<size_t>(info.index) * FRAGMENT_DATA_LEN, info.data, info.dataLen);
    // One bit for each piece. A repeated piece rewrites its bytes and sets the same bit again, so
    // it does not count twice.
    r.got |= uint64_t{1} << info.index;
    // With 3 pieces the mask is 7; after pieces 0 and 2, got is 5 and the packet stays open. The
    // case of 64 is separate because shifting a 64 bit value by 64 is undefined.
    uint64_t all = r.count >= 64 ? ~uint64_t{0} : ((uint64_t{1} << r.count) - 1);
    if (r.got != all) return;
    // The bytes are moved out before the erase, because r refers to the map entry and is invalid
    // afterwards.
    std::vector<uint8_t> whole = std::move(r.bytes);
    m_Reassembly.erase(it);
    // The joined bytes must be exactly one packet: the marker in front, and a header length equal
    // to the total size.
    if (whole[0] != PACK_MARKER || PackLen(whole.data()) != whole.size()) {
        Log("OnFragment\treassembled %zu bytes are no packet: dropped", whole.size());
        return;
    }
    // Goes straight to DispatchPack and not back through HandlePacket, so the result is not put
    // into reassembly again.
    DispatchPack(whole.data(), static_cast<uint32_t>(whole.size()), m_Src.ip, m_Src.port, m_Src.sock,
                 m_Src.sockFlags);
}

// Writes the log line and nothing else; the caller still has to return. It reads the packet's
// type, so pack must point at a packet header.
void CProtocolCenter::Drop(const uint8_t* pack, const char* why)
{
    Log("Drop %u/%u from %s (socket %d, %08x:%u, user %d): %s", PackType(pack), PackSubType(pack),
        PacketOriginName(m_Src.origin), m_Src.sock, m_Src.ip, m_Src.port, static_cast<int>(m_Src.userId), why);
}

// Accepts both the server link and the server's UDP address. A refusal is already logged, so
// callers simply return on false.
bool CProtocolCenter::FromServer(const uint8_t* pack)
{
    if (m_Src.origin == PacketOrigin::ServerLink || m_Src.origin == PacketOrigin::ServerUdp) return true;
    Drop(pack, "only the server sends it");
    return false;
}

// Stricter than FromServer: a packet from the server's UDP address is refused too.
bool CProtocolCenter::FromServerLink(const uint8_t* pack)
{
    if (m_Src.origin == PacketOrigin::ServerLink) return true;
    Drop(pack, "taken only on the server link");
    return false;
}

// The server may name anyone, as it passes on messages between users. A user's direct channel may
// name that user alone: on the channel of user 7 a packet naming user 9 is dropped, while the same
// packet from the server is accepted.
bool CProtocolCenter::NamesSender(const uint8_t* pack, uint32_t namedUser)
{
    if (m_Src.origin == PacketOrigin::ServerLink || m_Src.origin == PacketOrigin::ServerUdp) return true;
    if (m_Src.origin == PacketOrigin::User && m_Src.userId == namedUser) return true;
    Drop(pack, "the sender named is not the channel's user");
    return false;
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

int CProtocolCenter::SendBuf(const uint8_t* pack, uint32_t length, uint32_t, uint32_t)
{
    // The network link reports success as 1; this method turns that into 0 and gives -1 for every
    // failure.
    if (pack == nullptr || length < PACK_HEADER_LEN || m_Links.network == nullptr) return -1;
    if (PackLen(pack) != length)
        Log("Error Command(type:%x - code:%x - len:%d - %d)", PackType(pack), PackSubType(pack),
            PackPayloadLen(pack), length);
    // Until OnReceiveServerInfo has seen the server's switch, packets go out without a checksum
    // envelope.
    if (m_bCheckSum.load() == 0)
        return m_Links.network->SendBuf(pack, length, SERVER_USER_ID, ROUTE_SIGNAL_TCP, 0, 0) == 1 ? 0 : -1;
    // A packet that is itself a fragment is refused here and not split, so fragmenting cannot
    // nest.
    if (length + sizeof(CHECKSUM_PACK_HEADER) > MAX_PACK_LEN) {
        // The envelope would pass the packet limit: the fragments are
        // enveloped one by one.
        if (PackType(pack) == 1 && PackSubType(pack) == SUBTYPE_FRAGMENT) return -1;
        return SendFragmentPack(pack, length, 0, 0);
    }
    uint8_t* env = nullptr;
    uint32_t envLen = 0;
    if (!BuildCheckSumPack(pack, length, 0, &env, &envLen)) return -1;
    int r = m_Links.network->SendBuf(env, envLen, SERVER_USER_ID, ROUTE_SIGNAL_TCP, 0, 0);
    // The envelope buffer belongs to this method once BuildCheckSumPack succeeds, and it is
    // released whether or not the send worked.
    ReleasePackBuf(env);
    return r == 1 ? 0 : -1;
}

// Unlike SendBuf, this and the following SendData methods hand back the network's own result,
// where 1 is success, and give 0 without a network link. They add no checksum envelope and do no
// splitting.
int CProtocolCenter::SendDataTCP(const uint8_t* data, uint32_t length, uint32_t userId)
{
    return m_Links.network ? m_Links.network->SendBuf(data, length, userId, ROUTE_SIGNAL_TCP, 0, 0) : 0;
}
int CProtocolCenter::SendDataP2PTCP(const uint8_t* data, uint32_t length, uint32_t userId)
{
    return m_Links.network ? m_Links.network->SendBuf(data, length, userId, ROUTE_P2P_TCP, 0, 0) : 0;
}
int CProtocolCenter::SendDataUDP(const uint8_t* data, uint32_t length, uint32_t userId, uint32_t ip, uint32_t port)
{
    return m_Links.network ? m_Links.network->SendBuf(data, length, userId, ROUTE_SIGNAL_UDP, ip, port) : 0;
}
int CProtocolCenter::SendDataP2PUDP(const uint8_t* data, uint32_t length, uint32_t userId)
{
    return m_Links.network ? m_Links.network->SendBuf(data, length, userId, ROUTE_P2P_UDP, 0, 0) : 0;
}
int CProtocolCenter::SendDataP2PFirst(const uint8_t* data, uint32_t length, uint32_t userId)
{
    return m_Links.network ? m_Links.network->SendBuf(data, length, userId, ROUTE_P2P_FIRST, 0, 0) : 0;
}
int CProtocolCenter::SendDataP2PFirstTCP(const uint8_t* data, uint32_t length, uint32_t userId)
{
    return m_Links.network ? m_Links.network->SendBuf(data, length, userId, ROUTE_P2P_FIRST_TCP, 0, 0) : 0;
}

int CProtocolCenter::SendStreamCtrl(bool viaUdp, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                                    uint32_t p5, uint32_t p6, uint32_t p7, uint32_t p8, const uint8_t* data,
                                    uint32_t length)
{
    // Nothing is sent any more once the control side is being released. The 0 returned here looks
    // the same as a packet that could not be built.
    if (m_Links.control == nullptr || m_Links.network == nullptr || m_Links.control->IsReleasing()) return 0;
    uint8_t* pack = nullptr;
    uint32_t packLen = 0;
    if (!BuildStreamCtrl(m_Links.control->GetSessionGuid(), LocalUserId(), kind, p1, p2, p3, p4, p5, p6, p7, p8, data,
                         length, &pack, &packLen))
        return 0;
    int r = m_Links.network->SendBuf(pack, packLen, 0, viaUdp ? ROUTE_SIGNAL_UDP : ROUTE_SIGNAL_TCP, 0, 0);
    ReleasePackBuf(pack);
    return r;
}

void CProtocolCenter::SendRTPDebugData(const uint8_t* data, uint32_t length, uint32_t kind)
{
    // Loaded once, so the address tested for 0 is the one used in the send even if it is changed
    // in between.
    uint32_t ip = m_dwRTPDebugIp.load();
    if (ip == 0 || m_Links.network == nullptr || data == nullptr || length == 0) return;
    m_Links.network->SendBuf(data, length, RTP_DEBUG_USER_ID, ROUTE_SIGNAL_UDP, ip, kind == 1 ? 6060 : 6062);
}

// ---------------------------------------------------------------------------
// Handshake and session
// ---------------------------------------------------------------------------

void CProtocolCenter::OnReceiveConnectChallenge(int16_t error, uint32_t challenge, uint32_t, uint32_t,
                                                const uint8_t*, uint32_t, uint32_t, int, uint32_t sockFlags)
{
    if (!(sockFlags & NET_SOCKET_LOGINSERVER)) {
        Log("Drop 1/2 from %s (socket %d): taken only on the server link", PacketOriginName(m_Src.origin), m_Src.sock);
        return;
    }
    if (m_Links.control == nullptr) return;
    // A challenge that carries an error is reported as the connect result and gets no answer.
    if (error != 0) {
        m_Links.control->OnConnect(error);
        return;
    }
    // The flag is set before the answer goes out, so it already holds when the server's reply
    // arrives.
    m_Links.control->SetChallengeReceived();
    SendConnectAnswer(ChallengeAnswer(challenge), 0, 0);
}

void CProtocolCenter::OnReceiveConnectResult(int16_t error, uint32_t, const uint8_t*, uint32_t, uint32_t)
{
    if (m_Src.origin != PacketOrigin::ServerLink) {
        Log("Drop 1/4 from %s (socket %d): taken only on the server link", PacketOriginName(m_Src.origin), m_Src.sock);
        return;
    }
    if (m_Links.control == nullptr) return;
    // The state is set before OnConnect, so code run from that call already finds the new state.
    m_Links.control->SetConnected(error == 0);
    m_Links.control->OnConnect(error);
}

void CProtocolCenter::OnReceiveLoginResult(int16_t error, const uint8_t* data)
{
    // data must point 7 bytes into its packet, since data - 7 is taken as the packet start for the
    // source check and its log line.
    if (!FromServer(data - 7) || m_Links.control == nullptr) return;
    m_Links.control->OnLoginSystem(ReadU32(data), error, data);
}

void CProtocolCenter::OnReceiveServerInfo(const uint8_t* payload)
{
    // The caller passes the payload; stepping back over the header gives the packet that
    // FromServer and PackPayloadLen need.
    const uint8_t* pack = payload - PACK_HEADER_LEN;
    if (!FromServer(pack)) return;
    // The switch byte lies at offset 9; the bytes past a short packet read as
    // zero.
    if (payload[4] & 0x2) m_bCheckSum.store(1);
    // The whole payload is passed on after the checksum switch was read. A set bit turns the
    // envelopes of SendBuf on; a clear bit leaves the setting as it was.
    if (m_Links.control) m_Links.control->OnReceiveServerInfo(payload, PackPayloadLen(pack));
}

void CProtocolCenter::OnReceiveServerTime(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.control == nullptr) return;
    uint16_t fields[8];
    // Eight 16 bit fields lie back to back from offset 5; the last one, i = 7, takes bytes 19 and
    // 20.
    for (int i = 0; i < 8; ++i) fields[i] = ReadU16(pack + 5 + 2 * i);
    m_Links.control->SetServerTime(fields);
}

void CProtocolCenter::OnReceiveKeepAlive()
{
    // No packet pointer reaches this method, so the source test and its log line are written out
    // instead of calling FromServer.
    if (m_Src.origin != PacketOrigin::ServerLink && m_Src.origin != PacketOrigin::ServerUdp) {
        Log("Drop 1/9 from %s (socket %d): only the server sends it", PacketOriginName(m_Src.origin), m_Src.sock);
        return;
    }
    SendKeepAlive();
}

void CProtocolCenter::OnReceiveLinkCloseReason(uint8_t reason)
{
    if (m_Src.origin != PacketOrigin::ServerLink && m_Src.origin != PacketOrigin::ServerUdp) {
        Log("Drop 1/14 from %s (socket %d): only the server sends it", PacketOriginName(m_Src.origin), m_Src.sock);
        return;
    }
    if (m_Links.control) m_Links.control->SetLinkCloseReason(reason);
}

void CProtocolCenter::OnReceiveVersionInfo(const uint8_t* pack)
{
    if (!FromServer(pack)) return;
    // Version information that names some other user than the server is ignored without a log
    // line.
    if (ReadU32(pack + 5) != SERVER_USER_ID) return;
    uint32_t main = ReadU32(pack + 9), sub = ReadU32(pack + 13), build = ReadU32(pack + 17);
    uint32_t flags = ReadU32(pack + 25);
    // The build number is taken as seconds since the epoch and shown in the local time zone of
    // this machine.
    time_t t = static_cast<time_t>(build);
    struct tm lt{};
    localtime_r(&t, &lt);
    char when[80];
    snprintf(when, sizeof(when), "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
             lt.tm_hour, lt.tm_min, lt.tm_sec);
    // Bit 0x80 is tested before 0x20: flags 0 and 0xA0 give Windows, 0x20 gives Linux, and 0x01
    // gives the unknown text.
    const char* os = (flags == 0 || (flags & 0x80)) ? "Server OS:Windows"
                     : (flags & 0x20)                ? "Server OS:Linux"
                                                     : "Server OS:Unknow";
    Log("Server version: V%u.%u(Build Time:%s, %s)", main, sub, when, os);
    if (main >= LOWEST_SERVER_VERSION) return;
    Log("The current server version is too low, at least version %d.%d before they can connect.",
        static_cast<int>(LOWEST_SERVER_VERSION), 0);
    // From here the connection is ended in order: the close reason is set to 0, the network engine
    // is stopped, and then OnConnect reports error 107, so the application hears of it after the
    // engine was told to stop.
    if (m_Links.control) m_Links.control->SetLinkCloseReason(0);
    if (m_Links.network) m_Links.network->StopNetworkEngine();
    if (m_Links.control) m_Links.control->OnConnect(ERROR_SERVER_VERSION);
}

void CProtocolCenter::OnReceiveBatchItem(const USER_EXTRA_INFO_ITEM* item)
{
    if (m_Src.origin != PacketOrigin::ServerLink && m_Src.origin != PacketOrigin::ServerUdp) {
        Log("Drop 1/20 from %s (socket %d): only the server sends it", PacketOriginName(m_Src.origin), m_Src.sock);
        return;
    }
    if (item == nullptr || item->wDataLen > USER_EXTRA_INFO_MAX_DATA) return;
    // The record is stored as received before its data is looked at, so one that is too short for
    // a format change is still kept.
    if (m_Links.extraInfo) m_Links.extraInfo->UpdateFromNetwork(*item);
    const uint8_t* d = item->data;
    const uint32_t user = item->dwUserId;
    // Bit 0x1 applies a media format and bit 0x2 restarts a stream. Both may be set, and then the
    // new format is in place before the restart.
    if (item->byFlags & 0x1) {
        if (item->byKind == 2) {
            // Byte 7 is read below, so 8 bytes are the least a video format can have.
            if (item->wDataLen < 8) {
                Log("OnReceiveBatchItem\tvideo format of user %d has %u bytes: not applied", static_cast<int>(user),
                    item->wDataLen);
            } else {
                if (d[7] == 0 && m_Links.extraInfo) {
                    // The received item is const, so the default of 25 for byte 7 is put into a
                    // copy, which is then stored over the record saved above.
                    USER_EXTRA_INFO_ITEM copy = *item;
                    copy.data[7] = 25;
                    m_Links.extraInfo->UpdateFromNetwork(copy);
                }
                if (m_Links.media) m_Links.media->SetUserVideoFormat(user, d[1], ReadU16(d + 3), ReadU16(d + 5), 100);
            }
        } else if (item->byKind == 3) {
            // The last field read is the 16 bit value at bytes 5 and 6, hence 7 bytes.
            if (item->wDataLen < 7) {
                Log("OnReceiveBatchItem\taudio format of user %d has %u bytes: not applied", static_cast<int>(user),
                    item->wDataLen);
            } else if (m_Links.media) {
                m_Links.media->SetUserAudioFormat(user, d[1], d[2], d[3], ReadU16(d + 5), d[4]);
            }
        }
    }
    if ((item->byFlags & 0x2) && m_Links.media && m_Links.roomStatus) {
        uint32_t local = LocalUserId();
        // Playback is reset just for a stream that the local user is receiving from that user.
        if (item->byKind == 3 && m_Links.roomStatus->IsRecvAudio(local, user)) m_Links.media->ResetUserAudio(user);
        if (item->byKind == 2 && m_Links.roomStatus->IsRecvVideo(local, user)) m_Links.media->ResetUserVideo(user);
    }
}

void CProtocolCenter::OnReceiveUserMessage(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                           uint32_t sockFlags)
{
    if (!FromServer(pack)) return;
    const uint16_t command = ReadU16(pack + 7);
    const uint32_t p1 = ReadU32(pack + 9), p2 = ReadU32(pack + 13), p4 = ReadU32(pack + 21);
    const uint16_t dataLen = ReadU16(pack + 25);
    if (command == USER_MSG_ECHO_REQUEST) {
        const char* text = reinterpret_cast<const char*>(pack + 27);
        // The answer repeats the first, second and fourth parameter of the request, puts 20 in the
        // third, and ends the text at its first zero byte.
        SendUserMessage(USER_MSG_ECHO_ANSWER, p1, p2, 20, p4, pack + 27, static_cast<uint32_t>(strnlen(text, dataLen)),
                        0, 0);
    } else if (command == USER_MSG_LOG_LEVEL) {
        if (m_Links.log) m_Links.log->SetLevelThreshold(p1);
    }
    // The cluster link also gets the two commands already handled above, not just the remaining
    // ones.
    if (m_Links.cluster) m_Links.cluster->OnReceiveUserMessage(pack, ip, port, sock, sockFlags);
}

void CProtocolCenter::OnReceiveSDKFilterData(const uint8_t* pack)
{
    if (!FromServer(pack)) return;
    const uint32_t len = ReadU16(pack + 5);
    const uint32_t payload = PackPayloadLen(pack);
    // The payload is a 2 byte length and then the data. Testing payload < 2 first keeps payload -
    // 2 from wrapping; with a payload of 10, a length up to 8 is accepted.
    if (payload < 2 || len > payload - 2) {
        Drop(pack, "filter data longer than its packet");
        return;
    }
    if (m_Links.callbacks) m_Links.callbacks->OnSDKFilterDataCallBack(pack + 7, len);
}

// Sends the test back with its ids and time stamp unchanged, which lets the sender measure the
// round trip on its own clock. Socket and address come from m_Src, so it works only while a
// delivery is being handled.
void CProtocolCenter::EchoLinkTest(uint32_t sender, uint32_t target, uint32_t timeStamp)
{
    if (m_Links.network == nullptr) return;
    uint8_t* echo = nullptr;
    uint32_t echoLen = 0;
    if (!BuildLinkTest(sender, target, timeStamp, &echo, &echoLen)) return;
    m_Links.network->QueueSendBuf(m_Src.sock, echo, echoLen, ROUTE_ANSWER_SIGNAL, m_Src.ip, m_Src.port);
    ReleasePackBuf(echo);
}

void CProtocolCenter::OnReceiveLinkTest(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t sockFlags)
{
    const uint32_t sender = ReadU32(pack + 5), target = ReadU32(pack + 9), stamp = ReadU32(pack + 13);
    // A test that names the server as sender must really have come from it; other senders are
    // checked in the branches below.
    if (sender == SERVER_USER_ID && !FromServer(pack)) return;
    if (m_Links.control == nullptr) return;
    // Before login a test is echoed whatever its target, and no link state or delay is recorded.
    if (!m_Links.control->IsLoggedIn()) {
        EchoLinkTest(sender, target, stamp);
        return;
    }
    const uint32_t local = LocalUserId();
    const uint32_t channel = (sockFlags & NET_SOCKET_TCP) ? P2P_CHANNEL_TCP : P2P_CHANNEL_UDP;
    // The server's test of this client keeps the link alive: it is answered, and the time of its
    // arrival is noted.
    if (target == local && sender == SERVER_USER_ID) {
        EchoLinkTest(sender, target, stamp);
        m_Links.control->SetLinkAliveTick(GetTickCount());
    } else if (sender == local) {
        // The echo of a test this side sent over the user's channel.
        CClientUser* user = ClientUser(target);
        if (user == nullptr || target == SERVER_USER_ID || !FromUser(target)) return;
        // The stamp is this side's own tick count from when the test was sent. A stamp of 1000
        // that returns at 1080 gives a round trip of 80 and a one-way delay of 40.
        if (DirectChannelsAllowed()) user->AddDelaySample(channel, (GetTickCount() - stamp) / 2);
    } else if (target == local) {
        // A user's test is answered only over its channel that is up.
        CClientUser* user = ClientUser(sender);
        if (user == nullptr || !DirectChannelsAllowed() || !FromUser(sender) ||
            user->GetChannelState(channel).dwLinkState != P2P_LINK_UP)
            return;
        EchoLinkTest(sender, target, stamp);
        // The user's time stamp is the clock reference of its streams in
        // every receive buffer.
        for (uint32_t index = 0; index <= MAX_MEDIA_STREAM_INDEX; ++index) {
            if (IStreamBufferMgr* mgr = m_Links.control->GetStreamBufferMgr(index)) {
                mgr->SetVideoTimeBase(sender, stamp);
                mgr->SetAudioTimeBase(sender, stamp);
            }
        }
    }
    if (target != SERVER_USER_ID) {
        if (CClientUser* user = ClientUser(target)) user->RefreshRecvTime(channel);
    }
}

void CProtocolCenter::OnVideoCallEvent(const uint8_t* pack, uint32_t, uint32_t)
{
    if (!FromServer(pack)) return;
    Log("Message\tOnVideoCallEvent(EventType:%d, UserId:%d, ErrorCode:%d, dwFlags:0x%x, dwParam:%d",
        static_cast<int>(ReadU32(pack + 25)), static_cast<int>(ReadU32(pack + 9)),
        static_cast<int>(ReadU32(pack + 13)), ReadU32(pack + 17), static_cast<int>(ReadU32(pack + 21)));
    if (m_Links.services) m_Links.services->OnVideoCallEvent(pack, PackLen(pack));
}

void CProtocolCenter::OnReceiveUserInfo(const uint8_t* pack, const uint8_t* data)
{
    if (!FromServer(pack) || m_Links.services == nullptr) return;
    const uint32_t kind = ReadU32(pack + 5);
    if (kind == 2) {
        m_Links.services->OnUserInfoUpdate();
        return;
    }
    if (kind != 1) return;
    const uint32_t sub = ReadU32(pack + 9), len = ReadU32(pack + 13);
    // Three 32 bit fields take the first 12 payload bytes. The first comparison is needed because
    // 12 + len is a 32 bit sum: a len of 0xFFFFFFFF would wrap to 11 and pass the second one.
    if (len > PackPayloadLen(pack) || 12 + len > PackPayloadLen(pack)) {
        Drop(pack, "user information longer than its packet");
        return;
    }
    if (sub == 1) m_Links.services->OnReceiveUserInfo(data, len);
    if (sub == 2) m_Links.services->OnReceiveFriendStatus(data, len);
    if (sub == 3) m_Links.services->OnReceiveGroupInfo(data, len);
}

void CProtocolCenter::OnReceiveUserStatus(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.services == nullptr) return;
    m_Links.services->UpdateUserStatus(ReadU32(pack + 5), pack[9]);
}

void CProtocolCenter::OnReceiveUDPConnectResult(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t)
{
    if (!FromServer(pack)) return;
    if (m_Links.control) m_Links.control->SetUdpWorks(true, CNetworkCenter::NONE_TICK);
    // The address the answer came from becomes the peer address of this socket.
    if (m_Links.network) m_Links.network->SetSocketPeerAddr(sock, ip, port);
    // The tick lies at offsets 11 to 14, which is 10 payload bytes after the 5 byte header. A
    // shorter answer still marks UDP as working and just goes without the delay line.
    if (PackPayloadLen(pack) >= 10) {
        uint32_t tick = ReadU32(pack + 11);
        if (tick != 0)
            Log("Connection to streaming media server successfully!(udp delay:%dms)",
                static_cast<int>((GetTickCount() - tick) / 2));
    }
}

// ---------------------------------------------------------------------------
// Room
// ---------------------------------------------------------------------------

void CProtocolCenter::OnReceiveEnterRoomResult(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.control == nullptr) return;
    m_Links.control->OnEnterRoom(ReadU32(pack + 5), ReadU16(pack + 9), ReadU32(pack + 11));
}

void CProtocolCenter::OnReceiveRoomUser(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.control == nullptr) return;
    ROOM_USER_RECORD record;
    // Copied and not cast, because the record starts at the odd offset 9.
    std::memcpy(&record, pack + 9, sizeof(record));
    m_Links.control->OnReceiveRoomUser(record, ReadU32(pack + 26));
}

void CProtocolCenter::OnReceiveOnlineUserList(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.control == nullptr) return;
    m_Links.control->OnReceiveOnlineUser(ReadU32(pack + 5));
}

void CProtocolCenter::OnReceiveUserEnterRoom(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.control == nullptr) return;
    ROOM_USER_RECORD record;
    std::memcpy(&record, pack + 9, sizeof(record));
    // The user id is taken from the copied record, so the two arguments cannot disagree.
    m_Links.control->OnUserEnterRoom(record.dwUserId, record, ReadU32(pack + 26));
}

void CProtocolCenter::OnReceiveUserLeaveRoom(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.control == nullptr) return;
    // The arguments are not in packet order: the field at offset 17 is passed before the one at
    // 13.
    m_Links.control->OnUserLeaveRoom(ReadU32(pack + 9), ReadU32(pack + 17), ReadU32(pack + 13));
}

void CProtocolCenter::OnReceiveRoomInfo(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.control == nullptr) return;
    ROOM_INFO_RECORD record;
    std::memcpy(&record, pack + 5, sizeof(record));
    m_Links.control->OnReceiveRoomInfo(record);
}

void CProtocolCenter::OnReceiveRouteTable(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.routeTable == nullptr) return;
    // OnRouteRecord checks the record itself; a negative result means it was refused, and Drop is
    // called just to log that.
    if (m_Links.routeTable->OnRouteRecord(pack, PackLen(pack)) < 0) Drop(pack, "route record refused");
}

void CProtocolCenter::OnReceiveRoomStatus(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.roomStatus == nullptr) return;
    if (!ApplyRoomStatusUpdate(*m_Links.roomStatus, pack, PackLen(pack))) Drop(pack, "room status record refused");
}

void CProtocolCenter::OnReceiveUserState(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.control == nullptr) return;
    m_Links.control->OnReceiveUserState(ReadU32(pack + 5), ReadU32(pack + 9), ReadU32(pack + 13), ReadU32(pack + 17),
                                        ReadU32(pack + 21));
}

void CProtocolCenter::OnReceivePrivateChat(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.control == nullptr) return;
    // A single byte at offset 9 shifts the following 32 bit fields to 10, 14 and 18. It is passed
    // as the third argument although it comes first in the packet.
    m_Links.control->OnPrivateChatMessage(ReadU32(pack + 10), ReadU32(pack + 14), pack[9], ReadU32(pack + 18));
}

// ---------------------------------------------------------------------------
// Text, buffers, media control, transfers
// ---------------------------------------------------------------------------

void CProtocolCenter::OnReceiveTextMessage(const uint8_t* pack)
{
    const uint32_t source = ReadU32(pack + 9), target = ReadU32(pack + 13);
    if (!NamesSender(pack, source) || m_Links.control == nullptr) return;
    const uint32_t len = ReadU16(pack + 18);
    const uint32_t payload = PackPayloadLen(pack);
    // The fixed fields take 15 payload bytes and the text starts at offset 20. With a payload of
    // 20, a text of up to 5 bytes is accepted.
    if (payload < 15 || len > payload - 15 || len > MAX_TEXT_MESSAGE_LEN) {
        Drop(pack, "text longer than its packet");
        return;
    }
    // Zero filled and one byte longer than the longest accepted text, so the copy is terminated
    // even when the sender put no zero at the end.
    char text[MAX_TEXT_MESSAGE_LEN + 1] = {0};
    std::memcpy(text, pack + 20, len);
    if (m_Links.callbacks)
        m_Links.callbacks->OnTextMessageCallBack(source, target, pack[17] & 0x1, text,
                                                 static_cast<uint32_t>(strnlen(text, len)));
}

void CProtocolCenter::OnReceiveTransBuffer(const uint8_t* pack)
{
    const uint32_t source = ReadU32(pack + 5);
    if (!NamesSender(pack, source)) return;
    const uint32_t len = ReadU16(pack + 13);
    const uint32_t payload = PackPayloadLen(pack);
    // The data starts at offset 15, after 10 fixed payload bytes. The first test keeps payload -
    // 10 from wrapping.
    if (payload < 10 || len > payload - 10) {
        Drop(pack, "buffer longer than its packet");
        return;
    }
    // The bytes are binary, so the full stated length is delivered and a zero byte does not end
    // them, unlike in a text message.
    if (m_Links.callbacks) m_Links.callbacks->OnTransBufferCallBack(source, pack + 15, len);
}

void CProtocolCenter::OnReceiveMediaControl(const uint8_t* pack)
{
    if (!FromServer(pack) || m_Links.control == nullptr) return;
    m_Links.control->OnRemoteMediaControl(pack, PackLen(pack));
}

namespace {
enum TransferEntry { NEW_TASK, TASK_DATA, RESEND_REQUEST, TASK_STATUS, FILE_TASK };
// Shortest payload of each transfer message.
uint32_t TransferMinPayload(uint8_t subType)
{
    switch (subType) {
    case 113: return 40;
    case 114: return 18;
    case 115: return 14;
    case 116: return 21;
    case 117: return 59;
    case 118: return 23;
    // A subtype that is not listed gets 0, which means ToTransfer puts no lower limit on its
    // payload.
    default: return 0;
    }
}
}  // namespace

// Common gate for the transfer messages: the named source must fit the channel and the payload
// must reach the minimum for its subtype. The handlers that call it check the variable part
// themselves beforehand.
void CProtocolCenter::ToTransfer(const uint8_t* pack, int which)
{
    const uint32_t source = ReadU32(pack + 5);
    if (!NamesSender(pack, source) || m_Links.transfer == nullptr) return;
    if (PackPayloadLen(pack) < TransferMinPayload(PackSubType(pack))) {
        Drop(pack, "transfer message shorter than its layout");
        return;
    }
    const uint32_t len = PackLen(pack);
    switch (which) {
    case NEW_TASK: m_Links.transfer->OnRecvNewTask(source, pack, len); break;
    case TASK_DATA: m_Links.transfer->OnRecvTaskData(source, pack, len); break;
    case RESEND_REQUEST: m_Links.transfer->OnRecvResendRequest(source, pack, len); break;
    case TASK_STATUS: m_Links.transfer->OnRecvTaskStatus(source, pack, len); break;
    case FILE_TASK: m_Links.transfer->OnRecvFileTask(source, pack, len); break;
    default: break;
    }
}

void CProtocolCenter::OnReceiveTransBufferRequest(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    ToTransfer(pack, NEW_TASK);
}
void CProtocolCenter::OnReceiveTransDataBlock(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    const uint32_t payload = PackPayloadLen(pack);
    // Fixed fields take 23 payload bytes, with the data length at offset 26 and the data from 28.
    // A payload under 23 skips this test, as the length field may be missing, and is left to the
    // minimum check in ToTransfer.
    if (payload >= 23 && ReadU16(pack + 26) > payload - 23) {
        Drop(pack, "data block longer than its packet");
        return;
    }
    ToTransfer(pack, TASK_DATA);
}
void CProtocolCenter::OnReceiveTransBlockList(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    const uint32_t payload = PackPayloadLen(pack);
    // Each list entry takes 4 bytes after 14 fixed ones, so a list of 3 entries needs a payload of
    // 26.
    if (payload >= 14 && 4u * ReadU16(pack + 17) > payload - 14) {
        Drop(pack, "block list longer than its packet");
        return;
    }
    ToTransfer(pack, RESEND_REQUEST);
}
void CProtocolCenter::OnReceiveTransTaskCtrl(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    ToTransfer(pack, TASK_STATUS);
}
void CProtocolCenter::OnReceiveTransFileRequest(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    const uint32_t payload = PackPayloadLen(pack);
    // The name length is at offset 62 and the name from 64, which makes 59 fixed payload bytes
    // after the header.
    if (payload >= 59 && ReadU16(pack + 62) > payload - 59) {
        Drop(pack, "file name longer than its packet");
        return;
    }
    ToTransfer(pack, FILE_TASK);
}

// A short data block is brought into the data block layout in a buffer of its
// own (28 + n bytes): the block itself is 5 bytes shorter.
void CProtocolCenter::OnReceiveTransDataPlain(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    const uint32_t payload = PackPayloadLen(pack);
    // The fixed part ends with the length field at offsets 21 and 22, so 18 payload bytes must be
    // there before that field is read.
    if (payload < 18) {
        Drop(pack, "short data block shorter than its layout");
        return;
    }
    const uint32_t n = ReadU16(pack + 21);
    if (n > payload - 18) {
        Drop(pack, "short data block longer than its packet");
        return;
    }
    std::vector<uint8_t> block(28 + n, 0);
    // The payload length is the block size less the 5 byte header. With n = 100 the block has 128
    // bytes and the header says 123.
    WritePackHeader(block.data(), pack[1], pack[2], static_cast<uint16_t>(n + 23));
    block[0] = pack[0];
    // Bytes 5 to 20 lie at the same place in both layouts. Bytes 21 to 25 have no counterpart in
    // the short block and stay zero, and the length moves from 21 to 26 and the data from 23 to
    // 28.
    std::memcpy(block.data() + 5, pack + 5, 16);
    WriteU16(block.data() + 26, static_cast<uint16_t>(n));
    std::memcpy(block.data() + 28, pack + 23, n);
    const uint32_t source = ReadU32(pack + 5);
    if (!NamesSender(pack, source) || m_Links.transfer == nullptr) return;
    // Called directly and not through ToTransfer, which would pass on the short packet instead of
    // the rebuilt one. The block is freed when this method returns, so the pointer is valid just
    // for the call.
    m_Links.transfer->OnRecvTaskData(source, block.data(), static_cast<uint32_t>(block.size()));
}
