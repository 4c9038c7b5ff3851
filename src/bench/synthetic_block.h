// A reproducible block of about 1 MB for the benchmarks that walk whole blocks: 2,000 transactions,
// every other one spending with witnesses, three inputs and two outputs each. Bench-only; each call
// builds a fresh block (with another number of transactions when asked).
#ifndef ZELTAR_BENCH_SYNTHETIC_BLOCK_H
#define ZELTAR_BENCH_SYNTHETIC_BLOCK_H

#include <primitives/block.h>
#include <script/script.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace bench {

inline std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    return bytes;
}

inline CScript RandomScript(std::mt19937& rng, size_t size)
{
    const std::vector<unsigned char> bytes = RandomBytes(rng, size);
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

/**
 * With standard_scripts the input scripts are a 72-byte and a 33-byte push and the outputs key-hash
 * and witness key-hash scripts, as a block explorer would show them; otherwise every script is random
 * bytes of the same length.
 */
inline CBlock SyntheticBlock(bool standard_scripts = false, int tx_count = 2000)
{
    std::mt19937 rng{42};
    auto key_hash_script = [&](bool witness) {
        CScript script;
        if (witness) return script << OP_0 << RandomBytes(rng, 20);
        return script << OP_DUP << OP_HASH160 << RandomBytes(rng, 20) << OP_EQUALVERIFY << OP_CHECKSIG;
    };
    CBlock block;
    block.nBits = 0x1d00ffff;
    for (int i = 0; i < tx_count; i++) {
        CMutableTransaction tx;
        const bool witness = i % 2 == 1;
        for (int in = 0; in < 3; in++) {
            const uint256 prev{RandomBytes(rng, 32)};
            // A key-hash spend: 107-byte scriptSig, or the same data as a two-item witness.
            CScript script_sig;
            if (!witness) {
                script_sig = standard_scripts ? CScript{} << RandomBytes(rng, 72) << RandomBytes(rng, 33) : RandomScript(rng, 107);
            }
            tx.vin.emplace_back(Txid::FromUint256(prev), static_cast<uint32_t>(in), script_sig);
            if (witness) tx.vin.back().scriptWitness.stack = {RandomBytes(rng, 72), RandomBytes(rng, 33)};
        }
        tx.vout.emplace_back(1000 + i, standard_scripts ? key_hash_script(false) : RandomScript(rng, 25));
        tx.vout.emplace_back(2000 + i, standard_scripts ? key_hash_script(witness) : RandomScript(rng, witness ? 22 : 34));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

} // namespace bench

#endif // ZELTAR_BENCH_SYNTHETIC_BLOCK_H
