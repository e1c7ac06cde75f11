/*
 * Simulates a camera pipeline on computed pictures. A device is wrapped in an input and added to a
 * session with a video or metadata output; starting the session registers it with the process-wide
 * camera system. Each frame then takes its size from the preset and its layout from the output, is
 * stored as the latest picture, and goes to the video delegate before the metadata output. State
 * is copied under a lock and used after release, so delegates run without the session's or
 * output's state mutex held. Inputs and outputs must be attached before the start for a first
 * frame to appear.
 */
#include "platform/media/capture.h"

#include "platform/media/metadata_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/media/media_journal.h"

namespace plat {
namespace {

// Shared by the whole process and atomic, so it is read and set without a lock;
// CameraSystem::reset puts it back to Portrait.
std::atomic<int> g_orientation{static_cast<int>(DeviceOrientation::Portrait)};

// The cast keeps the low 32 bits, so the tick wraps after about 49.7 days. Unsigned subtraction of
// two ticks still gives the right distance across one wrap.
std::uint32_t steadyMs() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The frame number is drawn as kBits squares of kBlock pixels in the top left corner, 128 x 8
// pixels in all. The writer (lumaAt) and the reader (syntheticFrameNumber) both rely on these two
// values.
constexpr int kBlock = 8;
constexpr int kBits = 16;

bool inNumberBlocks(int x, int y) { return y < kBlock && x < kBlock * kBits; }

// Inside the blocks, bit x / 8 of n picks bright or dark, lowest bit leftmost: for n = 5, blocks 0
// and 2 are 220 and the others 30. Elsewhere a moving gradient stays within 16..215; x = 200, y =
// 10, n = 3 gives 16 + 241 % 200 = 57. Reducing n modulo 1000 first keeps the product small enough
// for int.
std::uint8_t lumaAt(int x, int y, std::uint32_t n) {
  if (inNumberBlocks(x, y)) return ((n >> (x / kBlock)) & 1) ? 220 : 30;
  return static_cast<std::uint8_t>(16 + (x + 2 * y + 7 * static_cast<int>(n % 1000)) % 200);
}
// Takes chroma coordinates, at half the luma resolution, hence the doubling for the block test.
// Chroma is neutral over the number blocks, so they stay grey after conversion to RGB and the
// number can also be read from a colour channel.
std::uint8_t cbAt(int cx, int cy, std::uint32_t n) {
  if (inNumberBlocks(cx * 2, cy * 2)) return 128;
  return static_cast<std::uint8_t>((3 * cx + 5 * cy + static_cast<int>(n)) & 0xFF);
}
std::uint8_t crAt(int cx, int cy, std::uint32_t n) {
  if (inNumberBlocks(cx * 2, cy * 2)) return 128;
  return static_cast<std::uint8_t>((7 * cx + cy + 3 * static_cast<int>(n)) & 0xFF);
}
// Rounds before clamping, because the colour conversion can leave the byte range: 220 + 1.772 *
// 127 is about 445 and becomes 255 instead of wrapping.
std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

DeviceOrientation currentDeviceOrientation() { return static_cast<DeviceOrientation>(g_orientation.load()); }
void setDeviceOrientation(DeviceOrientation orientation) { g_orientation = static_cast<int>(orientation); }

void presetSize(const std::string& preset, int* width, int* height) {
  // An unknown name leaves both at 0, which canSetSessionPreset uses to refuse a preset and
  // makeFrame uses to choose its fallback size. Either output pointer may be null.
  int w = 0, h = 0;
  if (preset == "1920x1080") w = 1920, h = 1080;
  else if (preset == "1280x720" || preset == "high") w = 1280, h = 720;
  else if (preset == "640x480") w = 640, h = 480;
  else if (preset == "352x288") w = 352, h = 288;
  else if (preset == "medium") w = 480, h = 360;
  else if (preset == "low") w = 192, h = 144;
  if (width) *width = w;
  if (height) *height = h;
}

// --- synthetic pictures ---------------------------------------------------------------

std::vector<std::uint8_t> syntheticI420(int w, int h, std::uint32_t n) {
  // Chroma is halved in both directions, so only positive even sizes have a whole number of chroma
  // samples. Other sizes give an empty vector, which makeSyntheticBuffer turns into null.
  if (w <= 0 || h <= 0 || (w & 1) || (h & 1)) return {};
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 3 / 2);
  std::uint8_t* y = p.data();
  // The three planes lie one after another without gaps. For 4 x 2 pixels that is 8 luma bytes,
  // then 2 of U and 2 of V, 12 in total.
  std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  std::uint8_t* v = u + static_cast<std::size_t>(w / 2) * (h / 2);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[static_cast<std::size_t>(r) * w + c] = lumaAt(c, r, n);
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      u[static_cast<std::size_t>(r) * (w / 2) + c] = cbAt(c, r, n);
      v[static_cast<std::size_t>(r) * (w / 2) + c] = crAt(c, r, n);
    }
  return p;
}

