// The connect road and the watch over the link: the DNS stage, the TCP link
// to the chosen server, what goes out after the handshake, reconnects with a
// random spread, the UDP check, link tests and the time-outs.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/discovery/ServerInfo.h"
#include "coresdk/core/objects/ObjectManager.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/room/LocalConfig.h"
#include "coresdk/core/room/UDPTraceHelper.h"
#include "coresdk/core/runtime/CoreHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "coresdk/core/transfer/BufferTransMgr.h"

namespace {
// As a tick it means "not armed", and Reached then stays false; as an id it means "no user" or "no
// room".
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int32_t kErrDnsNoServer = 100303;
constexpr int32_t kErrDemoNoServer = 100306;
// With this as the last error, OnLinkClose skips the full teardown and takes its short path.
constexpr uint32_t kErrLinkClosedByServer = 104;

// now has reached the tick (ticks wrap; a set tick is never kNone).
bool Reached(uint32_t now, uint32_t tick) { return tick != kNone && static_cast<int32_t>(now - tick) >= 0; }
}  // namespace

// The flag goes up before the notice is posted. Callers test it so that repeated failures after
// one Connect aren't each reported; Connect clears it.
void CControlCenter::NotifyConnectResult(bool success, uint32_t error)
{
    m_bConnectNotified = true;
    PostNotify(NOTIFYMSG_CONNECT, success ? 1 : 0, error);
    Log("Message\tOnConnect(bSuccess:%d, errorcode=%d)", success ? 1 : 0, static_cast<int>(error));
}

// Only queues addresses and starts the clock; the connection itself is made later from the timer.
// A return of 0 therefore says nothing about success, which arrives with NOTIFYMSG_CONNECT.
int CControlCenter::Connect(const char* address, uint32_t port)
{
    if (address == nullptr || std::strlen(address) >= 100) return ERR_BAD_ARGUMENT;
    if (m_bRelease.load() || !m_bInited.load()) return 0;
    // Already connected, or an attempt is armed: the call changes nothing.
    if (m_bConnect.load() || m_dwCheckLinkTime.load() != kNone) return 0;
    m_bLogout = false;
    m_bConnectNotified = false;
    m_dwConnectCount = 0;
    // This lookup serves only to choose the IPv6 mode. If it fails, the mode stays as it was and
    // the connect goes on.
    if (IsDomainName(address)) {
        uint32_t ip = 0;
        if (ResolveHostName(address, &ip) == 1) m_Net.SetIPv6Mode(IsIPv6AddrId(ip) != 0);
    }
    m_Net.StartNetworkEngine();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_strServerAddr = address;
    }
    const std::string alias = GetCloudAliasHost();
    if (!alias.empty() && strcasecmp(alias.c_str(), address) == 0) {
        // Ports 0 and 8906 both become 8912 for the alias hosts; another port, such as 9000, is
        // kept.
        const uint32_t dnsPort = (port == 8906 || port == 0) ? 8912 : port;
        for (const std::string& domain : GetCloudDomainList()) {
            // Each cloud domain adds nine hosts, dns1 to dns9 in front of the domain name.
            for (int i = 1; i <= 9; ++i) {
                char host[100];
                std::snprintf(host, sizeof(host), "dns%d.%s", i, domain.c_str());
                m_PreConnection.AddDNSServerAddr(host, dnsPort);
            }
        }
    } else {
        m_PreConnection.AddDNSServerAddr(address, port);
    }
    // Set only when no wait is running, so a further Connect within the wait adds its address
    // without pushing the DNS stage back.
    if (m_dwDnsStartTime.load() == kNone) m_dwDnsStartTime = GetTickCount();
    return 0;
}

// Clearing the tick first makes this a single start per wait; otherwise the connect step would
// start the stage on each pass.
void CControlCenter::StartDnsStage()
{
    m_dwDnsStartTime = kNone;
    m_PreConnection.SetAppGuid(g_CoreValues.GetAppGuid());
    m_PreConnection.StartConnect();
}

