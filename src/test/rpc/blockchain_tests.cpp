/*
 * Checks the blockchain RPC commands from their registration down to the helpers behind them. The
 * registration tests compare names, categories and arguments with tables written out here. One
 * fixture grows an active chain with a stored side branch and a header-only entry; its tests call
 * helpers directly or send JSON parameters through a method's HandleRequest. Edits to its index
 * entries are made under cs_main and undone when the fixture goes. A second fixture links index
 * entries by hand, for a chain of 1200 blocks or one with inconsistent links.
 */
#include <rpc/blockchain.h>

#include <chain.h>
#include <interfaces/chain.h>
#include <node/blockstorage.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <test/util/block_index_builder.h>
#include <test/util/lent_node_context.h>
#include <test/util/held_block_file.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <test/util/test_chain.h>
#include <util/check.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// The order counts: it is compared with the order of the command records, and sorted only for the
// comparison with the table's names. A new command needs an entry here and in expected_args, and
// in HIDDEN_METHODS too if its category is "hidden".
const std::vector<std::string> BUILT_METHODS{
    "getblockchaininfo", "getchaintxstats", "getblockstats",   "getbestblockhash",   "getblockcount",   "getblock",
    "getblockfrompeer",  "getblockhash",    "getblockheader",  "getchaintips",       "getdifficulty",   "getdeploymentinfo",
    "gettxout",          "gettxoutsetinfo", "pruneblockchain", "verifychain",        "preciousblock",   "scantxoutset",
    "scanblocks",        "getdescriptoractivity", "getblockfilter",   "dumptxoutset",      "loadtxoutset",    "getchainstates",    "invalidateblock", "reconsiderblock", "waitfornewblock",    "waitforblock",    "waitforblockheight",
    "syncwithvalidationinterfacequeue"};
const std::vector<std::string> HIDDEN_METHODS{"invalidateblock", "reconsiderblock", "syncwithvalidationinterfacequeue"};

