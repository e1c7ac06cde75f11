/*
 * Cuts a received byte stream into packets, hands them to the handler chosen by type and sub type,
 * and builds the outgoing packets. OnReceiveData splits by the length in the 5-byte header and
 * holds an unfinished packet in m_Remainder; Route and DispatchOwned bring the packet's fixed
 * layout into memory, and Dispatch checks it and calls the handler. Completed fragments and opened
 * envelopes go back through these with a depth one higher. RaiseProtocolError is the common way
 * out for malformed input and drops the kept receive state. The send forms end in SendBuf, while
 * the build forms give the caller a heap buffer that ReleasePackBuf frees.
 */
#include "coresdk/core/protocol/ProtocolBase.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "coresdk/core/protocol/PacketFormat.h"

namespace {

// Being constexpr, the key can stand in case labels. Two cases with the same key do not compile,
// so the table in Dispatch cannot name one message twice.
constexpr uint32_t Key(uint8_t type, uint8_t subType) { return MessageKey(type, subType); }

// The messages whose packet the dispatcher writes before the handler runs:
// user messages are unscrambled and get a zero byte after their data, and
// the texts of 1/52, 1/70 and 1/72 a zero byte after the text.
constexpr bool DispatcherWrites(uint8_t type, uint8_t subType)
{
    // Route relies on this list: a message named here is not dispatched in the caller's own bytes
    // but in a buffer of this object. A new case in Dispatch that writes into its packet has to be
    // added here too, or the write lands in the caller's read buffer.
    switch (Key(type, subType)) {
    case Key(1, 22):
    case Key(1, 23):
    case Key(1, 52):
    case Key(1, 70):
    case Key(1, 72): return true;
    default: return false;
    }
}

// Bytes a packet of this length needs in its buffer: its fixed layout, and a
// spare byte for the zero stored after a text.
size_t PackRoom(const uint8_t* pack, uint32_t length)
{
    // Widening to size_t before the addition keeps a length of 0xFFFFFFFF from wrapping to 0 where
    // size_t has 64 bits. A 7-byte packet whose layout takes 10 bytes needs 10; a 40-byte one with
    // the same layout needs 41. The type bytes are read, so at least three bytes must be there.
    return std::max<size_t>(size_t{length} + 1, FixedLayoutLen(pack[1], pack[2]));
}

// The view owns nothing and has no zero byte behind it: it ends with the packet's buffer, so a
// handler that wants the text later has to copy it.
std::string_view TextAt(const uint8_t* p, size_t length) { return {reinterpret_cast<const char*>(p), length}; }

// Looks one byte past the limit, so a result above the limit means "too long" without scanning the
// rest. With a limit of 29, a 40-byte text gives 30 and a 29-byte text gives 29. A null text
// counts as empty, and callers must not copy from it in that case.
size_t BoundedTextLen(const char* text, size_t limit)
{
    return text == nullptr ? 0 : strnlen(text, limit + 1);
}

// The trailing parentheses zero the buffer. Builders count on that for bytes they do not write,
// such as bytes 33 and 34 of a 3/117 packet. A failed allocation gives null instead of an
// exception, which the builders turn into a result of 0.
uint8_t* NewPack(uint32_t length) { return new (std::nothrow) uint8_t[length](); }

// Passes ownership to the caller, who gives the buffer back through ReleasePackBuf. The two
// outputs are written only on success, so after a 0 they still hold what the caller put there.
int HandOut(uint8_t* pack, uint32_t length, uint8_t** outPack, uint32_t* outLen)
{
    if (pack == nullptr) return 0;
    *outPack = pack;
    *outLen = length;
    return 1;
}

}  // namespace

// The texts are literals, so callers neither free them nor worry about their lifetime. A value
// outside the listed ones leaves the switch and gets the last text.
const char* ProtocolErrorName(ProtocolError error)
{
    switch (error) {
    case ProtocolError::None: return "none";
    case ProtocolError::BadMarker: return "bad marker";
    case ProtocolError::LengthTooLarge: return "length 1500 or more";
    case ProtocolError::PendingOverflow: return "12000 bytes pending";
    case ProtocolError::Truncated: return "truncated packet";
    case ProtocolError::BadChecksum: return "checksum mismatch";
    case ProtocolError::BadFragment: return "bad fragment";
    case ProtocolError::BadBatch: return "bad batch item";
    case ProtocolError::BadUserMessage: return "bad user message";
    case ProtocolError::BadFieldLength: return "length field past the payload";
    case ProtocolError::BadEnvelope: return "bad envelope";
    case ProtocolError::EnvelopeTooDeep: return "envelopes nested too deep";
    }
    return "unknown";
}

CProtocolBase::CProtocolBase() = default;

CProtocolBase::~CProtocolBase() { FreeReassembly(); }

// Does nothing in this form. Dispatch calls it once the payload is known to lie inside the packet
// and before the handler runs, so an envelope is seen first and then its inner packet with a
// higher depth.
void CProtocolBase::OnPacketDecoded(const uint8_t*, uint32_t, int) {}

// Sends nothing here and reports 0. Callers pass stack arrays, local vectors or buffers they free
// right afterwards, so an implementation has to send or copy the bytes before it returns. Send
// forms without address parameters pass 0 for both ip and port.
int CProtocolBase::SendBuf(const uint8_t*, uint32_t, uint32_t, uint32_t) { return 0; }

// A null m_lpReassembly is the mark for "no reassembly open", which OnFragment tests. It may be
// called with nothing open, since delete[] accepts null; OnFragment also uses it just to clear the
// counters after it has taken the buffer away.
void CProtocolBase::FreeReassembly()
{
    delete[] m_lpReassembly;
    m_lpReassembly = nullptr;
    m_dwReassemblyTotal = 0;
    m_dwReassemblySize = 0;
    m_dwReassemblyCount = 0;
    m_qwReassemblyGot = 0;
}

void CProtocolBase::ResetRecvState()
{
    // The kept bytes are left as they are: a packet being dispatched from the
    // remainder area may still be in use. Nothing reads past the length.
    FreeReassembly();
    // With the length at 0 the start of a cut packet is forgotten, and the first byte of the next
    // read is taken as the start of a packet.
    m_dwRemainLen = 0;
}

// The mild answer to a bad message: it only logs, and the stream state and an open reassembly stay
// as they are. RaiseProtocolError is the strict one. The caller still has to skip the handler
// itself.
void CProtocolBase::Refuse(const uint8_t* p, const char* rule)
{
    if (m_lpDebugInfo)
        m_lpDebugInfo->LogDebugInfo("DispatchPack\t%u/%u refused: payload of %u bytes, %s", p[1], p[2],
                                    PackPayloadLen(p), rule);
}

// The order matters: the error is stored before OnProtocolError so that the hook can look it up,
// and the state is cleared last, so the log line still shows the counts at the time of the
// failure. The call returns normally, so a caller has to stop handling the packet on its own. An
// error raised during Route does not end the loop in OnReceiveData, which goes on with the next
// packet of the read.
void CProtocolBase::RaiseProtocolError(ProtocolError error)
{
    m_lastError = error;
    if (m_lpDebugInfo)
        m_lpDebugInfo->LogDebugInfo("OnProtocolError\t%s (remain:%u, reassembly:%u)", ProtocolErrorName(error),
                                    m_dwRemainLen, m_dwReassemblyTotal);
    OnProtocolError();
    ResetRecvState();
}

// ---------------------------------------------------------------------------
// Stream reassembly
// ---------------------------------------------------------------------------

bool CProtocolBase::CheckStreamHeader(const uint8_t* p, uint32_t* packLen)
{
    // Needs a full header at p. On false the error has already been raised and the receive state
    // dropped, so callers just return; packLen is written only on true.
    if (p[0] != PACK_MARKER) {
        RaiseProtocolError(ProtocolError::BadMarker);
        return false;
    }
    const uint32_t payload = PackPayloadLen(p);
    // This limit bounds a stream packet: a payload of at most 1499 plus 5 header bytes makes 1504.
    // The remainder area depends on it, since Keep copies without a check of its own.
    if (payload >= MAX_PAYLOAD_FIELD) {
        RaiseProtocolError(ProtocolError::LengthTooLarge);
        return false;
    }
    *packLen = payload + PACK_HEADER_LEN;
    return true;
}

// Appends behind what is already kept, so a packet may arrive in any number of pieces: 3 bytes,
// then 2 that complete the header, then the payload.
void CProtocolBase::Keep(const uint8_t* data, uint32_t length)
{
    // Callers keep at most one incomplete packet: below RECV_REMAINDER_LEN.
    std::memcpy(m_Remainder + m_dwRemainLen, data, length);
    m_dwRemainLen += length;
}

void CProtocolBase::OnReceiveData(const uint8_t* data, uint32_t length, uint32_t ip, uint32_t port, int sock,
                                  uint32_t sockFlags)
{
    // Works in two steps: finish the kept packet, then walk the whole packets of this read. Say 3
    // bytes are kept of a 9-byte packet and 10 arrive: 2 complete the header, 4 complete the
    // packet, which is dispatched, and the last 4 are fewer than a header and are kept for the
    // next read.
    if (data == nullptr || length == 0) return;
    // The sum is taken in 64 bits, so a huge length cannot wrap to a small number and pass. An
    // oversized read is dropped whole, together with the kept bytes.
    if (static_cast<uint64_t>(m_dwRemainLen) + length >= RECV_SCRATCH_LEN) {
        RaiseProtocolError(ProtocolError::PendingOverflow);
        return;
    }
    // Travels by reference through all nested calls, so a packet taken out of an envelope or put
    // together from fragments reports the source of the read that completed it.
    const Source src{ip, port, sock, sockFlags};
    const uint8_t* p = data;
    uint32_t n = length;

    if (m_dwRemainLen) {
        // The kept start of a packet: only its missing bytes are taken from
        // this read, and it is dispatched from the remainder area.
        if (m_dwRemainLen < PACK_HEADER_LEN) {
            // Only the header is filled up first, because the packet's length is not known before
            // its 5 bytes are there. Taking more could pull in bytes of the following packet.
            uint32_t take = std::min(PACK_HEADER_LEN - m_dwRemainLen, n);
            Keep(p, take);
            p += take;
            n -= take;
            if (m_dwRemainLen < PACK_HEADER_LEN) return;
        }
        uint32_t packLen = 0;
        // The packet length is not stored between reads; it is worked out again from the kept
        // header on each read until the packet is complete.
        if (!CheckStreamHeader(m_Remainder, &packLen)) return;
        uint32_t take = std::min(packLen - m_dwRemainLen, n);
        Keep(p, take);
        p += take;
        n -= take;
        if (m_dwRemainLen < packLen) return;
        // The packet counts as consumed from here. Were the length left standing, the Keep further
        // down would append the next packet's start behind this one, and the next read would take
        // the old header for its own.
        m_dwRemainLen = 0;
        // The whole remainder area is given as room, so the packet can be padded in place. That
        // works because no bytes of a following packet are copied behind it.
        DispatchOwned(m_Remainder, packLen, sizeof(m_Remainder), src, 0);
    }

    // Whole packets of this read are handed on where they lie.
    while (n > 0) {
        uint32_t packLen = 0;
        // With fewer than 5 bytes the header is not looked at and packLen stays 0; the size test
        // in the next line then catches that case. A bad header drops the rest of this read, since
        // there is no way to tell where the next packet starts.
        if (n >= PACK_HEADER_LEN && !CheckStreamHeader(p, &packLen)) return;
        if (n < PACK_HEADER_LEN || n < packLen) {
            // At most 1503 bytes: they fit the remainder area.
            Keep(p, n);
            return;
        }
        Route(p, packLen, src, 0);
        // packLen is at least the 5 header bytes, so the loop moves forward on every round, even
        // for packets without payload.
        p += packLen;
        n -= packLen;
    }
}

