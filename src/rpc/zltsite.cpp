// The "zltsite" RPC group. The site index is grow-only and never compared with the active chain:
// confirmations come from heights alone, so an anchor left on an abandoned branch keeps counting.
#include <rpc/zltsite.h>

#include <addresstype.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <ipfscid.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sitemetrics.h>
#include <util/ocsf_log.h>
#include <validation.h>
#include <zltsiteidx.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using RType = RPCResult::Type;

// RPC queries over the site index are answered here from one record per owner key hash. The site
// handlers get the index through EnsureZltSiteDB and read it with Get or ForEach; resolvezltsite
// and listzltsites then fetch the tip height under a short lock and pass records to
// SiteRecordToJSON, and MakeSiteEnvelope wraps the finished data. getmetrics stands apart: it
// returns plain text, accepts a closed index and prints the counts and timings that resolvezltsite
// feeds. The index and the tip are read at two separate moments, so a record can lie above the
// tip.
constexpr int64_t DEFAULT_SITE_LIST_LIMIT{50};

// The site handlers call this before they look at their arguments, so a node without the index
// gives this error whatever was passed. getmetrics asks GetZltSiteDB directly, because a missing
// index is no failure there.
CZltSiteDB& EnsureZltSiteDB()
{
    CZltSiteDB* db{GetZltSiteDB()};
    if (db == nullptr) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Zeltar site reverse index not initialised");
    return *db;
}

/** The active tip's height, -1 for an empty chain. */
int ActiveTipHeight(const JSONRPCRequest& request)
{
    ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
    // Held for the height alone. Callers come here after their index reads, so cs_main is not held
    // during a walk, a sort or the building of JSON. The tip may move on as soon as this returns.
    std::lock_guard lock{cs_main};
    return chainman.ActiveChainstate().m_chain.TipHeight();
}

// The block that carries the anchor counts as the first confirmation: tip 100 and entry 100 give
// 1, tip 105 gives 6. An entry above the tip gives 0, which covers the -1 of an empty chain.
int32_t ConfirmationsAt(int tip_height, int32_t entry_height)
{
    if (tip_height < entry_height) return 0;
    return static_cast<int32_t>(int64_t{tip_height} - entry_height + 1);
}

/** The owner key hash of a P2PKH or P2WPKH address of the active chain; nothing for any other text. */
std::optional<uint160> SingleKeyOwner(const std::string& address)
{
    // P2PKH and P2WPKH addresses of one key contain the same hash, so either form finds the same
    // record. Text that does not decode, script-hash and taproot addresses all end as an empty
    // result, which the caller turns into an error.
    return SingleKeyHash(DecodeDestination(address));
}

RPCResult ApiVersionResult(const std::string& description) { return {RType::STR, "api_version", description}; }

RPCResult WarningsResult() { return {RType::ARR, "warnings", "Non-fatal warnings.", {{RType::STR, "", "Warning message."}}}; }

// Describes the output of SiteRecordToJSON, so a field added or renamed there has to change here
// too. Optional marks the fields that depend on the variant; the others are present in every
// record.
std::vector<RPCResult> SiteRecordResultMembers()
{
    return {
        {RType::STR, "owner", "Owner address (address of the first input of the anchor transaction)."},
        {RType::STR_HEX, "txid", "Anchor transaction id."},
        {RType::NUM, "height", "Height of the block that carries the anchor."},
        {RType::NUM, "timestamp", "Block time of the anchor."},
        {RType::NUM, "confirmations", "Confirmations of the anchor."},
        {RType::NUM, "variant", "Commitment variant (1 = public plaintext CID, 2 and 3 = encrypted, 4 = private anchor)."},
        {RType::BOOL, "private",
         "True for a private anchor (zltP): the owner declared that the content is not a public site. Nodes do not fetch or pin it "
         "and gateways do not list or serve it. The anchor and its CID are still readable by everyone in the chain."},
        {RType::STR, "cid", /*optional=*/true, "The anchored CID (variant 1 only)."},
        {RType::STR, "private_cid", /*optional=*/true,
         "The anchored CID of a private anchor (variant 4 only). Not named \"cid\" so that it is not taken for a site by mistake."},
        {RType::BOOL, "encrypted", /*optional=*/true, "True for encrypted variants."},
        {RType::STR_HEX, "cid_ciphertext", /*optional=*/true, "Encrypted CID (encrypted variants only)."},
        {RType::STR_HEX, "pad_id", /*optional=*/true, "Pad id (encrypted variants only)."},
        {RType::ARR, "verifications", "Reserved for verification records; currently always empty.", {{RType::ELISION, "", ""}}},
    };
}

