// The "iso20022" commands over the identifier and schema registries, called through the real
// JSON-RPC server (over HTTP, and through the command table's dispatch for the tables of cases) with
// both registries opened on disk in a temporary regtest data directory and the node clock mocked.
#include <rpc/iso20022.h>
#include <rpc/iso20022registry.h>

#include <dbwrapper.h>
#include <iso20022schema.h>
#include <isoid.h>
#include <isoidreg.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <tinyformat.h>
#include <test/util/mock_time.h>
#include <test/util/rpc_server_fixture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tinyformat::FormatToString;

constexpr std::chrono::seconds kMockNow{1'700'000'000s};

const std::string kLEI{"ZZZZ00KORVX7QT4M9B78"};
const std::string kBIC{"ZLTXCHZZ"};
const std::string kDTI{"X9J9K872S"};
const std::string kHash{"a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0"};
const std::string kOtherHash{"00112233445566778899aabbccddeeff00112233"};

const std::string kIdNotInitialised{"-32603: ISO identifier database not initialised"};
const std::string kSchemaNotInitialised{"-32603: ISO 20022 schema database not initialised"};
const std::string kIdTypeMessage{"-8: id_type must be 1 (LEI), 2 (BIC), or 3 (DTI)"};
const std::string kHashMessage{"-8: pubkeyhash must be exactly 20 bytes (40 hex chars)"};
const std::string kRegisterFailed{"-8: Failed to register — identifier may already exist."};
const std::string kSchemaTypeMessage{"-8: msg_type must be 1 (pacs.008), 2 (pacs.009), 3 (camt.053), or 4 (pain.001)"};
const std::string kResolveTypeMessage{"-8: msg_type must be 0 (all), 1 (pacs.008), 2 (pacs.009), 3 (camt.053), or 4 (pain.001)"};

/** "code: message" of a reply's error, or the result's JSON text. */
std::string Outcome(const UniValue& reply)
{
    const UniValue& error{reply["error"]};
    if (!error.IsNull()) return error["code"].Write() + ": " + error["message"].GetStr();
    return reply["result"].Write();
}

std::string Repeat(const std::string& text, size_t times)
{
    std::string repeated;
    for (size_t i = 0; i < times; ++i) repeated += text;
    return repeated;
}

/** A valid LEI: the 18 given characters and the two check digits that make the remainder 1. */
std::string MakeLEI(const std::string& base)
{
    return base + FormatToString("%02d", 98 - ISOMod97(base + "00"));
}

/** The record object's JSON text, members in their fixed order. */
std::string RecordJSON(const std::string& identifier, int id_type, const std::string& type_name, const std::string& hash,
                       const std::string& legal_name = "", const std::string& country = "", std::chrono::seconds at = kMockNow)
{
    return FormatToString(R"({"identifier":"%s","id_type":%d,"id_type_name":"%s","pubkeyhash":"%s","registered_at":%d,"legal_name":"%s","country":"%s"})",
                          identifier, id_type, type_name, hash, at.count(), legal_name, country);
}

std::string RegisterParams(const std::string& identifier, int id_type, const std::string& hash)
{
    return FormatToString(R"(["%s", %d, "%s"])", identifier, id_type, hash);
}

class ISO20022RegistryRPCTest : public RPCServerFixture
{
protected:
    ISO20022RegistryRPCTest() : RPCServerFixture{&RegisterISO20022RPCCommands, &ISO20022RPCCommands} {}

    void SetUp() override
    {
        RPCServerFixture::SetUp();
        m_mock_time.emplace(kMockNow);
    }
    void TearDown() override
    {
        RPCServerFixture::TearDown();
        m_mock_time.reset();
        g_isoidreg_db.reset();
        g_iso20022schema_db.reset();
    }

    void OpenRegistries()
    {
        InitISOIDRegDB(NetDir(), false);
        InitISO20022SchemaDB(NetDir(), false);
    }

    static std::string Call(const std::string& method, const std::string& params) { return Outcome(Dispatch(method, params)); }

    std::optional<MockTimeScope> m_mock_time;
};

TEST_F(ISO20022RegistryRPCTest, ClosedRegistriesAreReportedWhateverTheArguments)
{
    const struct {
        std::string method;
        std::string params;
        const std::string& expected;
    } calls[]{
        {"registerisoid", RegisterParams(kLEI, 1, kHash), kIdNotInitialised},
        {"registerisoid", RegisterParams("zz", 0, "xyz"), kIdNotInitialised},
        {"resolveisoid", R"(["ZZZZ00KORVX7QT4M9B78"])", kIdNotInitialised},
        {"resolveisoid", R"([""])", kIdNotInitialised},
        {"reverselookupisoid", "[\"" + kHash + "\"]", kIdNotInitialised},
        {"reverselookupisoid", R"(["not hex"])", kIdNotInitialised},
        {"registerschema", R"([1, "bafy"])", kSchemaNotInitialised},
        {"registerschema", R"([9, ""])", kSchemaNotInitialised},
        {"resolveschema", "[0]", kSchemaNotInitialised},
        {"resolveschema", "[-1]", kSchemaNotInitialised},
    };
    for (const auto& c : calls) EXPECT_EQ(Call(c.method, c.params), c.expected) << c.method << " " << c.params;
    // Each store is tested on its own: the open one works while the other stays closed.
    InitISO20022SchemaDB(NetDir(), false);
    EXPECT_EQ(Outcome(Wire("resolveisoid", R"(["x"])")), kIdNotInitialised);
    EXPECT_EQ(Outcome(Wire("resolveschema", "[3]")), R"({"msg_type":3,"msg_type_name":"camt.053","schema_cid":"","all_schemas":[]})");
    g_iso20022schema_db.reset();
    InitISOIDRegDB(NetDir(), false);
    EXPECT_EQ(Outcome(Wire("registerschema", R"([1, "bafy"])")), kSchemaNotInitialised);
}

TEST_F(ISO20022RegistryRPCTest, RegisterAnswersTheRecordThatResolveThenShows)
{
    OpenRegistries();
    const std::string lei_record{RecordJSON(kLEI, 1, "LEI", kHash, "Example Bank AG", "CH")};
    EXPECT_EQ(Outcome(Wire("registerisoid", "[\"" + kLEI + "\", 1, \"" + kHash + "\", \"Example Bank AG\", \"CH\"]")), lei_record);
    m_mock_time->Set(kMockNow + 60s);
    EXPECT_EQ(Outcome(Wire("resolveisoid", "[\"" + kLEI + "\"]")), lei_record);

    const std::string upper_hash{"A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D6E7F8A9B0"};
    const std::string spaced_hash{"a1 b2 c3 d4 e5 f6 a7 b8 c9 d0 e1 f2 a3 b4 c5 d6 e7 f8 a9 b0"};
    const struct {
        std::string identifier;
        int id_type;
        std::string hash;
        std::string type_name;
    } cases[]{
        {kBIC, 2, upper_hash, "BIC"},
        {"DEUTDEFF500", 2, kHash, "BIC"},
        {kDTI, 3, spaced_hash, "DTI"},
    };
    for (const auto& c : cases) {
        const std::string expected{RecordJSON(c.identifier, c.id_type, c.type_name, kHash, "", "", kMockNow + 60s)};
        EXPECT_EQ(Call("registerisoid", RegisterParams(c.identifier, c.id_type, c.hash)), expected) << c.identifier;
        EXPECT_EQ(Call("resolveisoid", "[\"" + c.identifier + "\"]"), expected) << c.identifier;
    }
}

TEST_F(ISO20022RegistryRPCTest, RegisterRefusesInTheHandlersOrderAndStoresNothing)
{
    OpenRegistries();
    const std::string bad_hash{"xyz"};
    const struct {
        std::string params;
        std::string expected;
    } refusals[]{
        // The type comes first, compared as a whole integer.
        {RegisterParams(kLEI, 0, kHash), kIdTypeMessage},
        {RegisterParams(kLEI, 4, kHash), kIdTypeMessage},
        {RegisterParams(kLEI, 257, kHash), kIdTypeMessage},
        {RegisterParams("zzzz00korvx7qt4m9b78", 0, bad_hash), kIdTypeMessage},
        {R"([")" + kLEI + R"(", 2147483648, ")" + kHash + R"("])", "-1: JSON integer out of range"},
        {R"([")" + kLEI + R"(", 1.5, ")" + kHash + R"("])", "-1: JSON integer out of range"},
        // Every argument is read before the first check.
        {R"([")" + kLEI + R"(", 0, ")" + kHash + R"(", null])", "-3: JSON value of type null is not of expected type string"},
        // Then the format of an LEI or a BIC, before the hash.
        {RegisterParams("zzzz00korvx7qt4m9b78", 1, bad_hash), "-8: Invalid LEI format"},
        {RegisterParams("ZZZZ00KORVX7QT4M9B79", 1, kHash), "-8: Invalid LEI format"},
        {RegisterParams("DEUTDEFF5", 2, bad_hash), "-8: Invalid BIC format"},
        // A DTI is only checked by the registry, after the hash.
        {RegisterParams("AX9J9K872", 3, bad_hash), kHashMessage},
        {RegisterParams(kLEI, 1, std::string(38, 'a')), kHashMessage},
        {RegisterParams(kLEI, 1, std::string(42, 'a')), kHashMessage},
        {RegisterParams(kLEI, 1, std::string(39, 'a') + "g"), kHashMessage},
        {RegisterParams(kLEI, 1, "a1b2c3d4e5f6a7b8c9d0 e1f2a3b4c5d6e7f8a9b"), kHashMessage},
        {RegisterParams("X9JE9K872", 3, kHash), kRegisterFailed},
        {RegisterParams("0X9J9K872", 3, kHash), kRegisterFailed},
        {RegisterParams(kLEI, 3, kHash), kRegisterFailed},
        {R"([")" + kLEI + R"(", 1, ")" + kHash + R"(", ")" + std::string(129, 'n') + R"("])", kRegisterFailed},
        {R"([")" + kLEI + R"(", 1, ")" + kHash + R"(", "", "C"])", kRegisterFailed},
        {R"([")" + kLEI + R"(", 1, ")" + kHash + R"(", "", "CHE"])", kRegisterFailed},
    };
    for (const auto& r : refusals) EXPECT_EQ(Call("registerisoid", r.params), r.expected) << r.params;
    EXPECT_EQ(Call("resolveisoid", "[\"" + kLEI + "\"]"), "-5: Identifier not found: " + kLEI);
    EXPECT_EQ(Call("reverselookupisoid", "[\"" + kHash + "\"]"), "-5: No ISO identifier registered for this Zeltar address");

    // The limits themselves pass, the country's two bytes unchecked.
    const struct {
        std::string legal_name;
        std::string country;
    } accepted[]{
        {std::string(128, 'n'), "CH"},
        {"", ""},
        {"Bank", "12"},
    };
    char letter{'A'};
    for (const auto& a : accepted) {
        const std::string lei{MakeLEI(std::string(17, 'Z') + letter++)};
        const std::string params{FormatToString(R"(["%s", 1, "%s", "%s", "%s"])", lei, kHash, a.legal_name, a.country)};
        EXPECT_EQ(Call("registerisoid", params), RecordJSON(lei, 1, "LEI", kHash, a.legal_name, a.country)) << params;
    }
}

TEST_F(ISO20022RegistryRPCTest, AnIdentifierIsRegisteredOnceAndKeepsItsFirstRecord)
{
    OpenRegistries();
    const std::string first{RecordJSON(kLEI, 1, "LEI", kHash)};
    EXPECT_EQ(Call("registerisoid", RegisterParams(kLEI, 1, kHash)), first);
    m_mock_time->Set(kMockNow + 3600s);
    EXPECT_EQ(Call("registerisoid", FormatToString(R"(["%s", 1, "%s", "Other", "DE"])", kLEI, kOtherHash)), kRegisterFailed);
    EXPECT_EQ(Call("resolveisoid", "[\"" + kLEI + "\"]"), first);
    EXPECT_EQ(Call("reverselookupisoid", "[\"" + kHash + "\"]"), FormatToString(R"({"identifier":"%s","pubkeyhash":"%s"})", kLEI, kHash));
    EXPECT_EQ(Call("reverselookupisoid", "[\"" + kOtherHash + "\"]"), "-5: No ISO identifier registered for this Zeltar address");
}

TEST_F(ISO20022RegistryRPCTest, ConcurrentRegistrationsOfOneIdentifierHaveOneWinner)
{
    OpenRegistries();
    const std::string dti{"B9J9K872S"};
    constexpr size_t kCallers{8};
    std::vector<std::string> hashes;
    for (size_t i = 0; i < kCallers; ++i) hashes.push_back(FormatToString("%02x", i) + std::string(38, 'e'));
    std::vector<std::string> outcomes(kCallers);
    {
        std::vector<std::jthread> callers;
        for (size_t i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] { outcomes[i] = Outcome(Wire("registerisoid", RegisterParams(dti, 3, hashes[i]))); });
        }
    }
    std::optional<size_t> winner;
    for (size_t i = 0; i < kCallers; ++i) {
        if (outcomes[i] == kRegisterFailed) continue;
        EXPECT_FALSE(winner) << "second success: " << outcomes[i];
        EXPECT_EQ(outcomes[i], RecordJSON(dti, 3, "DTI", hashes[i]));
        winner = i;
    }
    ASSERT_TRUE(winner);
    EXPECT_EQ(Call("resolveisoid", "[\"" + dti + "\"]"), RecordJSON(dti, 3, "DTI", hashes[*winner]));
    for (size_t i = 0; i < kCallers; ++i) {
        const std::string expected{i == *winner ? FormatToString(R"({"identifier":"%s","pubkeyhash":"%s"})", dti, hashes[i])
                                                : "-5: No ISO identifier registered for this Zeltar address"};
        EXPECT_EQ(Call("reverselookupisoid", "[\"" + hashes[i] + "\"]"), expected) << i;
    }
}

