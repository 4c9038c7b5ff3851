/*
 * Checks how blocks and transactions become JSON and hex, from the size counters and the coinbase
 * object up to the getblock call. The first tests use transactions made in memory; the BlockJSON
 * tests start from the chain set up by BlockRPCChain and either reach blockToJSON directly through
 * ToJSON or go through the RPC dispatch with Call and ErrorOf. Failures are provoked by changing
 * index entries, pointing them at altered records or cutting the undo file, so the damage has to
 * be done before the call under test. Error texts are compared as one string, code first.
 */
#include <rpc/blockjson.h>

#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <random.h>
#include <rpc/util.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/block_rpc_chain.h>
#include <test/util/held_block_file.h>
#include <test/util/rpc_error.h>
#include <tx_ser_params.h>
#include <undo.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// The whole string ErrorOf yields when the index entry promises undo data but the read fails;
// -32603 is the JSON-RPC code for an internal error.
const std::string UNDO_UNREADABLE{
    "-32603: Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event."};

std::vector<unsigned char> RandomBytes(FastRandomContext& rng, size_t size)
{
    std::vector<unsigned char> bytes(size);
    rng.FillBytes(bytes);
    return bytes;
}

/** Up to four inputs and outputs; scripts and witness items from empty to past the one-byte length prefix. */
CMutableTransaction RandomTransaction(FastRandomContext& rng, bool witness)
{
    CMutableTransaction tx;
    tx.version = static_cast<uint32_t>(rng.Next64());
    tx.nLockTime = static_cast<uint32_t>(rng.Next64());
    // At least one input: the witness fallback further down writes to vin[0], and in the witness
    // format an empty input list would look like the marker byte.
    const int inputs{1 + rng.Below(4)};
    for (int i = 0; i < inputs; ++i) {
        // Lengths run from 0 to 299. A compact size takes one byte up to 252 and three from 253,
        // so both prefix widths turn up.
        const std::vector<unsigned char> script{RandomBytes(rng, rng.Below(300))};
        tx.vin.emplace_back(Txid::FromUint256(uint256{RandomBytes(rng, 32)}), static_cast<uint32_t>(rng.Next64()),
                            CScript(script.data(), script.data() + script.size()), static_cast<uint32_t>(rng.Next64()));
        if (witness) {
            // Zero to three items per input, so a transaction can mix inputs with and without a
            // witness; once one input has a witness, the format writes a count for the others too,
            // even if it is 0.
            const int items{rng.Below(4)};
            for (int item = 0; item < items; ++item) tx.vin.back().scriptWitness.stack.push_back(RandomBytes(rng, rng.Below(600)));
        }
    }
    // Some witness draws end with no item at all: then the transaction has none to count.
    if (witness && !tx.HasWitness()) tx.vin[0].scriptWitness.stack.push_back(RandomBytes(rng, 1 + rng.Below(80)));
    const int outputs{rng.Below(5)};
    for (int o = 0; o < outputs; ++o) {
        const std::vector<unsigned char> script{RandomBytes(rng, rng.Below(300))};
        tx.vout.emplace_back(static_cast<CAmount>(rng.Below(MAX_MONEY)), CScript(script.data(), script.data() + script.size()));
    }
    return tx;
}

// Compares the counter with real serialization over 1000 transactions, odd rounds with witness and
// even ones without. The generator is deterministic, so a failing round number can be reproduced.
TEST(CountTransactionSize, EqualsTheSerializedSizesOfRandomTransactions)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int i = 0; i < 1000; ++i) {
        const CTransaction tx{RandomTransaction(rng, /*witness=*/i % 2 == 1)};
        ASSERT_EQ(tx.HasWitness(), i % 2 == 1);
        // Starting at 7 instead of 0 shows that the counter adds to the value it is given; one
        // that overwrote it would come out 7 too small.
        uint64_t stripped{7};
        uint64_t full{0};
        CountTransactionSize(tx, stripped, /*with_witness=*/false);
        CountTransactionSize(tx, full, /*with_witness=*/true);
        ASSERT_EQ(stripped, 7 + GetSerializeSize(TX_SER_NO_WITNESS(tx))) << "transaction " << i << " counts onto the running total";
        ASSERT_EQ(full, GetSerializeSize(TX_SER_WITH_WITNESS(tx))) << "transaction " << i;
        // Taking off the starting 7 gives the bare stripped size. The two sizes may differ only if
        // there is a witness, which adds at least the marker and flag bytes.
        ASSERT_EQ(full > stripped - 7, tx.HasWitness()) << "transaction " << i;
    }
}