std::vector<std::uint8_t> syntheticNV12(int w, int h, std::uint32_t n) {
  auto i420 = syntheticI420(w, h, n);
  if (i420.empty()) return {};
  std::vector<std::uint8_t> p(i420.size());
  // The division is exact since syntheticI420 has already refused odd sizes. For 4 x 2, ys is 8
  // and cs is 2, so the loop's i = 1 copies source bytes 9 and 11 to positions 10 and 11.
  const std::size_t ys = static_cast<std::size_t>(w) * h, cs = ys / 4;
  std::memcpy(p.data(), i420.data(), ys);
  for (std::size_t i = 0; i < cs; ++i) {
    p[ys + 2 * i] = i420[ys + i];
    p[ys + 2 * i + 1] = i420[ys + cs + i];
  }
  return p;
}

std::vector<std::uint8_t> syntheticBGRA(int w, int h, std::uint32_t n) {
  if (w <= 0 || h <= 0 || (w & 1) || (h & 1)) return {};
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      // Each 2 x 2 group of pixels shares one chroma pair, as in the 4:2:0 layouts, so the same
      // frame number shows the same picture in every format. Over the number blocks U and V are 0
      // here and all three colours equal the luma, 220 or 30.
      const double Y = lumaAt(c, r, n), U = cbAt(c / 2, r / 2, n) - 128.0, V = crAt(c / 2, r / 2, n) - 128.0;
      std::uint8_t* px = p.data() + (static_cast<std::size_t>(r) * w + c) * 4;
      px[0] = clamp8(Y + 1.772 * U);
      px[1] = clamp8(Y - 0.344 * U - 0.714 * V);
      px[2] = clamp8(Y + 1.402 * V);
      px[3] = 255;
    }
  return p;
}

std::vector<std::uint8_t> syntheticUYVY(int w, int h, std::uint32_t n) {
  if (w <= 0 || h <= 0 || (w & 1) || (h & 1)) return {};
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 2);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; c += 2) {
      // Two neighbouring pixels take four bytes and share one chroma pair. Using r / 2 repeats the
      // chroma on two rows, which keeps it equal to that of the 4:2:0 pictures even though this
      // layout could hold a separate value per row.
      std::uint8_t* px = p.data() + (static_cast<std::size_t>(r) * w + c) * 2;
      px[0] = cbAt(c / 2, r / 2, n);
      px[1] = lumaAt(c, r, n);
      px[2] = crAt(c / 2, r / 2, n);
      px[3] = lumaAt(c + 1, r, n);
    }
  return p;
}

