// abandontransaction, which gives up a stuck wallet transaction, and rescanblockchain and
// abortrescan, which run and stop a scan of the active chain for wallet transactions.
#include <wallet/rpc/transactions.h>

#include <interfaces/chain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <uint256.h>
#include <univalue.h>
#include <util/check.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wallet {

using interfaces::FoundBlock;

RPCMethod abandontransaction()
{
    return RPCMethod{
        "abandontransaction",
        "Mark in-wallet transaction <txid> as abandoned\n"
        "This will mark this transaction and all its in-wallet descendants as abandoned which will allow\n"
        "for their inputs to be respent.  It can be used to replace \"stuck\" or evicted transactions.\n"
        "It only works on transactions which are not included in a block and are not currently in the mempool.\n"
        "It has no effect on transactions which are already abandoned.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{
            HelpCliCommand("abandontransaction", "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"") +
            HelpCurlCommand("abandontransaction", "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;
            wallet->WaitForChainSync();
            std::lock_guard lock{wallet->cs_wallet};
            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            if (!wallet->mapWallet.contains(txid)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            }
            if (!wallet->AbandonTransaction(txid)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not eligible for abandonment");
            }
            return UniValue::VNULL;
        },
    };
}

RPCMethod rescanblockchain()
{
    return RPCMethod{
        "rescanblockchain",
        "Rescan the local blockchain for wallet related transactions.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n"
        "The rescan is significantly faster if block filters are available\n"
        "(using startup option \"-blockfilterindex=1\").\n",
        {
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "block height where the rescan should start"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "the last block height that should be scanned. If none is provided it will rescan up to the tip at return time of this call."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "start_height", "The block height where the rescan started (the requested height or 0)"},
                      {RPCResult::Type::NUM, "stop_height", "The height of the last rescanned block. May be null in rare cases if there was a reorg and the call didn't scan any blocks because they were already scanned in the background."},
                  }},
        RPCExamples{HelpCliCommand("rescanblockchain", "100000 120000") + HelpCurlCommand("rescanblockchain", "100000, 120000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            if (!pwallet) return UniValue::VNULL;
            pwallet->WaitForChainSync();

            WalletRescanReserver reserver{*pwallet};
            if (!reserver.TryReserve(/*with_passphrase=*/true)) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }

            // Held through the scan, so the wallet cannot be locked before it ends.
            std::lock_guard passphrase_lock{pwallet->m_passphrase_mutex};
            int start_height{0};
            std::optional<int> stop_height;
            uint256 start_block;
            {
                std::unique_lock wallet_lock{pwallet->cs_wallet};
                EnsureWalletIsUnlockedForRPC(*pwallet);
                const int tip_height{pwallet->LastBlockHeight()};
                if (!request.params[0].IsNull()) {
                    start_height = request.params[0].GetInt<int>();
                    if (start_height < 0 || start_height > tip_height) {
                        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid start_height");
                    }
                }
                if (!request.params[1].IsNull()) {
                    stop_height = request.params[1].GetInt<int>();
                    if (*stop_height < 0 || *stop_height > tip_height) {
                        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid stop_height");
                    }
                    if (*stop_height < start_height) {
                        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "stop_height must be greater than start_height");
                    }
                }
                interfaces::Chain& chain{pwallet->chain()};
                if (!chain.blocksAvailable(pwallet->GetLastBlockHash(), start_height, stop_height)) {
                    if (chain.anyBlocksPruned() && chain.pruneHeight() && *chain.pruneHeight() >= start_height) {
                        throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.");
                    }
                    if (chain.firstUsableChainstateFlag()) {
                        throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background sync. Check logs or getchainstates RPC for assumeutxo background sync progress and try again later.");
                    }
                    throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Failed to rescan unavailable blocks, potentially caused by data corruption. If the issue persists you may want to reindex (see -reindex option).");
                }
                CHECK_NONFATAL(pwallet->chain().findAncestorByHeight(pwallet->GetLastBlockHash(), start_height, FoundBlock().hash(start_block)));
            }

            const CWallet::ScanResult result{
                pwallet->ScanForWalletTransactions(start_block, start_height, stop_height, reserver, /*update=*/true, /*save_progress=*/false)};
            switch (result.outcome) {
            case CWallet::ScanResult::COMPLETE: break;
            case CWallet::ScanResult::FAILED:
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Rescan failed. Potentially corrupted data files.");
            case CWallet::ScanResult::ABORTED:
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Rescan aborted.");
            }
            UniValue response{UniValue::VOBJ};
            response.AppendKeyValue("start_height", start_height);
            response.AppendKeyValue("stop_height", result.scanned_height ? UniValue{*result.scanned_height} : UniValue{UniValue::VNULL});
            return response;
        },
    };
}

RPCMethod abortrescan()
{
    return RPCMethod{
        "abortrescan",
        "Stops current wallet rescan triggered by an RPC call, e.g. by a rescanblockchain call.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n",
        {},
        RPCResult{RPCResult::Type::BOOL, "", "Whether the abort was successful"},
        RPCExamples{
            HelpCliCommand("rescanblockchain", "") + HelpCliCommand("abortrescan", "") +
            "\nAs a JSON-RPC call\n" + HelpCurlCommand("abortrescan", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;
            if (!wallet->m_scanning.load() || wallet->m_abort_rescan.load()) return false;
            wallet->m_abort_rescan.store(true);
            return true;
        },
    };
}

} // namespace wallet