TEST_F(ISO20022RegistryRPCTest, ResolveSearchesBothKeySpacesByExactBytes)
{
    OpenRegistries();
    for (const auto& [identifier, id_type] : {std::pair{kLEI, 1}, std::pair{kBIC, 2}, std::pair{kDTI, 3}}) {
        ASSERT_EQ(Call("registerisoid", RegisterParams(identifier, id_type, kHash)).front(), '{') << identifier;
    }
    EXPECT_EQ(Call("resolveisoid", "[\"" + kBIC + "\"]"), RecordJSON(kBIC, 2, "BIC", kHash));
    EXPECT_EQ(Call("resolveisoid", "[\"" + kDTI + "\"]"), RecordJSON(kDTI, 3, "DTI", kHash));
    for (const std::string text : {"zzzz00korvx7qt4m9b78", "ZZZZ00KORVX7QT4M9b78", " ZZZZ00KORVX7QT4M9B78", "zltxchzz"}) {
        EXPECT_EQ(Outcome(Wire("resolveisoid", "[\"" + text + "\"]")), "-5: Identifier not found: " + text);
    }
}

TEST_F(ISO20022RegistryRPCTest, ReverseLookupAnswersTheLatestRegistrationForTheHash)
{
    OpenRegistries();
    ASSERT_EQ(Call("registerisoid", RegisterParams(kLEI, 1, kHash)).front(), '{');
    EXPECT_EQ(Call("reverselookupisoid", "[\"" + kHash + "\"]"), FormatToString(R"({"identifier":"%s","pubkeyhash":"%s"})", kLEI, kHash));
    ASSERT_EQ(Call("registerisoid", RegisterParams(kBIC, 2, kHash)).front(), '{');
    EXPECT_EQ(Outcome(Wire("reverselookupisoid", R"(["A1B2C3D4E5F6A7B8 C9D0E1F2A3B4C5D6E7F8A9B0"])")),
              FormatToString(R"({"identifier":"%s","pubkeyhash":"%s"})", kBIC, kHash));
    EXPECT_EQ(Call("reverselookupisoid", "[\"" + kOtherHash + "\"]"), "-5: No ISO identifier registered for this Zeltar address");
    EXPECT_EQ(Call("reverselookupisoid", "[\"" + kHash + "00\"]"), kHashMessage);
    EXPECT_EQ(Call("reverselookupisoid", R"([""])"), kHashMessage);
}

