// The registry's RPC commands. Registrations go to the store's pending space and never into the
// chain-made records that block validation reads; every read shows the store's merged view. Each
// handler tests for the registry before it reads an argument.
#include <rpc/minerregistry.h>

#include <addresstype.h>
#include <chainparams.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <crypto/slhdsa.h>
#include <key_io.h>
#include <minerrecord.h>
#include <minerregistry.h>
#include <random.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <support/cleanse.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <zltmtx.h>

#include <univalue.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

int (*g_key_file_fchmod_for_tests)(int fd, mode_t mode){::fchmod};

namespace {

std::atomic<ZLTMTransactionSender> g_zltm_sender{nullptr};

constexpr size_t PQ_SEED_SIZE{32};

[[noreturn]] void Fail(int code, const std::string& message) { throw MakeJSONRPCErrorObject(code, message); }

CMinerRegistryDB& EnsureMinerRegistryDB()
{
    CMinerRegistryDB* db{GetMinerRegistryDB()};
    if (db == nullptr) Fail(RPC_INTERNAL_ERROR, std::string{MINER_REGISTRY_NOT_INITIALISED});
    return *db;
}

std::string StatusWord(uint8_t status)
{
    switch (status) {
    case static_cast<uint8_t>(MinerStatus::PENDING): return "pending";
    case static_cast<uint8_t>(MinerStatus::APPROVED): return "approved";
    case static_cast<uint8_t>(MinerStatus::REVOKED): return "revoked";
    case static_cast<uint8_t>(MinerStatus::SUSPENDED): return "suspended";
    }
    return "unknown";
}

/** The record JSON's documentation, one description per key in key order. */
RPCResult RecordResult(RPCResult::Type type, const std::string& key, const std::array<std::string, 8>& descriptions)
{
    return RPCResult{type, key, "",
                     {
                         {RPCResult::Type::STR, "address", descriptions[0]},
                         {RPCResult::Type::STR, "kyc_id", descriptions[1]},
                         {RPCResult::Type::STR, "display_name", descriptions[2]},
                         {RPCResult::Type::STR, "status", descriptions[3]},
                         {RPCResult::Type::NUM, "registered_at", descriptions[4]},
                         {RPCResult::Type::NUM, "approved_at", descriptions[5]},
                         {RPCResult::Type::NUM, "expires_at", descriptions[6]},
                         {RPCResult::Type::NUM, "suspended_until", descriptions[7]},
                     }};
}

/** Writes every byte or reports false; a short write is retried, so a full disk ends in an error. */
bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written{::write(fd, bytes.data(), bytes.size())};
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

/** Writes the secret as hex and a line feed into the temporary file. */
bool WriteKeyFile(int fd, const SlhDsaSecretKey& secret)
{
    std::string hex{HexEncode(std::span<const uint8_t>{secret.data(), secret.size()})};
    const bool written{WriteAll(fd, hex) && WriteAll(fd, "\n")};
    WipeMemory(hex.data(), hex.size());
    return written;
}

} // namespace

CKeyID ParseKeyHashAddress(const std::string& address, const std::string& label)
{
    const CTxDestination destination{DecodeDestination(address)};
    if (!IsValidDestination(destination)) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid " + label + " address");
    if (const auto* key_hash{std::get_if<PKHash>(&destination)}) return ToKeyID(*key_hash);
    if (const auto* program{std::get_if<WitnessV0KeyHash>(&destination)}) return ToKeyID(*program);
    std::string named{label};
    if (!named.empty()) named[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(named[0])));
    Fail(RPC_TYPE_ERROR, named + " address must be P2PKH or P2WPKH (bech32)");
}

CScript BuildZLTMScript(uint8_t op, const CKeyID& key_hash, int64_t value)
{
    std::vector<unsigned char> payload{'Z', 'L', 'T', 'M', op};
    payload.insert(payload.end(), key_hash.begin(), key_hash.end());
    if (op == ZLTM_SUSPEND || op == ZLTM_RENEW) {
        unsigned char little_endian[8];
        WriteLE64(little_endian, static_cast<uint64_t>(value));
        payload.insert(payload.end(), std::begin(little_endian), std::end(little_endian));
    }
    CScript script;
    script << OP_RETURN << payload;
    return script;
}

