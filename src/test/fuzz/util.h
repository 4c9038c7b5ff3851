// Shared set-up and checks of the fuzz targets: a quiet process with chain parameters and the
// signing context, and the second-parse check for serialized records. Single-threaded.
#ifndef ZELTAR_TEST_FUZZ_UTIL_H
#define ZELTAR_TEST_FUZZ_UTIL_H

#include <chainparams.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <tx_ser_params.h>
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

/** The usual reader and writer of a serializable type. */
template <typename T>
void ReadPlain(DataStream& s, T& value) { s >> value; }
template <typename T>
void WritePlain(DataStream& s, const T& value) { s << value; }

/** Transactions and blocks as peers and block files carry them: with witness. */
template <typename T>
void ReadWithWitness(DataStream& s, T& value) { s >> TX_SER_WITH_WITNESS(value); }
template <typename T>
void WriteWithWitness(DataStream& s, const T& value) { s << TX_SER_WITH_WITNESS(value); }

/** Reads a T the usual way; when accepted (and writable, where that has limits), checks its second parse. */
template <typename T, typename Writable>
std::optional<T> CheckRecord(std::span<const std::byte> bytes, Writable&& writable)
{
    std::optional<T> value{TryRead<T>(bytes, ReadPlain<T>)};
    if (value && writable(*value)) CheckSecondParse(*value, ReadPlain<T>, WritePlain<T>);
    return value;
}
template <typename T>
std::optional<T> CheckRecord(std::span<const std::byte> bytes)
{
    return CheckRecord<T>(bytes, [](const T&) { return true; });
}

} // namespace fuzz

#endif // ZELTAR_TEST_FUZZ_UTIL_H