TEST_F(ISO20022RegistryRPCTest, RegisterSchemaChecksTypeAndByteLengthThenReplaces)
{
    OpenRegistries();
    const std::string cid64(64, 'b');
    const struct {
        std::string params;
        std::string expected;
    } calls[]{
        {R"([1, ")" + cid64 + R"("])", R"({"msg_type":1,"msg_type_name":"pacs.008","schema_cid":")" + cid64 + R"("})"},
        {R"([1, ")" + std::string(65, 'b') + R"("])", "-8: schema_cid too long (65 > 64)"},
        // Two-byte characters: 33 of them are 66 bytes.
        {"[1, \"" + Repeat("é", 33) + "\"]", "-8: schema_cid too long (66 > 64)"},
        {R"([1, ""])", "-8: schema_cid must not be empty"},
        {R"([0, "x"])", kSchemaTypeMessage},
        {R"([5, "x"])", kSchemaTypeMessage},
        {R"([257, "x"])", kSchemaTypeMessage},
        {R"([-255, "x"])", kSchemaTypeMessage},
        {R"([257, ""])", kSchemaTypeMessage},
        {R"([4294967297, "x"])", "-1: JSON integer out of range"},
        {R"([4, "x"])", R"({"msg_type":4,"msg_type_name":"pain.001","schema_cid":"x"})"},
        {R"([2, "first"])", R"({"msg_type":2,"msg_type_name":"pacs.009","schema_cid":"first"})"},
        {R"([2, "second"])", R"({"msg_type":2,"msg_type_name":"pacs.009","schema_cid":"second"})"},
    };
    for (const auto& c : calls) EXPECT_EQ(Call("registerschema", c.params), c.expected) << c.params;
    EXPECT_EQ(Outcome(Wire("resolveschema", "[4]")), R"({"msg_type":4,"msg_type_name":"pain.001","schema_cid":"x","all_schemas":[]})");
    EXPECT_EQ(Call("resolveschema", "[0]"),
              R"({"msg_type":0,"msg_type_name":"all","schema_cid":"","all_schemas":[)"
              R"({"msg_type":1,"msg_type_name":"pacs.008","schema_cid":")" + cid64 + R"("},)"
              R"({"msg_type":2,"msg_type_name":"pacs.009","schema_cid":"second"},)"
              R"({"msg_type":4,"msg_type_name":"pain.001","schema_cid":"x"}]})");
}

