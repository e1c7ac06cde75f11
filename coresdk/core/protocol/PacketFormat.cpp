/*
 * Builds and opens the link-level envelopes: checksum, encryption, fragments and user messages,
 * along with the two XOR scrambles. Builders check sizes first and answer an empty vector or 0 on
 * refusal; the openers check each length before reading the bytes it covers, and return pointers
 * into the caller's packet instead of copies. The envelope key setting is the sole shared state,
 * guarded by a mutex; the encrypt and decrypt functions take their key as an argument, so a caller
 * fetches the setting first.
 */
#include "coresdk/core/protocol/PacketFormat.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "coresdk/core/runtime/Aes.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

// The envelope key setting: a text of at most 16 characters, zero-terminated.
std::mutex g_envelopeKeyMutex;
constexpr EnvelopeKeyText DefaultEnvelopeKey()
{
    EnvelopeKeyText key;
    // Stops at the terminator or after MAX_ENVELOPE_KEY_LEN characters, whichever comes first.
    for (size_t i = 0; i < MAX_ENVELOPE_KEY_LEN && DEFAULT_ENVELOPE_KEY[i] != 0; ++i) key.text[i] = DEFAULT_ENVELOPE_KEY[i];
    return key;
}
// Constant-initialised: usable from any static initialiser.
constinit EnvelopeKeyText g_envelopeKey = DefaultEnvelopeKey();

// The first 16 characters of keyText, zero-terminated, as CAes's helpers take them.
EnvelopeKeyText KeyText16(std::string_view keyText)
{
    EnvelopeKeyText key;
    keyText = keyText.substr(0, MAX_ENVELOPE_KEY_LEN);
    // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
    if (!keyText.empty()) std::memcpy(key.text, keyText.data(), keyText.size());
    return key;
}

}  // namespace

// An empty key restores the default, and a longer one is cut by KeyText16. The text is prepared
// before locking, so the lock covers just the assignment.
void SetEnvelopeKey(std::string_view key)
{
    EnvelopeKeyText text = KeyText16(key.empty() ? std::string_view(DEFAULT_ENVELOPE_KEY) : key);
    std::lock_guard<std::mutex> lock(g_envelopeKeyMutex);
    g_envelopeKey = text;
}

// Takes no lock itself, because CurrentEnvelopeKey does and the mutex is not recursive. The string
// is copied while the temporary behind the view still lives.
std::string GetEnvelopeKey() { return std::string(CurrentEnvelopeKey().view()); }

// Returns a copy, so a caller keeps one consistent key even if another thread sets a new one
// meanwhile.
EnvelopeKeyText CurrentEnvelopeKey()
{
    std::lock_guard<std::mutex> lock(g_envelopeKeyMutex);
    return g_envelopeKey;
}

void ScrambleUserMsgData(uint8_t* data, size_t length)
{
    if (data == nullptr) return;
    // Whole rounds of the table as 64-bit words, then the rest byte by byte.
    uint64_t table[8];
    // memcpy in and out of words permits any address for data. Table and data are loaded in the
    // same byte order, so the word XOR equals the byte-wise one on any host.
    std::memcpy(table, USER_MSG_SCRAMBLE_TABLE, sizeof(table));
    size_t i = 0;
    for (; i + sizeof(table) <= length; i += sizeof(table)) {
        uint64_t words[8];
        std::memcpy(words, data + i, sizeof(words));
        for (int k = 0; k < 8; ++k) words[k] ^= table[k];
        std::memcpy(data + i, words, sizeof(words));
    }
    // i is a multiple of 64 on entry, so the table restarts at its first byte: with length 70,
    // bytes 64 to 69 use entries 0 to 5.
    for (; i < length; ++i) data[i] ^= USER_MSG_SCRAMBLE_TABLE[i % 64];
}

void ScrambleMediaData(uint8_t* data, size_t length, uint32_t senderUserId)
{
    if (data == nullptr) return;
    // An id of 0 leaves the data unchanged.
    for (size_t i = 0; i < length; ++i) data[i] ^= static_cast<uint8_t>(senderUserId >> (8 * (i % 4)));
}

std::vector<uint8_t> BuildChecksumEnvelope(const uint8_t* inner, size_t innerLen, uint16_t value)
{
    // The payload counts the checksum and value fields as well, 4 bytes, so the largest inner
    // packet is 65531 bytes.
    if (inner == nullptr || innerLen < PACK_HEADER_LEN || innerLen + 4 > 0xFFFF) return {};
    std::vector<uint8_t> out(9 + innerLen);
    WritePackHeader(out.data(), PACK_TYPE_LINK, SUBTYPE_CHECKSUM, static_cast<uint16_t>(innerLen + 4));
    // The checksum covers the inner packet alone; value can differ without making the envelope
    // invalid.
    WriteU16(out.data() + 5, CalcInternetChecksum(inner, innerLen));
    WriteU16(out.data() + 7, value);
    std::memcpy(out.data() + 9, inner, innerLen);
    return out;
}