TEST(BlockchainRPCRegistration, AppendsTheBuiltRowsInTableOrder)
{
    CRPCTable table;
    // Names a fresh table holds before registration. Adding them to the expectation makes the
    // final comparison show that registering kept them and added just the built methods.
    const std::vector<std::string> control_only{table.commandNames()};
    RegisterBlockchainRPCMethods(table);

    const std::span<const CRPCCommand> commands{BlockchainRPCCommands()};
    std::vector<std::string> names;
    std::map<std::string, std::vector<std::pair<std::string, bool>>> arg_names;
    for (const CRPCCommand& command : commands) {
        names.push_back(command.name);
        const bool hidden{std::ranges::find(HIDDEN_METHODS, command.name) != HIDDEN_METHODS.end()};
        EXPECT_EQ(command.category, hidden ? "hidden" : "blockchain") << command.name;
        arg_names[command.name] = command.arg_names;
    }
    EXPECT_EQ(names, BUILT_METHODS);
    using ArgNames = std::vector<std::pair<std::string, bool>>;
    // Argument names are compared in order together with their flag, which is true for
    // "filter_false_positives" and "rollback" alone, both placed directly before "options".
    // "verbosity|verbose" is a single argument entry.
    const std::map<std::string, ArgNames> expected_args{
        {"getblockchaininfo", {}},
        {"getchaintxstats", {{"nblocks", false}, {"blockhash", false}}},
        {"getblockstats", {{"hash_or_height", false}, {"stats", false}}},
        {"getbestblockhash", {}},
        {"getblockcount", {}},
        {"getblock", {{"blockhash", false}, {"verbosity|verbose", false}}},
        {"getblockfrompeer", {{"blockhash", false}, {"peer_id", false}}},
        {"getblockhash", {{"height", false}}},
        {"getblockheader", {{"blockhash", false}, {"verbose", false}}},
        {"getchaintips", {}},
        {"getdifficulty", {}},
        {"getdeploymentinfo", {{"blockhash", false}}},
        {"gettxout", {{"txid", false}, {"n", false}, {"include_mempool", false}}},
        {"gettxoutsetinfo", {{"hash_type", false}, {"hash_or_height", false}, {"use_index", false}}},
        {"pruneblockchain", {{"height", false}}},
        {"verifychain", {{"checklevel", false}, {"nblocks", false}}},
        {"preciousblock", {{"blockhash", false}}},
        {"scantxoutset", {{"action", false}, {"scanobjects", false}}},
        {"scanblocks",
         {{"action", false},
          {"scanobjects", false},
          {"start_height", false},
          {"stop_height", false},
          {"filtertype", false},
          {"filter_false_positives", true},
          {"options", false}}},
        {"getdescriptoractivity", {{"blockhashes", false}, {"scanobjects", false}, {"include_mempool", false}}},
        {"getblockfilter", {{"blockhash", false}, {"filtertype", false}}},
        {"dumptxoutset", {{"path", false}, {"type", false}, {"rollback", true}, {"options", false}}},
        {"loadtxoutset", {{"path", false}}},
        {"getchainstates", {}},
        {"invalidateblock", {{"blockhash", false}}},
        {"reconsiderblock", {{"blockhash", false}}},
        {"waitfornewblock", {{"timeout", false}, {"current_tip", false}}},
        {"waitforblock", {{"blockhash", false}, {"timeout", false}}},
        {"waitforblockheight", {{"height", false}, {"timeout", false}}},
        {"syncwithvalidationinterfacequeue", {}},
    };
    EXPECT_EQ(arg_names, expected_args);
    // Built once: a second call hands out the same records.
    EXPECT_EQ(BlockchainRPCCommands().data(), commands.data());

    std::vector<std::string> expected{control_only};
    expected.insert(expected.end(), BUILT_METHODS.begin(), BUILT_METHODS.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(table.commandNames(), expected);
}

// Meant for a child process, since StartRPC changes process-wide state and the function ends in
// std::exit. The code is 0 only if registration threw and the table's names stayed the same;
// another type of exception escapes the handler and fails the death test.
void ExitIfRegisteringWhileRunningIsRefused()
{
    CRPCTable table;
    const std::vector<std::string> before{table.commandNames()};
    StartRPC();
    bool refused{false};
    try {
        RegisterBlockchainRPCMethods(table);
    } catch (const NonFatalCheckError&) {
        refused = true;
    }
    std::exit(refused && table.commandNames() == before ? 0 : 1);
}

// gtest runs suites whose names end in DeathTest ahead of the others, before other tests can leave
// threads running in the parent.
TEST(BlockchainRPCRegistrationDeathTest, RegisteringWhileTheServerRunsThrowsAndAddsNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitIfRegisteringWhileRunningIsRefused(), ::testing::ExitedWithCode(0), "");
}

TEST(GetBlockDifficulty, ScalesTheMantissaTowardExponent29)
{
    // The top byte is the exponent and the rest the mantissa. With exponent 0x1d (29) and mantissa
    // 0xffff the result is 1; one exponent less multiplies by 256, one more divides by 256, giving
    // 0.00390625. The last row has exponent 32, so 65535 / 8388607 is divided by 256 three times,
    // about 4.66e-10.
    const std::vector<std::pair<uint32_t, double>> rows{
        {0x1d00ffff, 1.0},
        {0x1c00ffff, 256.0},
        {0x1e00ffff, 0.00390625},
        {0x207fffff, 4.656542373906925e-10},
    };
    for (const auto& [bits, expected] : rows) {
        CBlockIndex entry;
        entry.nBits = bits;
        EXPECT_DOUBLE_EQ(GetBlockDifficulty(entry), expected) << std::hex << bits;
    }
    CBlockIndex regtest;
    regtest.nBits = 0x207fffff;
    // Compares the written JSON text as well, because clients see those digits and not the double.
    EXPECT_EQ(UniValue{GetBlockDifficulty(regtest)}.Write(), "4.656542373906925e-10");
}

