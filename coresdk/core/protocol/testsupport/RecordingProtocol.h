// A CProtocolBase that records every handler call with its decoded
// arguments, every protocol error and every packet handed to SendBuf.
// Used by the tests, the fuzz target and the loopback test server's tests.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/ProtocolBase.h"

// Turns incoming packets and outgoing sends into plain lists that a test can compare. The base
// class calls the handler overrides; they format their arguments with Fmt and Addr and pass them
// to Record, which appends one entry to calls. SendBuf, OnProtocolError and OnPacketDecoded fill
// the other three lists in the same append-only way. Names and Trace reduce calls to strings for
// comparison, and Clear empties the lists between steps. No lock guards the lists, so reading them
// while another thread feeds packets needs outside synchronisation. Handlers with a uniform
// signature are generated by three local macros that are undefined again at the end.
class CRecordingProtocol : public CProtocolBase {
public:
    struct Call {
        std::string name;              // handler name
        std::string args;              // decoded arguments as text
        std::vector<uint8_t> packet;   // 5 + payload bytes of the packet, when the handler gets one
    };
    // One SendBuf call. The bytes are a copy, so an entry stays valid after the sender reuses its
    // buffer.
    struct Sent {
        std::vector<uint8_t> bytes;
        uint32_t ip;
        uint32_t port;
    };

    std::vector<Call> calls;
    std::vector<ProtocolError> errors;
    std::vector<Sent> sent;
    std::vector<std::string> decoded;  // "type/sub@depth:length" of every decoded packet
    // What SendBuf returns to its caller. A test can set another value to play a different send
    // outcome; the packet is recorded either way.
    int sendResult = 0;

    // Nothing reaches a network. The copy covers exactly length bytes from pack, and ip and port
    // are stored as they were passed.
    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port) override
    {
        sent.push_back(Sent{std::vector<uint8_t>(pack, pack + length), ip, port});
        return sendResult;
    }

    // "name" of every call, in order.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.name);
        return out;
    }
    // "name(args)" of every call, in order.
    std::vector<std::string> Trace() const
    {
        std::vector<std::string> out;
        // A handler that records no argument text still gets its brackets, as in
        // "OnReceiveKeepAlive()".
        for (const auto& c : calls) out.push_back(c.name + "(" + c.args + ")");
        return out;
    }
    // Empties the four lists but leaves sendResult alone, so a return value set by a test stays in
    // force for the next step.
    void Clear()
    {
        calls.clear();
        errors.clear();
        sent.clear();
        decoded.clear();
    }

protected:
    // The error is read inside the callback, so the list gets one entry per call, repeats
    // included, in the order they occurred.
    void OnProtocolError() override { errors.push_back(LastProtocolError()); }
    void OnPacketDecoded(const uint8_t* p, uint32_t length, int depth) override
    {
        // Bytes 1 and 2 of the packet are printed as type and sub. With p[1] = 2, p[2] = 18, depth
        // 0 and length 40 the entry is "2/18@0:40".
        decoded.push_back(Fmt("%u/%u@%d:%u", p[1], p[2], depth, length));
    }

    // Common end of the handler overrides. Without pack the packet field stays empty, which is how
    // a test can tell a handler that keeps no packet copy from one that does.
    void Record(const char* name, std::string args, const uint8_t* pack = nullptr)
    {
        Call c{name, std::move(args), {}};
        // The size comes from the packet's own header, not from a length the handler was given: a
        // payload length of 12 copies 17 bytes. The memory behind pack must therefore be readable
        // for header plus payload. The copy is needed because the test looks at it after the
        // handler has returned.
        if (pack) c.packet.assign(pack, pack + PACK_HEADER_LEN + PackPayloadLen(pack));
        calls.push_back(std::move(c));
    }
    // The attribute makes the compiler check the arguments against the format. Its indexes are 1
    // and 2 because a static member has no hidden this argument; for a non-static member they
    // would be 2 and 3.
    static std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)))
    {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        // Output is cut at 511 characters plus the NUL. Payload text of variable length is
        // therefore mostly appended to the result as a std::string instead of being passed through
        // %s.
        std::vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        return buf;
    }
    // Shared tail for handlers that also receive the socket and flags, so that their traces have
    // one format.
    static std::string Addr(uint32_t ip, uint32_t port, int sock, uint32_t flags)
    {
        return Fmt("ip=%u port=%u sock=%d flags=%u", ip, port, sock, flags);
    }

