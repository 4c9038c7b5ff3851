#include <crypto/aes.h>

#include <support/cleanse.h>
#include <support/lockedpool.h>

#include <bit>
#include <climits>
#include <cstring>
#include <new>

namespace {

// Planes are worked on as 32-bit words (16-bit operations with immediates stall the decoder);
// only the low 16 bits carry meaning, and every shift masks its result back into them.
using Word = uint32_t;
using Slices = Word[8];

#define AES_INLINE [[gnu::always_inline]] inline

/** Multiplication in GF(2^4) = GF(2)[x]/(x^4 + x + 1), Karatsuba style: 9 ANDs. */
AES_INLINE void MultiplyGf16(Word out[4], const Word a[4], const Word b[4])
{
    const auto times_linear = [](Word p0, Word p1, Word q0, Word q1, Word r[3]) {
        r[0] = p0 & q0;
        r[2] = p1 & q1;
        r[1] = ((p0 ^ p1) & (q0 ^ q1)) ^ r[0] ^ r[2];
    };
    Word low[3], high[3], mid[3];
    times_linear(a[0], a[1], b[0], b[1], low);
    times_linear(a[2], a[3], b[2], b[3], high);
    times_linear(a[0] ^ a[2], a[1] ^ a[3], b[0] ^ b[2], b[1] ^ b[3], mid);
    for (int i = 0; i < 3; ++i) mid[i] ^= low[i] ^ high[i];
    // Coefficients of x^0..x^6, then x^4 = x + 1, x^5 = x^2 + x, x^6 = x^3 + x^2.
    const Word c2 = low[2] ^ mid[0], c4 = mid[2] ^ high[0], c5 = high[1], c6 = high[2];
    out[0] = low[0] ^ c4;
    out[1] = low[1] ^ c4 ^ c5;
    out[2] = c2 ^ c5 ^ c6;
    out[3] = mid[1] ^ c6;
}

AES_INLINE void SquareGf16(Word out[4], const Word a[4])
{
    out[0] = a[0] ^ a[2];
    out[1] = a[2];
    out[2] = a[1] ^ a[3];
    out[3] = a[3];
}

/** Inversion in GF(2^8) held as GF(2^4)[y]/(y^2 + y + {1010}) (0 maps to 0); t[0..3] low half. */
AES_INLINE void InvertTower(Word t[8])
{
    const Word* low = t;
    const Word* high = t + 4;
    // d = lambda * high^2 + high * low + low^2, the norm whose inverse yields the inverse.
    Word d[4], product[4];
    MultiplyGf16(product, high, low);
    d[0] = high[2] ^ high[3] ^ product[0] ^ low[0] ^ low[2];
    d[1] = high[0] ^ high[1] ^ product[1] ^ low[2];
    d[2] = high[1] ^ high[2] ^ product[2] ^ low[1] ^ low[3];
    d[3] = high[0] ^ high[1] ^ high[2] ^ product[3] ^ low[3];
    // d^-1 = d^14 = (d^3)^4 * d^2.
    Word d2[4], d3[4], d12[4], d_inv[4];
    SquareGf16(d2, d);
    MultiplyGf16(d3, d2, d);
    d12[0] = d3[0] ^ d3[1] ^ d3[2] ^ d3[3];
    d12[1] = d3[1] ^ d3[3];
    d12[2] = d3[2] ^ d3[3];
    d12[3] = d3[3];
    MultiplyGf16(d_inv, d12, d2);
    const Word sum[4]{high[0] ^ low[0], high[1] ^ low[1], high[2] ^ low[2], high[3] ^ low[3]};
    Word new_high[4], new_low[4];
    MultiplyGf16(new_high, high, d_inv);
    MultiplyGf16(new_low, sum, d_inv);
    for (int i = 0; i < 4; ++i) {
        t[i] = new_low[i];
        t[4 + i] = new_high[i];
    }
}

/** The S-box (or its inverse) on all 16 bytes: linear map into the tower field, inversion there,
 *  linear map back. The affine constants appear as complemented planes. */
template <bool inverse>
AES_INLINE void SubBytes(Slices& s)
{
    Word t[8];
    if constexpr (!inverse) {
        t[0] = s[0] ^ s[5];
        t[1] = s[2] ^ s[3] ^ s[5];
        t[2] = s[1] ^ s[6] ^ s[7];
        t[3] = s[1] ^ s[3] ^ s[6] ^ s[7];
        t[4] = s[2] ^ s[3] ^ s[4] ^ s[6] ^ s[7];
        t[5] = s[2] ^ s[3] ^ s[5] ^ s[7];
        t[6] = s[1] ^ s[4] ^ s[5] ^ s[6];
        t[7] = s[5] ^ s[7];
    } else {
        t[0] = ~(s[4] ^ s[5]);
        t[1] = ~(s[0] ^ s[1] ^ s[5]);
        t[2] = s[1] ^ s[4] ^ s[5];
        t[3] = s[0] ^ s[1] ^ s[2] ^ s[4];
        t[4] = ~(s[1] ^ s[2] ^ s[7]);
        t[5] = ~(s[0] ^ s[4] ^ s[5] ^ s[6]);
        t[6] = s[1] ^ s[2] ^ s[3] ^ s[4] ^ s[5] ^ s[7];
        t[7] = s[1] ^ s[2] ^ s[6] ^ s[7];
    }
    InvertTower(t);
    const Word* u = t;
    if constexpr (!inverse) {
        s[0] = ~(u[0] ^ u[4] ^ u[5] ^ u[7]);
        s[1] = ~(u[0] ^ u[2]);
        s[2] = u[0] ^ u[1] ^ u[3];
        s[3] = u[0] ^ u[4] ^ u[6];
        s[4] = u[0] ^ u[1] ^ u[2] ^ u[4] ^ u[5] ^ u[7];
        s[5] = ~(u[1] ^ u[2] ^ u[4] ^ u[5] ^ u[7]);
        s[6] = ~(u[4] ^ u[7]);
        s[7] = u[1] ^ u[2] ^ u[3] ^ u[4];
    } else {
        s[0] = u[0] ^ u[1] ^ u[5] ^ u[7];
        s[1] = u[4] ^ u[5] ^ u[6];
        s[2] = u[2] ^ u[3] ^ u[5] ^ u[7];
        s[3] = u[2] ^ u[3];
        s[4] = u[2] ^ u[6] ^ u[7];
        s[5] = u[1] ^ u[5] ^ u[7];
        s[6] = u[1] ^ u[2] ^ u[4] ^ u[6];
        s[7] = u[1] ^ u[5];
    }
}

/** Row r (bits 4r..4r+3) takes the byte at column (c + r) mod 4. */
AES_INLINE void ShiftRows(Slices& s)
{
    for (Word& v : s) {
        v = (v & 0x000f) | ((v >> 1) & 0x0070) | ((v << 3) & 0x0080) | ((v >> 2) & 0x0300) | ((v << 2) & 0x0c00) |
            ((v >> 3) & 0x1000) | ((v << 1) & 0xe000);
    }
}

/** Row r takes the byte at column (c - r) mod 4. */
AES_INLINE void InvShiftRows(Slices& s)
{
    for (Word& v : s) {
        v = (v & 0x000f) | ((v >> 3) & 0x0010) | ((v << 1) & 0x00e0) | ((v >> 2) & 0x0300) | ((v << 2) & 0x0c00) |
            ((v >> 1) & 0x7000) | ((v << 3) & 0x8000);
    }
}

/** Every byte times x modulo x^8 + x^4 + x^3 + x + 1. */
AES_INLINE void MultiplyByX(Slices& s)
{
    const Word top = s[7];
    s[7] = s[6];
    s[6] = s[5];
    s[5] = s[4];
    s[4] = s[3] ^ top;
    s[3] = s[2] ^ top;
    s[2] = s[1];
    s[1] = s[0] ^ top;
    s[0] = top;
}

/** Moves every byte from row r + 1 to row r of its column. */
AES_INLINE Word RowsUp(Word v, int rows)
{
    return std::rotr(static_cast<uint16_t>(v), 4 * rows);
}

template <bool inverse>
AES_INLINE void MixColumns(Slices& s)
{
    // out[r] = 2 a[r] + 3 a[r+1] + a[r+2] + a[r+3] = 2 (a ^ a') ^ a' ^ (a ^ a')'' with ' one row up.
    Word next[8], sum[8];
    for (int j = 0; j < 8; ++j) {
        next[j] = RowsUp(s[j], 1);
        sum[j] = s[j] ^ next[j];
    }
    Slices doubled;
    for (int j = 0; j < 8; ++j) doubled[j] = sum[j];
    MultiplyByX(doubled);
    for (int j = 0; j < 8; ++j) s[j] = doubled[j] ^ next[j] ^ RowsUp(sum[j], 2);
    if constexpr (inverse) {
        // Times {04}x^2 + {05}: out[r] = a[r] ^ 4 (a[r] ^ a[r+2]).
        Slices quad;
        for (int j = 0; j < 8; ++j) quad[j] = s[j] ^ RowsUp(s[j], 2);
        MultiplyByX(quad);
        MultiplyByX(quad);
        for (int j = 0; j < 8; ++j) s[j] ^= quad[j];
    }
}

AES_INLINE void AddRoundKey(Slices& s, const AesBitslicedState& round_key)
{
    for (int j = 0; j < 8; ++j) s[j] ^= round_key.w[j];
}

/** Loads 4 key bytes into column col, byte k in row k. */
void LoadColumn(AesBitslicedState& state, int col, const unsigned char* bytes)
{
    for (int row = 0; row < 4; ++row) {
        for (int j = 0; j < 8; ++j) state.w[j] |= static_cast<uint16_t>(((bytes[row] >> j) & 1) << (4 * row + col));
    }
}

/** FIPS 197 key expansion on bit-sliced words; the word being built lives in column 0 of temp,
 *  whose other columns are carried along and masked off when stored. */
void KeySetup(AesBitslicedState* round_keys, int nk, int rounds, const unsigned char* key)
{
    constexpr uint16_t COLUMN0{0x1111};
    for (int i = 0; i <= rounds; ++i) round_keys[i] = AesBitslicedState{};
    for (int i = 0; i < nk; ++i) LoadColumn(round_keys[i / 4], i % 4, key + 4 * i);

    AesBitslicedState last_word{};
    LoadColumn(last_word, 0, key + 4 * (nk - 1));
    Slices temp;
    for (int j = 0; j < 8; ++j) temp[j] = last_word.w[j];
    Slices rcon{1, 0, 0, 0, 0, 0, 0, 0};
    int position{0};
    for (int w = nk; w < 4 * (rounds + 1); ++w) {
        if (position == 0) {
            SubBytes<false>(temp);
            for (Word& v : temp) v = RowsUp(v, 1);
            for (int j = 0; j < 8; ++j) temp[j] ^= rcon[j];
            MultiplyByX(rcon);
        } else if (nk > 6 && position == 4) {
            SubBytes<false>(temp);
        }
        const AesBitslicedState& earlier = round_keys[(w - nk) / 4];
        const int earlier_col{(w - nk) % 4};
        AesBitslicedState& target = round_keys[w / 4];
        for (int j = 0; j < 8; ++j) {
            temp[j] ^= (earlier.w[j] >> earlier_col) & COLUMN0;
            target.w[j] |= static_cast<uint16_t>((temp[j] & COLUMN0) << (w % 4));
        }
        if (++position == nk) position = 0;
    }
    WipeMemory(&last_word, sizeof(last_word));
    WipeMemory(temp, sizeof(temp));
}

template <typename Schedule, int ROUNDS>
void EncryptBlocks(const Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    for (size_t i = 0; i < blocks; ++i) AesEncryptBlock(schedule.round_keys, ROUNDS, out + 16 * i, in + 16 * i);
}

template <typename Schedule, int ROUNDS>
void DecryptBlocks(const Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    for (size_t i = 0; i < blocks; ++i) AesDecryptBlock(schedule.round_keys, ROUNDS, out + 16 * i, in + 16 * i);
}

/** size bytes of locked memory; throws std::bad_alloc when the pool cannot serve them. */
template <typename T>
T* AllocateLocked(size_t size)
{
    void* memory{GlobalLockedPool().Alloc(size)};
    if (memory == nullptr) throw std::bad_alloc{};
    return static_cast<T*>(memory);
}

void FreeLocked(void* memory, size_t size)
{
    WipeMemory(memory, size);
    GlobalLockedPool().Free(memory);
}

Aes256Schedule* NewSchedule(const unsigned char key[32])
{
    Aes256Schedule* schedule{AllocateLocked<Aes256Schedule>(sizeof(Aes256Schedule))};
    Aes256KeySetup(*schedule, key);
    return schedule;
}

/** A copy of iv in locked memory; on failure the schedule allocated before it is given back. */
unsigned char* NewIv(const unsigned char iv[AES_BLOCKSIZE], Aes256Schedule* schedule)
{
    try {
        unsigned char* copy{AllocateLocked<unsigned char>(AES_BLOCKSIZE)};
        std::memcpy(copy, iv, AES_BLOCKSIZE);
        return copy;
    } catch (const std::bad_alloc&) {
        FreeLocked(schedule, sizeof(*schedule));
        throw;
    }
}

/** 1 when x is zero, else 0, without a branch (x below 2^31). */
uint32_t IsZero(uint32_t x) { return ((x | (0U - x)) >> 31) ^ 1U; }
/** 1 when a > b, else 0, without a branch (both below 2^31). */
uint32_t IsGreater(uint32_t a, uint32_t b) { return (b - a) >> 31; }

} // namespace

