// REST over the real HTTP server on loopback: against a regtest chain connected into the active
// chain state's coins tip and a memory pool, and against a chain activated through validation with
// its events served, block files on disk and the transaction and block filter indexes.
#include <rest.h>

#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <httpserver.h>
#include <httpserver_reply.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rest_estimate.h>
#include <rpc/blockchain.h>
#include <rpc/blockjson.h>
#include <rpc/chaininfo.h>
#include <rpc/chainstates.h>
#include <rpc/mempool.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <streams.h>
#include <txmempool.h>
#include <undo.h>
#include <univalue.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <test/util/file_helpers.h>
#include <test/util/http_client.h>
#include <test/util/index_chain_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// A request that gets refused. The text goes without the line end, which ExpectError adds before
// it compares.
struct Case {
    std::string path;
    int status;
    std::string text;
};

/** The HTTP server on loopback with the REST routes over a node context, and a client for it. */
class RestServer
{
protected:
    /** Parses the server's options into the process-wide arguments and starts serving, warm-up over. */
    void StartServer(const fs::path& datadir, const std::any& context)
    {
        SelectBaseChainParams(ChainType::REGTEST);
        SelectChainParams(ChainType::REGTEST);
        // The arguments are process-wide, so options and cached paths of an earlier test would
        // otherwise leak into this server.
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        for (const char* name : {"-datadir", "-rpcport", "-rpcthreads"}) {
            // Options must be registered before parsing, which refuses names it does not know.
            globalArgs.AddArg(std::string{name} + "=<v>", "", ANY_VALUE, CAT_RPC_SERVER);
        }
        const std::string datadir_arg{"-datadir=" + fs::PathToUtf8String(datadir)};
        // The array points into datadir_arg, which therefore has to outlive the parse, and its
        // first element is the program name. Port 0 lets the system pick a free port; the bound
        // addresses tell later which one it was.
        const std::vector<const char*> argv{"zeltard", datadir_arg.c_str(), "-rpcport=0", "-rpcthreads=4"};
        std::string error;
        ASSERT_TRUE(globalArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        ASSERT_TRUE(InitHTTPServer(m_shutdown));
        StartREST(context);
        StartHTTPServer();
        // Until the warm-up is over, requests are answered with 503.
        EndRPCWarmup();
        // The client needs one concrete address; the last IPv4 address bound is kept.
        for (const CService& s : GetHTTPBoundAddresses()) {
            if (s.IsIPv4()) m_server = s;
        }
    }
    void StopServer()
    {
        // The routes go before the server, so no handler is found once the fixture starts to take
        // its node apart. Warm-up is switched on again because StartServer ends it anew for the
        // next test.
        StopREST();
        StopHTTPServer();
        BeginRPCWarmup();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        SelectBaseChainParams(ChainType::MAIN);
        SelectChainParams(ChainType::MAIN);
    }

    Response Get(const std::string& path, const std::string& body = "", const std::string& method = "GET") const
    {
        // A new connection for each request, so no test depends on what an earlier reply left on
        // the wire.
        Client client{m_server};
        client.Send(method, path, body);
        return client.Read();
    }
    UniValue Json(const std::string& path)
    {
        const Response response{Get(path)};
        // These checks do not stop the test. After a refusal the value returned is whatever could
        // be parsed from the body, so the caller's own checks will probably fail as well.
        EXPECT_EQ(response.status, 200) << path << ": " << response.body;
        EXPECT_EQ(response.HeaderCount("Content-Type", "application/json"), 1U);
        EXPECT_TRUE(response.body.ends_with("\n"));
        UniValue value;
        EXPECT_TRUE(value.Read(response.body)) << response.body;
        return value;
    }
    void ExpectError(const Case& c, const std::string& body = "", const std::string& method = "GET")
    {
        const Response response{Get(c.path, body, method)};
        // A refusal is plain text ended by a carriage return and a newline, whatever format the
        // path asked for; successful JSON and hex answers end with a newline alone.
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body, c.text + "\r\n") << c.path;
        EXPECT_EQ(response.HeaderCount("Content-Type", "text/plain"), 1U) << c.path;
    }
    static std::string Hex(std::span<const std::byte> bytes) { return HexEncode(std::span{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}); }

    // Handed to the HTTP server at its start, so it has to outlive the server; StopServer runs in
    // TearDown, before the members go.
    util::SignalInterrupt m_shutdown;
    CService m_server;
};

class RestTest : public ::testing::Test, public RestServer
{
protected:
    void SetUp() override
    {
        // StartServer selects regtest again, but the genesis block is connected before that call
        // and needs the right parameters already.
        SelectChainParams(ChainType::REGTEST);
        ASSERT_TRUE(m_chain.ConnectGenesisToTip());
        // The node only borrows the manager, which m_chain owns. The pointer is released in
        // TearDown; letting it delete the manager would destroy it twice.
        m_node.chainman.reset(&m_chain.chainman());
        kernel::MemPoolOptions opts;
        bilingual_str pool_error;
        m_node.mempool = std::make_unique<CTxMemPool>(opts, pool_error);
        StartServer(m_dir.path(), &m_node);
    }
    void TearDown() override
    {
        // The server stops first, because a handler still running would use the node whose manager
        // is taken away on the next line.
        StopServer();
        [[maybe_unused]] ChainstateManager* owned_by_chain{m_node.chainman.release()};
    }

    void ConnectOnTip(const CBlock& block)
    {
        // The block is connected straight to the coins tip. A failed assertion here leaves only
        // this helper, not the test that called it.
        const BlockValidationState state{m_chain.ConnectToTip(block)};
        ASSERT_TRUE(state.IsValid()) << state.ToString();
    }
    const CBlockIndex* Tip()
    {
        std::lock_guard lock{cs_main};
        return m_chain.chainstate().m_chain.Tip();
    }
    CBlock Mine(const std::vector<CMutableTransaction>& txs = {})
    {
        // Each block builds on the present tip, so a later call sees the effects of the earlier
        // ones.
        CBlock block{m_chain.MakeBlock(Tip(), txs)};
        ConnectOnTip(block);
        return block;
    }
    /** Mines past coinbase maturity; the blocks in order. */
    std::vector<CBlock> MatureChain(int count = 101)
    {
        // A coinbase can be spent 100 blocks after its own. With 101 blocks mined the next one has
        // height 102, so the coinbases of heights 1 and 2, blocks[0] and blocks[1], may be spent
        // in it.
        std::vector<CBlock> blocks;
        for (int i = 0; i < count; ++i) blocks.push_back(Mine());
        return blocks;
    }

    static std::string Outpoint(const COutPoint& outpoint) { return outpoint.hash.ToString() + "-" + std::to_string(outpoint.n); }
    static std::string UtxoPath(const std::vector<COutPoint>& outpoints, const std::string& ext, bool check_mempool = false)
    {
        // Gives /rest/getutxos, then /checkmempool if asked for, then a /txid-index piece for each
        // outpoint and the suffix last. The suffix ends up on the last outpoint, which is why an
        // unknown one later spoils that outpoint.
        std::string path{"/rest/getutxos"};
        if (check_mempool) path += "/checkmempool";
        for (const COutPoint& o : outpoints) path += "/" + Outpoint(o);
        return path + ext;
    }
    static std::string OutpointBody(bool check_mempool, const std::vector<COutPoint>& outpoints)
    {
        DataStream data;
        // The body is a flag byte, a compact count and 36 bytes for each outpoint, 32 of hash and
        // 4 of index. One outpoint makes 38 bytes; the tests cut and patch bodies by these
        // offsets.
        data << uint8_t{check_mempool} << outpoints;
        return std::string{reinterpret_cast<const char*>(data.data()), data.size()};
    }

    /** Two inputs spending AnyoneCanSpend outputs into one output of `value`. */
    static CMutableTransaction SpendTwo(const COutPoint& a, const COutPoint& b, CAmount value)
    {
        CMutableTransaction tx{TestChain::SpendAnyoneCanSpend(a, value)};
        // The copy brings along everything the first input needs to be valid; only the outpoint is
        // then changed.
        tx.vin.push_back(tx.vin[0]);
        tx.vin[1].prevout = b;
        return tx;
    }

    TempDir m_dir;
    TestChain m_chain;
    // Members are destroyed in reverse, so the node goes before the chain it borrows from, and the
    // chain before the directory.
    node::NodeContext m_node;
};

/** Decodes a binary UTXO reply with Python's struct module; "height tip bitmap-hex [h:value:script ...]". */
std::string PythonDecodeUtxos(const std::string& hex)
{
    // The reply is decoded without any of the node's serialization code, so a mistake shared by
    // its writer and reader would still show up.
    const TempDir dir;
    const fs::path script{dir.path() / "decode.py"};
    {
        std::FILE* f{std::fopen(fs::PathToUtf8String(script).c_str(), "w")};
        // Layout: a signed 4-byte height, 32 bytes of tip hash turned round for display, the
        // bitmap with its length, the coin count, then for each coin a zero word, height, 8-byte
        // value and script. '<IIq' covers 4 + 4 + 8 = 16 bytes. The last assertion refuses replies
        // with bytes left over.
        std::fputs(R"(import struct, sys
b = bytes.fromhex(sys.argv[1])
def cs(o):
    n = b[o]
    if n < 253: return n, o + 1
    w = {253: 2, 254: 4, 255: 8}[n]
    return int.from_bytes(b[o + 1:o + 1 + w], 'little'), o + 1 + w
height, = struct.unpack_from('<i', b, 0)
tip = b[4:36][::-1].hex()
n, o = cs(36)
bitmap = b[o:o + n].hex(); o += n
count, o = cs(o)
out = [str(height), tip, bitmap]
for _ in range(count):
    zero, h, value = struct.unpack_from('<IIq', b, o); o += 16
    assert zero == 0
    sl, o = cs(o)
    out.append('%d:%d:%s' % (h, value, b[o:o + sl].hex())); o += sl
assert o == len(b)
print(' '.join(out))
)",
                   f);
        std::fclose(f);
    }
    const std::string command{"/usr/bin/python3 " + fs::PathToUtf8String(script) + " " + hex};
    std::FILE* pipe{::popen(command.c_str(), "r")};
    std::string result;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) result += buffer;
    // A failed assertion in the script ends Python with a non-zero status, so this check covers
    // the script's own checks too.
    EXPECT_EQ(::pclose(pipe), 0);
    // print ends its line with a newline, which the expected texts do not have.
    if (result.ends_with("\n")) result.pop_back();
    return result;
}