void CControlCenter::OnPreConnectionResult(int32_t error, uint32_t serverFlags, uint32_t ip, uint32_t port,
                                           uint32_t tcp, uint32_t extra)
{
    // A result that comes in after the link is up or the user is logged in must not replace the
    // server in use.
    if (m_bConnect.load() || m_bLogin.load()) return;
    if (error == 0) {
        m_dwServerIp = ip;
        m_dwServerPort = port;
        // The count goes to 0 before ScheduleReconnect, which gives up at 3. The address is stored
        // earlier still, because the tick armed there lets the timer open the socket.
        m_dwConnectCount = 0;
        ScheduleReconnect(false);
        // The stage reports under its own lock: its records are read for the
        // cluster link on the next tick, not from inside the report.
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_PendingServer = {serverFlags, ip, port, extra, tcp};
        }
        // Raised only after the record is complete, since the cluster step takes the flag as leave
        // to copy it.
        m_bClusterPending = true;
        char text[64];
        if (IsIPv6AddrId(ip)) IPv6AddrIdToString(ip, text, sizeof(text));
        else IPv4AddrToString(ip, text, sizeof(text));
        LogEx(4, "On pre-connection result, errorcode:%d, %s, %s(%d, tcp:%d)", 0, GetServerTypeName(serverFlags), text,
              static_cast<int>(port), static_cast<int>(tcp));
        return;
    }
    const std::string demo = GetDemoServerHost();
    // Error 100303 becomes 100306 only when the address given to Connect is the demo host,
    // ignoring case.
    if (error == kErrDnsNoServer && !demo.empty() && strcasecmp(GetServerAddrText().c_str(), demo.c_str()) == 0)
        error = kErrDemoNoServer;
    g_CoreValues.dwLastError = static_cast<uint32_t>(error);
    if (m_bConnectNotified.load()) return;
    NotifyConnectResult(false, static_cast<uint32_t>(error));
}

// On success it sends the application GUID, local addresses, version and device description, with
// the login last. On failure it arms another attempt before the result is reported.
void CControlCenter::OnConnect(int error)
{
    // The attempt has its answer, so the timeout step must not act on it as well.
    m_dwTimeout = kNone;
    m_dwSyncTime = kNone;
    if (error == 0) {
        char json[1000];
        BuildGuidJsonString(g_CoreValues.GetAppGuid(), "appGuid", json, sizeof(json));
        m_Protocol.SendUserMessage(1106, 0, 0, 0, 0, reinterpret_cast<const uint8_t*>(json),
                                   static_cast<uint32_t>(std::strlen(json)), 0, 0);
        m_bConnect = true;

        // The slots start at 0, which is what goes out for an address that isn't filled in.
        uint32_t addrs[3] = {0, 0, 0};
        OrderedLocalAddrs(addrs, 3);
        m_Protocol.SendLocalAddress(addrs[0], addrs[1], addrs[2],
                                    static_cast<uint16_t>(m_Net.GetSocketLocalPort(NET_KIND_TCP_LISTEN, kNone)),
                                    static_cast<uint16_t>(m_Net.GetSocketLocalPort(NET_KIND_LOCAL_UDP, kNone)));

        uint8_t version[CLIENT_VERSION_INFO_SIZE];
        g_CoreValues.GetClientVersion(version);
        m_Protocol.SendVersionInfo(kNone, 6, 1, ReadU32(version + 7), 0, ReadU32(version + 1));

        const DEVICE_DESCRIPTION device = g_CoreValues.GetDeviceDescription();
        uint8_t* pack = nullptr;
        uint32_t n = 0;
        if (CProtocolBase::BuildUserDefine(kNone, 0, 14, 0, 0, DEVICE_DESCRIPTION_SIZE, device.bytes, &pack, &n) &&
            pack != nullptr) {
            // The pack buffer stays with this function, which releases it after the send; a failed
            // build sends nothing and the login still follows.
            m_Protocol.SendEncryptPack(pack, n, 0, 0);
            CProtocolBase::ReleasePackBuf(pack);
        }
        SendLoginNow();
    } else {
        m_bConnect = false;
        ScheduleReconnect(true);
        g_CoreValues.dwLastError = static_cast<uint32_t>(error);
    }
    if (m_bLogout.load() || m_bRelease.load()) return;
    // One notice a road; a road the server ended for good (a refusal, a
    // version too low) still reports its end.
    if (error != 0 && m_bConnectNotified.load() && !m_bTickOut.load()) return;
    NotifyConnectResult(error == 0, static_cast<uint32_t>(error));
}