void AesStateFromBytes(AesBitslicedState& state, const unsigned char in[16])
{
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            const unsigned byte{in[4 * c + r]};
            for (int j = 0; j < 8; ++j) state.w[j] |= static_cast<uint16_t>(((byte >> j) & 1) << (4 * r + c));
        }
    }
}

void AesStateToBytes(unsigned char out[16], const AesBitslicedState& state)
{
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            unsigned byte{0};
            for (int j = 0; j < 8; ++j) byte |= ((state.w[j] >> (4 * r + c)) & 1U) << j;
            out[4 * c + r] = static_cast<unsigned char>(byte);
        }
    }
}

void AesEncryptBlock(const AesBitslicedState* round_keys, int nr, unsigned char out[16], const unsigned char in[16])
{
    AesBitslicedState state{};
    AesStateFromBytes(state, in);
    Slices s;
    for (int j = 0; j < 8; ++j) s[j] = state.w[j];
    AddRoundKey(s, round_keys[0]);
    for (int round = 1; round < nr; ++round) {
        SubBytes<false>(s);
        ShiftRows(s);
        MixColumns<false>(s);
        AddRoundKey(s, round_keys[round]);
    }
    SubBytes<false>(s);
    ShiftRows(s);
    AddRoundKey(s, round_keys[nr]);
    for (int j = 0; j < 8; ++j) state.w[j] = static_cast<uint16_t>(s[j]);
    AesStateToBytes(out, state);
    WipeMemory(&state, sizeof(state));
    WipeMemory(s, sizeof(s));
}

