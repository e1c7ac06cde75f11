// Two clients in a call through the loopback server's media relay, real codecs
// on both sides: this test process (user1001, microphone at 440 Hz) and the
// agent process (user1002, 1 kHz) open each other's audio and video. Each
// speaker holds the other's tone and each view shows the other's camera frames
// with rising marker numbers; the last picture of this side's view is written
// as remote_frame.png (KUVO_ARTIFACT_DIR keeps it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "coresdk/core/room/DerOdudNotify.h"
#include "platform/foundation/testsupport/temp_dir.h"
#include "tools/agent/testsupport/agent_process.h"
#include "tools/agent/testsupport/media_call.h"

namespace {

using namespace std::chrono_literals;
using agenttest::AgentProcess;
using agenttest::CallClient;
using agenttest::CallServer;
using agenttest::kAgentUser;
using agenttest::kLocalUser;
using videoserver::MediaEvent;

std::string OutputDir()
{
    const char* dir = std::getenv("KUVO_ARTIFACT_DIR");
    return dir ? std::string(dir) + "/" : plat::test::ProcessTempDir();
}

// Pictures whose marker is not above the one before.
size_t Descents(const std::vector<agentmedia::ViewWatch::Shown>& shown)
{
    size_t n = 0;
    for (size_t i = 1; i < shown.size(); ++i)
        if (shown[i].marker <= shown[i - 1].marker) ++n;
    return n;
}

// At least `count` pictures whose markers rise: from first to last, with at
// most kDescents pictures out of line (a picture shown late under load).
constexpr size_t kDescents = 2;
bool Rising(const std::vector<agentmedia::ViewWatch::Shown>& shown, size_t count)
{
    return shown.size() >= count && shown.size() >= 2 && Descents(shown) <= kDescents &&
           shown.back().marker > shown.front().marker;
}

std::string Markers(const std::vector<agentmedia::ViewWatch::Shown>& shown)
{
    std::string out;
    for (const auto& s : shown) out += std::to_string(s.marker) + " ";
    return out;
}

// "tone <hz> <share>" of the agent.
double AgentTone(AgentProcess& agent, int hz) { return std::atof(agent.Last("tone " + std::to_string(hz) + " ").c_str()); }

// "frames <user> <count> <last> <rising>" of the agent.
struct AgentFrames {
    int count = 0, last = -1, rising = 0, descents = 0, first = -1;
};
AgentFrames AgentFramesOf(AgentProcess& agent)
{
    AgentFrames f;
    std::istringstream in(agent.Last("frames " + std::to_string(kLocalUser) + " "));
    in >> f.count >> f.last >> f.rising >> f.descents >> f.first;
    return f;
}

struct Call {
    CallServer server;
    CallClient local;
    std::unique_ptr<AgentProcess> agent;

