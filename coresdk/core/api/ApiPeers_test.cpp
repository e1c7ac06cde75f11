// The entries between two members of a room: the flat interface's user and a
// second control centre in the same process, through the loopback server's
// relay. Texts, transparent buffers on both routes, a refused private chat,
// buffer and file transfers; and the queue service's objects through the
// entries.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/api/testsupport/ServiceTestSupport.h"
#include "coresdk/core/objects/AreaObject.h"
#include "coresdk/core/objects/ObjectManager.h"
#include "coresdk/core/objects/QueueObject.h"
#include "coresdk/core/transfer/BufferTransMgr.h"
#include "platform/foundation/testsupport/temp_dir.h"

namespace {

using namespace apitest;
namespace K = DerOdudNotifyKey;

// What the second member hears of texts and transparent buffers.
class PeerHears : public ICallbackDelivery {
public:
    // Holds only what the tests compare: the sender, the secret word as delivered and the raw
    // bytes, so GB18030 text is checked without any conversion.
    struct Text {
        uint32_t from, secret;
        std::string bytes;
    };
    // The bytes are copied by length, so the record does not depend on a closing NUL or on how
    // long the caller keeps its buffer.
    void OnTextMessageCallBack(uint32_t from, uint32_t, uint32_t secret, const char* text, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        texts.push_back({from, secret, std::string(text, length)});
    }
    void OnTransBufferCallBack(uint32_t, const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        buffers.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    void OnSDKFilterDataCallBack(const uint8_t*, uint32_t) override {}
    void OnRecordSnapShotCallBack(uint32_t, uint32_t, const char*, uint32_t, uint32_t, uint32_t, const char*) override
    {
    }
    // Returns a copy made under the lock, so a test can poll and then index the result while
    // further callbacks append to the list.
    std::vector<Text> Texts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return texts;
    }
    std::vector<std::string> Buffers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return buffers;
    }

private:
    std::mutex m_mutex;
    std::vector<Text> texts;
    std::vector<std::string> buffers;
};

// Gives the raw 32-byte digest, not hex. Comparing digests keeps a failed check on a payload of
// several hundred kilobytes from printing the whole payload.
std::string Sha256(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

// Byte i is (i * 31 + seed) mod 256, so seed 1 starts 1, 32, 63. Neighbouring bytes differ and the
// run repeats after 256 bytes; a different seed gives each payload its own content.
std::string Pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return s;
}

// Puts users 1001 (the flat interface) and 1002 (the second control centre) into room 5 of one
// server, so each test can start sending at once.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Start());
        LogIn(s, server);
        Enter(s, 5, 1);
        // The listener is set before the peer starts, so it is in place for whatever the peer
        // receives from its first moment.
        peer.cc.SetCallbackDelivery(&hears);
        peer.Start();
        s.log.Attach();
        cctest::LogIn(peer, server.rooms, 2);
        cctest::Enter(peer, 5, 2);
        // Entering and hearing of the other member are separate events. The tests address 1002
        // directly, so they must not begin until the interface's side lists that user.
        ASSERT_TRUE(cctest::WaitUntil([&] { return s.cc.IsRoomUser(1002); }));
        link = server.rooms.LinkOf(1001);
    }
    // Packets of the type from the interface's link.
    size_t FromLink(uint8_t type, uint8_t sub)
    {
        // Counts over the server's whole trace, login and room entry included. A test that wants
        // only its own packets has to take a count first and compare.
        size_t n = 0;
        for (const auto& e : server.rooms.server->trace())
            if (e.kind == videoserver::TraceEntry::Kind::Packet && e.linkId == link && e.type == type &&
                e.subType == sub)
                ++n;
        return n;
    }

    // Members are destroyed in reverse order: the peer goes before the listener it points to, and
    // both clients go before the server they are connected to.
    FullServer server;
    MainThreadNotes notes;
    StartedApi s;
    PeerHears hears;
    cctest::Client peer;
    int link = 0;
};

TEST_F(PeerTest, TextsArriveWhole)
{
    // "你好，世界" in GB18030.
    const std::string chinese = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7";
    // The length arguments here are 0 and 999, neither of them the real length, yet both texts
    // must arrive whole. The target -1 in the second call also has to reach the peer.
    ASSERT_EQ(DOVC_SendTextMessage(1002, 0, chinese.c_str(), 0), 0);
    ASSERT_EQ(DOVC_SendTextMessage(-1, 1, "verified", 999), 0);
    // The sends return before delivery, so the test waits for both texts; the indexes below also
    // require them to arrive in sending order.
    ASSERT_TRUE(cctest::WaitUntil([&] { return hears.Texts().size() == 2; }));
    const auto texts = hears.Texts();
    EXPECT_EQ(texts[0].from, 1001u);
    EXPECT_EQ(texts[0].bytes, chinese);
    EXPECT_EQ(texts[1].bytes, "verified");
    // Only bit 0 is compared, so other bits in the secret word do not matter to this test.
    EXPECT_EQ(texts[1].secret & 1, 1u);
}

