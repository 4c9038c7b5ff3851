// Packages: small sets of related transactions judged together so a child can pay for its parents.
// The context-free shape rules, the one-child-with-parents tests and the order-free package hash,
// used by mempool acceptance, package replacement, relay and the package RPC. Pure functions of
// the transactions; any thread.
#ifndef ZELTAR_POLICY_PACKAGES_H
#define ZELTAR_POLICY_PACKAGES_H

#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <uint256.h>
#include <util/transaction_hasher.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

class PackageValidationState;

/** Parents before their children; the child of a child-with-parents package is last. No element is null. */
using Package = std::vector<CTransactionRef>;

inline constexpr uint32_t MAX_PACKAGE_TRANSACTIONS{25};
/** Weight units, judged only for two or more transactions. */
inline constexpr uint32_t MAX_PACKAGE_TOTAL_WEIGHT{404'000};

/**
 * Count, total weight, no duplicate ids, sorted, disjoint inputs, in that order. On the first
 * failure: PACKAGE_POLICY with its reason and an empty debug message, and false. The state is
 * untouched on success.
 */
bool CheckPackageWellFormed(const Package& txns, PackageValidationState& state);

/**
 * No transaction spends an output of itself or of a later one. later_txids must hold exactly the
 * package's ids; each is removed once its transaction was checked, so it is empty after a true answer.
 */
bool IsTopologicallySorted(const Package& txns, std::unordered_set<Txid, SaltedTxidHasher>& later_txids);
bool IsTopologicallySorted(const Package& txns);

/** Every transaction has an input and no outpoint is spent by two of them (one spending it twice is not caught here). */
bool PackageInputsDisjoint(const Package& txns);

/** Two or more transactions, each but the last a direct parent of the last (parents in any order). */
bool IsOneChildWithParents(const Package& txns);

/** IsOneChildWithParents, and no parent spends an output of another. */
bool IsOneChildWithIndependentParents(const Package& txns);

/** SHA-256 over the wtxids sorted by their display order (last stored byte first); the list order does not matter. */
uint256 GetPackageHash(const std::vector<CTransactionRef>& transactions);

#endif // ZELTAR_POLICY_PACKAGES_H
