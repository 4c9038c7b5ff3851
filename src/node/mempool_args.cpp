/*
 * Turns start-up options into pool settings one after another, writing into the caller's record as
 * it goes and returning an error at the first value it refuses. One helper range-checks a whole
 * number and scales it to the record's unit; another parses an amount into a fee rate and reports
 * whether the option was set. Order matters for the fees: the incremental rate must be known
 * before the minimum relay rate can be raised to it.
 */
#include <node/mempool_args.h>

#include <common/args.h>
#include <common/messages.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <util/chaintype.h>
#include <util/moneystr.h>
#include <util/translation.h>

#include <limits>
#include <optional>
#include <string>

namespace {

constexpr int64_t INT64_MAXIMUM{std::numeric_limits<int64_t>::max()};

/** Refuses values whose scaled form would leave the 64-bit range (or turn a limit off by a sign). */
util::Result<void> ScaledOption(const ArgsManager& args, const std::string& name, int64_t unit, int64_t bound, int64_t& field)
{
    const std::optional<int64_t> value{args.GetOptionInt<int64_t>("-" + name)};
    // An option that is not set leaves the field alone, so the value the caller put there stands.
    if (!value) return {};
    // The bound is in the option's own unit, before scaling. For -maxmempool it is
    // 9,223,372,036,854: times 1,000,000 that still fits in 64 bits, while one more would not.
    if (*value < 0 || *value > bound) {
        return util::Error{UntranslatedText("-" + name + " must be a number from 0 to " + std::to_string(bound))};
    }
    field = *value * unit;
    return {};
}

/** The option parsed as an amount per 1,000 virtual bytes; false when it is not set. */
util::Result<bool> FeeRateOption(const ArgsManager& args, const std::string& name, CFeeRate& field)
{
    const std::optional<std::string> text{args.GetOptionString("-" + name)};
    // Unset is a success that reports false, which lets the caller tell a default rate from a
    // chosen one.
    if (!text) return false;
    const std::optional<CAmount> amount{ParseAmount(*text)};
    if (!amount) return util::Error{common::InvalidAmountMessage(name, *text)};
    field = CFeeRate{*amount};
    return true;
}

} // namespace

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams, kernel::MemPoolOptions& mempool_opts)
{
    mempool_opts.check_ratio = args.GetOptionIntOr<int32_t>("-checkmempool", mempool_opts.check_ratio);

    if (auto r{ScaledOption(args, "maxmempool", 1'000'000, INT64_MAXIMUM / 1'000'000, mempool_opts.max_size_bytes)}; !r) return r;
    if (auto r{ScaledOption(args, "mempoolexpiry", 3'600, INT64_MAXIMUM / 3'600, mempool_opts.expiry)}; !r) return r;

    if (auto r{FeeRateOption(args, "incrementalrelayfee", mempool_opts.incremental_relay_feerate)}; !r) return util::Error{r.error()};
    const auto min_relay{FeeRateOption(args, "minrelaytxfee", mempool_opts.min_relay_feerate)};
    if (!min_relay) return util::Error{min_relay.error()};
    // An explicit -minrelaytxfee stands even when it is the lower of the two; just the default is
    // lifted. With an incremental rate of 5,000 and a default minimum of 1,000, the minimum
    // becomes 5,000.
    if (!*min_relay && mempool_opts.incremental_relay_feerate > mempool_opts.min_relay_feerate) {
        mempool_opts.min_relay_feerate = mempool_opts.incremental_relay_feerate;
        LogInfo("Increasing minrelaytxfee to %s to match incrementalrelayfee\n", mempool_opts.min_relay_feerate.ToString());
    }
    if (auto r{FeeRateOption(args, "dustrelayfee", mempool_opts.dust_relay_feerate)}; !r) return util::Error{r.error()};

    // The default is a constant and not the record's own value, so an unset option overwrites what
    // the caller had in the field.
    mempool_opts.permit_bare_multisig = args.GetOptionBoolOr("-permitbaremultisig", kernel::DEFAULT_PERMIT_BAREMULTISIG);

    if (args.GetOptionBoolOr("-datacarrier", true)) {
        // Read as 64 bits so that the check sees the real size: 4,294,967,296 is refused, where
        // the cast below would turn it into 0.
        const int64_t size{args.GetOptionIntOr<int64_t>("-datacarriersize", kernel::DEFAULT_MAX_DATACARRIER_BYTES)};
        constexpr int64_t bound{std::numeric_limits<uint32_t>::max()};
        if (size < 0 || size > bound) {
            return util::Error{UntranslatedText("-datacarriersize must be a number from 0 to " + std::to_string(bound))};
        }
        mempool_opts.max_datacarrier_bytes = static_cast<uint32_t>(size);
    } else {
        mempool_opts.max_datacarrier_bytes = std::nullopt;
    }

    mempool_opts.require_standard = !args.GetOptionBoolOr("-acceptnonstdtxn", kernel::DEFAULT_ACCEPT_NON_STD_TXN);
    if (chainparams.chainType == ChainType::MAIN && !mempool_opts.require_standard) {
        return util::Error{UntranslatedText("acceptnonstdtxn is not currently supported for " + ChainTypeName(chainparams.chainType) + " chain")};
    }

    mempool_opts.persist_v1_dat = args.GetOptionBoolOr("-persistmempoolv1", mempool_opts.persist_v1_dat);

    // Values outside 32 bits must not wrap into the allowed range; they fail the check below.
    const int64_t cluster_count{args.GetOptionIntOr<int64_t>("-limitclustercount", mempool_opts.limits.cluster_count)};
    // A plain cast would turn 4,294,967,297 into 1 and let it pass; here it becomes 4,294,967,295,
    // and so does -1.
    mempool_opts.limits.cluster_count = cluster_count < 0 || cluster_count > std::numeric_limits<uint32_t>::max()
                                            ? std::numeric_limits<uint32_t>::max()
                                            : static_cast<uint32_t>(cluster_count);
    // The pool works with 40 × and 4 × the cluster size, which must stay in range too.
    if (auto r{ScaledOption(args, "limitclustersize", 1'000, INT64_MAXIMUM / (40 * 1'000), mempool_opts.limits.cluster_size_vbytes)}; !r) return r;
    mempool_opts.limits.ancestor_count = args.GetOptionIntOr<int64_t>("-limitancestorcount", mempool_opts.limits.ancestor_count);
    mempool_opts.limits.descendant_count = args.GetOptionIntOr<int64_t>("-limitdescendantcount", mempool_opts.limits.descendant_count);

    // Tests the stored value, so a default brought in by the caller meets the same limit as the
    // option.
    if (mempool_opts.limits.cluster_count > kernel::MAX_CLUSTER_COUNT_LIMIT) {
        return util::Error{UntranslatedText(tinyformat::FormatToString("limitclustercount must be less than or equal to %d", kernel::MAX_CLUSTER_COUNT_LIMIT))};
    }
    return {};
}
