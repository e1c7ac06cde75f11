// The media centre on the real media modules: items, start and release,
// plug-ins, settings and negotiation, devices and resets, and the probe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/room/MediaInfo.h"
#include "coresdk/core/runtime/RingBuffer.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/media/centre/MediaCenter.h"
#include "coresdk/media/record/StreamRecordHelper.h"
#include "coresdk/media/stream/LocalCaptureDevice.h"
#include "coresdk/media/stream/RemoteUserStream.h"

namespace {

using namespace std::chrono_literals;

// LocalControl reports this id as the logged-in user's. Passing it to the media centre must
// therefore lead to the same item as MEDIA_LOCAL_USER, and the tests use the two in turn to check
// that.
constexpr uint32_t kLocalId = 7;

// A field of a packed record, by value.
template <typename T>
T V(T value)
{
    // The gtest comparison macros take their arguments by const reference, and a reference to a
    // member of a packed record can be refused by the compiler or be misaligned. Returning a copy
    // gives them an ordinary aligned object.
    return value;
}

// A control centre that is logged in as user 7 without a server.
class LocalControl : public CControlCenter {
public:
    uint32_t GetLocalUserId() override { return kLocalId; }
};

// The media centre with its stream-format publications recorded.
class RecordingCentre : public CMediaCenter {
public:
    using CMediaCenter::CMediaCenter;
    // The override does not call the base method, so a publication ends here. The bytes are copied
    // because the tests compare them after the call has returned, and the lock covers a call that
    // arrives from another thread.
    void PublishStreamFormat(uint32_t streamIndex, uint32_t kind, const uint8_t* record, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        published.push_back({streamIndex, kind, std::vector<uint8_t>(record, record + length)});
    }
    struct Publication {
        uint32_t streamIndex;
        uint32_t kind;
        std::vector<uint8_t> record;
    };
    std::mutex mutex;
    std::vector<Publication> published;
};

// Every SDK option a test sets goes back to unset.
class OptionsGuard {
public:
    // g_CoreValues is global to the process, so an option left set would change later tests. A
    // code set twice is simply cleared twice. Text options, dwInitFlags and dwFunctionMask are not
    // covered, and the tests that change those put them back by hand.
    ~OptionsGuard()
    {
        for (uint32_t code : codes) g_CoreValues.SetIntOption(code, 0);
    }
    void Set(uint32_t code, int32_t value)
    {
        g_CoreValues.SetIntOption(code, value);
        codes.push_back(code);
    }
    std::vector<uint32_t> codes;
};

// ---- items ---------------------------------------------------------------------------

TEST(MediaCenterItems, ReusedItemIsFullyReset)
{
    // The test gives the item's fields values that differ from their defaults, removes the user,
    // and checks that the next user gets the same object with the defaults back. A new field in
    // the item needs a line in both halves, or a value leaking from one user to the next goes
    // unnoticed.
    CMediaCenter centre;
    ASSERT_EQ(centre.Init(), 0);
    centre.AddUserMediaItem(5);
    CMediaCenter::USER_MEIDA_ITEM* first = nullptr;
    {
        auto item = centre.GetUserMediaItem(5);
        ASSERT_TRUE(item);
        // The raw pointer is kept for comparing addresses only. The shared pointer must go at the
        // end of this block, because an item that is still held when its user is removed is not
        // reused.
        first = item.get();
        // Declared after the shared pointer, the lock is released before the reference is dropped,
        // so the mutex is never unlocked in an item that is already gone.
        std::lock_guard<std::mutex> lock(item->mutex);
        item->AudioFormat.nChannels = 2;
        item->dwAudioMode = 3;
        item->dwAudioCodecId = 15;
        item->iAudioCodecHandle = DOMU_AudioDecoderOpen(11, 1, 16000, 16);
        item->iVideoCodecHandle = DOMU_VideoDecoderOpen(1, 320, 240, 320, 240, 100);
        item->iVideoInputPixFmt = 100;
        item->iCodecPixFmt = 107;
        // Zero is a deliberate wrong value: the default here is 40, the size of a
        // BITMAPINFOHEADER, so a reset that merely left the field alone would be caught.
        item->VideoHeader.biSize = 0;
        item->VideoHeader.biWidth = 320;
        item->dwVideoCodecId = 1;
        item->iShowLeft = 4;
        item->hShowView = item.get();
        item->dwLastFrameFlags = 0x2000;
        item->dwUserControl = 0x1000;
        item->bSnapShotPending = true;
        item->SnapShot.dwFlags = 4;
        item->dwSpeechLevel = 50;
        item->pAudioRing = std::make_unique<CRingBuffer>();
        item->pAudioRing->Create(100);
        item->pRecorder = std::make_unique<CStreamRecordHelper>(kLocalId);
        item->bKeyFrameSeen = true;
        item->bDecoded = true;
        item->dwFirstPacketTick = 9;
        item->dwFramesPerSecond = 25;
        item->VideoFilterBuf.resize(1000);
        item->RotationBuf.resize(1000);
        item->DisplayBuf.resize(1000);
        item->iDisplayPixFmt = 1;
    }
    // This puts a stream object into the item, so that the loop at the end of the test has
    // something to find cleared.
    EXPECT_NE(centre.GetRemoteStream(5, 2, true), nullptr);
    centre.RemoveUserMediaItem(5);
    EXPECT_FALSE(centre.GetUserMediaItem(5));

    centre.AddUserMediaItem(6);
    auto item = centre.GetUserMediaItem(6);
    ASSERT_TRUE(item);
    EXPECT_EQ(item.get(), first) << "a released item nobody holds is reused";
    std::lock_guard<std::mutex> lock(item->mutex);
    EXPECT_FALSE(item->bRemoved);
    EXPECT_EQ(V(item->AudioFormat.nChannels), 0);
    EXPECT_EQ(item->dwAudioMode, 0u);
    EXPECT_EQ(item->dwAudioCodecId, 0u);
    // Closed handles are -1 and not 0, because the other tests accept 0 as the handle of an open
    // codec. A reset that zeroed the whole item would therefore leave it looking open.
    EXPECT_EQ(item->iAudioCodecHandle, -1);
    EXPECT_EQ(item->iPlaybackStream, -1);
    EXPECT_EQ(item->iPlaybackResampler, -1);
    EXPECT_EQ(item->iVideoInputPixFmt, -1);
    // The two pixel formats have different defaults: the input format goes back to -1 for unknown,
    // the codec's format to 100.
    EXPECT_EQ(item->iCodecPixFmt, 100);
    EXPECT_EQ(V(item->VideoHeader.biSize), 40u);
    EXPECT_EQ(V(item->VideoHeader.biWidth), 0);
    EXPECT_EQ(item->dwVideoCodecId, 0u);
    EXPECT_EQ(item->iVideoCodecHandle, -1);
    EXPECT_EQ(item->iDisplayChannel, -1);
    EXPECT_EQ(item->iShowLeft, 0);
    EXPECT_EQ(item->hShowView, nullptr);
    EXPECT_EQ(item->dwLastFrameFlags, 0u);
    EXPECT_EQ(item->dwUserControl, 0u);
    EXPECT_FALSE(item->bSnapShotPending);
    EXPECT_EQ(item->SnapShot.dwFlags, 0u);
    EXPECT_EQ(item->dwSpeechLevel, 0u);
    EXPECT_FALSE(item->pAudioRing);
    EXPECT_FALSE(item->pRecorder);
    EXPECT_FALSE(item->bKeyFrameSeen);
    EXPECT_FALSE(item->bDecoded);
    EXPECT_EQ(item->dwFirstPacketTick, 0u);
    EXPECT_EQ(item->dwFramesPerSecond, 0u);
    EXPECT_TRUE(item->VideoFilterBuf.empty());
    EXPECT_TRUE(item->RotationBuf.empty());
    EXPECT_TRUE(item->DisplayBuf.empty());
    EXPECT_EQ(item->iDisplayPixFmt, -1);
    for (const auto& stream : item->RemoteStreams) EXPECT_EQ(stream, nullptr);
}

// Removal and reuse are separate steps. Removal closes the codecs and marks the item even while
// someone holds it; reuse has to wait until the last outside holder has let go, otherwise that
// holder would suddenly be looking at another user's data.
TEST(MediaCenterItems, HeldItemIsReleasedButNotReused)
{
    CMediaCenter centre;
    ASSERT_EQ(centre.Init(), 0);
    centre.AddUserMediaItem(5);
    auto held = centre.GetUserMediaItem(5);
    ASSERT_TRUE(held);
    {
        std::lock_guard<std::mutex> lock(held->mutex);
        held->iVideoCodecHandle = DOMU_VideoDecoderOpen(1, 320, 240, 320, 240, 100);
        ASSERT_GE(held->iVideoCodecHandle, 0);
    }
    // Two references: the one the centre keeps and the one in held.
    EXPECT_EQ(centre.GetItemUseCount(5), 2);
    centre.RemoveUserMediaItem(5);
    {
        std::lock_guard<std::mutex> lock(held->mutex);
        EXPECT_TRUE(held->bRemoved);
        EXPECT_EQ(held->iVideoCodecHandle, -1) << "the decoder is closed at removal";
    }
    // A removed item creates no stream object again.
    centre.AddUserMediaItem(6);
    // The removed item of user 5 is still held at this point, so user 6 must get a different
    // object.
    auto other = centre.GetUserMediaItem(6);
    ASSERT_TRUE(other);
    EXPECT_NE(other.get(), held.get());
    // With the last outside reference gone, the old item may be handed out again. The test does
    // not fix which object user 8 gets, only that it no longer carries the removed mark.
    held.reset();
    centre.RemoveUserMediaItem(6);
    centre.AddUserMediaItem(8);
    auto reused = centre.GetUserMediaItem(8);
    ASSERT_TRUE(reused);
    EXPECT_FALSE(reused->bRemoved);
}

// The item is added under one id and then looked up and removed under the other, in both
// directions. If the two ids were not mapped to one key, the local user would have two items with
// separate codecs and settings.
TEST(MediaCenterItems, LocalIdAndMinusOneAreOneItem)
{
    LocalControl control;
    CMediaCenter centre(&control);
    ASSERT_EQ(centre.Init(), 0);
    struct Case {
        uint32_t add;
        uint32_t look;
    } cases[] = {{kLocalId, MEDIA_LOCAL_USER}, {MEDIA_LOCAL_USER, kLocalId}, {kLocalId, kLocalId}};
    for (const auto& c : cases) {
        centre.AddUserMediaItem(c.add);
        // Adding the same user under the other id must leave the existing item in place; the list
        // check below would show a second entry.
        centre.AddUserMediaItem(c.look);
        auto a = centre.GetUserMediaItem(c.add);
        auto b = centre.GetUserMediaItem(c.look);
        ASSERT_TRUE(a);
        EXPECT_EQ(a.get(), b.get());
        // The list names the local user as MEDIA_LOCAL_USER, whichever id the item was added with.
        EXPECT_EQ(centre.GetMediaUserList(), std::vector<uint32_t>{MEDIA_LOCAL_USER});
        centre.RemoveUserMediaItem(c.look);
        EXPECT_FALSE(centre.GetUserMediaItem(c.add));
    }
}

// The return value is the number of ids written, not the number of users. With three users and
// room for two it is 2, so a caller can loop over the result without passing the end of its array;
// a null array gives 0.
TEST(MediaCenterItems, UserListCountsWhatWasCopied)
{
    CMediaCenter centre;
    ASSERT_EQ(centre.Init(), 0);
    for (uint32_t user : {3u, 4u, 5u}) centre.AddUserMediaItem(user);
    int32_t users[8] = {0};
    EXPECT_EQ(centre.GetMediaUserList(users, 2), 2u);
    EXPECT_EQ(centre.GetMediaUserList(users, 8), 3u);
    EXPECT_EQ(centre.GetMediaUserList(nullptr, 8), 0u);
}

// Stream objects hang on the user's item and are made on demand: without the create argument a
// missing one gives null, and later lookups return the object made first. Index 8 is the last
// valid one, so 9 gives null even when creation is asked for.
TEST(MediaCenterItems, RemoteStreamsOfIndexZeroToEight)
{
    CMediaCenter centre;
    ASSERT_EQ(centre.Init(), 0);
    EXPECT_EQ(centre.GetRemoteStream(5, 1, true), nullptr) << "a user without an item has none";
    centre.AddUserMediaItem(5);
    EXPECT_EQ(centre.GetRemoteStream(5, 3, false), nullptr);
    auto stream = centre.GetRemoteStream(5, 3, true);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->GetUserId(), 5);
    EXPECT_EQ(stream->GetStreamIndex(), 3u);
    EXPECT_EQ(centre.GetRemoteStream(5, 3, false), stream);
    EXPECT_EQ(centre.GetRemoteStream(5, 8, true) != nullptr, true);
    EXPECT_EQ(centre.GetRemoteStream(5, 9, true), nullptr);
    EXPECT_NE(centre.GetRemoteUserStream(5, 3, false), nullptr);
}

