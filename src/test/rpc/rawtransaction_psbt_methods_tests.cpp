// The declarations of the PSBT methods and combinerawtransaction: what the framework checks and
// serves from them (argument kinds, defaults, help) and which results their descriptions accept.
#include <rpc/rawtransaction_psbt.h>

#include <chainparams.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cctype>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using Type = RPCArg::Type;

UniValue Json(const std::string& text)
{
    UniValue value;
    if (!value.Read(text)) throw std::runtime_error{"bad test JSON: " + text};
    return value;
}

bool Fits(const RPCMethod& method, const std::string& result)
{
    return method.m_results.m_results.at(0).CheckValueType(Json(result)).IsTrue();
}

/** "required", "optional", "hint:<text>" or "default:<JSON>". */
std::string Presence(const RPCArg& arg)
{
    if (const auto* presence{std::get_if<RPCArg::Presence>(&arg.m_fallback)}) {
        return *presence == RPCArg::Presence::REQUIRED ? "required" : "optional";
    }
    if (const auto* hint{std::get_if<RPCArg::DefaultText>(&arg.m_fallback)}) return "hint:" + *hint;
    return "default:" + std::get<RPCArg::Default>(arg.m_fallback).Write();
}

struct ArgRow {
    std::string path; // "name" or "name/inner index/member"
    Type type;
    std::string presence;
};

const RPCArg& ArgAt(const RPCMethod& method, const std::string& path)
{
    const RPCArg* arg{nullptr};
    const std::vector<RPCArg>* list{&method.m_args};
    size_t start{0};
    while (true) {
        const size_t slash{path.find('/', start)};
        const std::string step{path.substr(start, slash == std::string::npos ? std::string::npos : slash - start)};
        arg = nullptr;
        const bool index{!step.empty() && std::isdigit(static_cast<unsigned char>(step[0]))};
        for (size_t i = 0; i < list->size(); ++i) {
            if (index ? i == std::stoul(step) : (*list)[i].m_names == step) arg = &(*list)[i];
        }
        if (arg == nullptr) throw std::runtime_error{"no argument " + path};
        if (slash == std::string::npos) return *arg;
        list = &arg->m_inner;
        start = slash + 1;
    }
}

TEST(PsbtMethodDeclarations, NamesTypesPresenceAndDefaults)
{
    const std::string descriptor_range{"default:1000"};
    const std::vector<std::pair<RPCMethod (*)(), std::vector<ArgRow>>> methods{
        {&decodepsbt, {{"psbt", Type::STR, "required"}}},
        {&analyzepsbt, {{"psbt", Type::STR, "required"}}},
        {&combinerawtransaction, {{"txs", Type::ARR, "required"}, {"txs/hexstring", Type::STR_HEX, "optional"}}},
        {&combinepsbt, {{"txs", Type::ARR, "required"}, {"txs/psbt", Type::STR, "optional"}}},
        {&joinpsbts, {{"txs", Type::ARR, "required"}, {"txs/psbt", Type::STR, "required"}}},
        {&finalizepsbt, {{"psbt", Type::STR, "required"}, {"extract", Type::BOOL, "default:true"}}},
        {&converttopsbt,
         {{"hexstring", Type::STR_HEX, "required"},
          {"permitsigdata", Type::BOOL, "default:false"},
          {"iswitness", Type::BOOL, "hint:depends on heuristic tests"}}},
        {&utxoupdatepsbt,
         {{"psbt", Type::STR, "required"},
          {"descriptors", Type::ARR, "optional"},
          {"descriptors/0", Type::STR, "optional"},
          {"descriptors/1", Type::OBJ, "optional"},
          {"descriptors/1/desc", Type::STR, "required"},
          {"descriptors/1/range", Type::RANGE, descriptor_range}}},
        {&descriptorprocesspsbt,
         {{"psbt", Type::STR, "required"},
          {"descriptors", Type::ARR, "required"},
          {"descriptors/0", Type::STR, "optional"},
          {"descriptors/1", Type::OBJ, "optional"},
          {"descriptors/1/desc", Type::STR, "required"},
          {"descriptors/1/range", Type::RANGE, descriptor_range},
          {"sighashtype", Type::STR, "default:\"DEFAULT for Taproot, ALL otherwise\""},
          {"kep32derivs", Type::BOOL, "default:true"},
          {"finalize", Type::BOOL, "default:true"}}},
    };
    for (const auto& [definition, rows] : methods) {
        const RPCMethod method{definition()};
        size_t top_level{0};
        for (const ArgRow& row : rows) {
            const RPCArg& arg{ArgAt(method, row.path)};
            EXPECT_EQ(arg.m_type, row.type) << method.m_name << " " << row.path;
            EXPECT_EQ(Presence(arg), row.presence) << method.m_name << " " << row.path;
            if (row.path.find('/') == std::string::npos) ++top_level;
        }
        EXPECT_EQ(method.m_args.size(), top_level) << method.m_name << ": no undeclared argument";
    }
}

