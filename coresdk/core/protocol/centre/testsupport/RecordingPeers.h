// Test-only: recording stand-ins for everything a protocol centre calls. Each
// call is kept as one line of text ("OnConnect(0)"), each send with its
// bytes, user, route and address. Thread-safe: the loopback tests call it
// from the engine thread and read it from the test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/protocol/centre/ProtocolCenterPeers.h"
#include "coresdk/core/runtime/DebugInfo.h"

namespace pctest {

class CRecordingPeers;

// One send, with its own copy of the bytes. SendBuf fills userId and leaves sock at -1;
// QueueSendBuf fills sock, sets queued and leaves userId at 0.
struct Sent {
    std::vector<uint8_t> bytes;
    uint32_t userId = 0;
    uint32_t route = 0;
    uint32_t ip = 0;
    uint32_t port = 0;
    int sock = -1;   // QueueSendBuf only
    bool queued = false;
};

// Two lower-case digits per byte without separators, so BE EF becomes "beef". With n zero the
// pointer is not read and the result is empty, so a call without data may pass null.
inline std::string Hex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Declared ahead because the peers own buffers of this type in a map, while the buffers write back
// into the peers. Bodies that create one come after its full definition.
class CRecordingStreamBuffer;

// One object plays seven neighbours of the centre, so calls to different interfaces stay in one
// list in the order they happened. Methods that report something write a line through Rec, sends
// go through AddSent, and most getters return the public settings below without recording. The
// lock covers the recorded lists and the buffer map but not the settings, so set those before
// another thread uses the object.
class CRecordingPeers : public IControlCenter,
                        public IClusterServerConnect,
                        public IBufferTransMgr,
                        public IServiceHelpers,
                        public IMediaCenter,
                        public ICallbackDelivery,
                        public INetworkSender {
public:
    // ---- state the tests set
    uint32_t localUserId = 1001;
    // Returned by GetRoomId. It is independent of inRoom, so a test that leaves the room has to
    // change both if the code looks at both.
    uint32_t roomId = 7;
    bool inRoom = true;
    // Searched by IsRoomUser and empty at first, so at the start no one counts as a user of the
    // room, even though inRoom is true.
    std::vector<uint32_t> roomUsers;
    bool congested = false;
    uint32_t networkMode = 0;
    bool serverRecord = false;
    uint32_t roomRouteMode = 0;
    // Stream indexes that have a receive buffer.
    std::vector<uint32_t> bufferedStreams{0};
    // The result of OnRecvResendRequest for every stream buffer; lossRate below is shared in the
    // same way, whatever user is asked for.
    int resendResult = 0;
    int lossRate = 0;
    // Users with a remote stream.
    std::vector<uint32_t> remoteStreams;
    // Set by SetEncoderReinit and not cleared by any method here, so a test that expects a second
    // request has to reset it itself.
    bool encoderReinit = false;
    LOCAL_VIDEO_SETTINGS videoSettings{640, 480, 15, 30, 3, 500, 2, 1};
    // Written by the media SetDebugSwitch, which uses its index directly, so that must be 0 to 4.
    // The stream buffers have their own six switches in the next array.
    bool mediaSwitches[5] = {false, false, false, false, false};
    bool bufferSwitches[6] = {false, false, false, false, false, false};
    bool loggedIn = true;
    bool releasing = false;
    GUID sessionGuid{};
    // What SendBuf and QueueSendBuf return. A packet is recorded whatever the value, so with 0 a
    // test can see both the attempt and how the caller handles the refusal.
    int sendResult = 1;
    // (socket, ip, port) -> user; every other address is nobody's.
    std::function<uint32_t(int, uint32_t, uint32_t)> userByAddr;
    // The user bound to a socket alone.
    std::function<uint32_t(int)> userBySocket;
    // Called after each recorded call (may be empty), outside the lock.
    std::function<void(const std::string&)> onCall;

    // Returns a copy made under the lock, so a test can walk through it while the engine thread
    // goes on recording. The copy does not grow afterwards; call again for newer lines.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<Sent> sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    // Drops just the recorded calls and sends. Settings, callbacks and stream buffers stay, so
    // pointers from GetStreamBufferMgr remain valid.
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
        m_sent.clear();
    }
    // Waits until some recorded call starts with the prefix, so "OnConnect(" matches any error
    // code. Calls made before the wait count too and return at once; to wait for a new one, clear
    // first. Returns false when the time runs out.
    bool waitForCall(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (const auto& c : m_calls)
                if (c.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }
    // A look at the calls so far without waiting. It works on the copy from calls(), so the lock
    // is free during the search.
    bool hasCall(const std::string& prefix)
    {
        for (const auto& c : calls())
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // ---- IControlCenter
    uint32_t GetLocalUserId() override { return localUserId; }
    bool IsLoggedIn() override { return loggedIn; }
    bool IsReleasing() override { return releasing; }
    GUID GetSessionGuid() override { return sessionGuid; }
    void SetChallengeReceived() override { Rec("SetChallengeReceived()"); }
    void SetConnected(bool c) override { Rec("SetConnected(" + N(c) + ")"); }
    // The tick is left out of the line because it changes from run to run and could not be
    // compared with fixed text.
    void SetLinkAliveTick(uint32_t) override { Rec("SetLinkAliveTick()"); }
    void SetUdpWorks(bool w, uint32_t next) override { Rec("SetUdpWorks(" + N(w) + "," + N(next) + ")"); }
    void SetServerTime(const uint16_t f[8]) override
    {
        std::string s = "SetServerTime(";
        // The comma goes in front of every value but the first, so the eight fields print as
        // 2026,12,6,19,5,20,30,500 in the order they arrive.
        for (int i = 0; i < 8; ++i) s += (i ? "," : "") + N(f[i]);
        Rec(s + ")");
    }
    void OnConnect(int error) override { Rec("OnConnect(" + N(error) + ")"); }
    void OnLoginSystem(uint32_t user, int error, const uint8_t*) override
    {
        Rec("OnLoginSystem(" + N(user) + "," + N(error) + ")");
    }
    void OnReceiveServerInfo(const uint8_t* payload, uint32_t length) override
    {
        // Prints the full length but at most eight bytes of data, which keeps long server
        // information readable. A shorter payload is printed whole and not read past its end.
        Rec("OnReceiveServerInfo(" + N(length) + "," + Hex(payload, length < 8 ? length : 8) + ")");
    }
    void SetLinkCloseReason(uint32_t r) override { Rec("SetLinkCloseReason(" + N(r) + ")"); }
    void OnEnterRoom(uint32_t room, uint32_t site, uint32_t error) override
    {
        Rec("OnEnterRoom(" + N(room) + "," + N(site) + "," + N(error) + ")");
    }
    void OnReceiveRoomUser(const ROOM_USER_RECORD& r, uint32_t site) override
    {
        Rec("OnReceiveRoomUser(" + N(r.dwUserId) + "," + Hex(r.state, 13) + "," + N(site) + ")");
    }
    void OnReceiveOnlineUser(uint32_t count) override { Rec("OnReceiveOnlineUser(" + N(count) + ")"); }
    void OnUserEnterRoom(uint32_t user, const ROOM_USER_RECORD& r, uint32_t site) override
    {
        Rec("OnUserEnterRoom(" + N(user) + "," + Hex(r.state, 13) + "," + N(site) + ")");
    }
    void OnUserLeaveRoom(uint32_t user, uint32_t site, uint32_t value) override
    {
        Rec("OnUserLeaveRoom(" + N(user) + "," + N(site) + "," + N(value) + ")");
    }
    void OnReceiveRoomInfo(const ROOM_INFO_RECORD& r) override
    {
        // Shows bytes 0 to 3 and 260 to 263 of the 264, enough to tell that the record was copied
        // from the right start to the right end.
        Rec("OnReceiveRoomInfo(" + Hex(r.data, 4) + ".." + Hex(r.data + 260, 4) + ")");
    }
    void OnReceiveUserState(uint32_t room, uint32_t user, uint32_t kind, uint32_t value, uint32_t extra) override
    {
        Rec("OnReceiveUserState(" + N(room) + "," + N(user) + "," + N(kind) + "," + N(value) + "," + N(extra) + ")");
    }
    void OnPrivateChatMessage(uint32_t a, uint32_t b, uint32_t kind, uint32_t c) override
    {
        Rec("OnPrivateChatMessage(" + N(a) + "," + N(b) + "," + N(kind) + "," + N(c) + ")");
    }
    void OnRemoteMediaControl(const uint8_t*, uint32_t length) override
    {
        // Records the length alone. It is that of the whole packet with its header: the 3/97 test
        // message has 18 payload bytes and appears as 23.
        Rec("OnRemoteMediaControl(" + N(length) + ")");
    }
    uint32_t GetRoomId() override { return roomId; }
    bool IsInRoom() override { return inRoom; }
    bool IsRoomUser(uint32_t user) override
    {
        for (uint32_t u : roomUsers)
            if (u == user) return true;
        return false;
    }
    bool IsCongested() override { return congested; }
    uint32_t GetNetworkMode() override { return networkMode; }
    bool IsServerRecord() override { return serverRecord; }
    uint32_t GetRoomRouteMode() override { return roomRouteMode; }
    IStreamBufferMgr* GetStreamBufferMgr(uint32_t index) override;
    void AddBitrateSample(uint32_t user, uint32_t index, uint32_t kind, uint32_t bytes) override
    {
        Rec("AddBitrateSample(" + N(user) + "," + N(index) + "," + N(kind) + "," + N(bytes) + ")");
    }
    void SetLastErrorCode(uint32_t code) override { Rec("SetLastErrorCode(" + N(code) + ")"); }
    void SetServerRecord(bool on) override { Rec("SetServerRecord(" + N(on) + ")"); }
    void SetOptionBit(uint32_t bit, bool on) override { Rec("SetOptionBit(" + N(bit) + "," + N(on) + ")"); }
    void SetEncoderReinit() override
    {
        encoderReinit = true;
        Rec("SetEncoderReinit()");
    }
    bool IsEncoderReinit() override { return encoderReinit; }
    void SetCameraRotation(const uint8_t r[16]) override { Rec("SetCameraRotation(" + Hex(r, 16) + ")"); }
    void DumpLocalStatus() override { Rec("DumpLocalStatus()"); }
    void OnFriendStatusChange(uint32_t user, uint32_t status) override
    {
        Rec("OnFriendStatusChange(" + N(user) + "," + N(status) + ")");
    }
    void OnSyncAnswer(uint32_t query, uint32_t result, const uint8_t* d, uint32_t n) override
    {
        Rec("OnSyncAnswer(" + N(query) + "," + N(result) + "," + Hex(d, n) + ")");
    }
    void OnReceiveObjectPacket(uint32_t user, const uint8_t* d, uint32_t n) override
    {
        Rec("OnReceiveObjectPacket(" + N(user) + "," + Hex(d, n) + ")");
    }
    int TransFile(uint32_t user, const char* path, uint32_t, uint32_t, uint32_t, uint32_t* task) override
    {
        // The three numeric arguments are not recorded. Every call succeeds with task number 1,
        // and a caller that does not want the number may pass null.
        Rec("TransFile(" + N(user) + "," + std::string(path) + ")");
        if (task) *task = 1;
        return 0;
    }
    void ResendUserControlFlags(bool result, uint32_t lParam) override
    {
        Rec("ResendUserControlFlags(" + N(result) + "," + N(lParam) + ")");
    }
    int MediaCoreOption(uint32_t code, uint8_t* value, uint32_t length) override
    {
        // For codes 38 to 40 the value is an output: a path such as /tmp/core38.pcm is written,
        // cut to the given length and closed with a zero. These calls return before Rec, so they
        // do not show up among the recorded lines.
        if (code >= 38 && code <= 40) {
            const std::string path = "/tmp/core" + N(code) + ".pcm";
            snprintf(reinterpret_cast<char*>(value), length, "%s", path.c_str());
            return 0;
        }
        // Other codes are shown with the low two bytes of their value, so 2C 01 00 00 reads as 300
        // and anything above 65535 loses its upper part. A value shorter than four bytes is not
        // read and prints as "?".
        Rec("MediaCoreOption(" + N(code) + "," + (length >= 4 ? N(value[0] | (value[1] << 8)) : std::string("?")) +
            ")");
        return 0;
    }
    LOCAL_VIDEO_SETTINGS GetLocalVideoSettings() override { return videoSettings; }
    void SetLocalVideoOption(uint32_t code, int32_t value) override
    {
        Rec("SetLocalVideoOption(" + N(code) + "," + N(value) + ")");
    }
    void OnUserMediaInfoChange(uint32_t user, const MEDIA_INFO& info) override
    {
        const uint32_t v = info.dwVideoCodec, a = info.dwAudioCodec;
        Rec("OnUserMediaInfoChange(" + N(user) + "," + N(v) + "," + N(a) + ")");
    }
    void SetDebugSwitch(int index, bool on) override
    {
        mediaSwitches[index] = on;
        // The prefix keeps this apart from the line of the same name that the stream buffers
        // write.
        Rec("Media.SetDebugSwitch(" + N(index) + "," + N(on) + ")");
    }
    void OnRecordSnapShotCallBack(uint32_t user, uint32_t error, const char* name, uint32_t elapse, uint32_t flags,
                                  uint32_t param, const char* text) override
    {
        Rec("OnRecordSnapShotCallBack(" + N(user) + "," + N(error) + "," + name + "," + N(elapse) + "," + N(flags) +
            "," + N(param) + "," + text + ")");
    }

    // ---- IClusterServerConnect
    void OnReceiveUserMessage(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t) override
    {
        // The message number is read from bytes 7 and 8, low byte first, so the packet must hold
        // at least nine bytes. For message 1250 the line ends in (1250); the other arguments are
        // not kept.
        Rec("Cluster.OnReceiveUserMessage(" + N(pack[7] | (pack[8] << 8)) + ")");
    }

    // ---- IBufferTransMgr
    void OnRecvNewTask(uint32_t u, const uint8_t* p, uint32_t n) override { Trans("OnRecvNewTask", u, p, n); }
    void OnRecvTaskData(uint32_t u, const uint8_t* p, uint32_t n) override { Trans("OnRecvTaskData", u, p, n); }
    void OnRecvResendRequest(uint32_t u, const uint8_t* p, uint32_t n) override
    {
        Trans("OnRecvResendRequest", u, p, n);
    }
    void OnRecvTaskStatus(uint32_t u, const uint8_t* p, uint32_t n) override { Trans("OnRecvTaskStatus", u, p, n); }
    void OnRecvFileTask(uint32_t u, const uint8_t* p, uint32_t n) override { Trans("OnRecvFileTask", u, p, n); }

    // ---- IServiceHelpers
    void OnVideoCallEvent(const uint8_t*, uint32_t length) override { Rec("OnVideoCallEvent(" + N(length) + ")"); }
    void OnUserInfoUpdate() override { Rec("OnUserInfoUpdate()"); }
    void OnReceiveUserInfo(const uint8_t* d, uint32_t n) override { Rec("OnReceiveUserInfo(" + Hex(d, n) + ")"); }
    void OnReceiveFriendStatus(const uint8_t* d, uint32_t n) override
    {
        Rec("OnReceiveFriendStatus(" + Hex(d, n) + ")");
    }
    void OnReceiveGroupInfo(const uint8_t* d, uint32_t n) override { Rec("OnReceiveGroupInfo(" + Hex(d, n) + ")"); }
    void UpdateUserStatus(uint32_t user, uint8_t status) override
    {
        Rec("UpdateUserStatus(" + N(user) + "," + N(status) + ")");
    }

    // ---- IMediaCenter
    void SetUserVideoFormat(uint32_t u, uint32_t c, uint32_t w, uint32_t h, uint32_t q) override
    {
        Rec("SetUserVideoFormat(" + N(u) + "," + N(c) + "," + N(w) + "," + N(h) + "," + N(q) + ")");
    }
    void SetUserAudioFormat(uint32_t u, uint32_t c, uint32_t m, uint32_t ch, uint32_t r, uint32_t b) override
    {
        Rec("SetUserAudioFormat(" + N(u) + "," + N(c) + "," + N(m) + "," + N(ch) + "," + N(r) + "," + N(b) + ")");
    }
    void ResetUserVideo(uint32_t u) override { Rec("ResetUserVideo(" + N(u) + ")"); }
    void ResetUserAudio(uint32_t u) override { Rec("ResetUserAudio(" + N(u) + ")"); }
    std::shared_ptr<IRemoteUserStream> GetRemoteUserStream(uint32_t user, uint32_t index, bool create) override;

    // ---- ICallbackDelivery
    void OnTextMessageCallBack(uint32_t from, uint32_t to, uint32_t secret, const char* text,
                               uint32_t length) override
    {
        // The string is built from the given length and not up to a zero, so a length that covers
        // too much shows up as extra characters in the line.
        Rec("OnTextMessageCallBack(" + N(from) + "," + N(to) + "," + N(secret) + "," + std::string(text, length) +
            ")");
    }
    void OnTransBufferCallBack(uint32_t user, const uint8_t* d, uint32_t n) override
    {
        Rec("OnTransBufferCallBack(" + N(user) + "," + Hex(d, n) + ")");
    }
    void OnSDKFilterDataCallBack(const uint8_t* d, uint32_t n) override
    {
        Rec("OnSDKFilterDataCallBack(" + Hex(d, n) + ")");
    }

    // ---- INetworkSender
    int SendBuf(const uint8_t* d, uint32_t n, uint32_t user, uint32_t route, uint32_t ip, uint32_t port) override
    {
        Sent s;
        // The bytes are copied because the caller may reuse or free its buffer as soon as this
        // returns.
        s.bytes.assign(d, d + n);
        s.userId = user;
        s.route = route;
        s.ip = ip;
        s.port = port;
        AddSent(std::move(s));
        return sendResult;
    }
    int QueueSendBuf(int sock, const uint8_t* d, uint32_t n, uint32_t route, uint32_t ip, uint32_t port) override
    {
        Sent s;
        s.bytes.assign(d, d + n);
        s.route = route;
        s.ip = ip;
        s.port = port;
        // The socket and the queued mark set this apart from a direct send; there is no user id,
        // because a queued packet is addressed by socket, ip and port.
        s.sock = sock;
        s.queued = true;
        AddSent(std::move(s));
        return sendResult;
    }
    uint32_t GetUserIdByAddr(int sock, uint32_t ip, uint32_t port) override
    {
        // Without a lookup function every address belongs to nobody, which is 0xFFFFFFFF. Tests
        // that need users on direct channels have to set one.
        return userByAddr ? userByAddr(sock, ip, port) : 0xFFFFFFFFu;
    }
    uint32_t GetSocketUserId(int sock) override { return userBySocket ? userBySocket(sock) : 0xFFFFFFFFu; }
    void SetSocketUserId(int sock, uint32_t userId) override
    {
        Rec("SetSocketUserId(" + N(sock) + "," + N(userId) + ")");
    }
    void SetSocketPeerAddr(int sock, uint32_t ip, uint32_t port) override
    {
        Rec("SetSocketPeerAddr(" + N(sock) + "," + N(ip) + "," + N(port) + ")");
    }
    void StopNetworkEngine() override { Rec("StopNetworkEngine()"); }
    int SendBufByRoute(uint32_t local, uint32_t sender, uint32_t target, const uint8_t* pack, uint32_t length,
                       uint32_t flags, uint32_t from) override
    {
        // A routed send is kept as a line of text and not as a Sent entry, so sent() does not show
        // it. The packet appears by its length alone, and the result is 1 whatever sendResult
        // says.
        Rec("SendBufByRoute(" + N(local) + "," + N(sender) + "," + N(target) + "," + N(length) + "," + N(flags) +
            "," + N(from) + ")");
        (void)pack;
        return 1;
    }
    void OnUDPTraceAnswer(uint32_t user, uint32_t value, uint32_t value2) override
    {
        Rec("OnUDPTraceAnswer(" + N(user) + "," + N(value) + "," + N(value2) + ")");
    }

    // Records of the stream buffers and remote streams land here too.
    void Record(std::string call) { Rec(std::move(call)); }
    template <typename T>
    static std::string Num(T v)
    {
        return N(v);
    }

private:
    // Small integer types are widened before printing, so a status byte of 1 prints as "1" and not
    // as a character. Signedness is kept: an int of -1 prints as -1, while 0xFFFFFFFF in a
    // uint32_t prints as 4294967295.
    template <typename T>
    static std::string N(T v)
    {
        if constexpr (std::is_same_v<T, bool>) return v ? "1" : "0";
        else if constexpr (std::is_signed_v<T>) return std::to_string(static_cast<long long>(v));
        else return std::to_string(static_cast<unsigned long long>(v));
    }
    void Trans(const char* name, uint32_t user, const uint8_t* p, uint32_t n)
    {
        Rec(std::string("Transfer.") + name + "(" + N(user) + "," + Hex(p, n) + ")");
    }
    // Stores the line, wakes the waiting threads, then runs onCall on the thread that made the
    // call. The lock is released before that, so onCall may use calls(), sent() or clear(); with
    // the lock held, those would block forever. The line is copied into the list because onCall
    // still needs it.
    void Rec(std::string call)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(call);
        }
        m_changed.notify_all();
        if (onCall) onCall(call);
    }
    // Wakes waiting threads as Rec does but does not run onCall, so a test that reacts to sends
    // has to look at sent().
    void AddSent(Sent s)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.push_back(std::move(s));
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    std::vector<Sent> m_sent;
    // One buffer per stream index, made at first use and kept as long as this object lives, so the
    // raw pointers handed out stay good.
    std::map<uint32_t, std::unique_ptr<CRecordingStreamBuffer>> m_buffers;
};

