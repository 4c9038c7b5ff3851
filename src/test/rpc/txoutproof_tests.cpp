// The inclusion-proof commands, called through a table they registered in, against a regtest chain
// with real block files: block choice through the coins and the transaction index, the proof's
// bytes, its checks against the active chain and the reading errors of forged proofs.
#include <rpc/txoutproof.h>

#include <chain.h>
#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <flatfile.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <merkleblock.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <streams.h>
#include <test/util/allocation_counter.h>
#include <test/util/index_chain_fixture.h>
#include <test/util/rpc_error.h>
#include <uint256.h>
#include <univalue.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

namespace {

/**
 * Coinbase-only blocks up to maturity; `spent_block` holds a and b, which spend the coinbases of
 * blocks 1 and 2; `unspent_block` holds c and d (coinbases of 3 and 4); `spender_block` spends the
 * outputs of a, b and of `earlier`, whichever of c and d sorts first, so `later` alone stays unspent.
 */
class TxoutProof : public IndexChainTest
{
protected:
    // The order of the steps matters: a to d need matured coinbases, both blocks need their
    // transactions, and the split into earlier and later needs the finished ids. Each spend pays
    // one coin less than it takes, 50 to 49 and then 49 to 48, and the difference is the fee.
    TxoutProof()
    {
        MineMatureCoinbases(4);
        a = TestChain::SpendAnyoneCanSpend(CoinbaseOutput(1), 49 * COIN);
        b = TestChain::SpendAnyoneCanSpend(CoinbaseOutput(2), 49 * COIN);
        c = TestChain::SpendAnyoneCanSpend(CoinbaseOutput(3), 49 * COIN);
        d = TestChain::SpendAnyoneCanSpend(CoinbaseOutput(4), 49 * COIN);
        spent_block = MineWith({a, b});
        unspent_block = MineWith({c, d});
        // Which of c and d has the smaller id depends on their hashes, so it is worked out here
        // and not fixed. The command visits requested ids in sorted order, and the tests need one
        // id it meets first with its output spent and one it meets later with its output unspent.
        earlier = std::min(c.GetHash(), d.GetHash());
        later = std::max(c.GetHash(), d.GetHash());
        spender_block = MineWith({TestChain::SpendAnyoneCanSpend(COutPoint{a.GetHash(), 0}, 48 * COIN),
                                  TestChain::SpendAnyoneCanSpend(COutPoint{b.GetHash(), 0}, 48 * COIN),
                                  TestChain::SpendAnyoneCanSpend(COutPoint{earlier, 0}, 48 * COIN)});
    }
    // Runs before the base fixture is torn down, so the global index is gone before the node
    // context that its chain interface was made from. It also keeps the index of one test from
    // being found by the next.
    ~TxoutProof() override { g_transaction_index.reset(); }

    // Runs a method as the server would, but finds it in the list returned by
    // TxoutProofRPCCommands. `params` is the JSON text of the whole argument array, so one txid is
    // passed as [["..."]]. An unknown method name throws a plain std::runtime_error, which keeps a
    // misspelt name in a test apart from an RPC error.
    UniValue Call(const std::string& method, const std::string& params)
    {
        JSONRPCRequest request;
        request.context = &lent.node;
        request.method = method;
        EXPECT_TRUE(request.params.Read(params)) << params;
        for (const CRPCCommand& command : TxoutProofRPCCommands()) {
            if (command.name != method) continue;
            UniValue result;
            RunRPCCommand(command, request, result, /*last_handler=*/true);
            return result;
        }
        throw std::runtime_error{method + " is not registered"};
    }
    // Gives the error as "code: message", for instance "-5: Block not found", so one string
    // comparison covers both parts.
    std::string Error(const std::string& method, const std::string& params)
    {
        return RPCErrorText([&] { Call(method, params); });
    }
    static std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
    // Builds the inner JSON array of the txids argument: two ids give ["x","y"], and an empty list
    // gives []. Callers add the outer brackets and, where wanted, the block hash.
    static std::string Ids(std::initializer_list<Txid> ids)
    {
        std::string list;
        for (const Txid& id : ids) list += (list.empty() ? "" : ",") + Quoted(id.ToString());
        return "[" + list + "]";
    }
    std::string Proof(const std::string& params) { return Call("gettxoutproof", params).GetStr(); }
    // Returns the proved txids in the order the command lists them. A proof that can be read but
    // does not hold gives an empty vector, while an unreadable one or one for a block outside the
    // active chain throws from Call.
    std::vector<std::string> Verified(const std::string& proof_hex)
    {
        const UniValue result{Call("verifytxoutproof", "[" + Quoted(proof_hex) + "]")};
        std::vector<std::string> ids;
        for (const UniValue& id : result.GetValues()) ids.push_back(id.GetStr());
        return ids;
    }
    void StartTransactionIndex()
    {
        // The index is stored on disk, starts from nothing because of the wipe, and gets a cache
        // of 1 MiB (1 << 20 bytes). Tests that do not call this method run with no transaction
        // index, which is what makes lookups of spent outputs fail there.
        g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(lent.node), size_t{1} << 20, /*f_memory=*/false, /*f_wipe=*/true);
        StartIndex(*g_transaction_index);
    }

