// The "ipfs" group's daemon commands: status, content check, pin and unpin, the pin listing, the
// provider search, the pending encrypted pins and an on-demand site catch-up round. Each answer is
// built from the daemon client's results; a failed daemon request is reported inside the answer.
// The endpoint is tested before any argument, so a node without -ipfsapi answers alike whatever the
// caller passed.
#include <rpc/ipfs.h>

#include <crypto/hex_base.h>
#include <ipfsapi.h>
#include <ipfscid.h>
#include <ipfspin.h>
#include <ipfspintracker.h>
#include <otp.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <tinyformat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The inner double quotes belong to the value: the text is pasted as it stands into curl examples,
// where the argument must be a JSON string. ipfsfindproviders extends it with " 10" for the
// command line and ", 10" for curl.
constexpr const char* kExampleCid{"\"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\""};
// Shared by two paths: EnsureIPFSApiEndpoint throws it as an RPC error, while getipfsstatus puts
// the same text in the "error" member of a normal answer.
constexpr const char* kNoEndpoint{"IPFS client not configured. Use -ipfsapi=<host>:<port>."};
// Feeds both the default shown in the help of ipfsfindproviders and the fallback in its handler,
// so the documented and the effective value can't drift apart.
constexpr int32_t kDefaultProviderCount{5};

// Turns a missing endpoint into an RPC error, so callers get a reference and need no null test.
// getipfsstatus asks GetIPFSApiEndpoint directly instead, because there "not configured" is an
// answer rather than a failure.
const IPFSApiEndpoint& EnsureIPFSApiEndpoint()
{
    const IPFSApiEndpoint* endpoint{GetIPFSApiEndpoint()};
    if (endpoint == nullptr) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, kNoEndpoint);
    return *endpoint;
}

/** The CID argument exactly as the caller wrote it: the daemon gets and the answer echoes that text. */
const std::string& CidParam(const JSONRPCRequest& request)
{
    // The returned reference points into the request's own parameters, so it must not be kept
    // beyond the call that received the request. The handlers use it within that time and copy it
    // into their answer.
    const std::string& cid{request.params[0].GetStr()};
    if (!IsValidCidText(cid)) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid IPFS CID.");
    return cid;
}

/**
 * The distinct non-empty peer IDs that a routing/findprovs stream names as providers, in byte order.
 * The stream mixes other message kinds in and a line may be cut or odd: anything that is not a
 * message with a "Responses" array of objects with a string "ID" is passed over.
 */
std::set<std::string> ReadProviderIDs(std::string_view body)
{
    // The set does two jobs: a peer named in several messages counts once, and iteration order is
    // independent of the order in which the answers arrived.
    std::set<std::string> ids;
    size_t start{0};
    // Splits the body at line feeds and parses each line as its own JSON text. For "a\nb" the
    // first pass reads "a" and moves start to 2; the second finds no line feed, reads "b" up to
    // the end and leaves start at 4, which ends the loop.
    while (start < body.size()) {
        size_t end{body.find('\n', start)};
        if (end == std::string_view::npos) end = body.size();
        const std::string_view line{body.substr(start, end - start)};
        // Moved on before the line is judged, because the continue statements below skip the rest
        // of the pass; advancing later would repeat a rejected line forever.
        start = end + 1;
        UniValue message;
        if (line.empty() || !message.Read(line) || !message.IsObject()) continue;
        const UniValue& responses{message.FindValue("Responses")};
        if (!responses.IsArray()) continue;
        for (const UniValue& response : responses.GetValues()) {
            const UniValue& id{response.FindValue("ID")};
            // The type is tested before GetStr because reading a non-text value as text raises an
            // error, and one odd entry would then fail the whole call instead of being skipped.
            if (id.IsStr() && !id.GetStr().empty()) ids.insert(id.GetStr());
        }
    }
    return ids;
}

