// TEMPORARY stand-in until the real memory wipe lands on main; removed before merging it.
#ifndef ZELTAR_SUPPORT_CLEANSE_H
#define ZELTAR_SUPPORT_CLEANSE_H

#include <cstddef>
#include <string.h>

inline void WipeMemory(void* ptr, std::size_t len)
{
    explicit_bzero(ptr, len);
}

#endif // ZELTAR_SUPPORT_CLEANSE_H
