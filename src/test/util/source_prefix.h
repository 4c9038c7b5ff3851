// What source positions (__FILE__, std::source_location) begin with in this build. The build maps
// the source folder to "./"; GCC keeps that, clang drops the leading "./" as it tidies the path.
// Test-only; header only.
#ifndef ZELTAR_TEST_UTIL_SOURCE_PREFIX_H
#define ZELTAR_TEST_UTIL_SOURCE_PREFIX_H

#include <string>

#if defined(__clang__)
inline const std::string SOURCE_PREFIX{};
/** The prefix as a regular expression. */
inline const std::string SOURCE_PREFIX_PATTERN{};
#else
inline const std::string SOURCE_PREFIX{"./"};
inline const std::string SOURCE_PREFIX_PATTERN{"\\./"};
#endif

#endif // ZELTAR_TEST_UTIL_SOURCE_PREFIX_H