TEST_F(ISO20022RegistryRPCTest, ADatabaseFailureWhileRegisteringASchemaStoresNothing)
{
    OpenRegistries();
    g_iso20022schema_db->SetBatchObserverForTesting([](const CDBBatch&) { throw dbwrapper_error{"Fatal LevelDB error: IO error: injected"}; });
    EXPECT_EQ(Outcome(Wire("registerschema", R"([3, "bafy"])")), "-1: Fatal LevelDB error: IO error: injected");
    g_iso20022schema_db->SetBatchObserverForTesting({});
    EXPECT_EQ(Call("resolveschema", "[3]"), R"({"msg_type":3,"msg_type_name":"camt.053","schema_cid":"","all_schemas":[]})");
    EXPECT_EQ(Call("resolveschema", "[0]"), R"({"msg_type":0,"msg_type_name":"all","schema_cid":"","all_schemas":[]})");
}

TEST_F(ISO20022RegistryRPCTest, ResolveSchemaAnswersOneTypeOrTheWholeList)
{
    OpenRegistries();
    EXPECT_EQ(Call("resolveschema", "[0]"), R"({"msg_type":0,"msg_type_name":"all","schema_cid":"","all_schemas":[]})");
    ASSERT_EQ(Call("registerschema", R"([4, "bafy-four"])").front(), '{');
    ASSERT_EQ(Call("registerschema", R"([1, "bafy-one"])").front(), '{');
    const struct {
        std::string params;
        std::string expected;
    } calls[]{
        {"[1]", R"({"msg_type":1,"msg_type_name":"pacs.008","schema_cid":"bafy-one","all_schemas":[]})"},
        {"[3]", R"({"msg_type":3,"msg_type_name":"camt.053","schema_cid":"","all_schemas":[]})"},
        {"[0]", R"({"msg_type":0,"msg_type_name":"all","schema_cid":"","all_schemas":[)"
                R"({"msg_type":1,"msg_type_name":"pacs.008","schema_cid":"bafy-one"},)"
                R"({"msg_type":4,"msg_type_name":"pain.001","schema_cid":"bafy-four"}]})"},
        {"[5]", kResolveTypeMessage},
        {"[256]", kResolveTypeMessage},
        {"[-1]", kResolveTypeMessage},
        {"[1.5]", "-1: JSON integer out of range"},
        {R"(["1"])", "-3: Wrong type passed:\n{\n    \"Position 1 (msg_type)\": \"JSON value of type string is not of expected type number\"\n}"},
    };
    for (const auto& c : calls) EXPECT_EQ(Call("resolveschema", c.params), c.expected) << c.params;

    // An entry of another type, as only a foreign writer could leave it, is listed as "unknown".
    g_iso20022schema_db->Write(std::pair<uint8_t, std::string>{'M', std::string(1, '\x07')}, std::string{"bafy-seven"});
    EXPECT_EQ(Call("resolveschema", "[0]"), R"({"msg_type":0,"msg_type_name":"all","schema_cid":"","all_schemas":[)"
                                            R"({"msg_type":1,"msg_type_name":"pacs.008","schema_cid":"bafy-one"},)"
                                            R"({"msg_type":4,"msg_type_name":"pain.001","schema_cid":"bafy-four"},)"
                                            R"({"msg_type":7,"msg_type_name":"unknown","schema_cid":"bafy-seven"}]})");
}

