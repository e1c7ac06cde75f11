// Synthetic signals and measures shared by the codec round-trip tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coresdk/libmediautil/MediaUtil.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// A smooth picture that moves with t: I420, tightly packed.
inline Bytes MovingGradient(int w, int h, int t) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  Bytes pic(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
  uint8_t* y = pic.data();
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const double value = 128 + 70 * std::sin((c + 3.0 * t) / 23.0) * std::cos((r + 1.5 * t) / 17.0) + 0.1 * c;
      y[r * w + c] = static_cast<uint8_t>(std::clamp(value, 16.0, 235.0));
    }
  }
  for (int r = 0; r < ch; ++r) {
    for (int c = 0; c < cw; ++c) {
      u[r * cw + c] = static_cast<uint8_t>(128 + 40 * std::sin((c + t) / 19.0));
      v[r * cw + c] = static_cast<uint8_t>(128 + 40 * std::cos((r - t) / 13.0));
    }
  }
  return pic;
}

inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

inline double MeanOf(const uint8_t* p, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return n ? s / double(n) : 0;
}

// A sine of the given frequency, interleaved over the channels.
inline Samples Sine(double hz, int rate, int channels, int frames, double amplitude) {
  Samples s(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    for (int c = 0; c < channels; ++c) s[static_cast<size_t>(i) * channels + c] = v;
  }
  return s;
}

// A voiced, speech-like signal: a 140 Hz fundamental and its harmonics with
// falling amplitudes under a slow swell.
inline Samples Voiced(int rate, int frames) {
  Samples s(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    double v = 0;
    for (int k = 1; k <= 12 && 140.0 * k < rate / 2.0; ++k) v += std::sin(2 * M_PI * 140.0 * k * t + k) / k;
    const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 2.0 * t);
    s[static_cast<size_t>(i)] = static_cast<int16_t>(std::clamp(5000.0 * swell * v, -32000.0, 32000.0));
  }
  return s;
}

inline Samples FromBytes(const Bytes& b) {
  Samples s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

inline const uint8_t* AsBytes(const Samples& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

inline double Rms(const int16_t* p, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += double(p[i]) * p[i];
  return n ? std::sqrt(s / double(n)) : 0;
}

// Best alignment of out against ref (out lags by delay samples), with the
// normalised correlation there, searched over a window of ref.
struct Alignment {
  int delay = 0;
  double correlation = 0;
};

inline Alignment Align(const Samples& ref, const Samples& out, int maxDelay, size_t from, size_t length) {
  Alignment best;
  for (int d = 0; d <= maxDelay; ++d) {
    if (from + length + static_cast<size_t>(d) > out.size() || from + length > ref.size()) break;
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < from + length; ++i) {
      const double x = ref[i];
      const double y = out[i + static_cast<size_t>(d)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double c = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
    if (c > best.correlation) best = {d, c};
  }
  return best;
}

// Signal-to-noise ratio of out (delayed by delay samples) against ref.
inline double Snr(const Samples& ref, const Samples& out, int delay, size_t from, size_t length) {
  double sig = 0, noise = 0;
  for (size_t i = from; i < from + length && i + static_cast<size_t>(delay) < out.size() && i < ref.size(); ++i) {
    const double x = ref[i];
    const double e = x - out[i + static_cast<size_t>(delay)];
    sig += x * x;
    noise += e * e;
  }
  if (noise == 0) return 99.0;
  return 10 * std::log10(sig / noise);
}

// Runs PCM through an audio encoder context in chunks and decodes every packet;
// packets and the decoded PCM are returned.
struct AudioRoundTrip {
  std::vector<Bytes> packets;
  Samples decoded;
  std::vector<uint32_t> decodedLengths;
  int decodeFailures = 0;
};

inline AudioRoundTrip RunAudio(int32_t enc, int32_t dec, const Samples& pcm, size_t chunkBytes) {
  AudioRoundTrip rt;
  const uint8_t* data = AsBytes(pcm);
  const size_t total = pcm.size() * 2;
  std::vector<Bytes> buffers(4, Bytes(8192));
  for (size_t at = 0; at < total; at += chunkBytes) {
    const size_t n = std::min(chunkBytes, total - at);
    DOMU_PCM_RECORD in{const_cast<uint8_t*>(data + at), static_cast<uint32_t>(n)};
    DOMU_FRAME_RECORD outs[4];
    for (int i = 0; i < 4; ++i) outs[i] = DOMU_FRAME_RECORD{buffers[i].data(), 8192, 0};
    uint32_t count = 4;
    DOMU_AudioEncode(enc, &in, outs, &count);
    for (uint32_t i = 0; i < count; ++i) {
      Bytes packet(buffers[i].begin(), buffers[i].begin() + outs[i].dwSize);
      rt.packets.push_back(packet);
      if (dec <= 0 || packet.empty()) continue;
      Bytes pcmOut(65536);
      DOMU_FRAME_RECORD pin{packet.data(), static_cast<uint32_t>(packet.size()), 0};
      DOMU_PCM_RECORD pout{pcmOut.data(), static_cast<uint32_t>(pcmOut.size())};
      uint32_t got = 0;
      if (DOMU_AudioDecode(dec, &pin, &pout, &got) == 1) {
        rt.decodedLengths.push_back(pout.dwLength);
        const Samples s = FromBytes(Bytes(pcmOut.begin(), pcmOut.begin() + pout.dwLength));
        rt.decoded.insert(rt.decoded.end(), s.begin(), s.end());
      } else {
        ++rt.decodeFailures;
      }
    }
  }
  return rt;
}

// Every other sample of an interleaved stereo signal (the left channel).
inline Samples Left(const Samples& stereo) {
  Samples m(stereo.size() / 2);
  for (size_t i = 0; i < m.size(); ++i) m[i] = stereo[2 * i];
  return m;
}

// Power of one frequency over a window (Goertzel).
inline double PowerAt(const Samples& s, size_t from, size_t length, double hz, int rate) {
  const double w = 2 * M_PI * hz / rate;
  const double k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < from + length && i < s.size(); ++i) {
    const double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// How far the harmonics of the voiced signal stand above the gaps between
// them, in dB: a speech codec keeps the pitch structure even where it does
// not keep the waveform.
inline double HarmonicContrast(const Samples& s, size_t from, size_t length, int rate) {
  double on = 0, off = 0;
  for (int k = 1; k <= 8; ++k) {
    on += PowerAt(s, from, length, 140.0 * k, rate);
    off += PowerAt(s, from, length, 140.0 * k + 70.0, rate);
  }
  return 10 * std::log10(on / std::max(off, 1e-9));
}

}  // namespace codectest
