// The context-free transaction check: is a transaction well formed, judged without the chain, the
// coins or signatures. Run on every transaction of a block and on every offer to the mempool.
// A pure function; any thread.
#ifndef ZELTAR_CONSENSUS_TX_CHECK_H
#define ZELTAR_CONSENSUS_TX_CHECK_H

class CTransaction;
class TxValidationState;

/**
 * True when every rule holds (state untouched); otherwise marks state invalid with TX_CONSENSUS and
 * the reject reason of the first rule broken, and returns false.
 */
bool CheckTransactionSanity(const CTransaction& tx, TxValidationState& state);

#endif // ZELTAR_CONSENSUS_TX_CHECK_H
