/*
 * Answers logins, records what clients send around them as text lines, and keeps logged-in links
 * busy from a background thread. onPacket recognises a packet by type, subtype and least payload,
 * checks the lengths inside it, then notes it, answers a UDP check or passes one of three login
 * forms to login(). A successful login sends its records, stores the server pointer and starts the
 * ticker, which visits the links that have a user id. m_mutex guards the links and the notes,
 * m_tickerMutex the starting and joining of the thread. stop() has to run while the server still
 * exists.
 */
#include "tools/video_server/login_stage.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "coresdk/core/protocol/PacketFormat.h"

namespace videoserver {

namespace {
constexpr uint32_t kServerUser = 0xFFFFFFFFu;

// The highest byte comes first, so 0x7F000001 gives 127.0.0.1. The longest result is 15
// characters, which fits the buffer with its terminator.
std::string Dotted(uint32_t ip)
{
    char b[20];
    std::snprintf(b, sizeof(b), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return b;
}

// Text longer than USER_EXTRA_INFO_MAX_DATA is cut without notice, and the cut length also bounds
// the copy. The rest of the item stays zero.
USER_EXTRA_INFO_ITEM Item(uint32_t user, uint8_t kind, const std::string& text)
{
    USER_EXTRA_INFO_ITEM item{};
    item.dwUserId = user;
    item.byKind = kind;
    item.byFlags = 1;
    item.wDataLen = static_cast<uint16_t>(std::min<size_t>(text.size(), USER_EXTRA_INFO_MAX_DATA));
    std::memcpy(item.data, text.data(), item.wDataLen);
    return item;
}
}  // namespace

LoginStage::LoginStage(LoginOptions options) : m_options(std::move(options))
{
    m_silent = m_options.silentLogin;
}

LoginStage::~LoginStage() { stop(); }

void LoginStage::stop()
{
    // Set before the mutex is taken, so the loop can end by itself and a login that arrives later,
    // which tests this flag under m_tickerMutex, starts no new thread.
    m_stop = true;
    std::lock_guard<std::mutex> lock(m_tickerMutex);
    if (m_ticker.joinable()) m_ticker.join();
    m_server = nullptr;
}

void LoginStage::setLinkTestsStopped(bool stopped) { m_linkTestsStopped = stopped; }
void LoginStage::setSilentLogin(bool silent) { m_silent = silent; }

std::vector<uint8_t> LoginStage::DefaultServerInfo(uint16_t udpPort)
{
    // This is the payload without the pack header, so offsets here are 5 lower than in the
    // finished 1/7 pack. Bytes not set below stay zero.
    std::vector<uint8_t> r(57, 0);
    WriteU16(r.data(), udpPort);
    WriteU32(r.data() + 2, 0x2000);  // function mask present
    r[6] = 4;                        // 352 x 288
    r[11] = 10;
    r[12] = 30;
    WriteU32(r.data() + 13, 100000);
    r[17] = 1;
    r[18] = 3;
    WriteU32(r.data() + 19, 16000);
    r[23] = 1;
    r[24] = 16;
    r[25] = 10;
    WriteU32(r.data() + 26, 16000);
    WriteU32(r.data() + 30, 0xFFFFFFFFu);
    return r;
}

// Takes m_mutex itself, so it must not be called with that mutex held.
void LoginStage::note(std::string line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_decoded.push_back(std::move(line));
}

std::vector<std::string> LoginStage::decoded()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_decoded;
}

uint32_t LoginStage::userOf(int linkId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_links.find(linkId);
    return it == m_links.end() ? 0 : it->second.userId;
}

int LoginStage::loginRequests(int linkId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_links.find(linkId);
    return it == m_links.end() ? 0 : it->second.loginRequests;
}

int LoginStage::linkTestsSent() { return m_linkTests.load(); }

// Returns false until a login has succeeded, because only then does the stage know its server. The
// reason is sent before the close so that it precedes the end of the link.
bool LoginStage::closeWithReason(int linkId, uint8_t reason)
{
    VideoServer* server = m_server.load();
    if (server == nullptr) return false;
    server->withLink(linkId, [reason](CProtocolBase& l) {
        uint8_t b[6] = {0};
        WritePackHeader(b, 1, 14, 1);
        b[5] = reason;
        l.SendBuf(b, sizeof(b), 0, 0);
    });
    return server->closeLink(linkId);
}

void LoginStage::tickerLoop()
{
    auto last = std::chrono::steady_clock::now();
    while (!m_stop.load()) {
        // The short sleep bounds how long stop() waits for the loop. It is also the resolution of
        // the interval: 200 ms fires at the first wake-up at or after 200 ms, and lateness is not
        // made up for.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = std::chrono::steady_clock::now();
        if (now - last < m_options.linkTestInterval) continue;
        last = now;
        VideoServer* server = m_server.load();
        if (server == nullptr) continue;
        // The logged-in links are copied so that m_mutex is free during the sends. A user id of 0
        // means not logged in, and such links are skipped.
        std::map<int, uint32_t> users;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& [id, st] : m_links)
                if (st.userId != 0) users[id] = st.userId;
        }
        // Cut to 32 bits, the millisecond stamp wraps after about 49.7 days.
        const uint32_t stamp =
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
        const bool tests = !m_linkTestsStopped.load();
        for (const auto& entry : users) {
            const uint32_t user = entry.second;
            // Keep-alives always, so the client's idle close never ends a
            // quiet link; link tests unless stopped.
            server->withLink(entry.first, [&](CProtocolBase& l) {
                l.SendKeepAlive();
                if (tests) {
                    l.SendLinkTest(kServerUser, user, stamp, 0, 0);
                    ++m_linkTests;
                }
            });
        }
    }
}

