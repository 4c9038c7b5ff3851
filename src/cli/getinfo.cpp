/*
 * Builds the node summary from a batch of four requests and renders it as a text report.
 * BuildRequest tags each request with an id, and HandleReply uses the same ids as indexes into the
 * ordered answers to merge them into one object. CommandLineRPC then lets CollectWalletBalances
 * add per-wallet figures to that object, and last calls FormatGetinfoText, which overwrites it
 * with a string. Optional parts travel as absent or null members: the formatter decides by testing
 * for null whether to print a wallet or balance section.
 */
#include <cli/getinfo.h>

#include <cli/rpc_call.h>
#include <common/args.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/string.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include <unistd.h>

namespace {

constexpr int REPLY_ID{1};
constexpr const char* CURRENCY_UNIT{"ZLT"};
constexpr const char* PROGRESS_DONE{"\xE2\x96\x92"};    // U+2592 MEDIUM SHADE
constexpr const char* PROGRESS_TO_DO{"\xE2\x96\x91"};   // U+2591 LIGHT SHADE
// The narrowest balance column; a longer balance widens it for the whole list.
constexpr size_t MIN_BALANCE_WIDTH{10};

// A default-constructed set holds empty strings, which means no colour. The values in ChooseColors
// are given by position, so they must follow the order of these members.
struct GetinfoColors {
    std::string reset;
    std::string green;
    std::string blue;
    std::string yellow;
    std::string magenta;
    std::string cyan;
};

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// Escape sequences are returned for "always", or for "auto" when standard output is a terminal, so
// redirected output stays plain by default. Any other text than the three known settings throws,
// and CommandLineRPC reports it as an error.
GetinfoColors ChooseColors()
{
    const std::string setting{globalArgs.GetOptionStringOr("-color", "auto")};
    bool colour;
    if (setting == "always") {
        colour = true;
    } else if (setting == "auto") {
        colour = StdoutIsTerminal();
    } else if (setting == "never") {
        colour = false;
    } else {
        throw std::runtime_error("Invalid value for -color option. Valid values: always, auto, never.");
    }
    // Empty strings let the report use the same format strings with and without colour.
    if (!colour) return {};
    return {"\x1B[0m", "\x1B[32m", "\x1B[34m", "\x1B[33m", "\x1B[35m", "\x1B[36m"};
}

// Returns the bar with its own trailing space, so the caller needs no separator. From 0.99 on
// there is no bar, and a negative progress gives a lone space.
std::string ProgressBar(double progress)
{
    if (progress >= 0.99) return "";
    if (progress < 0) return " ";
    std::string bar;
    // Two separate comparisons in double precision: 0.98 gives twenty done units and one to do.
    for (int i{0}; i < progress / 0.05; ++i) bar += PROGRESS_DONE;
    // Each loop rounds its share up, so the bar may be 20 or 21 units long: 0.42 gives 9 done (8.4
    // rounded up) and 12 to do (11.6 rounded up).
    for (int i{0}; i < (1 - progress) / 0.05; ++i) bar += PROGRESS_TO_DO;
    return bar + " ";
}

/** "P (ipv4, ipv6), Q (onion)": each proxy in order of first use with the networks it carries. */
std::string ProxyList(const UniValue& networks)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> proxies;
    for (const UniValue& network : networks.GetValues()) {
        const std::string& proxy{network["proxy"].GetValStr()};
        if (proxy.empty()) continue;
        auto entry{std::find_if(proxies.begin(), proxies.end(), [&](const auto& known) { return known.first == proxy; })};
        // insert may move the vector's storage, so the iterator it returns replaces the old one
        // before the name is added. A linear search keeps the order of first use, which a sorted
        // map would lose.
        if (entry == proxies.end()) entry = proxies.insert(proxies.end(), {proxy, {}});
        entry->second.push_back(network["name"].GetValStr());
    }
    if (proxies.empty()) return "n/a";
    std::vector<std::string> texts;
    for (const auto& [proxy, names] : proxies) texts.push_back(tinyformat::FormatToString("%s (%s)", proxy, util::Join(names, ", ")));
    return util::Join(texts, ", ");
}

// Shows an unnamed wallet as a pair of quotes, so that its line does not look as if the name were
// missing.
std::string WalletNameText(const std::string& name) { return name.empty() ? "\"\"" : name; }

} // namespace