// ---- start and release --------------------------------------------------------------

TEST(MediaCenterStart, ModulesStartInOrderWithCoreOptionsFirst)
{
    OptionsGuard options;
    options.Set(131, 1);
    options.Set(95, 3);
    // The plug-in directory does not exist, and the start must still succeed. OptionsGuard handles
    // integer options only, so this text option is put back by hand after Init.
    g_CoreValues.SetTextOption(20, "/nonexistent/plugins/");
    CMediaCenter centre;
    std::vector<std::string> steps;
    // The trace has to be installed before Init, since the steps are reported while Init runs.
    centre.SetStartTrace([&](const char* step) { steps.emplace_back(step); });
    ASSERT_EQ(centre.Init(), 0);
    g_CoreValues.SetTextOption(20, "");
    // The whole list is compared, so order counts: the entries with a number must come before the
    // plain core step. An option moved behind the start of the core, or an added step, fails here.
    EXPECT_EQ(steps, (std::vector<std::string>{"util", "show", "core:44", "core:30", "core:28", "core"}));
    EXPECT_TRUE(centre.IsRunning());
    for (uint32_t slot = 0; slot < MEDIA_CAPTURE_SLOTS; ++slot) EXPECT_NE(centre.GetCaptureDevice(slot), nullptr);
    EXPECT_FALSE(centre.GetDeviceNames(MEDIA_DEVICE_AUDIO_CAPTURE).empty());
    EXPECT_FALSE(centre.GetDeviceNames(MEDIA_DEVICE_AUDIO_PLAYBACK).empty());
}

