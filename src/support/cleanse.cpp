#include <support/cleanse.h>

#include <string.h>

void WipeMemory(void* ptr, size_t len)
{
    // explicit_bzero is guaranteed not to be elided, unlike memset on memory about to die.
    if (len > 0) explicit_bzero(ptr, len);
}