TEST_F(ISO20022RegistryRPCTest, HelpOfRegisterisoidAndResolveschema)
{
    EXPECT_EQ(Wire("help", R"(["registerisoid"])")["result"].GetStr(),
              "registerisoid \"identifier\" id_type \"pubkeyhash\" ( \"legal_name\" \"country\" )\n"
              "\n"
              "Register a mapping from an ISO financial identifier to a Zeltar address.\n"
              "This is node-local and is used by the korvane-relay for payment routing.\n"
              "\n"
              "Arguments:\n"
              "1. identifier    (string, required) ISO identifier: LEI (20 chars), BIC (8 or 11 chars), or DTI (9 chars).\n"
              "2. id_type       (numeric, required) Identifier type: 1=LEI, 2=BIC, 3=DTI.\n"
              "3. pubkeyhash    (string, required) HASH160 of the Zeltar pubkey (20 bytes, hex-encoded).\n"
              "4. legal_name    (string, optional, default=\"\") Optional legal entity name (max 128 chars).\n"
              "5. country       (string, optional, default=\"\") Optional ISO 3166-1 alpha-2 country code (2 chars).\n"
              "\n"
              "Result:\n"
              "{                            (json object) The registered record\n"
              "  \"identifier\" : \"str\",      (string) ISO identifier\n"
              "  \"id_type\" : n,             (numeric) Identifier type code\n"
              "  \"id_type_name\" : \"str\",    (string) LEI, BIC, or DTI\n"
              "  \"pubkeyhash\" : \"str\",      (string) Zeltar pubkey hash (hex)\n"
              "  \"registered_at\" : n,       (numeric) Unix timestamp\n"
              "  \"legal_name\" : \"str\",      (string) Legal entity name\n"
              "  \"country\" : \"str\"          (string) Country code\n"
              "}\n"
              "\n"
              "Examples:\n"
              "> zeltar-cli registerisoid \"ZZZZ00KORVX7QT4M9B78\" 1 \"a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0\" \"Example Bank AG\" \"CH\"\n");

    EXPECT_EQ(Wire("help", R"(["resolveschema"])")["result"].GetStr(),
              "resolveschema msg_type\n"
              "\n"
              "Resolve an ISO 20022 message type to its registered DAG-CBOR schema CID.\n"
              "\n"
              "Arguments:\n"
              "1. msg_type    (numeric, required) ISO 20022 message type: 1=pacs.008, 2=pacs.009, 3=camt.053, 4=pain.001\n"
              "               Use 0 to list all registered schemas.\n"
              "\n"
              "Result:\n"
              "{                                 (json object)\n"
              "  \"msg_type\" : n,                 (numeric) Message type code (0=all)\n"
              "  \"msg_type_name\" : \"str\",        (string) Human-readable message type\n"
              "  \"schema_cid\" : \"str\",           (string) Registered schema CID (if any)\n"
              "  \"all_schemas\" : [               (json array) (when msg_type=0) array of all registered entries\n"
              "    {                             (json object)\n"
              "      \"msg_type\" : n,             (numeric)\n"
              "      \"msg_type_name\" : \"str\",    (string)\n"
              "      \"schema_cid\" : \"str\"        (string)\n"
              "    },\n"
              "    ...\n"
              "  ]\n"
              "}\n"
              "\n"
              "Examples:\n"
              "> zeltar-cli resolveschema 1\n"
              "> zeltar-cli resolveschema 0\n");
}

TEST(ISOIdentifierRecordJSON, ShowsTheHashInByteOrderAndNamesEveryOtherTypeDTI)
{
    CISOIdentifierRecord record;
    record.identifier = "id";
    record.id_type = 7;
    std::vector<unsigned char> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    record.pubkeyhash = uint160{bytes};
    record.registered_at = -5;
    EXPECT_EQ(ISOIdentifierRecordToJSON(record).Write(),
              R"({"identifier":"id","id_type":7,"id_type_name":"DTI","pubkeyhash":"000102030405060708090a0b0c0d0e0f10111213","registered_at":-5,"legal_name":"","country":""})");
    std::vector<std::string> keys;
    for (const RPCResult& entry : ISOIdentifierRecordResultDoc()) {
        EXPECT_FALSE(entry.m_optional) << entry.m_key;
        keys.push_back(entry.m_key);
    }
    EXPECT_EQ(keys, ISOIdentifierRecordToJSON(record).GetKeys());
}

} // namespace
