// Orientation with its hold time, clip modes on a turned picture, the date
// overlay, snapshot files and their names, and a recording and the camera
// running while the centre is released under the play threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "coresdk/core/runtime/Platform.h"
#include "coresdk/media/record/StreamRecordHelper.h"
#include "coresdk/libmediautil/RecordHelper.h"
#include "coresdk/media/PictureUtils.h"
#include "coresdk/media/centre/testsupport/MediaCenterTestRoom.h"
#include "platform/foundation/testsupport/temp_dir.h"

namespace {

using namespace mctest;
using codectest::Bytes;

// Checks how a CMediaCenter turns, clips, stamps, stores and records pictures, with a fresh Room
// or SnapshotRoom as the fixture. The orientation tests that depend on time replace the tick
// source with g_Tick, so time moves when a test stores a new value and not with the wall clock.
// The snapshot tests first place a request, then feed one picture and look at what is on disk. The
// function mask in g_CoreValues outlives a test, so tests that clear a bit put the saved mask
// back. The last test delivers from two play threads across Release and Init, with a recording
// requested.
std::atomic<uint32_t> g_Tick{1000};
// A plain function, because SetTickCountOverride is given a function pointer and a capturing
// lambda would not convert to one. The load is atomic, so a tick read on another thread is well
// defined.
uint32_t VirtualTick() { return g_Tick.load(); }

// Ties the override to a scope, so it is removed even when an ASSERT leaves the test early. The
// tests declare it before the Room, which makes the Room go first on exit, while the virtual clock
// is still in place.
struct TickGuard {
    TickGuard() { SetTickCountOverride(&VirtualTick); }
    ~TickGuard() { SetTickCountOverride(nullptr); }
};

// ---- orientation ------------------------------------------------------------------

uint32_t Turn(CMediaCenter& centre, uint32_t code, uint32_t camera = 1, int32_t pixFmt = MEDIA_PIXFMT_YUV420)
{
    // No turn bit is set on entry, so a turn bit in the result was put there by ApplyOrientation.
    uint32_t flags = MEDIA_PACK_VIDEO;
    centre.ApplyOrientation(&flags, code, camera, pixFmt);
    // The video bit passed in is masked away, which lets callers compare with a bare rotation flag
    // or with 0.
    return flags & (MEDIA_PACK_TURN_BITS);
}

TEST(MediaCenterPicture, OrientationOfTheFrontCamera)
{
    TickGuard tick;
    struct Case {
        uint32_t code, camera, flags;
    };
    // Codes 3 and 4 differ by half a turn between camera 1 and camera 0: code 3 goes from 0 to
    // 180, and code 4 from 180 to 180 + 180 = 360, which is 0. Code 5 gives 90 for both cameras.
    const Case cases[] = {
        {5, 1, MEDIA_PACK_ROTATE90},   // portrait
        {3, 1, MEDIA_PACK_ROTATE180},  // landscape left
        {4, 1, 0},                     // landscape right: 180 + 180
        {6, 1, MEDIA_PACK_ROTATE270},
        {5, 0, MEDIA_PACK_ROTATE90},
        {4, 0, MEDIA_PACK_ROTATE180},
        {3, 0, 0},
    };
    for (const Case& c : cases) {
        // A new centre for every case: the clock stands still in this loop, so with a shared one
        // the code of the first case would still be held when the next one asks.
        Room room;
        EXPECT_EQ(Turn(room.centre, c.code, c.camera), c.flags) << "code " << c.code << " camera " << c.camera;
    }
}

TEST(MediaCenterPicture, OrientationHoldsForTwoHundredMilliseconds)
{
    TickGuard tick;
    Room room;
    // Sets the clock again, because the checks below use absolute ticks and an earlier test may
    // have left another value.
    g_Tick = 1000;
    EXPECT_EQ(Turn(room.centre, 3), MEDIA_PACK_ROTATE180);
    // 3 and 5 alternating every 50 ms: the 3 stays.
    for (int i = 1; i <= 10; ++i) {
        // Odd rounds ask with 5 at 1050, 1150 and so on to 1450; even rounds ask with 3 at 1100
        // and so on to 1500. The 3 is thus renewed every 100 ms, and no 5 gets to see 200 ms
        // without it.
        g_Tick += 50;
        EXPECT_EQ(Turn(room.centre, i % 2 ? 5 : 3), MEDIA_PACK_ROTATE180) << i;
    }
    EXPECT_EQ(room.centre.GetLastOrientation(), 3u);
    // The last 3 came at 1500; a 5 that persists is taken at 1700.
    g_Tick = 1550;
    EXPECT_EQ(Turn(room.centre, 5), MEDIA_PACK_ROTATE180);
    // 199 ms after the last 3 the old code still holds, and at exactly 200 ms the new one is
    // taken, so the bound is inclusive. The time runs from the last sight of the held code, not
    // from the first 5 at 1550.
    g_Tick = 1699;
    EXPECT_EQ(Turn(room.centre, 5), MEDIA_PACK_ROTATE180);
    g_Tick = 1700;
    EXPECT_EQ(Turn(room.centre, 5), MEDIA_PACK_ROTATE90);
    EXPECT_EQ(room.centre.GetLastOrientation(), 5u);
    // Code 0 keeps the last code; face up follows it for the front camera.
    g_Tick = 1710;
    EXPECT_EQ(Turn(room.centre, 0), MEDIA_PACK_ROTATE90);
    EXPECT_EQ(Turn(room.centre, 1), MEDIA_PACK_ROTATE90);
    EXPECT_EQ(room.centre.GetLastOrientation(), 5u) << "face up never becomes the last code";
}

TEST(MediaCenterPicture, ServerCorrectionsTakeANonNegativeModulo)
{
    TickGuard tick;
    struct Case {
        int32_t rotation;
        uint32_t flags;  // of a front portrait frame (90)
    };
    // The correction is added to the frame's 90 degrees: -90 gives 0, -180 gives -90 and so 270,
    // -450 gives -360 and so 0, and 180 gives 270. In C++ the remainder takes the sign of the
    // dividend, so -90 % 360 stays -90 and would match no quarter turn without a further 360. The
    // last case ends at 170, which is no quarter turn and sets no flag.
    for (const Case c : {Case{-90, 0}, Case{-180, MEDIA_PACK_ROTATE270}, Case{-450, 0}, Case{180, MEDIA_PACK_ROTATE270},
                         Case{-1000000000, 0 /* 90 - 1e9 = -999999910, mod 360 = 170 */}}) {
        Room room;
        // The rotation lies in the first four bytes and the flag word in the next four, both in
        // host byte order; the rest stays zero. memcpy is used since a byte array need not be
        // aligned for a 32-bit write.
        uint8_t record[16] = {0};
        std::memcpy(record, &c.rotation, 4);
        const uint32_t mirror = MEDIA_PACK_MIRROR;
        std::memcpy(record + 4, &mirror, 4);
        room.cc.SetCameraRotation(record);
        // The frame comes in without a mirror bit, so toggling with the server's bit must leave it
        // set.
        uint32_t flags = 0;
        room.centre.ApplyOrientation(&flags, 5, 1, MEDIA_PIXFMT_YUV420);
        EXPECT_EQ(flags & (MEDIA_PACK_ROTATE90 | MEDIA_PACK_ROTATE180 | MEDIA_PACK_ROTATE270), c.flags) << c.rotation;
        EXPECT_EQ(flags & MEDIA_PACK_MIRROR, MEDIA_PACK_MIRROR) << "the server's mirror bit toggles the frame's";
    }
}

TEST(MediaCenterPicture, DeviceOrientationOption)
{
    Room room;
    // All four angles go to one centre in a row. The step from 180 to 90 changes the code from 5
    // to 3 at once, so an orientation set this way does not wait for the hold time.
    for (const auto& [angle, code] : std::vector<std::pair<int32_t, uint32_t>>{{0, 5}, {180, 5}, {90, 3}, {270, 3}}) {
        room.centre.SetDeviceOrientation(angle);
        EXPECT_EQ(room.centre.GetLastOrientation(), code) << angle;
    }
}

// ---- clip modes ---------------------------------------------------------------------

// A 640 x 480 picture: luma 200 everywhere, chroma 90.
Bytes Card()
{
    // 640 x 480 luma bytes are followed by half as many chroma bytes, 460800 in total. Neither 200
    // nor 90 occurs in a black bar, which has luma 0 and chroma 128, so bar and picture cannot be
    // confused.
    Bytes p(640 * 480 * 3 / 2, 90);
    std::fill(p.begin(), p.begin() + 640 * 480, 200);
    return p;
}

// True when column x has luma 0 in every row and the U sample it shares is 128. Two neighbouring
// columns share one chroma column, hence x / 2; the width and height must be even for the plane
// offsets to fit.
bool BlackColumn(const uint8_t* pic, int w, int h, int x)
{
    for (int y = 0; y < h; ++y)
        if (pic[size_t(y) * w + x] != 0) return false;
    const uint8_t* u = pic + size_t(w) * h;
    for (int y = 0; y < h / 2; ++y)
        if (u[size_t(y) * (w / 2) + x / 2] != 128) return false;
    return true;
}

TEST(MediaCenterPicture, ClipModesOnATurnedCard)
{
    Room room;
    const Bytes card = Card();
    struct Case {
        int32_t mode;
        uint32_t rotation;
        uint32_t width, height;  // of the result
        int blackLeft;           // black columns on each side, -1: not checked
    };
    // A quarter turn makes the card 480 x 640. Mode 2 scales it by 480 / 640 to 360 x 480, which
    // leaves (640 - 360) / 2 = 140 columns per side. Mode 1 keeps the 480 columns, leaves (640 -
    // 480) / 2 = 80 per side and drops 160 of the 640 rows.
    const Case cases[] = {
        {2, MEDIA_PACK_ROTATE90, 640, 480, 140},  // scaled to 360 x 480, centred
        {1, MEDIA_PACK_ROTATE90, 640, 480, 80},   // 480 wide, centred, rows cut
        {3, MEDIA_PACK_ROTATE270, 640, 480, 0},   // stretched
        {4, MEDIA_PACK_ROTATE90, 480, 640, 0},    // turned, sides swapped
        {0, MEDIA_PACK_ROTATE90, 640, 480, 0},    // centre crop, scaled
        {2, MEDIA_PACK_ROTATE180, 640, 480, 0},   // half a turn needs no fitting
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> work;
        // Width and height go in as the size of the source and come back as the size of the
        // result, so they are set anew for every case.
        uint32_t w = 640, h = 480;
        const uint8_t* out = room.centre.ClipAndRotate(card.data(), work, &w, &h, c.rotation, c.mode);
        ASSERT_NE(out, card.data()) << "mode " << c.mode;
        EXPECT_EQ(w, c.width) << "mode " << c.mode;
        EXPECT_EQ(h, c.height) << "mode " << c.mode;
        const int W = static_cast<int>(w), H = static_cast<int>(h);
        for (int x = 0; x < c.blackLeft; ++x) {
            ASSERT_TRUE(BlackColumn(out, W, H, x)) << "mode " << c.mode << " column " << x;
            ASSERT_TRUE(BlackColumn(out, W, H, W - 1 - x)) << "mode " << c.mode << " column " << W - 1 - x;
        }
        // Looks two columns inside the expected edge of the bar, in the middle row. For mode 2
        // that is column 142 on the left and 640 - 1 - 140 - 2 = 497 on the right. Together with
        // the loop above this catches bars that are too narrow as well as clearly too wide.
        EXPECT_EQ(out[size_t(H / 2) * W + c.blackLeft + 2], 200) << "mode " << c.mode << ": the picture";
        EXPECT_EQ(out[size_t(H / 2) * W + W - 1 - c.blackLeft - 2], 200) << "mode " << c.mode;
    }
    // No rotation: the picture itself.
    std::vector<uint8_t> work;
    uint32_t w = 640, h = 480;
    // The pointer itself is compared: without a rotation the caller gets its own buffer back, even
    // in a mode that would fit a turned picture.
    EXPECT_EQ(room.centre.ClipAndRotate(card.data(), work, &w, &h, 0, 2), card.data());
}

// ---- overlay --------------------------------------------------------------------------

TEST(MediaCenterPicture, DateOverlayOnlyWhereItFits)
{
    // 200 is the smallest width in the list that is stamped, and 199 sits just below it. The tiny
    // widths show that nothing is written when there is no room for the text.
    for (const auto& [width, drawn] : std::vector<std::pair<uint32_t, bool>>{
             {200, true}, {199, false}, {100, false}, {2, false}, {640, true}}) {
        Room room;
        const uint32_t height = 32;
        Bytes pic(size_t(width) * height * 3 / 2, 0);
        const Bytes before = pic;
        room.centre.DrawDateTimeOverlay(pic.data(), width, height);
        // The whole buffer is compared, chroma included, so a partly drawn stamp on a narrow
        // picture would show up too.
        EXPECT_EQ(pic != before, drawn) << width;
    }
}

// ---- snapshots ------------------------------------------------------------------------

struct SnapshotRoom {
    // The members exist before this body runs, so the folder is there when option 13 names it.
    // Every SnapshotRoom has a directory of its own, which lets the tests count files from zero.
    SnapshotRoom()
    {
        const std::string folder = dir.path().string() + "/";
        EXPECT_EQ(room.centre.SetRecordOption(13, folder.c_str(), static_cast<uint32_t>(folder.size())), 0);
    }
    // Takes a snapshot of the peer with the next picture; the files written.
    std::vector<std::filesystem::path> Take(uint32_t flags, const std::string& text, int* result = nullptr,
                                            uint32_t frameFlags = 0, uint32_t userControl = 0)
    {
        // The request by itself writes nothing; the picture fed below completes it. Files() is
        // called right after the feed without waiting, so the tests expect the file to be on disk
        // when the feed returns.
        const int rc = room.centre.SnapShot(kPeer, flags, 0, text.c_str());
        if (result) *result = rc;
        const Bytes pic = codectest::MovingGradient(160, 120, 3);
        room.centre.FeedVideoFrameToRecorders(kPeer, 0, pic.data(), static_cast<uint32_t>(pic.size()), 160, 120,
                                              MEDIA_PIXFMT_YUV420, 1, frameFlags, userControl);
        return Files();
    }
    std::vector<std::filesystem::path> Files()
    {
        std::vector<std::filesystem::path> files;
        // Goes into subfolders, because a snapshot is put in a folder named after the day.
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
            if (e.is_regular_file()) files.push_back(e.path());
        return files;
    }
    // Declared before the room so that it is destroyed after it; the centre is gone before its
    // output folder is deleted.
    plat::test::TempDir dir;
    Room room;
};

// First looks for the JPEG start marker FF D8, then has the media util's own MJPEG decoder, opened
// for the expected size, decode the file. The result must be exactly one I420 picture: 160 x 120
// gives 28800 bytes.
bool IsJpegOf(const std::filesystem::path& path, int width, int height)
{
    std::ifstream in(path, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    const int32_t dec = DOMU_VideoDecoderOpen(MEDIA_CODEC_MJPEG, static_cast<uint32_t>(width),
                                              static_cast<uint32_t>(height));
    if (dec == -1) return false;
    Bytes out(size_t(width) * height * 3 / 2 + 1024);
    DOMU_FRAME_RECORD i{data.data(), static_cast<uint32_t>(data.size()), DOMU_FRAME_FLAG_KEY};
    DOMU_FRAME_RECORD o{out.data(), static_cast<uint32_t>(out.size()), 0};
    uint32_t count = 0;
    const bool ok = DOMU_VideoDecode(dec, &i, &o, &count) == 1 && o.dwSize == size_t(width) * height * 3 / 2;
    // Closed before the result is returned, so a failed decode does not leave the handle open.
    DOMU_VideoDecoderClose(dec);
    return ok;
}

TEST(MediaCenterSnapshot, NamedFileInTheDaysFolder)
{
    SnapshotRoom s;
    const auto files = s.Take(0x2000, R"({"filename":"witness"})");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "witness.jpg");
    // Two steps up from the file must reach the temporary folder, which means exactly one level of
    // day folder lies between them.
    EXPECT_EQ(files[0].parent_path().parent_path(), s.dir.path()) << "in the day's folder";
    EXPECT_TRUE(IsJpegOf(files[0], 160, 120));
}

TEST(MediaCenterSnapshot, TurnedByTheFrameAndTheControlValue)
{
    SnapshotRoom s;
    // 180 of the frame and 90 of the control value: a quarter turn the other way.
    const auto files = s.Take(0x2000, R"({"filename":"turned.jpg"})", nullptr, MEDIA_PACK_ROTATE180,
                              MEDIA_PACK_ROTATE90);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "turned.jpg") << "no second extension";
    // The two rotations add up to 180 + 90 = 270 degrees, so the sides are swapped and 160 x 120
    // is stored as 120 x 160.
    EXPECT_TRUE(IsJpegOf(files[0], 120, 160));
}