// Event word and metrics slot travel as a pair because they do not map one to one: "private"
// shares its slot with an address that has no record. event_result points to string literals, so
// nothing has to own or free it.
struct ResolveOutcome {
    const char* event_result;
    metrics::ResolveResult slot;
};

/** A private anchor is a miss to the metrics but keeps its own word in the event. */
ResolveOutcome OutcomeOf(uint8_t variant)
{
    if (variant == ZLT_SITE_PUBLIC) return {"hit", metrics::ResolveResult::HIT};
    if (variant == ZLT_SITE_PRIVATE) return {"private", metrics::ResolveResult::MISS};
    // Whatever is neither public nor private lands here, an unknown variant number included.
    // SiteRecordToJSON splits the variants the same way, so the event and the reply agree.
    return {"encrypted", metrics::ResolveResult::ENCRYPTED};
}

// Puts the count and the duration under the same slot, so each outcome's timings match its
// counter. To be called once per resolve, when the outcome is known.
void CountResolveSince(std::chrono::steady_clock::time_point start, metrics::ResolveResult slot)
{
    metrics::CountResolve(slot);
    const auto elapsed{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)};
    // Nanoseconds become fractional seconds: 2500000 gives 0.0025.
    metrics::ObserveResolveSeconds(static_cast<double>(elapsed.count()) / 1e9, slot);
}

// Ends in one of three ways: an error for an address without a single key hash, null data for an
// owner without a record, or the record. The last two each emit one event and one metric; the
// error emits neither, so refused input does not show up in the miss count.
RPCMethod resolvezltsite()
{
    return RPCMethod{
        "resolvezltsite",
        "Resolve a Zeltar address to the most recent IPFS site CID it has\n"
        "anchored on chain. Returns an envelope with api_version, data, warnings.\n"
        "For encrypted variants (zlt2/zlt3) the plaintext CID is withheld;\n"
        "the encrypted payload + pad_id are returned for caller-side decryption.\n"
        "If the newest anchor of the address is a private one (zltP), the record\n"
        "says \"private\": true and carries \"private_cid\" instead of \"cid\":\n"
        "there is no site to serve. The fields of the record are those of listzltsites.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Zeltar address (P2PKH or P2WPKH) whose newest site to resolve."},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      ApiVersionResult("ISO-date API version (clients compare with >=)."),
                      {RType::ELISION, "data", "Site record, or null when the address has no anchor."},
                      WarningsResult(),
                  }},
        RPCExamples{HelpCliCommand("resolvezltsite", "\"zlt1q...\"") + HelpCurlCommand("resolvezltsite", "\"zlt1q...\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Taken before the index is fetched, so the measured time includes address decoding
            // and the lookup. A steady clock is not moved by changes to the system time, so the
            // difference cannot turn negative.
            const auto start{std::chrono::steady_clock::now()};
            const CZltSiteDB& db{EnsureZltSiteDB()};
            const std::string& address{request.params[0].GetStr()};
            const std::optional<uint160> owner{SingleKeyOwner(address)};
            if (!owner) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Address is not a single-key destination (P2PKH or P2WPKH); "
                                                                         "sites are not indexed for script-hash or taproot owners.");
            }
            const std::optional<CZltSiteRecord> record{db.Get(*owner)};
            // An unknown owner is an ordinary answer and not an error. This path needs no height
            // and returns without taking cs_main.
            if (!record) {
                ocsf::OCSFEvent event{ocsf::MakeEvent(/*activity_id=*/6, /*severity_id=*/1)};
                event.observables = {{"address", address}};
                event.unmapped = {{"result", "miss"}};
                ocsf::EmitEvent(event);
                CountResolveSince(start, metrics::ResolveResult::MISS);
                return MakeSiteEnvelope(UniValue{}, {});
            }

            // Comes before the time is taken, so a wait for cs_main is part of the duration
            // reported for a found record.
            const int tip_height{ActiveTipHeight(request)};
            const ResolveOutcome outcome{OutcomeOf(record->variant)};
            ocsf::OCSFEvent event{ocsf::MakeEvent(/*activity_id=*/6, /*severity_id=*/1)};
            event.observables = {{"address", address}, {"txid", record->txid.ToString()}};
            event.unmapped = {{"result", outcome.event_result},
                              {"zltN_variant", std::to_string(record->variant)},
                              {"anchor_height", std::to_string(record->height)}};
            ocsf::EmitEvent(event);
            // Recorded before the reply is built, which keeps the JSON conversion out of the
            // measured time.
            CountResolveSince(start, outcome.slot);
            return MakeSiteEnvelope(SiteRecordToJSON(*record, ConfirmationsAt(tip_height, record->height)), {});
        },
    };
}

