// Two transfer managers over the real protocol and network centres, through
// the video test server's relay: each link is bound to its user and one room,
// the host sends every transfer packet over its server link.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/network/testsupport/RecordingEngine.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/protocol/centre/testsupport/RecordingPeers.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/SubscriptHelper.h"
#include "coresdk/core/room/UserExtraInfo.h"
#include "coresdk/core/transfer/BufferTransMgr.h"
#include "coresdk/core/transfer/testsupport/TransTestSupport.h"
#include "tools/video_server/handshake_stage.h"
#include "tools/video_server/relay_stage.h"
#include "tools/video_server/video_server.h"

namespace {

using namespace std::chrono_literals;
using videoserver::HandshakeStage;
using videoserver::RelayStage;
using videoserver::TraceEntry;
using videoserver::VideoServer;
using transfer_test::Pattern;
using transfer_test::ReadAll;
using transfer_test::TempFolder;

constexpr uint32_t kLoopback = 0x7F000001;
// All bits set, used in two ways: as the user of the server link in CreateSocket, and in
// CancelUserTasks to end the tasks of every user instead of one.
constexpr uint32_t kNoUser = 0xFFFFFFFFu;

// The control centre's part for the transfer manager: everything goes over
// the server link (user 0 is the server), no direct channel.
class Host : public IBufferTransInterface {
public:
    // Only a reference is kept, so the protocol centre must outlive the host; Client ensures this
    // by declaring centre before host.
    explicit Host(CProtocolCenter& c) : centre(c) {}
    // Both the command path and the data path end here, so one place can record controls and play
    // a broken link. A result of 0 means the packet did not go out.
    int Send(const uint8_t* d, uint32_t len)
    {
        // A task control is exactly 26 bytes of type 3, sub type 116, with the other user at
        // offset 9, the task id at 13 and the code at 17. The length test comes first, so the
        // reads stay inside the packet. Recording comes before the linkUp test, so controls tried
        // on a dead link are listed too.
        if (len == 26 && d[1] == 3 && d[2] == 116) {
            std::lock_guard<std::mutex> lock(mutex);
            ctrls.push_back({ReadU32(d + 9), ReadU32(d + 13), d[17]});
        }
        // A dead link swallows everything, controls included, until a test raises linkUp again.
        if (!linkUp) return 0;
        // Counts data blocks (sub type 118) only while dropAfter is 0 or more, because the
        // increment is reached last. With dropAfter at 150, blocks 1 to 150 pass; the 151st is
        // lost and takes the link down for every later packet.
        if (len > 2 && d[2] == 118 && dropAfter >= 0 && ++blocksOut > dropAfter) {
            linkUp = false;
            return 0;
        }
        return centre.SendBuf(d, len, 0, 0);
    }
    int SendTransCmd(const uint8_t* d, uint32_t len, uint32_t) override { return Send(d, len); }
    // Bit 0 stays clear, which tells the manager that there is no direct channel.
    int SendTransDataP2P(const uint8_t*, uint32_t, uint32_t) override { return 0; }
    int SendTransData(const uint8_t* d, uint32_t len, uint32_t) override { return Send(d, len); }
    // Copies the bytes because the buffer is valid during the call only. The copy and its note are
    // added under one lock, so buffers[k] and bufferNotes[k] describe the same delivery.
    void OnTransBufferEx(uint32_t user, const uint8_t* b, uint32_t len, uint32_t wParam, uint32_t, uint32_t,
                         uint32_t, uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        buffers.emplace_back(b, b + len);
        bufferNotes.push_back({user, wParam});
    }
    // Path and note are added under one lock, so files[k] and fileNotes[k] belong together. The
    // content stays on disk, where the tests read it.
    void OnTransFile(uint32_t user, const char* name, const char* path, uint32_t length, uint32_t, uint32_t,
                     uint32_t, uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        files.emplace_back(path);
        fileNotes.push_back({user, name, length});
    }
    // Answers 1 (gone) for the scripted user and 2 for anyone else. The default of 0 matches none
    // of the users the tests create.
    uint32_t GetUserOnlineStatus(uint32_t user) override { return user == offlineUser ? 1 : 2; }

    // Takes the lock because the test thread polls this while deliveries may be appended.
    size_t Buffers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return buffers.size();
    }
    size_t Files()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return files.size();
    }

    CProtocolCenter& centre;
    // Atomic like the next three fields, because tests change or read them while the manager's
    // threads are sending and asking for user states.
    std::atomic<bool> linkUp{true};
    std::atomic<int> dropAfter{-1};
    std::atomic<int> blocksOut{0};
    std::atomic<uint32_t> offlineUser{0};  // scripted: this user is gone
    // Guards the two delivery lists, their notes and ctrls; tests that read those vectors directly
    // must hold it.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<std::string> files;
    struct BufferNote {
        uint32_t user, wParam;
    };
    struct FileNote {
        uint32_t user;
        std::string name;
        uint32_t length;
    };
    std::vector<BufferNote> bufferNotes;
    std::vector<FileNote> fileNotes;
    struct Ctrl {
        uint32_t to, task;
        uint8_t code;
    };
    std::vector<Ctrl> ctrls;  // every control sent
    // The control codes sent to the user for the task.
    std::vector<uint8_t> CtrlsFor(uint32_t to, uint32_t task)
    {
        // Codes come out in sending order with repeats kept, so a test can compare the whole
        // vector and notice an extra answer as well as a missing one.
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint8_t> out;
        for (const Ctrl& c : ctrls)
            if (c.to == to && c.task == task) out.push_back(c.code);
        return out;
    }
};

// One complete client in this process: event engine, network centre, protocol centre, host and
// transfer manager. Received bytes go from the engine through the centre to the manager, and its
// packets go back through host and centre to the network. Later members refer to earlier ones, so
// the declaration order matters, and the event handler captures this, so the object must stay
// where it was built.
struct Client {
    Client(uint32_t userId, const std::string& folder)
    {
        peers.localUserId = userId;
        room.InitTables(4);
        // Both users get their seats in every client's room table, whichever of them the client
        // itself is.
        room.SetSiteUser(1001, 0);
        room.SetSiteUser(2002, 1);
        subs.SetDebugInfo(&log.log);
        net.SetEventEngine(&engine);
        net.SetLocalBindAddr(kLoopback);
        mgr.SetLocalUserId(userId);
        mgr.SetTransFolder(folder.c_str());
        ProtocolCenterLinks links = pctest::RecordingClientLinks(peers, sender, room, extra, subs, log.log);
        // Hooks the manager into the protocol centre, which gets the received bytes; this must be
        // in place before SetLinks hands the links over.
        links.transfer = &mgr;
        centre.SetLinks(links);
        // Drives the protocol from network events: received bytes go into the centre, a successful
        // connect (p1 is 1) starts the handshake, and a closed link ends all tasks if the test
        // asked for that.
        engine.onEvent = [this](const nettest::Event& e) {
            if (e.kind == CONTROL_EVENT_RECVDATA)
                centre.OnReceiveDataEvent(e.data.data(), static_cast<uint32_t>(e.data.size()));
            else if (e.kind == CONTROL_EVENT_LINKCONNECT && e.p1 == 1)
                centre.SendConnectRequest(HELLO_VALUE, 0, nullptr);
            else if (e.kind == CONTROL_EVENT_LINKCLOSE && cancelOnClose)
                mgr.CancelUserTasks(kNoUser);  // as the control centre does when its server link goes
        };
        // Started last, when the user, the folder, the links and the event handler are all set.
        mgr.Start();
    }
    ~Client()
    {
        // The manager stops first, since its work sends through host, centre and network; then the
        // network, then the engine that delivers events into this object. Members are destroyed
        // only after all three have stopped.
        mgr.Stop();
        net.StopNetworkEngine();
        engine.StopAsyncEngine();
    }
    // True means only that the engine started and the socket was created. The handshake ends
    // later, so callers also wait for the OnConnect(0) call on peers.
    bool Connect(uint16_t port)
    {
        if (net.StartNetworkEngine() != 1) return false;
        return net.CreateSocket(kLoopback, port, NET_KIND_SERVER_LINK, kNoUser, 0, 0, 0, nullptr, nullptr) == 1;
    }

