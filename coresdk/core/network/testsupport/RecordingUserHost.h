// Test-only: a host for CClientUser that records every send, exchange, event
// and notice as a line of text, draws rand() from a script and hands out a
// real network centre.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/network/ClientUser.h"
#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/RoomStatus.h"

namespace nettest {

// Fields are the answers a test gives to CClientUser: the getters return them as they are. The
// send, post and log overrides pass one line each to Add, and the test fetches these with Take.
class CRecordingUserHost : public IClientUserHost {
public:
    uint32_t localUserId = 1;
    uint32_t roomId = 77;
    uint32_t serverIp = 0x7F000001;
    uint32_t serverTcpPort = 0;
    uint32_t serverUdpPort = 0;
    bool longMode = false;
    bool releasing = false;
    bool controlCenter = true;
    uint32_t localPolicy = 1;
    // Both pointers are handed out but neither created nor deleted here, so the test must keep the
    // objects alive while they are in use.
    CNetworkCenter* net = nullptr;
    CRoomStatus* room = nullptr;

    bool HasControlCenter() override { return controlCenter; }
    bool IsReleasing() override { return releasing; }
    uint32_t GetLocalUserId() override { return localUserId; }
    uint32_t GetRoomId() override { return roomId; }
    void GetServerAddr(uint32_t* ip, uint32_t* tcpPort, uint32_t* udpPort) override
    {
        *ip = serverIp;
        *tcpPort = serverTcpPort;
        *udpPort = serverUdpPort;
    }
    bool IsLongTimeoutMode() override { return longMode; }
    uint32_t GetLocalP2PPolicy() override { return localPolicy; }
    CRoomStatus* GetRoomStatus() override { return room; }
    CNetworkCenter* GetNetworkCenter() override { return net; }

    int SendDataUDP(const uint8_t* data, uint32_t length, uint32_t ip, uint32_t port) override
    {
        Add("udp " + Addr(ip, port) + " " + Kind(data, length));
        packets.emplace_back(data, data + length);
        return 0;
    }
    int SendDataTCP(const uint8_t* data, uint32_t length, uint32_t userId) override
    {
        // The cast to int makes an id of 0xFFFFFFFF read as -1 in the line.
        Add("tcp " + std::to_string(static_cast<int>(userId)) + " " + Kind(data, length));
        packets.emplace_back(data, data + length);
        return 0;
    }
    int SendDataP2PTCP(const uint8_t* data, uint32_t length, uint32_t userId) override
    {
        // The two P2P sends leave only their line; their bytes are not added to packets, so
        // positions in packets and in the lines can differ.
        Add("p2ptcp " + std::to_string(userId) + " " + Kind(data, length));
        return 0;
    }
    int SendDataP2PUDP(const uint8_t* data, uint32_t length, uint32_t userId) override
    {
        Add("p2pudp " + std::to_string(userId) + " " + Kind(data, length));
        return 0;
    }
    int SendP2PExchange(uint32_t, uint32_t src, uint32_t dst, uint32_t kind, uint32_t channel, const uint8_t* data,
                        uint32_t length) override
    {
        std::string line = "2/12 " + std::to_string(src) + ">" + std::to_string(dst) + " kind " +
                           std::to_string(kind) + " ch " + std::to_string(channel);
        // Six bytes are read as a 4-byte address followed by a 2-byte port; data of another length
        // leaves the line without an address.
        if (data != nullptr && length == 6) line += " " + Addr(ReadU32(data), ReadU16(data + 4));
        Add(line);
        return 0;
    }
    void PostControlEvent(uint32_t kind, uint32_t p1, uint32_t) override
    {
        Add("event " + std::to_string(kind) + " " + std::to_string(p1));
    }
    void PostNotify(uint32_t msg, uint32_t wParam, uint32_t lParam) override
    {
        Add("notify " + std::to_string(msg) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
    }
    void Log(const char* line) override { Add(std::string("log ") + line); }
    int Rand() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An exhausted script yields 0, so a test need only queue the draws that matter to it.
        if (draws.empty()) return 0;
        int v = draws.front();
        draws.pop_front();
        return v;
    }

    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        // The swap empties the log, so each call returns just the lines added since the previous
        // one; packets stays untouched.
        out.swap(m_lines);
        return out;
    }

    std::deque<int> draws;
    std::vector<std::vector<uint8_t>> packets;

    static std::string Addr(uint32_t ip, uint32_t port)
    {
        char b[32];
        // The top byte is printed first, so ip is in host order. The longest text takes 26
        // characters and a terminator, which fits the 32 bytes.
        std::snprintf(b, sizeof(b), "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, port);
        return b;
    }

private:
    static std::string Kind(const uint8_t* data, uint32_t length)
    {
        // Type and sub-type sit at offsets 1 and 2 of a 5-byte header; anything shorter is logged
        // as "?" without being read.
        if (length < 5) return "?";
        return std::to_string(data[1]) + "/" + std::to_string(data[2]);
    }
    void Add(const std::string& line)
    {
        // The mutex is not recursive, so a caller must not hold it already.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace nettest
