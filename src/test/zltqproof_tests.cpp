/*
 * Checks the parts of a post-quantum authority proof one after another: reading the single push of
 * an OP_RETURN output, building the proof output, building the message that is signed, and
 * verifying a stored signature. The signatures are prepared data looked up by name, so the
 * transactions have to match what was signed down to the outpoints and the script bytes. The
 * verification test starts from one good transaction, changes one thing per row and states whether
 * the proof survives. Together the rows show which parts of a transaction the signature covers.
 */
#include <kernel/chainparams.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/script/fake_checker.h>
#include <test/util/chain_params.h>
#include <test/util/hexbytes.h>
#include <test/util/zltm_fixture.h>
#include <test/util/zltq_proofs.h>
#include <zltqproof.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// Built on first use and shared by reference. The stored proof "approve_by_key1" is made for
// exactly these bytes.
const CScript& ApproveScript()
{
    static const CScript script{ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER)};
    return script;
}

/** The fixture approval carrying its proof by key1 as the second output. */
CMutableTransaction ProvenApproval()
{
    CMutableTransaction tx{ZLTMFixtureTx(ApproveScript())};
    // The proof goes to index 1 behind the approval; the rows of the verification test address it
    // as vout[1].
    tx.vout.emplace_back(0, MakeZLTQScript(ZLTQProofData("approve_by_key1")));
    return tx;
}

} // namespace

// Data is returned for OP_RETURN followed by exactly one complete push that ends the script.
TEST(ExtractOpReturnData, OnlyOpReturnAndOneEndingPush)
{
    // A null data_hex means the script is refused, while an empty one means an accepted push of
    // nothing. 6a00 and 6a are the pair that shows the difference.
    struct Case {
        const char* script_hex;
        std::optional<std::string> data_hex;
    };
    // The same three bytes are pushed in four ways: with a direct length, and with lengths of one,
    // two and four bytes after 4c, 4d and 4e, written low byte first (0300 and 03000000 both mean
    // 3).
    const Case cases[]{
        {"6a00", ""},                    // OP_RETURN OP_0
        {"6a", std::nullopt},            // OP_RETURN alone
        {"", std::nullopt},
        {"6a03aabbcc", "aabbcc"},
        {"6a4c03aabbcc", "aabbcc"},      // non-minimal pushes count as well
        {"6a4d0300aabbcc", "aabbcc"},
        {"6a4e03000000aabbcc", "aabbcc"},
        {"6a03aabb", std::nullopt},      // truncated push
        {"6a03aabbcc51", std::nullopt},  // a third opcode
        {"6a01aa01bb", std::nullopt},    // a second push
        {"6a51", std::nullopt},          // OP_1 is not a push opcode here
        {"6a4f", std::nullopt},          // OP_1NEGATE
        {"5103aabbcc", std::nullopt},    // not OP_RETURN
        {"6a6a", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto data{ExtractOpReturnData(HexScript(c.script_hex))};
        // Must stop the test on a mismatch, because the comparison below dereferences data_hex
        // whenever data was returned.
        ASSERT_EQ(data.has_value(), c.data_hex.has_value()) << c.script_hex;
        if (data) {
            EXPECT_EQ(ToHexText(*data), *c.data_hex) << c.script_hex;
        }
    }
}

TEST(MakeZLTQScript, PushesTagVersionAndSignatureWithPushData2)
{
    // A signature of zero bytes is enough here, as building the script does not verify it.
    const CScript placeholder{MakeZLTQScript(Bytes(ZLTQ_SIGNATURE_SIZE, 0))};
    // One byte for OP_RETURN, one for OP_PUSHDATA2, two for the length and 29,797 of data: four
    // for the tag, one for the version and 29,792 for the signature.
    ASSERT_EQ(placeholder.size(), 29801u);
    // 6a and 4d are the opcodes, 65 74 is the length 0x7465 = 29,797 with its low byte first,
    // 5a4c5451 the tag, 01 the version and 00 the first signature byte.
    EXPECT_EQ(ToHexText(std::span{placeholder.data(), 10}), "6a4d65745a4c54510100");
    const auto data{ExtractOpReturnData(placeholder)};
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), ZLTQ_DATA_SIZE);
    // A real proof has the same size, so the placeholder can stand for it when sizes are worked
    // out.
    EXPECT_EQ(MakeZLTQScript(ZLTQProofData("approve_by_key1")).size(), placeholder.size());
}