std::string GetActiveAuthorityAddress(const CChainParams& params, int height)
{
    const Consensus::Params& consensus{params.consensus};
    if (height < consensus.ZLTMv2Height) return consensus.minerAuthorityAddress;
    if (const CMinerRegistryDB* db{GetMinerRegistryDB()}) {
        if (std::optional<std::string> rotated{db->GetCurrentAuthority()}) return *rotated;
    }
    return consensus.minerAuthorityAddress;
}

std::vector<unsigned char> GetActivePQAuthorityKey(const CChainParams& params)
{
    if (const CMinerRegistryDB* db{GetMinerRegistryDB()}) {
        if (std::optional<std::vector<unsigned char>> rotated{db->GetCurrentPQAuthorityKey()}) return *rotated;
    }
    return params.consensus.minerAuthorityPQPubKey;
}

int NextBlockHeight(const JSONRPCRequest& request)
{
    ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
    std::lock_guard lock{cs_main};
    return chainman.ActiveChain().TipHeight() + 1;
}

UniValue MinerRecordToJSON(const CMinerRecord& record)
{
    UniValue json{UniValue::VOBJ};
    json.AppendKeyValue("address", record.address);
    json.AppendKeyValue("kyc_id", record.kyc_id);
    json.AppendKeyValue("display_name", record.display_name);
    json.AppendKeyValue("status", StatusWord(static_cast<uint8_t>(record.EffectiveStatus(GetTimeSeconds()))));
    json.AppendKeyValue("registered_at", record.registered_at);
    json.AppendKeyValue("approved_at", record.approved_at);
    json.AppendKeyValue("expires_at", record.expires_at);
    json.AppendKeyValue("suspended_until", record.suspended_until);
    return json;
}

namespace {

constexpr size_t MAX_KYC_ID_SIZE{64};
constexpr size_t MAX_DISPLAY_NAME_SIZE{128};
/** The consensus height that stands for "never". */
constexpr int NEVER_HEIGHT{std::numeric_limits<int>::max()};

const std::string EXAMPLE_ADDRESS{RPC_EXAMPLE_ADDRESSES[0]};

RPCMethod registerminer()
{
    return RPCMethod{
        "registerminer",
        "Submit a miner registration application.\n"
        "The record is created with status 'pending' and must be approved by the administrator using approveminer "
        "before the address can produce blocks.\n"
        "No authority signature is required — this is the public application step.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The Zeltar address that will appear in coinbase outputs."},
            {"kyc_id", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "KYC reference identifier assigned by the administrator (max 64 chars)."},
            {"display_name", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Human-readable name for this miner (max 128 chars)."},
        },
        RecordResult(RPCResult::Type::OBJ, "",
                     {"Miner address", "KYC reference", "Display name", "Always 'pending' on registration", "Unix timestamp of registration",
                      "Unix timestamp of approval (0 on registration)", "Unix timestamp of expiry (0 = never)",
                      "Unix timestamp of suspension end (0 on registration)"}),
        RPCExamples{HelpCliCommand("registerminer", "\"" + EXAMPLE_ADDRESS + "\" \"KYC-2024-0042\" \"Example Mining Ltd\"") +
                    HelpCurlCommand("registerminer", "\"" + EXAMPLE_ADDRESS + "\", \"KYC-2024-0042\", \"Example Mining Ltd\"")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            CMinerRegistryDB& db{EnsureMinerRegistryDB()};
            CMinerRecord record;
            record.address = self.ArgValue<std::string_view>(0);
            record.kyc_id = self.ArgValue<std::string_view>(1);
            record.display_name = self.ArgValue<std::string_view>(2);

            // In this order: a call with several faults reports the first. Lengths are bytes.
            if (record.address.empty()) Fail(RPC_INVALID_PARAMETER, "address must not be empty");
            if (!IsValidDestination(DecodeDestination(record.address))) {
                Fail(RPC_INVALID_ADDRESS_OR_KEY, "address is not a valid Zeltar address for this network");
            }
            if (record.kyc_id.empty() || record.kyc_id.size() > MAX_KYC_ID_SIZE) Fail(RPC_INVALID_PARAMETER, "kyc_id must be 1-64 characters");
            if (record.display_name.empty() || record.display_name.size() > MAX_DISPLAY_NAME_SIZE) {
                Fail(RPC_INVALID_PARAMETER, "display_name must be 1-128 characters");
            }
            if (db.LookupMiner(record.address)) Fail(RPC_INVALID_PARAMETER, "Address is already registered");

            // The text is the key exactly as given: no normalisation.
            record.status = static_cast<uint8_t>(MinerStatus::PENDING);
            record.registered_at = GetTimeSeconds();
            if (!db.StoreMiner(record)) Fail(RPC_INTERNAL_ERROR, "Failed to store registration record");
            return MinerRecordToJSON(record);
        },
    };
}

