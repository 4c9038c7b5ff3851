// Makes the built-in authority keys once: the main network's SLH-DSA-SHA2-256s miner-authority key
// and the two secp256k1 keys of the default signet challenge. Secret keys go only into new owner-only
// files in the directory given; standard output carries only public values (keys, the signet
// challenge and the post-quantum key's proof of possession). See README.md.
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <crypto/slhdsa.h>
#include <support/cleanse.h>

#include <secp256k1.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* PQ_KEY_FILE = "main-authority-pq.key";
constexpr const char* SIGNET_KEY_FILES[] = {"signet-challenge-1.key", "signet-challenge-2.key"};
constexpr std::string_view POP_MESSAGE = "Zeltar main-network miner authority post-quantum key";
constexpr std::string_view POP_CONTEXT = "zeltar/authority-key-pop";

// The kernel's generator, blocking until it is seeded; a short read is retried.
void FillStrongRandomBytes(std::span<unsigned char> out)
{
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            std::perror("getrandom");
            std::exit(1);
        }
        done += static_cast<size_t>(got);
    }
}

std::span<const unsigned char> AsBytes(std::string_view text)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Lower-case hex of the secret and a line end, into a file that must not exist yet; the mode is
// set before any key byte is written. The hex copy is wiped whatever happens.
bool WriteSecretFile(const std::string& path, std::span<const unsigned char> secret)
{
    std::string hex = HexEncode(secret) + "\n";
    bool ok = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    } else if (::fchmod(fd, 0600) != 0) {
        std::fprintf(stderr, "cannot restrict %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        ::unlink(path.c_str());
    } else {
        ok = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    }
    WipeMemory(hex.data(), hex.size());
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory outside the repository>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    // Refuse before drawing anything: an existing key is never replaced.
    std::vector<std::string> paths{dir + "/" + PQ_KEY_FILE};
    for (const char* name : SIGNET_KEY_FILES) paths.push_back(dir + "/" + name);
    for (const auto& path : paths) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            std::fprintf(stderr, "%s exists; refusing to overwrite a key\n", path.c_str());
            return 1;
        }
    }
    Sha256SelectImplementation(7);

    const SlhDsaParams& params = SLH_DSA_SHA2_256s;
    std::array<unsigned char, 32> sk_seed, sk_prf, pk_seed;
    FillStrongRandomBytes(sk_seed);
    FillStrongRandomBytes(sk_prf);
    FillStrongRandomBytes(pk_seed);
    SlhDsaSecretKey pq_secret;
    std::vector<unsigned char> pq_public;
    const bool generated = params.KeyGen(sk_seed, sk_prf, pk_seed, pq_secret, pq_public);
    WipeMemory(sk_seed.data(), sk_seed.size());
    WipeMemory(sk_prf.data(), sk_prf.size());
    WipeMemory(pk_seed.data(), pk_seed.size());
    if (!generated) {
        std::fprintf(stderr, "SLH-DSA key generation failed\n");
        return 1;
    }
    const auto proof = params.Sign(AsBytes(POP_MESSAGE), AsBytes(POP_CONTEXT), pq_secret, {});
    if (!proof || !params.Verify(AsBytes(POP_MESSAGE), *proof, AsBytes(POP_CONTEXT), pq_public)) {
        std::fprintf(stderr, "proof of possession failed\n");
        return 1;
    }
    if (!WriteSecretFile(paths[0], pq_secret)) return 1;

    std::vector<unsigned char> challenge{0x51};
    for (size_t i = 0; i < 2; ++i) {
        std::array<unsigned char, 32> secret;
        do {
            FillStrongRandomBytes(secret);
        } while (!secp256k1_ec_seckey_verify(secp256k1_context_static, secret.data()));
        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::array<unsigned char, 32> blinding;
        FillStrongRandomBytes(blinding);
        secp256k1_pubkey point;
        const bool made = secp256k1_context_randomize(ctx, blinding.data()) &&
                          secp256k1_ec_pubkey_create(ctx, &point, secret.data());
        secp256k1_context_destroy(ctx);
        const bool written = made && WriteSecretFile(paths[1 + i], secret);
        WipeMemory(secret.data(), secret.size());
        if (!written) return 1;
        unsigned char compressed[33];
        size_t len = sizeof(compressed);
        secp256k1_ec_pubkey_serialize(secp256k1_context_static, compressed, &len, &point, SECP256K1_EC_COMPRESSED);
        challenge.push_back(0x21);
        challenge.insert(challenge.end(), compressed, compressed + len);
    }
    challenge.push_back(0x52);
    challenge.push_back(0xae);

    std::printf("main authority post-quantum public key: %s\n", HexEncode(pq_public).c_str());
    std::printf("default signet challenge: %s\n", HexEncode(challenge).c_str());
    std::printf("proof of possession: %s\n", HexEncode(*proof).c_str());
    return 0;
}
