// The node's version: the client version number and the full version text shown by the programs.
// Thread-safe: the texts are built once and never change.
#ifndef ZELTAR_CLIENTVERSION_H
#define ZELTAR_CLIENTVERSION_H

#include <zeltar-build-config.h>

#include <string>

/** 10000 * major + 100 * minor + build: 302 for version 0.3.2. */
inline constexpr int CLIENT_VERSION{10000 * CLIENT_VERSION_MAJOR + 100 * CLIENT_VERSION_MINOR + CLIENT_VERSION_BUILD};

/** "v0.3.2". */
std::string FullVersionString();

#endif // ZELTAR_CLIENTVERSION_H