RPCMethod listminers()
{
    return RPCMethod{
        "listminers",
        "List all miners in the registry.\n"
        "Optional status filter: pending, approved, revoked, suspended, all (default: all).",
        {
            {"status", RPCArg::Type::STR, RPCArg::Default{"all"}, "Filter by status: pending|approved|revoked|suspended|all"},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {RecordResult(RPCResult::Type::OBJ, "",
                                {"Miner address", "KYC reference", "Display name", "Effective status", "Unix timestamp",
                                 "Unix timestamp (0 if not approved)", "Unix timestamp (0 = never)", "Unix timestamp (0 if not suspended)"})}},
        RPCExamples{HelpCliCommand("listminers", "") + HelpCliCommand("listminers", "\"approved\"") +
                    HelpCurlCommand("listminers", "\"pending\"")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            const CMinerRegistryDB& db{EnsureMinerRegistryDB()};
            const std::string_view word{self.ArgValue<std::string_view>(0)};
            int filter;
            if (word == "pending") {
                filter = static_cast<int>(MinerStatus::PENDING);
            } else if (word == "approved") {
                filter = static_cast<int>(MinerStatus::APPROVED);
            } else if (word == "revoked") {
                filter = static_cast<int>(MinerStatus::REVOKED);
            } else if (word == "suspended") {
                filter = static_cast<int>(MinerStatus::SUSPENDED);
            } else if (word == "all") {
                filter = -1;
            } else {
                Fail(RPC_INVALID_PARAMETER, "status must be: pending|approved|revoked|suspended|all");
            }
            UniValue list{UniValue::VARR};
            for (const CMinerRecord& record : db.ListMiners(filter)) list.PushBack(MinerRecordToJSON(record));
            return list;
        },
    };
}

RPCMethod getminerinfo()
{
    return RPCMethod{
        "getminerinfo",
        "Return the full registry record for a miner address.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The miner's Zeltar address."},
        },
        RecordResult(RPCResult::Type::OBJ, "",
                     {"Miner address", "KYC reference", "Display name", "Effective status", "Unix timestamp of registration",
                      "Unix timestamp of approval", "Unix timestamp of expiry (0=never)", "Unix timestamp of suspension end"}),
        RPCExamples{HelpCliCommand("getminerinfo", "\"" + EXAMPLE_ADDRESS + "\"") + HelpCurlCommand("getminerinfo", "\"" + EXAMPLE_ADDRESS + "\"")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            const CMinerRegistryDB& db{EnsureMinerRegistryDB()};
            // Verbatim: another form of the same key is another key.
            const std::string address{self.ArgValue<std::string_view>(0)};
            const std::optional<CMinerRecord> record{db.LookupMiner(address)};
            if (!record) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Address not found in registry: " + address);
            return MinerRecordToJSON(*record);
        },
    };
}