void ExpectSameArgs(const std::vector<RPCArg>& mine, const std::vector<RPCArg>& shared, const std::string& where)
{
    ASSERT_EQ(mine.size(), shared.size()) << where;
    for (size_t i = 0; i < mine.size(); ++i) {
        const std::string here{where + "/" + shared[i].m_names};
        EXPECT_EQ(mine[i].m_names, shared[i].m_names) << here;
        EXPECT_EQ(mine[i].m_type, shared[i].m_type) << here;
        EXPECT_EQ(Presence(mine[i]), Presence(shared[i])) << here;
        EXPECT_EQ(mine[i].m_description, shared[i].m_description) << here;
        EXPECT_EQ(mine[i].m_opts.no_type_check, shared[i].m_opts.no_type_check) << here;
        ExpectSameArgs(mine[i].m_inner, shared[i].m_inner, here);
    }
}

TEST(PsbtMethodDeclarations, CreatePsbtDeclaresTheSharedTransactionArguments)
{
    ExpectSameArgs(createpsbt().m_args, CreateTransactionArgs(), "createpsbt");
}

TEST(PsbtMethodDeclarations, HelpTextsKeepTheirBlanksAndLineBreaks)
{
    EXPECT_EQ(ArgAt(finalizepsbt(), "extract").m_description,
              "If true and the transaction is complete,\n" + std::string(29, ' ') +
                  "extract and return the complete transaction in normal network serialization instead of the PSBT.");
    EXPECT_EQ(ArgAt(converttopsbt(), "permitsigdata").m_description,
              "If true, any signatures in the input will be discarded and conversion\n" + std::string(30, ' ') +
                  "will continue. If false, RPC will fail if any signatures are present.");
    const RPCMethod process{descriptorprocesspsbt()};
    EXPECT_EQ(process.m_description,
              "Update all segwit inputs in a PSBT with information from output descriptors, the UTXO set or the mempool. \n"
              "Then, sign the inputs we are able to with information from the output descriptors. ");
    std::string sighash{"The signature hash type to sign with if not specified by the PSBT. Must be one of"};
    for (const char* name : {"DEFAULT", "ALL", "NONE", "SINGLE", "ALL|ANYONECANPAY", "NONE|ANYONECANPAY", "SINGLE|ANYONECANPAY"}) {
        sighash += "\n       \"" + std::string{name} + "\"";
    }
    EXPECT_EQ(ArgAt(process, "sighashtype").m_description, sighash);

    // Examples are command-line lines only (converttopsbt adds its two caption lines).
    for (RPCMethod (*definition)() : {&decodepsbt, &analyzepsbt, &combinerawtransaction, &combinepsbt, &finalizepsbt, &createpsbt,
                                      &converttopsbt, &utxoupdatepsbt, &joinpsbts, &descriptorprocesspsbt}) {
        const RPCMethod method{definition()};
        EXPECT_EQ(method.m_examples.m_examples.find("curl"), std::string::npos) << method.m_name;
        EXPECT_NE(method.m_examples.m_examples.find("> zeltar-cli " + method.m_name + " "), std::string::npos) << method.m_name;
    }
    EXPECT_EQ(decodepsbt().m_examples.m_examples, "> zeltar-cli decodepsbt \"psbt\"\n");
}