// Bytes after the declared payload are ignored. The outputs are written on success only, and inner
// stays valid only as long as pack does.
EnvelopeResult OpenChecksumEnvelope(const uint8_t* pack, size_t packLen, const uint8_t** inner, size_t* innerLen)
{
    if (pack == nullptr || packLen < PACK_HEADER_LEN) return EnvelopeResult::TooShort;
    size_t payload = PackPayloadLen(pack);
    if (payload + PACK_HEADER_LEN > packLen) return EnvelopeResult::BadLength;
    // Guarantees a full inner header at offset 9 before its length field is read below.
    if (payload < 4 + PACK_HEADER_LEN) return EnvelopeResult::TooShort;
    const uint8_t* in = pack + 9;
    size_t len = payload - 4;
    // The inner packet may be shorter than the space it has, so innerLen can exceed what its own
    // header declares.
    if (PackPayloadLen(in) + PACK_HEADER_LEN > len) return EnvelopeResult::BadLength;
    if (CalcInternetChecksum(in, len) != ReadU16(pack + 5)) return EnvelopeResult::BadChecksum;
    if (inner) *inner = in;
    if (innerLen) *innerLen = len;
    return EnvelopeResult::Ok;
}

std::vector<uint8_t> BuildEncryptEnvelope(std::string_view keyText, const uint8_t* inner, size_t innerLen)
{
    if (inner == nullptr || innerLen < PACK_HEADER_LEN || innerLen > MAX_ENCRYPT_INNER_LEN) return {};
    // Rounds up to whole blocks: 9 inner bytes give (9 + 15) / 16 = 1 block and a 21-byte
    // envelope. The header then carries the padded length, so the reader must take the true size
    // from the inner header.
    size_t blocks = (innerLen + AES_BLOCK_LEN - 1) / AES_BLOCK_LEN;
    std::vector<uint8_t> out(PACK_HEADER_LEN + blocks * AES_BLOCK_LEN);
    WritePackHeader(out.data(), PACK_TYPE_LINK, SUBTYPE_ENCRYPT, static_cast<uint16_t>(blocks * AES_BLOCK_LEN));
    const EnvelopeKeyText key = KeyText16(keyText);
    // Passes the room in out and comes back as the bytes written; any other count than the header
    // announces is refused.
    uint32_t size = static_cast<uint32_t>(blocks * AES_BLOCK_LEN);
    if (AesEncryptBuffer(key.text, inner, static_cast<uint32_t>(innerLen), out.data() + PACK_HEADER_LEN, &size) !=
            AES_OK ||
        size != blocks * AES_BLOCK_LEN)
        return {};
    return out;
}

size_t DecryptEnvelopePayload(std::string_view keyText, const uint8_t* payload, size_t payloadLen, uint8_t* out)
{
    if (payload == nullptr || out == nullptr || payloadLen == 0) return 0;
    size_t blocks = (payloadLen + AES_BLOCK_LEN - 1) / AES_BLOCK_LEN;
    // Input past the limit is dropped, not refused: 1499 bytes would need 94 blocks, of which 93
    // are opened.
    if (blocks > MAX_DECRYPT_LEN / AES_BLOCK_LEN) blocks = MAX_DECRYPT_LEN / AES_BLOCK_LEN;
    const EnvelopeKeyText key = KeyText16(keyText);
    // The whole blocks straight from the payload; only a trailing partial
    // block is filled up with zero bytes first.
    const size_t whole = std::min(payloadLen / AES_BLOCK_LEN, blocks);
    uint32_t size = static_cast<uint32_t>(whole * AES_BLOCK_LEN);
    if (whole > 0 && AesDecryptBuffer(key.text, payload, size, out, &size) != AES_OK) return 0;
    // True only for a partial last block within the limit. At the cap, whole equals blocks, so the
    // copy below stays under 16 bytes.
    if (whole < blocks) {
        uint8_t last[AES_BLOCK_LEN] = {0};
        std::memcpy(last, payload + whole * AES_BLOCK_LEN, payloadLen - whole * AES_BLOCK_LEN);
        uint32_t one = AES_BLOCK_LEN;
        // On this failure the whole blocks are already in out, so the return value decides whether
        // out may be used.
        if (AesDecryptBuffer(key.text, last, AES_BLOCK_LEN, out + whole * AES_BLOCK_LEN, &one) != AES_OK) return 0;
    }
    return blocks * AES_BLOCK_LEN;
}