TEST_F(PeerTest, TransparentBuffersTakeTheUserRouteOrFragments)
{
    // The two sizes sit on either side of the change of route: 1199 bytes leave as one packet of
    // type 3/2, while 1200 bytes leave as packets of type 1/21.
    const std::string small = Pattern(1199, 1), large = Pattern(1200, 2);
    // Taken before the first send, so that 1/21 packets already in the trace do not count as
    // fragments of these buffers.
    const size_t fragmentsBefore = FromLink(1, 21);
    ASSERT_EQ(DOVC_TransBuffer(1002, reinterpret_cast<const uint8_t*>(small.data()), 1199), 0);
    ASSERT_TRUE(cctest::WaitUntil([&] { return hears.Buffers().size() == 1; }));
    EXPECT_EQ(FromLink(3, 2), 1u);
    EXPECT_EQ(FromLink(1, 21), fragmentsBefore);
    ASSERT_EQ(DOVC_TransBuffer(1002, reinterpret_cast<const uint8_t*>(large.data()), 1200), 0);
    ASSERT_TRUE(cctest::WaitUntil([&] { return hears.Buffers().size() == 2; }));
    EXPECT_GT(FromLink(1, 21), fragmentsBefore);
    // A zero length: a NUL-ended text, without its NUL.
    ASSERT_EQ(DOVC_TransBuffer(-1, reinterpret_cast<const uint8_t*>("hello"), 0), 0);
    ASSERT_TRUE(cctest::WaitUntil([&] { return hears.Buffers().size() == 3; }));
    const auto got = hears.Buffers();
    EXPECT_EQ(got[0], small);
    EXPECT_EQ(got[1], large);
    EXPECT_EQ(got[2], "hello");
}

TEST_F(PeerTest, RefusedPrivateChatAnswers402)
{
    // The request runs from the peer to the interface's user, and the refusal runs back; each side
    // is checked through its own notices.
    ASSERT_EQ(peer.cc.PrivateChatRequest(1001), 0);
    ASSERT_TRUE(s.notices.WaitFor(NOTIFYMSG_PRIVATEREQUEST));
    const auto request = s.notices.Of(NOTIFYMSG_PRIVATEREQUEST).back();
    EXPECT_EQ(std::get<1>(request), 1002);
    // The notice's third element is handed back unchanged with the answer 0. The peer must then
    // see an echo from 1001 carrying 402.
    EXPECT_EQ(DOVC_PrivateChatEcho(1002, std::get<2>(request), 0), 0);
    ASSERT_TRUE(peer.notices.WaitFor(NOTIFYMSG_PRIVATEECHO));
    EXPECT_EQ(peer.notices.Of(NOTIFYMSG_PRIVATEECHO).back(), cctest::NoticeLog::Notice(NOTIFYMSG_PRIVATEECHO, 1001, 402));
}

TEST_F(PeerTest, BufferAndFileTransfersArriveWhole)
{
    plat::test::TempDir dir;
    // The two payloads differ in size (307200 and 262144 bytes) and in seed, so one delivered in
    // place of the other would fail the digest check.
    const std::string buffer = Pattern(300 * 1024, 3);
    const std::string file = Pattern(256 * 1024, 4);
    const std::string path = dir / "photo.bin";
    {
        // The stream has its own block so that it is flushed and closed before TransFile opens the
        // path.
        std::ofstream out(path, std::ios::binary);
        out << file;
    }
    uint32_t bufferTask = 0, fileTask = 0;
    ASSERT_TRUE(server.BindUdpLinks(5, 2));
    ASSERT_EQ(DOVC_TransBufferEx(1002, reinterpret_cast<const uint8_t*>(buffer.data()),
                                 static_cast<uint32_t>(buffer.size()), 11, 12, 0, &bufferTask),
              0);
    ASSERT_EQ(TransFile(1002, path.c_str(), 21, 22, 0, &fileTask), 0);
    EXPECT_NE(bufferTask, 0u);
    // Both transfers are under way together, so their task ids must differ for the notes and the
    // progress query to tell them apart.
    EXPECT_NE(fileTask, bufferTask);
    ASSERT_TRUE(notes.WaitFor(DERODUD_NOTIFYTYPE_TRANSBUFFEREX));
    ASSERT_TRUE(notes.WaitFor(DERODUD_NOTIFYTYPE_TRANSFILE));
    // The receiver's note carries the sender's id, the two values given to the send (11 and 12)
    // and the task id the sender was given.
    const plat::UserInfo b = notes.Of(DERODUD_NOTIFYTYPE_TRANSBUFFEREX)[0];
    EXPECT_EQ(b.integer(K::USERID), 1001);
    EXPECT_EQ(b.integer(K::WPARAM), 11);
    EXPECT_EQ(b.integer(K::LPARAM), 12);
    EXPECT_EQ(b.integer(K::TASKID), static_cast<int64_t>(bufferTask));
    // A note without the buffer key becomes an empty buffer here, so the test fails on the digest
    // instead of reading a missing value.
    const auto bytes = b.bytes(K::BUF).value_or(plat::UserInfo::Bytes{});
    EXPECT_EQ(Sha256(std::string(bytes.begin(), bytes.end())), Sha256(buffer));
    const plat::UserInfo f = notes.Of(DERODUD_NOTIFYTYPE_TRANSFILE)[0];
    EXPECT_EQ(f.integer(K::WPARAM), 21);
    EXPECT_EQ(f.integer(K::LPARAM), 22);
    EXPECT_EQ(f.integer(K::TASKID), static_cast<int64_t>(fileTask));
    std::ifstream in(f.string(K::FILETEMPPATH).value_or(""), std::ios::binary);
    const std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Sha256(received), Sha256(file));
    // The sender's task reports every byte sent.
    // The sender's task reaches 100 with the receiver's last report.
    uint32_t progress = 0;
    // Polled because the receiver's file note can come before that last report. The value is read
    // as 4 raw bytes into progress, and the last one read is printed on failure.
    EXPECT_TRUE(WaitUntil([&] {
        return DOVC_QueryTransTaskInfo(-1, static_cast<int32_t>(fileTask), 1, reinterpret_cast<char*>(&progress),
                                       4) == 0 &&
               progress == 100;
    })) << progress;
}

