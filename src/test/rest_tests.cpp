// REST over the real HTTP server on loopback, against a regtest chain connected into the active
// chain state's coins tip and a memory pool.
#include <rest.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <httpserver.h>
#include <node/context.h>
#include <rpc/mempool.h>
#include <rpc/server.h>
#include <streams.h>
#include <txmempool.h>
#include <univalue.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <test/util/file_helpers.h>
#include <test/util/http_client.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

struct Case {
    std::string path;
    int status;
    std::string text;
};

class RestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectBaseChainParams(ChainType::REGTEST);
        SelectChainParams(ChainType::REGTEST);
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        for (const char* name : {"-datadir", "-rpcport", "-rpcthreads"}) {
            globalArgs.AddArg(std::string{name} + "=<v>", "", ANY_VALUE, CAT_RPC_SERVER);
        }
        const std::string datadir{"-datadir=" + fs::PathToUtf8String(m_dir.path())};
        const std::vector<const char*> argv{"zeltard", datadir.c_str(), "-rpcport=0", "-rpcthreads=4"};
        std::string error;
        ASSERT_TRUE(globalArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        ASSERT_TRUE(m_chain.ConnectGenesisToTip());
        m_node.chainman.reset(&m_chain.chainman());
        kernel::MemPoolOptions opts;
        bilingual_str pool_error;
        m_node.mempool = std::make_unique<CTxMemPool>(opts, pool_error);
        ASSERT_TRUE(InitHTTPServer(m_shutdown));
        StartREST(&m_node);
        StartHTTPServer();
        EndRPCWarmup();
        for (const CService& s : GetHTTPBoundAddresses()) {
            if (s.IsIPv4()) m_server = s;
        }
    }
    void TearDown() override
    {
        StopREST();
        StopHTTPServer();
        BeginRPCWarmup();
        [[maybe_unused]] ChainstateManager* owned_by_chain{m_node.chainman.release()};
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        SelectBaseChainParams(ChainType::MAIN);
        SelectChainParams(ChainType::MAIN);
    }

    void ConnectOnTip(const CBlock& block)
    {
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
        CBlock block{m_chain.MakeBlock(Tip(), txs)};
        ConnectOnTip(block);
        return block;
    }
    /** Mines past coinbase maturity; the blocks in order. */
    std::vector<CBlock> MatureChain(int count = 101)
    {
        std::vector<CBlock> blocks;
        for (int i = 0; i < count; ++i) blocks.push_back(Mine());
        return blocks;
    }

    Response Get(const std::string& path, const std::string& body = "", const std::string& method = "GET") const
    {
        Client client{m_server};
        client.Send(method, path, body);
        return client.Read();
    }
    UniValue Json(const std::string& path)
    {
        const Response response{Get(path)};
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
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body, c.text + "\r\n") << c.path;
        EXPECT_EQ(response.HeaderCount("Content-Type", "text/plain"), 1U) << c.path;
    }

    static std::string Outpoint(const COutPoint& outpoint) { return outpoint.hash.ToString() + "-" + std::to_string(outpoint.n); }
    static std::string UtxoPath(const std::vector<COutPoint>& outpoints, const std::string& ext, bool check_mempool = false)
    {
        std::string path{"/rest/getutxos"};
        if (check_mempool) path += "/checkmempool";
        for (const COutPoint& o : outpoints) path += "/" + Outpoint(o);
        return path + ext;
    }
    static std::string Hex(std::span<const std::byte> bytes) { return HexEncode(std::span{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}); }
    static std::string OutpointBody(bool check_mempool, const std::vector<COutPoint>& outpoints)
    {
        DataStream data;
        data << uint8_t{check_mempool} << outpoints;
        return std::string{reinterpret_cast<const char*>(data.data()), data.size()};
    }

    /** Two inputs spending AnyoneCanSpend outputs into one output of `value`. */
    static CMutableTransaction SpendTwo(const COutPoint& a, const COutPoint& b, CAmount value)
    {
        CMutableTransaction tx{TestChain::SpendAnyoneCanSpend(a, value)};
        tx.vin.push_back(tx.vin[0]);
        tx.vin[1].prevout = b;
        return tx;
    }

    TempDir m_dir;
    TestChain m_chain;
    node::NodeContext m_node;
    util::SignalInterrupt m_shutdown;
    CService m_server;
};

