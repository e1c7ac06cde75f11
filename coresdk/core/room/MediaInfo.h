// A user's media information: the codec sets it can decode, exchanged between
// users as a JSON object with the members "Flags", "VCodec" and "ACodec".
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct MEDIA_INFO {
    uint8_t bySize;         // 13; 0 while not filled
    uint32_t dwFlags;       // "Flags"
    uint32_t dwVideoCodec;  // "VCodec": bit n-1 for video codec id n
    uint32_t dwAudioCodec;  // "ACodec": bit n+6 for audio codec id n
};
#pragma pack(pop)
static_assert(sizeof(MEDIA_INFO) == 13);

// Reads the JSON text into out: 0 read, 255 not JSON, 5 a member that is
// neither a number nor a text holding one. Members may be numbers or decimal
// texts; absent members leave their fields as they are. out's size byte
// becomes 13.
int parseMediaInfoJson(const char* text, MEDIA_INFO* out);
// Writes the record as styled JSON ("ACodec", "Flags", "VCodec", one a line,
// three-space indent, final newline) into buffer, cut to its size and always
// ended with a zero byte. The text's length.
size_t buildMediaInfoJson(const MEDIA_INFO& record, char* buffer, size_t size);
