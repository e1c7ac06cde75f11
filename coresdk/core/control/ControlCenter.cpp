// The control centre object: construction, reset, start, release, the event
// switch, the interfaces the owned components call and the hooks.
#include "coresdk/core/control/ControlCenter.h"

#include <signal.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "coresdk/core/control/LocalConfig.h"
#include "coresdk/core/control/StreamBufferAdapter.h"
#include "coresdk/core/objects/ObjectManager.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/room/UDPTraceHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/FileHelper.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "coresdk/core/transfer/BufferTransMgr.h"
#include "coresdk/media/centre/MediaCenter.h"

// ---------------------------------------------------------------------------
// A user object of the map and the host its channels call. The host knows
// its user, so the sends that name no user go to the right one.
// ---------------------------------------------------------------------------

class CControlCenter::UserHost : public IClientUserHost {
public:
    explicit UserHost(CControlCenter& cc) : m_cc(cc) {}
    // A pooled object serves one user after another, so MakeUser points the host at the new user
    // on each hand-out. The id is atomic because the sends below read it without a lock.
    void SetUser(uint32_t userId) { m_dwUserId.store(userId); }

    bool HasControlCenter() override { return true; }
    bool IsReleasing() override { return m_cc.m_bRelease.load(); }
    uint32_t GetLocalUserId() override { return m_cc.m_dwLocalUserId.load(); }
    uint32_t GetRoomId() override { return static_cast<uint32_t>(m_cc.m_nRoomId.load()); }
    // A caller may pass null for a part it does not need. The three values are loaded one by one,
    // so they are not a single snapshot if the server changes in between.
    void GetServerAddr(uint32_t* ip, uint32_t* tcpPort, uint32_t* udpPort) override
    {
        if (ip) *ip = m_cc.m_dwServerIp.load();
        if (tcpPort) *tcpPort = m_cc.m_dwServerPort.load();
        if (udpPort) *udpPort = m_cc.m_dwServerUdpPort.load();
    }
    bool IsLongTimeoutMode() override { return (g_CoreValues.dwInitFlags.load() & INIT_FLAG_LONG_DELAY) != 0; }
    uint32_t GetLocalP2PPolicy() override { return g_CoreValues.dwP2PPolicy.load(); }
    CRoomStatus* GetRoomStatus() override { return &m_cc.m_RoomStatus; }
    CNetworkCenter* GetNetworkCenter() override { return &m_cc.m_Net; }
    // This send carries no user id of its own, so the host's stored id is handed to the protocol
    // centre. The other sends take the id from their caller.
    int SendDataUDP(const uint8_t* data, uint32_t length, uint32_t ip, uint32_t port) override
    {
        return m_cc.m_Protocol.SendDataUDP(data, length, m_dwUserId.load(), ip, port);
    }
    int SendDataTCP(const uint8_t* data, uint32_t length, uint32_t userId) override
    {
        return m_cc.m_Protocol.SendDataTCP(data, length, userId);
    }
    int SendDataP2PTCP(const uint8_t* data, uint32_t length, uint32_t userId) override
    {
        return m_cc.m_Protocol.SendDataP2PTCP(data, length, userId);
    }
    int SendDataP2PUDP(const uint8_t* data, uint32_t length, uint32_t userId) override
    {
        return m_cc.m_Protocol.SendDataP2PUDP(data, length, userId);
    }
    int SendP2PExchange(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint32_t kind, uint32_t channel,
                        const uint8_t* data, uint32_t length) override
    {
        return m_cc.m_Protocol.SendP2PExchange(roomId, srcUserId, dstUserId, kind, channel, 0, length, data);
    }
    // Goes through the event queue with no payload, so the work is done later in OnAsyncMessage
    // and not inside the channel's own call.
    void PostControlEvent(uint32_t kind, uint32_t p1, uint32_t p2) override
    {
        m_cc.DeliverAsyncMessage(kind, p1, p2, 0, 0, 0, 0, nullptr, 0);
    }
    void PostNotify(uint32_t msg, uint32_t wParam, uint32_t lParam) override { m_cc.PostNotify(msg, wParam, lParam); }
    // The line is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    void Log(const char* line) override { m_cc.Log("%s", line); }
    int Rand() override { return m_cc.Rand(); }

private:
    CControlCenter& m_cc;
    std::atomic<uint32_t> m_dwUserId{P2P_NO_USER};
};

// Keeps the user and its host in one object, so a host lives exactly as long as the user whose
// channels call it, also while both lie in the pool.
class CControlCenter::PooledUser : public CClientUser {
public:
    // The host is linked in the constructor body because the m_Host member exists only after the
    // base class part has been built.
    explicit PooledUser(CControlCenter& cc) : m_Host(cc) { SetHost(&m_Host); }
    UserHost& Host() { return m_Host; }

private:
    UserHost m_Host;
};

// ---------------------------------------------------------------------------
// Construction, reset, start, release
// ---------------------------------------------------------------------------

CControlCenter::CControlCenter()
    : m_pOwnMedia(std::make_unique<CMediaCenter>(this)), m_pMedia(m_pOwnMedia.get()), m_pLog(&g_DebugInfo)
{
    // The media side's receive buffers unless a test replaces them.
    m_StreamFactory = [](uint32_t) { return std::make_shared<CStreamBufferAdapter>(); };
    // Gives the state members their starting values. It also resets the process-wide g_CoreValues,
    // so making a control centre touches more than this object.
    ResetState();
    GetSystemTime(&m_StartTime);
    // Seeds std::rand, which Rand() falls back on when no random source was set.
    std::srand(GetTickCount());
}

CControlCenter::~CControlCenter()
{
    // Returns at once if Init never ran or the object was already released, so an explicit Release
    // before destruction does no harm.
    Release();
    // Nothing of the engine may run on a half-destroyed object.
    StopAsyncEngine();
    // The pointer moves to the null media centre before the owned one is deleted, so m_pMedia does
    // not point at a dead object in between.
    m_pMedia = &m_NullMedia;
    m_pOwnMedia.reset();
}

// Null goes back to the owned media centre. Call it before Init: the protocol centre's links are
// not refreshed here and keep the media pointer that the last UpdateLinks gave them.
void CControlCenter::SetMediaCenter(IControlMediaCenter* media)
{
    m_pMedia = media != nullptr ? media : static_cast<IControlMediaCenter*>(m_pOwnMedia.get());
}

