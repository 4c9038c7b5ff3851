// zeltar-cli -getinfo: one batch of getnetworkinfo, getblockchaininfo, getwalletinfo and getbalances
// assembled into one result object, the balances of every loaded wallet, and the text report.
// The answers are not one atomic view of the node. Main thread only, like the rest of the client.
#ifndef ZELTAR_CLI_GETINFO_H
#define ZELTAR_CLI_GETINFO_H

#include <cli/request_handler.h>

#include <univalue.h>

#include <string>
#include <vector>

class GetinfoRequestHandler : public BaseRequestHandler
{
public:
    // Each id is its request's "id" in the batch and, once the reply is ordered, its answer's index.
    const int ID_NETWORKINFO{0};
    const int ID_BLOCKCHAININFO{1};
    const int ID_WALLETINFO{2};
    const int ID_BALANCES{3};

    /** Four requests with null params; throws when arguments follow -getinfo. */
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    /** The failing network or chain answer unchanged, else a reply whose result is the summary object. */
    UniValue HandleReply(const UniValue& batch_reply) override;
};

/** Adds "balances", one member per wallet, when two or more wallets are loaded; one call per wallet. */
void CollectWalletBalances(UniValue& result);

/**
 * Replaces the summary object by a string holding the text report, without a final line break.
 * Reads -color here, so a wrong value is only noticed once there is a report to colour.
 */
void FormatGetinfoText(UniValue& result);

#endif // ZELTAR_CLI_GETINFO_H