// The receive buffer of one stream index, recording into the peers.
class CRecordingStreamBuffer : public IStreamBufferMgr {
public:
    // The buffer is owned by the peers it refers to, so the reference holds for its whole life.
    // The index serves as a label, so that lines of different streams can be told apart.
    CRecordingStreamBuffer(CRecordingPeers& peers, uint32_t index) : m_peers(peers), m_index(index) {}
    int OnReceiveMediaPacket(const uint8_t* pack, uint32_t length, uint32_t from) override
    {
        Rec("OnReceiveMediaPacket(" + N(length) + "," + N(from) + ")");
        (void)pack;
        return 0;
    }
    int OnRecvStreamPack(uint32_t user, uint32_t flags, uint32_t ts, uint32_t seq, uint32_t count, uint32_t index,
                          const uint8_t*, uint32_t length) override
    {
        Rec("OnRecvStreamPack(" + N(user) + "," + N(flags) + "," + N(ts) + "," + N(seq) + "," + N(count) + "," +
            N(index) + "," + N(length) + ")");
        return 0;
    }
    int OnRecvResendRequest(uint32_t source, uint32_t requester, uint32_t flags, uint32_t seq,
                            uint32_t piece) override;
    void OnRecvResendAck(uint32_t source, uint32_t ack, uint32_t flags, uint32_t seq, uint32_t piece) override
    {
        Rec("OnRecvResendAck(" + N(source) + "," + N(ack) + "," + N(flags) + "," + N(seq) + "," + N(piece) + ")");
    }
    void OnRecvPackLossAck(uint32_t source, uint32_t result, uint32_t flags, uint32_t seq, uint32_t piece) override
    {
        Rec("OnRecvPackLossAck(" + N(source) + "," + N(result) + "," + N(flags) + "," + N(seq) + "," + N(piece) +
            ")");
    }
    void ResetUserStream(uint32_t user, uint32_t kind, uint32_t seq) override
    {
        Rec("ResetUserStream(" + N(user) + "," + N(kind) + "," + N(seq) + ")");
    }
    int ResendPacket(uint32_t kind, uint32_t seq, uint32_t piece) override
    {
        Rec("ResendPacket(" + N(kind) + "," + N(seq) + "," + N(piece) + ")");
        return 0;
    }
    int GetLossRate(uint32_t user) override;
    void SetDebugSwitch(int index, bool on) override;
    void SetVideoTimeBase(uint32_t user, uint32_t ts) override
    {
        Rec("SetVideoTimeBase(" + N(user) + "," + N(ts) + ")");
    }
    void SetAudioTimeBase(uint32_t user, uint32_t ts) override
    {
        Rec("SetAudioTimeBase(" + N(user) + "," + N(ts) + ")");
    }

private:
    static std::string N(uint32_t v) { return std::to_string(v); }
    void Rec(const std::string& call);
    CRecordingPeers& m_peers;
    uint32_t m_index;
};

