/*
 * Runs command-line options through ApplyArgsManOptions and compares the resulting
 * PeerManagerOptions. Apply puts the options into a fresh ArgsManager, so no case sees another's
 * arguments, and Fields turns the result into a tuple so that one comparison covers seven fields.
 * The tests look at options left out, switches given as true or false, and a count that does not
 * fit its 32-bit field.
 */
#include <node/peerman_args.h>

#include <common/args.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// The starting options are taken by value, so a caller's constant stays as it was.
PeerManagerOptions Apply(const Options& options, PeerManagerOptions start = {})
{
    ArgsManager args;
    for (const auto& [name, value] : options) args.ForceSetOption(name, value);
    ApplyArgsManOptions(args, start);
    return start;
}

// Each expected tuple below follows this order. Several neighbours are plain bools, so a swapped
// pair would still compile.
auto Fields(const PeerManagerOptions& o)
{
    return std::make_tuple(o.ignore_incoming_txs, o.reconcile_txs, o.max_extra_txs, o.capture_messages,
                           o.deterministic_rng, o.max_headers_result, o.private_broadcast);
}

} // namespace

TEST(PeerManagerArgs, OptionsNotGivenKeepTheCallersValues)
{
    EXPECT_EQ(Fields(Apply({})), std::make_tuple(false, false, uint32_t{100}, false, false, uint32_t{2000}, false));

    // Each field differs from its default, so an option that wrote its default when not given
    // would be noticed.
    const PeerManagerOptions flipped{.ignore_incoming_txs = true, .reconcile_txs = true, .max_extra_txs = 7, .capture_messages = true,
                                     .deterministic_rng = true, .max_headers_result = 9, .private_broadcast = true};
    EXPECT_EQ(Fields(Apply({}, flipped)), Fields(flipped));
}

TEST(PeerManagerArgs, EachOptionSetsItsField)
{
    EXPECT_TRUE(Apply({{"-txreconciliation", "1"}}).reconcile_txs);
    EXPECT_TRUE(Apply({{"-capturemessages", "1"}}).capture_messages);
    EXPECT_TRUE(Apply({{"-blocksonly", "1"}}).ignore_incoming_txs);
    EXPECT_TRUE(Apply({{"-privatebroadcast", "1"}}).private_broadcast);

    // Given as false, an option overrides a caller's true.
    const PeerManagerOptions all_on{.ignore_incoming_txs = true, .reconcile_txs = true, .capture_messages = true, .private_broadcast = true};
    const PeerManagerOptions off{Apply({{"-txreconciliation", "0"}, {"-capturemessages", "0"}, {"-blocksonly", "0"}, {"-privatebroadcast", "0"}}, all_on)};
    EXPECT_EQ(Fields(off), std::make_tuple(false, false, uint32_t{100}, false, false, uint32_t{2000}, false));

    // No option touches the two fields set elsewhere.
    const PeerManagerOptions everything{Apply({{"-txreconciliation", "1"}, {"-capturemessages", "1"}, {"-blocksonly", "1"},
                                               {"-privatebroadcast", "1"}, {"-blockreconstructionextratxn", "5"}})};
    EXPECT_EQ(Fields(everything), std::make_tuple(true, true, uint32_t{5}, true, false, uint32_t{2000}, true));
}

TEST(PeerManagerArgs, ExtraTransactionCountIsClampedTo32Bits)
{
    // Plain truncation would turn 4294967296 into 0, 5000000000 into 705032704 and -5 into
    // 4294967291; the expected values are the nearest end of the range instead.
    const std::vector<std::pair<std::string, uint32_t>> cases{
        {"-5", 0}, {"0", 0}, {"250", 250}, {"4294967295", 4'294'967'295}, {"4294967296", 4'294'967'295}, {"5000000000", 4'294'967'295},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Apply({{"-blockreconstructionextratxn", text}}).max_extra_txs, expected) << text;
    }
}
