// Package acceptance: whether a group of related unconfirmed transactions enters the memory pool as
// a unit, so that a child can pay for parents below the fee floor and one parent with one child may
// replace pool transactions together. Called by relay (a low-fee parent with its child) and the
// package RPCs, with cs_main held; the pool lock is taken inside.
#ifndef ZELTAR_VALIDATION_PACKAGE_ACCEPT_H
#define ZELTAR_VALIDATION_PACKAGE_ACCEPT_H

#include <consensus/validation.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/transaction_identifier.h>
#include <validation_mempool_accept.h>

#include <map>
#include <optional>

class CTxMemPool;
class Chainstate;

/**
 * The package-wide outcome and one result per transaction evaluated far enough to have one; the map
 * may be empty or cover only part of the package.
 */
struct PackageMempoolAcceptResult {
    PackageValidationState m_package_state;
    std::map<Wtxid, MempoolAcceptResult> m_tx_results;

    explicit PackageMempoolAcceptResult(const PackageValidationState& state) : m_package_state{state} {}
    PackageMempoolAcceptResult(const PackageValidationState& state, std::map<Wtxid, MempoolAcceptResult>&& results)
        : m_package_state{state}, m_tx_results{std::move(results)}
    {
    }
};

/**
 * Submits the package (a single transaction or one child with its parents), or with test_accept
 * evaluates any well-formed package jointly and changes nothing. In submission each new transaction
 * is tried alone first; only fee-rate and missing-input failures are evaluated together.
 * client_maxfeerate bounds every member's own fee rate. The package is not empty and holds no null
 * transaction (checked: the program stops). The caller holds cs_main.
 */
PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package, bool test_accept,
                                             const std::optional<CFeeRate>& client_maxfeerate);

#endif // ZELTAR_VALIDATION_PACKAGE_ACCEPT_H