class CRecordingRemoteStream : public IRemoteUserStream {
public:
    // Holds no format of its own; each call turns into a line such as Stream[2002/0].CloseVideo().
    // It refers to the peers without owning them, so a caller must let go of the stream before
    // they are destroyed.
    CRecordingRemoteStream(CRecordingPeers& peers, uint32_t user, uint32_t index)
        : m_peers(peers), m_user(user), m_index(index)
    {
    }
    void SetVideoFormat(uint32_t codec, uint32_t w, uint32_t h, uint32_t q, uint32_t fps) override
    {
        m_peers.Record("Stream[" + N(m_user) + "/" + N(m_index) + "].SetVideoFormat(" + N(codec) + "," + N(w) + "," +
                       N(h) + "," + N(q) + "," + N(fps) + ")");
    }
    void CloseVideo() override { m_peers.Record("Stream[" + N(m_user) + "/" + N(m_index) + "].CloseVideo()"); }

private:
    static std::string N(uint32_t v) { return std::to_string(v); }
    CRecordingPeers& m_peers;
    uint32_t m_user, m_index;
};

inline IStreamBufferMgr* CRecordingPeers::GetStreamBufferMgr(uint32_t index)
{
    // Guards the map, because a first use inserts into it. Nothing below may call Rec, which takes
    // the same non-recursive lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    bool has = false;
    for (uint32_t i : bufferedStreams) has |= i == index;
    // An index not listed in bufferedStreams gives null, even if its buffer was made earlier, so a
    // test can take a buffer away by editing the list.
    if (!has) return nullptr;
    auto& slot = m_buffers[index];
    if (!slot) slot = std::make_unique<CRecordingStreamBuffer>(*this, index);
    return slot.get();
}

