/*
 * Raises the exception when an Expected holding an error is read.
 */
#include <util/expected.h>

namespace util {

// Must not return: value() goes straight on to std::get<0>.
void ThrowBadExpectedAccess() { throw BadExpectedAccess{}; }

} // namespace util
