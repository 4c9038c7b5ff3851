// Test fixture shared by the script tests. Test-only.
#ifndef ZELTAR_TEST_SCRIPT_SCRIPT_TEST_UTIL_H
#define ZELTAR_TEST_SCRIPT_SCRIPT_TEST_UTIL_H

#include <script/script.h>

#include <vector>

/** OP_2 <key> <key> <key> OP_3 OP_CHECKMULTISIG with 33-byte keys. */
inline CScript TwoOfThree()
{
    CScript script;
    script << OP_2;
    for (unsigned char k = 1; k <= 3; ++k) script << std::vector<unsigned char>(33, k);
    script << OP_3 << OP_CHECKMULTISIG;
    return script;
}

#endif // ZELTAR_TEST_SCRIPT_SCRIPT_TEST_UTIL_H