int syntheticFrameNumber(const std::uint8_t* pixels, std::size_t bytesPerRow, int width, int height, int step,
                         int offset) {
  // The picture must be large enough to hold all the blocks, at least 128 x 8. The caller must
  // also give a stride and a step that match the buffer, since neither is checked against its real
  // size.
  if (!pixels || width < kBlock * kBits || height < kBlock || step < 1 || offset < 0) return -1;
  int n = 0;
  for (int k = 0; k < kBits; ++k) {
    // Samples the middle of each block, row 4 and column 8 * k + 4, away from the edges where
    // scaling or compression would blend neighbours. With step 4 and offset 1, block 2 is read at
    // byte 20 * 4 + 1 = 81 of that row.
    const std::uint8_t v =
        pixels[static_cast<std::size_t>(kBlock / 2) * bytesPerRow +
               static_cast<std::size_t>(k * kBlock + kBlock / 2) * static_cast<std::size_t>(step) +
               static_cast<std::size_t>(offset)];
    // The threshold lies between the two block levels, 30 and 220, so moderate changes of
    // brightness do not alter the result. With 16 bits, a number above 65535 comes back modulo
    // 65536: frame 65537 reads as 1.
    if (v > 128) n |= 1 << k;
  }
  return n;
}

std::shared_ptr<PixelBuffer> makeSyntheticBuffer(std::uint32_t format, int w, int h, std::uint32_t n,
                                                 int rowPadding) {
  // A negative padding counts as none.
  const std::size_t pad = static_cast<std::size_t>(std::max(0, rowPadding));
  // Copies one tightly packed plane row by row into a padded one. Bytes and samples per row are
  // passed separately because they differ: an interleaved chroma plane has w bytes but w / 2
  // samples per row. At 640 x 480 with padding 16, both 420v planes have a stride of 656, with 480
  // and 240 rows.
  auto plane = [&](const std::uint8_t* src, int rowBytes, int rows, int samples) {
    PixelBuffer::Plane p;
    p.width = samples;
    p.height = rows;
    p.bytesPerRow = static_cast<std::size_t>(rowBytes) + pad;
    p.bytes.assign(p.bytesPerRow * rows, 0xEE);  // padding bytes are not picture
    for (int r = 0; r < rows; ++r)
      std::memcpy(p.bytes.data() + p.bytesPerRow * r, src + static_cast<std::size_t>(rowBytes) * r,
                  static_cast<std::size_t>(rowBytes));
    return p;
  };
  std::vector<PixelBuffer::Plane> planes;
  if (format == kPixelFormat420v) {
    auto pic = syntheticNV12(w, h, n);
    if (pic.empty()) return nullptr;
    planes.push_back(plane(pic.data(), w, h, w));
    planes.push_back(plane(pic.data() + static_cast<std::size_t>(w) * h, w, h / 2, w / 2));
  } else if (format == kPixelFormatY420) {
    auto pic = syntheticI420(w, h, n);
    if (pic.empty()) return nullptr;
    const std::size_t ys = static_cast<std::size_t>(w) * h;
    planes.push_back(plane(pic.data(), w, h, w));
    planes.push_back(plane(pic.data() + ys, w / 2, h / 2, w / 2));
    planes.push_back(plane(pic.data() + ys + ys / 4, w / 2, h / 2, w / 2));
  } else if (format == kPixelFormatBGRA) {
    auto pic = syntheticBGRA(w, h, n);
    if (pic.empty()) return nullptr;
    planes.push_back(plane(pic.data(), w * 4, h, w));
  } else if (format == kPixelFormat2vuy) {
    auto pic = syntheticUYVY(w, h, n);
    if (pic.empty()) return nullptr;
    planes.push_back(plane(pic.data(), w * 2, h, w));
  } else {
    return nullptr;
  }
  return std::make_shared<PixelBuffer>(format, w, h, std::move(planes));
}

int PixelBuffer::lockBaseAddress() { return MediaFaults::take("PixelBuffer.lockBaseAddress"); }

// Counts the row padding too, so it can exceed the size of the packed picture.
std::size_t PixelBuffer::dataSize() const {
  std::size_t n = 0;
  for (auto& p : planes_) n += p.bytes.size();
  return n;
}

// --- devices, inputs, outputs ---------------------------------------------------------

bool CaptureDevice::supportsSessionPreset(const std::string& preset) const {
  return spec_.presets.empty() || spec_.presets.count(preset) > 0;
}

