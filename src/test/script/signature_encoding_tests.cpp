/*
 * Checks the encoding rules for signatures and public keys, which look at bytes alone and verify
 * no signature. Der, Prefixed and LowS72 build inputs of exact size and shape; the tests run them
 * with different flags, mostly through SignatureError and PubKeyError, which turn the outcome into
 * "passes" or the error text. Table rows carry a name that is printed when they fail.
 */
#include <script/signature_encoding.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** 30 len 02 lenR R 02 lenS S hashtype. */
Bytes Der(const Bytes& r, const Bytes& s, unsigned char hash_type)
{
    // The length byte leaves out 0x30, itself and the hash type, so it equals the total size minus
    // 3. One-byte R and S give 4 + 1 + 1 = 6 in a 9-byte signature.
    Bytes out{0x30, static_cast<unsigned char>(4 + r.size() + s.size()), 0x02, static_cast<unsigned char>(r.size())};
    out.insert(out.end(), r.begin(), r.end());
    out.push_back(0x02);
    out.push_back(static_cast<unsigned char>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(hash_type);
    return out;
}

Bytes Prefixed(unsigned char first, size_t size, unsigned char fill)
{
    Bytes out(size, fill);
    out[0] = first;
    return out;
}

/** 33 bytes of R with a needed leading zero and 32 of low S: a 72-byte signature with its hash type. */
Bytes LowS72(unsigned char hash_type)
{
    Bytes r = Prefixed(0x00, 33, 0x22);
    r[1] = 0x80;
    return Der(r, Prefixed(0x11, 32, 0x33), hash_type);
}

std::string SignatureError(const Bytes& sig, script_verify_flags flags)
{
    ScriptError_t error{SCRIPT_ERR_OK};
    if (CheckSignatureEncoding(sig, flags, &error)) return "passes";
    return ScriptErrorString(error);
}

std::string PubKeyError(const Bytes& key, script_verify_flags flags, SigVersion version)
{
    ScriptError_t error{SCRIPT_ERR_OK};
    if (CheckPubKeyEncoding(key, flags, version, &error)) return "passes";
    return ScriptErrorString(error);
}

TEST(IsValidSignatureEncoding, AcceptsOnlyStrictDer)
{
    const Bytes one{0x01};
    // The largest valid case uses this for both numbers: 4 + 33 + 33 + 3 = 73 bytes.
    Bytes wide = Prefixed(0x00, 33, 0x44);
    wide[1] = 0x90;
    Bytes wrong_length = Der(one, one, 1);
    wrong_length[1] = 7;
    Bytes lengths_disagree = Der(one, one, 1);
    // R now claims 2 bytes, so the length of S is read one place late, at byte 7, giving 1. 2 + 1
    // + 7 is 10, not the 9 bytes present.
    lengths_disagree[3] = 2;
    Bytes wrong_tag = Der(one, one, 1);
    wrong_tag[0] = 0x31;

    struct Case {
        const char* name;
        Bytes sig;
        bool valid;
    };
    // Empty R or S is paired with a two-byte partner so that the size stays at 9 and the minimum
    // size is not the reason for failing. In the same way the 74-byte row has a needed zero in S,
    // leaving its size as what is wrong.
    const Case cases[] = {
        {"size 9", Der(one, one, 1), true},
        {"size 73", Der(wide, wide, 1), true},
        {"size 8", Bytes{0x30, 0x05, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, false},
        {"size 74", Der(wide, Prefixed(0x00, 34, 0x90), 1), false},
        {"byte 1 is not size - 3", wrong_length, false},
        {"lengths do not add up", lengths_disagree, false},
        {"not a sequence", wrong_tag, false},
        {"empty R", Der({}, Bytes{0x01, 0x01}, 1), false},
        {"negative R", Der(Bytes{0x80, 0x01}, one, 1), false},
        {"padded R", Der(Bytes{0x00, 0x7f}, one, 1), false},
        {"needed zero in R", Der(Bytes{0x00, 0x80}, one, 1), true},
        {"empty S", Der(Bytes{0x01, 0x01}, {}, 1), false},
        {"negative S", Der(one, Bytes{0x80, 0x01}, 1), false},
        {"padded S", Der(one, Bytes{0x00, 0x7f}, 1), false},
        {"needed zero in S", Der(one, Bytes{0x00, 0x80}, 1), true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidSignatureEncoding(c.sig), c.valid) << c.name;
}

TEST(CheckSignatureEncoding, AppliesTheRulesItsFlagsAskFor)
{
    const script_verify_flags all = SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S;
    // S = 2^255: above half the group order, below the order.
    const Bytes high_s = Der(Prefixed(0x11, 32, 0x22), [] { Bytes s(33, 0); s[1] = 0x80; return s; }(), 1);
    const Bytes not_der{0x30, 0x01, 0x01};

    struct Case {
        const char* name;
        Bytes sig;
        script_verify_flags flags;
        const char* result;
    };
    // Each of the three flags brings in the DER check on its own, while the hash type is judged
    // under STRICTENC and the S value under LOW_S. The anyone-can-pay bit 0x80 is ignored for the
    // hash type: 0x81 leaves 1, which is defined, and 0x84 leaves 4, which is not. An empty
    // signature passes even with all of them set.
    const Case cases[] = {
        {"empty", {}, all | SCRIPT_VERIFY_NULLFAIL, "passes"},
        {"not DER, no flags", not_der, 0, "passes"},
        {"not DER, STRICTENC", not_der, SCRIPT_VERIFY_STRICTENC, "Non-canonical DER signature"},
        {"not DER, DERSIG", not_der, SCRIPT_VERIFY_DERSIG, "Non-canonical DER signature"},
        {"not DER, LOW_S", not_der, SCRIPT_VERIFY_LOW_S, "Non-canonical DER signature"},
        {"anyone-can-pay all", LowS72(0x81), all, "passes"},
        {"hash type 4", LowS72(0x04), all, "Signature hash type missing or not understood"},
        {"hash type 0x84", LowS72(0x84), SCRIPT_VERIFY_STRICTENC, "Signature hash type missing or not understood"},
        {"hash type 0x84 without STRICTENC", LowS72(0x84), SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S, "passes"},
        {"hash type 0", LowS72(0x00), SCRIPT_VERIFY_STRICTENC, "Signature hash type missing or not understood"},
        {"high S", high_s, SCRIPT_VERIFY_LOW_S, "Non-canonical signature: S value is unnecessarily high"},
        {"high S without LOW_S", high_s, SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG, "passes"},
    };
    for (const auto& c : cases) EXPECT_EQ(SignatureError(c.sig, c.flags), c.result) << c.name;
    EXPECT_EQ(LowS72(1).size(), 72U);

    // Callers that only want the answer pass no error pointer.
    EXPECT_FALSE(CheckSignatureEncoding(not_der, SCRIPT_VERIFY_DERSIG, nullptr));
}

// STRICTENC requires prefix and length to agree: 0x02 with 33 bytes or 0x04 with 65, while the
// hybrid prefix 0x06 and a 33-byte key starting with 0x04 are refused. The compressed-key flag
// acts under WITNESS_V0 and not under BASE, where the same uncompressed key passes.
TEST(CheckPubKeyEncoding, StrictEncodingAndCompressedWitnessKeys)
{
    const Bytes compressed = Prefixed(0x02, 33, 0x55);
    const Bytes uncompressed = Prefixed(0x04, 65, 0x55);
    const Bytes hybrid = Prefixed(0x06, 65, 0x55);
    const char* const NEITHER = "Public key is neither compressed or uncompressed";

    EXPECT_EQ(PubKeyError(hybrid, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE), NEITHER);
    EXPECT_EQ(PubKeyError(hybrid, 0, SigVersion::BASE), "passes");
    EXPECT_EQ(PubKeyError(Prefixed(0x04, 33, 0x55), SCRIPT_VERIFY_STRICTENC, SigVersion::BASE), NEITHER);
    EXPECT_EQ(PubKeyError({}, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE), NEITHER);
    EXPECT_EQ(PubKeyError(uncompressed, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE), "passes");
    EXPECT_EQ(PubKeyError(uncompressed, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::WITNESS_V0), "Using non-compressed keys in segwit");
    EXPECT_EQ(PubKeyError(uncompressed, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::BASE), "passes");
    EXPECT_EQ(PubKeyError(compressed, SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::WITNESS_V0), "passes");
}

} // namespace
