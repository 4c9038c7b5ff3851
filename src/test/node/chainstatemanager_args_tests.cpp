/*
 * Turns lists of command-line options into ChainstateManager options and checks the values or the
 * error that come out. Apply sets the options in a new ArgsManager, runs ApplyArgsManOptions with
 * a chosen processor count and hands back everything as one record. Since each call starts afresh,
 * no option carries over to the next expectation. The tests cover parsing, the arithmetic behind
 * thread counts and cache sizes, and which fields stay untouched when nothing is given.
 */
#include <node/chainstatemanager_args.h>

#include <arith_uint256.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <test/util/test_chain.h>
#include <txdb.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using OptionList = std::vector<std::pair<std::string, std::string>>;

// Both error strings are empty when ok is true. After a failure, opts holds whatever had been
// applied up to then.
struct Applied {
    bool ok;
    std::string error;
    std::string translated_error;
    ChainstateManager::Options opts;
};

/** Applies the options to a fresh record, counting four processors for "-par". */
Applied Apply(const OptionList& options, int processor_count = 4)
{
    // Static because the returned options go on referring to the parameters and the notifications
    // after Apply has ended.
    static const std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    static TestChainNotifications notifications;
    ArgsManager args;
    for (const auto& [name, value] : options) args.ForceSetOption(name, value);
    ChainstateManager::Options opts{.chainparams = *params, .datadir = {}, .notifications = notifications};
    const util::Result<void> result{node::ApplyArgsManOptions(args, opts, processor_count)};
    const bilingual_str error{result ? bilingual_str{} : util::ErrorString(result)};
    return {static_cast<bool>(result), error.original, error.translated, opts};
}

TEST(ChainstateManagerArgs, ReadsEachOption)
{
    // The longest hex number that fits 256 bits. With a "1" in front it has 65 digits and is
    // refused.
    const std::string digits64(64, 'f');
    const std::string work_error{"Invalid minimum work specified (1" + digits64 + "), must be up to 64 hex digits"};
    const std::string valid_error{"Invalid assumevalid block hash specified (xyz), must be up to 64 hex digits (or 0 to disable)"};

    // Nothing given: only "-par" (default 0) applies.
    const Applied none{Apply({})};
    ASSERT_TRUE(none.ok);
    EXPECT_FALSE(none.opts.check_block_index);
    EXPECT_FALSE(none.opts.minimum_chain_work);
    EXPECT_FALSE(none.opts.assumed_valid_block);
    EXPECT_EQ(none.opts.max_tip_age, DEFAULT_MAX_TIP_AGE);
    // Four processors less one, the thread that does the validating itself.
    EXPECT_EQ(none.opts.script_check_threads, 3);

    // An option given without a value counts as 1; unset, as above, leaves the field empty.
    EXPECT_EQ(Apply({{"-checkblockindex", ""}}).opts.check_block_index, 1);
    EXPECT_EQ(Apply({{"-checkblockindex", "0"}}).opts.check_block_index, 0);
    EXPECT_EQ(Apply({{"-checkblockindex", "1000"}}).opts.check_block_index, 1000);

    // A "0x" prefix is accepted, and 64 digits of f set all 256 bits.
    EXPECT_EQ(Apply({{"-minimumchainwork", "0x" + digits64}}).opts.minimum_chain_work, ~arith_uint256{0});
    EXPECT_EQ(Apply({{"-minimumchainwork", "1234"}}).opts.minimum_chain_work, arith_uint256{0x1234});
    for (const auto& [name, value, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"-minimumchainwork", "1" + digits64, work_error},
             {"-assumevalid", "xyz", valid_error},
         }) {
        const Applied failed{Apply({{name, value}})};
        EXPECT_FALSE(failed.ok) << name;
        EXPECT_EQ(failed.error, error);
        // Untranslated in both halves.
        EXPECT_EQ(failed.translated_error, error);
    }

    // Zero stores a null hash, which differs from leaving the field empty: it disables the
    // assumption instead of falling back to the chain's default.
    EXPECT_EQ(Apply({{"-assumevalid", "0"}}).opts.assumed_valid_block, uint256{});
    EXPECT_EQ(Apply({{"-assumevalid", "0x" + digits64}}).opts.assumed_valid_block, uint256::FromHex(digits64));
    EXPECT_EQ(Apply({{"-maxtipage", "600"}}).opts.max_tip_age, std::chrono::seconds{600});
}