    pctest::CapturingLog log;
    pctest::CRecordingPeers peers;
    nettest::CRecordingEngine engine;
    CNetworkCenter net;
    CNetworkCenterSender sender{net};
    CRoomStatus room;
    CUserExtraInfoMgr extra;
    CSubscriptHelper subs;
    CProtocolCenter centre;
    Host host{centre};
    CBufferTransMgr mgr{&host};
    // Off by default, so a closed link leaves the tasks alone; a test sets it before the link can
    // close.
    std::atomic<bool> cancelOnClose{false};
};

// Waits up to 20 s for the server to have opened TCP link number n, counted from 0 in trace order,
// and returns its id, or 0 on timeout. Closed links still count: with two links opened so far, n =
// 1 gives the second, even if the first is gone.
int TcpLink(VideoServer& server, size_t n)
{
    int id = 0;
    // The counter k restarts on every look at the trace, and k++ is reached only for opened TCP
    // links, so other entries do not shift the numbering.
    server.waitForTrace(
        [&](const std::vector<TraceEntry>& t) {
            size_t k = 0;
            for (const auto& e : t)
                if (e.kind == TraceEntry::Kind::LinkOpened && e.transport == videoserver::Transport::Tcp &&
                    k++ == n) {
                    id = e.linkId;
                    return true;
                }
            return false;
        },
        20s);
    return id;
}

// Number of packets of type 3 with this sub type that the server recorded at depth 0 from the
// link. Tests take it before and after a step and compare the difference.
size_t CountFrom(VideoServer& server, int link, uint8_t sub)
{
    size_t n = 0;
    for (const auto& e : server.trace())
        n += e.kind == TraceEntry::Kind::Packet && e.linkId == link && e.type == 3 && e.subType == sub && e.depth == 0;
    return n;
}

// Block indexes of the data blocks the link sent, in order.
std::vector<uint32_t> BlockIndexes(VideoServer& server, int link)
{
    // The block index is the four bytes at offset 17, so a packet needs at least 21 bytes before
    // it can be read. Repeated blocks stay in the list.
    std::vector<uint32_t> out;
    for (const auto& e : server.trace())
        if (e.kind == TraceEntry::Kind::Packet && e.linkId == link && e.type == 3 && e.subType == 118 &&
            e.depth == 0 && e.bytes.size() >= 21)
            out.push_back(ReadU32(e.bytes.data() + 17));
    return out;
}

// Polls every 5 ms and returns false on timeout without failing the test itself, so callers wrap
// it in an assertion when the result matters. The predicate runs many times and must bear that.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 60s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
}

// Like WaitUntil with a limit of 120 s, but it also reports the target's link as ready every 5 ms.
// This lets the sender push blocks in bursts instead of waiting for its own timer, so tests that
// need plain pacing use WaitUntil.
bool PumpUntil(Client& sender, uint32_t target, const std::function<bool()>& pred)
{
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        sender.mgr.OnUserLinkReady(target);
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Sends a small buffer, then a file whose sender goes silent after 150 blocks, then the same file
// again. The second run must take up the receiver's resume record and send only blocks 150 to 399.
TEST(TransferLoopback, BufferAndFileThroughTheServerAndAResume)
{
    auto handshake = std::make_shared<HandshakeStage>();
    auto relay = std::make_shared<RelayStage>();
    videoserver::Options o;
    o.idleTimeout = 120s;
    VideoServer server(o);
    server.addStage(handshake);
    server.addStage(relay);
    ASSERT_TRUE(server.start());
    TempFolder dirA, dirB;
    Client a(1001, dirA.path), b(2002, dirB.path);
    ASSERT_TRUE(a.Connect(server.tcpPort()));
    ASSERT_TRUE(a.peers.waitForCall("OnConnect(0)"));
    // A is fully connected before B starts, so TCP link 0 is A's and link 1 is B's.
    const int linkA = TcpLink(server, 0);
    ASSERT_TRUE(b.Connect(server.tcpPort()));
    ASSERT_TRUE(b.peers.waitForCall("OnConnect(0)"));
    TcpLink(server, 1);
    // Both links are bound to their users in the same room before the first transfer, since the
    // relay passes packets on between bound users.
    relay->bind(linkA, 1001, 7);
    relay->bind(TcpLink(server, 1), 2002, 7);

    // A buffer of three blocks.
    const std::vector<uint8_t> buffer = Pattern(2801, 4);
    // 2801 bytes are 2 * 1400 + 1, so the third block carries a single byte.
    uint32_t id = 0;
    ASSERT_EQ(a.mgr.TransBufferEx(2002, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, &id), 0);
    ASSERT_TRUE(PumpUntil(a, 2002, [&] { return b.host.Buffers() == 1; }));
    {
        std::lock_guard<std::mutex> lock(b.host.mutex);
        EXPECT_EQ(b.host.buffers[0], buffer);
    }

    // A file of 400 blocks; A's sends stop after 150 blocks, as when its link
    // goes; both control centres then end their tasks.
    const std::vector<uint8_t> data = Pattern(1400 * 400 - 11, 8);
    const std::string src = dirA.path + "movie.bin";
    {
        std::ofstream f(src, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // Blocks sent so far, taken as the base so that the file's blocks can be counted apart from
    // the buffer's.
    const size_t bufferBlocks = CountFrom(server, linkA, 118);
    EXPECT_EQ(bufferBlocks, 3u);
    // Armed only after the buffer has gone; until now dropAfter was -1 and blocksOut stayed at 0,
    // so the file gets exactly 150 blocks through. That is above the 100 stored blocks a resume
    // record needs.
    a.host.dropAfter = 150;
    ASSERT_EQ(a.mgr.TransFile(2002, src.c_str(), 0, 0, 0, &id), 0);
    // The link goes down at the attempt to send block 151, so all 150 blocks have been handed over
    // by then.
    ASSERT_TRUE(PumpUntil(a, 2002, [&] { return !a.host.linkUp.load(); }));
    // Handing a block to the socket does not mean that the server has read it, so the test waits
    // for the server's own count before looking at B.
    ASSERT_TRUE(PumpUntil(a, 2002, [&] { return CountFrom(server, linkA, 118) >= bufferBlocks + 150; }));
    ASSERT_TRUE(PumpUntil(a, 2002, [&] {  // the relayed blocks reach B
        // The receiver files the task under the sending user and the sender's task id, hence 1001
        // here.
        sp<CBufferTransTask> t = b.mgr.FindTask(1001, id);
        if (t == nullptr) return false;
        // The task's own lock is needed because its block count changes while blocks arrive.
        std::lock_guard<std::recursive_mutex> lock(t->m_mutex);
        return t->m_doneBlocks == 150;
    }));
    // A's link is still down, so nothing A sends now can reach B; each manager has to be told
    // separately.
    a.mgr.CancelUserTasks(kNoUser);
    b.mgr.CancelUserTasks(kNoUser);
    ASSERT_TRUE(PumpUntil(a, 2002, [&] { return a.mgr.TaskCount() == 0 && b.mgr.TaskCount() == 0; }));
    // A task leaves the map before its release writes the record.
    WaitUntil([&] { return dirB.Names().size() == 2; }, 10s);
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"movie.bin.cfg", "movie.bin.tmp"}));
    // Everything in the trace from this position on belongs to the second run.
    const size_t firstRun = CountFrom(server, linkA, 118);
    EXPECT_EQ(firstRun - bufferBlocks, 150u);

    // Disarmed before the link is raised: blocksOut is already past 150, so with dropAfter still
    // set the next block would take the link down again.
    a.host.dropAfter = -1;
    a.host.linkUp = true;
    ASSERT_EQ(a.mgr.TransFile(2002, src.c_str(), 0, 0, 0, &id), 0);
    ASSERT_TRUE(PumpUntil(a, 2002, [&] { return b.host.Files() == 1; }));
    // Only the 250 missing blocks went again (one twice only when a loaded
    // worker had to drop it).
    const std::vector<uint32_t> all = BlockIndexes(server, linkA);
    // 400 - 150 leaves 250 blocks. A lower bound is used because a block may cross twice.
    ASSERT_GE(all.size(), firstRun + 250);
    std::vector<bool> again(400, false);
    // Starts behind the 3 buffer blocks and the 150 blocks of the first run. An index below 150
    // here would mean that the record was ignored.
    for (size_t i = firstRun; i < all.size(); ++i) {
        ASSERT_LT(all[i], 400u);
        EXPECT_GE(all[i], 150u);
        again[all[i]] = true;
    }
    for (uint32_t i = 150; i < 400; ++i) EXPECT_TRUE(again[i]) << i;
    {
        std::lock_guard<std::mutex> lock(b.host.mutex);
        EXPECT_EQ(b.host.files[0], dirB.path + "movie.bin");
    }
    EXPECT_EQ(ReadAll(dirB.path + "movie.bin"), data);
    // Once the file is complete, neither the record nor the temporary file may remain.
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"movie.bin"}));
}