/**
 * An entry's place in the newest-first order: highest height first; at one height the greater txid
 * bytes in stored order, byte 0 first. The txid is held as four big-endian words, whose comparison
 * is that byte-wise one, so the sort compares integers only.
 */
struct SiteOrderKey {
    int32_t height;
    // Big-endian loading is what makes the integer order equal the byte order. Bytes 01 00 sort
    // above 00 ff, and as big-endian numbers 0x0100 is above 0x00ff; read little-endian they would
    // be 0x0001 and 0xff00, the other way round.
    std::array<uint64_t, 4> txid_words;
    // Leads from the sorted key back to its record. It takes no part in the comparison.
    size_t position;

    SiteOrderKey(const CZltSiteRecord& record, size_t place) : height{record.height}, position{place}
    {
        // The words start at bytes 0, 8, 16 and 24 and together cover the 32 bytes of the txid.
        for (size_t i = 0; i < txid_words.size(); ++i) txid_words[i] = ReadBE64(record.txid.data() + 8 * i);
    }
    // "Less" means newer here: both fields are compared with >, so an ascending std::sort puts
    // height 7 before height 5. Equal keys give false in both directions, as std::sort requires.
    bool operator<(const SiteOrderKey& other) const
    {
        if (height != other.height) return height > other.height;
        return txid_words > other.txid_words;
    }
};

// Walks and copies the whole index on each call whatever the limit, since the newest records are
// not known until all have been ordered. The cost therefore grows with the index and not with the
// page asked for, and every page of a longer listing pays it again.
RPCMethod listzltsites()
{
    return RPCMethod{
        "listzltsites",
        "List indexed IPFS sites, newest-first by block height. Returns an\n"
        "envelope whose `data` is an array of site records.\n"
        "Private anchors (zltP) are part of the list and marked \"private\": true;\n"
        "they carry \"private_cid\" instead of \"cid\". A caller that shows or\n"
        "serves sites must leave them out.",
        {
            {"limit", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_SITE_LIST_LIMIT}, "Maximum records to return (0 = all)."},
            {"offset", RPCArg::Type::NUM, RPCArg::Default{0}, "Number of records to skip from the newest end."},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      ApiVersionResult("ISO-date API version."),
                      {RType::ARR, "data", "Site records, newest-first.", {{RType::OBJ, "", "", SiteRecordResultMembers()}}},
                      WarningsResult(),
                  }},
        RPCExamples{HelpCliCommand("listzltsites", "50 0") + HelpCurlCommand("listzltsites", "50, 0")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const CZltSiteDB& db{EnsureZltSiteDB()};
            // An int32 widened with its sign: -1 becomes the largest count.
            const size_t limit{static_cast<size_t>(int64_t{self.ArgValue<int>(0)})};
            // An offset at or beyond the number of records, which includes a negative one after
            // widening, gives an empty list and not an error. With 120 records, offset 100 and
            // limit 50, the reply holds the last 20.
            const size_t offset{static_cast<size_t>(int64_t{self.ArgValue<int>(1)})};
            // A deque never moves what it holds, so the copies are made once.
            std::deque<CZltSiteRecord> records;
            std::vector<SiteOrderKey> order;
            db.ForEach([&](const uint160&, const CZltSiteRecord& record) {
                // The size is read before the record is added, so it is the position the record is
                // about to take, 0 for the first. With the two lines swapped each key would point
                // one place too far.
                order.emplace_back(record, records.size());
                records.push_back(record);
                return true;
            });
            // Sorting small keys instead of whole records keeps the sort in cache; the order is the same.
            std::sort(order.begin(), order.end());
            // Read once for the whole reply, so all confirmations in it refer to the same height.
            const int tip_height{ActiveTipHeight(request)};

            UniValue data{UniValue::VARR};
            // Starts at offset and counts what has been added, without computing offset + limit, a
            // sum that could wrap around for the very large values a negative argument turns into.
            for (size_t i = offset; i < order.size(); ++i) {
                // Tested before the append, so a limit of 50 stops at exactly 50 records. Zero
                // switches the test off.
                if (limit != 0 && data.Size() == limit) break;
                const CZltSiteRecord& record{records[order[i].position]};
                data.PushBack(SiteRecordToJSON(record, ConfirmationsAt(tip_height, record.height)));
            }
            return MakeSiteEnvelope(std::move(data), {});
        },
    };
}