// The queue service's objects, reached through the entries only.
TEST(ApiObjects, AreaAndQueueThroughTheQueueService)
{
    FullServer server;
    CServiceQueueCenter& c = server.queue->center();
    // The tree is built on the server's side before it starts: area 3 with queue 9 as its child.
    // The name lengths 10 and 8 leave out the NUL.
    sp<CObjectBase> area = c.CreateObject(OBJECT_TYPE_AREA, 3);
    area->SetValue(OBJECT_INFO_NAME, "front desk", 10);
    auto* a = static_cast<CAreaObject*>(area.get());
    sp<CObjectBase> q = a->CreateChildObject(OBJECT_TYPE_QUEUE, 9);
    q->SetValue(OBJECT_INFO_NAME, "accounts", 8);
    a->Recount();
    ASSERT_TRUE(server.Start());
    MainThreadNotes notes;
    StartedApi s;
    LogIn(s, server);
    // The link id exists only once user 1001 has logged in, so the queue service is bound to it
    // here and not during the set-up above.
    server.queue->bind(server.rooms.LinkOf(1001), 1001);
    g_ObjectManager.SetLocalUser(1001, "user1001", 0);

    ASSERT_EQ(DOVC_QueueControl(OBJECT_TYPE_AREA, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr), 0);
    ASSERT_TRUE(notes.WaitFor(DERODUD_NOTIFYTYPE_OBJECTEVENT));
    ASSERT_TRUE(plat::MainLoop::main().runUntil(
        [&] {
            uint32_t ids[4];
            // n is capacity on the way in and count on the way out, so it is set back to 4 on each
            // try; otherwise an earlier result would become the next capacity.
            uint32_t n = 4;
            return DOVC_GetObjectIdList(OBJECT_TYPE_QUEUE, ids, &n) == 0 && n == 1;
        },
        20s));
    uint32_t ids[8];
    uint32_t count = 8;
    ASSERT_EQ(DOVC_GetObjectIdList(OBJECT_TYPE_AREA, ids, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 3u);
    char name[64] = {};
    ASSERT_EQ(DOVC_ObjectGetValue(OBJECT_TYPE_QUEUE, 9, OBJECT_INFO_NAME, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "accounts");
    const char note[] = "my note";
    // The 8 is the value's code; the length is sizeof(note), 7 characters and the NUL. Reading
    // back into the same array replaces "accounts", so the last comparison cannot pass on old
    // content.
    EXPECT_EQ(DOVC_ObjectSetValue(OBJECT_TYPE_AREA, 3, 8, note, sizeof(note)), 0);
    EXPECT_EQ(DOVC_ObjectGetValue(OBJECT_TYPE_AREA, 3, 8, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "my note");

    // Entering the queue: its event as notification type 11.
    ASSERT_EQ(DOVC_QueueControl(OBJECT_TYPE_QUEUE, 9, QUEUE_CTRL_ENTER, 0, 0, 0, 0, nullptr), 0);
    ASSERT_TRUE(plat::MainLoop::main().runUntil(
        [&] {
            // Events of the area arrive under the same notification type, so the whole list is
            // searched for one that names a queue and carries event 502.
            for (const auto& n : notes.Of(DERODUD_NOTIFYTYPE_OBJECTEVENT))
                if (n.integer(K::OBJECTTYPE) == OBJECT_TYPE_QUEUE && n.integer(K::EVENTTYPE) == 502) return true;
            return false;
        },
        20s));
    EXPECT_EQ(DOVC_QueueControl(3, 9, QUEUE_CTRL_ENTER, 0, 0, 0, 0, nullptr), -1);
}

}  // namespace
