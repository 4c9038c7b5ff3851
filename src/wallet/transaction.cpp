/*
 * Converts a record's state to the (block hash, index) pair it is stored as and back, takes the
 * stored extras out of the value map, and works out confirmation depth and coinbase maturity. On a
 * read, CWalletTx::Unserialize first sets the state from the pair and then calls
 * TakeStoredMapValues, which relies on that state. The pair holds no height, so block states come
 * back with height -1 until RevalidateBlockState asks the chain. TxConfirmationDepth asserts a
 * height of at least 0, so it must run after that.
 */
#include <wallet/transaction.h>

#include <consensus/tx_verify.h>
#include <interfaces/chain.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>

namespace wallet {

namespace {

/** The stored hash of an abandoned record: the number 1, so its first stored byte is 0x01. */
uint256 AbandonedHash()
{
    uint256 one;
    *one.begin() = 0x01;
    return one;
}

// Gathers the call operators of several lambdas in one object, so that std::visit picks the lambda
// by the state's type. A state added to TxState without its own lambda stops the build.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Clang before 17 does not deduce an aggregate's template arguments without the guide.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

// Every alternative of SyncTxState is also one of TxState, so the type is kept.
TxState ToTxState(const SyncTxState& state)
{
    return std::visit([](const auto& s) -> TxState { return s; }, state);
}

// In-mempool and plain inactive states share the null hash and index 0, so a record saved while in
// the mempool is read back as inactive.
uint256 TxStateSerializedBlockHash(const TxState& state)
{
    return std::visit(Overloaded{
                          [](const TxStateConfirmed& s) { return s.confirmed_block_hash; },
                          [](const TxStateInMempool&) { return uint256{}; },
                          [](const TxStateBlockConflicted& s) { return s.conflicting_block_hash; },
                          [](const TxStateInactive& s) { return s.abandoned ? AbandonedHash() : uint256{}; },
                          [](const TxStateUnrecognized& s) { return s.block_hash; },
                      },
                      state);
}

// The index separates states whose hash alone would not: with a real block hash, 3 means confirmed
// at position 3 and -1 means block-conflicted.
int TxStateSerializedIndex(const TxState& state)
{
    return std::visit(Overloaded{
                          [](const TxStateConfirmed& s) { return s.position_in_block; },
                          [](const TxStateInMempool&) { return 0; },
                          [](const TxStateBlockConflicted&) { return -1; },
                          [](const TxStateInactive& s) { return s.abandoned ? -1 : 0; },
                          [](const TxStateUnrecognized& s) { return s.index; },
                      },
                      state);
}

TxState TxStateInterpretSerialized(const TxStateUnrecognized& data)
{
    // The null and abandoned hashes are tested before the index, or they would pass for block
    // hashes. A pair that fits no branch, such as a null hash with index 7 or a real hash with
    // index -2, falls through to the end and stays unrecognized.
    if (data.block_hash.IsNull()) {
        if (data.index == 0) return TxStateInactive{};
    } else if (data.block_hash == AbandonedHash()) {
        if (data.index == -1) return TxStateInactive{/*abandoned=*/true};
    } else if (data.index >= 0) {
        return TxStateConfirmed{data.block_hash, /*height=*/-1, data.index};
    } else if (data.index == -1) {
        return TxStateBlockConflicted{data.block_hash, /*height=*/-1};
    }
    return data;
}

// A height of -1 in the text means that the block has not been looked up yet; an abandonment's
// cause is not shown.
std::string TxStateString(const TxState& state)
{
    return std::visit(Overloaded{
                          [](const TxStateConfirmed& s) {
                              return tinyformat::FormatToString("Confirmed (block=%s, height=%i, index=%i)", s.confirmed_block_hash.ToString(), s.confirmed_block_height, s.position_in_block);
                          },
                          [](const TxStateInMempool&) { return std::string{"InMempool"}; },
                          [](const TxStateBlockConflicted& s) {
                              return tinyformat::FormatToString("BlockConflicted (block=%s, height=%i)", s.conflicting_block_hash.ToString(), s.conflicting_block_height);
                          },
                          [](const TxStateInactive& s) { return tinyformat::FormatToString("Inactive (abandoned=%i)", s.abandoned ? 1 : 0); },
                          [](const TxStateUnrecognized& s) {
                              return tinyformat::FormatToString("Unrecognized (block=%s, index=%i)", s.block_hash.ToString(), s.index);
                          },
                      },
                      state);
}

int64_t CWalletTx::TxTime() const
{
    return static_cast<int64_t>(nTimeSmart != 0 ? nTimeSmart : nTimeReceived);
}

const char* CWalletTx::AbandonCauseText(const TxState& state)
{
    const auto* inactive{std::get_if<TxStateInactive>(&state)};
    // Null makes Serialize write no cause. A user's abandonment therefore leaves no text and is
    // read back as USER, the default of TxStateInactive.
    if (!inactive || !inactive->abandoned) return nullptr;
    switch (inactive->cause) {
    case AbandonCause::USER: return nullptr;
    case AbandonCause::REFUSED_AT_COMMIT: return "refused";
    case AbandonCause::STALE_COINBASE: return "stale_coinbase";
    }
    return nullptr;
}

void CWalletTx::TakeStoredMapValues()
{
    if (const auto cause{mapValue.find(ABANDON_CAUSE_KEY)}; cause != mapValue.end()) {
        // A text this build does not know is an abandonment like any other.
        if (auto* inactive{state<TxStateInactive>()}; inactive && inactive->abandoned) {
            if (cause->second == "refused") inactive->cause = AbandonCause::REFUSED_AT_COMMIT;
            if (cause->second == "stale_coinbase") inactive->cause = AbandonCause::STALE_COINBASE;
        }
        // Erased whatever the state is: Serialize starts from a copy of mapValue, so a cause left
        // here would be written again after the record stopped being abandoned.
        mapValue.erase(cause);
    }
    const auto n{mapValue.find("n")};
    // -1 and, below, 0 are the values for which Serialize leaves the key out, so a missing key
    // survives a round trip.
    nOrderPos = n == mapValue.end() ? -1 : ParseIntSaturating<int64_t>(n->second);
    const auto timesmart{mapValue.find("timesmart")};
    nTimeSmart = timesmart == mapValue.end() ? 0 : static_cast<unsigned int>(ParseIntSaturating<int64_t>(timesmart->second));
    // Must follow the lookups above, which read two of these keys.
    for (const char* key : {"fromaccount", "spent", "n", "timesmart"}) mapValue.erase(key);
}

void CWalletTx::RevalidateBlockState(interfaces::Chain& chain)
{
    // The height lands straight in the state; a failed lookup leaves it alone, and the state goes anyway.
    const auto revalidate{[&](const uint256& block_hash, int& height) {
        // Starts false, so a block counts as active only if the chain says so.
        bool active{false};
        if (!chain.findBlock(block_hash, interfaces::FoundBlock{}.inActiveChain(active).height(height)) || !active) {
            // Replaces the alternative that block_hash and height refer into, so neither may be
            // used after this line.
            m_state = TxStateInactive{};
        }
    }};
    if (auto* conf{state<TxStateConfirmed>()}) {
        revalidate(conf->confirmed_block_hash, conf->confirmed_block_height);
    } else if (auto* conflicted{state<TxStateBlockConflicted>()}) {
        revalidate(conflicted->conflicting_block_hash, conflicted->conflicting_block_height);
    }
}

bool CWalletTx::IsSameTxIgnoringSignatures(const CWalletTx& other) const
{
    // Field by field rather than by hashing both stripped: a load compares every spender of an
    // outpoint with the oldest as each one is added, and replacements differ early.
    const CTransaction& a{*tx};
    const CTransaction& b{*other.tx};
    // Signature scripts and witnesses are left out of the comparison. Order counts: the same
    // inputs or outputs in another order make a different transaction.
    return a.version == b.version && a.nLockTime == b.nLockTime && a.vout == b.vout &&
           std::ranges::equal(a.vin, b.vin, [](const CTxIn& x, const CTxIn& y) { return x.prevout == y.prevout && x.nSequence == y.nSequence; });
}

int TxConfirmationDepth(const CWalletTx& wtx, int last_block_height)
{
    if (const auto* conf{wtx.state<TxStateConfirmed>()}) {
        // An unresolved height of -1 would otherwise give a false depth: 107 with the last block
        // at 105.
        Assert(conf->confirmed_block_height >= 0);
        // The record's own block counts as one: confirmed at 100 with the last block at 105, the
        // depth is 6; block-conflicted at 100, it is -6.
        return last_block_height - conf->confirmed_block_height + 1;
    }
    if (const auto* conf{wtx.state<TxStateBlockConflicted>()}) {
        Assert(conf->conflicting_block_height >= 0);
        return -1 * (last_block_height - conf->conflicting_block_height + 1);
    }
    return 0;
}

int BlocksToMaturity(const CWalletTx& wtx, int depth)
{
    // Returns before the assertion, so other records may come with the negative depth of a block
    // conflict; a coinbase may not.
    if (!wtx.IsCoinBase()) return 0;
    const int chain_depth{depth};
    Assert(chain_depth >= 0);
    // At depth 1, COINBASE_MATURITY blocks are still needed; from depth COINBASE_MATURITY + 1 on
    // the result stays 0.
    return std::max(0, (COINBASE_MATURITY + 1) - chain_depth);
}

} // namespace wallet