// The message is compared byte by byte with one assembled by hand. A change of this layout would
// invalidate the signatures already made.
TEST(BuildZLTMProofMessage, DomainNetworkOutpointsAndTheZLTMScriptOnly)
{
    const auto regtest{BuildChainParams(ChainType::REGTEST)};
    CMutableTransaction tx{ZLTMFixtureTx(HexScript("6a03aabbcc"))};
    // This input script, the extra output, the version and the lock time do not appear in the
    // expected bytes below, which shows that none of them is signed.
    tx.vin[0].scriptSig = CScript() << OP_1;
    tx.vout.emplace_back(5, CScript() << OP_TRUE);
    tx.version = 7;
    tx.nLockTime = 99;
    const Bytes message{BuildZLTMProofMessage(CTransaction{tx}, HexScript("6a03aabbcc"), regtest->consensus)};

    Bytes expected{HexBytes("5a4c544d2d50512f31")}; // "ZLTM-PQ/1"
    const uint256& genesis{regtest->consensus.hashGenesisBlock};
    expected.insert(expected.end(), genesis.begin(), genesis.end());
    // The number of inputs as a compact size, a single byte for two of them.
    expected.push_back(0x02);
    // Each outpoint takes 36 bytes: 32 for the transaction id as stored, then the index in four
    // bytes with the low byte first. Here they are a1 and a2 followed by 31 zero bytes, with the
    // indexes 0 and 1.
    const Bytes outpoints{HexBytes("a1" + std::string(62, '0') + "00000000" "a2" + std::string(62, '0') + "01000000")};
    expected.insert(expected.end(), outpoints.begin(), outpoints.end());
    // The script comes last, preceded by its length of five bytes.
    const Bytes script{HexBytes("05" "6a03aabbcc")};
    expected.insert(expected.end(), script.begin(), script.end());
    EXPECT_EQ(ToHexText(message), ToHexText(expected));

    // 253 inputs take a three-byte count.
    tx.vin.resize(253);
    const Bytes many{BuildZLTMProofMessage(CTransaction{tx}, HexScript("6a"), regtest->consensus)};
    // The count starts at offset 41, behind the 9-byte domain and the 32-byte genesis hash. From
    // 253 on, a compact size is the marker fd and two bytes, so 253 reads fd, fd 00.
    EXPECT_EQ(ToHexText(std::span{many}.subspan(9 + 32, 3)), "fdfd00");
    // 9 + 32 + 3 + 9,108 + 1 + 1 = 9,154, the last two being the length and the single byte of the
    // script.
    EXPECT_EQ(many.size(), 9u + 32 + 3 + 253 * 36 + 1 + 1);
}

