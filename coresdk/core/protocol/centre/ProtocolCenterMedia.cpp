// The media side of the protocol centre: frames cut into media packets, and
// the media stream, acknowledgement, resend and stream-control handlers.
#include <cstdlib>
#include <cstring>

#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/SubscriptHelper.h"
#include "coresdk/core/room/UserExtraInfo.h"
#include "coresdk/core/runtime/DebugInfo.h"

namespace {

// Stands for "no particular piece" inside this code. It is 16 bits wide so that it matches the
// piece numbers of stream control packets, which are masked with 0xFFFF.
constexpr uint32_t kNoPiece = 0xFFFF;
constexpr uint32_t kAudioLossResend = 11;   // loss rate from which lost audio frames are sent again
// Upper limit for the format data of a kind 4 stream control packet, tested before that data is
// copied into a record.
constexpr uint32_t kMaxStreamFormatData = 1024;

// Stream 0 packets hold the piece number in one byte, where 255 means no particular piece. It is
// widened here, so 7 stays 7 and 255 becomes 0xFFFF, the same marker the wider packets use.
uint32_t PieceIndex(uint8_t byte) { return byte == 255 ? kNoPiece : byte; }

}  // namespace

void CProtocolCenter::SetMediaTraceCounters(int sendCount, int recvCount)
{
    m_nSendTrace.store(sendCount);
    m_nRecvTrace.store(recvCount);
}

// Takes one unit from a trace counter and tells whether there was one to take. A failed exchange
// reloads v, so the loop tests the fresh value again; threads that compete cannot use the same
// unit twice or push the counter below zero.
bool CProtocolCenter::TakeTrace(std::atomic<int>& counter)
{
    int v = counter.load();
    while (v > 0) {
        if (counter.compare_exchange_weak(v, v - 1)) return true;
    }
    return false;
}

int CProtocolCenter::SendAudioStream(uint32_t streamIndex, const uint8_t* data, uint32_t length, uint32_t flags,
                                     uint32_t sequence, uint32_t timeStamp, uint32_t targetUserId)
{
    return SendStream(true, streamIndex, data, length, flags, sequence, timeStamp, targetUserId);
}

int CProtocolCenter::SendVideoStream(uint32_t streamIndex, const uint8_t* data, uint32_t length, uint32_t flags,
                                     uint32_t sequence, uint32_t timeStamp, uint32_t targetUserId)
{
    return SendStream(false, streamIndex, data, length, flags, sequence, timeStamp, targetUserId);
}

