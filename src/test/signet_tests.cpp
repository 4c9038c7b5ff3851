/*
 * Checks how a signet block's solution is taken out of the coinbase commitment, turned into a pair
 * of transactions and verified against a challenge script. Helpers build a small block and,
 * separately, the exact hex expected of both transactions, so the extraction is compared with a
 * second derivation. The first transaction, to_spend, commits to the block data with the solution
 * cut out; the second, to_sign, spends it and carries the solution. The fixture signs a block
 * against a one-of-two multisig challenge, and its tests then alter, log and mine such blocks.
 */
#include <signet.h>

#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <pow.h>
#include <script/sighash.h>
#include <serialize.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <validation.h>

#include <test/script/signing_test_util.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/psbt_records.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A push that begins with these four bytes and has more after them holds the solution.
const std::string HEADER{"ecc7daa2"};
// Solution: script 51, then a witness of one item ab cd.
const std::string SOLUTION{"0151" "0102abcd"};
// OP_RETURN, a 36-byte push of aa21a9ed and the 32-byte commitment.
const std::string COMMITMENT{"6a24aa21a9ed" + std::string(64, '7')};
const std::string OP_TRUE_CHALLENGE{"51"};

// Copies the bytes as they are, without adding push opcodes, so the tests can also build malformed
// scripts.
CScript ScriptFromHex(const std::string& hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    CScript script;
    script.insert(script.end(), bytes.begin(), bytes.end());
    return script;
}

// Builds the bytes by shifting, so expected values do not rely on the serializer: 0x20000000
// becomes 00000020.
std::string Le32(uint32_t v)
{
    const unsigned char bytes[4]{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 24)};
    return ToHexText(bytes);
}

// Gives the bytes in stored order, which is how a hash appears inside a serialized transaction.
std::string HashHex(const uint256& hash) { return ToHexText(std::vector<unsigned char>(hash.begin(), hash.end())); }

// Leaves the witness out, so witness items need a comparison of their own.
std::string TxHexNoWitness(const CTransaction& tx)
{
    DataStream s;
    s << TX_SER_NO_WITNESS(tx);
    return ToHexText(s);
}

/** A block whose coinbase's last output carries the commitment script (none when empty) and one other transaction. */
CBlock MakeBlock(const std::string& commitment_hex, uint32_t nbits = 0x207fffff)
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = uint256{std::vector<unsigned char>(32, 0x42)};
    block.nTime = 1'760'000'000;
    block.nBits = nbits;
    block.nNonce = 7;
    CMutableTransaction coinbase;
    // The default outpoint marks this as a coinbase. Its script has four bytes, within the 2 to
    // 100 that block checks allow.
    coinbase.vin.emplace_back(COutPoint{}, ScriptFromHex("0101" "0102"));
    coinbase.vout.emplace_back(50 * COIN, ScriptFromHex("51"));
    // Must come last: the helpers that replace the commitment write to vout.back().
    if (!commitment_hex.empty()) coinbase.vout.emplace_back(0, ScriptFromHex(commitment_hex));
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x21)}), 3});
    spend.vout.emplace_back(COIN, ScriptFromHex("51"));
    block.vtx.push_back(MakeTransactionRef(std::move(spend)));
    // Has to follow both transactions, since the root is computed from them.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

/** to_spend as assembled from the block, with the coinbase's commitment script replaced by the given one. */
std::string ExpectedToSpend(const CBlock& block, const std::string& replaced_commitment, const std::string& challenge)
{
    // Transactions in a block are immutable, so the change is made on a mutable copy.
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vout.back().scriptPubKey = ScriptFromHex(replaced_commitment);
    // The new commitment script changes the coinbase's id, so the Merkle root is rebuilt here and
    // differs from the one in the header whenever a solution was cut out.
    std::vector<uint256> leaves{coinbase.GetHash().ToUint256()};
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetHash().ToUint256());
    // 4 + 32 + 32 + 4 = 72 bytes. The compact target and the nonce are not among them.
    const std::string data{Le32(static_cast<uint32_t>(block.nVersion)) + HashHex(block.hashPrevBlock) + HashHex(MerkleRootFromLeaves(leaves)) +
                           Le32(block.nTime)};
    // 48 is the push of those 72 bytes, and 4a (74) is the script length: one byte for 00, one for
    // the push opcode and 72 of data. The only output has value zero and the challenge as its
    // script.
    return "00000000" "01" + std::string(64, '0') + "ffffffff" + "4a" "00" "48" + data + "00000000" + "01" "0000000000000000" +
           CompactHex(HexBytes(challenge).size()) + challenge + "00000000";
}

