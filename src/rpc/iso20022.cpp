// The "iso20022" RPC group's table, the JSON message record, the methods on single messages and
// their listings, and the iso1 commitment builder. Every handler that reads the message store tests
// it before it reads an argument, so a node without the store answers the same error whatever the
// caller passed; the builder reads no store.
#include <rpc/iso20022.h>

#include <chain.h>
#include <crypto/hex_base.h>
#include <ipfscid.h>
#include <iso1commit.h>
#include <isoid.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <tinyformat.h>
#include <uint256.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The quotes are part of the text, because the constant goes straight into HelpCliCommand as the
// argument of the example call. Three single-UETR methods share it.
constexpr const char* kExampleUetr{"\"a1b2c3d4-e5f6-47a8-b9c0-d1e2f3a4b5c6\""};
// Shared by submitiso20022msg and updateiso20022status, and thrown when IsStatusCode fails. The
// codes are spelled out in the text, so a change to ISO20022_MAX_STATUS has to be carried over
// here, to StatusName and to the by_status counters in getiso20022stats.
constexpr const char* kStatusRange{"status must be 0 (pending), 1 (settled), 2 (rejected), or 3 (returned)"};

// Turns a missing store into an RPC error, so the handlers can work with a reference and need no
// null test of their own. The reference is borrowed: the callers use it for the length of one
// request and do not free it.
CISO20022MsgDB& EnsureISO20022MsgDB()
{
    CISO20022MsgDB* db{GetISO20022MsgDB()};
    if (db == nullptr) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "ISO 20022 message database not initialised");
    return *db;
}

// Gives a stored status code its display name. A byte above 3 yields "unknown" instead of an
// error, so a record with an unfamiliar code can still be listed.
std::string StatusName(uint8_t status)
{
    switch (status) {
    case 0: return "pending";
    case 1: return "settled";
    case 2: return "rejected";
    case 3: return "returned";
    default: return "unknown";
    }
}

// The noreturn mark matters to the callers: after "if (!msg) ThrowNoMessage(uetr)" they
// dereference the optional at once. If this function could return, they would read an empty
// optional.
[[noreturn]] void ThrowNoMessage(const std::string& uetr)
{
    throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "No ISO 20022 message found for UETR " + uetr);
}

// Takes an int so that the range is tested before the value is narrowed to uint8_t. After the
// cast, 256 would have become 0 and passed as pending.
bool IsStatusCode(int status) { return status >= 0 && status <= ISO20022_MAX_STATUS; }

/** The text at position when the list reaches it, else the empty text; a reached null is a type error. */
std::string OptionalText(const JSONRPCRequest& request, size_t position)
{
    // Positions count from 0, so with two parameters position 2 is past the end and gives the
    // empty text, while position 1 is read and must hold a string.
    return request.params.Size() > position ? request.params[position].GetStr() : std::string{};
}

// The defaults are the answer for a record without a usable anchor: a zero block hash, not in the
// active chain, 0 confirmations. ViewAnchor returns them untouched on its early exits.
struct AnchorView {
    uint256 block_hash;
    bool in_active_chain{false};
    int32_t confirmations{0};
};

/** The anchoring block as the active chain sees it; the store is read before cs_main is taken. */
AnchorView ViewAnchor(const CISO20022Message& msg, const JSONRPCRequest& request)
{
    AnchorView view;
    const CISO20022MsgDB* db{GetISO20022MsgDB()};
    // A record with a null anchor_txid has not been anchored yet, so neither the anchor lookup nor
    // the chain lock is needed. The store is fetched again here because the JSON builder passes on
    // just the message and the request.
    if (msg.anchor_txid.IsNull() || db == nullptr) return view;
    const std::optional<CISO20022Anchor> anchor{db->GetAnchorForCID(msg.ipfs_cid)};
    // The lookup goes by CID, not by UETR, so the anchor found may belong to another transaction
    // that committed the same CID. Its block is reported only when the transaction matches the one
    // in this record; otherwise the defaults stand.
    if (!anchor || anchor->txid != msg.anchor_txid) return view;
    // Set before the chain is consulted, so a block that has dropped out of the active chain still
    // shows its hash, next to in_active_chain false and 0 confirmations.
    view.block_hash = anchor->block_hash;
    ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
    // Held until the function returns, so the block lookup, the membership test and the tip height
    // all describe the same chain state. Released in between, a reorganisation could move the tip
    // and make the confirmation count wrong.
    std::lock_guard lock{cs_main};
    const CBlockIndex* block{chainman.m_blockman.LookupBlockIndex(view.block_hash)};
    const CChain& active{chainman.ActiveChain()};
    if (active.Includes(block)) {
        view.in_active_chain = true;
        // The anchoring block counts as its own first confirmation: with the tip at 120 and the
        // block at 118 the result is 120 + 1 - 118 = 3, and a block at the tip has 1.
        view.confirmations = active.TipHeight() + 1 - block->nHeight;
    }
    return view;
}

