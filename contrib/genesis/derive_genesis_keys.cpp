// Derives each network's genesis output key: the first counter whose key, put into the network's
// fixed genesis block, gives a header hash that meets the block's own target. Prints per network
// the counter, key, merkle root and block hash. Stand-alone on purpose (own serialization and
// target check) so that it cross-checks the node rather than repeating it. See README.md.
#include <crypto/hex_base.h>
#include <crypto/sha256.h>

#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Hash = std::array<unsigned char, 32>;

struct Network {
    const char* name; // the chain's name as the node prints it
    const char* timestamp;
    uint32_t time;
    uint32_t nonce;
    uint32_t bits;
    bool uncompressed;
};

constexpr Network NETWORKS[] = {
    {"main", "Zeltar Genesis 2026-04-16 - Built for the community", 1744761600, 3, 0x207fffff, true},
    {"test", "Zeltar Testnet Genesis 2026-04-16", 1776990761, 2, 0x207fffff, false},
    {"testnet4", "Zeltar Testnet4 Genesis 2026-04-16", 1776990761, 0, 0x207fffff, false},
    {"signet", "Zeltar Signet Genesis 2026-04-16", 1744761600, 8703756, 0x1e0377ae, false},
    {"regtest", "Zeltar Regtest Genesis 2026-04-16", 1776990761, 0, 0x207fffff, false},
};

// Every network's proof-of-work limit, big-endian.
Hash PowLimit(const Network& net)
{
    Hash limit{};
    if (net.bits == 0x1e0377ae) {
        limit[2] = 0x03; limit[3] = 0x77; limit[4] = 0xae;
    } else {
        limit.fill(0xff);
        limit[0] = 0x7f;
    }
    return limit;
}

Hash Sha256(const unsigned char* data, size_t len)
{
    Hash out;
    CSHA256().Write(data, len).Finalize(out.data());
    return out;
}

Hash DoubleSha256(const Bytes& data)
{
    const Hash first = Sha256(data.data(), data.size());
    return Sha256(first.data(), first.size());
}

