// Test pictures holding codes: a QR code made with libqrencode and an EAN-13 bar code
// drawn from its encoding table, each placed on a white frame.
#pragma once

#include <qrencode.h>

#include <optional>
#include <string>

#include "platform/graphics/picture.h"

namespace plat::codes {

// A white frame with the bytes as a QR code (modules of `module` pixels, a quiet zone of
// four modules) whose top left corner is at (x, y).
inline std::optional<Picture> qrFrame(const std::string& bytes, int frameWidth, int frameHeight, int x, int y,
                                      int module = 6) {
  auto frame = Picture::make(frameWidth, frameHeight, 0xFFFFFFFFu);
  if (!frame) return std::nullopt;
  QRcode* code = QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   0, QR_ECLEVEL_M);
  if (!code) return std::nullopt;
  const int quiet = 4 * module;
  for (int r = 0; r < code->width; ++r)
    for (int c = 0; c < code->width; ++c) {
      if (!(code->data[r * code->width + c] & 1)) continue;
      for (int dy = 0; dy < module; ++dy)
        for (int dx = 0; dx < module; ++dx)
          frame->setPixel(x + quiet + c * module + dx, y + quiet + r * module + dy, 0xFF000000u);
    }
  QRcode_free(code);
  return frame;
}

// The 13 digits of an EAN-13 code for 12 digits (the check digit appended).
inline std::string ean13WithCheck(const std::string& twelve) {
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (twelve[i] - '0') * (i % 2 ? 3 : 1);
  return twelve + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// A white frame with the EAN-13 code of the 13 digits, bars of `module` pixels, at (x, y).
inline std::optional<Picture> ean13Frame(const std::string& digits, int frameWidth, int frameHeight, int x, int y,
                                         int module = 3, int barHeight = 120) {
  static const char* L[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                              "0110001", "0101111", "0111011", "0110111", "0001011"};
  static const char* G[10] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                              "0111001", "0000101", "0010001", "0001001", "0010111"};
  static const char* R[10] = {"1110010", "1100110", "1101100", "1000010", "1011100",
                              "1001110", "1010000", "1000100", "1001000", "1110100"};
  static const char* parity[10] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                   "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
  if (digits.size() != 13) return std::nullopt;
  std::string bits = "101";
  const int first = digits[0] - '0';
  for (int i = 1; i <= 6; ++i) bits += (parity[first][i - 1] == 'L' ? L : G)[digits[i] - '0'];
  bits += "01010";
  for (int i = 7; i <= 12; ++i) bits += R[digits[i] - '0'];
  bits += "101";
  auto frame = Picture::make(frameWidth, frameHeight, 0xFFFFFFFFu);
  if (!frame) return std::nullopt;
  const int quiet = 11 * module;
  for (size_t b = 0; b < bits.size(); ++b) {
    if (bits[b] != '1') continue;
    for (int dy = 0; dy < barHeight; ++dy)
      for (int dx = 0; dx < module; ++dx) frame->setPixel(x + quiet + static_cast<int>(b) * module + dx, y + dy, 0xFF000000u);
  }
  return frame;
}

}  // namespace plat::codes
