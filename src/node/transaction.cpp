/*
 * Finds a transaction by txid and submits a local one. LookupTransaction tries its sources from
 * cheapest to dearest and returns at the first match. BroadcastTransaction works in two phases:
 * under cs_main it checks the coins, the pool, the unpaid parents and the fee, and submits if the
 * method calls for it; after releasing the lock it optionally waits for the event queue and then
 * hands over to the peer manager. A refusal in the first phase returns before any peer is
 * involved.
 */
#include <node/transaction.h>

#include <coins.h>
#include <consensus/validation.h>
#include <index/txindex.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>
#include <validation_mempool_accept.h>
#include <validationinterface.h>

#include <mutex>

namespace node {
namespace {

TransactionError HandleMempoolRejection(const TxValidationState& state, std::string& err_string)
{
    err_string = state.ToString();
    // A state that is not invalid although acceptance failed means the transaction was not judged
    // at all, hence the separate MEMPOOL_ERROR.
    if (state.IsInvalid()) {
        return state.GetResult() == TxValidationResult::TX_INPUTS_MISSING ? TransactionError::MISSING_INPUTS
                                                                            : TransactionError::MEMPOOL_REJECTED;
    }
    return TransactionError::MEMPOOL_ERROR;
}

bool Accepted(const MempoolAcceptResult& result)
{
    return result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED;
}

} // namespace

CTransactionRef LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& hash,
                                  const BlockManager& blockman, uint256& hash_block)
{
    if (mempool && !block_index) {
        // hash_block is left untouched on a pool hit, so a caller should initialise it to
        // recognise an unconfirmed result.
        if (CTransactionRef tx{mempool->get(hash)}) return tx;
    }
    if (g_transaction_index) {
        // Lets the index catch up first; otherwise a transaction from a block connected moments
        // ago could be missed.
        g_transaction_index->BlockUntilSyncedToCurrentChain();
        uint256 found_block;
        CTransactionRef tx;
        // A hit in another block than the one asked for is not an answer for that block.
        if (g_transaction_index->FindTx(hash, found_block, tx) && (!block_index || block_index->GetBlockHash() == found_block)) {
            hash_block = found_block;
            return tx;
        }
    }
    if (block_index) {
        CBlock block;
        if (blockman.ReadBlock(block, *block_index)) {
            for (const CTransactionRef& tx : block.vtx) {
                if (tx->GetHash() == hash) {
                    hash_block = block_index->GetBlockHash();
                    return tx;
                }
            }
        }
    }
    return nullptr;
}

TransactionError BroadcastTransaction(NodeContext& node, CTransactionRef tx, std::string& err_string, const CAmount& max_tx_fee,
                                      TxBroadcast method, bool wait_callback, const std::set<Txid>& unpaid_parents)
{
    Assert(node.chainman);
    Assert(node.mempool);
    if (method == TxBroadcast::PRIVATE_BROADCAST) Assert(node.peerman);

    const Txid txid{tx->GetHash()};
    Wtxid wtxid{tx->GetWitnessHash()};
    {
        // Held from the coins check through the submission, so no block can connect in between.
        std::lock_guard lock{cs_main};
        const CCoinsViewCache& view{node.chainman->ActiveChainstate().CoinsTip()};
        for (uint32_t index{0}; index < tx->vout.size(); ++index) {
            // One unspent output proves the transaction is confirmed. If all its outputs have been
            // spent, this loop finds nothing and the decision falls to the later checks.
            if (view.HaveCoin(COutPoint{txid, index})) return TransactionError::ALREADY_IN_UTXO_SET;
        }
        if (const CTransactionRef pooled{node.mempool->get(txid)}) {
            // Announce the pool's copy: its witness may differ from the one given.
            wtxid = pooled->GetWitnessHash();
            // Nothing is submitted on this path, so there is no acceptance event to wait for. The
            // parent and fee checks are skipped too.
            wait_callback = false;
        } else {
            // Every addition to the pool, a disconnected block's transactions too, holds cs_main:
            // the answer stands until tx is in.
            for (const Txid& parent : unpaid_parents) {
                if (!node.mempool->exists(parent)) continue;
                err_string = std::string{UNPAID_PARENT_REASON} + ", " + parent.ToString();
                return TransactionError::PARENT_IN_MEMPOOL;
            }
            // The dry run learns the fee before anything enters the pool, and for a private
            // broadcast it is the only acceptance check. Without a cap, the other methods go
            // straight to submission.
            if (method == TxBroadcast::PRIVATE_BROADCAST || max_tx_fee > 0) {
                const MempoolAcceptResult test{node.chainman->ProcessTransaction(tx, /*test_accept=*/true)};
                if (!Accepted(test)) return HandleMempoolRejection(test.m_validation_state, err_string);
                // A fee equal to the cap passes: with a cap of 1000, a fee of 1000 goes on and
                // 1001 is refused.
                if (max_tx_fee > 0 && max_tx_fee < test.m_base_fee.value_or(0)) return TransactionError::MAX_FEE_EXCEEDED;
            }
            if (method != TxBroadcast::PRIVATE_BROADCAST) {
                const MempoolAcceptResult result{node.chainman->ProcessTransaction(tx)};
                if (!Accepted(result)) return HandleMempoolRejection(result.m_validation_state, err_string);
                // Recorded only after acceptance and under the same lock, so the pool is sure to
                // hold the txid at this point.
                if (method == TxBroadcast::MEMPOOL_AND_RELAY) node.mempool->RecordUnbroadcast(txid);
            }
        }
    }

    // Must stay outside the cs_main scope: a queued callback that needs that lock could never
    // finish while this thread held it and waited.
    if (wait_callback && node.validation_signals) node.validation_signals->SyncWithValidationInterfaceQueue();

    switch (method) {
    case TxBroadcast::MEMPOOL_AND_RELAY:
        // Also reached when the pool already held the transaction, so submitting it again
        // announces it again.
        if (node.peerman) node.peerman->RelayTransaction(txid, wtxid);
        break;
    case TxBroadcast::MEMPOOL_ONLY:
        break;
    case TxBroadcast::PRIVATE_BROADCAST:
        // Needs no null test, because the Assert at the top covers this method.
        node.peerman->InitiateTxBroadcastPrivate(tx);
        break;
    }
    return TransactionError::OK;
}

} // namespace node
