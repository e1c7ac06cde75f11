// Small helpers the media centre's sources share: option switches and log lines.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "coresdk/core/room/CoreValues.h"
#include "coresdk/core/runtime/DebugInfo.h"

namespace mediacentre {

// True when the integer option is set to anything but 0.
inline bool OptionOn(uint32_t code)
{
    const std::optional<int32_t> v = g_CoreValues.GetIntOption(code);
    return v && *v != 0;
}

// One line to the core log, cut to 1023 bytes.
inline void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Log(const char* format, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    g_DebugInfo.LogDebugInfo("%s", line);
}

}  // namespace mediacentre