// ---------------------------------------------------------------------------
// Dispatcher
// ---------------------------------------------------------------------------

void CProtocolBase::DispatchPack(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port, int sock,
                                 uint32_t sockFlags)
{
    // Entry for a packet that is already whole. It does not pass the stream splitter, so it may be
    // longer than a stream packet, and no part of it is kept for a later call.
    if (pack == nullptr || length < PACK_HEADER_LEN) return;
    Route(pack, length, Source{ip, port, sock, sockFlags}, 0);
}

// For bytes this object does not own. It dispatches them where they lie if nothing has to be
// written or padded; otherwise it copies them to the stack or, for long packets, to the heap, and
// goes on through DispatchOwned. The copies live only for the length of the call, so handlers must
// not hold on to the packet pointer.
void CProtocolBase::Route(const uint8_t* pack, uint32_t length, const Source& src, int depth)
{
    if (length < PACK_HEADER_LEN) return;
    // Many handlers get just a pointer and read fields at fixed offsets. A packet shorter than its
    // layout therefore takes the copying path below, where the missing fields become zero.
    if (length >= FixedLayoutLen(pack[1], pack[2]) && !DispatcherWrites(pack[1], pack[2])) {
        // Every fixed field lies in the given bytes and none is written.
        Dispatch(const_cast<uint8_t*>(pack), length, 0, src, depth);
        return;
    }
    const size_t room = PackRoom(pack, length);
    if (room <= DISPATCH_BUF_LEN) {
        // The array is not cleared: length bytes are copied in, and DispatchOwned zeroes what the
        // layout and the spare byte still need. Bytes beyond that stay undefined.
        uint8_t buf[DISPATCH_BUF_LEN];
        std::memcpy(buf, pack, length);
        DispatchOwned(buf, length, sizeof(buf), src, depth);
        return;
    }
    // Only a packet handed to DispatchPack whole can be this long.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[room]);
    if (!buf) {
        // No memory: the packet is lost, the stream goes on.
        if (m_lpDebugInfo) m_lpDebugInfo->LogDebugInfo("DispatchPack\tno memory for %u bytes", length);
        return;
    }
    std::memcpy(buf.get(), pack, length);
    DispatchOwned(buf.get(), length, room, src, depth);
}

// For bytes in a buffer of this object: room counts the writable bytes from pack on, and must
// cover at least length. Whatever lies behind the packet may be overwritten by the padding.
void CProtocolBase::DispatchOwned(uint8_t* pack, uint32_t length, size_t room, const Source& src, int depth)
{
    if (length < PACK_HEADER_LEN) return;
    const size_t need = PackRoom(pack, length);
    // Too little room sends the packet through Route, which gives it a bigger copy if it has to be
    // padded or written. That copy has at least the needed room, so the two methods do not call
    // each other endlessly.
    if (need > room) {
        Route(pack, length, src, depth);
        return;
    }
    // Clears the gap up to the needed size. With a length of 7 and a layout of 10, bytes 7 to 9
    // become zero; a packet longer than its layout gets just the one spare byte.
    std::memset(pack + length, 0, need - length);
    Dispatch(pack, length, room, src, depth);
}

// Shared by 1/22 and 1/23, which differ only in the size of their fixed part: 22 bytes with data
// at 27, and 54 bytes with data at 59. In both, dataOffset is headLen plus the 5 header bytes. On
// false the error has been raised and the handler must not run.
bool CProtocolBase::OpenUserMessage(uint8_t* p, uint32_t dataOffset, uint32_t headLen)
{
    uint32_t payload = PackPayloadLen(p);
    // Has to come first: it keeps payload - 2 and payload - headLen below from wrapping, and makes
    // sure the length field in front of the data lies inside the payload.
    if (payload < headLen) {
        RaiseProtocolError(ProtocolError::BadUserMessage);
        return false;
    }
    // The sum covers everything after its own two bytes and is taken over the data as received, so
    // it must be tested before the data is unscrambled.
    if (CalcInternetChecksum(p + 7, payload - 2) != ReadU16(p + 5)) {
        RaiseProtocolError(ProtocolError::BadChecksum);
        return false;
    }
    uint32_t dataLen = ReadU16(p + dataOffset - 2);
    // A payload of 30 with a fixed part of 22 leaves at most 8 data bytes. They end at byte 34,
    // and the zero byte goes to index 35, just behind the 35-byte packet: the spare byte that
    // PackRoom adds.
    if (dataLen > MAX_USER_MSG_DATA || dataLen > payload - headLen) {
        RaiseProtocolError(ProtocolError::BadUserMessage);
        return false;
    }
    ScrambleUserMsgData(p + dataOffset, dataLen);
    // dataOffset + dataLen <= the packet length: inside the buffer.
    p[dataOffset + dataLen] = 0;
    return true;
}

// The payload is a u16 count, a table of u16 sizes, then the items back to back. Two items of 8
// and 12 bytes have their sizes at 7 and 9, lie at 11 and 19, and end at 31, which is a payload of
// 26.
void CProtocolBase::OnBatch(const uint8_t* p)
{
    uint32_t payload = PackPayloadLen(p);
    if (payload < 2) {
        RaiseProtocolError(ProtocolError::BadBatch);
        return;
    }
    uint32_t count = ReadU16(p + 5);
    // Makes sure the whole size table is inside the payload before any entry is read. The count
    // comes from 16 bits, so the sum cannot overflow.
    if (2 + 2 * count > payload) {
        RaiseProtocolError(ProtocolError::BadBatch);
        return;
    }
    const uint32_t end = PACK_HEADER_LEN + payload;
    uint32_t offset = 7 + 2 * count;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = ReadU16(p + 7 + 2 * i);
        // The order of the tests counts: the item's own length field at offset + 6 is read only
        // after the item is known to lie inside the payload. The upper limit keeps the copy below
        // within the local struct, and the table's size must agree with the item's data length.
        if (size < USER_EXTRA_INFO_HEAD_LEN || size > sizeof(USER_EXTRA_INFO_ITEM) || offset + size > end ||
            ReadU16(p + offset + 6) + USER_EXTRA_INFO_HEAD_LEN != size) {
            // Items before the bad one have already been delivered and are not taken back.
            RaiseProtocolError(ProtocolError::BadBatch);
            return;
        }
        // The item is copied into an aligned local struct because it may start at any byte offset.
        // The handler gets a pointer to this local, which is gone after the round.
        USER_EXTRA_INFO_ITEM item;
        std::memcpy(&item, p + offset, size);
        // Clears the part of the struct the item did not fill, so the handler finds zeros there
        // and no leftovers from the stack.
        std::memset(reinterpret_cast<uint8_t*>(&item) + size, 0, sizeof(item) - size);
        OnReceiveBatchItem(&item);
        offset += size;
    }
}

// Collects one packet at a time. Fragment 0 opens it and has to come first; the others may follow
// in any order, and a repeated one just writes its bytes and sets its bit again. When the last bit
// is set, the whole packet goes through the dispatcher like one that arrived in a single piece.
void CProtocolBase::OnFragment(const uint8_t* p, uint32_t length, const Source& src, int depth)
{
    FragmentInfo f;
    if (ParseFragment(p, length, &f) != EnvelopeResult::Ok) {
        RaiseProtocolError(ProtocolError::BadFragment);
        return;
    }
    if (f.index == 0) {
        // A new first fragment ends an unfinished packet: its pieces are thrown away without an
        // error.
        FreeReassembly();
        // Room for the packet and its padding (the first fragment starts with
        // the packet's header); every byte of the packet is written by its
        // fragments before it is dispatched.
        m_dwReassemblySize = static_cast<uint32_t>(PackRoom(f.data, f.total));
        m_lpReassembly = new (std::nothrow) uint8_t[m_dwReassemblySize];
        if (m_lpReassembly == nullptr) {
            // Dropped with its fragments.
            if (m_lpDebugInfo) m_lpDebugInfo->LogDebugInfo("OnReceiveFragment\tno memory for %u bytes", f.total);
            return;
        }
        m_dwReassemblyTotal = f.total;
        m_dwReassemblyCount = f.count;
        m_qwReassemblyGot = 0;
    } else if (m_lpReassembly == nullptr) {
        return;  // no reassembly open: dropped
    } else if (f.total != m_dwReassemblyTotal) {
        RaiseProtocolError(ProtocolError::BadFragment);
        return;
    }
    // The place follows from the index alone, and that is why the order of arrival does not
    // matter. The widening keeps the product in size_t.
    std::memcpy(m_lpReassembly + static_cast<size_t>(f.index) * FRAGMENT_DATA_LEN, f.data, f.dataLen);
    m_qwReassemblyGot |= uint64_t{1} << f.index;
    // One bit per fragment: with 3 fragments the full mask is 7, and fragments 0, 2, 1 take the
    // set from 1 to 5 to 7. The shift is only defined for counts below 64.
    const uint64_t all = (uint64_t{1} << m_dwReassemblyCount) - 1;
    if (m_qwReassemblyGot != all) return;

    // Detach before dispatching: an inner fragment or a protocol error must
    // not free the packet while it is in use.
    std::unique_ptr<uint8_t[]> whole(m_lpReassembly);
    const uint32_t total = m_dwReassemblyTotal;
    const uint32_t size = m_dwReassemblySize;
    // The pointer must be cleared before FreeReassembly runs, or that call would free the buffer
    // that whole now owns, and it would be freed a second time at the end of this method.
    m_lpReassembly = nullptr;
    FreeReassembly();
    // The size that was allocated is passed as room, so the packet is padded in place. A
    // reassembled packet counts as one level of nesting, just like an opened envelope.
    DispatchOwned(whole.get(), total, size, src, depth + 1);
}

