// The module's entries and options: edge cases, each case in a fresh process.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "platform/foundation/testsupport/temp_dir.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/libmediacore/testsupport/MediaCoreTestSupport.h"
#include "platform/foundation/sandbox.h"
#include "platform/media/audio_device.h"
#include "platform/media/capture.h"

namespace {

using mctest::Recorder;

// Counts the entries of /proc/self/task, one per thread of the process, leaving out those that
// begin with a dot. Gives 0 if the directory cannot be opened.
int ThreadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (auto* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Hand-driven millisecond clock, put in place of the tick count through Tick. It is atomic because
// the module's engine thread may read it while a test moves it forward. The cases rely only on
// differences, never on the starting value.
std::atomic<uint32_t> g_tick{1000};
uint32_t Tick() { return g_tick; }

struct EntryCase {
    const char* name;
    std::function<void()> run;
};

// Builds the table anew on each call, both for running a case and for naming it, so building must
// have no side effects; the work belongs inside the lambdas. A case is picked by position, and the
// range given at the instantiation has to grow with the table.
std::vector<EntryCase> EntryCases()
{
    return {
        {"InitTwiceOneEngineReleaseTwice",
         [] {
             // A sanitizer may start a helper thread of its own with the first thread of the
             // process; one started and joined here keeps it out of the count.
             std::thread([] {}).join();
             const int before = ThreadCount();
             ASSERT_EQ(DOMC_Init(0), 0);
             const int running = ThreadCount();
             // The count is taken right after DOMC_Init, so its one thread must already exist when
             // the call returns.
             EXPECT_EQ(running, before + 1);
             ASSERT_EQ(DOMC_Init(0), 0);
             EXPECT_EQ(ThreadCount(), running) << "one engine thread";
             EXPECT_EQ(DOMC_Release(), 0);
             // Initialisation is not counted: after two successful DOMC_Init calls a single
             // release shuts the module down, and the second finds nothing to release.
             EXPECT_EQ(DOMC_Release(), 2);
             uint32_t index = 7;
             EXPECT_EQ(DOMC_AddPlaybackStream(1, 16000, 16, 1, &index), 2) << "entries after release answer 2";
         }},
        {"CameraEventNotBefore100ms",
         [] {
             // Installed before DOMC_Init so that the engine thread never takes a time from the
             // real clock.
             SetTickCountOverride(&Tick);
             Recorder rec;
             ASSERT_EQ(DOMC_Init(0), 0);
             ASSERT_EQ(DOMC_OpenVideoCapture(0, 352, 288, 25, 100, 0), 0);
             std::this_thread::sleep_for(std::chrono::milliseconds(60));
             EXPECT_TRUE(rec.events().empty()) << "the clock has not moved";
             // The clock goes from 1000 to 1099, one short of the 100 ms a camera open is held
             // back. The real sleep after it gives the engine thread a chance to act too early.
             g_tick += 99;
             std::this_thread::sleep_for(std::chrono::milliseconds(30));
             EXPECT_TRUE(rec.events().empty()) << "99 ms later";
             // Now exactly 100 ms have passed since the open, so the limit itself counts as
             // reached.
             g_tick += 1;
             ASSERT_TRUE(rec.waitFor([&] { return !rec.events().empty(); }));
             auto e = rec.events()[0];
             EXPECT_EQ(e.event, DOMC_EVENT_VIDEO_CAPTURE);
             EXPECT_EQ(e.result, 0);
             DOMC_Release();
             // The real clock returns only after release, when no engine is left to see the time
             // jump.
             SetTickCountOverride(nullptr);
         }},
        {"CameraClosedBeforeItsOpenRaisesNothing",
         [] {
             SetTickCountOverride(&Tick);
             Recorder rec;
             ASSERT_EQ(DOMC_Init(0), 0);
             ASSERT_EQ(DOMC_OpenVideoCapture(0, 352, 288, 25, 100, 0), 0);
             // The close comes while the open is still pending, as the clock has not moved. It
             // must cancel the open, so even 500 ms later no event appears.
             EXPECT_EQ(DOMC_CloseVideoCapture(), 0);
             g_tick += 500;
             std::this_thread::sleep_for(std::chrono::milliseconds(60));
             EXPECT_TRUE(rec.events().empty());
             DOMC_Release();
             SetTickCountOverride(nullptr);
         }},
        {"FreeCameraPickedForMinusOne",
         [] {
             Recorder rec;
             ASSERT_EQ(DOMC_Init(0), 0);
             uint32_t count = 0;
             // A null index array is accepted and only the number of devices is returned.
             DOMC_EnumDevices(DOMC_DEVICE_CAMERA, nullptr, &count);
             ASSERT_EQ(count, 2u);
             DOMC_DEVICE_PARAM p{36, 0, 352, 288, 25, 100, 0, 0, 0};
             ASSERT_EQ(DOMC_OpenDevice(DOMC_DEVICE_CAMERA, &p, sizeof(p), 0), 0);
             // The second member is the camera index, where -1 asks for a free one, and the eighth
             // is the slot. The call writes its choice back into the record.
             DOMC_DEVICE_PARAM q{36, -1, 352, 288, 25, 100, 0, 1, 0};
             ASSERT_EQ(DOMC_OpenDevice(DOMC_DEVICE_CAMERA, &q, sizeof(q), 0), 0);
             EXPECT_EQ(q.iDeviceIndex, 1) << "slot 0 uses camera 0";
             DOMC_DEVICE_PARAM r{36, -1, 352, 288, 25, 100, 0, 2, 0};
             // The call still answers 0 when no camera is free. Only the index left at -1 tells
             // the caller, so the result alone is not enough.
             ASSERT_EQ(DOMC_OpenDevice(DOMC_DEVICE_CAMERA, &r, sizeof(r), 0), 0);
             EXPECT_EQ(r.iDeviceIndex, -1) << "every camera in use";
             DOMC_Release();
         }},
        {"TwentyFirstStreamAndBadArguments",
         [] {
             ASSERT_EQ(DOMC_Init(0), 0);
             uint32_t index = 99;
             EXPECT_EQ(DOMC_AddPlaybackStream(1, 16000, 16, 5, &index), 23) << "playback not open";
             plat::AudioDevice::shared().setHonoursPreferredRate(true);
             ASSERT_EQ(DOMC_OpenPlayback(0, 1, 16000, 16, 320, 0), 0);
             // Streams get the lowest indexes in order, 0 to 19, which fills the DOMC_MAX_STREAMS
             // places.
             for (uint32_t i = 0; i < 20; ++i) {
                 ASSERT_EQ(DOMC_AddPlaybackStream(1, 16000, 16, static_cast<int32_t>(100 + i), &index), 0);
                 EXPECT_EQ(index, i);
             }
             index = 99;
             EXPECT_EQ(DOMC_AddPlaybackStream(1, 16000, 16, 5, &index), 23);
             // A refused stream leaves the caller's index variable untouched.
             EXPECT_EQ(index, 99u);
             // Slots run from 0 to 8, so 9 is the first one outside. The slot and device entries
             // answer -1 here, not DOMC_ERR_BAD_ARGUMENT.
             EXPECT_EQ(DOMC_OpenVideoSlot(9, 0, 352, 288, 25, 100, 0), -1);
             EXPECT_EQ(DOMC_CloseVideoSlot(9), -1);
             DOMC_DEVICE_PARAM audio{36, 0, 1, 16000, 16, 100, 0, 320, 0};
             // The generic device entry does not open audio capture, even with a full record; that
             // has its own entry.
             EXPECT_EQ(DOMC_OpenDevice(DOMC_DEVICE_AUDIO_CAPTURE, &audio, sizeof(audio), 0), -1);
             EXPECT_EQ(DOMC_OpenDevice(4, &audio, sizeof(audio), 0), -1);
             EXPECT_EQ(DOMC_OpenDevice(DOMC_DEVICE_CAMERA, &audio, 20, 0), -1) << "short record";
             EXPECT_EQ(DOMC_CloseDevice(DOMC_DEVICE_CAMERA, 0), -1);
             EXPECT_EQ(DOMC_CloseDevice(DOMC_DEVICE_PLAYBACK, 0), 0);
             // Playback is a single device, so closing accepts index 0 only.
             EXPECT_EQ(DOMC_CloseDevice(DOMC_DEVICE_PLAYBACK, 1), -1);
             DOMC_Release();
         }},
        {"CaptureVolumeZeroDeliversNothing",
         [] {
             Recorder rec;
             auto& device = plat::AudioDevice::shared();
             device.setHonoursPreferredRate(true);
             device.microphone().setTone(500, 0.3);
             ASSERT_EQ(DOMC_Init(0), 0);
             uint32_t zero = 0, fifty = 50;
             // Set before capture is opened, so the volume has to survive the opening.
             ASSERT_EQ(DOMC_MediaCoreOption(7, &zero, 4), 0);
             ASSERT_EQ(DOMC_OpenAudioCapture(0, 1, 16000, 16, 320, 0), 0);
             ASSERT_TRUE(rec.waitFor([&] { return !rec.events().empty(); }));
             // Capture did start, so the missing data below comes from the volume and not from a
             // failed device.
             EXPECT_EQ(rec.events()[0].result, 0);
             uint8_t on = 1;
             DOMC_MediaCoreOption(0, &on, 1);
             device.pump(40);
             // At volume 0 blocks are dropped altogether, not delivered as zero samples.
             EXPECT_EQ(rec.dataCount(DOMC_DATA_AUDIO), 0u);
             DOMC_MediaCoreOption(7, &fifty, 4);
             device.pump(40);
             // Raising the volume brings the data back without reopening capture.
             EXPECT_GT(rec.dataCount(DOMC_DATA_AUDIO), 0u);
             DOMC_Release();
         }},
    };
}

// The parameter is a position in the table built by EntryCases.
class MediaCoreEntries : public ::testing::TestWithParam<size_t> {};

TEST_P(MediaCoreEntries, EdgeCase)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_entries");
    auto cases = EntryCases();
    SCOPED_TRACE(cases[GetParam()].name);
    cases[GetParam()].run();
}

// The end of the range is exclusive, so 0 to 5 cover the six cases.
INSTANTIATE_TEST_SUITE_P(Cases, MediaCoreEntries, ::testing::Range<size_t>(0, 6),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return std::string(EntryCases()[info.param].name);
                         });

