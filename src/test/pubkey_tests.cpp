#include <pubkey.h>

#include <test/util/hexbytes.h>

#include <secp256k1.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

const std::string R = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
const std::string S = "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";
const std::string ORDER = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string ZERO64(128, '0');

std::string Hex64(const secp256k1_ecdsa_signature& sig)
{
    std::array<unsigned char, 64> compact;
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact.data(), &sig);
    return ToHexText(compact);
}

TEST(ParseLaxDerSignature, AcceptsOldEncodingsAndRejectsBrokenStructure)
{
    struct Case {
        const char* name;
        std::string der;
        int result;
        std::string compact; // r then s, for result 1
    };
    const Case cases[] = {
        {"empty", "", 0, ""},
        {"not a sequence", "31440220" + R + "0220" + S, 0, ""},
        {"sequence without length", "30", 0, ""},
        {"strict DER", "30440220" + R + "0220" + S, 1, R + S},
        {"sequence length 81 ff ignored", "3081ff0220" + R + "0220" + S, 1, R + S},
        {"sequence length bytes missing", "3082ff", 0, ""},
        {"33-byte r led by zero", "30450221" "00" + R + "0220" + S, 1, R + S},
        {"33-byte r not led by zero", "30450221" "01" + R + "0220" + S, 1, ZERO64},
        {"long-form length with zero bytes", "3047" "0284" "00000020" + R + "0220" + S, 1, R + S},
        {"four significant length bytes", "3047" "0284" "01000000" + R + "0220" + S, 0, ""},
        {"long-form length bytes missing", "3006" "0284" "0000", 0, ""},
        {"trailing bytes after s", "30440220" + R + "0220" + S + "0101", 1, R + S},
        {"short negative-looking integers", "3006" "0201" "81" "0201" "7f", 1, std::string(62, '0') + "81" + std::string(62, '0') + "7f"},
        {"r equal to the group order", "30440220" + ORDER + "0220" + S, 1, ZERO64},
        {"s equal to the group order", "30440220" + R + "0220" + ORDER, 1, ZERO64},
        {"r longer than the input", "30440221" + R, 0, ""},
        {"s longer than the input", "30440220" + R + "0221" + S, 0, ""},
        {"huge long-form length", "3008" "0283" "ffffff" + R, 0, ""},
        {"missing s", "30220220" + R, 0, ""},
        {"s without tag", "30440220" + R + "0320" + S, 0, ""},
    };
    for (const Case& c : cases) {
        // Exactly sized, so a read past the end shows under the address sanitizer.
        const std::vector<unsigned char> der = HexBytes(c.der);
        secp256k1_ecdsa_signature sig;
        const int result = ParseLaxDerSignature(&sig, der.data(), der.size());
        EXPECT_EQ(result, c.result) << c.name;
        // The output is defined on every return; on failure it is the all-zero signature.
        EXPECT_EQ(Hex64(sig), c.result ? c.compact : ZERO64) << c.name;
    }
}

} // namespace
