// The "ipfs" RPC group. Every handler tests the stores it needs before it reads an argument, so a
// node without them answers the same error whatever the caller passed.
#include <rpc/ipfs.h>

#include <crypto/hex_base.h>
#include <ipfscid.h>
#include <ipfslink.h>
#include <ipfspadstore.h>
#include <otp.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <uint256.h>
#include <util/time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// Answers requests about links between transactions and IPFS content. A handler fetches its
// stores, parses the parameters, calls the database and turns a record it gets back into JSON. A
// plain link lives in the link database alone. An encrypted link is split: the ciphertext goes
// into the link database and the pad into the pad store, and a read joins them again by pad id.
// Here the commands that write both halves hold one process-wide lock while they do, and the reads
// do not take it. The table near the end lists the commands, and registration hands out pointers
// into it.
constexpr const char* kExampleCid{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};

// Turns a null database pointer into an RPC error, so the handlers can work with a reference and
// need no null test of their own.
CIPFSLinkDB& EnsureIPFSLinkDB()
{
    // The pointer is fetched anew on each call and not cached, so a request sees whatever database
    // is set at that moment.
    CIPFSLinkDB* db{GetIPFSLinkDB()};
    if (db == nullptr) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "IPFS link database not initialised");
    return *db;
}

/** A present third parameter is read as text, so a JSON null fails as a type error. */
std::string DescriptionParam(const JSONRPCRequest& request)
{
    return request.params.Size() >= 3 ? request.params[2].GetStr() : std::string{};
}

/** Null counts as absent; the sign is kept so a negative count exceeds every record count. */
uint64_t CountParam(const JSONRPCRequest& request, size_t position)
{
    // The size test comes first, so a position past the end is never indexed. With one argument,
    // [10], position 0 gives 10 and position 1 gives 0.
    if (request.params.Size() <= position || request.params[position].IsNull()) return 0;
    // The value widens to 64 signed bits before it turns unsigned: -1 becomes
    // 18446744073709551615, and 20 stays 20.
    return static_cast<uint64_t>(static_cast<int64_t>(request.params[position].GetInt<int32_t>()));
}

/** The CID text that the held pad with the record's pad id reveals, in canonical form; a missing,
 *  short or wrong pad reveals none, so one damaged pad record cannot fail a whole listing. */
std::optional<std::string> DecryptLinkCid(const CIPFSEncryptedLinkRecord& record)
{
    // No pad store is not an error here: the record is still answered, just without a plaintext
    // CID.
    const CIPFSPadStore* pads{GetIPFSPadStore()};
    if (pads == nullptr) return std::nullopt;
    const std::optional<IPFSPadRecord> pad{pads->GetByPadID(record.pad_id)};
    // Each ciphertext byte needs its own pad byte. A 34-byte ciphertext with a 33-byte pad ends
    // here, while a pad longer than the ciphertext passes this test.
    if (!pad || pad->pad.size() < record.encrypted_cid.size()) return std::nullopt;
    // XOR undoes itself, so the operation that encrypted the CID also decrypts it when given the
    // same pad.
    const std::vector<unsigned char> bytes{otp::XorWithPad(record.encrypted_cid, pad->pad)};
    // XOR gives some bytes for whatever pad it is handed and reports no mismatch. Whether those
    // bytes parse as a CID is therefore the test that the pad was the right one.
    if (!ParseCidBytes(bytes)) return std::nullopt;
    return CidBytesToText(bytes);
}

// Describes one plain link for the help of the store, get and list commands. The keys have to stay
// in step with what IPFSLinkToJSON writes; only the wording of the timestamp differs between
// callers.
RPCResult PlainLinkResult(RPCResult::Type type, const std::string& key, const std::string& timestamp_text)
{
    return RPCResult{type, key, "",
                     {
                         {RPCResult::Type::STR, "txid", "Transaction ID"},
                         {RPCResult::Type::STR, "cid", "IPFS CID"},
                         {RPCResult::Type::STR, "description", "Label"},
                         {RPCResult::Type::NUM, "timestamp", timestamp_text},
                     }};
}