// Cuts one frame into pieces, stores each in the local stream buffer and hands it to the network.
// Returns the number of pieces handed over, -1 for a frame or stream index the packet format
// cannot carry, and 0 when a link or the buffer manager is absent or data is null with a length
// above zero. An empty frame has no pieces and also gives 0.
int CProtocolCenter::SendStream(bool audio, uint32_t streamIndex, const uint8_t* data, uint32_t length,
                                uint32_t flags, uint32_t sequence, uint32_t timeStamp, uint32_t targetUserId)
{
    if (m_Links.control == nullptr || m_Links.network == nullptr || (data == nullptr && length > 0)) return 0;
    IStreamBufferMgr* mgr = m_Links.control->GetStreamBufferMgr(streamIndex);
    if (mgr == nullptr) return 0;
    // Rounds up, so a partly filled last piece counts too. With pieces of 1200 bytes, a frame of
    // 2500 gives 3699 / 1200 = 3 pieces, of 1200, 1200 and 100 bytes.
    const uint32_t count = (length + MAX_PIECE_DATA - 1) / MAX_PIECE_DATA;
    // Stream 0 writes the piece count and the piece number as single bytes, which is why a video
    // frame there has a piece limit.
    if (streamIndex == 0 && !audio && count > MAX_STREAM0_PIECES) {
        Log("SendVideoStream\tframe of %u bytes needs %u pieces, stream 0 carries at most %u: not sent", length, count,
            MAX_STREAM0_PIECES);
        return -1;
    }
    // The audio head on stream 0 is 8 bytes long and leaves out the piece count and number, so an
    // audio frame there has to fit into one piece.
    if (streamIndex == 0 && audio && length > MAX_PIECE_DATA) {
        Log("SendAudioStream\taudio frame of %u bytes on stream 0 cannot be rebuilt by its receivers: not sent",
            length);
        return -1;
    }
    // The extended packet stores the stream index in one byte; a larger one would be cut off and
    // name another stream.
    if (streamIndex > 0xFF) return -1;
    const uint32_t local = LocalUserId();
    const uint32_t room = m_Links.control->GetRoomId();
    const uint32_t mode = m_Links.control->GetNetworkMode();
    int handed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* piece = data + static_cast<size_t>(i) * MAX_PIECE_DATA;
        const uint32_t pieceLen = length - i * MAX_PIECE_DATA < MAX_PIECE_DATA ? length - i * MAX_PIECE_DATA
                                                                               : MAX_PIECE_DATA;
        uint32_t route = audio ? ROUTE_AUDIO_STREAM : ROUTE_VIDEO_STREAM;
        if (TakeTrace(m_nSendTrace)) {
            route |= ROUTE_TRACED;
            flags |= MEDIA_PACKFLAG_TRACE;
        }
        if (mode == 3 || mode == 4) flags |= MEDIA_PACKFLAG_NETMODE;
        uint8_t* pack = nullptr;
        uint32_t packLen = 0;
        int built = 0;
        if (streamIndex == 0) {
            // Time stamp and sequence fill the first 8 bytes; count and piece number follow in the
            // last two, which are passed on for video only. OnReceiveStreamPack relies on this
            // difference when it chooses its head length.
            uint8_t head[10];
            WriteU32(head, timeStamp);
            WriteU32(head + 4, sequence);
            head[8] = static_cast<uint8_t>(count);
            head[9] = static_cast<uint8_t>(i);
            built = BuildStreamPack(room, local, targetUserId, flags, head, audio ? 8 : 10, piece, pieceLen, &pack,
                                    &packLen);
        } else {
            flags |= MEDIA_PACKFLAG_EXTENDED;
            built = BuildStreamPackEx(m_Links.control->GetSessionGuid(), local, targetUserId, flags,
                                      static_cast<uint8_t>(streamIndex), room, timeStamp, sequence,
                                      static_cast<uint16_t>(count), static_cast<uint16_t>(i), piece, pieceLen, &pack,
                                      &packLen);
        }
        // A piece that could not be built is skipped and the rest still go out, so the result can
        // be lower than the piece count.
        if (!built) continue;
        // The sender's own pieces go into the same manager that OnReceiveResendRequest and stream
        // control kind 1 later ask when a receiver reports a loss.
        mgr->OnRecvStreamPack(local, flags, timeStamp, sequence, count, i, piece, pieceLen);
        if (m_Links.control->IsServerRecord()) route |= ROUTE_SERVER_RECORD;
        m_Links.network->SendBuf(pack, packLen, targetUserId, route, 0, 0);
        ReleasePackBuf(pack);
        ++handed;
    }
    if (audio && count > 0) {
        const int loss = mgr->GetLossRate(local);
        const int r = m_Random ? m_Random() : std::rand();
        // Sends the previous audio frame again with a chance of three times the loss rate. At a
        // rate of 11 that is 33 in 100, at 20 it is 60, and from 34 upwards every frame triggers
        // it; below 11 nothing is repeated.
        if (loss >= static_cast<int>(kAudioLossResend) && r % 100 < 3 * loss)
            mgr->ResendPacket(4, sequence - 1, kNoPiece);
    }
    return handed;
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

bool CProtocolCenter::FromServerOrUser(const uint8_t* pack)
{
    if (m_Src.origin != PacketOrigin::Other) return true;
    Drop(pack, "media only from the server or a room member's address");
    return false;
}