std::string ExpectedToSign(const CTransaction& to_spend, const std::string& script_sig)
{
    // The input names output 0 of to_spend by its id, which is how a signature over this
    // transaction covers the block data. The output is a bare 6a with value zero.
    return "00000000" "01" + HashHex(to_spend.GetHash().ToUint256()) + "00000000" + CompactHex(HexBytes(script_sig).size()) + script_sig +
           "00000000" "01" "0000000000000000" "01" "6a" "00000000";
}

} // namespace

TEST(BuildSignetSolutionTxs, ExtractsTheSolutionAndReplacesTheCommitmentScript)
{
    struct Case {
        const char* name;
        std::string pushes;      // appended to the commitment script
        std::string replaced;    // the pushes in the replacement script
        std::string script_sig;  // decoded solution
        std::vector<std::string> witness;
    };
    // The push length 0a is ten bytes: four of header and six of solution.
    const std::string push_with_solution{"0a" + HEADER + SOLUTION};
    const std::vector<Case> cases{
        {"first header push supplies the solution", push_with_solution, "04" + HEADER, "51", {"abcd"}},
        {"no header push: no solution", "03aabbcc", "03aabbcc", "", {}},
        {"exactly the header is no solution", "04" + HEADER, "04" + HEADER, "", {}},
        {"a header-only push before the solution push", "04" + HEADER + push_with_solution, "04" + HEADER + "04" + HEADER, "51", {"abcd"}},
        {"a second header push goes whole", push_with_solution + "0a" + HEADER + "0152" "0102abcd", "04" + HEADER + "0a" + HEADER + "0152" "0102abcd",
         "51", {"abcd"}},
        {"longer pushes are re-pushed in the shortest form", "4c02beef" "4d0a00" + HEADER + SOLUTION, "02beef" "04" + HEADER, "51", {"abcd"}},
        {"opcodes and empty pushes stay single bytes", "00" "51" + push_with_solution, "00" "51" "04" + HEADER, "51", {"abcd"}},
        {"reading stops at a malformed push", push_with_solution + "4c", "04" + HEADER, "51", {"abcd"}},
        {"several witness items", "0c" + HEADER + "00" "03" "00" "01aa" "02bbcc", "04" + HEADER, "", {"", "aa", "bbcc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same valid commitment and differs only in the pushes after
        // it.
        const CBlock block{MakeBlock(COMMITMENT + c.pushes)};
        const auto txs{BuildSignetSolutionTxs(block, ScriptFromHex(OP_TRUE_CHALLENGE))};
        ASSERT_TRUE(txs.has_value());
        EXPECT_EQ(TxHexNoWitness(txs->ToSpend()), ExpectedToSpend(block, COMMITMENT + c.replaced, OP_TRUE_CHALLENGE));
        // Uses the to_spend just compared above, so a mismatch here points at to_sign itself.
        EXPECT_EQ(TxHexNoWitness(txs->ToSign()), ExpectedToSign(txs->ToSpend(), c.script_sig));
        std::vector<std::string> witness;
        for (const auto& item : txs->ToSign().vin[0].scriptWitness.stack) witness.push_back(ToHexText(item));
        EXPECT_EQ(witness, c.witness);
    }
}

TEST(BuildSignetSolutionTxs, NothingWithoutACommitmentOrWithAnUndecodableSolution)
{
    const CScript challenge{ScriptFromHex(OP_TRUE_CHALLENGE)};
    // A commitment without a solution still yields transactions, with an empty script and witness;
    // the inputs here are the ones that yield none.
    CBlock empty{MakeBlock(COMMITMENT)};
    empty.vtx.clear();
    EXPECT_FALSE(BuildSignetSolutionTxs(empty, challenge)) << "no transactions";
    EXPECT_FALSE(BuildSignetSolutionTxs(MakeBlock(""), challenge)) << "no commitment output";
    EXPECT_FALSE(BuildSignetSolutionTxs(MakeBlock(COMMITMENT + "0b" + HEADER + SOLUTION + "00"), challenge)) << "a byte after the witness stack";
    // The witness count says two items and only one follows.
    EXPECT_FALSE(BuildSignetSolutionTxs(MakeBlock(COMMITMENT + "0a" + HEADER + "0151" "0202abcd"), challenge)) << "a missing witness item";
    // The script length says five bytes and one follows.
    EXPECT_FALSE(BuildSignetSolutionTxs(MakeBlock(COMMITMENT + "06" + HEADER + "0551"), challenge)) << "a script running past the end";
}

class SignetSolution : public ::testing::Test
{
protected:
    CKey key1{FixedKey(1)};
    CKey key2{FixedKey(2)};
    Consensus::Params params{CChainParams::RegTest({})->consensus};

    SignetSolution()
    {
        // OP_1 <key1> <key2> OP_2 OP_CHECKMULTISIG
        const CPubKey pub1{key1.GetPubKey()};
        const CPubKey pub2{key2.GetPubKey()};
        params.signetBlocks = true;
        // 21 pushes a 33-byte compressed public key, once for each of the two keys.
        params.signetChallenge = HexBytes("51" "21" + ToHexText(std::vector<unsigned char>(pub1.begin(), pub1.end())) + "21" +
                                          ToHexText(std::vector<unsigned char>(pub2.begin(), pub2.end())) + "52" "ae");
    }

    CScript Challenge() const { return ScriptFromHex(ToHexText(params.signetChallenge)); }

    /** The block with a one-of-two solution by key1 over its to_sign, with the multisig dummy given. */
    CBlock Signed(const CBlock& unsigned_block, const std::string& dummy = "00") const
    {
        // The solution is cut from what is signed, so sign the block with the header push alone.
        CBlock block{unsigned_block};
        // This must be exactly the script that extraction leaves behind. Any other placeholder
        // would give a different to_spend, and the signature would not match the finished block.
        SetCommitment(block, COMMITMENT + "04" + HEADER);
        const auto txs{BuildSignetSolutionTxs(block, Challenge())};
        EXPECT_TRUE(txs.has_value());
        // The amount is 0 because the output being spent has value zero.
        const uint256 sighash{SignatureHash(Challenge(), txs->ToSign(), 0, /*SIGHASH_ALL*/ 1, 0, SigVersion::BASE)};
        std::vector<unsigned char> sig;
        EXPECT_TRUE(key1.Sign(sighash, sig));
        // The signature ends with its hash type, which must equal the type passed to SignatureHash
        // above.
        sig.push_back(1);
        // OP_CHECKMULTISIG pops one item more than it uses, so a dummy goes first. For a signature
        // this short the length byte is also the push opcode.
        const std::string script{dummy + CompactHex(sig.size()) + ToHexText(sig)};
        // The solution is the script with its length, followed by a witness count of zero.
        const std::string solution{CompactHex(HexBytes(script).size()) + script + "00"};
        const std::string push{HEADER + solution};
        // Header, script and signature come to about 80 bytes, more than the 75 a single-byte push
        // can hold, so 4c with a one-byte length is used.
        SetCommitment(block, COMMITMENT + "4c" + CompactHex(HexBytes(push).size()) + push);
        return block;
    }

    // Overwrites the last coinbase output, so the block needs a coinbase that already ends in a
    // commitment. The Merkle root is refreshed because the coinbase id changes.
    static void SetCommitment(CBlock& block, const std::string& commitment)
    {
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.back().scriptPubKey = ScriptFromHex(commitment);
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    }
};

TEST_F(SignetSolution, TheGenesisBlockAlwaysPasses)
{
    const CBlock genesis{CChainParams::RegTest({})->genesis};
    ASSERT_EQ(genesis.GetHash(), params.hashGenesisBlock);
    // Since no solution can be extracted, the pass below can only come from the exemption for the
    // genesis block.
    EXPECT_FALSE(BuildSignetSolutionTxs(genesis, Challenge())) << "the genesis block carries no solution";
    EXPECT_TRUE(CheckSignetBlockSolution(genesis, params));
}

TEST_F(SignetSolution, FailuresAreDebugLinesInTheValidationCategory)
{
    LogCapture capture;
    ASSERT_TRUE(capture.started());
    // Debug lines appear only while their category is on, so this object has to live until the
    // last check has run.
    const LogCategoryOn validation{KXLog::VALIDATION};
    CBlock no_transactions{MakeBlock(COMMITMENT)};
    no_transactions.vtx.clear();
    EXPECT_FALSE(CheckSignetBlockSolution(no_transactions, params));
    EXPECT_FALSE(CheckSignetBlockSolution(MakeBlock(""), params));
    EXPECT_FALSE(CheckSignetBlockSolution(MakeBlock(COMMITMENT + "04" + HEADER), params)) << "an empty solution";
    // The first two blocks yield no transactions to verify. The third yields them with an empty
    // solution, which then fails the multisig, hence the different text.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[validation] CheckSignetBlockSolution: Errors in block (block solution parse failure)\n",
                                   "[validation] CheckSignetBlockSolution: Errors in block (block solution parse failure)\n",
                                   "[validation] CheckSignetBlockSolution: Errors in block (block solution invalid)\n",
                               }));
}

