// The memory pool's settings record and its start-up defaults: filled from the options by
// node/mempool_args.h and handed by value to the pool's constructor, which keeps its copy for
// its lifetime. A plain value; the signals it points to are owned by the node.
#ifndef ZELTAR_KERNEL_MEMPOOL_OPTIONS_H
#define ZELTAR_KERNEL_MEMPOOL_OPTIONS_H

#include <policy/feerate.h>

#include <cstdint>
#include <optional>

class ValidationSignals;

namespace kernel {

inline constexpr int64_t DEFAULT_MAX_MEMPOOL_SIZE_MB{300};
inline constexpr int64_t DEFAULT_MEMPOOL_EXPIRY_HOURS{336};
inline constexpr CAmount DEFAULT_INCREMENTAL_RELAY_FEE{100};
inline constexpr CAmount DEFAULT_MIN_RELAY_TX_FEE{100};
inline constexpr CAmount DEFAULT_DUST_RELAY_TX_FEE{3000};
inline constexpr uint32_t DEFAULT_MAX_DATACARRIER_BYTES{100'000};
inline constexpr bool DEFAULT_PERMIT_BAREMULTISIG{true};
inline constexpr bool DEFAULT_ACCEPT_NON_STD_TXN{false};
inline constexpr bool DEFAULT_PERSIST_V1_DAT{false};
/** A cluster never holds more transactions than the graph can link. */
inline constexpr uint32_t MAX_CLUSTER_COUNT_LIMIT{64};
inline constexpr uint32_t DEFAULT_CLUSTER_LIMIT{64};
inline constexpr int64_t DEFAULT_CLUSTER_SIZE_LIMIT_KVB{101};
inline constexpr int64_t DEFAULT_ANCESTOR_LIMIT{25};
inline constexpr int64_t DEFAULT_DESCENDANT_LIMIT{25};

struct MemPoolLimits {
    uint32_t cluster_count{DEFAULT_CLUSTER_LIMIT};
    int64_t cluster_size_vbytes{DEFAULT_CLUSTER_SIZE_LIMIT_KVB * 1'000};
    /** Read only by the wallet's coin selection; the pool limits clusters. */
    int64_t ancestor_count{DEFAULT_ANCESTOR_LIMIT};
    int64_t descendant_count{DEFAULT_DESCENDANT_LIMIT};
};

struct MemPoolOptions {
    /** 0 never checks; the pool clamps it to 0..1,000,000. */
    int32_t check_ratio{0};
    int64_t max_size_bytes{DEFAULT_MAX_MEMPOOL_SIZE_MB * 1'000'000};
    /** Seconds. */
    int64_t expiry{DEFAULT_MEMPOOL_EXPIRY_HOURS * 60 * 60};
    CFeeRate incremental_relay_feerate{DEFAULT_INCREMENTAL_RELAY_FEE};
    CFeeRate min_relay_feerate{DEFAULT_MIN_RELAY_TX_FEE};
    CFeeRate dust_relay_feerate{DEFAULT_DUST_RELAY_TX_FEE};
    /** Absent: no data-carrier output is standard. */
    std::optional<uint32_t> max_datacarrier_bytes{DEFAULT_MAX_DATACARRIER_BYTES};
    bool permit_bare_multisig{DEFAULT_PERMIT_BAREMULTISIG};
    bool require_standard{true};
    bool persist_v1_dat{DEFAULT_PERSIST_V1_DAT};
    MemPoolLimits limits{};
    ValidationSignals* signals{nullptr};
};

} // namespace kernel

#endif // ZELTAR_KERNEL_MEMPOOL_OPTIONS_H