// ---------------------------------------------------------------------------
// A server, clients that come and go, the relay's record of data blocks.
// ---------------------------------------------------------------------------

// The clock of the clients: real time plus an offset a test pushes forward.
std::atomic<uint32_t> g_offset{0};
// Fixed starting point of ShiftedNow, so the ticks stay small and grow with real time.
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();
// Milliseconds since g_start plus the pushed offset. The added 1 keeps the very first tick from
// being 0.
uint32_t ShiftedNow()
{
    return 1 + g_offset.load() +
           static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - g_start).count());
}
// Installs the shifted clock for its lifetime. Declare it before the clients, so that it is
// destroyed after them and their threads do not see the clock jump back.
struct ShiftedClock {
    ShiftedClock() { SetTickCountOverride(&ShiftedNow); }
    ~ShiftedClock() { SetTickCountOverride(nullptr); }
};

// Digest as 64 lower-case hex characters, so that a mismatch prints two short strings instead of
// whole files.
std::string Sha256(const std::vector<uint8_t>& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr), 1);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Two characters per byte, high half first: 0xA7 gives "a7".
    for (unsigned int i = 0; i < n; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
    return out;
}

std::string Sha256File(const std::string& path) { return Sha256(ReadAll(path)); }

// Replaces an existing file; an empty vector leaves a file of length 0. The stream closes on
// return, so the content can be read back at once.
void WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}


// The running server with its handshake and relay stages, plus helpers that join clients and read
// the server's records. Tests declare it before their clients, so the clients are destroyed while
// the server still runs. The result of the start is kept in started, which each test checks first.
class Rig {
public:
    Rig()
    {
        // Longer than the longest single wait of these tests (150 s), so a quiet link is not taken
        // for an idle one meanwhile.
        o.idleTimeout = 300s;
        server = std::make_unique<VideoServer>(o);
        server->addStage(handshake);
        server->addStage(relay);
        started = server->start();
    }
    ~Rig() { server->stop(); }

    // A client of the user, its link bound to the user in room 7; the
    // server's link id in *link.
    std::unique_ptr<Client> Join(uint32_t user, const std::string& folder, int* link = nullptr)
    {
        // Returns null if connecting or finding the link failed; *link is then 0 and the client is
        // destroyed here.
        auto c = std::make_unique<Client>(user, folder);
        const int id = ConnectAndBind(*c, user);
        if (link) *link = id;
        return id ? std::move(c) : nullptr;
    }
    // Connects the client, finds its link on the server and binds it. The links opened so far give
    // the new link's number: with only A joined, before is 1 and TcpLink picks the second. Clients
    // must therefore join one at a time, or two could be given each other's link. Returns 0 on
    // failure.
    int ConnectAndBind(Client& c, uint32_t user)
    {
        size_t before = 0;
        for (const auto& e : server->trace())
            before += e.kind == TraceEntry::Kind::LinkOpened && e.transport == videoserver::Transport::Tcp;
        if (!c.Connect(server->tcpPort()) || !c.peers.waitForCall("OnConnect(0)")) return 0;
        const int id = TcpLink(*server, before);
        if (id) relay->bind(id, user, 7);
        return id;
    }
    bool LinkClosed(int link)
    {
        for (const auto& e : server->trace())
            if (e.kind == TraceEntry::Kind::LinkClosed && e.linkId == link) return true;
        return false;
    }
    // Block indexes relayed for the task, in order.
    std::vector<uint32_t> Indexes(uint32_t source, uint32_t task)
    {
        // Filtered by source and task together, because a task is identified by its sending user
        // and that user's id for it. Blocks relayed twice appear twice.
        std::vector<uint32_t> out;
        for (const auto& b : relay->relayedBlocks())
            if (b.sourceUserId == source && b.taskId == task) out.push_back(b.index);
        return out;
    }

    videoserver::Options o;
    std::shared_ptr<HandshakeStage> handshake = std::make_shared<HandshakeStage>();
    std::shared_ptr<RelayStage> relay = std::make_shared<RelayStage>();
    std::unique_ptr<VideoServer> server;
    bool started = false;
};

// Item 3 of the task query is the state, a 4-byte value. A missing task gives 0, the same as
// TRANS_STATE_NONE, so the result cannot tell the two apart.
uint32_t TaskState(CBufferTransMgr& mgr, uint32_t peer, uint32_t id)
{
    uint32_t st = 0;
    return mgr.QueryTransTaskInfo(peer, id, 3, &st, 4) == 0 ? st : 0;
}