TEST_F(SignetSolution, AnEmptySolutionMeetsOnlyAChallengeThatAcceptsIt)
{
    // 51 leaves a true value on the stack without any input, whereas the multisig needs a
    // signature.
    Consensus::Params op_true{params};
    op_true.signetChallenge = HexBytes(OP_TRUE_CHALLENGE);
    EXPECT_TRUE(CheckSignetBlockSolution(MakeBlock(COMMITMENT), op_true));
    EXPECT_TRUE(CheckSignetBlockSolution(MakeBlock(COMMITMENT + "04" + HEADER), op_true));
    EXPECT_FALSE(CheckSignetBlockSolution(MakeBlock(COMMITMENT), params));
}

TEST_F(SignetSolution, ASignatureOverToSignPassesAndCoversTheBlockDataOnly)
{
    const CBlock block{Signed(MakeBlock(COMMITMENT))};
    EXPECT_TRUE(CheckSignetBlockSolution(block, params));
    // The dummy belongs to the solution, which is cut before signing, so the signature is still
    // correct and the dummy alone causes the failure.
    EXPECT_FALSE(CheckSignetBlockSolution(Signed(MakeBlock(COMMITMENT), "51"), params)) << "a non-null multisig dummy";

    struct Change {
        const char* name;
        void (*apply)(CBlock&);
        bool stays_valid;
    };
    const std::vector<Change> changes{
        {"nonce", [](CBlock& b) { b.nNonce += 1; }, true},
        {"compact target", [](CBlock& b) { b.nBits = 0x1d00ffff; }, true},
        {"time", [](CBlock& b) { b.nTime += 1; }, false},
        {"previous hash", [](CBlock& b) { b.hashPrevBlock = uint256{std::vector<unsigned char>(32, 0x43)}; }, false},
        {"version", [](CBlock& b) { b.nVersion += 1; }, false},
        {"non-coinbase transaction",
         [](CBlock& b) {
             // The header's Merkle root is left as it was, yet the check must fail: the root in
             // to_spend comes from the transactions themselves.
             CMutableTransaction tx{*b.vtx[1]};
             tx.vout[0].nValue -= 1;
             b.vtx[1] = MakeTransactionRef(std::move(tx));
         },
         false},
    };
    for (const Change& change : changes) {
        // Each change starts from the signed block, so changes do not add up.
        CBlock changed{block};
        change.apply(changed);
        EXPECT_EQ(CheckSignetBlockSolution(changed, params), change.stays_valid) << change.name;
    }
}