bool CaptureDevice::lockForConfiguration() {
  MediaJournal::record("CaptureDevice.lockForConfiguration " + spec_.name);
  // When the spec already makes the lock fail, the short circuit skips MediaFaults::take.
  return !spec_.lockFails && !MediaFaults::take("CaptureDevice.lockForConfiguration");
}

void CaptureDevice::unlockForConfiguration() { MediaJournal::record("CaptureDevice.unlockForConfiguration"); }

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::deviceInputWithDevice(std::shared_ptr<CaptureDevice> device) {
  MediaJournal::record("CaptureDeviceInput.create");
  if (!device || MediaFaults::take("CaptureDeviceInput.create")) return nullptr;
  return std::make_shared<CaptureDeviceInput>(std::move(device));
}

std::shared_ptr<VideoDataOutput> VideoDataOutput::create() {
  MediaJournal::record("VideoDataOutput.create");
  if (MediaFaults::take("VideoDataOutput.create")) return nullptr;
  return std::make_shared<VideoDataOutput>();
}

void VideoDataOutput::setPixelFormat(std::uint32_t format) {
  // Takes the code apart highest byte first, the reverse of fourcc(), so the journal shows
  // readable text. The entry is written before the checks, so refused formats are journalled as
  // well.
  const char name[5] = {char(format >> 24), char(format >> 16), char(format >> 8), char(format), 0};
  MediaJournal::record(std::string("VideoDataOutput.setPixelFormat ") + name);
  // The camera system's lock is taken and released inside outputRefuses, before this output's own
  // mutex is locked, so the two are not held together. On a throw the previous format stays in
  // force.
  if (CameraSystem::shared().outputRefuses(format) ||
      (format != kPixelFormat420v && format != kPixelFormatY420 && format != kPixelFormatBGRA &&
       format != kPixelFormat2vuy))
    throw std::invalid_argument("unsupported pixel format");
  std::lock_guard lock(mutex_);
  format_ = format;
}

std::uint32_t VideoDataOutput::pixelFormat() const {
  std::lock_guard lock(mutex_);
  return format_;
}

void VideoDataOutput::setSampleBufferDelegate(Delegate delegate, std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

void VideoDataOutput::setAlwaysDiscardsLateVideoFrames(bool discard) { discardLate_ = discard; }

void VideoDataOutput::setMinFrameDuration(int, int denominator) {
  std::lock_guard lock(mutex_);
  minDenominator_ = denominator;
}

int VideoDataOutput::minFrameDurationDenominator() const {
  std::lock_guard lock(mutex_);
  return minDenominator_;
}

void VideoDataOutput::deliver(const SampleBuffer& buffer) {
  // The delegate and its queue are copied under the lock and called after it is released. This
  // lets the delegate call this output's locking methods without deadlock, and a replacement made
  // meanwhile takes effect from the next frame.
  Delegate delegate;
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_;
    queue = queue_;
  }
  if (!delegate) return;
  // With discarding on, the exchange claims the output in one atomic step: the first caller goes
  // on, and one that arrives before busy_ is cleared counts a drop and returns at once. With
  // discarding off, busy_ is left untouched.
  if (discardLate_ && busy_.exchange(true)) {
    ++dropped_;
    return;
  }
  // Capturing by reference works because sync waits for the delegate to finish. Without a queue
  // the delegate runs on the calling thread.
  if (queue) queue->sync([&] { delegate(buffer); });
  else delegate(buffer);
  if (discardLate_) busy_ = false;
}

// --- session --------------------------------------------------------------------------

std::shared_ptr<CaptureSession> CaptureSession::create() {
  MediaJournal::record("CaptureSession.create");
  if (MediaFaults::take("CaptureSession.create")) return nullptr;
  return std::make_shared<CaptureSession>();
}

// The late thread uses a plain this pointer, so it must end before the members go away; destroying
// a joinable std::thread would also terminate the process. Setting the flag under lateMutex_ keeps
// the waiting thread from missing the wake-up.
CaptureSession::~CaptureSession() {
  {
    std::lock_guard lock(lateMutex_);
    lateStop_ = true;
  }
  lateCv_.notify_all();
  if (late_.joinable()) late_.join();
}