// The util step is reported once per real start, so counting it tells a start from an Init that
// returned early. The second Init also returns 0, and the user added in between shows that it did
// not rebuild the items.
TEST(MediaCenterStart, SecondStartOfARunningCentreDoesNothing)
{
    CMediaCenter centre;
    int starts = 0;
    centre.SetStartTrace([&](const char* step) { starts += std::strcmp(step, "util") == 0; });
    ASSERT_EQ(centre.Init(), 0);
    centre.AddUserMediaItem(5);
    ASSERT_EQ(centre.Init(), 0);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(centre.GetUserMediaItem(5)) << "the items stay";
    centre.Release();
    EXPECT_FALSE(centre.IsRunning());
    EXPECT_FALSE(centre.GetUserMediaItem(5));
    EXPECT_EQ(centre.GetCaptureDevice(0), nullptr);
    centre.Release();  // a second release does nothing
    ASSERT_EQ(centre.Init(), 0);
    // The trace callback outlives Release, so the new start raises the count from 1 to 2.
    EXPECT_EQ(starts, 2);
    EXPECT_NE(centre.GetCaptureDevice(0), nullptr);
}

TEST(MediaCenterStart, DefaultMediaInfoFilledOnceAndMasksFromOptions)
{
    // The local media info lives in the global core values and may have been filled by an earlier
    // test. An empty record makes this Init the one that fills in the defaults.
    g_CoreValues.SetLocalMediaInfo(MEDIA_INFO{});
    {
        CMediaCenter centre;
        ASSERT_EQ(centre.Init(), 0);
        const MEDIA_INFO info = g_CoreValues.GetLocalMediaInfo();
        EXPECT_EQ(V(info.bySize), 13);
        EXPECT_EQ(V(info.dwVideoCodec), 5u);
        EXPECT_EQ(V(info.dwAudioCodec), 0x1220000u);
    }
    OptionsGuard options;
    // The record is already filled by the first centre, yet the next Init must still take the
    // video mask from option 210. It changes from 5 to 4 while the audio mask keeps its default.
    options.Set(210, 4);
    CMediaCenter centre;
    ASSERT_EQ(centre.Init(), 0);
    EXPECT_EQ(V(g_CoreValues.GetLocalMediaInfo().dwVideoCodec), 4u);
    EXPECT_EQ(V(g_CoreValues.GetLocalMediaInfo().dwAudioCodec), 0x1220000u);
    g_CoreValues.SetLocalMediaInfo(MEDIA_INFO{});
}

