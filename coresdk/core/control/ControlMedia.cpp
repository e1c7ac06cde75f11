// User media control inside a room (whose camera and microphone the local
// user receives, and its own), the members' media state, the callbacks of
// the stream buffer managers, traffic samples, the direct-channel policy, the
// state queries, the suspension of received media and the status dump.
//
// The local state updates come from the media centre's threads: they read
// and write atomics and the user objects' own locks only, never a lock held
// while the media centre is called.
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

// In the calls of this code this value means the local user when it is a user id, and it stands in
// for a sequence number when a buffer reset has none to name.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// The USER_FLAG bits live in the 32-bit word at offset 9 of a user record and the DEVICE bits in
// the byte at offset 8, so the two groups may reuse the same numbers.
constexpr uint32_t USER_FLAG_CAMERA = 0x1;
constexpr uint32_t USER_FLAG_MIC = 0x2;
constexpr uint32_t USER_FLAG_PRIVATE = 0x10;
constexpr uint32_t USER_FLAG_NO_P2P = 0x20;
constexpr uint32_t USER_FLAG_P2P_ASKED = 0x40;
constexpr uint8_t DEVICE_AUDIO = 0x2;
constexpr uint8_t DEVICE_VIDEO = 0x4;
// These are bits and not an enumeration: stream flags such as 0x12 combine KIND_VIDEO with 0x10,
// so the callbacks test them with a mask.
constexpr uint32_t KIND_VIDEO = 2;
constexpr uint32_t KIND_AUDIO = 4;
constexpr uint32_t SAMPLE_WINDOW_MS = 2000;
constexpr size_t SUSPEND_MAX = 50;
constexpr size_t DUMP_TEXT = 2048;

