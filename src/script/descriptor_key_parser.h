// Reader of one key expression of a descriptor: hex and private keys, extended keys with origin,
// path, range and one multipath element, and musig() aggregates. Used by the descriptor parser and
// the miniscript key context. Pure functions over their arguments; any thread.
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_KEY_PARSER_H
#define ZELTAR_SCRIPT_DESCRIPTOR_KEY_PARSER_H

#include <script/descriptor_keys.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

/** Where a script or key expression stands; decides which key forms are accepted. */
enum class ParseScriptContext {
    TOP,
    P2SH,
    P2WPKH,
    P2WSH,
    P2TR,
    MUSIG,
};

/** One path element ("12", "12h", "12'"); a hardened marker also sets apostrophe and has_hardened. */
std::optional<uint32_t> ParsePathElement(std::span<const char> elem, bool& apostrophe, std::string& error, bool& has_hardened);

/**
 * The pieces after the first as a path, appended to out: one path, or one per item of the single
 * multipath element "<a;b;...>" when allow_multipath. has_hardened is set to whether a step is hardened.
 */
bool ParseDerivationPath(const std::vector<std::span<const char>>& split, std::vector<KeyPath>& out, bool& apostrophe,
                         std::string& error, bool allow_multipath, bool& has_hardened);

/** The range kind of the last piece ("*", "*'", "*h"), which is then removed; NON_RANGED leaves split alone. */
DeriveType ParseRangeSuffix(std::vector<std::span<const char>>& split, bool& apostrophe);

/** A key expression without origin and without musig(). */
std::vector<std::unique_ptr<PubkeyProvider>> ParseBareKeyExpression(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx,
                                                                    FlatSigningProvider& out, bool& apostrophe, std::string& error);

/**
 * One key expression, one provider per multipath alternative (all with the same index); empty with
 * error set on failure. Each success advances key_exp_index once (a musig() after its participants).
 * Private keys of the text enter out as soon as their expression succeeds, even if a later part fails.
 */
std::vector<std::unique_ptr<PubkeyProvider>> ParseKeyExpression(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx,
                                                                FlatSigningProvider& out, std::string& error);

#endif // ZELTAR_SCRIPT_DESCRIPTOR_KEY_PARSER_H