// Arms the tick on which the connect step opens the next socket. It does nothing after a logout,
// during release or once m_bTickOut is set.
void CControlCenter::ScheduleReconnect(bool delayed)
{
    if (m_bLogout.load() || m_bRelease.load() || m_bTickOut.load()) return;
    m_bLinkClose = false;
    m_dwTimeout = kNone;
    // The connect step counts the sockets it opened. After three for the same server, no tick is
    // armed and the work goes back to the pre-connection stage to come up with a server.
    if (m_dwConnectCount.load() >= 3) {
        m_dwCheckLinkTime = kNone;
        m_PreConnection.AddDNSServerAddr("", 0);
        return;
    }
    m_Net.CloseSocket(NET_KIND_SERVER_LINK, kNone, 0);
    const uint32_t now = GetTickCount();
    // A delayed attempt waits 1 to 10 seconds in whole seconds: a remainder of 4 gives now + 5000.
    // The spread keeps clients that dropped together from all returning together.
    m_dwCheckLinkTime = delayed ? now + 1000 + static_cast<uint32_t>(Rand() % 10) * 1000 : now;
}

void CControlCenter::SetLinkCloseReason(uint32_t reason)
{
    m_dwLinkCloseReason = reason;
    // Any reason but 6 ends reconnecting: ScheduleReconnect and the connect, timeout and link test
    // steps all stop at this flag.
    if (reason != 6) m_bTickOut = true;
}

// A link that was up is torn down completely, unless the last error is 104. A link that never came
// up, or one with that error, only has its flags reset and a failed connect reported if none was
// yet.
void CControlCenter::OnLinkClose()
{
    m_bServerRecord = false;
    m_bLoginPending = false;
    const bool connected = m_bConnect.load();
    if (connected) {
        if (m_bLogout.load()) return;
        if (!m_bRelease.load()) {
            m_bLinkClose = true;
            PostNotify(NOTIFYMSG_LINKCLOSE, m_dwLinkCloseReason.load(), g_CoreValues.dwLastError.load());
            WaitMs(2000);
            // The wait gives the application two seconds in which it may log out, so the flag is
            // tested again before the teardown.
            if (m_bLogout.load()) return;
        }
    } else if (m_bLogout.load()) {
        return;
    }
    if (connected && g_CoreValues.dwLastError.load() != kErrLinkClosedByServer) {
        if (g_LocalConfig.bOutputAPIInvoke) Log("OnLinkClose---->");
        if (m_bLogin.load()) {
            if (m_bInRoom.load()) {
                const int32_t room = m_nRoomId.load();
                m_bInRoom = false;
                m_nRoomId = -1;
                // With reconnecting allowed, the room number survives while m_bInRoom is false;
                // with CORE_OPTION_NO_RECONNECT it stays -1.
                if ((g_CoreValues.dwOptionFlags.load() & CORE_OPTION_NO_RECONNECT) == 0) m_nRoomId = room;
            }
            m_bInRoom = false;
            m_bLogin = false;
        }
        // From here on, what belonged to the session is dropped: users, calls, subscriptions,
        // media, transfers and objects. The login and room flags are already down at this point.
        ResetAllUsers();
        m_VideoCallHelper.ResetCallState();
        m_Subscript.Clear();
        m_pMedia.load()->Release();
        if (m_pTransMgr) m_pTransMgr->CancelUserTasks(kNone);
        g_ObjectManager.OnUserLogout(kNone, 0);
        m_UserInfoHelper.Reset();
        m_bConnect = false;
        m_bNatReg = false;
        // The reconnect step acts on this flag. It is set again because a release skips the
        // assignment above and ScheduleReconnect clears it.
        m_bLinkClose = true;
        Log("Message\tOnLinkClose(reason=%d, dwErrorCode:%d)", static_cast<int>(m_dwLinkCloseReason.load()),
            static_cast<int>(g_CoreValues.dwLastError.load()));
        m_Net.StopNetworkEngine();
        m_Protocol.ResetRecvState();
        // Without this, the server link test step could measure the next session against an old
        // tick.
        m_dwSyncTime = kNone;
        if (g_LocalConfig.bOutputAPIInvoke) Log("<----OnLinkClose");
        return;
    }
    m_bConnect = false;
    m_bLinkClose = true;
    WaitMs(100);
    // Makes sure the failure reported below carries an error, even when none was recorded.
    if (g_CoreValues.dwLastError.load() == 0) g_CoreValues.dwLastError = ERR_LINK_TIMEOUT;
    if (m_bConnectNotified.load() || m_bRelease.load()) return;
    NotifyConnectResult(false, g_CoreValues.dwLastError.load());
}

