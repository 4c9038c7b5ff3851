#include <rpc/minerregistry.h>

#include <crypto/hex_base.h>
#include <crypto/slhdsa.h>
#include <random.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <support/cleanse.h>
#include <util/fs.h>

#include <univalue.h>

#include <cerrno>
#include <fcntl.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

int (*g_key_file_fchmod_for_tests)(int fd, mode_t mode){::fchmod};

namespace {

constexpr size_t PQ_SEED_SIZE{32};

[[noreturn]] void Fail(int code, const std::string& message) { throw MakeJSONRPCErrorObject(code, message); }

/** Writes every byte or reports false; a short write is retried, so a full disk ends in an error. */
bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written{::write(fd, bytes.data(), bytes.size())};
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

/** Makes the new directory entry itself durable. */
bool SyncParentDirectory(const fs::path& file)
{
    const fs::path parent{file.has_parent_path() ? file.parent_path() : fs::path{"."}};
    const int fd{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd < 0) return false;
    const bool synced{::fsync(fd) == 0};
    return ::close(fd) == 0 && synced;
}

/** Writes the secret as hex and a line feed, then makes file and entry durable; closes fd either way. */
bool WriteKeyFile(int fd, const fs::path& path, const SlhDsaSecretKey& secret)
{
    std::string hex{HexEncode(std::span<const uint8_t>{secret.data(), secret.size()})};
    const bool written{WriteAll(fd, hex) && WriteAll(fd, "\n")};
    WipeMemory(hex.data(), hex.size());
    const bool synced{written && ::fsync(fd) == 0};
    const bool closed{::close(fd) == 0};
    return synced && closed && SyncParentDirectory(path);
}

} // namespace

RPCMethod createauthoritypqkey()
{
    return RPCMethod{
        "createauthoritypqkey",
        "Create a new SLH-DSA-SHA2-256s (FIPS 205) key pair for the post-quantum miner authority.\n"
        "The secret key is written as hex to <file> (created new, owner read/write only) and never\n"
        "returned. The public key is returned; it becomes active either as the chainparams pin of a\n"
        "release or through rotateauthoritypqkey.",
        {
            {"file", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Path of the new secret key file. Must not exist."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "pubkey", "SLH-DSA-SHA2-256s public key (64 bytes)"},
                      {RPCResult::Type::STR, "file", "Where the secret key was written"},
                  }},
        RPCExamples{HelpCliCommand("createauthoritypqkey", "\"/home/user/authority-pq.key\"")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            const std::string file{self.ArgValue<std::string_view>(0)};
            const fs::path path{fs::PathFromUtf8String(file)};

            std::error_code status_error;
            if (fs::exists(fs::symlink_status(path, status_error))) Fail(RPC_INVALID_PARAMETER, "File exists; refusing to overwrite a key");

            SlhDsaSecretKey sk_seed(PQ_SEED_SIZE), sk_prf(PQ_SEED_SIZE), pk_seed(PQ_SEED_SIZE);
            FillStrongRandomBytes(sk_seed);
            FillStrongRandomBytes(sk_prf);
            FillStrongRandomBytes(pk_seed);
            SlhDsaSecretKey secret;
            std::vector<unsigned char> pubkey;
            const bool generated{SLH_DSA_SHA2_256s.KeyGen(sk_seed, sk_prf, pk_seed, secret, pubkey)};
            for (SlhDsaSecretKey* seed : {&sk_seed, &sk_prf, &pk_seed}) WipeMemory(seed->data(), seed->size());
            if (!generated) Fail(RPC_INTERNAL_ERROR, "SLH-DSA key generation failed");
            const auto wipe_secret{[&] { WipeMemory(secret.data(), secret.size()); }};

            // Exclusive: an entry that appeared since the check above is left alone.
            const int fd{::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600)};
            if (fd < 0) {
                const int open_error{errno};
                wipe_secret();
                if (open_error == EEXIST) Fail(RPC_INVALID_PARAMETER, "File exists; refusing to overwrite a key");
                Fail(RPC_INVALID_PARAMETER, "Cannot create key file");
            }
            if (g_key_file_fchmod_for_tests(fd, S_IRUSR | S_IWUSR) != 0) {
                ::close(fd);
                wipe_secret();
                std::error_code remove_error;
                fs::remove(path, remove_error);
                if (remove_error) Fail(RPC_MISC_ERROR, remove_error.message());
                Fail(RPC_MISC_ERROR, "Cannot restrict key file permissions");
            }
            // An empty or partial file must never stand behind a returned key.
            if (!WriteKeyFile(fd, path, secret)) {
                wipe_secret();
                std::error_code remove_error;
                fs::remove(path, remove_error);
                Fail(RPC_MISC_ERROR, "Cannot write key file");
            }
            wipe_secret();

            UniValue result{UniValue::VOBJ};
            result.SetKeyValue("pubkey", HexEncode(pubkey));
            result.SetKeyValue("file", file);
            return result;
        },
    };
}