RPCMethod getminerregistrystats()
{
    return RPCMethod{
        "getminerregistrystats",
        "Return aggregate statistics about the miner registry.",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "total", "Total records"},
                      {RPCResult::Type::NUM, "approved", "Approved miners"},
                      {RPCResult::Type::NUM, "pending", "Pending applications"},
                      {RPCResult::Type::NUM, "revoked", "Revoked miners"},
                      {RPCResult::Type::NUM, "suspended", "Suspended miners"},
                      {RPCResult::Type::NUM, "enforcement_height", "Block height enforcement begins"},
                      {RPCResult::Type::STR, "authority_address", "Bootstrap authority address (chainparams)"},
                      {RPCResult::Type::STR, "active_authority_address", "Authority the next block accepts (after ZLTM_ROTATE)"},
                      {RPCResult::Type::NUM, "zltm_pq_height", "Height from which ZLTM actions need the post-quantum proof (-1 = never)"},
                      {RPCResult::Type::STR_HEX, "pq_authority_pubkey", /*optional=*/true, "Active SLH-DSA-SHA2-256s authority public key"},
                  }},
        RPCExamples{HelpCliCommand("getminerregistrystats", "") + HelpCurlCommand("getminerregistrystats", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CMinerRegistryDB& db{EnsureMinerRegistryDB()};
            const CChainParams& params{GetChainParams()};
            const Consensus::Params& consensus{params.consensus};
            const std::vector<CMinerRecord> records{db.ListMiners(-1)};
            const int64_t now{GetTimeSeconds()};
            // Indexed by status value; other values count only in the total.
            std::array<uint64_t, 4> counts{};
            for (const CMinerRecord& record : records) {
                const auto status{static_cast<uint8_t>(record.EffectiveStatus(now))};
                if (status < counts.size()) ++counts[status];
            }

            UniValue stats{UniValue::VOBJ};
            stats.AppendKeyValue("total", uint64_t{records.size()});
            stats.AppendKeyValue("approved", counts[static_cast<uint8_t>(MinerStatus::APPROVED)]);
            stats.AppendKeyValue("pending", counts[static_cast<uint8_t>(MinerStatus::PENDING)]);
            stats.AppendKeyValue("revoked", counts[static_cast<uint8_t>(MinerStatus::REVOKED)]);
            stats.AppendKeyValue("suspended", counts[static_cast<uint8_t>(MinerStatus::SUSPENDED)]);
            stats.AppendKeyValue("enforcement_height", consensus.MinerRegistryHeight);
            stats.AppendKeyValue("authority_address", consensus.minerAuthorityAddress);
            stats.AppendKeyValue("active_authority_address", GetActiveAuthorityAddress(params, NextBlockHeight(request)));
            stats.AppendKeyValue("zltm_pq_height", consensus.ZLTMPQHeight == NEVER_HEIGHT ? -1 : consensus.ZLTMPQHeight);
            const std::vector<unsigned char> pq_key{GetActivePQAuthorityKey(params)};
            if (pq_key.size() == MINER_PQ_AUTHORITY_KEY_SIZE) stats.AppendKeyValue("pq_authority_pubkey", HexEncode(pq_key));
            return stats;
        },
    };
}

/** The builder's own answer when the node runs without a wallet loader. */
std::string SendViaBuilder(const JSONRPCRequest& request, const CScript& zltm_script)
{
    const ZLTMTransactionSender sender{g_zltm_sender.load()};
    if (sender == nullptr) Fail(RPC_WALLET_ERROR, "No wallet loader — start zeltar-qt with wallet support");
    return sender(request, zltm_script);
}

/** The answer of approveminer and revokeminer, which differ only in their note. */
UniValue PendingWithNote(const std::string& address, const std::string& txid, const std::string& note)
{
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("address", address);
    result.AppendKeyValue("status", "pending_onchain");
    result.AppendKeyValue("txid", txid);
    result.AppendKeyValue("note", note);
    return result;
}

std::string SendMinerRegistryOp(const JSONRPCRequest& request, uint8_t op, const std::string& address, int64_t value)
{
    const CKeyID key_hash{ParseKeyHashAddress(address, "miner")};
    return SendViaBuilder(request, BuildZLTMScript(op, key_hash, value));
}