// For methods that reply with one full record. It asks for the anchor fields in the documentation,
// so the handler has to pass its request to ISO20022MessageToJSON; with a null request the reply
// would lack three documented keys.
RPCResult UetrResult(const std::string& description)
{
    return {RPCResult::Type::OBJ, "", description, ISO20022MessageResultDoc(/*with_anchor=*/true)};
}

} // namespace

// Covers the codes that submitiso20022msg accepts, 1 to 4; 0 and anything higher read "unknown". A
// new type needs a case here as well as a higher kMaxMessageType and a counter in
// getiso20022stats.
std::string MessageTypeName(uint8_t msg_type)
{
    switch (msg_type) {
    case 1: return "pacs.008";
    case 2: return "pacs.009";
    case 3: return "camt.053";
    case 4: return "pain.001";
    default: return "unknown";
    }
}

// Builds the reply record in two parts. The first fifteen keys come from the message alone; the
// last three need the chain and are added only when a request is given. Listings pass null, which
// spares them an anchor lookup and a cs_main lock for each record. Keys and order follow
// ISO20022MessageResultDoc and must be changed together with it.
UniValue ISO20022MessageToJSON(const CISO20022Message& msg, const JSONRPCRequest* request)
{
    UniValue record{UniValue::VOBJ};
    record.AppendKeyValue("anchor_txid", msg.anchor_txid.ToString());
    record.AppendKeyValue("msg_hash", msg.msg_hash.ToString());
    record.AppendKeyValue("uetr", msg.uetr);
    record.AppendKeyValue("msg_type", int{msg.msg_type});
    record.AppendKeyValue("msg_type_name", MessageTypeName(msg.msg_type));
    record.AppendKeyValue("sender_lei", msg.sender_lei);
    record.AppendKeyValue("receiver_lei", msg.receiver_lei);
    record.AppendKeyValue("currency", msg.currency);
    // This is the stored integer in the smallest unit, whereas submitiso20022msg takes its amount
    // in the native currency unit. A caller cannot feed this number back into a submission
    // unchanged.
    record.AppendKeyValue("amount_mokrins", msg.amount);
    record.AppendKeyValue("ipfs_cid", msg.ipfs_cid);
    record.AppendKeyValue("status", int{msg.status});
    record.AppendKeyValue("status_name", StatusName(msg.status));
    record.AppendKeyValue("height", msg.height);
    record.AppendKeyValue("timestamp", msg.timestamp);
    record.AppendKeyValue("status_details", msg.status_details);
    // The request doubles as the switch for the anchor part and as the source of the node context
    // ViewAnchor needs to reach the chain.
    if (request == nullptr) return record;
    const AnchorView anchor{ViewAnchor(msg, *request)};
    record.AppendKeyValue("anchor_blockhash", anchor.block_hash.ToString());
    record.AppendKeyValue("anchor_in_active_chain", anchor.in_active_chain);
    record.AppendKeyValue("confirmations", anchor.confirmations);
    return record;
}