// Works for stream indexes that have no manager yet. Managers already in m_StreamMap stay as they
// are.
void CControlCenter::SetStreamBufferFactory(StreamBufferFactory factory)
{
    std::lock_guard<std::mutex> lock(m_StreamMutex);
    m_StreamFactory = std::move(factory);
}

// While a sink is set, PostNotify calls it in place of the callback helper; an empty function
// brings the helper back. ResetState leaves the sink alone, so it may be set before Init.
void CControlCenter::SetNotifySink(NotifySink sink)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_NotifySink = std::move(sink);
}

// Once Init has run, the links are rebuilt at once so the protocol centre sees the change; before
// that, Init's own UpdateLinks picks the pointer up. Null selects the default delivery.
void CControlCenter::SetCallbackDelivery(ICallbackDelivery* delivery)
{
    m_pDelivery = delivery;
    if (m_bInited.load()) UpdateLinks();
}

void CControlCenter::SetLocalAddrSource(LocalAddrSource source)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_LocalAddrSource = std::move(source);
}

void CControlCenter::SetRandom(std::function<int()> random)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Random = std::move(random);
}

void CControlCenter::SetLocalBindAddr(uint32_t ip) { m_Net.SetLocalBindAddr(ip); }

// Null selects g_DebugInfo. Init hands the pointer on to the helpers, so a log set after Init does
// not reach those that already took the former one.
void CControlCenter::SetDebugInfo(CDebugInfo* log) { m_pLog = log ? log : &g_DebugInfo; }

// Run by the constructor and again by each Init. It leaves m_bInited, the user map and the
// installed hooks (sink, address source, random source, stream factory) untouched.
void CControlCenter::ResetState()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_SessionGuid = GUID{};
        m_strServerAddr.clear();
        m_strUserName.clear();
        m_strPassword.clear();
        m_strLoginEx.clear();
        m_strRoomName.clear();
        m_strRoomPass.clear();
        std::memset(m_ServerInfo, 0, sizeof(m_ServerInfo));
        std::memset(m_LocalUserRecord, 0, sizeof(m_LocalUserRecord));
        std::memset(m_RoomRecord, 0, sizeof(m_RoomRecord));
        m_DepartedNames.clear();
        m_PrivateRecv.clear();
        m_PrivateSent.clear();
        // Has to follow the memset above, which would leave 0 in these four bytes. The value
        // matches the unset m_dwLocalUserId further down.
        WriteU32(m_LocalUserRecord, 0xFFFFFFFFu);
    }
    m_bNatReg = false;
    m_dwNatTimes = 0;
    m_bInRoom = false;
    m_bTickOut = false;
    m_dwLinkCloseReason = 0;
    m_bConnectNotified = false;
    m_bLinkClose = false;
    m_bLogout = false;
    // Clearing this flag is what lets a released object start again: Release leaves it set, and
    // while it is set a further Release returns at once and received data is dropped.
    m_bRelease = false;
    m_bConnect = false;
    m_bLogin = false;
    m_bLoginPending = false;
    m_dwCheckNatTime = 0xFFFFFFFFu;
    m_dwNatKeepTime = 0xFFFFFFFFu;
    m_dwSyncTime = 0xFFFFFFFFu;
    m_dwLoginTime = 0xFFFFFFFFu;
    m_dwDnsStartTime = 0xFFFFFFFFu;
    m_dwCheckLinkTime = 0xFFFFFFFFu;
    m_dwTimeout = 0xFFFFFFFFu;
    m_dwConnectCount = 0;
    // No room. Callers that read the room as unsigned, such as UserHost::GetRoomId, see
    // 0xFFFFFFFF.
    m_nRoomId = -1;
    m_dwServerIp = 0;
    m_dwServerPort = 0;
    m_dwServerUdpPort = 0;
    m_dwServerFlags = 0;
    m_dwLinkTestInterval = 5000;
    m_dwLinkTimeout = 20000;
    m_dwLocalUserId = 0xFFFFFFFFu;
    m_byDeviceFlags = 0;
    {
        // Allows stream managers to be made again after Release had forbidden it.
        // GetStreamBufferShared tests the flag under this same lock.
        std::lock_guard<std::mutex> lock(m_StreamMutex);
        m_bStreamBuffer = true;
    }
    g_CoreValues.ResetState();
}

// Builds the full set of pointers afresh from the current members and hands it to the protocol
// centre. Whoever changes the media centre, the delivery or m_pTransMgr has to call it, or the
// protocol centre goes on using the old pointer.
void CControlCenter::UpdateLinks()
{
    ProtocolCenterLinks links;
    links.control = this;
    links.network = &m_NetSender;
    links.cluster = this;
    links.transfer = m_pTransMgr;
    links.services = this;
    links.media = m_pMedia.load();
    links.pcmRecord = m_pMedia.load()->GetPCMRecord();
    links.callbacks = m_pDelivery.load() ? m_pDelivery.load() : &DefaultCallbackDelivery();
    links.roomStatus = &m_RoomStatus;
    links.routeTable = &m_Net.GetRouteTable();
    links.extraInfo = &m_ExtraInfo;
    links.subscripts = &m_Subscript;
    links.users = this;
    links.log = m_pLog;
    m_Protocol.SetLinks(links);
}