RPCMethod approveminer()
{
    return RPCMethod{
        "approveminer",
        "Approve a miner by broadcasting a ZLTM on-chain transaction.\n"
        "All nodes automatically update their registry when the tx is mined.\n"
        "The authority wallet must be loaded and unlocked (needs ZLT for tx fee).",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The miner's Zeltar address to approve."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "address", "Miner address"},
                      {RPCResult::Type::STR, "status", "pending_onchain"},
                      {RPCResult::Type::STR, "txid", "Transaction ID of the ZLTM approval tx"},
                      {RPCResult::Type::STR, "note", "Registry updates on all nodes when tx is mined"},
                  }},
        RPCExamples{HelpCliCommand("approveminer", "\"zt1qmineraddress\"") + HelpCurlCommand("approveminer", "\"zt1qmineraddress\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            EnsureMinerRegistryDB();
            const std::string address{self.ArgValue<std::string_view>(0)};
            const std::string txid{SendMinerRegistryOp(request, ZLTM_APPROVE, address, 0)};
            return PendingWithNote(address, txid, "Registry will be updated on all nodes when this tx is mined in a block.");
        },
    };
}

RPCMethod revokeminer()
{
    return RPCMethod{
        "revokeminer",
        "Revoke a miner by broadcasting a ZLTM on-chain transaction.\n"
        "All nodes reject blocks from this miner once the tx is mined.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The miner's Zeltar address to revoke."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "address", "Miner address"},
                      {RPCResult::Type::STR, "status", "pending_onchain"},
                      {RPCResult::Type::STR, "txid", "Transaction ID of the ZLTM revocation tx"},
                      {RPCResult::Type::STR, "note", "Revocation takes effect on all nodes when tx is mined"},
                  }},
        RPCExamples{HelpCliCommand("revokeminer", "\"zt1qmineraddress\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            EnsureMinerRegistryDB();
            const std::string address{self.ArgValue<std::string_view>(0)};
            const std::string txid{SendMinerRegistryOp(request, ZLTM_REVOKE, address, 0)};
            return PendingWithNote(address, txid, "Revocation will take effect on all nodes when this tx is mined.");
        },
    };
}

RPCMethod suspendminer()
{
    return RPCMethod{
        "suspendminer",
        "Suspend a miner via ZLTM on-chain transaction until a given Unix timestamp.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The miner's Zeltar address to suspend."},
            {"until_timestamp", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Unix timestamp at which the suspension is automatically lifted."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "address", "Miner address"},
                      {RPCResult::Type::STR, "status", "pending_onchain"},
                      {RPCResult::Type::NUM, "suspended_until", "Unix timestamp of auto-reinstatement"},
                      {RPCResult::Type::STR, "txid", "Transaction ID of the ZLTM suspension tx"},
                  }},
        RPCExamples{HelpCliCommand("suspendminer", "\"zt1qmineraddress\" 1800000000")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            EnsureMinerRegistryDB();
            const std::string address{self.ArgValue<std::string_view>(0)};
            const int64_t until{self.ArgValue<const UniValue&>(1).GetInt<int64_t>()};
            // Before the address: a past time is refused whatever the address.
            if (GetTimeSeconds() >= until) Fail(RPC_INVALID_PARAMETER, "until_timestamp must be in the future");
            const std::string txid{SendMinerRegistryOp(request, ZLTM_SUSPEND, address, until)};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("address", address);
            result.AppendKeyValue("status", "pending_onchain");
            result.AppendKeyValue("suspended_until", until);
            result.AppendKeyValue("txid", txid);
            return result;
        },
    };
}