/** Decodes a binary UTXO reply with Python's struct module; "height tip bitmap-hex [h:value:script ...]". */
std::string PythonDecodeUtxos(const std::string& hex)
{
    const TempDir dir;
    const fs::path script{dir.path() / "decode.py"};
    {
        std::FILE* f{std::fopen(fs::PathToUtf8String(script).c_str(), "w")};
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
    EXPECT_EQ(::pclose(pipe), 0);
    if (result.ends_with("\n")) result.pop_back();
    return result;
}

TEST(RestFormat, SuffixParsingAndList)
{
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
            if (GetNodeContext(context, req) != nullptr) req->WriteReply(HTTP_OK, "found");
        });
        const Response response{Get("/lookup")};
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
    const std::string outpoint{"/" + Outpoint({m_chain.params().genesis.vtx[0]->GetHash(), 0})};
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
    node::NodeContext empty;
    StopREST();
    StartREST(&empty);
    expect_bug("/rest/getutxos" + outpoint + ".json", "Chainman disabled or instance not found!");
    empty.chainman.reset(&m_chain.chainman());
    ExpectError({"/rest/getutxos/checkmempool" + outpoint + ".json", 404, "Mempool disabled or instance not found"});
    EXPECT_EQ(Get("/rest/getutxos" + outpoint + ".json").status, 200);
    StopREST();
    [[maybe_unused]] ChainstateManager* owned_by_chain{empty.chainman.release()};
    StartREST(&m_node);
}

TEST_F(RestTest, UtxoQueryOverThePath)
{
    const std::vector<CBlock> blocks{MatureChain()};
    const COutPoint unspent{blocks[0].vtx[0]->GetHash(), 0};
    const COutPoint to_spend{blocks[1].vtx[0]->GetHash(), 0};
    const COutPoint in_pool_spent{blocks[2].vtx[0]->GetHash(), 0};
    const CMutableTransaction spender{TestChain::SpendAnyoneCanSpend(to_spend, 49 * COIN)};
    Mine({spender});

    const UniValue hit{Json(UtxoPath({unspent}, ".json"))};
    EXPECT_EQ(hit.GetKeys(), (std::vector<std::string>{"chainHeight", "chaintipHash", "bitmap", "utxos"}));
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
    EXPECT_EQ(miss["bitmap"].GetStr(), "0");
    EXPECT_EQ(miss["utxos"].Size(), 0U);

    // The pool spends one chain output and creates another.
    const CTransactionRef pool_tx{MakeTransactionRef(TestChain::SpendAnyoneCanSpend(in_pool_spent, 49 * COIN))};
    mempool_test::Add(*m_node.mempool, pool_tx);
    const COutPoint pool_output{pool_tx->GetHash(), 0};
    const UniValue with_pool{Json(UtxoPath({in_pool_spent, pool_output}, ".json", /*check_mempool=*/true))};
    EXPECT_EQ(with_pool["bitmap"].GetStr(), "01");
    ASSERT_EQ(with_pool["utxos"].Size(), 1U);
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
    EXPECT_EQ(binary.body.substr(36, 3), std::string("\x02\x00\x01", 3));
    EXPECT_EQ(Json(UtxoPath(nine, ".json"))["bitmap"].GetStr(), "000000001");

    // The binary reply decoded independently, against the chain state.
    const Response mixed{Get(UtxoPath({to_spend, unspent, pool_output}, ".hex", true))};
    ASSERT_EQ(mixed.status, 200);
    EXPECT_EQ(mixed.HeaderCount("Content-Type", "text/plain"), 1U);
    ASSERT_TRUE(mixed.body.ends_with("\n"));
    const std::string script{HexEncode(TestChain::AnyoneCanSpendScript())};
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
    ExpectError({"/rest/getutxos.bin", 404, "Mempool disabled or instance not found"}, OutpointBody(true, {coin}), "POST");
    ExpectError({"/rest/getutxos.bin", 404, "Mempool disabled or instance not found"}, std::string("\x07\x01", 2) + OutpointBody(false, {coin}).substr(2), "POST");
    EXPECT_EQ(Get("/rest/getutxos.bin", OutpointBody(false, {coin}), "POST").status, 200);
    StopREST();
    [[maybe_unused]] ChainstateManager* owned_by_chain{no_pool.chainman.release()};
    StartREST(&m_node);

    const Response empty{Get("/rest/getutxos.bin", std::string("\x00\x00", 2), "POST")};
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(PythonDecodeUtxos(Hex(std::as_bytes(std::span{empty.body}))), "2 " + Tip()->GetBlockHash().ToString() + " ");

    // A count of 0xFFFFFFFF over a short body fails on the missing bytes.
    const Case parse_errors[]{{"/rest/getutxos.bin", 400, "Parse error"}};
    for (const std::string& body : {std::string("\x01", 1), std::string("\x01\xfe\xff\xff\xff\xff", 6) + std::string(40, 'x'),
                                    std::string("\x01\xfd\x01\x00", 4), OutpointBody(false, {coin}).substr(0, 20)}) {
        ExpectError(parse_errors[0], body, "POST");
    }
    ExpectError({"/rest/getutxos.hex", 400, "Parse error"}, "0101", "POST");

    const std::string body{OutpointBody(false, {coin})};
    const Response hex_reply{Get("/rest/getutxos.hex", HexEncode(std::span{reinterpret_cast<const uint8_t*>(body.data()), body.size()}), "POST")};
    ASSERT_EQ(hex_reply.status, 200);
    EXPECT_EQ(PythonDecodeUtxos(hex_reply.body.substr(0, hex_reply.body.size() - 1)),
              "2 " + Tip()->GetBlockHash().ToString() + " 01 1:5000000000:" + script);
    const Response not_hex{Get("/rest/getutxos.hex", "not hex at all", "POST")};
    EXPECT_EQ(not_hex.status, 200);
    EXPECT_EQ(PythonDecodeUtxos(not_hex.body.substr(0, not_hex.body.size() - 1)), "2 " + Tip()->GetBlockHash().ToString() + " ");

    ExpectError({"/rest/getutxos" + o + ".bin", 400, combination}, "x", "POST");
    ExpectError({"/rest/getutxos" + o + ".hex", 400, combination}, "0000", "POST");
    EXPECT_EQ(Get("/rest/getutxos" + o + ".hex", "zz", "POST").status, 200);
    ExpectError({"/rest/getutxos.json", 400, "Error: empty request"}, OutpointBody(false, {coin}), "POST");
    ExpectError({"/rest/getutxos", 404, "output format not found (available: .bin, .hex, .json)"}, "x", "POST");
    EXPECT_EQ(Json("/rest/getutxos" + o + ".json")["bitmap"].GetStr(), "1");
    const Response json_with_body{Get("/rest/getutxos" + o + ".json", OutpointBody(false, {coin, coin}), "POST")};
    EXPECT_EQ(json_with_body.status, 200);
    EXPECT_NE(json_with_body.body.find("\"bitmap\":\"1\""), std::string::npos) << json_with_body.body;
}

