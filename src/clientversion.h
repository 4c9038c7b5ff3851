// The node's version: the client version number, the full version text shown by the programs and
// the user agent announced to peers.
// Thread-safe: the texts are constants or built from the arguments alone.
#ifndef ZELTAR_CLIENTVERSION_H
#define ZELTAR_CLIENTVERSION_H

#include <zeltar-build-config.h>

#include <string>
#include <vector>

/** 10000 * major + 100 * minor + build: 302 for version 0.3.2. */
inline constexpr int CLIENT_VERSION{10000 * CLIENT_VERSION_MAJOR + 100 * CLIENT_VERSION_MINOR + CLIENT_VERSION_BUILD};

/** The product's full name, as the version line, the licence text and user messages show it. */
inline constexpr const char* PACKAGE_FULL_NAME{"Zeltar Core"};

/** "v0.3.2". */
std::string FullVersionString();

/** The commit the build's sources came from, 8 hex digits; empty when they were not a git checkout. */
std::string BuildCommit();
/** "v0.3.2-78eef050": the version and the build's commit, for the programs' version and about texts; FullVersionString() without a commit. */
std::string FullVersionWithCommit();

/** The client name announced to peers in the user agent. */
extern const std::string CLIENT_NAME;

/** "/Name:1.2.3(c1; c2)/": the version number written as major.minor.build; comments as given, unchecked. */
std::string FormatUserAgent(const std::string& name, int client_version, const std::vector<std::string>& comments);

#endif // ZELTAR_CLIENTVERSION_H
