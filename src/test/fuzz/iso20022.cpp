// ISO 20022 data from outside: the stored message records, the "iso1" commitment payload and the
// identifier texts (IBAN, BIC, LEI, UETR, currency). Records read back to the same bytes, and an
// accepted payload rebuilt by the RPCs' builder parses to the same commitment.
#include <ipfscommit.h>
#include <iso1commit.h>
#include <iso20022msg.h>
#include <isoid.h>
#include <script/script.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <string>

// The first byte picks the form; the rest is the record, payload or text.
FUZZ_TARGET_SETUP(iso20022, fuzz::SetupMain)
{
    if (input.empty()) return;
    const std::span<const uint8_t> rest{input.subspan(1)};
    switch (input[0] % 3) {
    case 0:
        (void)fuzz::CheckRecord<CISO20022Message>(std::as_bytes(rest));
        break;
    case 1:
        if (const auto commitment{ParseISO1Payload(rest)}) {
            const std::vector<unsigned char> script_bytes{BuildISO1CommitScript(commitment->message_type, commitment->flags, commitment->cid)};
            const auto payload{ExtractOpReturnPayload(fuzz::ScriptFromBytes(script_bytes))};
            FUZZ_CHECK(payload.has_value());
            const auto again{ParseISO1Payload(*payload)};
            FUZZ_CHECK(again && again->message_type == commitment->message_type && again->flags == commitment->flags &&
                       again->cid == commitment->cid);
        }
        break;
    case 2: {
        const std::string text{rest.begin(), rest.end()};
        (void)IsValidIBAN(text);
        (void)ISOMod97(text);
        (void)IsValidBIC(text);
        (void)IsValidLEI(text);
        (void)IsValidUETR(text);
        (void)IsValidDTI(text);
        (void)IsValidCurrencyCode(text);
        break;
    }
    }
}