void AppendLE(Bytes& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void AppendPush(Bytes& out, const unsigned char* data, size_t len)
{
    if (len < 76) {
        out.push_back(static_cast<unsigned char>(len));
    } else {
        out.push_back(0x4c);
        out.push_back(static_cast<unsigned char>(len));
    }
    out.insert(out.end(), data, data + len);
}

// Compact target rules: 8-bit size, sign bit 0x00800000, 23-bit mantissa. Big-endian result;
// false for a negative, zero or overflowing target.
bool DecodeCompact(uint32_t bits, Hash& target)
{
    target.fill(0);
    const int size = static_cast<int>(bits >> 24);
    const uint32_t mantissa = bits & 0x007fffff;
    if (mantissa == 0 || (bits & 0x00800000)) return false;
    for (int i = 0; i < 3; ++i) {
        const unsigned char byte = static_cast<unsigned char>(mantissa >> (8 * (2 - i)));
        const int pos = 32 - size + i; // position from the most significant end
        if (pos < 0) {
            if (byte != 0) return false;
        } else if (pos < 32) {
            target[pos] = byte;
        }
    }
    return true;
}

bool MeetsTarget(const Hash& header_hash, const Network& net)
{
    Hash target;
    if (!DecodeCompact(net.bits, target)) return false;
    if (target > PowLimit(net)) return false;
    Hash value; // the hash is a little-endian number
    std::reverse_copy(header_hash.begin(), header_hash.end(), value.begin());
    return value <= target;
}

struct Genesis {
    Hash merkle_root; // internal byte order
    Hash hash;
};

Genesis BuildGenesis(const Network& net, const Bytes& key)
{
    Bytes script_sig;
    const unsigned char bits_push[] = {0xff, 0xff, 0x00, 0x1d};
    const unsigned char four = 0x04;
    AppendPush(script_sig, bits_push, sizeof(bits_push));
    AppendPush(script_sig, &four, 1);
    AppendPush(script_sig, reinterpret_cast<const unsigned char*>(net.timestamp), std::strlen(net.timestamp));

    Bytes script_pubkey;
    AppendPush(script_pubkey, key.data(), key.size());
    script_pubkey.push_back(0xac);

    Bytes tx;
    AppendLE(tx, 1, 4);
    tx.push_back(1);
    tx.insert(tx.end(), 32, 0);
    AppendLE(tx, 0xffffffff, 4);
    tx.push_back(static_cast<unsigned char>(script_sig.size()));
    tx.insert(tx.end(), script_sig.begin(), script_sig.end());
    AppendLE(tx, 0xffffffff, 4);
    tx.push_back(1);
    AppendLE(tx, 5000000000ULL, 8);
    tx.push_back(static_cast<unsigned char>(script_pubkey.size()));
    tx.insert(tx.end(), script_pubkey.begin(), script_pubkey.end());
    AppendLE(tx, 0, 4);

    Genesis result;
    result.merkle_root = DoubleSha256(tx); // a one-transaction tree's root is the txid

    Bytes header;
    AppendLE(header, 1, 4);
    header.insert(header.end(), 32, 0);
    header.insert(header.end(), result.merkle_root.begin(), result.merkle_root.end());
    AppendLE(header, net.time, 4);
    AppendLE(header, net.bits, 4);
    AppendLE(header, net.nonce, 4);
    result.hash = DoubleSha256(header);
    return result;
}

// The candidate key of counter c, or nothing when 0x02 || x is not a point on the curve.
bool CandidateKey(const secp256k1_context* ctx, const Network& net, uint64_t counter, Bytes& key)
{
    const std::string seed = std::string{"Zeltar genesis output key/"} + net.name + "/" + std::to_string(counter);
    const Hash x = Sha256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    unsigned char compressed[33];
    compressed[0] = 0x02;
    std::memcpy(compressed + 1, x.data(), 32);
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(ctx, &point, compressed, sizeof(compressed))) return false;
    size_t len = net.uncompressed ? 65 : 33;
    key.resize(len);
    secp256k1_ec_pubkey_serialize(ctx, key.data(), &len, &point,
                                  net.uncompressed ? SECP256K1_EC_UNCOMPRESSED : SECP256K1_EC_COMPRESSED);
    return true;
}

std::string DisplayHex(const Hash& hash) // reversed, as block hashes are shown
{
    Hash reversed;
    std::reverse_copy(hash.begin(), hash.end(), reversed.begin());
    return HexEncode(reversed);
}

void Derive(const Network& net, unsigned threads)
{
    std::atomic<uint64_t> best{UINT64_MAX};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const secp256k1_context* ctx = secp256k1_context_static;
            Bytes key;
            // Each worker takes every threads-th counter; stop once a smaller winner is known.
            for (uint64_t c = t; c < best.load(std::memory_order_relaxed); c += threads) {
                if (!CandidateKey(ctx, net, c, key)) continue;
                if (!MeetsTarget(BuildGenesis(net, key).hash, net)) continue;
                uint64_t current = best.load();
                while (c < current && !best.compare_exchange_weak(current, c)) {}
                break;
            }
        });
    }
    for (auto& worker : workers) worker.join();

    Bytes key;
    CandidateKey(secp256k1_context_static, net, best.load(), key);
    const Genesis genesis = BuildGenesis(net, key);
    std::printf("%s\n  counter     %llu\n  key         %s\n  merkle root %s\n  hash        %s\n", net.name,
                static_cast<unsigned long long>(best.load()), HexEncode(key).c_str(),
                DisplayHex(genesis.merkle_root).c_str(), DisplayHex(genesis.hash).c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    Sha256SelectImplementation(7);
    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    for (const Network& net : NETWORKS) {
        if (argc > 1 && std::none_of(argv + 1, argv + argc, [&](const char* arg) { return std::strcmp(arg, net.name) == 0; })) continue;
        Derive(net, threads);
    }
    return 0;
}
