/*
 * Copies command-line settings into option records, leaving a field at its earlier value when its
 * option is absent. Text options are parsed and can end the call with an error, while numbers are
 * converted and, for threads and signature caches, brought into range. LoadChainstates in the
 * chain-state loading later reads the work and block hash set here.
 */
#include <node/chainstatemanager_args.h>

#include <arith_uint256.h>
#include <common/args.h>
#include <node/blockmanager_args.h>
#include <tinyformat.h>
#include <txdb.h>
#include <uint256.h>
#include <util/translation.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace node {
namespace {
/** Hex digits of a 256-bit number. */
constexpr int HASH_HEX_DIGITS{64};

/**
 * Half of "-maxsigcachesize" (MiB) in bytes: max(value, 0) × 2^19. The product saturates at the
 * largest signed 64-bit value: from 2^44 on it would overflow, and budgets are compared with signed
 * memory figures elsewhere.
 */
size_t HalfSigCacheBytes(int64_t mib)
{
    constexpr int64_t max_bytes{std::numeric_limits<int64_t>::max()};
    const int64_t value{std::max<int64_t>(mib, 0)};
    // The limit is 2^44 - 1: shifted by 19 bits it still fits below 2^63, and anything larger gets
    // the maximum.
    if (value > (max_bytes >> 19)) return static_cast<size_t>(max_bytes);
    return static_cast<size_t>(value) << 19;
}
} // namespace

void ApplyCoinsDBArgs(const ArgsManager& args, CoinsDBOptions& options)
{
    if (const std::optional<int64_t> value{args.GetOptionInt<int64_t>("-dbbatchsize")}) options.max_batch_bytes = static_cast<size_t>(*value);
    if (const std::optional<int> value{args.GetOptionInt<int>("-dbcrashratio")}) options.crash_ratio = *value;
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, ChainstateManager::Options& opts, int processor_count)
{
    if (const std::optional<std::string> value{args.GetOptionString("-checkblockindex")}) {
        // The bare option means every call.
        opts.check_block_index = value->empty() ? 1 : args.GetOptionInt<int32_t>("-checkblockindex").value_or(0);
    }

    if (const std::optional<std::string> value{args.GetOptionString("-minimumchainwork")}) {
        // Shorter input is padded, so leading zeros may be left out. On an error return, fields
        // set earlier in this function keep their new values.
        const std::optional<uint256> work{uint256::FromPaddedHex(*value)};
        if (!work) {
            return util::Error{UntranslatedText(
                tinyformat::FormatToString("Invalid minimum work specified (%s), must be up to %d hex digits", *value, HASH_HEX_DIGITS))};
        }
        opts.minimum_chain_work = UintToArith256(*work);
    }

    if (const std::optional<std::string> value{args.GetOptionString("-assumevalid")}) {
        const std::optional<uint256> hash{uint256::FromPaddedHex(*value)};
        if (!hash) {
            return util::Error{UntranslatedText(tinyformat::FormatToString(
                "Invalid assumevalid block hash specified (%s), must be up to %d hex digits (or 0 to disable)", *value, HASH_HEX_DIGITS))};
        }
        // An option value of 0 gives the null hash, with which the loading validates the
        // signatures of all blocks.
        opts.assumed_valid_block = *hash;
    }

    if (const std::optional<int64_t> seconds{args.GetOptionInt<int64_t>("-maxtipage")}) opts.max_tip_age = std::chrono::seconds{*seconds};

    ApplyDatabaseArgs(args, opts.coins_db);
    ApplyCoinsDBArgs(args, opts.coins_view);

    int64_t threads{args.GetOptionIntOr<int64_t>("-par", 0)};
    // On 8 processors 0 becomes 8 and -2 becomes 6, stored as 7 and 5 after the subtraction below;
    // "-par=1" stores 0.
    if (threads <= 0) threads += processor_count;
    // The manager clamps to its own range; this only keeps the value an int.
    opts.script_check_threads = static_cast<int>(std::clamp<int64_t>(threads - 1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

    // The two caches share the setting equally: 32 gives 16 MiB to each.
    if (const std::optional<int64_t> mib{args.GetOptionInt<int64_t>("-maxsigcachesize")}) {
        opts.script_execution_cache_bytes = HalfSigCacheBytes(*mib);
        opts.signature_cache_bytes = HalfSigCacheBytes(*mib);
    }
    return {};
}
} // namespace node
