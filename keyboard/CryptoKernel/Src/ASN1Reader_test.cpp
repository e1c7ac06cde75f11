// The ASN.1 reader and the SM2 functions built on it.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "keyboard/CryptoKernel/Src/AsymCrypto.h"
#include "keyboard/testsupport/CryptoTestUtil.h"

using kbtest::Bytes;
using kbtest::FromHex;

namespace {

std::unique_ptr<ASN1Node> Decode(const Bytes& in, int32_t* rc) {
  ASN1Node* root = nullptr;
  *rc = DecodeASN1MemoryEx(in.data(), static_cast<int32_t>(in.size()), &root);
  if (*rc != KERNEL_OK) {
    EXPECT_EQ(root, nullptr);
  }
  return std::unique_ptr<ASN1Node>(root);
}

// Each input is decoded from its own heap buffer of exactly its size, so that
// ASan catches a read past the end.
std::unique_ptr<ASN1Node> DecodeExact(const Bytes& in, int32_t* rc) { return Decode(Bytes(in), rc); }

TEST(ASN1Reader, WellFormedTrees) {
  int32_t rc = 0;
  // SEQUENCE { INTEGER 1, SEQUENCE { NULL, OCTET STRING "ab" } }
  auto root = DecodeExact(FromHex("300b020101300605000402616200"), &rc);
  ASSERT_EQ(rc, KERNEL_OK);
  EXPECT_EQ(root->byTag, 0x30);
  EXPECT_EQ(root->nValueLength, 11);
  EXPECT_EQ(root->nTotalLength, 13);
  ASSERT_EQ(root->vetNodes.size(), 2u);
  EXPECT_EQ(root->vetNodes[0]->byTag, 0x02);
  EXPECT_EQ(root->vetNodes[0]->nValueOffset, 4);
  EXPECT_EQ(root->vetNodes[0]->pParent, root.get());
  const ASN1Node& inner = *root->vetNodes[1];
  ASSERT_EQ(inner.vetNodes.size(), 2u);
  EXPECT_EQ(inner.vetNodes[0]->nValueLength, 0);
  EXPECT_EQ(inner.vetNodes[1]->nValueLength, 2);
  EXPECT_EQ(inner.vetNodes[1]->nValueOffset, 11);

  // Long-form length: SEQUENCE of one OCTET STRING of 200 bytes.
  Bytes longForm = FromHex("3081cb0481c8");
  longForm.resize(longForm.size() + 200, 0x5a);
  longForm.resize(203 + 3);
  root = DecodeExact(longForm, &rc);
  ASSERT_EQ(rc, KERNEL_OK);
  EXPECT_EQ(root->nLengthFieldSize, 2);
  ASSERT_EQ(root->vetNodes.size(), 1u);
  EXPECT_EQ(root->vetNodes[0]->nValueLength, 200);
  EXPECT_EQ(root->vetNodes[0]->nLengthFieldSize, 2);

  // Indefinite lengths: constructed parent ended by 00 00, primitive value ended by 00 00.
  root = DecodeExact(FromHex("3080020105020102" "0000"), &rc);
  ASSERT_EQ(rc, KERNEL_OK);
  EXPECT_TRUE(root->bIndefinite);
  EXPECT_EQ(root->nValueLength, 8);
  EXPECT_EQ(root->nTotalLength, 10);
  EXPECT_EQ(root->vetNodes.size(), 2u);
  root = DecodeExact(FromHex("048061626300" "00"), &rc);
  ASSERT_EQ(rc, KERNEL_OK);
  EXPECT_EQ(root->nValueLength, 5);
}

TEST(ASN1Reader, TruncatedAndOversizedInputsAreRefused) {
  const char* bad[] = {
      "30",                // tag without a length byte
      "3005020101",        // SEQUENCE claims 5 bytes, 3 present
      "300402010102",      // a dangling tag inside the parent at the end of the input
      "3003020201",        // child's value runs past the parent and the input
      "3084ffffffff",      // length far beyond the input
      "308500000000010000",  // five length bytes
      "30820100",          // long form, value missing
      "3081",              // long form, length byte missing
      "3080020101",        // indefinite without end of contents
      "30800201",          // indefinite parent, truncated child
      "0480616263",        // indefinite primitive without 00 00
      "30040201010000ff",  // constructed: children fill 3 of 4 declared bytes, then 00 00 as a child... past end
  };
  for (const char* hex : bad) {
    int32_t rc = 0;
    auto root = DecodeExact(FromHex(hex), &rc);
    EXPECT_EQ(rc, KERNEL_ERR_FAILED) << hex;
    EXPECT_EQ(root, nullptr) << hex;
  }
  int32_t rc = 0;
  Bytes one{0x05};
  EXPECT_EQ(Decode(one, &rc), nullptr);
  ASN1Node* node = nullptr;
  EXPECT_EQ(DecodeASN1MemoryEx(nullptr, 4, &node), KERNEL_ERR_FAILED);
  EXPECT_EQ(DecodeASN1MemoryEx(one.data(), 0, &node), KERNEL_ERR_FAILED);
}

TEST(ASN1Reader, LengthFieldReader) {
  Bytes in = FromHex("0481020100");
  int32_t length = 0, field = 0;
  bool indefinite = true;
  EXPECT_EQ(GetASN1ValueLengthEx(in.data(), 4, 1, &length, &field, &indefinite), KERNEL_OK);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(field, 2);
  EXPECT_FALSE(indefinite);
  // Long form whose length byte lies past the last offset.
  EXPECT_EQ(GetASN1ValueLengthEx(in.data(), 1, 1, &length, &field, &indefinite), KERNEL_ERR_FAILED);
  EXPECT_EQ(GetASN1ValueLengthEx(in.data(), 4, 5, &length, &field, &indefinite), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(GetASN1ValueLengthEx(in.data(), 4, -1, &length, &field, &indefinite), KERNEL_ERR_INVALID_PARAMETER);
}

TEST(ASN1Reader, TreeHoldsAtMost255Nodes) {
  // A SEQUENCE of n NULLs is n + 1 nodes.
  auto sequenceOfNulls = [](int n) {
    Bytes value;
    for (int i = 0; i < n; ++i) value.insert(value.end(), {0x05, 0x00});
    Bytes out{0x30, 0x82, static_cast<unsigned char>(value.size() >> 8), static_cast<unsigned char>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  int32_t rc = 0;
  auto root = DecodeExact(sequenceOfNulls(254), &rc);
  ASSERT_EQ(rc, KERNEL_OK);
  EXPECT_EQ(root->vetNodes.size(), 254u);
  root = DecodeExact(sequenceOfNulls(255), &rc);
  EXPECT_EQ(rc, KERNEL_ERR_FAILED);
  // Deep nesting counts too.
  Bytes deep;
  for (int i = 0; i < 300; ++i) deep.insert(deep.begin(), {0x30, 0x80});
  for (int i = 0; i < 300; ++i) deep.insert(deep.end(), {0x00, 0x00});
  root = DecodeExact(deep, &rc);
  EXPECT_EQ(rc, KERNEL_ERR_FAILED);
}

TEST(ASN1Reader, EveryPrefixAndMutationStaysInBounds) {
  // A nested tree with long-form and indefinite lengths.
  Bytes tree = FromHex("3081a0" "3080" "020101" "0480" "616263" "0000" "0000" "0481" "8f");
  tree.resize(tree.size() + 0x8f, 0x42);
  int32_t rc = 0;
  ASSERT_NE(DecodeExact(tree, &rc), nullptr);
  ASSERT_EQ(rc, KERNEL_OK);
  // Every proper prefix claims more than it holds.
  for (size_t n = 1; n < tree.size(); ++n) {
    auto root = DecodeExact(Bytes(tree.begin(), tree.begin() + static_cast<long>(n)), &rc);
    EXPECT_EQ(rc, KERNEL_ERR_FAILED) << n;
  }
  // Single-byte changes anywhere decode or are refused, never read outside the input.
  uint32_t seed = 12345;
  for (int round = 0; round < 4000; ++round) {
    Bytes mutated = tree;
    seed = seed * 1103515245u + 12345u;
    size_t at = (seed >> 8) % mutated.size();
    seed = seed * 1103515245u + 12345u;
    mutated[at] = static_cast<unsigned char>(seed >> 16);
    if (round % 3 == 0) mutated.resize(1 + (seed >> 4) % mutated.size());
    auto root = DecodeExact(mutated, &rc);
    EXPECT_TRUE(rc == KERNEL_OK || rc == KERNEL_ERR_FAILED);
  }
}

// ---------------------------------------------------------------------------

Bytes DerInteger(const unsigned char* be, size_t n) {
  size_t skip = 0;
  while (skip + 1 < n && be[skip] == 0) ++skip;
  const bool sign = (be[skip] & 0x80) != 0;
  Bytes out{0x02, static_cast<unsigned char>(n - skip + (sign ? 1 : 0))};
  if (sign) out.push_back(0x00);
  for (size_t i = skip; i < n; ++i) out.push_back(be[i]);
  return out;
}

Bytes DerLength(size_t n) {
  if (n < 0x80) return {static_cast<unsigned char>(n)};
  if (n < 0x100) return {0x81, static_cast<unsigned char>(n)};
  return {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

Bytes DerSequence(const std::vector<Bytes>& parts) {
  Bytes value;
  for (const auto& p : parts) value.insert(value.end(), p.begin(), p.end());
  Bytes out{0x30};
  Bytes len = DerLength(value.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes DerOctets(const unsigned char* p, size_t n) {
  Bytes out{0x04};
  Bytes len = DerLength(n);
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), p, p + n);
  return out;
}

TEST(SM2, DecodeCoordinates) {
  // Two 33-byte INTEGERs (leading zero) give 72 bytes; two short ones are right-aligned.
  Bytes x(32, 0x81), y(32, 0x92);
  Bytes key = DerSequence({DerInteger(x.data(), 32), DerInteger(y.data(), 32)});
  ASSERT_EQ(key.size(), 72u);
  unsigned char *a = nullptr, *b = nullptr;
  int32_t an = 0, bn = 0;
  ASSERT_EQ(Decode_SM2PubKeyorSignature(key.data(), 72, &a, &an, &b, &bn), KERNEL_OK);
  EXPECT_EQ(Bytes(a, a + an), x);
  EXPECT_EQ(Bytes(b, b + bn), y);
  CryptoKernelFree(a, an);
  CryptoKernelFree(b, bn);
  a = b = nullptr;

  Bytes shortX(32, 0);
  shortX[31] = 0x07;
  shortX[30] = 0x01;
  Bytes shortKey = DerSequence({DerInteger(shortX.data(), 32), DerInteger(y.data(), 32), {0x05, 0x00}});
  // 3 children -> refused; sizes outside 66..72 -> refused.
  EXPECT_EQ(Decode_SM2PubKeyorSignature(shortKey.data(), static_cast<int32_t>(shortKey.size()), &a, &an, &b, &bn),
            KERNEL_ERR_FAILED);
  Bytes three = DerSequence({DerInteger(x.data(), 20), DerInteger(y.data(), 20), DerInteger(y.data(), 20)});
  ASSERT_GE(three.size(), 66u);
  ASSERT_LE(three.size(), 72u);
  EXPECT_EQ(Decode_SM2PubKeyorSignature(three.data(), static_cast<int32_t>(three.size()), &a, &an, &b, &bn),
            KERNEL_ERR_FAILED);
  Bytes small(65, 0x30);
  EXPECT_EQ(Decode_SM2PubKeyorSignature(small.data(), 65, &a, &an, &b, &bn), KERNEL_ERR_FAILED);
  EXPECT_EQ(a, nullptr);
}

TEST(SM2, EncryptionDecryptsWithThePrivateKey) {
  kbtest::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_NE(key, nullptr);
  unsigned char point[65];
  size_t pointSize = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointSize), 1);
  ASSERT_EQ(pointSize, 65u);
  Bytes der = DerSequence({DerInteger(point + 1, 32), DerInteger(point + 33, 32)});

  for (std::string message : {std::string("x"), std::string("00 02 block of the password 123456")}) {
    unsigned char* out = nullptr;
    int32_t outSize = 0;
    ASSERT_EQ(SM2_Encrypt(der.data(), static_cast<int32_t>(der.size()),
                          reinterpret_cast<const unsigned char*>(message.data()), static_cast<int32_t>(message.size()),
                          &out, &outSize),
              KERNEL_OK);
    ASSERT_EQ(outSize, static_cast<int32_t>(96 + message.size()));
    // Rebuild the library's DER form from x1 || y1 || C3 || C2 and decrypt.
    Bytes cipher = DerSequence({DerInteger(out, 32), DerInteger(out + 32, 32), DerOctets(out + 64, 32),
                                DerOctets(out + 96, message.size())});
    CryptoKernelFree(out, outSize);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    size_t plainSize = 0;
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, nullptr, &plainSize, cipher.data(), cipher.size()), 1);
    Bytes plain(plainSize);
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plainSize, cipher.data(), cipher.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(plainSize)), message);
  }

  unsigned char* out = nullptr;
  int32_t outSize = 0;
  const unsigned char m[] = {1, 2, 3};
  EXPECT_EQ(SM2_Encrypt(der.data(), 65, m, 3, &out, &outSize), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SM2_Encrypt(der.data(), static_cast<int32_t>(der.size()), nullptr, 3, &out, &outSize),
            KERNEL_ERR_INVALID_PARAMETER);
  // A point that is not on the curve.
  Bytes offCurve = der;
  offCurve[offCurve.size() - 1] ^= 0x01;
  EXPECT_NE(SM2_Encrypt(offCurve.data(), static_cast<int32_t>(offCurve.size()), m, 3, &out, &outSize), KERNEL_OK);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