// Shared by all login forms. With a ticket the user id comes from the ticket and the accounts and
// password are not consulted; otherwise the name must be in the accounts and the password must
// match. The order sent is result, member items, server information.
void LoginStage::login(VideoServer& server, int linkId, CProtocolBase& link, const std::string& name,
                       const std::string& password, const std::string& userStrId, uint32_t ticketUser, bool ticket)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the silent check, so tests can see requests that get no answer.
        ++m_links[linkId].loginRequests;
    }
    if (m_silent.load()) return;
    // A forced error skips the account lookup and fails tickets as well.
    int16_t error = m_options.forcedError;
    uint32_t userId = ticketUser;
    if (error == 0 && !ticket) {
        auto it = m_options.accounts.find(name);
        if (it == m_options.accounts.end()) error = LOGIN_ERR_NO_USER;
        else if (it->second.password != password) error = LOGIN_ERR_PASSWORD;
        else userId = it->second.userId;
    }
    // A ticket without a user id arrives here as 0 and is refused like an unknown name.
    if (error == 0 && ticket && userId == 0) error = LOGIN_ERR_NO_USER;
    uint8_t result[5 + 2 + 17] = {0};
    WritePackHeader(result, 1, 6, 19);
    WriteU16(result + 5, static_cast<uint16_t>(error));
    if (error == 0) WriteU32(result + 7, userId);
    link.SendBuf(result, sizeof(result), 0, 0);
    // A refused login leaves the user id of an earlier successful one on the link as it was.
    if (error != 0) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_links[linkId].userId = userId;
    }
    USER_EXTRA_INFO_ITEM items[2] = {Item(userId, 1, name), {}};
    size_t count = 1;
    if (ticket) {
        Json::Value v(Json::objectValue);
        v["userstrid"] = userStrId;
        items[1] = Item(userId, 7, Json::FastWriter().write(v));
        count = 2;
    }
    // The list points into items, and count decides whether the second, ticket-only entry is sent.
    const USER_EXTRA_INFO_ITEM* list[2] = {&items[0], &items[1]};
    link.SendBatchItems(list, count);
    std::vector<uint8_t> info = m_options.serverInfo.empty() ? DefaultServerInfo(server.udpPort()) : m_options.serverInfo;
    // A port of 0 in a configured record is filled in here; a record with another port goes out
    // unchanged, and one shorter than two bytes is not touched.
    if (info.size() >= 2 && ReadU16(info.data()) == 0) WriteU16(info.data(), server.udpPort());
    std::vector<uint8_t> pack(5 + info.size());
    WritePackHeader(pack.data(), 1, 7, static_cast<uint16_t>(info.size()));
    std::memcpy(pack.data() + 5, info.data(), info.size());
    link.SendBuf(pack.data(), static_cast<uint32_t>(pack.size()), 0, 0);

    // Stored before the thread starts, so the ticker finds a server on its first round.
    m_server = &server;
    std::lock_guard<std::mutex> lock(m_tickerMutex);
    // At most one ticker runs for the whole stage, however many links log in.
    if (!m_ticker.joinable() && !m_stop.load()) m_ticker = std::thread([this] { tickerLoop(); });
}