TEST(MediaCenterStart, ProbeFindsTheShowsFormatAndRunsAgainJoined)
{
    CMediaCenter centre;
    ASSERT_EQ(centre.Init(), 0);
    // The probe finishes on its own time after Init has returned, and -1 means that it has no
    // result yet. The loop gives it roughly two seconds before the check below fails.
    for (int i = 0; i < 2000 && centre.GetDisplayPixelFormat() == -1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(centre.GetDisplayPixelFormat(), 1) << "the media show draws RGB32 only";
    centre.StartDisplayFormatProbe(1);
    centre.StartDisplayFormatProbe(1);  // the first probe is joined, not overrun
    for (int i = 0; i < 2000 && centre.GetDisplayPixelFormat() == -1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(centre.GetDisplayPixelFormat(), 1);
    EXPECT_EQ(centre.GetDisplayOption(), 1u);
    centre.Release();
    EXPECT_EQ(centre.GetDisplayPixelFormat(), -1);
}

// A bare name, a path and an empty name that lead to no plug-in all give the same error code.
// Where the build supplies a test plug-in, loading it twice succeeds twice but lists it once, and
// the list is the same after a release and a new start.
TEST(MediaCenterStart, CodecPluginsAreListedOnceAndLoadedAgain)
{
    CMediaCenter centre;
    ASSERT_EQ(centre.Init(), 0);
    EXPECT_EQ(centre.LoadCodecPlugin("no-such-plugin.so"), MEDIA_ERR_PLUGIN_NOT_FOUND);
    EXPECT_EQ(centre.LoadCodecPlugin("/no/such/plugin.so"), MEDIA_ERR_PLUGIN_NOT_FOUND);
    EXPECT_EQ(centre.LoadCodecPlugin(""), MEDIA_ERR_PLUGIN_NOT_FOUND);
#ifdef TESTCODEC_FULL
    EXPECT_EQ(centre.LoadCodecPlugin(TESTCODEC_FULL), 0);
    EXPECT_EQ(centre.LoadCodecPlugin(TESTCODEC_FULL), 0);
    EXPECT_EQ(centre.GetLoadedPlugins(), std::vector<std::string>{TESTCODEC_FULL});
    centre.Release();
    ASSERT_EQ(centre.Init(), 0);
    EXPECT_EQ(centre.GetLoadedPlugins(), std::vector<std::string>{TESTCODEC_FULL});
#endif
}

// The switches are numbered 0 to 4. Setting 5 or -1 must do no harm, and switch 4 is read
// afterwards to show that the valid ones still hold.
TEST(MediaCenterStart, DebugSwitchesClearedByRelease)
{
    CMediaCenter centre;
    ASSERT_EQ(centre.Init(), 0);
    for (int i = 0; i < 5; ++i) centre.SetDebugSwitch(i, true);
    centre.SetDebugSwitch(5, true);
    centre.SetDebugSwitch(-1, true);
    EXPECT_TRUE(centre.GetDebugSwitch(4));
    centre.Release();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(centre.GetDebugSwitch(i));
}

// ---- settings and negotiation ----------------------------------------------------------

TEST(MediaCenterSettings, LocalVideoOptionsStoreBoundedValues)
{
    // A value outside its range is replaced by the option's default, not moved to the nearest
    // limit: 61 for option 33 stores 8, not 60. Option 38 also rounds down to an even number, so
    // 641 becomes 640. The rows share one centre and run in order, and the last one leaves 1920 in
    // option 38 for the refusals below.
    struct Case {
        uint32_t option;
        int32_t value;
        int32_t stored;
    } cases[] = {
        {33, 0, 8},      {33, 61, 8},       {33, 30, 30},       {32, 1001, 32},     {32, 0, 32},
        {32, 1000, 1000}, {31, 11, 3},      {31, 10, 10},       {34, 6, 3},         {34, 5, 5},
        {30, 20000000, 60000}, {30, 500000, 500000}, {93, -1, 0}, {93, 3, 3},       {36, 2, 0},
        {36, 1, 1},      {38, 640, 640},    {38, 641, 640},     {38, 1920, 1920},
    };
    // There is no Init in this test, because the settings can be stored and read before the centre
    // is started.
    CMediaCenter centre;
    for (const auto& c : cases) {
        centre.SetLocalVideoOption(c.option, c.value);
        // No row expects -5, so an output that was never written shows up as a failure.
        int32_t value = -5;
        EXPECT_EQ(centre.GetLocalVideoOption(c.option, &value), 0);
        EXPECT_EQ(value, c.stored) << "option " << c.option << " value " << c.value;
    }
    // Sides the conversion buffers cannot take are refused: the last good one stays.
    struct Refused {
        uint32_t option;
        int32_t value;
    } refused[] = {{38, 1922}, {38, 14}, {38, -2}, {38, 0x7FFFFFFF}, {39, 1082}, {39, 8}};
    // Refused values must leave the last good one. For option 39 that is this 480, for option 38
    // the 1920 from the table, so neither can be mistaken for a default.
    centre.SetLocalVideoOption(39, 480);
    for (const auto& r : refused) {
        centre.SetLocalVideoOption(r.option, r.value);
        int32_t value = 0;
        centre.GetLocalVideoOption(r.option, &value);
        EXPECT_EQ(value, r.option == 38 ? 1920 : 480) << r.value;
    }
    // The limit itself is accepted: 1080 is stored although 1082 was refused just before.
    centre.SetLocalVideoOption(39, 1080);
    int32_t height = 0;
    centre.GetLocalVideoOption(39, &height);
    EXPECT_EQ(height, 1080);
}

TEST(MediaCenterSettings, RecordInForceFollowsOptions30And35)
{
    CMediaCenter centre;
    int32_t value = -1;
    centre.GetLocalVideoOption(35, &value);
    EXPECT_EQ(value, 0);
    // Option 35 chooses between two records. While it is 0 the default one counts, and 320 is that
    // record's width.
    EXPECT_EQ(centre.GetVideoParams().dwWidth, 320u);
    centre.SetLocalVideoOption(38, 640);
    centre.SetLocalVideoOption(35, 1);
    EXPECT_EQ(centre.GetVideoParams().dwWidth, 640u);
    centre.SetLocalVideoOption(35, 2);
    EXPECT_EQ(centre.GetVideoParams().dwWidth, 320u) << "any other value keeps the default record";
    // Option 35 is 2 here, so the default record is in force, and the new bit rate must still show
    // in it. The change also raises the flag that asks for a new encoder.
    centre.SetLocalVideoOption(30, 100000);
    EXPECT_EQ(centre.GetVideoParams().dwBitrate, 100000u);
    EXPECT_TRUE(centre.GetVideoReinit());
    // The application's own width is still stored even though the record that holds it is not in
    // force.
    EXPECT_EQ(centre.GetLocalVideoSettings().width, 640);
}

TEST(MediaCenterSettings, ServerDefaults)
{
    CMediaCenter centre;
    // The third and fourth arguments, 28 and 0, are not taken over: the default record must come
    // back with codec 1 and frame rate 8.
    centre.SetServerVideoDefaults(352, 288, 28, 0, 20, 4, 90000, 2);
    MEDIA_VIDEO_PARAMS d = centre.GetDefaultVideoParams();
    EXPECT_EQ(d.dwCodecId, 1u);
    EXPECT_EQ(d.dwFrameRate, 8u);
    EXPECT_EQ(d.iPixelFormat, -1);
    MEDIA_VIDEO_PARAMS a = centre.GetAppVideoParams();
    EXPECT_EQ(a.dwWidth, 352u) << "the empty application record takes a copy";
    EXPECT_EQ(a.iPixelFormat, -1);
    // The application record is no longer empty, so these newer server values must not overwrite
    // it; its width stays 352.
    centre.SetServerVideoDefaults(640, 480, 3, 15, 20, 4, 90000, 2);
    EXPECT_EQ(centre.GetAppVideoParams().dwWidth, 352u) << "only once";

    // Codec and format are corrected together. Codec 73729 becomes 11 with one channel at 16000,
    // whatever was asked for. Codec 13 gets 32000 instead of 22050. Codec 15 turns 44000 into
    // 44100 but keeps 48000, and codec 16 passes unchanged.
    struct Case {
        uint32_t codec, channels, rate, bits;
        uint32_t codecOut, channelsOut, rateOut;
    } cases[] = {
        {73729, 2, 44100, 16, 11, 1, 16000}, {13, 1, 22050, 16, 13, 1, 32000}, {15, 2, 44000, 16, 15, 2, 44100},
        {15, 2, 48000, 16, 15, 2, 48000},    {16, 1, 8000, 16, 16, 1, 8000},
    };
    for (const auto& c : cases) {
        WAVEFORMATEX f{};
        f.nChannels = static_cast<uint16_t>(c.channels);
        f.nSamplesPerSec = c.rate;
        f.wBitsPerSample = static_cast<uint16_t>(c.bits);
        centre.SetDefaultAudioFormat(f, c.codec, 20000);
        const MEDIA_AUDIO_SETTING s = centre.GetAudioSetting();
        EXPECT_EQ(s.dwCodecId, c.codecOut) << c.codec;
        EXPECT_EQ(V(s.format.nChannels), c.channelsOut) << c.codec;
        EXPECT_EQ(V(s.format.nSamplesPerSec), c.rateOut) << c.codec;
        // Block align and byte rate were left at zero in the input, so the centre must work them
        // out from the corrected format. One channel of 16 bits at 16000 gives 2 and 32000; two
        // channels at 44100 give 4 and 176400.
        EXPECT_EQ(V(s.format.nBlockAlign), c.channelsOut * 2) << c.codec;
        EXPECT_EQ(V(s.format.nAvgBytesPerSec), c.rateOut * c.channelsOut * 2) << c.codec;
        EXPECT_EQ(V(s.format.cbSize), 18);
    }
}

TEST(MediaCenterSettings, CaptureModeRewritesTheModeRecord)
{
    OptionsGuard options;
    options.Set(7, 1);
    CMediaCenter centre;
    // The capture mode decides codec and format together: mode 2 brings codec 15 in stereo at
    // 44100, and going back to mode 0 brings codec 11 at 16000.
    centre.SetAudioCaptureMode(2);
    MEDIA_AUDIO_SETTING s = centre.GetAudioSetting();
    EXPECT_EQ(s.dwCodecId, 15u);
    EXPECT_EQ(V(s.format.nChannels), 2);
    EXPECT_EQ(V(s.format.nSamplesPerSec), 44100u);
    centre.SetAudioCaptureMode(0);
    s = centre.GetAudioSetting();
    EXPECT_EQ(s.dwCodecId, 11u);
    EXPECT_EQ(V(s.format.nSamplesPerSec), 16000u);
    EXPECT_EQ(centre.GetAudioCaptureMode(), 0u);
    centre.SetAudioCaptureMode(4);
    EXPECT_EQ(centre.GetAudioCaptureMode(), 0u) << "modes above 3 are ignored";
    auto local = centre.GetUserMediaItem(MEDIA_LOCAL_USER);
    ASSERT_FALSE(local) << "no map before the start";
}

// Negotiation: the receivers' video codec masks narrow the local codec.
struct NegotiationCase {
    // This also becomes part of the generated test name, so it must be unique in the table and
    // made of letters, digits and underscores.
    const char* name;
    std::vector<std::string> receiverInfo;  // media-info texts; "" for none
    uint32_t expected;                      // the local codec after the first frame's encoder open
    // True when opening the encoder changes the codec, because the receivers then have to be told
    // about the new format.
    bool republished;
};

class MediaCenterNegotiation : public testing::TestWithParam<NegotiationCase> {};

TEST_P(MediaCenterNegotiation, ReceiversMasksChooseTheCodec)
{
    const NegotiationCase& c = GetParam();
    // An empty record lets Init fill in the default video mask of 5, which the expected codecs in
    // the table depend on.
    g_CoreValues.SetLocalMediaInfo(MEDIA_INFO{});
    LocalControl control;
    // The centre is declared after the control it points to, so it is destroyed first.
    RecordingCentre centre(&control);
    ASSERT_EQ(centre.Init(), 0);

    CRoomStatus& room = control.RoomStatus();
    room.InitTables(8);
    // The local user takes site 0 and the receivers the sites from 1 up. The tables must exist
    // before a site is filled, and they are sized for 8 users, which limits how many receivers a
    // row can have.
    room.SetSiteUser(kLocalId, 0);
    USER_EXTRA_INFO_ITEM record{};
    record.dwUserId = kLocalId;
    record.byKind = USER_EXTRA_KIND_VIDEOFORMAT;
    record.byFlags = USER_EXTRA_FLAG_STORE;
    // This is the local format as the room already knows it. The second byte is the codec, which
    // the check at the end replaces with the negotiated one.
    const uint8_t format[VIDEO_STREAM_FORMAT_SIZE] = {12, 1, 0, 0x40, 0x01, 0xF0, 0x00, 8, 0, 0, 0, 0};
    record.wDataLen = sizeof(format);
    std::memcpy(record.data, format, sizeof(format));
    control.ExtraInfo().Update(record);
    for (size_t i = 0; i < c.receiverInfo.size(); ++i) {
        const uint32_t user = 100 + static_cast<uint32_t>(i);
        room.SetSiteUser(user, static_cast<int>(i) + 1);
        // Being in the room is not enough: a user's mask counts because this marks him as
        // receiving the local video.
        room.SetRecvVideo(user, kLocalId, true);
        // A receiver without a text gets no record at all, which is a different case from a record
        // that cannot be read.
        if (c.receiverInfo[i].empty()) continue;
        USER_EXTRA_INFO_ITEM info{};
        info.dwUserId = user;
        info.byKind = USER_EXTRA_KIND_MEDIAINFO;
        info.byFlags = USER_EXTRA_FLAG_STORE;
        info.wDataLen = static_cast<uint16_t>(c.receiverInfo[i].size());
        // The text goes in without its terminating zero and without a length check, so the text of
        // a new row must fit into the record's data.
        std::memcpy(info.data, c.receiverInfo[i].data(), info.wDataLen);
        control.ExtraInfo().Update(info);
    }

    centre.SetUserVideoFormat(MEDIA_LOCAL_USER, 1, 320, 240, 100);
    auto local = centre.GetUserMediaItem(MEDIA_LOCAL_USER);
    ASSERT_TRUE(local);
    int32_t handle;
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        // The encoder is opened with the item's mutex held, and the codec it settled on is read
        // under the same lock. The handle is returned to the caller, not looked up in the item
        // here.
        handle = centre.OpenLocalVideoEncoder(*local);
        EXPECT_EQ(local->dwVideoCodecId, c.expected) << c.name;
        EXPECT_EQ(local->iCodecPixFmt, 100) << "the built-in codecs take YUV420";
    }
    EXPECT_GE(handle, 0) << c.name;
    std::vector<RecordingCentre::Publication> published;
    {
        std::lock_guard<std::mutex> lock(centre.mutex);
        published = centre.published;
    }
    if (c.republished) {
        ASSERT_EQ(published.size(), 1u) << c.name;
        EXPECT_EQ(published[0].streamIndex, 0u);
        EXPECT_EQ(published[0].kind, MEDIA_PACK_VIDEO);
        // The published record must equal the stored one except for the codec byte, so size, frame
        // rate and the rest survive a codec change.
        std::vector<uint8_t> expected(format, format + sizeof(format));
        expected[1] = static_cast<uint8_t>(c.expected);
        EXPECT_EQ(published[0].record, expected);
    } else {
        EXPECT_TRUE(published.empty()) << c.name;
    }
    centre.Release();
    g_CoreValues.SetLocalMediaInfo(MEDIA_INFO{});
}

// Codec n is bit n-1 of a mask. Masks 5 and 4 share only 4, bit 2, so codec 3 replaces codec 1 and
// is published; 5 and 1 share bit 0, so codec 1 stays. A text that is unreadable or lacks VCodec
// counts as mask 0 and leaves nothing in common, in which case the current codec is kept. If
// broken texts were skipped instead, the 4 beside one would force codec 3.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaCenterNegotiation,
    testing::Values(
        NegotiationCase{"masks5and4", {R"({"VCodec":5})", R"({"VCodec":4})"}, 3, true},
        NegotiationCase{"textMask", {R"({"VCodec":"4"})"}, 3, true},
        NegotiationCase{"bothTake264", {R"({"VCodec":5})", R"({"VCodec":1,"Flags":0})"}, 1, false},
        NegotiationCase{"noInfoKeeps", {""}, 1, false},
        NegotiationCase{"brokenTextGivesMaskZero", {"not json", R"({"VCodec":4})"}, 1, false},
        NegotiationCase{"noVCodecGivesMaskZero", {R"({"ACodec":5})"}, 1, false}),
    [](const testing::TestParamInfo<NegotiationCase>& info) { return std::string(info.param.name); });