// Describes an encrypted link as the get and list commands answer it. Here "cid" is optional,
// because IPFSEncryptedLinkToJSON leaves the key out when no held pad reveals the text;
// storeipfslinkencrypted declares its own list, where "cid" is present on each success.
std::vector<RPCResult> EncryptedLinkReadResultKeys()
{
    return {
        {RPCResult::Type::STR, "txid", "Transaction ID"},
        {RPCResult::Type::STR, "pad_id", "Public pad identifier (hex)"},
        {RPCResult::Type::STR, "encrypted_cid", "Hex ciphertext"},
        {RPCResult::Type::STR, "description", "Label"},
        {RPCResult::Type::NUM, "timestamp", "Unix timestamp"},
        {RPCResult::Type::STR, "cid", /*optional=*/true, "Decrypted CID (if pad is local)"},
        {RPCResult::Type::BOOL, "decrypted", "True if cid is present"},
    };
}

// Shared by the two list commands, which read it as position 0 through CountParam. The documented
// default of 0 matches what CountParam returns for an absent or null argument.
RPCArg LimitArg(const std::string& description)
{
    return {"limit", RPCArg::Type::NUM, RPCArg::Default{0}, description};
}

// Read as position 1, so a caller who passes arguments by position and wants an offset must give a
// limit too, with 0 for all records.
RPCArg OffsetArg(const std::string& description)
{
    return {"offset", RPCArg::Type::NUM, RPCArg::Default{0}, description};
}

// Stores a plain link and answers with the stored record. CID and description are checked before
// the database is touched, so a refused argument leaves no record behind.
RPCMethod storeipfslink()
{
    return RPCMethod{
        "storeipfslink",
        "Store an IPFS Content Identifier (CID) anchored to a Zeltar transaction.\n"
        "The record is kept in a local LevelDB database and is NOT broadcast to peers.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction ID to anchor the IPFS link to."},
            {"cid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "IPFS Content Identifier (CIDv0 starting with Qm, or CIDv1 starting with bafy/b)."},
            {"description", RPCArg::Type::STR, RPCArg::Default{""}, "Optional human-readable label (max 256 characters)."},
        },
        PlainLinkResult(RPCResult::Type::OBJ, "", "Unix timestamp of storage"),
        RPCExamples{HelpCliCommand("storeipfslink", std::string{"\"<txid>\" \""} + kExampleCid + "\" \"My document\"") +
                    HelpCurlCommand("storeipfslink", std::string{"\"<txid>\", \""} + kExampleCid + "\", \"My document\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CIPFSLinkDB& db{EnsureIPFSLinkDB()};
            const uint256 txid{ParseHashParam(request.params[0], "txid")};
            const std::string& cid{request.params[1].GetStr()};
            // An absent description becomes the empty text, which then goes through the same
            // validity check as a given one.
            const std::string description{DescriptionParam(request)};
            if (!IsValidCidText(cid)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid IPFS CID. Must be a well-formed CIDv0 (Qm…, 46 base58 chars) or CIDv1 "
                                             "(multibase-prefixed: b/B=base32, z=base58, f=base16) with a recognised codec and "
                                             "multihash function.");
            }
            // The limit counts bytes, not characters: 200 letters of two UTF-8 bytes each make 400
            // bytes and exceed the 256 named in the message.
            if (!IsValidLinkDescription(description)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid description: must be valid UTF-8, max 256 bytes, no control characters (tab allowed).");
            }
            // The database reports failure as a plain false, so the answer names the likely cause,
            // a record already held for the txid, without asserting it.
            if (!db.StoreLinkForTx(txid, cid, description)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Failed to store link — record may already exist for this txid.");
            }
            // The answer is built from the record read back and not from the arguments, because
            // the timestamp is not chosen here and is known only from the stored record.
            const std::optional<CIPFSLinkRecord> record{db.GetLinkForTx(txid)};
            if (!record) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Store succeeded but read-back failed.");
            return IPFSLinkToJSON(*record);
        },
    };
}

// Gives the get and remove commands the same answer for an unknown txid. Being [[noreturn]], it
// lets a caller dereference its optional right after the test, since control does not come back.
[[noreturn]] void ThrowNoPlainLink(const uint256& txid)
{
    throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "No IPFS link found for txid " + txid.ToHex());
}