/** A 10-block active chain with undo data, a 2-block stored branch from height 8, and a header above the tip. */
class BlockchainLookups : public ::testing::Test
{
protected:
    // Uses EXPECT and not ASSERT, since a fatal assertion returns from its function in a way that
    // a constructor does not allow.
    BlockchainLookups()
    {
        EXPECT_TRUE(chain.ConnectGenesisToTip());
        // Genesis goes in first so that the index into main equals the height: main[4] is the
        // block at height 4.
        main.push_back(chain.Genesis());
        for (int height = 1; height <= 10; ++height) {
            const CBlock block{chain.MakeBlock(main.back())};
            const BlockValidationState state{chain.ConnectToTip(block)};
            EXPECT_TRUE(state.IsValid()) << state.ToString();
            main.push_back(chain.Lookup(block.GetHash()));
        }
        // The branch forks after height 8, so branch[0] stands at height 9 and branch[1] at 10,
        // level with the tip. Its blocks are received and stored, yet the active chain stays on
        // main.
        const CBlockIndex* parent{main[8]};
        for (int i = 0; i < 2; ++i) {
            branch.push_back(chain.Receive(chain.MakeBlock(parent)));
            parent = branch.back();
        }
        header_above_tip = builder.AddHeader(main[10]);
        ctx.Chainman(chain.chainman());
    }
    // Runs while the chain and its entries still exist, as members are destroyed after the
    // destructor body, and hands them back with the original tip and no pruning recorded.
    ~BlockchainLookups() override
    {
        std::lock_guard lock{cs_main};
        // Newest copy first: an entry changed several times has several copies, and the last one
        // written back must be the oldest, the state before the first change.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) *it->first = it->second;
        chain.chainstate().m_chain.SetTipIndex(main[10]);
        blockman().m_have_pruned = false;
    }

    node::BlockManager& blockman() { return chain.chainman().m_blockman; }
    const uint256& pow_limit() const { return chain.consensus().powLimit; }

    // Calls the method definition directly, without a command table, so no registration or running
    // server is needed. The parameters are the text of a JSON array, and the context is left to
    // the caller so that a test can pass an empty one.
    static UniValue Call(RPCMethod (*definition)(), const std::string& params, const std::any& context)
    {
        JSONRPCRequest request;
        request.context = context;
        EXPECT_TRUE(request.params.Read(params)) << params;
        return definition().HandleRequest(request);
    }
    UniValue Call(RPCMethod (*definition)(), const std::string& params = "[]") { return Call(definition, params, &ctx.node); }
    // The extra text goes unquoted behind the hash, so ", false" gives a two-element array whose
    // second element is a JSON boolean.
    static std::string HashParam(const CBlockIndex* entry, const std::string& more = "")
    {
        return "[\"" + entry->GetBlockHash().ToHex() + "\"" + more + "]";
    }

    /** Runs `change` on an entry under cs_main; the fixture restores the entry at the end. */
    void Change(CBlockIndex& entry, const std::function<void(CBlockIndex&)>& change)
    {
        std::lock_guard lock{cs_main};
        // The copy must be taken before the change runs, or the destructor would restore the
        // changed state.
        m_saved.emplace_back(&entry, entry);
        change(entry);
    }
    // Moves the tip pointer of the active chain without connecting or disconnecting blocks; null
    // leaves the chain empty. The destructor sets main[10] again.
    void SetTip(CBlockIndex* tip)
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(tip);
    }

    TestChain chain;
    // Built from chain, which therefore has to be declared above it; members are initialised in
    // order of declaration.
    BlockIndexBuilder builder{chain};
    std::vector<CBlockIndex*> main;
    std::vector<CBlockIndex*> branch;
    CBlockIndex* header_above_tip{nullptr};
    LentNodeContext ctx;
    DocCheckOn doc_check;

private:
    std::vector<std::pair<CBlockIndex*, CBlockIndex>> m_saved;
};