void AesDecryptBlock(const AesBitslicedState* round_keys, int nr, unsigned char out[16], const unsigned char in[16])
{
    AesBitslicedState state{};
    AesStateFromBytes(state, in);
    Slices s;
    for (int j = 0; j < 8; ++j) s[j] = state.w[j];
    AddRoundKey(s, round_keys[nr]);
    for (int round = nr - 1; round > 0; --round) {
        InvShiftRows(s);
        SubBytes<true>(s);
        AddRoundKey(s, round_keys[round]);
        MixColumns<true>(s);
    }
    InvShiftRows(s);
    SubBytes<true>(s);
    AddRoundKey(s, round_keys[0]);
    for (int j = 0; j < 8; ++j) state.w[j] = static_cast<uint16_t>(s[j]);
    AesStateToBytes(out, state);
    WipeMemory(&state, sizeof(state));
    WipeMemory(s, sizeof(s));
}

void Aes128KeySetup(Aes128Schedule& schedule, const unsigned char key[16]) { KeySetup(schedule.round_keys, 4, 10, key); }
void Aes192KeySetup(Aes192Schedule& schedule, const unsigned char key[24]) { KeySetup(schedule.round_keys, 6, 12, key); }
void Aes256KeySetup(Aes256Schedule& schedule, const unsigned char key[32]) { KeySetup(schedule.round_keys, 8, 14, key); }

