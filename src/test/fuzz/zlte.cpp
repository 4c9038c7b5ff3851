// The "ZLTE" envelope as the decrypt RPC receives it. Envelopes made here for a fixed key open to
// their plaintext, and one changed byte never opens to a different plaintext.
#include <key.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/input.h>
#include <test/fuzz/util.h>
#include <zlte.h>

#include <array>
#include <vector>

namespace {

const CKey& RecipientKey()
{
    static const CKey key{[] {
        std::array<unsigned char, 32> secret;
        secret.fill(0x5a);
        CKey k;
        k.Set(secret.begin(), secret.end(), true);
        return k;
    }()};
    return key;
}

} // namespace

// The first byte picks: open the rest as an envelope, or seal the rest and open it (damaged or not).
FUZZ_TARGET_SETUP(zlte, fuzz::SetupMain)
{
    fuzz::InputReader in{input};
    const bool seal{in.Bool()};
    if (!seal) {
        const std::vector<uint8_t> envelope{in.Rest()};
        const zlte::EnvelopeResult opened{zlte::DecryptV1(envelope, RecipientKey())};
        if (opened) FUZZ_CHECK(zlte::IsEnvelope(envelope));
        const zlte::EnvelopeResult either{zlte::Decrypt(envelope, RecipientKey(), {})};
        FUZZ_CHECK(bool{opened} == bool{either} || !opened);
        return;
    }
    const uint16_t damage_at{in.Integer<uint16_t>()};
    const uint8_t damage_mask{in.Integer<uint8_t>()};
    const std::vector<uint8_t> plaintext{in.Rest()};
    const zlte::EnvelopeResult sealed{zlte::EncryptV1(plaintext, {RecipientKey().GetPubKey()})};
    if (!sealed) return;
    std::vector<unsigned char> envelope{*sealed};
    const zlte::EnvelopeResult opened{zlte::Decrypt(envelope, RecipientKey(), {})};
    FUZZ_CHECK(opened && *opened == plaintext);
    if (damage_mask == 0 || envelope.empty()) return;
    envelope[damage_at % envelope.size()] ^= damage_mask;
    const zlte::EnvelopeResult damaged{zlte::Decrypt(envelope, RecipientKey(), {})};
    FUZZ_CHECK(!damaged || *damaged == plaintext);
}
