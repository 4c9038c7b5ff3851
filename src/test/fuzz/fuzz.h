// Fuzz targets: each parser of outside input gets one, registered by name into the one program
// fuzz_zeltar (FUZZ=<name> or the first argument picks it). Targets run on one thread; a target
// keeps no state between inputs beyond what its set-up function builds once.
#ifndef ZELTAR_TEST_FUZZ_FUZZ_H
#define ZELTAR_TEST_FUZZ_FUZZ_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

using TargetFunction = void (*)(std::span<const uint8_t> input);
using SetupFunction = void (*)();

/** Adds a target; names are unique (a duplicate stops the program at start). */
void RegisterTarget(std::string_view name, TargetFunction run, SetupFunction setup);

/** Ends the run as a crash, so the fuzzer keeps the input: a property the target checks is broken. */
[[noreturn]] inline void PropertyFailed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz property broken: %s\n", file, line, condition);
    std::abort();
}

} // namespace fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::fuzz::PropertyFailed(#condition, __FILE__, __LINE__))

/** Defines and registers a target; setup (a function or nullptr) runs once before the first input. */
#define FUZZ_TARGET_SETUP(name, setup)                                                   \
    static void FuzzTarget_##name(std::span<const uint8_t> input);                      \
    [[maybe_unused]] static const bool fuzz_registered_##name{                          \
        (::fuzz::RegisterTarget(#name, FuzzTarget_##name, setup), true)};               \
    static void FuzzTarget_##name(std::span<const uint8_t> input)

#define FUZZ_TARGET(name) FUZZ_TARGET_SETUP(name, nullptr)

#endif // ZELTAR_TEST_FUZZ_FUZZ_H
