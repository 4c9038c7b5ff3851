// Reads a fuzz input as a sequence of choices (integers, flags, byte strings) so one input can
// drive a target through several steps. Every read succeeds: past the end it yields zeros and
// empty strings, so targets need no length checks. Not thread-safe; borrows the input bytes.
#ifndef ZELTAR_TEST_FUZZ_INPUT_H
#define ZELTAR_TEST_FUZZ_INPUT_H

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

class InputReader
{
public:
    explicit InputReader(std::span<const uint8_t> input) : m_rest{input} {}

    bool Empty() const { return m_rest.empty(); }
    size_t Remaining() const { return m_rest.size(); }

    /** A little-endian integer of sizeof(T) bytes, zero-filled past the end. */
    template <std::integral T>
    T Integer()
    {
        uint64_t value{0};
        const size_t n{std::min(sizeof(T), m_rest.size())};
        for (size_t i = 0; i < n; ++i) value |= uint64_t{m_rest[i]} << (8 * i);
        m_rest = m_rest.subspan(n);
        return static_cast<T>(value);
    }

    /** A value in [low, high]; high >= low. */
    template <std::integral T>
    T Range(T low, T high)
    {
        const uint64_t span{static_cast<uint64_t>(high) - static_cast<uint64_t>(low)};
        const uint64_t raw{Integer<uint64_t>()};
        return static_cast<T>(static_cast<uint64_t>(low) + (span == UINT64_MAX ? raw : raw % (span + 1)));
    }

    bool Bool() { return (Integer<uint8_t>() & 1) != 0; }

    /** A length byte (up to max_len) followed by that many bytes. */
    std::vector<uint8_t> Bytes(size_t max_len = 255)
    {
        const size_t len{std::min<size_t>(Integer<uint8_t>(), max_len)};
        return Take(len);
    }

    std::string Text(size_t max_len = 255)
    {
        const std::vector<uint8_t> bytes{Bytes(max_len)};
        return {bytes.begin(), bytes.end()};
    }

    /** Everything left. */
    std::vector<uint8_t> Rest() { return Take(m_rest.size()); }
    std::string RestText()
    {
        const std::vector<uint8_t> bytes{Rest()};
        return {bytes.begin(), bytes.end()};
    }

private:
    std::vector<uint8_t> Take(size_t len)
    {
        len = std::min(len, m_rest.size());
        std::vector<uint8_t> out{m_rest.begin(), m_rest.begin() + len};
        m_rest = m_rest.subspan(len);
        return out;
    }

    std::span<const uint8_t> m_rest;
};

} // namespace fuzz

#endif // ZELTAR_TEST_FUZZ_INPUT_H