// Wires the helpers, starts the event engine, then the object manager, the connection parts, the
// media centre and last the transfer manager. The result is the media centre's; whatever it is,
// the rest of the set-up still runs.
int CControlCenter::Init(void* context)
{
    // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process.
    // Ignored, the write fails with an error instead. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    ResetState();
    // Read after ResetState, which also resets g_CoreValues, so the flags used here are those the
    // reset leaves in place.
    const uint32_t initFlags = g_CoreValues.dwInitFlags.load();
    if (initFlags & INIT_FLAG_WINDOW_PATH) {
        m_bActive = true;
        g_DerOdudCallbackHelper.m_bActive = true;
    }
    m_OnlineHelper.SetSender(this, initFlags);
    m_VideoCallHelper.SetSender(this);
    m_Subscript.SetSender(this);
    m_Subscript.SetDebugInfo(m_pLog);
    m_UserInfoHelper.SetDebugInfo(m_pLog);
    m_UserInfoHelper.SetNotifySender([this](uint32_t m, uint32_t w, uint32_t l) { OnHelperNotifyMsg(m, w, l); });
    // Takes the log's sink over from whoever had it. Until login OnLogLineUpload turns each line
    // down, so taking it this early sends nothing.
    m_pLog->SetLogSink(&CControlCenter::OnLogLineUpload, this);

    m_Net.SetEventEngine(this);
    m_Net.SetRoomStatus(&m_RoomStatus);
    m_Net.SetDebugSwitches(g_LocalConfig.bOutputRecvTCPPack != 0, g_LocalConfig.bOutputRecvUDPPack != 0);
    // Has to come before StartAsyncEngine: events go through m_Protocol, which needs its links.
    // m_pTransMgr is still null at a first start, hence the second call at the end.
    UpdateLinks();
    // From here on Release does its work; before this point it would return without undoing
    // anything.
    m_bInited = true;
    StartAsyncEngine();

    InitClientVersionInfo();
    g_UDPTraceHelper.SetSender(this);
    {
        std::lock_guard<std::mutex> lock(m_UserMutex);
        // Release deletes the map and sets the pointer to null, so a restart gets a new one, while
        // an Init without a Release before it keeps the existing map.
        if (m_pUserMap == nullptr) m_pUserMap = new std::map<uint32_t, UserRef>();
    }
    m_pContext = context;
    g_DerOdudCallbackHelper.InitWin32MsgDeliver();
    g_DerOdudCallbackHelper.Init(context, initFlags);

    // The three callbacks are set before Start so that the object manager has somewhere to send
    // packets, events and log lines from its first moment.
    g_ObjectManager.SetSendCallback(&CControlCenter::OnObjectSendData, this);
    g_ObjectManager.SetEventCallback(&CControlCenter::OnObjectEvent, this);
    g_ObjectManager.SetLogCallback(&CControlCenter::OnObjectLog, this);
    g_ObjectManager.Start(0);

    const GUID appGuid = g_CoreValues.GetAppGuid();
    m_PreConnection.SetAppGuid(appGuid);
    m_PreConnection.SetOwner(this);
    m_PreConnection.SetNetService(&m_Net);
    m_PreConnection.SetDebugInfo(m_pLog);
    m_PreConnection.SetLogFlags(7);
    m_PreConnection.InitConnectParam();
    m_Net.RegisterNetNotify(&m_PreConnection);

    m_Cluster.SetAppGuid(appGuid);
    m_Cluster.SetNetService(&m_Net);
    m_Cluster.SetDebugInfo(m_pLog);
    // The cluster part has no link of its own here: what it sends goes out over the TCP link to
    // the server.
    m_Cluster.SetSendHook([this](const uint8_t* p, uint32_t n) { return m_Protocol.SendDataTCP(p, n, SERVER_USER_ID); });
    m_Cluster.Init();
    m_Net.RegisterNetNotify(&m_Cluster);

    // Kept until the end and returned only after the transfer manager has been set up.
    const int result = m_pMedia.load()->Init(context);

    if (m_pTransMgr == nullptr) {
        // Set up before its worker runs, which reads these.
        auto* mgr = new CBufferTransMgr(this);
        mgr->SetLog(m_pLog, g_LocalConfig.bOutputTransTask != 0);
        mgr->SetRateLimit(g_CoreValues.dwTransBitrate.load());
        mgr->SetLongMode((initFlags & INIT_FLAG_LONG_DELAY) != 0);
        // A configured folder is used only if it exists. Otherwise a temp/ folder is formed from
        // the module path and created when absent.
        std::string folder = g_CoreValues.GetTextOption(DOVC_SO_TRANS_TEMPFOLDER).value_or("");
        if (folder.empty() || !IsDirectoryExist(folder.c_str())) {
            // Zero-filled, so if no path is written the text is empty and the folder becomes the
            // relative "temp/".
            char module[1024] = {0};
            GetModuleFileName(nullptr, module, sizeof(module));
            folder = std::string(module) + "temp/";
            if (!IsDirectoryExist(folder.c_str())) CreateDirectoryPath(folder.c_str());
        } else if (folder.back() != '/') {
            // The folder is passed on with a closing slash in both branches: an existing
            // "/data/in" becomes "/data/in/".
            folder += '/';
        }
        mgr->SetTransFolder(folder.c_str());
        mgr->Start();
        // Published only after Start, so an event that finds the pointer set meets a running
        // manager.
        m_pTransMgr = mgr;
        // Tells the protocol centre about the manager; the earlier call handed it a null pointer.
        UpdateLinks();
    }
    return result;
}