TEST(PsbtMethodRequests, FrameworkChecksComeBeforeTheHandlers)
{
    SelectChainParams(ChainType::REGTEST);
    const auto call{[](RPCMethod (*definition)(), const std::string& params) {
        JSONRPCRequest request;
        request.params = Json(params);
        return definition().HandleRequest(request);
    }};
    // Too few or too many arguments: the help, with the handler never reached.
    EXPECT_THROW(call(&descriptorprocesspsbt, R"(["cHNidP8="])"), HelpResult);
    EXPECT_THROW(call(&decodepsbt, R"(["a", "b"])"), HelpResult);
    // "code message" for a JSON-RPC error object, "exception: what" for anything else.
    const auto error_of{[&](RPCMethod (*definition)(), const std::string& params) -> std::string {
        try {
            call(definition, params);
        } catch (const UniValue& error) {
            return std::to_string(error.FindValue("code").GetInt<int>()) + " " + error.FindValue("message").GetStr();
        } catch (const std::exception& e) {
            return std::string{"exception: "} + e.what();
        }
        return "no error";
    }};
    EXPECT_EQ(error_of(&decodepsbt, "[1]"),
              "-3 Wrong type passed:\n{\n    \"Position 1 (psbt)\": \"JSON value of type number is not of expected type string\"\n}");
    EXPECT_TRUE(error_of(&finalizepsbt, R"(["x", "yes"])").starts_with("-3 Wrong type passed:\n{\n    \"Position 2 (extract)\""));
    EXPECT_TRUE(error_of(&combinerawtransaction, R"(["abc"])").starts_with("-3 Wrong type passed:\n{\n    \"Position 1 (txs)\""));
    // Elements are the handler's business: a number in "txs" fails inside the handler's own reading.
    EXPECT_EQ(error_of(&combinepsbt, "[[1]]"), "exception: JSON value of type number is not of expected type string");

    // A PSBT made by createpsbt decodes, with every declared default served to the handlers.
    const UniValue psbt{call(&createpsbt, R"([[{"txid":")" + std::string(63, '0') + R"(1","vout":0}], [{"data":"00"}]])")};
    ASSERT_TRUE(psbt.IsStr());
    const RPCMethod decode{decodepsbt()};
    JSONRPCRequest request;
    request.params = Json("[\"" + psbt.GetStr() + "\"]");
    const UniValue decoded{decode.HandleRequest(request)};
    EXPECT_TRUE(decode.m_results.m_results[0].CheckValueType(decoded).IsTrue()) << decoded.Write();
    EXPECT_EQ(decoded.FindValue("tx").FindValue("version").GetInt<int>(), 2) << "the declared default version";
    const UniValue finalized{call(&finalizepsbt, "[\"" + psbt.GetStr() + "\"]")};
    EXPECT_TRUE(Fits(finalizepsbt(), finalized.Write())) << finalized.Write();
}

struct ResultCase {
    std::string json;
    bool fits;
};

void ExpectResults(const RPCMethod& method, const std::vector<ResultCase>& cases)
{
    for (const ResultCase& c : cases) EXPECT_EQ(Fits(method, c.json), c.fits) << method.m_name << " " << c.json;
}

std::string DecodedWith(const std::string& members)
{
    return R"({"tx": {"txid": "00", "hash": "00", "version": 2, "size": 1, "vsize": 1, "weight": 4, "locktime": 0, "vin": [], "vout": []},
               "global_xpubs": [], "psbt_version": 0, "proprietary": [], "unknown": {})" +
           members + "}";
}

TEST(PsbtMethodResults, DecodePsbtDescription)
{
    const std::string nonce_for_internal_key{
        R"({"participant_pubkey": "02", "aggregate_pubkey": "03", "pubnonce": "04"})"};
    ExpectResults(decodepsbt(), {
        {DecodedWith(R"(, "inputs": [], "outputs": [], "fee": 0.0001)"), true},
        {DecodedWith(R"(, "inputs": [], "outputs": [])"), true},
        {DecodedWith(R"(, "inputs": [{}], "outputs": [{}])"), true},
        {R"({"tx": {}, "global_xpubs": [], "proprietary": [], "unknown": {}, "inputs": [], "outputs": []})", false},
        {R"({"tx": {"txid": "00", "hash": "00", "version": 2, "size": 1, "vsize": 1, "weight": 4, "locktime": 0, "vin": [], "vout": []},
             "global_xpubs": [], "psbt_version": "0", "proprietary": [], "unknown": {}, "inputs": [], "outputs": []})", false},
        {DecodedWith(R"(, "inputs": [{"witness_utxo": {"amount": 1}}], "outputs": [])"), false},
        {DecodedWith(R"(, "inputs": [{"witness_utxo": {"amount": 1, "scriptPubKey": {"asm": "", "desc": "", "hex": "", "type": ""}}}], "outputs": [])"), true},
        {DecodedWith(R"(, "inputs": [{"musig2_pubnonces": [)" + nonce_for_internal_key + R"(]}], "outputs": [])"), true},
        {DecodedWith(R"(, "inputs": [{"musig2_pubnonces": [{"aggregate_pubkey": "03", "pubnonce": "04"}]}], "outputs": [])"), false},
        {DecodedWith(R"(, "inputs": [], "outputs": [{"taproot_tree": [{"depth": 0, "leaf_ver": 192, "script": "51"}]}])"), true},
    });
}

