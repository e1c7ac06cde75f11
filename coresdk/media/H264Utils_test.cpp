/*
 * Tests the NAL scanner on a small hand-built stream, on cut-off buffers and on pseudo-random
 * bytes. The first tests check exact types, offsets, lengths and copied bytes. The later ones walk
 * damaged input and check that the reported units stay inside the buffer and that the walk ends.
 */
#include "coresdk/media/H264Utils.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

const Bytes kSps = {0x67, 0x42, 0x00, 0x1e, 0x95, 0xa0, 0x50};
const Bytes kPps = {0x68, 0xce, 0x38, 0x80, 0x11};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x02, 0x01};  // holds 00 .. bytes but no start code

// Start codes sit at 0, 11 and 19, so the SPS begins at 4, the PPS at 14 and the IDR at 23, for 31
// bytes in total.
Bytes Stream() {
  Bytes s;
  Append(s, {0, 0, 0, 1});
  Append(s, kSps);
  Append(s, {0, 0, 1});
  Append(s, kPps);
  Append(s, {0, 0, 0, 1});
  Append(s, kIdr);
  return s;
}

}  // namespace

TEST(H264Scan, WalksUnitsWithThreeAndFourByteStartCodes) {
  const Bytes s = Stream();
  struct Expect {
    int type;
    size_t offset, length;
  };
  // Offsets count from the pointer passed to each call, not from the stream start: the PPS has
  // offset 3 because its scan begins at its own start code.
  const Expect expect[] = {{7, 4, kSps.size()}, {8, 3, kPps.size()}, {5, 4, kIdr.size()}};
  const uint8_t* p = s.data();
  size_t left = s.size();
  for (const Expect& e : expect) {
    H264NalUnit unit;
    ASSERT_EQ(h264NextNalUnit(p, left, &unit), 1);
    EXPECT_EQ(unit.type, e.type);
    EXPECT_EQ(unit.offset, e.offset);
    EXPECT_EQ(unit.length, e.length);
    p = unit.rest;
    left = unit.restLength;
  }
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(left, 0u);
}

TEST(H264Scan, ContainsAndExtract) {
  const Bytes s = Stream();
  EXPECT_EQ(h264ContainsNalType(5, s.data(), s.size()), 1);
  EXPECT_EQ(h264ContainsNalType(7, s.data(), s.size()), 1);
  EXPECT_EQ(h264ContainsNalType(1, s.data(), s.size()), 0);

  Bytes out(64, 0xAA);
  size_t len = 0;
  ASSERT_EQ(h264ExtractNalUnit(8, s.data(), s.size(), out.data(), out.size(), &len), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), kPps);
  ASSERT_EQ(h264ExtractNalUnit(5, s.data(), s.size(), out.data(), out.size(), &len), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), kIdr);
  // A destination that is too small gets nothing written.
  Bytes small(4, 0xAA);
  // The SPS has 7 bytes and the room is 4, so the call returns before copying.
  EXPECT_EQ(h264ExtractNalUnit(7, s.data(), s.size(), small.data(), small.size(), &len), 0);
  EXPECT_EQ(small, Bytes(4, 0xAA));
}

TEST(H264Scan, ShortAndTruncatedBuffers) {
  const Bytes tiny = {0, 0, 1, 0x65};
  H264NalUnit unit;
  EXPECT_EQ(h264NextNalUnit(tiny.data(), tiny.size(), &unit), 0);
  EXPECT_EQ(h264ContainsNalType(5, tiny.data(), tiny.size()), 0);
  // Fewer than 5 bytes after the start code.
  const Bytes shortUnit = {0, 0, 0, 1, 0x65, 1, 2, 3};
  // Eight bytes minus a 4-byte start code leave 4, one below the minimum; the next case adds that
  // byte.
  EXPECT_EQ(h264NextNalUnit(shortUnit.data(), shortUnit.size(), &unit), 0);
  const Bytes fiveBytes = {0, 0, 0, 1, 0x65, 1, 2, 3, 4};
  ASSERT_EQ(h264NextNalUnit(fiveBytes.data(), fiveBytes.size(), &unit), 1);
  EXPECT_EQ(unit.length, 5u);
  // No start code at all.
  const Bytes noCode = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(h264NextNalUnit(noCode.data(), noCode.size(), &unit), 0);
  EXPECT_EQ(h264NextNalUnit(nullptr, 100, &unit), 0);

  // Every truncation of the stream scans without reading past its end
  // (the sanitizer build catches any overrun of the copy).
  const Bytes s = Stream();
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    Bytes part(s.begin(), s.begin() + static_cast<long>(cut));
    // Without spare capacity the allocation can end at the last byte, where an overrun becomes
    // visible.
    part.shrink_to_fit();
    h264ContainsNalType(5, part.data(), part.size());
    Bytes out(16);
    size_t len = 0;
    if (h264ExtractNalUnit(5, part.data(), part.size(), out.data(), out.size(), &len)) {
      EXPECT_LE(len, part.size());
    }
  }
  // The IDR slice is found only when at least five of its bytes remain.
  const size_t idrStart = s.size() - kIdr.size();
  // With 27 bytes the last start code is still complete but only 4 bytes follow it; with 28 the
  // unit counts.
  EXPECT_EQ(h264ContainsNalType(5, s.data(), idrStart + 4), 0);
  EXPECT_EQ(h264ContainsNalType(5, s.data(), idrStart + 5), 1);
}

TEST(H264Scan, RandomBuffersStayInBounds) {
  // Byte soup rich in zeros and ones, so that start codes turn up often.
  uint32_t seed = 12345;
  // The fixed seed gives the same buffers on every run, so a failure can be repeated.
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  for (int round = 0; round < 2000; ++round) {
    Bytes buf(next() % 64);
    for (auto& b : buf) {
      const uint32_t r = next() % 8;
      // Half of the bytes become 0 and a quarter 1; the rest take a random value.
      b = r < 4 ? 0 : r < 6 ? 1 : static_cast<uint8_t>(next());
    }
    buf.shrink_to_fit();
    const uint8_t* p = buf.data();
    size_t left = buf.size();
    H264NalUnit unit;
    int units = 0;
    while (p && h264NextNalUnit(p, left, &unit)) {
      ASSERT_LE(unit.offset + unit.length, left);
      // The remainder must shrink on each step, otherwise the walk would never end.
      ASSERT_LT(unit.restLength, left);
      p = unit.rest;
      left = unit.restLength;
      ASSERT_LT(++units, 64);
    }
    // Buffers hold at most 63 bytes, so a unit always fits here.
    uint8_t out[64];
    size_t len = 0;
    // 0 to 31 covers every value the five-bit type mask can give.
    for (int type = 0; type < 32; ++type) {
      if (h264ExtractNalUnit(type, buf.data(), buf.size(), out, sizeof(out), &len)) {
        ASSERT_LE(len, buf.size());
      }
    }
  }
}
