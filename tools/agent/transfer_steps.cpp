/*
 * Sends patterned buffers and files through the control centre's transfer manager, and prints what
 * arrives with its size and SHA-256, so that sent and received data can be compared by their
 * lines. Arrivals come as notifications to an observer registered in the constructor; OnNotice
 * prints them and raises m_received. The "received" step sleeps on m_cond until that count is high
 * enough or nothing more comes.
 */
#include "tools/agent/transfer_steps.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/transfer/BufferTransMgr.h"
#include "platform/core/main_loop.h"
#include "tools/agent/script_fields.h"
#include "platform/foundation/notification_center.h"

namespace agent {

using agent::Num;

namespace {


// Narrows to a signed 32-bit number before printing, so 4294967295 appears as -1.
std::string I32(int64_t v) { return std::to_string(static_cast<int32_t>(v)); }

}  // namespace

// Gives 64 lowercase hex digits, high half of each byte first (0xA3 becomes "a3"), or "error" when
// the digest fails.
std::string Sha256Hex(const uint8_t* data, size_t n)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data, n, md, &len, EVP_sha256(), nullptr) != 1) return "error";
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 0xF];
    }
    return out;
}

std::string PatternBytes(uint32_t n)
{
    std::string bytes(n, '\0');
    // Depends on the index alone, so the same length gives the same bytes and digest in any
    // process. The values run 3, 10, 17 and so on, wrapping from 255 at i = 36 to 6 at i = 37, and
    // repeat after 256 bytes.
    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

TransferWatch::TransferWatch(Say say) : m_say(std::move(say))
{
    m_token = plat::NotificationCenter::defaultCenter().addObserver(
        DERODUD_NOTIFY_NAME, [this](const plat::Notification& n) {
            // A notification without an integer type is ignored. The info pointer is used only
            // during the call.
            if (auto type = n.userInfo.integer(DerOdudNotifyKey::NOTIFYTYPE)) OnNotice(*type, &n.userInfo);
        });
}

TransferWatch::~TransferWatch()
{
    Stop();
}

void TransferWatch::Stop()
{
    // Makes a second call harmless, which the destructor needs after an explicit Stop.
    if (m_stopped) return;
    m_stopped = true;
    plat::NotificationCenter::defaultCenter().removeObserver(m_token);
}

void TransferWatch::OnNotice(int64_t type, const void* infoPtr)
{
    const auto& info = *static_cast<const plat::UserInfo*>(infoPtr);
    namespace K = DerOdudNotifyKey;
    std::string line;
    if (type == DERODUD_NOTIFYTYPE_TRANSBUFFEREX) {
        // A missing buffer is reported as an empty one, with size 0 and the digest of no bytes.
        const auto buf = info.bytes(K::BUF).value_or(plat::UserInfo::Bytes{});
        line = "recv buffer " + I32(info.integer(K::USERID).value_or(-1)) + " " +
               I32(info.integer(K::WPARAM).value_or(0)) + " " + I32(info.integer(K::LPARAM).value_or(0)) + " " +
               I32(info.integer(K::TASKID).value_or(0)) + " " + std::to_string(buf.size()) + " " +
               Sha256Hex(buf.data(), buf.size());
    } else if (type == DERODUD_NOTIFYTYPE_TRANSFILE) {
        const std::string path = info.string(K::FILETEMPPATH).value_or("");
        // The file is read whole while the notification is being handled. One that can't be opened
        // reads as empty and is still counted.
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        line = "recv file " + I32(info.integer(K::USERID).value_or(-1)) + " " +
               I32(info.integer(K::WPARAM).value_or(0)) + " " + I32(info.integer(K::LPARAM).value_or(0)) + " " +
               I32(info.integer(K::TASKID).value_or(0)) + " " + std::to_string(bytes.size()) + " " +
               Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    } else {
        return;
    }
    // The line goes out before the count rises, so once a "received" step is satisfied, the lines
    // of the transfers it counted have been said.
    m_say(line);
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_received;
    m_cond.notify_all();
}

bool TransferWatch::RunStep(CControlCenter& cc, const std::string& step, std::chrono::milliseconds idle, int* result,
                            bool* idleOut)
{
    // The limit of five keeps colons in a path: "file:1002:1:2:/tmp/a:b" leaves "/tmp/a:b" in
    // p[4].
    const std::vector<std::string> p = agent::Split(step, 5);
    *idleOut = false;
    if (p[0] == "buffer" && p.size() == 5) {
        CBufferTransMgr* mgr = cc.TransferManager();
        const std::string bytes = PatternBytes(Num(p[4]));
        uint32_t task = 0;
        *result = mgr ? mgr->TransBufferEx(Num(p[1]), reinterpret_cast<const uint8_t*>(bytes.data()),
                                           static_cast<uint32_t>(bytes.size()), Num(p[2]), Num(p[3]), &task)
                      : -1;
        // Printed even when there is no manager; the task number is then 0 and *result is -1.
        m_say("sent buffer " + std::to_string(task) + " " +
              Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        return true;
    }
    if (p[0] == "file" && p.size() == 5) {
        CBufferTransMgr* mgr = cc.TransferManager();
        uint32_t task = 0;
        *result = mgr ? mgr->TransFile(Num(p[1]), p[4].c_str(), Num(p[2]), Num(p[3]), 0, &task) : -1;
        m_say("sent file " + std::to_string(task));
        return true;
    }
    if (p[0] == "received" && p.size() == 2) {
        // The target is a total since the object was made, not since this step: "received:2"
        // returns at once if two transfers have already come.
        const int want = static_cast<int>(Num(p[1]));
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_received >= want) break;
            const int before = m_received;
            // The idle limit starts afresh after each arrival. With a limit of 5 s, three
            // transfers coming 4 s apart are all awaited, though that takes 12 s. Comparing with
            // before keeps an arrival at the moment of the timeout from being taken for idleness.
            if (m_cond.wait_for(lock, idle) == std::cv_status::timeout && m_received == before) {
                *idleOut = true;
                break;
            }
        }
        *result = m_received;
        return true;
    }
    // A known name with the wrong number of fields also ends here, with *result untouched.
    return false;
}

}  // namespace agent
