// Descriptor text, miniscript expressions inside wsh() and tr() included: a parsed descriptor's
// text parses to a descriptor with the same text, and expanding it gives the same scripts both times.
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<CScript> ExpandAt(const Descriptor& desc, int pos, const SigningProvider& keys)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!desc.Expand(pos, keys, scripts, out)) return {};
    return scripts;
}

} // namespace

FUZZ_TARGET_SETUP(descriptor, fuzz::SetupMain)
{
    // Deep nesting costs time, not correctness: long texts only slow the search down.
    if (input.size() > 2000) return;
    const std::string text{input.begin(), input.end()};
    FlatSigningProvider keys;
    std::string error;
    const std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, keys, error)};
    for (const std::unique_ptr<Descriptor>& desc : parsed) {
        FUZZ_CHECK(desc != nullptr);
        const std::string normal{desc->ToString()};
        FlatSigningProvider keys_again;
        std::string error_again;
        const std::vector<std::unique_ptr<Descriptor>> again{ParseDescriptor(normal, keys_again, error_again)};
        FUZZ_CHECK(again.size() == 1);
        FUZZ_CHECK(again[0]->ToString() == normal);
        FUZZ_CHECK(again[0]->IsRange() == desc->IsRange());
        FUZZ_CHECK(again[0]->IsSolvable() == desc->IsSolvable());
        for (int pos = 0; pos < (desc->IsRange() ? 2 : 1); ++pos) {
            FUZZ_CHECK(ExpandAt(*desc, pos, keys) == ExpandAt(*again[0], pos, keys));
        }
        std::string private_text;
        if (desc->ToPrivateString(keys, private_text)) {
            FlatSigningProvider keys_private;
            const std::vector<std::unique_ptr<Descriptor>> from_private{ParseDescriptor(private_text, keys_private, error_again)};
            FUZZ_CHECK(from_private.size() == 1);
            FUZZ_CHECK(from_private[0]->ToString() == normal);
        }
    }
}