    // This side joins and sends; the agent joins with its pre-login steps and
    // holds the call for holdMs before it reports.
    void Start(const std::vector<std::string>& agentBeforeLogin, int holdMs, const std::string& agentPng = {})
    {
        ASSERT_TRUE(server.started);
        ASSERT_TRUE(local.Join(server.server->tcpPort()));
        ASSERT_TRUE(local.Step("tone:440"));
        ASSERT_TRUE(local.Step("camera:15"));
        ASSERT_TRUE(local.Step("video:4294967295:1"));
        ASSERT_TRUE(local.Step("audio:4294967295:1"));
        agent = std::make_unique<AgentProcess>(
            KUVO_AGENT_PATH, agenttest::AgentCallScript(server.server->tcpPort(), agentBeforeLogin, 1000, holdMs, agentPng));
        ASSERT_TRUE(agent->Started());
        ASSERT_TRUE(local.WaitNotice(NOTIFYMSG_USERATROOM, kAgentUser)) << ::testing::PrintToString(agent->Lines());
        ASSERT_TRUE(local.Step("view:1002"));
        ASSERT_TRUE(local.Step("video:1002:1"));
        ASSERT_TRUE(local.Step("audio:1002:1"));
    }
    // This side's view of the agent shows rising frames.
    void ExpectLocalReceives(size_t frames)
    {
        const bool ok = agenttest::WaitFor([&] { return Rising(local.steps->Shown(kAgentUser), frames); }, 25s);
        const auto shown = local.steps->Shown(kAgentUser);
        EXPECT_TRUE(ok) << "frames " << shown.size() << " last " << (shown.empty() ? -1 : shown.back().marker)
                        << " descents " << Descents(shown) << "\n" << Markers(shown) << "\n"
                        << ::testing::PrintToString(agent->Lines());
    }
    // The agent's report: rising frames of this side.
    void ExpectAgentReceived(int frames)
    {
        ASSERT_TRUE(agent->WaitPrefix("frames ", 40s)) << ::testing::PrintToString(agent->Lines());
        const AgentFrames f = AgentFramesOf(*agent);
        EXPECT_GE(f.count, frames) << ::testing::PrintToString(agent->Lines());
        EXPECT_LE(f.descents, static_cast<int>(kDescents)) << ::testing::PrintToString(agent->Lines());
        EXPECT_GT(f.last, f.first);
    }
    // Audio went both ways through the relay, and each speaker holds the
    // other's tone (its share of the last second played), not its own.
    void ExpectTones(double least)
    {
        std::set<uint32_t> from;
        for (const auto& e : server.media->events())
            if (e.kind == MediaEvent::Kind::Relayed && e.packet.kind == 4) from.insert(e.packet.source);
        EXPECT_EQ(from, (std::set<uint32_t>{kLocalUser, kAgentUser}));
        const double here = local.steps->rig().toneShare(1000, 1000), hereOwn = local.steps->rig().toneShare(440, 1000);
        const double there = AgentTone(*agent, 440), thereOwn = AgentTone(*agent, 1000);
        std::printf("tone shares: here 1000 Hz %.3f 440 Hz %.3f; agent 440 Hz %.3f 1000 Hz %.3f\n", here, hereOwn,
                    there, thereOwn);
        EXPECT_GT(here, least);
        EXPECT_LT(hereOwn, 0.05);
        EXPECT_GT(there, least) << ::testing::PrintToString(agent->Lines());
        EXPECT_LT(thereOwn, 0.05);
    }
};

TEST(MediaCall, TwoWayAudioAndVideoThroughTheMediaRelay)
{
    Call call;
    const std::string dir = OutputDir();
    call.Start({}, 6000, dir + "agent_remote_frame.png");
    call.ExpectLocalReceives(20);
    call.ExpectAgentReceived(20);
    call.ExpectTones(0.5);
    EXPECT_EQ(call.agent->Wait(), 0) << ::testing::PrintToString(call.agent->Lines());

    const std::string png = dir + "remote_frame.png";
    ASSERT_TRUE(call.local.steps->WritePng(kAgentUser, png));
    std::printf("remote frame written to %s\n", png.c_str());
    auto back = plat::Picture::imageWithContentsOfFile(png);
    ASSERT_TRUE(back);
    EXPECT_EQ(agentmedia::MarkerOf(*back, 0), call.local.steps->Shown(kAgentUser).back().marker);
    // Everything went through the relay: both ways, audio and video.
    const auto events = call.server.media->events();
    std::set<std::string> ways;
    for (const auto& e : events)
        if (e.kind == MediaEvent::Kind::Relayed)
            ways.insert(std::to_string(e.packet.source) + (e.packet.kind == 2 ? " video" : " audio"));
    EXPECT_EQ(ways, (std::set<std::string>{"1001 audio", "1001 video", "1002 audio", "1002 video"}));
}

// The codec byte of the member's published video stream format.
int VideoCodecOf(CallServer& s, uint32_t user)
{
    const auto f = s.media->publishedItem(user, 2);
    return f.size() >= 2 ? f[1] : -1;
}

TEST(MediaCall, AnAgentThatOnlyDecodesVp8GetsVp8AndBothDecode)
{
    Call call;
    call.Start({"vcodec:4"}, 7000);
    call.ExpectLocalReceives(10);
    call.ExpectAgentReceived(10);
    // Both encoders settled on VP8 (id 3): the local one for its receiver, the
    // agent's for its own set.
    EXPECT_TRUE(agenttest::WaitFor([&] { return VideoCodecOf(call.server, kLocalUser) == 3; }, 5s))
        << VideoCodecOf(call.server, kLocalUser);
    EXPECT_EQ(VideoCodecOf(call.server, kAgentUser), 3);
    EXPECT_EQ(call.agent->Wait(), 0);
}

TEST(MediaCall, ChosenDroppedPiecesAreAskedForAndResent)
{
    Call call;
    // The first piece of every tenth video frame from the 20th to the 60th, both ways.
    call.server.media->setDropFilter([](const videoserver::MediaPacketInfo& p) {
        return p.kind == 2 && p.piece == 0 && p.sequence >= 20 && p.sequence < 60 && p.sequence % 10 == 0;
    });
    call.Start({}, 7000);
    // Frames keep coming on both sides. (A resent frame may still be shown
    // after a newer one, so the agent's markers are not held to rise strictly.)
    EXPECT_TRUE(agenttest::WaitFor([&] { return call.local.steps->Shown(kAgentUser).size() >= 40; }, 25s));
    ASSERT_TRUE(call.agent->WaitPrefix("frames ", 40s)) << ::testing::PrintToString(call.agent->Lines());
    EXPECT_GE(AgentFramesOf(*call.agent).count, 40);
    EXPECT_EQ(call.agent->Wait(), 0);
    // Dropped pieces are asked for (3/81) and resent to the one who asked.
    const auto events = call.server.media->events();
    size_t drops = 0, recovered = 0;
    for (const auto& d : events) {
        if (d.kind != MediaEvent::Kind::Dropped) continue;
        ++drops;
        auto match = [&](MediaEvent::Kind kind) {
            return std::any_of(events.begin(), events.end(), [&](const MediaEvent& e) {
                return e.kind == kind && e.packet.source == d.packet.source && e.packet.receiver == d.packet.receiver &&
                       e.packet.sequence == d.packet.sequence && (e.packet.piece == 0 || e.packet.piece == 0xFFFF);
            });
        };
        if (match(MediaEvent::Kind::Requested) && match(MediaEvent::Kind::Resent)) ++recovered;
    }
    std::printf("chosen drops %zu, asked for and resent %zu, resend acknowledgements %d\n", drops, recovered,
                call.server.media->resendAcks());
    EXPECT_GE(drops, 6u);
    EXPECT_GE(recovered * 2, drops);
    EXPECT_GE(call.server.media->resendAcks(), static_cast<int>(recovered));
}

TEST(MediaCall, FramesKeepRisingWithLossReorderAndDelay)
{
    Call call;
    videoserver::MediaImpairment bad;
    bad.loss = 0.1;
    bad.reorderWindow = 3;
    bad.delay = 20ms;
    bad.jitter = 5ms;
    bad.seed = 7;
    call.server.media->setImpairment(0, 0, bad);
    call.Start({}, 7000);
    call.ExpectLocalReceives(25);
    call.ExpectAgentReceived(25);
    call.ExpectTones(0.2);
    EXPECT_EQ(call.agent->Wait(), 0);
    EXPECT_GT(call.server.media->countEvents(MediaEvent::Kind::Dropped), 10u);
    EXPECT_GT(call.server.media->countEvents(MediaEvent::Kind::Resent), 0u);
}

}  // namespace
