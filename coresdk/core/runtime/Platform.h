// Thin platform layer of the video platform client, named after the system
// functions it stands in for.
#pragma once

#include <cstdint>

#include "coresdk/core/runtime/CoreTypes.h"

// Milliseconds since the first call, plus 1 (the first call returns 1); wraps
// after 2^32 ms. Counted on the monotonic clock.
uint32_t GetTickCount();
// Test hook: while set, GetTickCount returns fn() instead (nullptr restores
// the clock).
void SetTickCountOverride(uint32_t (*fn)());

// The calling thread's last system error number (errno). Compare it with the
// errno names (EINPROGRESS, EWOULDBLOCK, ...), never with raw numbers.
int GetLastError();
// True for the errors of a non-blocking connect that is still under way
// (EINPROGRESS, and EAGAIN/EWOULDBLOCK as local sockets report it).
bool IsConnectInProgressError(int error);
// True for the errors of a non-blocking call that would have to wait.
bool IsWouldBlockError(int error);

// Current UTC / local date and time, milliseconds from the sub-second clock.
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
// Test hook: while set, GetLocalTime fills st through fn (nullptr restores
// the clock).
void SetLocalTimeOverride(void (*fn)(SYSTEMTIME* st));

// Always null.
void* GetModuleHandle(const char* name = nullptr);
// Writes the module folder, the application's Documents directory followed by
// "/", into buf (cut to size). Returns the length written.
uint32_t GetModuleFileName(void* module, char* buf, uint32_t size);

// Writes the text to the system log.
void OutputDebugString(const char* text);
// Test hook: also hands every OutputDebugString text to fn (nullptr removes it).
void SetDebugOutputHook(void (*fn)(const char* text, void* context), void* context);