// Appends one entry (at most 99 characters) while the text stays within
// the dump's 2048 bytes; an entry that no longer fits ends the list with "...".
void AppendEntry(std::string& text, const char* entry)
{
    // The limit of 99 matches the 100-byte entry buffers of DumpLocalStatus, whose last byte is
    // the terminator.
    const size_t n = strnlen(entry, 99);
    // The four spare bytes leave room for "..." and a terminator. With 2040 characters in the text
    // and an entry of 5, 2040 + 5 + 4 is 2049, so the entry is refused.
    if (text.size() + n + 4 >= DUMP_TEXT) {
        // The comparison with the last three characters keeps a run of refused entries from adding
        // one "..." after another.
        if (text.size() + 3 < DUMP_TEXT && (text.size() < 3 || text.compare(text.size() - 3, 3, "...") != 0))
            text += "...";
        return;
    }
    text.append(entry, n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Member records
// ---------------------------------------------------------------------------

void CControlCenter::ChangeUserRecord(uint32_t userId, uint32_t setFlags, uint32_t clearFlags, uint8_t setDevice,
                                      uint8_t clearDevice)
{
    // Changes a member's record by reading it out, editing the flag word and the device byte, and
    // storing it back through the user object. An id that is not in the copied user map is
    // ignored, so callers need not check for members who have left.
    auto users = CopyUsers();
    auto it = users.find(userId);
    if (it == users.end()) return;
    uint8_t record[CLIENT_USER_RECORD_LEN];
    it->second->GetUserInfo(record);
    uint32_t flags = ReadU32(record + 9);
    // Clearing comes before setting, so a bit named in both masks ends up set. For example, flags
    // 0x3 with clear 0x1 and set 0x10 become 0x12.
    flags = (flags & ~clearFlags) | setFlags;
    WriteU32(record + 9, flags);
    record[8] = static_cast<uint8_t>((record[8] & ~clearDevice) | setDevice);
    it->second->SetUserInfo(record);
}

// Applies a state report about one member. Kinds 1 to 3 change stored state first and post the
// notice afterwards, so an application that queries from the notice finds the new value. Kind 0
// just notifies, kind 4 stores the peer's direct-channel policy without a notice, and other kinds
// are ignored.
void CControlCenter::OnReceiveUserState(uint32_t, uint32_t userId, uint32_t kind, uint32_t value, uint32_t)
{
    if (!CopyUsers().count(userId)) return;
    switch (kind) {
    case 0: PostNotify(NOTIFYMSG_ACTIVESTATE, userId, value); break;
    case 1:
        // The three values are the ones GetCameraState later derives from the record: 2 needs both
        // the device bit and the camera flag, 1 the device bit alone, and 0 follows from a missing
        // device bit. A value outside 0 to 2 leaves the record alone but is still notified.
        if (value == 2) ChangeUserRecord(userId, USER_FLAG_CAMERA, 0, DEVICE_VIDEO, 0);
        else if (value == 1) ChangeUserRecord(userId, 0, USER_FLAG_CAMERA, DEVICE_VIDEO, 0);
        else if (value == 0) ChangeUserRecord(userId, 0, USER_FLAG_CAMERA, 0, 0x7);
        PostNotify(NOTIFYMSG_CAMERASTATE, userId, value);
        break;
    case 2:
        if (value == 0) ChangeUserRecord(userId, 0, USER_FLAG_MIC, 0, 0x3);
        else if (value == 1) ChangeUserRecord(userId, 0, USER_FLAG_MIC, DEVICE_AUDIO, 0);
        else if (value == 2) ChangeUserRecord(userId, USER_FLAG_MIC, 0, DEVICE_AUDIO, 0);
        // The notice carries the flag as the record now holds it, not the received value. An
        // unknown value such as 7 changes nothing and so reports the previous microphone state
        // again.
        PostNotify(NOTIFYMSG_MICSTATECHANGE, userId, (UserFlagsOf(userId) & USER_FLAG_MIC) ? 1 : 0);
        break;
    case 3: {
        // Any value other than 1 counts as leaving private mode, both in the flag and in the room
        // status.
        if (value == 1) ChangeUserRecord(userId, USER_FLAG_PRIVATE, 0, 0, 0);
        else ChangeUserRecord(userId, 0, USER_FLAG_PRIVATE, 0, 0);
        // The mode is recorded as a private chat of the user with itself. That is why the search
        // for partners below has to skip the user's own id; otherwise the mode alone would look
        // like a chat with somebody.
        m_RoomStatus.SetPrivateChat(userId, userId, value == 1);
        // In a private chat, but not with the local user: its streams stop here.
        std::vector<uint32_t> others;
        GetRoomUserList(others);
        const uint32_t local = m_dwLocalUserId.load();
        bool withOther = false;
        for (uint32_t id : others)
            if (id != userId && m_RoomStatus.IsPrivateChat(userId, id)) withOther = true;
        // Both conditions are needed: a user in private mode without a partner keeps its buffers,
        // and so does one whose private chat includes the local user.
        if (withOther && !m_RoomStatus.IsPrivateChat(userId, local)) {
            ResetUserStreamBuffers(-1, userId, KIND_VIDEO, kNone);
            ResetUserStreamBuffers(-1, userId, KIND_AUDIO, kNone);
        }
        PostNotify(NOTIFYMSG_CHATMODECHANGE, userId, value);
        break;
    }
    case 4: {
        // The map is copied again because the check at the top kept no copy, and the user may have
        // left in between.
        auto users = CopyUsers();
        auto it = users.find(userId);
        if (it != users.end()) it->second->SetP2PPolicy(value);
        break;
    }
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Media control
// ---------------------------------------------------------------------------

void CControlCenter::UserSpeakControl(uint32_t userId, bool open, uint32_t streamIndex)
{
    // Opens or closes a microphone. For the local user it drives the capture device and, on
    // closing, tells the others where the stream ended; for another member it changes whether the
    // local user receives that member's audio. Outside a room nothing happens beyond the log line.
    Log("Invoke\tUserSpeakControl(userid=%d,bOpen=%d)", static_cast<int>(userId), open ? 1 : 0);
    if (!m_bInRoom.load()) return;
    IControlMediaCenter* media = m_pMedia.load();
    const uint32_t local = m_dwLocalUserId.load();
    if (userId == kNone || userId == local) {
        if (open) {
            // Opening makes no UpdateLocalMicState call and sends no packet on this path, while
            // closing below does both.
            media->OpenAudioCapture();
            media->AudioCaptureControl(true);
            return;
        }
        media->AudioCaptureControl(false);
        UpdateLocalMicState(false);
        // The sequence is read once, after capture is switched off, so that the local buffer reset
        // and both packets name the same point in the stream.
        const uint32_t seq = media->GetCurrentAudioSequence();
        ResetUserStreamBuffers(static_cast<int32_t>(streamIndex), local, KIND_AUDIO, seq);
        m_Protocol.SendStreamReset(RoomRecordId(), local, KIND_AUDIO, seq);
        m_Protocol.SendStreamCtrl(false, 7, local, 0, KIND_AUDIO, seq, 0, 0, 0, 0, nullptr, 0);
        return;
    }
    // This comes before the membership and no-change checks, so the extra stream is asked for even
    // when the rest of the call is skipped.
    if (streamIndex != 0) media->GetRemoteUserStream(userId, streamIndex, true);
    if (!CopyUsers().count(userId)) return;
    const bool receiving = m_RoomStatus.IsRecvAudio(local, userId) != 0;
    // The receive state is kept per pair of users, without a stream index. A repeated request
    // therefore ends here, without resetting buffers or sending a second control packet.
    if (open == receiving) return;
    // Under policy 3 the direct channels are started on demand, when the local user begins to
    // receive a member's media, and not in advance.
    if (open && g_CoreValues.dwP2PPolicy.load() == 3) StartP2PChannels(userId, 1);
    // Local state, subscription and buffers are brought up to date before the control packet asks
    // the other side to change, so media arriving in response meets the new state.
    m_RoomStatus.SetRecvAudio(local, userId, open);
    m_Subscript.SetSubscription(userId, KIND_AUDIO, -1, open);
    if (!open) media->StopUserAudio(userId);
    ResetUserStreamBuffers(static_cast<int32_t>(streamIndex), userId, KIND_AUDIO, kNone);
    m_Protocol.SendMediaControl(RoomRecordId(), local, userId, open ? 1 : 0, KIND_AUDIO,
                                static_cast<uint8_t>(streamIndex));
}

void CControlCenter::UserCameraControl(uint32_t userId, bool open, uint32_t streamIndex)
{
    // Camera counterpart of UserSpeakControl, with the same split between the local user and other
    // members. Locally, stream 0 is the main camera and the indexes up to MAX_STREAM_BUFFER_INDEX
    // select a further capture.
    Log("Invoke\tUserCameraControl(userid=%d, bOpen=%d, stream=%d)", static_cast<int>(userId), open ? 1 : 0,
        static_cast<int>(streamIndex));
    if (!m_bInRoom.load()) return;
    IControlMediaCenter* media = m_pMedia.load();
    const uint32_t local = m_dwLocalUserId.load();
    if (userId == kNone || userId == local) {
        if (streamIndex == 0) {
            if (open) {
                // State 2 means the camera is already running, and opening it again is skipped.
                // The query also looks for a camera if none was known so far.
                if (GetCameraState(kNone) != 2) media->OpenVideoCapture();
            }
            media->LocalVideoControl(open);
        } else if (streamIndex <= MAX_STREAM_BUFFER_INDEX) {
            media->LocalCaptureControl(streamIndex, open);
        }
        // This part runs for whichever stream index was closed: closing stream 3 first calls
        // LocalCaptureControl(3, false) and then also ends in CloseVideoCapture.
        if (!open) {
            // The sequence is taken before CloseVideoCapture, while the capture it belongs to has
            // not yet been closed by this call.
            const uint32_t seq = media->GetCurrentVideoSequence();
            ResetUserStreamBuffers(static_cast<int32_t>(streamIndex), local, KIND_VIDEO, seq);
            m_Protocol.SendStreamReset(RoomRecordId(), local, KIND_VIDEO, seq);
            m_Protocol.SendStreamCtrl(false, 7, local, 0, KIND_VIDEO, seq, 0, 0, 0, 0, nullptr, 0);
            media->CloseVideoCapture();
        }
        return;
    }
    if (streamIndex != 0) {
        auto stream = media->GetRemoteUserStream(userId, streamIndex, true);
        // An extra stream's video is closed directly, ahead of the checks below, so it stops even
        // when the pair's receive state is already off.
        if (!open && stream) stream->CloseVideo();
    }
    if (!CopyUsers().count(userId)) return;
    const bool receiving = m_RoomStatus.IsRecvVideo(local, userId) != 0;
    if (open == receiving) return;
    if (open && g_CoreValues.dwP2PPolicy.load() == 3) StartP2PChannels(userId, 1);
    m_RoomStatus.SetRecvVideo(local, userId, open);
    m_Subscript.SetSubscription(userId, KIND_VIDEO, -1, open);
    ResetUserStreamBuffers(static_cast<int32_t>(streamIndex), userId, KIND_VIDEO, kNone);
    if (!open) media->StopUserVideo(userId);
    m_Protocol.SendMediaControl(RoomRecordId(), local, userId, open ? 1 : 0, KIND_VIDEO,
                                static_cast<uint8_t>(streamIndex));
}

// Handles a member's request to start or stop receiving another member's media. The receive table
// is updated whoever the target is, which lets DumpLocalStatus list who receives from the local
// user; a request aimed at the local user is also logged.
void CControlCenter::OnRemoteMediaControl(const uint8_t* pack, uint32_t length)
{
    // Room at 5, source at 9, target at 13, open at 17, kind at 18.
    if (pack == nullptr || length < 22) {
        Log("Message\tmedia control of %u bytes refused", length);
        return;
    }
    const uint32_t source = ReadU32(pack + 9), target = ReadU32(pack + 13), kind = ReadU32(pack + 18);
    const bool open = pack[17] != 0;
    const bool toLocal = target == m_dwLocalUserId.load();
    // Video is tested first and excludes audio: a kind with both bits, 6, changes the video state
    // alone.
    if (kind & KIND_VIDEO) {
        m_RoomStatus.SetRecvVideo(source, target, open);
        if (toLocal) {
            Log("On Remote UserCameraControl(dwUserId:%d, bOpen:%d)", static_cast<int>(source), pack[17]);
            // A receiver that joins a running stream can't decode frames that refer to earlier
            // ones it has not seen, so the next frame should be a key frame.
            if (open) m_pMedia.load()->RequestKeyFrame();
        }
    } else if (kind & KIND_AUDIO) {
        m_RoomStatus.SetRecvAudio(source, target, open);
        if (toLocal) Log("On Remote UserSpeakControl(dwUserId:%d, bOpen:%d)", static_cast<int>(source), pack[17]);
    }
}

// Publishes a change of the local microphone. The packet uses 2 for open and 1 for closed, the
// values OnReceiveUserState expects for kind 2, while the local notice uses 1 and 0.
void CControlCenter::UpdateLocalMicState(bool open)
{
    const uint32_t state = open ? 2 : 1;
    // The atomic exchange stores the new state and detects a change in one step. If two threads
    // report the same state together, one of them sees it already stored and returns, so a single
    // packet and notice go out.
    if (m_dwLocalMicState.exchange(state) == state) return;
    SetLocalFlag(USER_FLAG_MIC, open);
    if (m_bInRoom.load()) m_Protocol.SendUserState(RoomRecordId(), m_dwLocalUserId.load(), 2, state, 0);
    PostNotify(NOTIFYMSG_MICSTATECHANGE, m_dwLocalUserId.load(), open ? 1 : 0);
}

// Publishes a change of the local camera, deriving the state from the devices and the media centre
// instead of taking it from the caller.
void CControlCenter::UpdateLocalCameraState()
{
    const uint32_t state = GetCameraState(kNone);
    // The state is stored before the room check, so a change outside a room is remembered although
    // neither a packet nor a notice is sent for it.
    if (m_dwLocalCameraState.exchange(state) == state) return;
    if (!m_bInRoom.load()) return;
    m_Protocol.SendUserState(RoomRecordId(), m_dwLocalUserId.load(), 1, state, 0);
    PostNotify(NOTIFYMSG_CAMERASTATE, m_dwLocalUserId.load(), state);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

uint32_t CControlCenter::GetCameraState(uint32_t userId)
{
    // Returns 0 for no camera, 1 for a closed one and 2 for an open one. The local answer comes
    // from the media centre, and a member's from the record that state reports maintain; an
    // unknown member gives 0.
    const uint32_t local = m_dwLocalUserId.load();
    if (userId == kNone || userId == local) {
        IControlMediaCenter* media = m_pMedia.load();
        // Devices are enumerated just while no camera is known. Once found, the bit is kept and
        // later queries skip the search; without one, each query looks again, so a camera plugged
        // in later is noticed.
        if ((m_byDeviceFlags.load() & DEVICE_VIDEO) == 0 && media->RefreshDeviceList(2) > 0)
            m_byDeviceFlags.fetch_or(DEVICE_VIDEO);
        if ((m_byDeviceFlags.load() & DEVICE_VIDEO) == 0) return 0;
        return media->GetCameraRunState() == 2 ? 2 : 1;
    }
    auto users = CopyUsers();
    auto it = users.find(userId);
    if (it == users.end() || (it->second->GetDeviceFlags() & DEVICE_VIDEO) == 0) return 0;
    return (it->second->GetStateFlags() & USER_FLAG_CAMERA) ? 2 : 1;
}

uint32_t CControlCenter::GetSpeakState(uint32_t userId)
{
    // The local user is looked up in the user map like any other member, and outside a room the
    // answer is 0 even if the microphone is capturing.
    if (userId == kNone) userId = m_dwLocalUserId.load();
    if (!m_bInRoom.load()) return 0;
    auto users = CopyUsers();
    auto it = users.find(userId);
    return it != users.end() && (it->second->GetStateFlags() & USER_FLAG_MIC) ? 1 : 0;
}

uint32_t CControlCenter::GetClientState()
{
    // The order decides the answer, since the flags can be set together: a client in a room is
    // also logged in and connected, so the furthest stage is tested first. A closed link outranks
    // them all, and a logout shows once the connection flag is down.
    if (m_bLinkClose.load()) return 5;
    if (m_bInRoom.load()) return 3;
    if (m_bLogin.load()) return 2;
    if (m_bConnect.load()) return 1;
    if (m_bLogout.load()) return 4;
    return 0;
}

uint32_t CControlCenter::GetUserTerminalType(uint32_t userId)
{
    if (userId == kNone) userId = m_dwLocalUserId.load();
    std::optional<USER_EXTRA_INFO_ITEM> item = m_ExtraInfo.Find(userId, 5);
    // The flag word follows one leading byte, so bytes 1 to 4 are read and the item needs at least
    // 5.
    if (!item || item->wDataLen < 5) return 0;
    const uint32_t flags = ReadU32(item->data + 1);
    // The first matching bit wins, so the order of the tests is part of the result: 0x2080 gives 4
    // although 0x80 alone gives 1, and 0x84 gives 1 although 0x4 alone gives 2.
    if (flags & 0x2000) return 4;
    if (flags & 0x80) return 1;
    if (flags & 0x4) return 2;
    if (flags & 0x8) return 3;
    if (flags & 0x2) return 8;
    if (flags & 0x60) return 5;
    return 0;
}

int CControlCenter::GetUserStrId(uint32_t userId, char* buffer, uint32_t size)
{
    // Copies the "userstrid" member of a user's JSON text into the buffer. The result is -1 when
    // there is no text or it is not a JSON object; a missing or null member still returns 0, with
    // an empty string.
    if (userId == kNone) userId = m_dwLocalUserId.load();
    std::optional<std::string> text = m_ExtraInfo.FindText(userId, 7);
    if (!text) return -1;
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text->data(), text->data() + text->size(), &root, &errors) || !root.isObject()) return -1;
    // Coming after the parse, this lets a caller pass no buffer to learn whether the user has a
    // valid text at all.
    if (buffer == nullptr || size == 0) return 0;
    const Json::Value& v = root["userstrid"];
    std::string out;
    if (v.isString()) out = v.asString();
    else if (!v.isNull() && v.isConvertibleTo(Json::stringValue)) out = v.toStyledString();
    // One byte is kept for the terminator and longer text is cut: ten characters in a buffer of 8
    // leave the first seven.
    const size_t n = std::min<size_t>(out.size(), size - 1);
    std::memcpy(buffer, out.data(), n);
    buffer[n] = '\0';
    return 0;
}

// ---------------------------------------------------------------------------
// Direct channels
// ---------------------------------------------------------------------------

void CControlCenter::StartP2PChannels(uint32_t userId, uint32_t start)
{
    // Bit 0 of start has to be set for anything to happen. Both transports are then prepared for
    // the user; the local user and ids outside the map are ignored.
    if (userId == m_dwLocalUserId.load() || (start & 1) == 0) return;
    auto users = CopyUsers();
    auto it = users.find(userId);
    if (it == users.end()) return;
    it->second->PrepareP2PConnect(P2P_CHANNEL_TCP, true);
    it->second->PrepareP2PConnect(P2P_CHANNEL_UDP, true);
}

void CControlCenter::SetP2PPolicy(uint32_t policy)
{
    // The policy is one value for the whole process, so with several control centres the change
    // made through one is seen by the others, and setting the same value through a second one
    // returns here.
    if (g_CoreValues.dwP2PPolicy.exchange(policy) == policy) return;
    uint32_t mark = 0;
    // Policy 1 gets neither mark; 0 announces that direct channels are refused, and 2 or more sets
    // the asked bit.
    if (policy == 0) mark = USER_FLAG_NO_P2P;
    else if (policy >= 2) mark = USER_FLAG_P2P_ASKED;
    {
        // The lock covers the record alone and is released before SetLocalFlag, the send and the
        // loop over the users, none of which should run under it.
        std::lock_guard<std::mutex> lock(m_Mutex);
        const uint32_t flags = ReadU32(m_LocalUserRecord + 9) & ~(USER_FLAG_NO_P2P | USER_FLAG_P2P_ASKED);
        WriteU32(m_LocalUserRecord + 9, flags | mark);
    }
    SetLocalFlag(0, false);  // hands the record to the local user object
    const uint32_t local = m_dwLocalUserId.load();
    m_Protocol.SendUserState(static_cast<uint32_t>(m_nRoomId.load()), local, 4, policy, 0);
    auto users = CopyUsers();
    for (auto& [id, user] : users) {
        if (id == local) continue;
        user->SetP2PPolicy(policy);
        // Policy 0 also clears both direct-channel marks of the room status, so they no longer
        // count as connected there.
        if (policy == 0) {
            m_RoomStatus.SetP2PState(local, id, P2P_CHANNEL_TCP, false);
            m_RoomStatus.SetP2PState(local, id, P2P_CHANNEL_UDP, false);
        }
    }
}

uint32_t CControlCenter::GetP2PConnectState(uint32_t userId)
{
    if (userId == kNone || userId == m_dwLocalUserId.load()) return 0;
    auto users = CopyUsers();
    auto it = users.find(userId);
    if (it == users.end()) return 0;
    // The result is a bit mask: 1 for TCP, 2 for UDP, and 3 when both channels are up.
    uint32_t state = 0;
    if (it->second->IsConnected(P2P_CHANNEL_TCP)) state |= 1;
    if (it->second->IsConnected(P2P_CHANNEL_UDP)) state |= 2;
    return state;
}

// ---------------------------------------------------------------------------
// Traffic samples
// ---------------------------------------------------------------------------

void CControlCenter::AddBitrateSample(uint32_t userId, uint32_t streamIndex, uint32_t kind, uint32_t bytes)
{
    if (m_bRelease.load()) return;
    const uint32_t now = GetTickCount();
    std::lock_guard<std::mutex> lock(m_SampleMutex);
    // Old samples are dropped from the series being extended, and other series wait for their own
    // next sample. The unsigned difference stays right when the tick wraps: now 0x64 minus tick
    // 0xFFFFFF00 is 356 ms. A sample exactly 2000 ms old is kept, as GetUserBitrate still counts
    // it.
    m_Samples.erase(std::remove_if(m_Samples.begin(), m_Samples.end(),
                                   [&](const BitrateSample& s) {
                                       return s.userId == userId && s.streamIndex == streamIndex &&
                                              s.kind == kind && now - s.tick > SAMPLE_WINDOW_MS;
                                   }),
                    m_Samples.end());
    m_Samples.push_back({userId, streamIndex, kind, now, bytes});
}

uint32_t CControlCenter::GetUserBitrate(uint32_t userId, uint32_t streamIndex, uint32_t kind)
{
    if (m_bRelease.load()) return 0;
    if (userId == kNone) userId = m_dwLocalUserId.load();
    const uint32_t now = GetTickCount();
    uint64_t sum = 0;
    std::lock_guard<std::mutex> lock(m_SampleMutex);
    // A series that gets no new samples isn't pruned, so the age has to be checked here again.
    for (const BitrateSample& s : m_Samples)
        if (s.userId == userId && s.streamIndex == streamIndex && s.kind == kind && now - s.tick <= SAMPLE_WINDOW_MS)
            sum += s.bytes;
    // The window is 2000 ms long, so half the sum is bytes per second: 20000 bytes give 10000.
    return static_cast<uint32_t>(sum / 2);
}

// ---------------------------------------------------------------------------
// Suspension and the status dump
// ---------------------------------------------------------------------------

void CControlCenter::SuspendRemoteMedia(uint32_t on)
{
    // Zero suspends and any other value resumes. A repeated value returns here; otherwise a second
    // suspension would replace the saved lists with the now empty set of sources, and nothing
    // could be resumed.
    if (m_dwMediaSwitch.exchange(on) == on) return;
    const uint32_t local = m_dwLocalUserId.load();
    if (on == 0) {
        uint32_t video[SUSPEND_MAX], audio[SUSPEND_MAX];
        // The counts go in as the array capacity and are then used as the number of entries
        // filled, so at most 50 sources of each kind are saved and closed.
        size_t nv = SUSPEND_MAX, na = SUSPEND_MAX;
        m_RoomStatus.GetVideoSources(local, video, &nv);
        m_RoomStatus.GetAudioSources(local, audio, &na);
        {
            // The lists are saved before the closing calls, which clear the very receive state
            // they were read from. The lock ends with this block because those calls enter the
            // media centre.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_SuspendedVideo.assign(video, video + nv);
            m_SuspendedAudio.assign(audio, audio + na);
        }
        for (size_t i = 0; i < nv; ++i) UserCameraControl(video[i], false, 0);
        for (size_t i = 0; i < na; ++i) UserSpeakControl(audio[i], false, 0);
        return;
    }
    std::vector<uint32_t> video, audio;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Swapping leaves the saved lists empty, so a further resume finds nothing to open twice.
        video.swap(m_SuspendedVideo);
        audio.swap(m_SuspendedAudio);
    }
    // Members who left during the suspension have no site any more and are skipped.
    for (uint32_t id : video)
        if (id != 0 && m_RoomStatus.GetUserSite(id) >= 0) UserCameraControl(id, true, 0);
    for (uint32_t id : audio)
        if (id != 0 && m_RoomStatus.GetUserSite(id) >= 0) UserSpeakControl(id, true, 0);
}

void CControlCenter::DumpLocalStatus()
{
    std::vector<uint32_t> users;
    GetRoomUserList(users);
    const uint32_t local = m_dwLocalUserId.load();
    std::string self, other, priv, nat, udp;
    char entry[100];
    for (uint32_t id : users) {
        // The comma operator joins formatting and appending into one statement, so both depend on
        // the condition.
        if (m_RoomStatus.IsRecvVideo(local, id)) snprintf(entry, sizeof(entry), "%d(V) ", static_cast<int>(id)), AppendEntry(self, entry);
        if (m_RoomStatus.IsRecvAudio(local, id)) snprintf(entry, sizeof(entry), "%d(A) ", static_cast<int>(id)), AppendEntry(self, entry);
        // Here the ids are swapped: these two lines list who receives the local user's media, the
        // two above whose media the local user receives.
        if (m_RoomStatus.IsRecvVideo(id, local)) snprintf(entry, sizeof(entry), "%d(V) ", static_cast<int>(id)), AppendEntry(other, entry);
        if (m_RoomStatus.IsRecvAudio(id, local)) snprintf(entry, sizeof(entry), "%d(A) ", static_cast<int>(id)), AppendEntry(other, entry);
        if (m_RoomStatus.IsPrivateChat(id, local)) snprintf(entry, sizeof(entry), "%d ", static_cast<int>(id)), AppendEntry(priv, entry);
        if (m_RoomStatus.IsP2PUdpConnected(local, id)) snprintf(entry, sizeof(entry), "%d(U) ", static_cast<int>(id)), AppendEntry(nat, entry);
        if (m_RoomStatus.IsP2PTcpConnected(local, id)) snprintf(entry, sizeof(entry), "%d(T) ", static_cast<int>(id)), AppendEntry(nat, entry);
        uint32_t ip = 0, port = 0;
        int sock = -1;
        // The address is printed from its high byte down, so the first octet is expected in bits
        // 24 to 31.
        if (m_Net.GetUserNatAddr(id, &ip, &port, &sock) == 1) {
            snprintf(entry, sizeof(entry), "%d-%u.%u.%u.%u(%d, socket:%d) ", static_cast<int>(id), ip >> 24,
                     (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, static_cast<int>(port), sock);
            AppendEntry(udp, entry);
        }
    }
    Log("Self Sub:%s", self.c_str());
    Log("Other Sub:%s", other.c_str());
    Log("Private List:%s", priv.c_str());
    Log("NAT List:%s", nat.c_str());
    Log("UDP NAT:%s", udp.c_str());
    m_Net.OutputSocketStatus();
    Log("Local Status: connect:%d, login:%d, logout:%d, release:%d, linkclose:%d(reason:%d)", m_bConnect ? 1 : 0,
        m_bLogin ? 1 : 0, m_bLogout ? 1 : 0, m_bRelease ? 1 : 0, m_bLinkClose ? 1 : 0,
        static_cast<int>(m_dwLinkCloseReason.load()));
    Log("Local Status: natreg:%d, nattimes:%d, inroom:%d, tickout:%d, curtime:%d", m_bNatReg ? 1 : 0,
        static_cast<int>(m_dwNatTimes.load()), m_bInRoom ? 1 : 0, m_bTickOut ? 1 : 0,
        static_cast<int>(GetTickCount()));
    Log("Local Status: checklinktime:%d, timeout:%d, checknattime:%d, natkeeptime:%d, synctime:%d",
        static_cast<int>(m_dwCheckLinkTime.load()), static_cast<int>(m_dwTimeout.load()),
        static_cast<int>(m_dwCheckNatTime.load()), static_cast<int>(m_dwNatKeepTime.load()),
        static_cast<int>(m_dwSyncTime.load()));
    m_Protocol.SetMediaTraceCounters(5, 5);
    m_Subscript.Dump();
}

// ---------------------------------------------------------------------------
// Stream buffer callbacks
// ---------------------------------------------------------------------------

void CControlCenter::OnStreamLossReport(const GUID&, uint32_t, uint32_t userId, uint32_t kind, uint32_t sequence,
                                        uint32_t index, void* context)
{
    auto* cc = static_cast<CControlCenter*>(context);
    // A gap in the local user's own stream can't be filled by asking another member, so it is
    // dropped here, as are reports that arrive after release has begun.
    if (cc == nullptr || cc->m_bRelease.load() || userId == cc->m_dwLocalUserId.load()) return;
    uint8_t* pack = nullptr;
    uint32_t n = 0;
    // The request names the user asked first and the local user second, and carries the low byte
    // of the piece index: 0x103 is sent as 0x03.
    if (!CProtocolBase::BuildResendRequest(static_cast<uint32_t>(cc->m_nRoomId.load()), userId,
                                           cc->m_dwLocalUserId.load(), kind, sequence,
                                           static_cast<uint8_t>(index & 0xFF), &pack, &n) ||
        pack == nullptr)
        return;
    cc->m_Net.SendToServer(pack, n, 0, (kind & KIND_VIDEO) ? 0x40030002u : 0x40030004u);
    // The builder hands over a buffer that must be released after the send; the early return above
    // is for the case where no packet was built.
    CProtocolBase::ReleasePackBuf(pack);
}

void CControlCenter::OnStreamPacketSend(const GUID& session, uint32_t streamIndex, uint32_t owner, uint32_t target,
                                        uint32_t flags, uint32_t timeStamp, uint32_t sequence, uint32_t index,
                                        uint32_t count, const uint8_t* data, uint32_t length, void* context)
{
    // Wraps one piece of a stream into a packet and sends it. Stream 0 uses the compact form with
    // a small header built here, and other streams the extended form with session, stream index
    // and 16-bit piece numbers.
    auto* cc = static_cast<CControlCenter*>(context);
    if (cc == nullptr || cc->m_bRelease.load()) return;
    const uint32_t room = static_cast<uint32_t>(cc->m_nRoomId.load());
    const bool video = (flags & KIND_VIDEO) != 0;
    uint8_t* pack = nullptr;
    uint32_t n = 0;
    int built = 0;
    if (streamIndex == 0) {
        uint8_t header[10];
        WriteU32(header, timeStamp);
        WriteU32(header + 4, sequence);
        header[8] = static_cast<uint8_t>(count);  // piece count at 29, piece index at 30
        header[9] = static_cast<uint8_t>(index);
        // Audio passes just the first 8 header bytes, time stamp and sequence. The piece count and
        // index exist for video alone, where one frame may be split over several packets.
        built = CProtocolBase::BuildStreamPack(room, owner, target, flags, header, video ? 10 : 8, data, length,
                                               &pack, &n);
    } else {
        built = CProtocolBase::BuildStreamPackEx(session, owner, target, flags | 0x20000u,
                                                 static_cast<uint8_t>(streamIndex), room, timeStamp, sequence,
                                                 static_cast<uint16_t>(count), static_cast<uint16_t>(index), data,
                                                 length, &pack, &n);
    }
    if (!built || pack == nullptr) return;
    uint32_t sendFlags;
    // The 0x10 bit, which marks a video key frame, selects different send flags for each kind, so
    // the route can differ for such packets.
    if (video) sendFlags = (flags & 0x10) ? 0x60030052u : 0x20030042u;
    else sendFlags = (flags & 0x10) ? 0x40030054u : 0x40030044u;
    cc->m_Net.SendBuf(pack, n, target, sendFlags, 0, 0);
    CProtocolBase::ReleasePackBuf(pack);
}

void CControlCenter::OnStreamPlay(uint32_t streamIndex, uint32_t userId, uint32_t flags, const uint8_t* data,
                                  uint32_t length, uint8_t play, uint32_t timeStamp, void* context)
{
    auto* cc = static_cast<CControlCenter*>(context);
    if (cc == nullptr || cc->m_bRelease.load()) return;
    IControlMediaCenter* media = cc->m_pMedia.load();
    // The video bit alone decides: flags 0x12 go to the video path, and whatever lacks bit 0x2 is
    // delivered as audio.
    if (flags & KIND_VIDEO) media->OnReceiveVideoData(streamIndex, userId, flags, data, length, timeStamp, play != 0);
    else media->OnReceiveAudioData(streamIndex, userId, flags, data, length, timeStamp, play != 0);
}

int CControlCenter::OnStreamQuery(uint32_t streamIndex, uint32_t kind, uint32_t userId, uint32_t value,
                                  uint32_t* word, void* context)
{
    auto* cc = static_cast<CControlCenter*>(context);
    // Three results are possible: -1 without a context, 0 when the query was answered, and 23 when
    // it was not, with *word left as it was.
    if (cc == nullptr) return -1;
    if (word == nullptr) return 23;
    if (kind == 2) {
        // The media core's option 31 takes the playback stream asked about
        // (the user's play slot) as its length.
        uint8_t state[4] = {0};
        // A slot of 0 or one above 16 bits is not asked about; state then stays zero and the next
        // check reports the query as unanswered.
        if (value != 0 && value < 0x10000) cc->m_pMedia.load()->MediaCoreOption(31, state, value);
        // An answer counts when something is set above the low 16 bits, and the value is in those
        // low bits: 0x10005 yields 5, while a plain 5 is treated as no answer.
        const uint32_t v = ReadU32(state);
        if (v < 0x10000) return 23;
        *word = v & 0xFFFF;
        return 0;
    }
    if (kind == 1) {
        // The word is both input and output: its low four bits say which kind of media is meant,
        // and the audio case may add bit 0x1, turning 4 into 5. Video reports just whether a
        // format record exists and leaves the word alone.
        const uint32_t media = *word & 0xF;
        if (media == KIND_AUDIO) {
            std::optional<USER_EXTRA_INFO_ITEM> item =
                cc->m_ExtraInfo.FindStreamRecord(userId, streamIndex, USER_EXTRA_KIND_AUDIOFORMAT);
            if (!item) return 23;
            if (item->byFlags != 0) *word |= 0x1;
            return 0;
        }
        if (media == KIND_VIDEO)
            return cc->m_ExtraInfo.FindStreamRecord(userId, streamIndex, USER_EXTRA_KIND_VIDEOFORMAT) ? 0 : 23;
    }
    return 23;
}