TEST(MediaCenterSettings, UserFormatChangeClosesTheCodecButTheEchoDoesNot)
{
    LocalControl control;
    CMediaCenter centre(&control);
    ASSERT_EQ(centre.Init(), 0);
    centre.SetUserVideoFormat(MEDIA_LOCAL_USER, 1, 320, 240, 1);
    auto local = centre.GetUserMediaItem(MEDIA_LOCAL_USER);
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        // A real encoder is placed in the item, so that the format calls below have something to
        // close or to keep.
        local->iVideoCodecHandle = DOMU_VideoEncoderOpen(1, 8, 320, 240, 100, 60000, 3, 3, 24);
        ASSERT_GE(local->iVideoCodecHandle, 0);
    }
    centre.SetUserVideoFormat(kLocalId, 1, 320, 240, 100);  // the room's echo
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        EXPECT_GE(local->iVideoCodecHandle, 0);
        EXPECT_EQ(local->iVideoInputPixFmt, 1) << "the echo keeps the capture's pixel format";
    }
    // The width and height differ now, so the open encoder no longer fits and must be closed. The
    // new size is stored for the next one.
    centre.SetUserVideoFormat(MEDIA_LOCAL_USER, 1, 640, 480, 1);
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        EXPECT_EQ(local->iVideoCodecHandle, -1);
        EXPECT_EQ(V(local->VideoHeader.biWidth), 640);
    }
    // User 9 was never added by hand; setting his format is enough to create the item.
    centre.SetUserAudioFormat(9, 11, 0, 1, 16000, 16);
    auto remote = centre.GetUserMediaItem(9);
    ASSERT_TRUE(remote);
    {
        std::lock_guard<std::mutex> lock(remote->mutex);
        EXPECT_EQ(V(remote->AudioFormat.nAvgBytesPerSec), 32000u);
        remote->iAudioCodecHandle = DOMU_AudioDecoderOpen(11, 1, 16000, 16);
        remote->pAudioRing = std::make_unique<CRingBuffer>();
    }
    centre.SetUserAudioFormat(9, 11, 0, 1, 16000, 16);
    {
        std::lock_guard<std::mutex> lock(remote->mutex);
        EXPECT_GE(remote->iAudioCodecHandle, 0) << "the same format keeps the decoder";
    }
    // A new codec and format make both the decoder and the buffered sound useless, so both must
    // go. Block align follows the new format: two channels of 16 bits give 4.
    centre.SetUserAudioFormat(9, 15, 1, 2, 44100, 16);
    {
        std::lock_guard<std::mutex> lock(remote->mutex);
        EXPECT_EQ(remote->iAudioCodecHandle, -1);
        EXPECT_FALSE(remote->pAudioRing);
        EXPECT_EQ(V(remote->AudioFormat.nBlockAlign), 4);
    }
    centre.ResetUserVideo(MEDIA_LOCAL_USER);
    std::lock_guard<std::mutex> lock(local->mutex);
    EXPECT_EQ(local->iVideoInputPixFmt, -1);
    EXPECT_EQ(local->dwVideoCodecId, 0u);
    EXPECT_EQ(V(local->VideoHeader.biSize), 40u);
}

