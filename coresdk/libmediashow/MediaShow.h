// The media show module: display channels that draw RGB32 frames into the application's
// image views, on the main thread, oriented by the frame's flags and the device. One
// module per process.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// Where a channel draws: the view is the address of the application's plat::ImageView.
struct DOMS_CHANNEL_SHOWAREA {
    uint32_t cbSize;  // at least 32
    uint32_t dwChannelId;
    int32_t iLeft;
    int32_t iTop;
    int32_t iRight;
    int32_t iBottom;
    uint64_t hView;
};
#pragma pack(pop)
static_assert(sizeof(DOMS_CHANNEL_SHOWAREA) == 32);

constexpr int32_t DOMS_ERR_NOT_INIT = 2;
constexpr int32_t DOMS_ERR_BAD_ARGUMENT = 21;
constexpr int32_t DOMS_ERR_NO_CHANNEL = 23;
constexpr int32_t DOMS_ERR_UNSUPPORTED = 10002;

// Option types of DOMS_MediaShowOption.
constexpr uint32_t DOMS_OPTION_SHOWAREA = 0;
constexpr uint32_t DOMS_OPTION_DISPLAY_FLAG = 1;
constexpr uint32_t DOMS_OPTION_PIXEL_FORMAT = 3;

int32_t DOMS_GetLibraryInfo(uint32_t* major, uint32_t* minor, char* text, uint32_t size);
int32_t DOMS_SetCallback(void* callback, void* user);
int32_t DOMS_SetLogCallback(uint32_t flag, void* callback, void* user);
int32_t DOMS_Init(uint32_t reserved);
int32_t DOMS_Release();
int32_t DOMS_CheckPixelFormat(int32_t pixelFormat);
int32_t DOMS_OpenChannel(uint32_t width, uint32_t height, uint32_t pixelFormat, uint32_t value, int32_t userId,
                         uint32_t* channelId);
int32_t DOMS_CloseChannel(uint32_t channelId);
int32_t DOMS_ShowFrame(uint32_t channelId, const uint8_t* data, uint32_t length, uint32_t flags, uint32_t value1,
                       uint32_t value2);
int32_t DOMS_MediaShowOption(uint32_t type, void* buffer, uint32_t length);

// Image orientation (0 up, 1 down, 2 left, 3 right, 4-7 mirrored) for a frame's
// rotation and mirror flags and the device's orientation.
int32_t imageOrientationForFlags(uint32_t flags);