void CControlCenter::OnAsyncTimer()
{
    if (m_bRelease.load()) return;
    const uint32_t now = GetTickCount();
    // The first call only sets the starting ticks, so neither pass runs before its interval has
    // gone by.
    if (!m_bTimerStarted) {
        m_bTimerStarted = true;
        m_dwLastCheck = now;
        m_dwLastUserPass = now;
        return;
    }
    if (now - m_dwLastCheck > 100) {
        try {
            CheckClientSocketLink();
        } catch (...) {
            Log("Exception in the link check");
        }
        // Read again after the check, so the 100 ms run from its end and a slow check isn't
        // followed at once by another. The line is reached even if the check threw.
        m_dwLastCheck = GetTickCount();
    }
    if (GetTickCount() - m_dwLastUserPass > 100) {
        // Counted references: a user reset meanwhile goes back to the pool
        // only when this pass let go of it.
        std::map<uint32_t, UserRef> users = CopyUsers();
        for (auto& [id, user] : users) user->OnTimer();
        m_dwLastUserPass = GetTickCount();
    }
}

// Runs the steps in a fixed order on each pass. T is the limit both for a connect attempt and for
// the answer to a login.
void CControlCenter::CheckClientSocketLink()
{
    const uint32_t T = ConnectTimeout();
    // Each step has its own catch, so an exception in one doesn't keep the later ones from
    // running. A return inside a step leaves that step only.
    auto step = [this](const char* name, auto&& fn) {
        try {
            fn();
        } catch (...) {
            Log("Exception in the link check step %s", name);
        }
    };
    step("cluster", [&] {
        // The exchange takes the flag and clears it in one go, so each result is passed to the
        // cluster link once.
        if (!m_bClusterPending.exchange(false)) return;
        PendingServer p;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            p = m_PendingServer;
        }
        m_Cluster.SetAppGuid(g_CoreValues.GetAppGuid());
        m_Cluster.SetCurrentServer(p.flags, p.ip, p.port, p.secureCode, p.tcp, m_PreConnection.GetChosenServerInfo(),
                                   m_PreConnection.GetConnectParam());
    });
    step("connect", [&] {
        if (m_bTickOut.load()) return;
        uint32_t now = GetTickCount();
        const uint32_t dnsStart = m_dwDnsStartTime.load();
        // Waits more than a second after Connect, which leaves time for further addresses to be
        // queued before the stage starts.
        if (!m_bConnect.load() && !m_bLogin.load() && !m_bLogout.load() && dnsStart != kNone &&
            now - dnsStart > 1000)
            StartDnsStage();
        now = GetTickCount();
        if (!m_bConnect.load() && !m_bLogin.load() && Reached(now, m_dwCheckLinkTime.load())) {
            // Clearing the tick makes this one attempt. The timeout is armed before the socket is
            // created, so a failed creation is also retried through the timeout step, though it
            // doesn't count towards the three.
            m_dwCheckLinkTime = kNone;
            m_dwTimeout = now + T;
            m_Net.StartNetworkEngine();
            char ip[64];
            IPv4AddrToString(m_dwServerIp.load(), ip, sizeof(ip));
            if (m_Net.CreateSocket(m_dwServerIp.load(), m_dwServerPort.load(), NET_KIND_SERVER_LINK, kNone, 0, 0, 0,
                                   nullptr) == 1) {
                m_dwConnectCount.fetch_add(1);
                Log("CheckClientSocketLink\t Connect(ip=%s,port=%d)", ip, static_cast<int>(m_dwServerPort.load()));
            }
        }
    });
    step("timeout", [&] {
        const uint32_t now = GetTickCount();
        // Reached compares by signed difference, so it holds across the wrap: now 5 and tick
        // 0xFFFFFFFB differ by 10, and the tick counts as passed.
        if (!Reached(now, m_dwTimeout.load()) || m_bLogout.load() || m_bRelease.load() || m_bTickOut.load()) return;
        if (!m_bConnectNotified.load()) NotifyConnectResult(false, ERR_LINK_TIMEOUT);
        ScheduleReconnect(true);
    });
    step("reconnect", [&] {
        // Picks up a lost link only while no attempt is armed. Clearing the flag below keeps one
        // loss from being scheduled twice.
        if (m_dwCheckLinkTime.load() != kNone || m_bLogout.load() || m_bRelease.load() || !m_bLinkClose.load()) return;
        if (g_CoreValues.dwOptionFlags.load() & CORE_OPTION_NO_RECONNECT) return;
        m_bLinkClose = false;
        ScheduleReconnect(true);
    });
    step("login timeout", [&] {
        const uint32_t now = GetTickCount();
        const uint32_t sent = m_dwLoginTime.load();
        // Applies to a login that was sent and not answered within T; the link itself is left up.
        if (!m_bConnect.load() || !m_bLoginPending.load() || m_bLogin.load() || sent == kNone || now - sent <= T)
            return;
        m_bLoginPending = false;
        m_dwLoginTime = kNone;
        PostNotify(NOTIFYMSG_LOGINSYSTEM, kNone, ERR_LINK_TIMEOUT);
        Log("Message\tOnLoginSystem(userid=%d,errorcode=%d,username=)", -1, ERR_LINK_TIMEOUT);
    });
    // Tests the UDP road until m_bNatReg is set; from then on the link test step keeps it in use.
    step("udp check", [&] {
        if (m_bLogin.load() && m_dwLocalUserId.load() != kNone && !m_bNatReg.load() &&
            Reached(GetTickCount(), m_dwCheckNatTime.load()))
            CheckUDPLink();
    });
    step("link test", [&] {
        const uint32_t now = GetTickCount();
        if (!m_bConnect.load() || !m_bNatReg.load() || m_bTickOut.load() || !Reached(now, m_dwNatKeepTime.load()))
            return;
        m_dwNatKeepTime = now + m_dwLinkTestInterval.load();
        uint8_t* pack = nullptr;
        uint32_t n = 0;
        if (CProtocolBase::BuildLinkTest(m_dwLocalUserId.load(), kNone, now, &pack, &n) && pack != nullptr) {
            m_Protocol.SendDataUDP(pack, n, kNone, 0, 0);
            CProtocolBase::ReleasePackBuf(pack);
        }
    });
    step("server link tests", [&] {
        const uint32_t now = GetTickCount();
        const uint32_t sync = m_dwSyncTime.load();
        if (!m_bLogin.load() || sync == kNone || now - sync < m_dwLinkTimeout.load()) return;
        // Cleared before the event is delivered, so one silent period produces one link close. The
        // last error is set first because OnLinkClose reads it.
        m_dwSyncTime = kNone;
        g_CoreValues.dwLastError = ERR_LINK_TIMEOUT;
        DeliverAsyncEvent(CONTROL_EVENT_LINKCLOSE, 0, 0, 0, nullptr, 0, 1);
    });
    step("volume", [&] {
        const uint32_t now = GetTickCount();
        // Polls every 500 ms, but the first pass after login runs at once, since m_bVolumeWatched
        // is still false.
        if (!m_bLogin.load() || (m_bVolumeWatched && now - m_dwLastVolumeWatch < 500)) return;
        m_bVolumeWatched = true;
        m_dwLastVolumeWatch = now;
        uint8_t v[4] = {0, 0, 0, 0};
        IControlMediaCenter* media = m_pMedia.load();
        media->MediaCoreOption(10, v, 4);
        const uint32_t playback = ReadU32(v);
        std::memset(v, 0, sizeof(v));
        media->MediaCoreOption(8, v, 4);
        const uint32_t capture = ReadU32(v);
        // The exchange stores the new value and returns the old one, so the callback runs only on
        // a change. Its first argument is 1 for playback and 0 for capture.
        if (playback != g_CoreValues.dwPlaybackVolume.exchange(playback))
            g_DerOdudCallbackHelper.OnVolumeChangeCallBack(1, playback);
        if (capture != g_CoreValues.dwCaptureVolume.exchange(capture))
            g_DerOdudCallbackHelper.OnVolumeChangeCallBack(0, capture);
    });
    step("online status", [&] {
        if (m_bLogin.load() && !m_bLogout.load() && !m_bLinkClose.load()) m_OnlineHelper.OnTimer();
    });
    step("congestion", [&] {
        // Lifts the congestion mark once it has stood for CONGESTION_HOLD.
        if (g_CoreValues.bCongestion.load() &&
            GetTickCount() - g_CoreValues.dwCongestionTime.load() >= CONGESTION_HOLD) {
            g_CoreValues.bCongestion = false;
            g_CoreValues.dwCongestionTime = 0;
        }
    });
    step("helpers", [&] {
        m_Subscript.OnTimer();
        g_UDPTraceHelper.OnTimer();
    });
    step("road", [&] {
        // Only the pre-connection stage stops on logout, release or m_bTickOut; the cluster timer
        // runs regardless.
        if (!m_bLogout.load() && !m_bRelease.load() && !m_bTickOut.load()) m_PreConnection.OnTimer();
        m_Cluster.OnTimer();
    });
}

