// Fixed keys and small trees shared by the signing tests. Test-only.
#ifndef ZELTAR_TEST_SCRIPT_SIGNING_TEST_UTIL_H
#define ZELTAR_TEST_SCRIPT_SIGNING_TEST_UTIL_H

#include <key.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/taproot_builder.h>

#include <array>
#include <vector>

/** The secret of 32 equal bytes: a fixed, valid key for each small fill value. */
inline CKey FixedKey(unsigned char fill, bool compressed = true)
{
    std::array<unsigned char, 32> secret;
    secret.fill(fill);
    CKey key;
    key.Set(secret.begin(), secret.end(), compressed);
    return key;
}

/** A finished builder of two tapscript leaves at depth 1 over the key's x-only form. */
inline TaprootBuilder TwoLeafTree(const CKey& internal, const std::vector<unsigned char>& left = {0x51},
                                  const std::vector<unsigned char>& right = {0x52})
{
    TaprootBuilder builder;
    builder.AddLeaf(1, left, TAPROOT_LEAF_TAPSCRIPT).AddLeaf(1, right, TAPROOT_LEAF_TAPSCRIPT);
    builder.FinishWithInternalKey(XOnlyPubKey{internal.GetPubKey()});
    return builder;
}

#endif // ZELTAR_TEST_SCRIPT_SIGNING_TEST_UTIL_H
