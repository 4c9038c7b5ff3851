// The memory-pool group: the checks that come before the node is consulted (ceilings, decoding,
// burns, package shape, lookup ids), then sendrawtransaction, testmempoolaccept, submitpackage and
// the inspection commands on a regtest chain state with a pool and a recording peer manager.
#include <rpc/mempool.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <policy/virtual_size.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/script.h>
#include <txmempool.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/mempool_accept.h>
#include <test/util/rpc_error.h>
#include <univalue.h>
#include <util/reachable_networks.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Scans the group's array and returns a reference into it, not a copy. An unknown name ends in a
// runtime_error that carries the name, so a misspelt command stops the test at once.
const CRPCCommand& Command(const std::string& name)
{
    for (const CRPCCommand& command : MempoolRPCCommands()) {
        if (command.name == name) return command;
    }
    throw std::runtime_error{"no command " + name};
}

/** Runs the group's entry as dispatch does. */
UniValue Call(const std::string& method, const std::string& params, const std::any& context)
{
    // A caller that passes `{}` as context hands the handler an empty std::any, which is how the
    // tests without a node are run.
    const CRPCCommand& command{Command(method)};
    JSONRPCRequest request;
    request.method = method;
    request.context = context;
    // Malformed JSON in a test's own text stops here, before the handler is entered, with the text
    // in the message.
    if (!request.params.Read(params)) throw std::runtime_error{"bad params " + params};
    UniValue result;
    // The handler is called directly, without the table or RunRPCCommand, so whatever it throws
    // reaches the caller untranslated. The answer comes back through `result`, which is lost if
    // the handler throws.
    command.handler(request, result, /*last_handler=*/true);
    return result;
}

