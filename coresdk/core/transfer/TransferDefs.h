// Sizes, states and control codes of file and buffer transfer.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t TRANS_BLOCK_SIZE = 1400;
// Blocks of a file being sent kept in memory at most.
constexpr uint32_t TRANS_FILE_SLOT_MAX = 5000;
// A received buffer task may announce at most this many bytes.
constexpr uint64_t TRANS_MAX_BUFFER_LENGTH = 64ull * 1024 * 1024;
// Missing blocks listed in one block list.
constexpr uint32_t TRANS_MAX_LIST_BLOCKS = 200;
// Blocks stored before a partly received file keeps a resume record.
constexpr uint32_t TRANS_RESUME_MIN_BLOCKS = 100;
constexpr uint32_t TRANS_START_BITRATE = 500000;
constexpr uint32_t TRANS_MIN_BITRATE = 10000;

// Task flags.
constexpr uint32_t TRANS_FLAG_FILE = 0x01;
constexpr uint32_t TRANS_FLAG_LENGTH64 = 0x10;

enum TransTaskState : uint32_t {
    TRANS_STATE_NONE = 0,
    TRANS_STATE_WAITING = 1,
    TRANS_STATE_TRANSFERRING = 2,
    TRANS_STATE_FINISHED = 3,
    TRANS_STATE_CANCELLED = 4,
    TRANS_STATE_REFUSED = 5,
    TRANS_STATE_STOPPED = 6,
    TRANS_STATE_OFFLINE = 7,
};

enum TransCtrlCode : uint8_t {
    TRANS_CTRL_ACCEPTED = 1,
    TRANS_CTRL_SENT_ALL = 2,
    TRANS_CTRL_FINISHED = 3,
    TRANS_CTRL_CANCELLED = 4,
    TRANS_CTRL_REFUSED = 5,
    TRANS_CTRL_FILE_ACCEPTED = 6,
    TRANS_CTRL_STOPPED = 7,
    TRANS_CTRL_REPORT = 8,
    TRANS_CTRL_RANGE = 9,
};

// Result codes of the transfer entries.
constexpr int TRANS_ERR_NO_MEMORY = 4;
constexpr int TRANS_ERR_BAD_REQUEST = 5;
constexpr int TRANS_ERR_UNKNOWN_TYPE = 20;
constexpr int TRANS_ERR_BAD_ARGUMENT = 21;
constexpr int TRANS_ERR_SELF = 205;
constexpr int TRANS_ERR_NO_TASK = 701;
constexpr int TRANS_ERR_FILE = 710;
constexpr int TRANS_ERR_EMPTY_FILE = 711;

// Kinds of the manager's worker items.
enum TransWorkKind : uint32_t {
    TRANS_WORK_SEND_DATA = 1,
    TRANS_WORK_SEND_CMD = 2,
    TRANS_WORK_BUFFER_DONE = 3,
    TRANS_WORK_FILE_DONE = 4,
    TRANS_WORK_NONE = 5,
    TRANS_WORK_NEW_TASK = 6,
    TRANS_WORK_TASK_DATA = 7,
    TRANS_WORK_RESEND = 8,
    TRANS_WORK_TASK_CTRL = 9,
    TRANS_WORK_FILE_TASK = 10,
    TRANS_WORK_REMOVE_USER = 11,
    TRANS_WORK_REMOVE_TASK = 12,
};

// The data of a file completion (worker kind 4).
struct TRANS_FILE_DONE_RECORD {
    uint32_t userId;
    char fileName[256];
    char path[256];
    uint32_t length;
    uint32_t wParam;
    uint32_t lParam;
    uint32_t flags;
    uint32_t taskId;
};

// One item a task hands to the manager's worker: a packet to send (p[0] the
// user), a joined buffer (p[0..5] user, wParam, lParam, flags, task id, 0) or
// a file completion record.
struct TRANS_WORK_ITEM {
    uint32_t kind = 0;
    uint32_t p[6] = {0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> data;
};

// Where a task posts its work: the manager's worker.
class ITransTaskOwner {
public:
    virtual ~ITransTaskOwner() = default;
    virtual void PostTransWork(TRANS_WORK_ITEM&& item) = 0;
};

// ceil(length / 1400).
constexpr uint64_t TransBlockCount(uint64_t length)
{
    return length / TRANS_BLOCK_SIZE + (length % TRANS_BLOCK_SIZE ? 1 : 0);
}