TEST_F(BlockchainLookups, ParseHashOrHeightTable)
{
    struct Row {
        UniValue param;
        const CBlockIndex* expected;
        std::string error;
    };
    const std::string short_hash(63, 'a');
    const std::string non_hex(64, 'z');
    // Heights resolve in the active chain, so 10 gives main[10] although branch[1] has the same
    // height, while a hash also finds a block off that chain. The two malformed strings each break
    // one rule: 63 valid hex digits, and 64 characters that are not hex.
    const std::vector<Row> rows{
        {UniValue{0}, main[0], "no error"},
        {UniValue{10}, main[10], "no error"},
        {UniValue{11}, nullptr, "-8: Target block height 11 after current tip 10"},
        {UniValue{-1}, nullptr, "-8: Target block height -1 is negative"},
        {UniValue{branch[1]->GetBlockHash().ToHex()}, branch[1], "no error"},
        {UniValue{TaggedHash(7).ToHex()}, nullptr, "-5: Block not found"},
        {UniValue{short_hash}, nullptr, "-8: hash_or_height must be of length 64 (not 63, for '" + short_hash + "')"},
        {UniValue{non_hex}, nullptr, "-8: hash_or_height must be hexadecimal string (not '" + non_hex + "')"},
    };
    for (const Row& row : rows) {
        const CBlockIndex* found{nullptr};
        EXPECT_EQ(RPCErrorText([&] { found = ParseHashOrHeight(row.param, chain.chainman()); }), row.error) << row.param.Write();
        EXPECT_EQ(found, row.expected) << row.param.Write();
    }
    // Parsed from text to obtain a JSON number that is not an integer. Its error is a
    // std::runtime_error with no RPC code in front, so it is caught here and kept out of the
    // table.
    UniValue fraction;
    ASSERT_TRUE(fraction.Read("1.5"));
    try {
        ParseHashOrHeight(fraction, chain.chainman());
        ADD_FAILURE() << "1.5 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON integer out of range");
    }
}

TEST_F(BlockchainLookups, ReadsRefuseMissingData)
{
    // Genesis has no undo data: answered before any check, even with every bit cleared.
    Change(*main[0], [](CBlockIndex& e) { e.nStatus &= ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO}; });
    EXPECT_TRUE(ReadBlockUndoOrThrow(blockman(), *main[0]).vtxundo.empty());

    EXPECT_EQ(ReadBlockOrThrow(blockman(), *main[5]).GetHash(), main[5]->GetBlockHash());
    EXPECT_TRUE(ReadBlockUndoOrThrow(blockman(), *main[5]).vtxundo.empty()) << "a coinbase-only block spends nothing";

    const auto read_block{[&](const CBlockIndex& e) { return RPCErrorText([&] { ReadBlockOrThrow(blockman(), e); }); }};
    const auto read_undo{[&](const CBlockIndex& e) { return RPCErrorText([&] { ReadBlockUndoOrThrow(blockman(), e); }); }};
    EXPECT_EQ(read_block(*header_above_tip), "-1: Block not available (not fully downloaded)");
    EXPECT_EQ(read_undo(*header_above_tip), "-1: Undo data not available");

    // Clears both status bits but leaves the transaction count, so the entry looks like a block
    // once held. The same entry then gives "not fully downloaded" or "pruned data" depending on
    // m_have_pruned alone.
    Change(*main[3], [](CBlockIndex& e) { e.nStatus &= ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO}; });
    EXPECT_EQ(read_block(*main[3]), "-1: Block not available (not fully downloaded)") << "pruning never recorded";
    {
        std::lock_guard lock{cs_main};
        blockman().m_have_pruned = true;
    }
    EXPECT_EQ(read_block(*main[3]), "-1: Block not available (pruned data)");
    EXPECT_EQ(read_undo(*main[3]), "-1: Undo data not available (pruned data)");
    // No transaction count: a header-only entry is never taken for pruned.
    EXPECT_EQ(read_block(*header_above_tip), "-1: Block not available (not fully downloaded)");
}