TEST(MediaCenterSnapshot, GeneratedNameWithoutJson)
{
    SnapshotRoom s;
    // Text that does not parse is not an error: the snapshot is still taken, under a generated
    // name.
    const auto files = s.Take(0, "not json");
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_NE(name.find("_NoName_"), std::string::npos) << name;
    EXPECT_EQ(files[0].extension(), ".jpg");
    EXPECT_TRUE(IsJpegOf(files[0], 160, 120));
}

TEST(MediaCenterSnapshot, NamesOutsideTheFolderAreRefused)
{
    // Covers both kinds of separator, the parent folder alone and as a prefix, a leading double
    // dot without a separator, and a control character.
    for (const char* bad : {"../x", "a/b", "..", "x\\y", "new\nline", "..hidden"}) {
        SnapshotRoom s;
        Json::Value root;
        root["filename"] = bad;
        // The JSON writer escapes the backslash and the newline. Pasted in by hand they would make
        // the text invalid JSON, and the test would reach the path for generated names instead.
        const auto files = s.Take(0x2000, Json::writeString(Json::StreamWriterBuilder(), root));
        // A refused name yields no file at all; the centre does not fall back to a generated name
        // here.
        EXPECT_TRUE(files.empty()) << bad;
        // Seen from the day's folder, "../x" would end up as x.jpg in the folder above, which is
        // the place looked at here.
        EXPECT_FALSE(std::filesystem::exists(s.dir.path() / "x.jpg")) << bad;
    }
}