// Looks up one plain link by txid. An encrypted link under the same txid is not considered;
// getipfslinkencrypted reads those through a separate database call.
RPCMethod getipfslink()
{
    return RPCMethod{
        "getipfslink",
        "Retrieve the IPFS link record associated with a transaction ID.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction ID to look up."},
        },
        PlainLinkResult(RPCResult::Type::OBJ, "", "Unix timestamp of storage"),
        RPCExamples{HelpCliCommand("getipfslink", "\"<txid>\"") + HelpCurlCommand("getipfslink", "\"<txid>\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CIPFSLinkDB& db{EnsureIPFSLinkDB()};
            const uint256 txid{ParseHashParam(request.params[0], "txid")};
            const std::optional<CIPFSLinkRecord> record{db.GetLinkForTx(txid)};
            if (!record) ThrowNoPlainLink(txid);
            return IPFSLinkToJSON(*record);
        },
    };
}

// Pages through the plain links. Both counts go to the database as they are, which selects the
// records, and the loop keeps the order it returns them in.
RPCMethod listipfslinks()
{
    return RPCMethod{
        "listipfslinks",
        "List stored IPFS link records, newest first.\n"
        "Supports pagination via limit and offset.",
        {
            LimitArg("Maximum number of records to return (0 = all)."),
            OffsetArg("Number of records to skip from the newest end."),
        },
        RPCResult{RPCResult::Type::ARR, "", "", {PlainLinkResult(RPCResult::Type::OBJ, "", "Unix timestamp")}},
        RPCExamples{HelpCliCommand("listipfslinks", "") + HelpCliCommand("listipfslinks", "10 0") +
                    HelpCliCommand("listipfslinks", "10 20") + HelpCurlCommand("listipfslinks", "10, 0")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CIPFSLinkDB& db{EnsureIPFSLinkDB()};
            // With arguments 10 and 20 the call asks for ten records after the newest twenty; with
            // none it asks for all, since both counts are then 0.
            const uint64_t limit{CountParam(request, 0)};
            const uint64_t offset{CountParam(request, 1)};
            UniValue result{UniValue::VARR};
            for (const CIPFSLinkRecord& record : db.ListLinks(limit, offset)) result.PushBack(IPFSLinkToJSON(record));
            return result;
        },
    };
}

// Deletes a plain link. The result is true on each success, because a txid without a record is
// answered with an error and not with false.
RPCMethod removeipfslink()
{
    return RPCMethod{
        "removeipfslink",
        "Delete the IPFS link record for a given transaction ID.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction ID whose link should be removed."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "true if the record was found and deleted"},
        RPCExamples{HelpCliCommand("removeipfslink", "\"<txid>\"") + HelpCurlCommand("removeipfslink", "\"<txid>\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CIPFSLinkDB& db{EnsureIPFSLinkDB()};
            const uint256 txid{ParseHashParam(request.params[0], "txid")};
            if (!db.RemoveLinkForTx(txid)) ThrowNoPlainLink(txid);
            return true;
        },
    };
}