bool CaptureSession::canSetSessionPreset(const std::string& preset) const {
  int w = 0, h = 0;
  presetSize(preset, &w, &h);
  return w > 0 && !CameraSystem::shared().sessionRefuses(preset);
}

// Stores the name without checking it; callers ask canSetSessionPreset first. makeFrame falls back
// to 640x480 when the name has no known size.
void CaptureSession::setSessionPreset(const std::string& preset) {
  MediaJournal::record("CaptureSession.setSessionPreset " + preset);
  std::lock_guard lock(mutex_);
  preset_ = preset;
}

std::string CaptureSession::sessionPreset() const {
  std::lock_guard lock(mutex_);
  return preset_;
}

bool CaptureSession::canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const {
  std::lock_guard lock(mutex_);
  return input && !input_;
}

void CaptureSession::addInput(std::shared_ptr<CaptureDeviceInput> input) {
  MediaJournal::record("CaptureSession.addInput");
  std::lock_guard lock(mutex_);
  // A session holds one input, and a second one is ignored until the first is removed. The outputs
  // follow the same rule, one video and one metadata output.
  if (!input_) input_ = std::move(input);
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureDeviceInput>& input) {
  MediaJournal::record("CaptureSession.removeInput");
  std::lock_guard lock(mutex_);
  if (input_ == input) input_.reset();
}

bool CaptureSession::canAddOutput(const std::shared_ptr<VideoDataOutput>& output) const {
  std::lock_guard lock(mutex_);
  return output && !output_;
}

void CaptureSession::addOutput(std::shared_ptr<VideoDataOutput> output) {
  MediaJournal::record("CaptureSession.addOutput");
  std::lock_guard lock(mutex_);
  if (!output_) output_ = std::move(output);
}

void CaptureSession::removeOutput(const std::shared_ptr<VideoDataOutput>& output) {
  MediaJournal::record("CaptureSession.removeOutput");
  std::lock_guard lock(mutex_);
  if (output_ == output) output_.reset();
}

void CaptureSession::makeFrame() {
  std::shared_ptr<CaptureDeviceInput> input;
  std::shared_ptr<VideoDataOutput> output;
  std::shared_ptr<MetadataOutput> metadata;
  std::string preset;
  {
    std::lock_guard lock(mutex_);
    input = input_;
    output = output_;
    metadata = metadata_;
    preset = preset_;
  }
  // Without any output no frame is made and next_ does not advance, so a later start can still
  // give the first frame.
  if (!running_ || !input || (!output && !metadata)) return;
  int w = 0, h = 0;
  presetSize(preset, &w, &h);
  if (w == 0) presetSize("640x480", &w, &h);
  // Held until the outputs have had the frame, so frames made here are numbered and delivered one
  // at a time. A delegate must not pump the same session, as it would wait for this mutex while
  // its own delivery holds it. pushFrame does not take this lock.
  std::lock_guard frames(frameMutex_);
  SampleBuffer sb;
  // The number is used up even if the frame source then answers null, so the delegate can see a
  // gap in the numbers.
  sb.frameNumber = next_++;
  sb.captureTickMs = steadyMs();
  // Without a video data output the camera's frames are BGRA.
  const std::uint32_t format = output ? output->pixelFormat() : kPixelFormatBGRA;
  const CameraSpec& spec = input->device()->spec();
  sb.pixels = spec.frameSource ? spec.frameSource(format, w, h, sb.frameNumber)
                               : makeSyntheticBuffer(format, w, h, sb.frameNumber, spec.rowPadding);
  if (sb.pixels) handOut(output, metadata, std::move(sb));
}

void CaptureSession::handOut(const std::shared_ptr<VideoDataOutput>& output,
                             const std::shared_ptr<MetadataOutput>& metadata, SampleBuffer sb) {
  {
    std::lock_guard lock(mutex_);
    // Stored before delivery, so a delegate that asks for latestFrame gets the frame it is
    // handling. The picture is kept even when the video output drops the frame.
    latest_ = sb.pixels;
  }
  if (output) output->deliver(sb);
  // Runs after the video delegate has returned or the frame was dropped. The pixels are
  // dereferenced here, so both callers pass on only non-null ones.
  if (metadata) metadata->process(*sb.pixels);
}

