// Distinct extended public key texts of the main chain for the descriptor and miniscript parsing
// rows: hardened children 0..count-1 of a master made from a seed of one repeated byte.
#ifndef ZELTAR_BENCH_XPUB_TEXTS_H
#define ZELTAR_BENCH_XPUB_TEXTS_H

#include <bench/signing_context.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<std::string> MainChainXpubTexts(unsigned char seed_byte, uint32_t count, const std::string& suffix = "")
{
    EnsureSigningContext();
    SelectChainParams(ChainType::MAIN);
    std::array<std::byte, 32> seed{};
    seed.fill(std::byte{seed_byte});
    CExtKey master;
    master.SetSeed(seed);
    std::vector<std::string> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        CExtKey child;
        master.Derive(child, i | 0x80000000U);
        out.push_back(EncodeExtPubKey(child.Neuter()) + suffix);
    }
    return out;
}

#endif // ZELTAR_BENCH_XPUB_TEXTS_H
