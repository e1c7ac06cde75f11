#include "coresdk/core/runtime/Aes.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

const uint8_t kSBox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

const uint8_t kInvSBox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d};

const uint8_t kRcon[11] = {0x8d, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

inline uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0x00)); }

inline uint8_t GfMul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1) r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

}  // namespace

CAes::CAes(int keyLength, const uint8_t* key)
{
    switch (keyLength) {
    case 24: m_Nk = 6; m_Nr = 12; m_bValid = true; break;
    case 32: m_Nk = 8; m_Nr = 14; m_bValid = true; break;
    case 16: m_bValid = true; [[fallthrough]];
    default: m_Nk = 4; m_Nr = 10; keyLength = keyLength > 16 ? 16 : (keyLength < 0 ? 0 : keyLength); break;
    }
    if (key != nullptr && keyLength > 0) std::memcpy(m_Key, key, static_cast<size_t>(keyLength));
    KeyExpansion();
}

CAes::~CAes()
{
    // The key material does not outlive the object.
    volatile uint8_t* p = m_RoundKey;
    for (size_t i = 0; i < sizeof(m_RoundKey); ++i) p[i] = 0;
    volatile uint8_t* k = m_Key;
    for (size_t i = 0; i < sizeof(m_Key); ++i) k[i] = 0;
}

void CAes::KeyExpansion()
{
    std::memset(m_RoundKey, 0, sizeof(m_RoundKey));
    const int words = m_Nb * (m_Nr + 1);
    std::memcpy(m_RoundKey, m_Key, static_cast<size_t>(m_Nk) * 4);
    uint8_t temp[4];
    for (int i = m_Nk; i < words; ++i) {
        std::memcpy(temp, &m_RoundKey[(i - 1) * 4], 4);
        if (i % m_Nk == 0) {
            uint8_t t = temp[0];
            temp[0] = static_cast<uint8_t>(kSBox[temp[1]] ^ kRcon[i / m_Nk]);
            temp[1] = kSBox[temp[2]];
            temp[2] = kSBox[temp[3]];
            temp[3] = kSBox[t];
        } else if (m_Nk > 6 && i % m_Nk == 4) {
            for (auto& b : temp) b = kSBox[b];
        }
        for (int j = 0; j < 4; ++j) m_RoundKey[i * 4 + j] = static_cast<uint8_t>(m_RoundKey[(i - m_Nk) * 4 + j] ^ temp[j]);
    }
}

void CAes::AddRoundKey(int round)
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) m_State[r][c] ^= m_RoundKey[round * 16 + c * 4 + r];
}

void CAes::SubBytes()
{
    for (auto& row : m_State)
        for (auto& b : row) b = kSBox[b];
}

void CAes::InvSubBytes()
{
    for (auto& row : m_State)
        for (auto& b : row) b = kInvSBox[b];
}

void CAes::ShiftRows()
{
    for (int r = 1; r < 4; ++r) {
        uint8_t row[4];
        for (int c = 0; c < 4; ++c) row[c] = m_State[r][(c + r) % 4];
        std::memcpy(m_State[r], row, 4);
    }
}

void CAes::InvShiftRows()
{
    for (int r = 1; r < 4; ++r) {
        uint8_t row[4];
        for (int c = 0; c < 4; ++c) row[(c + r) % 4] = m_State[r][c];
        std::memcpy(m_State[r], row, 4);
    }
}

void CAes::MixColumns()
{
    for (int c = 0; c < 4; ++c) {
        uint8_t a0 = m_State[0][c], a1 = m_State[1][c], a2 = m_State[2][c], a3 = m_State[3][c];
        m_State[0][c] = static_cast<uint8_t>(XTime(a0) ^ (XTime(a1) ^ a1) ^ a2 ^ a3);
        m_State[1][c] = static_cast<uint8_t>(a0 ^ XTime(a1) ^ (XTime(a2) ^ a2) ^ a3);
        m_State[2][c] = static_cast<uint8_t>(a0 ^ a1 ^ XTime(a2) ^ (XTime(a3) ^ a3));
        m_State[3][c] = static_cast<uint8_t>((XTime(a0) ^ a0) ^ a1 ^ a2 ^ XTime(a3));
    }
}

void CAes::InvMixColumns()
{
    for (int c = 0; c < 4; ++c) {
        uint8_t a0 = m_State[0][c], a1 = m_State[1][c], a2 = m_State[2][c], a3 = m_State[3][c];
        m_State[0][c] = static_cast<uint8_t>(GfMul(a0, 14) ^ GfMul(a1, 11) ^ GfMul(a2, 13) ^ GfMul(a3, 9));
        m_State[1][c] = static_cast<uint8_t>(GfMul(a0, 9) ^ GfMul(a1, 14) ^ GfMul(a2, 11) ^ GfMul(a3, 13));
        m_State[2][c] = static_cast<uint8_t>(GfMul(a0, 13) ^ GfMul(a1, 9) ^ GfMul(a2, 14) ^ GfMul(a3, 11));
        m_State[3][c] = static_cast<uint8_t>(GfMul(a0, 11) ^ GfMul(a1, 13) ^ GfMul(a2, 9) ^ GfMul(a3, 14));
    }
}