// Takes down in an order that matters: say goodbye to the server, stop the event thread, then stop
// what used it, and free the tables last. Each step relies on the earlier ones having ended the
// calls into what it frees.
void CControlCenter::Release()
{
    // One Init allows one Release. The release flag stays set afterwards, so further calls return
    // here until ResetState clears it.
    if (m_bRelease.load() || !m_bInited.load()) return;
    if (m_bLogin.load()) {
        // Sent while the network and the event engine still run, as both are stopped further down.
        m_Protocol.SendLogoutNotice(0);
        // Gives the notice time to leave. It has to stand before m_bRelease is set, because WaitMs
        // returns at once when that flag is true.
        WaitMs(50);
    }
    const uint32_t start = GetTickCount();
    m_bRelease = true;
    // Wakes threads sleeping in WaitMs, which then see the flag and return early.
    m_WaitCond.notify_all();
    // From here no event and no tick runs, and no log line comes back here.
    m_pLog->SetLogSink(nullptr, nullptr);
    StopAsyncEngine();

    // Closes the users' work while the network centre is still running. The emptied map itself is
    // deleted further down.
    ResetAllUsers();
    g_ObjectManager.Stop();

    std::map<uint32_t, std::shared_ptr<IStreamBufferControl>> buffers;
    {
        std::lock_guard<std::mutex> lock(m_StreamMutex);
        // Flag and map change under one lock, so GetStreamBufferShared cannot add a manager after
        // the swap. The managers are stopped outside the lock, where a callback that asks for a
        // stream cannot deadlock.
        m_bStreamBuffer = false;
        buffers.swap(m_StreamMap);
    }
    for (auto& [index, mgr] : buffers) {
        // Callbacks go first, so that stopping a manager does not call back into this object.
        mgr->ClearCallbacks();
        mgr->Stop();
    }
    buffers.clear();

    m_bTickOut = false;
    m_bInRoom = false;
    // The login flag had to survive until here, as it decided on the logout notice at the top.
    if (m_bLogin.load()) {
        m_bLogin = false;
        m_bLogout = true;
    }
    m_Net.StopNetworkEngine();
    m_pMedia.load()->Release();
    g_DerOdudCallbackHelper.ReleaseWin32MsgDeliver();
    g_DerOdudCallbackHelper.Release();

    m_ExtraInfo.Clear();
    m_RoomStatus.FreeTables();
    m_PreConnection.Release();
    m_Cluster.Release();
    g_UDPTraceHelper.SetSender(nullptr);

    if (m_pTransMgr != nullptr) {
        // The member and the protocol centre's link are cleared before the manager is stopped and
        // deleted, so neither leads to freed memory.
        CBufferTransMgr* mgr = m_pTransMgr;
        m_pTransMgr = nullptr;
        UpdateLinks();
        mgr->Stop();
        delete mgr;
    }
    m_UserInfoHelper.Reset();
    {
        // Deleting the map drops its references, and each last one runs the deleter from MakeUser,
        // which pushes the user back into m_UserPool. The pool may therefore be released only
        // after this block.
        std::lock_guard<std::mutex> lock(m_UserMutex);
        delete m_pUserMap;
        m_pUserMap = nullptr;
    }
    m_UserPool.Release();
    m_SyncHelper.ReleaseAll();
    // The upload sink is already detached, so this line stays in the local log. The time starts
    // after the logout wait and does not include its 50 ms.
    Log("Invoke\tDOVC_Release\tElapse:%d ms", static_cast<int>(GetTickCount() - start));
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

void CControlCenter::PostNotify(uint32_t msg, uint32_t wParam, uint32_t lParam)
{
    // The sink is copied under the lock and called without it, so it may call methods of this
    // object that take m_Mutex. A notice goes either to the sink or to the callback helper, not to
    // both.
    NotifySink sink;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        sink = m_NotifySink;
    }
    if (sink) sink(msg, wParam, lParam);
    else g_DerOdudCallbackHelper.OnNotifyMsgCallBack(msg, wParam, lParam);
}

void CControlCenter::OnHelperNotifyMsg(uint32_t msg, uint32_t wParam, uint32_t lParam) { PostNotify(msg, wParam, lParam); }

void CControlCenter::Log(const char* format, ...)
{
    // Lines longer than 2047 characters are cut; vsnprintf still ends them with a NUL.
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    // The finished line goes through "%s" so that percent signs in it are not read as formats a
    // second time.
    m_pLog->LogDebugInfo("%s", line);
}

void CControlCenter::LogEx(uint32_t level, const char* format, ...)
{
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    m_pLog->LogDebugInfoEx(level, "%s", line);
}

void CControlCenter::WaitMs(uint32_t ms)
{
    // Sleeps for the given time but returns early once release begins. The predicate also catches
    // a flag set before the wait started and wake-ups without cause.
    std::unique_lock<std::mutex> lock(m_WaitMutex);
    m_WaitCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bRelease.load(); });
}

int CControlCenter::Rand()
{
    // Copied under the lock and run outside it, as the function may be slow or call back.
    std::function<int()> r;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        r = m_Random;
    }
    return r ? r() : std::rand();
}

int CControlCenter::LocalAddrList(uint32_t* out, int max)
{
    LocalAddrSource source;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        source = m_LocalAddrSource;
    }
    return source ? source(out, max) : GetLocalIPAddrList(out, max, 1);
}

// Lists the local addresses with the one used by the current link in front, so a reader that tries
// them in order begins with it.
int CControlCenter::OrderedLocalAddrs(uint32_t* out, int max)
{
    int n = LocalAddrList(out, max);
    // A negative count, as a source may give on failure, is taken as no address, and a count above
    // max is cut to what the array holds.
    if (n < 0) n = 0;
    if (n > max) n = max;
    const uint32_t linkIp = m_Net.GetLocalIpAddr();
    // With addresses A, B, C and the link on C, the swap gives C, B, A. Index 0 needs no test,
    // being in place already. A link address of 0 leaves the order as it is.
    for (int i = 1; i < n && linkIp != 0; ++i)
        if (out[i] == linkIp) std::swap(out[0], out[i]);
    return n;
}

GUID CControlCenter::GetSessionGuid()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_SessionGuid;
}

void CControlCenter::SetUdpWorks(bool works, uint32_t nextCheck)
{
    m_bNatReg = works;
    m_dwCheckNatTime = nextCheck;
}

void CControlCenter::SetServerTime(const uint16_t fields[8])
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::memcpy(m_ServerTime, fields, sizeof(m_ServerTime));
}

// Atomic or/and, so two threads switching different bits do not undo each other. With flags 0x5,
// switching bit 0x4 off leaves 0x1.
void CControlCenter::SetOptionBit(uint32_t bit, bool on)
{
    if (on) g_CoreValues.dwOptionFlags.fetch_or(bit);
    else g_CoreValues.dwOptionFlags.fetch_and(~bit);
}

void CControlCenter::SetCameraRotation(const uint8_t record[16])
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::memcpy(m_CameraRotation, record, sizeof(m_CameraRotation));
}

void CControlCenter::GetCameraRotation(uint8_t record[16])
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::memcpy(record, m_CameraRotation, sizeof(m_CameraRotation));
}

std::string CControlCenter::GetServerAddrText()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_strServerAddr;
}

// Returns a copy, so the caller can parse the record without the lock while a new one arrives.
std::vector<uint8_t> CControlCenter::GetServerInfoRecord()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return std::vector<uint8_t>(m_ServerInfo, m_ServerInfo + SERVER_INFO_SIZE);
}

std::string CControlCenter::GetLoginExText()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_strLoginEx;
}

uint32_t CControlCenter::ConnectTimeout()
{
    return (g_CoreValues.dwInitFlags.load() & INIT_FLAG_LONG_DELAY) ? CONNECT_TIMEOUT_LONG : CONNECT_TIMEOUT;
}

// ---------------------------------------------------------------------------
// Users
// ---------------------------------------------------------------------------