/** The "Version" string of the reply, or the whole body without its trailing blanks and line ends. */
std::string VersionText(const std::string& body)
{
    // Tries JSON first and falls back to plain text, so a reply that isn't an object, or an object
    // without a text "Version", still yields something to show.
    UniValue reply;
    if (reply.Read(body) && reply.IsObject()) {
        const UniValue& version{reply.FindValue("Version")};
        if (version.IsStr()) return version.GetStr();
    }
    const size_t last{body.find_last_not_of(" \r\n")};
    // For the body "1.2\r\n" the last kept character is at index 2, so three characters remain:
    // "1.2". A body made up solely of blanks and line ends gives an empty string. Leading blanks
    // stay.
    return last == std::string::npos ? std::string{} : body.substr(0, last + 1);
}

// Both example forms for a command that is called without arguments.
RPCExamples NoArgumentExamples(const std::string& method)
{
    return RPCExamples{HelpCliCommand(method, "") + HelpCurlCommand(method, "")};
}

// Example pair for the commands whose sole argument is a CID; the quoted constant suits both
// forms.
RPCExamples CidExamples(const std::string& method)
{
    return RPCExamples{HelpCliCommand(method, kExampleCid) + HelpCurlCommand(method, kExampleCid)};
}

/** pinipfscontent and unpinipfscontent: one request, its outcome under the member's own key. */
struct PinChange {
    // The text members are borrowed pointers. The handler built from this struct keeps a copy of
    // them and reads them on each call, so they must outlive the RPCMethod; string literals do.
    const char* method;
    const char* summary;
    const char* arg_help;
    const char* cid_help;
    // Used for the documented result and for the answer itself, so the two agree on the member's
    // name.
    const char* outcome_key;
    const char* outcome_help;
    // The daemon request to send, taking the endpoint and the CID text. It is a plain function
    // pointer, so a lambda with captures won't fit here.
    IPFSApiResult (*request)(const IPFSApiEndpoint&, const std::string&);
};

// Builds the whole command from one description. The handler captures the description by value:
// callers pass a temporary that is gone once this function has returned, so capturing by reference
// would leave the handler with a dangling one.
RPCMethod PinChangeMethod(const PinChange& change)
{
    return RPCMethod{
        change.method,
        change.summary,
        {
            {"cid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, change.arg_help},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "cid", change.cid_help},
                      {RPCResult::Type::BOOL, change.outcome_key, change.outcome_help},
                      {RPCResult::Type::STR, "error", "Error detail on failure"},
                  }},
        CidExamples(change.method),
        [change](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const IPFSApiEndpoint& endpoint{EnsureIPFSApiEndpoint()};
            const std::string& cid{CidParam(request)};
            // The request is sent once and not repeated here; a failed one is returned to the
            // caller, who decides whether to call again.
            const IPFSApiResult outcome{change.request(endpoint, cid)};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("cid", cid);
            result.AppendKeyValue(change.outcome_key, outcome.ok);
            // Present in both cases, so callers can read it without testing for the key. A
            // successful pin answers cid, "pinned": true and an empty "error"; a failed one has
            // false and the daemon client's text.
            result.AppendKeyValue("error", outcome.ok ? std::string{} : outcome.error);
            return result;
        },
    };
}

/** Appends "error", "count" and the list under `list_key` in the order the outcome calls for:
 *  a failure's text right after the leading members, an empty text after a readable list. */
void AppendListing(UniValue& result, const std::optional<std::string>& error, const char* list_key, UniValue list)
{
    // Whether an error is set decides the position, not whether its text is empty: a failure with
    // an empty message still goes before the count.
    if (error) result.AppendKeyValue("error", *error);
    // The size must be taken before the next line moves the list away; in the reverse order the
    // count would be read from a moved-from value.
    result.AppendKeyValue("count", static_cast<uint64_t>(list.Size()));
    result.AppendKeyValue(list_key, std::move(list));
    if (!error) result.AppendKeyValue("error", std::string{});
}

} // namespace