// Blocks stored by the receiver's task, or 0 when there is no such task. The smart pointer keeps
// the task alive here even if the manager drops it meanwhile, and the task's lock covers the read.
uint32_t DoneBlocks(CBufferTransMgr& mgr, uint32_t src, uint32_t id)
{
    sp<CBufferTransTask> t = mgr.FindTask(src, id);
    if (t == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> lock(t->m_mutex);
    return t->m_doneBlocks;
}

// The blocks a resume record holds.
std::vector<bool> HeldBlocks(const std::string& cfgPath, uint32_t blocks)
{
    const std::vector<uint8_t> cfg = ReadAll(cfgPath);
    const std::string text(cfg.begin(), cfg.end());
    std::vector<bool> held(blocks, false);
    // The bitmap follows directly after this 8-byte marker. A record without the marker counts as
    // holding nothing.
    const size_t bits = text.find("block:1\n");
    if (bits == std::string::npos) return held;
    // Eight blocks to a byte, lowest bit first: block 13 is bit 5 of byte 1, at bits + 9. If the
    // bitmap ends early, for instance because the record is still being written, the remaining
    // blocks count as not held.
    for (uint32_t i = 0; i < blocks && bits + 8 + i / 8 < cfg.size(); ++i)
        held[i] = (cfg[bits + 8 + i / 8] >> (i % 8)) & 1;
    return held;
}

size_t Count(const std::vector<bool>& v) { return static_cast<size_t>(std::count(v.begin(), v.end(), true)); }

// Runs six transfers at once, three files and three buffers, with sizes around the block limits.
// Each must arrive whole, and each block must cross the server once. The clock is then pushed
// forward to see that both managers forget finished tasks.
TEST(TransferLoopback, FilesAndBuffersOfEveryShapeArriveWholeAndGoAMinuteAfter)
{
    ShiftedClock clock;
    Rig rig;
    ASSERT_TRUE(rig.started);
    TempFolder dirA, dirB;
    int linkA = 0;
    auto a = rig.Join(1001, dirA.path, &linkA);
    auto b = rig.Join(2002, dirB.path);
    ASSERT_TRUE(a && b);

    // An empty file is refused before anything is sent.
    WriteFile(dirA.path + "empty.bin", {});
    uint32_t id = 0;
    EXPECT_EQ(a->mgr.TransFile(2002, (dirA.path + "empty.bin").c_str(), 0, 0, 0, &id), TRANS_ERR_EMPTY_FILE);
    // The refused file leaves no task behind, so the later task counts start from 0.
    EXPECT_EQ(a->mgr.TaskCount(), 0u);

    struct Case {
        bool file;
        size_t size;
    };
    // Block counts are 1, 1, 2 for the files and 1, 3, 188 for the buffers: 256 KiB is 187 * 1400
    // + 344. So the list covers a single byte, an exact block and one byte beyond it.
    const Case cases[] = {{true, 1}, {true, 1400}, {true, 1401}, {false, 1}, {false, 2801}, {false, 256 * 1024}};
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < std::size(cases); ++i) {
        data.push_back(Pattern(cases[i].size, static_cast<uint32_t>(20 + i)));
        if (cases[i].file) {
            // The case number travels with the transfer, in the file name here and in wParam for a
            // buffer, because the six may finish in any order.
            const std::string path = dirA.path + "f" + std::to_string(i) + ".bin";
            WriteFile(path, data.back());
            ASSERT_EQ(a->mgr.TransFile(2002, path.c_str(), 0, 0, 0, &id), 0) << i;
        } else {
            ASSERT_EQ(a->mgr.TransBufferEx(2002, data.back().data(), static_cast<uint32_t>(data.back().size()),
                                           static_cast<uint32_t>(i), 0, &id), 0) << i;
        }
        ids.push_back(id);
    }
    ASSERT_TRUE(WaitUntil([&] { return b->host.Files() == 3 && b->host.Buffers() == 3; }));
    {
        std::lock_guard<std::mutex> lock(b->host.mutex);
        for (size_t k = 0; k < b->host.fileNotes.size(); ++k) {
            const auto& note = b->host.fileNotes[k];
            // Reads the case number back from the name: "f2.bin" gives 2. This works for single
            // digits only; an odd character gives an index that the next check stops.
            const size_t i = static_cast<size_t>(note.name[1] - '0');
            ASSERT_LT(i, std::size(cases));
            EXPECT_EQ(note.user, 1001u);
            EXPECT_EQ(note.length, cases[i].size);
            EXPECT_EQ(b->host.files[k], dirB.path + note.name);
            EXPECT_EQ(Sha256File(b->host.files[k]), Sha256(data[i])) << cases[i].size;
        }
        for (size_t k = 0; k < b->host.bufferNotes.size(); ++k) {
            const size_t i = b->host.bufferNotes[k].wParam;
            ASSERT_LT(i, std::size(cases));
            EXPECT_FALSE(cases[i].file);
            EXPECT_EQ(b->host.bufferNotes[k].user, 1001u);
            EXPECT_EQ(Sha256(b->host.buffers[k]), Sha256(data[i])) << cases[i].size;
        }
    }
    // Every block once, in its task (nothing was lost on the way).
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(rig.Indexes(1001, ids[i]).size(), TransBlockCount(cases[i].size)) << i;
    // Buffers leave nothing on disk, and the files leave neither records nor temporary files.
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"f0.bin", "f1.bin", "f2.bin"}));
    // The sender learns of the finish from the receiver's control, which may come after the
    // delivery, so this needs a wait. All six must be finished before the clock moves.
    for (size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(WaitUntil([&] { return TaskState(a->mgr, 2002, ids[i]) == TRANS_STATE_FINISHED; })) << i;

    // A minute after their last activity both sides' tasks are gone.
    EXPECT_EQ(a->mgr.TaskCount(), std::size(cases));
    EXPECT_EQ(b->mgr.TaskCount(), std::size(cases));
    // 61 s puts every task just over the minute without waiting for it. The managers see the jump
    // the next time they read the clock.
    g_offset += 61000;
    ASSERT_TRUE(WaitUntil([&] { return a->mgr.TaskCount() == 0 && b->mgr.TaskCount() == 0; }));
    int pct = 0;
    for (uint32_t t : ids) {
        // Each side names the task by its peer: the sender asks with 2002, the receiver with 1001.
        EXPECT_EQ(a->mgr.QueryTransTaskInfo(2002, t, 1, &pct, 4), TRANS_ERR_NO_TASK);
        EXPECT_EQ(b->mgr.QueryTransTaskInfo(1001, t, 1, &pct, 4), TRANS_ERR_NO_TASK);
        EXPECT_EQ(a->mgr.CancelTransTask(2002, t), TRANS_ERR_NO_TASK);
    }
    // The empty file never produced a request.
    EXPECT_EQ(CountFrom(*rig.server, linkA, 117), 3u);
}

// Paced by the manager's timer alone (no link bursts through the server),
// from the start rate up.
TEST(TransferLoopback, AFourMebibyteFileIsPacedUpFromTheStartRate)
{
    Rig rig;
    ASSERT_TRUE(rig.started);
    TempFolder dirA, dirB;
    auto a = rig.Join(1001, dirA.path);
    auto b = rig.Join(2002, dirB.path);
    ASSERT_TRUE(a && b);
    // 4194304 bytes make 2996 blocks, the last of 1304 bytes.
    const std::vector<uint8_t> data = Pattern(4u << 20, 31);
    WriteFile(dirA.path + "four.bin", data);
    uint32_t id = 0;
    ASSERT_EQ(a->mgr.TransFile(2002, (dirA.path + "four.bin").c_str(), 0, 0, 0, &id), 0);
    // Needs more than the default 60 s: at the start rate alone the data would take about 67 s
    // (4194304 * 8 / 500000).
    ASSERT_TRUE(WaitUntil([&] { return b->host.Files() == 1; }, 150s));
    EXPECT_EQ(Sha256File(dirB.path + "four.bin"), Sha256(data));
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"four.bin"}));
    // A lower bound only, since a block may be sent again on the way.
    EXPECT_GE(rig.Indexes(1001, id).size(), TransBlockCount(data.size()));
}

