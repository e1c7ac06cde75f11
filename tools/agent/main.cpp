// A second client process on the control centre, driven by a script given on
// the command line, one step an argument:
//
//   connect:<host>:<port>   login:<name>:<password>   enter:<room>   leave
//   text:<target>:<secret>:<hex bytes>   private:<user>   echo:<user>:<error>
//   exit:<user>   policy:<n>   wait:<notice>[:<wParam>[:<lParam>]]   hold:<ms>
//   p2p:<user>   buffer:...   file:...   received:<n>   (transfer_steps.h)
//
// and the media steps of media_steps.h (tone, camera, video, audio, view, ...).
//
// "echo" answers the last request number heard from the user; "p2p" prints
// the direct channels to the user as "p2p <user> <state> <marks>" (state bit
// 0 TCP, bit 1 UDP connected; marks 0x20 the user refuses direct channels,
// 0x40 only on request). Each notice is
// printed as "notice <msg> <wParam> <lParam>", each text received as
// "text <from> <to> <secret> <hex>", each step's result as "result <step> <n>",
// and "done" at the end. The agent ends with its script, or with exit code 2
// when a wait hears nothing for the idle time-out (--idle-ms, 20000).
// Received files go to the folder of --folder <dir> (else the default one).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "tools/agent/transfer_steps.h"
#include "tools/agent/main_thread.h"
#include "tools/agent/script_fields.h"
#include "tools/agent/media_steps.h"