// Makes a pad, encrypts the CID with it, and stores the pad and then the link under the same txid.
// Arguments are checked first; after that the two writes either both stay or the pad is taken out
// again.
RPCMethod storeipfslinkencrypted()
{
    return RPCMethod{
        "storeipfslinkencrypted",
        "Encrypt an IPFS CID with a fresh One-Time Pad and store the\n"
        "encrypted record locally. The pad is written to the protected\n"
        "<datadir>/ipfs_pads.dat store. Only nodes possessing the pad can\n"
        "recover the plaintext CID. The 8-byte pad-id is the public lookup\n"
        "tag that will accompany the encrypted CID on chain.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction ID to anchor the encrypted IPFS link to."},
            {"cid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Plaintext IPFS CID to encrypt.", RPCArgOptions{.secret = true}},
            {"description", RPCArg::Type::STR, RPCArg::Default{""}, "Optional human-readable label (max 256 chars, UTF-8)."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "txid", "Transaction ID"},
                      {RPCResult::Type::STR, "pad_id", "Public pad identifier (hex, 8 bytes)"},
                      {RPCResult::Type::STR, "encrypted_cid", "Hex of the ciphertext"},
                      {RPCResult::Type::STR, "description", "Label"},
                      {RPCResult::Type::NUM, "timestamp", "Unix timestamp"},
                      {RPCResult::Type::STR, "cid", "Plaintext CID (echoed for confirmation)"},
                      {RPCResult::Type::BOOL, "decrypted", "True (always — caller already has plaintext)"},
                  }},
        RPCExamples{HelpCliCommand("storeipfslinkencrypted", std::string{"\"<txid>\" \""} + kExampleCid + "\" \"private doc\"") +
                    HelpCurlCommand("storeipfslinkencrypted", std::string{"\"<txid>\", \""} + kExampleCid + "\", \"private doc\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CIPFSLinkDB& db{EnsureIPFSLinkDB()};
            CIPFSPadStore* pads{GetIPFSPadStore()};
            // Unlike the encrypted reads, this command cannot do without the pad store, so a
            // missing store ends it before a pad is made.
            if (pads == nullptr) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "IPFS pad store not initialised");
            const uint256 txid{ParseHashParam(request.params[0], "txid")};
            const std::string& cid{request.params[1].GetStr()};
            const std::string description{DescriptionParam(request)};
            // Encryption works on the binary CID and not on its text. A CIDv0 of 46 characters is
            // 34 bytes, so its pad and its ciphertext are 34 bytes each.
            const std::optional<ParsedCid> plaintext{ParseCidText(cid)};
            if (!plaintext) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid IPFS CID — must be a valid CIDv0 or CIDv1.");
            if (!IsValidLinkDescription(description)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid description: must be valid UTF-8, max 256 bytes, no control characters.");
            }

            IPFSPadRecord pad_record;
            // A one-time pad must be as long as its plaintext and be used for one message only, so
            // each call generates a new one of exactly the CID's length.
            pad_record.pad = otp::GeneratePad(plaintext->bytes.size());
            pad_record.encrypted_cid = otp::XorWithPad(plaintext->bytes, pad_record.pad);
            // The id is computed from the pad itself. It goes into the link record too, which is
            // how DecryptLinkCid later finds the pad.
            pad_record.pad_id = otp::ComputePadID(pad_record.pad);
            pad_record.txid = txid;
            pad_record.description = description;
            pad_record.timestamp = GetTimeSeconds();
            // Taken after parsing and pad generation, so other writers wait only for the storage
            // steps. It is held until the handler returns, which keeps a concurrent removal of
            // this txid from slipping in between the two writes or before the read-back.
            const auto lock{LockPadAndLinkWrites()};
            // The pad goes first: a link whose pad failed to save could never be read back.
            std::string write_error;
            // Both refusals throw before the link is written. AlreadyHeld can occur without any
            // link for the txid, for example after removeipfslinkencrypted ran with keep_pad, or
            // when one of the commitment builders stored a pad under it.
            switch (pads->Put(pad_record, &write_error)) {
            case CIPFSPadStore::PutResult::Stored:
                break;
            case CIPFSPadStore::PutResult::AlreadyHeld:
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "A pad already exists for this txid in the local store.");
            case CIPFSPadStore::PutResult::NotWritten:
                throw MakeJSONRPCErrorObject(RPC_DATABASE_ERROR, PadNotWrittenText(write_error));
            }
            if (!db.StoreEncryptedLinkForTx(txid, pad_record.pad_id, pad_record.encrypted_cid, description)) {
                // Undoes the pad write when the link is refused. Put reported Stored under the
                // same lock, so the pad erased here is the one just made and not an older one;
                // without this step the txid would keep a pad that no link uses.
                pads->Erase(txid);
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "An encrypted IPFS link already exists for this txid.");
            }
            const std::optional<CIPFSEncryptedLinkRecord> record{db.GetEncryptedLinkForTx(txid)};
            if (!record) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Store succeeded but read-back failed.");
            // Echoes the CID text as the caller wrote it. A later read goes through DecryptLinkCid
            // and returns the canonical text instead, so the two spellings may differ for the same
            // CID.
            return IPFSEncryptedLinkToJSON(*record, cid);
        },
    };
}