// Route and DispatchOwned are the ways in, and they have seen to it that the fixed layout can be
// read at p. A room of 0 means the bytes belong to someone else and must not be written; otherwise
// it is the number of writable bytes. Handlers run directly in this call.
void CProtocolBase::Dispatch(uint8_t* p, uint32_t length, size_t room, const Source& src, int depth)
{
    // A packet that came in directly has depth 0, and depth MAX_ENVELOPE_DEPTH itself is still
    // accepted. This stops envelopes within envelopes from using up the stack, as each level can
    // hold buffers of its own.
    if (depth > MAX_ENVELOPE_DEPTH) {
        RaiseProtocolError(ProtocolError::EnvelopeTooDeep);
        return;
    }
    if (length < PACK_HEADER_LEN) return;
    const uint32_t payload = PackPayloadLen(p);
    // The payload field decides how much of the packet counts. Bytes behind it are tolerated and
    // ignored by the cases below, while a field that promises more than was given is an error.
    if (payload + PACK_HEADER_LEN > length) {
        RaiseProtocolError(ProtocolError::Truncated);
        return;
    }
    OnPacketDecoded(p, length, depth);

    const uint32_t ip = src.ip, port = src.port, flags = src.sockFlags;
    const int sock = src.sock;
    switch (Key(p[1], p[2])) {
    // ---- type 1: link and session ----
    case Key(1, 1):
        // Two forms are accepted: an empty one, reported with zeros and no GUID, and the long one
        // that SendConnectRequest writes, 4 + 4 + 4 + 16 = 28 bytes. If the check value at 13 does
        // not match the value at 5, the message is ignored without a log line.
        if (payload == 0) {
            OnReceiveConnectRequest(0, 0, nullptr, ip, port);
        } else if (payload < 28) {
            Refuse(p, "needs none or 28 or more");
        } else if (ReadU32(p + 13) == HelloCheckValue(ReadU32(p + 5))) {
            GUID guid;
            // Copied to a local because the GUID sits at offset 17, which need not be aligned for
            // the struct. The pointer is good only during the handler.
            std::memcpy(&guid, p + 17, sizeof(guid));
            OnReceiveConnectRequest(ReadU32(p + 5), ReadU32(p + 9), &guid, ip, port);
        }
        break;
    case Key(1, 2): {
        if (payload < 6) {
            Refuse(p, "needs 6 or more");
            break;
        }
        // The two values end at byte 18, so they need a payload of 14 or more; shorter messages
        // report them as 0. The pointer p + 19 is passed in either case and says nothing about
        // whether data is there.
        uint32_t v1 = payload > 13 ? ReadU32(p + 11) : 0;
        uint32_t v2 = payload > 13 ? ReadU32(p + 15) : 0;
        OnReceiveConnectChallenge(ReadI16(p + 5), ReadU32(p + 7), v1, v2, p + 19, ip, port, sock, flags);
        break;
    }
    case Key(1, 3):
        if (payload < 4)
            Refuse(p, "needs 4 or more");
        else
            OnReceiveConnectAnswer(ReadU32(p + 5), ip, port);
        break;
    case Key(1, 4):
        // The short form carries just the u16 result. The long one needs 26 bytes because the
        // 16-byte block starts at 15 and ends at 30; sizes in between are refused.
        if (payload != 2 && payload < 26) {
            Refuse(p, "needs 2 or 26 or more");
        } else if (payload == 2) {
            OnReceiveConnectResult(ReadI16(p + 5), 0, nullptr, ip, port);
        } else {
            uint8_t extra[16];
            std::memcpy(extra, p + 15, sizeof(extra));
            OnReceiveConnectResult(ReadI16(p + 5), ReadU32(p + 7), extra, ip, port);
        }
        break;
    case Key(1, 68):
        // There is no length field in this message: the text is the whole payload.
        if (payload > MAX_SERVER_PASS_LEN)
            Refuse(p, "needs 1019 or fewer");
        else
            OnReceiveServerAuthPass(TextAt(p + 5, payload));
        break;
    case Key(1, 69): {
        // This read comes before the size test and relies on the fixed layout being present. In
        // the test, payload < 20 stands first so that payload - 20 cannot wrap.
        uint32_t dataLen = ReadU16(p + 15);
        if (payload < 20 || dataLen > payload - 20) {
            RaiseProtocolError(ProtocolError::BadFieldLength);
            break;
        }
        OnReceiveUserDefine(ReadU32(p + 5), ReadU32(p + 9), ReadU16(p + 13), ReadU32(p + 17), ReadU32(p + 21),
                            static_cast<uint16_t>(dataLen), p + 25);
        break;
    }
    case Key(1, 19): OnReceiveVersionInfo(p); break;
    case Key(1, 18): OnReceiveLocalAddress(p); break;
    case Key(1, 20): OnBatch(p); break;
    case Key(1, 5): {
        if (payload < 64) {
            Refuse(p, "needs 64 or more");
            break;
        }
        // Name and password are fixed fields of 30 bytes. A text that fills its field has no zero
        // byte, so the length is searched within 30 bytes only; plain strlen would run from the
        // name into the password.
        const char* name = reinterpret_cast<const char*>(p + 5);
        const char* password = reinterpret_cast<const char*>(p + 35);
        OnReceiveLoginRequest({name, strnlen(name, 30)}, {password, strnlen(password, 30)}, ReadU32(p + 65));
        break;
    }
    case Key(1, 17): {
        // The form for longer texts, with two lengths and the texts back to back from 14 on. It
        // ends in the same handler as 1/5, so the handler does not see which form was sent.
        uint32_t nameLen = ReadU16(p + 10), passLen = ReadU16(p + 12);
        if (payload < 9 || nameLen + passLen > payload - 9) {
            RaiseProtocolError(ProtocolError::BadFieldLength);
            break;
        }
        OnReceiveLoginRequest(TextAt(p + 14, nameLen), TextAt(p + 14 + nameLen, passLen), ReadU32(p + 5));
        break;
    }
    // From here on many cases pass the packet without testing its payload. A short packet does not
    // fail: the fields it lacks read as zero thanks to the padding.
    case Key(1, 6): OnReceiveLoginResult(ReadI16(p + 5), p + 7); break;
    case Key(1, 7): OnReceiveServerInfo(p + 5); break;
    case Key(1, 8): OnReceiveServerTime(p); break;
    case Key(1, 9): OnReceiveKeepAlive(); break;
    case Key(1, 65): OnReceiveLinkTest(p, ip, port, sock, flags); break;
    case Key(1, 10): OnReceiveUserDeviceState(ReadU32(p + 5), p[9]); break;
    case Key(1, 11): OnReceiveLogoutNotice(); break;
    case Key(1, 14): OnReceiveLinkCloseReason(p[5]); break;
    case Key(1, 33): OnReceiveType1Sub33(p); break;
    case Key(1, 34): OnReceiveType1Sub34(p); break;
    case Key(1, 35): OnReceiveType1Sub35(p); break;
    case Key(1, 36): OnReceiveType1Sub36(p); break;
    case Key(1, 37): OnReceiveType1Sub37(p); break;
    case Key(1, 49): OnReceiveSDKFilterData(p); break;
    case Key(1, 50): OnReceiveType1Sub50(p + 5, static_cast<uint16_t>(payload), ip, port); break;
    case Key(1, 51): OnReceiveType1Sub51(); break;
    case Key(1, 80): OnReceiveType1Sub80(p, ip, port); break;
    case Key(1, 96): OnReceiveType1Sub96(p); break;
    case Key(1, 97): OnReceiveType1Sub97(p); break;
    case Key(1, 52):
    case Key(1, 70):
    case Key(1, 72): {
        // A text whose u16 length sits at lenAt, followed by a zero byte.
        const bool call = p[2] == 70;
        // Video call events have one more 4-byte field in front of the text length, which moves it
        // from 21 to 27 together with a u16 event type.
        const uint32_t lenAt = call ? 27 : 21;
        const uint32_t limit = p[2] == 52 ? 1999 : 1023;
        uint32_t textLen = ReadU16(p + lenAt);
        if (lenAt + 2 + textLen > PACK_HEADER_LEN + payload) {
            RaiseProtocolError(ProtocolError::BadFieldLength);
            break;
        }
        // For a 1/72 packet with 10 text bytes the packet is 33 bytes long and the zero goes to
        // index 33, the spare byte behind it. A text above the limit gets no zero byte, so there
        // the u16 length is what bounds it.
        if (textLen <= limit) p[lenAt + 2 + textLen] = 0;
        if (p[2] == 52)
            OnReceiveType1Sub52(p, ip, port);
        else if (call)
            OnVideoCallEvent(p, ip, port);
        else
            OnReceiveUserInfoControl(p, ip, port);
        break;
    }
    case Key(1, 71):
        // The length is a full u32, so it is compared with what is left of the payload; adding it
        // to an offset instead could wrap around.
        if (payload < 12 || ReadU32(p + 13) > payload - 12) {
            RaiseProtocolError(ProtocolError::BadFieldLength);
            break;
        }
        OnReceiveUserInfo(p, p + 17);
        break;
    case Key(1, 22):
        if (OpenUserMessage(p, 27, 22)) OnReceiveUserMessage(p, ip, port, sock, flags);
        break;
    case Key(1, 23):
        // The handler reads the data length again from the packet, at 57. That is fine after
        // OpenUserMessage, which has checked this field against the payload.
        if (OpenUserMessage(p, 59, 54))
            OnReceiveUserMessageEx(ReadU64(p + 9), ReadU64(p + 17), ReadU64(p + 25), ReadU64(p + 33), ReadU16(p + 7),
                                   ReadU32(p + 41), ReadU32(p + 45), ReadU32(p + 49), ReadU32(p + 53), p + 59,
                                   ReadU16(p + 57));
        break;
    case Key(1, 113): OnReceiveUserStatusQuery(p); break;
    case Key(1, 114): OnReceiveUserStatus(p); break;

    // ---- type 1 envelopes ----
    case Key(1, 21): OnFragment(p, length, src, depth); break;
    case Key(1, 67): {
        if (payload == 0) break;  // fewer than 5 bytes: dropped
        // The inner packet is dispatched from this array, so its handlers have to copy what they
        // want to keep.
        uint8_t plain[DISPATCH_BUF_LEN];
        // Held in a local because view() refers to the key text, which has to exist until
        // decryption is finished.
        const EnvelopeKeyText key = CurrentEnvelopeKey();
        size_t n = DecryptEnvelopePayload(key.view(), p + 5, payload, plain);
        // Fewer bytes than a header are dropped quietly. With a header present, the inner length
        // field must fit into the decrypted bytes; otherwise it is an error that resets the stream
        // state.
        if (n < PACK_HEADER_LEN) break;  // dropped
        if (PackPayloadLen(plain) + PACK_HEADER_LEN > n) {
            RaiseProtocolError(ProtocolError::BadEnvelope);
            break;
        }
        DispatchOwned(plain, static_cast<uint32_t>(n), sizeof(plain), src, depth + 1);
        break;
    }
    case Key(1, 81): {
        const uint8_t* inner = nullptr;
        size_t innerLen = 0;
        // The inner packet starts 9 bytes in, after the header and 4 envelope bytes, so a room of
        // 100 leaves 91 for it. Borrowed bytes have a room of 0 and go through Route instead,
        // which copies them when they need padding or a zero byte.
        EnvelopeResult r = OpenChecksumEnvelope(p, PACK_HEADER_LEN + payload, &inner, &innerLen);
        if (r != EnvelopeResult::Ok) {
            RaiseProtocolError(r == EnvelopeResult::BadChecksum ? ProtocolError::BadChecksum
                                                                : ProtocolError::BadEnvelope);
            break;
        }
        // The inner packet ends the envelope: in a buffer of this object's
        // own it is padded where it lies.
        if (room > 0)
            DispatchOwned(p + 9, static_cast<uint32_t>(innerLen), room - 9, src, depth + 1);
        else
            Route(inner, static_cast<uint32_t>(innerLen), src, depth + 1);
        break;
    }

    // ---- type 2: room ----
    case Key(2, 1): OnReceiveEnterRoom(p); break;
    case Key(2, 81): {
        // The lengths are single bytes, so each is at most 255 and the sum cannot overflow.
        uint32_t nameLen = p[5], passLen = p[6];
        if (payload < 2 || nameLen + passLen > payload - 2) {
            RaiseProtocolError(ProtocolError::BadFieldLength);
            break;
        }
        // 256 bytes hold the longest possible text plus its zero byte, and the arrays are cleared
        // first, so both texts end in a zero although the packet has none.
        char name[256] = {0}, password[256] = {0};
        std::memcpy(name, p + 7, nameLen);
        std::memcpy(password, p + 7 + nameLen, passLen);
        OnReceiveEnterRoomEx(name, password);
        break;
    }
    case Key(2, 2): OnReceiveEnterRoomResult(p); break;
    case Key(2, 3): OnReceiveType2Sub3(p); break;
    case Key(2, 4): OnReceiveType2Sub4(p); break;
    case Key(2, 5): OnReceiveRoomUser(p); break;
    case Key(2, 6): OnReceiveOnlineUserList(p); break;
    case Key(2, 7): OnReceiveUserEnterRoom(p); break;
    case Key(2, 8): OnReceiveUserLeaveRoom(p); break;
    case Key(2, 9): OnReceiveRoomInfo(p); break;
    case Key(2, 10): OnReceiveType2Sub10(p); break;
    case Key(2, 17): OnReceiveType2Sub17(p); break;
    case Key(2, 18): OnReceiveType2Sub18(p); break;
    case Key(2, 19): OnReceiveType2Sub19(p); break;
    case Key(2, 20): OnReceiveType2Sub20(p); break;
    case Key(2, 21): OnReceiveType2Sub21(p); break;
    case Key(2, 22): OnReceiveUserState(p); break;
    case Key(2, 33): OnReceiveType2Sub33(p); break;
    case Key(2, 34): OnReceiveType2Sub34(p); break;
    case Key(2, 35): OnReceiveType2Sub35(p); break;
    case Key(2, 36): OnReceiveType2Sub36(p); break;
    case Key(2, 37): OnReceiveType2Sub37(p); break;
    case Key(2, 65): OnReceiveType2Sub65(p); break;
    case Key(2, 66): OnReceiveType2Sub66(p); break;
    case Key(2, 49): OnReceivePrivateChat(p); break;
    case Key(2, 53): OnReceiveType2Sub53(p); break;
    case Key(2, 11): OnReceiveUserNetInfo(p); break;
    case Key(2, 12): OnReceiveP2PExchange(p); break;
    case Key(2, 13): OnReceiveRouteTable(p); break;
    case Key(2, 14): OnReceiveRoomStatus(p); break;
    case Key(2, 82): OnReceiveType2Sub82(p); break;

    // ---- type 3: text, buffers, media, transfers ----
    case Key(3, 1): OnReceiveTextMessage(p); break;
    case Key(3, 2): OnReceiveTransBuffer(p); break;
    case Key(3, 97): OnReceiveMediaControl(p); break;
    case Key(3, 81): OnReceiveResendRequest(p, ip, port, sock, flags); break;
    case Key(3, 82): OnReceiveResendAck(p); break;
    case Key(3, 83): OnReceivePackLossAck(p); break;
    case Key(3, 98): OnReceiveStreamReset(p); break;
    case Key(3, 113): OnReceiveTransBufferRequest(p, ip, port, sock, flags); break;
    case Key(3, 114): OnReceiveTransDataPlain(p, ip, port, sock, flags); break;
    case Key(3, 118): OnReceiveTransDataBlock(p, ip, port, sock, flags); break;
    case Key(3, 115): OnReceiveTransBlockList(p, ip, port, sock, flags); break;
    case Key(3, 116): OnReceiveTransTaskCtrl(p, ip, port, sock, flags); break;
    case Key(3, 117): OnReceiveTransFileRequest(p, ip, port, sock, flags); break;
    case Key(3, 80): OnReceiveStreamPack(p, ip, port, sock, flags); break;
    case Key(3, 84): OnReceiveStreamPackEx(p, ip, port, sock, flags); break;
    case Key(3, 99): OnReceiveStreamCtrl(p, ip, port, sock, flags); break;
    // The only case of types 2 to 7 that also passes a length: header plus payload, without any
    // bytes that trail the packet.
    case Key(3, 100): OnReceiveRecordData(p, PACK_HEADER_LEN + payload, ip, port, sock, flags); break;

    // ---- type 4: UDP connect test and direct channels ----
    case Key(4, 1): OnReceiveUDPConnectTest(p, ip, port, sock, flags); break;
    case Key(4, 2): OnReceiveUDPConnectResult(p, ip, port, sock, flags); break;
    case Key(4, 4): OnReceiveType4Sub4(p, ip, port, sock, flags); break;
    case Key(4, 33): OnReceiveType4Sub33(p); break;
    case Key(4, 34): OnReceiveType4Sub34(p, ip, port, sock, flags); break;
    case Key(4, 35): OnReceiveType4Sub35(p); break;
    case Key(4, 36): OnReceiveType4Sub36(p); break;
    case Key(4, 81): OnReceiveP2PProbe(p, ip, port, sock, flags); break;
    case Key(4, 82): OnReceiveP2PProbeReply(p, ip, port, sock, flags); break;
    case Key(4, 85): OnReceiveP2PProbeConfirm(p, ip, port, sock, flags); break;
    case Key(4, 84): OnReceiveP2PStateReport(p); break;
    case Key(4, 86): OnReceiveP2PDelayReport(p); break;
    case Key(4, 87): OnReceiveP2PLogin(p, ip, port, sock, flags); break;

    // ---- types 5 to 7: server-side families ----
    case Key(5, 1): OnReceiveType5Sub1(p, ip, port, sock, flags); break;
    case Key(5, 2): OnReceiveType5Sub2(p, ip, port, sock, flags); break;
    case Key(5, 3): OnReceiveType5Sub3(p, ip, port, sock, flags); break;
    case Key(5, 4): OnReceiveType5Sub4(p, ip, port, sock, flags); break;
    case Key(5, 17): OnReceiveType5Sub17(p, ip, port, sock, flags); break;
    case Key(5, 18): OnReceiveType5Sub18(p, ip, port, sock, flags); break;
    case Key(5, 19): OnReceiveType5Sub19(p, ip, port, sock, flags); break;
    case Key(5, 20): OnReceiveType5Sub20(p, ip, port, sock, flags); break;
    case Key(5, 21): OnReceiveType5Sub21(p, ip, port, sock, flags); break;
    case Key(5, 22): OnReceiveType5Sub22(p, ip, port, sock, flags); break;
    case Key(6, 1): OnReceiveType6Sub1(p, ip, port, sock, flags); break;
    case Key(6, 2): OnReceiveType6Sub2(p, ip, port, sock, flags); break;
    case Key(6, 3): OnReceiveType6Sub3(p, ip, port, sock, flags); break;
    case Key(6, 4): OnReceiveType6Sub4(p, ip, port, sock, flags); break;
    case Key(6, 5): OnReceiveType6Sub5(p, ip, port, sock, flags); break;
    case Key(7, 1): OnReceiveType7Sub1(p, ip, port, sock, flags); break;
    case Key(7, 2): OnReceiveType7Sub2(p, ip, port, sock, flags); break;
    case Key(7, 3): OnReceiveType7Sub3(p, ip, port, sock, flags); break;
    case Key(7, 4): OnReceiveType7Sub4(p, ip, port, sock, flags); break;
    case Key(7, 5): OnReceiveType7Sub5(p, ip, port, sock, flags); break;
    case Key(7, 6): OnReceiveType7Sub6(p, ip, port, sock, flags); break;
    default: break;  // not a message of this client: ignored
    }
}

