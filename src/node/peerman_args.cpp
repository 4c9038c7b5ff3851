/*
 * Copies five command-line options into the peer manager's record, testing each for presence
 * first, so an explicit false overrides a true default while an absent option changes nothing.
 */
#include <node/peerman_args.h>

#include <common/args.h>

#include <algorithm>
#include <limits>
#include <optional>

void ApplyArgsManOptions(const ArgsManager& args, PeerManagerOptions& options)
{
    if (const std::optional<bool> value{args.GetOptionBool("-txreconciliation")}) options.reconcile_txs = *value;

    // Read as a signed 64-bit number so that out-of-range input reaches the clamp intact: -1
    // becomes 0 and 5000000000 becomes 4294967295.
    if (const std::optional<int64_t> value{args.GetOptionInt<int64_t>("-blockreconstructionextratxn")}) {
        // Out-of-range values saturate rather than wrap into a small count.
        options.max_extra_txs = static_cast<uint32_t>(std::clamp<int64_t>(*value, 0, std::numeric_limits<uint32_t>::max()));
    }

    if (const std::optional<bool> value{args.GetOptionBool("-capturemessages")}) options.capture_messages = *value;
    if (const std::optional<bool> value{args.GetOptionBool("-blocksonly")}) options.ignore_incoming_txs = *value;
    if (const std::optional<bool> value{args.GetOptionBool("-privatebroadcast")}) options.private_broadcast = *value;
}
