// The "iso20022" commands over the node's two small registries: the identifier registry (LEI, BIC
// and DTI bound to a 20-byte key hash) and the schema registry (one schema CID per message type).
// Each handler tests its registry's handle before it reads an argument and takes no lock: the
// registries serialise their own writes, so two registrations of one identifier cannot both win.
#include <rpc/iso20022registry.h>

#include <rpc/iso20022.h>

#include <crypto/hex_base.h>
#include <iso20022schema.h>
#include <isoid.h>
#include <isoidreg.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <univalue.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

// Shared by registerisoid and reverselookupisoid, so the two commands describe the same form of
// key hash. ParsePubKeyHash enforces the length for both.
constexpr const char* PUBKEYHASH_HELP{"HASH160 of the Zeltar pubkey (20 bytes, hex-encoded)."};
constexpr const char* PUBKEYHASH_SIZE_MESSAGE{"pubkeyhash must be exactly 20 bytes (40 hex chars)"};
// The same four codes appear in IsSchemaMsgType, in the error texts of registerschema and
// resolveschema, and in MessageTypeName. A fifth message type has to be added to each of them, or
// the help and the accepted range drift apart.
constexpr const char* MSG_TYPE_HELP{"ISO 20022 message type: 1=pacs.008, 2=pacs.009, 3=camt.053, 4=pain.001"};
// The inner quotes belong to the value: the example helpers receive the whole argument list as one
// ready-made string, so a text argument must bring its own quotes.
constexpr const char* EXAMPLE_LEI_ARG{"\"ZZZZ00KORVX7QT4M9B78\""};
constexpr const char* EXAMPLE_PUBKEYHASH_ARG{"\"a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0\""};

// Because this is marked as not returning, a caller may test a pointer or an optional, call Fail,
// and dereference it on the next line without an else branch.
[[noreturn]] void Fail(int code, const std::string& message) { throw MakeJSONRPCErrorObject(code, message); }

// Turns the process-wide handle into a reference, with a null handle becoming an internal error.
// Handlers call it first, so on a node whose registry is not open even a call with bad arguments
// gets this answer. The reference is not owned here, and callers use it just for the length of one
// request.
CISOIDRegDB& EnsureISOIDRegDB()
{
    CISOIDRegDB* db{GetISOIDRegDB()};
    if (db == nullptr) Fail(RPC_INTERNAL_ERROR, "ISO identifier database not initialised");
    return *db;
}

// The same gate for the schema registry. Only this registry's handle is tested, so the identifier
// commands keep working when the schema store is absent, and the other way round.
CISO20022SchemaDB& EnsureISO20022SchemaDB()
{
    CISO20022SchemaDB* db{GetISO20022SchemaDB()};
    if (db == nullptr) Fail(RPC_INTERNAL_ERROR, "ISO 20022 schema database not initialised");
    return *db;
}

/** ParseHex accepts blanks between byte pairs and reads anything else that is not hex as no bytes. */
uint160 ParsePubKeyHash(const std::string& text)
{
    // The byte count is the single check needed: 40 hex digits give 20 bytes, "a1b2" gives 2, and
    // a text with a stray letter such as "zz" gives 0, so the last two are refused with one
    // message. The hash is built only after the count equals its width.
    const std::vector<unsigned char> bytes{ParseHex(text)};
    if (bytes.size() != uint160::size()) Fail(RPC_INVALID_PARAMETER, PUBKEYHASH_SIZE_MESSAGE);
    return uint160{bytes};
}

/** First byte first, as the caller wrote it: the hash is never shown byte-reversed. */
std::string PubKeyHashHex(const uint160& hash) { return HexEncode(std::span<const uint8_t>{hash.begin(), hash.end()}); }

// The last return takes every code other than 1 and 2. registerisoid admits 1 to 3, so for the
// records it stores that means 3. A new identifier type needs its own branch here, or it would be
// shown as a DTI.
std::string IdTypeName(uint8_t id_type)
{
    if (id_type == 1) return "LEI";
    if (id_type == 2) return "BIC";
    return "DTI";
}

// Takes an int so that the range is tested before the value is narrowed to a byte. After
// narrowing, 257 would have become 1 and passed as pacs.008.
bool IsSchemaMsgType(int msg_type) { return msg_type >= 1 && msg_type <= 4; }

