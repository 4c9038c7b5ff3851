/*
 * Pins down where block checks that take no coin view accept and refuse, along with the coinbase
 * commitment that AddWitnessCommitment writes. Typically a TestChain builds a valid block, a copy
 * is altered in one respect, and Rerooted repairs the merkle root so that the failure comes from
 * the alteration and not from a stale root. Small runners call the check with a fresh validation
 * state and pack the verdict into a BlockOutcome, which ExpectFailure compares field by field.
 * Blocks cache passed checks in flags that copies inherit, so it matters whether a block was
 * checked before it is copied.
 */
#include <validation.h>

#include <consensus/merkle.h>
#include <consensus/tx_check.h>
#include <hash.h>
#include <script/script.h>
#include <serialize.h>
#include <test/util/hexbytes.h>
#include <test/util/test_chain.h>
#include <tx_ser_params.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Snapshot of one check, taken so that the validation state can go out of scope. When the check
// passes, the reason is empty and the result keeps its unset default.
struct BlockOutcome {
    bool passed;
    BlockValidationResult result;
    std::string reason;
    std::string debug;
};

// Treats `block` as the child of `parent`, so the height and the active deployments follow from
// the parent. The block need not be connected or stored first. cs_main is held for the whole call.
BlockOutcome RunContextual(TestChain& chain, const CBlock& block, const CBlockIndex* parent)
{
    BlockValidationState state;
    std::lock_guard lock{cs_main};
    const bool passed{ContextualCheckBlock(block, state, chain.chainman(), parent)};
    return {passed, state.GetResult(), state.GetRejectReason(), state.GetDebugMessage()};
}

// Compares the exact debug text as well as the reason, so rewording a message in validation breaks
// these tests. EXPECT is used rather than ASSERT, so one run shows every field that differs.
void ExpectFailure(const BlockOutcome& outcome, BlockValidationResult result, const std::string& reason, const std::string& debug)
{
    EXPECT_FALSE(outcome.passed);
    EXPECT_EQ(outcome.result, result);
    EXPECT_EQ(outcome.reason, reason);
    EXPECT_EQ(outcome.debug, debug);
}

CScript FilledScript(size_t size, unsigned char fill)
{
    CScript script;
    // Writes raw bytes. Using operator<< would add push opcodes and lengths, and the script would
    // no longer be exactly `size` bytes long.
    script.assign(size, fill);
    return script;
}

// Converts to a plain vector so that scripts can be compared with the output of HexBytes.
std::vector<unsigned char> Bytes(const CScript& script)
{
    return {script.begin(), script.end()};
}

/** A transaction spending a made-up coin into an output script of `script_bytes` bytes. */
CMutableTransaction FillerTx(uint32_t index, size_t script_bytes, unsigned char fill = 0x51)
{
    CMutableTransaction tx;
    // The checks under test never look the coin up, so it need not exist. Different indexes give
    // different transaction ids, which keeps fillers 0 and 1 in one block from counting as
    // duplicates.
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(TaggedHash(1)), index});
    tx.vout.emplace_back(1, FilledScript(script_bytes, fill));
    return tx;
}

/** The block with its merkle root recomputed and the copied check flags cleared (proof of work is not checked by these callers). */
CBlock Rerooted(CBlock block)
{
    // Without this, an altered copy of an already checked block would be accepted from the cache.
    // CommitmentRules, for example, passes `block` through Malleation first and then derives its
    // broken variants from it.
    block.fChecked = block.m_checked_witness_commitment = block.m_checked_merkle_root = false;
    // Has to follow every change to vtx, so callers alter the transactions first and call this
    // last.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

// The merkle root is still checked, so a block whose transactions were altered must go through
// Rerooted unless a bad root is the point of the test.
BlockOutcome CheckWithoutPow(const CBlock& block, const Consensus::Params& consensus)
{
    BlockValidationState state;
    const bool passed{CheckBlock(block, state, consensus, /*fCheckPOW=*/false)};
    return {passed, state.GetResult(), state.GetRejectReason(), state.GetDebugMessage()};
}
} // namespace