// Takes over the pack: it is released here even when there is no network link, so callers must
// neither release nor use it afterwards. The answer goes back to the socket and address the
// current packet came from.
void CProtocolCenter::QueueAnswer(uint8_t* pack, uint32_t length)
{
    if (m_Links.network) m_Links.network->QueueSendBuf(m_Src.sock, pack, length, ROUTE_ANSWER_STREAM, m_Src.ip, m_Src.port);
    ReleasePackBuf(pack);
}

// Feeds the bitrate statistics and the last receive time of the sender. Callers must have checked
// m_Links.control already. Flags with both kinds set count as video, and flags with neither count
// as nothing.
void CProtocolCenter::NoteMediaReceived(uint32_t sender, uint32_t streamIndex, uint32_t flags, uint32_t bytes)
{
    if (flags & MEDIA_PACKFLAG_VIDEO) {
        m_Links.control->AddBitrateSample(sender, streamIndex, 1, bytes);
        if (m_Links.subscripts) m_Links.subscripts->UpdateRecvTime(sender, CSubscriptHelper::KIND_VIDEO);
    } else if (flags & MEDIA_PACKFLAG_AUDIO) {
        m_Links.control->AddBitrateSample(sender, streamIndex, 2, bytes);
        if (m_Links.subscripts) m_Links.subscripts->UpdateRecvTime(sender, CSubscriptHelper::KIND_AUDIO);
    }
}

void CProtocolCenter::OnReceiveStreamPack(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t sockFlags)
{
    if (!FromServerOrUser(pack) || m_Links.control == nullptr) return;
    const uint32_t room = ReadU32(pack + 5), sender = ReadU32(pack + 9), target = ReadU32(pack + 13);
    const uint32_t flags = ReadU32(pack + 17);
    const uint32_t payload = PackPayloadLen(pack);
    const bool video = (flags & MEDIA_PACKFLAG_VIDEO) != 0;
    // Room, sender, target and flags take 16 bytes, followed by the 8 byte audio head or the 10
    // byte video head that SendStream writes.
    const uint32_t headLen = video ? 26 : 24;
    // The short case must be tested first, because the subtraction is unsigned and would wrap to a
    // huge value.
    if (payload < headLen || payload - headLen > MAX_PIECE_DATA) {
        Drop(pack, "media data outside 0 to 1200 bytes");
        return;
    }
    const uint32_t local = LocalUserId();
    // Multicast can bring the local user's own packets back, and these must not be treated as
    // received media.
    if (((sockFlags & NET_SOCKET_MULTICAST) && sender == local) || m_Links.control->IsReleasing()) return;
    // Names the room member that delivered the packet, which can differ from the sender when it
    // was relayed. For other origins it is NO_USER_ID.
    const uint32_t from = m_Src.origin == PacketOrigin::User ? m_Src.userId : NO_USER_ID;
    // Relaying is decided before the local subscription is looked at, so a packet this user does
    // not watch is still passed on. Resent packets are not relayed.
    if ((m_Links.control->GetRoomRouteMode() & NET_ROOM_ROUTE_RELAY) && target != local &&
        !(flags & MEDIA_PACKFLAG_RESEND) && m_Links.network)
        m_Links.network->SendBufByRoute(local, sender, target, pack, PACK_HEADER_LEN + payload, flags, from);

    CRoomStatus* rs = m_Links.roomStatus;
    const int subV = rs ? rs->IsRecvVideo(local, sender) : 0;
    const int subA = rs ? rs->IsRecvAudio(local, sender) : 0;
    const int hasPrivate = rs ? rs->HasPrivateChat(sender) : 0;
    const int withLocal = rs ? rs->IsPrivateChat(local, sender) : 0;
    if (m_Links.control->IsInRoom() && (target == NO_USER_ID || target == local)) {
        // Media is taken only if this user subscribes to that kind from the sender, and if a
        // sender in a private chat has the local user in it. Without a room status all four values
        // are 0, so audio and video are both refused.
        bool take = true;
        if (video && !subV) take = false;
        if ((flags & MEDIA_PACKFLAG_AUDIO) && !subA) take = false;
        if (hasPrivate && !withLocal) take = false;
        if (take) {
            // The manager gets the whole pack with its header here, while the extended handler
            // passes the parsed fields one by one.
            if (IStreamBufferMgr* mgr = m_Links.control->GetStreamBufferMgr(0))
                mgr->OnReceiveMediaPacket(pack, PACK_HEADER_LEN + payload, from);
            NoteMediaReceived(sender, 0, flags, payload - headLen);
        }
    }
    const bool traced = TakeTrace(m_nRecvTrace);
    if (traced || (flags & MEDIA_PACKFLAG_TRACE))
        Log("recv stream pack:src(%d),tar(%d),from(%d),flags(%d),%s,subv:%d,suba:%d,private:%d,list:%d",
            static_cast<int>(sender), static_cast<int>(target), static_cast<int>(from), static_cast<int>(flags),
            video ? "video" : ((flags & MEDIA_PACKFLAG_AUDIO) ? "audio" : "other"), subV, subA, hasPrivate, withLocal);
    if ((flags & MEDIA_PACKFLAG_RESEND) && (flags & (MEDIA_PACKFLAG_VIDEO | MEDIA_PACKFLAG_AUDIO))) {
        uint8_t* ack = nullptr;
        uint32_t ackLen = 0;
        // Audio packets carry no piece number, so 0 is acknowledged for them; reading byte 30
        // would hit the audio data.
        if (BuildResendAck(room, sender, local, flags, ReadU32(pack + 25), video ? pack[30] : 0, &ack, &ackLen))
            QueueAnswer(ack, ackLen);
    }
}