TEST(RestFormat, SuffixParsingAndList)
{
    // The query is cut off at '?' before the last dot is looked for, so "abc?x=1.json" has no
    // suffix at all. Suffixes are case-sensitive. An unknown suffix stays in the parameter, while
    // a lone dot at the end is removed.
    const struct {
        std::string path;
        std::string param;
        RestFormat format;
    } cases[]{
        {"abc.json", "abc", RestFormat::Json},       {"abc.JSON", "abc.JSON", RestFormat::Undefined},
        {"abc.", "abc", RestFormat::Undefined},      {"a.b.bin", "a.b", RestFormat::Binary},
        {"abc.json?count=3", "abc", RestFormat::Json}, {"abc?x=1.json", "abc", RestFormat::Undefined},
        {".hex", "", RestFormat::Hex},               {"abc", "abc", RestFormat::Undefined},
    };
    for (const auto& c : cases) {
        // Starts with other text to show that the parameter is replaced even when no format is
        // found.
        std::string param{"stale"};
        EXPECT_EQ(ParseRestFormat(param, c.path), c.format) << c.path;
        EXPECT_EQ(param, c.param) << c.path;
    }
    EXPECT_EQ(RestFormatList(), ".bin, .hex, .json");
}

TEST_F(RestTest, RegistrationFollowsStartAndStop)
{
    // Prefix rows without "/" match longer words; the handler gets the remainder with the query.
    ExpectError({"/rest/getutxosXYZ.json?a=1", 400, "Parse error"}); // piece "YZ"
    ExpectError({"/rest/spenttxouts/zz.json?a=1", 400, "Invalid hash: zz"});
    StopREST();
    StopREST(); // harmless a second time
    for (const char* path : {"/rest/getutxos.json", "/rest/spenttxouts/00.json"}) {
        const Response response{Get(path)};
        // With no route registered the server itself answers 404 and sends no body, which tells it
        // apart from a handler's 404 with its text.
        EXPECT_EQ(response.status, 404) << path;
        EXPECT_EQ(response.body, "") << path;
    }
    InterruptREST();
    StartREST(&m_node);
    ExpectError({"/rest/getutxos.json", 400, "Error: empty request"});
}

TEST_F(RestTest, RemainderReachesTheHandlerWithItsQuery)
{
    StopREST();
    std::string seen;
    // The handler runs on a server thread and writes the path before it replies. The test reads it
    // only after Get has the reply, so the two never touch it at the same time.
    RegisterHTTPHandler("/rest/getutxos", false, [&seen](HTTPRequest* req, const std::string& path) {
        seen = path;
        req->WriteReply(HTTP_OK);
    });
    EXPECT_EQ(Get("/rest/getutxos/x.json?q=1").status, 200);
    EXPECT_EQ(seen, "/x.json?q=1");
    UnregisterHTTPHandler("/rest/getutxos", false);

    // The node-context lookup answers for itself when the context holds no node.
    for (const std::any& context : {std::any{}, std::any{static_cast<node::NodeContext*>(nullptr)}, std::any{&m_node}}) {
        RegisterHTTPHandler("/lookup", true, [&context](HTTPRequest* req, const std::string&) {
            // On a null result the lookup has already sent its own 500, so the handler must not
            // reply again.
            if (GetNodeContext(context, req) != nullptr) req->WriteReply(HTTP_OK, "found");
        });
        const Response response{Get("/lookup")};
        // Done in each round: the handler refers to this round's context, and the next round
        // registers the same path again.
        UnregisterHTTPHandler("/lookup", true);
        if (context.has_value() && std::any_cast<node::NodeContext*>(context) != nullptr) {
            EXPECT_EQ(response.body, "found");
            continue;
        }
        EXPECT_EQ(response.status, 500);
        EXPECT_NE(response.body.find("Internal bug detected: Node context not found!"), std::string::npos) << response.body;
        EXPECT_TRUE(response.body.ends_with("\r\n"));
    }
    StartREST(&m_node);
}

TEST_F(RestTest, WarmupAndMissingComponentsAreRefused)
{
    // The warm-up gate stands before any reading of the path: "/rest/getutxosXYZ" would be a parse
    // error otherwise, but here it gets the same 503 as the valid paths.
    BeginRPCWarmup();
    SetRPCWarmupText("Loading block index…");
    for (const char* path : {"/rest/getutxos.json", "/rest/spenttxouts/x.bin", "/rest/getutxosXYZ"}) {
        const Response response{Get(path)};
        EXPECT_EQ(response.status, 503) << path;
        EXPECT_EQ(response.body, "Service temporarily unavailable: Loading block index…\r\n") << path;
        EXPECT_EQ(response.HeaderCount("Content-Type", "text/plain"), 1U);
    }
    // The text is process-wide: later tests in the same run expect the start-up one.
    SetRPCWarmupText("RPC server started");
    EndRPCWarmup();

    const std::string genesis{m_chain.params().genesis.GetHash().ToString()};
    // The genesis coinbase is not among the spendable coins, so this outpoint is well formed but
    // never found. That is enough here, since an answer with no hits still has status 200.
    const std::string outpoint{"/" + Outpoint({m_chain.params().genesis.vtx[0]->GetHash(), 0})};
    // Internal faults answer 500 with a longer report, so only parts of the text and its ending
    // are checked.
    const auto expect_bug{[&](const std::string& path, const std::string& text) {
        const Response response{Get(path)};
        EXPECT_EQ(response.status, 500) << path;
        EXPECT_NE(response.body.find(text), std::string::npos) << response.body;
        EXPECT_NE(response.body.find("Internal bug detected"), std::string::npos) << response.body;
        EXPECT_TRUE(response.body.ends_with("\r\n"));
    }};

    // A context holding no node, then a node without a chain-state manager or pool.
    StopREST();
    StartREST(std::any{});
    expect_bug("/rest/getutxos" + outpoint + ".json", "Chainman disabled or instance not found!");
    expect_bug("/rest/spenttxouts/" + genesis + ".json", "Chainman disabled or instance not found!");
    // The routes keep a pointer to this node, so they are stopped before it goes out of scope.
    node::NodeContext empty;
    StopREST();
    StartREST(&empty);
    expect_bug("/rest/getutxos" + outpoint + ".json", "Chainman disabled or instance not found!");
    empty.chainman.reset(&m_chain.chainman());
    ExpectError({"/rest/getutxos/checkmempool" + outpoint + ".json", 404, "Mempool disabled or instance not found"});
    // The same node without a pool answers once the pool is not asked for, so the 404 above comes
    // from the checkmempool piece alone.
    EXPECT_EQ(Get("/rest/getutxos" + outpoint + ".json").status, 200);
    StopREST();
    // Released after the routes are stopped and before the node is destroyed, as m_chain still
    // owns the manager.
    [[maybe_unused]] ChainstateManager* owned_by_chain{empty.chainman.release()};
    StartREST(&m_node);
}

TEST_F(RestTest, UtxoQueryOverThePath)
{
    // Block i of the vector has height i + 1; the heights expected below follow from that.
    const std::vector<CBlock> blocks{MatureChain()};
    const COutPoint unspent{blocks[0].vtx[0]->GetHash(), 0};
    const COutPoint to_spend{blocks[1].vtx[0]->GetHash(), 0};
    const COutPoint in_pool_spent{blocks[2].vtx[0]->GetHash(), 0};
    const CMutableTransaction spender{TestChain::SpendAnyoneCanSpend(to_spend, 49 * COIN)};
    Mine({spender});

    const UniValue hit{Json(UtxoPath({unspent}, ".json"))};
    // GetKeys gives the members in the order written, so the order is checked along with the
    // names.
    EXPECT_EQ(hit.GetKeys(), (std::vector<std::string>{"chainHeight", "chaintipHash", "bitmap", "utxos"}));
    // 101 blocks from MatureChain and the one that holds the spender.
    EXPECT_EQ(hit["chainHeight"].GetInt<int>(), 102);
    EXPECT_EQ(hit["chaintipHash"].GetStr(), Tip()->GetBlockHash().ToString());
    EXPECT_EQ(hit["bitmap"].GetStr(), "1");
    ASSERT_EQ(hit["utxos"].Size(), 1U);
    const UniValue& coin{hit["utxos"][0]};
    EXPECT_EQ(coin.GetKeys(), (std::vector<std::string>{"height", "value", "scriptPubKey"}));
    EXPECT_EQ(coin["height"].GetInt<int>(), 1);
    EXPECT_EQ(coin["value"].GetValStr(), "50.00000000");
    EXPECT_EQ(coin["scriptPubKey"]["hex"].GetStr(), HexEncode(TestChain::AnyoneCanSpendScript()));
    EXPECT_TRUE(coin["scriptPubKey"]["address"].IsStr());

    const UniValue miss{Json(UtxoPath({to_spend}, ".json"))};
    // A spent output is no error: its bit is 0 and the list of coins leaves it out, so positions
    // in that list are not positions in the request.
    EXPECT_EQ(miss["bitmap"].GetStr(), "0");
    EXPECT_EQ(miss["utxos"].Size(), 0U);

    // The pool spends one chain output and creates another.
    const CTransactionRef pool_tx{MakeTransactionRef(TestChain::SpendAnyoneCanSpend(in_pool_spent, 49 * COIN))};
    mempool_test::Add(*m_node.mempool, pool_tx);
    const COutPoint pool_output{pool_tx->GetHash(), 0};
    const UniValue with_pool{Json(UtxoPath({in_pool_spent, pool_output}, ".json", /*check_mempool=*/true))};
    // With the pool, the chain output counts as spent and the pool's own output as present, which
    // gives "01"; without it the same question gives "10".
    EXPECT_EQ(with_pool["bitmap"].GetStr(), "01");
    ASSERT_EQ(with_pool["utxos"].Size(), 1U);
    // An output that is still in the pool has no block height; the largest signed 32-bit number is
    // shown instead.
    EXPECT_EQ(with_pool["utxos"][0]["height"].GetInt<int64_t>(), 2147483647);
    const UniValue without_pool{Json(UtxoPath({in_pool_spent, pool_output}, ".json"))};
    EXPECT_EQ(without_pool["bitmap"].GetStr(), "10");
    ASSERT_EQ(without_pool["utxos"].Size(), 1U);
    EXPECT_EQ(without_pool["utxos"][0]["height"].GetInt<int>(), 3);

    // Nine outpoints: the ninth is bit 0 of the second bitmap byte.
    std::vector<COutPoint> nine(8, to_spend);
    nine.push_back(unspent);
    const Response binary{Get(UtxoPath(nine, ".bin"))};
    ASSERT_EQ(binary.status, 200);
    EXPECT_EQ(binary.HeaderCount("Content-Type", "application/octet-stream"), 1U);
    // The bitmap follows 4 bytes of height and 32 of tip hash: its length 2, then 0x00 and 0x01.
    // The explicit length 3 keeps the zero byte in the string.
    EXPECT_EQ(binary.body.substr(36, 3), std::string("\x02\x00\x01", 3));
    // In JSON the bits are written in the order asked, so the ninth outpoint is the last
    // character, not the first of a second group.
    EXPECT_EQ(Json(UtxoPath(nine, ".json"))["bitmap"].GetStr(), "000000001");

    // The binary reply decoded independently, against the chain state.
    const Response mixed{Get(UtxoPath({to_spend, unspent, pool_output}, ".hex", true))};
    ASSERT_EQ(mixed.status, 200);
    EXPECT_EQ(mixed.HeaderCount("Content-Type", "text/plain"), 1U);
    ASSERT_TRUE(mixed.body.ends_with("\n"));
    const std::string script{HexEncode(TestChain::AnyoneCanSpendScript())};
    // The first outpoint is spent and the other two are found, so bits 1 and 2 are set: 2 + 4 =
    // 06. The pool's output carries 49 coins, 4,900,000,000 units, and the height 2147483647.
    EXPECT_EQ(PythonDecodeUtxos(mixed.body.substr(0, mixed.body.size() - 1)),
              "102 " + Tip()->GetBlockHash().ToString() + " 06 1:5000000000:" + script + " 2147483647:4900000000:" + script);
}