CTransactionRef Coinbase(std::vector<std::vector<unsigned char>> witness_stack = {})
{
    CMutableTransaction coinbase;
    coinbase.version = 2;
    coinbase.nLockTime = 7;
    // Pushing 5 and then OP_0 gives the script bytes 55 00, the "5500" expected below, and
    // 0xfffffffe is the 4294967294 shown as the sequence.
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 5 << OP_0, 0xfffffffe);
    coinbase.vin[0].scriptWitness.stack = std::move(witness_stack);
    coinbase.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(coinbase));
}

// Covers a witness stack with no item, which leaves the member out, with one item, which is shown
// as hex, and with two, which is refused. A transaction without inputs is refused as well.
TEST(CoinbaseTxToJSON, MembersAndTheOneWitnessItem)
{
    const UniValue plain{coinbaseTxToJSON(*Coinbase())};
    EXPECT_EQ(plain.Write(), R"({"version":2,"locktime":7,"sequence":4294967294,"coinbase":"5500"})");

    const UniValue witness{coinbaseTxToJSON(*Coinbase({std::vector<unsigned char>(32, 0xab)}))};
    EXPECT_EQ(witness.GetKeys(), (std::vector<std::string>{"version", "locktime", "sequence", "coinbase", "witness"}));
    EXPECT_EQ(witness["witness"].GetStr(), HexEncode(std::vector<unsigned char>(32, 0xab)));

    // Caught by hand rather than with EXPECT_THROW because the text matters: it has to name the
    // condition that failed, so that another failed check can't pass for this one.
    try {
        coinbaseTxToJSON(*Coinbase({{0x01}, {0x02}}));
        ADD_FAILURE() << "two witness items accepted";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("witness_stack.size() == 1"), std::string::npos) << e.what();
    }
    try {
        coinbaseTxToJSON(CTransaction{CMutableTransaction{}});
        ADD_FAILURE() << "a coinbase without inputs accepted";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("!coinbase_tx.vin.empty()"), std::string::npos) << e.what();
    }
}

// Two threads ask for the document at the same time and must get the same object, so callers may
// keep the reference and compare addresses.
TEST(BlockVinResultDoc, BuiltOnceForEveryThread)
{
    // Each thread writes its own slot, and the slots are read only after both joins, so the test
    // itself has no data race.
    const RPCResult* seen[2]{};
    std::thread first{[&] { seen[0] = &BlockVinResultDoc(); }};
    std::thread second{[&] { seen[1] = &BlockVinResultDoc(); }};
    first.join();
    second.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &BlockVinResultDoc());
    EXPECT_EQ(BlockVinResultDoc().m_key, "vin");
}

// Adds two shortcuts to the shared chain: one builds the JSON without the RPC layer, the other
// gives a block's bytes in the form the records are written in.
class BlockJSON : public BlockRPCChain
{
protected:
    // The tip is always the chain's current one, while block and entry are passed separately. A
    // test can therefore pair a hand-made block with the index entry of a different one.
    UniValue ToJSON(const CBlock& block, const CBlockIndex& entry, TxVerbosity verbosity)
    {
        return blockToJSON(blockman(), block, *tip(), entry, verbosity, chain.consensus().powLimit);
    }
    std::vector<std::byte> StoredBytes(const CBlock& block)
    {
        DataStream stream;
        stream << TX_SER_WITH_WITNESS(block);
        return {stream.begin(), stream.end()};
    }
};

// The stripped size includes the prefix that holds the number of transactions, whose width changes
// between 252 and 253.
TEST_F(BlockJSON, StrippedSizeCountsTheTransactionCountPrefix)
{
    // Coinbase-only transactions, no witness: 252 of them take a one-byte count, 253 a three-byte one.
    for (const auto& [count, prefix] : std::vector<std::pair<int, uint64_t>>{{252, 1}, {253, 3}}) {
        CBlock block;
        // Summed from measured sizes because the transactions are not equally long: the pushed
        // number i takes more script bytes as it grows.
        uint64_t sum{0};
        for (int i = 0; i < count; ++i) {
            CMutableTransaction tx;
            tx.vin.emplace_back(COutPoint{}, CScript() << i);
            tx.vout.emplace_back(i, CScript() << OP_TRUE);
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
            sum += GetSerializeSize(TX_SER_NO_WITNESS(*block.vtx.back()));
        }
        // The entry of main[3] only supplies the header members; this block was never stored, and
        // listing ids needs no undo data.
        const UniValue json{ToJSON(block, *main[3], TxVerbosity::SHOW_IDS)};
        // 80 header bytes, the count prefix and the transactions, so for 253 transactions 83 +
        // sum. Without any witness the full size is the same and the weight is 3 + 1 = 4 times
        // that size.
        EXPECT_EQ(json["strippedsize"].GetInt<uint64_t>(), 80 + prefix + sum) << count;
        EXPECT_EQ(json["size"].GetInt<uint64_t>(), json["strippedsize"].GetInt<uint64_t>()) << count;
        EXPECT_EQ(json["weight"].GetInt<int64_t>(), 4 * json["size"].GetInt<int64_t>()) << count;
        EXPECT_EQ(json["size"].GetInt<uint64_t>(), GetSerializeSize(TX_SER_WITH_WITNESS(block))) << count;
        EXPECT_EQ(json["tx"].Size(), static_cast<size_t>(count));
    }
}