// One shape for three uses: the answer of registerschema, the single-type answer of resolveschema
// (which appends "all_schemas" to it) and each element of the full listing. The code is widened to
// int so that it goes in as a number and not as a character type.
UniValue SchemaEntryToJSON(uint8_t msg_type, const std::string& schema_cid)
{
    UniValue entry{UniValue::VOBJ};
    entry.AppendKeyValue("msg_type", int{msg_type});
    entry.AppendKeyValue("msg_type_name", MessageTypeName(msg_type));
    entry.AppendKeyValue("schema_cid", schema_cid);
    return entry;
}

} // namespace

// Names and order mirror ISOIdentifierRecordResultDoc, so a member added here needs its entry
// there. Empty optional texts are still written, as "", which is why none of the members is
// documented as optional.
UniValue ISOIdentifierRecordToJSON(const CISOIdentifierRecord& record)
{
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("identifier", record.identifier);
    result.AppendKeyValue("id_type", int{record.id_type});
    result.AppendKeyValue("id_type_name", IdTypeName(record.id_type));
    // Written in the byte order in which ParsePubKeyHash reads it, so a caller can pass this text
    // straight to reverselookupisoid and reach the same hash.
    result.AppendKeyValue("pubkeyhash", PubKeyHashHex(record.pubkeyhash));
    result.AppendKeyValue("registered_at", record.registered_at);
    result.AppendKeyValue("legal_name", record.legal_name);
    result.AppendKeyValue("country", record.country);
    return result;
}

std::vector<RPCResult> ISOIdentifierRecordResultDoc()
{
    return {
        {RPCResult::Type::STR, "identifier", "ISO identifier"},
        {RPCResult::Type::NUM, "id_type", "Identifier type code"},
        {RPCResult::Type::STR, "id_type_name", "LEI, BIC, or DTI"},
        {RPCResult::Type::STR, "pubkeyhash", "Zeltar pubkey hash (hex)"},
        {RPCResult::Type::NUM, "registered_at", "Unix timestamp"},
        {RPCResult::Type::STR, "legal_name", "Legal entity name"},
        {RPCResult::Type::STR, "country", "Country code"},
    };
}