// The documented counterpart of ISO20022MessageToJSON: with_anchor true goes with a non-null
// request, false with a null one. Callers have to choose both sides alike, or the help text and
// the reply disagree.
std::vector<RPCResult> ISO20022MessageResultDoc(bool with_anchor)
{
    std::vector<RPCResult> doc{
        {RPCResult::Type::STR, "anchor_txid", "Transaction carrying the iso1 commitment (zero until one is mined)"},
        {RPCResult::Type::STR, "msg_hash", "SHA256 of the original XML as supplied by the submitter (zero if not supplied)"},
        {RPCResult::Type::STR, "uetr", "Unique End-to-end Transaction Reference"},
        {RPCResult::Type::NUM, "msg_type", "Message type code"},
        {RPCResult::Type::STR, "msg_type_name", "Human-readable message type"},
        {RPCResult::Type::STR, "sender_lei", "Sender LEI"},
        {RPCResult::Type::STR, "receiver_lei", "Receiver LEI"},
        {RPCResult::Type::STR, "currency", "Currency code (three uppercase letters, not checked against ISO 4217)"},
        {RPCResult::Type::NUM, "amount_mokrins", "Amount in smallest unit"},
        {RPCResult::Type::STR, "ipfs_cid", "IPFS CID of the XML message"},
        {RPCResult::Type::NUM, "status", "Status code"},
        {RPCResult::Type::STR, "status_name", "Human-readable status"},
        {RPCResult::Type::NUM, "height", "Height of the anchoring block (0 until mined)"},
        {RPCResult::Type::NUM, "timestamp", "Time of the anchoring block (0 until mined)"},
        {RPCResult::Type::STR, "status_details", "Status description"},
    };
    if (with_anchor) {
        doc.emplace_back(RPCResult::Type::STR, "anchor_blockhash", "Block that contains anchor_txid (zero until mined)");
        doc.emplace_back(RPCResult::Type::BOOL, "anchor_in_active_chain", "Whether that block is in the active chain");
        doc.emplace_back(RPCResult::Type::NUM, "confirmations", "Confirmations of the anchoring block (0 if not anchored or not in the active chain)");
    }
    return doc;
}