// The stringised #Name keeps the recorded name identical to the overridden method, and override
// makes a misspelt name fail to compile. The argument text is empty here, so checks on the content
// have to use the packet copy.
#define KUVO_REC_PACK(Name) \
    void Name(const uint8_t* p) override { Record(#Name, "", p); }
#define KUVO_REC_PACK_ADDR(Name) \
    void Name(const uint8_t* p, uint32_t ip, uint32_t port) override { Record(#Name, Fmt("ip=%u port=%u", ip, port), p); }
#define KUVO_REC_FULL(Name)                                                                \
    void Name(const uint8_t* p, uint32_t ip, uint32_t port, int sock, uint32_t fl) override \
    {                                                                                      \
        Record(#Name, Addr(ip, port, sock, fl), p);                                        \
    }

    // Only Data1 of the GUID is recorded, in decimal, or "null" when no GUID came. The temporary
    // string behind c_str() lives until the whole Record call is finished, so Fmt can still read
    // it. The %08X keeps leading zeros: 0x1A appears as 0000001A.
    void OnReceiveConnectRequest(uint32_t hello, uint32_t value2, const GUID* guid, uint32_t ip, uint32_t port) override
    {
        Record("OnReceiveConnectRequest", Fmt("%08X %u guid=%s ip=%u port=%u", hello, value2,
                                              guid ? std::to_string(guid->Data1).c_str() : "null", ip, port));
    }
    // The unnamed pointer parameter is not recorded, and the packet field of this call stays
    // empty.
    void OnReceiveConnectChallenge(int16_t error, uint32_t challenge, uint32_t v1, uint32_t v2, const uint8_t*,
                                   uint32_t ip, uint32_t port, int sock, uint32_t fl) override
    {
        Record("OnReceiveConnectChallenge",
               Fmt("%d %08X %u %u ", error, challenge, v1, v2) + Addr(ip, port, sock, fl));
    }
    void OnReceiveConnectAnswer(uint32_t answer, uint32_t ip, uint32_t port) override
    {
        Record("OnReceiveConnectAnswer", Fmt("%08X ip=%u port=%u", answer, ip, port));
    }
    // For extra only its presence is kept, as "yes" or "null"; its bytes are not looked at.
    void OnReceiveConnectResult(int16_t error, uint32_t value, const uint8_t* extra, uint32_t ip, uint32_t port) override
    {
        Record("OnReceiveConnectResult",
               Fmt("%d %u extra=%s ip=%u port=%u", error, value, extra ? "yes" : "null", ip, port));
    }
    // A string_view need not end in a NUL, so the text is copied by its length and not formatted
    // with %s.
    void OnReceiveServerAuthPass(std::string_view text) override { Record("OnReceiveServerAuthPass", std::string(text)); }
    // The data is appended by length, so zero bytes inside it survive into the trace. With len 0
    // the text ends in the blank after the last number.
    void OnReceiveUserDefine(uint32_t src, uint32_t dst, uint16_t cmd, uint32_t w, uint32_t l, uint16_t len,
                             const uint8_t* data) override
    {
        Record("OnReceiveUserDefine", Fmt("%u %u %u %u %u %u ", src, dst, cmd, w, l, len) +
                                          std::string(reinterpret_cast<const char*>(data), len));
    }
    KUVO_REC_PACK(OnReceiveVersionInfo)
    KUVO_REC_PACK(OnReceiveLocalAddress)
    void OnReceiveBatchItem(const USER_EXTRA_INFO_ITEM* item) override
    {
        // wDataLen sets how much of data is appended; no NUL is looked for.
        Record("OnReceiveBatchItem", Fmt("%u %u %u %u ", item->dwUserId, item->byKind, item->byFlags, item->wDataLen) +
                                         std::string(reinterpret_cast<const char*>(item->data), item->wDataLen));
    }
    void OnReceiveLoginRequest(std::string_view name, std::string_view password, uint32_t value) override
    {
        // The parts are joined by single blanks, giving for example "anna pw 7". A blank inside
        // the name would make the text ambiguous, so test values are clearer without one.
        Record("OnReceiveLoginRequest", std::string(name) + " " + std::string(password) + Fmt(" %u", value));
    }
    void OnReceiveLoginResult(int16_t error, const uint8_t*) override
    {
        Record("OnReceiveLoginResult", Fmt("%d", error));
    }
    // Unlike the handlers made by KUVO_REC_PACK, this one drops its pointer, so a test can see
    // that the call happened but not its bytes.
    void OnReceiveServerInfo(const uint8_t*) override { Record("OnReceiveServerInfo", ""); }
    KUVO_REC_PACK(OnReceiveServerTime)
    void OnReceiveKeepAlive() override { Record("OnReceiveKeepAlive", ""); }
    KUVO_REC_FULL(OnReceiveLinkTest)
    void OnReceiveUserDeviceState(uint32_t user, uint8_t flags) override
    {
        Record("OnReceiveUserDeviceState", Fmt("%u %u", user, flags));
    }
    void OnReceiveLogoutNotice() override { Record("OnReceiveLogoutNotice", ""); }
    void OnReceiveLinkCloseReason(uint8_t reason) override { Record("OnReceiveLinkCloseReason", Fmt("%u", reason)); }
    KUVO_REC_PACK(OnReceiveType1Sub33)
    KUVO_REC_PACK(OnReceiveType1Sub34)
    KUVO_REC_PACK(OnReceiveType1Sub35)
    KUVO_REC_PACK(OnReceiveType1Sub36)
    KUVO_REC_PACK(OnReceiveType1Sub37)
    KUVO_REC_PACK(OnReceiveSDKFilterData)
    void OnReceiveType1Sub50(const uint8_t*, uint16_t len, uint32_t ip, uint32_t port) override
    {
        // Only the length and the address are kept, not the bytes the pointer leads to.
        Record("OnReceiveType1Sub50", Fmt("%u ip=%u port=%u", len, ip, port));
    }
    void OnReceiveType1Sub51() override { Record("OnReceiveType1Sub51", ""); }
    KUVO_REC_PACK_ADDR(OnReceiveType1Sub80)
    KUVO_REC_PACK(OnReceiveType1Sub96)
    KUVO_REC_PACK(OnReceiveType1Sub97)
    KUVO_REC_PACK_ADDR(OnReceiveType1Sub52)
    void OnVideoCallEvent(const uint8_t* p, uint32_t ip, uint32_t port) override
    {
        // Reads the text at offset 29, which is 24 bytes into the payload after the 5-byte header.
        // As %s stops at a NUL, the text must be terminated in the buffer; the unformatted bytes
        // remain available in the packet copy.
        Record("OnVideoCallEvent", Fmt("%s ip=%u port=%u", reinterpret_cast<const char*>(p + 29), ip, port), p);
    }
    void OnReceiveUserInfo(const uint8_t* p, const uint8_t* data) override
    {
        // The position of data inside the packet is recorded instead of the pointer, since
        // addresses differ between runs. A data pointer 13 bytes behind p gives "data@13". Both
        // pointers must lie in the same buffer.
        Record("OnReceiveUserInfo", Fmt("data@%d", static_cast<int>(data - p)), p);
    }
    void OnReceiveUserInfoControl(const uint8_t* p, uint32_t ip, uint32_t port) override
    {
        // Same scheme as OnVideoCallEvent, with the NUL-ended text at offset 23, or 18 bytes into
        // the payload.
        Record("OnReceiveUserInfoControl", Fmt("%s ip=%u port=%u", reinterpret_cast<const char*>(p + 23), ip, port), p);
    }
    void OnReceiveUserMessage(const uint8_t* p, uint32_t ip, uint32_t port, int sock, uint32_t fl) override
    {
        // The length field sits at offset 25 and the text starts at 27. With len = 3 the text
        // occupies offsets 27 to 29 and the byte tested for zero is at 30, one past the text. That
        // byte must be readable when this handler runs.
        uint16_t len = ReadU16(p + 25);
        // The dispatcher stores a zero byte after the data.
        Record("OnReceiveUserMessage",
               Fmt("%u %u %u %u %u len=%u zero=%d ", ReadU16(p + 7), ReadU32(p + 9), ReadU32(p + 13), ReadU32(p + 17),
                   ReadU32(p + 21), len, p[27 + len] == 0) +
                   Addr(ip, port, sock, fl) + " " + std::string(reinterpret_cast<const char*>(p + 27), len),
               p);
    }
    void OnReceiveUserMessageEx(uint64_t q1, uint64_t q2, uint64_t q3, uint64_t q4, uint16_t cmd, uint32_t d1,
                                uint32_t d2, uint32_t d3, uint32_t d4, const uint8_t* data, uint16_t len) override
    {
        // The casts to unsigned long long match %llu on platforms where uint64_t is unsigned long.
        // The data follows by length, as in OnReceiveUserDefine.
        Record("OnReceiveUserMessageEx",
               Fmt("%llu %llu %llu %llu %u %u %u %u %u %u ", static_cast<unsigned long long>(q1),
                   static_cast<unsigned long long>(q2), static_cast<unsigned long long>(q3),
                   static_cast<unsigned long long>(q4), cmd, d1, d2, d3, d4, len) +
                   std::string(reinterpret_cast<const char*>(data), len));
    }
    KUVO_REC_PACK(OnReceiveUserStatusQuery)
    KUVO_REC_PACK(OnReceiveUserStatus)
    KUVO_REC_PACK(OnReceiveEnterRoom)
    void OnReceiveEnterRoomEx(const char* name, const char* password) override
    {
        // Both strings are read up to their NUL and must not be null. No packet is available here,
        // so the trace text is the whole record.
        Record("OnReceiveEnterRoomEx", Fmt("%s %s", name, password));
    }
    KUVO_REC_PACK(OnReceiveEnterRoomResult)
    KUVO_REC_PACK(OnReceiveType2Sub3)
    KUVO_REC_PACK(OnReceiveType2Sub4)
    KUVO_REC_PACK(OnReceiveRoomUser)
    KUVO_REC_PACK(OnReceiveOnlineUserList)
    KUVO_REC_PACK(OnReceiveUserEnterRoom)
    KUVO_REC_PACK(OnReceiveUserLeaveRoom)
    KUVO_REC_PACK(OnReceiveRoomInfo)
    KUVO_REC_PACK(OnReceiveType2Sub10)
    KUVO_REC_PACK(OnReceiveType2Sub17)
    KUVO_REC_PACK(OnReceiveType2Sub18)
    KUVO_REC_PACK(OnReceiveType2Sub19)
    KUVO_REC_PACK(OnReceiveType2Sub20)
    KUVO_REC_PACK(OnReceiveType2Sub21)
    KUVO_REC_PACK(OnReceiveUserState)
    KUVO_REC_PACK(OnReceiveType2Sub33)
    KUVO_REC_PACK(OnReceiveType2Sub34)
    KUVO_REC_PACK(OnReceiveType2Sub35)
    KUVO_REC_PACK(OnReceiveType2Sub36)
    KUVO_REC_PACK(OnReceiveType2Sub37)
    KUVO_REC_PACK(OnReceiveType2Sub65)
    KUVO_REC_PACK(OnReceiveType2Sub66)
    KUVO_REC_PACK(OnReceivePrivateChat)
    KUVO_REC_PACK(OnReceiveType2Sub53)
    KUVO_REC_PACK(OnReceiveUserNetInfo)
    KUVO_REC_PACK(OnReceiveP2PExchange)
    KUVO_REC_PACK(OnReceiveRouteTable)
    KUVO_REC_PACK(OnReceiveRoomStatus)
    KUVO_REC_PACK(OnReceiveType2Sub82)
    KUVO_REC_PACK(OnReceiveTextMessage)
    KUVO_REC_PACK(OnReceiveTransBuffer)
    KUVO_REC_PACK(OnReceiveMediaControl)
    KUVO_REC_FULL(OnReceiveResendRequest)
    KUVO_REC_PACK(OnReceiveResendAck)
    KUVO_REC_PACK(OnReceivePackLossAck)
    KUVO_REC_PACK(OnReceiveStreamReset)
    KUVO_REC_FULL(OnReceiveTransBufferRequest)
    KUVO_REC_FULL(OnReceiveTransDataPlain)
    KUVO_REC_FULL(OnReceiveTransDataBlock)
    KUVO_REC_FULL(OnReceiveTransBlockList)
    KUVO_REC_FULL(OnReceiveTransTaskCtrl)
    KUVO_REC_FULL(OnReceiveTransFileRequest)
    KUVO_REC_FULL(OnReceiveStreamPack)
    KUVO_REC_FULL(OnReceiveStreamPackEx)
    KUVO_REC_FULL(OnReceiveStreamCtrl)
    void OnReceiveRecordData(const uint8_t* p, uint32_t len, uint32_t ip, uint32_t port, int sock, uint32_t fl) override
    {
        // The printed len is the handler's argument, while the packet copy is sized from the
        // header inside Record, so a test can compare the two.
        Record("OnReceiveRecordData", Fmt("len=%u ", len) + Addr(ip, port, sock, fl), p);
    }
    KUVO_REC_FULL(OnReceiveUDPConnectTest)
    KUVO_REC_FULL(OnReceiveUDPConnectResult)
    KUVO_REC_FULL(OnReceiveType4Sub4)
    KUVO_REC_PACK(OnReceiveType4Sub33)
    KUVO_REC_FULL(OnReceiveType4Sub34)
    KUVO_REC_PACK(OnReceiveType4Sub35)
    KUVO_REC_PACK(OnReceiveType4Sub36)
    KUVO_REC_FULL(OnReceiveP2PProbe)
    KUVO_REC_FULL(OnReceiveP2PProbeReply)
    KUVO_REC_FULL(OnReceiveP2PProbeConfirm)
    KUVO_REC_PACK(OnReceiveP2PStateReport)
    KUVO_REC_PACK(OnReceiveP2PDelayReport)
    KUVO_REC_FULL(OnReceiveP2PLogin)
    KUVO_REC_FULL(OnReceiveType5Sub1)
    KUVO_REC_FULL(OnReceiveType5Sub2)
    KUVO_REC_FULL(OnReceiveType5Sub3)
    KUVO_REC_FULL(OnReceiveType5Sub4)
    KUVO_REC_FULL(OnReceiveType5Sub17)
    KUVO_REC_FULL(OnReceiveType5Sub18)
    KUVO_REC_FULL(OnReceiveType5Sub19)
    KUVO_REC_FULL(OnReceiveType5Sub20)
    KUVO_REC_FULL(OnReceiveType5Sub21)
    KUVO_REC_FULL(OnReceiveType5Sub22)
    KUVO_REC_FULL(OnReceiveType6Sub1)
    KUVO_REC_FULL(OnReceiveType6Sub2)
    KUVO_REC_FULL(OnReceiveType6Sub3)
    KUVO_REC_FULL(OnReceiveType6Sub4)
    KUVO_REC_FULL(OnReceiveType6Sub5)
    KUVO_REC_FULL(OnReceiveType7Sub1)
    KUVO_REC_FULL(OnReceiveType7Sub2)
    KUVO_REC_FULL(OnReceiveType7Sub3)
    KUVO_REC_FULL(OnReceiveType7Sub4)
    KUVO_REC_FULL(OnReceiveType7Sub5)
    KUVO_REC_FULL(OnReceiveType7Sub6)

#undef KUVO_REC_PACK
#undef KUVO_REC_PACK_ADDR
#undef KUVO_REC_FULL
};