TEST_F(BlockchainLookups, TruncatedFilesGiveReadErrors)
{
    const fs::path blocks_dir{chain.datadir() / "blocks"};
    // Ten bytes of the last main block are left, fewer than the 80 of a block header. The index
    // still says that block and undo data are present, so the errors come from the read itself and
    // not from the status check.
    std::filesystem::resize_file(blocks_dir / "blk00000.dat", main[10]->nDataPos + 10);
    std::filesystem::resize_file(blocks_dir / "rev00000.dat", main[10]->nUndoPos + 2);
    EXPECT_EQ(RPCErrorText([&] { ReadBlockOrThrow(blockman(), *main[10]); }), "-1: Block not found on disk");
    EXPECT_EQ(RPCErrorText([&] { ReadBlockUndoOrThrow(blockman(), *main[10]); }), "-1: Can't read undo data from disk");
    EXPECT_EQ(ReadBlockOrThrow(blockman(), *main[1]).GetHash(), main[1]->GetBlockHash()) << "earlier records stay readable";
}

TEST_F(BlockchainLookups, BlockFileIsReadWithoutTheMainLock)
{
    // The read is held inside the open of its block file, then finds the file empty.
    const fs::path file{blockman().BlockFilePath(FlatFilePos{main[0]->nFile, 0})};
    std::string error;
    // The callback returns nothing, so the error text is carried out through the captured string.
    // A read that kept cs_main while its file is open would make this expectation fail.
    EXPECT_TRUE(MainLockFreeWhileReading(file, [&] { error = RPCErrorText([&] { ReadBlockOrThrow(blockman(), *main[0]); }); }));
    // The file had no bytes: the read fails as it does for a file pruned after the check.
    EXPECT_EQ(error, "-1: Block not found on disk");
}

TEST_F(BlockchainLookups, HeaderConfirmationsFollowTheTipsChain)
{
    struct Row {
        const CBlockIndex* tip;
        const CBlockIndex* entry;
        int confirmations;
        const CBlockIndex* next;
    };
    // An entry on the chain of the given tip has tip height - entry height + 1 confirmations: 10 -
    // 0 + 1 = 11 for genesis, 5 - 2 + 1 = 4 from the older tip. An entry off that chain gets -1
    // and no next hash, and so does main[7] seen from main[5], although it is in the active chain.
    const std::vector<Row> rows{
        {main[10], main[0], 11, main[1]},
        {main[10], main[10], 1, nullptr},
        {main[10], branch[1], -1, nullptr},
        {main[10], header_above_tip, -1, nullptr},
        // Relative to an older tip, as a caller that read the tip earlier sees it.
        {main[5], main[2], 4, main[3]},
        {main[5], main[5], 1, nullptr},
        {main[5], main[7], -1, nullptr},
    };
    for (const Row& row : rows) {
        const UniValue header{headerToJSON(*row.tip, *row.entry, pow_limit())};
        const std::string where{"height " + std::to_string(row.entry->nHeight) + " tip " + std::to_string(row.tip->nHeight)};
        EXPECT_EQ(header["confirmations"].GetInt<int>(), row.confirmations) << where;
        EXPECT_EQ(header["nextblockhash"].IsNull(), row.next == nullptr) << where;
        if (row.next) {
            EXPECT_EQ(header["nextblockhash"].GetStr(), row.next->GetBlockHash().ToHex()) << where;
        }
        // Depends on the entry's own parent link and not on the tip, so a header off the chain
        // still names its predecessor.
        EXPECT_EQ(header["previousblockhash"].IsNull(), row.entry->pprev == nullptr) << where;
    }
    const UniValue above{headerToJSON(*main[10], *header_above_tip, pow_limit())};
    EXPECT_EQ(above["previousblockhash"].GetStr(), main[10]->GetBlockHash().ToHex());
    EXPECT_EQ(above["nTx"].GetInt<int>(), 0);
}