// The handler works in fixed stages: read all arguments, check them, fill a record, store it, read
// it back and answer with the stored copy. Arguments are fetched by position, so inserting one
// into the list above shifts the indexes and the size tests in the handler.
RPCMethod submitiso20022msg()
{
    return RPCMethod{
        "submitiso20022msg",
        "Submit an ISO 20022 message record to the node-local index.\n"
        "The full XML message must already be stored on IPFS; this RPC\n"
        "creates the node-local index entry and returns it. The node does not\n"
        "read or validate the XML.\n"
        "Nothing is put on the chain by this call. To anchor the record, send a\n"
        "transaction that carries the OP_RETURN script from buildisocommit for the\n"
        "same ipfs_cid; when it is mined the record gets anchor_txid and height\n"
        "(see getiso20022msg).",
        {
            {"msg_type", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "ISO 20022 message type: 1=pacs.008, 2=pacs.009, 3=camt.053, 4=pain.001"},
            {"uetr", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Unique End-to-end Transaction Reference (UUIDv4, 36 chars, lowercase hex)."},
            {"sender_lei", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "LEI of the sender (20 chars, ISO 17442), or \"\" if the sender has no known LEI.\n"
             "Never pass a value derived from another identifier."},
            {"receiver_lei", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "LEI of the receiver (20 chars, ISO 17442), or \"\" if the receiver has no known LEI."},
            {"currency", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "Currency code: three uppercase letters. Format check only — the node\n"
             "does not check the code against the ISO 4217 list."},
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED, "Amount in the native currency unit (e.g., ZELTAR)."},
            {"ipfs_cid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "IPFS CID of the full ISO 20022 XML message."},
            {"status", RPCArg::Type::NUM, RPCArg::Default{0}, "Initial status: 0=pending (default), 1=settled."},
            {"status_details", RPCArg::Type::STR, RPCArg::Default{""}, "Optional status description."},
            {"msg_hash", RPCArg::Type::STR_HEX, RPCArg::Default{""},
             "SHA256 of the original XML message (64 hex chars), if the submitter wants it recorded."},
        },
        UetrResult("The stored ISO 20022 message record"),
        RPCExamples{HelpCliCommand("submitiso20022msg",
                                   "1 \"a1b2c3d4-e5f6-47a8-b9c0-d1e2f3a4b5c6\" \"ZZZZ00KORVX7QT4M9B78\" \"ZZZZ00KORVX7QT4M9B78\" "
                                   "\"USD\" 1000000 \"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CISO20022MsgDB& db{EnsureISO20022MsgDB()};
            // Every argument is read before any check, so a conversion error wins over a check.
            const int msg_type{request.params[0].GetInt<int>()};
            // The string references point into the request's own parameters, which outlive the
            // handler call, so no copies are made until the record is filled.
            const std::string& uetr{request.params[1].GetStr()};
            const std::string& sender_lei{request.params[2].GetStr()};
            const std::string& receiver_lei{request.params[3].GetStr()};
            const std::string& currency{request.params[4].GetStr()};
            const CAmount amount{ParseAmountParam(request.params[5], 8)};
            const std::string& ipfs_cid{request.params[6].GetStr()};
            int status{0};
            std::string status_details;
            // Status and details are read together: details can be reached only when a status
            // stands before it. With seven parameters both keep their defaults, 0 and the empty
            // text; with eight the status is read and OptionalText still gives an empty text.
            if (request.params.Size() >= 8) {
                status = request.params[7].GetInt<int>();
                status_details = OptionalText(request, 8);
            }
            uint256 msg_hash;
            // An empty text means the same as leaving the argument out. The hash then stays zero,
            // which the result documentation describes as not supplied, and the parser is not
            // called on it.
            if (request.params.Size() >= 10 && !request.params[9].GetStr().empty()) {
                msg_hash = ParseHashParam(request.params[9], "msg_hash");
            }

            // Tested on the int, before the cast to uint8_t further down. Cast first, 257 would
            // turn into 1 and be stored as pacs.008.
            if (msg_type < 1 || msg_type > 4) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "msg_type must be 1 (pacs.008), 2 (pacs.009), 3 (camt.053), or 4 (pain.001)");
            }
            if (!IsValidUETR(uetr)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "uetr must be a valid UUIDv4 (36 lowercase hex chars, e.g. a1b2c3d4-e5f6-47a8-b9c0-d1e2f3a4b5c6)");
            }
            // The argument is required but may be empty, which records that the sender has no
            // known LEI. Only a non-empty text has to pass the format and check-digit test; the
            // receiver is handled the same way.
            if (!sender_lei.empty() && !IsValidLEI(sender_lei)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "sender_lei must be a valid ISO 17442 LEI (20 uppercase alphanumeric chars, MOD 97-10 check digits) or empty");
            }
            if (!receiver_lei.empty() && !IsValidLEI(receiver_lei)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "receiver_lei must be a valid ISO 17442 LEI (20 uppercase alphanumeric chars, MOD 97-10 check digits) or empty");
            }
            if (!IsValidCurrencyCode(currency)) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "currency must be three uppercase letters");
            if (!IsStatusCode(status)) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, kStatusRange);

            // The anchor transaction, height and timestamp are not set here, so a fresh record
            // goes in with their defaults. They describe the block that mines the commitment,
            // which this call does not create.
            CISO20022Message msg;
            msg.msg_hash = msg_hash;
            msg.uetr = uetr;
            msg.msg_type = static_cast<uint8_t>(msg_type);
            msg.sender_lei = sender_lei;
            msg.receiver_lei = receiver_lei;
            msg.currency = currency;
            msg.amount = amount;
            msg.ipfs_cid = ipfs_cid;
            msg.status = static_cast<uint8_t>(status);
            msg.status_details = status_details;
            // The store reports a refusal as a plain false without a reason, so this one error
            // stands for all of them, and its text says "may" for that reason.
            if (!db.StoreMessage(msg)) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Failed to store message — UETR may already exist.");
            // The reply is built from the stored record rather than from msg, so the caller sees
            // what the store really holds. A failed read-back is an internal error, not a
            // parameter error, because the input has already been accepted.
            const std::optional<CISO20022Message> stored{db.GetMessage(uetr)};
            if (!stored) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Store succeeded but read-back failed.");
            return ISO20022MessageToJSON(*stored, &request);
        },
    };
}