TEST_F(BlockJSON, KeyOrderAndWitnessFigures)
{
    const UniValue json{ToJSON(spend_block, *tip(), TxVerbosity::SHOW_IDS)};
    // The leading keys are taken from headerToJSON itself, so this test pins only the members a
    // block adds after the header and their order.
    std::vector<std::string> keys{headerToJSON(*tip(), *tip(), chain.consensus().powLimit).GetKeys()};
    for (const char* key : {"strippedsize", "size", "weight", "coinbase_tx", "tx"}) keys.emplace_back(key);
    EXPECT_EQ(json.GetKeys(), keys);
    EXPECT_EQ(json["size"].GetInt<uint64_t>(), GetSerializeSize(TX_SER_WITH_WITNESS(spend_block)));
    EXPECT_EQ(json["strippedsize"].GetInt<uint64_t>(), GetSerializeSize(TX_SER_NO_WITNESS(spend_block)));
    EXPECT_EQ(json["coinbase_tx"]["witness"].GetStr(), std::string(64, '0')) << "the commitment's reserved value";
    EXPECT_EQ(json["weight"].GetInt<int64_t>(), 3 * json["strippedsize"].GetInt<int64_t>() + json["size"].GetInt<int64_t>());
    // Txids, not the witness hashes the spends also have.
    ASSERT_EQ(json["tx"].Size(), 3U);
    EXPECT_EQ(json["tx"][1].GetStr(), spend_block.vtx[1]->GetHash().ToString());
    EXPECT_NE(json["tx"][1].GetStr(), spend_block.vtx[1]->GetWitnessHash().ToString());

    // A block without transactions has no coinbase to describe, so it has to fail a check instead
    // of giving a partial object.
    CBlock empty{spend_block};
    empty.vtx.clear();
    EXPECT_THROW(ToJSON(empty, *tip(), TxVerbosity::SHOW_IDS), NonFatalCheckError);
}

// Uses one block at two verbosities: both give fees, only the higher one adds the spent outputs.
// It then shows two cases where undo data is left out without an error.
TEST_F(BlockJSON, UndoDataGivesFeesAndPrevouts)
{
    const UniValue details{ToJSON(spend_block, *tip(), TxVerbosity::SHOW_DETAILS)};
    const UniValue prevouts{ToJSON(spend_block, *tip(), TxVerbosity::SHOW_DETAILS_WITH_PREVOUT)};
    for (const UniValue* json : {&details, &prevouts}) {
        const UniValue& txs{(*json)["tx"]};
        ASSERT_EQ(txs.Size(), 3U);
        EXPECT_TRUE(txs[0]["fee"].IsNull()) << "the coinbase has no fee";
        EXPECT_TRUE(txs[0]["vin"][0]["prevout"].IsNull());
        // Amounts are written in whole coins with eight decimals, so these are 1000 and 2500 of
        // the smallest unit.
        EXPECT_EQ(txs[1]["fee"].Write(), "0.00001000");
        EXPECT_EQ(txs[2]["fee"].Write(), "0.00002500");
        EXPECT_TRUE(txs[1]["blockhash"].IsNull());
        EXPECT_EQ(txs[1].GetKeys().back(), "hex");
    }
    EXPECT_TRUE(details["tx"][1]["vin"][0]["prevout"].IsNull());
    // The first spend takes the coinbase output of height 1, hence generated is true and the value
    // is a full 50 coins; the second spend takes the one of height 2.
    const UniValue& prevout{prevouts["tx"][1]["vin"][0]["prevout"]};
    UniValue script{UniValue::VOBJ};
    ScriptPubKeyToUniValue(TestChain::AnyoneCanSpendScript(), script, /*include_hex=*/true, /*include_address=*/true);
    EXPECT_EQ(prevout.GetKeys(), (std::vector<std::string>{"generated", "height", "value", "scriptPubKey"}));
    EXPECT_EQ(prevout["generated"].Write() + " " + prevout["height"].Write() + " " + prevout["value"].Write(), "true 1 50.00000000");
    EXPECT_EQ(prevout["scriptPubKey"].Write(), script.Write());
    EXPECT_EQ(prevouts["tx"][2]["vin"][0]["prevout"]["height"].GetInt<int>(), 2);

    // A block that was never connected has no undo data: objects without fee or prevout, no error.
    CBlock side_block;
    ASSERT_TRUE(blockman().ReadBlock(side_block, *side));
    const UniValue unconnected{ToJSON(side_block, *side, TxVerbosity::SHOW_DETAILS_WITH_PREVOUT)};
    ASSERT_EQ(unconnected["tx"].Size(), 2U);
    EXPECT_TRUE(unconnected["tx"][1]["fee"].IsNull());
    EXPECT_TRUE(unconnected["tx"][1]["vin"][0]["prevout"].IsNull());
    // The side block is not on the active chain, which is reported as -1 confirmations.
    EXPECT_EQ(unconnected["confirmations"].GetInt<int>(), -1);

    // With the block marked pruned the undo data is not read, even though the record is still there.
    Change(*tip(), [](CBlockIndex& e) { e.nStatus &= ~uint32_t{BLOCK_HAVE_DATA}; });
    {
        // The inner braces release cs_main before ToJSON is called. The flag and the cleared data
        // bit are needed together: an entry without data counts as pruned only once the node has
        // pruned something.
        std::lock_guard lock{cs_main};
        blockman().m_have_pruned = true;
    }
    EXPECT_TRUE(ToJSON(spend_block, *tip(), TxVerbosity::SHOW_DETAILS)["tx"][1]["fee"].IsNull());
}