RPCMethod renewminer()
{
    return RPCMethod{
        "renewminer",
        "Renew a miner's registration via ZLTM on-chain transaction.\n"
        "Pass 0 as new_expires_at to remove the expiry (no expiry).",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The miner's Zeltar address."},
            {"new_expires_at", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "New expiry as Unix timestamp, or 0 to remove expiry."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "address", "Miner address"},
                      {RPCResult::Type::NUM, "expires_at", "New expiry timestamp (0 = never)"},
                      {RPCResult::Type::STR, "txid", "Transaction ID of the ZLTM renewal tx"},
                  }},
        RPCExamples{HelpCliCommand("renewminer", "\"zt1qmineraddress\" 1900000000")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            EnsureMinerRegistryDB();
            const std::string address{self.ArgValue<std::string_view>(0)};
            // Any value is written as given, a negative one included.
            const int64_t expiry{self.ArgValue<const UniValue&>(1).GetInt<int64_t>()};
            const std::string txid{SendMinerRegistryOp(request, ZLTM_RENEW, address, expiry)};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("address", address);
            result.AppendKeyValue("expires_at", expiry);
            result.AppendKeyValue("txid", txid);
            return result;
        },
    };
}

RPCMethod rotateauthority()
{
    return RPCMethod{
        "rotateauthority",
        "Move the miner authority to a new address by broadcasting a ZLTM_ROTATE transaction.\n"
        "The transaction spends from the current authority address; the new authority takes effect\n"
        "when it is mined. Use a fresh, never-used P2WPKH address of a wallet you control: its public\n"
        "key stays hidden behind the hash until the new authority acts for the first time.",
        {
            {"new_address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The new authority address (P2WPKH)."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "new_authority", "New authority address (bech32)"},
                      {RPCResult::Type::STR, "txid", "Transaction ID of the ZLTM_ROTATE tx"},
                  }},
        RPCExamples{HelpCliCommand("rotateauthority", "\"zt1qnewauthority\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            EnsureMinerRegistryDB();
            if (NextBlockHeight(request) < GetChainParams().consensus.ZLTMv2Height) {
                Fail(RPC_MISC_ERROR, "ZLTM_ROTATE is only recognised from ZLTMv2Height on");
            }
            const CKeyID key_hash{ParseKeyHashAddress(std::string{self.ArgValue<std::string_view>(0)}, "authority")};
            const std::string txid{SendViaBuilder(request, BuildZLTMScript(ZLTM_ROTATE, key_hash, 0))};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("new_authority", EncodeDestination(WitnessV0KeyHash{key_hash}));
            result.AppendKeyValue("txid", txid);
            return result;
        },
    };
}

RPCMethod rotateauthoritypqkey()
{
    return RPCMethod{
        "rotateauthoritypqkey",
        "Replace the post-quantum authority key by broadcasting a ZLTM_PQKEY transaction.\n"
        "It is signed by the current authority (classical spend) and by the current post-quantum\n"
        "key from -minerauthoritypqkeyfile. Only recognised from ZLTMPQHeight on.",
        {
            {"new_pubkey", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "New SLH-DSA-SHA2-256s public key (64 bytes hex)."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "txid", "Transaction ID of the ZLTM_PQKEY tx"},
                  }},
        RPCExamples{HelpCliCommand("rotateauthoritypqkey", "\"<128 hex chars>\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            EnsureMinerRegistryDB();
            if (NextBlockHeight(request) < GetChainParams().consensus.ZLTMPQHeight) {
                Fail(RPC_MISC_ERROR, "ZLTM_PQKEY is only recognised from ZLTMPQHeight on");
            }
            const std::optional<std::vector<unsigned char>> key{TryParseHex<unsigned char>(self.ArgValue<std::string_view>(0))};
            if (!key || key->size() != MINER_PQ_AUTHORITY_KEY_SIZE) Fail(RPC_INVALID_PARAMETER, "new_pubkey must be 64 bytes hex");
            std::vector<unsigned char> payload{'Z', 'L', 'T', 'M', ZLTM_PQKEY};
            payload.insert(payload.end(), key->begin(), key->end());
            CScript script;
            script << OP_RETURN << payload;
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("txid", SendViaBuilder(request, script));
            return result;
        },
    };
}

} // namespace