// Reports on the connection without throwing for a missing endpoint or a failed request, so a
// caller can poll it and read "connected".
RPCMethod getipfsstatus()
{
    return RPCMethod{
        "getipfsstatus",
        "Return the connection status of the local IPFS daemon.\n"
        "Requires -ipfsapi=<host>:<port> to be configured.",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::BOOL, "connected", "True if the IPFS daemon responded"},
                      {RPCResult::Type::STR, "host", "IPFS API host"},
                      {RPCResult::Type::NUM, "port", "IPFS API port"},
                      {RPCResult::Type::STR, "version", "IPFS daemon version string (if connected)"},
                      {RPCResult::Type::STR, "error", "Error message (if not connected)"},
                  }},
        NoArgumentExamples("getipfsstatus"),
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            UniValue result{UniValue::VOBJ};
            const IPFSApiEndpoint* endpoint{GetIPFSApiEndpoint()};
            if (endpoint == nullptr) {
                // The unconfigured answer carries the same five members as the normal one, with an
                // empty host and port 0 as placeholders of the documented types. The members come
                // in a different order: "connected" leads here, "host" leads below.
                result.AppendKeyValue("connected", false);
                result.AppendKeyValue("host", std::string{});
                result.AppendKeyValue("port", 0);
                result.AppendKeyValue("version", std::string{});
                result.AppendKeyValue("error", std::string{kNoEndpoint});
                return result;
            }
            result.AppendKeyValue("host", endpoint->host);
            result.AppendKeyValue("port", static_cast<int>(endpoint->port));
            // The version request doubles as the connection test: "connected" is simply whether it
            // succeeded. Host and port are already in the answer by then and are reported either
            // way.
            const IPFSApiResult reply{IPFSVersion(*endpoint)};
            result.AppendKeyValue("connected", reply.ok);
            result.AppendKeyValue("version", reply.ok ? VersionText(reply.body) : std::string{});
            result.AppendKeyValue("error", reply.ok ? std::string{} : reply.error);
            return result;
        },
    };
}

// Sends both requests one after the other, even when the block is found locally, so the two flags
// are independent and the call takes as long as both together.
RPCMethod verifyipfscontent()
{
    return RPCMethod{
        "verifyipfscontent",
        "Check whether an IPFS CID is available on the network.\n"
        "First checks local availability (fast), then queries the DHT for providers.\n"
        "Requires -ipfsapi to be configured.",
        {
            {"cid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IPFS CID to check."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "cid", "The CID that was checked"},
                      {RPCResult::Type::BOOL, "local", "True if the CID is available locally"},
                      {RPCResult::Type::BOOL, "network", "True if at least one provider was found on the network"},
                      {RPCResult::Type::STR, "error", "Error detail if unavailable"},
                  }},
        CidExamples("verifyipfscontent"),
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const IPFSApiEndpoint& endpoint{EnsureIPFSApiEndpoint()};
            const std::string& cid{CidParam(request)};
            const IPFSApiResult local{IPFSBlockStat(endpoint, cid)};
            // One provider is enough for a yes or no answer, so the search asks for no more than
            // that.
            const IPFSApiResult search{IPFSFindProviders(endpoint, cid, 1)};
            // A search that succeeds but names nobody has not found the content on the network.
            const bool found{search.ok && !ReadProviderIDs(search.body).empty()};
            std::string error;
            // Both parts can appear in one text. If the local check fails with "E1" and the search
            // ends without naming a peer, the result is "local: E1; network: no provider found".
            if (!local.ok) error += "local: " + local.error + "; ";
            if (!search.ok) {
                error += "network: " + search.error;
            } else if (!found) {
                // Keeps a search that ran and found nobody apart from one that failed, since
                // "network" is false in both cases.
                error += "network: no provider found";
            }
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("cid", cid);
            result.AppendKeyValue("local", local.ok);
            result.AppendKeyValue("network", found);
            // A text here doesn't mean the content is out of reach: content that is missing
            // locally but has a provider gives "network": true together with a "local:" part. The
            // flags carry the verdict.
            result.AppendKeyValue("error", error);
            return result;
        },
    };
}

