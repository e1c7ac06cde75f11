// The media core module: audio capture and playback with the playback mix, the audio
// effects, and the cameras, behind the flat DOMC_* entries. One module per process.
//
// Results: 0 success, 2 not initialised, 20 option outside the table, 21 bad argument,
// 23 no stream or slot; device failures come as event results (10500 audio, 10001 camera).
#pragma once

#include <cstdint>

#include "coresdk/libmediacore/MediaCoreFormat.h"

constexpr int32_t DOMC_ERR_NOT_INIT = 2;
constexpr int32_t DOMC_ERR_NOT_PERMITTED = 20;
constexpr int32_t DOMC_ERR_BAD_ARGUMENT = 21;
constexpr int32_t DOMC_ERR_NO_STREAM = 23;
constexpr int32_t IOSAUDIO_ERR_INIT = 10500;
constexpr int32_t IOSVIDEO_ERR_NO_FRAME = 10001;

// Callback kinds.
constexpr uint32_t DOMC_CALLBACK_EVENT = 0;
constexpr uint32_t DOMC_CALLBACK_DATA = 1;
constexpr uint32_t DOMC_CALLBACK_PLAYBACK = 2;
constexpr uint32_t DOMC_CALLBACK_LOG = 3;

// Events of kind 0.
constexpr uint32_t DOMC_EVENT_AUDIO_CAPTURE = 1;
constexpr uint32_t DOMC_EVENT_PLAYBACK = 2;
constexpr uint32_t DOMC_EVENT_VIDEO_CAPTURE = 3;
// Data types of kind 1.
constexpr uint32_t DOMC_DATA_AUDIO = 1;
constexpr uint32_t DOMC_DATA_VIDEO = 3;
// Notices of kind 2.
constexpr uint32_t DOMC_NOTICE_STREAM_LOW = 0;
constexpr uint32_t DOMC_NOTICE_CAMERA_CONTROL = 2;

// Device kinds.
constexpr uint32_t DOMC_DEVICE_AUDIO_CAPTURE = 1;
constexpr uint32_t DOMC_DEVICE_PLAYBACK = 2;
constexpr uint32_t DOMC_DEVICE_CAMERA = 3;

// Effects mask bits.
constexpr uint32_t DOMC_FX_VAD = 1;
constexpr uint32_t DOMC_FX_NS = 2;
constexpr uint32_t DOMC_FX_AEC = 4;
constexpr uint32_t DOMC_FX_AGC = 8;
constexpr uint32_t DOMC_FX_EXTRA = 16;

constexpr uint32_t DOMC_MAX_STREAMS = 20;
constexpr uint32_t DOMC_MAX_SLOTS = 9;

typedef void (*DOMC_EventCallback)(uint32_t event, int32_t result, const void* record, void* user);
typedef void (*DOMC_DataCallback)(uint32_t type, const uint8_t* data, uint32_t length, uint64_t value,
                                  uint64_t context, void* user);
typedef void (*DOMC_PlaybackCallback)(uint32_t notice, uint64_t value, const void* unused, uint64_t value2,
                                      void* user);
typedef void (*DOMC_LogCallback)(uint32_t level, uint32_t zero, const void* unused, const char* text, void* user);

int32_t DOMC_GetLibraryInfo(uint32_t* major, uint32_t* minor, char* text, uint32_t size);
int32_t DOMC_Init(uint32_t flags);
int32_t DOMC_Release();
// `callback` is the function of the kind's type above.
int32_t DOMC_SetCallback(uint32_t kind, void* callback, void* user);
int32_t DOMC_EnumDevices(uint32_t kind, int32_t* indexes, uint32_t* count);
int32_t DOMC_GetDeviceName(uint32_t kind, uint32_t index, char* text, uint32_t size);

int32_t DOMC_OpenAudioCapture(uint32_t device, uint32_t channels, uint32_t sampleRate, uint32_t bits,
                              uint32_t frameSamples, uint32_t reserved);
int32_t DOMC_CloseAudioCapture();
int32_t DOMC_OpenPlayback(uint32_t device, uint32_t channels, uint32_t sampleRate, uint32_t bits,
                          uint32_t frameSamples, uint32_t flags);
int32_t DOMC_ClosePlayback();
int32_t DOMC_AddPlaybackStream(uint32_t channels, uint32_t sampleRate, uint32_t bits, int32_t userId,
                               uint32_t* streamIndex);
int32_t DOMC_RemovePlaybackStream(uint32_t streamIndex);
int32_t DOMC_WritePlaybackStream(uint32_t streamIndex, const uint8_t* data, uint32_t length);

int32_t DOMC_OpenVideoSlot(uint32_t slot, uint32_t device, uint32_t width, uint32_t height, uint32_t fps,
                           int32_t pixelFormat, uint32_t flags);
int32_t DOMC_OpenVideoCapture(uint32_t device, uint32_t width, uint32_t height, uint32_t fps, int32_t pixelFormat,
                              uint32_t flags);
int32_t DOMC_CloseVideoSlot(uint32_t slot);
int32_t DOMC_CloseVideoCapture();

int32_t DOMC_OpenDevice(uint32_t kind, DOMC_DEVICE_PARAM* param, uint32_t length, uint32_t reserved);
int32_t DOMC_CloseDevice(uint32_t kind, uint32_t index);

int32_t DOMC_MediaCoreOption(uint32_t code, void* buffer, uint32_t length);