CControlCenter::UserRef CControlCenter::MakeUser(uint32_t userId)
{
    // Reuses a pooled user when there is one of the right type. A null or a plain CClientUser
    // fails the cast; deleting null does nothing, and a new PooledUser takes its place.
    CClientUser* raw = m_UserPool.FetchItem();
    PooledUser* user = dynamic_cast<PooledUser*>(raw);
    if (user == nullptr) {
        delete raw;
        user = new PooledUser(*this);
    }
    // The host gets the id before Reset, so that calls Reset may make through the host already
    // carry the new user.
    user->Host().SetUser(userId);
    user->Reset(userId);
    CMemoryPool<CClientUser>* pool = &m_UserPool;
    // The deleter hands the user back to the pool instead of freeing it. It holds a bare pointer
    // to the pool, which must therefore outlive each UserRef.
    return UserRef(user, [pool](CClientUser* u) { pool->PushItem(u); });
}

// Swaps the map's content out under the lock and resets the users outside it, so a user that calls
// back for a lookup does not deadlock. Such a lookup already finds the map empty.
void CControlCenter::ResetAllUsers()
{
    std::map<uint32_t, UserRef> users;
    {
        std::lock_guard<std::mutex> lock(m_UserMutex);
        if (m_pUserMap == nullptr) return;
        users.swap(*m_pUserMap);
    }
    for (auto& [id, user] : users) user->Reset(P2P_NO_USER);
}

// The copy holds shared references, so a user removed from the map meanwhile stays alive, and out
// of the pool, until the caller drops the copy.
std::map<uint32_t, CControlCenter::UserRef> CControlCenter::CopyUsers()
{
    std::lock_guard<std::mutex> lock(m_UserMutex);
    if (m_pUserMap == nullptr) return {};
    return *m_pUserMap;
}

size_t CControlCenter::GetUserCount()
{
    std::lock_guard<std::mutex> lock(m_UserMutex);
    return m_pUserMap == nullptr ? 0 : m_pUserMap->size();
}

// Id 0xFFFFFFFF, the -1 of the flat interface, means the local user. The pointer carries no
// reference: it is good only while something else, such as the map, still holds the user.
CClientUser* CControlCenter::GetClientUser(uint32_t userId)
{
    if (userId == 0xFFFFFFFFu) userId = m_dwLocalUserId.load();
    std::lock_guard<std::mutex> lock(m_UserMutex);
    if (m_pUserMap == nullptr) return nullptr;
    auto it = m_pUserMap->find(userId);
    return it == m_pUserMap->end() ? nullptr : it->second.get();
}

// Outside a room the answer is false whatever the map still holds.
bool CControlCenter::IsRoomUser(uint32_t userId)
{
    if (!m_bInRoom.load()) return false;
    std::lock_guard<std::mutex> lock(m_UserMutex);
    return m_pUserMap != nullptr && m_pUserMap->count(userId) != 0;
}

// ---------------------------------------------------------------------------
// Stream buffers: managers for stream indexes 0 to 8, made on first use.
// ---------------------------------------------------------------------------

std::shared_ptr<IStreamBufferControl> CControlCenter::GetStreamBufferShared(uint32_t streamIndex)
{
    // Looks the index up under the lock, builds a missing manager without it and takes the lock
    // again to store it. Two threads may thus build the same index at once; the second check below
    // lets one win.
    if (streamIndex > MAX_STREAM_BUFFER_INDEX) return nullptr;
    StreamBufferFactory factory;
    {
        std::lock_guard<std::mutex> lock(m_StreamMutex);
        auto it = m_StreamMap.find(streamIndex);
        if (it != m_StreamMap.end()) return it->second;
        // No manager is made once Release has cleared the flag or when there is no factory.
        // Callers have to expect null.
        if (!m_bStreamBuffer || !m_StreamFactory) return nullptr;
        factory = m_StreamFactory;
    }
    std::shared_ptr<IStreamBufferControl> made = factory(streamIndex);
    if (!made) return nullptr;
    STREAM_BUFFER_CALLBACKS callbacks;
    callbacks.lossReport = &CControlCenter::OnStreamLossReport;
    callbacks.packetSend = &CControlCenter::OnStreamPacketSend;
    callbacks.play = &CControlCenter::OnStreamPlay;
    callbacks.query = &CControlCenter::OnStreamQuery;
    callbacks.context = this;
    // Set before Start, so the manager has its callbacks and their context from its first
    // activity.
    made->SetCallbacks(callbacks);
    made->Start(STREAM_BUFFER_MODE, 0xFFFFFFFFu);
    if (m_dwServerFlags.load() & SERVER_FLAG_BUFFER_TIMES) {
        uint32_t minMs, baseMs;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            minMs = ReadU32(m_ServerInfo + 34);
            baseMs = ReadU32(m_ServerInfo + 38);
        }
        // The base time is brought into 500 to 5000: 300 becomes 800, not 500; 500 stays; 7000
        // becomes 5000. The minimum time is passed on as the server gave it.
        if (baseMs < 500) baseMs = 800;
        if (baseMs > 5000) baseMs = 5000;
        made->SetBufferTimes(minMs, baseMs);
    }
    made->SetSessionGuid(GetSessionGuid());
    made->SetStreamIndex(streamIndex);
    made->SetLocalUserId(m_dwLocalUserId.load());
    bool stopMade = false;
    std::shared_ptr<IStreamBufferControl> result;
    {
        // Second check, since the map was unlocked during the build. If another thread was first,
        // its manager is returned and ours dropped; if release began, ours is dropped and the
        // result stays null.
        std::lock_guard<std::mutex> lock(m_StreamMutex);
        auto it = m_StreamMap.find(streamIndex);
        if (it != m_StreamMap.end()) {
            result = it->second;  // another thread made one first
            stopMade = true;
        } else if (!m_bStreamBuffer) {
            stopMade = true;
        } else {
            m_StreamMap[streamIndex] = made;
            result = made;
        }
    }
    // The unused manager has already been started, so it must be stopped, callbacks first as in
    // Release. This runs after the lock is gone.
    if (stopMade) {
        made->ClearCallbacks();
        made->Stop();
    }
    return result;
}

IStreamBufferMgr* CControlCenter::GetStreamBufferMgr(uint32_t streamIndex)
{
    // The protocol handlers call this on the engine thread, and the managers
    // are dropped only after that thread stopped, so the pointer stays valid
    // for the handler.
    return GetStreamBufferShared(streamIndex).get();
}