// Looks the record up by the text as given, with no format check. A malformed UETR therefore gets
// the same "No ISO 20022 message found" error as a well-formed one that is not stored.
RPCMethod getiso20022msg()
{
    return RPCMethod{
        "getiso20022msg",
        "Retrieve an ISO 20022 message record by its UETR.",
        {
            {"uetr", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Unique End-to-end Transaction Reference (36 chars)."},
        },
        UetrResult("The message record"),
        RPCExamples{HelpCliCommand("getiso20022msg", kExampleUetr)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CISO20022MsgDB& db{EnsureISO20022MsgDB()};
            const std::string& uetr{request.params[0].GetStr()};
            const std::optional<CISO20022Message> msg{db.GetMessage(uetr)};
            if (!msg) ThrowNoMessage(uetr);
            return ISO20022MessageToJSON(*msg, &request);
        },
    };
}

// A short form of getiso20022msg: it reads the same record but picks out the status fields and
// leaves the chain alone, so no cs_main lock is taken. The text called status_details in the full
// record appears here as "details".
RPCMethod getiso20022status()
{
    return RPCMethod{
        "getiso20022status",
        "Get the settlement status of an ISO 20022 message.",
        {
            {"uetr", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Unique End-to-end Transaction Reference."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "uetr", "UETR of the message"},
                      {RPCResult::Type::NUM, "status", "Status code (0-3)"},
                      {RPCResult::Type::STR, "status_name", "Human-readable status"},
                      {RPCResult::Type::STR, "details", "Status details (if any)"},
                      {RPCResult::Type::NUM, "timestamp", "Unix timestamp of last update"},
                  }},
        RPCExamples{HelpCliCommand("getiso20022status", kExampleUetr)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CISO20022MsgDB& db{EnsureISO20022MsgDB()};
            const std::string& uetr{request.params[0].GetStr()};
            const std::optional<CISO20022Message> msg{db.GetMessage(uetr)};
            if (!msg) ThrowNoMessage(uetr);
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("uetr", msg->uetr);
            result.AppendKeyValue("status", int{msg->status});
            result.AppendKeyValue("status_name", StatusName(msg->status));
            result.AppendKeyValue("details", msg->status_details);
            result.AppendKeyValue("timestamp", msg->timestamp);
            return result;
        },
    };
}

// Changes the status and its text on a record that already exists; it does not create one. The
// handler checks what it can first, because the store's false result is reported as a missing
// record.
RPCMethod updateiso20022status()
{
    return RPCMethod{
        "updateiso20022status",
        "Update the settlement status of an ISO 20022 message.\n"
        "Used to record pacs.002 confirmations or pacs.004 returns.",
        {
            {"uetr", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Unique End-to-end Transaction Reference."},
            {"status", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "New status: 0=pending, 1=settled, 2=rejected, 3=returned."},
            {"details", RPCArg::Type::STR, RPCArg::Default{""}, "Optional status description (max 256 chars)."},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{HelpCliCommand("updateiso20022status", "\"a1b2c3d4-e5f6-47a8-b9c0-d1e2f3a4b5c6\" 1 \"Settlement confirmed\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CISO20022MsgDB& db{EnsureISO20022MsgDB()};
            const std::string& uetr{request.params[0].GetStr()};
            const int status{request.params[1].GetInt<int>()};
            const std::string details{OptionalText(request, 2)};
            if (!IsStatusCode(status)) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, kStatusRange);
            // The store refuses long details too; say so instead of calling the record missing.
            if (details.size() > ISO20022_MAX_STATUS_DETAILS) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "details must be at most 256 bytes");
            }
            // The cast cannot lose anything, since IsStatusCode has already passed. With range and
            // length settled above, a false result is left to mean that no record has this UETR.
            if (!db.UpdateStatus(uetr, static_cast<uint8_t>(status), details)) ThrowNoMessage(uetr);
            // An empty UniValue is JSON null, which matches the NULL_VALUE result declared above.
            return UniValue{};
        },
    };
}

// Unlike getiso20022msg, this checks the UETR's format first, so a malformed one is a parameter
// error. When the store returns no messages for a valid UETR, the reply is a length of 0 with an
// empty array, not an error.
RPCMethod listiso20022chain()
{
    return RPCMethod{
        "listiso20022chain",
        "List all messages in a UETR's on-chain message chain.\n"
        "Messages are returned in chain order (oldest first).\n"
        "The chain tracks the full lifecycle: pacs.008 → pacs.002 → pacs.004.",
        {
            {"uetr", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Unique End-to-end Transaction Reference (36 chars)."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "uetr", "The UETR being queried"},
                      {RPCResult::Type::NUM, "length", "Number of messages in the chain"},
                      {RPCResult::Type::ARR, "messages", "Messages in chain order (oldest first)",
                       {{RPCResult::Type::OBJ, "", "Message record", ISO20022MessageResultDoc(/*with_anchor=*/false)}}},
                  }},
        RPCExamples{HelpCliCommand("listiso20022chain", kExampleUetr)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CISO20022MsgDB& db{EnsureISO20022MsgDB()};
            const std::string& uetr{request.params[0].GetStr()};
            if (!IsValidUETR(uetr)) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "uetr must be a valid UUIDv4 (36 lowercase hex chars)");
            UniValue messages{UniValue::VARR};
            // The null request keeps the anchor keys out, in line with with_anchor=false in the
            // result above. The order is the one the store delivers; nothing is sorted here.
            for (const CISO20022Message& msg : db.GetMessageChain(uetr)) messages.PushBack(ISO20022MessageToJSON(msg, nullptr));
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("uetr", uetr);
            // The size has to be read before the array is moved into the result on the next line;
            // after the move it would no longer be reliable.
            result.AppendKeyValue("length", static_cast<int32_t>(messages.Size()));
            result.AppendKeyValue("messages", std::move(messages));
            return result;
        },
    };
}