    CMutableTransaction a, b, c, d;
    Txid earlier, later;
    CBlockIndex* spent_block{nullptr};
    CBlockIndex* unspent_block{nullptr};
    CBlockIndex* spender_block{nullptr};
};

// With 32 equal bytes the hash reads the same in storage order and in the reversed order used for
// display.
uint256 Filled(unsigned char fill) { return uint256{std::vector<unsigned char>(32, fill)}; }

std::string HexOf(const std::vector<unsigned char>& bytes) { return HexEncode(bytes); }

} // namespace

// The smallest proof shows the whole layout: 80 bytes of header, 4 bytes of transaction count, 1
// byte for the number of hashes, the 32-byte hash, 1 byte for the number of flag bytes and 1 flag
// byte, 119 bytes together. With a single transaction the tree is just its root, so the txid
// equals the merkle root.
TEST_F(TxoutProof, OneTransactionBlockProofIsHeaderCountTxidAndOneFlag)
{
    const CBlock block{ReadBlockAt(*At(50))};
    const Txid coinbase{block.vtx[0]->GetHash()};
    ASSERT_EQ(coinbase.ToUint256(), block.hashMerkleRoot);
    const std::string proof{Proof("[" + Ids({coinbase}) + "]")};

    DataStream header;
    header << static_cast<const CBlockHeader&>(block);
    // Encodes the bytes in storage order, as the proof holds them. ToString, used for the result
    // of the verification below, shows them reversed.
    const std::string txid_bytes{HexEncode(coinbase.ToUint256())};
    EXPECT_EQ(proof, HexEncode(MakeUCharSpan(header)) + "01000000" + "01" + txid_bytes + "01" + "01");
    EXPECT_EQ(Verified(proof), std::vector<std::string>{coinbase.ToString()});
}