TEST_F(RestTest, SpentOutputsFromUndoData)
{
    const std::string genesis{m_chain.params().genesis.GetHash().ToString()};
    const Response genesis_bin{Get("/rest/spenttxouts/" + genesis + ".bin")};
    EXPECT_EQ(genesis_bin.status, 200);
    EXPECT_EQ(genesis_bin.body, std::string("\x01\x00", 2));
    EXPECT_EQ(Json("/rest/spenttxouts/" + genesis + ".json").Write(), "[[]]");

    const std::vector<CBlock> blocks{MatureChain()};
    const COutPoint a{blocks[0].vtx[0]->GetHash(), 0};
    const COutPoint b{blocks[1].vtx[0]->GetHash(), 0};
    const CBlock block{Mine({SpendTwo(a, b, 99 * COIN)})};
    const std::string hash{block.GetHash().ToString()};

    const UniValue spent{Json("/rest/spenttxouts/" + hash + ".json")};
    ASSERT_EQ(spent.Size(), 2U);
    EXPECT_EQ(spent[0].Size(), 0U);
    ASSERT_EQ(spent[1].Size(), 2U);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(spent[1][i].GetKeys(), (std::vector<std::string>{"value", "scriptPubKey"}));
        EXPECT_EQ(spent[1][i]["value"].GetValStr(), "50.00000000");
        EXPECT_EQ(spent[1][i]["scriptPubKey"]["hex"].GetStr(), HexEncode(TestChain::AnyoneCanSpendScript()));
    }
    DataStream expected;
    WriteCompactSize(expected, 2);
    WriteCompactSize(expected, 0);
    WriteCompactSize(expected, 2);
    expected << blocks[0].vtx[0]->vout[0] << blocks[1].vtx[0]->vout[0];
    const Response hex{Get("/rest/spenttxouts/" + hash + ".hex")};
    EXPECT_EQ(hex.body, Hex(std::span{expected}) + "\n");
    EXPECT_EQ(Get("/rest/spenttxouts/" + hash + ".bin").body, std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));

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
        hashes.push_back(block.GetHash().ToString());
    }
    std::atomic<bool> done{false};
    std::thread connector{[&] {
        for (const CBlock& block : blocks) ConnectOnTip(block);
        done = true;
    }};
    int answers{0};
    for (int round = 0; !done || round < 2; ++round) {
        for (bool with_pool : {false, true}) {
            const UniValue reply{Json(UtxoPath(outpoints, ".json", with_pool))};
            const int height{reply["chainHeight"].GetInt<int>()};
            ASSERT_GE(height, 0);
            ASSERT_LE(height, 15);
            EXPECT_EQ(reply["chaintipHash"].GetStr(), hashes[height]);
            EXPECT_EQ(reply["bitmap"].GetStr(), std::string(height, '1') + std::string(15 - height, '0'));
            ASSERT_EQ(reply["utxos"].Size(), static_cast<size_t>(height));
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
    for (const auto& [query, verbose, sequence] : std::vector<std::tuple<std::string, bool, bool>>{
             {"", true, false}, {"?verbose=true", true, false}, {"?verbose=false", false, false},
             {"?verbose=false&mempool_sequence=true", false, true}, {"?mempool_sequence=false", true, false}}) {
        EXPECT_EQ(Json("/rest/mempool/contents.json" + query).Write(), MempoolToUniValue(pool, verbose, sequence).Write()) << query;
    }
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