TEST_F(BlockJSON, GetBlockServesTheStoredBytesUndecoded)
{
    // The genesis record: 217 bytes, the first 80 its header.
    const std::string genesis_hex{Call("getblock", Params(main[0], ", 0")).GetStr()};
    // Hex doubles the length: 217 bytes give 434 characters, and the 80 header bytes are the first
    // 160.
    EXPECT_EQ(genesis_hex.size(), 434U);
    EXPECT_EQ(genesis_hex.substr(0, 160), Call("getblockheader", Params(main[0], ", false")).GetStr());

    // One byte after the block: served as stored at 0, ignored by the decoder at 1.
    std::vector<std::byte> trailing{StoredBytes(spend_block)};
    trailing.push_back(std::byte{0x5a});
    PointAt(*tip(), WriteRecord(trailing));
    EXPECT_EQ(Call("getblock", Params(tip(), ", 0")).GetStr(), HexEncode(MakeUCharSpan(trailing)));
    const UniValue decoded{Call("getblock", Params(tip(), ", 1"))};
    // The size is counted from the decoded block and not taken from the length of the record, so
    // the extra byte doesn't show up in it.
    EXPECT_EQ(decoded["size"].GetInt<uint64_t>(), trailing.size() - 1);
    EXPECT_EQ(decoded["tx"].Size(), 3U);
}

TEST_F(BlockJSON, DamagedStoredBlockFailsWithTheDecoderText)
{
    std::vector<std::byte> cut{StoredBytes(spend_block)};
    // Dropping just the final byte lets the decoder get through everything but the end of the last
    // transaction's lock time, so a reader that didn't check its bounds there would be noticed.
    cut.pop_back();
    PointAt(*tip(), WriteRecord(cut));
    EXPECT_EQ(Call("getblock", Params(tip(), ", 0")).GetStr(), HexEncode(MakeUCharSpan(cut))) << "hex needs no decoding";
    EXPECT_EQ(ErrorOf("getblock", Params(tip(), ", 1")), "-1: SpanReader::read(): end of data");

}