// ---------------------------------------------------------------------------
// Send forms
// ---------------------------------------------------------------------------

int CProtocolBase::SendEncryptPack(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port)
{
    // A longer inner packet would lose its tail in the envelope.
    if (pack == nullptr || length < PACK_HEADER_LEN || length > MAX_ENCRYPT_INNER_LEN) return -1;
    // The key is a temporary that lives to the end of this statement, which covers the use of its
    // view; a view stored in a variable would dangle. An empty result means no envelope was made,
    // and nothing is sent.
    std::vector<uint8_t> env = BuildEncryptEnvelope(CurrentEnvelopeKey().view(), pack, length);
    if (env.empty()) return -1;
    return SendBuf(env.data(), static_cast<uint32_t>(env.size()), ip, port);
}

// Sends the fragments in index order, starting with 0, because OnFragment drops later ones while
// no first fragment has opened a reassembly. The result is 0 once the input is accepted, whatever
// SendBuf reports for the fragments.
int CProtocolBase::SendFragmentPack(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port)
{
    if (pack == nullptr || length < PACK_HEADER_LEN || length > MAX_FRAGMENTED_TOTAL) return -1;
    uint8_t frag[MAX_FRAGMENT_PACK_LEN];
    for (uint32_t i = 0, count = FragmentCount(length); i < count; ++i) {
        size_t n = BuildFragment(pack, length, i, frag);
        SendBuf(frag, static_cast<uint32_t>(n), ip, port);
    }
    return 0;
}

