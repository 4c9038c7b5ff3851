/*
 * Judges a group of transactions by its structure alone, without looking up coins, and hashes the
 * group. CheckPackageWellFormed tests count and weight first, then duplicates, order and
 * conflicts, and the first failure sets the state. Its order test uses up the txid set that the
 * duplicate test built. The child-with-parents tests and the hash do not depend on it and report
 * no reason.
 */
#include <policy/packages.h>

#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <policy/virtual_size.h>
#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace {

using TxidSet = std::unordered_set<Txid, SaltedTxidHasher>;

bool PackageFailure(PackageValidationState& state, const std::string& reason)
{
    return state.Invalid(PackageValidationResult::PACKAGE_POLICY, reason);
}

} // namespace

bool CheckPackageWellFormed(const Package& txns, PackageValidationState& state)
{
    if (txns.size() > MAX_PACKAGE_TRANSACTIONS) return PackageFailure(state, "package-too-many-transactions");

    int64_t total_weight{0};
    for (const auto& tx : txns) total_weight += TransactionWeight(*tx);
    // A lone transaction's weight is its own limit's business.
    if (txns.size() > 1 && total_weight > MAX_PACKAGE_TOTAL_WEIGHT) return PackageFailure(state, "package-too-large");

    TxidSet later_txids;
    later_txids.reserve(txns.size());
    for (const auto& tx : txns) later_txids.insert(tx->GetHash());
    // Equal txids collapse in the set, so a size below the package's means a duplicate.
    if (later_txids.size() != txns.size()) return PackageFailure(state, "package-contains-duplicates");

    if (!IsTopologicallySorted(txns, later_txids)) return PackageFailure(state, "package-not-sorted");
    if (!PackageInputsDisjoint(txns)) return PackageFailure(state, "conflict-in-package");
    return true;
}

// On entry later_txids must hold every txid of txns; the call consumes it. With B spending A, the
// order A, B passes because A is erased before B is tested, while B, A fails because A is still in
// the set.
bool IsTopologicallySorted(const Package& txns, std::unordered_set<Txid, SaltedTxidHasher>& later_txids)
{
    for (const auto& tx : txns) {
        for (const auto& input : tx->vin) {
            // The set still holds this transaction and every later one.
            if (later_txids.contains(input.prevout.hash)) return false;
        }
        later_txids.erase(tx->GetHash());
    }
    return true;
}

bool IsTopologicallySorted(const Package& txns)
{
    TxidSet later_txids;
    later_txids.reserve(txns.size());
    for (const auto& tx : txns) later_txids.insert(tx->GetHash());
    return IsTopologicallySorted(txns, later_txids);
}

bool PackageInputsDisjoint(const Package& txns)
{
    size_t input_count{0};
    for (const auto& tx : txns) input_count += tx->vin.size();
    std::unordered_set<COutPoint, SaltedOutpointHasher> spent;
    spent.reserve(input_count);
    for (const auto& tx : txns) {
        // A transaction without inputs also fails here, so CheckPackageWellFormed reports it as a
        // conflict.
        if (tx->vin.empty()) return false;
        for (const auto& input : tx->vin) {
            if (spent.contains(input.prevout)) return false;
        }
        // Added only after all were tested: a transaction spending one outpoint twice is consensus's to refuse.
        for (const auto& input : tx->vin) spent.insert(input.prevout);
    }
    return true;
}

bool IsOneChildWithParents(const Package& txns)
{
    Assert(std::all_of(txns.cbegin(), txns.cend(), [](const auto& tx) { return tx != nullptr; }));
    if (txns.size() < 2) return false;
    const auto& child{txns.back()};
    TxidSet child_inputs;
    child_inputs.reserve(child->vin.size());
    for (const auto& input : child->vin) child_inputs.insert(input.prevout.hash);
    // Each earlier transaction must be spent directly by the last one; a grandparent that the
    // child does not spend gives false. Parents may still spend each other, and the child may have
    // further inputs.
    return std::all_of(txns.cbegin(), txns.cend() - 1,
                       [&child_inputs](const auto& tx) { return child_inputs.contains(tx->GetHash()); });
}

bool IsOneChildWithIndependentParents(const Package& txns)
{
    // This must run first: it ensures at least two transactions, without which size() - 1 and
    // cend() - 1 below would be invalid for an empty package.
    if (!IsOneChildWithParents(txns)) return false;
    TxidSet parent_txids;
    parent_txids.reserve(txns.size() - 1);
    for (auto it = txns.cbegin(); it != txns.cend() - 1; ++it) parent_txids.insert((*it)->GetHash());
    return std::none_of(txns.cbegin(), txns.cend() - 1, [&parent_txids](const auto& parent) {
        return std::any_of(parent->vin.cbegin(), parent->vin.cend(),
                           [&parent_txids](const auto& input) { return parent_txids.contains(input.prevout.hash); });
    });
}

uint256 GetPackageHash(const std::vector<CTransactionRef>& transactions)
{
    // Sorting before hashing gives the same transactions one hash in whatever order they arrive.
    // Witness hashes are used, so a change in a witness alone also changes the result.
    std::vector<Wtxid> wtxids;
    wtxids.reserve(transactions.size());
    for (const auto& tx : transactions) wtxids.push_back(tx->GetWitnessHash());
    // The order of the hex display form, which shows the stored bytes reversed.
    std::sort(wtxids.begin(), wtxids.end(), [](const Wtxid& a, const Wtxid& b) {
        return std::lexicographical_compare(std::make_reverse_iterator(a.end()), std::make_reverse_iterator(a.begin()),
                                            std::make_reverse_iterator(b.end()), std::make_reverse_iterator(b.begin()));
    });
    CSHA256 hasher;
    for (const auto& wtxid : wtxids) hasher.Write(wtxid.begin(), wtxid.size());
    uint256 hash;
    hasher.Finalize(hash.begin());
    return hash;
}
