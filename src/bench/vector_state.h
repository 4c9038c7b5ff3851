// Undoing what outside vector code leaves behind between benchmark rows: OpenSSL's routines return
// with the upper halves of the AVX registers dirty, which slows every SSE row after them in the
// process. Called by the OpenSSL yardstick rows when they finish; stateless, any thread.
#ifndef ZELTAR_BENCH_VECTOR_STATE_H
#define ZELTAR_BENCH_VECTOR_STATE_H

/** Clears the upper halves of the vector registers on processors with AVX; nothing elsewhere. */
void ClearUpperVectorState();

#endif // ZELTAR_BENCH_VECTOR_STATE_H
