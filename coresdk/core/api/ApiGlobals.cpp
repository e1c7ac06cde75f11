// The flat interface's own process-wide state and the scaffold's helpers.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/api/ApiState.h"
#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/control/LocalConfig.h"
#include "coresdk/core/runtime/DebugInfo.h"

namespace coreapi {

ApiState g_ApiState;

// The state is read through atomics, so an entry on one thread sees the flag as another thread's
// start or release last stored it.
bool IsInitialised() { return g_ApiState.bInitialised.load(); }

CControlCenter* ControlCenter() { return g_ApiState.pControlCenter.load(); }

uint32_t FunctionMask() { return g_CoreValues.dwFunctionMask.load(); }

bool ApiTraceOn() { return g_LocalConfig.bOutputAPIInvoke != 0; }

void ApiLog(const char* format, ...)
{
    // The enabled test comes before the formatting, so a call costs almost nothing while the log
    // is off.
    if (format == nullptr || !g_DebugInfo.IsEnabled()) return;
    char text[LOG_TEXT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign inside it is not taken for a format a
    // second time.
    g_DebugInfo.LogDebugInfoEx(LOG_DEFAULT_LEVEL, "%s", text);
}

size_t CopyTextResult(char* buffer, size_t size, const char* text, size_t length)
{
    if (buffer == nullptr || size == 0) return 0;
    size_t n = 0;
    if (text != nullptr) {
        n = length == SIZE_MAX ? std::strlen(text) : length;
        // One byte stays free for the NUL: with size 8 a text of 10 bytes is cut to 7. A null text
        // leaves n at 0 and gives an empty string.
        if (n > size - 1) n = size - 1;
        std::memcpy(buffer, text, n);
    }
    buffer[n] = '\0';
    return n;
}

void TraceOpen(const EntrySpec& spec) { ApiLog("%s---->", spec.name); }

void TraceClose(const EntrySpec& spec) { ApiLog("<----%s", spec.closeName != nullptr ? spec.closeName : spec.name); }

}  // namespace coreapi