// Kinds 1, 2, 4 and 5 set a switch in g_LocalConfig, 3 goes to a stream manager and 6 to the media
// centre. Unknown kinds answer 20.
int CControlCenter::SetDebugSwitch(uint32_t kind, uint32_t value)
{
    switch (kind) {
    case 1: g_LocalConfig.bOutputAPIInvoke = value != 0; return 0;
    case 2: g_LocalConfig.bOutputCallBackInvoke = value != 0; return 0;
    case 3: {
        // Asking for the manager of stream 0 creates it if it does not exist yet. Without one the
        // call still answers 0.
        auto mgr = GetStreamBufferShared(0);
        if (mgr) mgr->SetDebugSwitch(0, value != 0);
        return 0;
    }
    case 4: g_LocalConfig.bOutputTransTask = value != 0; return 0;
    case 5: g_LocalConfig.bOutputTransBuffer = value != 0; return 0;
    case 6: {
        uint8_t bytes[4];
        // The media call takes raw bytes, so the value is written out as four of them, and its
        // result is returned unchanged.
        WriteU32(bytes, value);
        return m_pMedia.load()->MediaUtilControl(7, bytes, sizeof(bytes));
    }
    default: return 20;
    }
}

// ---------------------------------------------------------------------------
// Event switch
// ---------------------------------------------------------------------------

void CControlCenter::OnAsyncMessage(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                                    uint32_t p6, const char* data, uint32_t length)
{
    // The meaning of p1 to p6 and of the data depends on the kind; each case checks what it needs
    // before using it. Unknown kinds are ignored.
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    // An exception from one event is logged with its kind and goes no further, so later events can
    // still be handled.
    try {
        switch (kind) {
        case CONTROL_EVENT_LINKCONNECT: {
            // A p1 of 0 reports a failed connection, which ends in OnConnect with no request sent.
            if (p1 == 0) {
                OnConnect(ERR_CONNECT_FAILED);
                break;
            }
            const std::string pass = g_CoreValues.GetServerAuthPass();
            // Handed over before the connect request, so the server can have the pass by the time
            // it reads the request.
            if (!pass.empty()) m_Protocol.SendServerAuthPass(pass.c_str());
            m_bConnect = false;
            // The flags of a former session are cleared before the request goes out. With
            // m_bLogout still set, the RECVDATA case would throw the server's answer away.
            m_bLogout = false;
            m_bLinkClose = false;
            m_Protocol.SendConnectRequest(HELLO_VALUE, 0, nullptr);
            break;
        }
        case CONTROL_EVENT_LINKCLOSE: OnLinkClose(); break;
        case CONTROL_EVENT_NATCONNECT: {
            uint32_t user = 0;
            // A socket that belongs to no user is ignored, as there is nobody to log in to or to
            // retry for.
            if (m_Net.GetSocketUserId(static_cast<int>(p2), &user) != 1) break;
            // Here p1 tells success and p2 is the socket. On success our P2P login goes out on it;
            // on failure the user's TCP channel moves on to its next attempt.
            if (p1 != 0) {
                uint8_t* pack = nullptr;
                uint32_t n = 0;
                if (CProtocolBase::BuildP2PLogin(m_dwLocalUserId.load(), user, 0, 0, &pack, &n) && pack) {
                    m_Net.QueueSendBuf(static_cast<int>(p2), pack, n, ROUTE_ANSWER_SIGNAL, 0, 0);
                    // A built pack belongs to the caller and goes back through ReleasePackBuf once
                    // it has been queued. The cases below keep the same rule.
                    CProtocolBase::ReleasePackBuf(pack);
                }
            } else {
                // Working on a copy keeps the user alive and m_UserMutex free while
                // ContinueP2PConnect runs, which may call back into this object.
                auto users = CopyUsers();
                auto it = users.find(user);
                if (it != users.end()) it->second->ContinueP2PConnect(P2P_CHANNEL_TCP);
            }
            break;
        }
        case CONTROL_EVENT_P2PCONNECT: {
            uint32_t user = 0;
            // Unlike the NATCONNECT case, a failure is dropped without a further attempt.
            if (p1 == 0 || m_Net.GetSocketUserId(static_cast<int>(p2), &user) != 1) break;
            uint8_t* pack = nullptr;
            uint32_t n = 0;
            if (CProtocolBase::BuildP2PProbe(GetRoomId(), m_dwLocalUserId.load(), user, GetTickCount(), &pack, &n) &&
                pack) {
                m_Net.QueueSendBuf(static_cast<int>(p2), pack, n, ROUTE_ANSWER_SIGNAL, 0, 0);
                CProtocolBase::ReleasePackBuf(pack);
            }
            break;
        }
        case CONTROL_EVENT_SOCKETACCEPT: {
            if (p1 == 0) break;
            uint8_t* pack = nullptr;
            uint32_t n = 0;
            if (CProtocolBase::BuildP2PWelcome(m_dwLocalUserId.load(), "welcome login derodud user", &pack, &n) &&
                pack) {
                m_Net.QueueSendBuf(static_cast<int>(p2), pack, n, ROUTE_ANSWER_SIGNAL, 0, 0);
                CProtocolBase::ReleasePackBuf(pack);
            }
            break;
        }
        case CONTROL_EVENT_P2PCLOSE: {
            auto users = CopyUsers();
            auto it = users.find(p1);
            // Only the lowest bit of p2 selects the channel: 3 gives 1 and 2 gives 0.
            if (it != users.end()) it->second->CloseP2PChannel(p2 & 1);
            break;
        }
        case CONTROL_EVENT_RECVDATA: {
            // The length is checked before the head is read. Data still queued when the user logs
            // out, is put out or releases is dropped here, so it cannot change the state that
            // follows.
            if (bytes == nullptr || length < RECV_DATA_HEAD_LEN || m_bRelease.load() || m_bLogout.load() ||
                m_bTickOut.load())
                break;
            const uint32_t n = ReadU32(bytes + 16);
            // The length in the head must fit into what really arrived. Comparing with the
            // difference avoids the overflow that adding the head to a very large n would cause;
            // the difference itself cannot wrap after the check above.
            if (n == 0 || n > length - RECV_DATA_HEAD_LEN) break;
            const uint32_t flags = ReadU32(bytes + 4);
            // Sockets marked with a GUID go to the network centre, which gets the data without the
            // head. For the others the protocol centre gets the whole event and reads the head
            // itself.
            if (flags & NET_SOCKET_GUID)
                m_Net.NotifyReceiveData(static_cast<int>(ReadU32(bytes)), bytes + RECV_DATA_HEAD_LEN, n,
                                        ReadU32(bytes + 8), ReadU32(bytes + 12));
            else
                m_Protocol.OnReceiveDataEvent(bytes, length);
            break;
        }
        case CONTROL_EVENT_RECORDAUDIO: m_pMedia.load()->OnRecordAudioData(p1, p2, p3, p4, p5, p6, bytes, length); break;
        case CONTROL_EVENT_RECORDVIDEO: m_pMedia.load()->OnRecordVideoData(p1, p2, p3, p4, p5, p6, bytes, length); break;
        case CONTROL_EVENT_MEDIARESET: m_pMedia.load()->OnMediaReset(p1); break;
        case CONTROL_EVENT_TRANSTASK:
            // The engine starts before Init creates the manager, so an early event may find none.
            if (m_pTransMgr) m_pTransMgr->OnUserLinkReady(p1);
            break;
        case CONTROL_EVENT_CONGESTION:
            g_CoreValues.dwCongestionTime = GetTickCount();
            g_CoreValues.bCongestion = true;
            break;
        case CONTROL_EVENT_SENDPACK:
            // Sends packs queued by code that must not send by itself, such as OnLogLineUpload.
            if (bytes != nullptr && length > 0) m_Protocol.SendDataTCP(bytes, length, 0);
            break;
        case CONTROL_EVENT_GUIDCONNECT: {
            GUID g{};
            // The GUID is optional: with no data, or less than a whole GUID, the listeners get
            // null and not a half-filled value.
            const bool withGuid = bytes != nullptr && length >= sizeof(GUID);
            if (withGuid) std::memcpy(&g, bytes, sizeof(GUID));
            m_Net.NotifyConnectResult(static_cast<int>(p1), p2, withGuid ? &g : nullptr);
            break;
        }
        case CONTROL_EVENT_GUIDLINKCLOSE: {
            GUID g{};
            const bool withGuid = bytes != nullptr && length >= sizeof(GUID);
            if (withGuid) std::memcpy(&g, bytes, sizeof(GUID));
            m_Net.NotifyLinkClose(static_cast<int>(p1), p2, withGuid ? &g : nullptr);
            break;
        }
        default: break;
        }
    } catch (...) {
        Log("Exception in control event %u", kind);
    }
}

