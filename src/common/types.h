// Result codes shared by PSBT signing, the external signer and transaction broadcast, kept
// apart so that callers and the message texts need no more than these enumerations.
// Plain values; no state.
#ifndef ZELTAR_COMMON_TYPES_H
#define ZELTAR_COMMON_TYPES_H

#include <cstdint>

namespace common {

/** The outcome of signing or filling a PSBT; OK is the success value. */
enum class PSBTError : int32_t {
    MISSING_INPUTS = 0,
    SIGHASH_MISMATCH = 1,
    EXTERNAL_SIGNER_NOT_FOUND = 2,
    EXTERNAL_SIGNER_FAILED = 3,
    UNSUPPORTED = 4,
    INCOMPLETE = 5,
    OK = 6,
};

} // namespace common

/** The outcome of submitting a transaction; OK is the success value. */
enum class TransactionError : int32_t {
    OK = 0,
    MISSING_INPUTS = 1,
    ALREADY_IN_UTXO_SET = 2,
    MEMPOOL_REJECTED = 3,
    MEMPOOL_ERROR = 4,
    MAX_FEE_EXCEEDED = 5,
    MAX_BURN_EXCEEDED = 6,
    INVALID_PACKAGE = 7,
    PARENT_IN_MEMPOOL = 8,
};

#endif // ZELTAR_COMMON_TYPES_H
