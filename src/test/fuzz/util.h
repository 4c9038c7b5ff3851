// Shared set-up and checks of the fuzz targets: a quiet process with chain parameters and the
// signing context, and the second-parse check for serialized records. Single-threaded.
#ifndef ZELTAR_TEST_FUZZ_UTIL_H
#define ZELTAR_TEST_FUZZ_UTIL_H

#include <chainparams.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>

#include <cstdint>
#include <ios>
#include <optional>
#include <span>
#include <vector>

namespace fuzz {

/** Logging started without output, the signing context and the chain's parameters; once per process. */
void SetupQuietProcess(ChainType chain);
inline void SetupMain() { SetupQuietProcess(ChainType::MAIN); }
inline void SetupRegtest() { SetupQuietProcess(ChainType::REGTEST); }

inline CScript ScriptFromBytes(std::span<const uint8_t> bytes)
{
    CScript script;
    script.assign(bytes.begin(), bytes.end());
    return script;
}

/** A value read from bytes by read(stream, value), or nothing when the reader refuses them. */
template <typename T, typename Read>
std::optional<T> TryRead(std::span<const std::byte> bytes, Read&& read)
{
    DataStream stream{bytes};
    T value{};
    try {
        read(stream, value);
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    return value;
}

/**
 * What was read must write bytes that read back to a value writing the very same bytes: a
 * record the node accepted and stores or relays again must mean the same thing next time.
 */
template <typename T, typename Read, typename Write>
void CheckSecondParse(const T& value, Read&& read, Write&& write)
{
    DataStream first;
    write(first, value);
    const std::optional<T> again{TryRead<T>(std::span<const std::byte>{first}, read)};
    FUZZ_CHECK(again.has_value());
    DataStream second;
    write(second, *again);
    FUZZ_CHECK(std::span<const std::byte>{first}.size() == std::span<const std::byte>{second}.size());
    FUZZ_CHECK(std::equal(first.begin(), first.end(), second.begin()));
}

} // namespace fuzz

#endif // ZELTAR_TEST_FUZZ_UTIL_H
