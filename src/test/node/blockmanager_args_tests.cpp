/*
 * Checks how command-line options are carried over into BlockManager::Options, and how a prune
 * target in MiB is converted to GB. Apply starts from a record with marked values and runs
 * ApplyArgsManOptions over it, so the tests can tell a field that was written from one left alone,
 * also after an error.
 */
#include <node/blockmanager_args.h>

#include <common/args.h>
#include <test/util/block_storage.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using OptionList = std::vector<std::pair<std::string, std::string>>;

struct Applied {
    bool ok;
    std::string error;
    // Filled in on failure too, so that tests can see how far the options were applied.
    node::BlockManager::Options opts;
};

/** Applies the options over a record whose fields all differ from their defaults. */
Applied Apply(const TestBlockStorage& storage, const OptionList& options)
{
    ArgsManager args;
    for (const auto& [name, value] : options) args.ForceSetOption(name, value);
    node::BlockManager::Options opts{storage.MakeOptions()};
    opts.blocks_xor = false;
    opts.prune_target_bytes = 12345;
    opts.fast_prune = true;
    opts.block_tree_params.options.compact_on_open = true;
    const util::Result<void> result{node::ApplyArgsManOptions(args, opts)};
    // For a successful result the error string is empty, which the cases below rely on.
    return {static_cast<bool>(result), util::ErrorString(result).original, opts};
}

TEST(BlockManagerArgs, PruneMiBToGBRoundsUpWithoutOverflow)
{
    // The GB the GUI shows for a prune target: past about 8.8 million GiB the product no longer fits 64 bits.
    const std::vector<std::pair<int64_t, int64_t>> cases{
        {8'796'093'021'254, 9'223'372'036},
        {8'796'093'021'255, 9'223'372'036},
        {INT64_MAX, 9'671'406'556'917'034},
        {953, 1},
        {954, 2},
        {1907, 2},
        {1, 1},
        {0, 0},
        {-1, 0},
        {INT64_MIN, 0},
    };
    // 953 MiB is 999,292,928 bytes and gives 1, while 954 MiB is 1,000,341,504 and rounds up to 2.
    // The first two cases straddle the point where adding 999,999,999 to the byte count, the usual
    // way to round up, leaves the signed 64-bit range. Zero and negative input gives 0.
    for (const auto& [mib, gb] : cases) EXPECT_EQ(node::PruneMiBToGB(mib), gb) << mib;
}

TEST(BlockManagerArgs, PruneOption)
{
    const std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    const TestBlockStorage storage{*params};
    const std::string below{"Prune configured below the minimum of 550 MiB.  Please use a higher number."};
    const std::string negative{"Prune cannot be configured with a negative value."};
    struct Case {
        std::string value;
        std::string error;
        // On an error this is the 12345 set by Apply, as the target must stay untouched.
        uint64_t target;
    };
    const Case cases[]{
        {"1", "", ~uint64_t{0}},
        {"550", "", 576'716'800},
        {"549", below, 12345},
        {"-1", negative, 12345},
        {"0", "", 0},
        {"17592186044415", "", ((uint64_t{1} << 44) - 1) << 20},
        {"17592186044416", "", ~uint64_t{0} - 1},
        {"9223372036854775807", "", ~uint64_t{0} - 1},
    };
    // The value 1 bypasses the minimum and gives the highest 64-bit number. 550 MiB is 550 *
    // 1,048,576 = 576,716,800 bytes. A target of 2^44 MiB would be 2^64 bytes, so it is capped one
    // below the highest number and stays distinct from the value 1.
    for (const Case& c : cases) {
        const Applied applied{Apply(storage, {{"-prune", c.value}, {"-blocksxor", "1"}, {"-fastprune", "0"}})};
        EXPECT_EQ(applied.ok, c.error.empty()) << c.value;
        EXPECT_EQ(applied.error, c.error) << c.value;
        EXPECT_EQ(applied.opts.prune_target_bytes, c.target) << c.value;
        EXPECT_TRUE(applied.opts.blocks_xor) << "set before the prune option: " << c.value;
        // Apply starts with true and the option says 0, so a remaining true shows that the error
        // ended the work before this option.
        EXPECT_EQ(applied.opts.fast_prune, !c.error.empty()) << "set only after it: " << c.value;
    }
}

TEST(BlockManagerArgs, OtherOptionsAreCopiedOnlyWhenGiven)
{
    const std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    const TestBlockStorage storage{*params};
    const Applied untouched{Apply(storage, {})};
    ASSERT_TRUE(untouched.ok);
    EXPECT_FALSE(untouched.opts.blocks_xor);
    EXPECT_EQ(untouched.opts.prune_target_bytes, 12345u);
    EXPECT_TRUE(untouched.opts.fast_prune);
    EXPECT_TRUE(untouched.opts.block_tree_params.options.compact_on_open);

    // Each value is the opposite of what Apply starts with, so a field that was not copied would
    // fail the check.
    const Applied given{Apply(storage, {{"-blocksxor", "1"}, {"-fastprune", "0"}, {"-forcecompactdb", "0"}})};
    ASSERT_TRUE(given.ok);
    EXPECT_TRUE(given.opts.blocks_xor);
    EXPECT_FALSE(given.opts.fast_prune);
    EXPECT_FALSE(given.opts.block_tree_params.options.compact_on_open);
}

} // namespace