inline std::shared_ptr<IRemoteUserStream> CRecordingPeers::GetRemoteUserStream(uint32_t user, uint32_t index,
                                                                              bool create)
{
    // The lookup is recorded before its outcome is known, so a request that ends in null still
    // leaves a line.
    Rec("GetRemoteUserStream(" + N(user) + "," + N(index) + "," + N(create) + ")");
    bool has = false;
    for (uint32_t u : remoteStreams) has |= u == user;
    if (!has && !create) return nullptr;
    // Each lookup makes a new object, so two pointers for the same user differ. Their lines do
    // not, since these carry the user and index and not the object.
    return std::make_shared<CRecordingRemoteStream>(*this, user, index);
}

inline int CRecordingStreamBuffer::OnRecvResendRequest(uint32_t source, uint32_t requester, uint32_t flags,
                                                       uint32_t seq, uint32_t piece)
{
    Rec("OnRecvResendRequest(" + N(source) + "," + N(requester) + "," + N(flags) + "," + N(seq) + "," + N(piece) +
        ")");
    return m_peers.resendResult;
}
// Asking for the loss rate leaves no line, unlike the other methods of the buffer, so tests do not
// have to list these queries.
inline int CRecordingStreamBuffer::GetLossRate(uint32_t) { return m_peers.lossRate; }
inline void CRecordingStreamBuffer::SetDebugSwitch(int index, bool on)
{
    // An index outside 0 to 5 changes no switch but is still recorded. The switches belong to the
    // peers and not to one buffer, so the last call for an index wins across all streams.
    if (index >= 0 && index < 6) m_peers.bufferSwitches[index] = on;
    Rec("SetDebugSwitch(" + std::to_string(index) + "," + (on ? "1" : "0") + ")");
}