TEST(VerifyZLTQProof, SignedOnceProofAndWhatBreaksIt)
{
    const auto regtest{BuildChainParams(ChainType::REGTEST)};
    // Has to outlive the table, whose row for another network keeps a plain pointer to it.
    const auto main{BuildChainParams(ChainType::MAIN)};
    const Bytes& key1{ZLTQProofData("key1")};
    const CScript proof_script{ProvenApproval().vout[1].scriptPubKey};
    // Takes the data out of the proof output, changes it and pushes it again. The sizes used stay
    // in the range of OP_PUSHDATA2, so the push form remains the same and the data alone differs.
    auto with_proof_data = [](CMutableTransaction& tx, const std::function<void(Bytes&)>& change) {
        Bytes data{*ExtractOpReturnData(tx.vout[1].scriptPubKey)};
        change(data);
        tx.vout[1].scriptPubKey = CScript() << OP_RETURN << data;
    };

    // A null params means regtest and a null key means key1, the pair the proof was made for, so
    // most rows give neither.
    struct Case {
        const char* what;
        std::function<void(CMutableTransaction&)> change;
        bool valid;
        const CChainParams* params{nullptr};
        std::optional<Bytes> key{};
    };
    // The accepted rows touch what is not signed: amounts, other outputs, their order, input
    // scripts, witnesses and sequence numbers. The refused ones change the outpoints or their
    // order, the network, the key or the proof output itself. Byte 4 of the data is the version
    // behind the four tag bytes, and byte 1000 lies in the signature. A push of the bare tag does
    // not count as a second proof, but a full copy of the proof output does, and then neither is
    // used.
    const std::vector<Case> cases{
        {"as signed", [](CMutableTransaction&) {}, true},
        {"another output added", [](CMutableTransaction& tx) { tx.vout.emplace_back(1000, CScript() << OP_TRUE); }, true},
        {"the ZLTM output's amount", [](CMutableTransaction& tx) { tx.vout[0].nValue = 1; }, true},
        {"the proof first", [](CMutableTransaction& tx) { std::swap(tx.vout[0], tx.vout[1]); }, true},
        {"input scripts and witness", [](CMutableTransaction& tx) {
             tx.vin[0].scriptSig = CScript() << OP_1;
             tx.vin[1].scriptWitness.stack.push_back({1, 2, 3});
             tx.vin[1].nSequence = 5;
         }, true},
        {"a four-byte ZLTQ push beside it", [](CMutableTransaction& tx) { tx.vout.emplace_back(0, HexScript("6a045a4c5451")); }, true},
        {"two ZLTQ outputs", [&](CMutableTransaction& tx) { tx.vout.emplace_back(0, proof_script); }, false},
        {"29,796 data bytes", [&](CMutableTransaction& tx) { with_proof_data(tx, [](Bytes& d) { d.pop_back(); }); }, false},
        {"29,798 data bytes", [&](CMutableTransaction& tx) { with_proof_data(tx, [](Bytes& d) { d.push_back(0); }); }, false},
        {"version 02", [&](CMutableTransaction& tx) { with_proof_data(tx, [](Bytes& d) { d[4] = 0x02; }); }, false},
        {"a flipped signature bit", [&](CMutableTransaction& tx) { with_proof_data(tx, [](Bytes& d) { d[1000] ^= 1; }); }, false},
        {"a second push after the proof", [](CMutableTransaction& tx) { tx.vout[1].scriptPubKey << OP_0; }, false},
        {"swapped inputs", [](CMutableTransaction& tx) { std::swap(tx.vin[0], tx.vin[1]); }, false},
        {"another outpoint index", [](CMutableTransaction& tx) { tx.vin[1].prevout.n = 2; }, false},
        {"an input more", [](CMutableTransaction& tx) { tx.vin.emplace_back(tx.vin[0].prevout); }, false},
        {"no outputs", [](CMutableTransaction& tx) { tx.vout.clear(); }, false},
        {"another network", [](CMutableTransaction&) {}, false, main.get()},
        {"the other key", [](CMutableTransaction&) {}, false, nullptr, ZLTQProofData("key2")},
        {"a 63-byte key", [](CMutableTransaction&) {}, false, nullptr, Bytes(key1.begin(), key1.end() - 1)},
        {"a 65-byte key", [&](CMutableTransaction&) {}, false, nullptr, [&] { Bytes k{key1}; k.push_back(0); return k; }()},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so a change does not carry over to the next.
        CMutableTransaction tx{ProvenApproval()};
        c.change(tx);
        const CChainParams& params{c.params ? *c.params : *regtest};
        EXPECT_EQ(VerifyZLTQProof(CTransaction{tx}, ApproveScript(), params.consensus, c.key.value_or(key1)), c.valid) << c.what;
    }
    // The proof names its ZLTM script: another miner's approval in the same transaction is not proven.
    EXPECT_FALSE(VerifyZLTQProof(CTransaction{ProvenApproval()}, ZLTMScript(ZLTM_APPROVE, FilledKeyHash(0x4e)), regtest->consensus, key1));
    // The same approval behind OP_PUSHDATA1 is another script as well.
    CScript pushdata1_form{HexScript("6a4c19")};
    // Skips the first two bytes, 6a 19, and puts the same 25 data bytes behind 6a 4c 19. The
    // operation is the same, but the message holds the script byte for byte with its length.
    pushdata1_form.insert(pushdata1_form.end(), ApproveScript().begin() + 2, ApproveScript().end());
    EXPECT_FALSE(VerifyZLTQProof(CTransaction{ProvenApproval()}, pushdata1_form, regtest->consensus, key1));
}
