/*
 * Copies each given option into the caller's record, leaving the field alone when the option is
 * absent, and converts the prune size from MiB to bytes in a local that reaches the record only
 * after the range checks.
 */
#include <node/blockmanager_args.h>

#include <common/args.h>
#include <dbwrapper.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>

namespace node {
namespace {
/** "-prune" values from here on no longer fit in bytes. */
constexpr int64_t SATURATING_PRUNE_MIB{int64_t{1} << 44};
} // namespace

void ApplyDatabaseArgs(const ArgsManager& args, DBOpenOptions& options)
{
    if (const std::optional<bool> value{args.GetOptionBool("-forcecompactdb")}) options.compact_on_open = *value;
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManager::Options& opts)
{
    if (const std::optional<bool> value{args.GetOptionBool("-blocksxor")}) opts.blocks_xor = *value;

    const std::optional<int64_t> prune_mib{args.GetOptionInt<int64_t>("-prune")};
    if (prune_mib) {
        if (*prune_mib < 0) return util::Error{tinyformat::FormatBilingual("Prune cannot be configured with a negative value.")};
        uint64_t target;
        // One is a mode, not a size: taken as 1 MiB it would fail the minimum check below.
        if (*prune_mib == 1) {
            target = MANUAL_PRUNE_MARKER;
        } else if (*prune_mib >= SATURATING_PRUNE_MIB) {
            // n × 2^20 would wrap (2^44 to 0, switching pruning off): the largest target short of the marker.
            target = MANUAL_PRUNE_MARKER - 1;
        } else {
            // Below 2^44 the shift cannot overflow: 550 becomes 576716800, exactly the minimum,
            // and 0 stays 0.
            target = static_cast<uint64_t>(*prune_mib) << 20;
        }
        // Zero passes as no pruning, and both values near 2^64 pass as well; 549 MiB is refused.
        if (target != 0 && target < MIN_DISK_SPACE_FOR_BLOCK_FILES) {
            return util::Error{tinyformat::FormatBilingual("Prune configured below the minimum of %d MiB.  Please use a higher number.",
                                                           MIN_DISK_SPACE_FOR_BLOCK_FILES / 1024 / 1024)};
        }
        opts.prune_target_bytes = target;
    }

    if (const std::optional<bool> value{args.GetOptionBool("-fastprune")}) opts.fast_prune = *value;
    ApplyDatabaseArgs(args, opts.block_tree_params.options);
    return {};
}
} // namespace node