// The server closes B's link in the middle of a file, and B's manager ends its tasks as the
// control centre would. A new client of the same user with the same folder then receives the file
// again. What the first record holds must not cross the server a second time.
TEST(TransferLoopback, TheReceiversLinkDroppedByTheServerResumesWithTheMissingBlocksOnly)
{
    Rig rig;
    ASSERT_TRUE(rig.started);
    TempFolder dirA, dirB;
    int linkB = 0;
    auto a = rig.Join(1001, dirA.path);
    auto b = rig.Join(2002, dirB.path, &linkB);
    ASSERT_TRUE(a && b);
    // Set before the transfer starts, so the closed link below ends B's tasks without a call from
    // the test.
    b->cancelOnClose = true;
    constexpr uint32_t kBlocks = 400;
    const std::vector<uint8_t> data = Pattern(1400 * kBlocks - 99, 41);
    const std::string src = dirA.path + "movie.bin";
    WriteFile(src, data);
    uint32_t id = 0;
    ASSERT_EQ(a->mgr.TransFile(2002, src.c_str(), 0, 0, 0, &id), 0);
    // Paced only (no link bursts), so that no block is lost on the way and
    // the record holds the first blocks without a gap.
    ASSERT_TRUE(WaitUntil([&] { return DoneBlocks(b->mgr, 1001, id) >= 110; }));
    // B has stored at least 110 blocks, ten more than a record needs, so ending the task now
    // leaves a record.
    ASSERT_TRUE(rig.server->closeLink(linkB));
    ASSERT_TRUE(WaitUntil([&] { return b->mgr.TaskCount() == 0; }));
    // A task leaves the map before its release writes the record; the file may be there
    // before its blocks are.
    WaitUntil([&] { return dirB.Names().size() == 2 && Count(HeldBlocks(dirB.path + "movie.bin.cfg", kBlocks)) >= 100; },
              10s);
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"movie.bin.cfg", "movie.bin.tmp"}));
    const std::vector<bool> held = HeldBlocks(dirB.path + "movie.bin.cfg", kBlocks);
    EXPECT_GE(Count(held), 100u);
    // As many leading bits must be set as there are held blocks: with 112 held, these are blocks 0
    // to 111, so there is no gap.
    for (uint32_t i = 0; i < Count(held); ++i) EXPECT_TRUE(held[i]) << i;
    // The sender's control centre ends the tasks of the user who left.
    a->mgr.CancelUserTasks(2002);
    ASSERT_TRUE(WaitUntil([&] { return a->mgr.TaskCount() == 0; }));
    // The old client goes completely before its successor opens the same folder.
    b.reset();

    // The new manager knows nothing of the first run, so it can resume only from the files in the
    // folder.
    b = rig.Join(2002, dirB.path);
    ASSERT_TRUE(b);
    uint32_t id2 = 0;
    ASSERT_EQ(a->mgr.TransFile(2002, src.c_str(), 0, 0, 0, &id2), 0);
    // The ids must differ, or Indexes would mix the blocks of both runs.
    ASSERT_NE(id2, id);
    // Bursts are fine now, since the order in which the missing blocks arrive no longer matters.
    ASSERT_TRUE(PumpUntil(*a, 2002, [&] { return b->host.Files() == 1; }));
    EXPECT_EQ(Sha256File(dirB.path + "movie.bin"), Sha256(data));
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"movie.bin"}));
    // The second time only blocks the record did not hold crossed the server,
    // every one of them.
    std::vector<bool> again(kBlocks, false);
    for (uint32_t i : rig.Indexes(1001, id2)) {
        ASSERT_LT(i, kBlocks);
        EXPECT_FALSE(held[i]) << i;
        again[i] = true;
    }
    // Record and second run together must cover the whole file.
    for (uint32_t i = 0; i < kBlocks; ++i) EXPECT_TRUE(held[i] || again[i]) << i;
}

// Here the sender vanishes while the receiver keeps its link. B's task must notice this by itself,
// go offline and keep a record, from which the next offer by a new sender client resumes.
TEST(TransferLoopback, TheSendersLinkDroppedLeavesTheReceiverOfflineWithItsRecordAndAResume)
{
    Rig rig;
    ASSERT_TRUE(rig.started);
    TempFolder dirA, dirB;
    int linkA = 0;
    auto a = rig.Join(1001, dirA.path, &linkA);
    auto b = rig.Join(2002, dirB.path);
    ASSERT_TRUE(a && b);
    constexpr uint32_t kBlocks = 400;
    const std::vector<uint8_t> data = Pattern(1400 * kBlocks - 5, 43);
    const std::string src = dirA.path + "clip.bin";
    WriteFile(src, data);
    uint32_t id = 0;
    ASSERT_EQ(a->mgr.TransFile(2002, src.c_str(), 0, 0, 0, &id), 0);
    ASSERT_TRUE(WaitUntil([&] { return DoneBlocks(b->mgr, 1001, id) >= 110; }));
    ASSERT_TRUE(rig.server->closeLink(linkA));
    // A's client is destroyed, so nothing can resend or cancel the task. B's own link stays up,
    // and B learns that A is gone only from the host's answer about its status.
    a.reset();
    // The sender is gone: after the silence the receiver's task is offline
    // and keeps its record.
    b->host.offlineUser = 1001;
    ASSERT_TRUE(WaitUntil([&] { return TaskState(b->mgr, 1001, id) == TRANS_STATE_OFFLINE; }));
    // Checked without a wait: once the task reads as offline, its record has to be on disk.
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"clip.bin.cfg", "clip.bin.tmp"}));
    const std::vector<bool> held = HeldBlocks(dirB.path + "clip.bin.cfg", kBlocks);
    EXPECT_GE(Count(held), 100u);
    for (uint32_t i = 0; i < Count(held); ++i) EXPECT_TRUE(held[i]) << i;
    // A partly received file must not be reported as delivered.
    EXPECT_EQ(b->host.Files(), 0u);

    // The sender comes back and offers the file again.
    b->host.offlineUser = 0;
    // A new client with a new manager, so the sender's side remembers nothing of the first offer.
    a = rig.Join(1001, dirA.path);
    ASSERT_TRUE(a);
    uint32_t id2 = 0;
    ASSERT_EQ(a->mgr.TransFile(2002, src.c_str(), 0, 0, 0, &id2), 0);
    ASSERT_TRUE(PumpUntil(*a, 2002, [&] { return b->host.Files() == 1; }));
    EXPECT_EQ(Sha256File(dirB.path + "clip.bin"), Sha256(data));
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"clip.bin"}));
    for (uint32_t i : rig.Indexes(1001, id2)) {
        ASSERT_LT(i, kBlocks);
        EXPECT_FALSE(held[i]) << i;
    }
}

