#include <util/syserror.h>

#include <cstring>

std::string FormatSystemError(int err)
{
    // strerrordesc_np is thread-safe and returns null for an unknown number, unlike strerror,
    // whose "Unknown error" wording is the library's own.
    const char* text{strerrordesc_np(err)};
    if (text == nullptr) return "Unknown error (" + std::to_string(err) + ")";
    return std::string{text} + " (" + std::to_string(err) + ")";
}