// Listing, statistics and the iso1 commitment builder.

namespace {

// Bounds the type filter, the type counters and buildisocommit. The check in submitiso20022msg has
// its own literal 4, so raising this value alone does not let new types be submitted.
constexpr int kMaxMessageType{4};

/**
 * The records the LEI, type and status filters keep, newest first, before paging. A type code
 * outside 1 to 4 selects nothing, with or without an LEI, rather than a type it wraps around to.
 */
std::vector<CISO20022Message> SelectMessages(CISO20022MsgDB& db, const std::string& lei, int msg_type, int status)
{
    // Only codes above 4 stop here. Zero and negative codes go on to the predicate below, where
    // they switch the type filter off.
    if (msg_type > kMaxMessageType) return {};
    // One walk: a record with the LEI on both sides is listed once.
    return db.ListFiltered(
        [&](const CISO20022Message& record) {
            // The three conditions must all hold, and each has a value that turns it off: an empty
            // LEI, a type of 0 or less, a negative status. With type 1 and status -1, for example,
            // every pacs.008 record of the LEI is kept. Status has no upper check, so 7 is no
            // error and just matches records holding that code.
            return (lei.empty() || record.sender_lei == lei || record.receiver_lei == lei) && (msg_type <= 0 || record.msg_type == msg_type) &&
                   (status < 0 || record.status == status);
        },
        0, 0);
}

} // namespace

// All matching records are collected first and the page is cut out afterwards. A small limit
// shortens the reply, not the walk through the store or the memory used for the matches.
RPCMethod listiso20022msgs()
{
    return RPCMethod{
        "listiso20022msgs",
        "List stored ISO 20022 message records, newest first.\n"
        "Supports optional filtering by LEI, message type, and status.",
        {
            {"lei", RPCArg::Type::STR, RPCArg::Default{""}, "Filter by sender or receiver LEI (20 chars). Leave empty for all."},
            {"msg_type", RPCArg::Type::NUM, RPCArg::Default{0}, "Filter by message type (0=all, 1=pacs.008, 2=pacs.009, 3=camt.053, 4=pain.001)."},
            {"status", RPCArg::Type::NUM, RPCArg::Default{-1}, "Filter by status (-1=all, 0=pending, 1=settled, 2=rejected, 3=returned)."},
            {"limit", RPCArg::Type::NUM, RPCArg::Default{0}, "Maximum number of records to return (0=all)."},
            {"offset", RPCArg::Type::NUM, RPCArg::Default{0}, "Number of records to skip."},
        },
        RPCResult{RPCResult::Type::ARR, "", "Array of message records",
                  {{RPCResult::Type::OBJ, "", "Message record", ISO20022MessageResultDoc(/*with_anchor=*/false)}}},
        RPCExamples{HelpCliCommand("listiso20022msgs", "\"ZZZZ00KORVX7QT4M9B78\" 1 -1 10 0")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CISO20022MsgDB& db{EnsureISO20022MsgDB()};
            // A reached position is converted without a null test: null there is a type error.
            const UniValue& params{request.params};
            const std::string lei{params.Size() >= 1 ? params[0].GetStr() : std::string{}};
            const int msg_type{params.Size() >= 2 ? params[1].GetInt<int>() : 0};
            const int status{params.Size() >= 3 ? params[2].GetInt<int>() : -1};
            const int64_t limit{params.Size() >= 4 ? params[3].GetInt<int64_t>() : 0};
            const int64_t offset{params.Size() >= 5 ? params[4].GetInt<int64_t>() : 0};

            const std::vector<CISO20022Message> records{SelectMessages(db, lei, msg_type, status)};
            // The offset is a count, so a negative one skips everything; a limit of 0 or less takes all.
            const uint64_t skip{static_cast<uint64_t>(offset)};
            UniValue result{UniValue::VARR};
            // An offset at or past the end gives an empty array, not an error. The test also
            // protects the subtraction below: with 25 records and an offset of 30, the unsigned
            // difference would wrap to a huge count.
            if (skip >= records.size()) return result;
            const uint64_t left{records.size() - skip};
            // With 25 records, offset 20 and limit 10, left is 5 and take is 5, so indexes 20 to
            // 24 are returned; a limit of 3 returns 20 to 22. Since take is at most left, the loop
            // end cannot pass the end of the vector. The limit is cast only after it is known to
            // be positive.
            const uint64_t take{limit > 0 ? std::min<uint64_t>(left, static_cast<uint64_t>(limit)) : left};
            for (uint64_t i{skip}; i < skip + take; ++i) result.PushBack(ISO20022MessageToJSON(records[i], nullptr));
            return result;
        },
    };
}