TEST(MediaCenterSettings, MediaInfoChangeAsksForANewEncoder)
{
    LocalControl control;
    CMediaCenter centre(&control);
    ASSERT_EQ(centre.Init(), 0);
    control.RoomStatus().InitTables(4);
    control.RoomStatus().SetSiteUser(kLocalId, 0);
    control.RoomStatus().SetSiteUser(20, 1);
    control.RoomStatus().SetRecvVideo(20, kLocalId, true);
    centre.SetUserVideoFormat(MEDIA_LOCAL_USER, 1, 320, 240, 100);
    auto local = centre.GetUserMediaItem(MEDIA_LOCAL_USER);
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        // An open encoder for codec 1 is the starting point: a change of media info matters only
        // when a receiver can no longer take what this encoder produces.
        local->iVideoCodecHandle = DOMU_VideoEncoderOpen(1, 8, 320, 240, 100, 60000, 3, 3, 24);
    }
    MEDIA_INFO info{13, 0, 1, 0};
    centre.OnUserMediaInfoChange(20, info);
    EXPECT_FALSE(centre.GetVideoReinit()) << "H.264 is what the encoder has";
    // Mask 4 lacks bit 0, the bit of codec 1. It is first reported for user 21, who is not a
    // receiver, and then for user 20, who is. The call that must raise the flag comes last, so the
    // two checks for false before it still mean something.
    info.dwVideoCodec = 4;
    centre.OnUserMediaInfoChange(21, info);
    EXPECT_FALSE(centre.GetVideoReinit()) << "user 21 does not receive the local video";
    centre.OnUserMediaInfoChange(20, info);
    EXPECT_TRUE(centre.GetVideoReinit());
}

