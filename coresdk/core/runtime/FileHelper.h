// File helpers of the video platform. Every path is multi-byte text in the
// GB18030 code page and is converted to UTF-8 before the system call; a path
// that is not valid GB18030 fails like a missing file.
#pragma once

#include <string>

// GB18030 path to UTF-8; false when the text is not valid GB18030.
bool Gb18030PathToUtf8(const char* path, std::string& utf8);

// 1 when the path names a readable file (not a folder), else 0.
int IsFileExist(const char* path);
// Creates or truncates the file; 1, or 0 when it cannot be created.
int CreateEmptyFile(const char* path);
// remove() / rename() results (0 success, -1 failure).
int RemoveFile(const char* path);
int RenameFile(const char* oldPath, const char* newPath);
// 1 when the folder can be opened, else 0 (the path is used as it is).
int IsDirectoryExist(const char* path);

// In place: every byte of 0x80 or above followed by a non-NUL byte is taken
// with that byte as one two-byte character, and both bytes become ch.
char* MaskDoubleByteChars(char* buf, char ch);
// The first ch of text that is not part of a two-byte character, or null.
const char* StrChrMultiByte(const char* text, char ch);

// Creates every missing folder along the path up to its last '/' (each prefix
// at most 255 characters). New folders get mode 0700, narrowed further by the
// owner bits of the deepest existing folder met on the way. 0 on success,
// else the failing mkdir result (-1 with ENAMETOOLONG for a longer prefix).
int CreateDirectoryPath(const char* path);
// CreateDirectoryPath, then a probe file "<dir>derodud<tick>.txt" is created
// and removed; 1 when that worked, else 0. dir ends in '/'.
int IsDirectoryWritable(const char* dir);