TEST(MediaCenterSnapshot, AnExistingFileIsKept)
{
    SnapshotRoom s;
    SYSTEMTIME st{};
    GetLocalTime(&st);
    char day[32];
    // Must build the same folder name as the centre does, or the two files would not meet and the
    // clash under test would not happen.
    snprintf(day, sizeof(day), "%04d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
    std::filesystem::create_directories(s.dir.path() / day);
    const auto kept = s.dir.path() / day / "taken.jpg";
    { std::ofstream(kept) << "keep me"; }
    const auto files = s.Take(0x2000, R"({"filename":"taken.jpg"})");
    // The old file and the new snapshot: on a clash the picture is stored under another name, and
    // neither is lost.
    ASSERT_EQ(files.size(), 2u);
    std::ifstream in(kept);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep me");
    for (const auto& f : files)
        if (f != kept) {
            EXPECT_NE(f.filename().string().find("_1002_"), std::string::npos) << f;
            EXPECT_TRUE(IsJpegOf(f, 160, 120));
        }
}

TEST(MediaCenterSnapshot, RequestChecks)
{
    SnapshotRoom s;
    EXPECT_EQ(s.room.centre.SnapShot(kPeer, 0, 9, ""), MEDIA_ERR_BAD_ARGUMENT);
    EXPECT_EQ(s.room.centre.SnapShot(kPeer, 0, 0xFFFFFFFFu, ""), MEDIA_ERR_BAD_ARGUMENT);
    EXPECT_EQ(s.room.centre.SnapShot(4242, 0, 0, ""), MEDIA_ERR_NO_USER);
    const uint32_t mask = g_CoreValues.dwFunctionMask.load();
    // The mask is shared by the whole process. Just one bit is cleared, and the checks up to the
    // restore are EXPECTs, which do not leave the test, so the saved value is put back even when
    // one fails.
    g_CoreValues.dwFunctionMask = mask & ~0x8000u;
    EXPECT_EQ(s.room.centre.SnapShot(kPeer, 0x4, 0, ""), MEDIA_ERR_NOT_PERMITTED);
    g_CoreValues.dwFunctionMask = mask;
    EXPECT_EQ(s.room.centre.SnapShot(kPeer, 0, 0, ""), 0);
    EXPECT_TRUE(s.Files().empty()) << "taken with the next picture only";
}

// ---- recording requests -----------------------------------------------------------------

TEST(MediaCenterRecord, FlagsAndPermissions)
{
    Room room;
    const uint32_t mask = g_CoreValues.dwFunctionMask.load();
    g_CoreValues.dwFunctionMask = mask & ~0x4000u;
    EXPECT_EQ(room.centre.StreamRecordCtrl(kPeer, true, 0x20, 0, ""), MEDIA_ERR_NOT_PERMITTED);
    // Derived from the saved mask and not from the current one, so this check lacks 0x800000 alone
    // and has 0x4000 back.
    g_CoreValues.dwFunctionMask = mask & ~0x800000u;
    EXPECT_EQ(room.centre.StreamRecordCtrl(kPeer, true, 0, 0, "rtmp://host/app"), MEDIA_ERR_NOT_PERMITTED);
    g_CoreValues.dwFunctionMask = mask;
    EXPECT_EQ(room.centre.StreamRecordCtrl(4242, true, 0, 0, ""), MEDIA_ERR_NO_USER);

    // Flags 0 record both audio and video.
    ASSERT_EQ(room.centre.StreamRecordCtrl(kPeer, true, 0, 0, ""), 0);
    {
        // The inner block drops the lock before the next call into the centre, which may need the
        // same mutex; std::mutex cannot be locked twice by one thread.
        auto item = room.Peer();
        std::lock_guard<std::mutex> lock(item->mutex);
        ASSERT_NE(item->pRecorder, nullptr);
        EXPECT_EQ(item->pRecorder->m_dwFlags.load() & 3u, 3u);
    }
    // A recorder object and a running recording are two states: the recorder exists from the
    // request on, the recording counts once there is a file.
    EXPECT_FALSE(room.centre.IsUserRecording(kPeer)) << "no file before the formats are known";
    ASSERT_EQ(room.centre.StreamRecordCtrl(kPeer, false, 0, 0, ""), 0);
    auto item = room.Peer();
    std::lock_guard<std::mutex> lock(item->mutex);
    EXPECT_EQ(item->pRecorder, nullptr);
}

TEST(MediaCenterRecord, OptionsIntoTheSettingsBlock)
{
    Room room;
    plat::test::TempDir dir;
    const uint32_t v = 777;
    for (uint32_t option : {10u, 11u, 140u, 143u}) EXPECT_EQ(room.centre.SetRecordOption(option, &v, 4), 0);
    uint32_t out = 0;
    EXPECT_EQ(room.centre.GetRecordOption(10, &out, 4), 0);
    EXPECT_EQ(out, 777u);
    EXPECT_EQ(room.centre.GetRecordOption(10, &out, 8), MEDIA_ERR_BAD_ARGUMENT) << "size 4 only";
    EXPECT_EQ(room.centre.GetRecordOption(141, &out, 4), MEDIA_ERR_BAD_ARGUMENT);
    const std::string folder = dir.path().string();
    EXPECT_EQ(room.centre.SetRecordOption(12, folder.c_str(), static_cast<uint32_t>(folder.size())), 0);
    char text[300] = {0};
    EXPECT_EQ(room.centre.GetRecordOption(12, text, sizeof(text)), 0);
    EXPECT_EQ(std::string(text), folder + "/") << "a trailing '/' is added";
    // 11 is the length of the path without a terminator. The call returns 0 although the folder is
    // not taken, so reading the option back is the way to learn what is in effect.
    EXPECT_EQ(room.centre.SetRecordOption(12, "/proc/none/", 11), 0);
    EXPECT_EQ(room.centre.GetRecordOption(12, text, sizeof(text)), 0);
    EXPECT_EQ(std::string(text), folder + "/") << "an unwritable folder is not stored";
}

// ---- threads ----------------------------------------------------------------------------

TEST(MediaCenterPictureThreads, ReleaseWhileBothPlayThreadsDeliverACameraOpensAndARecordingRuns)
{
    plat::test::TempDir dir;
    Room room(MEDIA_INIT_SHOW_VIDEO | MEDIA_INIT_PLAY_AUDIO);
    const std::string folder = dir.path().string() + "/";
    room.centre.SetRecordOption(12, folder.c_str(), static_cast<uint32_t>(folder.size()));
    room.PeerAudio(MEDIA_CODEC_AMRWB, 1, 16000, 16, 20);
    room.PeerVideo(MEDIA_CODEC_H264, 160, 120);
    ASSERT_EQ(room.centre.StreamRecordCtrl(kPeer, true, 0, 0, ""), 0);
    // Five frames of 20 ms make 100 ms of sound, which is why the time stamp below advances by 100
    // per round.
    const Bytes audio = Pack(AmrFrames(440, 5));
    const auto video = H264Frames(160, 120, 8, 4);
    ASSERT_FALSE(video.empty());

    std::atomic<bool> stop{false};
    std::atomic<int> audioRounds{0}, videoRounds{0};
    std::thread audioPlay([&] {
        for (uint32_t ts = 0; !stop.load(); ts += 100) {
            room.centre.OnReceiveAudioData(0, kPeer, MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED, audio.data(),
                                           static_cast<uint32_t>(audio.size()), ts, true);
            audioRounds.fetch_add(1);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread videoPlay([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            // Starts over after the last frame, so key frames keep coming and a new decoder can
            // begin at one of them.
            const auto& f = video[i % video.size()];
            room.centre.OnReceiveVideoData(0, kPeer, MEDIA_PACK_VIDEO | (f.key ? MEDIA_PACK_KEYFRAME : 0u),
                                           f.data.data(), static_cast<uint32_t>(f.data.size()), i, true);
            videoRounds.fetch_add(1);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread camera([&] {
        room.centre.OpenVideoCapture();
        room.centre.LocalVideoControl(true);
    });
    // Waits until both threads have delivered more than 20 times, so Release meets play threads
    // that are really at work and not just starting.
    ASSERT_TRUE(WaitFor([&] { return audioRounds.load() > 20 && videoRounds.load() > 20; }));
    camera.join();
    room.centre.Release();
    const int a = audioRounds.load(), v = videoRounds.load();
    // After Release the threads go on calling. Ten more rounds on each show that a call into a
    // released centre returns and does not block or crash.
    ASSERT_TRUE(WaitFor([&] { return audioRounds.load() > a + 10 && videoRounds.load() > v + 10; }));
    // Started again, the centre takes the peer anew.
    EXPECT_EQ(room.centre.Init(), 0);
    room.centre.AddUserMediaItem(kPeer);
    room.PeerAudio(MEDIA_CODEC_AMRWB, 1, 16000, 16, 20);
    room.PeerVideo(MEDIA_CODEC_H264, 160, 120);
    // The decoder handle becomes valid again when the audio thread's deliveries are accepted after
    // Init. It is read under the item's mutex, because the play thread writes it under that mutex.
    ASSERT_TRUE(WaitFor([&] {
        auto item = room.Peer();
        if (!item) return false;
        std::lock_guard<std::mutex> lock(item->mutex);
        return item->iAudioCodecHandle != -1;
    }));
    // Stopped and joined before the room goes out of scope, since both threads use it by
    // reference.
    stop = true;
    audioPlay.join();
    videoPlay.join();
}

}  // namespace