// pack must hold total bytes. For total 2427 and index 2 the data starts at 2400, 27 bytes are
// copied and 42 is returned.
size_t BuildFragment(const uint8_t* pack, uint32_t total, uint32_t index, uint8_t* out)
{
    if (pack == nullptr || out == nullptr || total < PACK_HEADER_LEN || total > MAX_FRAGMENTED_TOTAL) return 0;
    uint32_t count = FragmentCount(total);
    if (index >= count) return 0;
    uint32_t dataLen = FragmentDataLen(total, index);
    // The 10 bytes are the total (4) and the count, index and data length (2 each).
    WritePackHeader(out, PACK_TYPE_LINK, SUBTYPE_FRAGMENT, static_cast<uint16_t>(dataLen + 10));
    WriteU32(out + 5, total);
    WriteU16(out + 9, static_cast<uint16_t>(count));
    WriteU16(out + 11, static_cast<uint16_t>(index));
    WriteU16(out + 13, static_cast<uint16_t>(dataLen));
    std::memcpy(out + 15, pack + static_cast<size_t>(index) * FRAGMENT_DATA_LEN, dataLen);
    return 15 + dataLen;
}

EnvelopeResult ParseFragment(const uint8_t* pack, size_t packLen, FragmentInfo* info)
{
    if (pack == nullptr || packLen < PACK_HEADER_LEN) return EnvelopeResult::TooShort;
    size_t payload = PackPayloadLen(pack);
    if (payload + PACK_HEADER_LEN > packLen) return EnvelopeResult::BadLength;
    // The fields read below take up exactly these 10 bytes.
    if (payload < 10) return EnvelopeResult::TooShort;
    FragmentInfo f;
    f.total = ReadU32(pack + 5);
    f.count = ReadU16(pack + 9);
    f.index = ReadU16(pack + 11);
    f.dataLen = ReadU16(pack + 13);
    f.data = pack + 15;
    if (f.total < PACK_HEADER_LEN || f.total > MAX_FRAGMENTED_TOTAL) return EnvelopeResult::BadFragment;
    // index must be below count before FragmentDataLen runs, since its unsigned total - start
    // would wrap for a later index.
    if (f.count != FragmentCount(f.total) || f.index >= f.count) return EnvelopeResult::BadFragment;
    if (f.dataLen != FragmentDataLen(f.total, f.index) || f.dataLen > payload - 10) return EnvelopeResult::BadFragment;
    if (info) *info = f;
    return EnvelopeResult::Ok;
}

std::vector<uint8_t> BuildUserMessagePack(uint16_t command, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                                          const uint8_t* data, uint32_t length)
{
    // The scan stops one past the limit, so an overlong text counts as MAX_USER_MSG_DATA + 1 and
    // is refused below instead of being cut.
    if (length == 0 && data != nullptr) length = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(data),
                                                                               MAX_USER_MSG_DATA + 1));
    if (length > MAX_USER_MSG_DATA) return {};
    if (data == nullptr) length = 0;
    std::vector<uint8_t> out(sizeof(USER_MSG_HEADER) + length);
    uint8_t* p = out.data();
    // 22 is the fixed part after the pack header: checksum 2, command 2, four parameters 16, data
    // length 2.
    WritePackHeader(p, PACK_TYPE_LINK, SUBTYPE_USER_MSG, static_cast<uint16_t>(length + 22));
    WriteU16(p + 7, command);
    WriteU32(p + 9, p1);
    WriteU32(p + 13, p2);
    WriteU32(p + 17, p3);
    WriteU32(p + 21, p4);
    WriteU16(p + 25, static_cast<uint16_t>(length));
    if (length) {
        std::memcpy(p + 27, data, length);
        ScrambleUserMsgData(p + 27, length);
    }
    // Comes last because the sum covers the command, the parameters and the data in scrambled
    // form.
    WriteU16(p + 5, UserMessageChecksum(p, out.size()));
    return out;
}

// Skips the checksum field itself, hence payload - 2. Returns 0 when the declared payload does not
// fit; pack must hold at least a pack header.
uint16_t UserMessageChecksum(const uint8_t* pack, size_t packLen)
{
    size_t payload = PackPayloadLen(pack);
    if (payload < 2 || payload + PACK_HEADER_LEN > packLen) return 0;
    return CalcInternetChecksum(pack + 7, payload - 2);
}
