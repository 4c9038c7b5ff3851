// Script verification flags: the bit set with which a caller chooses the rules a script check
// applies, and their names for display. Used by the evaluator, script verification, policy,
// validation and RPC. Constants and pure functions; the name table is built once, then read-only.
#ifndef ZELTAR_SCRIPT_VERIFY_FLAGS_H
#define ZELTAR_SCRIPT_VERIFY_FLAGS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

/** Bits 0-20 are defined; any other bit has no effect. */
using script_verify_flags = uint64_t;

static constexpr script_verify_flags SCRIPT_VERIFY_P2SH{1U << 0};
static constexpr script_verify_flags SCRIPT_VERIFY_STRICTENC{1U << 1};
static constexpr script_verify_flags SCRIPT_VERIFY_DERSIG{1U << 2};
static constexpr script_verify_flags SCRIPT_VERIFY_LOW_S{1U << 3};
static constexpr script_verify_flags SCRIPT_VERIFY_NULLDUMMY{1U << 4};
static constexpr script_verify_flags SCRIPT_VERIFY_SIGPUSHONLY{1U << 5};
static constexpr script_verify_flags SCRIPT_VERIFY_MINIMALDATA{1U << 6};
static constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS{1U << 7};
static constexpr script_verify_flags SCRIPT_VERIFY_CLEANSTACK{1U << 8};
static constexpr script_verify_flags SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY{1U << 9};
static constexpr script_verify_flags SCRIPT_VERIFY_CHECKSEQUENCEVERIFY{1U << 10};
static constexpr script_verify_flags SCRIPT_VERIFY_WITNESS{1U << 11};
static constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM{1U << 12};
static constexpr script_verify_flags SCRIPT_VERIFY_MINIMALIF{1U << 13};
static constexpr script_verify_flags SCRIPT_VERIFY_NULLFAIL{1U << 14};
static constexpr script_verify_flags SCRIPT_VERIFY_WITNESS_PUBKEYTYPE{1U << 15};
static constexpr script_verify_flags SCRIPT_VERIFY_CONST_SCRIPTCODE{1U << 16};
static constexpr script_verify_flags SCRIPT_VERIFY_TAPROOT{1U << 17};
static constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION{1U << 18};
static constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS{1U << 19};
static constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE{1U << 20};

/** The policy's standard set: every flag of bits 0-20 but SIGPUSHONLY. Signing and PSBT checks verify with it. */
static constexpr script_verify_flags StandardScriptVerifyFlags{0x1FFFFF & ~SCRIPT_VERIFY_SIGPUSHONLY};
static_assert(StandardScriptVerifyFlags == 0x1FFFDF);

/** The policy bits of the standard set: a script failure under flags holding any of them is a policy
 *  failure, otherwise a consensus failure. */
static constexpr script_verify_flags NonMandatoryScriptVerifyFlags{
    SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_MINIMALDATA | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS |
    SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM | SCRIPT_VERIFY_MINIMALIF |
    SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE | SCRIPT_VERIFY_CONST_SCRIPTCODE |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE};
static_assert(NonMandatoryScriptVerifyFlags == 0x1df1ca);

/** Each flag's name (its constant without "SCRIPT_VERIFY_") to its bit number, in bytewise name order. */
const std::map<std::string, unsigned int>& ScriptFlagNameTable();

/** Names of the set flags in table order; remaining unnamed bits as one "0x%08x" text. Empty for 0. */
std::vector<std::string> ListScriptFlagNames(script_verify_flags flags);

#endif // ZELTAR_SCRIPT_VERIFY_FLAGS_H
