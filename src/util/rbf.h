// The opt-in replacement signal: whether a transaction asks to be replaceable in the mempool through
// the sequence numbers of its inputs. Read by the replacement policy and the raw-transaction builder.
// Pure function; any thread.
#ifndef ZELTAR_UTIL_RBF_H
#define ZELTAR_UTIL_RBF_H

#include <cstdint>

class CTransaction;

/** The highest input sequence number that still signals replaceability. */
inline constexpr uint32_t MAX_OPT_IN_REPLACEMENT_SEQUENCE{0xfffffffd};

/** True when any input's sequence is at most MAX_OPT_IN_REPLACEMENT_SEQUENCE; false without inputs. */
bool SignalsOptInReplacement(const CTransaction& tx);

#endif // ZELTAR_UTIL_RBF_H