namespace {

std::mutex g_outMutex;

void Say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Hex(const uint8_t* data, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

bool Unhex(const std::string& text, std::string* out)
{
    if (text.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string two = text.substr(i, 2);
        const long v = std::strtol(two.c_str(), &end, 16);
        if (end == nullptr || *end != '\0') return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

using agent::Num;
using agent::Split;

class Notices {
public:
    void Add(uint32_t msg, uint32_t w, uint32_t l)
    {
        Say("notice " + std::to_string(msg) + " " + std::to_string(static_cast<int32_t>(w)) + " " +
            std::to_string(static_cast<int32_t>(l)));
        std::lock_guard<std::mutex> lock(m_mutex);
        if (msg == NOTIFYMSG_PRIVATEREQUEST) m_requests[w] = l;
        m_queue.emplace_back(msg, w, l);
        m_cond.notify_all();
    }
    // Waits for the notice (any wParam when anyW, any lParam when anyL);
    // false after idle ms of silence.
    bool Wait(uint32_t msg, bool anyW, uint32_t w, bool anyL, uint32_t l, std::chrono::milliseconds idle)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        size_t seen = m_next;
        for (;;) {
            for (; seen < m_queue.size(); ++seen) {
                const auto& [m, ww, ll] = m_queue[seen];
                if (m == msg && (anyW || ww == w) && (anyL || ll == l)) {
                    m_next = seen + 1;
                    return true;
                }
            }
            if (m_cond.wait_for(lock, idle) == std::cv_status::timeout && seen == m_queue.size()) return false;
        }
    }
    uint32_t LastRequest(uint32_t user)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_requests.find(user);
        return it == m_requests.end() ? 0 : it->second;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::tuple<uint32_t, uint32_t, uint32_t>> m_queue;
    size_t m_next = 0;
    std::map<uint32_t, uint32_t> m_requests;
};

class TextPrinter : public ICallbackDelivery {
public:
    void OnTextMessageCallBack(uint32_t from, uint32_t to, uint32_t secret, const char* text, uint32_t length) override
    {
        Say("text " + std::to_string(from) + " " + std::to_string(static_cast<int32_t>(to)) + " " +
            std::to_string(secret) + " " + Hex(reinterpret_cast<const uint8_t*>(text), length));
    }
    void OnTransBufferCallBack(uint32_t, const uint8_t*, uint32_t) override {}
    void OnSDKFilterDataCallBack(const uint8_t*, uint32_t) override {}
    void OnRecordSnapShotCallBack(uint32_t, uint32_t, const char*, uint32_t, uint32_t, uint32_t, const char*) override
    {
    }
};

}  // namespace

int main(int argc, char** argv)
{
    std::chrono::milliseconds idle{20000};
    std::vector<std::string> script;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--idle-ms") == 0 && i + 1 < argc) {
            idle = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
            continue;
        }
        if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
            g_CoreValues.SetTextOption(DOVC_SO_TRANS_TEMPFOLDER, argv[++i]);
            continue;
        }
        script.emplace_back(argv[i]);
    }
    Notices notices;
    TextPrinter texts;
    int code = 0;
    agent::MainThread mainThread;
    agent::TransferWatch transfers(Say);
    {
        CControlCenter cc;
        cc.SetNotifySink([&](uint32_t m, uint32_t w, uint32_t l) { notices.Add(m, w, l); });
        cc.SetCallbackDelivery(&texts);
        cc.SetLocalBindAddr(0x7F000001);
        agentmedia::MediaSteps media(cc, Say);
        cc.Init(nullptr);
        for (const std::string& step : script) {
            const std::vector<std::string> p = Split(step, 4);
            const std::string& cmd = p[0];
            int result = 0;
            bool idleOut = false;
            if (transfers.RunStep(cc, step, idle, &result, &idleOut)) {
                if (idleOut) {
                    Say("idle " + step);
                    code = 2;
                    break;
                }
            } else if (cmd == "connect" && p.size() >= 3) {
                result = cc.Connect(p[1].c_str(), Num(p[2]));
            } else if (cmd == "login" && p.size() >= 3) {
                result = cc.Login(p[1].c_str(), p[2].c_str());
            } else if (cmd == "enter" && p.size() >= 2) {
                result = cc.EnterRoom(Num(p[1]), "");
            } else if (cmd == "leave") {
                result = cc.LeaveRoom(-1);
            } else if (cmd == "text" && p.size() >= 4) {
                std::string bytes;
                if (!Unhex(p[3], &bytes)) {
                    Say("bad step " + step);
                    code = 1;
                    break;
                }
                result = cc.SendTextMessage(Num(p[1]), Num(p[2]), bytes.data(), static_cast<uint32_t>(bytes.size()));
            } else if (cmd == "private" && p.size() >= 2) {
                result = cc.PrivateChatRequest(Num(p[1]));
            } else if (cmd == "echo" && p.size() >= 3) {
                result = cc.PrivateChatEcho(Num(p[1]), notices.LastRequest(Num(p[1])), Num(p[2]));
            } else if (cmd == "exit" && p.size() >= 2) {
                result = cc.PrivateChatExit(Num(p[1]));
            } else if (cmd == "policy" && p.size() >= 2) {
                cc.SetP2PPolicy(Num(p[1]));
            } else if (cmd == "p2p" && p.size() >= 2) {
                CClientUser* user = cc.GetClientUser(Num(p[1]));
                Say("p2p " + p[1] + " " + std::to_string(cc.GetP2PConnectState(Num(p[1]))) + " " +
                    std::to_string(user != nullptr ? (user->GetStateFlags() & 0x60u) : 0u));
            } else if (cmd == "wait" && p.size() >= 2) {
                if (!notices.Wait(Num(p[1]), p.size() < 3, p.size() >= 3 ? Num(p[2]) : 0, p.size() < 4,
                                  p.size() >= 4 ? Num(p[3]) : 0, idle)) {
                    Say("idle " + step);
                    code = 2;
                    break;
                }
            } else if (cmd == "hold" && p.size() >= 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(Num(p[1])));
            } else if (!media.Run(p, &result)) {
                Say("bad step " + step);
                code = 1;
                break;
            }
            Say("result " + step.substr(0, 40) + " " + std::to_string(result));
        }
        media.Stop();
        cc.Release();
    }
    transfers.Stop();
    Say("done");
    return code;
}
