// What the stages of server discovery tell one another and their owner: the
// result interfaces, the notifications of the DNS and trial connections, the
// error codes and the user-message commands of the discovery protocol.
#pragma once

#include <cstdint>
#include <list>

#include "coresdk/core/discovery/ServerInfo.h"
#include "coresdk/core/runtime/CoreTypes.h"

// Error codes of the discovery.
constexpr int DISCOVERY_ERR_PROTOCOL = 7;          // a packet the receive entry rejects
constexpr int DISCOVERY_ERR_NO_USABLE = 23;        // usable results, all excluded by the trial mode
constexpr int DISCOVERY_ERR_TIMEOUT = 100;         // no answer in time / no trial result
constexpr int DISCOVERY_ERR_RESOLVE = 103;         // the host cannot be resolved
constexpr int DISCOVERY_ERR_SERVER_KIND = 114;     // neither a DNS nor a core server, or no challenge
constexpr int DISCOVERY_ERR_EMPTY_LIST = 117;      // empty server list (or too many redirections)
constexpr int DISCOVERY_ERR_STAGE_TIMEOUT = 118;   // the trials' total time limit

// User-message commands (1/22).
constexpr uint16_t DNS_CMD_REQUEST = 1010;
constexpr uint16_t DNS_CMD_LIST_START = 1011;
constexpr uint16_t DNS_CMD_RECORD = 1012;
constexpr uint16_t DNS_CMD_LIST_END = 1013;
constexpr uint32_t DNS_REQ_CONNECT_PARAM = 2;
constexpr uint32_t DNS_REQ_SERVER_LIST = 4;
constexpr uint16_t TRIAL_CMD_PROBE = 1020;
constexpr uint16_t TRIAL_CMD_ECHO = 1021;
constexpr uint16_t LB_CMD_REPORT_START = 1030;
constexpr uint16_t LB_CMD_REPORT_ITEM = 1031;
constexpr uint16_t LB_CMD_REPORT_END = 1032;
constexpr uint16_t LB_CMD_ANSWER = 1033;

// The hello value of every discovery connection.
constexpr uint32_t DISCOVERY_HELLO_VALUE = 0x40001;

using ServerInfoList = std::list<SERVER_INFO_STRUCT>;

// The owner of the pre-connection stage (the control centre).
class IPreConnectionEvent {
public:
    virtual ~IPreConnectionEvent() = default;
    // On success error is 0 and the values name the server to log in to;
    // extra is its SecureCode when the trials chose it, else 0.
    virtual void OnPreConnectionResult(int32_t error, uint32_t serverFlags, uint32_t ip, uint32_t port, uint32_t tcp,
                                       uint32_t extra) = 0;
};

// What a DNS connection tells the pre-connection stage (on the thread that
// feeds it).
class IConnectionNotifyInterface {
public:
    virtual ~IConnectionNotifyInterface() = default;
    virtual void OnConnectSuccess(const GUID& guid, uint32_t serverKind, uint32_t tcp) = 0;
    virtual void OnConnectFail(const GUID& guid, uint32_t serverKind, uint32_t error) = 0;
    // The list is the caller's; it is freed when the call returns.
    virtual void OnReceiveServerList(const GUID& guid, uint32_t serverKind, const ServerInfoList& list) = 0;
    virtual void OnReceiveConnectParam(const GUID& guid, uint32_t serverKind, const CONNECT_PARAM_STRUCT* param) = 0;
};

// The owner of the best-connection stage (the pre-connection stage).
class IBestConnectionEvent {
public:
    virtual ~IBestConnectionEvent() = default;
    // server: the listed server that was chosen (null when none); valid for
    // the call only.
    virtual void OnBestConnectionResult(const GUID& stageGuid, int32_t error, uint32_t serverFlags, uint32_t ip,
                                        uint32_t port, uint32_t tcp, uint32_t secureCode,
                                        const SERVER_INFO_STRUCT* server) = 0;
};

// What a trial connection tells its stage (each call only posts a message).
class ITrialConnectNotify {
public:
    virtual ~ITrialConnectNotify() = default;
    virtual void OnTrialConnectSuccess(const GUID& guid, uint32_t svrFlags, uint32_t tcp) = 0;
    virtual void OnTrialConnectFail(const GUID& guid, uint32_t svrFlags, uint32_t error) = 0;
    virtual void OnTrialConnectResult(const GUID& guid, uint32_t svrFlags, uint32_t milliseconds) = 0;
    virtual void OnLBServerResult(const GUID& guid, uint32_t svrFlags, uint32_t code,
                                  const SERVER_ADDR_STRUCT* addr) = 0;
};
