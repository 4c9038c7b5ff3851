/*
 * Feeds command-line options to ApplyArgsManOptions and compares the mempool options that come out
 * with fixed numbers and texts. The tests go through Apply, which starts from an empty ArgsManager
 * and default options, so no setting leaks from one call to the next. Together they pin the
 * defaults, the unit scaling, the largest accepted inputs, the first refused ones and the error
 * texts.
 */
#include <node/mempool_args.h>

#include <common/args.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <test/util/chain_params.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// What one call left behind. opts is copied out whether or not the options were accepted, so check
// result before reading it.
struct Applied {
    util::Result<void> result;
    kernel::MemPoolOptions opts;
};

// Sets each pair with ForceSetOption and applies them on top of default options. The default chain
// is main, which the refusal of -acceptnonstdtxn=1 below relies on.
Applied Apply(const Options& options, ChainType chain = ChainType::MAIN)
{
    ArgsManager args;
    for (const auto& [name, value] : options) args.ForceSetOption(name, value);
    kernel::MemPoolOptions opts;
    auto result{ApplyArgsManOptions(args, *BuildChainParams(chain), opts)};
    return {std::move(result), opts};
}

// Compares field by field with EXPECT, so one run reports each difference. A field added to
// MemPoolOptions goes unchecked until it gets a line here.
void ExpectSameOptions(const kernel::MemPoolOptions& a, const kernel::MemPoolOptions& b)
{
    EXPECT_EQ(a.check_ratio, b.check_ratio);
    EXPECT_EQ(a.max_size_bytes, b.max_size_bytes);
    EXPECT_EQ(a.expiry, b.expiry);
    EXPECT_EQ(a.incremental_relay_feerate, b.incremental_relay_feerate);
    EXPECT_EQ(a.min_relay_feerate, b.min_relay_feerate);
    EXPECT_EQ(a.dust_relay_feerate, b.dust_relay_feerate);
    EXPECT_EQ(a.max_datacarrier_bytes, b.max_datacarrier_bytes);
    EXPECT_EQ(a.permit_bare_multisig, b.permit_bare_multisig);
    EXPECT_EQ(a.require_standard, b.require_standard);
    EXPECT_EQ(a.persist_v1_dat, b.persist_v1_dat);
    EXPECT_EQ(a.limits.cluster_count, b.limits.cluster_count);
    EXPECT_EQ(a.limits.cluster_size_vbytes, b.limits.cluster_size_vbytes);
    EXPECT_EQ(a.limits.ancestor_count, b.limits.ancestor_count);
    EXPECT_EQ(a.limits.descendant_count, b.limits.descendant_count);
}

} // namespace