// Writes the long form that Dispatch checks under 1/1: the check value at 13 is computed from
// value at 5, and without it the receiver ignores the request. A null guid leaves 16 zero bytes.
int CProtocolBase::SendConnectRequest(uint32_t value, uint32_t value2, const GUID* guid)
{
    uint8_t b[33] = {0};
    WritePackHeader(b, 1, 1, 28);
    WriteU32(b + 5, value);
    WriteU32(b + 9, value2);
    WriteU32(b + 13, HelloCheckValue(value));
    if (guid) std::memcpy(b + 17, guid, 16);
    return SendBuf(b, sizeof(b), 0, 0);
}

int CProtocolBase::SendConnectAnswer(uint32_t answer, uint32_t ip, uint32_t port)
{
    uint8_t b[9] = {0};
    WritePackHeader(b, 1, 3, 4);
    WriteU32(b + 5, answer);
    return SendBuf(b, sizeof(b), ip, port);
}

// A null text is sent as an empty one, and a text that is too long is refused, not cut. The
// longest text, 1019 bytes, makes a packet of 1024 with its header.
int CProtocolBase::SendServerAuthPass(const char* text)
{
    size_t len = BoundedTextLen(text, MAX_SERVER_PASS_LEN);
    if (len > MAX_SERVER_PASS_LEN) return -1;
    uint8_t b[MAX_ENCRYPT_INNER_LEN] = {0};
    WritePackHeader(b, 1, 68, static_cast<uint16_t>(len));
    if (len) std::memcpy(b + 5, text, len);
    return SendEncryptPack(b, static_cast<uint32_t>(5 + len), 0, 0);
}

int CProtocolBase::SendUserDefine(uint32_t srcUserId, uint32_t dstUserId, uint16_t command, uint32_t wParam,
                                  uint32_t lParam, uint16_t length, const uint8_t* data)
{
    uint8_t* pack = nullptr;
    uint32_t packLen = 0;
    size_t len = length;
    // A length of 0 with data present means the data is a zero-ended text, which is measured here.
    // The scan stops at MAX_PACK_LEN, and the next test refuses such a length.
    if (len == 0 && data) len = strnlen(reinterpret_cast<const char*>(data), MAX_PACK_LEN);
    if (sizeof(SYS_CMD_HEADER) + len > MAX_PACK_LEN) return -1;
    if (!BuildUserDefine(srcUserId, dstUserId, command, wParam, lParam, static_cast<uint16_t>(len), data, &pack,
                         &packLen))
        return -1;
    int r = SendBuf(pack, packLen, 0, 0);
    // The built packet belongs to this method, so it is freed after SendBuf whatever the result
    // was.
    ReleasePackBuf(pack);
    return r;
}

int CProtocolBase::BuildUserDefine(uint32_t srcUserId, uint32_t dstUserId, uint16_t command, uint32_t wParam,
                                   uint32_t lParam, uint16_t length, const uint8_t* data, uint8_t** outPack,
                                   uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    size_t len = length;
    // Same rule as in SendUserDefine, but here the limit is what the u16 payload field can hold:
    // 65535 less the 20 bytes of fixed fields, so 65515 data bytes. A length given without data is
    // refused.
    if (len == 0 && data) len = strnlen(reinterpret_cast<const char*>(data), 0xFFFF - 20);
    if (len && data == nullptr) return 0;
    if (len + 20 > 0xFFFF) return 0;
    uint32_t total = static_cast<uint32_t>(sizeof(SYS_CMD_HEADER) + len);
    uint8_t* b = NewPack(total);
    if (b == nullptr) return 0;
    WritePackHeader(b, 1, 69, static_cast<uint16_t>(len + 20));
    WriteU32(b + 5, srcUserId);
    WriteU32(b + 9, dstUserId);
    WriteU16(b + 13, command);
    WriteU16(b + 15, static_cast<uint16_t>(len));
    WriteU32(b + 17, wParam);
    WriteU32(b + 21, lParam);
    if (len) std::memcpy(b + 25, data, len);
    return HandOut(b, total, outPack, outLen);
}

int CProtocolBase::SendVersionInfo(uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5, uint32_t v6)
{
    uint8_t b[29] = {0};
    WritePackHeader(b, 1, 19, 24);
    const uint32_t v[6] = {v1, v2, v3, v4, v5, v6};
    // The six values lie at 5, 9, 13, 17, 21 and 25, which fills the payload of 24.
    for (int i = 0; i < 6; ++i) WriteU32(b + 5 + 4 * i, v[i]);
    return SendEncryptPack(b, sizeof(b), 0, 0);
}

int CProtocolBase::SendLocalAddress(uint32_t ip1, uint32_t ip2, uint32_t ip3, uint16_t tcpPort, uint16_t udpPort)
{
    uint8_t b[21] = {0};
    WritePackHeader(b, 1, 18, 16);
    WriteU32(b + 5, ip1);
    WriteU32(b + 9, ip2);
    WriteU32(b + 13, ip3);
    WriteU16(b + 17, tcpPort);
    WriteU16(b + 19, udpPort);
    return SendBuf(b, sizeof(b), 0, 0);
}

int CProtocolBase::SendBatchItems(const USER_EXTRA_INFO_ITEM* const* items, size_t count)
{
    if (count && items == nullptr) return -1;
    // All items are checked before the first packet goes out, so a bad one in the middle of the
    // list does not leave half of the list sent.
    for (size_t i = 0; i < count; ++i)
        if (items[i] == nullptr || items[i]->wDataLen > USER_EXTRA_INFO_MAX_DATA) return -1;

    int result = 0;
    size_t first = 0;
    while (first < count) {
        // Take items while the size table and the items stay within 1392 bytes.
        size_t last = first, body = 0;
        while (last < count) {
            size_t size = USER_EXTRA_INFO_HEAD_LEN + items[last]->wDataLen;
            // The first item of a packet is taken without this test, so the outer loop gets ahead
            // on every round. Items of 100 bytes count 102 with their table entry: 13 make 1326, a
            // 14th would make 1428, so it opens the next packet.
            if (last > first && body + 2 + size > MAX_BATCH_BODY) break;
            body += 2 + size;
            ++last;
        }
        uint8_t b[MAX_PACK_LEN] = {0};
        const size_t n = last - first;
        WritePackHeader(b, 1, 20, static_cast<uint16_t>(2 + body));
        WriteU16(b + 5, static_cast<uint16_t>(n));
        // The number of items has to be known before the first can be placed, since the size table
        // stands in front of them. That is why they are counted first and written in a second
        // loop.
        size_t offset = 7 + 2 * n;
        for (size_t k = 0; k < n; ++k) {
            const USER_EXTRA_INFO_ITEM* item = items[first + k];
            size_t size = USER_EXTRA_INFO_HEAD_LEN + item->wDataLen;
            WriteU16(b + 7 + 2 * k, static_cast<uint16_t>(size));
            WriteU32(b + offset, item->dwUserId);
            b[offset + 4] = item->byKind;
            b[offset + 5] = item->byFlags;
            WriteU16(b + offset + 6, item->wDataLen);
            std::memcpy(b + offset + 8, item->data, item->wDataLen);
            offset += size;
        }
        // Only the result of the last packet is returned; an earlier result does not stop the
        // sending. An empty list sends nothing and returns 0.
        result = SendBuf(b, static_cast<uint32_t>(offset), 0, 0);
        first = last;
    }
    return result;
}

int CProtocolBase::SendLoginRequest(const char* userName, const char* password, uint32_t value)
{
    // Measuring stops one byte past the envelope limit. That is enough for the total test below to
    // refuse the text, and it keeps the sum small.
    const size_t nameLen = BoundedTextLen(userName, MAX_ENCRYPT_INNER_LEN);
    const size_t passLen = BoundedTextLen(password, MAX_ENCRYPT_INNER_LEN);
    uint8_t b[MAX_ENCRYPT_INNER_LEN] = {0};
    // If both texts fit into 30 bytes, the fixed form 1/5 is used, else 1/17. A text of exactly 30
    // bytes fills its field without a zero byte, which the receiving case allows for.
    if (nameLen <= 30 && passLen <= 30) {
        WritePackHeader(b, 1, 5, 64);
        if (nameLen) std::memcpy(b + 5, userName, nameLen);
        if (passLen) std::memcpy(b + 35, password, passLen);
        WriteU32(b + 65, value);
        return SendEncryptPack(b, 69, 0, 0);
    }
    // With a name of 31 bytes and a password of 8, the total is 53, the payload 48, and the
    // password starts at 45.
    const size_t total = 14 + nameLen + passLen;
    if (total > MAX_ENCRYPT_INNER_LEN) return -1;
    WritePackHeader(b, 1, 17, static_cast<uint16_t>(total - 5));
    WriteU32(b + 5, value);
    b[9] = 0;
    WriteU16(b + 10, static_cast<uint16_t>(nameLen));
    WriteU16(b + 12, static_cast<uint16_t>(passLen));
    if (nameLen) std::memcpy(b + 14, userName, nameLen);
    if (passLen) std::memcpy(b + 14 + nameLen, password, passLen);
    return SendEncryptPack(b, static_cast<uint32_t>(total), 0, 0);
}