TEST_F(TxoutProof, GetErrors)
{
    const std::string a_id{a.GetHash().ToString()};
    std::string a_upper{a_id};
    // Upper-case digits parse to the same id, so the pair must be caught as a duplicate after
    // parsing, while the error still quotes the text as it was sent.
    for (char& digit : a_upper) digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
    const std::string short_id{a_id.substr(1)};
    const std::string unknown_block{Filled(0x01).ToString()};
    const std::string spent_hash{spent_block->GetBlockHash().ToString()};
    const std::string unspent_hash{unspent_block->GetBlockHash().ToString()};

    struct Case {
        std::string params;
        std::string error;
    };
    // Without a block hash and without an index, a and b cannot be located because their outputs
    // are spent. The last three cases do reach a block but miss an id in it: a is not in the block
    // of c and d, c is not in the block of a and b, and `later` leads to its own block, which
    // lacks a.
    const std::vector<Case> cases{
        {"[[]]", "-8: Parameter 'txids' cannot be empty"},
        {"[[" + Quoted(short_id) + "]]", "-8: txid must be of length 64 (not 63, for '" + short_id + "')"},
        {"[[" + Quoted(a_id) + "," + Quoted(a_upper) + "]]", "-8: Invalid parameter, duplicated txid: " + a_upper},
        {"[" + Ids({a.GetHash()}) + "," + Quoted(unknown_block) + "]", "-5: Block not found"},
        {"[" + Ids({a.GetHash(), b.GetHash()}) + "]", "-5: Transaction not yet in block"},
        {"[" + Ids({a.GetHash()}) + "," + Quoted(unspent_hash) + "]", "-5: Not all transactions found in specified or retrieved block"},
        {"[" + Ids({a.GetHash(), c.GetHash()}) + "," + Quoted(spent_hash) + "]", "-5: Not all transactions found in specified or retrieved block"},
        {"[" + Ids({a.GetHash(), later}) + "]", "-5: Not all transactions found in specified or retrieved block"},
    };
    for (const Case& test : cases) EXPECT_EQ(Error("gettxoutproof", test.params), test.error) << test.params;

    // The outputs are spent, but the block named holds both.
    EXPECT_EQ(Verified(Proof("[" + Ids({a.GetHash(), b.GetHash()}) + "," + Quoted(spent_hash) + "]")),
              (std::vector<std::string>{a_id, b.GetHash().ToString()}));

    {
        // The block file stays as it is; clearing the data flag and setting the pruned flag only
        // makes the index entry look pruned. The scope ends the lock before the command runs.
        std::lock_guard lock{cs_main};
        spent_block->nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
        chain.chainman().m_blockman.m_have_pruned = true;
    }
    EXPECT_EQ(Error("gettxoutproof", "[" + Ids({a.GetHash()}) + "," + Quoted(spent_hash) + "]"), "-1: Block not available (pruned data)");
    std::lock_guard lock{cs_main};
    // The data was on disk throughout, so setting the flag again makes the entry true once more.
    spent_block->nStatus |= BLOCK_HAVE_DATA;
    chain.chainman().m_blockman.m_have_pruned = false;
}

TEST_F(TxoutProof, BlockFoundThroughTheCoinsOfTheFirstIdWithUnspentOutputs)
{
    // The walk passes over the spent earlier id to the later one's unspent output; any order of the request gives one proof.
    const std::string proof{Proof("[" + Ids({c.GetHash(), d.GetHash()}) + "]")};
    EXPECT_EQ(Proof("[" + Ids({d.GetHash(), c.GetHash()}) + "]"), proof);
    // The result follows the order in the block, c before d, whichever of the two has the smaller
    // id.
    EXPECT_EQ(Verified(proof), (std::vector<std::string>{c.GetHash().ToString(), d.GetHash().ToString()})) << "block order";
    // Asked for alone, the spent id has no other id to lead the command to the block, although the
    // same id was proved just above together with its neighbour.
    EXPECT_EQ(Error("gettxoutproof", "[" + Ids({earlier}) + "]"), "-5: Transaction not yet in block");

    // The first id with an unspent output decides alone, even when a later id's block would hold them all.
    const Txid spender_coinbase{ReadBlockAt(*spender_block).vtx[0]->GetHash()};
    // The smaller id is visited first and both have unspent outputs, so the expected block is
    // chosen by the same comparison the walk makes.
    const Txid first{std::min(later, spender_coinbase)};
    const CBlockIndex* chosen{first == later ? unspent_block : spender_block};
    // The error is the same whichever id comes first, because `unspent_block` lacks the spender's
    // coinbase and `spender_block` lacks `later`.
    EXPECT_EQ(Error("gettxoutproof", "[" + Ids({later, spender_coinbase}) + "]"), "-5: Not all transactions found in specified or retrieved block");
    EXPECT_EQ(Verified(Proof("[" + Ids({first}) + "]")), std::vector<std::string>{first.ToString()});
    // Naming the block must give the same bytes as finding it through the coins, so the lookup
    // affects only the choice of block.
    EXPECT_EQ(Proof("[" + Ids({first}) + "]"), Proof("[" + Ids({first}) + "," + Quoted(chosen->GetBlockHash().ToString()) + "]"));
}