TEST(MediaCoreOptions, EdgeCases)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_options");
    Recorder rec;
    uint32_t v = 0;
    int16_t silence[320] = {};
    EXPECT_EQ(DOMC_MediaCoreOption(33, silence, 640), 1) << "no effects object before Init";
    // A null buffer or a zero length gives 21 and an unknown code gives 20, even before DOMC_Init.
    EXPECT_EQ(DOMC_MediaCoreOption(7, nullptr, 4), 21);
    EXPECT_EQ(DOMC_MediaCoreOption(7, &v, 0), 21);
    EXPECT_EQ(DOMC_MediaCoreOption(46, &v, 4), 20);

    auto& device = plat::AudioDevice::shared();
    device.setHonoursPreferredRate(true);
    ASSERT_EQ(DOMC_Init(0), 0);

    // The steps share one initialised module and build on each other, so their order matters: the
    // software volume step expects the 50 left by the volume step, and option 32 plays through
    // stream 0, which the option 31 step added.
    struct Step {
        const char* name;
        std::function<void()> run;
    } steps[] = {
        {"volume 150 stores 100",
         [&] {
             v = 150;
             DOMC_MediaCoreOption(7, &v, 4);
             v = 0;
             DOMC_MediaCoreOption(8, &v, 4);
             EXPECT_EQ(v, 100u);
             // Read as unsigned, -5 becomes 4294967291, which is above the limit and is therefore
             // cut to 100, not raised to 0.
             v = static_cast<uint32_t>(-5);
             DOMC_MediaCoreOption(9, &v, 4);
             DOMC_MediaCoreOption(10, &v, 4);
             EXPECT_EQ(v, 100u) << "negative values read unsigned";
             // Puts both volumes back to 50, which leaves samples unchanged; later steps compare
             // exact sample values.
             v = 50;
             DOMC_MediaCoreOption(7, &v, 4);
             DOMC_MediaCoreOption(9, &v, 4);
         }},
        {"software volume off: 7 to 10 change and write nothing",
         [&] {
             v = 0;
             DOMC_MediaCoreOption(29, &v, 4);
             v = 30;
             DOMC_MediaCoreOption(7, &v, 4);
             // 77 is a marker: if option 8 wrote anything while software volume is off, it would
             // be gone.
             v = 77;
             DOMC_MediaCoreOption(8, &v, 4);
             EXPECT_EQ(v, 77u);
             v = 1;
             DOMC_MediaCoreOption(29, &v, 4);
             DOMC_MediaCoreOption(8, &v, 4);
             EXPECT_EQ(v, 50u) << "the value set while it was off did not stick";
         }},
        {"option 31: the length is the stream; free entries untouched",
         [&] {
             ASSERT_EQ(DOMC_OpenPlayback(0, 1, 16000, 16, 320, 0), 0);
             uint32_t index = 0;
             for (int i = 0; i < 6; ++i) DOMC_AddPlaybackStream(1, 16000, 16, i, &index);
             // Frees index 3 in the middle of the six streams, so the query below meets an unused
             // entry.
             DOMC_RemovePlaybackStream(3);
             std::vector<uint8_t> pcm(1280, 0);
             // 1280 bytes are 640 samples, two playback frames of 320.
             DOMC_WritePlaybackStream(5, pcm.data(), 1280);
             uint32_t state = 0xAAAAAAAA;
             // The length argument carries the stream index here, so a full 32-bit state is
             // written although 5 is passed.
             DOMC_MediaCoreOption(31, &state, 5);
             EXPECT_EQ(state, 0x10003u) << "two frames or more";
             state = 0xAAAAAAAA;
             DOMC_MediaCoreOption(31, &state, 3);
             EXPECT_EQ(state, 0xAAAAAAAAu);
             DOMC_MediaCoreOption(31, &state, 4);
             EXPECT_EQ(state, 0x10001u) << "nothing buffered";
         }},
        {"option 17 on this driver",
         [&] {
             uint32_t b = 0xFF;
             DOMC_MediaCoreOption(17, &b, 4);
             // Only the low byte is compared, so the check does not depend on whether the option
             // writes the other three.
             EXPECT_EQ(b & 0xFF, 0u);
         }},
        {"option 32 stops the driver; then only it pulls",
         [&] {
             std::vector<int16_t> pcm(320, 1000);
             DOMC_WritePlaybackStream(0, reinterpret_cast<uint8_t*>(pcm.data()), 640);
             std::vector<int16_t> out(320, 0);
             EXPECT_EQ(DOMC_MediaCoreOption(32, out.data(), 640), 0);
             // Stream 0 is the only one with sound and the playback volume is 50, so the mix
             // returns its samples unchanged.
             EXPECT_EQ(out[10], 1000);
             // Drops what was played earlier, so that only output after option 32 is examined.
             device.speaker().clear();
             device.pump(10);
             for (auto s : device.speaker().samples16()) ASSERT_EQ(s, 0) << "the driver is gone";
             uint32_t index = 0;
             EXPECT_EQ(DOMC_AddPlaybackStream(1, 16000, 16, 1, &index), 23) << "no driver";
         }},
        {"option 13 off before the first buffer keeps cancellation off",
         [&] {
             v = 0;
             DOMC_MediaCoreOption(13, &v, 4);
             v = 9;
             DOMC_MediaCoreOption(14, &v, 4);
             EXPECT_EQ(v, 0u);
             int16_t quiet[320] = {};
             // This is the first buffer through the effects in this test; the switches are applied
             // and logged with it, so option 13 had to be set before.
             EXPECT_EQ(DOMC_MediaCoreOption(33, quiet, 640), 0) << "the engine reports silence";
             EXPECT_TRUE(rec.logged("AEC:0"));
             EXPECT_TRUE(rec.logged("VAD:1"));
         }},
        {"option 23 off changes 24 and the log but not the engine",
         [&] {
             v = 0;
             DOMC_MediaCoreOption(23, &v, 4);
             v = 9;
             DOMC_MediaCoreOption(24, &v, 4);
             EXPECT_EQ(v, 0u);
             int16_t quiet[320] = {};
             // Silence gives the same 0 as before option 23 was switched off, which fits an engine
             // that still detects voice.
             EXPECT_EQ(DOMC_MediaCoreOption(33, quiet, 640), 0);
         }},
        {"dump paths are cut and terminated; 32-bit options need 4 bytes",
         [&] {
             // A two-byte buffer is too short for this option and must not switch the dump on; the
             // path read next shows that it did not.
             uint16_t two = 1;
             DOMC_MediaCoreOption(36, &two, 2);
             char path[256];
             std::memset(path, 'x', sizeof(path));
             DOMC_MediaCoreOption(38, path, 256);
             EXPECT_STREQ(path, "") << "no dump was switched on";
             v = 1;
             DOMC_MediaCoreOption(36, &v, 4);
             DOMC_MediaCoreOption(38, path, 256);
             EXPECT_NE(std::string(path).find("localmic_"), std::string::npos);
             struct stat st{};
             ASSERT_EQ(stat(path, &st), 0);
             // Readable and writable by the owner alone, since the dump holds recorded speech.
             EXPECT_EQ(st.st_mode & 0777, 0600u);
             char small[8];
             std::memset(small, 'x', sizeof(small));
             DOMC_MediaCoreOption(40, small, 8);
             // An 8-byte buffer takes 7 characters of the path and the terminator. The x filling
             // would expose a missing one.
             EXPECT_EQ(std::strlen(small), 7u);
             int16_t quiet[320] = {};
             DOMC_MediaCoreOption(33, quiet, 640);
             v = 0;
             // The dump is switched off before its size is read. It then holds the 640 bytes of
             // the single buffer passed to option 33.
             DOMC_MediaCoreOption(36, &v, 4);
             struct stat st2{};
             ASSERT_EQ(stat(path, &st2), 0);
             EXPECT_EQ(st2.st_size, 640) << "dump 1 holds the buffer before the effects";
             // Switching the dump off left the file in place; option 37 is what deletes it.
             DOMC_MediaCoreOption(37, &v, 4);
             EXPECT_NE(stat(path, &st2), 0) << "removed";
         }},
    };
    for (auto& s : steps) {
        // A failed ASSERT leaves only the lambda of its step and the following steps still run, so
        // the trace name tells which one failed.
        SCOPED_TRACE(s.name);
        s.run();
    }
    DOMC_Release();
}

