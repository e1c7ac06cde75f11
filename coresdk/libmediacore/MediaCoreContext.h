// What the media core's parts share inside the module: its log, the software playback
// volume and the functions it hands to its drivers.
#pragma once

#include <cstddef>
#include <cstdint>

// One log line through the module's log callback (at most 1023 characters).
void MediaCoreLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The module's software playback volume on a mixed block (50 leaves it unchanged).
void ApplyPlaybackVolume(int16_t* samples, size_t count);

// Captured PCM from an audio driver's thread.
typedef void (*AudioDeliveryFn)(uint8_t* block, uint32_t length, uint32_t delayMs, uint64_t value, void* user);
// The playback pull: fills `length` bytes with the mix, returns the bytes mixed.
typedef uint32_t (*AudioPullFn)(int32_t selector, uint8_t* buffer, uint32_t length, uint32_t delayMs, void* user);
// One camera frame from a camera's capture queue; the context is its slot.
typedef void (*VideoDeliveryFn)(uint64_t context, const uint8_t* data, uint32_t length, uint32_t flags);

void onCaptureAudioFrame(uint8_t* block, uint32_t length, uint32_t delayMs, uint64_t value, void* user);
uint32_t fetchPlaybackMix(int32_t selector, uint8_t* buffer, uint32_t length, uint32_t delayMs, void* user);
void onCaptureVideoFrame(uint64_t context, const uint8_t* data, uint32_t length, uint32_t flags);
