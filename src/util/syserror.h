// TEMPORARY stand-in until the real system error texts land on main; removed before merging them.
#ifndef ZELTAR_UTIL_SYSERROR_H
#define ZELTAR_UTIL_SYSERROR_H

#include <string.h>

#include <string>

inline std::string FormatSystemError(int err)
{
    const char* text{strerrordesc_np(err)};
    if (text == nullptr) return "Unknown error (" + std::to_string(err) + ")";
    return std::string{text} + " (" + std::to_string(err) + ")";
}

#endif // ZELTAR_UTIL_SYSERROR_H