// ---- devices -------------------------------------------------------------------------

TEST(MediaCenterDevices, CameraSizeLimitedWithoutTheServersBit)
{
    // Without bit 0x400 in the function mask, 640 x 480 is opened as 320 x 240. This is an upper
    // limit, not a fixed size: 160 x 120 stays as it is. With the bit set, the requested size goes
    // through.
    struct Case {
        uint32_t mask;
        int32_t width, height;
        uint32_t openWidth, openHeight;
    } cases[] = {
        {0, 640, 480, 320, 240},       {0, 320, 240, 320, 240}, {0, 160, 120, 160, 120},
        {0x400, 640, 480, 640, 480},
    };
    for (const auto& c : cases) {
        CMediaCenter centre;
        ASSERT_EQ(centre.Init(), 0);
        g_CoreValues.dwFunctionMask = c.mask;
        centre.SetLocalVideoOption(38, c.width);
        centre.SetLocalVideoOption(39, c.height);
        centre.SetLocalVideoOption(33, 8);
        // This puts the application's record in force. Without it the sizes stored just above
        // would not be used for the camera.
        centre.SetLocalVideoOption(35, 1);
        centre.OpenVideoCapture();
        // Opening only starts the camera. The state stays at opening because nothing here reports
        // the capture as initialised.
        EXPECT_EQ(centre.GetCameraRunState(), MEDIA_STATE_OPENING);
        EXPECT_EQ(centre.GetCameraOpenWidth(), c.openWidth) << c.width;
        EXPECT_EQ(centre.GetCameraOpenHeight(), c.openHeight) << c.height;
        centre.OpenVideoCapture();  // an opening camera is not opened again
        centre.CloseVideoCapture();
        EXPECT_EQ(centre.GetCameraRunState(), MEDIA_STATE_CLOSED);
        EXPECT_FALSE(centre.IsCameraOn());
    }
    // The mask is global, so it goes back to all bits set for the tests that follow.
    g_CoreValues.dwFunctionMask = 0xFFFFFFFFu;
}

TEST(MediaCenterDevices, ResetKeepsThePauseAndResetsOpenPlayback)
{
    OptionsGuard options;
    // Playback opens only when this flag is set, and half of the checks here need it open.
    g_CoreValues.dwInitFlags = MEDIA_INIT_PLAY_AUDIO;
    LocalControl control;
    CMediaCenter centre(&control);
    ASSERT_EQ(centre.Init(), 0);
    WAVEFORMATEX f{};
    f.nChannels = 1;
    f.nSamplesPerSec = 16000;
    f.wBitsPerSample = 16;
    centre.SetDefaultAudioFormat(f, 11, 16000);

    centre.ResetAudioCapture();  // closed: nothing
    EXPECT_EQ(centre.GetAudioCaptureState(), MEDIA_STATE_CLOSED);
    centre.OpenAudioPlayback();
    EXPECT_EQ(centre.GetPlaybackState(), MEDIA_STATE_OPEN);
    auto local = centre.GetUserMediaItem(MEDIA_LOCAL_USER);
    ASSERT_TRUE(local);
    int32_t stream;
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        stream = local->iPlaybackStream;
    }
    EXPECT_GE(stream, 0) << "the local user gets a playback stream";

    centre.OpenAudioCapture();
    EXPECT_NE(centre.GetAudioCaptureState(), MEDIA_STATE_CLOSED);
    centre.AudioCaptureControl(false);
    // The capture is paused but not closed, so the reset must reopen it. The state is compared
    // with closed rather than open, since a reopened device may still be on its way. Playback is
    // open at the same time and has to come back as well.
    centre.ResetAudioCapture();
    EXPECT_NE(centre.GetAudioCaptureState(), MEDIA_STATE_CLOSED) << "reopened";
    EXPECT_EQ(centre.GetPlaybackState(), MEDIA_STATE_OPEN) << "playback reset and reopened";
    uint8_t active = 1;
    centre.MediaCoreOption(0, &active, 1);

    centre.CloseAudioPlayback();
    EXPECT_EQ(centre.GetPlaybackState(), MEDIA_STATE_CLOSED);
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        EXPECT_EQ(local->iPlaybackStream, -1);
    }
    centre.ResetAudioPlayback();  // closed: stays closed
    EXPECT_EQ(centre.GetPlaybackState(), MEDIA_STATE_CLOSED);
    centre.CloseAudioCapture();
    EXPECT_EQ(centre.GetAudioCaptureState(), MEDIA_STATE_CLOSED);
    g_CoreValues.dwInitFlags = 0;
}

TEST(MediaCenterDevices, PlaybackOpensOnlyWhenThePlatformPlays)
{
    g_CoreValues.dwInitFlags = 0;
    CMediaCenter centre;
    ASSERT_EQ(centre.Init(), 0);
    centre.OpenAudioPlayback();
    EXPECT_EQ(centre.GetPlaybackState(), MEDIA_STATE_CLOSED);
}