// Each call has one more thing right than the one before, which pins the order of the checks: hash
// format, verbosity type and range, lookup, availability, then the read itself.
TEST_F(BlockJSON, GetBlockErrorsInOrder)
{
    // Both arguments are wrong here and the hash is the one reported.
    EXPECT_EQ(ErrorOf("getblock", R"(["abc", "2"])"), "-8: blockhash must be of length 64 (not 3, for 'abc')");
    // The hash is well formed but unknown, yet the type error wins: arguments are parsed before
    // the block is looked up.
    EXPECT_EQ(ErrorOf("getblock", "[\"" + TaggedHash(3).ToHex() + "\", \"2\"]"), "-3: JSON value of type string is not of expected type number");
    EXPECT_EQ(ErrorOf("getblock", "[\"" + TaggedHash(3).ToHex() + "\", 1.5]"), "-1: JSON integer out of range");
    EXPECT_EQ(ErrorOf("getblock", "[\"" + TaggedHash(3).ToHex() + "\"]"), "-5: Block not found");
    EXPECT_EQ(ErrorOf("getblock", Params(header_only)), "-1: Block not available (not fully downloaded)");
    EXPECT_EQ(ErrorOf("getblock", Params(header_only, ", 0")), "-1: Block not available (not fully downloaded)");

    // Only the index bits change; the record stays in the block file. The refusal must therefore
    // come from the entry's status and not from a failed read.
    Change(*main[4], [](CBlockIndex& e) { e.nStatus &= ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO}; });
    {
        std::lock_guard lock{cs_main};
        blockman().m_have_pruned = true;
    }
    EXPECT_EQ(ErrorOf("getblock", Params(main[4], ", 0")), "-1: Block not available (pruned data)");
    // A position past the file's end reads nothing: as a block pruned after the check shows.
    PointAt(*main[6], FlatFilePos{main[6]->nFile, 1U << 30});
    // The entry still claims to have data, so the availability check passes and the failure comes
    // from the read, with a different text from the pruned case above.
    EXPECT_EQ(ErrorOf("getblock", Params(main[6], ", 0")), "-1: Block not found on disk");
}

TEST_F(BlockJSON, TruncatedUndoFileIsAnInternalError)
{
    // A truncated undo file cuts the tip's record, the last one written.
    std::filesystem::resize_file(chain.datadir() / "blocks" / "rev00000.dat", tip()->nUndoPos + 4);
    // Both verbosities that report fees need the undo record. The entry still says there is one,
    // so a failed read is an error here, unlike the block that was never connected.
    EXPECT_EQ(ErrorOf("getblock", Params(tip(), ", 2")), UNDO_UNREADABLE);
    EXPECT_EQ(ErrorOf("getblock", Params(tip(), ", 3")), UNDO_UNREADABLE);
    EXPECT_EQ(Call("getblock", Params(tip(), ", 1"))["nTx"].GetInt<int>(), 3) << "ids need no undo data";
}

// The record is intact and can be decoded, so the read succeeds; the failure comes later, when the
// last transaction looks for its missing entry.
TEST_F(BlockJSON, ShortUndoRecordIsARangeError)
{
    // A readable record with fewer entries than the block has spends.
    CBlockUndo short_undo;
    ASSERT_TRUE(blockman().ReadBlockUndo(short_undo, *tip()));
    // Two entries for three transactions: the coinbase spends nothing and has none.
    ASSERT_EQ(short_undo.vtxundo.size(), 2U);
    short_undo.vtxundo.pop_back();
    // With the bit cleared the entry counts as having no undo record, so WriteBlockUndo stores the
    // short one. If the bit stayed set, it would keep the existing record and the test would read
    // complete data.
    Change(*tip(), [](CBlockIndex& e) { e.nStatus &= ~uint32_t{BLOCK_HAVE_UNDO}; });
    {
        std::lock_guard lock{cs_main};
        BlockValidationState state;
        ASSERT_TRUE(blockman().WriteBlockUndo(short_undo, state, *tip()));
    }
    const std::string error{ErrorOf("getblock", Params(tip(), ", 2"))};
    EXPECT_EQ(error.substr(0, 4), "-1: ") << error;
    // The text is what libstdc++ puts into the std::out_of_range thrown by vector::at. Only this
    // part is matched because the index and size follow it.
    EXPECT_NE(error.find("vector::_M_range_check"), std::string::npos) << error;
}

// For each of the two files, the call runs while the helper holds that file, and the helper
// reports whether the main lock was free during the read.
TEST_F(BlockJSON, FilesAreReadWithoutTheMainLock)
{
    std::string error;
    // Only the file number decides the path, so offset 0 is enough.
    const fs::path block_file{blockman().BlockFilePath(FlatFilePos{main[0]->nFile, 0})};
    EXPECT_TRUE(MainLockFreeWhileReading(block_file, [&] { error = ErrorOf("getblock", Params(main[0], ", 0")); }));
    // The read of the held file got no data. This error shows that the call really reached the
    // read, without which the result above would prove nothing.
    EXPECT_EQ(error, "-1: Block not found on disk");

    const fs::path undo_file{chain.datadir() / "blocks" / "rev00000.dat"};
    EXPECT_TRUE(MainLockFreeWhileReading(undo_file, [&] { error = ErrorOf("getblock", Params(tip(), ", 2")); }));
    // The undo error and not the block error: at this verbosity the block is read first, and that
    // read succeeded.
    EXPECT_EQ(error, UNDO_UNREADABLE);
}

} // namespace
