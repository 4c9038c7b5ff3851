// The ChaCha20 stream cipher (RFC 8439 block function, 64-bit block counter spilling into the first
// nonce word): whole-block core, byte-granular stream, and a forward-secure stream that rekeys from
// its own keystream. Used by the AEADs, the encrypted transport, MuHash and the fast random generator.
// Plain values owned by one user at a time; every type wipes its key material when destroyed.
#ifndef ZELTAR_CRYPTO_CHACHA20_H
#define ZELTAR_CRYPTO_CHACHA20_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

/**
 * Chooses the block routines for the whole process, once at start before other threads encrypt:
 * allow bit 0 permits four blocks side by side in 128-bit vectors, bit 1 eight in AVX2 vectors
 * where the processor and system support them; 0 leaves the one-block code. Returns a
 * description such as "4way;avx2(8way)".
 */
std::string ChaCha20SelectImplementation(unsigned allow);

/** 96-bit nonce: the first word, then the 64-bit rest (RFC 8439 state words 13 and 14..15). */
using ChaCha20Nonce = std::pair<uint32_t, uint64_t>;

/** The block function over whole 64-byte blocks, with no buffering. */
class ChaCha20Core
{
    // Key words 0..7, block counter 8, nonce words 9..11; word 9 doubles as the counter's high half.
    uint32_t m_input[12];

public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned BLOCKLEN{64};

    /** Keys at block 0 of nonce (0, 0); the key must be KEYLEN bytes. */
    explicit ChaCha20Core(std::span<const std::byte> key) noexcept;
    ~ChaCha20Core();
    ChaCha20Core(const ChaCha20Core&) = default;
    ChaCha20Core& operator=(const ChaCha20Core&) = default;

    void SetKey(std::span<const std::byte> key) noexcept;
    void Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept;

    /** Writes output.size() / BLOCKLEN blocks; the size must be a whole number of blocks. */
    void Keystream(std::span<std::byte> output) noexcept;
    /** out = in XOR keystream over whole blocks; in and out may be the same buffer. */
    void Crypt(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept;
};

/** Byte-granular ChaCha20: consecutive calls continue one keystream however they are split. */
class ChaCha20
{
    ChaCha20Core m_core;
    std::array<std::byte, ChaCha20Core::BLOCKLEN> m_buffer;
    // Unused bytes at the end of m_buffer (positions BLOCKLEN - m_remaining .. BLOCKLEN - 1).
    uint32_t m_remaining{0};

public:
    static constexpr unsigned KEYLEN{ChaCha20Core::KEYLEN};

    explicit ChaCha20(std::span<const std::byte> key) noexcept;
    ~ChaCha20();
    ChaCha20(const ChaCha20&) = default;
    ChaCha20& operator=(const ChaCha20&) = default;

    /** Rekeys at block 0 of nonce (0, 0) and drops buffered keystream. */
    void SetKey(std::span<const std::byte> key) noexcept;
    /** Positions at a block boundary; buffered keystream is dropped. */
    void Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept;

    void Keystream(std::span<std::byte> out) noexcept;
    /** output = input XOR keystream; the spans must be the same size and may be the same buffer. */
    void Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept;
};

/** ChaCha20 over a sequence of chunks that replaces its key every rekey_interval chunks. */
class ForwardSecureChaCha20
{
    ChaCha20 m_chacha20;
    const uint32_t m_rekey_interval;
    uint32_t m_chunk_counter{0};
    uint64_t m_rekey_counter{0};

public:
    static constexpr unsigned KEYLEN{ChaCha20Core::KEYLEN};

    /** rekey_interval must be positive: 0 would keep one key for 2^32 chunks. */
    ForwardSecureChaCha20(std::span<const std::byte> key, uint32_t rekey_interval) noexcept;

    ForwardSecureChaCha20(const ForwardSecureChaCha20&) = delete;
    ForwardSecureChaCha20& operator=(const ForwardSecureChaCha20&) = delete;

    /** Encrypts or decrypts one chunk (the same operation) and counts it. */
    void Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept;
};

#endif // ZELTAR_CRYPTO_CHACHA20_H
