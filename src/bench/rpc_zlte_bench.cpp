// The three "zlte" commands through the command table's dispatch on a temporary regtest data
// directory whose key files already exist. Compare with the bare envelope rows (ZlteEncryptV2_1KiB,
// ZlteDecryptV2_1KiB) and MlKem768KeyGen of the same run: each call reads the key files again and
// derives the ML-KEM-768 pair from its seed.
#include <bench/signing_context.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/zlte.h>
#include <test/util/file_helpers.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

struct ZlteNode {
    TempDir dir;
    std::string hybrid_pubkey;
    std::string content_hex{HexEncode(std::vector<unsigned char>(1024, 0x61))};
    std::string blob;

    ZlteNode()
    {
        EnsureSigningContext();
        SelectBaseChainParams(ChainType::REGTEST);
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(dir.path()));
        globalArgs.ForgetCachedPaths();
        fs::create_directories(globalArgs.GetNetDataDir());
        RegisterZlteRPCCommands(g_rpc_table);
        if (RPCWarmupActive(nullptr)) EndRPCWarmup();
        hybrid_pubkey = Call("getencryptionpubkey", "[]")["hybrid_pubkey"].GetStr();
        blob = Call("encryptcontent", "[\"" + content_hex + "\", \"" + hybrid_pubkey + "\"]")["blob"].GetStr();
    }

    static UniValue Call(const std::string& method, const std::string& params)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params.Read(params);
        return g_rpc_table.dispatch(request);
    }
};

ZlteNode& Node()
{
    static ZlteNode node;
    return node;
}

void RunDispatch(benchmark::State& state, const std::string& method, const std::string& params)
{
    JSONRPCRequest request;
    request.method = method;
    request.params.Read(params);
    for (auto _ : state) benchmark::DoNotOptimize(g_rpc_table.dispatch(request));
}

void ZlteRPCGetEncryptionPubKey(benchmark::State& state)
{
    Node();
    RunDispatch(state, "getencryptionpubkey", "[]");
}

void ZlteRPCEncryptContentV2_1KiB(benchmark::State& state)
{
    const ZlteNode& node{Node()};
    RunDispatch(state, "encryptcontent", "[\"" + node.content_hex + "\", \"" + node.hybrid_pubkey + "\"]");
}

void ZlteRPCDecryptContentV2_1KiB(benchmark::State& state) { RunDispatch(state, "decryptcontent", "[\"" + Node().blob + "\"]"); }

/** The rest of getencryptionpubkey's bare work: reading both key files and the public key of the secret. */
void ZlteRPCBareKeyFileReadsAndPubKey(benchmark::State& state)
{
    Node();
    const fs::path dir{globalArgs.GetNetDataDir()};
    std::array<unsigned char, 64> bytes;
    for (auto _ : state) {
        for (const auto& [name, size] : {std::pair{"zlte.key", size_t{32}}, std::pair{"zlte-mlkem.key", size_t{64}}}) {
            FILE* file{fsbridge::fopen(dir / name, "rb")};
            benchmark::DoNotOptimize(std::fread(bytes.data(), 1, size, file));
            std::fclose(file);
        }
        CKey key;
        key.Set(bytes.begin(), bytes.begin() + 32, true);
        benchmark::DoNotOptimize(key.GetPubKey());
    }
}

} // namespace

BENCHMARK(ZlteRPCGetEncryptionPubKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(ZlteRPCEncryptContentV2_1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(ZlteRPCDecryptContentV2_1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(ZlteRPCBareKeyFileReadsAndPubKey)->Unit(benchmark::kMicrosecond);
