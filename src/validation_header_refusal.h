// Test seam of header acceptance: makes ProcessNewBlockHeaders refuse a header without a verdict,
// as validation may when it cannot judge a header now, so callers' handling of that case can be
// tested. Empty in the node; a test sets and clears it while no other thread processes headers.
#ifndef ZELTAR_VALIDATION_HEADER_REFUSAL_H
#define ZELTAR_VALIDATION_HEADER_REFUSAL_H

#include <functional>

class CBlockHeader;

/** A header for which it returns true is refused before it is judged, the state left valid. */
extern std::function<bool(const CBlockHeader&)> g_refuse_header_for_testing;

#endif // ZELTAR_VALIDATION_HEADER_REFUSAL_H