void CaptureSession::pushFrame(std::shared_ptr<PixelBuffer> pixels) {
  std::shared_ptr<CaptureDeviceInput> input;
  std::shared_ptr<VideoDataOutput> output;
  std::shared_ptr<MetadataOutput> metadata;
  {
    std::lock_guard lock(mutex_);
    input = input_;
    output = output_;
    metadata = metadata_;
  }
  // Unlike makeFrame this goes on without outputs, in which case the frame only becomes the latest
  // picture. Pushed frames share the counter with made ones, so their numbers form one sequence.
  if (!pixels || !running_ || !input) return;
  SampleBuffer sb;
  sb.frameNumber = next_++;
  sb.captureTickMs = steadyMs();
  sb.pixels = std::move(pixels);
  handOut(output, metadata, std::move(sb));
}

std::shared_ptr<PixelBuffer> CaptureSession::latestFrame() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

bool CaptureSession::canAddOutput(const std::shared_ptr<MetadataOutput>& output) const {
  std::lock_guard lock(mutex_);
  return output && !metadata_;
}

void CaptureSession::addOutput(std::shared_ptr<MetadataOutput> output) {
  MediaJournal::record("CaptureSession.addMetadataOutput");
  std::lock_guard lock(mutex_);
  if (!metadata_ && output) {
    metadata_ = std::move(output);
    // Called with the session's mutex held, so the attached state changes together with metadata_.
    // removeOutput does the same in reverse, and only for the output that is really attached.
    metadata_->attached(true);
  }
}

void CaptureSession::removeOutput(const std::shared_ptr<MetadataOutput>& output) {
  std::lock_guard lock(mutex_);
  if (metadata_ && metadata_ == output) {
    metadata_->attached(false);
    metadata_.reset();
  }
}

void CaptureSession::startRunning() {
  MediaJournal::record("CaptureSession.startRunning");
  // The exchange makes a second start of a running session do nothing, so it is registered once.
  // shared_from_this below needs a session owned by a shared_ptr, as create() returns.
  if (running_.exchange(true)) return;
  CameraSystem::shared().sessionStarted(shared_from_this());
  std::shared_ptr<CaptureDeviceInput> input;
  {
    std::lock_guard lock(mutex_);
    input = input_;
  }
  if (!input || next_ > 0) return;  // the first frame comes once per session
  const CameraSpec& spec = input->device()->spec();
  if (spec.firstFrame == CameraSpec::FirstFrame::AtOnce) {
    // Runs on the calling thread, so the delegate has had the first frame by the time startRunning
    // returns.
    makeFrame();
  } else if (spec.firstFrame == CameraSpec::FirstFrame::Late && !late_.joinable()) {
    const int delay = spec.firstFrameDelayMs;
    late_ = std::thread([this, delay] {
      std::unique_lock lock(lateMutex_);
      // The wait returns true when a stop was requested, and then no frame is made; it returns
      // false when the delay has passed.
      if (lateCv_.wait_for(lock, std::chrono::milliseconds(delay), [this] { return lateStop_; })) return;
      // Released before the frame is made, because the delegate may call stopRunning, which locks
      // lateMutex_ itself.
      lock.unlock();
      makeFrame();
    });
  }
}

void CaptureSession::stopRunning() {
  MediaJournal::record("CaptureSession.stopRunning");
  {
    std::lock_guard lock(lateMutex_);
    lateStop_ = true;
  }
  lateCv_.notify_all();
  // A thread cannot join itself, so the join is skipped when the stop comes from the late thread,
  // for example from a delegate it calls. In that case the destructor joins it. Otherwise a late
  // frame already under way is finished before running_ is cleared.
  if (late_.joinable() && late_.get_id() != std::this_thread::get_id()) late_.join();
  running_ = false;
  CameraSystem::shared().sessionStopped(this);
}

