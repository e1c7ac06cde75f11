/*
 * Checks the Base64 encoder in three ways: a table of exact texts through Base64EncodeEx, a sweep
 * over sizes and all four flag values through Base64Encode, and the refusals. The sweep ties
 * together the required length, the written length and the bytes beyond it.
 */
#include "keyboard/CryptoKernel/Src/Base64Utility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyboard/CryptoKernel/Src/KernelDefs.h"

namespace {

std::string Encode(const std::vector<unsigned char>& in, int32_t flags, int32_t* rc) {
  char* text = nullptr;
  int32_t length = 0;
  *rc = Base64EncodeEx(in.data(), static_cast<int32_t>(in.size()), &text, &length, flags);
  if (*rc != KERNEL_OK) return "<none>";
  std::string out(text, static_cast<size_t>(length));
  // std::string(text) stops at the first NUL, so equal sizes prove that the terminator sits right
  // at the reported length.
  EXPECT_EQ(out.size(), std::string(text).size());
  CryptoKernelFreeText(text);
  return out;
}

std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string A(size_t n) { return std::string(n, 'A'); }

TEST(Base64, FlagsAndLineRuleTable) {
  const std::string crlf = "\r\n";
  struct Case {
    std::vector<unsigned char> in;
    int32_t flags;
    std::string out;
  } cases[] = {
      {Bytes("f"), 0, "Zg=="},
      {Bytes("fo"), 0, "Zm8="},
      {Bytes("foo"), 0, "Zm9v"},
      {Bytes("foobar"), 0, "Zm9vYmFy"},
      {Bytes("f"), BASE64_FLAG_NOPAD, "Zg"},
      {Bytes("fo"), BASE64_FLAG_NOPAD, "Zm8"},
      {Bytes("fooba"), BASE64_FLAG_NOCRLF, "Zm9vYmE="},
      {std::vector<unsigned char>{0xfb, 0xff}, 0, "+/8="},
      // A complete 57-byte line ends with CR LF; a partial last line does not.
      {std::vector<unsigned char>(56, 0), 0, A(75) + "="},
      {std::vector<unsigned char>(57, 0), 0, A(76) + crlf},
      {std::vector<unsigned char>(58, 0), 0, A(76) + crlf + "AA=="},
      {std::vector<unsigned char>(58, 0), BASE64_FLAG_NOPAD, A(76) + crlf + "AA"},
      {std::vector<unsigned char>(114, 0), 0, A(76) + crlf + A(76) + crlf},
      {std::vector<unsigned char>(60, 0), 0, A(76) + crlf + A(4)},
      {std::vector<unsigned char>(57, 0), BASE64_FLAG_NOCRLF, A(76)},
      {std::vector<unsigned char>(128, 0), BASE64_FLAG_NOCRLF, A(171) + "="},
  };
  for (const auto& tc : cases) {
    int32_t rc = 0;
    EXPECT_EQ(Encode(tc.in, tc.flags, &rc), tc.out) << tc.in.size() << " bytes, flags " << tc.flags;
    EXPECT_EQ(rc, KERNEL_OK);
  }
  int32_t rc = 0;
  // 3 sets both flags, which Base64EncodeEx refuses, while the sweep below shows that Base64Encode
  // takes it.
  Encode(Bytes("abc"), 3, &rc);
  EXPECT_EQ(rc, KERNEL_ERR_INVALID_PARAMETER);
  Encode({}, 0, &rc);
  EXPECT_EQ(rc, KERNEL_ERR_BASE64);
  Encode({}, BASE64_FLAG_NOCRLF, &rc);
  EXPECT_EQ(rc, KERNEL_ERR_BASE64);
}

TEST(Base64, RequiredLengthBoundsEveryOutput) {
  // 128 * 4 / 3 = 170, plus 128 % 3 = 2 gives 172; the last line's 20 characters are already a
  // multiple of 4.
  EXPECT_EQ(Base64EncodeGetRequiredLength(128, BASE64_FLAG_NOCRLF), 172);
  std::vector<unsigned char> data(1200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
  for (int32_t flags = 0; flags <= 3; ++flags) {
    for (int32_t n = 1; n <= 1200; ++n) {
      int32_t required = Base64EncodeGetRequiredLength(n, flags);
      // '#' is not a Base64 character, so a write past the reported length, into the 8 spare bytes
      // too, is noticed.
      std::vector<char> out(static_cast<size_t>(required) + 8, '#');
      int32_t length = required;
      ASSERT_EQ(Base64Encode(data.data(), n, out.data(), &length, flags), 1) << n << " " << flags;
      ASSERT_LE(length, required);
      for (size_t i = static_cast<size_t>(length); i < out.size(); ++i) ASSERT_EQ(out[i], '#') << n;
      // Characters of the full groups: 4 per 3 bytes, CR LF after each 76.
      int32_t lines = n / 57;
      // For n = 58 with padding off: 19 * 4 + 2 = 78, plus 2 for one line break is 80.
      int32_t expected = (n / 3) * 4 + (n % 3 ? ((flags & 1) ? n % 3 + 1 : 4) : 0);
      if (!(flags & 2)) expected += lines * 2;
      ASSERT_EQ(length, expected) << n << " " << flags;
    }
  }
}

TEST(Base64, EncoderRefusesShortBuffersAndMissingPointers) {
  std::vector<unsigned char> data(10, 1);
  char out[64];
  // The bound for 10 bytes is 18, so 17 is refused although the text itself takes 16 characters:
  // the caller must provide the bound.
  int32_t length = Base64EncodeGetRequiredLength(10, 0) - 1;
  EXPECT_EQ(Base64Encode(data.data(), 10, out, &length, 0), 0);
  // A refused call leaves length unchanged, so 64 still holds for the next one.
  length = sizeof out;
  EXPECT_EQ(Base64Encode(nullptr, 10, out, &length, 0), 0);
  EXPECT_EQ(Base64Encode(data.data(), 10, nullptr, &length, 0), 0);
  EXPECT_EQ(Base64Encode(data.data(), 10, out, nullptr, 0), 0);
  EXPECT_EQ(Base64EncodeGetRequiredLength(-1, 0), -1);
  EXPECT_EQ(Base64EncodeGetRequiredLength(INT32_MAX, 0), -1);
}

}  // namespace