// ---------------------------------------------------------------------------
// What the protocol centre hands on
// ---------------------------------------------------------------------------

void CControlCenter::OnReceiveUserMessage(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags)
{
    if (pack == nullptr) return;
    // The full length is the header plus the body length stored at offset 3: a stored 20 gives
    // PACK_HEADER_LEN + 20. The pack must therefore be complete when it gets here.
    m_Cluster.OnReceiveData(pack, PACK_HEADER_LEN + ReadU16(pack + 3), ip, port, sock, sockFlags);
}

void CControlCenter::OnVideoCallEvent(const uint8_t* pack, uint32_t length) { m_VideoCallHelper.OnVideoCallEvent(pack, length); }
void CControlCenter::OnUserInfoUpdate() { m_UserInfoHelper.OnUserInfoUpdate(); }
void CControlCenter::OnReceiveUserInfo(const uint8_t* d, uint32_t n) { m_UserInfoHelper.Store().OnReceiveUserInfo(d, n); }
void CControlCenter::OnReceiveFriendStatus(const uint8_t* d, uint32_t n)
{
    m_UserInfoHelper.Store().OnReceiveFriendStatus(d, n);
}
void CControlCenter::OnReceiveGroupInfo(const uint8_t* d, uint32_t n) { m_UserInfoHelper.Store().OnReceiveGroupInfo(d, n); }
void CControlCenter::UpdateUserStatus(uint32_t userId, uint8_t status) { m_OnlineHelper.UpdateUserStatus(userId, status); }
void CControlCenter::OnUDPTraceAnswer(uint32_t, uint32_t value, uint32_t value2) { g_UDPTraceHelper.OnTraceAnswer(value, value2); }
void CControlCenter::OnFriendStatusChange(uint32_t userId, uint32_t status)
{
    m_UserInfoHelper.OnFriendStatusChange(static_cast<int32_t>(userId), status);
}
void CControlCenter::OnSyncAnswer(uint32_t queryId, uint32_t result, const uint8_t* data, uint32_t length)
{
    m_SyncHelper.OnSyncAnswer(queryId, result, data, length);
}
void CControlCenter::OnReceiveObjectPacket(uint32_t userId, const uint8_t* data, uint32_t length)
{
    g_ObjectManager.OnReceiveObjectPacket(userId, data, length);
}

// ---------------------------------------------------------------------------
// Sends of the service helpers
// ---------------------------------------------------------------------------

int CControlCenter::SendUserDefine(uint32_t srcUserId, uint32_t dstUserId, uint16_t command, uint32_t wParam,
                                   uint32_t lParam, uint16_t length, const uint8_t* data)
{
    return m_Protocol.SendUserDefine(srcUserId, dstUserId, command, wParam, lParam, length, data);
}

int CControlCenter::SendUserStatusQuery(uint32_t userId, uint32_t value) { return m_Protocol.SendUserStatusQuery(userId, value); }

int CControlCenter::SendVideoCallEvent(uint16_t eventType, uint32_t srcUserId, uint32_t userId, uint32_t errorCode,
                                       uint32_t flags, uint32_t param, uint32_t length, const char* text)
{
    return m_Protocol.SendVideoCallEvent(eventType, srcUserId, userId, errorCode, flags, param, length, text, 0, 0);
}

int CControlCenter::SendStreamCtrl(bool viaUdp, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                                   uint32_t p5, uint32_t p6, uint32_t p7, uint32_t p8, const uint8_t* data,
                                   uint32_t length)
{
    // Once release has begun the call answers -1 without touching the protocol centre.
    if (m_bRelease.load()) return -1;
    return m_Protocol.SendStreamCtrl(viaUdp, kind, p1, p2, p3, p4, p5, p6, p7, p8, data, length);
}

// ---------------------------------------------------------------------------
// Transfer interface
// ---------------------------------------------------------------------------