void CaptureSession::pumpFrames(int n) {
  // running_ is checked before each frame, so a delegate that stops the session also ends the loop
  // early.
  for (int i = 0; i < n && running_; ++i) makeFrame();
}

// --- camera system --------------------------------------------------------------------

CameraSystem& CameraSystem::shared() {
  // Allocated once and never deleted, so sessions that stop during process exit still find it.
  static CameraSystem* s = new CameraSystem;
  return *s;
}

// The caller must hold mutex_. The back camera comes first, which makes it the one defaultDevice
// returns.
void CameraSystem::ensureDefaults() {
  if (initialised_) return;
  initialised_ = true;
  CameraSpec back;
  back.name = "Back Camera";
  back.position = CameraPosition::Back;
  CameraSpec front;
  front.name = "Front Camera";
  front.position = CameraPosition::Front;
  devices_ = {std::make_shared<CaptureDevice>(back), std::make_shared<CaptureDevice>(front)};
}

void CameraSystem::setDevices(std::vector<CameraSpec> cameras) {
  std::lock_guard lock(mutex_);
  // Marks the list as set even when it is empty, so a system without cameras stays that way and
  // does not get the default pair.
  initialised_ = true;
  devices_.clear();
  for (auto& c : cameras) devices_.push_back(std::make_shared<CaptureDevice>(std::move(c)));
}

std::vector<std::shared_ptr<CaptureDevice>> CameraSystem::devices() const {
  std::lock_guard lock(mutex_);
  // The default cameras are created on first use, under the lock just taken, which is why a const
  // method has to change the object.
  const_cast<CameraSystem*>(this)->ensureDefaults();
  return devices_;
}

std::shared_ptr<CaptureDevice> CameraSystem::defaultDevice() const {
  // Goes through devices(), which locks, so this method must not hold the non-recursive mutex_
  // itself.
  auto all = devices();
  return all.empty() ? nullptr : all.front();
}

void CameraSystem::setRefusedSessionPresets(std::set<std::string> presets) {
  std::lock_guard lock(mutex_);
  refusedPresets_ = std::move(presets);
}

void CameraSystem::setRefusedPixelFormats(std::set<std::uint32_t> formats) {
  std::lock_guard lock(mutex_);
  refusedFormats_ = std::move(formats);
}

bool CameraSystem::sessionRefuses(const std::string& preset) const {
  std::lock_guard lock(mutex_);
  return refusedPresets_.count(preset) > 0;
}

bool CameraSystem::outputRefuses(std::uint32_t format) const {
  std::lock_guard lock(mutex_);
  return refusedFormats_.count(format) > 0;
}

std::vector<std::shared_ptr<CaptureSession>> CameraSystem::runningSessions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<CaptureSession>> out;
  for (auto& w : running_)
    if (auto s = w.lock()) out.push_back(s);
  return out;
}

void CameraSystem::sessionStarted(const std::shared_ptr<CaptureSession>& session) {
  std::lock_guard lock(mutex_);
  running_.push_back(session);
}

void CameraSystem::sessionStopped(const CaptureSession* session) {
  std::lock_guard lock(mutex_);
  running_.erase(std::remove_if(running_.begin(), running_.end(),
                                [&](const std::weak_ptr<CaptureSession>& w) {
                                  auto s = w.lock();
                                  // Also removes entries of sessions that were destroyed without
                                  // being stopped. A session that is not listed changes nothing,
                                  // so stopping twice is harmless here.
                                  return !s || s.get() == session;
                                }),
                 running_.end());
}

void CameraSystem::reset() {
  std::lock_guard lock(mutex_);
  // The next call of devices() builds new default cameras. Inputs made earlier keep their old
  // device objects through shared ownership.
  initialised_ = false;
  devices_.clear();
  refusedPresets_.clear();
  refusedFormats_.clear();
  // Only forgets the sessions; it does not stop them, and their own running_ flags stay as they
  // are.
  running_.clear();
  setDeviceOrientation(DeviceOrientation::Portrait);
}

}  // namespace plat
