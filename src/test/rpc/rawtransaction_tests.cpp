// The raw-transaction group's table and its lookup and decoding methods, called through
// HandleRequest with a node context over a regtest test chain: a pool transaction, a spend in a
// connected block, a stale branch, a header-only entry and damaged undo files.
#include <rpc/rawtransaction.h>

#include <chain.h>
#include <chainparams.h>
#include <interfaces/chain.h>
#include <core_io.h>
#include <node/blockstorage.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <test/util/block_index_builder.h>
#include <test/util/held_block_file.h>
#include <test/util/lent_node_context.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <any>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Used twice by the registration test: in this order against the rows, then sorted together with
// the control commands. A new row goes in here at its table position and at the same position in
// expected_args.
const std::vector<std::string> TABLE_METHODS{
    "getrawtransaction", "createrawtransaction", "decoderawtransaction", "decodescript", "combinerawtransaction",
    "signrawtransactionwithkey", "decodepsbt", "combinepsbt", "finalizepsbt", "createpsbt",
    "converttopsbt", "utxoupdatepsbt", "descriptorprocesspsbt", "joinpsbts", "analyzepsbt"};

// Looks at the rows by themselves first (names, category, argument names), then at what appending
// them does to a table. The two need separate checks because commandNames() is compared as a
// sorted list and says nothing about row order.
TEST(RawTransactionRPCRegistration, AppendsTheFifteenRowsInTableOrder)
{
    CRPCTable table;
    // Taken before the append, so the final comparison doesn't depend on which commands a new
    // table starts with.
    const std::vector<std::string> control_only{table.commandNames()};
    AppendRawTransactionCommands(table);

    const std::span<const CRPCCommand> commands{RawTransactionRPCCommands()};
    std::vector<std::string> names;
    for (const CRPCCommand& command : commands) {
        names.push_back(command.name);
        EXPECT_EQ(command.category, "rawtransactions") << command.name;
    }
    EXPECT_EQ(names, TABLE_METHODS);
    using ArgNames = std::vector<std::pair<std::string, bool>>;
    // Pairs each name with false, so a row whose flag is true for any argument compares unequal
    // even when the names match.
    const auto positional{[](std::initializer_list<const char*> list) {
        ArgNames arg_names;
        for (const char* name : list) arg_names.emplace_back(name, false);
        return arg_names;
    }};
    // The names the handlers read, as the command objects keep them for named requests.
    const std::vector<ArgNames> expected_args{
        positional({"txid", "verbosity|verbose", "blockhash"}),
        positional({"inputs", "outputs", "locktime", "replaceable", "version"}),
        positional({"hexstring", "iswitness"}),
        positional({"hexstring"}),
        positional({"txs"}),
        positional({"hexstring", "privkeys", "prevtxs", "sighashtype"}),
        positional({"psbt"}),
        positional({"txs"}),
        positional({"psbt", "extract"}),
        positional({"inputs", "outputs", "locktime", "replaceable", "version"}),
        positional({"hexstring", "permitsigdata", "iswitness"}),
        positional({"psbt", "descriptors"}),
        positional({"psbt", "descriptors", "sighashtype", "kep32derivs", "finalize"}),
        positional({"txs"}),
        positional({"psbt"}),
    };
    // Stops the test on a difference, because the loop below indexes expected_args with the rows'
    // index and would read past its end.
    ASSERT_EQ(commands.size(), expected_args.size());
    for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(commands[i].arg_names, expected_args[i]) << commands[i].name;
    // Compares addresses, not contents: a second call has to hand out the same storage, on which
    // the span taken above also relies.
    EXPECT_EQ(RawTransactionRPCCommands().data(), commands.data()) << "built once";

    std::vector<std::string> expected{control_only};
    expected.insert(expected.end(), TABLE_METHODS.begin(), TABLE_METHODS.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(table.commandNames(), expected);
}

// Body of the death test's child process. It doesn't return: exit code 0 means that the append
// threw NonFatalCheckError and left the names as they were, and 1 means that either part failed.
// Another kind of exception isn't caught here and so can't end in code 0.
void ExitIfAppendingWhileRunningIsRefused()
{
    CRPCTable table;
    const std::vector<std::string> before{table.commandNames()};
    // The running state belongs to the process, not to this local table, which is why the whole
    // function runs in a child and doesn't disturb the other tests.
    StartRPC();
    bool refused{false};
    try {
        AppendRawTransactionCommands(table);
    } catch (const NonFatalCheckError&) {
        refused = true;
    }
    std::exit(refused && table.commandNames() == before ? 0 : 1);
}

TEST(RawTransactionRPCRegistrationDeathTest, AppendingWhileTheServerRunsThrowsAndAddsNothing)
{
    // The threadsafe style runs the test binary again for the child instead of going on from a
    // plain fork, so threads of the parent can't upset it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitIfAppendingWhileRunningIsRefused(), ::testing::ExitedWithCode(0), "");
}

TEST(CreateTransactionArgs, AreTheFiveSharedArgumentsOfCreateRawTransaction)
{
    const std::vector<RPCArg> args{CreateTransactionArgs()};
    // In fallback, "required" stands for an argument without a default value; other texts are the
    // default written as JSON, such as 0, true or 2.
    struct Expected {
        std::string name;
        RPCArg::Type type;
        std::string fallback;
        bool no_type_check;
    };
    const std::vector<Expected> expected{
        {"inputs", RPCArg::Type::ARR, "required", false},
        {"outputs", RPCArg::Type::ARR, "required", true},
        {"locktime", RPCArg::Type::NUM, "0", false},
        {"replaceable", RPCArg::Type::BOOL, "true", false},
        {"version", RPCArg::Type::NUM, "2", false},
    };
    ASSERT_EQ(args.size(), expected.size());
    for (size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(args[i].m_names, expected[i].name);
        EXPECT_EQ(args[i].m_type, expected[i].type) << expected[i].name;
        // Null when the fallback holds another alternative than Default, and the row then has to
        // say "required".
        const auto* value{std::get_if<RPCArg::Default>(&args[i].m_fallback)};
        EXPECT_EQ(value ? value->Write() : "required", expected[i].fallback) << expected[i].name;
        EXPECT_EQ(args[i].m_opts.no_type_check, expected[i].no_type_check) << expected[i].name;
    }

    // The help layout drops a continuation line's own blanks; the description keeps them for other layouts.
    const std::string& outputs{args[1].m_description};
    EXPECT_TRUE(outputs.ends_with("is also\n" + std::string(29, ' ') + "accepted as second parameter.")) << outputs;

    // createrawtransaction declares exactly the shared list: the same help for each argument.
    const RPCMethod method{createrawtransaction()};
    // Both lists are walked with one index below, so their sizes have to agree first.
    ASSERT_EQ(method.m_args.size(), args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(method.m_args[i].ToHelpDescription(false), args[i].ToHelpDescription(false)) << args[i].m_names;
        // Each side gets a section list with a single argument, so a difference in the laid-out
        // help is reported under that argument's name.
        Sections mine, shared;
        mine.AddArg(method.m_args[i]);
        shared.AddArg(args[i]);
        EXPECT_EQ(mine.ToString(), shared.ToString()) << args[i].m_names;
    }
}

// The description is rebuilt from the names, so a missing, added or reordered name shows up as a
// different text.
TEST(SignRawTransactionWithKeyDefinition, ListsTheSevenSighashNamesOnePerLine)
{
    const RPCMethod method{signrawtransactionwithkey()};
    ASSERT_EQ(method.m_args.size(), 4U);
    // Each name becomes a line break, seven blanks and the quoted name, so the first one adds a
    // line of seven blanks and "DEFAULT".
    const std::string indent(7, ' ');
    std::string expected{"The signature hash type. Must be one of:"};
    for (const char* name : {"DEFAULT", "ALL", "NONE", "SINGLE", "ALL|ANYONECANPAY", "NONE|ANYONECANPAY", "SINGLE|ANYONECANPAY"}) {
        expected += "\n" + indent + "\"" + name + "\"";
    }
    EXPECT_EQ(method.m_args[3].m_description, expected);
    // This default is a sentence for the help, not one of the names listed above. std::get throws
    // if the argument has another kind of fallback.
    EXPECT_EQ(std::get<RPCArg::Default>(method.m_args[3].m_fallback).GetStr(), "DEFAULT for Taproot, ALL otherwise");
}

// Builds the method and the request anew for each call, so calls share nothing but the context.
// The context holds a pointer to the node context, which has to outlive the call; left out, it is
// empty, which is enough for the decoding method, while getrawtransaction answers "Node context
// not found". Errors thrown by the handler pass through to the caller.
UniValue CallWith(RPCMethod (*definition)(), const UniValue& params, const std::any& context = {})
{
    JSONRPCRequest request;
    request.context = context;
    request.params = params;
    return definition().HandleRequest(request);
}

// Takes the whole argument list as the text of a JSON array. Unreadable text marks the test as
// failed but doesn't stop it.
UniValue Params(const std::string& json)
{
    UniValue params;
    EXPECT_TRUE(params.Read(json)) << json;
    return params;
}

TEST(DecodeRawTransaction, IsWitnessChoosesTheForms)
{
    // Bytes that read both as a one-input witness transaction and as a legacy one without inputs;
    // the witness reading's input script is 51 (passes the script test) or ba (fails it).
    const std::string both_pass{
        "0200000000010133333333333333304c2e33333333333333333333333333333333333333333333000000000151ffffffff010000000000000000015101010100000000"};
    const std::string only_legacy_passes{
        "0200000000010133333333333333304c2e333333333333333333333333333333333333333333330000000001baffffffff010000000000000000015101010100000000"};
    struct Row {
        // A reference to one of the two strings above, which have to outlive the rows.
        const std::string& hex;
        std::string iswitness;
        size_t inputs;
    };
    // The input count tells the readings apart: 1 for the witness reading, 0 for the legacy one.
    // With null the script test decides, so the second text gives 0; with true the witness reading
    // is taken even though its script fails that test, so the same text gives 1.
    const std::vector<Row> rows{
        {both_pass, "null", 1},
        {both_pass, "true", 1},
        {both_pass, "false", 0},
        {only_legacy_passes, "null", 0},
        {only_legacy_passes, "true", 1},
        {only_legacy_passes, "false", 0},
    };
    // Keeps the result check on until the end of the test, so both readings are also held against
    // the method's documented result.
    DocCheckOn doc_check;
    for (const Row& row : rows) {
        const UniValue decoded{CallWith(&decoderawtransaction, Params("[\"" + row.hex + "\", " + row.iswitness + "]"))};
        EXPECT_EQ(decoded["vin"].Size(), row.inputs) << row.iswitness;
        EXPECT_EQ(decoded.GetKeys(), (std::vector<std::string>{"txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout"}));
    }
    // Text that isn't hex, no text at all, and a transaction followed by one more byte. The last
    // shows that a reading has to use up all the bytes, since the same text decodes without the
    // extra 00.
    for (const std::string& hex : {std::string{"zz"}, std::string{}, both_pass + "00"}) {
        EXPECT_EQ(RPCErrorText([&] { CallWith(&decoderawtransaction, Params("[\"" + hex + "\"]")); }), "-22: TX decode failed") << hex;
    }
}

/**
 * A 5-block active chain with undo data whose block 3 spends a coin put into the coins tip (fee
 * 1,000 zlettins), a stored branch block on block 2 spending the same coin, a header above the tip
 * and a pool with one transaction of its own.
 */
class RawTransactionLookups : public ::testing::Test
{
protected:
    // TEST_F needs a fixture that can be built without arguments; this one takes the ordinary
    // block file layout.
    RawTransactionLookups() : RawTransactionLookups(/*spending_block_alone=*/false) {}
    /**
     * With spending_block_alone, block 3 pays a coinbase output too large to share a block file
     * (small block files), so its record starts a file of its own, and block files are stored plain.
     */
    explicit RawTransactionLookups(bool spending_block_alone)
        : chain{CChainParams::RegTestOptions{}, {}, [spending_block_alone](node::BlockManager::Options& options) {
                    // Lowers the size at which a new block file is begun; the payout of block 3
                    // below is sized from the same limit.
                    options.fast_prune = spending_block_alone;
                    // A pipe has no position to key the obfuscation with.
                    options.blocks_xor = !spending_block_alone;
                }}
    {
        // Output scripts are written with the selected network's address prefixes.
        SelectChainParams(ChainType::REGTEST);
        EXPECT_TRUE(chain.ConnectGenesisToTip());
        main.push_back(chain.Genesis());
        // No transaction creates this coin. It exists only in the coins tip and, once block 3 has
        // spent it, in that block's undo data.
        const COutPoint coin{Txid::FromUint256(TaggedHash(0x42)), 0};
        {
            std::lock_guard lock{cs_main};
            // Height 1, 100,000 zlettins and not a coinbase: verbosity 2 later reports just these
            // as the prevout. Since it isn't a coinbase output, block 3 may spend it without
            // waiting for maturity.
            chain.chainstate().CoinsTip().InsertCoin(coin, Coin{CTxOut{100'000, TestChain::AnyoneCanSpendScript()}, 1, false}, false);
        }
        // 100,000 in and 99,000 out leave the fee of 1,000, which is 0.00001000. The stale spend
        // pays out 98,000 instead, so it has a different transaction id although it spends the
        // same coin.
        spend = MakeTransactionRef(TestChain::SpendAnyoneCanSpend(coin, 99'000));
        stale_spend = MakeTransactionRef(TestChain::SpendAnyoneCanSpend(coin, 98'000));
        for (int height = 1; height <= 5; ++height) {
            std::vector<CMutableTransaction> txs;
            if (height == 3) txs.emplace_back(*spend);
            const std::vector<unsigned char> zeros(node::MAX_BLOCKFILE_SIZE_FAST_PRUNE, OP_0);
            // A script as long as the file limit makes the block larger than the limit by itself,
            // so it can't be added to the file that holds blocks 1 and 2.
            const CScript payout{height == 3 && spending_block_alone ? CScript(zeros.data(), zeros.data() + zeros.size())
                                                                     : TestChain::AnyoneCanSpendScript()};
            // Each block builds on the one connected before it, so the order matters. In block 3
            // the spend lands at position 1, behind the coinbase.
            const CBlock block{chain.MakeBlock(main.back(), txs, payout)};
            const BlockValidationState state{chain.ConnectToTip(block)};
            EXPECT_TRUE(state.IsValid()) << state.ToString();
            main.push_back(chain.Lookup(block.GetHash()));
        }
        // Built on block 2, this is a second block of height 3. By now the active chain has two
        // more blocks above that height, so it is stored without being connected and gets no undo
        // data.
        branch = chain.Receive(chain.MakeBlock(main[2], {CMutableTransaction{*stale_spend}}));
        // An index entry at height 6 with no block data behind it, unlike the branch block, whose
        // data is stored.
        header_above_tip = builder.AddHeader(main[5]);
        pooled = maker.Root();
        mempool_test::Add(*pool.pool, pooled);
        ctx.Chainman(chain.chainman()).Mempool(*pool.pool);
    }

    UniValue Call(const std::string& params) { return CallWith(&getrawtransaction, Params(params), &ctx.node); }
    std::string Error(const std::string& params)
    {
        return RPCErrorText([&] { Call(params); });
    }
    // The verbosity is inserted as raw JSON, so "2" is passed as a number and "true" as a boolean.
    // With a block the text reads ["<txid>", 2, "<block hash>"]; with null the third argument is
    // left out altogether.
    static std::string Args(const CTransactionRef& tx, const std::string& verbosity, const CBlockIndex* block = nullptr)
    {
        std::string args{"[\"" + tx->GetHash().ToString() + "\", " + verbosity};
        if (block) args += ", \"" + block->GetBlockHash().ToHex() + "\"";
        return args + "]";
    }

    TestChain chain;
    // Built from chain, so it has to be declared after it.
    BlockIndexBuilder builder{chain};
    mempool_test::PoolWithSignals pool{{}, /*with_signals=*/false};
    mempool_test::TxMaker maker;
    // Declared after chain and pool, and therefore destroyed before the objects it was handed.
    LentNodeContext ctx;
    DocCheckOn doc_check;
    // Indexed by height: main[0] is genesis, main[3] the spending block and main[5] the tip. The
    // entries belong to the chain, not to the fixture.
    std::vector<CBlockIndex*> main;
    CBlockIndex* branch{nullptr};
    CBlockIndex* header_above_tip{nullptr};
    CTransactionRef spend;
    CTransactionRef stale_spend;
    CTransactionRef pooled;
};

// The answer when no block is named and the pool doesn't hold the transaction; the next text is
// for a named block that was read and doesn't contain it.
const std::string NO_INDEX{
    "-5: No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries. Use gettransaction for "
    "wallet transactions."};
const std::string NOT_IN_BLOCK{"-5: No such transaction found in the provided block. Use gettransaction for wallet transactions."};

TEST_F(RawTransactionLookups, NotFoundAnswersWithoutAnIndex)
{
    EXPECT_EQ(Error(Args(spend, "0")), NO_INDEX) << "a block's transaction needs the index or the block";
    EXPECT_EQ(Error(Args(spend, "1", main[4])), NOT_IN_BLOCK);
    // The entry is known but has no data, which is answered differently from a hash without any
    // entry ("Block hash not found" below).
    EXPECT_EQ(Error(Args(spend, "2", header_above_tip)), "-1: Block not available");
    // Given a block, the pool is not asked even for a transaction it holds.
    EXPECT_EQ(Error(Args(pooled, "0", main[5])), NOT_IN_BLOCK);
    EXPECT_EQ(Error(Args(pooled, "1", header_above_tip)), "-1: Block not available");

    // The genesis block has a single transaction, so its merkle root is that transaction's id.
    const std::string genesis_root{chain.params().genesis.hashMerkleRoot.ToHex()};
    const std::string genesis_error{"-5: The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved"};
    EXPECT_EQ(Error("[\"" + genesis_root + "\", 1, \"" + main[0]->GetBlockHash().ToHex() + "\"]"), genesis_error);
    // Neither "x" as a verbosity nor the unknown block hash is complained about, which shows that
    // the genesis check comes before both are looked at.
    EXPECT_EQ(Error("[\"" + genesis_root + "\", \"x\", \"" + TaggedHash(9).ToHex() + "\"]"), genesis_error);
    EXPECT_EQ(Error("[\"" + spend->GetHash().ToString() + "\", 0, \"" + TaggedHash(9).ToHex() + "\"]"), "-5: Block hash not found");
    EXPECT_EQ(RPCErrorText([&] { CallWith(&getrawtransaction, Params(Args(spend, "0"))); }), "-32603: Node context not found");
}

TEST_F(RawTransactionLookups, PoolTransactionCarriesNoBlockContext)
{
    // Verbosity 0 answers with the bare hex string, not with an object.
    EXPECT_EQ(Call(Args(pooled, "0")).GetStr(), EncodeHexTransaction(*pooled));
    const std::vector<std::string> keys{"txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout", "hex"};
    // True counts as verbosity 1. At 2 a pool transaction still gets no fee and no prevout,
    // because it has no block whose undo data could supply them.
    for (const std::string verbosity : {"1", "2", "true"}) {
        const UniValue result{Call(Args(pooled, verbosity))};
        EXPECT_EQ(result.GetKeys(), keys) << verbosity;
        EXPECT_TRUE(result["vin"][0].FindValue("prevout").IsNull()) << verbosity;
    }
}

TEST_F(RawTransactionLookups, VerbosityTwoAddsFeeAndPrevoutFromTheUndoData)
{
    const UniValue one{Call(Args(spend, "1", main[3]))};
    const std::vector<std::string> one_keys{"in_active_chain", "txid", "hash", "version", "size", "vsize", "weight", "locktime",
                                            "vin", "vout", "hex", "blockhash", "confirmations", "time", "blocktime"};
    EXPECT_EQ(one.GetKeys(), one_keys);
    EXPECT_TRUE(one["in_active_chain"].GetBool());
    // The tip counts as one confirmation, so height 3 under a tip of 5 has 5 - 3 + 1 = 3.
    EXPECT_EQ(one["confirmations"].GetInt<int>(), 3);
    EXPECT_EQ(one["blocktime"].GetInt<int64_t>(), main[3]->nTime);

    const UniValue two{Call(Args(spend, "2", main[3]))};
    std::vector<std::string> two_keys{one_keys};
    // The object keeps its order of keys: the fee goes directly before hex, and the rest stays as
    // at verbosity 1.
    two_keys.insert(std::find(two_keys.begin(), two_keys.end(), "hex"), "fee");
    EXPECT_EQ(two.GetKeys(), two_keys);
    EXPECT_EQ(two["fee"].GetValStr(), "0.00001000");
    // These values can come only from the undo data, as there is no transaction that created the
    // coin: height 1 and 100,000 zlettins, which is 0.00100000.
    const UniValue& prevout{two["vin"][0]["prevout"]};
    EXPECT_EQ(prevout.GetKeys(), (std::vector<std::string>{"generated", "height", "value", "scriptPubKey"}));
    EXPECT_FALSE(prevout["generated"].GetBool());
    EXPECT_EQ(prevout["height"].GetInt<int>(), 1);
    EXPECT_EQ(prevout["value"].GetValStr(), "0.00100000");
    // Numbers above 2 are not refused and answer exactly as 2.
    for (const std::string verbosity : {"3", "1000"}) EXPECT_EQ(Call(Args(spend, verbosity, main[3])).Write(), two.Write()) << verbosity;

    // A coinbase has no undo record: verbosity 2 answers as 1.
    CBlock block;
    ASSERT_TRUE(chain.chainman().m_blockman.ReadBlock(block, *main[3]));
    EXPECT_EQ(Call(Args(block.vtx[0], "2", main[3])).Write(), Call(Args(block.vtx[0], "1", main[3])).Write());
}

TEST_F(RawTransactionLookups, StoredBlockWithoutUndoAnswersAsVerbosityOne)
{
    const UniValue one{Call(Args(stale_spend, "1", branch))};
    // A block off the active chain reports 0 confirmations and leaves out both times, though its
    // hash is known and its data can be read.
    EXPECT_FALSE(one["in_active_chain"].GetBool());
    EXPECT_EQ(one["confirmations"].GetInt<int>(), 0);
    EXPECT_TRUE(one.FindValue("time").IsNull());
    EXPECT_TRUE(one.FindValue("blocktime").IsNull());
    // Without the undo bit, verbosity 2 falls back quietly to the answer of verbosity 1.
    EXPECT_EQ(Call(Args(stale_spend, "2", branch)).Write(), one.Write());
    // Undo data without block data reads nothing either.
    {
        std::lock_guard lock{cs_main};
        // Only the bit is set and nothing is written, so the same request now expects undo data
        // that can't be found and has to fail instead of falling back.
        branch->nStatus |= BLOCK_HAVE_UNDO;
    }
    EXPECT_EQ(Error(Args(stale_spend, "2", branch)),
              "-32603: Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.")
        << "with both bits set the undo data is expected";
    {
        std::lock_guard lock{cs_main};
        // Puts the entry back in line with what is stored.
        branch->nStatus &= ~uint32_t{BLOCK_HAVE_UNDO};
    }
}

TEST_F(RawTransactionLookups, TruncatedUndoFileIsAnInternalError)
{
    // Cuts the undo file two bytes into block 3's record. The entry still says that undo data
    // exists, so the failed read is an error, while the block files stay whole.
    std::filesystem::resize_file(chain.datadir() / "blocks" / "rev00000.dat", main[3]->nUndoPos + 2);
    EXPECT_EQ(Error(Args(spend, "2", main[3])),
              "-32603: Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
    EXPECT_EQ(Call(Args(spend, "1", main[3]))["confirmations"].GetInt<int>(), 3) << "verbosity 1 reads no undo data";
}

TEST_F(RawTransactionLookups, ShortUndoRecordIsTheContainersRangeError)
{
    // Block 3's undo data replaced by a record without entries: its spend at position 1 has none.
    {
        std::lock_guard lock{cs_main};
        // The entry must stop claiming undo data before another record can take the old one's
        // place.
        main[3]->nStatus &= ~uint32_t{BLOCK_HAVE_UNDO};
        BlockValidationState state;
        // This record is complete and reads back, unlike the cut one in the test above. The
        // failure therefore comes only when the spend's entry is looked up in it.
        ASSERT_TRUE(chain.chainman().m_blockman.WriteBlockUndo(CBlockUndo{}, state, *main[3])) << state.ToString();
    }
    // The table answers an exception of this kind with -1 and its text.
    EXPECT_THROW(Call(Args(spend, "2", main[3])), std::out_of_range);
    EXPECT_EQ(Call(Args(spend, "1", main[3]))["confirmations"].GetInt<int>(), 3);
}

// With block 3 at the start of its own file, reading an earlier block can't use up the one open
// that the filter below lets through.
class SpendingBlockAlone : public RawTransactionLookups
{
protected:
    SpendingBlockAlone() : RawTransactionLookups(/*spending_block_alone=*/true) {}
};

/** While it lives, the first open of the block file reads the file, every later one finds it empty. */
class OneReadBlockFile
{
public:
    // The filter sees every opened file but counts only the given one, so the undo file passes
    // untouched. The first matching open gets the real file (m_opens goes from 0 to 1); later ones
    // get an empty one. The lambda holds this, so the object has to stay where it was built.
    explicit OneReadBlockFile(const fs::path& file)
        : m_filter{[this, file](const fs::path& path, std::FILE* opened) {
              if (!SameFile(path, file)) return opened;
              return m_opens++ == 0 ? opened : EmptyInstead(opened);
          }}
    {
    }
    // Lets a test make sure that the block file was opened at all while the filter was in place.
    bool Served() const { return m_opens > 0; }

private:
    // Declared before m_filter because the filter uses it: it is ready before the filter is
    // installed and is destroyed after the filter is gone.
    std::atomic<int> m_opens{0};
    ScopedOpenedFileFilter m_filter;
};

TEST_F(SpendingBlockAlone, BlockUnreadableAfterTheUndoReadIsAnInternalError)
{
    // Lives outside the block so that the text can be compared after the filter has been removed.
    std::string error;
    {
        OneReadBlockFile once{chain.chainman().m_blockman.BlockFilePath(FlatFilePos{main[3]->nFile, 0})};
        // The lookup reads the block, the undo data is read from its own file, then the block again:
        // only that last read meets the empty file.
        error = Error(Args(spend, "2", main[3]));
        EXPECT_TRUE(once.Served());
    }
    // The text names block data, not undo data, which shows that the undo read had succeeded and
    // the second block read failed.
    EXPECT_EQ(error, "-32603: Block data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
    EXPECT_EQ(Call(Args(spend, "2", main[3]))["fee"].GetValStr(), "0.00001000") << "the file put back reads again";
}

// Calls the helper directly, since getrawtransaction turns an unknown block hash away with "Block
// hash not found" before it would get this far.
TEST_F(RawTransactionLookups, TransactionWithBlockInfoForAnUnknownBlockAddsOnlyTheHash)
{
    UniValue entry{UniValue::VOBJ};
    TransactionWithBlockInfoToJSON(*spend, TaggedHash(7), entry, chain.chainstate());
    EXPECT_EQ(entry["blockhash"].GetStr(), TaggedHash(7).ToHex());
    // The hash being the last key shows that no confirmations or times follow it.
    EXPECT_EQ(entry.GetKeys().back(), "blockhash");
}

} // namespace