int CControlCenter::SendTransCmd(const uint8_t* data, uint32_t length, uint32_t userId)
{
    // The transfer side names the server by 0, which is turned into SERVER_USER_ID here.
    return m_Protocol.SendDataTCP(data, length, userId == 0 ? SERVER_USER_ID : userId);
}

int CControlCenter::SendTransDataP2P(const uint8_t* data, uint32_t length, uint32_t userId)
{
    return m_Protocol.SendDataP2PFirstTCP(data, length, userId);
}

int CControlCenter::SendTransData(const uint8_t* data, uint32_t length, uint32_t userId)
{
    // Data for a user who is not in our room is sent with id 0 in place of the user's, since no
    // direct channel to that user can be expected.
    if (userId != 0 && (!m_bInRoom.load() || !IsRoomUser(userId))) userId = 0;
    return m_Protocol.SendDataP2PFirst(data, length, userId);
}

void CControlCenter::OnTransBufferEx(uint32_t userId, const uint8_t* buffer, uint32_t length, uint32_t wParam,
                                     uint32_t lParam, uint32_t, uint32_t taskId, uint32_t)
{
    g_DerOdudCallbackHelper.OnTransBufferExCallBack(userId, buffer, length, wParam, lParam, taskId);
}

void CControlCenter::OnTransFile(uint32_t userId, const char* fileName, const char* path, uint32_t length,
                                 uint32_t wParam, uint32_t lParam, uint32_t, uint32_t taskId)
{
    g_DerOdudCallbackHelper.OnTransFileCallBack(userId, fileName, path, length, wParam, lParam, taskId);
}

uint32_t CControlCenter::GetUserOnlineStatus(uint32_t userId)
{
    // Answers 1 when not logged in and 2 for the local user or a member of the current room, both
    // known here. The online helper is asked only for the remaining users.
    if (!m_bLogin.load()) return 1;
    if (userId == 0xFFFFFFFFu || userId == m_dwLocalUserId.load() || IsRoomUser(userId)) return 2;
    return m_OnlineHelper.QueryUserStatus(userId);
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------

int CControlCenter::OnLogLineUpload(uint32_t level, uint32_t time, uint32_t milliseconds, const char* text,
                                    void* context)
{
    // Reads only atomics: the log calls this while other components hold
    // their locks.
    auto* cc = static_cast<CControlCenter*>(context);
    // A -1 means the line was not uploaded. Lines are taken only between login and release, and
    // empty ones are skipped.
    if (cc == nullptr || cc->m_bRelease.load() || !cc->m_bLogin.load() || text == nullptr || text[0] == '\0')
        return -1;
    // Either side can switch the upload on: the server by its flag bit or the client by its
    // option. It is refused when both are off.
    if ((cc->m_dwServerFlags.load() & 0x10000) == 0 &&
        (g_CoreValues.dwOptionFlags.load() & CORE_OPTION_LOG_UPLOAD) == 0)
        return -1;
    uint8_t record[LOG_UPLOAD_RECORD] = {0};
    // The text is cut at LOG_UPLOAD_MAX_TEXT, which also bounds the copy into the fixed record
    // below.
    const uint32_t n = static_cast<uint32_t>(strnlen(text, LOG_UPLOAD_MAX_TEXT));
    // Time lies at offset 4, milliseconds at 8, level at 12, text length at 32 and the text from
    // 36 on. Bytes not written stay 0.
    WriteU32(record + 4, time);
    WriteU32(record + 8, milliseconds);
    WriteU32(record + 12, level);
    WriteU32(record + 32, n);
    std::memcpy(record + 36, text, n);
    uint8_t* pack = nullptr;
    uint32_t packLen = 0;
    // Only the used part of the record is sent: a text of 100 bytes gives 136.
    if (!CProtocolBase::BuildUserDefine(cc->m_dwLocalUserId.load(), 0, 11, 0, 0, static_cast<uint16_t>(36 + n),
                                        record, &pack, &packLen) ||
        pack == nullptr)
        return -1;
    // Queued and not sent here, because the log may call this while locks are held that a send
    // could need. OnAsyncMessage sends it later.
    cc->DeliverAsyncEvent(CONTROL_EVENT_SENDPACK, 0, 0, 0, pack, packLen, 1);
    CProtocolBase::ReleasePackBuf(pack);
    return 0;
}

int CControlCenter::OnObjectSendData(uint32_t, const uint8_t* pack, uint32_t length, void* context)
{
    auto* cc = static_cast<CControlCenter*>(context);
    // The pack's length field has 16 bits. Without this check a length of 0x10000 would be cut to
    // 0 by the cast below.
    if (cc == nullptr || length > 0xFFFF) return -1;
    cc->m_Protocol.SendUserDefine(cc->m_dwLocalUserId.load(), 0, 19, 0, 0, static_cast<uint16_t>(length), pack);
    return 0;
}

void CControlCenter::OnObjectEvent(uint32_t objectType, uint32_t objectId, void*)
{
    // One call may stand for several waiting events, so the loop fetches them one by one until the
    // control call answers non-zero.
    while (g_ObjectManager.ObjectControl(objectType, objectId, 1, 0, 0, 0, 0, nullptr) == 0) {
        uint32_t event = 0, p[4] = {0, 0, 0, 0};
        if (g_ObjectManager.GetValue(objectType, objectId, 1, &event, 4) != 0) break;
        // The four parameters are values 2 to 5 of the object, so p[3] comes from value 5. One
        // that cannot be read keeps its 0.
        for (uint32_t i = 0; i < 4; ++i) g_ObjectManager.GetValue(objectType, objectId, 2 + i, &p[i], 4);
        // Zero-filled and read with one byte less than its size, so the text is NUL-ended even
        // when it fills the buffer.
        char text[1024] = {0};
        g_ObjectManager.GetValue(objectType, objectId, 6, text, sizeof(text) - 1);
        g_DerOdudCallbackHelper.OnObjectEventNotifyCallBack(objectType, objectId, event, p[0], p[1], p[2], p[3], text);
    }
}

void CControlCenter::OnObjectLog(uint32_t, uint32_t, const char* text, void* context)
{
    auto* cc = static_cast<CControlCenter*>(context);
    if (cc != nullptr && text != nullptr) cc->m_pLog->LogDebugInfo("%s", text);
}
