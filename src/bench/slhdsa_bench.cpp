/*
 * Times SLH-DSA key generation, signing and verification under the parameter sets registered at
 * the end. The signing and verifying rows first make a key pair from fixed seeds, outside the
 * timed loop, and all of them share one message and one context. Fixed inputs make each iteration
 * repeat the same work.
 */
#include <crypto/slhdsa.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

const std::vector<unsigned char> CONTEXT{'z', 'e', 'l', 't', 'a', 'r', '/', 'z', 'l', 't', 'm', '-', 'p', 'q'};
const std::vector<unsigned char> MESSAGE(250, 0x42);

struct BenchKeys {
    explicit BenchKeys(const SlhDsaParams& params)
    {
        // The seed lengths follow the parameter set's n, so this serves every set. Different fill
        // bytes keep the three seeds distinct.
        const std::vector<unsigned char> sk_seed(params.n, 1), sk_prf(params.n, 2), pk_seed(params.n, 3);
        params.KeyGen(sk_seed, sk_prf, pk_seed, secret_key, public_key);
    }
    SlhDsaSecretKey secret_key;
    std::vector<unsigned char> public_key;
};

void SlhDsaKeyGen(benchmark::State& state, const SlhDsaParams& params)
{
    const BenchKeys keys{params};
    const std::vector<unsigned char> seed(params.n, 9);
    SlhDsaSecretKey secret_key;
    std::vector<unsigned char> public_key;
    for (auto _ : state) {
        benchmark::DoNotOptimize(params.KeyGen(seed, seed, seed, secret_key, public_key));
    }
}

void SlhDsaSign(benchmark::State& state, const SlhDsaParams& params)
{
    const BenchKeys keys{params};
    const std::vector<unsigned char> addrnd(params.n, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(params.Sign(MESSAGE, CONTEXT, keys.secret_key, addrnd));
    }
}

void SlhDsaVerify(benchmark::State& state, const SlhDsaParams& params)
{
    const BenchKeys keys{params};
    // Signed once, before timing starts. Verification must be given the same message and context,
    // since the signature covers both.
    const auto signature = params.Sign(MESSAGE, CONTEXT, keys.secret_key, {});
    for (auto _ : state) {
        benchmark::DoNotOptimize(params.Verify(MESSAGE, *signature, CONTEXT, keys.public_key));
    }
}

} // namespace

// The second macro argument becomes part of the row's name, as in SlhDsaKeyGen/SHA2_256s; the
// third is the parameter set passed in.
BENCHMARK_CAPTURE(SlhDsaKeyGen, SHA2_256s, SLH_DSA_SHA2_256s)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SlhDsaSign, SHA2_256s, SLH_DSA_SHA2_256s)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SlhDsaVerify, SHA2_256s, SLH_DSA_SHA2_256s)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SlhDsaSign, SHA2_128s, SLH_DSA_SHA2_128s)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SlhDsaVerify, SHA2_128s, SLH_DSA_SHA2_128s)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SlhDsaSign, SHA2_128f, SLH_DSA_SHA2_128f)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SlhDsaVerify, SHA2_128f, SLH_DSA_SHA2_128f)->Unit(benchmark::kMillisecond);
