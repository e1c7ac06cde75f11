/*
 * Keeps up to three raw audio dump files, one slot per kind, each with its own lock, handle and
 * path. EnableDump closes the slot's current file and, when switching on, deletes it and opens a
 * new one named after the local time; Write appends only while a handle is open. The path outlives
 * the handle, which lets a finished dump still be found and later deleted.
 */
#include "coresdk/libmediacore/AudioPCMRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include "coresdk/core/runtime/Platform.h"

namespace {

// Indexed by kind - 1. The arguments are folder, hour, minute, second and milliseconds, as in
// localmic_090507(42).pcm.
const char* const kDumpNames[3] = {"%slocalmic_%02d%02d%02d(%d).pcm", "%sdecode_%02d%02d%02d(%d).pcm",
                                   "%splayback_%02d%02d%02d(%d).pcm"};

FILE* openPrivate(const std::string& path)
{
    // The mode must be given at creation, which is why open is used instead of fopen. O_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    // When fdopen fails the descriptor still belongs to this function; on success fclose on the
    // stream closes it.
    if (!f) ::close(fd);
    return f;
}

}  // namespace

CAudioPCMRecord::~CAudioPCMRecord()
{
    for (auto& d : m_dumps) {
        std::lock_guard<std::mutex> lock(d.lock);
        if (d.file) std::fclose(d.file);
        d.file = nullptr;
        if (m_deleteFiles && !d.path.empty()) ::unlink(d.path.c_str());
    }
}

void CAudioPCMRecord::EnableDump(uint32_t kind, bool on)
{
    if (kind < 1 || kind > 3) return;
    Dump& d = m_dumps[kind - 1];
    std::lock_guard<std::mutex> lock(d.lock);
    d.enabled = on;
    if (d.file) std::fclose(d.file);
    d.file = nullptr;
    // Switching off keeps the file and its path.
    if (!on) return;
    if (!d.path.empty()) ::unlink(d.path.c_str());
    char folder[512] = {};
    GetModuleFileName(nullptr, folder, sizeof(folder));
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char name[768];
    std::snprintf(name, sizeof(name), kDumpNames[kind - 1], folder, int(t.wHour), int(t.wMinute), int(t.wSecond),
                  int(t.wMilliseconds));
    d.path = name;
    // Shortened before opening, so the stored path is the one that is opened and later unlinked.
    if (d.path.size() > 255) d.path.resize(255);
    d.file = openPrivate(d.path);
}

std::string CAudioPCMRecord::GetDumpPath(uint32_t kind)
{
    if (kind < 1 || kind > 3) return {};
    Dump& d = m_dumps[kind - 1];
    std::lock_guard<std::mutex> lock(d.lock);
    return d.path;
}

bool CAudioPCMRecord::IsEnabled(uint32_t kind)
{
    if (kind < 1 || kind > 3) return false;
    Dump& d = m_dumps[kind - 1];
    std::lock_guard<std::mutex> lock(d.lock);
    // Reports the open handle, not the requested switch, so a failed open shows as false.
    return d.file != nullptr;
}

void CAudioPCMRecord::Write(uint32_t kind, const void* data, size_t length)
{
    if (kind < 1 || kind > 3 || !data || !length) return;
    Dump& d = m_dumps[kind - 1];
    std::lock_guard<std::mutex> lock(d.lock);
    if (d.file) std::fwrite(data, 1, length, d.file);
}

void CAudioPCMRecord::RemoveFiles()
{
    for (auto& d : m_dumps) {
        std::lock_guard<std::mutex> lock(d.lock);
        if (d.file) std::fclose(d.file);
        d.file = nullptr;
        if (!d.path.empty()) ::unlink(d.path.c_str());
    }
}