// The method name is ignored, since the four methods are fixed. Each id must stay equal to the
// index HandleReply uses, so a new request needs a new id and a larger minimum size there.
UniValue GetinfoRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    if (!args.empty()) throw std::runtime_error("-getinfo takes no arguments");
    UniValue batch{UniValue::VARR};
    batch.PushBack(MakeJSONRPCRequestObject("getnetworkinfo", UniValue{}, UniValue{ID_NETWORKINFO}));
    batch.PushBack(MakeJSONRPCRequestObject("getblockchaininfo", UniValue{}, UniValue{ID_BLOCKCHAININFO}));
    batch.PushBack(MakeJSONRPCRequestObject("getwalletinfo", UniValue{}, UniValue{ID_WALLETINFO}));
    batch.PushBack(MakeJSONRPCRequestObject("getbalances", UniValue{}, UniValue{ID_BALANCES}));
    return batch;
}

UniValue GetinfoRequestHandler::HandleReply(const UniValue& batch_reply)
{
    std::vector<UniValue> answers{OrderBatchReplies(batch_reply)};
    // A short batch: a missing answer reads as one without result or error, never past the end.
    if (answers.size() < 4) answers.resize(4);
    const UniValue& network_answer{answers[ID_NETWORKINFO]};
    const UniValue& chain_answer{answers[ID_BLOCKCHAININFO]};
    // Without network and chain data there is no summary, so either error ends the work; when both
    // fail, the network one is returned. Wallet errors are not looked at, because a node may run
    // without a wallet.
    if (!network_answer["error"].IsNull()) return network_answer;
    if (!chain_answer["error"].IsNull()) return chain_answer;

    const UniValue& network{network_answer["result"]};
    const UniValue& chain{chain_answer["result"]};
    const UniValue& wallet{answers[ID_WALLETINFO]["result"]};
    const UniValue& balances{answers[ID_BALANCES]["result"]};

    UniValue result{UniValue::VOBJ};
    result.SetKeyValue("version", network["version"]);
    result.SetKeyValue("blocks", chain["blocks"]);
    result.SetKeyValue("headers", chain["headers"]);
    result.SetKeyValue("verificationprogress", chain["verificationprogress"]);
    result.SetKeyValue("timeoffset", network["timeoffset"]);
    UniValue connections{UniValue::VOBJ};
    connections.SetKeyValue("in", network["connections_in"]);
    connections.SetKeyValue("out", network["connections_out"]);
    connections.SetKeyValue("total", network["connections"]);
    result.SetKeyValue("connections", std::move(connections));
    result.SetKeyValue("networks", network["networks"]);
    result.SetKeyValue("difficulty", chain["difficulty"]);
    result.SetKeyValue("chain", chain["chain"]);
    // A failing wallet request has a null result: its members are left out, not an error.
    if (!wallet.IsNull()) {
        // Marks that wallet data exists. The formatter tests this member for null, not for its
        // value.
        result.SetKeyValue("has_wallet", true);
        result.SetKeyValue("keypoolsize", wallet["keypoolsize"]);
        result.SetKeyValue("walletname", wallet["walletname"]);
        if (!wallet["unlocked_until"].IsNull()) result.SetKeyValue("unlocked_until", wallet["unlocked_until"]);
    }
    // Depends on the getbalances answer alone, so a balance can appear without the wallet section
    // and the other way round.
    if (!balances.IsNull()) result.SetKeyValue("balance", balances["mine"]["trusted"]);
    result.SetKeyValue("relayfee", network["relayfee"]);
    result.SetKeyValue("warnings", network["warnings"]);
    return MakeJSONRPCReply(std::move(result), UniValue{}, UniValue{REPLY_ID}, JSONRPCDialect::V2);
}

// Asks for the wallet list first and then queries the wallets one after another. If the list fails
// or names fewer than two wallets, the object stays unchanged and the report simply has no such
// section.
void CollectWalletBalances(UniValue& result)
{
    DefaultRequestHandler handler;
    const UniValue listing{ExecuteRpcCall(handler, "listwallets", {}, std::nullopt)};
    if (!listing["error"].IsNull()) return;
    const UniValue& wallets{listing["result"]};
    if (wallets.Size() < 2) return;
    UniValue balances{UniValue::VOBJ};
    for (const UniValue& wallet : wallets.GetValues()) {
        const std::string& name{wallet.GetStr()};
        // The name is passed as the wallet to address, overriding the absent selection used for
        // listwallets. A reply without a balance stores null under that name, so the wallet still
        // gets its line.
        const UniValue reply{ExecuteRpcCall(handler, "getbalances", {}, name)};
        balances.SetKeyValue(name, reply["result"]["mine"]["trusted"]);
    }
    result.SetKeyValue("balances", std::move(balances));
}