// A value of zero or less is added to the processor count, and then one is taken off for the
// calling thread. So -1 with 4 processors gives 4 - 1 - 1 = 2, and 8 gives 7 whatever the
// processor count. The lowest 64-bit number ends at the lowest int and does not wrap.
TEST(ChainstateManagerArgs, ScriptThreadsCountFromTheProcessors)
{
    struct Case {
        std::optional<std::string> par;
        int processors;
        int threads;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, 4, 3},
             {"0", 4, 3},
             {"-1", 4, 2},
             {"8", 4, 7},
             {"1", 4, 0},
             // A one-processor affinity mask leaves no worker.
             {"0", 1, 0},
             {"-9223372036854775808", 4, std::numeric_limits<int>::min()},
         }) {
        OptionList options;
        // Leaves the list empty for the unset case, so the default is exercised and not an
        // explicit "0".
        if (c.par) options.emplace_back("-par", *c.par);
        EXPECT_EQ(Apply(options, c.processors).opts.script_check_threads, c.threads) << c.par.value_or("unset") << " with " << c.processors;
    }
}

TEST(ChainstateManagerArgs, SigCacheSizeHalvedAndSaturating)
{
    // What half of the largest 64-bit size comes to: (2^64 - 1) / 2 rounds down to 2^63 - 1.
    constexpr size_t saturated{static_cast<size_t>(std::numeric_limits<int64_t>::max())};
    struct Case {
        std::string mib;
        size_t each;
    };
    // The value in MiB is turned into bytes and split evenly, so 32 gives 16 MiB to each cache;
    // negative values count as 0. 17592186044415 is 2^44 - 1, the last value whose byte count fits
    // 64 bits. One more would be 2^64 bytes, so it saturates before the halving.
    for (const Case& c : std::vector<Case>{
             {"32", size_t{16} << 20},
             {"1", size_t{1} << 19},
             {"0", 0},
             {"-1", 0},
             {"17592186044415", ((size_t{1} << 44) - 1) << 19},
             {"17592186044416", saturated},
             {"9223372036854775807", saturated},
         }) {
        const Applied applied{Apply({{"-maxsigcachesize", c.mib}})};
        EXPECT_EQ(applied.opts.script_execution_cache_bytes, c.each) << c.mib;
        EXPECT_EQ(applied.opts.signature_cache_bytes, c.each) << c.mib;
    }
}

TEST(ChainstateManagerArgs, DatabaseOptionsOnlyWhenGiven)
{
    const Applied none{Apply({})};
    EXPECT_EQ(none.opts.coins_view.max_batch_bytes, DEFAULT_DB_BATCH_SIZE);
    EXPECT_EQ(none.opts.coins_view.crash_ratio, 0);
    EXPECT_FALSE(none.opts.coins_db.compact_on_open);

    const Applied given{Apply({{"-dbbatchsize", "1000"}, {"-dbcrashratio", "7"}, {"-forcecompactdb", "1"}})};
    EXPECT_EQ(given.opts.coins_view.max_batch_bytes, 1000u);
    EXPECT_EQ(given.opts.coins_view.crash_ratio, 7);
    EXPECT_TRUE(given.opts.coins_db.compact_on_open);

    // The coins reader alone leaves an option that is not given as it was.
    ArgsManager args;
    args.ForceSetOption("-dbcrashratio", "3");
    // Starts from 5, which is not the default, so writing the default over it would show.
    CoinsDBOptions coins{.max_batch_bytes = 5, .crash_ratio = 0};
    node::ApplyCoinsDBArgs(args, coins);
    EXPECT_EQ(coins.max_batch_bytes, 5u);
    EXPECT_EQ(coins.crash_ratio, 3);
}

} // namespace