void LoginStage::onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack,
                          uint32_t length, int)
{
    const uint8_t type = PackType(pack), sub = PackSubType(pack);
    // The subtraction is unsigned and needs a length of at least PACK_HEADER_LEN.
    const uint32_t payload = length - PACK_HEADER_LEN;
    if (type == 1 && sub == 5 && payload >= 64) {
        // Name and password are fixed 30-byte fields. strnlen stops at the field's end when the
        // text fills it and leaves no terminator.
        const std::string name(reinterpret_cast<const char*>(pack + 5), strnlen(reinterpret_cast<const char*>(pack + 5), 30));
        const std::string pass(reinterpret_cast<const char*>(pack + 35), strnlen(reinterpret_cast<const char*>(pack + 35), 30));
        note("1/5 name=" + name);
        login(server, linkId, link, name, pass, "", 0, false);
    } else if (type == 1 && sub == 17 && payload >= 9) {
        const uint32_t nameLen = ReadU16(pack + 10), passLen = ReadU16(pack + 12);
        // The texts start at 14, 9 bytes into the payload. With a payload of 20, lengths 5 and 6
        // just fit, while 6 and 6 drop the packet. Two 16-bit lengths cannot overflow the 32-bit
        // sum.
        if (nameLen + passLen > payload - 9) return;
        const std::string name(reinterpret_cast<const char*>(pack + 14), nameLen);
        const std::string pass(reinterpret_cast<const char*>(pack + 14 + nameLen), passLen);
        note("1/17 name=" + name);
        login(server, linkId, link, name, pass, "", 0, false);
    } else if (type == 1 && sub == 22 && payload >= 22 && ReadU16(pack + 7) == 1200) {
        const uint32_t n = ReadU16(pack + 25);
        if (n > payload - 22) return;
        std::string text(reinterpret_cast<const char*>(pack + 27), n);
        // Run in place on the copy to turn the text back into JSON; the received pack is const.
        ScrambleUserMsgData(reinterpret_cast<uint8_t*>(text.data()), text.size());
        Json::Value v;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        std::string errors;
        // Text that is not a JSON object is noted but gets no login result and is not counted as a
        // request.
        if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors) || !v.isObject()) {
            note("1200 bad ticket");
            return;
        }
        note("1200 nickname=" + v.get("nickname", "").asString());
        login(server, linkId, link, v.get("nickname", "").asString(), "", v.get("userstrid", "").asString(),
              v.get("userid", 0).asUInt(), true);
    } else if (type == 1 && sub == 10 && payload >= 5) {
        note("1/10 user=" + std::to_string(static_cast<int32_t>(ReadU32(pack + 5))) + " flags=" + std::to_string(pack[9]));
    } else if (type == 1 && sub == 18 && payload >= 16) {
        note("1/18 ip=" + Dotted(ReadU32(pack + 5)) + "," + Dotted(ReadU32(pack + 9)) + "," + Dotted(ReadU32(pack + 13)));
    } else if (type == 1 && sub == 19 && payload >= 24) {
        char b[96];
        std::snprintf(b, sizeof(b), "1/19 v=%d,%u,%u build=%u flags=0x%x", static_cast<int32_t>(ReadU32(pack + 5)),
                      ReadU32(pack + 9), ReadU32(pack + 13), ReadU32(pack + 17), ReadU32(pack + 25));
        note(b);
    } else if (type == 1 && sub == 20 && payload >= 2) {
        const uint32_t count = ReadU16(pack + 5);
        if (2 + 2 * count > payload) return;
        // Items follow the table of sizes, so two items start at 11. The offset counts from the
        // start of the pack, hence the comparison with length instead of payload below.
        uint32_t off = 7 + 2 * count;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t size = ReadU16(pack + 7 + 2 * i);
            // A bad size ends the walk, but items noted before it stay in the list.
            if (size < 8 || off + size > length) return;
            note("1/20 kind=" + std::to_string(pack[off + 4]) + " len=" + std::to_string(ReadU16(pack + off + 6)));
            off += size;
        }
    } else if (type == 1 && sub == 69 && payload >= 20) {
        const uint16_t command = ReadU16(pack + 13);
        const uint32_t n = ReadU16(pack + 15);
        if (n > payload - 20) return;
        if (command == 14) {
            note("cmd14 len=" + std::to_string(n));
        } else if (command == 11 && n >= 36) {
            // The text length sits 32 bytes into the data that starts at 25, and the text follows
            // it. The n >= 36 test above keeps n - 36 from wrapping.
            const uint32_t textLen = ReadU32(pack + 25 + 32);
            if (textLen > n - 36) return;
            note("cmd11 level=" + std::to_string(ReadU32(pack + 25 + 12)) + " len=" + std::to_string(textLen) +
                 " text=" + std::string(reinterpret_cast<const char*>(pack + 25 + 36), textLen));
        }
    } else if (type == 4 && sub == 1 && payload >= 18) {
        note("4/1 ip=" + Dotted(ReadU32(pack + 13)));
        // The check is noted even when it is left unanswered, so tests can tell it arrived.
        if (m_options.udpCheckSilent) return;
        uint32_t ip = 0;
        uint16_t port = 0;
        // The reply carries the address the server sees for the link, not the one the client
        // reported, and returns the four bytes at 19 unchanged.
        server.peerLocked(linkId, &ip, &port);
        uint8_t b[15] = {0};
        WritePackHeader(b, 4, 2, 10);
        WriteU32(b + 5, ip);
        WriteU16(b + 9, port);
        WriteU32(b + 11, ReadU32(pack + 19));
        link.SendBuf(b, sizeof(b), 0, 0);
    }
}

}  // namespace videoserver