// The counts come from a fresh walk of the index on each call, so there is no running total to
// keep in step with it. The time taken grows with the number of owners.
RPCMethod getzltsitestats()
{
    return RPCMethod{
        "getzltsitestats",
        "Aggregate statistics for the IPFS site reverse index: indexed owners,\n"
        "built-through height, and per-variant counts. Envelope-wrapped.\n"
        "Private anchors (zltP) are counted in indexed_sites and, separately,\n"
        "in private_sites and variant_counts.zltP.",
        {},
        RPCResult{RType::OBJ, "", "",
                  {
                      ApiVersionResult("ISO-date API version."),
                      {RType::OBJ, "data", "Aggregate counts.",
                       {
                           {RType::NUM, "indexed_sites", "Distinct owner addresses indexed (public, encrypted and private records)."},
                           {RType::NUM, "private_sites", "Of those, owners whose newest anchor is private (zltP); they are not sites."},
                           {RType::NUM, "built_through_height", "Highest block height fully processed."},
                           {RType::OBJ, "variant_counts", "Records per zltN variant.",
                            {
                                {RType::NUM, "zlt1", "Public plaintext records (zlt1 coinbase commits and zltS site anchors)."},
                                {RType::NUM, "zlt2", "Encrypted coinbase commits."},
                                {RType::NUM, "zlt3", "Encrypted per-tx commits."},
                                {RType::NUM, "zltP", "Private anchors."},
                            }},
                       }},
                      WarningsResult(),
                  }},
        RPCExamples{HelpCliCommand("getzltsitestats", "") + HelpCurlCommand("getzltsitestats", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            const CZltSiteDB& db{EnsureZltSiteDB()};
            int32_t total{0};
            // Variants 1 to 4 at their own index; others count in the total only.
            std::array<int32_t, 5> by_variant{};
            db.ForEach([&](const uint160&, const CZltSiteRecord& record) {
                ++total;
                // The range test also protects the array, whose indices run from 0 to 4: a record
                // with variant 9 would otherwise write past its end. Such a record is still in
                // total, so indexed_sites can exceed the sum of the four variant counts.
                if (record.variant >= ZLT_SITE_PUBLIC && record.variant <= ZLT_SITE_PRIVATE) ++by_variant[record.variant];
                return true;
            });
            UniValue variant_counts{UniValue::VOBJ};
            variant_counts.AppendKeyValue("zlt1", by_variant[ZLT_SITE_PUBLIC]);
            variant_counts.AppendKeyValue("zlt2", by_variant[ZLT_SITE_COINBASE_ENCRYPTED]);
            variant_counts.AppendKeyValue("zlt3", by_variant[ZLT_SITE_TX_ENCRYPTED]);
            variant_counts.AppendKeyValue("zltP", by_variant[ZLT_SITE_PRIVATE]);
            UniValue data{UniValue::VOBJ};
            data.AppendKeyValue("indexed_sites", total);
            // These records are part of total as well. With 10 indexed and 3 private, 7 owners
            // have a newest anchor that is not private.
            data.AppendKeyValue("private_sites", by_variant[ZLT_SITE_PRIVATE]);
            data.AppendKeyValue("built_through_height", db.GetBuiltThrough());
            data.AppendKeyValue("variant_counts", std::move(variant_counts));
            return MakeSiteEnvelope(std::move(data), {});
        },
    };
}

} // namespace

