// Pattern checks of texts for the tests: POSIX extended regular expressions (with glibc's \w, \s
// and their kin; no \d), matched by the C library. libstdc++'s std::regex is not used: under
// AddressSanitizer GCC reports its internals as maybe uninitialized wherever it is instantiated.
// Stateless; any thread.
#ifndef ZELTAR_TEST_UTIL_TEXT_PATTERN_H
#define ZELTAR_TEST_UTIL_TEXT_PATTERN_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

/** The whole text matches pattern. */
bool MatchesWhole(std::string_view text, const std::string& pattern);
/** Some part of text matches pattern. */
bool ContainsMatch(std::string_view text, const std::string& pattern);
/** For a whole match, the text of each of the pattern's groups, the first at index 1 (index 0 is the text). */
std::optional<std::vector<std::string>> WholeMatchGroups(std::string_view text, const std::string& pattern);

} // namespace test

#endif // ZELTAR_TEST_UTIL_TEXT_PATTERN_H