void CProtocolCenter::OnReceiveStreamPackEx(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t sockFlags)
{
    if (!FromServerOrUser(pack) || m_Links.control == nullptr) return;
    const uint32_t payload = PackPayloadLen(pack);
    // The data begins at byte 50 and the pack header takes 5 bytes, which leaves 45 bytes of fixed
    // fields in the payload.
    if (payload < 45 || payload - 45 > MAX_PIECE_DATA) {
        Drop(pack, "media data outside 0 to 1200 bytes");
        return;
    }
    const uint32_t sender = ReadU32(pack + 21), flags = ReadU32(pack + 29);
    const uint32_t index = pack[33];
    if (index > MAX_MEDIA_STREAM_INDEX) {
        Drop(pack, "stream index above the highest one in use");
        return;
    }
    const uint32_t local = LocalUserId();
    if (((sockFlags & NET_SOCKET_MULTICAST) && sender == local) || m_Links.control->IsReleasing()) return;
    const uint32_t ts = ReadU32(pack + 38), seq = ReadU32(pack + 42);
    const uint32_t count = ReadU16(pack + 46), piece = ReadU16(pack + 48);
    if (IStreamBufferMgr* mgr = m_Links.control->GetStreamBufferMgr(index))
        mgr->OnRecvStreamPack(sender, flags, ts, seq, count, piece, pack + 50, payload - 45);
    NoteMediaReceived(sender, index, flags, payload - 45);
    if ((flags & MEDIA_PACKFLAG_RESEND) && (flags & (MEDIA_PACKFLAG_VIDEO | MEDIA_PACKFLAG_AUDIO))) {
        GUID guid;
        // The GUID starts at the odd offset 5, so it is copied out instead of being read through a
        // cast pointer.
        std::memcpy(&guid, pack + 5, sizeof(guid));
        uint8_t* ack = nullptr;
        uint32_t ackLen = 0;
        // Kind 3 is the acknowledgement that OnReceiveStreamCtrl hands to OnRecvResendAck. The
        // parameters must keep this order: local user, stream index, flags, sequence, piece.
        if (BuildStreamCtrl(guid, sender, 3, local, index, flags, seq, piece, 0, 0, 0, nullptr, 0, &ack, &ackLen))
            QueueAnswer(ack, ackLen);
    }
}