// The receiver in a child process, killed: it leaves a temporary file and no
// record, and the next offer starts from block 0 beside that file.
TEST(TransferLoopback, AKilledReceiverLeavesNoRecordAndTheNextOfferStartsAtZero)
{
    TempFolder dirA, dirB;
    // One pipe takes the server's port to the child, the other brings back one byte that says
    // whether the child connected.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    // Forked before this test starts any thread.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each process closes the ends it does not use; otherwise a read would not see the end of
        // the pipe when the other process dies.
        close(toChild[1]);
        close(fromChild[0]);
        uint16_t port = 0;
        // The child waits here because it was forked before the server existed. If the parent
        // gives up, the read ends short and the child leaves. _exit skips the exit handlers copied
        // from the test program.
        if (read(toChild[0], &port, sizeof(port)) != sizeof(port)) _exit(2);
        {
            auto c = std::make_unique<Client>(2002, dirB.path);
            const char ok = c->Connect(port) && c->peers.waitForCall("OnConnect(0)") ? 1 : 0;
            if (write(fromChild[1], &ok, 1) != 1 || !ok) _exit(3);
            // The client's own threads do the receiving; this thread only sleeps until the kill,
            // so the client's destructor does not run.
            for (;;) pause();
        }
    }
    close(toChild[0]);
    close(fromChild[1]);
    // Ends and collects the child when a failed ASSERT leaves the test early. After the planned
    // kill, pid is set to 0, because the number may by then belong to another process.
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{child};

    Rig rig;
    ASSERT_TRUE(rig.started);
    auto a = rig.Join(1001, dirA.path);
    ASSERT_TRUE(a);
    // Counts links as ConnectAndBind does, by hand because the client lives in the other process.
    // This must happen before the port is sent, or the child's link could already be in the count.
    size_t before = 0;
    for (const auto& e : rig.server->trace())
        before += e.kind == TraceEntry::Kind::LinkOpened && e.transport == videoserver::Transport::Tcp;
    const uint16_t port = rig.server->tcpPort();
    ASSERT_EQ(write(toChild[1], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
    char ok = 0;
    // Blocks until the child has connected; if the child dies first, the read returns 0 and the
    // test fails instead of hanging.
    ASSERT_EQ(read(fromChild[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    const int childLink = TcpLink(*rig.server, before);
    ASSERT_NE(childLink, 0);
    rig.relay->bind(childLink, 2002, 7);

    constexpr uint32_t kBlocks = 400;
    const std::vector<uint8_t> data = Pattern(1400 * kBlocks - 700, 47);
    const std::string src = dirA.path + "song.bin";
    WriteFile(src, data);
    uint32_t id = 0;
    ASSERT_EQ(a->mgr.TransFile(2002, src.c_str(), 0, 0, 0, &id), 0);
    // The child has asked for more blocks than a record needs.
    ASSERT_TRUE(WaitUntil([&] { return rig.relay->transferBlocks(1001, id) >= 150; }));
    // SIGKILL cannot be caught, so no task is released in the child and no record is written,
    // although more than 100 blocks were relayed.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    reaper.pid = 0;
    close(toChild[1]);
    close(fromChild[0]);
    // Waits until the server has seen the old link close before the same user joins again.
    ASSERT_TRUE(WaitUntil([&] { return rig.LinkClosed(childLink); }));
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"song.bin.tmp"}));
    a->mgr.CancelUserTasks(2002);
    ASSERT_TRUE(WaitUntil([&] { return a->mgr.TaskCount() == 0; }));

    auto b = rig.Join(2002, dirB.path);
    ASSERT_TRUE(b);
    uint32_t id2 = 0;
    ASSERT_EQ(a->mgr.TransFile(2002, src.c_str(), 0, 0, 0, &id2), 0);
    ASSERT_TRUE(PumpUntil(*a, 2002, [&] { return b->host.Files() == 1; }));
    EXPECT_EQ(Sha256File(dirB.path + "song.bin"), Sha256(data));
    // The file left by the killed process is neither taken up nor deleted; it stays beside the
    // finished one.
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"song.bin", "song.bin.tmp"}));
    const std::vector<uint32_t> again = rig.Indexes(1001, id2);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front(), 0u);
    // Repeated blocks are allowed, so this checks that each of the 400 indexes was seen at least
    // once.
    std::vector<bool> seen(kBlocks, false);
    for (uint32_t i : again)
        if (i < kBlocks) seen[i] = true;
    EXPECT_EQ(Count(seen), kBlocks);
}

// Data bytes of the relayed blocks of the tasks in [from, to).
uint64_t BytesIn(const std::vector<videoserver::RelayedBlock>& blocks, const std::vector<uint32_t>& tasks,
                 std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    // Each relayed packet has 28 bytes before its data, so a full one of 1428 counts as 1400. The
    // time range includes from and excludes to.
    uint64_t n = 0;
    for (const auto& b : blocks)
        if (std::find(tasks.begin(), tasks.end(), b.taskId) != tasks.end() && b.at >= from && b.at < to)
            n += b.bytes - 28;
    return n;
}

// The most data bytes of the tasks relayed in any 2 s window that starts at
// or after from.
uint64_t MostInTwoSeconds(const std::vector<videoserver::RelayedBlock>& blocks, const std::vector<uint32_t>& tasks,
                          std::chrono::steady_clock::time_point from)
{
    // Trying only windows that begin at a block is enough: any fuller window could be moved
    // forward to its first block without losing one. The cost grows with the square of the number
    // of blocks.
    uint64_t most = 0;
    for (const auto& b : blocks)
        if (b.at >= from) most = std::max(most, BytesIn(blocks, tasks, b.at, b.at + 2s));
    return most;
}

// What a rate allows in 2 s: the pacing spends whole blocks, so the rate in
// blocks a second rounded up, and one burst on top.
uint64_t TwoSecondsAllowed(uint32_t rate)
{
    uint32_t burst = 0, interval = 0;
    CBufferTransTask::BurstForRate(rate, &burst, &interval);
    // 11200 is one block in bits (1400 * 8), and adding 11199 rounds up. For 200000 this gives 18
    // blocks a second, so 2 s allow 36 blocks plus the burst.
    const uint64_t perSecond = (rate + 11199) / 11200;
    return TRANS_BLOCK_SIZE * (2 * perSecond + burst);
}

// Checks the limit against the times at which the server relayed the blocks, first with one task
// and then with two that must share it.
TEST(TransferLoopback, TheRateLimitHoldsInTheServersRecord)
{
    Rig rig;
    ASSERT_TRUE(rig.started);
    TempFolder dirA, dirB;
    auto a = rig.Join(1001, dirA.path);
    auto b = rig.Join(2002, dirB.path);
    ASSERT_TRUE(a && b);
    constexpr uint32_t kLimit = 200000;
    a->mgr.SetRateLimit(kLimit);
    // 1000 blocks are 1.4 million bytes, about 56 s at 200000 bits a second, so both tasks are
    // still running in every measured window.
    const std::vector<uint8_t> data = Pattern(1400 * 1000, 51);
    uint32_t one = 0, two = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(a->mgr.TransBufferEx(2002, data.data(), static_cast<uint32_t>(data.size()), 0, 0, &one), 0);
    std::this_thread::sleep_for(5s);
    // One task, from its first block on.
    auto blocks = rig.relay->relayedBlocks();
    // A lower bound, so that a transfer that hardly moves cannot pass the limit check: 28000
    // bytes, where the limit would allow about 125000 in 5 s.
    EXPECT_GE(BytesIn(blocks, {one}, start, std::chrono::steady_clock::now()), 1400u * 20);
    EXPECT_LE(MostInTwoSeconds(blocks, {one}, start), TwoSecondsAllowed(kLimit));

    // Two tasks: together within the limit from the second's start, each
    // within half of it a second later.
    ASSERT_EQ(a->mgr.TransBufferEx(2002, data.data(), static_cast<uint32_t>(data.size()), 0, 0, &two), 0);
    const auto second = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    blocks = rig.relay->relayedBlocks();
    // Gives the first task one second to come down from the full limit to its half before each is
    // measured alone.
    const auto settled = second + 1s;
    EXPECT_GE(BytesIn(blocks, {two}, settled, std::chrono::steady_clock::now()), 1400u * 10);
    // Doubles the allowance for half the rate instead of using the one for the full rate, because
    // each task may have a burst of its own.
    EXPECT_LE(MostInTwoSeconds(blocks, {one, two}, second), TwoSecondsAllowed(kLimit / 2) * 2);
    for (uint32_t task : {one, two})
        EXPECT_LE(MostInTwoSeconds(blocks, {task}, settled), TwoSecondsAllowed(kLimit / 2)) << task;
    // Success also shows that the task was still there, so the measurement did not run past its
    // end.
    EXPECT_EQ(a->mgr.CancelTransTask(2002, one), 0);
    EXPECT_EQ(a->mgr.CancelTransTask(2002, two), 0);
}