// Gets all its figures from a single walk over the store, so the total and both breakdowns count
// the same visits. Each breakdown can add up to less than the total when records carry codes
// without a counter.
RPCMethod getiso20022stats()
{
    // Shortens the documentation of the counters. The names passed to it have to match the keys
    // the handler appends, which are written out separately below.
    const auto count{[](const std::string& key) { return RPCResult{RPCResult::Type::NUM, key, ""}; }};
    return RPCMethod{
        "getiso20022stats",
        "Return aggregate statistics about the ISO 20022 message store.",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "total", "Total number of stored messages"},
                      {RPCResult::Type::OBJ, "by_type", "Counts per message type", {count("pacs008"), count("pacs009"), count("camt053"), count("pain001")}},
                      {RPCResult::Type::OBJ, "by_status", "Counts per status", {count("pending"), count("settled"), count("rejected"), count("returned")}},
                  }},
        RPCExamples{HelpCliCommand("getiso20022stats", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            CISO20022MsgDB& db{EnsureISO20022MsgDB()};
            uint32_t total{0};
            // The empty braces set the counters to zero; a std::array declared without them would
            // start with indeterminate values.
            std::array<uint32_t, 4> by_type{};
            std::array<uint32_t, 4> by_status{};
            db.ForEachMessage([&](const CISO20022Message& record) {
                ++total;
                // Codes without a counter still count in the total.
                if (record.msg_type >= 1 && record.msg_type <= kMaxMessageType) ++by_type[record.msg_type - 1];
                if (record.status <= ISO20022_MAX_STATUS) ++by_status[record.status];
                return true;
            });
            UniValue types{UniValue::VOBJ};
            types.AppendKeyValue("pacs008", by_type[0]);
            types.AppendKeyValue("pacs009", by_type[1]);
            types.AppendKeyValue("camt053", by_type[2]);
            types.AppendKeyValue("pain001", by_type[3]);
            UniValue statuses{UniValue::VOBJ};
            statuses.AppendKeyValue("pending", by_status[0]);
            statuses.AppendKeyValue("settled", by_status[1]);
            statuses.AppendKeyValue("rejected", by_status[2]);
            statuses.AppendKeyValue("returned", by_status[3]);
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("total", total);
            result.AppendKeyValue("by_type", std::move(types));
            result.AppendKeyValue("by_status", std::move(statuses));
            return result;
        },
    };
}