TEST(MempoolArgs, NoOptionsKeepEveryStartupDefault)
{
    const Applied applied{Apply({})};
    ASSERT_TRUE(applied.result);
    // This shows that applying nothing changes nothing. It can't notice a changed default, because
    // both sides would move together, so the literals below pin the values.
    ExpectSameOptions(applied.opts, kernel::MemPoolOptions{});
    EXPECT_EQ(applied.opts.max_size_bytes, 300'000'000);
    EXPECT_EQ(applied.opts.expiry, 1'209'600);
    EXPECT_EQ(applied.opts.min_relay_feerate, CFeeRate{100});
    EXPECT_EQ(applied.opts.dust_relay_feerate, CFeeRate{3000});
    EXPECT_EQ(applied.opts.max_datacarrier_bytes, 100'000u);
    EXPECT_EQ(applied.opts.limits.cluster_count, 64u);
    EXPECT_EQ(applied.opts.limits.cluster_size_vbytes, 101'000);
}

TEST(MempoolArgs, IncrementalFeeRaisesMinimumOnlyWhenMinimumNotGiven)
{
    {
        LogCapture log;
        ASSERT_TRUE(log.started());
        // The amount is given in coins and the rate in the smallest unit: 0.00002 times
        // 100,000,000 is 2000 per kvB. That is above the default minimum of 100, so the minimum is
        // lifted to 2000 as well.
        const Applied applied{Apply({{"-incrementalrelayfee", "0.00002"}})};
        ASSERT_TRUE(applied.result);
        EXPECT_EQ(applied.opts.incremental_relay_feerate, CFeeRate{2000});
        EXPECT_EQ(applied.opts.min_relay_feerate, CFeeRate{2000});
        EXPECT_EQ(log.Count("Increasing minrelaytxfee to 0.00002000 ZLT/kvB to match incrementalrelayfee"), 1u);
    }
    {
        LogCapture log;
        ASSERT_TRUE(log.started());
        // A minimum given explicitly stays at 1000, though it is below the incremental rate of
        // 2000, and no increase is logged.
        const Applied applied{Apply({{"-incrementalrelayfee", "0.00002"}, {"-minrelaytxfee", "0.00001"}})};
        ASSERT_TRUE(applied.result);
        EXPECT_EQ(applied.opts.min_relay_feerate, CFeeRate{1000});
        EXPECT_EQ(log.Count("Increasing minrelaytxfee"), 0u);
    }
}

TEST(MempoolArgs, ScaledAndPlainValues)
{
    // The pool size, the expiry and the cluster size are scaled by 1,000,000, 3,600 and 1,000; the
    // counts, the check ratio and the data carrier size are taken as they are.
    const Applied applied{Apply({{"-maxmempool", "5"}, {"-mempoolexpiry", "1"}, {"-limitclustersize", "50"},
                                 {"-limitclustercount", "64"}, {"-dustrelayfee", "0.0001"}, {"-checkmempool", "7"},
                                 {"-permitbaremultisig", "0"}, {"-persistmempoolv1", "1"}, {"-limitancestorcount", "3"},
                                 {"-limitdescendantcount", "4"}, {"-datacarriersize", "42"}})};
    ASSERT_TRUE(applied.result) << applied.result.error().original;
    EXPECT_EQ(applied.opts.max_size_bytes, 5'000'000);
    EXPECT_EQ(applied.opts.expiry, 3'600);
    EXPECT_EQ(applied.opts.limits.cluster_size_vbytes, 50'000);
    EXPECT_EQ(applied.opts.limits.cluster_count, 64u);
    EXPECT_EQ(applied.opts.dust_relay_feerate, CFeeRate{10'000});
    EXPECT_EQ(applied.opts.check_ratio, 7);
    EXPECT_FALSE(applied.opts.permit_bare_multisig);
    EXPECT_TRUE(applied.opts.persist_v1_dat);
    EXPECT_EQ(applied.opts.limits.ancestor_count, 3);
    EXPECT_EQ(applied.opts.limits.descendant_count, 4);
    EXPECT_EQ(applied.opts.max_datacarrier_bytes, 42u);

    // Zero is a value in its own right for these three options and does not fall back on the
    // default.
    const Applied zeros{Apply({{"-maxmempool", "0"}, {"-mempoolexpiry", "0"}, {"-limitclustersize", "0"}})};
    ASSERT_TRUE(zeros.result);
    EXPECT_EQ(zeros.opts.max_size_bytes, 0);
    EXPECT_EQ(zeros.opts.expiry, 0);
    EXPECT_EQ(zeros.opts.limits.cluster_size_vbytes, 0);

    // The largest accepted inputs. 9223372036854 times 1,000,000 still fits in int64_t and one
    // more would overflow; likewise 2562047788015215 hours make 9223372036854774000 seconds, 1,807
    // below the limit. The cluster size bound is lower than its factor of 1,000 alone would need.
    const Applied top{Apply({{"-maxmempool", "9223372036854"}, {"-mempoolexpiry", "2562047788015215"}, {"-limitclustersize", "230584300921369"}})};
    ASSERT_TRUE(top.result);
    EXPECT_EQ(top.opts.max_size_bytes, 9'223'372'036'854'000'000);
    EXPECT_EQ(top.opts.expiry, 2'562'047'788'015'215 * 3'600);
    EXPECT_EQ(top.opts.limits.cluster_size_vbytes, 230'584'300'921'369'000);
}

TEST(MempoolArgs, DataCarrierOffMakesBudgetAbsent)
{
    // With the carrier off, a size out of range is no error: -1 and 4294967296 pass here but are
    // refused in the next test, which leaves the carrier at its default.
    for (const char* size : {"0", "100", "-1", "4294967296"}) {
        const Applied applied{Apply({{"-datacarrier", "0"}, {"-datacarriersize", size}})};
        ASSERT_TRUE(applied.result) << size;
        EXPECT_FALSE(applied.opts.max_datacarrier_bytes.has_value()) << size;
    }
}

TEST(MempoolArgs, RefusedOptionsGiveTheirTexts)
{
    struct Case {
        Options options;
        std::string text;
        // False where the translated text must equal the original; where true, only the original
        // is compared.
        bool translatable;
    };
    // Bounds are probed one step outside. 4294967360 is 2^32 + 64, which would turn into an
    // acceptable 64 if the count were narrowed to 32 bits before the comparison.
    const std::vector<Case> cases{
        {{{"-minrelaytxfee", "abc"}}, "Invalid amount for -minrelaytxfee=<amount>: 'abc'", true},
        {{{"-incrementalrelayfee", "x"}}, "Invalid amount for -incrementalrelayfee=<amount>: 'x'", true},
        {{{"-dustrelayfee", "1e"}}, "Invalid amount for -dustrelayfee=<amount>: '1e'", true},
        {{{"-acceptnonstdtxn", "1"}}, "acceptnonstdtxn is not currently supported for main chain", false},
        {{{"-limitclustercount", "65"}}, "limitclustercount must be less than or equal to 64", false},
        {{{"-limitclustercount", "-1"}}, "limitclustercount must be less than or equal to 64", false},
        {{{"-limitclustercount", "4294967360"}}, "limitclustercount must be less than or equal to 64", false},
        {{{"-maxmempool", "9223372036855"}}, "-maxmempool must be a number from 0 to 9223372036854", false},
        {{{"-maxmempool", "-1"}}, "-maxmempool must be a number from 0 to 9223372036854", false},
        {{{"-mempoolexpiry", "2562047788015216"}}, "-mempoolexpiry must be a number from 0 to 2562047788015215", false},
        {{{"-mempoolexpiry", "-1"}}, "-mempoolexpiry must be a number from 0 to 2562047788015215", false},
        {{{"-limitclustersize", "230584300921370"}}, "-limitclustersize must be a number from 0 to 230584300921369", false},
        {{{"-limitclustersize", "-1"}}, "-limitclustersize must be a number from 0 to 230584300921369", false},
        {{{"-datacarriersize", "-1"}}, "-datacarriersize must be a number from 0 to 4294967295", false},
        {{{"-datacarriersize", "4294967296"}}, "-datacarriersize must be a number from 0 to 4294967295", false},
    };
    for (const Case& c : cases) {
        const Applied applied{Apply(c.options)};
        ASSERT_FALSE(applied.result) << c.text;
        EXPECT_EQ(applied.result.error().original, c.text);
        if (!c.translatable) {
            EXPECT_EQ(applied.result.error().translated, c.text);
        }
    }
}

TEST(MempoolArgs, NonStandardAcceptedOffMainOnly)
{
    for (ChainType chain : {ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
        const Applied applied{Apply({{"-acceptnonstdtxn", "1"}}, chain)};
        ASSERT_TRUE(applied.result) << ChainTypeName(chain);
        EXPECT_FALSE(applied.opts.require_standard);
    }
    // Refusal on main depends on the value, not on the option being present.
    const Applied main_off{Apply({{"-acceptnonstdtxn", "0"}})};
    ASSERT_TRUE(main_off.result);
    EXPECT_TRUE(main_off.opts.require_standard);
}
