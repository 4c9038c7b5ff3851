// Outputs and blocks carrying "zlt1", "zlt2", "zlt3" and "iso1" payloads, for the tests of their
// block and fee rules. Test-only.
#ifndef ZELTAR_TEST_UTIL_COMMITMENT_PAYLOADS_H
#define ZELTAR_TEST_UTIL_COMMITMENT_PAYLOADS_H

#include <coins.h>
#include <ipfscommit.h>
#include <iso1commit.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/connect_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace commitment_test {

using Bytes = std::vector<unsigned char>;

/** A CIDv0: 12 20 and a 32-byte digest. */
inline Bytes Cid34() { Bytes cid(34, 0x90); cid[0] = 0x12; cid[1] = 0x20; return cid; }
inline Bytes Encrypted36() { return Bytes(36, 0xc0); }
inline const otp::PadID PAD_ID{1, 2, 3, 4, 5, 6, 7, 8};

inline CScript ToScript(const Bytes& bytes) { return CScript(bytes.data(), bytes.data() + bytes.size()); }
/** OP_RETURN and one push of `payload`. */
inline CScript OpReturn(const Bytes& payload) { return CScript() << OP_RETURN << payload; }
inline Bytes Tagged(const std::string& tag, size_t size, unsigned char fill = 0xab)
{
    Bytes payload(tag.begin(), tag.end());
    payload.resize(size, fill);
    return payload;
}

inline CScript Zlt1(const uint256& anchor, const Bytes& cid = Cid34()) { return ToScript(BuildZlt1CommitScript(anchor, cid)); }
inline CScript Zlt2(const uint256& anchor, const Bytes& encrypted = Encrypted36()) { return ToScript(BuildZlt2CommitScript(anchor, PAD_ID, encrypted)); }
inline CScript Zlt3(uint8_t flags = IPFS_FLAG_ENCRYPTED, const Bytes& encrypted = Encrypted36())
{
    return ToScript(BuildZlt3CommitScript(flags, PAD_ID, encrypted));
}
inline CScript Iso1(int type = 1, uint8_t flags = 0x02, const Bytes& cid = Cid34()) { return ToScript(BuildISO1CommitScript(type, flags, cid)); }

/** A transaction spending a made-up coin (distinct per `index`) into zero-value outputs with the scripts. */
inline CMutableTransaction TxWithOutputs(uint32_t index, const std::vector<CScript>& scripts)
{
    uint256 made_up;
    *made_up.begin() = 0x77;
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(made_up), index});
    for (const CScript& script : scripts) tx.vout.emplace_back(0, script);
    return tx;
}

/** A valid block on `parent` with `txs` whose coinbase also carries zero-value outputs with the scripts. */
inline CBlock BlockWith(TestChain& chain, const CBlockIndex* parent, const std::vector<CScript>& coinbase_scripts, const std::vector<CMutableTransaction>& txs = {})
{
    CBlock block{chain.MakeBlock(parent, txs)};
    CMutableTransaction coinbase{*block.vtx[0]};
    for (const CScript& script : coinbase_scripts) coinbase.vout.emplace_back(0, script);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    // The coinbase does not enter the witness root: only the merkle root changes.
    chain.Grind(block);
    return block;
}

struct ContextualOutcome {
    bool passed;
    BlockValidationResult result;
    std::string reason;
    std::string debug;
};

inline ContextualOutcome RunContextual(TestChain& chain, const CBlock& block, const CBlockIndex* parent)
{
    BlockValidationState state;
    std::lock_guard lock{cs_main};
    const bool passed{ContextualCheckBlock(block, state, chain.chainman(), parent)};
    return {passed, state.GetResult(), state.GetRejectReason(), state.GetDebugMessage()};
}

/** A chain of 105 connected blocks under changed parameters, with the manager's own network rules: the
 *  coinbases of the first five (matured[0..4]) can be spent by the next block, at height 106. */
struct ConnectedCommitmentChain {
    ConnectFixture fixture;
    std::vector<CBlock> matured;
    LogCapture log;

    explicit ConnectedCommitmentChain(const std::function<void(CChainParams&)>& change) : fixture{ChangedRegTest(change), {}}, matured{fixture.Advance(105)} {}

    /** Spends the n-th mature coinbase (50 ZLT) into `value` anyone-can-spend and the extra outputs. */
    CMutableTransaction Spend(size_t n, CAmount value, const std::vector<CTxOut>& extra = {}) const
    {
        CMutableTransaction tx{TestChain::SpendAnyoneCanSpend(CoinbaseOutput(matured[n]), value)};
        tx.vout.insert(tx.vout.end(), extra.begin(), extra.end());
        return tx;
    }

    /**
     * The block on the tip with the coinbase carrying `coinbase_scripts`, connected for real (on a
     * scratch view) and in check-only mode: both must give the same token and debug message, logged each time.
     */
    std::string Connect(const std::string& debug, const std::vector<CScript>& coinbase_scripts, const std::vector<CMutableTransaction>& txs)
    {
        const CBlock block{BlockWith(fixture.chain, fixture.tip, coinbase_scripts, txs)};
        const size_t logged_before{log.lines().size()};
        CCoinsViewCache scratch{&fixture.view};
        const BlockValidationState connected{fixture.Connect(block, /*just_check=*/false, &scratch)};
        CCoinsViewCache checked{&fixture.view};
        const BlockValidationState check_only{fixture.Connect(block, /*just_check=*/true, &checked)};
        EXPECT_EQ(connected.GetRejectReason(), check_only.GetRejectReason());
        if (connected.IsValid()) return "";
        EXPECT_EQ(connected.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
        EXPECT_EQ(connected.GetDebugMessage(), debug);
        const std::string line{"ConnectBlock(): " + connected.GetRejectReason()};
        EXPECT_EQ(std::count_if(log.lines().begin() + static_cast<std::ptrdiff_t>(logged_before), log.lines().end(),
                                [&](const std::string& l) { return l.find(line) != std::string::npos; }),
                  2)
            << line;
        return connected.GetRejectReason();
    }
};

} // namespace commitment_test

#endif // ZELTAR_TEST_UTIL_COMMITMENT_PAYLOADS_H
