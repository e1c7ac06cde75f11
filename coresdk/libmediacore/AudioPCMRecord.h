// Raw PCM dump files for diagnosis: kind 1 captured microphone audio, 2 decoded (or, in
// the media core, processed) audio, 3 playback. Each kind has its own lock, so a writer
// on another thread never meets a file being switched; files are made readable by the
// owner only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "coresdk/core/protocol/centre/ProtocolCenterPeers.h"

class CAudioPCMRecord : public IAudioPCMRecord {
public:
    explicit CAudioPCMRecord(bool deleteFiles = false) : m_deleteFiles(deleteFiles) {}
    ~CAudioPCMRecord() override;
    CAudioPCMRecord(const CAudioPCMRecord&) = delete;
    CAudioPCMRecord& operator=(const CAudioPCMRecord&) = delete;

    // Kinds 1..3; others are ignored. Switching on starts a new file and removes the last.
    void EnableDump(uint32_t kind, bool on) override;
    std::string GetDumpPath(uint32_t kind) override;
    bool IsEnabled(uint32_t kind);
    // Appends to the kind's open file (nothing when none is open).
    void Write(uint32_t kind, const void* data, size_t length);
    // Removes the files whose paths are set (open files are closed first).
    void RemoveFiles();

private:
    struct Dump {
        std::mutex lock;
        bool enabled = false;
        FILE* file = nullptr;
        std::string path;
    };
    bool m_deleteFiles;
    Dump m_dumps[3];
};