using Bytes = std::vector<uint8_t>;

// Runs a builder and takes its packet.
template <typename Build>
Bytes Built(Build build)
{
    // A builder allocates the packet itself and returns 1 on success. The bytes are copied and the
    // packet goes back through ReleasePackBuf, so tests own plain vectors they can alter.
    uint8_t* p = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(build(&p, &len), 1);
    Bytes v(p, p + len);
    CProtocolBase::ReleasePackBuf(p);
    return v;
}
// The default flags 0x11 are TRANS_FLAG_FILE and TRANS_FLAG_LENGTH64 together.
Bytes FileRequest(uint32_t dst, uint32_t task, const std::string& name, uint64_t length, uint32_t flags = 0x11)
{
    return Built([&](uint8_t** p, uint32_t* n) {
        return CProtocolBase::BuildTransFileRequest(0, dst, task, flags, length, "", 1, name.c_str(), p, n);
    });
}
// The caller gives the block count separately from the length, so that a test can announce a pair
// that does not fit.
Bytes BufferRequest(uint32_t dst, uint32_t task, uint64_t length, uint32_t flags, uint32_t blocks)
{
    return Built([&](uint8_t** p, uint32_t* n) {
        return CProtocolBase::BuildTransBufferRequest(0, dst, task, length, flags, 0, 0, blocks, p, n);
    });
}
// The checksum is computed over the data as given, so a packet altered later is wrong only in the
// part the test changed.
Bytes Block(uint32_t dst, uint32_t task, uint32_t index, const uint8_t* data, uint32_t size)
{
    return Built([&](uint8_t** p, uint32_t* n) {
        return CProtocolBase::BuildTransDataBlock(0, dst, task, index, 1, CalcInternetChecksum(data, size), data, size,
                                                  p, n);
    });
}
Bytes Ctrl(uint32_t other, uint32_t task, uint8_t code, uint32_t p1 = 0, uint32_t p2 = 0)
{
    return Built([&](uint8_t** p, uint32_t* n) {
        return CProtocolBase::BuildTransTaskCtrl(0, other, task, code, p1, p2, p, n);
    });
}
Bytes BlockList(uint32_t sender, uint32_t task, const std::vector<uint32_t>& indexes)
{
    return Built([&](uint8_t** p, uint32_t* n) {
        return CProtocolBase::BuildTransBlockList(0, sender, task, indexes.data(),
                                                  static_cast<uint32_t>(indexes.size()), p, n);
    });
}
// The packet cut (or grown) to n bytes, its header length following.
Bytes Resized(Bytes v, size_t n)
{
    // Adjusting the length field at offset 3 keeps the packet well framed, so that the receiver's
    // transfer code gets to see the cut. n must be at least PACK_HEADER_LEN.
    v.resize(n, 0);
    WriteU16(v.data() + 3, static_cast<uint16_t>(n - PACK_HEADER_LEN));
    return v;
}
// Works on a copy and leaves the packet's size as it is; at + 2 must lie within the packet.
Bytes WithU16(Bytes v, size_t at, uint16_t value)
{
    WriteU16(v.data() + at, value);
    return v;
}

// Goes straight to the protocol centre, past the client's manager and Host::Send, so these packets
// do not appear in the client's own ctrls.
void SendRaw(Client& c, const Bytes& p) { c.centre.SendBuf(p.data(), static_cast<uint32_t>(p.size()), 0, 0); }