int CProtocolBase::SendKeepAlive()
{
    uint8_t b[5];
    WritePackHeader(b, 1, 9, 0);
    return SendBuf(b, sizeof(b), 0, 0);
}

int CProtocolBase::SendLinkTest(uint32_t userId, uint32_t value, uint32_t timeStamp, uint32_t ip, uint32_t port)
{
    uint8_t b[17] = {0};
    WritePackHeader(b, 1, 65, 12);
    WriteU32(b + 5, userId);
    WriteU32(b + 9, value);
    WriteU32(b + 13, timeStamp);
    return SendBuf(b, sizeof(b), ip, port);
}

// Writes the same bytes as SendLinkTest but leaves the sending to the caller. A change to the
// layout has to be made in both.
int CProtocolBase::BuildLinkTest(uint32_t userId, uint32_t value, uint32_t timeStamp, uint8_t** outPack,
                                 uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(17);
    if (b == nullptr) return 0;
    WritePackHeader(b, 1, 65, 12);
    WriteU32(b + 5, userId);
    WriteU32(b + 9, value);
    WriteU32(b + 13, timeStamp);
    return HandOut(b, 17, outPack, outLen);
}

int CProtocolBase::SendUserDeviceState(uint32_t userId, uint8_t deviceFlags)
{
    uint8_t b[10] = {0};
    WritePackHeader(b, 1, 10, 5);
    WriteU32(b + 5, userId);
    b[9] = deviceFlags;
    return SendBuf(b, sizeof(b), 0, 0);
}

int CProtocolBase::SendLogoutNotice(uint32_t value)
{
    uint8_t b[9] = {0};
    WritePackHeader(b, 1, 11, 4);
    WriteU32(b + 5, value);
    return SendBuf(b, sizeof(b), 0, 0);
}

int CProtocolBase::SendSDKFilterData(const uint8_t* data, uint32_t length)
{
    if (data == nullptr) length = 0;
    // Data that is too long is cut without notice, and the length field carries the shortened
    // size.
    if (length > MAX_PIECE_DATA) length = MAX_PIECE_DATA;
    uint8_t b[7 + MAX_PIECE_DATA] = {0};
    WritePackHeader(b, 1, 49, static_cast<uint16_t>(2 + length));
    WriteU16(b + 5, static_cast<uint16_t>(length));
    if (length) std::memcpy(b + 7, data, length);
    return SendBuf(b, 7 + length, 0, 0);
}

int CProtocolBase::SendUserStatusQuery(uint32_t userId, uint32_t value)
{
    uint8_t b[13] = {0};
    WritePackHeader(b, 1, 113, 8);
    WriteU32(b + 5, userId);
    WriteU32(b + 9, value);
    return SendBuf(b, sizeof(b), 0, 0);
}

// The text length is written at 27, where the dispatcher looks for it in 1/70. A null text sets
// the length to 0 whatever was passed in, and more than 1024 bytes are refused.
int CProtocolBase::SendVideoCallEvent(uint16_t eventType, uint32_t srcUserId, uint32_t userId, uint32_t errorCode,
                                      uint32_t flags, uint32_t param, uint32_t length, const char* text, uint32_t ip,
                                      uint32_t port)
{
    if (text == nullptr) length = 0;
    if (length > 1024) return -1;
    uint8_t b[29 + 1024] = {0};
    WritePackHeader(b, 1, 70, static_cast<uint16_t>(24 + length));
    WriteU32(b + 5, srcUserId);
    WriteU32(b + 9, userId);
    WriteU32(b + 13, errorCode);
    WriteU32(b + 17, flags);
    WriteU32(b + 21, param);
    WriteU16(b + 25, eventType);
    WriteU16(b + 27, static_cast<uint16_t>(length));
    if (length) std::memcpy(b + 29, text, length);
    return SendBuf(b, 29 + length, ip, port);
}

int CProtocolBase::SendUserInfoControl(uint32_t userId, uint32_t code, uint32_t wParam, uint32_t lParam,
                                       uint32_t length, const char* text, uint32_t ip, uint32_t port)
{
    if (text == nullptr) length = 0;
    if (length > 1024) return -1;
    uint8_t b[23 + 1024] = {0};
    WritePackHeader(b, 1, 72, static_cast<uint16_t>(18 + length));
    WriteU32(b + 5, userId);
    WriteU32(b + 9, code);
    WriteU32(b + 13, wParam);
    WriteU32(b + 17, lParam);
    WriteU16(b + 21, static_cast<uint16_t>(length));
    if (length) std::memcpy(b + 23, text, length);
    // The result of SendBuf is not passed on: 0 says only that the length was accepted.
    SendBuf(b, 23 + length, ip, port);
    return 0;
}

int CProtocolBase::SendUserMessage(uint16_t command, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                                   const uint8_t* data, uint32_t length, uint32_t ip, uint32_t port)
{
    std::vector<uint8_t> pack = BuildUserMessagePack(command, p1, p2, p3, p4, data, length);
    if (pack.empty()) return -1;
    // A packet below MAX_PACK_LEN goes out in one piece and returns what SendBuf reports. From
    // that size on it is cut into fragments, and the result is then 0.
    if (pack.size() < MAX_PACK_LEN) return SendBuf(pack.data(), static_cast<uint32_t>(pack.size()), ip, port);
    SendFragmentPack(pack.data(), static_cast<uint32_t>(pack.size()), ip, port);
    return 0;
}

int CProtocolBase::SendEnterRoom(uint32_t roomId, const char* password, uint32_t value)
{
    uint8_t b[43] = {0};
    WritePackHeader(b, 2, 1, 38);
    WriteU32(b + 5, roomId);
    size_t len = BoundedTextLen(password, 29);
    // The password field runs from 9 to 38, 30 bytes. Copying at most 29 leaves a zero byte at its
    // end; a longer password is cut, not refused.
    if (len > 29) len = 29;
    if (len) std::memcpy(b + 9, password, len);
    WriteU32(b + 39, value);
    return SendEncryptPack(b, sizeof(b), 0, 0);
}

int CProtocolBase::SendEnterRoomEx(const char* roomName, const char* password)
{
    const size_t nameLen = BoundedTextLen(roomName, 255);
    const size_t passLen = BoundedTextLen(password, 255);
    // Each length has to fit its single byte in the packet. The largest packet is 7 + 255 + 255 =
    // 517 bytes.
    if (nameLen > 255 || passLen > 255) return -1;
    uint8_t b[7 + 255 + 255] = {0};
    WritePackHeader(b, 2, 81, static_cast<uint16_t>(2 + nameLen + passLen));
    b[5] = static_cast<uint8_t>(nameLen);
    b[6] = static_cast<uint8_t>(passLen);
    if (nameLen) std::memcpy(b + 7, roomName, nameLen);
    if (passLen) std::memcpy(b + 7 + nameLen, password, passLen);
    return SendEncryptPack(b, static_cast<uint32_t>(7 + nameLen + passLen), 0, 0);
}

int CProtocolBase::SendLeaveRoom(uint32_t roomId, uint32_t userId, uint32_t value, uint32_t value2)
{
    uint8_t b[21] = {0};
    WritePackHeader(b, 2, 8, 16);
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, userId);
    WriteU32(b + 13, value);
    WriteU32(b + 17, value2);
    return SendBuf(b, sizeof(b), 0, 0);
}

int CProtocolBase::SendUserState(uint32_t roomId, uint32_t userId, uint32_t kind, uint32_t value, uint32_t extra)
{
    uint8_t b[25] = {0};
    WritePackHeader(b, 2, 22, 20);
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, userId);
    WriteU32(b + 13, kind);
    WriteU32(b + 17, value);
    WriteU32(b + 21, extra);
    return SendBuf(b, sizeof(b), 0, 0);
}

int CProtocolBase::SendPrivateChat(uint32_t roomId, uint8_t kind, uint32_t a, uint32_t b2, uint32_t c)
{
    uint8_t b[22] = {0};
    WritePackHeader(b, 2, 49, 17);
    // The single byte at 9 puts the following fields at odd places such as 10 and 14. The layout
    // has no padding, so fields are written by offset and not through an aligned struct.
    WriteU32(b + 5, roomId);
    b[9] = kind;
    WriteU32(b + 10, a);
    WriteU32(b + 14, b2);
    WriteU32(b + 18, c);
    return SendBuf(b, sizeof(b), 0, 0);
}

int CProtocolBase::SendP2PExchange(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint32_t kind,
                                   uint32_t p1, uint32_t p2, uint32_t length, const uint8_t* data)
{
    // Null data counts as empty even with a length given. Unlike the text message below, too much
    // data is refused and not shortened.
    if (data == nullptr) length = 0;
    if (length > 1000) return -1;
    uint8_t b[31 + 1000] = {0};
    WritePackHeader(b, 2, 12, static_cast<uint16_t>(26 + length));
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, srcUserId);
    WriteU32(b + 13, dstUserId);
    WriteU32(b + 17, kind);
    WriteU32(b + 21, p1);
    WriteU32(b + 25, p2);
    WriteU16(b + 29, static_cast<uint16_t>(length));
    if (length) std::memcpy(b + 31, data, length);
    return SendBuf(b, 31 + length, 0, 0);
}

int CProtocolBase::SendTextMessage(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint8_t secret,
                                   const char* text, uint32_t length)
{
    if (text == nullptr) length = 0;
    if (length > MAX_PIECE_DATA) length = MAX_PIECE_DATA;
    uint8_t b[20 + MAX_PIECE_DATA] = {0};
    WritePackHeader(b, 3, 1, static_cast<uint16_t>(15 + length));
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, srcUserId);
    WriteU32(b + 13, dstUserId);
    b[17] = secret;
    WriteU16(b + 18, static_cast<uint16_t>(length));
    if (length) std::memcpy(b + 20, text, length);
    // Texts above 1004 bytes do not fit the envelope: refused with -1.
    return SendEncryptPack(b, 20 + length, 0, 0);
}