void CControlCenter::CheckUDPLink()
{
    const uint32_t local = m_dwLocalUserId.load();
    if (local == kNone) return;
    // fetch_add returns the old count, so calls one to three see 0, 1 and 2, and the warning comes
    // on the third test. Later tests see higher values and don't repeat it.
    if (m_dwNatTimes.fetch_add(1) == 2) {
        PostNotify(NOTIFYMSG_SDKWARNING, SDKWARNING_UDP_ABNORMAL, 0);
        Log("Warning: The UDP communication with the server abnormal!");
    }
    const uint32_t now = GetTickCount();
    // The next test is due in 1 to 5 seconds; a remainder of 3 gives now + 4000. It is armed
    // before the early return below, so a machine with no usable address yet is tried again.
    m_dwCheckNatTime = now + 1000 + static_cast<uint32_t>(Rand() % 5) * 1000;
    uint32_t addrs[5] = {0, 0, 0, 0, 0};
    const int n = OrderedLocalAddrs(addrs, 5);
    if (n <= 0 || addrs[0] == kLoopback) return;
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    // Outside a room the test carries kNone, even if m_nRoomId still holds a number kept for a
    // reconnect.
    const uint32_t room = m_bInRoom.load() ? static_cast<uint32_t>(m_nRoomId.load()) : kNone;
    if (CProtocolBase::BuildUDPConnectTest(room, local, addrs[0],
                                           static_cast<uint16_t>(m_Net.GetSocketLocalPort(NET_KIND_LOCAL_UDP, kNone)),
                                           now, &pack, &len) &&
        pack != nullptr) {
        m_Protocol.SendDataUDP(pack, len, kNone, 0, 0);
        CProtocolBase::ReleasePackBuf(pack);
    }
}