void CProtocolCenter::OnReceiveResendRequest(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    // While congested, requests are ignored without an answer, so that resends do not add to the
    // load.
    if (!FromServerOrUser(pack) || m_Links.control == nullptr || m_Links.control->IsCongested()) return;
    IStreamBufferMgr* mgr = m_Links.control->GetStreamBufferMgr(0);
    if (mgr == nullptr) return;
    const uint32_t room = ReadU32(pack + 5), source = ReadU32(pack + 9), requester = ReadU32(pack + 13);
    const uint32_t flags = ReadU32(pack + 17), seq = ReadU32(pack + 21);
    const int r = mgr->OnRecvResendRequest(source, requester, flags, seq, PieceIndex(pack[25]));
    // Zero means no answer is due. Any other result goes back to the requester as the first field
    // of a loss acknowledgement, with the piece byte echoed unchanged so that 255 keeps its
    // meaning.
    if (r == 0) return;
    uint8_t* ans = nullptr;
    uint32_t ansLen = 0;
    if (BuildPackLossAck(static_cast<uint32_t>(r), room, source, requester, flags, seq, pack[25], &ans, &ansLen))
        QueueAnswer(ans, ansLen);
}

void CProtocolCenter::OnReceiveResendAck(const uint8_t* pack)
{
    if (!FromServerOrUser(pack) || m_Links.control == nullptr) return;
    if (IStreamBufferMgr* mgr = m_Links.control->GetStreamBufferMgr(0))
        mgr->OnRecvResendAck(ReadU32(pack + 9), ReadU32(pack + 13), ReadU32(pack + 17), ReadU32(pack + 21),
                             PieceIndex(pack[25]));
}

void CProtocolCenter::OnReceivePackLossAck(const uint8_t* pack)
{
    if (!FromServerOrUser(pack) || m_Links.control == nullptr) return;
    if (IStreamBufferMgr* mgr = m_Links.control->GetStreamBufferMgr(0))
        mgr->OnRecvPackLossAck(ReadU32(pack + 13), ReadU32(pack + 5), ReadU32(pack + 21), ReadU32(pack + 25),
                               PieceIndex(pack[29]));
}

void CProtocolCenter::OnReceiveStreamReset(const uint8_t* pack)
{
    if (!FromServerOrUser(pack) || m_Links.control == nullptr) return;
    const uint32_t user = ReadU32(pack + 9);
    // A room member may reset only itself, while a packet from the other accepted origins may name
    // any user.
    if (m_Src.origin == PacketOrigin::User && user != m_Src.userId) {
        Drop(pack, "a user resets only its own stream");
        return;
    }
    if (IStreamBufferMgr* mgr = m_Links.control->GetStreamBufferMgr(0))
        mgr->ResetUserStream(user, ReadU32(pack + 13), ReadU32(pack + 17));
}