int CProtocolBase::SendMediaControl(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint8_t open,
                                    uint32_t kind, uint8_t streamIndex)
{
    uint8_t b[23] = {0};
    WritePackHeader(b, 3, 97, 18);
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, srcUserId);
    WriteU32(b + 13, dstUserId);
    b[17] = open;
    // Bit 0x200000 is set in each message sent from here, whatever the caller passes: a kind of 1
    // goes out as 0x200001.
    WriteU32(b + 18, kind | 0x200000u);
    b[22] = streamIndex;
    return SendBuf(b, sizeof(b), 0, 0);
}

int CProtocolBase::SendStreamReset(uint32_t roomId, uint32_t userId, uint32_t kind, uint32_t sequence)
{
    uint8_t b[21] = {0};
    WritePackHeader(b, 3, 98, 16);
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, userId);
    WriteU32(b + 13, kind);
    WriteU32(b + 17, sequence);
    return SendBuf(b, sizeof(b), 0, 0);
}

// ---------------------------------------------------------------------------
// Build forms
// ---------------------------------------------------------------------------

int CProtocolBase::BuildCheckSumPack(const uint8_t* pack, uint32_t length, uint16_t value, uint8_t** outPack,
                                     uint32_t* outLen)
{
    // The build forms share this contract: 0 on refused input or lack of memory with the outputs
    // untouched, 1 with a new buffer that the caller has to release.
    if (outPack == nullptr || outLen == nullptr) return 0;
    std::vector<uint8_t> env = BuildChecksumEnvelope(pack, length, value);
    if (env.empty()) return 0;
    // The vector frees its own storage, so the bytes are copied into a buffer from NewPack that
    // ReleasePackBuf can delete.
    uint8_t* b = NewPack(static_cast<uint32_t>(env.size()));
    if (b == nullptr) return 0;
    std::memcpy(b, env.data(), env.size());
    return HandOut(b, static_cast<uint32_t>(env.size()), outPack, outLen);
}

int CProtocolBase::BuildTransBuffer(uint32_t srcUserId, uint32_t dstUserId, const uint8_t* data, uint32_t length,
                                    uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    if (data == nullptr) length = 0;
    // The payload field has 16 bits and 10 of its bytes are fixed fields, so 65525 data bytes are
    // the most. A payload of 1500 or more does not pass CheckStreamHeader as a plain stream
    // packet.
    if (length > 0xFFFFu - 10) return 0;
    uint8_t* b = NewPack(15 + length);
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, 2, static_cast<uint16_t>(10 + length));
    WriteU32(b + 5, srcUserId);
    WriteU32(b + 9, dstUserId);
    WriteU16(b + 13, static_cast<uint16_t>(length));
    if (length) std::memcpy(b + 15, data, length);
    return HandOut(b, 15 + length, outPack, outLen);
}

int CProtocolBase::BuildTransBufferRequest(uint32_t srcUserId, uint32_t dstUserId, uint32_t taskId, uint64_t length,
                                           uint32_t flags, uint32_t wParam, uint32_t lParam, uint32_t blockCount,
                                           uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(45);
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, 113, 40);
    WriteU32(b + 5, srcUserId);
    WriteU32(b + 9, dstUserId);
    WriteU32(b + 13, taskId);
    // The length is stored twice: its low half here, and the full 64 bits at 37 and 41. For 5 GiB,
    // 0x140000000, this field and the one at 37 hold 0x40000000 and the one at 41 holds 1.
    WriteU32(b + 17, static_cast<uint32_t>(length));
    WriteU32(b + 21, flags);
    WriteU32(b + 25, wParam);
    WriteU32(b + 29, lParam);
    WriteU32(b + 33, blockCount);
    WriteU32(b + 37, static_cast<uint32_t>(length));
    WriteU32(b + 41, static_cast<uint32_t>(length >> 32));
    return HandOut(b, 45, outPack, outLen);
}

int CProtocolBase::BuildTransDataBlock(uint32_t srcUserId, uint32_t dstUserId, uint32_t taskId, uint32_t blockIndex,
                                       uint8_t checkKind, uint32_t checkSum, const uint8_t* data, uint32_t length,
                                       uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    if (data == nullptr) length = 0;
    // A full block makes a packet of 1428 bytes with a payload of 1423, which stays below the 1500
    // limit of the stream.
    if (length > 1400) return 0;
    uint8_t* b = NewPack(28 + length);
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, 118, static_cast<uint16_t>(23 + length));
    WriteU32(b + 5, srcUserId);
    WriteU32(b + 9, dstUserId);
    WriteU32(b + 13, taskId);
    WriteU32(b + 17, blockIndex);
    b[21] = checkKind;
    WriteU32(b + 22, checkSum);
    WriteU16(b + 26, static_cast<uint16_t>(length));
    if (length) std::memcpy(b + 28, data, length);
    return HandOut(b, 28 + length, outPack, outLen);
}

int CProtocolBase::BuildTransBlockList(uint32_t listUserId, uint32_t srcUserId, uint32_t taskId,
                                       const uint32_t* indexes, uint32_t count, uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    if (indexes == nullptr) count = 0;
    // 350 indexes take 1400 bytes, so the packet is at most 1419 bytes long and still passes as
    // one stream packet.
    if (count > 350) return 0;
    const uint32_t total = 19 + 4 * count;
    uint8_t* b = NewPack(total);
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, 115, static_cast<uint16_t>(total - 5));
    WriteU32(b + 5, listUserId);
    WriteU32(b + 9, srcUserId);
    WriteU32(b + 13, taskId);
    WriteU16(b + 17, static_cast<uint16_t>(count));
    for (uint32_t i = 0; i < count; ++i) WriteU32(b + 19 + 4 * i, indexes[i]);
    return HandOut(b, total, outPack, outLen);
}

int CProtocolBase::BuildTransTaskCtrl(uint32_t senderUserId, uint32_t otherUserId, uint32_t taskId, uint8_t code,
                                      uint32_t p1, uint32_t p2, uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(26);
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, 116, 21);
    WriteU32(b + 5, senderUserId);
    WriteU32(b + 9, otherUserId);
    WriteU32(b + 13, taskId);
    b[17] = code;
    WriteU32(b + 18, p1);
    WriteU32(b + 22, p2);
    return HandOut(b, 26, outPack, outLen);
}

int CProtocolBase::BuildTransFileRequest(uint32_t srcUserId, uint32_t dstUserId, uint32_t taskId, uint32_t flags,
                                         uint64_t fileLength, const char* checkText, uint32_t fileTime,
                                         const char* fileName, uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    const size_t nameLen = BoundedTextLen(fileName, 255);
    // A name that is too long is refused, while the check text below is cut: a shortened name
    // would stand for another file.
    if (nameLen > 255) return 0;
    const uint32_t total = 64 + static_cast<uint32_t>(nameLen);
    uint8_t* b = NewPack(total);
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, 117, static_cast<uint16_t>(total - 5));
    WriteU32(b + 5, srcUserId);
    WriteU32(b + 9, dstUserId);
    WriteU32(b + 13, taskId);
    WriteU32(b + 17, flags);
    WriteU32(b + 21, static_cast<uint32_t>(fileLength));
    WriteU32(b + 25, static_cast<uint32_t>(fileLength));
    WriteU32(b + 29, static_cast<uint32_t>(fileLength >> 32));
    // BoundedTextLen can return 23 for a longer text, hence the min. The field runs from 35 to 57,
    // so with at most 22 bytes copied its last byte stays zero.
    const size_t checkLen = std::min<size_t>(BoundedTextLen(checkText, 22), 22);
    if (checkLen) std::memcpy(b + 35, checkText, checkLen);
    WriteU32(b + 58, fileTime);
    WriteU16(b + 62, static_cast<uint16_t>(nameLen));
    if (nameLen) std::memcpy(b + 64, fileName, nameLen);
    return HandOut(b, total, outPack, outLen);
}

int CProtocolBase::BuildStreamPack(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint32_t flags,
                                   const uint8_t* streamHeader, uint32_t headerLen, const uint8_t* data,
                                   uint32_t length, uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    // The stream header is copied as it is, and its kind is told by size alone: only the sizes of
    // the audio and the video header are accepted.
    if (streamHeader == nullptr || (headerLen != sizeof(AUDIO_STREAM_HEADER) && headerLen != sizeof(VIDEO_STREAM_HEADER)))
        return 0;
    if (data == nullptr) length = 0;
    if (length > MAX_PIECE_DATA) return 0;
    const uint32_t total = static_cast<uint32_t>(sizeof(MEDIA_PACK_HEADER)) + headerLen + length;
    uint8_t* b = NewPack(total);
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, 80, static_cast<uint16_t>(total - 5));
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, srcUserId);
    WriteU32(b + 13, dstUserId);
    WriteU32(b + 17, flags);
    std::memcpy(b + 21, streamHeader, headerLen);
    uint8_t* d = b + 21 + headerLen;
    if (length) std::memcpy(d, data, length);
    // Scrambling comes after the copy, so the caller's data stays unchanged, and it covers the
    // media data but not the stream header. It depends on srcUserId, which the packet carries at
    // 9.
    if ((flags & MEDIA_PACKFLAG_SCRAMBLED) && length) ScrambleMediaData(d, length, srcUserId);
    return HandOut(b, total, outPack, outLen);
}

int CProtocolBase::BuildStreamPackEx(const GUID& session, uint32_t srcUserId, uint32_t dstUserId, uint32_t flags,
                                     uint8_t streamIndex, uint32_t roomId, uint32_t timeStamp, uint32_t sequence,
                                     uint16_t pieceCount, uint16_t pieceIndex, const uint8_t* data, uint32_t length,
                                     uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    if (data == nullptr) length = 0;
    if (length > MAX_PIECE_DATA) return 0;
    const uint32_t total = static_cast<uint32_t>(sizeof(MEDIA_PACK_EX_HEADER)) + length;
    uint8_t* b = NewPack(total);
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, 84, static_cast<uint16_t>(total - 5));
    std::memcpy(b + 5, &session, 16);
    WriteU32(b + 21, srcUserId);
    WriteU32(b + 25, dstUserId);
    WriteU32(b + 29, flags);
    b[33] = streamIndex;
    WriteU32(b + 34, roomId);
    WriteU32(b + 38, timeStamp);
    WriteU32(b + 42, sequence);
    WriteU16(b + 46, pieceCount);
    WriteU16(b + 48, pieceIndex);
    if (length) std::memcpy(b + 50, data, length);
    // Same rule as in BuildStreamPack: only the data behind the 50-byte header is scrambled, in
    // the copy and not in the caller's buffer.
    if ((flags & MEDIA_PACKFLAG_SCRAMBLED) && length) ScrambleMediaData(b + 50, length, srcUserId);
    return HandOut(b, total, outPack, outLen);
}