// Answers the stored ciphertext whether or not it can be decrypted. A missing link is an error; a
// missing pad merely shows as "decrypted": false.
RPCMethod getipfslinkencrypted()
{
    return RPCMethod{
        "getipfslinkencrypted",
        "Retrieve the encrypted IPFS link record for a transaction.\n"
        "If the pad is present in the local pad store the plaintext CID\n"
        "is also returned in the 'cid' field.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "Transaction ID."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", EncryptedLinkReadResultKeys()},
        RPCExamples{HelpCliCommand("getipfslinkencrypted", "\"<txid>\"") + HelpCurlCommand("getipfslinkencrypted", "\"<txid>\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CIPFSLinkDB& db{EnsureIPFSLinkDB()};
            const uint256 txid{ParseHashParam(request.params[0], "txid")};
            const std::optional<CIPFSEncryptedLinkRecord> record{db.GetEncryptedLinkForTx(txid)};
            if (!record) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "No encrypted IPFS link found for txid " + txid.ToHex());
            // The pad is looked up by the id in the record and not by txid, so a pad held under
            // another txid serves as well.
            return IPFSEncryptedLinkToJSON(*record, DecryptLinkCid(*record));
        },
    };
}

// Lists encrypted links and tries to decrypt each one with its own pad lookup. A record that
// cannot be decrypted stays in the list without "cid", so paging counts are not affected by which
// pads are held.
RPCMethod listipfslinksencrypted()
{
    return RPCMethod{
        "listipfslinksencrypted",
        "List stored encrypted IPFS link records, newest first.\n"
        "Decrypted CIDs are filled in when the corresponding pad is\n"
        "present in the local pad store.",
        {
            LimitArg("Maximum number of records (0 = all)."),
            OffsetArg("Records to skip from the newest end."),
        },
        RPCResult{RPCResult::Type::ARR, "", "", {RPCResult{RPCResult::Type::OBJ, "", "", EncryptedLinkReadResultKeys()}}},
        RPCExamples{HelpCliCommand("listipfslinksencrypted", "") + HelpCliCommand("listipfslinksencrypted", "10 0")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CIPFSLinkDB& db{EnsureIPFSLinkDB()};
            const uint64_t limit{CountParam(request, 0)};
            const uint64_t offset{CountParam(request, 1)};
            UniValue result{UniValue::VARR};
            for (const CIPFSEncryptedLinkRecord& record : db.ListEncryptedLinks(limit, offset)) {
                result.PushBack(IPFSEncryptedLinkToJSON(record, DecryptLinkCid(record)));
            }
            return result;
        },
    };
}

// Removes the link and, unless told to keep it, the pad. A txid with neither is no error: both
// members of the answer are then false.
RPCMethod removeipfslinkencrypted()
{
    return RPCMethod{
        "removeipfslinkencrypted",
        "Delete the encrypted IPFS link record (and the matching pad in the\n"
        "local pad store) for a given transaction ID.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "Transaction ID."},
            {"keep_pad", RPCArg::Type::BOOL, RPCArg::Default{false}, "If true, keep the pad record in ipfs_pads.dat (only delete the link entry)."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::BOOL, "link_removed", "Whether the link entry existed and was removed"},
                      {RPCResult::Type::BOOL, "pad_removed", "Whether the pad entry existed and was removed"},
                  }},
        RPCExamples{HelpCliCommand("removeipfslinkencrypted", "\"<txid>\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CIPFSLinkDB& db{EnsureIPFSLinkDB()};
            const uint256 txid{ParseHashParam(request.params[0], "txid")};
            // An absent argument and a JSON null both read as false, so the pad is erased by
            // default.
            const bool keep_pad{request.params.Size() >= 2 && !request.params[1].IsNull() && request.params[1].GetBool()};
            // A missing pad store is tolerated: the link can still be removed, and "pad_removed"
            // is then false.
            CIPFSPadStore* pads{GetIPFSPadStore()};
            const auto lock{LockPadAndLinkWrites()};
            // The link goes before its pad, so at no moment does a link stand without the pad it
            // needs. For a txid with both, a call with keep_pad answers true and false; a second
            // call without it answers false and true.
            const bool link_removed{db.RemoveEncryptedLinkForTx(txid)};
            // The txid's own pad goes even without a link: it is how a kept pad is cleaned up later.
            const bool pad_removed{!keep_pad && pads != nullptr && pads->Erase(txid)};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("link_removed", link_removed);
            result.AppendKeyValue("pad_removed", pad_removed);
            return result;
        },
    };
}

} // namespace