void Aes128EncryptBlocks(const Aes128Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    EncryptBlocks<Aes128Schedule, 10>(schedule, blocks, out, in);
}
void Aes128DecryptBlocks(const Aes128Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    DecryptBlocks<Aes128Schedule, 10>(schedule, blocks, out, in);
}
void Aes192EncryptBlocks(const Aes192Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    EncryptBlocks<Aes192Schedule, 12>(schedule, blocks, out, in);
}
void Aes192DecryptBlocks(const Aes192Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    DecryptBlocks<Aes192Schedule, 12>(schedule, blocks, out, in);
}
void Aes256EncryptBlocks(const Aes256Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    EncryptBlocks<Aes256Schedule, 14>(schedule, blocks, out, in);
}
void Aes256DecryptBlocks(const Aes256Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in)
{
    DecryptBlocks<Aes256Schedule, 14>(schedule, blocks, out, in);
}

Aes256Encryptor::Aes256Encryptor(const unsigned char key[32]) : m_schedule{NewSchedule(key)} {}

Aes256Encryptor::~Aes256Encryptor() { FreeLocked(m_schedule, sizeof(*m_schedule)); }

void Aes256Encryptor::Encrypt(unsigned char out[16], const unsigned char in[16]) const
{
    AesEncryptBlock(m_schedule->round_keys, 14, out, in);
}

