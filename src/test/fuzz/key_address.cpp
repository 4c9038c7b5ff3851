// Key and address text as users paste it: addresses, WIF secrets and extended keys. Whatever is
// accepted encodes back to text that decodes to the same thing.
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <string>
#include <vector>

// Offers one text to four decoders in turn (address, secret, extended private key, extended public
// key), none depending on what another accepted, and checks a round trip only for results that are
// valid.
FUZZ_TARGET_SETUP(key_address_text, fuzz::SetupMain)
{
    // An input of exactly 1000 bytes still runs; 1001 is skipped.
    if (input.size() > 1000) return;
    const std::string text{input.begin(), input.end()};

    std::string error;
    std::vector<int> error_locations;
    const CTxDestination dest{DecodeDestination(text, error, &error_locations)};
    FUZZ_CHECK(IsValidDestination(dest) == IsValidDestinationString(text));
    if (IsValidDestination(dest)) {
        const std::string encoded{EncodeDestination(dest)};
        // Compares destinations rather than the input text, which need not be spelled the way the
        // encoder writes it.
        FUZZ_CHECK(DecodeDestination(encoded) == dest);
        FUZZ_CHECK(EncodeDestination(DecodeDestination(encoded)) == encoded);
    } else {
        // A refusal must carry a reason.
        FUZZ_CHECK(!error.empty());
    }

    const CKey secret{DecodeSecret(text)};
    if (secret.IsValid()) {
        const std::string encoded{EncodeSecret(secret)};
        FUZZ_CHECK(DecodeSecret(encoded) == secret);
        FUZZ_CHECK(secret.VerifyPubKey(secret.GetPubKey()));
    }
    const CExtKey ext{DecodeExtKey(text)};
    if (ext.key.IsValid()) {
        FUZZ_CHECK(DecodeExtKey(EncodeExtKey(ext)) == ext);
        // Neuter() keeps only the public half, so an accepted private key exercises the public
        // encoding too.
        FUZZ_CHECK(DecodeExtPubKey(EncodeExtPubKey(ext.Neuter())) == ext.Neuter());
    }
    const CExtPubKey ext_pub{DecodeExtPubKey(text)};
    if (ext_pub.pubkey.IsValid()) FUZZ_CHECK(DecodeExtPubKey(EncodeExtPubKey(ext_pub)) == ext_pub);
}
