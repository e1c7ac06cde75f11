// Helpers shared by the protocol tests: hex text to bytes, a little-endian
// packet writer, and AES-128 ECB through the system's crypto library as an
// independent reference.
#pragma once

#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// "01 02 0a" (blanks and line breaks ignored) to bytes.
inline std::vector<uint8_t> Hex(std::string_view text)
{
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// AES-128 ECB without padding; data must be whole blocks.
inline std::vector<uint8_t> ReferenceAesEcb(bool encrypt, std::string_view keyText, const std::vector<uint8_t>& data)
{
    uint8_t key[16] = {0};
    for (size_t i = 0; i < keyText.size() && i < 16; ++i) key[i] = static_cast<uint8_t>(keyText[i]);
    std::vector<uint8_t> out(data.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Zero-pads to whole 16-byte blocks.
inline std::vector<uint8_t> PadBlocks(std::vector<uint8_t> v)
{
    v.resize((v.size() + 15) / 16 * 16, 0);
    return v;
}

// Writes packets field by field, little-endian, as the layouts give them.
struct LeBytes {
    std::vector<uint8_t> b;
    LeBytes& u8(uint32_t v)
    {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    LeBytes& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    LeBytes& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    // Byte by byte: a range insert into an empty vector trips a false
    // array-bounds warning of the optimiser.
    LeBytes& raw(const std::vector<uint8_t>& x)
    {
        for (uint8_t v : x) b.push_back(v);
        return *this;
    }
    LeBytes& text(const std::string& s)
    {
        for (char c : s) b.push_back(static_cast<uint8_t>(c));
        return *this;
    }
    LeBytes& zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
};
