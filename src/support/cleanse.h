// Zeroing of memory that held secrets (keys, seeds, hash states), done so the compiler
// cannot drop it as a dead store. Used before secret storage is released or goes out of scope.
// Touches only the caller's memory; safe from any thread.
#ifndef ZELTAR_SUPPORT_CLEANSE_H
#define ZELTAR_SUPPORT_CLEANSE_H

#include <cstddef>

/** Sets len bytes at ptr to zero; len 0 writes nothing. */
void WipeMemory(void* ptr, size_t len);

#endif // ZELTAR_SUPPORT_CLEANSE_H