void FormatGetinfoText(UniValue& result)
{
    // An object that carries an error member is left as it is, and ResultText then writes it as
    // JSON.
    if (!result["error"].IsNull()) return;
    const GetinfoColors colors{ChooseColors()};
    // This is the one figure needed as a number, for the bar and the percentage; a missing or
    // non-numeric value throws. The others are copied as the text the server sent, so amounts are
    // not rounded through a double.
    const double progress{result["verificationprogress"].GetReal()};

    std::string text;
    text += tinyformat::FormatToString("%sChain: %s%s\n", colors.blue, result["chain"].GetValStr(), colors.reset);
    text += tinyformat::FormatToString("Blocks: %s\n", result["blocks"].GetValStr());
    text += tinyformat::FormatToString("Headers: %s\n", result["headers"].GetValStr());
    // The fraction is shown as a percentage with four decimals: 0.42 prints as 42.0000%.
    text += tinyformat::FormatToString("Verification progress: %s%.4f%%\n", ProgressBar(progress), progress * 100);
    text += tinyformat::FormatToString("Difficulty: %s\n\n", result["difficulty"].GetValStr());

    const UniValue& connections{result["connections"]};
    text += tinyformat::FormatToString("%sNetwork: in %s, out %s, total %s%s\n", colors.green, connections["in"].GetValStr(),
                                       connections["out"].GetValStr(), connections["total"].GetValStr(), colors.reset);
    text += tinyformat::FormatToString("Version: %s\n", result["version"].GetValStr());
    text += tinyformat::FormatToString("Time offset (s): %s\n", result["timeoffset"].GetValStr());
    text += tinyformat::FormatToString("Proxies: %s\n", ProxyList(result["networks"]));
    text += tinyformat::FormatToString("Min tx relay fee rate (%s/kvB): %s\n\n", CURRENCY_UNIT, result["relayfee"].GetValStr());

    if (!result["has_wallet"].IsNull()) {
        text += tinyformat::FormatToString("%sWallet: %s%s\n", colors.magenta, WalletNameText(result["walletname"].GetValStr()), colors.reset);
        text += tinyformat::FormatToString("Keypool size: %s\n", result["keypoolsize"].GetValStr());
        if (!result["unlocked_until"].IsNull()) {
            text += tinyformat::FormatToString("Unlocked until: %s\n", result["unlocked_until"].GetValStr());
        }
    }
    if (!result["balance"].IsNull()) {
        text += tinyformat::FormatToString("%sBalance:%s %s\n\n", colors.cyan, colors.reset, result["balance"].GetValStr());
    }
    const UniValue& balances{result["balances"]};
    if (!balances.IsNull()) {
        text += tinyformat::FormatToString("%sBalances%s\n", colors.cyan, colors.reset);
        size_t width{MIN_BALANCE_WIDTH};
        // A first pass finds the widest text so that the balances align on the right: with
        // "12345.00000000" in the list the column is 14 wide instead of 10.
        for (const UniValue& balance : balances.GetValues()) width = std::max(width, balance.GetValStr().size());
        for (size_t i{0}; i < balances.Size(); ++i) {
            // Values and keys of an object are parallel lists, so one index gives a balance and
            // its wallet.
            text += tinyformat::FormatToString("%*s %s\n", width, balances[i].GetValStr(), WalletNameText(balances.GetKeys()[i]));
        }
        text += "\n";
    }
    const std::string& warnings{result["warnings"].GetValStr()};
    text += tinyformat::FormatToString("%sWarnings:%s %s", colors.yellow, colors.reset, warnings.empty() ? "(none)" : warnings);
    // Must stay last: connections, balances and warnings are references into the object that this
    // assignment destroys. No line break ends the text because PrintOutput adds one.
    result = UniValue{std::move(text)};
}