TEST_F(SignetSolution, CheckBlockAsksOnlyWithProofOfWork)
{
    // Mining comes after signing. Raising the nonce keeps the signature valid, while signing later
    // would alter the Merkle root and undo the proof of work.
    auto mined = [&](CBlock block) {
        while (!CheckProofOfWork(block.GetHash(), block.nBits, params)) ++block.nNonce;
        return block;
    };
    const CBlock good{mined(Signed(MakeBlock(COMMITMENT)))};
    // Has valid proof of work and an empty solution, so the rejection below is due to the
    // solution.
    const CBlock bad{mined(MakeBlock(COMMITMENT + "04" + HEADER))};

    BlockValidationState state;
    EXPECT_TRUE(CheckBlock(good, state, params)) << state.ToString();

    // Cleared so that the next call does not start from an earlier result.
    state = {};
    EXPECT_FALSE(CheckBlock(bad, state, params));
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(state.GetRejectReason(), "bad-signet-blksig");
    EXPECT_EQ(state.GetDebugMessage(), "signet block signature validation failure");

    state = {};
    // The block rejected above passes here because turning off the proof-of-work check also skips
    // the solution check.
    EXPECT_TRUE(CheckBlock(bad, state, params, /*fCheckPOW=*/false)) << state.ToString();
}