RPCMethod pinipfscontent()
{
    // Designated initialisers must follow the order in which PinChange declares its members;
    // moving a member there means moving it here and in unpinipfscontent.
    return PinChangeMethod({
        .method = "pinipfscontent",
        .summary = "Pin an IPFS CID on the local IPFS node.\nRequires -ipfsapi to be configured.",
        .arg_help = "The IPFS CID to pin.",
        .cid_help = "The CID that was pinned",
        .outcome_key = "pinned",
        .outcome_help = "True if pinning succeeded",
        .request = &IPFSPinAdd,
    });
}

RPCMethod unpinipfscontent()
{
    // Differs from pinipfscontent in its texts, its outcome key and the request function; the
    // argument check and the shape of the answer come from PinChangeMethod.
    return PinChangeMethod({
        .method = "unpinipfscontent",
        .summary = "Unpin an IPFS CID from the local IPFS node.\nRequires -ipfsapi to be configured.",
        .arg_help = "The IPFS CID to unpin.",
        .cid_help = "The CID that was unpinned",
        .outcome_key = "unpinned",
        .outcome_help = "True if unpinning succeeded",
        .request = &IPFSPinRm,
    });
}

// Asks the daemon for its pins and flattens the reply's "Keys" object into a list:
// {"Keys":{"X":{"Type":"direct"}}} becomes one entry with cid "X" and type "direct", and a count
// of 1.
RPCMethod listipfspins()
{
    return RPCMethod{
        "listipfspins",
        "List CIDs currently pinned on the local IPFS node.\n"
        "Requires -ipfsapi to be configured.",
        {
            {"type", RPCArg::Type::STR, RPCArg::Default{"recursive"}, "Pin type filter: all, direct, indirect, recursive."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::BOOL, "ok", "True if the IPFS daemon responded"},
                      {RPCResult::Type::NUM, "count", "Number of pins returned"},
                      {RPCResult::Type::ARR, "pins", "",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "cid", "CID of the pinned object"},
                                {RPCResult::Type::STR, "type", "Pin type (recursive / direct / indirect)"},
                            }},
                       }},
                      {RPCResult::Type::STR, "error", "Error detail on failure"},
                  }},
        RPCExamples{HelpCliCommand("listipfspins", "") + HelpCliCommand("listipfspins", "all") +
                    HelpCurlCommand("listipfspins", "\"recursive\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const IPFSApiEndpoint& endpoint{EnsureIPFSApiEndpoint()};
            // Any text goes to the daemon, which judges it; the client makes it safe in the query.
            const bool given{request.params.Size() >= 1 && !request.params[0].IsNull()};
            // An explicit null counts as an argument left out. The fallback word repeats the
            // default given in the help above, so the two must be changed together.
            const std::string type{given ? request.params[0].GetStr() : "recursive"};
            const IPFSApiResult reply{IPFSPinLs(endpoint, type)};
            UniValue result{UniValue::VOBJ};
            // Tells whether the request succeeded, not whether its body could be read: an
            // unreadable body leaves this true and sets "error" as well.
            result.AppendKeyValue("ok", reply.ok);
            UniValue pins{UniValue::VARR};
            std::optional<std::string> error;
            if (!reply.ok) {
                error = reply.error;
            } else {
                UniValue listing;
                size_t keys_at;
                // The order of the tests matters: the body must parse and be an object before the
                // key is looked up, and keys_at has a value only once FindKey has returned true. A
                // "Keys" member that is there but isn't an object, such as null, passes this test
                // and gives an empty list without an error.
                if (!listing.Read(reply.body) || !listing.IsObject() || !listing.FindKey("Keys", keys_at)) {
                    error = "could not parse pin/ls JSON";
                } else if (const UniValue& keys{listing.GetValues()[keys_at]}; keys.IsObject()) {
                    // Walked by position: the body's order holds, and a repeated name stays repeated.
                    for (size_t i{0}; i < keys.Size(); ++i) {
                        // Names and values are parallel arrays, so index i picks the CID from one
                        // and its details from the other. An entry without a "Type" is kept, with
                        // an empty type.
                        const UniValue& value{keys.GetValues()[i]};
                        size_t type_at;
                        UniValue pin{UniValue::VOBJ};
                        pin.AppendKeyValue("cid", keys.GetKeys()[i]);
                        // A "Type" that is not text fails the call with the JSON library's type error.
                        pin.AppendKeyValue("type", value.FindKey("Type", type_at) ? value.GetValues()[type_at].GetStr() : std::string{});
                        pins.PushBack(std::move(pin));
                    }
                }
            }
            // If the body could not be read, the answer runs ok, error, count 0, empty pins; after
            // a readable body it runs ok, count, pins, empty error.
            AppendListing(result, error, "pins", std::move(pins));
            return result;
        },
    };
}