// Turns type, flags and CID into a script and returns it as hex; no transaction is created and no
// record is looked up. The msg_type and CID rules are applied here, before BuildISO1CommitScript
// is called.
RPCMethod buildisocommit()
{
    return RPCMethod{
        "buildisocommit",
        "Build the hex-encoded OP_RETURN script for an iso1 ISO 20022 commitment.\n"
        "The caller must then include this script as an OP_RETURN output in a transaction.",
        {
            {"msg_type", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "ISO 20022 message type: 1=pacs.008, 2=pacs.009, 3=camt.053, 4=pain.001"},
            {"flags", RPCArg::Type::NUM, RPCArg::Default{0}, "Flags bitmask (0x01=encrypted, 0x02=final, 0x04=amendment, 0x08=update)."},
            {"cid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "IPFS CID string (multibase-encoded)."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "script_hex", "Hex-encoded OP_RETURN scriptPubKey"},
                      {RPCResult::Type::NUM, "msg_type", "Message type code"},
                      {RPCResult::Type::NUM, "flags", "Flags bitmask"},
                      {RPCResult::Type::STR, "cid", "IPFS CID"},
                      {RPCResult::Type::NUM, "payload_bytes", "Total commitment payload size in bytes"},
                  }},
        RPCExamples{HelpCliCommand("buildisocommit", "1 0 \"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const int msg_type{request.params[0].GetInt<int>()};
            // The flags stand before the required CID, so a caller who wants the default has to
            // put something in their place. Null is accepted for that and means 0, whereas the
            // optional arguments of the other methods treat a reached null as a type error.
            const bool has_flags{request.params.Size() >= 2 && !request.params[1].IsNull()};
            const uint8_t flags{has_flags ? static_cast<uint8_t>(request.params[1].GetInt<int>() & 0xff) : uint8_t{0}};
            const std::string& cid_text{request.params[2].GetStr()};

            if (msg_type < 1 || msg_type > kMaxMessageType) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "msg_type must be 1 (pacs.008), 2 (pacs.009), 3 (camt.053), or 4 (pain.001)");
            }
            // The four documented flags fill bits 0 to 3, so 0x03, encrypted and final, passes and
            // 0x10 is refused.
            if (flags > 0x0F) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "flags contains reserved bits (bits 4-7 must be 0)");

            // A text that parses is committed in its byte form, encrypted flag or not.
            std::vector<unsigned char> cid_bytes;
            // The parsed bytes are moved out because the parse result is not needed afterwards.
            // The same text gives the same commitment bytes with or without the encrypted flag, as
            // long as it parses.
            if (std::optional<ParsedCid> parsed{ParseCidText(cid_text)}) {
                cid_bytes = std::move(parsed->bytes);
            } else if ((flags & ISO1_FLAG_ENCRYPTED) == 0) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid IPFS CID. Must be a well-formed CIDv0 or CIDv1 with a recognised multihash. "
                                                                    "For encrypted CIDs, set flag 0x01 to skip validation.");
            } else {
                if (cid_text.empty()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "CID string is empty");
                // Each character becomes one byte of the commitment, with no decoding, so the
                // length bounds below apply to the text exactly as the caller sent it.
                cid_bytes.assign(cid_text.begin(), cid_text.end());
                if (cid_bytes.size() < MIN_CID_BYTES || cid_bytes.size() > MAX_CID_BYTES) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("CID byte length %d is outside the valid range [%d, %d]",
                                                                                                  cid_bytes.size(), MIN_CID_BYTES, MAX_CID_BYTES));
                }
            }

            const std::vector<unsigned char> script{BuildISO1CommitScript(msg_type, flags, cid_bytes)};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("script_hex", HexEncode(script));
            result.AppendKeyValue("msg_type", msg_type);
            result.AppendKeyValue("flags", int{flags});
            // Echoes the caller's text, not the committed bytes. For a CID that parsed, the script
            // holds the decoded form, so this text cannot be searched for in script_hex.
            result.AppendKeyValue("cid", cid_text);
            // The payload without OP_RETURN and its length byte: "iso1", type, flags, CID.
            result.AppendKeyValue("payload_bytes", static_cast<uint64_t>(6 + cid_bytes.size()));
            return result;
        },
    };
}

// The list of methods in the group; one that is left out here is not registered by the function
// below. The array is static because the span, and the pointers handed to the RPC table, refer to
// its elements after this function has returned.
std::span<const CRPCCommand> ISO20022RPCCommands()
{
    static const CRPCCommand commands[]{
        {"iso20022", &submitiso20022msg},
        {"iso20022", &getiso20022msg},
        {"iso20022", &listiso20022msgs},
        {"iso20022", &getiso20022status},
        {"iso20022", &updateiso20022status},
        {"iso20022", &getiso20022stats},
        {"iso20022", &buildisocommit},
        {"iso20022", &registerisoid},
        {"iso20022", &resolveisoid},
        {"iso20022", &reverselookupisoid},
        {"iso20022", &registerschema},
        {"iso20022", &resolveschema},
        {"iso20022", &listiso20022chain},
    };
    return commands;
}

void RegisterISO20022RPCCommands(CRPCTable& table)
{
    // The loop variable has to stay a reference: the table is given the address of the command,
    // and the address of a copy would dangle after each round. An entry names just the group and
    // the function, so the command name comes from the method itself.
    for (const CRPCCommand& command : ISO20022RPCCommands()) table.appendCommand(command.name, &command);
}