TEST_F(RestTest, UtxoQueryRefusals)
{
    const std::string txid{m_chain.params().genesis.vtx[0]->GetHash().ToString()};
    const std::string o{"/" + txid + "-0"};
    const std::string too_many{"Error: max outpoints exceeded (max: 15, tried: 16)"};
    std::string fifteen, sixteen;
    for (int i = 0; i < 15; ++i) fifteen += o;
    sixteen = fifteen + o;
    // 4294967296 is one more than a 32-bit index can hold, and dropping the first digit leaves an
    // id of 63. "checkmempool" is recognised only as the first piece. An empty request is reported
    // even without a suffix, whereas a missing format shows only once there is an outpoint to look
    // up.
    const Case cases[]{
        {"/rest/getutxos/" + txid + "-1-2.json", 400, "Parse error"},
        {"/rest/getutxos/" + txid + "-.json", 400, "Parse error"},
        {"/rest/getutxos/" + txid + "-4294967296.json", 400, "Parse error"},
        {"/rest/getutxos/" + txid.substr(1) + "-0.json", 400, "Parse error"},
        {"/rest/getutxos" + o + "/checkmempool.json", 400, "Parse error"},
        {"/rest/getutxos/checkmempool.json", 400, "Error: empty request"},
        {"/rest/getutxos.json", 400, "Error: empty request"},
        {"/rest/getutxos", 400, "Error: empty request"},
        {"/rest/getutxos" + sixteen + ".json", 400, too_many},
        {"/rest/getutxos/checkmempool" + sixteen + ".bin", 400, too_many},
        {"/rest/getutxos" + o, 404, "output format not found (available: .bin, .hex, .json)"},
        // An unknown suffix stays on the last outpoint.
        {"/rest/getutxos" + o + ".xml", 400, "Parse error"},
    };
    for (const Case& c : cases) ExpectError(c);
    // Repeated outpoints are not merged: the same one fifteen times fills the limit and gets
    // fifteen bits, all zero as the genesis coinbase is never found.
    EXPECT_EQ(Json("/rest/getutxos" + fifteen + ".json")["bitmap"].GetStr(), std::string(15, '0'));
}

TEST_F(RestTest, UtxoQueryBodies)
{
    const std::vector<CBlock> blocks{MatureChain(2)};
    const COutPoint coin{blocks[0].vtx[0]->GetHash(), 0};
    const std::string o{"/" + Outpoint(coin)};
    const std::string combination{"Combination of URI scheme inputs and raw post data is not allowed"};

    // 01 01 + one outpoint asks with the pool; trailing bytes are ignored.
    const Response one{Get("/rest/getutxos.bin", OutpointBody(true, {coin}) + "trailing", "POST")};
    ASSERT_EQ(one.status, 200);
    const std::string script{HexEncode(TestChain::AnyoneCanSpendScript())};
    EXPECT_EQ(PythonDecodeUtxos(Hex(std::as_bytes(std::span{one.body}))), "2 " + Tip()->GetBlockHash().ToString() + " 01 1:5000000000:" + script);
    StopREST();
    node::NodeContext no_pool;
    no_pool.chainman.reset(&m_chain.chainman());
    StartREST(&no_pool);
    // With no pool in the node, this 404 proves that the flag byte was read from the body.
    ExpectError({"/rest/getutxos.bin", 404, "Mempool disabled or instance not found"}, OutpointBody(true, {coin}), "POST");
    // A flag byte of 7 with a count of 1, followed by the outpoint's own 36 bytes: any non-zero
    // flag asks for the pool, not just 1.
    ExpectError({"/rest/getutxos.bin", 404, "Mempool disabled or instance not found"}, std::string("\x07\x01", 2) + OutpointBody(false, {coin}).substr(2), "POST");
    EXPECT_EQ(Get("/rest/getutxos.bin", OutpointBody(false, {coin}), "POST").status, 200);
    StopREST();
    [[maybe_unused]] ChainstateManager* owned_by_chain{no_pool.chainman.release()};
    StartREST(&m_node);

    // A flag of 0 and a count of 0. Unlike a path without outpoints, such a body is answered, with
    // an empty bitmap and no coins, hence the blank at the end of the expected text.
    const Response empty{Get("/rest/getutxos.bin", std::string("\x00\x00", 2), "POST")};
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(PythonDecodeUtxos(Hex(std::as_bytes(std::span{empty.body}))), "2 " + Tip()->GetBlockHash().ToString() + " ");

    // A count of 0xFFFFFFFF over a short body fails on the missing bytes.
    const Case parse_errors[]{{"/rest/getutxos.bin", 400, "Parse error"}};
    // The other bodies are the flag alone, a count of 1 written in three bytes where one would do,
    // and an outpoint body cut after 20 of its 38 bytes.
    for (const std::string& body : {std::string("\x01", 1), std::string("\x01\xfe\xff\xff\xff\xff", 6) + std::string(40, 'x'),
                                    std::string("\x01\xfd\x01\x00", 4), OutpointBody(false, {coin}).substr(0, 20)}) {
        ExpectError(parse_errors[0], body, "POST");
    }
    // The hex form is decoded and then read like the binary one: a flag and a count of 1 with no
    // outpoint behind them.
    ExpectError({"/rest/getutxos.hex", 400, "Parse error"}, "0101", "POST");

    const std::string body{OutpointBody(false, {coin})};
    const Response hex_reply{Get("/rest/getutxos.hex", HexEncode(std::span{reinterpret_cast<const uint8_t*>(body.data()), body.size()}), "POST")};
    ASSERT_EQ(hex_reply.status, 200);
    EXPECT_EQ(PythonDecodeUtxos(hex_reply.body.substr(0, hex_reply.body.size() - 1)),
              "2 " + Tip()->GetBlockHash().ToString() + " 01 1:5000000000:" + script);
    const Response not_hex{Get("/rest/getutxos.hex", "not hex at all", "POST")};
    // Text that is not hex decodes to no bytes, and with nothing in the path either the reply is
    // that of an empty request, not an error.
    EXPECT_EQ(not_hex.status, 200);
    EXPECT_EQ(PythonDecodeUtxos(not_hex.body.substr(0, not_hex.body.size() - 1)), "2 " + Tip()->GetBlockHash().ToString() + " ");

    ExpectError({"/rest/getutxos" + o + ".bin", 400, combination}, "x", "POST");
    ExpectError({"/rest/getutxos" + o + ".hex", 400, combination}, "0000", "POST");
    // "zz" decodes to nothing, so there is no body left to clash with the path; "0000" above
    // decodes to two bytes and does clash.
    EXPECT_EQ(Get("/rest/getutxos" + o + ".hex", "zz", "POST").status, 200);
    // The JSON form never reads the body, so an outpoint sent only there counts as none.
    ExpectError({"/rest/getutxos.json", 400, "Error: empty request"}, OutpointBody(false, {coin}), "POST");
    ExpectError({"/rest/getutxos", 404, "output format not found (available: .bin, .hex, .json)"}, "x", "POST");
    EXPECT_EQ(Json("/rest/getutxos" + o + ".json")["bitmap"].GetStr(), "1");
    const Response json_with_body{Get("/rest/getutxos" + o + ".json", OutpointBody(false, {coin, coin}), "POST")};
    EXPECT_EQ(json_with_body.status, 200);
    // The path asks for one outpoint and the body for two: a bitmap of one digit shows that the
    // body was left aside.
    EXPECT_NE(json_with_body.body.find("\"bitmap\":\"1\""), std::string::npos) << json_with_body.body;
}

