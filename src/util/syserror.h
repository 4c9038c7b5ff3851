// Texts for the C library's error numbers, embedded in file, lock, socket and start-up messages.
// Thread-safe: no shared state.
#ifndef ZELTAR_UTIL_SYSERROR_H
#define ZELTAR_UTIL_SYSERROR_H

#include <string>

/** "<library text> (<err>)", or "Unknown error (<err>)" when the library has no text for err. */
std::string FormatSystemError(int err);

#endif // ZELTAR_UTIL_SYSERROR_H