// Returns the held lock by move, and the mutex is released when the caller's variable goes out of
// scope. The mutex is not recursive, so code that holds the lock must not call this again on the
// same thread.
std::unique_lock<std::mutex> LockPadAndLinkWrites()
{
    // As a function-local static there is one mutex for the whole process, and the language
    // guarantees its initialisation even when the first calls come from several threads at once.
    static std::mutex pad_and_link_writes;
    return std::unique_lock{pad_and_link_writes};
}

// Used by storeipfslinkencrypted and by the commitment builders and importipfspad, so a failed
// write reads the same from each of them. The argument is the text that the store's Put filled in.
std::string PadNotWrittenText(const std::string& write_error)
{
    return "The pad could not be saved: the local pad store's file could not be written (" + write_error + ").";
}

// Writes the four members that PlainLinkResult documents; a member added to one has to be added to
// the other.
UniValue IPFSLinkToJSON(const CIPFSLinkRecord& record)
{
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("txid", record.txid.ToHex());
    result.AppendKeyValue("cid", record.cid);
    result.AppendKeyValue("description", record.description);
    result.AppendKeyValue("timestamp", record.timestamp);
    return result;
}

// The caller decides what "cid" holds: the store command passes the text it was given, the reads
// pass the result of DecryptLinkCid.
UniValue IPFSEncryptedLinkToJSON(const CIPFSEncryptedLinkRecord& record, const std::optional<std::string>& cid)
{
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("txid", record.txid.ToHex());
    result.AppendKeyValue("pad_id", otp::PadIDToHex(record.pad_id));
    result.AppendKeyValue("encrypted_cid", HexEncode(record.encrypted_cid));
    result.AppendKeyValue("description", record.description);
    result.AppendKeyValue("timestamp", record.timestamp);
    // Without a CID the key is left out and not set to null, in line with its being optional in
    // the documented result. "decrypted" is written in both cases, so a client can test that
    // member alone.
    if (cid) result.AppendKeyValue("cid", *cid);
    result.AppendKeyValue("decrypted", cid.has_value());
    return result;
}

std::span<const CRPCCommand> IPFSRPCCommands()
{
    // Static, because the command table receives pointers to these elements and the span refers to
    // them after this function has returned. The order here is the order of registration.
    static const CRPCCommand commands[]{
        {"ipfs", &storeipfslink},
        {"ipfs", &getipfslink},
        {"ipfs", &listipfslinks},
        {"ipfs", &removeipfslink},
        {"ipfs", &storeipfslinkencrypted},
        {"ipfs", &getipfslinkencrypted},
        {"ipfs", &listipfslinksencrypted},
        {"ipfs", &removeipfslinkencrypted},
        {"ipfs", &exportipfspad},
        {"ipfs", &importipfspad},
        {"ipfs", &getipfsstatus},
        {"ipfs", &verifyipfscontent},
        {"ipfs", &pinipfscontent},
        {"ipfs", &unpinipfscontent},
        {"ipfs", &listipfspins},
        {"ipfs", &repinzltsites},
        {"ipfs", &ipfsfindproviders},
        {"ipfs", &listipfspending},
        {"ipfs", &buildipfscommit},
        {"ipfs", &buildipfscommitencrypted},
        {"ipfs", &buildipfspertxcommit},
    };
    return commands;
}

// Adds the group's commands to the table under the name each command carries.
void RegisterIPFSRPCCommands(CRPCTable& table)
{
    // The loop variable must be a reference: its address is then that of the static array's
    // element. A copy would leave the table with a pointer to a local that ends with the
    // iteration.
    for (const CRPCCommand& command : IPFSRPCCommands()) table.appendCommand(command.name, &command);
}