TEST(MediaCoreOptions, UnitCaptureLeavesCancellationAndGainToTheDevice)
{
    Recorder rec;
    auto& device = plat::AudioDevice::shared();
    device.setHonoursPreferredRate(true);
    ASSERT_EQ(DOMC_Init(0), 0);
    ASSERT_EQ(DOMC_OpenAudioCapture(0, 1, 16000, 16, 320, 0), 0);
    ASSERT_TRUE(rec.waitFor([&] { return !rec.events().empty(); }));
    int16_t quiet[320] = {};
    // Cancellation and gain are settled with the first buffer, so the options are read only after
    // it has gone through.
    DOMC_MediaCoreOption(33, quiet, 640);
    // 9 is neither on nor off, so reading 0 proves that the option wrote its answer.
    uint32_t v = 9;
    DOMC_MediaCoreOption(14, &v, 4);
    EXPECT_EQ(v, 0u);
    DOMC_MediaCoreOption(16, &v, 4);
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(rec.logged("AGC:0, AEC:0"));
    v = 1;
    // The choice made for the voice unit is only a starting value: a later explicit switch stays
    // and reads back as 1.
    DOMC_MediaCoreOption(13, &v, 4);
    v = 0;
    DOMC_MediaCoreOption(14, &v, 4);
    EXPECT_EQ(v, 1u) << "switched on again";
    DOMC_Release();
}

}  // namespace
