/*
 * Measures Base64, Base32 and hex conversion throughput on 1 MiB of pseudo-random bytes, with
 * optional OpenSSL counterparts for Base64. Inputs are built before the timed loop, so only the
 * conversion and the allocation of its result are timed. Rates count binary bytes in both
 * directions, not the longer text, which keeps encode and decode figures comparable.
 */
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#ifdef ZELTAR_BENCH_OPENSSL
#include <bench/vector_state.h>

#include <openssl/evp.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr size_t MIB{1 << 20};

// Steps a linear congruential generator that wraps modulo 2^32; the fixed seed gives every call of
// one size the same bytes.
std::vector<unsigned char> SampleBytes(size_t size)
{
    std::vector<unsigned char> data(size);
    uint32_t state{0x12345678};
    for (auto& byte : data) {
        state = state * 1664525 + 1013904223;
        // Takes the top eight bits, because the low bits of such a generator repeat after short
        // periods.
        byte = static_cast<unsigned char>(state >> 24);
    }
    return data;
}

void Base64EncodeMiB(benchmark::State& state)
{
    const auto data{SampleBytes(MIB)};
    for (auto _ : state) benchmark::DoNotOptimize(Base64Encode(data));
    state.SetBytesProcessed(state.iterations() * MIB);
}

void Base64DecodeMiB(benchmark::State& state)
{
    const std::string text{Base64Encode(SampleBytes(MIB))};
    for (auto _ : state) benchmark::DoNotOptimize(Base64Decode(text));
    state.SetBytesProcessed(state.iterations() * MIB);
}

#ifdef ZELTAR_BENCH_OPENSSL
// OpenSSL's block codecs as a yardstick, also producing a fresh output each round.
void OpenSSLEncodeBlockMiB(benchmark::State& state)
{
    const auto data{SampleBytes(MIB)};
    for (auto _ : state) {
        // Rounds up to whole 3-byte groups and adds one for the NUL that EVP_EncodeBlock appends:
        // 1048578 / 3 * 4 + 1 = 1398105.
        std::string out((MIB + 2) / 3 * 4 + 1, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * MIB);
    ClearUpperVectorState();
}

void OpenSSLDecodeBlockMiB(benchmark::State& state)
{
    const std::string text{Base64Encode(SampleBytes(MIB))};
    for (auto _ : state) {
        // EVP_DecodeBlock writes padding as zero bytes, so the buffer needs 1398104 / 4 * 3 =
        // 1048578 bytes, two more than the data.
        std::vector<unsigned char> out(text.size() / 4 * 3);
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * MIB);
    ClearUpperVectorState();
}
#endif

void Base32EncodeMiB(benchmark::State& state)
{
    const auto data{SampleBytes(MIB)};
    for (auto _ : state) benchmark::DoNotOptimize(Base32Encode(data));
    state.SetBytesProcessed(state.iterations() * MIB);
}

void Base32DecodeMiB(benchmark::State& state)
{
    const std::string text{Base32Encode(SampleBytes(MIB))};
    for (auto _ : state) benchmark::DoNotOptimize(Base32Decode(text));
    state.SetBytesProcessed(state.iterations() * MIB);
}

void TryParseHexMiB(benchmark::State& state)
{
    static constexpr char DIGITS[]{"0123456789abcdef"};
    std::string text;
    for (const unsigned char byte : SampleBytes(MIB)) {
        // High nibble first: 0x1f becomes "1f", and the text ends up 2 MiB long.
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 15]);
    }
    for (auto _ : state) benchmark::DoNotOptimize(TryParseHex<uint8_t>(text));
    state.SetBytesProcessed(state.iterations() * MIB);
}

} // namespace

BENCHMARK(Base64EncodeMiB);
BENCHMARK(Base64DecodeMiB);
#ifdef ZELTAR_BENCH_OPENSSL
// Needs the same guard as the definitions, or these names would be undeclared.
BENCHMARK(OpenSSLEncodeBlockMiB);
BENCHMARK(OpenSSLDecodeBlockMiB);
#endif
BENCHMARK(Base32EncodeMiB);
BENCHMARK(Base32DecodeMiB);
BENCHMARK(TryParseHexMiB);
