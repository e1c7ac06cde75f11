// Test helpers of the transfer library: a virtual clock, a recording worker
// owner, a scripted control-centre interface and a temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/transfer/BufferTransTask.h"
#include "coresdk/core/transfer/IBufferTransInterface.h"
#include "coresdk/core/transfer/TransferDefs.h"

namespace transfer_test {

// Lets tests run transfer code without real time, a network or a lasting folder. Time is one
// shared counter that a clock object installs as the tick source and moves only by hand. Posted
// work items are stored rather than carried out, so a test reads them back through filters, while
// the interface stub answers with fixed values. File tests work in a temporary folder that is
// deleted with its object, and use repeatable bytes as content.
inline uint32_t g_now = 1000;
inline uint32_t VirtualNow() { return g_now; }

class VirtualClock {
public:
    explicit VirtualClock(uint32_t start = 100000)
    {
        g_now = start;
        SetTickCountOverride(&VirtualNow);
    }
    // Removes the override but leaves g_now as it is. The override is global, so when two clocks
    // overlap, the first one destroyed ends virtual time for both.
    ~VirtualClock() { SetTickCountOverride(nullptr); }
    // Unsigned addition wraps, so a start of 0xFFFFFF00 advanced by 0x200 reads 0x100, which lets
    // a test cross the tick rollover.
    void Advance(uint32_t ms) { g_now += ms; }
};

// Keeps every item a task posts.
class RecordingOwner : public ITransTaskOwner {
public:
    void PostTransWork(TRANS_WORK_ITEM&& item) override { items.push_back(std::move(item)); }
    std::vector<TRANS_WORK_ITEM> items;

    // Items that carry a packet of this sub-type.
    std::vector<const TRANS_WORK_ITEM*> Packets(uint8_t subType) const
    {
        // The pointers refer into items, so a later post may reallocate the vector and leave them
        // dangling; fetch them again after more work is posted.
        std::vector<const TRANS_WORK_ITEM*> out;
        for (const auto& it : items)
            if ((it.kind == TRANS_WORK_SEND_DATA || it.kind == TRANS_WORK_SEND_CMD) && it.data.size() >= 5 &&
                it.data[1] == 3 && it.data[2] == subType)
                out.push_back(&it);
        return out;
    }
    // Control codes sent, in order.
    std::vector<uint8_t> Ctrls() const
    {
        std::vector<uint8_t> out;
        for (const TRANS_WORK_ITEM* it : Packets(116)) out.push_back(it->data[17]);
        return out;
    }
    std::vector<const TRANS_WORK_ITEM*> OfKind(uint32_t kind) const
    {
        std::vector<const TRANS_WORK_ITEM*> out;
        for (const auto& it : items)
            if (it.kind == kind) out.push_back(&it);
        return out;
    }
};

class ScriptedInterface : public IBufferTransInterface {
public:
    int SendTransCmd(const uint8_t*, uint32_t, uint32_t) override { return 1; }
    int SendTransDataP2P(const uint8_t*, uint32_t, uint32_t) override { return 0; }
    int SendTransData(const uint8_t*, uint32_t, uint32_t) override { return 1; }
    void OnTransBufferEx(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t) override {}
    void OnTransFile(uint32_t, const char*, const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    uint32_t GetUserOnlineStatus(uint32_t) override { return status; }
    // Public so that a test can change the reported status between calls.
    uint32_t status = 2;
};

// A transfer folder of its own inside a fresh temporary folder, so that paths a test
// builds one level up ("../x") stay inside that temporary folder too.
class TempFolder {
public:
    TempFolder()
    {
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/transfer_test_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) throw std::runtime_error("no temporary folder");
        root = made;
        // The trailing slash lets a file name be appended directly, and "../x" then resolves to
        // root + "/x".
        path = root + "/folder/";
        std::filesystem::create_directory(path);
    }
    ~TempFolder()
    {
        // The error_code overload reports failure without a filesystem exception, which must not
        // leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
        // Directory iteration order is unspecified, so sorting keeps comparisons stable.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string root;
    std::string path;
};

// A file that cannot be opened gives an empty vector, just like an empty file.
inline std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 7)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state; seed 7 steps to 3429651764, so the first byte is 108.
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

}  // namespace transfer_test
