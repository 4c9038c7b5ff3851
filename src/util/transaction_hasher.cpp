/*
 * Seeds each hasher's SipHash state at construction: fresh random keys, or fixed ones for a
 * deterministic outpoint hasher.
 */
#include <util/transaction_hasher.h>

SaltedTxidHasher::SaltedTxidHasher() : m_state{SipHashState::FromRandomKeys()} {}

SaltedWtxidHasher::SaltedWtxidHasher() : m_state{SipHashState::FromRandomKeys()} {}

SaltedOutpointHasher::SaltedOutpointHasher(bool deterministic)
    : m_state{deterministic ? DETERMINISTIC_STATE : SipHashState::FromRandomKeys()}
{
}
