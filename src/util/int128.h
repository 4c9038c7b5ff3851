// Signed and unsigned 128-bit integers for exact products of 64-bit fees and 32-bit sizes.
// GCC's built-in type behind one name so that -pedantic stays quiet elsewhere. Plain values.
#ifndef ZELTAR_UTIL_INT128_H
#define ZELTAR_UTIL_INT128_H

__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

#endif // ZELTAR_UTIL_INT128_H
