// Scanner for H.264 NAL units in an Annex B byte stream (start codes
// 00 00 01 and 00 00 00 01). Every function reads only inside [buf, buf+len).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int H264_NAL_IDR = 5;
constexpr int H264_NAL_SPS = 7;
constexpr int H264_NAL_PPS = 8;

struct H264NalUnit {
  int type = 0;              // first byte & 0x1F
  size_t offset = 0;         // offset of the unit's first byte (after its start code)
  size_t length = 0;         // bytes of the unit, start code excluded
  const uint8_t* rest = nullptr;  // next start code, or nullptr at the end
  size_t restLength = 0;
};

// Finds the first NAL unit of the buffer. 1 and the unit, or 0 when the
// buffer holds none (4 bytes or less, no start code, fewer than 5 bytes after it).
int h264NextNalUnit(const uint8_t* buf, size_t len, H264NalUnit* unit);

// 1 when the buffer holds a NAL unit of that type.
int h264ContainsNalType(int nalType, const uint8_t* buf, size_t len);

// Copies the first unit of that type (without its start code) into dst and
// sets *outLength. 0 when there is none or it does not fit into capacity.
int h264ExtractNalUnit(int nalType, const uint8_t* buf, size_t len, uint8_t* dst, size_t capacity,
                       size_t* outLength);
