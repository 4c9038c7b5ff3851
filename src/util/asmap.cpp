#include <util/asmap.h>

#include <crypto/sha256.h>
#include <logging.h>
#include <streams.h>
#include <util/check.h>
#include <util/fs_helpers.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdio>
#include <utility>

namespace {

// The four codes are part of the file format: files made elsewhere must decode the same.
constexpr std::array<uint8_t, 3> TYPE_BIT_SIZES{0, 0, 1};
constexpr std::array<uint8_t, 10> ASN_BIT_SIZES{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
constexpr std::array<uint8_t, 8> MATCH_BIT_SIZES{1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<uint8_t, 26> JUMP_BIT_SIZES{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

enum class Instruction : uint32_t {
    RETURN = 0,
    JUMP = 1,
    MATCH = 2,
    DEFAULT = 3,
};

/** Program bits are taken from the least significant end of each byte. */
bool ProgramBit(std::span<const std::byte> data, size_t bitpos)
{
    return ((std::to_integer<unsigned>(data[bitpos >> 3]) >> (bitpos & 7)) & 1) != 0;
}

uint32_t ReverseBits(uint32_t x)
{
    x = ((x >> 1) & 0x55555555) | ((x & 0x55555555) << 1);
    x = ((x >> 2) & 0x33333333) | ((x & 0x33333333) << 2);
    x = ((x >> 4) & 0x0F0F0F0F) | ((x & 0x0F0F0F0F) << 4);
    return __builtin_bswap32(x);
}

/** Address bits are taken from the most significant end of each byte. */
bool AddressBit(std::span<const std::byte> ip, size_t bit)
{
    return ((std::to_integer<unsigned>(ip[bit >> 3]) >> (7 - (bit & 7))) & 1) != 0;
}

Instruction DecodeType(size_t& bitpos, std::span<const std::byte> data)
{
    return static_cast<Instruction>(DecodeAsmapValue(bitpos, data, 0, TYPE_BIT_SIZES));
}

uint32_t DecodeASN(size_t& bitpos, std::span<const std::byte> data)
{
    return DecodeAsmapValue(bitpos, data, 1, ASN_BIT_SIZES);
}

uint32_t DecodeMatch(size_t& bitpos, std::span<const std::byte> data)
{
    return DecodeAsmapValue(bitpos, data, 2, MATCH_BIT_SIZES);
}

uint32_t DecodeJump(size_t& bitpos, std::span<const std::byte> data)
{
    return DecodeAsmapValue(bitpos, data, 17, JUMP_BIT_SIZES);
}

/** The number of address bits a match pattern compares: the bits below its highest set bit. */
int MatchLength(uint32_t pattern)
{
    return std::bit_width(pattern) - 1;
}

} // namespace

uint32_t DecodeAsmapValue(size_t& bitpos, std::span<const std::byte> data, uint8_t base, std::span<const uint8_t> bit_sizes)
{
    if (bit_sizes.empty()) return INVALID_ASMAP_VALUE;
    const size_t endpos{data.size() * 8};
    const size_t last_class{bit_sizes.size() - 1};
    uint32_t value{base};

    // Fast path: with eight bytes readable, the whole value usually lies in one 64-bit window.
    if (bitpos <= endpos && endpos - bitpos >= 64) {
        uint64_t window;
        std::memcpy(&window, data.data() + (bitpos >> 3), sizeof(window));
        if constexpr (std::endian::native == std::endian::big) window = __builtin_bswap64(window);
        window >>= bitpos & 7;
        constexpr unsigned WINDOW_BITS{64 - 7};
        const size_t size_class{std::min<size_t>(std::countr_one(window), last_class)};
        const unsigned prefix_bits{static_cast<unsigned>(size_class) + (size_class < last_class ? 1u : 0u)};
        const unsigned width{bit_sizes[size_class]};
        if (prefix_bits + width <= WINDOW_BITS) {
            for (size_t k{0}; k < size_class; ++k) value += uint32_t{1} << bit_sizes[k];
            if (width > 0) {
                // The first bit read is the value's highest: reverse the window's low bits.
                const uint32_t stream_bits{static_cast<uint32_t>((window >> prefix_bits) & ((uint64_t{1} << width) - 1))};
                value += ReverseBits(stream_bits) >> (32 - width);
            }
            bitpos += prefix_bits + width;
            return value;
        }
    }

    size_t size_class{0};
    // Leading one-bits pick the class; the last class needs no terminating zero.
    while (size_class < last_class) {
        if (bitpos >= endpos) return INVALID_ASMAP_VALUE;
        if (!ProgramBit(data, bitpos++)) break;
        value += uint32_t{1} << bit_sizes[size_class];
        ++size_class;
    }
    const unsigned width{bit_sizes[size_class]};
    for (unsigned i{0}; i < width; ++i) {
        if (bitpos >= endpos) return INVALID_ASMAP_VALUE;
        if (ProgramBit(data, bitpos++)) value += uint32_t{1} << (width - 1 - i);
    }
    return value;
}

uint32_t AsmapLookup(std::span<const std::byte> asmap, std::span<const std::byte> ip)
{
    size_t pos{0};
    const size_t endpos{asmap.size() * 8};
    const size_t ip_bits_end{ip.size() * 8};
    size_t ip_bit{0};
    uint32_t default_asn{0};
    while (pos < endpos) {
        const Instruction opcode{DecodeType(pos, asmap)};
        if (opcode == Instruction::RETURN) {
            const uint32_t asn{DecodeASN(pos, asmap)};
            Assert(asn != INVALID_ASMAP_VALUE);
            return asn;
        } else if (opcode == Instruction::JUMP) {
            const uint32_t jump{DecodeJump(pos, asmap)};
            Assert(jump != INVALID_ASMAP_VALUE);
            Assert(ip_bit < ip_bits_end);
            Assert(jump < endpos - pos);
            if (AddressBit(ip, ip_bit++)) pos += jump;
        } else if (opcode == Instruction::MATCH) {
            const uint32_t match{DecodeMatch(pos, asmap)};
            Assert(match != INVALID_ASMAP_VALUE);
            const int matchlen{MatchLength(match)};
            Assert(static_cast<size_t>(matchlen) <= ip_bits_end - ip_bit);
            for (int bit{matchlen - 1}; bit >= 0; --bit) {
                if (AddressBit(ip, ip_bit) != (((match >> bit) & 1) != 0)) return default_asn;
                ++ip_bit;
            }
        } else if (opcode == Instruction::DEFAULT) {
            default_asn = DecodeASN(pos, asmap);
            Assert(default_asn != INVALID_ASMAP_VALUE);
        } else {
            Assert(!"asmap instruction kind is valid");
        }
    }
    Assert(!"asmap program ends with a return");
    return 0;
}

bool ValidateAsmap(std::span<const std::byte> asmap, int bits)
{
    if (asmap.empty()) return false;
    const size_t endpos{asmap.size() * 8};
    size_t pos{0};
    // Where each pending jump lands, and the address bits left at that point.
    std::vector<std::pair<size_t, int>> jumps;
    jumps.reserve(bits > 0 ? static_cast<size_t>(bits) : 0);
    Instruction prevopcode{Instruction::JUMP};
    bool had_incomplete_match{false};
    while (pos != endpos) {
        // A jump target inside an instruction means two paths would share bits.
        if (!jumps.empty() && pos >= jumps.back().first) return false;
        const Instruction opcode{DecodeType(pos, asmap)};
        if (opcode == Instruction::RETURN) {
            // A default followed by a return could never take effect.
            if (prevopcode == Instruction::DEFAULT) return false;
            const uint32_t asn{DecodeASN(pos, asmap)};
            if (asn == INVALID_ASMAP_VALUE) return false;
            if (jumps.empty()) {
                // The final return: what follows may only be the zero bits padding the last byte.
                if (endpos - pos > 7) return false;
                while (pos != endpos) {
                    if (ProgramBit(asmap, pos++)) return false;
                }
                return true;
            }
            // Every other return must end exactly where its enclosing jump's other branch starts.
            if (pos != jumps.back().first) return false;
            bits = jumps.back().second;
            jumps.pop_back();
            prevopcode = Instruction::JUMP;
        } else if (opcode == Instruction::JUMP) {
            const uint32_t jump{DecodeJump(pos, asmap)};
            if (jump == INVALID_ASMAP_VALUE) return false;
            if (jump > endpos - pos) return false;
            if (bits <= 0) return false;
            --bits;
            const size_t jump_target{pos + jump};
            // Jumps must nest: a branch may not reach past the end of the one enclosing it.
            if (!jumps.empty() && jump_target >= jumps.back().first) return false;
            jumps.emplace_back(jump_target, bits);
            prevopcode = Instruction::JUMP;
        } else if (opcode == Instruction::MATCH) {
            const uint32_t match{DecodeMatch(pos, asmap)};
            if (match == INVALID_ASMAP_VALUE) return false;
            const int matchlen{MatchLength(match)};
            // Two short matches in a row could have been one: that form is not the canonical one.
            if (prevopcode == Instruction::MATCH && matchlen < 8 && had_incomplete_match) return false;
            had_incomplete_match = matchlen < 8;
            if (matchlen > bits) return false;
            bits -= matchlen;
            prevopcode = Instruction::MATCH;
        } else if (opcode == Instruction::DEFAULT) {
            if (prevopcode == Instruction::DEFAULT) return false;
            const uint32_t asn{DecodeASN(pos, asmap)};
            if (asn == INVALID_ASMAP_VALUE) return false;
            prevopcode = Instruction::DEFAULT;
        } else {
            return false;
        }
    }
    // The data ended before the final return.
    return false;
}

bool CheckStandardAsmap(std::span<const std::byte> asmap)
{
    if (!ValidateAsmap(asmap, 128)) {
        LogWarning("Sanity check of asmap data failed\n");
        return false;
    }
    return true;
}

std::vector<std::byte> DecodeAsmap(const fs::path& path, std::string* failure)
{
    const auto fail{[&](std::string reason) {
        if (failure) *failure = std::move(reason);
        return std::vector<std::byte>{};
    }};
    // The operator's file, a link there followed; a FIFO or device would never end the read.
    const auto opened{OpenForReading(path, Readable::RegularFile, FinalLink::Follow)};
    AutoFile file{opened ? *opened : nullptr};
    if (!file.HasFile()) {
        if (opened) {
            LogWarning("Failed to open asmap file from disk");
            return fail("it does not exist");
        }
        LogWarning("Failed to open asmap file %s from disk: %s", fs::QuotedPath(path), opened.error().original);
        return fail(opened.error().original);
    }
    const int64_t length{file.size()};
    LogInfo("Opened asmap file %s (%d bytes) from disk", fs::QuotedPath(path), length);
    std::vector<std::byte> buffer(static_cast<size_t>(length));
    file.read(buffer);
    if (!CheckStandardAsmap(buffer)) {
        LogWarning("Sanity check of asmap file %s failed", fs::QuotedPath(path));
        return fail("its data is not a valid asmap");
    }
    return buffer;
}

uint256 AsmapVersionHash(std::span<const std::byte> asmap)
{
    uint256 result;
    if (asmap.empty()) return result;
    CSHA256()
        .Write(reinterpret_cast<const unsigned char*>(asmap.data()), asmap.size())
        .Finalize(result.begin());
    CSHA256().Write(result.begin(), CSHA256::OUTPUT_SIZE).Finalize(result.begin());
    return result;
}