void CAes::EncryptBlock(const uint8_t in[16], uint8_t out[16])
{
    for (int i = 0; i < 16; ++i) m_State[i % 4][i / 4] = in[i];
    AddRoundKey(0);
    for (int round = 1; round < m_Nr; ++round) {
        SubBytes();
        ShiftRows();
        MixColumns();
        AddRoundKey(round);
    }
    SubBytes();
    ShiftRows();
    AddRoundKey(m_Nr);
    for (int i = 0; i < 16; ++i) out[i] = m_State[i % 4][i / 4];
}

void CAes::DecryptBlock(const uint8_t in[16], uint8_t out[16])
{
    for (int i = 0; i < 16; ++i) m_State[i % 4][i / 4] = in[i];
    AddRoundKey(m_Nr);
    for (int round = m_Nr - 1; round > 0; --round) {
        InvShiftRows();
        InvSubBytes();
        AddRoundKey(round);
        InvMixColumns();
    }
    InvShiftRows();
    InvSubBytes();
    AddRoundKey(0);
    for (int i = 0; i < 16; ++i) out[i] = m_State[i % 4][i / 4];
}

// ---------------------------------------------------------------------------
// Buffer helpers
// ---------------------------------------------------------------------------

namespace {

void MakeKey128(const char* keyText, uint8_t key[16])
{
    std::memset(key, 0, 16);
    if (keyText != nullptr) std::memcpy(key, keyText, strnlen(keyText, 16));
}

int RunBlocks(bool encrypt, const char* keyText, const uint8_t* data, uint32_t length, uint8_t* out,
              uint32_t* ioSize)
{
    if (ioSize == nullptr) return AES_ERR_INPUT;
    const uint32_t room = *ioSize;
    *ioSize = 0;
    if (length > 0 && data == nullptr) return AES_ERR_INPUT;

    uint8_t key[16];
    MakeKey128(keyText, key);
    CAes aes(16, key);
    std::memset(key, 0, sizeof(key));

    const uint32_t blocks = length / 16 + (length % 16 != 0 ? 1 : 0);
    uint32_t written = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        if (room - written < 16) {
            *ioSize = written;
            return AES_ERR_OUTPUT_SIZE;
        }
        if (out == nullptr) return AES_ERR_INPUT;
        uint8_t block[16] = {0};
        const uint32_t offset = b * 16;
        const uint32_t n = length - offset < 16 ? length - offset : 16;
        std::memcpy(block, data + offset, n);
        if (encrypt) aes.EncryptBlock(block, out + written);
        else aes.DecryptBlock(block, out + written);
        written += 16;
    }
    *ioSize = written;
    return AES_OK;
}

}  // namespace

int AesEncryptBuffer(const char* keyText, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* ioSize)
{
    if (length == 0 && data != nullptr) length = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(data)));
    return RunBlocks(true, keyText, data, length, out, ioSize);
}

int AesDecryptBuffer(const char* keyText, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* ioSize)
{
    if (length % 16 != 0) {
        if (ioSize != nullptr) *ioSize = 0;
        return AES_ERR_INPUT;
    }
    return RunBlocks(false, keyText, data, length, out, ioSize);
}

int AesDecryptHexText(const char* keyText, const char* hexText, uint8_t* out, uint32_t* ioSize)
{
    if (hexText == nullptr) {
        if (ioSize != nullptr) *ioSize = 0;
        return AES_ERR_INPUT;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(std::strlen(hexText) / 2 + 1);
    } catch (const std::bad_alloc&) {
        if (ioSize != nullptr) *ioSize = 0;
        return AES_ERR_MEMORY;
    }
    uint32_t n = 0;
    HexTextToBytes(hexText, bytes.data(), &n);
    return AesDecryptBuffer(keyText, bytes.data(), n, out, ioSize);
}

uint8_t HexPairToByte(char high, char low)
{
    auto value = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        return 0;
    };
    return static_cast<uint8_t>((value(high) << 4) | value(low));
}

void HexTextToBytes(const char* text, uint8_t* out, uint32_t* outLength)
{
    uint32_t n = 0;
    if (text != nullptr && out != nullptr) {
        const size_t len = std::strlen(text);
        for (size_t i = 0; i + 1 < len; i += 2) out[n++] = HexPairToByte(text[i], text[i + 1]);
    }
    if (outLength != nullptr) *outLength = n;
}
