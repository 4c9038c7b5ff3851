// Each ISO identifier check per call on a valid text, against the 36-byte UETR check.
#include <isoid.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {
// The check is a template argument and so fixed at compile time, which lets the compiler call it
// directly instead of through a pointer.
template <bool (*Check)(const std::string&)>
void RunCheck(benchmark::State& state, const std::string& text)
{
    // The caller builds the string before the loop, so its construction is not timed.
    // DoNotOptimize keeps the compiler from dropping a call whose result is unused.
    for (auto _ : state) {
        benchmark::DoNotOptimize(Check(text));
    }
}

void ISOIdIsValidUETR(benchmark::State& state) { RunCheck<IsValidUETR>(state, "a1b2c3d4-e5f6-47a8-b9c0-d1e2f3a4b5c6"); }
void ISOIdIsValidLEI(benchmark::State& state) { RunCheck<IsValidLEI>(state, "ZZZZ00KORVX7QT4M9B78"); }
void ISOIdIsValidBIC(benchmark::State& state) { RunCheck<IsValidBIC>(state, "DEUTDEFF500"); }
void ISOIdIsValidDTI(benchmark::State& state) { RunCheck<IsValidDTI>(state, "X9J9K872S"); }
void ISOIdIsValidCurrencyCode(benchmark::State& state) { RunCheck<IsValidCurrencyCode>(state, "EUR"); }
void ISOIdIsValidIBAN(benchmark::State& state) { RunCheck<IsValidIBAN>(state, "GB82WEST12345698765432"); }

// Takes the same 20 characters as ISOIdIsValidLEI, so the two figures can be compared directly.
void ISOIdMod97(benchmark::State& state)
{
    const std::string text{"ZZZZ00KORVX7QT4M9B78"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ISOMod97(text));
    }
}
} // namespace

BENCHMARK(ISOIdIsValidUETR);
BENCHMARK(ISOIdIsValidLEI);
BENCHMARK(ISOIdIsValidBIC);
BENCHMARK(ISOIdIsValidDTI);
BENCHMARK(ISOIdIsValidCurrencyCode);
BENCHMARK(ISOIdIsValidIBAN);
BENCHMARK(ISOIdMod97);
