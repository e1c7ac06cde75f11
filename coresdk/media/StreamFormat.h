// The stream-format records a user publishes to the room as user extra
// information (kind 3 audio, kind 2 video) and the recorders read: audio 13
// bytes, video 12 bytes, multi-byte fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t AUDIO_STREAM_FORMAT_SIZE = 13;
constexpr size_t VIDEO_STREAM_FORMAT_SIZE = 12;

// Kinds of the user extra information items that carry them.
constexpr uint8_t STREAM_FORMAT_ITEM_VIDEO = 2;
constexpr uint8_t STREAM_FORMAT_ITEM_AUDIO = 3;

// Audio: 0 size 13, 1 codec id, 2 capture mode, 3 channels, 4 bits per
// sample, 5 u16 sample rate, 7 u16 frame duration in ms, 9 four zero bytes.
struct AUDIO_STREAM_FORMAT {
  uint8_t cbSize = 0;  // 0: no format known
  uint8_t codecId = 0;
  uint8_t captureMode = 0;
  uint8_t channels = 0;
  uint8_t bitsPerSample = 0;
  uint16_t sampleRate = 0;
  uint16_t frameDuration = 0;
};

// Video: 0 size 12, 1 codec id, 2 zero, 3 u16 width, 5 u16 height, 7 frame
// rate, 8 four zero bytes.
struct VIDEO_STREAM_FORMAT {
  uint8_t cbSize = 0;  // 0: no format known
  uint8_t codecId = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t frameRate = 0;
};

// Writes the record's 13 / 12 bytes (size byte set) into out.
void WriteAudioStreamFormat(const AUDIO_STREAM_FORMAT& format, uint8_t out[AUDIO_STREAM_FORMAT_SIZE]);
void WriteVideoStreamFormat(const VIDEO_STREAM_FORMAT& format, uint8_t out[VIDEO_STREAM_FORMAT_SIZE]);

// Reads a record; false (format untouched) when fewer bytes than the record
// are given or its size byte is not the record's size.
bool ReadAudioStreamFormat(const uint8_t* data, size_t length, AUDIO_STREAM_FORMAT* format);
bool ReadVideoStreamFormat(const uint8_t* data, size_t length, VIDEO_STREAM_FORMAT* format);