TEST_F(TxoutProof, SpentOutputsFoundThroughTheTransactionIndex)
{
    StartTransactionIndex();
    // The same request without the index is refused in GetErrors with "Transaction not yet in
    // block".
    EXPECT_EQ(Verified(Proof("[" + Ids({a.GetHash(), b.GetHash()}) + "]")), (std::vector<std::string>{a.GetHash().ToString(), b.GetHash().ToString()}));

    // Ids of two blocks: the index entry of the smallest decides, and the other is missing from its block.
    const Txid coinbase_spent_by_c{CoinbaseOutput(3).hash};
    // One id lies in the block of a and b, the other in block 3. Whichever is smaller, its block
    // cannot hold the other, so the test does not depend on the hash values.
    EXPECT_EQ(Error("gettxoutproof", "[" + Ids({a.GetHash(), coinbase_spent_by_c}) + "]"),
              "-5: Not all transactions found in specified or retrieved block");
    EXPECT_EQ(Verified(Proof("[" + Ids({coinbase_spent_by_c}) + "]")), std::vector<std::string>{coinbase_spent_by_c.ToString()});
    // An id the index does not hold.
    EXPECT_EQ(Error("gettxoutproof", "[" + Ids({Txid::FromUint256(Filled(0x01))}) + "]"), "-5: Transaction not yet in block");

    // The index reads the block hash from the stored header: a changed nonce names a block nobody knows.
    FlatFilePos position;
    {
        // The position is copied out under the lock, and the file is then changed without holding
        // it.
        std::lock_guard lock{cs_main};
        position = FlatFilePos{spent_block->nFile, spent_block->nDataPos};
    }
    {
        std::fstream file{chain.chainman().m_blockman.BlockFilePath(position), std::ios::in | std::ios::out | std::ios::binary};
        ASSERT_TRUE(file.is_open());
        // Flip one stored bit of the nonce: the file is obfuscated byte by byte, so writing a plain
        // value could, under an unlucky key byte, leave the nonce as it was.
        const std::streamoff nonce_byte{static_cast<std::streamoff>(position.nPos) + 76};
        // The nonce starts 76 bytes into the header: 4 for the version, 32 for the previous hash,
        // 32 for the merkle root, 4 for the time and 4 for the bits.
        file.seekg(nonce_byte);
        const int stored{file.get()};
        ASSERT_NE(stored, EOF);
        // Reading moved the position on by one byte, and a file stream needs a seek between a read
        // and a write, so this seek serves both.
        file.seekp(nonce_byte);
        file.put(static_cast<char>(stored ^ 0x01));
    }
    // The file stream was closed at the end of its scope, so the changed byte is in the file when
    // the command reads it.
    EXPECT_EQ(Error("gettxoutproof", "[" + Ids({a.GetHash(), b.GetHash()}) + "]"), "-32603: Transaction index corrupt");
}

TEST_F(TxoutProof, VerifyChecksRootCountAndChain)
{
    const std::string proof{Proof("[" + Ids({later}) + "]")};
    const std::vector<std::string> proved{later.ToString()};
    ASSERT_EQ(Verified(proof), proved);
    EXPECT_EQ(Verified(proof + "00"), proved) << "bytes after the flags are ignored";

    std::vector<unsigned char> bytes{ParseHex(proof)};
    std::vector<unsigned char> count_changed{bytes};
    // Byte 80 is the first after the header and the low byte of the little-endian transaction
    // count, 3 before the change. Trees of 3 and of 4 leaves have the same height, so the count
    // alone does not betray itself by the shape of the tree.
    count_changed[80] = 4; // three transactions in the block
    EXPECT_TRUE(Verified(HexOf(count_changed)).empty());
    std::vector<unsigned char> hash_changed{bytes};
    // Byte 85 follows 80 bytes of header, 4 of count and 1 for the number of hashes, so it is the
    // first byte of the first hash. The root computed from it no longer matches the header, which
    // gives an empty result and not an error.
    hash_changed[85] ^= 0x01;
    EXPECT_TRUE(Verified(HexOf(hash_changed)).empty());

    // A tree that still gives the root but claims a different count: the count comparison catches it.
    const CBlock block{ReadBlockAt(*unspent_block)};
    // The leaves become coinbase, c, d, d. With three leaves the merkle rule pairs d with itself,
    // so the root is the same for three and for four.
    CBlock wider{block};
    wider.vtx.push_back(wider.vtx.back());
    ASSERT_EQ(ComputeBlockMerkleRoot(wider), block.hashMerkleRoot) << "duplicated last transaction keeps the root";
    DataStream forged;
    // c sits left of the duplicated pair, so the walk never looks inside the pair.
    const std::set<Txid> ids{c.GetHash()};
    MerkleProofBlock forged_proof{wider, nullptr, &ids};
    // The header is the real block's, so its hash is found in the active chain and its root
    // matches; what remains different is the count, four in the proof against three in the block.
    forged_proof.m_header = block;
    forged << forged_proof;
    EXPECT_TRUE(Verified(HexEncode(MakeUCharSpan(forged))).empty());

    BlockValidationState state;
    // The proof itself still holds, but its block has left the active chain. That is reported as
    // an error, unlike a proof that does not hold, which gives an empty list.
    ASSERT_TRUE(cs().InvalidateBlock(state, unspent_block));
    EXPECT_EQ(Error("verifytxoutproof", "[" + Quoted(proof) + "]"), "-5: Block not found in chain");
}

