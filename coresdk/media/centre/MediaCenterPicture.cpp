// What the media centre does to and with pictures besides coding them: the
// rotation of captured frames by the device orientation (as frame flags, or
// turned and fitted by a clip mode), the date-and-time overlay, the per-user
// control value, the display position of each stream, and the control of
// recordings and snapshots.
//
// A snapshot's file name from the caller's JSON text is a base name in the
// day's folder: separators, parent references and control characters are
// refused, and a file that is there already is never truncated or removed
// (the path is claimed by an exclusive create).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <json/json.h>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/FileHelper.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/libmediashow/MediaShow.h"
#include "coresdk/libmediautil/RecordHelper.h"
#include "coresdk/media/PictureUtils.h"
#include "coresdk/media/centre/MediaCenter.h"
#include "coresdk/media/record/RecordSink.h"
#include "coresdk/media/record/StreamRecordHelper.h"
#include "coresdk/media/stream/LocalCaptureDevice.h"
#include "coresdk/media/stream/RemoteUserStream.h"

extern CDerOdudCallbackHelper g_DerOdudCallbackHelper;

namespace {

// A change of orientation is taken over only when at least this much time has passed since the
// last reading that was accepted.
constexpr uint32_t ORIENTATION_HOLD_MS = 200;
constexpr uint32_t SO_VIDEOSHOW_ENABLE = 92;
constexpr uint32_t MEDIA_CORE_PREVIEW_VIEW = 20;

// Server function-mask bits.
constexpr uint32_t FUNC_SERVER_RECORD = 0x800;
constexpr uint32_t FUNC_COMPOSE_RECORD = 0x4000;
constexpr uint32_t FUNC_SERVER_SNAPSHOT = 0x8000;
constexpr uint32_t FUNC_STREAM_SNAPSHOT = 0x200000;
constexpr uint32_t FUNC_MIXED_STREAM_RECORD = 0x40000;
constexpr uint32_t FUNC_RTMP_RECORD = 0x800000;

// Snapshot request flags.
constexpr uint32_t SNAPSHOT_TO_SERVER = 0x4;
constexpr uint32_t SNAPSHOT_NAMED = 0x2000;
constexpr uint32_t SNAPSHOT_STREAM_OBJECT = 0x8000;
constexpr uint32_t SNAPSHOT_KIND_PICTURE = 8;
constexpr uint32_t SNAPSHOT_CALLBACK_FLAG = 0x400;

// System commands to the server.
constexpr uint16_t SYSCMD_SERVER_RECORD = 3;
constexpr uint16_t SYSCMD_USER_CONTROL = 16;

// The part of the request in front of its text. Only this and the text in use are sent, so a text
// of 20 bytes makes a request of 108 bytes.
constexpr size_t RECORD_REQUEST_HEAD = 88;
constexpr size_t SERVER_RECORD_VALUE_AT = 55;
// Used both when the byte in the server record holds 255 and when the record is too short to have
// it.
constexpr uint32_t NO_SERVER_RECORD = 255;
constexpr size_t MAX_USER_LIST = 100;
constexpr size_t SNAPSHOT_NAME_MAX = 49;
constexpr size_t FOLDER_MAX = 255;

bool EqualsIgnoringCase(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    // The lengths must agree as well, so a model name that only begins like a listed one does not
    // match.
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The device model text of the device description (64 bytes at offset 8).
std::string DeviceModel()
{
    const DEVICE_DESCRIPTION d = g_CoreValues.GetDeviceDescription();
    const char* text = reinterpret_cast<const char*>(d.bytes + 8);
    // The length is bounded by the field, so a model text that fills all 64 bytes without a
    // terminator is still read correctly. The string is built before the local copy of the
    // description goes away.
    return std::string(text, strnlen(text, 64));
}

int32_t ReadI32(const uint8_t* p)
{
    uint32_t v = 0;
    // Copied byte by byte because the pointer may lie at any alignment inside a record; the value
    // is taken in the machine's own byte order.
    std::memcpy(&v, p, 4);
    return static_cast<int32_t>(v);
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...)
{
    // Output beyond 1023 bytes is cut off. The snapshot writer tests the length of its finished
    // path against the callback's field on top of this.
    char buf[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    return buf;
}

// A caller's file name: a base name only.
bool IsBaseName(const std::string& name)
{
    // Two dots are refused anywhere, so a name like a..b is turned down as well as a real parent
    // reference.
    if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
    // The bytes are read as unsigned: otherwise those above 0x7F, as in UTF-8 names, could count
    // as negative and be refused as control characters.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// Claims a path: 1 made (empty), 0 there already or not possible.
bool ClaimPath(const std::string& path)
{
    // O_EXCL makes the test and the creation one step, so two snapshots that choose the same name
    // at once cannot both get it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Orientation

void CMediaCenter::ApplyOrientation(uint32_t* flags, uint32_t code, uint32_t camera, int32_t capturePixFmt)
{
    if (flags == nullptr) return;
    const uint32_t now = GetTickCount();
    uint32_t o, last;
    {
        std::lock_guard<std::mutex> lock(m_OrientationMutex);
        last = m_dwLastOrientation;
        // Code 0 means that the frame brings no reading, so the last known orientation is used.
        o = code == 0 ? last : code;
        // With last 3 accepted at tick 1000, a 5 at tick 1100 is held back and the frame still
        // counts as 3; at 1200 the 5 is taken. Code 1 and repeats of the last code move the tick
        // forward too, so the hold time runs from the latest of them.
        if (o == 1 || o == last || now - m_dwOrientationTick >= ORIENTATION_HOLD_MS) {
            m_dwOrientationTick = now;
        } else {
            o = last;
        }
        // Code 1 counts for this frame but is not stored, so last keeps the direction held before
        // it, which the front camera branch below needs.
        if (o != 1) m_dwLastOrientation = o;
    }

    // The angle is summed up from the orientation, the camera side and the device, and reduced to
    // one turn only at the end; the parts may go beyond 360.
    int64_t rotation = 0;
    switch (o) {
        case 4: rotation = 180; break;
        case 5: rotation = 90; break;
        case 6: rotation = 270; break;
        default: break;
    }
    const bool front = camera == 1;
    if (front) {
        // For the front camera, code 3 gives 0 + 180 = 180, and code 4 gives 180 + 180 = 360,
        // which is no turn at all.
        if (o == 3 || o == 4) rotation += 180;
        if (o == 1) {
            // For code 1 the angle follows the direction held before. The two branches differ only
            // in which one counts as upside down: 4 for RGB32 captures, 3 for the other formats.
            if (capturePixFmt == static_cast<int32_t>(MEDIA_PIXFMT_RGB32)) {
                rotation += last == 4 ? 180 : last == 5 ? 90 : last == 6 ? 270 : 0;
            } else {
                rotation += last == 3 ? 180 : last == 5 ? 90 : last == 6 ? 270 : 0;
            }
        }
    }
    // The models named here have fixed corrections and skip the server's rotation record; that
    // record is read only for the models not listed.
    const std::string model = DeviceModel();
    if (EqualsIgnoringCase(model, "T1-A21w") || EqualsIgnoringCase(model, "MI PAD") ||
        EqualsIgnoringCase(model, "Nexus 7")) {
        if ((o == 5 || o == 6) && front) rotation += 180;
    } else if (EqualsIgnoringCase(model, "SM-T800")) {
        // 450 is a full turn plus 90: with the front camera, code 3 sums to 180 + 450 = 630, which
        // reduces to 270.
        rotation += ((o == 3 || o == 4) && front) ? 450 : 270;
    } else if (EqualsIgnoringCase(model, "Nexus 10")) {
        if ((o == 5 || o == 6) && front) rotation += 270;
    } else if (EqualsIgnoringCase(model, "ZTE U9180")) {
        if (front) rotation += 180;
    } else if (m_pControl != nullptr) {
        uint8_t record[16];
        m_pControl->GetCameraRotation(record);
        // The record holds two entries of 8 bytes, the front camera first: an angle as a signed
        // number, then flags.
        const uint8_t* r = front ? record : record + 8;
        rotation += ReadI32(r);
        // The mirror bit is toggled, not set, so a frame that came in mirrored is shown unmirrored
        // afterwards.
        if (static_cast<uint32_t>(ReadI32(r + 4)) & MEDIA_PACK_MIRROR) *flags ^= MEDIA_PACK_MIRROR;
    }
    // A non-negative modulo: a server correction may be negative.
    switch (((rotation % 360) + 360) % 360) {
        // The angle is now between 0 and 359, so a sum of -90 arrives here as 270. Angles that are
        // not a quarter turn set no flag.
        case 90: *flags |= MEDIA_PACK_ROTATE90; break;
        case 180: *flags |= MEDIA_PACK_ROTATE180; break;
        case 270: *flags |= MEDIA_PACK_ROTATE270; break;
        default: break;
    }
}

void CMediaCenter::SetDeviceOrientation(int32_t angle)
{
    std::lock_guard<std::mutex> lock(m_OrientationMutex);
    // Only two directions are told apart: 0 and 180 are stored as code 5, every other angle as
    // code 3. ApplyOrientation uses the value for frames that bring code 0, and the hold tick is
    // left as it is.
    m_dwLastOrientation = (angle == 0 || angle == 180) ? 5 : 3;
}

uint32_t CMediaCenter::GetLastOrientation()
{
    std::lock_guard<std::mutex> lock(m_OrientationMutex);
    return m_dwLastOrientation;
}

const uint8_t* CMediaCenter::ClipAndRotate(const uint8_t* picture, std::vector<uint8_t>& buf, uint32_t* width,
                                           uint32_t* height, uint32_t rotationFlags, int32_t clipMode)
{
    // The result points either at the caller's picture or into buf, so buf must stay alive and
    // unchanged while the result is used. When a step fails the picture comes back unturned. Width
    // and height change only in clip mode 4.
    if (picture == nullptr || width == nullptr || height == nullptr) return picture;
    const uint32_t transform = GetTransformFlags(rotationFlags, 0);
    if (transform == 0) return picture;
    const int W = static_cast<int>(*width), H = static_cast<int>(*height);
    const size_t frame = I420PictureSize(W, H);
    if (frame == 0) return picture;
    // Three areas: the turned picture, the result, a scaled middle step.
    if (buf.size() < 3 * frame) buf.resize(3 * frame);
    uint8_t* turned = buf.data();
    uint8_t* out = buf.data() + frame;
    uint8_t* scaled = buf.data() + 2 * frame;
    if (DOMU_RotatePicture(W, H, picture, turned, transform) != 1) return picture;
    const bool quarter = (transform & (I420_TRANSFORM_ROTATE90 | I420_TRANSFORM_ROTATE270)) != 0;
    // A half turn or a mirror keeps the size, so there is nothing to fit.
    if (!quarter) return turned;

    // The turned picture is H x W.
    const int tw = H, th = W;
    uint32_t size = static_cast<uint32_t>(frame);
    switch (clipMode) {
        // Mode 1 hands the turned picture over unscaled to be centred in the old size.
        case 1:
            if (!PlaceI420Centred(turned, tw, th, out, W, H, 1)) return picture;
            return out;
        case 2: {
            // Mode 2 keeps the full height H and scales the width in proportion, to a multiple of
            // 4. For 640x480 the turned picture is 480x640, and 480 * 480 / 640 = 360 gives 361 &
            // ~3 = 360. For an upright source of 480x640 the result is 852, wider than the frame,
            // so the picture comes back unturned.
            const int sw = ((H * H / W) + 1) & ~3;
            if (sw <= 0 || sw > W) return picture;
            if (DOMU_ConvertPicture(tw, th, MEDIA_PIXFMT_YUV420, turned, sw, H, MEDIA_PIXFMT_YUV420, scaled, &size) !=
                1)
                return picture;
            if (!PlaceI420Centred(scaled, sw, H, out, W, H, 1)) return picture;
            return out;
        }
        // Mode 3 stretches the turned picture to the old size without keeping its proportions.
        case 3:
            if (DOMU_ConvertPicture(tw, th, MEDIA_PIXFMT_YUV420, turned, W, H, MEDIA_PIXFMT_YUV420, out, &size) != 1)
                return picture;
            return out;
        // Mode 4 fits nothing: the caller gets the turned picture and must go on with the swapped
        // width and height.
        case 4:
            *width = static_cast<uint32_t>(tw);
            *height = static_cast<uint32_t>(th);
            return turned;
        default: {
            int cw = 0, ch = 0;
            // The other modes cut a centred part out of the turned picture and scale it to the old
            // size. The third area of buf holds the cut part here.
            if (!CropI420Centred(tw, th, turned, &cw, &ch, scaled) || cw <= 0 || ch <= 0) return picture;
            if (DOMU_ConvertPicture(cw, ch, MEDIA_PIXFMT_YUV420, scaled, W, H, MEDIA_PIXFMT_YUV420, out, &size) != 1)
                return picture;
            return out;
        }
    }
}

void CMediaCenter::DrawDateTimeOverlay(uint8_t* picture, uint32_t width, uint32_t height)
{
    constexpr int kChars = 19;
    constexpr int kStep = 10;
    if (picture == nullptr || width > MEDIA_MAX_PICTURE_DIMENSION || height > MEDIA_MAX_PICTURE_DIMENSION) return;
    // Signed: a narrow picture gets no overlay rather than a write far out.
    const int64_t left = static_cast<int64_t>(width) - kStep * kChars;
    // 19 characters of 10 pixels need 190, and the drawing starts one step left of this value. So
    // the narrowest picture with an overlay is 200 wide, with its first character at x = 0; at 640
    // the text starts at 440.
    if (left < 10) return;
    SYSTEMTIME st{};
    GetLocalTime(&st);
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond);
    for (int i = 0; i < kChars && text[i] != '\0'; ++i) {
        const uint8_t* glyph = GetOverlayGlyph(text[i]);
        // A character without a glyph leaves a gap of one step, so the others keep their places.
        if (glyph == nullptr) continue;
        DrawGlyph(picture, static_cast<int>(width), static_cast<int>(height),
                  static_cast<int>(left) + kStep * i - kStep, 10, OVERLAY_GLYPH_WIDTH, OVERLAY_GLYPH_ROWS, glyph);
    }
}

// ---------------------------------------------------------------------------
// Display position and the user control value

void CMediaCenter::SetVideoPos(uint32_t userId, void* view, int32_t left, int32_t top, int32_t right,
                               int32_t bottom, uint32_t streamIndex, uint32_t /*param*/)
{
    if (streamIndex >= MEDIA_REMOTE_STREAMS) return;
    AddUserMediaItem(userId);
    // The local user can be named by the marker or by the real id; the mapped key brings both to
    // the same item.
    const uint32_t key = MapUserId(userId);
    const bool local = key == MEDIA_LOCAL_USER;
    // Streams other than 0 keep their window in their own objects; stream 0 keeps it in the user's
    // item.
    if (streamIndex != 0) {
        if (local) {
            sp<CLocalCaptureDevice> device = GetCaptureDevice(streamIndex);
            if (device != nullptr) device->SetVideoPos(view, left, top, right, bottom);
        } else {
            sp<CRemoteUserStream> stream = GetRemoteStream(userId, streamIndex, true);
            if (stream != nullptr) stream->SetVideoPos(view, left, top, right, bottom);
        }
    } else {
        MediaItemPtr item = GetUserMediaItem(key);
        if (item == nullptr) return;
        std::lock_guard<std::mutex> lock(item->mutex);
        // The position is stored even when no display channel exists yet. LocalVideoControl reads
        // it when the camera is switched on.
        item->hShowView = view;
        item->iShowLeft = left;
        item->iShowTop = top;
        item->iShowRight = right;
        item->iShowBottom = bottom;
        // A channel that is already showing is moved at once; otherwise the stored values have to
        // wait for one.
        if (item->iDisplayChannel != -1) {
            DOMS_CHANNEL_SHOWAREA area{sizeof(DOMS_CHANNEL_SHOWAREA), static_cast<uint32_t>(item->iDisplayChannel),
                                       left, top, right, bottom, reinterpret_cast<uint64_t>(view)};
            DOMS_MediaShowOption(DOMS_OPTION_SHOWAREA, &area, sizeof(area));
        }
    }
    const auto show = g_CoreValues.GetIntOption(SO_VIDEOSHOW_ENABLE);
    // Only the local user has the core's own preview. The option call is made after the item mutex
    // has been released.
    if (local && show.has_value() && *show != 0) {
        DOMC_VIDEO_VIEW preview{};
        preview.cbSize = sizeof(preview);
        preview.hView = reinterpret_cast<uint64_t>(view);
        preview.iLeft = left;
        preview.iTop = top;
        preview.iRight = right;
        preview.iBottom = bottom;
        DOMC_MediaCoreOption(MEDIA_CORE_PREVIEW_VIEW, &preview, sizeof(preview));
    }
}

int CMediaCenter::SetUserControlFlags(uint32_t userId, uint32_t value)
{
    AddUserMediaItem(userId);
    MediaItemPtr item = GetUserMediaItem(userId);
    if (item == nullptr) return MEDIA_ERR_NO_USER;
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        // The item may have been taken out of the map between the lookup and the lock, so the mark
        // is tested under the lock.
        if (item->bRemoved) return MEDIA_ERR_NO_USER;
        // The value is kept even without an owner to send it, so that ResendUserControlFlags can
        // send it later. The result 0 says that it was stored, not that the server has it.
        item->dwUserControl = value;
    }
    CControlCenter* cc = m_pControl;
    if (cc != nullptr) {
        const uint32_t local = cc->GetLocalUserId();
        // The server knows only real ids, so the local marker is replaced before sending.
        const uint32_t user = MapUserId(userId) == MEDIA_LOCAL_USER ? local : userId;
        cc->SendUserDefine(local, 0, SYSCMD_USER_CONTROL, user, value, 0, nullptr);
    }
    return 0;
}

void CMediaCenter::ResendUserControlFlags(bool failed, uint32_t /*lParam*/)
{
    CControlCenter* cc = m_pControl;
    // Nothing is sent unless the first argument is true.
    if (!failed || cc == nullptr) return;
    const uint32_t local = cc->GetLocalUserId();
    // The loop works on a list of keys taken beforehand, so a user can leave meanwhile; the lookup
    // then gives null and the key is skipped.
    for (uint32_t key : GetMediaUserList()) {
        MediaItemPtr item = GetUserMediaItem(key);
        if (item == nullptr) continue;
        uint32_t value;
        {
            // The value is copied and the mutex released before sending, so no item stays locked
            // during the protocol call.
            std::lock_guard<std::mutex> lock(item->mutex);
            value = item->dwUserControl;
        }
        // Zero counts as nothing set and is not sent again.
        if (value != 0)
            cc->SendUserDefine(local, 0, SYSCMD_USER_CONTROL, key == MEDIA_LOCAL_USER ? local : key, value, 0,
                               nullptr);
    }
}

// ---------------------------------------------------------------------------
// Record options

int CMediaCenter::SetRecordOption(uint32_t option, const void* value, uint32_t length)
{
    if (value == nullptr) return MEDIA_ERR_BAD_ARGUMENT;
    if (option == 12 || option == 13) {
        // The folder text is bounded by length, so it need not be terminated.
        std::string folder(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), length));
        if (folder.empty()) return 0;
        // The stored folder ends in a slash because WriteSnapshotFile puts the day's name directly
        // behind it.
        if (folder.back() != '/') folder += '/';
        // A folder that is empty, too long or not writable is ignored: the former folder stays and
        // the result is still 0.
        if (folder.size() > FOLDER_MAX || !IsDirectoryWritable(folder.c_str())) return 0;
        std::lock_guard<std::mutex> lock(m_RecordMutex);
        (option == 12 ? m_strRecordFolder : m_strSnapShotFolder) = folder;
        return 0;
    }
    if (length < 4) return MEDIA_ERR_BAD_ARGUMENT;
    uint32_t v = 0;
    std::memcpy(&v, value, 4);
    // The offsets point into m_RecordSettings, which RecordSettingsBlock copies as it stands into
    // a RECORD_INFO_BLOCK. A change in the layout of that struct has to be followed here and in
    // GetRecordOption.
    size_t offset;
    switch (option) {
        case 10: offset = 16; break;
        case 141: offset = 20; break;
        case 142: offset = 24; break;
        case 11: offset = 28; break;
        case 140: offset = 40; break;
        case 143: offset = 44; break;
        case 144: offset = 52; break;
        case 145: {
            std::lock_guard<std::mutex> lock(m_RecordMutex);
            uint32_t bits = 0;
            // This option changes a single bit in the word that option 143 writes as a whole, so
            // setting 143 afterwards replaces what was chosen here.
            std::memcpy(&bits, m_RecordSettings + 44, 4);
            bits = v != 0 ? (bits | RECORD_OPTION_NO_DATE_FOLDER) : (bits & ~RECORD_OPTION_NO_DATE_FOLDER);
            std::memcpy(m_RecordSettings + 44, &bits, 4);
            return 0;
        }
        default: return MEDIA_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    std::memcpy(m_RecordSettings + offset, &v, 4);
    return 0;
}

int CMediaCenter::GetRecordOption(uint32_t option, void* buffer, uint32_t size)
{
    if (buffer == nullptr) return MEDIA_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    switch (option) {
        case 10:
        case 11:
            // Options 10 and 11 want exactly four bytes; 140 and 143 also accept a larger buffer
            // and fill its first four.
            if (size != 4) return MEDIA_ERR_BAD_ARGUMENT;
            std::memcpy(buffer, m_RecordSettings + (option == 10 ? 16 : 28), 4);
            return 0;
        case 140:
        case 143:
            if (size < 4) return MEDIA_ERR_BAD_ARGUMENT;
            std::memcpy(buffer, m_RecordSettings + (option == 140 ? 40 : 44), 4);
            return 0;
        case 12:
        case 13: {
            if (size == 0) return MEDIA_ERR_BAD_ARGUMENT;
            const std::string& folder = option == 12 ? m_strRecordFolder : m_strSnapShotFolder;
            // A folder that does not fit is cut to leave room for the terminator: a buffer of 10
            // bytes gets 9 characters and the zero.
            const size_t n = std::min<size_t>(folder.size(), size - 1);
            std::memcpy(buffer, folder.data(), n);
            static_cast<char*>(buffer)[n] = '\0';
            return 0;
        }
        // Options 141, 142, 144 and 145 can be set but not read back.
        default: return MEDIA_ERR_BAD_ARGUMENT;
    }
}

RECORD_INFO_BLOCK CMediaCenter::RecordSettingsBlock()
{
    RECORD_INFO_BLOCK block;
    // The settings are kept as raw bytes, so the build stops if their size and the struct's size
    // drift apart.
    static_assert(sizeof(block) == sizeof(m_RecordSettings));
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    std::memcpy(&block, m_RecordSettings, sizeof(block));
    return block;
}

uint32_t CMediaCenter::GetServerRecordValue()
{
    CControlCenter* cc = m_pControl;
    if (cc == nullptr) return NO_SERVER_RECORD;
    const std::vector<uint8_t> info = cc->GetServerInfoRecord();
    // A record too short to hold the byte counts the same as a server that gives no value.
    return info.size() > SERVER_RECORD_VALUE_AT ? info[SERVER_RECORD_VALUE_AT] : NO_SERVER_RECORD;
}

// ---------------------------------------------------------------------------
// Recording

int CMediaCenter::StreamRecordCtrl(uint32_t userId, bool start, uint32_t flags, uint32_t param, const char* text)
{
    // At least one of the two lowest bits is always set afterwards: 0 becomes 3, 4 becomes 7, and
    // 1 stays 1.
    uint32_t eff = flags == 0 ? 3u : (flags & 3u) ? flags : (flags | 3u);
    CControlCenter* cc = m_pControl;
    const uint32_t local = cc != nullptr ? cc->GetLocalUserId() : MEDIA_LOCAL_USER;
    const uint32_t user = userId == MEDIA_LOCAL_USER ? local : userId;
    const std::string caller = text != nullptr ? std::string(text, strnlen(text, RECORD_INFO_TEXT_SIZE - 1)) : "";

    const uint32_t mask = GetServerFunctionMask();
    // All permission tests come before the first change, so a refused call leaves the recorder and
    // the server untouched.
    if ((eff & RECORD_FLAG_SERVER) && !(mask & FUNC_SERVER_RECORD)) return MEDIA_ERR_NOT_PERMITTED;
    const uint32_t composing = RECORD_FLAG_MIXAUDIO | RECORD_FLAG_PICINPIC | RECORD_FLAG_CELLS;
    if (eff & composing) {
        if (!(mask & FUNC_COMPOSE_RECORD)) return MEDIA_ERR_NOT_PERMITTED;
        // A composed stream recording that the server cannot do is not refused but loses its
        // stream flag and goes on as a plain composed one.
        if ((eff & RECORD_FLAG_SERVER) && (eff & RECORD_FLAG_STREAM) && !(mask & FUNC_MIXED_STREAM_RECORD)) {
            g_DebugInfo.LogDebugInfo(
                "The server does not support the synthesis stream recording, automatic conversion to synthetic "
                "record!");
            eff &= ~RECORD_FLAG_STREAM;
        }
    }
    if (caller.find("rtmp://") != std::string::npos && !(mask & FUNC_RTMP_RECORD)) return MEDIA_ERR_NOT_PERMITTED;

    // This is worked out after the stream flag may have been dropped above, so the fallback does
    // not need the server's record value. The cells flag alone does not count as a mixed stream.
    const bool mixedStream = (eff & RECORD_FLAG_SERVER) && (eff & RECORD_FLAG_STREAM) &&
                             (eff & (RECORD_FLAG_MIXAUDIO | RECORD_FLAG_PICINPIC));
    const uint32_t serverRecord = GetServerRecordValue();
    if (mixedStream && serverRecord == NO_SERVER_RECORD) return MEDIA_ERR_NO_RECORD_VALUE;

    // The request starts from the stored settings; the fields set below belong to this one call
    // and do not flow back into them.
    RECORD_INFO_BLOCK request = RecordSettingsBlock();
    request.dwVersion = 1;
    request.dwParam = param;
    request.dwFlags = eff;
    request.dwRoomId = cc != nullptr ? cc->GetRoomId() : 0;
    request.dwServerRecord = mixedStream ? serverRecord : 0;
    SetRecordInfoText(&request, caller);

    if (eff & RECORD_FLAG_SERVER) {
        // Start and stop use the same command and differ only in the value 1 or 0.
        if (cc != nullptr)
            cc->SendUserDefine(local, 0, SYSCMD_SERVER_RECORD, user, start ? 1 : 0,
                               static_cast<uint16_t>(RECORD_REQUEST_HEAD + request.dwTextLength),
                               reinterpret_cast<const uint8_t*>(&request));
        // Tells whether this side has to work as well for a server recording. Server alone and
        // server with stream end here; server and stream together with picture-in-picture or mixed
        // audio go on to the local recorder.
        const bool useLocal = ((eff & RECORD_FLAG_STREAM) && !(eff & RECORD_FLAG_MIXAUDIO))
                                  ? (eff & RECORD_FLAG_PICINPIC) != 0
                                  : (eff & RECORD_FLAG_STREAM) != 0;
        if (!useLocal) return 0;
    }

    MediaItemPtr item = GetUserMediaItem(userId);
    if (item == nullptr) return MEDIA_ERR_NO_USER;
    std::unique_ptr<CStreamRecordHelper> stopped;
    int rc = 0;
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        if (item->bRemoved) return MEDIA_ERR_NO_USER;
        if (start) {
            // The recorder is made at the first start and kept until a stop, so a second start
            // sets new values on the same object.
            if (item->pRecorder == nullptr) item->pRecorder = std::make_unique<CStreamRecordHelper>(local);
            CStreamRecordHelper& rec = *item->pRecorder;
            rec.m_iRecordUserId = static_cast<int32_t>(user);
            rec.m_strUserName = cc != nullptr ? cc->GetUserName(user).substr(0, 99) : std::string();
            {
                // The record mutex is taken inside the item mutex. Code that holds the record
                // mutex must not lock an item, or the two can block each other.
                std::lock_guard<std::mutex> folders(m_RecordMutex);
                rec.m_strFolder = m_strRecordFolder;
            }
            rec.m_dwFlags = eff;
            rec.m_Info = request;
            // The callbacks are in place before the recorder starts. They carry a plain pointer to
            // the media centre, so it has to outlive the recorder.
            rec.m_pfnFormat = &CMediaCenter::PublishStreamFormatCallback;
            rec.m_pFormatUser = this;
            rec.m_pfnPacket = &CMediaCenter::OnRecordPacket;
            rec.m_pPacketUser = this;
            rc = rec.RecordCtrl(true);
        } else {
            // The recorder is moved out of the item under the lock, so no frame can reach it
            // through the item any more. A stop without a recorder finds null and returns 0.
            stopped = std::move(item->pRecorder);
        }
    }
    // A stop joins the record thread, whose result callback runs meanwhile:
    // never under the item mutex.
    if (stopped != nullptr) {
        rc = stopped->RecordCtrl(false);
        stopped->Stop();
        stopped->ClearItems();
        stopped.reset();
    }
    return rc;
}

void CMediaCenter::OnRecordPacket(uint32_t streamIndex, const uint8_t* data, uint32_t length, uint32_t flags,
                                  uint32_t sequence, uint32_t timeStamp, void* user)
{
    // The user pointer is the media centre that StreamRecordCtrl stored in the recorder. The
    // packets go out with target 0.
    auto* centre = static_cast<CMediaCenter*>(user);
    if (centre != nullptr) centre->SendRecordPacket(streamIndex, 0, data, length, flags, sequence, timeStamp);
}

int CMediaCenter::SendRecordStream(uint32_t targetUserId, const uint8_t* data, uint32_t length, uint32_t flags,
                                   uint32_t sequence, uint32_t timeStamp, bool send)
{
    // With send false the packet is dropped and reported as success.
    if (!send) return 0;
    return SendRecordPacket(0, targetUserId, data, length, flags, sequence, timeStamp);
}

int CMediaCenter::SendRecordPacket(uint32_t streamIndex, uint32_t targetUserId, const uint8_t* data,
                                   uint32_t length, uint32_t flags, uint32_t sequence, uint32_t timeStamp)
{
    CControlCenter* cc = m_pControl;
    if (cc == nullptr || cc->IsReleasing() || !cc->IsLoggedIn() || data == nullptr || length == 0) return -1;
    // 0 stands for no time stamp and is replaced by the present tick.
    if (timeStamp == 0) timeStamp = GetTickCount();
    // The audio flag alone decides the way out; a packet without it is sent as video.
    if (flags & MEDIA_PACK_AUDIO)
        return cc->ProtocolCenter().SendAudioStream(streamIndex, data, length, flags, sequence, timeStamp,
                                                    targetUserId);
    return cc->ProtocolCenter().SendVideoStream(streamIndex, data, length, flags, sequence, timeStamp, targetUserId);
}

bool CMediaCenter::IsUserRecording(uint32_t userId)
{
    MediaItemPtr item = GetUserMediaItem(userId);
    if (item == nullptr) return false;
    std::lock_guard<std::mutex> lock(item->mutex);
    return item->pRecorder != nullptr && item->pRecorder->IsRecording();
}

bool CMediaCenter::IsAnyVideoRecording()
{
    for (uint32_t key : GetMediaUserList()) {
        MediaItemPtr item = GetUserMediaItem(key);
        if (item == nullptr) continue;
        std::lock_guard<std::mutex> lock(item->mutex);
        if (item->pRecorder == nullptr || !item->pRecorder->IsRunning()) continue;
        const uint32_t f = item->pRecorder->m_dwFlags.load();
        // Looks for a running video recording that puts several pictures together. Such a recorder
        // needs the frames of other users too, which is why FeedVideoFrameToRecorders asks before
        // it turns a frame away.
        if ((f & RECORD_FLAG_VIDEO) && (f & (RECORD_FLAG_PICINPIC | RECORD_FLAG_CELLS))) return true;
    }
    return false;
}

void CMediaCenter::TakeRecorderAudioFormat(uint32_t userId, USER_MEIDA_ITEM& item)
{
    CStreamRecordHelper* rec = item.pRecorder.get();
    // The caller holds the item mutex. Once the format has been taken the method returns at once,
    // so it can be called for each frame.
    if (rec == nullptr || rec->m_bAudioReady.load()) return;
    AUDIO_STREAM_FORMAT format;
    // With no format known yet nothing changes, and the next call tries again.
    if (!GetUserAudioStreamFormat(userId, &format)) return;
    rec->m_AudioFormat = format;
    // Whichever of audio and video is ready first sets the start tick; the other leaves it, so
    // both count from the same moment.
    if (!rec->m_bVideoReady.load()) rec->m_dwStartTick = GetTickCount();
    // Raised last, after the format and the start tick, so that a thread which sees the mark finds
    // both filled in.
    rec->m_bAudioReady = true;
    g_DebugInfo.LogDebugInfo("user(%d) record audio stream parameter: codec:%d, %d channel, %dHz",
                             static_cast<int>(userId), format.codecId, format.channels, format.sampleRate);
}

void CMediaCenter::TakeRecorderVideoFormat(uint32_t userId, USER_MEIDA_ITEM& item, uint32_t width, uint32_t height)
{
    CStreamRecordHelper* rec = item.pRecorder.get();
    if (rec == nullptr || rec->m_bVideoReady.load()) return;
    VIDEO_STREAM_FORMAT format;
    if (!GetUserVideoStreamFormat(userId, &format)) return;
    // The size comes from the picture in hand, already turned, and not from the announced format,
    // which a quarter turn would make wrong.
    format.width = static_cast<uint16_t>(width);
    format.height = static_cast<uint16_t>(height);
    // The stored record takes the picture's size too.
    CControlCenter* cc = m_pControl;
    if (cc != nullptr) {
        const uint32_t id = userId == MEDIA_LOCAL_USER ? cc->GetLocalUserId() : userId;
        auto stored = cc->ExtraInfo().Find(id, USER_EXTRA_KIND_VIDEOFORMAT);
        // A stored record too short for the format is left alone, so the write stays within the
        // data it announces.
        if (stored.has_value() && stored->wDataLen >= VIDEO_STREAM_FORMAT_SIZE) {
            WriteVideoStreamFormat(format, stored->data);
            cc->ExtraInfo().Update(*stored);
        }
    }
    rec->m_VideoFormat = format;
    if (!rec->m_bAudioReady.load()) rec->m_dwStartTick = GetTickCount();
    // As with audio, the mark follows the values it stands for.
    rec->m_bVideoReady = true;
    g_DebugInfo.LogDebugInfo("User(%d) record video stream parameter: codec:%d, %dx%d, %dfps",
                             static_cast<int>(userId), format.codecId, format.width, format.height, format.frameRate);
}

void CMediaCenter::FeedVideoFrameToRecorders(uint32_t userId, uint32_t streamIndex, const uint8_t* picture,
                                             uint32_t size, uint32_t width, uint32_t height, uint32_t pixelFormat,
                                             uint32_t tick, uint32_t frameFlags, uint32_t userControl)
{
    if (picture == nullptr || width == 0 || height == 0 || width > MEDIA_MAX_PICTURE_DIMENSION ||
        height > MEDIA_MAX_PICTURE_DIMENSION)
        return;
    // Asked before the item is locked: the test locks each item in turn, and this thread cannot
    // lock the same mutex twice.
    const bool composing = IsAnyVideoRecording();
    const uint32_t key = MapUserId(userId);
    MediaItemPtr item = GetUserMediaItem(key);
    if (item == nullptr) return;

    std::lock_guard<std::mutex> lock(item->mutex);
    if (item->bRemoved) return;
    CStreamRecordHelper* rec = item->pRecorder.get();
    // The mask test leaves out recorders that have bits 0x1000 and 0x1 but not 0x4: flags with
    // 0x1001 are skipped, flags with 0x1005 are served.
    const bool needs = rec != nullptr && rec->IsRunning() && (rec->m_dwFlags.load() & RECORD_FLAG_VIDEO) &&
                       (rec->m_dwFlags.load() & 0x1005) != 0x1001;
    // With no recorder, no composing and no snapshot waiting, the frame is dropped before the
    // costly turn.
    if (!needs && !composing && !item->bSnapShotPending) return;

    // The picture turned by the frame's and the user's rotation. The picture
    // handed in may itself lie in the item's rotation buffer (a clipped
    // capture), so the turn goes into a buffer of this thread.
    thread_local std::vector<uint8_t> turned;
    const uint8_t* pic = picture;
    uint32_t w = width, h = height;
    uint32_t bytes = size;
    const uint32_t transform = GetTransformFlags(frameFlags, userControl);
    if (transform != 0) {
        const size_t frame = I420PictureSize(static_cast<int>(width), static_cast<int>(height));
        // Only a complete YUV420 picture can be turned. Another format or a short buffer ends the
        // call, and a waiting snapshot stays for the next frame.
        if (frame == 0 || pixelFormat != MEDIA_PIXFMT_YUV420 || size < frame) return;
        if (turned.size() < frame) turned.resize(frame);
        if (DOMU_RotatePicture(static_cast<int>(width), static_cast<int>(height), picture, turned.data(),
                               transform) != 1)
            return;
        pic = turned.data();
        bytes = static_cast<uint32_t>(frame);
        // A quarter turn exchanges the sides, and the snapshot and the recorder below must get the
        // new size.
        if (transform & (I420_TRANSFORM_ROTATE90 | I420_TRANSFORM_ROTATE270)) std::swap(w, h);
    }

    if (item->bSnapShotPending) {
        RECORD_INFO_BLOCK request = item->SnapShot;
        // The request is copied and taken off before the work starts, so one frame answers it; if
        // writing fails, it is not tried again with the next frame.
        item->bSnapShotPending = false;
        ClearRecordInfo(&item->SnapShot);
        if (request.dwFlags & SNAPSHOT_TO_SERVER)
            SendSnapshotToServer(key, request, w, h, pixelFormat, pic, bytes);
        else
            WriteSnapshotFile(key, request, w, h, pixelFormat, pic, bytes);
    }
    if (needs) {
        TakeRecorderVideoFormat(key, *item, w, h);
        // Audio may not have brought its format yet, so the video frame picks it up as well if the
        // recording wants sound.
        if ((rec->m_dwFlags.load() & RECORD_FLAG_AUDIO) && !rec->m_bAudioReady.load())
            TakeRecorderAudioFormat(key, *item);
    }
    if (needs || composing) {
        CControlCenter* cc = m_pControl;
        // The frame is handed to the owner's engine thread instead of going into the recorder from
        // here. This happens also when only another user's composed recording needs it.
        if (cc != nullptr)
            cc->DeliverAsyncMessage(CONTROL_EVENT_RECORDVIDEO, key, streamIndex, w, h, tick, MEDIA_PIXFMT_YUV420, pic,
                                    bytes);
    }
}

void CMediaCenter::OnRecordAudioData(uint32_t userId, uint32_t streamIndex, uint32_t rate, uint32_t channels,
                                     uint32_t bits, uint32_t timeStamp, const uint8_t* pcm, uint32_t length)
{
    (void)timeStamp;
    int32_t users[MAX_USER_LIST];
    const uint32_t n = GetMediaUserList(users, MAX_USER_LIST);
    // The sound is offered to the recorder of each listed user, not only the speaker's own,
    // together with the speaker's id. At most MAX_USER_LIST users are looked at.
    for (uint32_t i = 0; i < n; ++i) {
        MediaItemPtr item = GetUserMediaItem(static_cast<uint32_t>(users[i]));
        if (item == nullptr) continue;
        std::lock_guard<std::mutex> lock(item->mutex);
        if (item->pRecorder != nullptr)
            item->pRecorder->InputAudioData(static_cast<int32_t>(userId), streamIndex, rate, channels, bits, pcm,
                                            length);
    }
}

void CMediaCenter::OnRecordVideoData(uint32_t userId, uint32_t streamIndex, uint32_t width, uint32_t height,
                                     uint32_t /*tickFlags*/, uint32_t pixelFormat, const uint8_t* picture,
                                     uint32_t size)
{
    if (width == 0 || height == 0 || width > MEDIA_MAX_PICTURE_DIMENSION || height > MEDIA_MAX_PICTURE_DIMENSION)
        return;
    int32_t users[MAX_USER_LIST];
    const uint32_t n = GetMediaUserList(users, MAX_USER_LIST);
    for (uint32_t i = 0; i < n; ++i) {
        MediaItemPtr item = GetUserMediaItem(static_cast<uint32_t>(users[i]));
        if (item == nullptr) continue;
        // Each item is locked only while its own recorder takes the picture. The lock also keeps
        // StreamRecordCtrl from moving that recorder away in the middle.
        std::lock_guard<std::mutex> lock(item->mutex);
        if (item->pRecorder != nullptr)
            item->pRecorder->InputVideoFrame(static_cast<int32_t>(userId), streamIndex, static_cast<int>(width),
                                             static_cast<int>(height), pixelFormat, picture, size);
    }
}

// ---------------------------------------------------------------------------
// Snapshots

int CMediaCenter::SnapShot(uint32_t userId, uint32_t flags, uint32_t streamIndex, const char* text)
{
    if (streamIndex >= MEDIA_REMOTE_STREAMS) return MEDIA_ERR_BAD_ARGUMENT;
    const uint32_t mask = GetServerFunctionMask();
    // The flags are tested against the server's function mask before any request is stored or
    // passed on.
    if ((flags & SNAPSHOT_TO_SERVER) && !(mask & FUNC_SERVER_SNAPSHOT)) return MEDIA_ERR_NOT_PERMITTED;
    if ((flags & SNAPSHOT_STREAM_OBJECT) && !(mask & FUNC_STREAM_SNAPSHOT)) return MEDIA_ERR_NOT_PERMITTED;
    if (streamIndex != 0) {
        // Streams other than 0 take their snapshots in their own objects. The result is 0 even
        // when there is no such object.
        if (MapUserId(userId) == MEDIA_LOCAL_USER) {
            sp<CLocalCaptureDevice> device = GetCaptureDevice(streamIndex);
            if (device != nullptr) device->SnapShot(flags, text);
        } else {
            sp<CRemoteUserStream> stream = GetRemoteStream(userId, streamIndex, false);
            if (stream != nullptr) stream->SnapShot(flags, text);
        }
        return 0;
    }
    MediaItemPtr item = GetUserMediaItem(userId);
    if (item == nullptr) return MEDIA_ERR_NO_USER;
    std::lock_guard<std::mutex> lock(item->mutex);
    if (item->bRemoved) return MEDIA_ERR_NO_USER;
    // There is room for one request per user, so a second one made before the next frame replaces
    // the first.
    ClearRecordInfo(&item->SnapShot);
    item->bSnapShotPending = true;
    item->SnapShot.dwFlags = flags;
    item->SnapShot.dwParam = streamIndex;  // offset 4 of the request: the stream index
    item->SnapShot.dwFileType = SNAPSHOT_KIND_PICTURE;
    SetRecordInfoText(&item->SnapShot,
                      text != nullptr ? std::string(text, strnlen(text, RECORD_INFO_TEXT_SIZE - 1)) : std::string());
    // 0 means that the request is noted. The picture is taken when FeedVideoFrameToRecorders gets
    // the user's next frame, and the application hears of the file through the callback.
    return 0;
}

std::string CMediaCenter::SnapshotNamePart(uint32_t userId)
{
    CControlCenter* cc = m_pControl;
    if (cc == nullptr) return "NoName";
    const uint32_t id = userId == MEDIA_LOCAL_USER ? cc->GetLocalUserId() : userId;
    const std::string name = cc->GetUserName(id);
    if (name.empty()) return "NoName";
    return name.substr(0, SNAPSHOT_NAME_MAX);
}

int CMediaCenter::WriteSnapshotFile(uint32_t userId, const RECORD_INFO_BLOCK& request, uint32_t width,
                                    uint32_t height, uint32_t pixelFormat, const uint8_t* picture, uint32_t size)
{
    if (picture == nullptr || width == 0 || height == 0) return -1;
    CControlCenter* cc = m_pControl;
    const int32_t reportedUser =
        userId == MEDIA_LOCAL_USER ? (cc != nullptr ? static_cast<int32_t>(cc->GetLocalUserId()) : -1)
                                   : static_cast<int32_t>(userId);
    // The name part as the recorder makes it safe; unusable names give way
    // to the user id below.
    const std::string name = CRecordFileSink::FileNamePart(SnapshotNamePart(userId));

    std::string folder;
    {
        // Copied under the lock, because SetRecordOption can change the folder from another
        // thread.
        std::lock_guard<std::mutex> lock(m_RecordMutex);
        folder = m_strSnapShotFolder;
    }
    SYSTEMTIME st{};
    GetLocalTime(&st);
    const std::string day = Printf("%s%04d-%02d-%02d%c", folder.c_str(), st.wYear, st.wMonth, st.wDay, '/');
    // The result is not looked at here: if the folder could not be made, both attempts to claim a
    // path below fail and the call returns -1.
    CreateDirectoryPath(day.c_str());

    const std::string text = RecordInfoText(request);
    std::string path;
    // A wanted name counts only with the flag and a text. Text that is not a JSON object with a
    // string under filename leads to a name made here.
    if ((request.dwFlags & SNAPSHOT_NAMED) && !text.empty()) {
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // The object test has to come before the member access, which jsoncpp does not allow on
        // other value types such as arrays or numbers.
        if (reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject() &&
            root["filename"].isString()) {
            const std::string wanted = root["filename"].asString();
            // An unacceptable name ends the snapshot instead of giving way to another name, so no
            // file appears that the caller did not ask for.
            if (!IsBaseName(wanted)) {
                g_DebugInfo.LogDebugInfo("Snapshot of user %d refused: the file name is not a plain name",
                                         reportedUser);
                return -1;
            }
            path = day + wanted;
        }
    }
    const auto withExtension = [&](std::string p) {
        // The ending is added only when .jpg does not occur in the path yet: shot becomes
        // shot.jpg, and shot.jpg stays as it is.
        if (request.dwFileType == SNAPSHOT_KIND_PICTURE && p.find(".jpg") == std::string::npos) p += ".jpg";
        return p;
    };
    if (path.empty()) {
        // Milliseconds and a number from 0 to 99 keep names apart when several pictures are taken
        // in the same second.
        std::srand(GetTickCount());
        if (!name.empty())
            path = Printf("%s%02d-%02d-%02d-%03d_%s_%d", day.c_str(), st.wHour, st.wMinute, st.wSecond,
                          st.wMilliseconds, name.c_str(), std::rand() % 100);
    }
    path = path.empty() ? path : withExtension(path);
    // A second name, built from the user id, is used when there is no name, when the path is too
    // long for the callback's field or when it cannot be claimed. So a wanted name that exists
    // already leads to a new file beside the old one.
    if (path.empty() || path.size() >= CALLBACK_FILENAME_FIELD || !ClaimPath(path)) {
        path = withExtension(Printf("%s%02d-%02d-%02d-%03d_%d_%d", day.c_str(), st.wHour, st.wMinute, st.wSecond,
                                    st.wMilliseconds, reportedUser, std::rand() % 100));
        // The second name gets one attempt; if it cannot be claimed either, nothing is written or
        // reported.
        if (path.size() >= CALLBACK_FILENAME_FIELD || !ClaimPath(path)) return -1;
    }

    DOMU_RECORD_VIDEO_FRAME frame{picture, size, 0, GetTickCount()};
    // The picture goes into the empty file claimed above. On failure that file is removed again,
    // so no empty picture is left in the folder.
    if (DOMU_WritePictureFile(static_cast<int>(width), static_cast<int>(height), pixelFormat, &frame, 0,
                              path.c_str()) != 1) {
        ::unlink(path.c_str());  // the empty file this call claimed
        return -1;
    }
    // Reported only after the file has been written completely, so the application can open it
    // from the callback.
    g_DerOdudCallbackHelper.OnRecordSnapShotCallBack(static_cast<uint32_t>(reportedUser), 0, path.c_str(), 0,
                                                     SNAPSHOT_CALLBACK_FLAG, request.dwParam, text.c_str());
    return 0;
}

int CMediaCenter::SendSnapshotToServer(uint32_t userId, RECORD_INFO_BLOCK& request, uint32_t width,
                                       uint32_t height, uint32_t pixelFormat, const uint8_t* picture,
                                       uint32_t size)
{
    CControlCenter* cc = m_pControl;
    if (cc == nullptr || picture == nullptr) return -1;
    const std::string name = SnapshotNamePart(userId);
    const int32_t encoder = DOMU_VideoEncoderOpen(MEDIA_CODEC_MJPEG, 25, width, height, pixelFormat, 100000, 3, 3, 25);
    // From here on the encoder is open, so each path must reach the close at the end; that is why
    // the steps below are nested and do not return early.
    if (encoder == -1) return -1;
    // The raw picture's size serves as room for the JPEG, with at least 1024 bytes for very small
    // pictures.
    std::vector<uint8_t> jpeg(std::max<uint32_t>(size, 1024));
    // The frame record has no read-only pointer, so the const is cast away for the input side.
    DOMU_FRAME_RECORD in{const_cast<uint8_t*>(picture), size, 0};
    DOMU_FRAME_RECORD out{jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0};
    int result = -1;
    if (DOMU_VideoEncode(encoder, &in, &out, 0) == 1 && out.dwSize > 0) {
        const uint32_t local = cc->GetLocalUserId();
        // The request is filled in place, so the caller must pass a copy it no longer needs; both
        // callers here hand over a local one.
        request.dwVersion = 1;
        request.dwLocalUserId = local;
        request.dwRoomId = cc->GetRoomId();
        request.dwFlags |= SNAPSHOT_CALLBACK_FLAG;
        request.dwWidth = width;
        request.dwHeight = height;
        request.dwFileType = SNAPSHOT_KIND_PICTURE;
        request.dwUserId = userId == MEDIA_LOCAL_USER ? local : userId;
        uint8_t* pack = nullptr;
        uint32_t n = 0;
        if (CProtocolBase::BuildRecordDataPack(name.c_str(), reinterpret_cast<const uint8_t*>(&request), jpeg.data(),
                                               out.dwSize, &pack, &n) &&
            pack != nullptr) {
            // The pack was allocated by BuildRecordDataPack and is released after the send whether
            // the send worked or not.
            result = cc->ProtocolCenter().SendFragmentPack(pack, n, 0, 0) == 0 ? 0 : -1;
            CProtocolBase::ReleasePackBuf(pack);
        }
    }
    DOMU_VideoEncoderClose(encoder);
    return result;
}

// ---------------------------------------------------------------------------
// The stream objects' snapshot writers and record pictures

void CMediaCenter::WriteSnapShot(bool secondWriter, int32_t userId, int width, int height, uint32_t pixelFormat,
                                 const uint8_t* data, uint32_t length, const STREAM_SNAPSHOT_REQUEST& request)
{
    // The sizes arrive signed and are cast to unsigned below; a negative one would turn into a
    // huge number.
    if (width <= 0 || height <= 0) return;
    RECORD_INFO_BLOCK block;
    ClearRecordInfo(&block);
    block.dwFlags = request.dwFlags;
    block.dwParam = request.dwStreamIndex;
    block.dwFileType = SNAPSHOT_KIND_PICTURE;
    // The text length is limited both by the length given in the request and by the array, so a
    // wrong length cannot read beyond the array.
    SetRecordInfoText(&block, std::string(request.szText, strnlen(request.szText, std::min<size_t>(
                                                                                      request.dwTextLength,
                                                                                      sizeof(request.szText) - 1))));
    const uint32_t user = static_cast<uint32_t>(userId);
    // The flag picks the way: true sends the picture to the server, false writes it to the
    // snapshot folder. Results are not passed back.
    if (secondWriter)
        SendSnapshotToServer(user, block, static_cast<uint32_t>(width), static_cast<uint32_t>(height), pixelFormat,
                             data, length);
    else
        WriteSnapshotFile(user, block, static_cast<uint32_t>(width), static_cast<uint32_t>(height), pixelFormat, data,
                          length);
}

void CMediaCenter::PostRecordPicture(int32_t userId, uint32_t streamIndex, int width, int height, uint32_t timeStamp,
                                     uint32_t pixelFormat, const uint8_t* data, uint32_t length)
{
    CControlCenter* cc = m_pControl;
    // Sizes that are zero or negative are dropped before the cast to unsigned. The user id is
    // passed on as it came, so -1 for the local user arrives as 0xFFFFFFFF.
    if (cc == nullptr || width <= 0 || height <= 0) return;
    cc->DeliverAsyncMessage(CONTROL_EVENT_RECORDVIDEO, static_cast<uint32_t>(userId), streamIndex,
                            static_cast<uint32_t>(width), static_cast<uint32_t>(height), timeStamp, pixelFormat, data,
                            length);
}