TEST_F(BlockchainLookups, HeaderFieldsAndTheTargetCheck)
{
    const UniValue header{headerToJSON(*main[10], *main[4], pow_limit())};
    const std::vector<std::string> keys{"hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime",
                                        "nonce", "bits", "target", "difficulty", "chainwork", "nTx", "previousblockhash", "nextblockhash"};
    // GetKeys returns the keys in the order they were added, so this fixes the order of the fields
    // as well as their names.
    EXPECT_EQ(header.GetKeys(), keys);
    EXPECT_EQ(header["merkleroot"].GetStr(), main[4]->hashMerkleRoot.ToHex());
    EXPECT_EQ(header["mediantime"].GetInt<int64_t>(), main[4]->GetMedianTimePast());
    EXPECT_EQ(header["chainwork"].GetStr(), main[4]->nChainWork.ToHex());
    EXPECT_EQ(header["nTx"].GetInt<int>(), 1);

    // The hex form is the 32-bit pattern padded to eight digits: 536870912 is 0x20000000, -1
    // becomes ffffffff in two's complement and 4 gets seven leading zeros.
    for (const auto& [version, hex] : std::vector<std::pair<int32_t, std::string>>{{536870912, "20000000"}, {-1, "ffffffff"}, {4, "00000004"}}) {
        Change(*header_above_tip, [version](CBlockIndex& e) { e.nVersion = version; });
        const UniValue changed{headerToJSON(*main[10], *header_above_tip, pow_limit())};
        EXPECT_EQ(changed["version"].GetInt<int>(), version);
        EXPECT_EQ(changed["versionHex"].GetStr(), hex);
    }
    // A compact value of zero decodes to a target of zero, which must end in an exception and not
    // in a header object.
    Change(*header_above_tip, [](CBlockIndex& e) { e.nBits = 0; });
    EXPECT_THROW(headerToJSON(*main[10], *header_above_tip, pow_limit()), NonFatalCheckError);
}

TEST_F(BlockchainLookups, GetBlockHeaderChecksTheHashBeforeTheNode)
{
    const std::string non_hex(64, 'g');
    // Holds no node at all. The malformed hashes must be reported all the same, which shows that
    // parsing comes first; the well-formed hash then gets as far as the missing context.
    const std::any empty_context;
    EXPECT_EQ(RPCErrorText([&] { Call(&getblockheader, R"(["abcde"])", empty_context); }),
              "-8: hash must be of length 64 (not 5, for 'abcde')");
    EXPECT_EQ(RPCErrorText([&] { Call(&getblockheader, "[\"" + non_hex + "\"]", empty_context); }),
              "-8: hash must be hexadecimal string (not '" + non_hex + "')");
    EXPECT_EQ(RPCErrorText([&] { Call(&getblockheader, HashParam(main[3]), empty_context); }), "-32603: Node context not found");

    EXPECT_EQ(Call(&getblockheader, HashParam(main[3]))["height"].GetInt<int>(), 3);
    const UniValue above{Call(&getblockheader, HashParam(header_above_tip))};
    EXPECT_EQ(above["confirmations"].GetInt<int>(), -1);
    EXPECT_EQ(above["previousblockhash"].GetStr(), main[10]->GetBlockHash().ToHex());
    EXPECT_EQ(RPCErrorText([&] { Call(&getblockheader, "[\"" + TaggedHash(9).ToHex() + "\"]"); }), "-5: Block not found");
}

TEST_F(BlockchainLookups, EmptyActiveChainFailsTheTipCheck)
{
    // With no tip the height is -1, which getblockcount returns as it is, while the methods that
    // need a tip entry fail their check instead of dereferencing null.
    SetTip(nullptr);
    EXPECT_EQ(Call(&getblockcount).Write(), "-1");
    EXPECT_THROW(Call(&getdifficulty), NonFatalCheckError);
    EXPECT_THROW(Call(&getbestblockhash), NonFatalCheckError);
    EXPECT_THROW(Call(&getblockheader, HashParam(main[3])), NonFatalCheckError);
    // The serialized header needs no tip.
    EXPECT_EQ(Call(&getblockheader, HashParam(main[3], ", false")).GetStr().size(), 160U);
}