TEST(CheckBlock, MerkleRootMismatchAndDuplicateTransactionsAreMutations)
{
    TestChain chain;
    CBlock block{chain.MakeBlock(chain.Genesis(), {FillerTx(0, 10), FillerTx(1, 10)})};
    // Not passed through Rerooted, which would overwrite the wrong root set on the next line.
    CBlock wrong_root{block};
    wrong_root.hashMerkleRoot = TaggedHash(3);
    ExpectFailure(CheckWithoutPow(wrong_root, chain.consensus()), BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");

    // Three transactions: the last one repeated pairs with itself, so the root stays the same.
    CBlock duplicated{block};
    // Leaves [coinbase, A, B, B]. Three leaves already hash as (coinbase, A) and (B, B), so the
    // header cannot tell the two lists apart and the repeated pair has to be detected separately.
    duplicated.vtx.push_back(duplicated.vtx.back());
    EXPECT_EQ(ComputeBlockMerkleRoot(duplicated), block.hashMerkleRoot);
    ExpectFailure(CheckWithoutPow(duplicated, chain.consensus()), BlockValidationResult::BLOCK_MUTATED, "bad-txns-duplicate", "duplicate transaction");
}

TEST(CheckBlock, SizeLimitCountsStrippedBytes)
{
    TestChain chain;
    CBlock empty{chain.MakeBlock(chain.Genesis())};
    // With no transactions the recomputed root is the zero hash. It matches itself, so the check
    // gets past the merkle step and fails on length.
    empty.vtx.clear();
    ExpectFailure(CheckWithoutPow(Rerooted(empty), chain.consensus()), BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");

    CBlock block{chain.MakeBlock(chain.Genesis(), {FillerTx(0, 990'000, 0x6a)})};
    // Stripped size with a 990,000-byte script, used as the base for the adjustment in the loop.
    const size_t size{GetSerializeSize(TX_SER_NO_WITNESS(block))};
    // Grow the filler's script to land on exactly 1,000,000 and then 1,000,001 bytes (its length prefix stays 5 bytes).
    for (const auto& [target, passes] : {std::pair{size_t{1'000'000}, true}, std::pair{size_t{1'000'001}, false}}) {
        CBlock sized{block};
        CMutableTransaction filler{*block.vtx[1]};
        // Each extra script byte adds one block byte. Were `size` 990,400, the target 1,000,000
        // would need a script of 990,000 + 9,600 = 999,600 bytes.
        filler.vout[0].scriptPubKey = FilledScript(990'000 + (target - size), 0x6a);
        sized.vtx[1] = MakeTransactionRef(filler);
        // Confirms the arithmetic before the verdict is read, so a setup error is not mistaken for
        // a moved limit.
        ASSERT_EQ(GetSerializeSize(TX_SER_NO_WITNESS(sized)), target);
        const BlockOutcome outcome{CheckWithoutPow(Rerooted(sized), chain.consensus())};
        EXPECT_EQ(outcome.passed, passes) << target << " " << outcome.reason;
        EXPECT_EQ(outcome.reason, passes ? "" : "bad-blk-length");
    }
}

TEST(CheckBlock, CoinbasePlacementTransactionSanityAndSigops)
{
    TestChain chain;
    const CBlock base{chain.MakeBlock(chain.Genesis())};

    CBlock no_coinbase{base};
    // The filler spends an ordinary outpoint, so it does not qualify as a coinbase in first
    // position.
    no_coinbase.vtx[0] = MakeTransactionRef(FillerTx(0, 10));
    ExpectFailure(CheckWithoutPow(Rerooted(no_coinbase), chain.consensus()), BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing",
                  "first tx is not coinbase");

    CBlock two_coinbases{base};
    CMutableTransaction second_coinbase{*base.vtx[0]};
    // The changed value gives the second coinbase its own id. Two identical transactions would
    // pair up in the merkle tree and be reported as bad-txns-duplicate before the coinbase count
    // is reached.
    second_coinbase.vout[0].nValue = 1;
    two_coinbases.vtx.push_back(MakeTransactionRef(second_coinbase));
    ExpectFailure(CheckWithoutPow(Rerooted(two_coinbases), chain.consensus()), BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-multiple",
                  "more than one coinbase");

    CBlock insane{base};
    CMutableTransaction no_outputs{FillerTx(0, 10)};
    no_outputs.vout.clear();
    insane.vtx.push_back(MakeTransactionRef(no_outputs));
    TxValidationState tx_state;
    // Run on its own first to obtain the reason and debug text that CheckBlock is expected to pass
    // on, so neither is hard-coded here.
    ASSERT_FALSE(CheckTransactionSanity(*insane.vtx[1], tx_state));
    ExpectFailure(CheckWithoutPow(Rerooted(insane), chain.consensus()), BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                  "Transaction check failed (tx hash " + insane.vtx[1]->GetHash().ToString() + ") " + tx_state.GetDebugMessage());

    // OP_CHECKSIG counts one legacy operation each; the coinbase has none.
    for (const auto& [count, passes] : {std::pair{20'000, true}, std::pair{20'001, false}}) {
        CBlock sigops{base};
        // The script is just `count` signature opcodes. It is counted and never executed, so its
        // length and missing operands do not matter.
        sigops.vtx.push_back(MakeTransactionRef(FillerTx(0, static_cast<size_t>(count), OP_CHECKSIG)));
        const BlockOutcome outcome{CheckWithoutPow(Rerooted(sigops), chain.consensus())};
        if (passes) {
            EXPECT_TRUE(outcome.passed) << outcome.reason;
        } else {
            ExpectFailure(outcome, BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "out-of-bounds SigOpCount");
        }
    }
}

TEST(CheckBlock, CheckedFlagOnlyWhenBothChecksWereAsked)
{
    TestChain chain;
    const CBlock block{chain.MakeBlock(chain.Genesis())};
    BlockValidationState state;
    // All three calls share one block object, and its flags can change although it is const. The
    // full check must come last, because once fChecked is set it stays set and the earlier
    // expectations could not hold.
    ASSERT_TRUE(CheckBlock(block, state, chain.consensus(), /*fCheckPOW=*/false));
    EXPECT_FALSE(block.fChecked);
    // Also shows that MakeBlock delivers a header with valid proof of work, which the full check
    // below relies on.
    ASSERT_TRUE(CheckBlock(block, state, chain.consensus(), /*fCheckPOW=*/true, /*fCheckMerkleRoot=*/false));
    EXPECT_FALSE(block.fChecked);
    ASSERT_TRUE(CheckBlock(block, state, chain.consensus()));
    EXPECT_TRUE(block.fChecked);
    EXPECT_TRUE(block.m_checked_merkle_root);
}

namespace {
/** A block at height 1 (segwit active from 1 on regtest) with one anyone-can-spend witness spend. */
CBlock WitnessBlock(TestChain& chain)
{
    const CMutableTransaction spend{TestChain::SpendAnyoneCanSpend(COutPoint{Txid::FromUint256(TaggedHash(2)), 0}, 1'000)};
    return chain.MakeBlock(chain.Genesis(), {spend});
}

// `expect_commitment` stands for segwit being active at the block's height. The transaction merkle
// root and proof of work are not examined here.
BlockOutcome Malleation(const CBlock& block, bool expect_commitment = true)
{
    BlockValidationState state;
    const bool passed{CheckWitnessMalleation(block, expect_commitment, state)};
    return {passed, state.GetResult(), state.GetRejectReason(), state.GetDebugMessage()};
}

/** The block with the coinbase changed by `change`. */
template <typename Change>
CBlock WithCoinbase(const CBlock& block, Change change)
{
    // The copy shares its immutable transactions with `block`. The coinbase is therefore copied
    // into a mutable one, changed and wrapped anew, which leaves the original block as it was.
    CBlock changed{block};
    CMutableTransaction coinbase{*block.vtx[0]};
    change(coinbase);
    changed.vtx[0] = MakeTransactionRef(std::move(coinbase));
    return Rerooted(changed);
}
} // namespace

TEST(CheckWitnessMalleation, CommitmentRules)
{
    TestChain chain;
    const CBlock block{WitnessBlock(chain)};
    const int commitment{FindWitnessCommitmentOutput(block)};
    // Output 0 is the reward and output 1 the commitment. The lambdas below index vout[1] or pop
    // the last output on the strength of this.
    ASSERT_EQ(commitment, 1);
    EXPECT_TRUE(Malleation(block).passed);

    // A later matching output counts; a 37-byte candidate does not.
    const CBlock later_bogus{WithCoinbase(block, [](CMutableTransaction& cb) {
        CScript bogus{cb.vout[1].scriptPubKey};
        // Flips a bit in the 32-byte hash at the end of the script and leaves the prefix intact,
        // so the output still matches the pattern but commits to the wrong root.
        bogus.back() ^= 1;
        cb.vout.emplace_back(0, bogus);
    })};
    EXPECT_EQ(FindWitnessCommitmentOutput(later_bogus), 2);
    ExpectFailure(Malleation(later_bogus), BlockValidationResult::BLOCK_MUTATED, "bad-witness-merkle-match",
                  "CheckWitnessMalleation : witness merkle commitment mismatch");
    // One byte short of the 38-byte minimum, so the search stays on output 1. That commitment
    // still holds although the coinbase changed, because the witness tree counts the coinbase as a
    // zero hash.
    const CBlock later_short{WithCoinbase(block, [](CMutableTransaction& cb) {
        CScript short_script{cb.vout[1].scriptPubKey};
        short_script.pop_back();
        cb.vout.emplace_back(0, short_script);
    })};
    EXPECT_EQ(FindWitnessCommitmentOutput(later_short), 1);
    EXPECT_TRUE(Malleation(later_short).passed);

    // The coinbase witness must be exactly one item of 32 bytes. This case breaks the length, the
    // next one the item count.
    const CBlock short_nonce{WithCoinbase(block, [](CMutableTransaction& cb) { cb.vin[0].scriptWitness.stack[0].resize(31); })};
    ExpectFailure(Malleation(short_nonce), BlockValidationResult::BLOCK_MUTATED, "bad-witness-nonce-size",
                  "CheckWitnessMalleation : invalid witness reserved value size");
    const CBlock two_items{WithCoinbase(block, [](CMutableTransaction& cb) { cb.vin[0].scriptWitness.stack.emplace_back(32, 0); })};
    EXPECT_EQ(Malleation(two_items).reason, "bad-witness-nonce-size");

    const CBlock no_commitment{WithCoinbase(block, [](CMutableTransaction& cb) {
        cb.vout.pop_back();
        // Clears the coinbase's own witness too, so the witness data being refused is that of the
        // spend.
        cb.vin[0].scriptWitness.stack.clear();
    })};
    ExpectFailure(Malleation(no_commitment), BlockValidationResult::BLOCK_MUTATED, "unexpected-witness",
                  "CheckWitnessMalleation : unexpected witness data found");
    // Not expecting a commitment (below the segwit height) refuses witness data even with a valid one.
    EXPECT_EQ(Malleation(block, /*expect_commitment=*/false).reason, "unexpected-witness");
}

TEST(IsBlockMutated, SixtyFourByteTransactionsOnlyWithoutCoinbase)
{
    TestChain chain;
    const CBlock valid{WitnessBlock(chain)};
    EXPECT_FALSE(IsBlockMutated(valid, /*check_witness_root=*/true));

    // 4 version + 1 + 41 input + 1 + 9 + 4 locktime + 4-byte script = 64 bytes without witness.
    const CMutableTransaction sixty_four{FillerTx(0, 4)};
    ASSERT_EQ(GetSerializeSize(TX_SER_NO_WITNESS(CTransaction{sixty_four})), 64U);
    // Without a leading coinbase, a 64-byte transaction counts as a mutation: that is the length
    // of two joined 32-byte hashes, so it could pass for an inner node of the merkle tree.
    CBlock without_coinbase;
    without_coinbase.vtx = {MakeTransactionRef(sixty_four)};
    EXPECT_TRUE(IsBlockMutated(Rerooted(without_coinbase), true));
    const CMutableTransaction spend{TestChain::SpendAnyoneCanSpend(COutPoint{Txid::FromUint256(TaggedHash(2)), 0}, 1'000)};
    // The same 64-byte transaction is accepted once a coinbase leads the block.
    EXPECT_FALSE(IsBlockMutated(chain.MakeBlock(chain.Genesis(), {spend, sixty_four}), true));

    // `valid` was checked above and carries cached flags. A plain copy would keep them, and the
    // bad root set next would go unnoticed.
    CBlock wrong_root{Rerooted(valid)};
    wrong_root.hashMerkleRoot = uint256{};
    EXPECT_TRUE(IsBlockMutated(wrong_root, true));
}

TEST(AddWitnessCommitment, AddsTheOutputOnceAndFillsTheReservedValueFromSegwit)
{
    // Segwit starts at height 2, so a child of genesis lies just below it and a grandchild is the
    // first block inside.
    TestChain chain{RegTestWithHeights({{Consensus::DEPLOYMENT_SEGWIT, 2}})};
    const CBlock at_one{chain.MakeBlock(chain.Genesis())};
    CBlock below{at_one};
    // Below segwit the commitment output is still added, but the coinbase witness stays empty, as
    // the HasWitness expectation shows.
    chain.chainman().AddWitnessCommitment(below, chain.Genesis());
    ASSERT_EQ(below.vtx[0]->vout.size(), 2U);
    // 38 bytes are the 6-byte prefix compared below plus a 32-byte hash.
    EXPECT_EQ(below.vtx[0]->vout[1].scriptPubKey.size(), 38U);
    const std::vector<unsigned char> commitment_script{Bytes(below.vtx[0]->vout[1].scriptPubKey)};
    EXPECT_EQ(std::vector<unsigned char>(commitment_script.begin(), commitment_script.begin() + 6), HexBytes("6a24aa21a9ed"));
    EXPECT_FALSE(below.vtx[0]->HasWitness());

    // `at_one` stayed unchanged because `below` is a copy. Its header is indexed here so that it
    // can serve as the parent of a block at height 2.
    const CBlockIndex* first{chain.IndexHeader(at_one)};
    CBlock from_segwit{chain.MakeBlock(first)};
    ASSERT_EQ(from_segwit.vtx[0]->vout.size(), 2U);
    ASSERT_EQ(from_segwit.vtx[0]->vin[0].scriptWitness.stack.size(), 1U);
    EXPECT_EQ(from_segwit.vtx[0]->vin[0].scriptWitness.stack[0], std::vector<unsigned char>(32, 0));
    // MakeBlock has already added the commitment at this height, so this second call must leave
    // the output count at 2.
    chain.chainman().AddWitnessCommitment(from_segwit, first);
    EXPECT_EQ(from_segwit.vtx[0]->vout.size(), 2U);
    EXPECT_TRUE(Malleation(Rerooted(from_segwit)).passed);
}

namespace {
/** Refuses one of the two rules with a chosen token and records which ones ran. */
class RefusingRules : public NetworkBlockRules
{
public:
    bool refuse_ipfs{false};
    bool refuse_iso1{false};
    // Mutable because the rule methods are const. It grows across calls, so a test has to clear it
    // before checking a new sequence.
    mutable std::vector<std::string> asked;

    bool CheckIPFSCommitmentRules(const CBlock&, int, const Consensus::Params&, std::string& reason) const override
    {
        asked.push_back("ipfs");
        if (refuse_ipfs) reason = "ipfs-commit-v3-premature";
        return !refuse_ipfs;
    }
    bool CheckISO1BlockRules(const CBlock&, int, const Consensus::Params&, std::string& reason) const override
    {
        asked.push_back("iso1");
        if (refuse_iso1) reason = "iso1-multiple-per-block";
        return !refuse_iso1;
    }
    // The remaining overrides are neutral stubs: they accept or return null and leave no entry in
    // `asked`.
    bool CheckIPFSCommitmentBurns(const CBlock&, int, const CChainParams&, const CCoinsViewCache&, std::string&) const override { return true; }
    bool CheckISO1FeeRule(const CBlock&, int, const CChainParams&, const CCoinsViewCache&, std::string&) const override { return true; }
    std::unique_ptr<PreparedBlockUpdates> PrepareBlockUpdates(const CBlock&, int, int64_t, const CCoinsViewCache&, const AncestorTest&) const override
    {
        return nullptr;
    }
};
} // namespace

TEST(ContextualCheckBlock, LockTimeCutoffIsTheParentsMedianTimeFromCsv)
{
    for (const bool csv_active : {true, false}) {
        // The tested block has height 1, so a CSV height of 1 makes the rule active and 100 leaves
        // it inactive.
        TestChain chain{RegTestWithHeights({{Consensus::DEPLOYMENT_CSV, csv_active ? 1 : 100}})};
        const CBlockIndex* parent{chain.Genesis()};
        CMutableTransaction locked{FillerTx(0, 10)};
        // With the default final sequence on its sole input, the transaction would ignore
        // nLockTime and pass in both cases.
        locked.vin[0].nSequence = 0;
        // Built just to learn the header time. The inactive case needs the real block below to
        // carry a time no earlier than this one.
        CBlock probe{chain.MakeBlock(parent)};
        // Final by the header time, not by the parent's median time past.
        locked.nLockTime = probe.nTime - 1;
        ASSERT_GE(int64_t{locked.nLockTime}, parent->GetMedianTimePast());
        const CBlock block{chain.MakeBlock(parent, {locked})};
        const BlockOutcome outcome{RunContextual(chain, block, parent)};
        if (csv_active) {
            ExpectFailure(outcome, BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal", "non-final transaction");
        } else {
            EXPECT_TRUE(outcome.passed) << outcome.reason;
        }
    }
}

TEST(ContextualCheckBlock, WitnessDataBeforeSegwitFailsEvenWithAValidCommitment)
{
    TestChain chain{RegTestWithHeights({{Consensus::DEPLOYMENT_SEGWIT, 2}})};
    const CBlockIndex* parent{chain.Genesis()};
    const CMutableTransaction spend{TestChain::SpendAnyoneCanSpend(COutPoint{Txid::FromUint256(TaggedHash(2)), 0}, 1'000)};
    CBlock block{chain.MakeBlock(parent, {spend})};
    // The miner leaves the commitment out below the segwit height; give it a valid one anyway.
    chain.chainman().AddWitnessCommitment(block, parent);
    CMutableTransaction coinbase{*block.vtx[0]};
    // AddWitnessCommitment leaves the reserved value out below segwit, so it is supplied by hand.
    // Without it the commitment would not verify two lines further on.
    coinbase.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    const CBlock committed{Rerooted(block)};
    // Proves the commitment is valid when one is expected, so the refusal below can come only from
    // the block's height.
    ASSERT_TRUE(Malleation(committed).passed);
    ExpectFailure(RunContextual(chain, Rerooted(block), parent), BlockValidationResult::BLOCK_MUTATED, "unexpected-witness",
                  "CheckWitnessMalleation : unexpected witness data found");
}

TEST(ContextualCheckBlock, CoinbaseBeginsWithTheHeightPush)
{
    // Heights 1 to 16 are a single opcode, 0x50 plus the height, so 16 gives 60. Larger ones are a
    // length byte and little-endian bytes: 17 is 01 11, and 1000 = 0x03e8 becomes 02 e8 03.
    for (const auto& [height, prefix] : {std::pair{1, "51"}, std::pair{16, "60"}, std::pair{17, "0111"}, std::pair{1000, "02e803"}}) {
        EXPECT_EQ(Bytes(CScript() << int64_t{height}), HexBytes(prefix));
    }
    TestChain chain;
    const CBlockIndex* parent{chain.Genesis()};
    const CBlock block{chain.MakeBlock(parent)};
    EXPECT_TRUE(RunContextual(chain, block, parent).passed);
    // The block has height 1 but its script starts with 2. The correct value follows as the second
    // push and does not help, since the height has to come first.
    const CBlock wrong_height{WithCoinbase(block, [](CMutableTransaction& cb) { cb.vin[0].scriptSig = CScript() << int64_t{2} << int64_t{1}; })};
    ExpectFailure(RunContextual(chain, wrong_height, parent), BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-height",
                  "block height mismatch in coinbase");
}

TEST(ContextualCheckBlock, WeightLimitIsInclusive)
{
    TestChain chain;
    const CBlockIndex* parent{chain.Genesis()};
    // Witness bytes weigh one each: a spend's large witness item brings the weight to the limit.
    CMutableTransaction spend{TestChain::SpendAnyoneCanSpend(COutPoint{Txid::FromUint256(TaggedHash(2)), 0}, 1'000)};
    // Inserted at the front so that it is item 0, the one resized in the loop.
    spend.vin[0].scriptWitness.stack.insert(spend.vin[0].scriptWitness.stack.begin(), std::vector<unsigned char>(3'000'000, 0));
    CBlock heavy{chain.MakeBlock(parent, {spend})};
    // A non-witness byte appears in both sizes and weighs 3 + 1 = 4, while a witness byte appears
    // only in the full size and weighs 1.
    const auto weight_of = [](const CBlock& b) { return GetSerializeSize(TX_SER_NO_WITNESS(b)) * 3 + GetSerializeSize(TX_SER_WITH_WITNESS(b)); };
    const size_t base_weight{weight_of(heavy)};
    ASSERT_LT(base_weight, 4'000'000U);
    for (const auto& [target, passes] : {std::pair{size_t{4'000'000}, true}, std::pair{size_t{4'000'001}, false}}) {
        CMutableTransaction sized{spend};
        // Each added byte raises the weight by one, as the item's length prefix keeps its size.
        // With a base weight of 3,001,000, the target 4,000,000 needs 3,000,000 + 999,000 =
        // 3,999,000 bytes.
        sized.vin[0].scriptWitness.stack[0].resize(3'000'000 + (target - base_weight));
        // The block is built anew because resizing the witness changes the witness root. An old
        // commitment would fail as a mismatch instead of testing the weight.
        CBlock candidate{chain.MakeBlock(parent, {sized})};
        ASSERT_EQ(weight_of(candidate), target);
        const BlockOutcome outcome{RunContextual(chain, candidate, parent)};
        if (passes) {
            EXPECT_TRUE(outcome.passed) << outcome.reason;
        } else {
            ExpectFailure(outcome, BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight", "ContextualCheckBlock : weight limit failed");
        }
    }
}

TEST(ContextualCheckBlock, NetworkRulesRunIpfsFirstThenIso1)
{
    // Declared before the chain, which keeps a raw pointer to it, so that it is destroyed after
    // the chain.
    RefusingRules rules;
    TestChain chain{CChainParams::RegTestOptions{}, [&rules](ChainstateManager::Options& options) { options.network_block_rules = &rules; }};
    const CBlockIndex* parent{chain.Genesis()};
    const CBlock block{chain.MakeBlock(parent)};

    EXPECT_TRUE(RunContextual(chain, block, parent).passed);
    EXPECT_EQ(rules.asked, (std::vector<std::string>{"ipfs", "iso1"}));

    rules.asked.clear();
    // Both rules would refuse, yet only the first is asked: a refusal ends the sequence. The
    // reason comes from the rule object, the debug text from the caller.
    rules.refuse_ipfs = rules.refuse_iso1 = true;
    ExpectFailure(RunContextual(chain, block, parent), BlockValidationResult::BLOCK_CONSENSUS, "ipfs-commit-v3-premature", "bad ipfs commitment");
    EXPECT_EQ(rules.asked, std::vector<std::string>{"ipfs"});
    rules.refuse_ipfs = false;
    ExpectFailure(RunContextual(chain, block, parent), BlockValidationResult::BLOCK_CONSENSUS, "iso1-multiple-per-block", "bad iso20022 commitment");
}

TEST(ContextualCheckBlock, NoMinerRegistryRuleAtItsHeight)
{
    // A coinbase paying nobody in particular passes at and above the registry height: that rule is judged at connection.
    CChainParams::RegTestOptions options;
    // The block built on genesis has height 1, so it sits exactly at the registry height.
    options.minerRegistryHeight = 1;
    TestChain chain{options};
    const CBlockIndex* parent{chain.Genesis()};
    const CBlock block{chain.MakeBlock(parent, {}, CScript() << OP_TRUE)};
    EXPECT_TRUE(RunContextual(chain, block, parent).passed);
}