Aes256Decryptor::Aes256Decryptor(const unsigned char key[32]) : m_schedule{NewSchedule(key)} {}

Aes256Decryptor::~Aes256Decryptor() { FreeLocked(m_schedule, sizeof(*m_schedule)); }

void Aes256Decryptor::Decrypt(unsigned char out[16], const unsigned char in[16]) const
{
    AesDecryptBlock(m_schedule->round_keys, 14, out, in);
}

Aes256CbcEncryptor::Aes256CbcEncryptor(const unsigned char key[32], const unsigned char iv[16], bool pad)
    : m_schedule{NewSchedule(key)}, m_pad{pad}, m_iv{NewIv(iv, m_schedule)}
{
}

Aes256CbcEncryptor::~Aes256CbcEncryptor()
{
    FreeLocked(m_iv, AES_BLOCKSIZE);
    FreeLocked(m_schedule, sizeof(*m_schedule));
}

int Aes256CbcEncryptor::Encrypt(const unsigned char* data, int size, unsigned char* out) const
{
    // A negative size would index out of bounds, and padding a size near INT_MAX overflows int.
    if (data == nullptr || out == nullptr || size <= 0) return 0;
    if (!m_pad && size % AES_BLOCKSIZE != 0) return 0;
    if (m_pad && size > INT_MAX - AES_BLOCKSIZE) return 0;

    unsigned char chain[AES_BLOCKSIZE];
    std::memcpy(chain, m_iv, AES_BLOCKSIZE);
    int written{0};
    for (; written + AES_BLOCKSIZE <= size; written += AES_BLOCKSIZE) {
        for (int i = 0; i < AES_BLOCKSIZE; ++i) chain[i] ^= data[written + i];
        AesEncryptBlock(m_schedule->round_keys, 14, out + written, chain);
        std::memcpy(chain, out + written, AES_BLOCKSIZE);
    }
    if (m_pad) {
        // PKCS#7: an aligned message gains a whole block of sixteen 0x10 bytes.
        const int tail{size % AES_BLOCKSIZE};
        for (int i = 0; i < tail; ++i) chain[i] ^= data[written + i];
        for (int i = tail; i < AES_BLOCKSIZE; ++i) chain[i] ^= static_cast<unsigned char>(AES_BLOCKSIZE - tail);
        AesEncryptBlock(m_schedule->round_keys, 14, out + written, chain);
        written += AES_BLOCKSIZE;
    }
    WipeMemory(chain, sizeof(chain));
    return written;
}