TEST_F(RestTest, SpentOutputsFromUndoData)
{
    const std::string genesis{m_chain.params().genesis.GetHash().ToString()};
    const Response genesis_bin{Get("/rest/spenttxouts/" + genesis + ".bin")};
    EXPECT_EQ(genesis_bin.status, 200);
    // One transaction, the coinbase, with no spent outputs: a count of 1 and then a count of 0.
    EXPECT_EQ(genesis_bin.body, std::string("\x01\x00", 2));
    EXPECT_EQ(Json("/rest/spenttxouts/" + genesis + ".json").Write(), "[[]]");

    const std::vector<CBlock> blocks{MatureChain()};
    const COutPoint a{blocks[0].vtx[0]->GetHash(), 0};
    const COutPoint b{blocks[1].vtx[0]->GetHash(), 0};
    // Spends the coinbases of heights 1 and 2, 100 coins together, into an output of 99.
    const CBlock block{Mine({SpendTwo(a, b, 99 * COIN)})};
    const std::string hash{block.GetHash().ToString()};

    const UniValue spent{Json("/rest/spenttxouts/" + hash + ".json")};
    // One list for each transaction in block order, and the coinbase's is empty. The spender's
    // list follows the order of its inputs.
    ASSERT_EQ(spent.Size(), 2U);
    EXPECT_EQ(spent[0].Size(), 0U);
    ASSERT_EQ(spent[1].Size(), 2U);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(spent[1][i].GetKeys(), (std::vector<std::string>{"value", "scriptPubKey"}));
        EXPECT_EQ(spent[1][i]["value"].GetValStr(), "50.00000000");
        EXPECT_EQ(spent[1][i]["scriptPubKey"]["hex"].GetStr(), HexEncode(TestChain::AnyoneCanSpendScript()));
    }
    // Built by hand: 2 transactions, 0 outputs for the coinbase, 2 for the spender, then the two
    // outputs themselves. They come from the blocks that made them, not from the undo data under
    // test.
    DataStream expected;
    WriteCompactSize(expected, 2);
    WriteCompactSize(expected, 0);
    WriteCompactSize(expected, 2);
    expected << blocks[0].vtx[0]->vout[0] << blocks[1].vtx[0]->vout[0];
    const Response hex{Get("/rest/spenttxouts/" + hash + ".hex")};
    EXPECT_EQ(hex.body, Hex(std::span{expected}) + "\n");
    EXPECT_EQ(Get("/rest/spenttxouts/" + hash + ".bin").body, std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));

    // The right length but a last character that is no hex digit, and the refusal repeats the hash
    // as it was sent.
    const std::string upper{hash.substr(0, 63) + "Z"};
    const std::string unknown(64, 'a');
    const std::string format_list{"output format not found (available: .bin, .hex, .json)"};
    const Case cases[]{
        {"/rest/spenttxouts/" + hash + "/x.json", 400, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>"},
        {"/rest/spenttxouts/.json", 400, "Invalid hash: "},
        {"/rest/spenttxouts/" + upper + ".json", 400, "Invalid hash: " + upper},
        {"/rest/spenttxouts/" + unknown + ".json", 404, unknown + " not found"},
        // An unknown suffix stays on the hash; a missing one is noticed only after the lookups.
        {"/rest/spenttxouts/" + hash + ".xml", 400, "Invalid hash: " + hash + ".xml"},
        {"/rest/spenttxouts/" + unknown, 404, unknown + " not found"},
        {"/rest/spenttxouts/" + hash, 404, format_list},
    };
    for (const Case& c : cases) ExpectError(c);

    // Comes last because no spent outputs can be read once the file is gone. The block is still
    // known, so the refusal names the undo data and not the block.
    std::filesystem::remove(m_chain.datadir() / "blocks" / "rev00000.dat");
    ExpectError({"/rest/spenttxouts/" + hash + ".json", 404, hash + " undo not available"});
    // The genesis block needs no undo data.
    EXPECT_EQ(Get("/rest/spenttxouts/" + genesis + ".hex?x=1").body, "0100\n");
}

TEST_F(RestTest, OneSnapshotWhileBlocksConnect)
{
    // Fifteen blocks made ahead, connected on another thread while the reader asks for their
    // coinbase outputs: a height of h must come with the tip at h and exactly the first h coins.
    std::vector<CBlock> blocks{m_chain.Extend(m_chain.Genesis(), 15)};
    std::vector<COutPoint> outpoints;
    std::vector<std::string> hashes{m_chain.params().genesis.GetHash().ToString()};
    for (const CBlock& block : blocks) {
        outpoints.emplace_back(block.vtx[0]->GetHash(), 0);
        // hashes[h] is the block at height h, as the genesis block was put in first.
        hashes.push_back(block.GetHash().ToString());
    }
    std::atomic<bool> done{false};
    std::thread connector{[&] {
        for (const CBlock& block : blocks) ConnectOnTip(block);
        done = true;
    }};
    int answers{0};
    // Goes on until the connecting thread has finished, but for two rounds at the least. Each
    // round asks twice, with and without the pool, which is where the minimum of 4 answers comes
    // from.
    for (int round = 0; !done || round < 2; ++round) {
        for (bool with_pool : {false, true}) {
            const UniValue reply{Json(UtxoPath(outpoints, ".json", with_pool))};
            const int height{reply["chainHeight"].GetInt<int>()};
            ASSERT_GE(height, 0);
            ASSERT_LE(height, 15);
            EXPECT_EQ(reply["chaintipHash"].GetStr(), hashes[height]);
            // At height 4, for example, the only consistent bitmap is four ones and eleven zeros.
            // A coins view taken before or after the tip was read would show one digit too few or
            // too many.
            EXPECT_EQ(reply["bitmap"].GetStr(), std::string(height, '1') + std::string(15 - height, '0'));
            ASSERT_EQ(reply["utxos"].Size(), static_cast<size_t>(height));
            // Coin i was made by the block at height i + 1, so the list keeps the order of the
            // request.
            for (int i = 0; i < height; ++i) EXPECT_EQ(reply["utxos"][i]["height"].GetInt<int>(), i + 1);
            ++answers;
        }
    }
    connector.join();
    EXPECT_GE(answers, 4);
}

} // namespace