TEST_F(TxoutProof, ReadingErrorsOfForgedProofs)
{
    // The last check reads the allocation counter, so the whole test is skipped where nothing is
    // counted.
    if (!ALLOCATIONS_COUNTED) GTEST_SKIP() << "the sanitizer's runtime owns operator new: no allocation is counted";
    const std::string header(160, '0');
    const std::string count{"07000000"};
    struct Case {
        std::string proof;
        std::string error;
    };
    // 158 digits are 79 bytes, one short of a header. fd0500 writes 5 in the three-byte form
    // although one byte would do, and fe01000002 is 0x02000001, one above the largest size
    // accepted. An empty string counts as valid hex and fails later, at the first read.
    const std::vector<Case> cases{
        {"", "-1: SpanReader::read(): end of data"},
        {std::string(158, '0'), "-1: SpanReader::read(): end of data"},
        {header + count + "fd0500", "-1: non-canonical ReadCompactSize()"},
        {header + count + "fe01000002", "-1: ReadCompactSize(): size too large"},
        {"zz", "-8: proof must be hexadecimal string (not 'zz')"},
    };
    for (const Case& test : cases) EXPECT_EQ(Error("verifytxoutproof", "[" + Quoted(test.proof) + "]"), test.error) << test.proof;

    // Ten million hashes announced in a 100-byte proof: one step of the list, not the whole, is reserved.
    std::string huge{header + count + "fe80969800"};
    huge.resize(200, '0');
    // Taking the value also resets it, so earlier allocations of this thread do not count in the
    // next reading.
    TakeThreadLargestAllocation();
    EXPECT_EQ(Error("verifytxoutproof", "[" + Quoted(huge) + "]"), "-1: SpanReader::read(): end of data");
    // The bound is 5,000,000 bytes, while reserving for the announced ten million hashes would
    // take 320,000,000.
    EXPECT_LE(TakeThreadLargestAllocation(), size_t{156'250} * 32);
}

// Seven leaves with matches at positions 2 and 5 exercise both kinds of node. The walk opens the
// parents of a match and stores one hash for leaves 0 and 1 together, then for leaves 2, 3, 4 and
// 5, and for the lone pair of leaf 6: six hashes and eleven flags, packed into two bytes with the
// first flag in the lowest bit.
TEST(TxoutProofFormat, SevenTransactionBlockMatchesTheGeneratedProof)
{
    // The block of contrib/testgen/txoutproof_golden.py.
    CBlock block;
    block.nVersion = 4;
    block.hashPrevBlock = uint256{std::vector<unsigned char>(32, 0x11)};
    block.nTime = 1700000000;
    block.nBits = 0x207fffff;
    block.nNonce = 7;
    // Inputs, output indexes and amounts are derived from i, so the seven txids differ and are the
    // same in every run. A change to any of them changes the expected bytes.
    for (uint32_t i = 0; i < 7; ++i) {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, static_cast<unsigned char>(i + 1))}), i});
        tx.vout.emplace_back((i + 1) * 1000, CScript{} << OP_TRUE);
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    const std::set<Txid> ids{block.vtx[5]->GetHash(), block.vtx[2]->GetHash()};

    DataStream stream;
    stream << MerkleProofBlock{block, nullptr, &ids};
    const std::string golden{
        "040000001111111111111111111111111111111111111111111111111111111111111111ea930052c1e984f7e07deb606339e248064d7c72e913d3f0b9c1fce3"
        "4d74592000f15365ffff7f20070000000700000006ba3314af84f2cf065f30a9a53394db36789f9f8ba405aa8fc704c2a269786ab33258996c7d0c2621273a"
        "25b8c8d2b655700218701daaf12551f1ac30eec1c87a2bf04f20f0e40c8cddcb7b2f0398abf191df1e1044370e926f536a1e0636b856a5d261fd608099c39f"
        "c24c2fde14cffb94e63fb80b72e9f2bae89f751fc2c62610d2dcbc4839a74f881c77368ebb3f0cb2d0ba80a969b610b2385549cc965df38cf96d50cab30c1d"
        "6c5d94b3582e40985805b3006f3249725cdcd20e99308eba02db02"};
    EXPECT_EQ(HexEncode(MakeUCharSpan(stream)), golden);

    MerkleProofBlock read;
    // The parsed bytes are a temporary that lives to the end of this statement, so the reader must
    // be used up within it.
    SpanReader{ParseHex(golden)} >> read;
    std::vector<uint256> matches;
    std::vector<uint32_t> positions;
    // Returns the root computed from the stored hashes and fills both lists on the way. The caller
    // has to compare the root with the header.
    EXPECT_EQ(read.m_tree.ExtractMatches(matches, positions), block.hashMerkleRoot);
    // Matches come in leaf order, 2 and then 5, not in the order of the set they were requested
    // from.
    EXPECT_EQ(matches, (std::vector<uint256>{block.vtx[2]->GetHash().ToUint256(), block.vtx[5]->GetHash().ToUint256()}));
    EXPECT_EQ(positions, (std::vector<uint32_t>{2, 5}));
    // Pins one txid as text, so a wrong transaction serialization shows up here apart from
    // mistakes in the tree.
    EXPECT_EQ(block.vtx[2]->GetHash().ToString(), "7ac8c1ee30acf15125f1aa1d7018027055b6d2c8b8253a2721260c7d6c995832");
}

