/*
 * Wraps file system calls for GB18030 paths, with Gb18030PathToUtf8 as the common first step.
 * IsDirectoryExist is the exception and takes its path as given, so IsDirectoryWritable converts
 * before calling it. CreateDirectoryPath finds each '/' through StrChrMultiByte, which hides
 * two-byte characters so that a 0x2F byte inside one does not split the path. No state is kept
 * between calls.
 */
#include "coresdk/core/runtime/FileHelper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "coresdk/core/runtime/Platform.h"
#include "platform/foundation/text.h"

bool Gb18030PathToUtf8(const char* path, std::string& utf8)
{
    if (path == nullptr) return false;
    auto converted = plat::text::gb18030ToUtf8(path);
    // On failure utf8 keeps its old content.
    if (!converted) return false;
    utf8 = std::move(*converted);
    return true;
}

int IsFileExist(const char* path)
{
    std::string p;
    if (!Gb18030PathToUtf8(path, p) || p.empty()) return 0;
    struct stat st {};
    // stat follows symbolic links, so a link to a readable file counts as a file.
    if (stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return access(p.c_str(), R_OK) == 0 ? 1 : 0;
}

int CreateEmptyFile(const char* path)
{
    std::string p;
    if (!Gb18030PathToUtf8(path, p) || p.empty()) return 0;
    FILE* f = std::fopen(p.c_str(), "w");
    if (f == nullptr) return 0;
    std::fclose(f);
    return 1;
}

int RemoveFile(const char* path)
{
    std::string p;
    if (!Gb18030PathToUtf8(path, p)) return -1;
    return std::remove(p.c_str());
}

int RenameFile(const char* oldPath, const char* newPath)
{
    std::string from, to;
    if (!Gb18030PathToUtf8(oldPath, from) || !Gb18030PathToUtf8(newPath, to)) return -1;
    return std::rename(from.c_str(), to.c_str());
}

int IsDirectoryExist(const char* path)
{
    if (path == nullptr) return 0;
    DIR* dir = opendir(path);
    if (dir == nullptr) return 0;
    closedir(dir);
    return 1;
}

char* MaskDoubleByteChars(char* buf, char ch)
{
    if (buf == nullptr) return buf;
    for (char* p = buf; *p != '\0'; ++p) {
        // Testing p[1] keeps a pair from running over the terminator, so a lone last byte stays.
        if (static_cast<unsigned char>(*p) >= 0x80 && p[1] != '\0') {
            p[0] = ch;
            p[1] = ch;
            ++p;
        }
    }
    return buf;
}

const char* StrChrMultiByte(const char* text, char ch)
{
    if (text == nullptr) return nullptr;
    if (ch == '\0') return text + std::strlen(text);
    std::string copy(text);
    // The mask must differ from ch, or every hidden pair would be a hit. For '/' it is '0'.
    const char mask = static_cast<unsigned char>(ch) < 127 ? static_cast<char>(ch + 1) : static_cast<char>(ch - 1);
    MaskDoubleByteChars(copy.data(), mask);
    const char* hit = std::strchr(copy.c_str(), ch);
    // Masking keeps the length, so the offset in the copy also holds in text.
    return hit != nullptr ? text + (hit - copy.c_str()) : nullptr;
}

int CreateDirectoryPath(const char* path)
{
    if (path == nullptr) return -1;
    mode_t mode = 0700;
    const char* slash = StrChrMultiByte(path, '/');
    while (slash != nullptr) {
        const size_t len = static_cast<size_t>(slash - path);
        if (len > 255) {
            // A cut prefix would name some other folder (and later prefixes,
            // cut the same way, would all look present).
            errno = ENAMETOOLONG;
            return -1;
        }
        // Length 0 is the leading '/' of an absolute path, where there is nothing to create.
        if (len > 0) {
            std::string prefix(path, len);
            std::string utf8;
            if (!Gb18030PathToUtf8(prefix.c_str(), utf8)) return -1;
            struct stat st {};
            if (stat(utf8.c_str(), &st) != 0) {
                int rc = mkdir(utf8.c_str(), mode);
                if (rc != 0) return rc;
            } else {
                // Never wider than 0700, nor than the owner's bits of the
                // folder above (a world-writable parent gives nothing away).
                mode = static_cast<mode_t>(st.st_mode & 0700);
                // An existing folder with mode 0577 passes on 0500. One without owner bits would
                // pass on 0, which would make the new folders unusable, so 0700 is taken.
                if (mode == 0) mode = 0700;
            }
        }
        // Starts just after a whole character, so the pairing of bytes stays in step.
        slash = StrChrMultiByte(slash + 1, '/');
    }
    return 0;
}

int IsDirectoryWritable(const char* dir)
{
    if (dir == nullptr) return 0;
    // The result is not needed, since the folder check and the probe below decide.
    CreateDirectoryPath(dir);
    std::string utf8;
    if (!Gb18030PathToUtf8(dir, utf8) || !IsDirectoryExist(utf8.c_str())) return 0;
    char probe[512];
    // Nothing is put between dir and the name, hence the '/' that dir must end in. The probe stays
    // GB18030 because CreateEmptyFile converts it.
    int n = std::snprintf(probe, sizeof(probe), "%sderodud%d.txt", dir, static_cast<int>(GetTickCount()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(probe)) return 0;
    if (!CreateEmptyFile(probe)) return 0;
    RemoveFile(probe);
    return 1;
}