RPCMethod repinzltsites()
{
    return RPCMethod{
        "repinzltsites",
        tinyformat::FormatToString(
            "Ask the local IPFS node to pin the current public site of every owner in the site index\n"
            "that it does not have pinned yet (at most 16 requests per call; call again to continue).\n"
            "The node does this by itself one minute after start and then every ten minutes.\n"
            "Private anchors (zltP) are never requested.\n"
            "By itself the node gives a CID up after %d failed attempts and no longer asks for it.\n"
            "This command resets that: every given-up CID is tried again, here and in the\n"
            "node's own rounds, until it has failed that often once more. A restart resets it too.\n"
            "If a round of the node is running, the command waits for it to end.\n"
            "Each round, this one included, first asks again for the zlt1 pins that failed\n"
            "(listed by listipfspending); those are not counted in the result.\n"
            "Requires -ipfsapi; the site part does nothing with -ipfsautopinsites=0.",
            MAX_SITE_REPIN_ATTEMPTS),
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "requested", "Number of pin requests sent to the IPFS node by this call"},
                      {RPCResult::Type::NUM, "pinned", "Of those, the number the IPFS node confirmed"},
                      {RPCResult::Type::ARR, "given_up", "CIDs the node had given up when this call started; they have been reset and are tried again",
                       {
                           {RPCResult::Type::STR, "", "CID"},
                       }},
                  }},
        NoArgumentExamples("repinzltsites"),
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            // Called for its check alone; the returned reference isn't needed. It has to come
            // first, so that a node without an endpoint gets the error before any given-up CID is
            // reset.
            EnsureIPFSApiEndpoint();
            // Runs ahead of the site round and hands nothing to the answer, so the numbers below
            // cover the site round alone.
            RetryFailedPublicPins();
            // The limit bounds one call, and the help text above spells it out as 16, so a change
            // of the constant needs a change there. The reset flag is what makes this round take
            // up the given-up CIDs again; round.given_up lists those it cleared.
            const SiteRepinResult round{RepinIndexedSites(SITE_REPIN_REQUESTS_PER_ROUND, /*reset_given_up=*/true)};
            UniValue given_up{UniValue::VARR};
            for (const std::string& cid : round.given_up) given_up.PushBack(cid);
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("requested", round.requested);
            result.AppendKeyValue("pinned", round.pinned);
            result.AppendKeyValue("given_up", std::move(given_up));
            return result;
        },
    };
}