// The PCM dump recorder, recording into the peers.
class CRecordingPCMRecord : public IAudioPCMRecord {
public:
    explicit CRecordingPCMRecord(CRecordingPeers& peers) : m_peers(peers) {}
    void EnableDump(uint32_t kind, bool on) override
    {
        m_peers.Record("EnableDump(" + std::to_string(kind) + "," + (on ? "1" : "0") + ")");
    }
    // Kind 2 has no path whatever the test stores. Other kinds wrap around at four, so kind 5
    // reads paths[1]; an entry that was not set gives an empty string.
    std::string GetDumpPath(uint32_t kind) override { return kind == 2 ? std::string() : paths[kind % 4]; }
    std::string paths[4];

private:
    CRecordingPeers& m_peers;
};
inline void CRecordingStreamBuffer::Rec(const std::string& call)
{
    // Puts the stream index in front, as in Buffer[0].ResendPacket(2,7,1), and files the line with
    // all other calls, so their order to each other can be checked.
    m_peers.Record("Buffer[" + N(m_index) + "]." + call);
}

// A log whose lines a test can read.
class CapturingLog {
public:
    // The log is given this object's address, so the object has to stay where it is while the sink
    // is set; the mutex inside already rules out copying.
    CapturingLog()
    {
        log.SetLogFilePath("", 0);
        log.SetLogSink(&CapturingLog::Sink, this);
    }
    // Takes the sink away first. The log is declared before the mutex and the lines and so
    // outlives them, and a line written in between would land in a destroyed vector.
    ~CapturingLog() { log.SetLogSink(nullptr, nullptr); }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Counts lines and not occurrences: a line that contains the part twice adds one. The search
    // runs on a copy, so logging can go on meanwhile.
    size_t count(const std::string& part)
    {
        size_t n = 0;
        for (const auto& l : lines()) n += l.find(part) != std::string::npos;
        return n;
    }
    CDebugInfo log;

private:
    // The log takes a plain function, so this is static and gets its object back from the last
    // argument. Just the text is kept, and the lock lets another thread read the lines while this
    // one adds to them.
    static int Sink(uint32_t, uint32_t, uint32_t, const char* text, void* self)
    {
        auto* me = static_cast<CapturingLog*>(self);
        std::lock_guard<std::mutex> lock(me->m_mutex);
        me->m_lines.emplace_back(text);
        return 0;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The links of a whole client whose neighbours above the centre are all the
// recording stand-in; callers replace the ones they run for real.
inline ProtocolCenterLinks RecordingClientLinks(CRecordingPeers& peers, INetworkSender& network, CRoomStatus& room,
                                                CUserExtraInfoMgr& extra, CSubscriptHelper& subs, CDebugInfo& log)
{
    // The network is a separate argument so that a real sender can run while the rest is recorded.
    // The result holds pointers to all arguments, which must outlive any centre that uses it.
    // Unlike the fixture of the centre's own tests, it sets the subscripts and leaves routeTable
    // at its default, so a caller that needs routes has to add the table.
    ProtocolCenterLinks links;
    links.control = &peers;
    links.network = &network;
    links.cluster = &peers;
    links.transfer = &peers;
    links.services = &peers;
    links.media = &peers;
    links.callbacks = &peers;
    links.roomStatus = &room;
    links.extraInfo = &extra;
    links.subscripts = &subs;
    links.log = &log;
    return links;
}

}  // namespace pctest
