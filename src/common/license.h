// The copyright and licence text that the programs print with -version.
// Reads the translation hook, which is set before other threads run; otherwise stateless.
#ifndef ZELTAR_COMMON_LICENSE_H
#define ZELTAR_COMMON_LICENSE_H

#include <string>

/** The prefix and the translated holder line; a translation that drops the product's name adds the fixed line after the prefix. */
std::string BuildHolderLines(const std::string& prefix);
/** Copyright, contribution, source, notice and licence lines, translated where a hook is installed. */
std::string BuildLicenseInfo();

#endif // ZELTAR_COMMON_LICENSE_H
