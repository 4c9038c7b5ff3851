/*
 * Maps flag bits to names through one table and uses it to turn a flag set into display text.
 */
#include <script/verify_flags.h>

#include <tinyformat.h>

// Built on the first call, which C++ makes thread-safe for a function-local static; the returned
// reference stays valid until program exit.
const std::map<std::string, unsigned int>& ScriptFlagNameTable()
{
    // std::map orders by std::string's comparison, which is bytewise: the order the names are listed in.
    static const std::map<std::string, unsigned int> table{
        {"P2SH", 0},
        {"STRICTENC", 1},
        {"DERSIG", 2},
        {"LOW_S", 3},
        {"NULLDUMMY", 4},
        {"SIGPUSHONLY", 5},
        {"MINIMALDATA", 6},
        {"DISCOURAGE_UPGRADABLE_NOPS", 7},
        {"CLEANSTACK", 8},
        {"CHECKLOCKTIMEVERIFY", 9},
        {"CHECKSEQUENCEVERIFY", 10},
        {"WITNESS", 11},
        {"DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM", 12},
        {"MINIMALIF", 13},
        {"NULLFAIL", 14},
        {"WITNESS_PUBKEYTYPE", 15},
        {"CONST_SCRIPTCODE", 16},
        {"TAPROOT", 17},
        {"DISCOURAGE_UPGRADABLE_TAPROOT_VERSION", 18},
        {"DISCOURAGE_OP_SUCCESS", 19},
        {"DISCOURAGE_UPGRADABLE_PUBKEYTYPE", 20},
    };
    return table;
}

std::vector<std::string> ListScriptFlagNames(script_verify_flags flags)
{
    std::vector<std::string> names;
    if (flags == 0) return names;
    // Starts as the full set and loses each bit that gets a name, so what remains after the loop
    // has no table entry. For flags 0x200001 the result is "P2SH", then "0x00200000".
    script_verify_flags unnamed = flags;
    for (const auto& [name, bit] : ScriptFlagNameTable()) {
        const script_verify_flags mask = script_verify_flags{1} << bit;
        if (flags & mask) {
            names.push_back(name);
            unnamed &= ~mask;
        }
    }
    if (unnamed != 0) {
        names.push_back(tinyformat::FormatToString("0x%08x", unnamed));
    }
    return names;
}