// Gives the site replies one outer shape. Null data passes through unchanged, which is how a
// resolve without a record is reported. data comes in by value and is moved on, so a long list
// need not be copied on its way into the envelope.
UniValue MakeSiteEnvelope(UniValue data, const std::vector<std::string>& warnings)
{
    // Created even when there are no warnings, so the reply then has an empty array and clients
    // need not test for the field.
    UniValue warning_texts{UniValue::VARR};
    for (const std::string& warning : warnings) warning_texts.PushBack(warning);
    UniValue envelope{UniValue::VOBJ};
    envelope.AppendKeyValue("api_version", std::string{SITE_API_VERSION});
    envelope.AppendKeyValue("data", std::move(data));
    envelope.AppendKeyValue("warnings", std::move(warning_texts));
    return envelope;
}

// Bytes that do not parse as a CID are shown as hex and do not raise an error, so one odd record
// cannot make a whole listing fail. The text is therefore not guaranteed to be a CID.
std::string SiteCidText(std::span<const unsigned char> cid)
{
    if (ParseCidBytes(cid)) return CidBytesToText(cid);
    return HexEncode(cid);
}

// Works from its arguments alone. The caller supplies the confirmations, so no lock is needed here
// and a listing can measure all its records against one tip.
UniValue SiteRecordToJSON(const CZltSiteRecord& record, int32_t confirmations)
{
    UniValue json{UniValue::VOBJ};
    // The record keeps a bare key hash and not the kind of address it came from, so the owner is
    // shown in P2WPKH form. A caller who resolved a P2PKH address gets the other form of the same
    // key back.
    json.AppendKeyValue("owner", EncodeDestination(WitnessV0KeyHash{record.owner}));
    json.AppendKeyValue("txid", record.txid.ToString());
    json.AppendKeyValue("height", record.height);
    json.AppendKeyValue("timestamp", record.timestamp);
    json.AppendKeyValue("confirmations", confirmations);
    json.AppendKeyValue("variant", record.variant);
    json.AppendKeyValue("private", record.variant == ZLT_SITE_PRIVATE);
    if (record.variant == ZLT_SITE_PUBLIC) {
        json.AppendKeyValue("cid", SiteCidText(record.cid));
    } else if (record.variant == ZLT_SITE_PRIVATE) {
        json.AppendKeyValue("private_cid", SiteCidText(record.cid));
    } else {
        // Reached by each variant that is neither public nor private. The bytes go out as plain
        // hex without SiteCidText, since they are ciphertext and there is no CID to parse.
        json.AppendKeyValue("encrypted", true);
        json.AppendKeyValue("cid_ciphertext", HexEncode(record.cid));
        json.AppendKeyValue("pad_id", HexEncode(record.pad_id));
    }
    json.AppendKeyValue("verifications", UniValue{UniValue::VARR});
    return json;
}

// Refreshes just the gauge of indexed sites before rendering; the resolve counters and timings are
// kept up to date by resolvezltsite itself. The reply is the bare text without the site envelope.
RPCMethod getmetrics()
{
    return RPCMethod{
        "getmetrics",
        "Return Prometheus exposition format text for the five Zeltar core\n"
        "metrics (Spec §4.7). Phase-1 transport is RPC-only.\n"
        "The DNA (metric names,\n"
        "labels, bucket bounds) is wire-stable and locked from this release.",
        {},
        RPCResult{RType::STR, "", "Prometheus text/plain v0 payload."},
        RPCExamples{HelpCliCommand("getmetrics", "") + HelpCurlCommand("getmetrics", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            // A closed index keeps the gauge of the last count.
            if (const CZltSiteDB* db{GetZltSiteDB()}) {
                // Counts records of every variant, private and encrypted ones included, the same
                // rule as indexed_sites in getzltsitestats.
                int64_t count{0};
                db->ForEach([&](const uint160&, const CZltSiteRecord&) {
                    ++count;
                    return true;
                });
                metrics::SetIndexedSites(count);
            }
            return UniValue{metrics::RenderPrometheus()};
        },
    };
}

std::span<const CRPCCommand> ZltSiteRPCCommands()
{
    // Static because the RPC table is given pointers to these entries and goes on using them after
    // registration.
    static const CRPCCommand commands[]{
        {"zltsite", &resolvezltsite},
        {"zltsite", &listzltsites},
        {"zltsite", &getzltsitestats},
        {"zltsite", &getmetrics},
    };
    return commands;
}

void RegisterZltSiteRPCCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : ZltSiteRPCCommands()) table.appendCommand(command.name, &command);
}
