// Test-only: the flat interface started by InitSDK with the recording media
// stand-in, the control centre's notices recorded and the core log's lines
// captured; the loopback server with rooms, the queue service and the query
// stage; the log-in and enter steps through the control centre.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/api/ApiState.h"
#include "coresdk/core/api/testsupport/ApiTestSupport.h"
#include "coresdk/core/api/CoreApi.h"
#include "coresdk/core/room/CoreValues.h"
#include "coresdk/core/room/LocalConfig.h"
#include "coresdk/core/control/testsupport/RoomTestSupport.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/notification_center.h"
#include "tools/video_server/query_stage.h"
#include "tools/video_server/queue_stage.h"

namespace apitest {

using namespace std::chrono_literals;

// The core log's lines while it lives.
class LogLines {
public:
    LogLines() { Attach(); }
    ~LogLines() { g_DebugInfo.SetLogSink(nullptr, nullptr); }
    // (Again) after a control centre took the sink.
    void Attach()
    {
        g_DebugInfo.SetEnabled(true);
        g_DebugInfo.SetLogSink(&LogLines::Sink, this);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    size_t count(const std::string& part)
    {
        size_t n = 0;
        for (const auto& l : lines()) n += l.find(part) != std::string::npos;
        return n;
    }
    // The entry trace lines ("<name>---->", "<----<name>"), in order.
    std::vector<std::string> traceLines()
    {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            const bool open = l.size() > 5 && l.compare(l.size() - 5, 5, "---->") == 0;
            if (open || l.rfind("<----", 0) == 0) out.push_back(l);
        }
        return out;
    }

private:
    static int Sink(uint32_t, uint32_t, uint32_t, const char* text, void* self)
    {
        auto* me = static_cast<LogLines*>(self);
        std::lock_guard<std::mutex> lock(me->m_mutex);
        me->m_lines.emplace_back(text);
        return 0;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The "DERODUDNOTIFY" notifications, heard on the test thread as the main
// thread.
class MainThreadNotes {
public:
    MainThreadNotes()
    {
        plat::MainLoop::main().bindToCurrentThread();
        m_token = plat::NotificationCenter::defaultCenter().addObserver(
            DERODUD_NOTIFY_NAME, [this](const plat::Notification& n) { m_notes.push_back(n.userInfo); });
    }
    ~MainThreadNotes()
    {
        plat::NotificationCenter::defaultCenter().removeObserver(m_token);
        plat::MainLoop::main().drain();
    }
    // The notifications of the type heard so far.
    std::vector<plat::UserInfo> Of(int32_t type)
    {
        std::vector<plat::UserInfo> out;
        for (const auto& n : m_notes)
            if (n.integer(DerOdudNotifyKey::NOTIFYTYPE) == type) out.push_back(n);
        return out;
    }
    // Runs the main loop until n notifications of the type came.
    bool WaitFor(int32_t type, size_t n = 1, std::chrono::milliseconds limit = 30s)
    {
        return plat::MainLoop::main().runUntil([&] { return Of(type).size() >= n; }, limit);
    }

private:
    plat::ObserverToken m_token = 0;
    std::vector<plat::UserInfo> m_notes;
};

// The interface started by InitSDK over the recording media stand-in, in a
// sandbox of its own, with the control centre's notices recorded; released
// by DOVC_Release.
struct StartedApi {
    StartedApi() : cc(Start(this)) { log.Attach(); }
    ~StartedApi() { Stop(); }
    void Stop()
    {
        if (!coreapi::IsInitialised()) return;
        DOVC_Release();
        coreapi::SetMediaCenterForInit(nullptr);
        coreapi::SetInitHook({});
        g_CoreValues.dwFunctionMask = 0xFFFFFFFFu;
    }
    Sandbox sandbox;
    LogLines log;
    cctest::CRecordingMedia media;
    cctest::NoticeLog notices;
    CControlCenter& cc;

private:
    static CControlCenter& Start(StartedApi* self)
    {
        coreapi::SetMediaCenterForInit(&self->media);
        coreapi::SetInitHook([self](CControlCenter& c) {
            c.SetNotifySink([self](uint32_t m, uint32_t w, uint32_t l) { self->notices.Add(m, w, l); });
            c.SetLocalBindAddr(0x7F000001);
            c.SetRandom([] { return 0; });
        });
        EXPECT_EQ(InitSDK(nullptr, 0), 0);
        return *coreapi::ControlCenter();
    }
};

// The default server information with the function mask and the flags word.
inline std::vector<uint8_t> ServerInfo(uint32_t mask, uint32_t flags = 0x2000)
{
    std::vector<uint8_t> r = videoserver::LoginStage::DefaultServerInfo(0);
    WriteU32(r.data() + 2, flags);
    WriteU32(r.data() + 30, mask);
    return r;
}

// Binds each user's UDP link (known by its UDP check, 4/1) to the relay as a
// source, so the transfer blocks sent over UDP are relayed (to the users'
// TCP links). False when fewer
// than `users` UDP links were checked within 20 s.
inline bool BindUdpLinks(cctest::RoomServer& rooms, uint32_t roomId, size_t users)
{
    std::map<int, uint32_t> links;
    const bool all = cctest::WaitUntil([&] {
        links.clear();
        for (const auto& e : rooms.server->trace())
            if (e.kind == videoserver::TraceEntry::Kind::Packet && e.transport == videoserver::Transport::Udp &&
                e.type == 4 && e.subType == 1 && e.bytes.size() >= 13)
                links[e.linkId] = ReadU32(e.bytes.data() + 9);
        return links.size() >= users;
    });
    for (const auto& [link, user] : links) rooms.relay->bindSource(link, user, roomId);
    return all;
}

// The room server with the queue service and the query stage beside it.
struct FullServer {
    explicit FullServer(std::vector<uint8_t> serverInfo = {})
        : rooms(MakeRoomOptions(), MakeLoginOptions(std::move(serverInfo)))
    {
        query = std::make_shared<videoserver::QueryStage>();
        queue = std::make_shared<videoserver::QueueStage>();
        rooms.server->addStage(query);
        rooms.server->addStage(queue);
    }
    bool Start() { return rooms.server->start(); }
    uint16_t Port() { return rooms.server->tcpPort(); }
    bool BindUdpLinks(uint32_t roomId, size_t users) { return apitest::BindUdpLinks(rooms, roomId, users); }
    static videoserver::RoomOptions MakeRoomOptions() { return {}; }
    static videoserver::LoginOptions MakeLoginOptions(std::vector<uint8_t> info)
    {
        videoserver::LoginOptions lo;
        lo.serverInfo = std::move(info);
        return lo;
    }
    cctest::RoomServer rooms;
    std::shared_ptr<videoserver::QueryStage> query;
    std::shared_ptr<videoserver::QueueStage> queue;
};

// Connects and logs in through the control centre, then waits for the
// server information.
inline void LogIn(StartedApi& s, FullServer& server, const char* name = "user1001")
{
    ASSERT_EQ(s.cc.Connect("127.0.0.1", server.Port()), 0);
    ASSERT_TRUE(s.notices.WaitFor(NOTIFYMSG_CONNECT));
    ASSERT_EQ(s.cc.Login(name, "pw"), 0);
    ASSERT_TRUE(s.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM));
    ASSERT_TRUE(s.cc.IsLoggedIn());
    ASSERT_TRUE(cctest::WaitUntil([&] { return s.cc.GetServerFlags() != 0; }));
}

inline void Enter(StartedApi& s, uint32_t room, size_t members)
{
    const size_t before = s.notices.Of(NOTIFYMSG_ONLINEUSER).size();
    ASSERT_EQ(s.cc.EnterRoom(room, ""), 0);
    ASSERT_TRUE(s.notices.WaitFor(NOTIFYMSG_ONLINEUSER, before + 1));
    EXPECT_EQ(std::get<1>(s.notices.Of(NOTIFYMSG_ONLINEUSER).back()), static_cast<int32_t>(members));
}

// The server stores a user's extra information of a kind at the client of
// the link (1/20).
inline bool SendExtraInfo(FullServer& server, int linkId, uint32_t userId, uint8_t kind, const std::string& text)
{
    USER_EXTRA_INFO_ITEM item{};
    item.dwUserId = userId;
    item.byKind = kind;
    item.byFlags = 1;
    item.wDataLen = static_cast<uint16_t>(std::min<size_t>(text.size(), USER_EXTRA_INFO_MAX_DATA));
    std::memcpy(item.data, text.data(), item.wDataLen);
    const USER_EXTRA_INFO_ITEM* list[1] = {&item};
    return server.rooms.server->withLink(linkId, [&](CProtocolBase& link) { link.SendBatchItems(list, 1); });
}

}  // namespace apitest
