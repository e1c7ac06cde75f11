/*
 * Checks the device name list, the pixel format maps, the enciphered texts with the cloud domain
 * list, and the system information lines against fixed expected values. The helpers work on
 * process-wide state, so the order of calls inside a test matters. The first test clears the video
 * capture names before it fills them, and the later ones put the built-in domain list back and
 * take the log sink out again.
 */
#include "coresdk/core/runtime/CoreHelper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/runtime/DebugInfo.h"

namespace {

TEST(CoreHelper, DeviceNameList)
{
    ClearDeviceNames(DEVICE_KIND_VIDEO_CAPTURE);
    SetDeviceName(DEVICE_KIND_VIDEO_CAPTURE, 0, "Front Camera");
    SetDeviceName(DEVICE_KIND_VIDEO_CAPTURE, 3, "Back Camera");
    SetDeviceName(DEVICE_KIND_VIDEO_CAPTURE, 9, "External");
    SetDeviceName(DEVICE_KIND_VIDEO_CAPTURE, 10, "ignored");

    char* list[2] = {nullptr, nullptr};
    // On entry count is the room in the list, on return the number of names written. Three names
    // are stored, so room for two yields the first two.
    uint32_t count = 2;
    ASSERT_EQ(getDeviceNameList(DEVICE_KIND_VIDEO_CAPTURE, list, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(list[0], "1-Front Camera");
    // The number in front is the device index plus one, so index 3 gives "4-". The caller frees
    // each returned string.
    EXPECT_STREQ(list[1], "4-Back Camera");
    std::free(list[0]);
    std::free(list[1]);

    // With no list the call only counts. Indexes 0, 3 and 9 give 3, and the name set at index 10
    // is not among them.
    count = 0;
    ASSERT_EQ(getDeviceNameList(DEVICE_KIND_VIDEO_CAPTURE, nullptr, &count), 0);
    EXPECT_EQ(count, 3u);
    count = 5;
    EXPECT_EQ(getDeviceNameList(4, nullptr, &count), -1);
    count = 5;
    ASSERT_EQ(getDeviceNameList(DEVICE_KIND_AUDIO_PLAYBACK, nullptr, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST(CoreHelper, PixelFormatMaps)
{
    const int pairs[][2] = {{0, 0},     {1, 1},     {2, 102},   {3, 101},  {4, 100},  {5, 2},
                            {6, 3},     {7, 106},   {8, 107},   {9, 108}};
    for (const auto& p : pairs) {
        EXPECT_EQ(apiPixFmtToInner(p[0]), p[1]) << p[0];
        EXPECT_EQ(innerPixFmtToApi(p[1]), p[0]) << p[1];
    }
    // 200 and 201 pass through unchanged in this direction, but the way back turns them into 0.
    EXPECT_EQ(apiPixFmtToInner(200), 200);
    EXPECT_EQ(apiPixFmtToInner(201), 201);
    EXPECT_EQ(innerPixFmtToApi(200), 0);
    EXPECT_EQ(innerPixFmtToApi(201), 0);
    // An unknown value gives -1 one way and 0 the other, and 0 is also the regular result for
    // format 0.
    EXPECT_EQ(apiPixFmtToInner(10), -1);
    EXPECT_EQ(innerPixFmtToApi(103), 0);
}

TEST(CoreHelper, HiddenStringsAndCloudDomains)
{
    const std::string hex = EncryptHiddenString("dns.example.test,second.test");
    ASSERT_FALSE(hex.empty());
    EXPECT_STREQ(decryptHiddenString(hex.c_str()), "dns.example.test,second.test");

    // Each thread has its own result buffer.
    const char* mine = decryptHiddenString(hex.c_str());
    // The join lets the other call finish first, so a shared buffer would hold "other" when mine
    // is read.
    std::thread([] { decryptHiddenString(EncryptHiddenString("other").c_str()); }).join();
    EXPECT_STREQ(mine, "dns.example.test,second.test");

    EXPECT_STREQ(decryptHiddenString(""), "");
    EXPECT_STREQ(decryptHiddenString(nullptr), "");
    std::string longHex(4000, 'A');  // more than the result buffer holds
    EXPECT_LT(std::string(decryptHiddenString(longHex.c_str())).size(), 1024u);

    // Every text the preparing side accepts opens whole; longer ones are refused.
    const struct {
        size_t length;
        bool accepted;
    } sizes[] = {{1, true}, {16, true}, {1007, true}, {1008, true}, {1009, false}, {1023, false}};
    // 1008 and 1009 lie on the two sides of the limit. A refused text shows as an empty result.
    for (const auto& c : sizes) {
        const std::string plain(c.length, 'q');
        const std::string sealed = EncryptHiddenString(plain);
        EXPECT_EQ(!sealed.empty(), c.accepted) << c.length;
        if (c.accepted) {
            EXPECT_EQ(std::string(decryptHiddenString(sealed.c_str())), plain) << c.length;
        }
    }

    EXPECT_EQ(GetCloudDomainList(), (std::vector<std::string>{"localhost"}));
    // The space after the comma is trimmed and the empty entries at the end are dropped.
    SetCloudDomainList("a.test, b.test,,");
    EXPECT_EQ(GetCloudDomainList(), (std::vector<std::string>{"a.test", "b.test"}));
    // An empty string means an empty list, while nullopt brings the built-in list back.
    SetCloudDomainList(std::string());
    EXPECT_TRUE(GetCloudDomainList().empty());
    SetCloudDomainList(std::nullopt);
    EXPECT_EQ(GetCloudDomainList(), (std::vector<std::string>{"localhost"}));
}

std::vector<std::string> g_lines;
int Collect(uint32_t, uint32_t, uint32_t, const char* text, void*)
{
    g_lines.emplace_back(text);
    return 0;
}

TEST(CoreHelper, SystemInfoLines)
{
    g_DebugInfo.SetLogSink(&Collect, nullptr);
    logSystemInfo();
    EXPECT_TRUE(g_lines.empty());  // nothing known yet

    std::snprintf(g_SystemInfo.szCpu[0], 20, "ARM");
    std::snprintf(g_SystemInfo.szCpu[1], 20, "v8");
    std::snprintf(g_SystemInfo.szCpu[2], 20, "1200");
    std::snprintf(g_SystemInfo.szDevice[0], 20, "Phone");
    std::snprintf(g_SystemInfo.szDevice[1], 20, "7.1");
    std::snprintf(g_SystemInfo.szDevice[2], 20, "d3");
    std::snprintf(g_SystemInfo.szDevice[3], 20, "d4");
    std::snprintf(g_SystemInfo.szDevice[4], 20, "d5");
    logSystemInfo();
    g_DebugInfo.SetLogSink(nullptr, nullptr);
    // The third device field is printed last, after the fourth and fifth.
    EXPECT_EQ(g_lines, (std::vector<std::string>{"cpu:ARM(v8) 1200 mips", "Phone(7.1) d4 d5 d3"}));
    EXPECT_STREQ(g_SystemInfo.szCpuId, "");
}

}  // namespace
