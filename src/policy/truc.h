// Version-3 (TRUC) transactions: small, at most one unconfirmed parent with at most one unconfirmed
// child, never mixed with other versions while unconfirmed. Checked by single and package acceptance
// with the pool lock held; nothing here changes the pool.
#ifndef ZELTAR_POLICY_TRUC_H
#define ZELTAR_POLICY_TRUC_H

#include <policy/packages.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <txmempool.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

static constexpr int32_t TRUC_TX_VERSION{3};
/** Virtual bytes, inclusive. */
static constexpr int64_t TRUC_MAX_TX_VSIZE{10000};
/** Virtual bytes of a TRUC transaction with an unconfirmed parent, inclusive. */
static constexpr int64_t TRUC_MAX_CHILD_VSIZE{1000};
/** Counting the transaction itself; the same bound holds for a parent's descendants. */
static constexpr size_t TRUC_MAX_ANCESTOR_COUNT{2};

/**
 * Nothing, or the violation with the parent's only child as the sibling a caller may evict instead
 * (empty unless that is the one thing in the way). mempool_parents in ascending txid order.
 */
std::optional<std::pair<std::string, CTransactionRef>> TrucSingleChecks(const CTxMemPool& pool, const CTransactionRef& ptx,
                                                                        const CTxMemPool::Entries& mempool_parents,
                                                                        const std::set<Txid>& direct_conflicts, int64_t vsize);

/** As TrucSingleChecks, counting package parents too and never offering a sibling. */
std::optional<std::string> TrucPackageChecks(const CTxMemPool& pool, const CTransactionRef& ptx, int64_t vsize,
                                             const Package& package, const CTxMemPool::Entries& mempool_parents);

/** Ascending positions of ptx's parents among the package transactions before ptx itself. */
std::vector<size_t> FindPackageParentIndexes(const Package& package, const CTransactionRef& ptx);

#endif // ZELTAR_POLICY_TRUC_H