TEST(PsbtMethodResults, TheOtherMethodsDescriptions)
{
    ExpectResults(analyzepsbt(), {
        {R"({"next": "creator"})", true},
        {R"({})", false},
        {R"({"inputs": [{"has_utxo": true, "is_final": false}], "next": "updater"})", true},
        {R"({"inputs": [{"has_utxo": true}], "next": "updater"})", false},
        {R"({"inputs": [{"has_utxo": true, "is_final": false, "missing": {"signatures": ["00"]}, "next": "signer"}],
             "estimated_vsize": 141, "estimated_feerate": 0.00007092, "fee": 0.00001, "next": "signer"})", true},
    });
    ExpectResults(finalizepsbt(), {
        {R"({"psbt": "cHNidP8=", "complete": false})", true},
        {R"({"hex": "00", "complete": true})", true},
        {R"({"psbt": "cHNidP8="})", false},
    });
    ExpectResults(descriptorprocesspsbt(), {
        {R"({"psbt": "cHNidP8=", "complete": true, "hex": "00"})", true},
        {R"({"psbt": "cHNidP8=", "hex": "00"})", false},
    });
    for (RPCMethod (*definition)() : {&createpsbt, &converttopsbt, &combinepsbt, &joinpsbts, &utxoupdatepsbt, &combinerawtransaction}) {
        ExpectResults(definition(), {{R"("cHNidP8=")", true}, {R"({"psbt": "cHNidP8="})", false}});
    }
}

TEST(PsbtSharedResultEntries, KeptOnceAndCopiedIntoEachDefinition)
{
    EXPECT_EQ(&PSBTInputsResultDoc(), &PSBTInputsResultDoc());
    EXPECT_EQ(&PSBTOutputsResultDoc(), &PSBTOutputsResultDoc());
    EXPECT_EQ(PSBTInputsResultDoc().m_key, "inputs");
    EXPECT_EQ(PSBTOutputsResultDoc().m_key, "outputs");
    const int builds{psbt_doc_testing::g_inputs_doc_builds.load()};
    EXPECT_EQ(decodepsbt().ToString(), decodepsbt().ToString());
    EXPECT_EQ(psbt_doc_testing::g_inputs_doc_builds.load(), builds) << "definitions copy the kept entry";
}

// Its own suite, so a process per suite still makes this the first use of the entry.
TEST(PsbtSharedResultEntryFirstUse, AFailedBuildIsNotKeptAndConcurrentFirstCallersShareOneBuild)
{
    if (psbt_doc_testing::g_inputs_doc_builds.load() != 0) GTEST_SKIP() << "the entry was built earlier in this process";

    psbt_doc_testing::g_fail_next_inputs_doc_build = true;
    EXPECT_THROW(PSBTInputsResultDoc(), std::runtime_error);
    EXPECT_EQ(psbt_doc_testing::g_inputs_doc_builds.load(), 0);

    constexpr int THREADS{8};
    std::barrier start{THREADS};
    std::vector<const RPCResult*> seen(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &PSBTInputsResultDoc();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(psbt_doc_testing::g_inputs_doc_builds.load(), 1);
    for (const RPCResult* doc : seen) EXPECT_EQ(doc, seen[0]);
    EXPECT_EQ(seen[0]->m_inner.at(0).m_inner.size(), 24U);
}

} // namespace