TEST_F(RestTest, MempoolInfoAndContents)
{
    // The path is judged before the pool is looked for, the format after it.
    node::NodeContext no_pool;
    // The routes are started over a node that has neither pool nor chain-state manager, and
    // started again over the full node two requests later.
    StopREST();
    StartREST(&no_pool);
    ExpectError({"/rest/mempool/other.json", 400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json"});
    ExpectError({"/rest/mempool/info.bin", 404, "Mempool disabled or instance not found"});
    StopREST();
    StartREST(&m_node);
    ExpectError({"/rest/mempool/info.bin", 404, "output format not found (available: json)"});
    ExpectError({"/rest/mempool/Info.json", 400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json"});

    const CTxMemPool& pool{*m_node.mempool};
    EXPECT_EQ(Json("/rest/mempool/info.json").Write(), MempoolInfoToUniValue(pool).Write());
    // The first flag is the expected verbosity and the second the expected sequence setting:
    // leaving both out of the query means verbose entries and no sequence number. The RPC's own
    // writer gives the text to compare with.
    for (const auto& [query, verbose, sequence] : std::vector<std::tuple<std::string, bool, bool>>{
             {"", true, false}, {"?verbose=true", true, false}, {"?verbose=false", false, false},
             {"?verbose=false&mempool_sequence=true", false, true}, {"?mempool_sequence=false", true, false}}) {
        EXPECT_EQ(Json("/rest/mempool/contents.json" + query).Write(), MempoolToUniValue(pool, verbose, sequence).Write()) << query;
    }
    // The sequence number exists only in the plain list of ids, so it clashes with the verbose
    // default. Both parameters take exactly "true" or "false" in lower case.
    for (const Case& c : std::vector<Case>{
             {"/rest/mempool/contents.json?mempool_sequence=true", 400,
              "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")"},
             {"/rest/mempool/contents.json?verbose=True", 400, "The \"verbose\" query parameter must be either \"true\" or \"false\"."},
             {"/rest/mempool/contents.json?verbose=false&mempool_sequence=yes", 400,
              "The \"mempool_sequence\" query parameter must be either \"true\" or \"false\"."},
         }) {
        ExpectError(c);
    }
}

namespace {

/** 18 pushes of 520 bytes dropped again, then true: about 9,400 bytes anyone may spend with no input script. */
CScript SpendableLargePushes()
{
    CScript pushes;
    // A push of 520 bytes needs 3 bytes in front of it, so the script comes to 18 * 523 + 9 + 1 =
    // 9,424 bytes. The fill is pushed data and is never run as an opcode.
    for (int i = 0; i < 18; ++i) pushes << std::vector<unsigned char>(520, OP_CHECKMULTISIGVERIFY);
    // OP_2DROP takes two items at a time, so nine of them clear the 18 pushes.
    for (int i = 0; i < 9; ++i) pushes << OP_2DROP;
    pushes << OP_1;
    return pushes;
}

} // namespace

TEST_F(RestTest, AnswersOfLargeScriptsFitWhatTheyReserved)
{
    // Outputs of 10,000 bytes of OP_CHECKSEQUENCEVERIFY (23 characters of assembly per byte, the
    // largest script a coin may hold), and spendable ones of 18 pushes of 520 bytes.
    const std::vector<unsigned char> name_bytes(10'000, OP_CHECKSEQUENCEVERIFY);
    const CScript names(name_bytes.data(), name_bytes.data() + name_bytes.size());
    const CScript pushes{SpendableLargePushes()};
    const std::vector<CBlock> blocks{MatureChain()};
    // Output 0 holds the 40 coins, outputs 1 to 15 the opcode scripts and 16 to 30 the large
    // pushes. The loops below pick their coins by these numbers.
    CMutableTransaction funding{TestChain::SpendAnyoneCanSpend(COutPoint{blocks[0].vtx[0]->GetHash(), 0}, 40 * COIN)};
    for (int i = 0; i < 15; ++i) funding.vout.emplace_back(1000, names);
    for (int i = 0; i < 15; ++i) funding.vout.emplace_back(1000, pushes);
    Mine({funding});
    const Txid funding_id{funding.GetHash()};
    CMutableTransaction spender;
    // Spends the fifteen push scripts, which need no input script, so their coins end up in the
    // undo data of this block.
    for (uint32_t i = 16; i <= 30; ++i) spender.vin.emplace_back(COutPoint{funding_id, i});
    // 10,000 units out of 15 * 1,000, so the transaction leaves a fee.
    spender.vout.emplace_back(10'000, TestChain::AnyoneCanSpendScript());
    const CBlock spending{Mine({spender})};
    std::vector<COutPoint> coins;
    // The outputs with opcode scripts are never spent, so the UTXO requests find all fifteen.
    for (uint32_t i = 1; i <= 15; ++i) coins.emplace_back(funding_id, i);

    // In the pool: a transaction of such outputs, and a cluster of the most transactions it may hold,
    // 32 parents each spent by all of 32 children, whose lists of parents and children take far
    // more than their entries' fixed members.
    CMutableTransaction pool_funding{funding};
    // Within a cluster's size limit.
    pool_funding.vout.resize(9);
    // Gives the pool's copy an id of its own, different from the mined transaction it was copied
    // from.
    pool_funding.nLockTime = 1;
    const CTransactionRef wide{MakeTransactionRef(pool_funding)};
    // The wide transaction stands first, so parent p is graph[1 + p]. Parents are added ahead of
    // the children that spend them.
    std::vector<CTransactionRef> graph{wide};
    constexpr uint32_t SIDE{kernel::DEFAULT_CLUSTER_LIMIT / 2};
    for (uint32_t p = 0; p < SIDE; ++p) {
        CMutableTransaction parent{TestChain::SpendAnyoneCanSpend(COutPoint{blocks[1 + p].vtx[0]->GetHash(), 0}, 1000)};
        // Each parent has one output for each child: child k spends output k of every parent. That
        // makes SIDE * SIDE links from only 2 * SIDE transactions.
        parent.vout.assign(SIDE, CTxOut{1000, CScript{} << OP_TRUE});
        graph.push_back(MakeTransactionRef(parent));
    }
    for (uint32_t k = 0; k < SIDE; ++k) {
        CMutableTransaction child;
        for (uint32_t p = 0; p < SIDE; ++p) child.vin.emplace_back(COutPoint{graph[1 + p]->GetHash(), k});
        child.vout.emplace_back(1000, CScript{} << OP_TRUE);
        graph.push_back(MakeTransactionRef(child));
    }
    mempool_test::AddAll(*m_node.mempool, graph);

    const std::string spent_path{"/rest/spenttxouts/" + spending.GetHash().ToString()};
    const LogCapture log;
    ASSERT_TRUE(log.started());
    for (const std::string& path : {UtxoPath(coins, ".json"), UtxoPath(coins, ".hex"), UtxoPath(coins, ".bin"), spent_path + ".json",
                                    spent_path + ".hex", "/rest/tx/" + wide->GetHash().ToString() + ".json", std::string{"/rest/mempool/contents.json"}}) {
        // The log count runs on over all requests, so it is noted before each one to tie a new
        // message to its path.
        const size_t reported{log.Count("is larger than the")};
        const Response response{Get(path)};
        EXPECT_EQ(response.status, 200) << path;
        // Each is larger than what an answer is given without an estimate of its own.
        EXPECT_GT(response.body.size(), UNTRUSTED_SMALL_ANSWER) << path;
        // An unchanged count means no answer outgrew the room it had reserved. The path is cut
        // short in the message because fifteen outpoints make it very long.
        EXPECT_EQ(log.Count("is larger than the"), reported) << path.substr(0, 40);
    }
}

/** Records the room each request asks of the answers' budget while it is made. */
class ReservationWatch
{
public:
    // The hook runs on the server's threads and holds a pointer to this object, so a watch has to
    // be created before the requests it follows and outlive them.
    ReservationWatch()
    {
        g_answer_reservation_hook = [this](size_t bytes) {
            std::lock_guard lock{m_mutex};
            m_asked.push_back(bytes);
            // Called after the size is stored and with the lock still held. A callback that used
            // the watch itself would wait for its own lock for ever.
            if (m_on_ask) m_on_ask();
        };
    }
    ~ReservationWatch()
    {
        g_answer_reservation_hook = nullptr;
        node::g_block_undo_read_hook = nullptr;
    }
    /** Before each request: forgets what was asked. */
    void Reset()
    {
        std::lock_guard lock{m_mutex};
        // The callback and the undo hook stay in place; only the records are dropped.
        m_asked.clear();
        m_at_undo_reads.clear();
    }
    std::vector<size_t> Asked()
    {
        std::lock_guard lock{m_mutex};
        // Returns a copy, which the test can go through without the lock while server threads keep
        // recording.
        return m_asked;
    }
    /** The room held as each undo record is read (the server's small default at least), beside the record's size. */
    void WatchUndoReads()
    {
        node::g_block_undo_read_hook = [this](uint32_t stored) {
            std::lock_guard lock{m_mutex};
            // A handler may ask more than once, and the largest request counts as the room held,
            // not the sum. With requests of 10 and 50 bytes past the default, for instance, the
            // default plus 50 is taken.
            size_t room{UNTRUSTED_SMALL_ANSWER};
            for (size_t asked : m_asked) room = std::max(room, asked);
            m_at_undo_reads.emplace_back(stored, room);
        };
    }
    std::vector<std::pair<uint32_t, size_t>> AtUndoReads()
    {
        std::lock_guard lock{m_mutex};
        return m_at_undo_reads;
    }
    /** Runs on the worker as a handler asks for room; with the watch's lock held. */
    void OnAsk(std::function<void()> on_ask)
    {
        std::lock_guard lock{m_mutex};
        m_on_ask = std::move(on_ask);
    }

private:
    // Guards all the members below: server threads write them through the hooks and the test
    // thread reads them.
    std::mutex m_mutex;
    std::vector<size_t> m_asked;
    std::vector<std::pair<uint32_t, size_t>> m_at_undo_reads;
    std::function<void()> m_on_ask;
};

TEST_F(RestTest, UndoRecordsAndBlockIdsAreWeighedBeforeTheyAreRead)
{
    // A block spending 15 coins of 9,400-byte scripts: its undo record is 200 times its size.
    const CScript pushes{SpendableLargePushes()};
    const std::vector<CBlock> blocks{MatureChain()};
    CMutableTransaction funding{TestChain::SpendAnyoneCanSpend(COutPoint{blocks[0].vtx[0]->GetHash(), 0}, 40 * COIN)};
    for (int i = 0; i < 15; ++i) funding.vout.emplace_back(1000, pushes);
    Mine({funding});
    CMutableTransaction spender;
    // Skips output 0, which holds the 40 coins, and spends the fifteen large scripts.
    for (uint32_t i = 1; i <= 15; ++i) spender.vin.emplace_back(COutPoint{funding.GetHash(), i});
    spender.vout.emplace_back(10'000, TestChain::AnyoneCanSpendScript());
    const CBlock spending{Mine({spender})};
    const std::string hash{spending.GetHash().ToString()};
    // The block holds only the outpoints of what it spends, not the scripts, so this stays small
    // while the undo record carries 15 * 9,424 bytes of script.
    const size_t block_size{GetSerializeSize(TX_SER_WITH_WITNESS(spending))};

    const CBlockIndex* index{Tip()};
    CBlockUndo undo;
    // Read before the hooks are in place, so this read is not counted among the server's.
    ASSERT_TRUE(m_node.chainman->m_blockman.ReadBlockUndo(undo, *index));
    const uint32_t record_size{static_cast<uint32_t>(GetSerializeSize(undo))};
    // The size must be known from storage alone; a handler that had to read the whole record to
    // learn it could not reserve room beforehand.
    EXPECT_EQ(m_node.chainman->m_blockman.ReadBlockUndoSize(*index), record_size);
    // What reading it holds at once: the record and its decoded coins.
    size_t decoded{undo.vtxundo.size() * sizeof(CTxUndo)};
    for (const CTxUndo& txundo : undo.vtxundo) {
        for (const Coin& coin : txundo.vprevout) decoded += sizeof(Coin) + coin.out.scriptPubKey.size();
    }
    // If the small default already covered this, the checks below would pass without any request
    // for room.
    ASSERT_GT(record_size + decoded, UNTRUSTED_SMALL_ANSWER);

    ReservationWatch watch;
    watch.WatchUndoReads();
    for (const std::string& path : {"/rest/spenttxouts/" + hash + ".json", "/rest/spenttxouts/" + hash + ".bin", "/rest/block/" + hash + ".json"}) {
        watch.Reset();
        EXPECT_EQ(Get(path).status, 200) << path;
        const auto at_reads{watch.AtUndoReads()};
        // The record is read once for each request, and the room has to be held by then: asking
        // for it afterwards would leave a value too small for the comparison below.
        ASSERT_EQ(at_reads.size(), 1U) << path;
        EXPECT_EQ(at_reads[0].first, record_size) << path;
        EXPECT_GE(at_reads[0].second, record_size + decoded) << path;
    }

    // The ids read no undo record: the first room asked covers the block's bytes and their ids,
    // not what the block's spent coins would add.
    watch.Reset();
    const Response ids{Get("/rest/block/notxdetails/" + hash + ".json")};
    EXPECT_EQ(ids.status, 200);
    EXPECT_TRUE(watch.AtUndoReads().empty());
    const std::vector<size_t> asked{watch.Asked()};
    ASSERT_FALSE(asked.empty());
    // An estimate that counted the spent scripts would pass this limit, so it catches a handler
    // that weighs the ids-only form like the detailed one.
    EXPECT_LE(asked.front(), 4 * block_size + ANSWER_OVERHEAD);
    // Some request for room has to cover the body that was actually sent.
    EXPECT_GE(*std::max_element(asked.begin(), asked.end()), ids.body.size());
}

TEST_F(RestTest, PoolContentsWeighedAsShownWhileThePoolGrows)
{
    // As the contents' handler asks for room, another thread adds 300 entries, whose JSON alone
    // passes the server's small default: the answer must show the pool it weighed.
    mempool_test::TxMaker maker;
    std::vector<CTransactionRef> arrivals;
    for (int i = 0; i < 300; ++i) arrivals.push_back(maker.Root());
    // One entry to start with, so there are 301 once the 300 arrivals are in.
    mempool_test::Add(*m_node.mempool, maker.Root());

    ReservationWatch watch;
    // Assigned on the server's thread inside the callback. The test thread touches it only after
    // the reply has come.
    std::future<void> adding;
    watch.OnAsk([&] {
        // The handler may ask for room more than once, but the additions start only the first
        // time.
        if (adding.valid()) return;
        adding = std::async(std::launch::async, [&] { mempool_test::AddAll(*m_node.mempool, arrivals); });
        // Long enough for the additions to land unless the pool's lock keeps them out; either
        // way the answer is made afterwards.
        adding.wait_for(std::chrono::milliseconds{500});
    });
    const LogCapture log;
    ASSERT_TRUE(log.started());
    const Response response{Get("/rest/mempool/contents.json")};
    // All arrivals have to be in the pool before the second request counts them.
    adding.wait();
    EXPECT_EQ(response.status, 200);
    UniValue shown;
    ASSERT_TRUE(shown.Read(response.body));
    // If the entries were weighed under one lock and written under another, 300 more would appear
    // in the answer than were reserved for, and the log would say so.
    EXPECT_EQ(log.Count("is larger than the"), 0U) << shown.Size() << " entries in " << response.body.size() << " bytes";
    // The next answer shows every entry.
    EXPECT_EQ(Json("/rest/mempool/contents.json").Size(), 301U);
}

namespace {

/** REST over a chain activated through validation, with its pool, events and optional indexes. */
class RestChainTest : public IndexChainTest, public RestServer
{
protected:
    // Lends the fixture's pool to the node that the routes look at.
    RestChainTest() { lent.Mempool(*pool); }
    void SetUp() override { StartServer(m_server_dir.path(), &lent.node); }
    void TearDown() override
    {
        // The server stops before the indexes are destroyed, because its handlers read them.
        StopServer();
        g_transaction_index.reset();
        DestroyAllBlockFilterIndexes();
    }

    static std::string Bytes(std::span<const std::byte> bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }
    // The bytes in the order they are stored. The hex text of a hash shows them reversed, so
    // binary replies are compared with this and JSON replies with ToString.
    static std::string HashBytes(const uint256& hash) { return std::string(reinterpret_cast<const char*>(hash.data()), hash.size()); }
    static std::string Serialized(const CTransaction& tx)
    {
        DataStream data;
        data << TX_SER_WITH_WITNESS(tx);
        return Bytes(data);
    }
    std::string StoredBlock(const CBlockIndex& entry)
    {
        FlatFilePos pos;
        {
            // The lock covers only the copy of the position; the disk is read after it is
            // released.
            std::lock_guard lock{cs_main};
            pos = FlatFilePos{entry.nFile, entry.nDataPos};
        }
        const auto bytes{chain.chainman().m_blockman.ReadRawBlock(pos)};
        EXPECT_TRUE(bytes.has_value());
        return bytes ? Bytes(*bytes) : "";
    }
    /** A block on the tip whose coinbase claims one coin too many: received, then refused by activation. */
    CBlockIndex* InvalidBlockOnTip()
    {
        CBlock block{chain.MakeBlock(Tip())};
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout[0].nValue += COIN;
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        // The header commits to the coinbase, so the block has to be ground again after the
        // change. Without that it would be refused for its header and never stored.
        chain.Grind(block);
        CBlockIndex* entry{chain.Receive(block)};
        BlockValidationState state;
        Activate(state);
        std::lock_guard lock{cs_main};
        // Activation has to have marked the block as failed, or the tests would ask about an
        // ordinary block.
        EXPECT_NE(entry->nStatus & BLOCK_FAILED_VALID, 0U);
        return entry;
    }
    /** A valid block beside the tip with less work: known, stored, never on the active chain. */
    CBlockIndex* SideBlock() { return Branch(At(TipHeight() - 1), 1)[0]; }
    std::string HashOf(const CBlockIndex* entry)
    {
        std::lock_guard lock{cs_main};
        return entry->GetBlockHash().ToString();
    }
    uint256 PowLimit() const { return chain.consensus().powLimit; }
    UniValue RunRpcMethodForTest(const RPCMethod& method, UniValue params)
    {
        JSONRPCRequest request;
        request.context = &lent.node;
        // Runs the RPC method without HTTP, over the same node as the routes, so its result can be
        // compared with a REST answer.
        request.params = std::move(params);
        return method.HandleRequest(request);
    }
    void StartFilterIndex()
    {
        // The index gets its own link to the node each time it is made and keeps its data in
        // memory.
        ASSERT_TRUE(InitBlockFilterIndex([this] { return interfaces::MakeChain(lent.node); }, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
        StartIndex(*GetBlockFilterIndex(BlockFilterType::BASIC));
    }

    TempDir m_server_dir;
};

const std::string kFormats{"output format not found (available: .bin, .hex, .json)"};

} // namespace

TEST_F(RestChainTest, RoutesReachTheirHandlersInTableOrder)
{
    Mine(2);
    const std::string tip{HashOf(Tip())};
    // Row 2 comes before "/rest/block/": the ids-only form, not the detailed one.
    const UniValue ids{Json("/rest/block/notxdetails/" + tip + ".json")};
    ASSERT_EQ(ids["tx"].Size(), 1U);
    EXPECT_TRUE(ids["tx"][0].IsStr());
    EXPECT_TRUE(Json("/rest/block/" + tip + ".json")["tx"][0].IsObject());

    // A missing hash, an empty hash and the tip's own hash all have to give the same answer.
    const std::string at_tip{Json("/rest/deploymentinfo.json").Write()};
    EXPECT_EQ(Json("/rest/deploymentinfo/.json").Write(), at_tip);
    EXPECT_EQ(Json("/rest/deploymentinfo/" + tip + ".json").Write(), at_tip);
    // The text before the suffix of a word-prefix row is ignored.
    EXPECT_EQ(Json("/rest/chaininfoXYZ.json")["blocks"].GetInt<int>(), 2);
    EXPECT_EQ(Json("/rest/chaininfo/.json")["blocks"].GetInt<int>(), 2);

    StopREST();
    // One path for each route of this table, so a route left registered after StopREST shows up
    // here.
    for (const std::string& path : std::vector<std::string>{"/rest/tx/" + tip + ".json", "/rest/block/" + tip + ".bin", "/rest/blockpart/" + tip + ".bin?offset=0&size=1",
                                   "/rest/blockfilter/basic/" + tip + ".json", "/rest/blockfilterheaders/basic/" + tip + ".json",
                                   "/rest/chaininfo.json", "/rest/headers/" + tip + ".json", "/rest/deploymentinfo.json",
                                   "/rest/blockhashbyheight/0.hex"}) {
        const Response response{Get(path)};
        EXPECT_EQ(response.status, 404) << path;
        EXPECT_EQ(response.body, "") << path;
    }
    StartREST(&lent.node);

    BeginRPCWarmup();
    SetRPCWarmupText("Verifying blocks…");
    for (const std::string& path : std::vector<std::string>{"/rest/tx/" + tip + ".json", "/rest/block/notxdetails/" + tip + ".json", "/rest/headers/" + tip + ".bin",
                                   "/rest/chaininfo.json", "/rest/blockhashbyheight/0.hex", "/rest/blockfilter/basic/" + tip + ".bin",
                                   "/rest/blockpart/" + tip + ".bin?offset=0&size=1"}) {
        // The gate answers before hash or format are looked at; the filter routes are refused in
        // the same way although no filter index is running.
        ExpectError({path, 503, "Service temporarily unavailable: Verifying blocks…"});
    }
    // On the block-part route the query is read before the warm-up gate.
    ExpectError({"/rest/blockpart/" + tip + ".bin?offset=x&size=1", 400, "Block part offset missing or invalid"});
    // The text is process-wide, so the start-up one is put back for the tests that follow.
    SetRPCWarmupText("RPC server started");
    EndRPCWarmup();
}

TEST_F(RestChainTest, TransactionsFromThePoolAndTheIndex)
{
    // Makes the coinbases of the first two blocks old enough to be spent; both are used below.
    MineMatureCoinbases(2);
    const CTransactionRef tx{MakeTransactionRef(TestChain::SpendAnyoneCanSpend(CoinbaseOutput(1), 49 * COIN))};
    const std::string id{tx->GetHash().ToString()};
    mempool_test::Add(*pool, tx);

    const UniValue in_pool{Json("/rest/tx/" + id + ".json")};
    EXPECT_EQ(in_pool["txid"].GetStr(), id);
    const std::string serialized{Serialized(*tx)};
    EXPECT_EQ(in_pool["hex"].GetStr(), Hex(std::as_bytes(std::span{serialized})));
    size_t position;
    // A transaction that is still in the pool has no block, so the member is left out.
    EXPECT_FALSE(in_pool.FindKey("blockhash", position));
    // With its witness: the marker and flag follow the version.
    const Response binary{Get("/rest/tx/" + id + ".bin")};
    EXPECT_EQ(binary.HeaderCount("Content-Type", "application/octet-stream"), 1U);
    EXPECT_EQ(binary.body, Serialized(*tx));
    // The version takes 4 bytes. A marker of 0 and a flag of 1 after it show the form with
    // witnesses; without them the number of inputs would stand there.
    EXPECT_EQ(binary.body.substr(4, 2), std::string("\x00\x01", 2));
    const Response hex{Get("/rest/tx/" + id + ".hex")};
    EXPECT_EQ(hex.HeaderCount("Content-Type", "text/plain"), 1U);
    EXPECT_EQ(hex.body, in_pool["hex"].GetStr() + "\n");

    // Mined, the pool has let it go and nothing else knows it.
    const CBlockIndex* block{MineWith({CMutableTransaction{*tx}})};
    const std::string unknown(64, 'b');
    for (const Case& c : std::vector<Case>{
             {"/rest/tx/" + id + ".json", 404, id + " not found"},
             {"/rest/tx/" + id.substr(1) + ".json", 400, "Invalid hash: " + id.substr(1)},
             // An unknown suffix stays on the id; a missing one is looked at only after the lookup.
             {"/rest/tx/" + unknown + ".xml", 400, "Invalid hash: " + unknown + ".xml"},
             {"/rest/tx/" + unknown, 404, unknown + " not found"},
         }) {
        ExpectError(c);
    }

    // Made only now, because the refusals above depend on there being no transaction index.
    g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(lent.node), size_t{1} << 20, /*f_memory=*/true);
    StartIndex(*g_transaction_index);
    EXPECT_EQ(Json("/rest/tx/" + id + ".json")["blockhash"].GetStr(), HashOf(block));
    // A block mined after the index caught up: the request waits for the index's events.
    const CTransactionRef later{MakeTransactionRef(TestChain::SpendAnyoneCanSpend(CoinbaseOutput(2), 48 * COIN))};
    const CBlockIndex* later_block{MineWith({CMutableTransaction{*later}})};
    EXPECT_EQ(Json("/rest/tx/" + later->GetHash().ToString() + ".json")["blockhash"].GetStr(), HashOf(later_block));
    EXPECT_EQ(Get("/rest/tx/" + later->GetHash().ToString() + ".bin").body, Serialized(*later));
    // The transaction is found this time, so what is missing now is the format.
    ExpectError({"/rest/tx/" + id, 404, kFormats});
}

TEST_F(RestChainTest, BlocksAsStoredAndAsJson)
{
    MineMatureCoinbases(1);
    const CBlockIndex* entry{MineWith({TestChain::SpendAnyoneCanSpend(CoinbaseOutput(1), 49 * COIN)})};
    const std::string hash{HashOf(entry)};
    const CBlock block{ReadBlockAt(*entry)};

    const UniValue detailed{Json("/rest/block/" + hash + ".json")};
    // Compared with the writer the RPC uses, given the same tip, block and verbosity.
    EXPECT_EQ(detailed.Write(), blockToJSON(chain.chainman().m_blockman, block, *Tip(), *entry, TxVerbosity::SHOW_DETAILS_WITH_PREVOUT, PowLimit()).Write());
    ASSERT_EQ(detailed["tx"].Size(), 2U);
    const UniValue& prevout{detailed["tx"][1]["vin"][0]["prevout"]};
    EXPECT_EQ(prevout["value"].GetValStr(), "50.00000000");
    // The coin spent is the coinbase of block 1, and its height is known only from the undo data.
    EXPECT_EQ(prevout["height"].GetInt<int>(), 1);
    const UniValue ids{Json("/rest/block/notxdetails/" + hash + ".json")};
    EXPECT_EQ(ids["tx"].Write(), "[\"" + block.vtx[0]->GetHash().ToString() + "\",\"" + block.vtx[1]->GetHash().ToString() + "\"]");

    DataStream serialized;
    serialized << TX_SER_WITH_WITNESS(block);
    const std::string stored{StoredBlock(*entry)};
    EXPECT_EQ(stored, Bytes(serialized));
    // The binary and hex forms send the block as it is stored, so both prefixes give the same
    // bytes.
    for (const std::string prefix : {"/rest/block/", "/rest/block/notxdetails/"}) {
        const Response binary{Get(prefix + hash + ".bin")};
        EXPECT_EQ(binary.HeaderCount("Content-Type", "application/octet-stream"), 1U);
        EXPECT_EQ(binary.body, stored) << prefix;
        EXPECT_EQ(Get(prefix + hash + ".hex").body, Hex(std::as_bytes(std::span{stored})) + "\n") << prefix;
        ExpectError({prefix + hash, 404, kFormats});
    }

    // A header without its block; a side block whose data was pruned.
    const CBlockIndex* header_only{chain.IndexHeader(chain.MakeBlock(Tip()))};
    CBlockIndex* pruned{SideBlock()};
    {
        std::lock_guard lock{cs_main};
        // Clearing the data flag by hand makes the block look pruned. The manager's own flag has
        // to be set as well, since lacking data is put down to pruning only where pruning has
        // taken place. The header from above still counts as not downloaded.
        pruned->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
        chain.chainman().m_blockman.m_have_pruned = true;
    }
    const std::string unknown(64, 'c');
    // The cases fix the order of the checks: the hash has to parse, the block has to be known, its
    // data has to be there, and only then does the format matter.
    for (const Case& c : std::vector<Case>{
             {"/rest/block/" + HashOf(header_only) + ".bin", 404, HashOf(header_only) + " not available (not fully downloaded)"},
             {"/rest/block/notxdetails/" + HashOf(pruned) + ".json", 404, HashOf(pruned) + " not available (pruned data)"},
             {"/rest/block/" + unknown + ".xml", 400, "Invalid hash: " + unknown + ".xml"},
             {"/rest/block/" + unknown, 404, unknown + " not found"},
             {"/rest/block/" + unknown + ".json", 404, unknown + " not found"},
             {"/rest/block/" + hash.substr(0, 63) + "g.json", 400, "Invalid hash: " + hash.substr(0, 63) + "g"},
         }) {
        ExpectError(c);
    }

    // Undo data the detailed form needs is gone: the server's own 500; the ids-only form still answers.
    std::filesystem::remove(chain.datadir() / "blocks" / "rev00000.dat");
    EXPECT_EQ(Get("/rest/block/" + hash + ".json").status, 500);
    EXPECT_EQ(Json("/rest/block/notxdetails/" + hash + ".json")["hash"].GetStr(), hash);
    std::filesystem::remove(chain.datadir() / "blocks" / "blk00000.dat");
    ExpectError({"/rest/block/" + hash + ".bin", 500, "I/O error reading " + hash});
    ExpectError({"/rest/blockpart/" + hash + ".bin?offset=0&size=1", 500, "I/O error reading " + hash});
}

TEST_F(RestChainTest, BlockPartsByOffsetAndSize)
{
    Mine(1);
    const std::string hash{HashOf(Tip())};
    // The expected parts are cut from the stored bytes, so the tests do not depend on a fixed
    // block size.
    const std::string stored{StoredBlock(*Tip())};
    const std::string part{"/rest/blockpart/" + hash};

    DataStream header;
    header << Tip()->GetBlockHeader();
    // A block starts with its header, which is 80 bytes long.
    const Response first{Get(part + ".bin?offset=0&size=80")};
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.HeaderCount("Content-Type", "application/octet-stream"), 1U);
    EXPECT_EQ(first.body, Bytes(header));
    // The last two bytes, with the parameters in the other order: a part may end exactly at the
    // end of the block.
    EXPECT_EQ(Get(part + ".hex?size=2&offset=" + std::to_string(stored.size() - 2)).body, Hex(std::as_bytes(std::span{stored}.last(2))) + "\n");
    EXPECT_EQ(Get(part + ".bin?offset=0&size=" + std::to_string(stored.size())).body, stored);

    const std::string length{std::to_string(stored.size())};
    const std::string bad_offset{"Block part offset missing or invalid"};
    // Offset 1 with the full length ends one byte past the block. 18446744073709551615 is the
    // largest 64-bit number; adding the size 2 to it wraps round to 1, so a plain comparison of
    // the sum would let it through. One more than that number does not parse at all and is
    // reported as an invalid offset.
    for (const Case& c : std::vector<Case>{
             {part + ".bin?offset=0&size=0", 400, "Bad block part offset/size 0/0 for " + hash},
             {part + ".bin?offset=" + length + "&size=1", 400, "Bad block part offset/size " + length + "/1 for " + hash},
             {part + ".bin?offset=1&size=" + length, 400, "Bad block part offset/size 1/" + length + " for " + hash},
             {part + ".bin?offset=18446744073709551615&size=2", 400, "Bad block part offset/size 18446744073709551615/2 for " + hash},
             {part + ".bin?offset=-1&size=1", 400, bad_offset},
             {part + ".bin?offset=1x&size=1", 400, bad_offset},
             {part + ".bin?offset=+1&size=1", 400, bad_offset},
             {part + ".bin?offset=&size=1", 400, bad_offset},
             {part + ".bin?size=1", 400, bad_offset},
             {part + ".bin?offset=18446744073709551616&size=1", 400, bad_offset},
             {part + ".bin?offset=0", 400, "Block part size missing or invalid"},
             {part + ".bin?offset=0&size= 1", 400, "URI parsing failed, it likely contained RFC 3986 invalid characters"},
             {part + ".json?offset=0&size=80", 400, "JSON output is not supported for this request type"},
             {part + "?offset=0&size=80", 404, kFormats},
             // A bad range is reported before the format, a missing block before both.
             {part + ".json?offset=0&size=0", 400, "Bad block part offset/size 0/0 for " + hash},
             {"/rest/blockpart/" + std::string(64, 'd') + "?offset=0&size=0", 404, std::string(64, 'd') + " not found"},
             {"/rest/blockpart/" + hash.substr(1) + ".bin?offset=0&size=1", 400, "Invalid hash: " + hash.substr(1)},
         }) {
        ExpectError(c);
    }
}

TEST_F(RestChainTest, ChainAndDeploymentInformation)
{
    Mine(3);
    // The chain information depends in part on the clock, so the time is held still while the
    // method and the route are compared. A time of zero afterwards gives the real clock back.
    SetMockTime(std::chrono::seconds{Tip()->nTime + 60});
    const UniValue chain_info{RunRpcMethodForTest(getblockchaininfo(), UniValue{UniValue::VARR})};
    const Response reply{Get("/rest/chaininfo.json")};
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, chain_info.Write() + "\n");
    SetMockTime(std::chrono::seconds{0});

    const std::string tip{HashOf(Tip())};
    const std::string genesis{HashOf(At(0))};
    UniValue at_genesis{UniValue::VARR};
    at_genesis.PushBack(genesis);
    EXPECT_EQ(Json("/rest/deploymentinfo/" + genesis + ".json").Write(), RunRpcMethodForTest(getdeploymentinfo(), at_genesis).Write());
    EXPECT_EQ(Json("/rest/deploymentinfo.json")["hash"].GetStr(), tip);

    // Any known block counts; the hash reaches the method as written.
    const CBlockIndex* side{SideBlock()};
    // A block off the active chain has its own answer; the route does not fall back to the tip.
    EXPECT_EQ(Json("/rest/deploymentinfo/" + HashOf(side) + ".json")["hash"].GetStr(), HashOf(side));
    // Hex digits are read in either case, while the answer writes the hash in lower case.
    EXPECT_EQ(Json("/rest/deploymentinfo/" + AsciiToUpper(tip) + ".json")["hash"].GetStr(), tip);

    // An unknown block gives 400 here, not the 404 of the block routes, with the RPC method's own
    // text.
    for (const Case& c : std::vector<Case>{
             {"/rest/chaininfo", 404, "output format not found (available: json)"},
             {"/rest/chaininfo.bin", 404, "output format not found (available: json)"},
             {"/rest/deploymentinfo/", 404, "output format not found (available: json)"},
             {"/rest/deploymentinfo/" + tip + ".hex", 404, "output format not found (available: json)"},
             {"/rest/deploymentinfo/" + tip.substr(2) + ".json", 400, "Invalid hash: " + tip.substr(2)},
             {"/rest/deploymentinfo/" + std::string(64, 'e') + ".json", 400, "Block not found"},
         }) {
        ExpectError(c);
    }
}

TEST_F(RestChainTest, BlockHashByHeight)
{
    Mine(2);
    const std::string genesis{HashOf(At(0))};
    const Response hex{Get("/rest/blockhashbyheight/0.hex")};
    EXPECT_EQ(hex.HeaderCount("Content-Type", "text/plain"), 1U);
    EXPECT_EQ(hex.body, genesis + "\n");
    // A minus sign is accepted in front of zero because the result is still in range; -1 parses
    // and is then refused for its value. A plus sign is never accepted.
    EXPECT_EQ(Get("/rest/blockhashbyheight/-0.hex").body, genesis + "\n");
    EXPECT_EQ(Json("/rest/blockhashbyheight/2.json").Write(), "{\"blockhash\":\"" + HashOf(Tip()) + "\"}");
    const Response binary{Get("/rest/blockhashbyheight/2.bin")};
    EXPECT_EQ(binary.HeaderCount("Content-Type", "application/octet-stream"), 1U);
    EXPECT_EQ(binary.body, HashBytes(Tip()->GetBlockHash()));

    // With the tip at height 2, height 3 is the first one out of range, and that is reported
    // before a missing format. 2147483647 still fits a signed 32-bit number and counts as out of
    // range, while 2147483648 is not a height at all. The echo leaves out the angle brackets:
    // "1<b>2" becomes "1b2".
    for (const Case& c : std::vector<Case>{
             {"/rest/blockhashbyheight/3.json", 404, "Block height out of range"},
             {"/rest/blockhashbyheight/3", 404, "Block height out of range"},
             {"/rest/blockhashbyheight/1", 404, kFormats},
             {"/rest/blockhashbyheight/1.xml", 400, "Invalid height: 1.xml"},
             {"/rest/blockhashbyheight/-1.json", 400, "Invalid height: -1"},
             {"/rest/blockhashbyheight/+1.json", 400, "Invalid height: +1"},
             {"/rest/blockhashbyheight/2147483647.json", 404, "Block height out of range"},
             {"/rest/blockhashbyheight/2147483648.json", 400, "Invalid height: 2147483648"},
             {"/rest/blockhashbyheight/1<b>2.json", 400, "Invalid height: 1b2"},
             {"/rest/blockhashbyheight/.json", 400, "Invalid height: "},
         }) {
        ExpectError(c);
    }
    // A raw space reaches the handler too; it is left out of the echo.
    Client client{m_server};
    // The request line is written by hand, with the space left unencoded in the path.
    client.SendRaw("GET /rest/blockhashbyheight/1 2.json HTTP/1.1\r\nHost: x\r\n\r\n");
    const Response spaced{client.Read()};
    EXPECT_EQ(spaced.status, 400);
    EXPECT_EQ(spaced.body, "Invalid height: 12\r\n");
}

TEST_F(RestChainTest, HeaderRunsOfTheActiveChain)
{
    Mine(4);
    const std::string genesis{HashOf(At(0))};
    const std::string tip{HashOf(Tip())};
    const UniValue at_tip{Json("/rest/headers/" + tip + ".json?count=5")};
    // Five are asked for, but the run ends at the tip.
    ASSERT_EQ(at_tip.Size(), 1U);
    EXPECT_EQ(at_tip[0].Write(), headerToJSON(*Tip(), *Tip(), PowLimit()).Write());

    const Response three{Get("/rest/headers/" + genesis + ".bin?count=3")};
    EXPECT_EQ(three.HeaderCount("Content-Type", "application/octet-stream"), 1U);
    DataStream expected;
    for (int h = 0; h < 3; ++h) expected << At(h)->GetBlockHeader();
    // Three headers of 80 bytes each, with no count in front.
    ASSERT_EQ(three.body.size(), 240U);
    EXPECT_EQ(three.body, Bytes(expected));
    // The previous block's hash takes bytes 4 to 35 of a header, and for the genesis block it is
    // all zero.
    EXPECT_EQ(three.body.substr(4, 32), std::string(32, '\0'));
    EXPECT_EQ(Get("/rest/headers/" + genesis + ".hex?count=3").body, Hex(std::span{expected}) + "\n");
    // The chain has five headers, heights 0 to 4, so a missing count gives at least five, and a
    // count of 2000 gives no more than there are. Leading zeros in a count are accepted.
    EXPECT_EQ(Json("/rest/headers/" + genesis + ".json").Size(), 5U);
    EXPECT_EQ(Json("/rest/headers/" + genesis + ".json?count=2000").Size(), 5U);
    EXPECT_EQ(Json("/rest/headers/" + genesis + ".json?count=0002").Size(), 2U);
    // The older form reads its count from the path, whatever the query says.
    const UniValue older{Json("/rest/headers/3/" + HashOf(At(1)) + ".json?count=1")};
    ASSERT_EQ(older.Size(), 3U);
    // Three headers from height 1 on are heights 1, 2 and 3.
    EXPECT_EQ(older[2]["hash"].GetStr(), HashOf(At(3)));

    // Unknown or off the active chain: an empty run.
    for (const std::string& hash : {HashOf(SideBlock()), std::string(64, 'f')}) {
        EXPECT_EQ(Get("/rest/headers/" + hash + ".bin").body, "");
        // An empty run is a success in every format: no bytes, a lone newline or an empty list.
        EXPECT_EQ(Get("/rest/headers/" + hash + ".hex").body, "\n");
        EXPECT_EQ(Get("/rest/headers/" + hash + ".json").body, "[]\n");
    }

    const std::string range{"Header count is invalid or out of acceptable range (1-2000): "};
    std::vector<Case> cases;
    // Just below and just above the range, a negative number, trailing text, an empty value, and
    // 2^64 + 1, which would look like 1 if it were cut to 64 bits. The refusal repeats each as it
    // was given.
    for (const std::string count : {"0", "2001", "-1", "5x", "", "18446744073709551617"}) {
        cases.push_back({"/rest/headers/" + tip + ".json?count=" + count, 400, range + count});
    }
    // The query is decoded before the count is judged: a plain '+' reads as a space.
    cases.push_back({"/rest/headers/" + tip + ".json?count=%2B5", 400, range + "+5"});
    cases.push_back({"/rest/headers/" + tip + ".json?count=+5", 400, range + " 5"});
    cases.push_back({"/rest/headers/0/" + tip + ".json", 400, range + "0"});
    cases.push_back({"/rest/headers/1/2/" + tip + ".json", 400, "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>"});
    cases.push_back({"/rest/headers/" + tip + ".json?count=<", 400, "URI parsing failed, it likely contained RFC 3986 invalid characters"});
    cases.push_back({"/rest/headers/" + tip.substr(1) + ".json", 400, "Invalid hash: " + tip.substr(1)});
    cases.push_back({"/rest/headers/" + tip, 404, kFormats});
    for (const Case& c : cases) ExpectError(c);
}

TEST_F(RestChainTest, BlockFiltersAndTheirHeaders)
{
    Mine(3);
    const std::string genesis{HashOf(At(0))};
    const std::string tip{HashOf(Tip())};
    const std::string unknown(64, 'a');
    const std::string not_enabled{"Index is not enabled for filtertype basic"};
    // These run before any filter index exists. The path's shape is judged first, then the hash
    // and after it the filter type, so a bad hash hides a bad type. A known type without an index
    // comes after those.
    for (const Case& c : std::vector<Case>{
             {"/rest/blockfilter/basic/" + tip + ".json", 400, not_enabled},
             {"/rest/blockfilterheaders/basic/" + tip + ".json", 400, not_enabled},
             {"/rest/blockfilter/x/" + tip + ".json", 400, "Unknown filtertype x"},
             {"/rest/blockfilterheaders/x/" + tip + ".json", 400, "Unknown filtertype x"},
             // The hash before the type.
             {"/rest/blockfilter/x/zz.json", 400, "Invalid hash: zz"},
             {"/rest/blockfilter/basic.json", 400, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>"},
             {"/rest/blockfilter/basic/1/" + tip + ".json", 400, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>"},
             {"/rest/blockfilterheaders/basic.json", 400,
              "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>"},
             {"/rest/blockfilterheaders/basic/" + tip + ".json?count=2001", 400, "Header count is invalid or out of acceptable range (1-2000): 2001"},
         }) {
        ExpectError(c);
    }

    // An index that has not caught up: it knows no filter yet.
    ASSERT_TRUE(InitBlockFilterIndex([this] { return interfaces::MakeChain(lent.node); }, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
    // Init alone loads the index's state and does not start the sync, which keeps it behind the
    // chain for the two requests below.
    ASSERT_TRUE(GetBlockFilterIndex(BlockFilterType::BASIC)->Init());
    const std::string indexing{"Filter not found. Block filters are still in the process of being indexed."};
    ExpectError({"/rest/blockfilter/basic/" + tip + ".json", 404, indexing});
    ExpectError({"/rest/blockfilterheaders/basic/" + tip + ".json", 404, indexing});
    // The unsynced index has to go before StartFilterIndex can make another of the same type.
    ASSERT_TRUE(DestroyBlockFilterIndex(BlockFilterType::BASIC));

    StartFilterIndex();
    const BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
    CBlockUndo undo;
    ASSERT_TRUE(chain.chainman().m_blockman.ReadBlockUndo(undo, *Tip()));
    // Worked out from the block and its undo data, apart from the index, so an error in what the
    // index stored would show.
    const BlockFilter computed{BlockFilterType::BASIC, ReadBlockAt(*Tip()), undo};
    EXPECT_EQ(Json("/rest/blockfilter/basic/" + tip + ".json").Write(), "{\"filter\":\"" + HexEncode(computed.GetEncodedFilter()) + "\"}");
    DataStream serialized;
    serialized << computed;
    const Response binary{Get("/rest/blockfilter/basic/" + tip + ".bin")};
    EXPECT_EQ(binary.HeaderCount("Content-Type", "application/octet-stream"), 1U);
    EXPECT_EQ(binary.body, Bytes(serialized));
    // A serialized filter starts with one byte for its type, 0 for the basic one, and the 32 bytes
    // of the block hash; the encoded filter follows.
    EXPECT_EQ(binary.body.substr(0, 33), std::string(1, '\0') + HashBytes(Tip()->GetBlockHash()));
    EXPECT_EQ(Get("/rest/blockfilter/basic/" + tip + ".hex").body, Hex(std::span{serialized}) + "\n");

    // Each header commits to its filter and the previous header.
    const UniValue headers{Json("/rest/blockfilterheaders/basic/" + genesis + ".json?count=3")};
    ASSERT_EQ(headers.Size(), 3U);
    // Starts as zero, which is what the genesis block's filter header is built on. Each round then
    // feeds the header just made into the next one.
    uint256 previous;
    DataStream header_bytes;
    for (int h = 0; h < 3; ++h) {
        BlockFilter filter;
        ASSERT_TRUE(index.LookupFilter(At(h), filter));
        previous = filter.ComputeHeader(previous);
        EXPECT_EQ(headers[h].GetStr(), previous.ToHex());
        header_bytes << previous;
    }
    // The count in the path wins over the query here too: three headers are sent although the
    // query asks for one.
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/3/" + genesis + ".bin?count=1").body, Bytes(header_bytes));
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + HashOf(SideBlock()) + ".json").body, "[]\n");

    // Its data was received but it never joined the active chain. The index is up to date by now,
    // so the refusal gives this reason and not the unfinished indexing reported earlier.
    const CBlockIndex* invalid{InvalidBlockOnTip()};
    for (const Case& c : std::vector<Case>{
             {"/rest/blockfilter/basic/" + HashOf(invalid) + ".json", 404, "Filter not found. Block was not connected to active chain."},
             {"/rest/blockfilter/basic/" + unknown + ".json", 404, unknown + " not found"},
             {"/rest/blockfilter/basic/" + unknown, 404, unknown + " not found"},
             {"/rest/blockfilter/basic/" + tip, 404, kFormats},
             {"/rest/blockfilterheaders/basic/" + tip, 404, kFormats},
         }) {
        ExpectError(c);
    }
}
