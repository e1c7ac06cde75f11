// The media util module's log: texts go to the log callback as type 1.
#pragma once

#include <cstdint>

#include "coresdk/libmediautil/MediaUtil.h"

// Formats into a buffer of its own (at most 1024 bytes) and hands the text to
// the log callback when one is set.
void mediaUtilLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installs (true) or removes (false) the hook that passes FFmpeg's messages,
// except those of its warning level, to the module log.
void setFFmpegLogHook(bool on);

void setMediaUtilLogCallback(DOMU_NotifyCallback callback, void* userData);
void setMediaUtilCallback(DOMU_NotifyCallback callback, void* userData);