// The handler checks the type code, then the identifier's format, then the key hash, and writes
// once at the end, so a refused argument leaves the registry untouched. The answer is built from
// the local record after Register succeeded; it is not read back from the store.
RPCMethod registerisoid()
{
    return RPCMethod{
        "registerisoid",
        "Register a mapping from an ISO financial identifier to a Zeltar address.\n"
        "This is node-local and is used by the korvane-relay for payment routing.",
        {
            {"identifier", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "ISO identifier: LEI (20 chars), BIC (8 or 11 chars), or DTI (9 chars)."},
            {"id_type", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Identifier type: 1=LEI, 2=BIC, 3=DTI."},
            {"pubkeyhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, PUBKEYHASH_HELP},
            {"legal_name", RPCArg::Type::STR, RPCArg::Default{""}, "Optional legal entity name (max 128 chars)."},
            {"country", RPCArg::Type::STR, RPCArg::Default{""}, "Optional ISO 3166-1 alpha-2 country code (2 chars)."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "The registered record", ISOIdentifierRecordResultDoc()},
        RPCExamples{HelpCliCommand("registerisoid", std::string{EXAMPLE_LEI_ARG} + " 1 " + EXAMPLE_PUBKEYHASH_ARG + " \"Example Bank AG\" \"CH\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CISOIDRegDB& db{EnsureISOIDRegDB()};
            // Every argument is read before any check, so a mistyped one fails first whatever else is wrong.
            const std::string& identifier{request.params[0].GetStr()};
            // Read as int, not as a byte, so that values such as 258 or -1 reach the range check
            // unchanged instead of wrapping into a valid code.
            const int id_type{request.params[1].GetInt<int>()};
            const std::string& pubkeyhash_text{request.params[2].GetStr()};
            // Optional arguments are recognised by the number of parameters. Three leave both
            // texts empty, four set the legal name, and the country is read only from the fifth,
            // so a caller who wants a country without a name passes "" in between.
            const std::string legal_name{request.params.Size() >= 4 ? request.params[3].GetStr() : std::string{}};
            const std::string country{request.params.Size() >= 5 ? request.params[4].GetStr() : std::string{}};

            // Comes before the format checks, which rely on a known type, and makes the later
            // narrowing to uint8_t lossless.
            if (id_type < 1 || id_type > 3) Fail(RPC_INVALID_PARAMETER, "id_type must be 1 (LEI), 2 (BIC), or 3 (DTI)");
            // The declared type picks the validator; nothing is inferred from the text. An
            // 8-character BIC sent with id_type 1 is therefore judged as an LEI and refused as
            // one.
            if (id_type == 1 && !IsValidLEI(identifier)) Fail(RPC_INVALID_PARAMETER, "Invalid LEI format");
            if (id_type == 2 && !IsValidBIC(identifier)) Fail(RPC_INVALID_PARAMETER, "Invalid BIC format");
            // A DTI is left to the registry's own check, so a malformed one reads as a refused registration.

            CISOIdentifierRecord record;
            record.identifier = identifier;
            record.id_type = static_cast<uint8_t>(id_type);
            record.pubkeyhash = ParsePubKeyHash(pubkeyhash_text);
            // The node's own clock, cut to whole seconds since the epoch; the caller cannot choose
            // the time.
            record.registered_at = std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count();
            record.legal_name = legal_name;
            record.country = country;
            // There is no lookup beforehand: between a separate Resolve and Register another RPC
            // thread could take the identifier, so the result of Register itself decides. The one
            // false covers several causes, hence the "may" in the message.
            if (!db.Register(record)) Fail(RPC_INVALID_PARAMETER, "Failed to register — identifier may already exist.");
            return ISOIdentifierRecordToJSON(record);
        },
    };
}

RPCMethod resolveisoid()
{
    return RPCMethod{
        "resolveisoid",
        "Resolve an ISO financial identifier (LEI, BIC, DTI) to a Zeltar address.",
        {
            {"identifier", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "ISO identifier to resolve."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "The registration record", ISOIdentifierRecordResultDoc()},
        RPCExamples{HelpCliCommand("resolveisoid", EXAMPLE_LEI_ARG)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CISOIDRegDB& db{EnsureISOIDRegDB()};
            // The text goes to the registry as the caller wrote it, without a format check or a
            // change of case here. A malformed identifier is thus reported as not found, not as an
            // invalid parameter.
            const std::string& identifier{request.params[0].GetStr()};
            // The optional holds a record of its own, so building the answer needs no further
            // access to the registry.
            const std::optional<CISOIdentifierRecord> record{db.Resolve(identifier)};
            if (!record) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Identifier not found: " + identifier);
            return ISOIdentifierRecordToJSON(*record);
        },
    };
}

RPCMethod reverselookupisoid()
{
    return RPCMethod{
        "reverselookupisoid",
        "Reverse lookup: find the ISO identifier registered for a Zeltar address.",
        {
            {"pubkeyhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, PUBKEYHASH_HELP},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "identifier", "Primary ISO identifier (LEI if available)"},
                      {RPCResult::Type::STR, "pubkeyhash", "Zeltar pubkey hash (hex)"},
                  }},
        RPCExamples{HelpCliCommand("reverselookupisoid", EXAMPLE_PUBKEYHASH_ARG)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CISOIDRegDB& db{EnsureISOIDRegDB()};
            // Hex digits are turned into bytes and later encoded again, so the "pubkeyhash" in the
            // answer is normalised: a caller who sends "A1B2..." gets "a1b2..." back.
            const uint160 pubkeyhash{ParsePubKeyHash(request.params[0].GetStr())};
            // The latest registration for the hash names the identifier; its record is not read.
            const std::optional<std::string> identifier{db.ReverseLookup(pubkeyhash)};
            // A hash without a registration is an error, not an empty "identifier", so a
            // successful answer contains an identifier the registry returned.
            if (!identifier) Fail(RPC_INVALID_ADDRESS_OR_KEY, "No ISO identifier registered for this Zeltar address");
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("identifier", *identifier);
            result.AppendKeyValue("pubkeyhash", PubKeyHashHex(pubkeyhash));
            return result;
        },
    };
}

RPCMethod registerschema()
{
    return RPCMethod{
        "registerschema",
        "Register a DAG-CBOR schema CID for an ISO 20022 message type.\n"
        "The schema CID points to a DAG-CBOR document in IPFS that describes\n"
        "the expected CBOR envelope structure for the given message type.\n"
        "Re-registering a type overwrites the previous schema CID.",
        {
            {"msg_type", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, MSG_TYPE_HELP},
            {"schema_cid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "DAG-CBOR schema CID (IPFS CID string, max 64 chars)."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "msg_type", "Message type code"},
                      {RPCResult::Type::STR, "msg_type_name", "Human-readable message type"},
                      {RPCResult::Type::STR, "schema_cid", "Registered schema CID"},
                  }},
        RPCExamples{HelpCliCommand("registerschema", "1 \"bafyreib2q7j5q6s2q7j5q6s2q7j5q6s2q7j5q6s2q7j5q6s2q7j5q6s2q7j5q\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CISO20022SchemaDB& db{EnsureISO20022SchemaDB()};
            const int msg_type{request.params[0].GetInt<int>()};
            const std::string& schema_cid{request.params[1].GetStr()};
            if (!IsSchemaMsgType(msg_type)) {
                Fail(RPC_INVALID_PARAMETER, "msg_type must be 1 (pacs.008), 2 (pacs.009), 3 (camt.053), or 4 (pain.001)");
            }
            // An empty CID cannot be stored because resolveschema answers "" for a type that has
            // none; the two cases would look the same to its caller.
            if (schema_cid.empty()) Fail(RPC_INVALID_PARAMETER, "schema_cid must not be empty");
            // Bytes, not characters; the text is never parsed as a CID.
            if (schema_cid.size() > ISO20022_MAX_SCHEMA_CID) {
                Fail(RPC_INVALID_PARAMETER, "schema_cid too long (" + std::to_string(schema_cid.size()) + " > " +
                                                std::to_string(ISO20022_MAX_SCHEMA_CID) + ")");
            }
            // The arguments have passed every check by now, so a refusal is reported as an
            // internal error. registerisoid differs: there a false result is blamed on the
            // parameter, since a taken identifier is the caller's matter.
            if (!db.RegisterSchema(static_cast<uint8_t>(msg_type), schema_cid)) Fail(RPC_INTERNAL_ERROR, "Failed to register schema");
            return SchemaEntryToJSON(static_cast<uint8_t>(msg_type), schema_cid);
        },
    };
}

RPCMethod resolveschema()
{
    return RPCMethod{
        "resolveschema",
        "Resolve an ISO 20022 message type to its registered DAG-CBOR schema CID.",
        {
            {"msg_type", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, std::string{MSG_TYPE_HELP} + "\nUse 0 to list all registered schemas."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "msg_type", "Message type code (0=all)"},
                      {RPCResult::Type::STR, "msg_type_name", "Human-readable message type"},
                      {RPCResult::Type::STR, "schema_cid", "Registered schema CID (if any)"},
                      {RPCResult::Type::ARR, "all_schemas", "(when msg_type=0) array of all registered entries",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::NUM, "msg_type", ""},
                                {RPCResult::Type::STR, "msg_type_name", ""},
                                {RPCResult::Type::STR, "schema_cid", ""},
                            }},
                       }},
                  }},
        RPCExamples{HelpCliCommand("resolveschema", "1") + HelpCliCommand("resolveschema", "0")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CISO20022SchemaDB& db{EnsureISO20022SchemaDB()};
            const int msg_type{request.params[0].GetInt<int>()};
            // Created before the mode is chosen so that the single-type answer can carry it empty.
            // Both modes then return the same four members, none of which is documented as
            // optional.
            UniValue all_schemas{UniValue::VARR};
            if (msg_type != 0) {
                if (!IsSchemaMsgType(msg_type)) {
                    Fail(RPC_INVALID_PARAMETER, "msg_type must be 0 (all), 1 (pacs.008), 2 (pacs.009), 3 (camt.053), or 4 (pain.001)");
                }
                // A valid type without a schema is not an error: asking for an unregistered 2
                // gives msg_type 2, its name, "" as schema_cid and an empty all_schemas.
                UniValue result{SchemaEntryToJSON(static_cast<uint8_t>(msg_type), db.GetSchema(static_cast<uint8_t>(msg_type)).value_or(""))};
                result.AppendKeyValue("all_schemas", std::move(all_schemas));
                return result;
            }
            // Holds just what ListSchemas returns, in its order. With nothing registered the loop
            // does not run and the caller gets an empty array rather than an error.
            for (const auto& [type, schema_cid] : db.ListSchemas()) all_schemas.PushBack(SchemaEntryToJSON(type, schema_cid));
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("msg_type", 0);
            result.AppendKeyValue("msg_type_name", "all");
            result.AppendKeyValue("schema_cid", "");
            result.AppendKeyValue("all_schemas", std::move(all_schemas));
            return result;
        },
    };
}