TEST(MediaCenterDevices, PlaybackResetFromTheCaptureSideRunsOnTheControlThread)
{
    g_CoreValues.dwInitFlags = MEDIA_INIT_PLAY_AUDIO;
    LocalControl control;
    CMediaCenter centre(&control);
    ASSERT_EQ(centre.Init(), 0);
    // The posted reset is carried out on the control's own thread, so that engine must be running,
    // and the control must know the centre, before anything is posted.
    ASSERT_EQ(control.StartAsyncEngine(), 1);
    control.SetMediaCenter(&centre);
    centre.OpenAudioPlayback();
    ASSERT_EQ(centre.GetPlaybackState(), MEDIA_STATE_OPEN);
    auto local = centre.GetUserMediaItem(MEDIA_LOCAL_USER);
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        // Taking the stream away and storing -1 leaves a mark that can be watched: the playback
        // state stays open throughout, so the stream number is what shows that playback was really
        // closed and opened again.
        DOMC_RemovePlaybackStream(static_cast<uint32_t>(local->iPlaybackStream));
        local->iPlaybackStream = -1;
    }
    centre.PostPlaybackReset();
    bool reopened = false;
    for (int i = 0; i < 2000 && !reopened; ++i) {
        // The wait comes before the lock, so the item is free while this thread sleeps and the
        // control thread can write the new stream number.
        std::this_thread::sleep_for(1ms);
        std::lock_guard<std::mutex> lock(local->mutex);
        reopened = local->iPlaybackStream != -1;
    }
    EXPECT_TRUE(reopened) << "the control thread closed and reopened playback";
    EXPECT_EQ(centre.GetPlaybackState(), MEDIA_STATE_OPEN);
    // The engine stops before the pointer is cleared and before the centre is destroyed, so no
    // task still waiting can reach a centre that is gone.
    control.StopAsyncEngine();
    control.SetMediaCenter(nullptr);
    g_CoreValues.dwInitFlags = 0;
}

TEST(MediaCenterDevices, DeviceListsAndSelection)
{
    CMediaCenter centre;
    ASSERT_EQ(centre.Init(), 0);
    EXPECT_EQ(centre.RefreshDeviceList(MEDIA_DEVICE_AUDIO_PLAYBACK), 2u);
    EXPECT_EQ(centre.GetDeviceNames(MEDIA_DEVICE_AUDIO_PLAYBACK).size(), 2u);
    // Types 0 and 4 name no device list, and refreshing one gives a count of 0.
    EXPECT_EQ(centre.RefreshDeviceList(0), 0u);
    EXPECT_EQ(centre.RefreshDeviceList(4), 0u);
    EXPECT_TRUE(centre.GetDeviceNames(9).empty());
    centre.SelectDevice(MEDIA_DEVICE_AUDIO_PLAYBACK, 1);
    EXPECT_EQ(centre.GetSelectedDevice(MEDIA_DEVICE_AUDIO_PLAYBACK), 1);
    // Only two names are listed, so index 40 cannot be chosen. The selection then falls back to -1
    // instead of staying at 1.
    centre.SelectDevice(MEDIA_DEVICE_AUDIO_PLAYBACK, 40);
    EXPECT_EQ(centre.GetSelectedDevice(MEDIA_DEVICE_AUDIO_PLAYBACK), -1);
    centre.SelectDevice(MEDIA_DEVICE_AUDIO_PLAYBACK, -1);
    centre.Release();
    // After the release the devices cannot be read. The refresh reports 0, but the two names read
    // earlier stay available.
    EXPECT_EQ(centre.RefreshDeviceList(MEDIA_DEVICE_AUDIO_PLAYBACK), 0u) << "a failed read keeps the names";
    EXPECT_EQ(centre.GetDeviceNames(MEDIA_DEVICE_AUDIO_PLAYBACK).size(), 2u);
}

// ---- threads -------------------------------------------------------------------------

// A user's audio is fed on one thread while another removes and re-adds the
// user and cycles the centre's release and start.
TEST(MediaCenterThreads, AudioFedWhileTheUserComesAndGoesAndTheCentreCycles)
{
    g_CoreValues.dwInitFlags = MEDIA_INIT_PLAY_AUDIO;
    LocalControl control;
    CMediaCenter centre(&control);
    ASSERT_EQ(centre.Init(), 0);
    constexpr uint32_t kUser = 30;
    centre.AddUserMediaItem(kUser);
    centre.SetUserAudioFormat(kUser, 11, 0, 1, 16000, 16);

    std::atomic<bool> stop{false};
    std::atomic<int> fed{0};
    std::thread feeder([&] {
        const uint8_t packed[] = {1, 2, 0, 'x', 'y'};
        // 640 bytes are 320 samples of 16 bits, or 20 ms at 16000 Hz.
        std::vector<uint8_t> pcm(640, 0);
        while (!stop.load()) {
            centre.OnReceiveAudioData(0, kUser, MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED, packed, sizeof(packed), 0, true);
            // What the play thread does with the item it found.
            if (auto item = centre.GetUserMediaItem(kUser)) {
                std::lock_guard<std::mutex> lock(item->mutex);
                // The user can be removed between the lookup and the lock, so the mark is checked
                // again under the lock. Without this a ring could be created in an item that has
                // already been cleaned up.
                if (!item->bRemoved) {
                    if (!item->pAudioRing) {
                        item->pAudioRing = std::make_unique<CRingBuffer>();
                        // Room for ten blocks of 640 bytes, or 200 ms.
                        item->pAudioRing->Create(6400);
                    }
                    // A write that returns 0 found no room. The buffered data is then skipped, so
                    // the feeder goes on without waiting for a reader.
                    if (item->pAudioRing->Write(pcm.data(), static_cast<int32_t>(pcm.size())) == 0)
                        item->pAudioRing->Skip(item->pAudioRing->GetDataSize());
                    item->dwSpeechLevel = 10;
                }
            }
            centre.GetUserSpeakVolume(kUser);
            ++fed;
        }
    });
    for (int round = 0; round < 6; ++round) {
        centre.RemoveUserMediaItem(kUser);
        centre.AddUserMediaItem(kUser);
        // An item starts from its defaults when the user is added again, so the format has to be
        // set again too.
        centre.SetUserAudioFormat(kUser, 11, 0, 1, 16000, 16);
        centre.OpenAudioPlayback();
        // Rounds 1, 3 and 5 also release and restart the centre while the feeder runs. The release
        // drops the items, so the user is added once more.
        if (round % 2 == 1) {
            centre.Release();
            ASSERT_EQ(centre.Init(), 0);
            centre.AddUserMediaItem(kUser);
        }
        std::this_thread::sleep_for(5ms);
    }
    // The feeder must be joined before the final release and before the centre goes out of scope,
    // because it uses the centre through a reference.
    stop = true;
    feeder.join();
    // This shows that the feeder really ran beside the rounds, since otherwise the test would pass
    // without having exercised anything.
    EXPECT_GT(fed.load(), 0);
    centre.Release();
    g_CoreValues.dwInitFlags = 0;
}

}  // namespace