Aes256CbcDecryptor::Aes256CbcDecryptor(const unsigned char key[32], const unsigned char iv[16], bool pad)
    : m_schedule{NewSchedule(key)}, m_pad{pad}, m_iv{NewIv(iv, m_schedule)}
{
}

Aes256CbcDecryptor::~Aes256CbcDecryptor()
{
    FreeLocked(m_iv, AES_BLOCKSIZE);
    FreeLocked(m_schedule, sizeof(*m_schedule));
}

int Aes256CbcDecryptor::Decrypt(const unsigned char* data, int size, unsigned char* out) const
{
    if (data == nullptr || out == nullptr || size <= 0 || size % AES_BLOCKSIZE != 0) return 0;

    unsigned char prev[AES_BLOCKSIZE], cipher_block[AES_BLOCKSIZE], plain[AES_BLOCKSIZE];
    std::memcpy(prev, m_iv, AES_BLOCKSIZE);
    for (int offset = 0; offset < size; offset += AES_BLOCKSIZE) {
        // Kept aside first, so decrypting in place still chains from the ciphertext.
        std::memcpy(cipher_block, data + offset, AES_BLOCKSIZE);
        AesDecryptBlock(m_schedule->round_keys, 14, plain, cipher_block);
        for (int i = 0; i < AES_BLOCKSIZE; ++i) out[offset + i] = plain[i] ^ prev[i];
        std::memcpy(prev, cipher_block, AES_BLOCKSIZE);
    }
    WipeMemory(plain, sizeof(plain));
    WipeMemory(prev, sizeof(prev));
    WipeMemory(cipher_block, sizeof(cipher_block));
    if (!m_pad) return size;

    // Every byte of the last block is examined and the verdict built from masks, so the time does
    // not tell a padding oracle where the padding went wrong.
    const unsigned char* last{out + size - AES_BLOCKSIZE};
    const uint32_t p{last[AES_BLOCKSIZE - 1]};
    uint32_t fail{IsZero(p) | IsGreater(p, AES_BLOCKSIZE)};
    const uint32_t pad_length{p & (fail - 1)};
    for (uint32_t i = 0; i < AES_BLOCKSIZE; ++i) {
        const uint32_t in_padding{IsGreater(i + pad_length, AES_BLOCKSIZE - 1)};
        fail |= in_padding & (IsZero(last[i] ^ pad_length) ^ 1U);
    }
    if (fail != 0) {
        // The caller's buffer must not keep secret plaintext from a message it will reject.
        WipeMemory(out, static_cast<size_t>(size));
        return 0;
    }
    return size - static_cast<int>(pad_length);
}