TEST(TxoutProofRegistration, TwoBlockchainCommandsInOrderAndTheirHelp)
{
    const auto commands{TxoutProofRPCCommands()};
    ASSERT_EQ(commands.size(), 2U);
    EXPECT_EQ(commands[0].name, "gettxoutproof");
    EXPECT_EQ(commands[1].name, "verifytxoutproof");
    for (const CRPCCommand& command : commands) EXPECT_EQ(command.category, "blockchain");
    EXPECT_EQ(commands[0].arg_names, (std::vector<std::pair<std::string, bool>>{{"txids", false}, {"blockhash", false}}));

    CRPCTable table;
    RegisterTxoutProofRPCCommands(table);
    const std::string help{
        "gettxoutproof [\"txid\",...] ( \"blockhash\" )\n"
        "\n"
        "Returns a hex-encoded proof that \"txid\" was included in a block.\n"
        "\n"
        "NOTE: By default this function only works sometimes. This is when there is an\n"
        "unspent output in the utxo for this transaction. To make it always work,\n"
        "you need to maintain a transaction index, using the -txindex command line option or\n"
        "specify the block in which the transaction is included manually (by blockhash).\n"
        "\n"
        "Arguments:\n"
        "1. txids          (json array, required) The txids to filter\n"
        "     [\n"
        "       \"txid\",    (string) A transaction hash\n"
        "       ...\n"
        "     ]\n"
        "2. blockhash      (string, optional) If specified, looks for txid in the block with this hash\n"
        "\n"
        "Result:\n"
        "\"str\"    (string) A string that is a serialized, hex-encoded data for the proof.\n"};
    // Compares the full text, so a change to a description, to the argument order or to spacing
    // has to be made here as well.
    EXPECT_EQ(table.helpText("gettxoutproof", JSONRPCRequest{}), help);
}
