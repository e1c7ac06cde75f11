/*
 * Packs the audio and video format records into fixed little-endian byte arrays and unpacks them
 * again. The writers take the size byte from the record's constant, not from cbSize, and the
 * readers demand that byte, so neither kind is read as the other. Writer and reader share the same
 * offsets, which must change together.
 */
#include "coresdk/media/StreamFormat.h"

#include <cstring>

namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

void WriteAudioStreamFormat(const AUDIO_STREAM_FORMAT& format, uint8_t out[AUDIO_STREAM_FORMAT_SIZE]) {
  // Clearing first supplies the zero tail, bytes 9 to 12, which no line below writes.
  std::memset(out, 0, AUDIO_STREAM_FORMAT_SIZE);
  out[0] = static_cast<uint8_t>(AUDIO_STREAM_FORMAT_SIZE);
  out[1] = format.codecId;
  out[2] = format.captureMode;
  out[3] = format.channels;
  out[4] = format.bitsPerSample;
  PutU16(out + 5, format.sampleRate);
  PutU16(out + 7, format.frameDuration);
}

void WriteVideoStreamFormat(const VIDEO_STREAM_FORMAT& format, uint8_t out[VIDEO_STREAM_FORMAT_SIZE]) {
  std::memset(out, 0, VIDEO_STREAM_FORMAT_SIZE);
  out[0] = static_cast<uint8_t>(VIDEO_STREAM_FORMAT_SIZE);
  out[1] = format.codecId;
  PutU16(out + 3, format.width);
  PutU16(out + 5, format.height);
  out[7] = format.frameRate;
}

bool ReadAudioStreamFormat(const uint8_t* data, size_t length, AUDIO_STREAM_FORMAT* format) {
  // The length test comes before data[0] is read; bytes beyond the record are ignored.
  if (!data || !format || length < AUDIO_STREAM_FORMAT_SIZE || data[0] != AUDIO_STREAM_FORMAT_SIZE) return false;
  format->cbSize = data[0];
  format->codecId = data[1];
  format->captureMode = data[2];
  format->channels = data[3];
  format->bitsPerSample = data[4];
  format->sampleRate = GetU16(data + 5);
  format->frameDuration = GetU16(data + 7);
  return true;
}

bool ReadVideoStreamFormat(const uint8_t* data, size_t length, VIDEO_STREAM_FORMAT* format) {
  if (!data || !format || length < VIDEO_STREAM_FORMAT_SIZE || data[0] != VIDEO_STREAM_FORMAT_SIZE) return false;
  format->cbSize = data[0];
  format->codecId = data[1];
  format->width = GetU16(data + 3);
  format->height = GetU16(data + 5);
  format->frameRate = data[7];
  return true;
}