/** "code: message" of a failure, or "ok". */
std::string Failure(const std::function<void()>& call)
{
    // Success is reworded to "ok", so expected values read either "ok" or the code and message of
    // the refusal.
    const std::string error{RPCErrorText(call)};
    return error == "no error" ? "ok" : error;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
// The ids and the serialized bytes belong to the immutable CTransaction, so a temporary one is
// built from the mutable form at each call.
std::string Hex(const CMutableTransaction& mtx) { return EncodeHexTransaction(CTransaction{mtx}); }
std::string HexArray(const std::vector<std::string>& hexes)
{
    std::string out{"["};
    // The comma depends on whether anything follows the opening bracket: at size 1 no element has
    // been written yet. Two hexes aa and bb give ["aa","bb"], and an empty vector gives [], which
    // the count checks rely on.
    for (const std::string& hex : hexes) out += (out.size() > 1 ? "," : "") + Quoted(hex);
    return out + "]";
}

// 63 zeros and a 1 make exactly 64 hex digits, so FromHex yields a value and the dereference
// holds. No test adds a coin under this id, so spending it counts as a missing input.
Txid UnknownTxid() { return Txid::FromUint256(*uint256::FromHex(std::string(63, '0') + "1")); }

// Each plain opcode takes one byte, so `count` is also the script's size in bytes; that is what
// the size limit cases build on.
CScript Repeated(opcodetype opcode, size_t count)
{
    CScript script;
    for (size_t i = 0; i < count; ++i) script << opcode;
    return script;
}

/** One spend of an unknown coin with one extra output of `value` paying `script`. */
CMutableTransaction WithOutput(const CScript& script, CAmount value)
{
    // The spend already has an output of 50,000 at index 0, and the output under test lands at
    // index 1. The first one passes the burn check in the cases below, so a burn refusal comes
    // from the added output.
    CMutableTransaction mtx{mempool_test::SpendAnyone({COutPoint{UnknownTxid(), 0}}, {50'000})};
    mtx.vout.emplace_back(value, script);
    return mtx;
}

// With an empty context this failure is the sign of success for the argument checks: the call
// passed them and went on to ask for the node.
constexpr const char* NO_CONTEXT{"-32603: Node context not found"};
constexpr const char* BURN_REFUSED{"-25: Unspendable output exceeds maximum configured by user (maxburnamount)"};

// Each script is run through both commands that take a burn ceiling, with the same expected
// answer. The cases come in pairs around a limit, so a check that is off by one unit or one byte
// fails one of the two.
TEST(MempoolCommandsWithoutNode, BurnsAreCaughtBeforeTheNodeIsAsked)
{
    const CScript op_return{CScript() << OP_RETURN << std::vector<unsigned char>(20, 0x01)};
    // 0xba is one above OP_NOP10, which is 0xb9 and the highest opcode with a defined meaning in
    // legacy script.
    const CScript above_nop10{CScript() << OP_TRUE << static_cast<opcodetype>(0xba)};
    // One byte over the 520-byte limit for a pushed element, so the script could not be executed
    // and its value would be lost.
    const CScript long_push{CScript() << std::vector<unsigned char>(521, 0x02)};
    // Exactly at the 10,000-byte script limit and so still spendable; the next script is one byte
    // over and counts as a burn.
    const CScript spendable_long{Repeated(OP_TRUE, 10'000)};
    const CScript too_long{Repeated(OP_TRUE, 10'001)};
    const struct {
        const char* name;
        CScript script;
        CAmount value;
        // A nullptr leaves the argument out, and the default ceiling of 0 applies: an output of 0
        // passes, since it is not above 0, and an output of 1 is refused. The text 0.00000001 is
        // one smallest unit, so 1 passes and 2 is refused.
        const char* max_burn;
        const char* expected;
    } cases[]{
        {"OP_RETURN of 0", op_return, 0, nullptr, NO_CONTEXT},
        {"OP_RETURN of 1", op_return, 1, nullptr, BURN_REFUSED},
        {"OP_RETURN at the ceiling", op_return, 1, "0.00000001", NO_CONTEXT},
        {"OP_RETURN above the ceiling", op_return, 2, "0.00000001", BURN_REFUSED},
        {"opcode above OP_NOP10", above_nop10, 1, nullptr, BURN_REFUSED},
        {"push over 520 bytes", long_push, 1, nullptr, BURN_REFUSED},
        {"10,000-byte script", spendable_long, 1, nullptr, NO_CONTEXT},
        {"10,001-byte script", too_long, 1, nullptr, BURN_REFUSED},
        {"empty script", CScript{}, 1, nullptr, NO_CONTEXT},
    };
    for (const auto& c : cases) {
        const std::string hex{Hex(WithOutput(c.script, c.value))};
        // The burn ceiling is the third argument, so the call text puts a null in the fee rate's
        // place before it, which leaves that at its default.
        const std::string burn{c.max_burn ? std::string{",\""} + c.max_burn + "\"" : ""};
        EXPECT_EQ(Failure([&] { Call("sendrawtransaction", "[" + Quoted(hex) + ",null" + burn + "]", {}); }), c.expected) << c.name;
        // A package of one skips the topology test, so it reaches the node lookups alike.
        EXPECT_EQ(Failure([&] { Call("submitpackage", "[" + HexArray({hex}) + ",null" + burn + "]", {}); }), c.expected) << c.name;
    }
}

// Every call runs with an empty context, so a row shows which check speaks first. A row whose
// input breaks two rules fixes their order; one that ends in NO_CONTEXT shows that its arguments
// were accepted.
TEST(MempoolCommandsWithoutNode, ArgumentsInTheirOrder)
{
    // The output of value 0 with an empty script is not a burn, so this transaction passes every
    // argument check and serves as the neutral element of the rows.
    const std::string good{Hex(WithOutput(CScript{}, 0))};
    // A bare OP_RETURN with a value of 1 is over the default burn ceiling of 0.
    const std::string burning{Hex(WithOutput(CScript() << OP_RETURN, 1))};
    // A whole transaction followed by one spare byte: the decoder has to refuse input that it does
    // not use up.
    const std::string trailing{good + "00"};
    // One more than the limit of 25. The row with 25 copies reaches the node lookup, so
    // testmempoolaccept does not object to the repeated transaction before that.
    const std::vector<std::string> twenty_six(26, good);
    const struct {
        const char* method;
        std::string params;
        std::string expected;
    } cases[]{
        {"sendrawtransaction", "[\"zz\"]", "-22: TX decode failed. Make sure the tx has at least one input."},
        {"sendrawtransaction", "[" + Quoted(trailing) + "]", "-22: TX decode failed. Make sure the tx has at least one input."},
        // The burn ceiling is read before the transaction.
        {"sendrawtransaction", "[\"zz\",null,-1]", "-3: Amount out of range"},
        {"sendrawtransaction", "[" + Quoted(good) + ",\"1\"]", "-8: Fee rates larger than or equal to 1ZLT/kvB are not accepted"},
        {"sendrawtransaction", "[" + Quoted(good) + ",1.0]", "-8: Fee rates larger than or equal to 1ZLT/kvB are not accepted"},
        {"sendrawtransaction", "[" + Quoted(good) + ",0.99999999]", NO_CONTEXT},
        {"sendrawtransaction", "[" + Quoted(good) + ",\"0.123456789\"]", "-3: Invalid amount"},
        {"sendrawtransaction", "[" + Quoted(good) + ",0]", NO_CONTEXT},
        {"testmempoolaccept", "[[]]", "-8: Array must contain between 1 and 25 transactions."},
        {"testmempoolaccept", "[" + HexArray(twenty_six) + "]", "-8: Array must contain between 1 and 25 transactions."},
        {"testmempoolaccept", "[" + HexArray(std::vector<std::string>(25, good)) + "]", NO_CONTEXT},
        {"testmempoolaccept", "[" + HexArray({good, "zz"}) + "]", "-22: TX decode failed: zz Make sure the tx has at least one input."},
        {"testmempoolaccept", "[" + HexArray({good}) + ",1]", "-8: Fee rates larger than or equal to 1ZLT/kvB are not accepted"},
        {"submitpackage", "[[]]", "-8: Array must contain between 1 and 25 transactions."},
        {"submitpackage", "[" + HexArray(twenty_six) + "]", "-8: Array must contain between 1 and 25 transactions."},
        {"submitpackage", "[" + HexArray({good}) + ",\"1\"]", "-8: Fee rates larger than or equal to 1ZLT/kvB are not accepted"},
        {"submitpackage", "[" + HexArray({good}) + ",null,-1]", "-3: Amount out of range"},
        {"submitpackage", "[" + HexArray({good, trailing}) + "]", "-22: TX decode failed: " + trailing + " Make sure the tx has at least one input."},
        // The first element's burn test runs before the second is decoded.
        {"submitpackage", "[" + HexArray({burning, "zz"}) + "]", BURN_REFUSED},
        // Two unrelated transactions: the topology is judged before the node lookups.
        {"submitpackage", "[" + HexArray({good, Hex(WithOutput(CScript{}, 1))}) + "]",
         "-25: package topology disallowed. not child-with-parents or parents depend on each other."},
    };
    // The parameters are cut to 80 characters in the failure message, because a row may hold 26
    // transactions in hex.
    for (const auto& c : cases) EXPECT_EQ(Failure([&] { Call(c.method, c.params, {}); }), c.expected) << c.method << " " << c.params.substr(0, 80);
}

TEST(MempoolCommandsWithoutNode, DefaultsAndRows)
{
    // 10,000,000 smallest units per kvB are 0.10 of a coin, the same default that the help text is
    // searched for below.
    EXPECT_EQ(DEFAULT_RAW_TX_FEE_RATE_CEILING.GetFeePerK(), 10'000'000);
    std::vector<std::string> rows;
    for (const CRPCCommand& command : MempoolRPCCommands()) rows.push_back(command.category + " " + command.name);
    // The rows are compared in the order of the array, category included, so moving or
    // recategorising a command shows up here.
    EXPECT_EQ(rows, (std::vector<std::string>{"rawtransactions sendrawtransaction", "rawtransactions getprivatebroadcastinfo",
                                              "rawtransactions abortprivatebroadcast", "rawtransactions testmempoolaccept",
                                              "blockchain getmempoolancestors", "blockchain getmempooldescendants",
                                              "blockchain getmempoolentry", "blockchain getmempoolcluster",
                                              "blockchain gettxspendingprevout", "blockchain getmempoolinfo",
                                              "hidden getmempoolfeeratediagram", "blockchain getrawmempool", "blockchain importmempool",
                                              "blockchain savemempool", "hidden getorphantxs", "rawtransactions submitpackage"}));
    CRPCTable table;
    RegisterMempoolCommands(table);
    // The table lists names alphabetically. Besides the group's 16 commands it holds getrpcinfo,
    // help, stop and uptime, which RegisterMempoolCommands does not add: a new CRPCTable has them
    // already.
    EXPECT_EQ(table.commandNames(),
              (std::vector<std::string>{"abortprivatebroadcast", "getmempoolancestors", "getmempoolcluster", "getmempooldescendants",
                                        "getmempoolentry", "getmempoolfeeratediagram", "getmempoolinfo", "getorphantxs",
                                        "getprivatebroadcastinfo", "getrawmempool", "getrpcinfo", "gettxspendingprevout", "help",
                                        "importmempool", "savemempool", "sendrawtransaction", "stop", "submitpackage",
                                        "testmempoolaccept", "uptime"}));
    // Command() hands out references into this array, so they stay good from one call to the next
    // only if the array is not rebuilt.
    EXPECT_EQ(MempoolRPCCommands().data(), MempoolRPCCommands().data()) << "one array, built once";
    std::string help;
    try {
        // Leaving out the required transaction makes the handler throw its help page. If it threw
        // nothing, `help` would stay empty and both searches below would fail.
        Call("sendrawtransaction", "[]", {});
    } catch (const HelpResult& e) {
        help = e.what();
    }
    for (const char* text : {"default=\"0.10\"", "default=\"0.00\""}) {
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    }
}

// The malformed ids are sent with an empty context and still get an error about the id, which
// proves that the id is parsed before node and pool are looked up. The well-formed id then gets as
// far as the missing pool.
TEST(MempoolCommandsWithoutNode, LookupIdsAreJudgedBeforeThePool)
{
    // A context with a node but no pool set, which gives a different error from having no context
    // at all.
    LentNodeContext no_pool;
    // The right length with the wrong characters, so it passes the length check and is stopped by
    // the hexadecimal check.
    const std::string bad(64, 'z');
    const std::string absent(64, '1');
    for (const std::string method : {"getmempoolentry", "getmempoolancestors", "getmempooldescendants", "getmempoolcluster"}) {
        EXPECT_EQ(Failure([&] { Call(method, R"(["abc"])", {}); }), "-8: txid must be of length 64 (not 3, for 'abc')") << method;
        EXPECT_EQ(Failure([&] { Call(method, "[" + Quoted(bad) + "]", {}); }), "-8: txid must be hexadecimal string (not '" + bad + "')") << method;
        EXPECT_EQ(Failure([&] { Call(method, "[" + Quoted(absent) + "]", &no_pool.node); }), "-33: Mempool disabled or instance not found") << method;
    }
    for (const std::string params : {"[]", "[true]", "[false, true]"}) {
        EXPECT_EQ(Failure([&] { Call("getrawmempool", params, &no_pool.node); }), "-33: Mempool disabled or instance not found") << params;
    }
    EXPECT_EQ(Failure([&] { Call("getmempoolinfo", "[]", &no_pool.node); }), "-33: Mempool disabled or instance not found");
}

// The renderer is called on a bare pool, without the command or a chain. An unset limit has to
// appear as the number 0 and not as a missing key, so the count of 16 keys is the same in both
// rounds.
TEST(MempoolInfoRenderer, UnsetDataCarrierLimitShowsZero)
{
    for (const std::optional<uint32_t> limit : {std::optional<uint32_t>{}, std::optional<uint32_t>{83}}) {
        kernel::MemPoolOptions opts;
        opts.max_datacarrier_bytes = limit;
        bilingual_str error;
        const CTxMemPool pool{opts, error};
        const UniValue info{MempoolInfoToUniValue(pool)};
        EXPECT_EQ(info["maxdatacarriersize"].GetInt<int64_t>(), limit.value_or(0));
        EXPECT_EQ(info.GetKeys().size(), 16u);
    }
}

// Ties a regtest chain with a pool to a node context, so that a test can issue a command and then
// look at the pool and at the recorded announcements. `ctx` is handed objects that `accept` and
// `peers` own; it is declared last so that it is destroyed first.
class MempoolCommands : public ::testing::Test
{
protected:
    mempool_test::AcceptChain accept;
    RecordingPeerManager peers;
    LentNodeContext ctx;

    MempoolCommands()
    {
        ctx.Chainman(accept.chain.chainman()).Mempool(*accept.pool);
        ctx.Peerman(&peers);
    }
    // globalArgs belongs to the whole process, so the option is reset after each test; otherwise
    // private broadcast would stay on for later tests.
    ~MempoolCommands() override { globalArgs.ForceSetOption("-privatebroadcast", "0"); }

    // The std::any holds a pointer to the node and not a copy, so a change such as
    // ctx.Peerman(nullptr) is seen by the next command.
    std::any Context() { return &ctx.node; }
    UniValue Run(const std::string& method, const std::string& params) { return Call(method, params, Context()); }
    std::string Fails(const std::string& method, const std::string& params)
    {
        return Failure([&] { Run(method, params); });
    }

    /** Pays `fee` from a fresh coin of 100,000 to `outputs` outputs. */
    CMutableTransaction Spend(CAmount fee = 1000, int outputs = 1)
    {
        // Integer division leaves a remainder, which goes to the first output so that the outputs
        // sum to exactly 100,000 - fee. With a fee of 1,001 and 2 outputs, 98,999 is split into
        // 49,499 each, and the leftover 1 makes the first 49,500. `outputs` must be at least 1.
        std::vector<CAmount> values(outputs, (100'000 - fee) / outputs);
        values[0] += (100'000 - fee) % outputs;
        // Each call adds its own coin, so two spends made here do not conflict with each other.
        return mempool_test::SpendAnyone({accept.AddCoin(100'000)}, values);
    }
    /** Spends output `index` of each parent, paying `fee` in total. */
    static CMutableTransaction Child(const std::vector<CMutableTransaction>& parents, CAmount fee, uint32_t index = 0)
    {
        std::vector<COutPoint> inputs;
        CAmount total{0};
        for (const CMutableTransaction& parent : parents) {
            inputs.emplace_back(parent.GetHash(), index);
            total += parent.vout[index].nValue;
        }
        return mempool_test::SpendAnyone(inputs, {total - fee});
    }
    // Looks up by txid, which does not cover the witness: a variant with another witness counts as
    // pooled too.
    bool Pooled(const CMutableTransaction& mtx) const { return accept.pool->exists(mtx.GetHash()); }
    // Goes straight to acceptance and past the RPC layer, so nothing is announced to `peers`. A
    // failed ASSERT in a helper returns from the helper alone; the test that called it goes on.
    void Pool(const CMutableTransaction& mtx)
    {
        ASSERT_EQ(accept.Accept(MakeTransactionRef(mtx)).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    }
};

TEST_F(MempoolCommands, SendRawTransactionPoolsAnnouncesAndRepeats)
{
    const CMutableTransaction mtx{Spend()};
    const std::string txid{mtx.GetHash().ToString()};
    EXPECT_EQ(Run("sendrawtransaction", "[" + Quoted(Hex(mtx)) + "]").GetStr(), txid);
    EXPECT_TRUE(Pooled(mtx));
    // The txid joins the unbroadcast set when it is sent, which marks it as not yet known to have
    // reached a peer.
    EXPECT_TRUE(accept.pool->UnbroadcastTxids().contains(mtx.GetHash()));
    // Again: no second acceptance, a fresh announcement.
    EXPECT_EQ(Run("sendrawtransaction", "[" + Quoted(Hex(mtx)) + "]").GetStr(), txid);
    EXPECT_EQ(accept.pool->size(), 1u);

    // Another witness, same txid: the pool's copy is what peers hear of.
    CMutableTransaction variant{mtx};
    // An extra element at the front of the witness stack changes the wtxid and leaves the txid
    // alone, because the txid is computed without witness data.
    variant.vin[0].scriptWitness.stack.insert(variant.vin[0].scriptWitness.stack.begin(), std::vector<unsigned char>{0x01});
    ASSERT_NE(CTransaction{variant}.GetWitnessHash(), CTransaction{mtx}.GetWitnessHash());
    EXPECT_EQ(Run("sendrawtransaction", "[" + Quoted(Hex(variant)) + "]").GetStr(), txid);
    const Wtxid pooled_wtxid{CTransaction{mtx}.GetWitnessHash()};
    // Three calls make three announcements, and the third carries the wtxid of the pooled copy
    // although the variant was submitted.
    EXPECT_EQ(peers.Relayed(), (std::vector<std::pair<Txid, Wtxid>>(3, {mtx.GetHash(), pooled_wtxid})));
    EXPECT_TRUE(peers.Private().empty());
}

// The normal route does without a peer manager: the transaction is pooled and stays in the
// unbroadcast set. The private route has nowhere else to put it, so it has to refuse and leave the
// pool as it was.
TEST_F(MempoolCommands, SendRawTransactionWithoutPeerManager)
{
    ctx.Peerman(nullptr);
    const CMutableTransaction mtx{Spend()};
    EXPECT_EQ(Run("sendrawtransaction", "[" + Quoted(Hex(mtx)) + "]").GetStr(), mtx.GetHash().ToString());
    EXPECT_TRUE(Pooled(mtx));
    EXPECT_TRUE(accept.pool->UnbroadcastTxids().contains(mtx.GetHash()));

    globalArgs.ForceSetOption("-privatebroadcast", "1");
    const CMutableTransaction kept{Spend()};
    EXPECT_EQ(Fails("sendrawtransaction", "[" + Quoted(Hex(kept)) + "]"), "-31: Error: Peer-to-peer functionality missing or disabled");
    EXPECT_FALSE(Pooled(kept));
    EXPECT_EQ(accept.pool->size(), 1u);
}

TEST_F(MempoolCommands, PrivateBroadcastQueuesWithoutPooling)
{
    globalArgs.ForceSetOption("-privatebroadcast", "1");
    const CMutableTransaction mtx{Spend()};
    EXPECT_EQ(Run("sendrawtransaction", "[" + Quoted(Hex(mtx)) + "]").GetStr(), mtx.GetHash().ToString());
    // The caller gets the txid as usual, but the transaction has gone to the private queue and not
    // to the pool.
    EXPECT_FALSE(Pooled(mtx));
    ASSERT_EQ(peers.Private().size(), 1u);
    EXPECT_EQ(peers.Private()[0]->GetWitnessHash(), CTransaction{mtx}.GetWitnessHash());

    // Already pooled: queued without a fee check, though its fee is far above this ceiling.
    const CMutableTransaction pooled{Spend(50'000)};
    Pool(pooled);
    EXPECT_EQ(Run("sendrawtransaction", "[" + Quoted(Hex(pooled)) + ",0.00000001]").GetStr(), pooled.GetHash().ToString());
    EXPECT_EQ(peers.Private().size(), 2u);
    // Not pooled and over the ceiling: refused after the test acceptance.
    EXPECT_EQ(Fails("sendrawtransaction", "[" + Quoted(Hex(Spend(50'000))) + ",0.00000001]"),
              "-25: Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    EXPECT_EQ(peers.Private().size(), 2u);
    EXPECT_TRUE(peers.Relayed().empty());

    // The set of reachable networks is shared by the process. The answer is stored first, the
    // networks are put back, and then the text is compared, so the expectations run with the set
    // restored.
    g_reachable_networks.Remove(NET_ONION);
    g_reachable_networks.Remove(NET_I2P);
    const std::string refused{Fails("sendrawtransaction", "[" + Quoted(Hex(Spend())) + "]")};
    g_reachable_networks.Add(NET_ONION);
    g_reachable_networks.Add(NET_I2P);
    EXPECT_EQ(refused,
              "-1: -privatebroadcast is enabled, but none of the Tor or I2P networks is reachable. Maybe the location of the Tor proxy couldn't be "
              "retrieved from the Tor daemon at startup. Check whether the Tor daemon is running and that -torcontrol, -torpassword and "
              "-i2psam are configured properly.");
    // Neither the fee refusal nor the network refusal added to the queue, and the pool holds just
    // the transaction that was put there directly.
    EXPECT_EQ(peers.Private().size(), 2u);
    EXPECT_EQ(accept.pool->size(), 1u);
}

TEST_F(MempoolCommands, TestMempoolAcceptSingleResults)
{
    const CMutableTransaction valid{Spend()};
    const UniValue answer{Run("testmempoolaccept", "[" + HexArray({Hex(valid)}) + "]")};
    ASSERT_EQ(answer.Size(), 1u);
    const UniValue& result{answer[0]};
    const std::string wtxid{CTransaction{valid}.GetWitnessHash().ToString()};
    // Zeros for the sigop arguments give the size from weight alone, which is what the command
    // should report for this plain spend.
    const int64_t vsize{TransactionVirtualSize(CTransaction{valid}, 0, 0)};
    // The whole object is compared as text, so the order of the keys and the eight decimals of the
    // amounts are fixed along with the values.
    EXPECT_EQ(result.Write(), "{\"txid\":\"" + valid.GetHash().ToString() + "\",\"wtxid\":\"" + wtxid + "\",\"allowed\":true,\"vsize\":" +
                                  std::to_string(vsize) + ",\"fees\":{\"base\":0.00001000,\"effective-feerate\":" +
                                  AmountToUniValue(CFeeRate{1000, static_cast<int32_t>(vsize)}.GetFeePerK()).Write() +
                                  ",\"effective-includes\":[\"" + wtxid + "\"]}}");
    // A test acceptance has to leave the pool unchanged, even when the answer is "allowed".
    EXPECT_EQ(accept.pool->size(), 0u);

    const CMutableTransaction orphan{mempool_test::SpendAnyone({COutPoint{UnknownTxid(), 0}}, {1000})};
    // Missing inputs give a reason without "reject-details"; comparing the full text shows that
    // the key is absent.
    EXPECT_EQ(Run("testmempoolaccept", "[" + HexArray({Hex(orphan)}) + "]")[0].Write(),
              "{\"txid\":\"" + orphan.GetHash().ToString() + "\",\"wtxid\":\"" + CTransaction{orphan}.GetWitnessHash().ToString() +
                  "\",\"allowed\":false,\"reject-reason\":\"missing-inputs\"}");

    Pool(valid);
    const UniValue pooled{Run("testmempoolaccept", "[" + HexArray({Hex(valid)}) + "]")[0]};
    EXPECT_EQ(pooled["allowed"].Write(), "false");
    EXPECT_EQ(pooled["reject-reason"].GetStr(), "txn-already-in-mempool");
    EXPECT_TRUE(pooled["reject-details"].GetStr().starts_with("txn-already-in-mempool")) << pooled.Write();

    // A base fee one zlettin above the ceiling's fee; "maxfeerate" 0 never refuses it.
    const CMutableTransaction costly{Spend(vsize + 1)};
    EXPECT_EQ(Run("testmempoolaccept", "[" + HexArray({Hex(costly)}) + ",0.00001]")[0]["reject-reason"].GetStr(), "max-fee-exceeded");
    EXPECT_EQ(Run("testmempoolaccept", "[" + HexArray({Hex(costly)}) + ",0]")[0]["allowed"].Write(), "true");
    const CMutableTransaction at_ceiling{Spend(vsize)};
    EXPECT_EQ(Run("testmempoolaccept", "[" + HexArray({Hex(at_ceiling)}) + ",0.00001]")[0]["allowed"].Write(), "true");
}

TEST_F(MempoolCommands, TestMempoolAcceptEffectiveFeeRateIsRoundedDown)
{
    // Pads a data output until the spend is 141 vB; 1,000 over 141 vB is 7,092.19 per kvB.
    CMutableTransaction mtx{Spend(1000)};
    // The data output has a value of 0, so the fee stays at 1,000 while the size grows.
    mtx.vout.emplace_back(0, CScript() << OP_RETURN);
    // One more data byte adds one vbyte, since output bytes carry no witness discount.
    for (size_t data{1}; TransactionVirtualSize(CTransaction{mtx}, 0, 0) < 141; ++data) {
        mtx.vout.back().scriptPubKey = CScript() << OP_RETURN << std::vector<unsigned char>(data, 0x11);
    }
    // A longer push prefix can add a second byte in one step and jump past 141, so the size is
    // confirmed before the rate that depends on it is checked.
    ASSERT_EQ(TransactionVirtualSize(CTransaction{mtx}, 0, 0), 141);
    const UniValue result{Run("testmempoolaccept", "[" + HexArray({Hex(mtx)}) + "]")[0]};
    EXPECT_EQ(result["vsize"].Write(), "141");
    // 1,000 * 1,000 / 141 is 7,092.19; the fraction is dropped, leaving 7,092 units or 0.00007092.
    EXPECT_EQ(result["fees"]["effective-feerate"].Write(), "0.00007092");
}

TEST_F(MempoolCommands, TestMempoolAcceptPackages)
{
    const CMutableTransaction parent{Spend(50'000)};
    const CMutableTransaction child{Child({parent}, 1000)};
    // The parent goes over the ceiling: the child is not judged against it.
    const UniValue stopped{Run("testmempoolaccept", "[" + HexArray({Hex(parent), Hex(child)}) + ",0.0001]")};
    EXPECT_EQ(stopped[0]["reject-reason"].GetStr(), "max-fee-exceeded");
    EXPECT_EQ(stopped[1].Write(),
              "{\"txid\":\"" + child.GetHash().ToString() + "\",\"wtxid\":\"" + CTransaction{child}.GetWitnessHash().ToString() + "\"}");

    // A ceiling of 0 switches the limit off, and the same package passes as a whole.
    const UniValue both{Run("testmempoolaccept", "[" + HexArray({Hex(parent), Hex(child)}) + ",0]")};
    EXPECT_EQ(both[0]["allowed"].Write(), "true");
    EXPECT_EQ(both[1]["allowed"].Write(), "true");

    // With the child ahead of its parent the package itself is at fault, so each entry carries the
    // package error and none has a verdict of its own.
    const UniValue unsorted{Run("testmempoolaccept", "[" + HexArray({Hex(child), Hex(parent)}) + "]")};
    ASSERT_EQ(unsorted.Size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(unsorted[i]["package-error"].GetStr(), "package-not-sorted") << unsorted.Write();
        EXPECT_TRUE(unsorted[i]["allowed"].IsNull()) << unsorted.Write();
    }
    EXPECT_EQ(accept.pool->size(), 0u);
}

// The parent pays nothing and the child pays 20,000, so the two have to be weighed together. The
// test then sends the child alone to see how a transaction that is already pooled is reported.
TEST_F(MempoolCommands, SubmitPackageChildPaysForItsParent)
{
    const CMutableTransaction parent{Spend(0)};
    const CMutableTransaction child{Child({parent}, 20'000)};
    const UniValue answer{Run("submitpackage", "[" + HexArray({Hex(parent), Hex(child)}) + "]")};
    EXPECT_EQ(answer["package_msg"].GetStr(), "success");
    EXPECT_TRUE(Pooled(parent));
    EXPECT_TRUE(Pooled(child));
    const std::string parent_wtxid{CTransaction{parent}.GetWitnessHash().ToString()};
    const std::string child_wtxid{CTransaction{child}.GetWitnessHash().ToString()};
    for (const std::string& wtxid : {parent_wtxid, child_wtxid}) {
        const UniValue& entry{answer["tx-results"][wtxid]};
        ASSERT_TRUE(entry.IsObject()) << answer.Write();
        EXPECT_TRUE(entry["vsize"].IsNum());
        EXPECT_TRUE(entry["fees"]["base"].IsNum());
        EXPECT_TRUE(entry["fees"]["effective-feerate"].IsNum());
        const UniValue& includes{entry["fees"]["effective-includes"]};
        // Both entries name both wtxids, parent first, which shows that one fee rate was worked
        // out over the pair.
        EXPECT_EQ(includes.Write(), "[\"" + parent_wtxid + "\",\"" + child_wtxid + "\"]") << answer.Write();
    }
    // With nothing replaced the key is still present, as an empty array.
    EXPECT_EQ(answer["replaced-transactions"].Write(), "[]");
    EXPECT_EQ(peers.Relayed().size(), 2u);

    // Submitted again alone: in the pool already, announced again, only the base fee.
    const UniValue again{Run("submitpackage", "[" + HexArray({Hex(child)}) + "]")};
    EXPECT_EQ(again["package_msg"].GetStr(), "success");
    const UniValue& entry{again["tx-results"][child_wtxid]};
    // No acceptance took place this time, so there is no effective rate to report; 20,000 units
    // are the child's own fee.
    EXPECT_EQ(entry["fees"].Write(), "{\"base\":0.00020000}");
    const std::vector<std::string>& keys{entry.GetKeys()};
    EXPECT_EQ(keys, (std::vector<std::string>{"txid", "vsize", "fees"}));
    EXPECT_EQ(peers.Relayed().size(), 3u);
}

TEST_F(MempoolCommands, SubmitPackagePerTransactionOutcomes)
{
    // A child over the ceiling is refused in its own entry, not as a call failure.
    const CMutableTransaction parent{Spend(1000)};
    const CMutableTransaction costly_child{Child({parent}, 50'000)};
    // The ceiling is 20,000 units per kvB. The parent's fee of 1,000 is under it and the child's
    // 50,000 is over it, so one call yields an accepted entry and a refused one.
    const UniValue capped{Run("submitpackage", "[" + HexArray({Hex(parent), Hex(costly_child)}) + ",0.0002]")};
    const UniValue& child_entry{capped["tx-results"][CTransaction{costly_child}.GetWitnessHash().ToString()]};
    EXPECT_TRUE(child_entry["error"].GetStr().starts_with("max feerate exceeded")) << capped.Write();
    EXPECT_TRUE(child_entry["vsize"].IsNull());
    EXPECT_TRUE(capped["tx-results"][CTransaction{parent}.GetWitnessHash().ToString()]["vsize"].IsNum()) << capped.Write();
    // A refused child does not undo the parent: what was accepted stays in the pool.
    EXPECT_TRUE(Pooled(parent));
    EXPECT_FALSE(Pooled(costly_child));

    // Same txid, another witness in the pool.
    CMutableTransaction variant{parent};
    variant.vin[0].scriptWitness.stack.insert(variant.vin[0].scriptWitness.stack.begin(), std::vector<unsigned char>{0x01});
    const UniValue other{Run("submitpackage", "[" + HexArray({Hex(variant)}) + "]")};
    // The entry sits under the submitted wtxid and points to the pooled one through "other-wtxid";
    // it carries neither size nor fees.
    EXPECT_EQ(other["tx-results"][CTransaction{variant}.GetWitnessHash().ToString()].Write(),
              "{\"txid\":\"" + parent.GetHash().ToString() + "\",\"other-wtxid\":\"" + CTransaction{parent}.GetWitnessHash().ToString() + "\"}");
}

TEST_F(MempoolCommands, SubmitPackagePolicyFailureStillAnnouncesPooledMembers)
{
    // A duplicate passes the shape test but not package validation; the pooled parent is announced.
    const CMutableTransaction parent{Spend(1000)};
    Pool(parent);
    const CMutableTransaction child{Child({parent}, 1000)};
    const UniValue answer{Run("submitpackage", "[" + HexArray({Hex(parent), Hex(parent), Hex(child)}) + "]")};
    EXPECT_EQ(answer["package_msg"].GetStr(), "package-contains-duplicates");
    // Results are keyed by wtxid, so the three array elements give two entries, the repeated
    // parent sharing one.
    EXPECT_EQ(answer["tx-results"].Size(), 2u) << answer.Write();
    for (const CMutableTransaction* mtx : {&parent, &child}) {
        EXPECT_EQ(answer["tx-results"][CTransaction{*mtx}.GetWitnessHash().ToString()].Write(),
                  "{\"txid\":\"" + mtx->GetHash().ToString() + "\",\"error\":\"package-not-validated\"}");
    }
    EXPECT_FALSE(Pooled(child));
    // Announced once per array element found in the pool.
    EXPECT_EQ(peers.Relayed(), (std::vector<std::pair<Txid, Wtxid>>(2, {parent.GetHash(), CTransaction{parent}.GetWitnessHash()})));
}

TEST_F(MempoolCommands, SubmitPackageAnnouncementFailureNamesTheCount)
{
    const CMutableTransaction first{Spend(1000)};
    // Two outputs are needed: the child spends output 0, and output 1 is left over to be entered
    // as a coin.
    const CMutableTransaction confirmed{Spend(1000, 2)};
    Pool(confirmed);
    {
        // Its second output already a coin: publishing it reports the outputs as confirmed.
        std::lock_guard lock{cs_main};
        accept.CoinsTip().InsertCoin(COutPoint{confirmed.GetHash(), 1}, Coin{confirmed.vout[1], 4, false}, false);
    }
    const CMutableTransaction child{Child({first, confirmed}, 2000)};
    // `first` is announced, then `confirmed` fails, so the count is 1. The two spaces after the
    // colon surround a detail text that is empty in this case.
    EXPECT_EQ(Fails("submitpackage", "[" + HexArray({Hex(first), Hex(confirmed), Hex(child)}) + "]"),
              "-27: transaction broadcast failed:  (1 transactions were broadcast successfully)");
    // The call fails as a whole, yet the acceptance before it stands: a caller must not read this
    // error as "nothing was pooled".
    EXPECT_TRUE(Pooled(first));
    EXPECT_EQ(peers.Relayed().size(), 1u);
}

TEST_F(MempoolCommands, SubmitPackageListsReplacedTransactionsInStoredByteOrder)
{
    const COutPoint coin_a{accept.AddCoin(100'000)};
    const COutPoint coin_b{accept.AddCoin(100'000)};
    const CMutableTransaction pooled_a{mempool_test::SpendAnyone({coin_a}, {99'000})};
    const CMutableTransaction pooled_b{mempool_test::SpendAnyone({coin_b}, {99'000})};
    Pool(pooled_a);
    Pool(pooled_b);
    // Each parent spends the same coin as a pooled transaction but pays 10,000 where the pooled
    // one pays 1,000, so it can take its place.
    const CMutableTransaction parent_a{mempool_test::SpendAnyone({coin_a}, {90'000})};
    const CMutableTransaction parent_b{mempool_test::SpendAnyone({coin_b}, {90'000})};
    const CMutableTransaction child{Child({parent_a, parent_b}, 10'000)};
    const UniValue answer{Run("submitpackage", "[" + HexArray({Hex(parent_a), Hex(parent_b), Hex(child)}) + "]")};
    EXPECT_EQ(answer["package_msg"].GetStr(), "success") << answer.Write();
    std::vector<Txid> replaced{pooled_a.GetHash(), pooled_b.GetHash()};
    // Sorts the ids themselves and not their hex texts; the two orders can differ, and the answer
    // follows this one.
    std::ranges::sort(replaced);
    EXPECT_EQ(answer["replaced-transactions"].Write(), "[\"" + replaced[0].ToString() + "\",\"" + replaced[1].ToString() + "\"]");
    EXPECT_FALSE(Pooled(pooled_a));
    EXPECT_FALSE(Pooled(pooled_b));

    // One pooled transaction in conflict with both parents is listed once.
    const COutPoint coin_c{accept.AddCoin(100'000)};
    const COutPoint coin_d{accept.AddCoin(100'000)};
    const CMutableTransaction pooled_cd{mempool_test::SpendAnyone({coin_c, coin_d}, {199'000})};
    Pool(pooled_cd);
    const CMutableTransaction parent_c{mempool_test::SpendAnyone({coin_c}, {90'000})};
    const CMutableTransaction parent_d{mempool_test::SpendAnyone({coin_d}, {90'000})};
    const UniValue once{Run("submitpackage", "[" + HexArray({Hex(parent_c), Hex(parent_d), Hex(Child({parent_c, parent_d}, 10'000))}) + "]")};
    // Both parents conflict with the same pooled transaction, so a list kept per parent would show
    // it twice.
    EXPECT_EQ(once["replaced-transactions"].Write(), "[\"" + pooled_cd.GetHash().ToString() + "\"]") << once.Write();
}

} // namespace

namespace {

// The hex text of an id prints its stored bytes in reverse. Bytes 01..02 sort before 02..01, but
// as text they read 02..01 and 01..02 and sort the other way round. Equal ids give false.
bool OrdersDiffer(const Txid& a, const Txid& b) { return (a < b) != (a.ToString() < b.ToString()); }

// GetStr throws on an element that is not a string, so an unexpected entry fails the test and is
// not skipped.
std::vector<std::string> Texts(const UniValue& array)
{
    std::vector<std::string> texts;
    for (const UniValue& value : array.GetValues()) texts.push_back(value.GetStr());
    return texts;
}

} // namespace

TEST_F(MempoolCommands, DependsByHexTextSpentByStoredBytes)
{
    // Two parents whose hex order is not their stored-byte order; the child spends both outputs of the first.
    const CMutableTransaction first{Spend(1000, 2)};
    // Not const, because the loop below replaces it with a spend of a new coin until the two
    // orders disagree. Without that disagreement, a list sorted the wrong way could still match by
    // chance.
    CMutableTransaction second{Spend(1000, 3)};
    while (!OrdersDiffer(first.GetHash(), second.GetHash())) second = Spend(1000, 3);
    Pool(first);
    Pool(second);
    // Child() builds the first input here. The fee of 0 is provisional, since the output value is
    // set again once all three inputs are in place.
    CMutableTransaction child{Child({first}, 0, 0)};
    child.vin.emplace_back(COutPoint{first.GetHash(), 1});
    child.vin.emplace_back(COutPoint{second.GetHash(), 0});
    // The added inputs have empty witnesses; the one that SpendAnyone made for the first input
    // unlocks the other outputs as well.
    child.vin[1].scriptWitness = child.vin[0].scriptWitness;
    child.vin[2].scriptWitness = child.vin[0].scriptWitness;
    // 49,500 + 49,500 + 33,000 - 3,000 = 129,000, which leaves a fee of 3,000.
    child.vout[0].nValue = first.vout[0].nValue + first.vout[1].nValue + second.vout[0].nValue - 3000;
    Pool(child);
    // Takes its argument by value, so sorting does not disturb the caller's list, which is needed
    // again below.
    const auto hex_sorted{[](std::vector<std::string> ids) { std::ranges::sort(ids); return ids; }};
    const UniValue entry{Run("getmempoolentry", "[" + Quoted(child.GetHash().ToString()) + "]")};
    // The child spends two outputs of `first`, which is still listed once.
    EXPECT_EQ(Texts(entry["depends"]), hex_sorted({first.GetHash().ToString(), second.GetHash().ToString()}));
    EXPECT_EQ(Texts(Run("getmempoolentry", "[" + Quoted(first.GetHash().ToString()) + "]")["spentby"]),
              std::vector<std::string>{child.GetHash().ToString()});

    // Two children of the second parent in stored-byte order, which is not their hex order.
    const CMutableTransaction left{Child({second}, 1000, 1)};
    // Each try of the loop below takes one unit off the output, which gives a new txid and raises
    // the fee by one. Neither sibling is pooled until the loop ends. They spend outputs 1 and 2,
    // so they do not conflict with `child`, which spends output 0.
    CMutableTransaction right{Child({second}, 1000, 2)};
    while (!OrdersDiffer(left.GetHash(), right.GetHash())) --right.vout[0].nValue;
    Pool(left);
    Pool(right);
    std::vector<Txid> stored{child.GetHash(), left.GetHash(), right.GetHash()};
    std::ranges::sort(stored);
    std::vector<std::string> expected;
    for (const Txid& txid : stored) expected.push_back(txid.ToString());
    const std::vector<std::string> spent_by{Texts(Run("getmempoolentry", "[" + Quoted(second.GetHash().ToString()) + "]")["spentby"])};
    EXPECT_EQ(spent_by, expected);
    // Guards the test itself: as left and right sort differently in the two orders, the expected
    // list cannot also be the hex order.
    EXPECT_NE(spent_by, hex_sorted(expected));
    // The descendants come in the same stored-byte order, and the transaction asked about is not
    // among them.
    EXPECT_EQ(Texts(Run("getmempooldescendants", "[" + Quoted(second.GetHash().ToString()) + "]")), expected);
}

TEST_F(MempoolCommands, SigopHeavyEntryCountsTheSigopFigure)
{
    // The old value is saved when the object is built, before the global is changed, and put back
    // on every way out of the test, including an ASSERT that returns early.
    struct RestoreBytesPerSigop {
        uint32_t saved{g_bytes_per_sigop};
        ~RestoreBytesPerSigop() { g_bytes_per_sigop = saved; }
    } restore;
    // At 1,000 per unit of sigop cost, the cost of 4 below counts as a weight of 4,000, or 1,000
    // vbytes.
    g_bytes_per_sigop = 1000;
    CMutableTransaction heavy{Spend(5000)};
    // One signature check in an output script: a sigop cost of 4.
    heavy.vout.emplace_back(10'000, CScript{} << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 1) << OP_EQUALVERIFY << OP_CHECKSIG);
    // The new output's 10,000 is taken from the first output, so the fee stays at 5,000.
    heavy.vout[0].nValue -= 10'000;
    Pool(heavy);
    const int64_t weight{TransactionWeight(CTransaction{heavy})};
    // The real weight must be below 4,000; otherwise it would be the larger figure and the checks
    // below would not show the sigop one.
    ASSERT_LT(weight, 4000);
    const std::string id{Quoted(heavy.GetHash().ToString())};
    const UniValue entry{Run("getmempoolentry", "[" + id + "]")};
    // "weight" reports the real weight, while the sizes and the chunk and cluster weights use the
    // larger sigop figure.
    EXPECT_EQ(entry["weight"].GetInt<int64_t>(), weight);
    EXPECT_EQ(entry["vsize"].GetInt<int64_t>(), 1000);
    EXPECT_EQ(entry["ancestorsize"].GetInt<int64_t>(), 1000);
    EXPECT_EQ(entry["chunkweight"].GetInt<int64_t>(), 4000);
    const UniValue cluster{Run("getmempoolcluster", "[" + id + "]")};
    EXPECT_EQ(cluster["clusterweight"].GetInt<int64_t>(), 4000);
    EXPECT_EQ(cluster["chunks"][0]["chunkweight"].GetInt<int64_t>(), 4000);
}

TEST_F(MempoolCommands, PoolInformationStateAndFloors)
{
    // The flag is set both ways by hand, so the check does not depend on the state in which the
    // fixture leaves the pool.
    accept.pool->MarkLoadTried(false);
    EXPECT_FALSE(Run("getmempoolinfo", "[]")["loaded"].GetBool());
    accept.pool->MarkLoadTried(true);
    EXPECT_TRUE(Run("getmempoolinfo", "[]")["loaded"].GetBool());

    const CMutableTransaction tx{Spend(1000)};
    Pool(tx);
    // The extra 5,000 changes the transaction's priority and not what it pays, so "total_fee" must
    // stay at 1,000 units.
    accept.pool->PrioritiseTransaction(tx.GetHash(), 5000);
    const UniValue info{Run("getmempoolinfo", "[]")};
    EXPECT_EQ(info.Write(), MempoolInfoToUniValue(*accept.pool).Write());
    EXPECT_EQ(info["total_fee"].GetValStr(), "0.00001000");
    // While no rolling fee is in force, the pool's minimum is the relay minimum.
    EXPECT_EQ(info["mempoolminfee"].GetValStr(), info["minrelaytxfee"].GetValStr());
    {
        // RaiseRollingFee is called with the pool's mutex held; the block frees it before the
        // command reads the pool.
        std::lock_guard lock{accept.pool->m_pool_mutex};
        accept.pool->RaiseRollingFee(CFeeRate{5000});
    }
    EXPECT_EQ(Run("getmempoolinfo", "[]")["mempoolminfee"].GetValStr(), "0.00005000");
}

TEST_F(MempoolCommands, ListingRendererMatchesTheCommand)
{
    const CMutableTransaction low{Spend(500)};
    const CMutableTransaction high{Spend(20'000)};
    Pool(low);
    Pool(high);
    // The three allowed combinations of the two flags; the fourth, with both set, is refused and
    // checked at the end.
    for (const auto& [params, verbose, sequence] : std::vector<std::tuple<std::string, bool, bool>>{
             {"[]", false, false}, {"[true]", true, false}, {"[false, true]", false, true}}) {
        EXPECT_EQ(Run("getrawmempool", params).Write(), MempoolToUniValue(*accept.pool, verbose, sequence).Write()) << params;
    }
    // The higher fee comes first, although it was pooled second. The two spends have the same
    // shape, so the fee alone decides.
    EXPECT_EQ(Texts(Run("getrawmempool", "[]")), (std::vector<std::string>{high.GetHash().ToString(), low.GetHash().ToString()}));
    EXPECT_EQ(Run("getrawmempool", "[true]").GetKeys(), Texts(Run("getrawmempool", "[]")));

    // The refusal comes before the lock: another thread holds it until the call has returned.
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder{[&] {
        std::lock_guard lock{accept.pool->m_pool_mutex};
        held.set_value();
        done.get_future().wait();
    }};
    held.get_future().wait();
    EXPECT_EQ(Failure([&] { MempoolToUniValue(*accept.pool, true, true); }), "-8: Verbose results cannot contain mempool sequence values.");
    // Must come before join(): the holder waits for it, so the other order would block forever.
    done.set_value();
    holder.join();
}

TEST_F(MempoolCommands, SaveMempoolWaitsForTheLoadAndKeepsTheOldFileOnFailure)
{
    const TempDir dir;
    // The chain type is global and supplies the "regtest" part of the dump path, so the destructor
    // sets it back to main for the tests that follow.
    struct RegtestDataDir {
        RegtestDataDir() { SelectBaseChainParams(ChainType::REGTEST); }
        ~RegtestDataDir() { SelectBaseChainParams(ChainType::MAIN); }
    } regtest;
    ArgsManager args;
    args.ForceSetOption("-datadir", fs::PathToUtf8String(dir.path()));
    // The node gets a bare pointer to a local object, so it is cleared at the end of the test,
    // before `args` goes out of scope.
    ctx.node.args = &args;
    const fs::path dump_path{dir.path() / "regtest" / "mempool.dat"};
    // The chain's subdirectory has to exist before the dump, which writes its file there.
    fs::create_directories(dump_path.parent_path());

    accept.pool->MarkLoadTried(false);
    EXPECT_EQ(Fails("savemempool", "[]"), "-1: The mempool was not loaded yet");
    EXPECT_FALSE(fs::exists(dump_path));

    accept.pool->MarkLoadTried(true);
    Pool(Spend(1000));
    const UniValue answer{Run("savemempool", "[]")};
    EXPECT_EQ(answer.GetKeys(), std::vector<std::string>{"filename"});
    EXPECT_EQ(answer["filename"].GetStr(), fs::PathToUtf8String(dump_path));
    // Kept as the reference: after the failed dump the file must match these bytes exactly.
    const std::string saved{ReadRaw(dump_path)};
    ASSERT_FALSE(saved.empty());

    // A full disk: the dump fails, whoever runs the test, and the old file stays.
    Pool(Spend(2000));
    {
        // A limit of 0 bytes makes writing fail without filling a disk. One more transaction was
        // pooled first, so a dump that got through would have changed the file.
        FileSizeLimit full_disk{0};
        EXPECT_EQ(Fails("savemempool", "[]"), "-1: Unable to dump mempool to disk: Commit failed");
    }
    EXPECT_EQ(ReadRaw(dump_path), saved);
    // Something the node did not make at the name: refused with the reason, and left as it is.
    const fs::path aside{dir.path() / "aside.dat"};
    // The good dump is moved aside and a link to it takes its place, so a save that followed the
    // link would write over the file it points to.
    fs::rename(dump_path, aside);
    fs::create_symlink(aside, dump_path);
    EXPECT_EQ(Fails("savemempool", "[]"), "-1: Unable to dump mempool to disk: it is a symbolic link");
    EXPECT_TRUE(fs::is_symlink(dump_path));
    fs::remove(dump_path);
    fs::rename(aside, dump_path);
    // Neither failed save may leave its temporary file behind.
    EXPECT_TRUE(TemporariesIn(dump_path.parent_path()).empty());
    ctx.node.args = nullptr;
}

TEST_F(MempoolCommands, ImportMempoolRefusesDuringBlockDownloadBeforeReadingArguments)
{
    const std::string absent{"[\"/nonexistent/mempool.dat\"]"};
    ASSERT_TRUE(accept.chain.chainman().IsInitialBlockDownload());
    EXPECT_EQ(Fails("importmempool", absent), "-10: Can only import the mempool after the block download and sync is done.");
    // The option has the wrong type, yet the answer is still the download refusal, so that check
    // runs ahead of reading the options.
    EXPECT_EQ(Fails("importmempool", R"(["/nonexistent/mempool.dat", {"apply_fee_delta_priority": "yes"}])"),
              "-10: Can only import the mempool after the block download and sync is done.");

    {
        // UpdateIBDStatus is called under cs_main. Once it has run, the node no longer counts as
        // downloading, and the same path gets as far as opening the file.
        std::lock_guard lock{cs_main};
        accept.chain.chainman().UpdateIBDStatus();
    }
    ASSERT_FALSE(accept.chain.chainman().IsInitialBlockDownload());
    EXPECT_EQ(Fails("importmempool", absent), "-1: Unable to import mempool file, see debug log for details.");
    // Options are read before the file is opened; the server turns the value library's type error into -3.
    const auto server_fails = [&](const std::string& params) {
        JSONRPCRequest request;
        request.method = "importmempool";
        request.context = Context();
        request.params.Read(params);
        UniValue result;
        return Failure([&] { RunRPCCommand(Command("importmempool"), request, result, /*last_handler=*/true); });
    };
    const std::string prefix{"[\"/nonexistent/mempool.dat\", "};
    EXPECT_EQ(server_fails(prefix + R"({"apply_fee_delta_priority": "yes"}])"), "-3: JSON value of type string is not of expected type bool");
    EXPECT_EQ(server_fails(prefix + R"({"use_current_time": 1}])"), "-3: JSON value of type number is not of expected type bool");
    // This option has the right type, so parsing succeeds and the missing file is the next thing
    // to fail.
    EXPECT_EQ(server_fails(prefix + R"({"apply_unbroadcast_set": false}])"), "-1: Unable to import mempool file, see debug log for details.");
}