RPCMethod createauthoritypqkey()
{
    return RPCMethod{
        "createauthoritypqkey",
        "Create a new SLH-DSA-SHA2-256s (FIPS 205) key pair for the post-quantum miner authority.\n"
        "The secret key is written as hex to <file> (created new, owner read/write only) and never\n"
        "returned. The public key is returned; it becomes active either as the chainparams pin of a\n"
        "release or through rotateauthoritypqkey.",
        {
            {"file", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Path of the new secret key file. Must not exist."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "pubkey", "SLH-DSA-SHA2-256s public key (64 bytes)"},
                      {RPCResult::Type::STR, "file", "Where the secret key was written"},
                  }},
        RPCExamples{HelpCliCommand("createauthoritypqkey", "\"/home/user/authority-pq.key\"")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            const std::string file{self.ArgValue<std::string_view>(0)};
            const fs::path path{fs::PathFromUtf8String(file)};

            std::error_code status_error;
            if (fs::exists(fs::symlink_status(path, status_error))) Fail(RPC_INVALID_PARAMETER, "File exists; refusing to overwrite a key");

            SlhDsaSecretKey sk_seed(PQ_SEED_SIZE), sk_prf(PQ_SEED_SIZE), pk_seed(PQ_SEED_SIZE);
            FillStrongRandomBytes(sk_seed);
            FillStrongRandomBytes(sk_prf);
            FillStrongRandomBytes(pk_seed);
            SlhDsaSecretKey secret;
            std::vector<unsigned char> pubkey;
            const bool generated{SLH_DSA_SHA2_256s.KeyGen(sk_seed, sk_prf, pk_seed, secret, pubkey)};
            for (SlhDsaSecretKey* seed : {&sk_seed, &sk_prf, &pk_seed}) WipeMemory(seed->data(), seed->size());
            if (!generated) Fail(RPC_INTERNAL_ERROR, "SLH-DSA key generation failed");
            const auto wipe_secret{[&] { WipeMemory(secret.data(), secret.size()); }};

            // What a killed earlier call for this file left; one still being written stays.
            RemoveStaleTemporaryFiles(path);
            // Made under a fresh name and linked into place without replacing: an entry that
            // appeared since the check above is left alone, and the name never shows a partial key.
            auto temp{CreateTemporaryFile(path, OWNER_ONLY_FILE_PERMS)};
            if (!temp) {
                wipe_secret();
                Fail(RPC_INVALID_PARAMETER, "Cannot create key file");
            }
            if (g_key_file_fchmod_for_tests(temp->Descriptor(), S_IRUSR | S_IWUSR) != 0) {
                wipe_secret();
                Fail(RPC_MISC_ERROR, "Cannot restrict key file permissions");
            }
            // An empty or partial file must never stand behind a returned key.
            const bool written{WriteKeyFile(temp->Descriptor(), secret)};
            wipe_secret();
            if (!written) Fail(RPC_MISC_ERROR, "Cannot write key file");
            if (auto placed{temp->Place(IfExists::Fail)}; !placed) {
                if (placed.error().original == ALREADY_EXISTS_REASON) Fail(RPC_INVALID_PARAMETER, "File exists; refusing to overwrite a key");
                Fail(RPC_MISC_ERROR, "Cannot write key file");
            }
            wipe_secret();

            UniValue result{UniValue::VOBJ};
            result.SetKeyValue("pubkey", HexEncode(pubkey));
            result.SetKeyValue("file", file);
            return result;
        },
    };
}

std::span<const CRPCCommand> MinerRegistryRPCCommands()
{
    static const CRPCCommand commands[]{
        {"mining", &registerminer},
        {"mining", &approveminer},
        {"mining", &revokeminer},
        {"mining", &suspendminer},
        {"mining", &renewminer},
        {"mining", &listminers},
        {"mining", &getminerinfo},
        {"mining", &getminerregistrystats},
        {"mining", &rotateauthority},
        {"mining", &createauthoritypqkey},
        {"mining", &rotateauthoritypqkey},
    };
    return commands;
}

void SetZLTMTransactionSender(ZLTMTransactionSender sender) { g_zltm_sender.store(sender); }

void RegisterMinerRegistryRPCCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : MinerRegistryRPCCommands()) table.appendCommand(command.name, &command);
}