// A third user over its own link through the server: whatever it announces,
// sends or steers, the receiver refuses or drops it, nothing lands outside
// the transfer folder, nothing is delivered, and a transfer between the two
// others goes on untouched.
TEST(TransferLoopback, AHostileThirdUserChangesNothing)
{
    Rig rig;
    ASSERT_TRUE(rig.started);
    TempFolder dirA, dirC, sandbox;
    // The receiver's folder lies inside the sandbox, so a file written through "../x" would land
    // in the sandbox and be found by the walk at the end.
    const std::string inbox = sandbox.path + "in/";
    ASSERT_TRUE(std::filesystem::create_directory(inbox));
    auto a = rig.Join(1001, dirA.path);
    auto b = rig.Join(2002, inbox);
    auto c = rig.Join(3003, dirC.path);
    ASSERT_TRUE(a && b && c);

    // A sends B a buffer of 200 blocks meanwhile.
    const Bytes buffer = Pattern(1400 * 200 - 3, 61);
    uint32_t t = 0;
    ASSERT_EQ(a->mgr.TransBufferEx(2002, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, &t), 0);
    // The forged controls should meet a running task, so the test waits until the transfer is
    // under way.
    ASSERT_TRUE(WaitUntil([&] { return TaskState(a->mgr, 2002, t) == TRANS_STATE_TRANSFERRING; }));
    // C steers A's task as if it were its target, and B's as if it were its
    // source; a whole range from C would send every block again.
    for (uint8_t code : {TRANS_CTRL_FINISHED, TRANS_CTRL_REFUSED, TRANS_CTRL_STOPPED, TRANS_CTRL_ACCEPTED})
        SendRaw(*c, Ctrl(1001, t, code));
    SendRaw(*c, Ctrl(1001, t, TRANS_CTRL_REPORT, 1, 199));
    SendRaw(*c, Ctrl(1001, t, TRANS_CTRL_RANGE, 0, 199));
    SendRaw(*c, BlockList(1001, t, {0, 1, 2, 3}));
    SendRaw(*c, Resized(BlockList(1001, t, {0, 1}), 19 + 4 * 2));
    SendRaw(*c, WithU16(BlockList(1001, t, {0, 1}), 17, 10));  // count past the packet
    // These two pose as the source: B has a task with this id, but from 1001, not from 3003.
    SendRaw(*c, Ctrl(2002, t, TRANS_CTRL_CANCELLED));
    SendRaw(*c, Ctrl(2002, t, TRANS_CTRL_SENT_ALL));
    // B, the target, asks for a range that never ends and one backwards:
    // clamped to the last block, dropped.
    SendRaw(*b, Ctrl(1001, t, TRANS_CTRL_RANGE, 199, 0xFFFFFFFFu));
    SendRaw(*b, Ctrl(1001, t, TRANS_CTRL_RANGE, 5, 2));

    // Requests from C to B: refused (code 5) or dropped (no answer).
    struct Case {
        const char* what;
        Bytes pack;
        uint8_t answer;  // 0: dropped
    };
    // Each request gets its own id from 101 on, so its answer can be looked up alone. The entries
    // of the braced list are evaluated left to right, which makes the ids predictable, and 77 for
    // the good task stays free.
    uint32_t task = 100;
    // Readable requests with a bad name, length or count are refused; packets that are cut short,
    // contradict their own size or address everyone get no answer. Each entry breaks one thing:
    // 2801 bytes need 3 blocks, not 2, while the buffer above the bound carries its matching
    // count, so that only its length is wrong.
    std::vector<Case> cases = {
        {"empty name", FileRequest(2002, ++task, "", 10), TRANS_CTRL_REFUSED},
        {"255-byte name", FileRequest(2002, ++task, std::string(255, 'n'), 10), TRANS_CTRL_REFUSED},
        {"name length past the packet", WithU16(FileRequest(2002, ++task, "abc", 10), 62, 200), 0},
        {"../x", FileRequest(2002, ++task, "../x", 10), TRANS_CTRL_REFUSED},
        {"a/b", FileRequest(2002, ++task, "a/b", 10), TRANS_CTRL_REFUSED},
        {"/abs", FileRequest(2002, ++task, "/abs", 10), TRANS_CTRL_REFUSED},
        {".", FileRequest(2002, ++task, ".", 10), TRANS_CTRL_REFUSED},
        {"..", FileRequest(2002, ++task, "..", 10), TRANS_CTRL_REFUSED},
        {"control character", FileRequest(2002, ++task, "x\n", 10), TRANS_CTRL_REFUSED},
        {"file length 0", FileRequest(2002, ++task, "zero", 0), TRANS_CTRL_REFUSED},
        {"file length 2^64 - 1", FileRequest(2002, ++task, "huge", ~0ull), TRANS_CTRL_REFUSED},
        {"file request for everyone", FileRequest(0xFFFFFFFFu, ++task, "all", 10), 0},
        {"short file request", Resized(FileRequest(2002, ++task, "abc", 10), 40), 0},
        {"bad block count", BufferRequest(2002, ++task, 2801, 0, 2), TRANS_CTRL_REFUSED},
        {"buffer length 0", BufferRequest(2002, ++task, 0, 0, 0), TRANS_CTRL_REFUSED},
        {"buffer length 2^64 - 1", BufferRequest(2002, ++task, ~0ull, 0x10, 0xFFFFFFFFu), TRANS_CTRL_REFUSED},
        {"buffer above the bound", BufferRequest(2002, ++task, TRANS_MAX_BUFFER_LENGTH + 1, 0,
                                                 static_cast<uint32_t>(TransBlockCount(TRANS_MAX_BUFFER_LENGTH + 1))),
         TRANS_CTRL_REFUSED},
        {"short buffer request", Resized(BufferRequest(2002, ++task, 10, 0, 1), 30), 0},
        {"buffer request for everyone", BufferRequest(0xFFFFFFFFu, ++task, 10, 0, 1), 0},
        {"short block", Resized(Block(2002, ++task, 0, buffer.data(), 10), 25), 0},
        {"short block list", Resized(BlockList(2002, ++task, {1}), 17), 0},
        {"short control", Resized(Ctrl(2002, ++task, TRANS_CTRL_CANCELLED), 20), 0},
    };
    {
        Bytes shortBlock = Resized(Block(2002, ++task, 0, buffer.data(), 10), 22);
        // Byte 2 is the sub type, so this turns the cut data block into a short packet of type
        // 3/114.
        shortBlock[2] = 114;
        cases.push_back({"short 3/114", shortBlock, 0});
    }
    for (const Case& k : cases) SendRaw(*c, k.pack);

    // A good request after them: once it is answered, all above were handled.
    constexpr uint32_t kGood = 77;
    const Bytes good = Pattern(2801, 62);
    SendRaw(*c, FileRequest(2002, kGood, "good.bin", good.size()));
    ASSERT_TRUE(WaitUntil([&] { return !b->host.CtrlsFor(3003, kGood).empty(); }));
    EXPECT_EQ(b->host.CtrlsFor(3003, kGood), (std::vector<uint8_t>{TRANS_CTRL_FILE_ACCEPTED}));
    for (const Case& k : cases) {
        // All these packet kinds carry the task id at offset 13. The shortest, cut to 17 bytes,
        // still holds it completely.
        const uint32_t id = ReadU32(k.pack.data() + 13);
        const std::vector<uint8_t> answers = b->host.CtrlsFor(3003, id);
        if (k.answer) EXPECT_EQ(answers, std::vector<uint8_t>{k.answer}) << k.what;
        else EXPECT_TRUE(answers.empty()) << k.what;
    }

    // C's own task: blocks of the wrong length, past the packet, past the
    // count are not stored; a good one is.
    SendRaw(*c, BufferRequest(2002, kGood, good.size(), 0x11, 3));
    // After the first acceptance two more controls must follow the buffer request; only then does
    // the test send blocks to the task.
    ASSERT_TRUE(WaitUntil([&] { return b->host.CtrlsFor(3003, kGood).size() >= 3; }));
    SendRaw(*c, WithU16(Block(2002, kGood, 0, good.data(), 1400), 26, 1401));       // n = 1401
    // The length field still says 1400, while only 700 data bytes follow the 28 bytes before them.
    SendRaw(*c, Resized(Block(2002, kGood, 0, good.data(), 1400), 28 + 700));       // n past the end
    SendRaw(*c, Block(2002, kGood, 0, good.data(), 1399));                          // not the block's length
    SendRaw(*c, Block(2002, kGood, 2, buffer.data(), 1400));                         // the last is 1 byte
    SendRaw(*c, Block(2002, kGood, 3, good.data(), 1));                             // past the count
    SendRaw(*c, Block(2002, kGood, 1, good.data() + 1400, 1400));                   // good
    // The good block went last over the same link, so once it is stored the five before it have
    // been handled, and a count of exactly 1 shows that none of them was kept.
    ASSERT_TRUE(WaitUntil([&] { return DoneBlocks(b->mgr, 3003, kGood) >= 1; }));
    EXPECT_EQ(DoneBlocks(b->mgr, 3003, kGood), 1u);
    // Three of the rejected blocks claimed index 0, so it must still be missing.
    EXPECT_EQ(b->mgr.FindTask(3003, kGood)->FirstMissingBlock(), 0u);

    // A's buffer arrived whole, each block crossed once (and the clamped
    // range's last block at most once more); A heard the finish from B.
    ASSERT_TRUE(WaitUntil([&] { return b->host.Buffers() == 1; }));
    {
        std::lock_guard<std::mutex> lock(b->host.mutex);
        EXPECT_EQ(Sha256(b->host.buffers[0]), Sha256(buffer));
        EXPECT_EQ(b->host.bufferNotes[0].user, 1001u);
    }
    ASSERT_TRUE(WaitUntil([&] { return TaskState(a->mgr, 2002, t) == TRANS_STATE_FINISHED; }));
    // 200 blocks once each, plus block 199 once more for B's own range request, which starts at
    // 199 and is clamped there.
    EXPECT_LE(rig.relay->transferBlocks(1001, t), 201);
    // A sent C no control for the task, so the forged packets did not even draw an answer.
    EXPECT_TRUE(a->host.CtrlsFor(3003, t).empty());

    // Nothing delivered; nothing outside the transfer folder; in it only the
    // temporary file of C's good task.
    EXPECT_EQ(b->host.Files(), 0u);
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sandbox.path))
        found.push_back(e.path().string());
    // Directory walks come in no fixed order, so the list is sorted; the folder "in" precedes the
    // file inside it.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{sandbox.path + "in", inbox + "good.bin.tmp"}));
    // Neither sending client had anything written to its folder.
    EXPECT_EQ(dirA.Names(), std::vector<std::string>{});
    EXPECT_EQ(dirC.Names(), std::vector<std::string>{});
}

}  // namespace