// Handles the control packets of streams with an index, where the kind selects the action and
// eight numbers follow. Kinds 1, 2 and 3 mirror the resend request, loss acknowledgement and
// resend acknowledgement that stream 0 has as separate packets.
void CProtocolCenter::OnReceiveStreamCtrl(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    if (!FromServerOrUser(pack) || m_Links.control == nullptr) return;
    const uint32_t user = ReadU32(pack + 21), kind = ReadU32(pack + 25);
    uint32_t p[9] = {0};
    // Parameters are numbered from 1 to match the packet: p[1] is at byte 29 and p[8] at byte 57.
    // p[0] stays 0 and is not used.
    for (int i = 1; i <= 8; ++i) p[i] = ReadU32(pack + 25 + 4 * i);
    const uint32_t index = p[2];
    // Kind 5 is exempt because its second parameter is passed on as a trace value and not used as
    // a stream index.
    if (kind != 5 && index > MAX_MEDIA_STREAM_INDEX) {
        Drop(pack, "stream index above the highest one in use");
        return;
    }
    IStreamBufferMgr* mgr = kind == 5 ? nullptr : m_Links.control->GetStreamBufferMgr(index);
    switch (kind) {
    case 1: {
        if (m_Links.control->IsCongested() || mgr == nullptr) return;
        const int r = mgr->OnRecvResendRequest(user, p[1], p[3], p[4], p[5] & 0xFFFF);
        if (r == 0) return;
        GUID guid;
        std::memcpy(&guid, pack + 5, sizeof(guid));
        uint8_t* ans = nullptr;
        uint32_t ansLen = 0;
        // The loss answer repeats flags, sequence and piece from the request, so the requester can
        // match it to what it asked for.
        if (BuildStreamCtrl(guid, user, 2, static_cast<uint32_t>(r), p[2], p[3], p[4], p[5], 0, 0, 0, nullptr, 0,
                            &ans, &ansLen))
            QueueAnswer(ans, ansLen);
        return;
    }
    case 2:
        if (mgr) mgr->OnRecvPackLossAck(user, p[1], p[3], p[4], p[5] & 0xFFFF);
        return;
    case 3:
        if (mgr) mgr->OnRecvResendAck(user, p[1], p[3], p[4], p[5] & 0xFFFF);
        return;
    case 4: {
        const uint32_t len = ReadU16(pack + 61);
        const uint32_t payload = PackPayloadLen(pack);
        const bool audio = (p[3] & MEDIA_PACKFLAG_AUDIO) != 0;
        // The format data starts at byte 63, which is 58 bytes into the payload; a payload of 66
        // therefore allows at most 8. The first test keeps the subtraction from wrapping. Video
        // needs at least 8 bytes because d[7] is read below, while audio may be shorter.
        if (payload < 58 || len > payload - 58 || len > kMaxStreamFormatData || (!audio && len < 8)) {
            Drop(pack, "stream format outside its packet or too short");
            return;
        }
        // The format belongs to the user in p[1], who need not be the one in the user field, so
        // membership is checked for p[1].
        if (!m_Links.control->IsRoomUser(p[1])) {
            Drop(pack, "stream format of a user not in the room");
            return;
        }
        const uint8_t* d = pack + 63;
        if (m_Links.extraInfo) {
            USER_EXTRA_INFO_ITEM item{};
            item.dwUserId = p[1];
            item.byKind = audio ? 3 : 2;
            item.byFlags = 5;
            item.wDataLen = static_cast<uint16_t>(len);
            std::memcpy(item.data, d, len);
            m_Links.extraInfo->UpdateStreamRecord(item, index);
        }
        // The record above is updated even when there is no media link; only the stream object
        // needs one.
        if (m_Links.media == nullptr) return;
        auto stream = m_Links.media->GetRemoteUserStream(p[1], index, true);
        if (stream && !audio) stream->SetVideoFormat(d[1], ReadU16(d + 3), ReadU16(d + 5), 100, d[7]);
        return;
    }
    case 5:
        if (p[1] == 2 && m_Links.services) m_Links.services->OnUDPTraceAnswer(user, p[7], p[2]);
        return;
    case 7: {
        // For this kind the user being reset is in p[1], so that is the value compared with the
        // packet's origin.
        if (m_Src.origin == PacketOrigin::User && p[1] != m_Src.userId) {
            Drop(pack, "a user resets only its own stream");
            return;
        }
        if (mgr) mgr->ResetUserStream(p[1], p[3], p[4]);
        // Buffered data is reset first, then the remote video is closed if the flags include
        // video. An audio reset leaves the stream object alone.
        if ((p[3] & MEDIA_PACKFLAG_VIDEO) && m_Links.media) {
            if (auto stream = m_Links.media->GetRemoteUserStream(p[1], index, false)) stream->CloseVideo();
        }
        return;
    }
    // Unknown kinds are ignored without a drop entry.
    default: return;
    }
}