namespace {

// The resend request 3/81 and its ack 3/82 have the same 26 bytes and differ in the sub type
// alone, so a layout change here reaches both.
int BuildResendLayout(uint8_t subType, uint32_t roomId, uint32_t srcUserId, uint32_t userId, uint32_t flags,
                      uint32_t sequence, uint8_t pieceIndex, uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(26);
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, subType, 21);
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, srcUserId);
    WriteU32(b + 13, userId);
    WriteU32(b + 17, flags);
    WriteU32(b + 21, sequence);
    b[25] = pieceIndex;
    return HandOut(b, 26, outPack, outLen);
}

}  // namespace

int CProtocolBase::BuildResendRequest(uint32_t roomId, uint32_t srcUserId, uint32_t requester, uint32_t streamFlags,
                                      uint32_t sequence, uint8_t pieceIndex, uint8_t** outPack, uint32_t* outLen)
{
    return BuildResendLayout(81, roomId, srcUserId, requester, streamFlags, sequence, pieceIndex, outPack, outLen);
}

int CProtocolBase::BuildResendAck(uint32_t roomId, uint32_t srcUserId, uint32_t ackUserId, uint32_t flags,
                                  uint32_t sequence, uint8_t pieceIndex, uint8_t** outPack, uint32_t* outLen)
{
    return BuildResendLayout(82, roomId, srcUserId, ackUserId, flags, sequence, pieceIndex, outPack, outLen);
}

int CProtocolBase::BuildPackLossAck(uint32_t result, uint32_t roomId, uint32_t srcUserId, uint32_t requester,
                                    uint32_t flags, uint32_t sequence, uint8_t pieceIndex, uint8_t** outPack,
                                    uint32_t* outLen)
{
    // The result stands in front and shifts the other fields by 4 bytes, so this packet cannot use
    // the shared resend layout.
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(30);
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, 83, 25);
    WriteU32(b + 5, result);
    WriteU32(b + 9, roomId);
    WriteU32(b + 13, srcUserId);
    WriteU32(b + 17, requester);
    WriteU32(b + 21, flags);
    WriteU32(b + 25, sequence);
    b[29] = pieceIndex;
    return HandOut(b, 30, outPack, outLen);
}

int CProtocolBase::BuildStreamCtrl(const GUID& session, uint32_t userId, uint32_t kind, uint32_t p1, uint32_t p2,
                                   uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7, uint32_t p8,
                                   const uint8_t* data, uint32_t length, uint8_t** outPack, uint32_t* outLen)
{
    const uint32_t p[8] = {p1, p2, p3, p4, p5, p6, p7, p8};
    if (outPack == nullptr || outLen == nullptr) return 0;
    if (data == nullptr) length = 0;
    // The fixed part takes 16 + 4 + 4 + 32 + 2 = 58 bytes of payload, which leaves 65477 for the
    // data.
    if (length > 0xFFFFu - 58) return 0;
    const uint32_t total = 63 + length;
    uint8_t* b = NewPack(total);
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, 99, static_cast<uint16_t>(total - 5));
    std::memcpy(b + 5, &session, 16);
    WriteU32(b + 21, userId);
    WriteU32(b + 25, kind);
    for (int i = 0; i < 8; ++i) WriteU32(b + 29 + 4 * i, p[i]);
    WriteU16(b + 61, static_cast<uint16_t>(length));
    if (length) std::memcpy(b + 63, data, length);
    return HandOut(b, total, outPack, outLen);
}

int CProtocolBase::BuildRecordDataPack(const char* name, const uint8_t* block, const uint8_t* data, uint32_t length,
                                       uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr || block == nullptr) return 0;
    const size_t nameLen = BoundedTextLen(name, 0xFFFF);
    // The fixed part and the block's text; a text length that runs past the
    // block is refused.
    const uint32_t textLen = ReadU32(block + RECORD_INFO_TEXT_LEN_AT);
    // Tested before the text length is added to the head length, so the sum cannot wrap and the
    // copy below stays within the caller's block. The block must be long enough to hold the length
    // field read above.
    if (textLen > RECORD_INFO_BLOCK_LEN - RECORD_INFO_HEAD_LEN) return 0;
    const uint32_t blockLen = RECORD_INFO_HEAD_LEN + textLen;
    if (data == nullptr) length = 0;
    // Summed in 64 bits because length can be any 32-bit value; the next line then refuses what
    // the u16 payload field cannot hold.
    const uint64_t total = 45ull + nameLen + blockLen + length;
    if (total - 5 > 0xFFFF) return 0;
    uint8_t* b = NewPack(static_cast<uint32_t>(total));
    if (b == nullptr) return 0;
    WritePackHeader(b, 3, 100, static_cast<uint16_t>(total - 5));
    // The three part lengths follow at 9, 13 and 17, and bytes 21 to 44 stay zero from NewPack.
    // The parts then lie back to back from 45 on: with a name of 4 bytes the block starts at 49.
    WriteU32(b + 5, 0);
    WriteU32(b + 9, static_cast<uint32_t>(nameLen));
    WriteU32(b + 13, blockLen);
    WriteU32(b + 17, length);
    uint8_t* d = b + 45;
    if (nameLen) std::memcpy(d, name, nameLen);
    d += nameLen;
    std::memcpy(d, block, blockLen);
    d += blockLen;
    if (length) std::memcpy(d, data, length);
    return HandOut(b, static_cast<uint32_t>(total), outPack, outLen);
}

int CProtocolBase::BuildP2PProbe(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint32_t tick,
                                 uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(21);
    if (b == nullptr) return 0;
    WritePackHeader(b, 4, 81, 16);
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, srcUserId);
    WriteU32(b + 13, dstUserId);
    WriteU32(b + 17, tick);
    return HandOut(b, 21, outPack, outLen);
}

int CProtocolBase::BuildP2PProbeReply(uint32_t roomValue, uint32_t userId, uint8_t accepted, uint32_t tick,
                                      uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(18);
    if (b == nullptr) return 0;
    WritePackHeader(b, 4, 82, 13);
    WriteU32(b + 5, roomValue);
    WriteU32(b + 9, userId);
    b[13] = accepted;
    WriteU32(b + 14, tick);
    return HandOut(b, 18, outPack, outLen);
}

int CProtocolBase::BuildP2PProbeConfirm(uint32_t roomValue, uint32_t userId, uint32_t delay, uint8_t** outPack,
                                        uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(18);
    if (b == nullptr) return 0;
    WritePackHeader(b, 4, 85, 13);
    WriteU32(b + 5, roomValue);
    WriteU32(b + 9, userId);
    // Same layout as the probe reply, with the byte at 13 fixed to 1 and the delay where the reply
    // has its tick.
    b[13] = 1;
    WriteU32(b + 14, delay);
    return HandOut(b, 18, outPack, outLen);
}

int CProtocolBase::BuildP2PStateReport(uint32_t roomId, uint32_t userId, uint32_t peerId, uint8_t flags,
                                       uint32_t address, uint16_t port, uint32_t delay, uint8_t** outPack,
                                       uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(28);
    if (b == nullptr) return 0;
    WritePackHeader(b, 4, 84, 23);
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, userId);
    WriteU32(b + 13, peerId);
    b[17] = flags;
    WriteU32(b + 18, address);
    WriteU16(b + 22, port);
    WriteU32(b + 24, delay);
    return HandOut(b, 28, outPack, outLen);
}

int CProtocolBase::BuildP2PDelayReport(uint32_t roomId, uint32_t userId, uint32_t peerId, uint32_t delay,
                                       uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(22);
    if (b == nullptr) return 0;
    WritePackHeader(b, 4, 86, 17);
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, userId);
    WriteU32(b + 13, peerId);
    // This byte is sent as 0 in each report, and it keeps the delay at 18.
    b[17] = 0;
    WriteU32(b + 18, delay);
    return HandOut(b, 22, outPack, outLen);
}

int CProtocolBase::BuildP2PLogin(uint32_t userId, uint32_t peerId, uint32_t address, uint16_t port,
                                 uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(19);
    if (b == nullptr) return 0;
    WritePackHeader(b, 4, 87, 14);
    WriteU32(b + 5, userId);
    WriteU32(b + 9, peerId);
    WriteU32(b + 13, address);
    WriteU16(b + 17, port);
    return HandOut(b, 19, outPack, outLen);
}

int CProtocolBase::BuildP2PWelcome(uint32_t userId, const char* text, uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    const size_t n = BoundedTextLen(text, 1023);
    if (n > 1023) return 0;
    uint8_t* b = NewPack(static_cast<uint32_t>(9 + n));
    if (b == nullptr) return 0;
    // The text has no length field and no zero byte: its size is the payload less the 4 bytes of
    // the user id. Dispatch has no case for 4/88, so this class ignores such a packet when it
    // receives one.
    WritePackHeader(b, 4, 88, static_cast<uint16_t>(4 + n));
    WriteU32(b + 5, userId);
    if (n) std::memcpy(b + 9, text, n);
    return HandOut(b, static_cast<uint32_t>(9 + n), outPack, outLen);
}

int CProtocolBase::BuildUDPConnectTest(uint32_t roomId, uint32_t userId, uint32_t address, uint16_t port,
                                       uint32_t timeStamp, uint8_t** outPack, uint32_t* outLen)
{
    if (outPack == nullptr || outLen == nullptr) return 0;
    uint8_t* b = NewPack(23);
    if (b == nullptr) return 0;
    WritePackHeader(b, 4, 1, 18);
    WriteU32(b + 5, roomId);
    WriteU32(b + 9, userId);
    WriteU32(b + 13, address);
    WriteU16(b + 17, port);
    WriteU32(b + 19, timeStamp);
    return HandOut(b, 23, outPack, outLen);
}

// The counterpart of NewPack, so the array form of delete is the matching one; null is accepted.
// The null result lets a caller free a pointer and clear it in one assignment.
uint8_t* CProtocolBase::ReleasePackBuf(uint8_t* pack)
{
    delete[] pack;
    return nullptr;
}