TEST_F(BlockchainLookups, GetDifficultyOfAMinimumDifficultyTip)
{
    // The regtest tip has the easiest target of the table above, with a difficulty far below 1.
    EXPECT_EQ(Call(&getdifficulty).Write(), "4.656542373906925e-10");
    CBlockIndex* easy{builder.AddHeader(main[10])};
    // An index entry without block data will do as tip, because the difficulty is computed from
    // its nBits. The value 0x1d00ffff gives exactly 1, written as "1" with no decimal point.
    Change(*easy, [](CBlockIndex& e) { e.nBits = 0x1d00ffff; });
    SetTip(easy);
    EXPECT_EQ(Call(&getdifficulty).Write(), "1");
}

/** Hand-made entries for the prune height: only heights, links and status bits matter to it. */
class PruneHeightChain : public ::testing::Test
{
protected:
    void Build(int tip_height)
    {
        // Fresh entries wipe out status bits cleared by a test since the last Build. The deque
        // keeps its size from here on, so the pointers between entries stay valid.
        m_entries.assign(tip_height + 1, CBlockIndex{});
        for (int height = 0; height <= tip_height; ++height) {
            CBlockIndex& entry{m_entries[height]};
            entry.nHeight = height;
            entry.pprev = height > 0 ? &m_entries[height - 1] : nullptr;
            // Genesis has block data but no undo data, as in a real chain; the prune height must
            // not take that for pruning.
            entry.nStatus = BLOCK_HAVE_DATA | (height > 0 ? uint32_t{BLOCK_HAVE_UNDO} : 0);
            entry.nTx = 1;
            // Works from the parent link and the skip links below it, so pprev must be set first
            // and the entries built in rising height.
            entry.BuildSkip();
        }
        // Emptying the chain first drops its pointers from an earlier Build, so the next call
        // fills in the heights anew.
        m_chain.SetTipIndex(nullptr);
        m_chain.SetTipIndex(&m_entries.back());
    }
    std::optional<int> PruneHeight()
    {
        std::lock_guard lock{cs_main};
        // The test chain lends just its block manager; the chain examined is the hand-made
        // m_chain.
        return GetPruneHeight(m_test_chain.chainman().m_blockman, m_chain);
    }

    TestChain m_test_chain;
    std::deque<CBlockIndex> m_entries;
    CChain m_chain;
};

TEST_F(PruneHeightChain, HighestBlockWithoutDataOrUndo)
{
    Build(0);
    EXPECT_EQ(PruneHeight(), std::nullopt) << "genesis only";
    Build(1200);
    EXPECT_EQ(PruneHeight(), std::nullopt) << "complete chain";
    // Missing undo data alone is enough. As the tip is the incomplete block, the answer is the
    // tip's own height.
    m_entries[1200].nStatus &= ~uint32_t{BLOCK_HAVE_UNDO};
    EXPECT_EQ(PruneHeight(), 1200) << "tip without undo data";
    Build(1200);
    // Heights 1001 to 1200 stay complete, so the highest incomplete block is at 1000.
    for (int height = 1; height <= 1000; ++height) m_entries[height].nStatus &= ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
    EXPECT_EQ(PruneHeight(), 1000);
}

TEST_F(PruneHeightChain, InconsistentIndexFailsTheCheck)
{
    Build(2);
    // The tip's predecessor is a root entry that is not the chain's block at height 1.
    CBlockIndex stray;
    stray.nHeight = 1;
    stray.nStatus = BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
    // The chain was filled before this and still holds its own entry at height 1, so following the
    // links from the tip leads to a different block than the chain does. The stray entry has all
    // its data, so the walk meets no missing block that would give an ordinary answer.
    m_entries[2].pprev = &stray;
    EXPECT_THROW(PruneHeight(), NonFatalCheckError);
}

} // namespace
