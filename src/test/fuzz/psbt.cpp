// PSBT decoding from raw bytes and from base64 text: an accepted PSBT serializes to bytes that
// decode to the same PSBT again, and the text form agrees with the raw one.
#include <psbt.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>
#include <util/strencodings.h>

#include <string>

namespace {

std::span<const unsigned char> UCharSpanOf(const std::vector<std::byte>& bytes)
{
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

std::vector<std::byte> Encode(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.Serialize(stream);
    return {stream.begin(), stream.end()};
}

} // namespace

FUZZ_TARGET_SETUP(psbt, fuzz::SetupMain)
{
    PartiallySignedTransaction psbt;
    std::string error;
    if (!DecodeRawPSBT(psbt, std::as_bytes(input), error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    const std::vector<std::byte> first{Encode(psbt)};
    PartiallySignedTransaction again;
    FUZZ_CHECK(DecodeRawPSBT(again, first, error));
    FUZZ_CHECK(Encode(again) == first);
    PartiallySignedTransaction from_text;
    FUZZ_CHECK(DecodeBase64PSBT(from_text, Base64Encode(UCharSpanOf(first)), error));
    FUZZ_CHECK(Encode(from_text) == first);
}

// Base64 text as the RPCs take it: refused text names its reason, accepted text round-trips.
FUZZ_TARGET_SETUP(psbt_base64, fuzz::SetupMain)
{
    const std::string text{input.begin(), input.end()};
    PartiallySignedTransaction psbt;
    std::string error;
    if (!DecodeBase64PSBT(psbt, text, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    const std::vector<std::byte> bytes{Encode(psbt)};
    PartiallySignedTransaction again;
    FUZZ_CHECK(DecodeBase64PSBT(again, Base64Encode(UCharSpanOf(bytes)), error));
    FUZZ_CHECK(Encode(again) == bytes);
}
