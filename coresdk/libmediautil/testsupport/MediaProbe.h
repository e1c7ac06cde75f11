// Reads written media files back with the ffprobe and ffmpeg tools (Debian's
// "ffmpeg" package): streams and format as JSON, packet times, a clean
// decode, decoded pictures and PCM. A missing tool fails the test with a
// clear message.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/foundation/testsupport/temp_dir.h"
#include "coresdk/libmediautil/MediaUtil.h"

namespace mediaprobe {

// Output of a shell command (stdout; stderr too when withStderr).
inline std::string Run(const std::string& command, bool withStderr = false, int* status = nullptr) {
  const std::string full = command + (withStderr ? " 2>&1" : " 2>/dev/null");
  std::string out;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// True when ffprobe and ffmpeg run; otherwise the test is failed with a message.
inline bool ToolsPresent() {
  int a = -1, b = -1;
  Run("ffprobe -version", false, &a);
  Run("ffmpeg -version", false, &b);
  if (a != 0 || b != 0) {
    ADD_FAILURE() << "ffprobe/ffmpeg not found: install Debian's 'ffmpeg' package (scripts/install-deps.sh)";
    return false;
  }
  return true;
}

struct Stream {
  std::string type;   // "video" or "audio"
  std::string codec;  // codec_name
  int width = 0, height = 0;
  int sampleRate = 0, channels = 0;
  double duration = -1;
  long packets = -1;
};

struct Probe {
  bool ok = false;
  std::string formatName;
  double duration = -1;
  std::vector<Stream> streams;
  const Stream* Find(const std::string& type) const {
    for (const Stream& s : streams) {
      if (s.type == type) return &s;
    }
    return nullptr;
  }
  size_t Count(const std::string& type) const {
    size_t n = 0;
    for (const Stream& s : streams) n += (s.type == type);
    return n;
  }
};

inline double Number(const Json::Value& v) {
  if (v.isString()) return std::atof(v.asCString());
  if (v.isNumeric()) return v.asDouble();
  return -1;
}

// ffprobe -show_streams -show_format (JSON), packets counted.
inline Probe ProbeFile(const std::string& path) {
  Probe probe;
  int status = -1;
  const std::string json =
      Run("ffprobe -v error -count_packets -show_streams -show_format -of json " + Quote(path), false, &status);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (status != 0 || !reader->parse(json.data(), json.data() + json.size(), &root, &errors)) return probe;
  probe.ok = true;
  probe.formatName = root["format"]["format_name"].asString();
  probe.duration = Number(root["format"]["duration"]);
  for (const Json::Value& s : root["streams"]) {
    Stream st;
    st.type = s["codec_type"].asString();
    st.codec = s["codec_name"].asString();
    st.width = s["width"].asInt();
    st.height = s["height"].asInt();
    st.sampleRate = static_cast<int>(Number(s["sample_rate"]));
    st.channels = s["channels"].asInt();
    st.duration = Number(s["duration"]);
    st.packets = static_cast<long>(Number(s["nb_read_packets"]));
    probe.streams.push_back(st);
  }
  return probe;
}

// Presentation times (s) of the packets of one stream kind ("v" or "a").
inline std::vector<double> PacketTimes(const std::string& path, const std::string& kind) {
  std::vector<double> out;
  const std::string json = Run("ffprobe -v error -select_streams " + kind +
                               " -show_entries packet=pts_time -of json " + Quote(path));
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) return out;
  for (const Json::Value& p : root["packets"]) out.push_back(Number(p["pts_time"]));
  return out;
}

// What `ffmpeg -v error -i FILE -f null -` prints (empty for a clean decode).
inline std::string DecodeErrors(const std::string& path) {
  int status = -1;
  std::string out = Run("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null -", true, &status);
  if (status != 0 && out.empty()) out = "ffmpeg exited with status " + std::to_string(status);
  return out;
}

// ffprobe reads the file and ffmpeg decodes it without a message.
inline void ExpectReadable(const std::string& path) {
  EXPECT_TRUE(ProbeFile(path).ok) << "ffprobe cannot read " << path;
  EXPECT_EQ(DecodeErrors(path), "") << path;
}

// The luma plane of the decoded picture with the given index.
inline std::vector<uint8_t> DecodedLuma(const std::string& path, int index) {
  const std::string s = Run("ffmpeg -nostdin -v error -i " + Quote(path) + " -vf " +
                            Quote("select=eq(n\\," + std::to_string(index) + ")") +
                            " -frames:v 1 -f rawvideo -pix_fmt gray -");
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The decoded audio as mono 16-bit PCM at the given rate (or both channels
// interleaved with stereo).
inline std::vector<int16_t> DecodedPcm(const std::string& path, int rate, bool stereo = false) {
  const std::string s = Run("ffmpeg -nostdin -v error -i " + Quote(path) + " -vn -f s16le -ac " +
                            (stereo ? "2" : "1") + " -ar " + std::to_string(rate) + " -");
  std::vector<int16_t> pcm(s.size() / 2);
  if (!pcm.empty()) std::memcpy(pcm.data(), s.data(), pcm.size() * 2);
  return pcm;
}

using TempDir = plat::test::TempDir;

// A TCP port nothing listens on right now (127.0.0.1).
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// An RTMP listener on loopback (libavformat, "listen" 1) that takes one
// stream and notes its codecs, sample rate and packet count.
class RtmpListener {
 public:
  RtmpListener() : port_(FreeLoopbackPort()) {
    url_ = "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/key";
    thread_ = std::thread([this] { Run(); });
    while (!started_) std::this_thread::yield();
  }
  ~RtmpListener() { Join(); }
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string videoCodec, audioCodec;
  int sampleRate = 0;
  int packets = 0;

 private:
  void Run() {
    AVFormatContext* in = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "listen", "1", 0);
    av_dict_set(&opts, "timeout", "10", 0);
    started_ = true;
    if (avformat_open_input(&in, url_.c_str(), nullptr, &opts) == 0) {
      if (avformat_find_stream_info(in, nullptr) >= 0) {
        for (unsigned i = 0; i < in->nb_streams; ++i) {
          const AVCodecParameters* par = in->streams[i]->codecpar;
          if (par->codec_type == AVMEDIA_TYPE_VIDEO) videoCodec = avcodec_get_name(par->codec_id);
          if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            audioCodec = avcodec_get_name(par->codec_id);
            sampleRate = par->sample_rate;
          }
        }
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(in, pkt) >= 0) {
          ++packets;
          av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
      }
      avformat_close_input(&in);
    }
    av_dict_free(&opts);
  }
  int port_;
  std::string url_;
  std::atomic<bool> started_{false};
  std::thread thread_;
};

// A test of the recording library: FFmpeg logs errors only, the media-util module is set
// up for the test and released after it, and the probe tools are there.
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_ERROR);
    DOMU_Init(0);
    ASSERT_TRUE(ToolsPresent());
  }
  void TearDown() override { DOMU_Release(); }
};

}  // namespace mediaprobe
