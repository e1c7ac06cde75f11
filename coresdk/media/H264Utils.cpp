/*
 * Walks an Annex B buffer one NAL unit at a time. Each scan returns a unit and a pointer to the
 * next start code, and the type search feeds that remainder back in until it finds a match or runs
 * out. The contains and extract calls share this search and keep no state.
 */
#include "coresdk/media/H264Utils.h"

#include <cstring>

namespace {

// Size of a start code at p (3 or 4), 0 when none; needs four readable bytes.
size_t StartCodeAt(const uint8_t* p) {
  if (p[0] != 0 || p[1] != 0) return 0;
  if (p[2] == 1) return 3;
  if (p[2] == 0 && p[3] == 1) return 4;
  return 0;
}

}  // namespace

int h264NextNalUnit(const uint8_t* buf, size_t len, H264NalUnit* unit) {
  if (!buf || !unit || len <= 4) return 0;
  size_t start = 0;
  size_t codeLen = 0;
  for (size_t i = 0; i + 4 <= len; ++i) {
    codeLen = StartCodeAt(buf + i);
    if (codeLen) {
      start = i + codeLen;
      break;
    }
  }
  // start never exceeds len, so the subtraction cannot wrap.
  if (!codeLen || len - start < 5) return 0;

  size_t end = len;
  size_t p = start;
  while (p + 4 <= len) {
    if (StartCodeAt(buf + p)) {
      end = p;
      break;
    }
    // A fourth byte of 2 or more cannot belong to a start code beginning at p+1, p+2 or p+3, so
    // all four bytes can be skipped.
    p += buf[p + 3] >= 2 ? 4 : 1;
  }
  unit->type = buf[start] & 0x1F;
  unit->offset = start;
  unit->length = end - start;
  unit->rest = end < len ? buf + end : nullptr;
  unit->restLength = len - end;
  return 1;
}

namespace {

bool FindUnit(int nalType, const uint8_t* buf, size_t len, H264NalUnit* found) {
  const uint8_t* p = buf;
  size_t left = len;
  H264NalUnit unit;
  while (p && h264NextNalUnit(p, left, &unit)) {
    // Offsets are relative to p, so a match is rebased to buf.
    if (unit.type == nalType) {
      unit.offset += static_cast<size_t>(p - buf);
      *found = unit;
      return true;
    }
    p = unit.rest;
    left = unit.restLength;
  }
  return false;
}

}  // namespace

int h264ContainsNalType(int nalType, const uint8_t* buf, size_t len) {
  H264NalUnit unit;
  return FindUnit(nalType, buf, len, &unit) ? 1 : 0;
}

int h264ExtractNalUnit(int nalType, const uint8_t* buf, size_t len, uint8_t* dst, size_t capacity,
                       size_t* outLength) {
  H264NalUnit unit;
  if (!dst || !outLength || !FindUnit(nalType, buf, len, &unit)) return 0;
  if (unit.length > capacity) return 0;
  std::memcpy(dst, buf + unit.offset, unit.length);
  *outLength = unit.length;
  return 1;
}
