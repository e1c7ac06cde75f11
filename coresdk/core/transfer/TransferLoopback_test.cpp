// Two transfer managers over the real protocol and network centres, through
// the video test server's relay: each link is bound to its user and one room,
// the host sends every transfer packet over its server link.
#include <gtest/gtest.h>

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
constexpr uint32_t kNoUser = 0xFFFFFFFFu;

// The control centre's part for the transfer manager: everything goes over
// the server link (user 0 is the server), no direct channel.
class Host : public IBufferTransInterface {
public:
    explicit Host(CProtocolCenter& c) : centre(c) {}
    int Send(const uint8_t* d, uint32_t len)
    {
        if (!linkUp) return 0;
        if (len > 2 && d[2] == 118 && dropAfter >= 0 && ++blocksOut > dropAfter) {
            linkUp = false;
            return 0;
        }
        return centre.SendBuf(d, len, 0, 0);
    }
    int SendTransCmd(const uint8_t* d, uint32_t len, uint32_t) override { return Send(d, len); }
    int SendTransDataP2P(const uint8_t*, uint32_t, uint32_t) override { return 0; }
    int SendTransData(const uint8_t* d, uint32_t len, uint32_t) override { return Send(d, len); }
    void OnTransBufferEx(uint32_t, const uint8_t* b, uint32_t len, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        buffers.emplace_back(b, b + len);
    }
    void OnTransFile(uint32_t, const char*, const char* path, uint32_t, uint32_t, uint32_t, uint32_t,
                     uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        files.emplace_back(path);
    }
    uint32_t GetUserOnlineStatus(uint32_t) override { return 2; }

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
    std::atomic<bool> linkUp{true};
    std::atomic<int> dropAfter{-1};
    std::atomic<int> blocksOut{0};
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<std::string> files;
};

struct Client {
    Client(uint32_t userId, const std::string& folder)
    {
        peers.localUserId = userId;
        room.InitTables(4);
        room.SetSiteUser(1001, 0);
        room.SetSiteUser(2002, 1);
        subs.SetDebugInfo(&log.log);
        net.SetEventEngine(&engine);
        net.SetLocalBindAddr(kLoopback);
        mgr.SetLocalUserId(userId);
        mgr.SetTransFolder(folder.c_str());
        ProtocolCenterLinks links = pctest::RecordingClientLinks(peers, sender, room, extra, subs, log.log);
        links.transfer = &mgr;
        centre.SetLinks(links);
        engine.onEvent = [this](const nettest::Event& e) {
            if (e.kind == CONTROL_EVENT_RECVDATA)
                centre.OnReceiveDataEvent(e.data.data(), static_cast<uint32_t>(e.data.size()));
            else if (e.kind == CONTROL_EVENT_LINKCONNECT && e.p1 == 1)
                centre.SendConnectRequest(HELLO_VALUE, 0, nullptr);
        };
        mgr.Start();
    }
    ~Client()
    {
        mgr.Stop();
        net.StopNetworkEngine();
        engine.StopAsyncEngine();
    }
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
};

int TcpLink(VideoServer& server, size_t n)
{
    int id = 0;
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
    std::vector<uint32_t> out;
    for (const auto& e : server.trace())
        if (e.kind == TraceEntry::Kind::Packet && e.linkId == link && e.type == 3 && e.subType == 118 &&
            e.depth == 0 && e.bytes.size() >= 21)
            out.push_back(ReadU32(e.bytes.data() + 17));
    return out;
}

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
    const int linkA = TcpLink(server, 0);
    ASSERT_TRUE(b.Connect(server.tcpPort()));
    ASSERT_TRUE(b.peers.waitForCall("OnConnect(0)"));
    TcpLink(server, 1);
    relay->bind(linkA, 1001, 7);
    relay->bind(TcpLink(server, 1), 2002, 7);

    // A buffer of three blocks.
    const std::vector<uint8_t> buffer = Pattern(2801, 4);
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
    const size_t bufferBlocks = CountFrom(server, linkA, 118);
    EXPECT_EQ(bufferBlocks, 3u);
    a.host.dropAfter = 150;
    ASSERT_EQ(a.mgr.TransFile(2002, src.c_str(), 0, 0, 0, &id), 0);
    ASSERT_TRUE(PumpUntil(a, 2002, [&] { return !a.host.linkUp.load(); }));
    ASSERT_TRUE(PumpUntil(a, 2002, [&] { return CountFrom(server, linkA, 118) >= bufferBlocks + 150; }));
    ASSERT_TRUE(PumpUntil(a, 2002, [&] {  // the relayed blocks reach B
        sp<CBufferTransTask> t = b.mgr.FindTask(1001, id);
        if (t == nullptr) return false;
        std::lock_guard<std::recursive_mutex> lock(t->m_mutex);
        return t->m_doneBlocks == 150;
    }));
    a.mgr.CancelUserTasks(kNoUser);
    b.mgr.CancelUserTasks(kNoUser);
    ASSERT_TRUE(PumpUntil(a, 2002, [&] { return a.mgr.TaskCount() == 0 && b.mgr.TaskCount() == 0; }));
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"movie.bin.cfg", "movie.bin.tmp"}));
    const size_t firstRun = CountFrom(server, linkA, 118);
    EXPECT_EQ(firstRun - bufferBlocks, 150u);

    a.host.dropAfter = -1;
    a.host.linkUp = true;
    ASSERT_EQ(a.mgr.TransFile(2002, src.c_str(), 0, 0, 0, &id), 0);
    ASSERT_TRUE(PumpUntil(a, 2002, [&] { return b.host.Files() == 1; }));
    // Only the 250 missing blocks went again (one twice only when a loaded
    // worker had to drop it).
    const std::vector<uint32_t> all = BlockIndexes(server, linkA);
    ASSERT_GE(all.size(), firstRun + 250);
    std::vector<bool> again(400, false);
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
    EXPECT_EQ(dirB.Names(), (std::vector<std::string>{"movie.bin"}));
}

}  // namespace