// Runs a provider search and lists the distinct peers. Unlike verifyipfscontent, it treats a
// search that names nobody as a plain success: ok true, count 0, an empty list and an empty error.
RPCMethod ipfsfindproviders()
{
    return RPCMethod{
        "ipfsfindproviders",
        "Query the IPFS DHT for peers that provide a given CID.\n"
        "Slow — may take several seconds. Requires -ipfsapi.",
        {
            {"cid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IPFS CID to look up."},
            {"num_providers", RPCArg::Type::NUM, RPCArg::Default{kDefaultProviderCount}, "Maximum number of providers to wait for (kubo may return fewer)."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::BOOL, "ok", "True if the DHT query completed"},
                      {RPCResult::Type::STR, "cid", "The CID that was queried"},
                      {RPCResult::Type::NUM, "count", "Number of distinct provider peer IDs returned"},
                      {RPCResult::Type::ARR, "providers", "",
                       {
                           {RPCResult::Type::STR, "", "libp2p peer ID of a provider"},
                       }},
                      {RPCResult::Type::STR, "error", "Error detail on failure"},
                  }},
        RPCExamples{HelpCliCommand("ipfsfindproviders", kExampleCid) + HelpCliCommand("ipfsfindproviders", std::string{kExampleCid} + " 10") +
                    HelpCurlCommand("ipfsfindproviders", std::string{kExampleCid} + ", 10")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const IPFSApiEndpoint& endpoint{EnsureIPFSApiEndpoint()};
            const std::string& cid{CidParam(request)};
            // No bound of our own: zero and negative counts reach the daemon as given.
            const bool given{request.params.Size() >= 2 && !request.params[1].IsNull()};
            // The fallback applies to a missing or null argument; a number that was given replaces
            // it, even 0.
            const int32_t count{given ? request.params[1].GetInt<int32_t>() : kDefaultProviderCount};
            const IPFSApiResult reply{IPFSFindProviders(endpoint, cid, count)};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("ok", reply.ok);
            result.AppendKeyValue("cid", cid);
            UniValue providers{UniValue::VARR};
            std::optional<std::string> error;
            if (reply.ok) {
                // The count that follows is the number of distinct peers, not of messages: a
                // stream naming A, B and A again lists two. It can therefore be lower than the
                // number of answers the daemon sent.
                for (const std::string& id : ReadProviderIDs(reply.body)) providers.PushBack(id);
            } else {
                error = reply.error;
            }
            AppendListing(result, error, "providers", std::move(providers));
            return result;
        },
    };
}

// Reads the pin tracker's list and sends nothing to the daemon, so it needs no endpoint and works
// on a node without -ipfsapi.
RPCMethod listipfspending()
{
    return RPCMethod{
        "listipfspending",
        "List encrypted IPFS commitments seen on-chain whose pad has not yet\n"
        "been imported locally. Each entry is auto-pinned when its pad arrives\n"
        "via importipfspad. Also lists public (zlt1) commitments whose pin the\n"
        "IPFS daemon did not take; the catch-up retries them until they pin.",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "pad_id", "Pad identifier (hex)"},
                           {RPCResult::Type::STR, "encrypted_cid", "Ciphertext (hex); for zlt1 the CID bytes in the clear"},
                           {RPCResult::Type::STR, "source_kind", "zlt1, zlt2 or zlt3"},
                           {RPCResult::Type::STR, "source_txid", "Anchor txid (zlt1, zlt2) or carrying txid (zlt3)"},
                           {RPCResult::Type::NUM, "first_seen_height", "Block height where the commit was first observed"},
                           {RPCResult::Type::NUM, "first_seen_at", "Unix timestamp when the commit was first observed"},
                       }},
                  }},
        NoArgumentExamples("listipfspending"),
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            const CIPFSPinTracker* tracker{GetIPFSPinTracker()};
            // Without a tracker there is no list to report, and an empty array would wrongly say
            // that nothing is pending, so the call fails instead.
            if (tracker == nullptr) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "IPFS pin tracker not initialised");
            UniValue result{UniValue::VARR};
            // Entries appear in the order ListPending gives them; nothing is sorted or filtered
            // here. With nothing pending the answer is an empty array.
            for (const CIPFSPendingPin& pin : tracker->ListPending()) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendKeyValue("pad_id", otp::PadIDToHex(pin.pad_id));
                // The raw bytes as hex, two digits per byte, for each source kind. For zlt1 these
                // are the bytes of the CID itself, so the value is not the usual CID text and
                // would have to be converted before use in the commands above.
                entry.AppendKeyValue("encrypted_cid", HexEncode(pin.encrypted_cid));
                entry.AppendKeyValue("source_kind", std::string{PendingPinSourceName(pin.source_kind)});
                entry.AppendKeyValue("source_txid", pin.source_txid.ToHex());
                entry.AppendKeyValue("first_seen_height", pin.first_seen_height);
                entry.AppendKeyValue("first_seen_at", pin.first_seen_at);
                result.PushBack(std::move(entry));
            }
            return result;
        },
    };
}
